// tavelko-release: makes a release signing key, signs an application bundle, packs it as an
// update archive and writes the update manifest the service publishes.
#include "service/Config.h"
#include "update/Archive.h"
#include "update/Signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cstdio>

namespace {

// Status 0 means help was asked for and prints to stdout; other statuses print to stderr. It never
// returns, so callers need no code after it to stop.
[[noreturn]] void usage(int status) {
    std::fprintf(
        status == 0 ? stdout : stderr,
        "usage: tavelko-release key KEYFILE\n"
        "       tavelko-release sign KEYFILE BUNDLE [--build N]\n"
        "       tavelko-release pack BUNDLE ARCHIVE.tar.gz\n"
        "       tavelko-release manifest FILE.json --build N --version V --url URL [NOTES...]\n"
        "       tavelko-release publish KEYFILE BUNDLE DIR --build N --version V [NOTES...]\n"
        "       tavelko-release verify BUNDLE [PUBLIC-KEY-HEX]\n"
        "NOTES: --notes TEXT, --notes-zh TEXT, --notes-en TEXT, --deb URL (the .deb of the same\n"
        "       release, for installations from a package)\n"
        "\n"
        "key       makes an Ed25519 key pair when KEYFILE does not exist (the private key, mode\n"
        "          0600, never inside the source tree) and prints the public key in hex\n"
        "sign      writes BUNDLE/signature: the manifest of every file with the build number\n"
        "          (default: this build's, %lld) and its signature\n"
        "pack      writes BUNDLE as Tavelko.app/ into a tar.gz, its signature first\n"
        "manifest  writes the update manifest (linux.json)\n"
        "publish   sign as build N, then pack into DIR/Tavelko-N.tar.gz and write DIR/linux.json\n"
        "          pointing at /download/Tavelko-N.tar.gz (serve DIR with tavelko-service\n"
        "          --release DIR); an update is installed only when its signed build is the\n"
        "          manifest's and newer than the running one\n"
        "verify    checks BUNDLE's signature against the key (default: the key it names)\n",
        static_cast<long long>(Config::build()));
    std::exit(status);
}

// Ends the process with status 1, which separates a failed operation from the 64 of a wrong
// command line.
[[noreturn]] void die(const QString& message) {
    std::fprintf(stderr, "tavelko-release: %s\n", qPrintable(message));
    std::exit(1);
}

// Only the folder is resolved here, so the caller must pass a path that is already canonical. The
// added slash keeps /src/app2 from counting as inside /src/app. A folder that doesn't exist
// resolves to an empty path and contains nothing.
bool inside(const QString& path, const QString& folder) {
    const QString f = QFileInfo(folder).canonicalFilePath();
    return !f.isEmpty() && (path == f || path.startsWith(f + u'/'));
}

// Returns the raw public key, making the pair first if the file is missing. The location rule
// applies only to making a key; an existing file is read wherever it lies.
QByteArray key(const QString& file) {
    if (!QFileInfo::exists(file)) {
        // A private key belongs to its owner, never to a checkout that may be shared.
        const QString dir = QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath();
        // The parent folder is resolved rather than the key file, which doesn't exist yet and
        // would have no canonical path. Resolving also follows links, so a link leading into the
        // source tree is caught by the next check.
        if (dir.isEmpty()) die(QFileInfo(file).absolutePath() + QStringLiteral(": no such folder"));
        if (inside(dir, QStringLiteral(TAVELKO_SOURCE_DIR)))
            die(QStringLiteral("refusing to keep a private key inside the source tree ") +
                QStringLiteral(TAVELKO_SOURCE_DIR));
        const Signature::KeyResult made = Signature::generateKey(file);
        if (!made.error.isEmpty()) die(made.error);
        return made.publicKey;
    }
    const Signature::KeyResult existing = Signature::publicKeyOf(file);
    if (!existing.error.isEmpty()) die(existing.error);
    return existing.publicKey;
}

// Zero is accepted, but negative numbers are refused because -1 stands for a missing build in
// ManifestArgs. Text with trailing characters, such as 12x, fails the conversion.
qint64 buildNumber(const QString& value) {
    bool ok = false;
    const qint64 build = value.toLongLong(&ok);
    if (!ok || build < 0) die(QStringLiteral("--build takes a whole number"));
    return build;
}

// The has flags record that an option was given, so an empty note can still be written to the
// manifest while an omitted one leaves its member out.
struct ManifestArgs {
    qint64 build = -1;
    QString version, url, deb, notes, notesZh, notesEn;
    bool hasNotes = false, hasZh = false, hasEn = false;
};

// Reads the arguments as name and value pairs. An odd count ends in usage when the last name has
// no value, and a repeated option keeps its last value. A missing --url passes here because
// publish can fill it in; manifest checks it itself.
ManifestArgs manifestArgs(const QStringList& args) {
    ManifestArgs m;
    for (qsizetype i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) usage(64);
        const QString& name = args[i];
        const QString& value = args[i + 1];
        if (name == u"--build") {
            m.build = buildNumber(value);
        } else if (name == u"--version") {
            m.version = value;
        } else if (name == u"--url") {
            m.url = value;
        } else if (name == u"--deb") {
            m.deb = value;
        } else if (name == u"--notes") {
            m.notes = value, m.hasNotes = true;
        } else if (name == u"--notes-zh") {
            m.notesZh = value, m.hasZh = true;
        } else if (name == u"--notes-en") {
            m.notesEn = value, m.hasEn = true;
        } else {
            usage(64);
        }
    }
    if (m.build < 0 || m.version.isEmpty())
        die(QStringLiteral("--build and --version are required"));
    return m;
}

