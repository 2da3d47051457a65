// ctest-labels: sound-server
#include "detect/MicWatcher.h"
#include "platform/linux/LinuxCaptureClients.h"
#include "service/Config.h"
#include "support/Fakes.h"

#include <QtTest>

namespace {

// A /proc tree laid out by hand: one folder per process with stat, comm, cgroup, an exe link
// and, for sandboxed processes, root/.flatpak-info.
struct FakeProc {
    // QTemporaryDir removes the tree when this object is destroyed, so whatever reads root() has
    // to be finished by then.
    QTemporaryDir dir;

    // Lays out one process folder. An empty comm is taken from exe, an empty cgroup becomes a
    // plain login session, and an empty exe or flatpak leaves that file out. A failing QVERIFY in
    // here marks the running test as failed but returns only from this helper.
    void add(qint32 pid, qint32 ppid, const QString& exe, const QString& comm = {},
             const QString& cgroup = {}, const QString& flatpak = {}) {
        const QString p = dir.path() + u'/' + QString::number(pid);
        QVERIFY(QDir().mkpath(p + "/root"));
        // The kernel keeps at most 15 characters of a process name, so
        // /usr/share/discord/chrome_crashpad_handler gets the comm chrome_crashpad.
        const QString name = comm.isEmpty() ? exe.section(u'/', -1).left(15) : comm;
        // The parent pid is the second field after the name in parentheses. The name itself may
        // hold spaces and parentheses, as "chrome (deleted" of process 700 does, so the line
        // cannot be read by splitting at spaces alone.
        write(p + "/stat", QStringLiteral("%1 (%2) S %3 %1 %1 0 -1 4194560 100 0 0 0\n")
                               .arg(pid)
                               .arg(name)
                               .arg(ppid));
        write(p + "/comm", name + u'\n');
        write(p + "/cgroup",
              cgroup.isEmpty() ? QStringLiteral("0::/user.slice/user-1000.slice/session-2.scope\n")
                               : cgroup);
        // A symbolic link may point at nothing, so the tree can name programs that the test
        // machine does not have; only the text of the link counts.
        if (!exe.isEmpty()) QVERIFY(QFile::link(exe, p + "/exe"));
        // In /proc, root leads to the file system the process sees, and Flatpak puts .flatpak-info
        // at the top of it. The name key of the Application group is the application's id; the
        // other groups are there to be skipped.
        if (!flatpak.isEmpty())
            write(p + "/root/.flatpak-info",
                  QStringLiteral("[Application]\nname=%1\nruntime=runtime/org.freedesktop."
                                 "Platform/x86_64/23.08\n\n[Instance]\ninstance-id=1\n")
                      .arg(flatpak));
    }
    static void write(const QString& path, const QString& text) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }
    QString root() const { return dir.path(); }

    // The tree most tests use.
    FakeProc() {
        // The arguments start with pid and parent pid. The parents matter: 202 leads over 201 to
        // Zoom at 200, while 300 leads only to bash and systemd, which are no applications to fold
        // into.
        add(1, 0, "/usr/lib/systemd/systemd");
        add(100, 1, "/usr/bin/bash");
        add(200, 100, "/opt/zoom/zoom");
        add(201, 200, "/opt/zoom/aomhost");             // helper of Zoom
        add(202, 201, "/usr/bin/pacat", "audiohelper"); // helper of the helper
        add(300, 100, "/usr/bin/pacat", "parecord");
        add(301, 100, "", "recorder"); // exe not readable
        // Chromium as a Flatpak runs a binary called chrome, the name that otherwise stands for
        // Google Chrome, so the Flatpak id has to win over the binary.
        add(400, 100, "/app/chromium/chrome", {}, {}, "org.chromium.Chromium");
        add(401, 400, "/app/chromium/chrome_crashpad", {}, {}, "org.chromium.Chromium");
        add(500, 100, "/snap/zoom-client/230/zoom/zoom", {},
            "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
            "snap.zoom-client.zoom-client-9f3c1b2a-4a5e.scope\n");
        // The snap unit stands on the second line of this cgroup file, so reading just the first
        // line would miss it.
        add(501, 100, "/snap/obs-studio/1/usr/bin/obs", {},
            "12:pids:/user.slice\n0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
            "snap.obs-studio.obs-studio-1234.scope\n");
        add(600, 100, "/usr/lib/slack/slack");
        add(601, 100, "/usr/share/discord/Discord");
        add(602, 601, "/usr/share/discord/chrome_crashpad_handler");
        // Linux adds " (deleted)" to the exe link when the file of a running program was removed
        // or replaced, as a package upgrade does.
        add(700, 100, "/opt/google/chrome/chrome (deleted)");
        add(701, 100, "/usr/lib/firefox-esr/firefox-esr");
        add(702, 100, "/opt/wemeet/bin/wemeetapp");
        add(703, 100, "/opt/teams-for-linux/teams-for-linux");
        add(704, 100, "/opt/microsoft/msedge/msedge");
        add(705, 100, "/opt/brave.com/brave/brave");
        add(706, 100, "/usr/lib/chromium/chromium");
        add(800, 801, "/usr/bin/loop-a"); // a parent loop must not hang the walk
        add(801, 800, "/usr/bin/loop-b");
    }
};

} // namespace

