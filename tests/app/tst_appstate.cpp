/*
 * Checks what AppState takes from storage when it is constructed, what launch() adds afterwards
 * and what its setters write back. Each test puts a DefaultsScope and a secret store in place
 * before building the state, because the constructor already reads stored values. Settings, email
 * and the login item are there at once; uploads and job watches appear as launch() begins, and the
 * token follows when the secret store has answered. Tests therefore either look at the state while
 * launch() is suspended or run it to its end with QCoro::waitFor.
 */
#include "app/AppState.h"
#include "app/Presenter.h"
#include "support/Fakes.h"

#include "update/Updater.h"
#include <QSemaphore>

#include <QtTest>

class TestAppState : public QObject {
    Q_OBJECT
  private slots:
    void initialValues_data() {
        QTest::addColumn<QJsonValue>("watch");
        QTest::addColumn<QJsonValue>("system");
        QTest::addColumn<QJsonValue>("appOnly");
        QTest::addColumn<bool>("watchExpected");
        QTest::addColumn<bool>("systemExpected");
        QTest::addColumn<bool>("appOnlyExpected");
        // Undefined is what Qt returns for a missing JSON key, unlike a stored null or false. This
        // row shows the built-in defaults: watching and system audio on, meeting app only off.
        const QJsonValue absent(QJsonValue::Undefined);
        QTest::newRow("absent") << absent << absent << absent << true << true << false;
        // Each value is the opposite of its default, so a setting that ignored storage would fail.
        QTest::newRow("stored, against the defaults")
            << QJsonValue(false) << QJsonValue(false) << QJsonValue(true) << false << false << true;
        // Values of another type are not converted: 0 leaves system audio on and "yes" leaves
        // meeting app only off.
        QTest::newRow("not flags")
            << QJsonValue("no") << QJsonValue(0) << QJsonValue("yes") << true << true << false;
    }
    void initialValues() {
        QFETCH(QJsonValue, watch);
        QFETCH(QJsonValue, system);
        QFETCH(QJsonValue, appOnly);
        DefaultsScope defaults;
        SecretScope secrets;
        defaults->setValue("watchMeetings", watch);
        defaults->setValue("systemAudio", system);
        defaults->setValue("meetingAppOnly", appOnly);
        AppState state;
        QFETCH(bool, watchExpected);
        QFETCH(bool, systemExpected);
        QFETCH(bool, appOnlyExpected);
        QCOMPARE(state.watchMeetings(), watchExpected);
        QCOMPARE(state.systemAudio(), systemExpected);
        QCOMPARE(state.meetingAppOnly(), appOnlyExpected);
    }

    void readsTokenEmailAndLoginItem() {
        DefaultsScope defaults;
        SecretScope secrets;
        // Held in an optional so that the scope can end before the test does.
        std::optional<AutostartScope> autostart(std::in_place);
        (*autostart)->enabled = true;
        secrets->setItems({"tok"});
        defaults->setValue("email", "a@b.c");
        AppState state;
        // With the scope gone, launchAtLogin() below has to answer from what the constructor read.
        autostart.reset();
        QCOMPARE(state.email(), QString("a@b.c"));
        QVERIFY(state.launchAtLogin());
        QVERIFY(state.uploads().isEmpty());    // loaded by launch(), not by the initializer
        QCOMPARE(state.token(), std::nullopt); // read off the main thread by launch()
        QCoro::waitFor(state.launch());
        QCOMPARE(state.token(), std::optional<QString>("tok"));
    }

    // A secret service that does not answer holds up neither the start-up nor detection.
    void launchDoesNotWaitForTheSecretStore() {
        // Its read() blocks on a semaphore that starts at zero, so the secret stays unanswered
        // until the test releases it.
        struct BlockedStore final : SecretStore {
            QSemaphore answer;
            std::optional<QByteArray> read() override {
                answer.acquire();
                return QByteArray("late");
            }
            void write(const QByteArray&) override {}
            void clear() override {}
        } store;
        // Declared after the store and before the state: destruction runs in reverse, so the store
        // outlives both.
        const auto installed = SecretStore::install(store);
        DefaultsScope defaults;
        // Keeps launch() from showing the onboarding, for which this test installs no presenter.
        defaults->setValue("onboarded", true);
        AppState state;
        auto launching = state.launch();
        QVERIFY(!launching.isReady());
        QVERIFY(state.watcher().running()); // detection runs meanwhile
        QCOMPARE(state.token(), std::nullopt);
        // Has to come before the wait, which would otherwise never return.
        store.answer.release();
        QCoro::waitFor(std::move(launching));
        QCOMPARE(state.token(), std::optional<QString>("late"));
    }

