/*
 * Drives MicWatcher through a fake clock and a fake list of capturing processes, and checks when
 * meeting applications are announced and ended, which processes belong to them and what they are
 * called. The timeline tests fill the client list, call poll() and advance the clock, so twenty
 * seconds of meeting take no real time. Callbacks run inside poll() and are written down with the
 * injected time. The tests of the static functions need only the client scope, which has to exist
 * before the call. The pinned language outlives a test unless it is released, so whoever pins it
 * also sets it back to std::nullopt.
 */
#include "detect/FakeCaptureClients.h"
#include "detect/MicWatcher.h"
#include "service/Config.h"
#include "support/Fakes.h"

#include <QtTest>
#include <algorithm>

// The watcher's own timer, so a test can fire it as Qt would.
struct MicWatcherProbe {
    // The watcher keeps ownership, and start() and stop() both retire the timer, so fetch the
    // pointer again after either call instead of holding on to it.
    static QTimer* timer(MicWatcher& w) { return w.m_timer.get(); }
};

namespace {

// The watcher polled every two seconds in injected time, recording its callbacks as
// "start:KEY(NAME)@T" and "stop:KEY@T", T in seconds since the first poll.
struct Rig {
    // Members are destroyed in reverse order, so the watcher goes before the two scopes it polls
    // through. Keep the scopes declared above it.
    ClockScope clock;
    CaptureClientsScope clients;
    MicWatcher watcher;
    // Needs clock to be constructed already, so it must stay below it. This instant is second 0 of
    // every recorded event.
    QDateTime origin = clock->t;
    QStringList events;

    // English is pinned because the recorded names depend on the language. Both callbacks capture
    // this, so a rig must stay where it was built; a copy would still write into the original's
    // events.
    Rig() {
        pinLanguage(false);
        watcher.onStart = [this](const QString& key, const QString& name) {
            events << QStringLiteral("start:%1(%2)@%3").arg(key, name).arg(seconds());
        };
        watcher.onStop = [this](const QString& key) {
            events << QStringLiteral("stop:%1@%2").arg(key).arg(seconds());
        };
    }
    ~Rig() { pinLanguage(std::nullopt); }
    // Read while a callback runs, this is the time of the poll that caused it, since the clock
    // only moves when a test advances it.
    qint64 seconds() const { return origin.secsTo(clock->t); }
    // Events sorted by time, then text: the order within one poll is not defined.
    QString sortedEvents() const {
        // Works on a copy, leaving events in the order of arrival for the tests that compare it
        // directly.
        QStringList sorted = events;
        std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            // The time is whatever follows the last '@', compared as a number: as text, "24" would
            // sort before "4".
            const int ta = a.section(u'@', -1).toInt();
            const int tb = b.section(u'@', -1).toInt();
            return ta != tb ? ta < tb : a < b;
        });
        return sorted.join(u' ');
    }
};

} // namespace