// Checks the way from a process or a sound stream to an application id and on to a name for the
// user: the id rules on a fake /proc, the parsers for cgroup, Flatpak and desktop files, and last
// LinuxCaptureClients, which puts them together. The two tests of LinuxCaptureClients build their
// own tree, since one of them deletes a process from it.
class TestAppIds : public QObject {
    Q_OBJECT
    // Shared by the tests that only read it.
    std::unique_ptr<FakeProc> m_proc;

  private slots:
    // Qt Test runs this before the other test functions and skips them when it fails, so they can
    // use m_proc without checking it.
    void initTestCase() { m_proc = std::make_unique<FakeProc>(); }

    // The rows fix which source wins. A portal id beats everything, a Flatpak id beats the
    // binary's alias, and a binary named by the sound server beats the exe link. A process folds
    // into an ancestor only when that ancestor is a known application; otherwise it keeps its own
    // name.
    void appIdOf_data() {
        QTest::addColumn<qint32>("pid");
        QTest::addColumn<QString>("binary");      // what the sound server says
        QTest::addColumn<QString>("portalAppId"); // ditto
        QTest::addColumn<QString>("expected");

        QTest::newRow("alias of the binary") << 200 << ""
                                             << ""
                                             << "us.zoom.Zoom";
        // The binary aomhost has no alias, so the parent decides: 200 runs zoom, which gives
        // us.zoom.Zoom.
        QTest::newRow("helper folds into its application") << 201 << ""
                                                           << ""
                                                           << "us.zoom.Zoom";
        QTest::newRow("helper of a helper") << 202 << ""
                                            << ""
                                            << "us.zoom.Zoom";
        // The comm of 300 is parecord but its exe is pacat, so the row also shows that the exe
        // link goes before comm.
        QTest::newRow("unknown binary, no known ancestor") << 300 << ""
                                                           << ""
                                                           << "pacat";
        // The same process as above: a name from the sound server replaces the exe name even when
        // the alias table does not know it.
        QTest::newRow("the client's own binary name first") << 300 << "parecord"
                                                            << ""
                                                            << "parecord";
        QTest::newRow("comm when exe is unreadable") << 301 << ""
                                                     << ""
                                                     << "recorder";
        QTest::newRow("flatpak info") << 400 << ""
                                      << ""
                                      << "org.chromium.Chromium";
        // The alias of chrome would be com.google.Chrome; the process's .flatpak-info overrules
        // it.
        QTest::newRow("flatpak before the alias") << 401 << "chrome"
                                                  << ""
                                                  << "org.chromium.Chromium";
        QTest::newRow("portal id first") << 300 << "zoom"
                                         << "com.example.Recorder"
                                         << "com.example.Recorder";
        QTest::newRow("snap through the alias table") << 500 << ""
                                                      << ""
                                                      << "us.zoom.Zoom";
        // No alias fits, so the snap's name becomes the id and not the exe name, which would be
        // obs.
        QTest::newRow("unknown snap") << 501 << ""
                                      << ""
                                      << "obs-studio";
        QTest::newRow("electron client by its binary") << 600 << "slack"
                                                       << ""
                                                       << "com.slack.Slack";
        QTest::newRow("binary case") << 601 << ""
                                     << ""
                                     << "com.discordapp.Discord";
        // The handler's parent 601 runs Discord, so a helper is counted as its application here
        // too.
        QTest::newRow("crash handler of Discord") << 602 << ""
                                                  << ""
                                                  << "com.discordapp.Discord";
        QTest::newRow("replaced binary") << 700 << ""
                                         << ""
                                         << "com.google.Chrome";
        QTest::newRow("firefox-esr") << 701 << ""
                                     << ""
                                     << "org.mozilla.firefox";
        QTest::newRow("wemeet") << 702 << ""
                                << ""
                                << "com.tencent.wemeet";
        QTest::newRow("teams for linux") << 703 << ""
                                         << ""
                                         << "com.github.IsmaelMartinez.teams_for_linux";
        QTest::newRow("edge") << 704 << ""
                              << ""
                              << "com.microsoft.Edge";
        QTest::newRow("brave") << 705 << ""
                               << ""
                               << "com.brave.Browser";
        QTest::newRow("chromium") << 706 << ""
                                  << ""
                                  << "org.chromium.Chromium";
        QTest::newRow("hinted alias beats an unknown exe") << 300 << "teams-for-linux"
                                                           << ""
                                                           << "com.github.IsmaelMartinez."
                                                              "teams_for_linux";
        // 800 and 801 are each other's parent and neither is known. The walk has to end and fall
        // back to the name of the process it began with.
        QTest::newRow("parent loop") << 800 << ""
                                     << ""
                                     << "loop-a";
        // There is no folder for 999, as when a process exits between the sound server's listing
        // and the lookup. What the server said is then all there is, and the alias table still
        // applies to it.
        QTest::newRow("gone process, binary given") << 999 << "zoom"
                                                    << ""
                                                    << "us.zoom.Zoom";
        QTest::newRow("gone process, unknown binary") << 999 << "foo"
                                                      << ""
                                                      << "foo";
        QTest::newRow("gone process, nothing known") << 999 << ""
                                                     << ""
                                                     << "";
    }
    void appIdOf() {
        QFETCH(qint32, pid);
        QFETCH(QString, binary);
        QFETCH(QString, portalAppId);
        QFETCH(QString, expected);
        // Made anew for each row, so nothing that an instance remembers can carry over from one
        // row to the next.
        ProcAppIds ids(m_proc->root());
        QCOMPARE(ids.appIdOf(pid, {binary, portalAppId}), expected);
    }

