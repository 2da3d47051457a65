// Unpacking an update archive checks it against the bundle's signed list as it goes: the list
// comes first, and the first entry that is not as signed stops the unpacking before it costs
// more than the signed size on disk.
#include "ReleaseFixture.h"

#include "common/Error.h"
#include "support/Fakes.h"
#include "update/Archive.h"
#include "update/Signature.h"

#include <QDirIterator>
#include <QtTest>
#include <sys/stat.h>

namespace {

// Builds update archives and checks that Archive::extract accepts a bundle packed as signed and
// stops at the first entry that differs from the signed list. initTestCase signs two bundles with
// equal files but different keys, and the tests copy bytes and modes from them. The refusal test
// crafts one archive for each kind, extracts it into a folder of its own, then compares the error
// text and measures what is left on disk. That is held against m_signedBytes, so the bundle has to
// be signed before its size is taken.
int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What unpacking left on disk: the files' sizes together, and the blocks they take.
struct Usage {
    qint64 bytes = 0;
    // Space allocated, in bytes despite the name: st_blocks counts units of 512 bytes, so 8 of
    // them add 4096.
    qint64 blocks = 0;
};
// Walks files at every depth, hidden ones included, and leaves folders out of both sums. lstat
// measures a link itself and not its target; an entry it can't read adds nothing.
Usage usage(const QString& root) {
    Usage u;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat st {};
        if (::lstat(QFile::encodeName(it.next()).constData(), &st) != 0) continue;
        u.bytes += st.st_size;
        u.blocks += qint64(st.st_blocks) * 512;
    }
    return u;
}

} // namespace