// QtTest runs each private slot as a test, and a slot named like another plus "_data" supplies
// that one's rows. A helper that should not run as a test must stay out of this section.
class TestMicWatcher : public QObject {
    Q_OBJECT
  private slots:
    // Each timeline is "ID=MARKS", one mark per poll two seconds apart: 'X' the process
    // with that id captures, anything else it does not. failures marks polls whose process
    // listing fails ('F'). The rig then polls on for 30 more seconds.
    void hysteresis_data() {
        QTest::addColumn<QStringList>("timelines");
        QTest::addColumn<QString>("failures");
        QTest::addColumn<QString>("expected");

        // Sightings at 0 s and 2 s only. The third poll, at 4 s, no longer sees the process, and
        // an application is announced only by a poll that sees it.
        QTest::newRow("desktop client for 3 s: nothing") << QStringList{"us.zoom.xos=XX"} << ""
                                                         << "";
        // Polls at 0, 2 and 4 s see it, so 4 s have passed since the first sighting. The last
        // sighting is also at 4 s, and the end follows 20 s later, at 24.
        QTest::newRow("desktop client announced on the third poll")
            << QStringList{"us.zoom.xos=XXX"} << ""
            << "start:us.zoom.xos(Zoom)@4 stop:us.zoom.xos@24";
        // Ten marks put the last sighting at 18 s, one poll short of the 20 s a browser needs. The
        // next row adds the eleventh mark, at 20 s.
        QTest::newRow("browser for 19 s: nothing")
            << QStringList{"com.google.Chrome=XXXXXXXXXX"} << ""
            << "";
        QTest::newRow("browser announced after 20 s")
            << QStringList{"com.google.Chrome=XXXXXXXXXXX"} << ""
            << "start:com.google.Chrome(a meeting in Chrome)@20 stop:com.google.Chrome@40";
        // The last sighting before the gap is at 8 s and the next at 24 s. Those 16 s stay under
        // the 20 s limit, so the meeting goes on and its end counts from the final mark: 28 + 20 =
        // 48.
        QTest::newRow("15 s gap in an announced meeting: no callbacks")
            << QStringList{"us.zoom.xos=XXXXX.......XXX"} << ""
            << "start:us.zoom.xos(Zoom)@4 stop:us.zoom.xos@48";
        QTest::newRow("end on the tenth poll after the last sighting")
            << QStringList{"us.zoom.xos=XXXXXX"} << ""
            << "start:us.zoom.xos(Zoom)@4 stop:us.zoom.xos@30";
        // Seen until 4 s, ended at 24 s, seen again at 26 s. The new first sighting is 26, which
        // gives a start at 30 and, with the last mark at 30, a stop at 50.
        QTest::newRow("absent 20 s ends; the next sighting counts from zero")
            << QStringList{"us.zoom.xos=XXX..........XXX"} << ""
            << "start:us.zoom.xos(Zoom)@4 stop:us.zoom.xos@24 start:us.zoom.xos(Zoom)@30 "
               "stop:us.zoom.xos@50";
        // Two sightings are enough, because elapsed time counts and not the number of polls: 4 s
        // since the mark at 0. Had the missed poll reset the count, nothing would be announced
        // here.
        QTest::newRow("a short gap keeps the first sighting")
            << QStringList{"us.zoom.xos=X.X"} << ""
            << "start:us.zoom.xos(Zoom)@4 stop:us.zoom.xos@24";
        // The last successful listing is the sixth poll, at 10 s, so the end comes at 30 although
        // the process is marked until 40 s. The failures run on past the last mark; otherwise the
        // process would be seen again and announced anew.
        QTest::newRow("failing listing ends announced meetings 20 s after the last sighting")
            << QStringList{"us.zoom.xos=XXXXXXXXXXXXXXXXXXXXX"}
            << "......FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
            << "start:us.zoom.xos(Zoom)@4 stop:us.zoom.xos@30";
        // Chrome is first seen at 2 s and needs 20 s, hence 22; its last mark is also at 22, hence
        // 42. Zoom's times are the same as when it is alone.
        QTest::newRow("applications are tracked independently")
            << QStringList{"us.zoom.xos=XXX", "com.google.Chrome=.XXXXXXXXXXX"} << ""
            << "start:us.zoom.xos(Zoom)@4 start:com.google.Chrome(a meeting in Chrome)@22 "
               "stop:us.zoom.xos@24 stop:com.google.Chrome@42";
        QTest::newRow("not a meeting application")
            << QStringList{"org.gnome.SoundRecorder=XXXXXX"} << ""
            << "";
        // An empty id gets a key made from the pid, which matches no meeting application. Fourteen
        // marks reach 26 s, past both the 4 s and the 20 s wait, so the silence is not for lack of
        // time.
        QTest::newRow("no application id") << QStringList{"=XXXXXXXXXXXXXX"} << ""
                                           << "";
        QTest::newRow("FaceTime") << QStringList{"com.apple.FaceTime=XXX"} << ""
                                  << "start:com.apple.FaceTime(FaceTime)@4 "
                                     "stop:com.apple.FaceTime@24";
        QTest::newRow("Linux client") << QStringList{"com.tencent.wemeet=XXX"} << ""
                                      << "start:com.tencent.wemeet(Tencent Meeting)@4 "
                                         "stop:com.tencent.wemeet@24";
    }
    void hysteresis() {
        QFETCH(QStringList, timelines);
        QFETCH(QString, failures);
        QFETCH(QString, expected);
        Rig rig;
        // Runs for the longer of the failure marks and the longest timeline; a shorter string
        // counts as "not failing" or "not capturing" once it ends.
        qsizetype polls = failures.size();
        for (const QString& t : timelines)
            polls = std::max(polls, t.section(u'=', 1).size());
        // Fifteen more polls reach 30 s past the last mark, enough for the 20 s absence limit to
        // drop each key before idle() is checked.
        polls += 15;
        for (qsizetype i = 0; i < polls; ++i) {
            // The list holds only what this poll should see; without clearing, clients from
            // earlier polls would pile up and no application would ever be absent.
            rig.clients->list.clear();
            for (qsizetype k = 0; k < timelines.size(); ++k) {
                const QString marks = timelines[k].section(u'=', 1);
                // Each timeline gets its own pid, 100 for the first and 101 for the second, so two
                // timelines are never taken for one process.
                if (i < marks.size() && marks[i] == u'X')
                    rig.clients->add(timelines[k].section(u'=', 0, 0), qint32(100 + k));
            }
            rig.clients->failing = i < failures.size() && failures[i] == u'F';
            rig.watcher.poll();
            // Advancing after the poll puts poll i at 2 * i seconds, the times the expected
            // strings are written in.
            rig.clock->advance(2);
        }
        QCOMPARE(rig.sortedEvents(), expected);
        // Also covers keys that were never announced: after "XX" the application is still tracked
        // until 22 s and has to be forgotten without a stop event.
        QVERIFY(rig.watcher.idle());
    }