    void settingsPersistAndNotify() {
        DefaultsScope defaults;
        SecretScope secrets;
        AppState state;
        int changes = 0;
        connect(&state, &AppState::changed, [&] { ++changes; });
        state.setSystemAudio(false);
        QCOMPARE(defaults->boolValue("systemAudio"), std::optional<bool>(false));
        state.setWatchMeetings(false);
        QCOMPARE(defaults->boolValue("watchMeetings"), std::optional<bool>(false));
        state.setMeetingAppOnly(true);
        QCOMPARE(defaults->boolValue("meetingAppOnly"), std::optional<bool>(true));
        // One changed() per setter; each call above moves its setting away from the default.
        QCOMPARE(changes, 3);
        QVERIFY(!state.watcher().running());
    }

    void launchAtLoginShowsRealStatus() {
        DefaultsScope defaults;
        SecretScope secrets;
        AutostartScope autostart;
        AppState state;
        state.setLaunchAtLogin(true);
        QVERIFY(state.launchAtLogin());
        QCOMPARE(state.message(), std::nullopt);
        // Set after the first switch, which has to succeed so that there is a real "on" status to
        // fall back to.
        autostart->failure = "disk full";
        state.setLaunchAtLogin(false);
        QVERIFY(state.launchAtLogin()); // snaps back to the real status
        QCOMPARE(state.message(), std::optional<QString>("disk full"));
    }

    // Jobs without a final state are watched again only while younger than six hours.
    void launchRewatchesRecentJobs() {
        ClockScope time;
        DefaultsScope defaults;
        SecretScope secrets;
        const QDateTime now = time->now();
        // The limit is exclusive: "young" is 21,540 seconds old and below 21,600, while "old" is
        // exactly 21,600 and left out. "finished" is a minute old but already has its final state.
        const QList<Upload> uploads = {
            {"young", "a", now.addSecs(-(6 * 3600 - 60)), std::nullopt},
            {"old", "b", now.addSecs(-6 * 3600), std::nullopt},
            {"finished", "c", now.addSecs(-60), QString("done")},
        };
        defaults->setValue("uploads", encodeUploads(uploads));
        AppState state;
        auto launching = state.launch();
        // Checked before the wait, since launch() loads the list and starts the watches before it
        // first suspends. Unwatched uploads stay in the list.
        QCOMPARE(state.uploads(), uploads);
        QCOMPARE(state.watchingJobs(), QSet<QString>{"young"});
        QCoro::waitFor(std::move(launching));
    }

    void launchWithBrokenUploadsAndOnboarding() {
        DefaultsScope defaults;
        SecretScope secrets;
        // An entry with a numeric id and no other fields does not decode; the launch goes on with
        // an empty list.
        defaults->setValue("uploads", QJsonArray{QJsonObject{{"id", 1}}});
        PresenterScope presenter;
        defaults->setValue("server", "http://127.0.0.1:9"); // the update check fails fast
        Updater updater;
        // Makes this updater the one launch() finds, so its start count can be read here.
        const Updater::Scope installed(updater);
        const int shownBefore = presenter->onboardingShown;
        const int updaterBefore = updater.starts();
        {
            // The inner block ends this state before a second one is built on the same defaults.
            AppState state;
            QCoro::waitFor(state.launch());
            QVERIFY(state.uploads().isEmpty());
        }
        QCOMPARE(presenter->onboardingShown, shownBefore + 1);
        QCOMPARE(updater.starts(), updaterBefore + 1);
        // The second launch finds the flag set, so the onboarding count stays where the first
        // launch left it.
        defaults->setValue("onboarded", true);
        AppState state;
        QCoro::waitFor(state.launch());
        QCOMPARE(presenter->onboardingShown, shownBefore + 1);
    }
};

QTEST_GUILESS_MAIN(TestAppState)
#include "tst_appstate.moc"