    // Every binary in the alias table names a meeting application or a browser, and one
    // application's binaries, Snap and Flatpak share a key.
    void aliasesNameMeetingApplications_data() {
        QTest::addColumn<QStringList>("binaries");
        QTest::addColumn<QString>("en");
        QTest::newRow("zoom") << QStringList{"zoom", "ZoomLauncher", "zoom.real", "zoom-client"}
                              << "Zoom";
        QTest::newRow("wemeet") << QStringList{"wemeet", "wemeetapp"} << "Tencent Meeting";
        QTest::newRow("feishu") << QStringList{"feishu", "bytedance-feishu"} << "Feishu";
        QTest::newRow("lark") << QStringList{"lark", "bytedance-lark"} << "Lark";
        QTest::newRow("dingtalk") << QStringList{"dingtalk", "com.alibabainc.dingtalk"}
                                  << "DingTalk";
        QTest::newRow("teams") << QStringList{"teams"} << "Microsoft Teams";
        // Has a row of its own because teams-for-linux is a different application with its own id.
        // Ids are compared only within a row, so the two rows may share the displayed name.
        QTest::newRow("teams for linux") << QStringList{"teams-for-linux"} << "Microsoft Teams";
        QTest::newRow("webex") << QStringList{"webex", "CiscoCollabHost"} << "Webex";
        QTest::newRow("skype") << QStringList{"skypeforlinux", "skype"} << "Skype";
        QTest::newRow("jitsi") << QStringList{"jitsi-meet"} << "Jitsi Meet";
        QTest::newRow("wechat") << QStringList{"wechat"} << "WeChat";
        QTest::newRow("discord") << QStringList{"Discord", "discord"} << "Discord";
        QTest::newRow("slack") << QStringList{"slack"} << "Slack";
        QTest::newRow("chrome") << QStringList{"chrome", "google-chrome", "google-chrome-stable"}
                                << "a meeting in Chrome";
        QTest::newRow("chromium") << QStringList{"chromium", "chromium-browser"}
                                  << "a meeting in Chromium";
        QTest::newRow("edge") << QStringList{"msedge", "microsoft-edge", "microsoft-edge-stable"}
                              << "a meeting in Edge";
        QTest::newRow("brave") << QStringList{"brave", "brave-browser"} << "a meeting in Brave";
        QTest::newRow("vivaldi") << QStringList{"vivaldi", "vivaldi-bin"} << "a meeting in Vivaldi";
        QTest::newRow("opera") << QStringList{"opera"} << "a meeting in Opera";
        QTest::newRow("firefox") << QStringList{"firefox", "firefox-esr", "firefox-bin"}
                                 << "a meeting in Firefox";
    }
    void aliasesNameMeetingApplications() {
        QFETCH(QStringList, binaries);
        QFETCH(QString, en);
        // The first binary's id is the measure for the others, so a row need not spell the id out.
        const QString id = ProcAppIds::alias(binaries.first());
        QVERIFY(!id.isEmpty());
        for (const QString& b : binaries)
            QCOMPARE(ProcAppIds::alias(b), id);
        // Ties the two tables together: an alias whose id MicWatcher does not know as a meeting
        // application fails here.
        const auto app = MicWatcher::meetingApp(id);
        QVERIFY(app);
        QCOMPARE(app->en, en);
        // A name has to match as a whole. Chromium-Helper begins like a known binary and still
        // gets no alias.
        QVERIFY(ProcAppIds::alias("Chromium-Helper").isEmpty());
        QVERIFY(ProcAppIds::alias("").isEmpty());
    }