    void twoProcessesOfOneKeyAreOneApplication() {
        Rig rig;
        rig.clients->add("us.zoom.xos", 100);
        rig.clients->add("us.zoom.xos", 101);
        const QList<MicWatcher::MicApp> apps = MicWatcher::appsUsingMic();
        QCOMPARE(apps.size(), 1);
        QCOMPARE(apps[0].key, QString("us.zoom.xos"));
        QCOMPARE(apps[0].pid, 101); // the last one examined
        // Polls at 0 to 8 s. The start at 4 must be the only event: neither the second process nor
        // the later polls may repeat it.
        for (int i = 0; i < 5; ++i) {
            rig.watcher.poll();
            rig.clock->advance(2);
        }
        QCOMPARE(rig.events, QStringList{"start:us.zoom.xos(Zoom)@4"});
    }

    // A tracked key's processes are those of the latest poll that saw it, each once, kept
    // through polls that miss it and dropped with the key.
    void targetOfATrackedKey() {
        // Nothing here is polled long enough to be announced: Zoom is seen at 0 and 2 s only. A
        // target exists from the first sighting on, not from the announcement.
        Rig rig;
        const AppProcess zoom{100, "zoom", ""}, helper{101, "zoom", ""};
        const AppProcess flatpak{102, "zoom", "us.zoom.Zoom"};
        rig.clients->add("us.zoom.xos", 100, true, "zoom");
        rig.clients->add("us.zoom.xos", 100, true, "zoom"); // a second connection
        rig.clients->add("us.zoom.xos", 101, true, "zoom");
        rig.clients->add("org.gnome.SoundRecorder", 300, true, "gnome-sound-recorder");
        QCOMPARE(rig.watcher.target("us.zoom.xos"), std::nullopt);
        rig.watcher.poll();
        // The parentheses are needed because the preprocessor splits macro arguments at commas
        // inside braces. The doubled pid 100 yields one entry.
        QCOMPARE(rig.watcher.target("us.zoom.xos"), (MeetingTarget{"Zoom", {zoom, helper}}));
        // The recorder captures too, but it is no meeting application, so it is never tracked and
        // has no target.
        QCOMPARE(rig.watcher.target("org.gnome.SoundRecorder"), std::nullopt);

        rig.clients->list.clear();
        rig.clients->add("us.zoom.xos", 102, true, "zoom", "us.zoom.Zoom");
        rig.clock->advance(2);
        rig.watcher.poll();
        // The new process replaces the earlier two instead of joining them, although they were
        // seen only 2 s before.
        QCOMPARE(rig.watcher.target("us.zoom.xos"), (MeetingTarget{"Zoom", {flatpak}}));

        rig.clients->list.clear();
        // Now at 20 s, 18 s after the last sighting, so the key and its processes are kept. The
        // next step makes it 20 s, the limit at which they are dropped.
        rig.clock->advance(18);
        rig.watcher.poll();
        QCOMPARE(rig.watcher.target("us.zoom.xos"), (MeetingTarget{"Zoom", {flatpak}}));
        rig.clock->advance(2);
        rig.watcher.poll();
        QVERIFY(!rig.watcher.tracking("us.zoom.xos"));
        QCOMPARE(rig.watcher.target("us.zoom.xos"), std::nullopt);
    }