// QSaveFile writes to a temporary file and replaces the target at commit, so a reader sees either
// the old manifest or the complete new one, and a failure leaves the old one in place.
void writeManifest(const QString& path, const ManifestArgs& m) {
    QJsonObject object{{"build", m.build}, {"version", m.version}, {"url", m.url}};
    if (!m.deb.isEmpty()) object.insert("deb", m.deb);
    if (m.hasNotes) object.insert("notes", m.notes);
    if (m.hasZh) object.insert("notes_zh", m.notesZh);
    if (m.hasEn) object.insert("notes_en", m.notesEn);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) < 0 || !file.commit())
        die(path + QStringLiteral(": ") + file.errorString());
}

// The key must already exist. Only the key command makes one, so a mistyped path ends in an error
// instead of a bundle signed with a new key.
void sign(const QString& keyFile, const QString& bundle, qint64 build) {
    if (!QFileInfo::exists(keyFile))
        die(keyFile + QStringLiteral(": no such key (make one with: tavelko-release key FILE)"));
    // The returned optional holds the error text, so a value here means failure. Archive::pack is
    // used the same way below.
    if (auto error = Signature::sign(bundle, keyFile, build)) die(*error);
}

} // namespace

// A command is chosen by its name together with its argument count, so a known command with the
// wrong number of arguments falls through to usage at the end.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args[0] == u"-h" || args[0] == u"--help") usage(args.isEmpty() ? 64 : 0);
    const QString command = args[0];

    if (command == u"key" && args.size() == 2) {
        std::printf("%s\n", key(args[1]).toHex().constData());
    } else if (command == u"sign" && args.size() == 3) {
        // Without --build the bundle is signed with the build number compiled into this tool's
        // configuration.
        sign(args[1], args[2], Config::build());
    } else if (command == u"sign" && args.size() == 5 && args[3] == u"--build") {
        sign(args[1], args[2], buildNumber(args[4]));
    } else if (command == u"pack" && args.size() == 3) {
        if (auto error = Archive::pack(args[1], args[2])) die(*error);
    } else if (command == u"manifest" && args.size() >= 2) {
        const ManifestArgs m = manifestArgs(args.mid(2));
        if (m.url.isEmpty()) die(QStringLiteral("--url is required"));
        writeManifest(args[1], m);
    } else if (command == u"publish" && args.size() >= 4) {
        // The options are parsed before anything is written, so a bad one leaves both the bundle
        // and the output folder as they were.
        ManifestArgs m = manifestArgs(args.mid(4));
        const QString dir = args[3];
        if (!QDir().mkpath(dir)) die(dir + QStringLiteral(": couldn't create it"));
        // The order matters: signing writes the signature into the bundle, packing then includes
        // it, and the manifest comes last so that it is not written until its archive exists. If
        // signing or packing fails, the previous linux.json stays.
        sign(args[1], args[2], m.build);
        const QString name = QStringLiteral("Tavelko-%1.tar.gz").arg(m.build);
        if (auto error = Archive::pack(args[2], dir + u'/' + name)) die(*error);
        // A given --url is kept. Otherwise build 42 yields /download/Tavelko-42.tar.gz, a path
        // without a host.
        if (m.url.isEmpty()) m.url = QStringLiteral("/download/") + name;
        writeManifest(dir + QStringLiteral("/linux.json"), m);
        std::printf("%s\n%s\n", qPrintable(dir + u'/' + name),
                    qPrintable(dir + QStringLiteral("/linux.json")));
    } else if (command == u"verify" && (args.size() == 2 || args.size() == 3)) {
        // With a key argument the bundle must be signed by that key. Without one the key comes
        // from the bundle itself, so ok then means only that the bundle agrees with the key it
        // names.
        std::optional<QByteArray> required;
        if (args.size() == 3)
            required = QByteArray::fromHex(args[2].toLatin1());
        else
            required = Signature::keyOf(args[1]);
        // Unlike sign and pack, verify reports failure by throwing.
        try {
            Signature::verify(args[1], required);
        } catch (const std::exception& e) {
            die(QString::fromUtf8(e.what()));
        }
        std::printf("ok\n");
    } else {
        usage(64);
    }
    return 0;
}