    void snapName_data() {
        QTest::addColumn<QString>("cgroup");
        QTest::addColumn<QString>("expected");
        // The name is what stands between "snap." and the next dot:
        // snap.firefox.firefox-3d5c.scope gives firefox.
        QTest::newRow("v2 scope") << "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                     "snap.firefox.firefox-3d5c.scope\n"
                                  << "firefox";
        QTest::newRow("v1 lines") << "12:pids:/user.slice\n1:name=systemd:/user.slice/"
                                     "snap.zoom-client.zoom-client.4c2a.scope\n0::/user.slice\n"
                                  << "zoom-client";
        // Units of snap services end in .service and sit in the system slice; they count like the
        // scopes of desktop applications.
        QTest::newRow("service") << "0::/system.slice/snap.lxd.daemon.service\n"
                                 << "lxd";
        QTest::newRow("no snap") << "0::/user.slice/user-1000.slice/session-2.scope\n"
                                 << "";
        // Begins with the letters snap but lacks the dot after them, so a bare prefix test would
        // take it for a snap.
        QTest::newRow("not a snap unit") << "0::/user.slice/snapper.scope\n"
                                         << "";
        // Snap names consist of lower-case letters, digits and hyphens. Bad_Name breaks that and
        // gives no name at all, not a cleaned-up one.
        QTest::newRow("bad name") << "0::/snap.Bad_Name.x.scope\n"
                                  << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void snapName() {
        QFETCH(QString, cgroup);
        QFETCH(QString, expected);
        QCOMPARE(ProcAppIds::snapName(cgroup), expected);
    }

    void flatpakName_data() {
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("expected");
        QTest::newRow("application") << "[Application]\nname=us.zoom.Zoom\nruntime=x\n"
                                     << "us.zoom.Zoom";
        // The name in the Instance group comes earlier and must be passed over; blanks around the
        // key and the value are dropped.
        QTest::newRow("spaces") << "[Instance]\nname=wrong\n[Application]\n name = com.a.B \n"
                                << "com.a.B";
        QTest::newRow("runtime only") << "[Runtime]\nname=org.freedesktop.Platform\n"
                                      << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void flatpakName() {
        QFETCH(QString, info);
        QFETCH(QString, expected);
        QCOMPARE(ProcAppIds::flatpakName(info), expected);
    }

    void ownAppIdDoesNotFold() {
        ProcAppIds ids(m_proc->root());
        // appIdOf() gives us.zoom.Zoom for the same process. Only the step to the parents is left
        // out here: the Flatpak id and the alias still apply, as the next two checks show.
        QCOMPARE(ids.ownAppIdOf(201), QString("aomhost"));
        QCOMPARE(ids.ownAppIdOf(400), QString("org.chromium.Chromium"));
        QCOMPARE(ids.ownAppIdOf(200), QString("us.zoom.Zoom"));
    }

    void pidsWithAppId() {
        ProcAppIds ids(m_proc->root());
        QList<qint32> zoom = ids.pidsWithAppId("us.zoom.Zoom");
        // Sorted so that the comparison does not depend on the order in which the process folders
        // are found.
        std::sort(zoom.begin(), zoom.end());
        // 201 and 202 belong to Zoom as helpers and 500 as the snap, so one id reaches processes
        // of several binaries.
        QCOMPARE(zoom, (QList<qint32>{200, 201, 202, 500}));
        // 202 runs pacat as well but counts as Zoom's, which leaves only 300.
        QCOMPARE(ids.pidsWithAppId("pacat"), QList<qint32>{300});
        QVERIFY(ids.pidsWithAppId("us.zoom").isEmpty());
        QVERIFY(ids.pidsWithAppId("").isEmpty());
    }

    void parseName_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("locales");
        QTest::addColumn<QString>("expected"); // empty: none
        const QString entry = "[Desktop Entry]\nType=Application\nName=Sound Recorder\n"
                              "Name[zh_CN]=录音机\nName[zh_TW]=錄音機\nName[de]=Tonaufnahme\n"
                              "[Desktop Action new]\nName=New Recording\n";
        QTest::newRow("plain") << entry << QStringList{} << "Sound Recorder";
        QTest::newRow("zh_CN") << entry << QStringList{"zh_CN", "zh"} << "录音机";
        // The list is an order of preference: the file has both Chinese names, and zh_TW is asked
        // for before zh_CN.
        QTest::newRow("the user's locale first")
            << entry << QStringList{"zh_TW", "zh", "zh_CN"} << "錄音機";
        // There is no Name[zh_CN], so the next locale in the list, zh, supplies the name. When no
        // locale matches, the plain Name is used, as the following row shows.
        QTest::newRow("language only") << "[Desktop Entry]\nName=A\nName[zh]=甲\n"
                                       << QStringList{"zh_CN", "zh"} << "甲";
        QTest::newRow("no Chinese name") << "[Desktop Entry]\nName=A\n"
                                         << QStringList{"zh_CN", "zh"} << "A";
        // The entry's own group has no Name, and the one in the action group must not fill in for
        // it.
        QTest::newRow("action names do not count")
            << "[Desktop Action x]\nName=B\n[Desktop Entry]\nType=Application\n"
            << QStringList{} << "";
        // In the file this reads A\sB\nC\tD\\E. The escapes stand for a space, a line break, a tab
        // and a backslash, and the break and the tab come out as spaces so that the name fits on
        // one line.
        QTest::newRow("escapes, one line") << "[Desktop Entry]\nName=A\\sB\\nC\\tD\\\\E\n"
                                           << QStringList{} << "A B C D\\E";
        QTest::newRow("comments and blanks") << "# c\n\n[Desktop Entry]\n# Name=X\nName = Y \n"
                                             << QStringList{} << "Y";
        QTest::newRow("empty name") << "[Desktop Entry]\nName=\n" << QStringList{} << "";
        QTest::newRow("not an entry") << "garbage\x01\x02" << QStringList{} << "";
    }
    void parseName() {
        QFETCH(QString, entry);
        QFETCH(QStringList, locales);
        QFETCH(QString, expected);
        const auto name = DesktopNames::parseName(entry.toUtf8(), locales);
        if (expected.isEmpty())
            QVERIFY(!name);
        else
            QCOMPARE(name.value_or("<none>"), expected);
    }

    // The sound server's streams become one process object per client connection: running
    // input when one of its streams records a real source uncorked; module streams and
    // clients without a process are none. The id of a connection is kept while it exists.
    void captureProcesses() {
        FakeProc proc;
        // Builds one recording stream. The defaults describe a stream that really records: not
        // corked, meaning not paused, and not listening to a monitor, which carries an output's
        // sound.
        auto stream = [](quint32 client, qint32 pid, const char* binary, bool corked = false,
                         bool monitor = false, const char* name = "", const char* portal = "") {
            PulseClients::Stream s;
            s.client = client;
            s.pid = pid;
            s.binary = QString::fromUtf8(binary);
            s.corked = corked;
            s.monitor = monitor;
            s.appName = QString::fromUtf8(name);
            s.portalAppId = QString::fromUtf8(portal);
            return s;
        };
        // The source below captures this by reference, so a change here is what the next
        // processes() call sees; nullopt stands for a server that cannot be reached. The nine
        // streams make six processes: the loopback and the ghost have no pid, and client 2 has two
        // streams, of which the uncorked one decides.
        std::optional<QList<PulseClients::Stream>> listing = QList<PulseClients::Stream>{
            stream(1, 200, "zoom"),
            stream(2, 300, "parec", true),
            stream(UINT32_MAX, -1, ""), // a module's loopback
            stream(2, 300, "pacat", false, false, "parecord"),
            stream(3, 600, "slack", false, false, "Chromium"),
            stream(4, 701, "firefox-esr", false, true),
            stream(5, -1, "ghost"),
            stream(6, 999, "foo", false, false, "", "com.example.Flat"),
            stream(7, 201, ""),
        };
        int calls = 0;
        // No desktop folders are given, so the names checked below can only come from the streams.
        LinuxCaptureClients clients(
            [&] {
                ++calls;
                return listing;
            },
            proc.root(), {});
        // Writes each process as pid:runningInput:appId. Each call takes one new listing, which
        // the count at the end relies on.
        auto summary = [&] {
            QStringList out;
            for (const CaptureClients::Process& p : clients.processes())
                out << QStringLiteral("%1:%2:%3").arg(p.pid).arg(p.runningInput).arg(p.appId);
            return out.join(u' ');
        };
        // 701 records only a monitor, so it is listed as not running input and with an empty id.
        // 999 has no folder in /proc and gets its id from the portal.
        QCOMPARE(summary(), QString("200:1:us.zoom.Zoom 300:1:pacat 600:1:com.slack.Slack "
                                    "701:0: 999:1:com.example.Flat 201:1:us.zoom.Zoom"));
        QVERIFY(clients.hasRunningApp("com.example.Flat")); // from the listing just taken
        // A process carries the facts of its stream that runs input, none when it runs none.
        QStringList facts;
        for (const CaptureClients::Process& p : clients.processes())
            facts << p.binary + u'/' + p.portalAppId;
        QCOMPARE(facts.join(u' '), QString("zoom/ pacat/ slack/ / foo/com.example.Flat /"));
        pinLanguage(false);
        QCOMPARE(clients.appName("pacat"), std::optional<QString>("parecord"));
        QCOMPARE(clients.appNameOfPid(600), std::optional<QString>("Chromium"));
        // Lifts the pinned language again, so that it does not reach the tests that run after this
        // one.
        pinLanguage(std::nullopt);

        // Zoom exits before its helper: the helper stays Zoom's while its connection lives.
        QVERIFY(QDir(proc.root() + "/200").removeRecursively());
        (*listing)[0] = stream(1, 300, "pacat"); // index 1 now names another client
        // 300 appears twice because clients 1 and 2 are separate connections of the same process.
        // Client 1 was Zoom's before and is now pacat, so a remembered id must not be tied to the
        // client index alone.
        QCOMPARE(summary(), QString("300:1:pacat 300:1:pacat 600:1:com.slack.Slack "
                                    "701:0: 999:1:com.example.Flat 201:1:us.zoom.Zoom"));

        // A server that went away may reuse its indexes when it is back: derive afresh.
        const auto saved = listing;
        // One listing without a server is enough to drop the remembered ids. Afterwards 201 is
        // worked out again, finds its parent 200 gone and gets its own name, aomhost.
        listing.reset();
        QCOMPARE(summary(), QString());
        listing = saved;
        QCOMPARE(summary(), QString("300:1:pacat 300:1:pacat 600:1:com.slack.Slack "
                                    "701:0: 999:1:com.example.Flat 201:1:aomhost"));
        // Three listings before the server went away, one without it and one after.
        // hasRunningApp(), appName() and appNameOfPid() took none of their own.
        QCOMPARE(calls, 5);
    }

    // Running applications and their names, from the fake /proc and desktop folders: the
    // user's folder before the system's, Snap entries by their own file name, and no id that
    // could name a file outside the folders.
    void runningApplications() {
        FakeProc proc;
        QTemporaryDir data;
        const QString user = data.path() + "/user/applications";
        const QString system = data.path() + "/system/applications";
        QVERIFY(QDir().mkpath(user));
        QVERIFY(QDir().mkpath(system));
        FakeProc::write(system + "/org.chromium.Chromium.desktop",
                        "[Desktop Entry]\nName=Chromium\nName[zh_CN]=Chromium 浏览器\n");
        // A snap's desktop file is named after the snap and its application, joined by an
        // underscore, while the id is only obs-studio.
        FakeProc::write(system + "/obs-studio_obs-studio.desktop",
                        "[Desktop Entry]\nName=OBS Studio\n");
        // Both folders have an entry for pacat, with different names, so the result tells which
        // folder was asked first.
        FakeProc::write(system + "/pacat.desktop", "[Desktop Entry]\nName=System Pacat\n");
        FakeProc::write(user + "/pacat.desktop", "[Desktop Entry]\nName=My Pacat\n");
        FakeProc::write(system + "/org.gnome.Rhythmbox.desktop", "[Desktop Entry]\nName=Rb\n");
        // Lies one level above the applications folder, just where the id "../secret" would lead
        // if it were joined to the path unchecked.
        FakeProc::write(data.path() + "/user/secret.desktop", "[Desktop Entry]\nName=Leak\n");

        // An empty source stands for a machine without a sound server. The folders are searched in
        // the order given, so the user's has to come first.
        LinuxCaptureClients clients(LinuxCaptureClients::StreamSource(), proc.root(),
                                    {user, system});
        QVERIFY(clients.processes().isEmpty()); // no sound server: nothing captures
        // Nothing captures, so these answers come from /proc alone. Ids have to match in full:
        // us.zoom is not us.zoom.Zoom.
        QVERIFY(clients.hasRunningApp("us.zoom.Zoom"));
        QVERIFY(clients.hasRunningApp("com.google.Chrome"));
        QVERIFY(!clients.hasRunningApp("us.zoom"));
        QVERIFY(!clients.hasRunningApp("org.gnome.Rhythmbox"));

        pinLanguage(false);
        QCOMPARE(clients.appName("org.chromium.Chromium"), std::optional<QString>("Chromium"));
        QCOMPARE(clients.appName("obs-studio"), std::optional<QString>("OBS Studio"));
        QCOMPARE(clients.appName("pacat"), std::optional<QString>("My Pacat"));
        QCOMPARE(clients.appName("org.gnome.Rhythmbox"), std::nullopt); // not running
        QCOMPARE(clients.appName("us.zoom.Zoom"), std::nullopt);        // no entry
        QCOMPARE(clients.appNameOfPid(401), std::optional<QString>("Chromium"));
        // 202 runs pacat, which has a desktop entry, but it belongs to Zoom, which has none. The
        // name is looked up for the application and not for the helper's binary.
        QCOMPARE(clients.appNameOfPid(202), std::nullopt);
        QCOMPARE(clients.appNameOfPid(999), std::nullopt);
        pinLanguage(true);
        QCOMPARE(clients.appName("org.chromium.Chromium"),
                 std::optional<QString>("Chromium 浏览器"));
        pinLanguage(std::nullopt);

        // Asked directly, because appName() gives no name for an id that is not running and so
        // would not show how DesktopNames treats these ids.
        const DesktopNames names({user, system});
        QCOMPARE(names.nameFor("../secret", false), std::nullopt);
        QCOMPARE(names.nameFor("..", false), std::nullopt);
        QCOMPARE(names.nameFor("", false), std::nullopt);
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestAppIds)
#include "tst_appids.moc"