    void startPollsAtOnceAndStopKeepsTheTables() {
        Rig rig;
        rig.clients->add("us.zoom.xos", 100);
        QVERIFY(!rig.watcher.running());
        rig.watcher.start();
        // No event loop runs inside a test, so the timer cannot fire here; this listing can only
        // come from start() itself.
        QCOMPARE(rig.clients->listings, 1);
        QVERIFY(rig.watcher.running());
        QTimer* timer = MicWatcherProbe::timer(rig.watcher);
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 2000);
        QVERIFY(!timer->isSingleShot());

        rig.clock->advance(2);
        rig.watcher.start(); // replaces the timer and polls once more at once
        QCOMPARE(rig.clients->listings, 2);
        QVERIFY(rig.watcher.running() && MicWatcherProbe::timer(rig.watcher)->isActive());

        rig.clock->advance(2);
        rig.watcher.poll();
        // The first sighting at 0 s survived the second start(). Had that call cleared the tables,
        // the count would run from 2 s and nothing would be announced yet.
        QCOMPARE(rig.events, QStringList{"start:us.zoom.xos(Zoom)@4"});

        rig.watcher.stop();
        QVERIFY(!rig.watcher.running());
        // stop() ends the polling but neither forgets the meeting nor reports its end; a later
        // start() carries on from these tables.
        QCOMPARE(rig.watcher.announced(), QSet<QString>{"us.zoom.xos"});
        QVERIFY(rig.watcher.tracking("us.zoom.xos"));
    }

    // A meeting that ended while the watcher was off ends on the first poll after start();
    // one that is still going on is not announced a second time.
    void resumeAfterStop_data() {
        QTest::addColumn<bool>("stillRunning");
        QTest::addColumn<QStringList>("expected");
        // The stop carries the time of the poll that noticed it, 4 + 60 = 64, and not 24, when the
        // 20 s limit passed with the watcher off.
        QTest::newRow("ended meanwhile")
            << false << QStringList{"start:us.zoom.xos(Zoom)@4", "stop:us.zoom.xos@64"};
        // The last sighting is 60 s old when polling resumes, but the same poll sees the process
        // again. That sighting has to count before the absence is judged, or a running meeting
        // would be ended.
        QTest::newRow("still going on") << true << QStringList{"start:us.zoom.xos(Zoom)@4"};
    }
    void resumeAfterStop() {
        QFETCH(bool, stillRunning);
        QFETCH(QStringList, expected);
        Rig rig;
        rig.clients->add("us.zoom.xos", 100);
        rig.watcher.start();
        rig.clock->advance(2);
        rig.watcher.poll();
        rig.clock->advance(2);
        rig.watcher.poll();
        rig.watcher.stop();
        if (!stillRunning) rig.clients->list.clear();
        rig.clock->advance(60);
        rig.watcher.start();
        QCOMPARE(rig.events, expected);
    }

    // A callback may switch the watcher off from inside the timer's own callback.
    void stopFromInsideTheTimersCallback() {
        Rig rig;
        rig.clients->add("us.zoom.xos", 100);
        rig.watcher.start();
        // start() made the first sighting at 0 s, so a single timeout at 4 s is enough to announce
        // Zoom and reach the callback.
        rig.clock->advance(4);
        rig.watcher.onStart = [&rig](const QString&, const QString&) { rig.watcher.stop(); };
        // A QPointer turns null when its object is destroyed, which lets the end of the test see
        // whether the timer is gone.
        QPointer<QTimer> timer = MicWatcherProbe::timer(rig.watcher);
        // Raises the timer's signal by name. The direct connection type runs it within this call,
        // so stop() executes while the timer is still emitting, and deleting the timer on the spot
        // would pull it from under its own signal.
        QVERIFY(QMetaObject::invokeMethod(timer.data(), "timeout", Qt::DirectConnection));
        QVERIFY(!rig.watcher.running());
        QCOMPARE(rig.watcher.announced(), QSet<QString>{"us.zoom.xos"});
        // Deferred deletions wait for an event loop, and none runs here, so they are delivered by
        // hand before the timer is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(timer.isNull());
    }

    void appsUsingMic_data() {
        QTest::addColumn<QStringList>("processes"); // "ID:PID" or "ID:PID:idle"
        QTest::addColumn<qint32>("ownPid");
        QTest::addColumn<QString>("ownId");
        QTest::addColumn<QStringList>("expected"); // "KEY:PID"

        QTest::newRow("own process by pid") << QStringList{"us.zoom.xos:7", "com.google.Chrome:8"}
                                            << 7 << "tavelko" << QStringList{"com.google.Chrome:8"};
        QTest::newRow("own application by id") << QStringList{"tavelko:9", "us.zoom.xos:10"} << 7
                                               << "tavelko" << QStringList{"us.zoom.xos:10"};
        // Both the client's id and the own id are empty. They must not count as equal, or each
        // client without an id would be dropped as the watcher's own.
        QTest::newRow("unknown own id excludes nothing")
            << QStringList{":9"} << 7 << "" << QStringList{"pid:9:9"};
        // parecord is listed although it is no meeting application: this function reports whoever
        // captures, and the choice of meetings comes later, in the polling.
        QTest::newRow("not capturing input") << QStringList{"us.zoom.xos:10:idle", "parecord:11"}
                                             << 7 << "tavelko" << QStringList{"parecord:11"};
        QTest::newRow("no id gives the pid key") << QStringList{":812", ":813"} << 7 << "tavelko"
                                                 << QStringList{"pid:812:812", "pid:813:813"};
        // Zoom keeps the place of its first process but takes the pid of its last, so pid 3 comes
        // before Firefox's pid 2.
        QTest::newRow("one entry per key, the last pid")
            << QStringList{"us.zoom.xos:1", "org.mozilla.firefox:2", "us.zoom.xos:3"} << 7
            << "tavelko" << QStringList{"us.zoom.xos:3", "org.mozilla.firefox:2"};
    }
    void appsUsingMic() {
        QFETCH(QStringList, processes);
        QFETCH(qint32, ownPid);
        QFETCH(QString, ownId);
        QFETCH(QStringList, expected);
        CaptureClientsScope clients;
        clients->own = ownPid;
        clients->ownId = ownId;
        // A missing third part reads as an empty string, which is not "idle", so "ID:PID" means
        // capturing. Ids in the rows cannot contain a colon.
        for (const QString& p : processes)
            clients->add(p.section(u':', 0, 0), p.section(u':', 1, 1).toInt(),
                         p.section(u':', 2, 2) != QLatin1String("idle"));
        QStringList got;
        for (const MicWatcher::MicApp& app : MicWatcher::appsUsingMic())
            got << app.key + u':' + QString::number(app.pid);
        QCOMPARE(got, expected);
    }

    void normalize_data() {
        QTest::addColumn<QString>("bundle");
        QTest::addColumn<QStringList>("running");
        QTest::addColumn<QString>("expected");
        QTest::newRow("helper folds into its running application")
            << "com.google.Chrome.helper" << QStringList{"com.google.Chrome"}
            << "com.google.Chrome";
        // Folding needs proof that the shorter id is running; a prefix alone is not enough.
        QTest::newRow("helper with nothing running keeps its id")
            << "com.google.Chrome.helper" << QStringList{} << "com.google.Chrome.helper";
        QTest::newRow("a running helper keeps its own id")
            << "com.google.Chrome.helper"
            << QStringList{"com.google.Chrome", "com.google.Chrome.helper"}
            << "com.google.Chrome.helper";
        // Prefixes are tried from the long end: "a.b.c" comes before "a.b", and both are running.
        QTest::newRow("the longest running prefix wins")
            << "a.b.c.d" << QStringList{"a.b", "a.b.c"} << "a.b.c";
        // The pieces are a, b and c. "a.b.c" is not running, and the next prefix, "a.b", is.
        QTest::newRow("empty pieces are dropped") << "a..b.c" << QStringList{"a.b"} << "a.b";
        // Prefixes stop at two pieces. Otherwise a running "com" would swallow every id that
        // begins with it.
        QTest::newRow("one piece is never looked up") << "com.x" << QStringList{"com"} << "com.x";
        QTest::newRow("single-piece id") << "parecord" << QStringList{"parecord"} << "parecord";
        QTest::newRow("empty") << "" << QStringList{} << "pid:812";
    }
    void normalize() {
        QFETCH(QString, bundle);
        QFETCH(QStringList, running);
        QFETCH(QString, expected);
        CaptureClientsScope clients;
        clients->running = QSet<QString>(running.begin(), running.end());
        // The pid 812 shows up only for an empty bundle id, as the key "pid:812".
        QCOMPARE(MicWatcher::normalize(bundle, 812), expected);
    }

    void meetingApp_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("en"); // empty: no row
        QTest::addColumn<QString>("zh");
        // Decides the wait before announcing: in the hysteresis rows Zoom (false) takes 4 s and
        // Chrome (true) takes 20 s.
        QTest::addColumn<bool>("slow");
        QTest::newRow("zoom") << "us.zoom.xos"
                              << "Zoom"
                              << "Zoom" << false;
        QTest::newRow("upper case") << "US.ZOOM.XOS"
                                    << "Zoom"
                                    << "Zoom" << false;
        QTest::newRow("fragment anywhere") << "x.com.tencent.meeting.y"
                                           << "Tencent Meeting"
                                           << "腾讯会议" << false;
        // The key contains both "feishu" and "lark". The order of the table decides, so moving
        // rows can change the name a user sees.
        QTest::newRow("first row wins") << "com.feishu.lark"
                                        << "Feishu"
                                        << "飞书" << false;
        QTest::newRow("lark") << "com.larksuite.lark"
                              << "Lark"
                              << "飞书" << false;
        QTest::newRow("webex before cisco") << "com.cisco.webex"
                                            << "Webex"
                                            << "Webex" << false;
        QTest::newRow("wechat mac") << "com.tencent.xinWeChat"
                                    << "WeChat"
                                    << "微信" << true;
        QTest::newRow("chrome helper") << "com.google.Chrome.helper"
                                       << "a meeting in Chrome"
                                       << "Chrome 里的会议" << true;
        QTest::newRow("edge mac keeps its row") << "com.microsoft.edgemac"
                                                << "a meeting in Edge"
                                                << "Edge 里的会议" << true;
        QTest::newRow("arc") << "company.thebrowser.Browser"
                             << "a meeting in Arc"
                             << "Arc 里的会议" << true;
        QTest::newRow("pid key") << "pid:812"
                                 << ""
                                 << "" << false;
        QTest::newRow("unknown") << "org.gnome.SoundRecorder"
                                 << ""
                                 << "" << false;
        QTest::newRow("empty") << ""
                               << ""
                               << "" << false;
        // Ids of Linux clients and browsers.
        QTest::newRow("wemeet") << "com.tencent.wemeet"
                                << "Tencent Meeting"
                                << "腾讯会议" << false;
        QTest::newRow("teams for linux") << "com.github.IsmaelMartinez.teams_for_linux"
                                         << "Microsoft Teams"
                                         << "Microsoft Teams" << false;
        QTest::newRow("jitsi") << "org.jitsi.jitsi-meet"
                               << "Jitsi Meet"
                               << "Jitsi Meet" << false;
        QTest::newRow("slack flatpak") << "com.slack.Slack"
                                       << "Slack"
                                       << "Slack" << true;
        QTest::newRow("discord flatpak") << "com.discordapp.Discord"
                                         << "Discord"
                                         << "Discord" << true;
        QTest::newRow("wechat linux") << "com.tencent.WeChat"
                                      << "WeChat"
                                      << "微信" << true;
        QTest::newRow("chromium") << "org.chromium.Chromium"
                                  << "a meeting in Chromium"
                                  << "Chromium 里的会议" << true;
        QTest::newRow("edge linux") << "com.microsoft.Edge"
                                    << "a meeting in Edge"
                                    << "Edge 里的会议" << true;
        QTest::newRow("brave flatpak") << "com.brave.Browser"
                                       << "a meeting in Brave"
                                       << "Brave 里的会议" << true;
        QTest::newRow("firefox flatpak") << "org.mozilla.firefox"
                                         << "a meeting in Firefox"
                                         << "Firefox 里的会议" << true;
    }
    void meetingApp() {
        QFETCH(QString, key);
        QFETCH(QString, en);
        QFETCH(QString, zh);
        QFETCH(bool, slow);
        const auto app = MicWatcher::meetingApp(key);
        // Keys without a row end here, before app is dereferenced.
        if (en.isEmpty()) {
            QVERIFY(!app);
            return;
        }
        QVERIFY(app);
        QCOMPARE(app->en, en);
        QCOMPARE(app->zh, zh);
        QCOMPARE(app->slow, slow);
    }

    // The rows added after the common 21 never take a key from them: for every fragment of
    // the table (and the fragment with text around it), the full table gives the same row
    // as the first 21 rows alone whenever those match.
    void addedRowsNeverTakeAKeyFromTheCommonRows() {
        const auto& table = MicWatcher::meetingApps();
        // Guards the indexing below, since a failed QVERIFY leaves the test. The two names after
        // it pin both ends of the common rows, so a row inserted among them is noticed.
        QVERIFY(table.size() > 21);
        QCOMPARE(table[0].first, QString("com.tencent.meeting"));
        QCOMPARE(table[20].first, QString("org.mozilla.firefox"));
        for (const auto& [fragment, app] : table)
            QCOMPARE(fragment, fragment.toLower());
        // A second, plain version of the lookup limited to the first 21 rows, used as the
        // reference for meetingApp().
        auto firstRows = [&](const QString& key) -> std::optional<MicWatcher::MeetingApp> {
            for (qsizetype i = 0; i < 21; ++i) {
                if (key.toLower().contains(table[i].first)) return table[i].second;
            }
            return std::nullopt;
        };
        for (const auto& row : table) {
            // For the first row the keys are "com.tencent.meeting", "x.com.tencent.meeting.y" and
            // "COM.TENCENT.MEETINGmac". Keys that no common row matches are skipped, as an added
            // row may claim those.
            for (const QString& key :
                 {row.first, "x." + row.first + ".y", row.first.toUpper() + "mac"}) {
                if (const auto common = firstRows(key))
                    QCOMPARE(MicWatcher::meetingApp(key), common);
            }
        }
        // The loop above would accept a common row hidden behind an earlier common one, because
        // the reference shares that order. Here each must be found by its own fragment.
        for (qsizetype i = 0; i < 21; ++i)
            QCOMPARE(MicWatcher::meetingApp(table[i].first), table[i].second);
    }

    void displayName_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("expected");
        QTest::newRow("meeting, English") << "us.zoom.xos" << false << "Zoom";
        QTest::newRow("browser, English")
            << "org.mozilla.firefox" << false << "a meeting in Firefox";
        QTest::newRow("browser, Chinese") << "org.mozilla.firefox" << true << "Firefox 里的会议";
        QTest::newRow("meeting wins over the running name")
            << "com.tencent.meeting" << true << "腾讯会议";
        QTest::newRow("running application")
            << "org.gnome.SoundRecorder" << false << "Sound Recorder";
        QTest::newRow("running application without a name") << "parecord" << false << "An app";
        // Rhythmbox has a name in the fake but is not running, so the name must not be used.
        QTest::newRow("not running") << "org.gnome.Rhythmbox" << false << "An app";
        QTest::newRow("not running, Chinese") << "org.gnome.Rhythmbox" << true << "一个 App";
        QTest::newRow("pid of a running application") << "pid:812" << false << "Audacity";
        QTest::newRow("pid with a sign") << "pid:+812" << false << "Audacity";
        QTest::newRow("pid without an application") << "pid:813" << false << "An app";
        QTest::newRow("pid not a number") << "pid:812x" << false << "An app";
        // 4294968108 is 2^32 + 812. Cut to 32 bits it would become 812 and wrongly give
        // "Audacity".
        QTest::newRow("pid beyond 32 bits") << "pid:4294968108" << false << "An app";
        QTest::newRow("empty") << "" << true << "一个 App";
    }
    void displayName() {
        QFETCH(QString, key);
        QFETCH(bool, chinese);
        QFETCH(QString, expected);
        CaptureClientsScope clients;
        // Tencent Meeting is running under the name "TencentMeeting", which differs from its table
        // entry, so the row for it shows which source wins.
        clients->running = {"org.gnome.SoundRecorder", "parecord", "com.tencent.meeting"};
        clients->names = {{"org.gnome.SoundRecorder", "Sound Recorder"},
                          {"org.gnome.Rhythmbox", "Rhythmbox"},
                          {"com.tencent.meeting", "TencentMeeting"}};
        clients->pidNames = {{812, "Audacity"}};
        pinLanguage(chinese);
        const QString name = MicWatcher::displayName(key);
        // Released before the comparison, because a failing QCOMPARE returns at once and would
        // leave the language pinned for the tests that follow.
        pinLanguage(std::nullopt);
        QCOMPARE(name, expected);
    }
};

// Creates a QCoreApplication, which timers and posted events need, without requiring a display.
// The moc output is included afterwards because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestMicWatcher)
#include "tst_micwatcher.moc"