class TestUpdateArchive final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    release::Key m_key, m_other;
    QString m_bundle;         // signed as build 2 with m_key
    QString m_foreign;        // the same files signed with m_other
    qint64 m_signedBytes = 0; // the files, the manifest and its signature

    // An archive that starts with the signature of signedBy, then the entries write adds.
    QString craft(const QString& name, const QString& signedBy,
                  const std::function<void(release::RawArchive&)>& write) {
        const QString path = m_dir.filePath(name + ".tar.gz");
        release::RawArchive archive(path);
        // The mode is read from disk because the bundle's folders were made under the process
        // umask, so a fixed 0755 could differ from theirs.
        archive.folder("Tavelko.app", modeOf(signedBy));
        archive.folder("Tavelko.app/signature");
        archive.file("Tavelko.app/signature/manifest", read(signedBy + "/signature/manifest"));
        archive.file("Tavelko.app/signature/manifest.sig",
                     read(signedBy + "/signature/manifest.sig"));
        // write needn't close the archive: it is destroyed on return, which finishes the file
        // before the caller extracts it.
        write(archive);
        return path;
    }
    // The signed bundle's own entries, in the order the packer writes them.
    void honestRest(release::RawArchive& archive, const QByteArray& skip = {}) {
        // Folder entries are written even when skip names a file inside them. skip is relative to
        // Tavelko.app and must match exactly; an empty one skips nothing.
        archive.folder("Tavelko.app/bin", modeOf(m_bundle + "/bin"));
        if (skip != "bin/tavelko")
            archive.file("Tavelko.app/bin/tavelko", read(m_bundle + "/bin/tavelko"), 0755);
        archive.folder("Tavelko.app/share", modeOf(m_bundle + "/share"));
        archive.folder("Tavelko.app/share/tavelko", modeOf(m_bundle + "/share/tavelko"));
        if (skip != "share/tavelko/version")
            archive.file("Tavelko.app/share/tavelko/version",
                         read(m_bundle + "/share/tavelko/version"));
    }

  private slots:
    void initTestCase() {
        pinLanguage(false);
        QVERIFY(m_dir.isValid());
        m_key = release::makeKey(m_dir.path(), "a");
        m_other = release::makeKey(m_dir.path(), "b");
        m_bundle = m_dir.filePath("signed/Tavelko.app");
        QVERIFY(release::makeBundle(m_bundle, "#!/bin/sh\nexit 0\n", "2"));
        QVERIFY(release::sign(m_bundle, m_key, 2));
        m_foreign = m_dir.filePath("foreign/Tavelko.app");
        QVERIFY(release::makeBundle(m_foreign, "#!/bin/sh\nexit 0\n", "2"));
        QVERIFY(release::sign(m_foreign, m_other, 2));
        // Taken after signing, so the sum holds the 17-byte script, the 1-byte version file and
        // the signature's own files.
        m_signedBytes = usage(m_bundle).bytes;
    }

    void packedBundleUnpacksAsSigned() {
        const QString archive = m_dir.filePath("packed.tar.gz");
        QCOMPARE(Archive::pack(m_bundle, archive), std::nullopt);
        const QString dest = m_dir.filePath("packed");
        QVERIFY(QDir().mkpath(dest));
        // The three values are the accepted key, the build offered and the build running: here 2
        // is offered over 1.
        Archive::extract(archive, dest, {m_key.publicKey, 2, 1});
        Signature::verify(dest + "/Tavelko.app", {m_key.publicKey, 2, 1});
        QCOMPARE(usage(dest).bytes, m_signedBytes);
    }

    // Each hostile archive stops at its first entry that is not as signed; what it left on
    // disk stays within the signed size, and nothing after that entry was written.
    void unpackingStopsAtTheFirstEntryNotAsSigned_data() {
        // kind picks the branch that builds the archive and also names the archive and its output
        // folder, so it must differ from row to row.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("nothingButTheList"); // no file of the bundle was written
        const QString mismatch = "The new version's signature didn't match";
        QTest::newRow("unsigned extra file")
            << "extra" << mismatch + " (Tavelko.app/bin/extra isn't signed)" << true;
        QTest::newRow("bomb under a signed name")
            << "bomb-signed" << mismatch + " (Tavelko.app/bin/tavelko has another size than signed)"
            << true;
        QTest::newRow("bomb under an unsigned name")
            << "bomb-unsigned" << mismatch + " (Tavelko.app/bin/big isn't signed)" << true;
        // The big file comes before the list, so there is nothing yet to check it by, and the
        // error isn't the mismatch text.
        QTest::newRow("bomb before the list")
            << "bomb-first"
            << "Couldn't check the new version's signature" << true;
        // The size is right, so the difference shows only in the content. The flag is false
        // because bytes of this file may be on disk by then.
        QTest::newRow("signed size, other bytes")
            << "other-bytes" << mismatch + " (Tavelko.app/bin/tavelko isn't what was signed)"
            << false;
        QTest::newRow("changed mode")
            << "mode" << mismatch + " (Tavelko.app/bin/tavelko isn't what was signed)" << true;
        QTest::newRow("a signed file twice")
            << "twice" << mismatch + " (Tavelko.app/bin/tavelko comes twice)" << false;
        // An absent file can be noticed only when the archive ends, after the other entries have
        // been written.
        QTest::newRow("a signed file missing")
            << "missing" << mismatch + " (Tavelko.app/share/tavelko/version is missing)" << false;
        QTest::newRow("list signed with another key") << "foreign" << mismatch << true;
    }
    void unpackingStopsAtTheFirstEntryNotAsSigned() {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QFETCH(bool, nothingButTheList);
        // Compresses to a few kilobytes; far above the signed size once written.
        const QByteArray bomb(16 << 20, '\0');
        const QByteArray program = read(m_bundle + "/bin/tavelko");
        QString archive;
        if (kind == "extra") {
            archive = craft(kind, m_bundle, [&](release::RawArchive& a) {
                a.folder("Tavelko.app/bin", modeOf(m_bundle + "/bin"));
                a.file("Tavelko.app/bin/extra", "#!/bin/sh\n", 0755);
                honestRest(a);
            });
        } else if (kind == "bomb-signed") {
            archive = craft(kind, m_bundle, [&](release::RawArchive& a) {
                a.folder("Tavelko.app/bin", modeOf(m_bundle + "/bin"));
                a.file("Tavelko.app/bin/tavelko", bomb, 0755);
                // The real file is skipped, so the size is the one difference and not a second
                // copy of the name.
                honestRest(a, "bin/tavelko");
            });
        } else if (kind == "bomb-unsigned") {
            archive = craft(kind, m_bundle, [&](release::RawArchive& a) {
                a.folder("Tavelko.app/bin", modeOf(m_bundle + "/bin"));
                a.file("Tavelko.app/bin/big", bomb, 0755);
                honestRest(a);
            });
        } else if (kind == "bomb-first") {
            archive = m_dir.filePath(kind + ".tar.gz");
            // Built without craft, which would put the list first. The archive is closed at the
            // end of this branch, before extraction.
            release::RawArchive a(archive);
            a.folder("Tavelko.app", modeOf(m_bundle));
            a.file("Tavelko.app/big", bomb);
            a.file("Tavelko.app/signature/manifest", read(m_bundle + "/signature/manifest"));
        } else if (kind == "other-bytes") {
            archive = craft(kind, m_bundle, [&](release::RawArchive& a) {
                a.folder("Tavelko.app/bin", modeOf(m_bundle + "/bin"));
                // 17 letters x, the signed length of the script, so comparing sizes alone would
                // let it through.
                a.file("Tavelko.app/bin/tavelko", QByteArray(program.size(), 'x'), 0755);
                honestRest(a, "bin/tavelko");
            });
        } else if (kind == "mode") {
            archive = craft(kind, m_bundle, [&](release::RawArchive& a) {
                a.folder("Tavelko.app/bin", modeOf(m_bundle + "/bin"));
                a.file("Tavelko.app/bin/tavelko", program, 0777);
                honestRest(a, "bin/tavelko");
            });
        } else if (kind == "twice") {
            archive = craft(kind, m_bundle, [&](release::RawArchive& a) {
                honestRest(a);
                a.file("Tavelko.app/bin/tavelko", program, 0755);
            });
        } else if (kind == "missing") {
            archive = craft(kind, m_bundle, [&](release::RawArchive& a) {
                honestRest(a, "share/tavelko/version");
            });
        } else if (kind == "foreign") {
            // The list comes from m_foreign and the files from m_bundle; the files are equal, so
            // the key decides.
            archive = craft(kind, m_foreign, [&](release::RawArchive& a) { honestRest(a); });
        }

        const QString dest = m_dir.filePath("out-" + kind);
        QVERIFY(QDir().mkpath(dest));
        // Keeps this text when extract doesn't throw, so an archive that wrongly unpacks fails the
        // comparison below.
        QString error = "unpacked";
        try {
            Archive::extract(archive, dest, {m_key.publicKey, 2, 1});
        } catch (const UpdateError& e) {
            error = e.message();
        }
        QCOMPARE(error, expected);
        const Usage left = usage(dest);
        qInfo("%s: %s; %lld bytes in files, %lld on disk (signed size %lld, archive %lld)",
              qPrintable(kind), qPrintable(error), left.bytes, left.blocks, m_signedBytes,
              QFileInfo(archive).size());
        QVERIFY2(left.bytes <= m_signedBytes, qPrintable(QString::number(left.bytes)));
        // Whole blocks are counted, so a file of a few bytes may take 4096. 65536 leaves room for
        // that and is still far below the 16777216 bytes of bomb.
        QVERIFY(left.blocks <= 64 * 1024);
        // QFileInfo gives size 0 for a file that doesn't exist. For bomb-first, where the list
        // isn't reached, the sum is 0 and the comparison demands that no bytes are left.
        const qint64 list = QFileInfo(dest + "/Tavelko.app/signature/manifest").size() +
                            QFileInfo(dest + "/Tavelko.app/signature/manifest.sig").size();
        if (nothingButTheList) QCOMPARE(left.bytes, list);
        // Nothing after the refused entry reached the disk.
        if (kind == "extra" || kind.startsWith("bomb"))
            QVERIFY(!QFileInfo::exists(dest + "/Tavelko.app/share/tavelko/version"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateArchive)
#include "tst_update_archive.moc"
