// Installing a release from the reference service, up to the hand-over to the relaunch
// script: every bad release is refused with the running bundle untouched.
#include "ReleaseFixture.h"

#include "common/Error.h"
#include "platform/Desktop.h"
#include "platform/Paths.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"
#include "support/WaitFor.h"
#include "update/Bundle.h"
#include "update/Install.h"
#include "update/Signature.h"
#include "update/Updater.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Runs an Updater against a local reference service and checks how each kind of release ends.
// FakeBundle answers the questions about the running copy, such as where it lives and whether a
// package owns it, and so chooses the route install() takes. publishBundle stages, signs, edits,
// packs and publishes a release; installAndWait checks, installs and returns the final error as
// text. The tests share the service, settings and signed running bundle made in initTestCase. init
// resets the fakes before each row, and verifyRunningUntouched compares the bundle with its first
// listing.
class FakeBundle final : public RunningBundle {
  public:
    QString bundle;
    std::optional<QByteArray> key;
    bool package = false;
    // Matters together with package: it decides whether install() does nothing or opens a download
    // in the browser.
    bool source = false;
    QString path() const override { return bundle; }
    std::optional<QByteArray> requirement() const override { return key; }
    bool fromPackage() const override { return package; }
    bool packageSourceConfigured() const override { return source; }
};

} // namespace

