/*
 * Turns a downloaded archive into a checked bundle and supplies the shell script that swaps it in
 * once the program has exited. prepare() wipes and refills one shared work folder, so calls must
 * not overlap. The helpers it uses throw on failure, and it turns the exception into the error
 * text of its result.
 */
#include "update/Install.h"

#include "common/Error.h"
#include "platform/Paths.h"
#include "service/Config.h"
#include "update/Archive.h"
#include "update/Signature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <filesystem>

namespace Install {

namespace {

namespace fs = std::filesystem;

// Removes a folder and everything in it, never following a link, also when an unpacked folder
// came without write or search permission for its owner. Errors are ignored.
void removeTree(const QString& path) {
    const fs::path root(QFile::encodeName(path).toStdString());
    std::error_code ec;
    // symlink_status() looks at the link itself, so a root that is a link is removed without
    // touching its target.
    if (!fs::is_directory(fs::symlink_status(root, ec))) {
        fs::remove(root, ec);
        return;
    }
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        // Runs before increment() descends, so the folder can then be listed and emptied. Links
        // are skipped because permissions() would change their target.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root, ec);
}

// Removes the unpacked archive when the steps end, however they end.
struct Detach {
    QString mnt;
    ~Detach() { removeTree(mnt); }
};

void makeFolder(const QString& path) {
    std::error_code ec;
    std::filesystem::create_directories(QFile::encodeName(path).toStdString(), ec);
    if (ec)
        throw UserError(path + QStringLiteral(": ") + QString::fromLocal8Bit(ec.message().c_str()));
}

} // namespace

QString workDir() {
    return Paths::supportDir() + QStringLiteral("/update");
}

QString run(const QString& path, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(path, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) throw UserError(process.errorString());
    process.waitForFinished(-1);
    const QByteArray bytes = process.readAll();

    // Stateless makes a character cut off at the end count as an error too.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString output = decoder.decode(bytes);
    if (decoder.hasError()) output.clear();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return output;
    throw UpdateError(QFileInfo(path).fileName() + QStringLiteral(": ") + output);
}

Prepared prepare(const QString& downloaded, const Signature::Requirement& requirement) {
    Prepared result;
    try {
        const QString work = workDir();
        // The download must lie outside this folder, or it would be deleted here. Clearing also
        // matters for rename() below, which refuses an existing target.
        removeTree(work);
        makeFolder(work);
        const QString archive = work + QStringLiteral("/Tavelko.tar.gz");
        QFile file(downloaded);
        if (!file.rename(archive)) throw UserError(file.errorString());

        const QString mnt = work + QStringLiteral("/mnt");
        // Declared before the folder is made, so mnt is cleared on success and on an exception
        // from any later step.
        const Detach detach{mnt};
        makeFolder(mnt);
        Archive::extract(archive, mnt, requirement);
        const QString mounted = mnt + QStringLiteral("/Tavelko.app");
        Signature::verify(mounted, requirement);

        const QString copy = work + QStringLiteral("/Tavelko.app");
        run(QStringLiteral("/usr/bin/cp"),
            {QStringLiteral("-a"), QStringLiteral("--"), mounted, copy});
        Signature::verify(copy, requirement);
        QFile::remove(archive);
        // Set last, so a result never carries both a path and an error.
        result.bundle = copy;
    } catch (const std::exception& e) {
        result.error = errorText(e);
    }
    return result;
}

QString relaunchScript() {
    // kill -0 sends no signal and only tests that the process exists. An old "$2.old" must go
    // first, because mv would put the bundle inside an existing folder. If the second mv fails,
    // whatever it left at $2 is removed and the old bundle moved back; the last line then starts
    // whichever bundle is at $2.
    return QStringLiteral(
        "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done\n"
        "/bin/rm -rf \"$2.old\"\n"
        "if /bin/mv \"$2\" \"$2.old\"; then if /bin/mv \"$3\" \"$2\"; then /bin/rm -rf \"$2.old\"; "
        "else /bin/rm -rf \"$2\"; /bin/mv \"$2.old\" \"$2\"; fi; fi\n"
        "/usr/bin/setsid -f \"$2/bin/tavelko\"\n");
}

} // namespace Install
