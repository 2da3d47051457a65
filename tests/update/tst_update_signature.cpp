// Bundle signatures: what a signed bundle must still be to satisfy the required key.
#include "ReleaseFixture.h"

#include "common/Error.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "update/Signature.h"

#include <QtTest>
#include <unistd.h>

// Makes small signed bundles in one shared temporary folder, alters them or the demands on them,
// and compares what outcome() returns with the expected text. A mismatch and a check that could
// not be made are expected as separate texts. initTestCase() has to make both keys first, since
// the tests only read them.
class TestUpdateSignature final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    release::Key m_key, m_other;

    // The text verify() throws, or "ok".
    static QString outcome(const QString& bundle, const std::optional<QByteArray>& requirement) {
        // Without an offered and a running build, only the key and the bundle's contents are
        // judged, so the build number a bundle was signed with plays no part here.
        return outcome(bundle, Signature::Requirement{requirement, std::nullopt, std::nullopt});
    }
    static QString outcome(const QString& bundle, const Signature::Requirement& requirement) {
        try {
            // Only UpdateError becomes text. Another kind of exception passes through and fails
            // the test.
            Signature::verify(bundle, requirement);
            return QStringLiteral("ok");
        } catch (const UpdateError& e) {
            return e.message();
        }
    }

    QString freshBundle(const QString& name, qint64 build = 2) {
        const QString bundle = m_dir.filePath(name + "/Tavelko.app");
        // An empty path tells the caller that making or signing failed. Bundles stay in m_dir for
        // the whole run, so each name should be used once unless writing over the earlier bundle
        // is acceptable, as with "intact".
        if (!release::makeBundle(bundle, "#!/bin/sh\nexit 0\n", "2") ||
            !release::sign(bundle, m_key, build))
            return {};
        return bundle;
    }

  private slots:
    void initTestCase() {
        pinLanguage(false);
        // When a check fails in initTestCase(), Qt Test skips the test functions, so none of them
        // runs without its folder and keys.
        QVERIFY(m_dir.isValid());
        m_key = release::makeKey(m_dir.path(), "a");
        m_other = release::makeKey(m_dir.path(), "b");
        QCOMPARE(m_key.publicKey.size(), Signature::keySize);
        QVERIFY(m_other.publicKey != m_key.publicKey);
    }

    void privateKeyIsOwnerOnlyAndNeverReplaced() {
        QFileInfo info(m_key.file);
        // Qt reports the owner's rights twice, as Owner and as User bits. With both pairs masked
        // out, mode 0600 leaves nothing, while 0640 would leave ReadGroup and fail.
        QCOMPARE(info.permissions() &
                     ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                 QFile::Permissions());
        QVERIFY(!Signature::generateKey(m_key.file).error.isEmpty());
        QCOMPARE(Signature::publicKeyOf(m_key.file).publicKey, m_key.publicKey);
    }

    void intactBundleSatisfiesItsKey() {
        const QString bundle = freshBundle("intact");
        QVERIFY(!bundle.isEmpty());
        QCOMPARE(outcome(bundle, m_key.publicKey), QStringLiteral("ok"));
        QCOMPARE(Signature::keyOf(bundle), std::optional(m_key.publicKey));
        // The bundle is unchanged here; the wrong key alone has to be enough for a mismatch.
        QCOMPARE(outcome(bundle, m_other.publicKey), Signature::mismatchText());
    }

    void changedBundleFails_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("changed file") << "changed";
        QTest::newRow("missing file") << "missing";
        QTest::newRow("extra file") << "extra";
        QTest::newRow("extra empty folder") << "folder";
        QTest::newRow("changed mode") << "mode";
        QTest::newRow("file replaced by a link") << "link";
        QTest::newRow("extra file beside the signature") << "signature";
        QTest::newRow("no signature") << "unsigned";
        QTest::newRow("signature of another manifest") << "resigned";
    }
    void changedBundleFails() {
        QFETCH(QString, change);
        // The change names the bundle's folder and also picks the branch below. A row without a
        // branch would leave the bundle intact, and the final comparison would fail with "ok".
        const QString bundle = freshBundle(change);
        QVERIFY(!bundle.isEmpty());
        const QString version = bundle + "/share/tavelko/version";
        if (change == "changed") {
            QVERIFY(release::writeFile(version, "3"));
        } else if (change == "missing") {
            QVERIFY(QFile::remove(version));
        } else if (change == "extra") {
            QVERIFY(release::writeFile(bundle + "/bin/helper", "x", 0755));
        } else if (change == "folder") {
            QVERIFY(QDir().mkpath(bundle + "/share/more"));
        } else if (change == "mode") {
            // The content stays the same, so only a signature that covers the mode can notice
            // this.
            QVERIFY(::chmod(QFile::encodeName(version).constData(), 0666) == 0);
        } else if (change == "link") {
            QVERIFY(QFile::remove(version));
            QVERIFY(QFile::link(bundle + "/bin/tavelko", version));
        } else if (change == "signature") {
            QVERIFY(release::writeFile(bundle + "/signature/extra", "x"));
        } else if (change == "unsigned") {
            QVERIFY(QDir(bundle + "/signature").removeRecursively());
        } else if (change == "resigned") {
            // The other key signs the bundle, then the first key's signature is put back
            // over the other key's manifest.
            QFile::copy(bundle + "/signature/manifest.sig", m_dir.filePath("saved.sig"));
            QVERIFY(release::sign(bundle, m_other, 2));
            // QFile::copy does not overwrite, so the other key's signature has to go before the
            // saved one can take its place.
            QFile::remove(bundle + "/signature/manifest.sig");
            QVERIFY(QFile::copy(m_dir.filePath("saved.sig"), bundle + "/signature/manifest.sig"));
            QFile::remove(m_dir.filePath("saved.sig"));
        }
        QCOMPARE(outcome(bundle, m_key.publicKey), Signature::mismatchText());
    }

    // The build is signed with the files: a bundle is taken only as the build it was signed
    // as, and only when that build is newer than the running one.
    void signedBuild_data() {
        QTest::addColumn<qint64>("signedAs");
        QTest::addColumn<qint64>("offered");
        QTest::addColumn<qint64>("running");
        QTest::addColumn<QString>("expected");
        const QString mismatch = "The new version's signature didn't match";
        QTest::newRow("offered as signed, newer") << qint64(5) << qint64(5) << qint64(4) << "ok";
        // Both rules are broken here: 3 is not 999, and 3 is not above 4. The expected text names
        // the running build, so that rule has to be reported first.
        QTest::newRow("older bundle under a newer manifest")
            << qint64(3) << qint64(999) << qint64(4)
            << mismatch + " (signed as build 3, not newer than the running build 4)";
        QTest::newRow("the running build again")
            << qint64(4) << qint64(4) << qint64(4)
            << mismatch + " (signed as build 4, not newer than the running build 4)";
        // Being newer is not enough: 6 is above 4, but the manifest offered 5.
        QTest::newRow("newer, offered as another build")
            << qint64(6) << qint64(5) << qint64(4)
            << mismatch + " (signed as build 6, offered as build 5)";
    }
    void signedBuild() {
        QFETCH(qint64, signedAs);
        QFETCH(qint64, offered);
        QFETCH(qint64, running);
        QFETCH(QString, expected);
        const QString bundle =
            freshBundle(QString("build-%1-%2").arg(signedAs).arg(offered), signedAs);
        QVERIFY(!bundle.isEmpty());
        QCOMPARE(outcome(bundle, {m_key.publicKey, offered, running}), expected);
    }

    // The build line cannot be changed after signing.
    void editedBuildFails() {
        const QString bundle = freshBundle("edited", 3);
        QVERIFY(!bundle.isEmpty());
        const QString manifest = bundle + "/signature/manifest";
        QFile file(manifest);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        // Makes sure the replacement below has something to replace. The line breaks on both sides
        // keep it from matching part of a longer line, such as "build 30".
        QVERIFY(text.contains("\nbuild 3\n"));
        text.replace("\nbuild 3\n", "\nbuild 9\n");
        QVERIFY(release::writeFile(manifest, text));
        // If the edit were believed, 9 would equal the offered build and be above the running 4,
        // so both build rules would pass. Only the signature over the manifest can refuse it.
        QCOMPARE(outcome(bundle, {m_key.publicKey, 9, 4}), Signature::mismatchText());
    }

    void checkCannotBeMade_data() {
        QTest::addColumn<bool>("withRequirement");
        QTest::addColumn<QString>("bundle");
        QTest::newRow("no requirement") << false << "intact";
        QTest::newRow("no bundle") << true << "nowhere";
        QTest::newRow("a file, not a bundle") << true << "file";
    }
    void checkCannotBeMade() {
        QFETCH(bool, withRequirement);
        QFETCH(QString, bundle);
        // This row uses a properly signed bundle, so the missing requirement is the only reason
        // for a refusal: no key to check against must not count as "ok".
        QString path = bundle == "intact" ? freshBundle(bundle) : QString();
        if (bundle == "nowhere") path = m_dir.filePath("nowhere/Tavelko.app");
        if (bundle == "file") {
            path = m_dir.filePath("file/Tavelko.app-file");
            QVERIFY(release::writeFile(path, "x"));
        }
        const std::optional<QByteArray> requirement =
            withRequirement ? std::optional(m_key.publicKey) : std::nullopt;
        QCOMPARE(outcome(path, requirement), Signature::cannotCheckText());
    }

    void packedBundleUnpacksIntact() {
        const QString bundle = freshBundle("packed");
        QVERIFY(!bundle.isEmpty());
        const QString archive = m_dir.filePath("packed.tar.gz");
        QCOMPARE(Archive::pack(bundle, archive), std::nullopt);
        const QString dest = m_dir.filePath("unpacked");
        QVERIFY(QDir().mkpath(dest));
        // The 2 is freshBundle()'s default build and the 1 a running build below it, so the
        // requirement is met. The bundle is then verified again where it was unpacked, to show
        // that contents and modes survived the archive.
        Archive::extract(archive, dest, {m_key.publicKey, 2, 1});
        QCOMPARE(outcome(dest + "/Tavelko.app", m_key.publicKey), QStringLiteral("ok"));
        QVERIFY(QFileInfo(dest + "/Tavelko.app/bin/tavelko").isExecutable());
    }
};

QTEST_GUILESS_MAIN(TestUpdateSignature)
#include "tst_update_signature.moc"