class TestUpdateInstall final : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_data;     // $XDG_DATA_HOME for the whole test
    QString m_releases; // served at /download/
    QString m_running;  // the running bundle, in the user's Applications folder
    QByteArray m_runningListing;
    release::Key m_key, m_other;
    std::unique_ptr<ReferenceService> m_service;
    std::unique_ptr<DefaultsScope> m_defaults;
    FakeBundle m_bundle;
    FakeDesktop m_desktop;
    // Refers to the fake desktop's own list, so clearing it here clears what the desktop has
    // recorded.
    QList<QUrl>& m_opened = m_desktop.opened;
    // For the whole test, from initTestCase.
    std::optional<RunningBundle::Scope> m_bundleInstalled;
    std::optional<Desktop::Scope> m_desktopInstalled;

    QString work() const { return m_data + "/Tavelko/update"; }

    // Publishes archive (already in the release folder) as build offered (by default, the
    // next one).
    bool publish(const QString& archiveName, std::optional<qint64> offered = {}) {
        // The release folder has one manifest, so each call replaces the offer before it. The
        // archive isn't looked at, which lets a test offer one that doesn't exist.
        return release::publishManifest(m_releases, offered.value_or(Config::build() + 1),
                                        "/download/" + archiveName);
    }

    // A bundle signed as build signedAs (by default, the next one) packed into the release
    // folder and offered as build offered; edit runs between signing and packing.
    bool publishBundle(const QString& name, const release::Key& key,
                       const std::function<void(const QString&)>& edit = {},
                       std::optional<qint64> signedAs = {}, std::optional<qint64> offered = {}) {
        // Staged by name: a later call with the same name writes into the same folder, where files
        // added by an edit would still lie. Tests that edit therefore use a name of their own.
        const QString bundle = m_root.filePath("stage/" + name + "/Tavelko.app");
        if (!release::makeBundle(bundle, "#!/bin/sh\nexit 0\n", "new") ||
            !release::sign(bundle, key, signedAs.value_or(Config::build() + 1)))
            return false;
        // Runs after signing, so what it changes no longer agrees with the signed list.
        if (edit) edit(bundle);
        // pack returns an error or nothing, so the negation means success, and the manifest is
        // written only for an archive that was packed.
        return !Archive::pack(bundle, m_releases + '/' + name + ".tar.gz") &&
               publish(name + ".tar.gz", offered);
    }

    // Checks, installs and waits for the installation to end; the error it ends with.
    QString installAndWait(Updater& updater) {
        waitForTask(updater.check());
        if (!updater.available()) return QStringLiteral("no update");
        updater.install();
        // install() turns installing on before it returns. If it is off here, no installation
        // began, and the error may tell why.
        if (!updater.installing())
            return QStringLiteral("not installing: ") + updater.error().value_or("none");
        if (!QTest::qWaitFor([&] { return !updater.installing(); }, 30000))
            return QStringLiteral("still installing");
        return updater.error().value_or(QStringLiteral("none"));
    }

    // Compares paths and sizes with the first listing, then the signing key, and checks that the
    // mnt folder used for unpacking is gone. A failed check returns from this method only: the
    // calling test goes on but is recorded as failed.
    void verifyRunningUntouched() {
        QCOMPARE(release::listing(m_running).join('\n').toUtf8(), m_runningListing);
        QCOMPARE(Signature::keyOf(m_running), std::optional(m_key.publicKey));
        QVERIFY(!QFileInfo::exists(work() + "/mnt"));
    }

  private slots:
    void initTestCase() {
        pinLanguage(false);
        QVERIFY(m_root.isValid());
        m_data = m_root.filePath("data");
        // Set before the first path is asked for, so that the work folder and the cached files lie
        // under m_root and not in the user's home.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_root.filePath("cache")));
        m_releases = m_root.filePath("releases");
        QVERIFY(QDir().mkpath(m_releases));
        QVERIFY(QDir().mkpath(m_root.filePath("keys")));
        m_key = release::makeKey(m_root.filePath("keys"), "a");
        m_other = release::makeKey(m_root.filePath("keys"), "b");

        // Only the case tells this folder from the work folder's parent: data/tavelko holds the
        // installed bundle, data/Tavelko the update folder.
        m_running = m_data + "/tavelko/Tavelko.app";
        QVERIFY(release::makeBundle(m_running, "#!/bin/sh\nexit 0\n", "old"));
        QVERIFY(release::sign(m_running, m_key, Config::build()));
        m_runningListing = release::listing(m_running).join('\n').toUtf8();
        // The folders an installation creates on first use, so listings compare before/after.
        Paths::tempDir();
        QVERIFY(QDir().mkpath(work()));
        // Confirms that this location counts as installed; otherwise install() would open the
        // browser and the refusals would go untested.
        QVERIFY(Bundle::installedProperly(m_running));
        m_bundle.bundle = m_running;
        m_bundle.key = m_key.publicKey;
        m_bundleInstalled.emplace(m_bundle);

        m_service = std::make_unique<ReferenceService>(
            ReferenceService::Options{.jobSeconds = 0, .releaseDir = m_releases});
        QVERIFY2(m_service->isRunning(), qPrintable(m_service->error()));
        m_defaults = std::make_unique<DefaultsScope>();
        m_service->use(**m_defaults);
        m_desktopInstalled.emplace(m_desktop);
    }

    void cleanupTestCase() {
        m_desktopInstalled.reset();
        m_bundleInstalled.reset();
        m_defaults.reset();
        m_service.reset();
    }

    // Qt Test calls this before each data row as well. It restores what single tests change, even
    // if one of them returned early. The key isn't reset because no test changes it.
    void init() {
        m_bundle.bundle = m_running;
        m_bundle.package = m_bundle.source = false;
        m_opened.clear();
    }

    void refusedRelease_data() {
        // release selects the branch in refusedRelease and names the archive. expected is compared
        // only with the start of the error, so a row may leave out the details that follow.
        QTest::addColumn<QString>("release");
        QTest::addColumn<QString>("expected");
        const QString mismatch = "Update failed: The new version's signature didn't match";
        QTest::newRow("not found") << "missing"
                                   << "Update failed: Download failed";
        QTest::newRow("another key") << "other-key" << mismatch;
        QTest::newRow("changed file") << "changed" << mismatch;
        QTest::newRow("missing file") << "removed" << mismatch;
        QTest::newRow("extra file")
            << "extra" << mismatch + " (Tavelko.app/bin/extra isn't signed)";
        // The running build's own bundle, replayed under a manifest calling it build 999.
        QTest::newRow("older bundle under a newer manifest")
            << "replayed"
            << mismatch + QString(" (signed as build %1, not newer than the running build %1)")
                              .arg(Config::build());
        // Both numbers are newer than the running build, yet they must agree. With a running build
        // of 5 the text says signed as build 7, offered as build 6.
        QTest::newRow("manifest's build not the signed one")
            << "other-build"
            << mismatch + QString(" (signed as build %1, offered as build %2)")
                              .arg(Config::build() + 2)
                              .arg(Config::build() + 1);
        QTest::newRow("no Tavelko.app")
            << "renamed"
            << "Update failed: Couldn't check the new version's signature";
        QTest::newRow("not an archive") << "garbage"
                                        << "Update failed: Couldn't unpack the new version: ";
    }
    void refusedRelease() {
        // This local name doesn't hide the namespace: a name before :: is looked up among
        // namespaces and types, so release::writeFile below still works.
        QFETCH(QString, release);
        QFETCH(QString, expected);
        if (release == "missing") {
            QVERIFY(publish("missing.tar.gz"));
        } else if (release == "other-key") {
            QVERIFY(publishBundle(release, m_other));
        } else if (release == "changed") {
            QVERIFY(publishBundle(release, m_key, [](const QString& b) {
                release::writeFile(b + "/share/tavelko/version", "evil");
            }));
        } else if (release == "removed") {
            QVERIFY(publishBundle(release, m_key, [](const QString& b) {
                QFile::remove(b + "/share/tavelko/version");
            }));
        } else if (release == "extra") {
            QVERIFY(publishBundle(release, m_key, [](const QString& b) {
                release::writeFile(b + "/bin/extra", "#!/bin/sh\n", 0755);
            }));
        } else if (release == "replayed") {
            // Signed as the running build but offered as 999: the manifest passes the check, and
            // only the signed number tells that the bundle isn't newer.
            QVERIFY(publishBundle(release, m_key, {}, Config::build(), 999));
        } else if (release == "other-build") {
            QVERIFY(publishBundle(release, m_key, {}, Config::build() + 2));
        } else if (release == "renamed") {
            release::RawArchive archive(m_releases + "/renamed.tar.gz");
            archive.folder("Other.app");
            archive.file("Other.app/bin/tavelko", "#!/bin/sh\n", 0755);
            // Finishes the gzip stream before the archive is offered. Without this the destructor
            // would do it at the end of the branch, after publish.
            archive.close();
            QVERIFY(publish("renamed.tar.gz"));
        } else if (release == "garbage") {
            QVERIFY(release::writeFile(m_releases + "/garbage.tar.gz", "not a tar.gz"));
            QVERIFY(publish("garbage.tar.gz"));
        }
        Updater updater;
        QSignalSpy changed(&updater, &Updater::changed);
        const QString error = installAndWait(updater);
        QVERIFY2(error.startsWith(expected), qPrintable(error));
        QVERIFY(!updater.installing());
        QVERIFY(updater.available()); // never cleared by an installation
        verifyRunningUntouched();
        QVERIFY(m_opened.isEmpty());
    }

    // Absolute paths, "..", and writing through a link: refused, and nothing appears outside
    // the work folder.
    void hostileArchive_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("absolute path") << "absolute";
        QTest::newRow("dot-dot") << "dotdot";
        QTest::newRow("link leading outside") << "link";
        QTest::newRow("hard link") << "hardlink";
    }
    void hostileArchive() {
        QFETCH(QString, kind);
        // A real folder beside the data folder and within m_root, so an entry that escaped could
        // be written there and would show in the listing.
        const QString outside = m_root.filePath("outside");
        QVERIFY(QDir().mkpath(outside));
        const QString name = "hostile-" + kind + ".tar.gz";
        {
            release::RawArchive archive(m_releases + '/' + name);
            archive.folder("Tavelko.app");
            if (kind == "absolute") {
                archive.file(QFile::encodeName(outside + "/evil"), "x");
            } else if (kind == "dotdot") {
                // From the work folder's "mnt": up through update/, Tavelko/ and data/ to the root.
                archive.file("Tavelko.app/../../../../../outside/evil", "x");
            } else if (kind == "link") {
                // The order matters: the link has to come before the file, which would land in
                // outside if the link were followed.
                archive.symlink("Tavelko.app/share", QFile::encodeName(outside));
                archive.file("Tavelko.app/share/evil", "x");
            } else if (kind == "hardlink") {
                archive.hardlink("Tavelko.app/evil", QFile::encodeName(outside + "/target"));
            }
            archive.file("Tavelko.app/bin/tavelko", "#!/bin/sh\n", 0755);
        }
        QVERIFY(publish(name));
        // Taken after publishing, because publishing itself writes to the release folder. work()
        // is skipped, as an installation may write there.
        const QStringList before = release::listing(m_root.path(), work());

        Updater updater;
        const QString error = installAndWait(updater);
        // None of these archives holds a signature, yet the error is about unpacking: the hostile
        // entry is refused before the signature is asked for.
        QVERIFY2(error.startsWith("Update failed: Couldn't unpack the new version: "),
                 qPrintable(error));
        QCOMPARE(release::listing(m_root.path(), work()), before);
        QVERIFY(!QFileInfo::exists(outside + "/evil"));
        verifyRunningUntouched();
    }

    void notInstalledProperlyOpensTheBrowser() {
        QVERIFY(publishBundle("browser", m_key));
        const QString elsewhere = m_root.filePath("Downloads/Tavelko.app");
        QVERIFY(release::makeBundle(elsewhere, "#!/bin/sh\n", "old"));
        // A copy in Downloads isn't installed properly, so install() opens the archive's address
        // and leaves the replacing to the user.
        m_bundle.bundle = elsewhere;
        m_opened.clear();

        Updater updater;
        waitForTask(updater.check());
        QVERIFY(updater.available());
        // Gathered on each signal, since an installation that began and ended inside install()
        // would be missed by looking only afterwards.
        bool everInstalling = false;
        connect(&updater, &Updater::changed, this, [&] { everInstalling |= updater.installing(); });
        updater.install();
        QVERIFY(!everInstalling);
        QVERIFY(!updater.installing());
        QCOMPARE(m_opened, QList<QUrl>{updater.available()->url});
        QCOMPARE(updater.error(),
                 std::optional<QString>("The new version is downloading in your browser. Unpack it "
                                        "into ~/.local/share/tavelko in place of the old "
                                        "Tavelko.app."));
        m_opened.clear();
    }

    // A package install never downloads or replaces itself, wherever it lives: with Tavelko's
    // software source the build arrives with the system's updates and the button does
    // nothing; without it the release's package opens in the browser (the archive where the
    // manifest names no package).
    void packageInstallLeavesItselfToThePackageManager_data() {
        QTest::addColumn<bool>("source");
        QTest::addColumn<QString>("deb");
        QTest::addColumn<QString>("opened");
        QTest::newRow("software source") << true << "/download/t_2.deb" << QString();
        QTest::newRow("no source") << false << "/download/t_2.deb"
                                   << "/download/t_2.deb";
        // An empty deb leaves the field out of the manifest, so the archive's address is opened
        // instead.
        QTest::newRow("no source, no package") << false << QString() << "/download/pkg.tar.gz";
    }
    void packageInstallLeavesItselfToThePackageManager() {
        QFETCH(bool, source);
        QFETCH(QString, deb);
        QFETCH(QString, opened);
        QVERIFY(publishBundle("pkg", m_key));
        // Replaces the manifest publishBundle has just written, which names no package.
        QVERIFY(
            release::publishManifest(m_releases, Config::build() + 1, "/download/pkg.tar.gz", deb));
        // The bundle is still the properly installed one, so package alone turns install() away
        // from replacing it.
        m_bundle.package = true;
        m_bundle.source = source;

        Updater updater;
        waitForTask(updater.check());
        QVERIFY(updater.available());
        QCOMPARE(updater.arrivesWithSystem(), source);
        bool everInstalling = false;
        connect(&updater, &Updater::changed, this, [&] { everInstalling |= updater.installing(); });
        updater.install();
        QVERIFY(!everInstalling);
        if (opened.isEmpty()) {
            QVERIFY(m_opened.isEmpty());
            QCOMPARE(updater.error(), std::nullopt);
        } else {
            QCOMPARE(m_opened, QList<QUrl>{Config::server().resolved(QUrl(opened))});
            QCOMPARE(updater.error(), std::optional<QString>("The new version is downloading in "
                                                             "your browser. Open it to install."));
        }
        verifyRunningUntouched();
    }

    // Tavelko's software source is told by the archive key its Signed-By names, in either
    // format, and never by a source without it.
    void aptSourceConfigured_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("deb822") << "sources.list.d/tavelko.sources"
                                << QByteArray("Types: deb\nURIs: https://t.example/apt\nSuites: "
                                              "stable\nSigned-By: /etc/apt/keyrings/"
                                              "tavelko-archive-keyring.gpg\n")
                                << true;
        // The matching rows put the key in three different folders, so its file name is what
        // counts. Here signed-by is also written in lower case.
        QTest::newRow("one-line list") << "sources.list.d/t.list"
                                       << QByteArray("deb [signed-by=/usr/share/keyrings/"
                                                     "tavelko-archive-keyring.gpg] https://t/ "
                                                     "stable main\n")
                                       << true;
        QTest::newRow("main list") << "sources.list"
                                   << QByteArray("deb [signed-by=/k/tavelko-archive-keyring.gpg] "
                                                 "https://t/ stable main\n")
                                   << true;
        QTest::newRow("Debian's only") << "sources.list.d/debian.sources"
                                       << QByteArray("Types: deb\nURIs: https://deb.debian.org/"
                                                     "debian\nSuites: bookworm\n")
                                       << false;
        // The text names the right key, but apt reads only files ending in .list or .sources from
        // this folder.
        QTest::newRow("another extension") << "sources.list.d/tavelko.sources.save"
                                           << QByteArray("Signed-By: /etc/apt/keyrings/"
                                                         "tavelko-archive-keyring.gpg\n")
                                           << false;
    }
    void aptSourceConfigured() {
        QFETCH(QString, file);
        QFETCH(QByteArray, text);
        QFETCH(bool, expected);
        QTemporaryDir etc;
        QVERIFY(QDir().mkpath(etc.filePath("sources.list.d")));
        QVERIFY(release::writeFile(etc.filePath(file), text));
        QCOMPARE(Bundle::aptSourceConfigured(etc.path()), expected);
        QVERIFY(!Bundle::aptSourceConfigured(etc.filePath("missing")));
    }

    void installWithNothingOrWhileInstallingChangesNothing() {
        Updater idle;
        QSignalSpy idleChanged(&idle, &Updater::changed);
        idle.install();
        QCOMPARE(idleChanged.size(), 0);
        QVERIFY(!idle.installing());
        QCOMPARE(idle.error(), std::nullopt);

        // An offer without an archive: the installation starts, lasts until the download fails,
        // and needs no bundle.
        QVERIFY(publish("missing.tar.gz"));
        Updater updater;
        waitForTask(updater.check());
        QVERIFY(updater.available());
        updater.install();
        QVERIFY(updater.installing());
        // Made after the first install(), so signals sent during that call aren't counted.
        QSignalSpy changed(&updater, &Updater::changed);
        updater.install();
        QCOMPARE(changed.size(), 0);
        QVERIFY(QTest::qWaitFor([&] { return !updater.installing(); }, 30000));
        // One signal for the end, with installing off and the error set; a second installation
        // would have added its own.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(updater.error(), std::optional<QString>("Update failed: Download failed"));
    }

    // A good release ends verified in the work folder, ready for the relaunch script (which
    // the end-to-end test runs).
    void goodReleaseIsPrepared() {
        QVERIFY(publishBundle("good", m_key));
        // A copy, because prepare removes the file it is given, while the release folder keeps its
        // own.
        const QString downloaded = m_root.filePath("cache/good.tar.gz");
        QVERIFY(QFile::copy(m_releases + "/good.tar.gz", downloaded));
        // Called without an Updater, so the test ends before the hand-over to the relaunch script.
        // The two numbers are the build offered and the build running.
        const Install::Prepared prepared =
            Install::prepare(downloaded, {m_key.publicKey, Config::build() + 1, Config::build()});
        QCOMPARE(prepared.error, std::nullopt);
        QCOMPARE(prepared.bundle, work() + "/Tavelko.app");
        Signature::verify(prepared.bundle, m_key.publicKey);
        QVERIFY(!QFileInfo::exists(work() + "/mnt"));
        QVERIFY(!QFileInfo::exists(work() + "/Tavelko.tar.gz"));
        QVERIFY(!QFileInfo::exists(downloaded));
        verifyRunningUntouched();
    }

    void runReportsTheToolsOwnWords() {
        QCOMPARE(Install::run("/bin/echo", {"hello"}), QStringLiteral("hello\n"));
        try {
            // The -- ends the options, so neither path can be read as a flag. cp fails because the
            // source doesn't exist.
            Install::run("/usr/bin/cp",
                         {"-a", "--", m_root.filePath("no-such"), m_root.filePath("x")});
            QFAIL("cp of a missing file succeeded");
        } catch (const UpdateError& e) {
            // Checks for the tool's name without its folder and for the file in question, not for
            // the wording between, which depends on cp and the language.
            QVERIFY2(e.message().startsWith("cp: ") && e.message().contains("no-such"),
                     qPrintable(e.message()));
        }
        // A tool that can't be started is reported as a UserError; the macro accepts types derived
        // from it as well.
        QVERIFY_THROWS_EXCEPTION(UserError, Install::run(m_root.filePath("no-such-tool"), {}));
    }
};

QTEST_GUILESS_MAIN(TestUpdateInstall)
#include "tst_update_install.moc"
