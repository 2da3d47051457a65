// ctest-labels: sound-server
// Against the private PulseAudio of scripts/testenv: which capture clients count, what
// `tavelko --mic-apps` prints for them, and the listing's recovery from a sound server that
// goes away, hangs or restarts.
//
// Run with "--capture-client SOURCE run|cork" this program is itself a capture client: it
// records SOURCE through libpulse (corked from the start with "cork"), prints "ready" once the
// server has the stream, and runs until killed. SOURCE "sink-input:N" records the playback
// stream N of another client (libpulse's monitor stream), as a per-application capture does.
// Copied under the name of a meeting client it stands for that client. Lines on its input
// change it: "binary NAME" tells the server that its binary is NAME, "cork" and "uncork" pause
// and resume its stream; it prints "changed" once the server has taken the change.
//
// Run with "--playback-client" it plays silence on the default output and prints "ready N",
// N its stream's index, once the server has the stream.
#include "detect/MicWatcher.h"
#include "platform/linux/LinuxCaptureClients.h"
#include "support/Fakes.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pulse/pulseaudio.h>
#include <unistd.h>

namespace {

pa_context* connectedContext(pa_mainloop* loop, const char* name) {
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), name);
    if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    for (;;) {
        const pa_context_state_t s = pa_context_get_state(context);
        if (s == PA_CONTEXT_READY) return context;
        if (!PA_CONTEXT_IS_GOOD(s) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return nullptr;
    }
}

bool streamReady(pa_mainloop* loop, pa_stream* stream) {
    for (;;) {
        const pa_stream_state_t s = pa_stream_get_state(stream);
        if (s == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(s) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
}

int playbackClient() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = connectedContext(loop, "playback-client");
    if (!context) return 1;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
    pa_stream* stream = pa_stream_new(context, "playback", &spec, nullptr);
    pa_stream_set_write_callback(
        stream,
        [](pa_stream* s, size_t bytes, void*) {
            void* data = nullptr;
            if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
            std::memset(data, 0, bytes);
            pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        },
        nullptr);
    if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) <
            0 ||
        !streamReady(loop, stream))
        return 1;
    std::printf("ready %u\n", pa_stream_get_index(stream));
    std::fflush(stdout);
    int ret = 0;
    pa_mainloop_run(loop, &ret);
    return ret;
}

int captureClient(const char* source, bool cork) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = connectedContext(loop, "capture-client");
    if (!context) return 1;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
    pa_stream* stream = pa_stream_new(context, "capture", &spec, nullptr);
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* s, size_t, void*) {
            const void* data = nullptr;
            size_t size = 0;
            while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0 &&
                   size > 0)
                pa_stream_drop(s);
        },
        nullptr);
    constexpr char kSinkInput[] = "sink-input:";
    if (std::strncmp(source, kSinkInput, sizeof kSinkInput - 1) == 0) {
        pa_stream_set_monitor_stream(
            stream, uint32_t(std::strtoul(source + sizeof kSinkInput - 1, nullptr, 10)));
        source = nullptr;
    }
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = 1600 * sizeof(float);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                         (cork ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS));
    if (pa_stream_connect_record(stream, source, &attr, flags) < 0 || !streamReady(loop, stream))
        return 1;
    // Commands on standard input.
    pa_mainloop_api* api = pa_mainloop_get_api(loop);
    api->io_new(
        api, 0, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int fd, pa_io_event_flags_t, void* userdata) {
            auto* s = static_cast<pa_stream*>(userdata);
            char line[256];
            const ssize_t n = ::read(fd, line, sizeof line - 1);
            if (n <= 0) {
                a->io_free(e);
                return;
            }
            line[n] = 0;
            line[std::strcspn(line, "\n")] = 0;
            auto done = [](pa_stream*, int, void*) {
                std::printf("changed\n");
                std::fflush(stdout);
            };
            pa_operation* op = nullptr;
            if (std::strncmp(line, "binary ", 7) == 0) {
                pa_proplist* props = pa_proplist_new();
                pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_BINARY, line + 7);
                op = pa_context_proplist_update(
                    pa_stream_get_context(s), PA_UPDATE_REPLACE, props,
                    [](pa_context*, int, void*) {
                        std::printf("changed\n");
                        std::fflush(stdout);
                    },
                    nullptr);
                pa_proplist_free(props);
            } else if (std::strcmp(line, "cork") == 0 || std::strcmp(line, "uncork") == 0) {
                op = pa_stream_cork(s, line[0] == 'c', done, nullptr);
            }
            if (op) pa_operation_unref(op);
        },
        stream);
    std::printf("ready\n");
    std::fflush(stdout);
    int ret = 0;
    pa_mainloop_run(loop, &ret);
    return ret;
}

// A client process the test starts and always ends (by its own pid).
struct Child {
    QProcess process;
    ~Child() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    qint32 pid() const { return qint32(process.processId()); }
};

// Starts program with args and waits for its "ready" line; the words after "ready" on it, or
// nullopt when the line never came.
std::optional<QByteArray> startChild(Child& child, const QString& program,
                                     const QStringList& args) {
    child.process.start(program, args);
    QElapsedTimer t;
    t.start();
    QByteArray out;
    while (t.elapsed() < 10000) {
        if (child.process.state() == QProcess::NotRunning) return std::nullopt;
        child.process.waitForReadyRead(200);
        out += child.process.readAllStandardOutput();
        const qsizetype at = out.indexOf("ready");
        const qsizetype end = at < 0 ? -1 : out.indexOf('\n', at);
        if (end >= 0) return out.mid(at + 5, end - at - 5).trimmed();
    }
    return std::nullopt;
}

// Starts the capture client copied as dir/name and waits for it to hold its stream.
bool startClient(Child& child, const QString& program, const QString& source, const QString& mode) {
    return startChild(child, program, {"--capture-client", source, mode}).has_value();
}

QStringList micApps(const QStringList& args = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LANGUAGE", "en_US");
    p.setProcessEnvironment(env);
    p.start(binPath("tavelko"), QStringList{"--mic-apps"} + args);
    if (!p.waitForFinished(15000) || p.exitCode() != 0) return {"<failed>"};
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// Polls `tavelko --mic-apps` until line shows up.
bool listedWithin(const QString& line, int ms) {
    QElapsedTimer t;
    t.start();
    do {
        if (micApps().contains(line)) return true;
        QTest::qWait(100);
    } while (t.elapsed() < ms);
    return false;
}

const QString kZoomLine = QStringLiteral("us.zoom.Zoom\t提醒(等4秒)\tZoom");

} // namespace

class TestPulseClients : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_zoom; // this program, copied as "zoom"

  private slots:
    void initTestCase() {
        REQUIRE_TESTENV();
        m_zoom = m_dir.path() + "/zoom";
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), m_zoom));
        QVERIFY(QFile::setPermissions(m_zoom, QFile::ReadOwner | QFile::ExeOwner));
    }

    void givenKeys() {
        const QStringList lines = micApps({"us.zoom.xos", "com.google.Chrome", "pid:1"});
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QString("us.zoom.xos\t提醒(等4秒)\tZoom"));
        QCOMPARE(lines[1], QString("com.google.Chrome\t提醒(等20秒)\ta meeting in Chrome"));
        QVERIFY2(lines[2].startsWith("pid:1\t不提醒\t"), qPrintable(lines[2]));
        QCOMPARE(lines[2].count(u'\t'), 2);
    }

    // A stock recorder under a meeting client's name, recording the microphone.
    void listsARecorderNamedLikeAMeetingClient() {
        const QString pacat = QStandardPaths::findExecutable("pacat");
        if (pacat.isEmpty()) QSKIP("pacat is not installed");
        const QString copy = m_dir.path() + "/bin/zoom";
        QVERIFY(QDir().mkpath(m_dir.path() + "/bin"));
        QFile::remove(copy);
        QVERIFY(QFile::copy(QFileInfo(pacat).canonicalFilePath(), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
        Child recorder;
        recorder.process.start(copy, {"--record", "--device=mic", "/dev/null"});
        QVERIFY(recorder.process.waitForStarted());
        QVERIFY2(listedWithin(kZoomLine, 10000), qPrintable(micApps().join(" | ")));
    }

    // Monitor captures and corked streams do not count; the same client recording the
    // microphone uncorked does. A capture of another client's playback stream (as this
    // program's own per-application capture records) is a monitor capture too: PulseAudio
    // attaches it to the output's monitor, pipewire-pulse names no source for it.
    void monitorAndCorkedCapturesDoNotCount() {
        Child monitor, corked, player, attached, running;
        QVERIFY(startClient(monitor, m_zoom, "speakers.monitor", "run"));
        QVERIFY(startClient(corked, m_zoom, "mic", "cork"));
        const auto playing =
            startChild(player, QCoreApplication::applicationFilePath(), {"--playback-client"});
        QVERIFY(playing);
        QVERIFY(
            startClient(attached, m_zoom, "sink-input:" + QString::fromLatin1(*playing), "run"));

        // The streams exist, with the facts that exclude them.
        PulseClients pulse;
        const auto streams = pulse.captureStreams();
        QVERIFY(streams);
        bool sawMonitor = false, sawCorked = false, sawAttached = false, sawModule = false;
        const QList<qint32> excluded{monitor.pid(), corked.pid(), attached.pid()};
        for (const PulseClients::Stream& s : *streams) {
            sawMonitor |= s.pid == monitor.pid() && s.monitor && !s.corked;
            sawCorked |= s.pid == corked.pid() && s.corked && !s.monitor;
            sawAttached |= s.pid == attached.pid() && s.monitor && !s.corked;
            sawModule |= s.client == UINT32_MAX; // the environment's loopback
            if (excluded.contains(s.pid)) QCOMPARE(s.binary, QString("zoom"));
        }
        QVERIFY(sawMonitor);
        QVERIFY(sawCorked);
        QVERIFY(sawAttached);
        QVERIFY(sawModule);

        LinuxCaptureClients clients(std::make_unique<PulseClients>());
        for (const CaptureClients::Process& p : clients.processes()) {
            QVERIFY(p.pid > 0); // module streams are no process
            if (excluded.contains(p.pid)) QVERIFY(!p.runningInput);
        }
        QVERIFY2(!micApps().contains(kZoomLine), qPrintable(micApps().join(" | ")));

        QVERIFY(startClient(running, m_zoom, "mic", "run"));
        QVERIFY2(listedWithin(kZoomLine, 10000), qPrintable(micApps().join(" | ")));
    }

    // Changes of a client and its stream after it was first listed are seen by the next
    // listing, and so is its end.
    void changesAreSeen() {
        auto client = std::make_unique<Child>();
        QVERIFY(startClient(*client, m_zoom, "mic", "run"));
        const qint32 pid = client->pid();
        PulseClients pulse;
        auto describe = [&]() -> QString {
            const auto streams = pulse.captureStreams();
            if (!streams) return "<no listing>";
            for (const PulseClients::Stream& s : *streams) {
                if (s.pid == pid) return s.binary + (s.corked ? " corked" : " running");
            }
            return "<not listed>";
        };
        auto change = [&](const char* command) {
            client->process.write(QByteArray(command) + "\n");
            QElapsedTimer t;
            t.start();
            QByteArray out;
            while (!out.contains("changed") && t.elapsed() < 10000) {
                client->process.waitForReadyRead(200);
                out += client->process.readAllStandardOutput();
            }
            return out.contains("changed");
        };
        QCOMPARE(describe(), QString("zoom running"));
        QCOMPARE(describe(), QString("zoom running"));
        // PulseAudio has changed the stream when it confirms the change; pipewire-pulse
        // confirms first and changes the stream a moment later.
        QVERIFY(change("cork"));
        QTRY_COMPARE_WITH_TIMEOUT(describe(), QString("zoom corked"), 2000);
        QVERIFY(change("uncork"));
        QTRY_COMPARE_WITH_TIMEOUT(describe(), QString("zoom running"), 2000);
        QVERIFY(change("binary firefox"));
        QTRY_COMPARE_WITH_TIMEOUT(describe(), QString("firefox running"), 2000);
        client.reset(); // killed and reaped: the server has dropped the connection
        QElapsedTimer t;
        t.start();
        QString last;
        while ((last = describe()) != "<not listed>" && t.elapsed() < 5000)
            QTest::qWait(20);
        QCOMPARE(last, QString("<not listed>"));
    }

    // This program's own captures never count: its own process by pid, another process of
    // the same program by its application id.
    void ownCapturesDoNotCount() {
        Child sibling;
        QVERIFY(startClient(sibling, QCoreApplication::applicationFilePath(), "mic", "run"));
        LinuxCaptureClients clients(std::make_unique<PulseClients>());
        const QString own = clients.ownAppId();
        QCOMPARE(own, QString("tst_pulseclients"));
        bool listed = false;
        for (const CaptureClients::Process& p : clients.processes())
            listed |= p.pid == sibling.pid() && p.runningInput && p.appId == own;
        QVERIFY(listed);
        for (const MicWatcher::MicApp& app : MicWatcher::appsUsingMic()) {
            QVERIFY(app.key != own);
            QVERIFY(app.pid != sibling.pid());
        }
    }

    // A sound server of the test's own: the listing is empty while it is down or hung, within
    // the budget, and comes back by itself once the server does.
    void recoversFromAServerThatGoesAway() {
        const QString pulseaudio = QStandardPaths::findExecutable("pulseaudio");
        const QString pacat = QStandardPaths::findExecutable("pacat");
        if (pulseaudio.isEmpty() || pacat.isEmpty()) QSKIP("pulseaudio is not installed");
        QTemporaryDir dir;
        const QString socket = dir.path() + "/native";
        writeFile(dir.path() + "/server.pa",
                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                      "\nload-module module-null-sink sink_name=out\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_RUNTIME_PATH", dir.path() + "/runtime");
        env.insert("PULSE_STATE_PATH", dir.path() + "/state");
        auto startServer = [&](Child& server) {
            server.process.setProcessEnvironment(env);
            server.process.start(pulseaudio, {"-n", "-F", dir.path() + "/server.pa",
                                              "--daemonize=no", "--exit-idle-time=-1",
                                              "--use-pid-file=no", "--log-target=stderr"});
            return server.process.waitForStarted();
        };
        const QByteArray server = "unix:" + QFile::encodeName(socket);
        PulseClients pulse(server, std::chrono::milliseconds(250));

        auto listedWithinMs = [&](int ms) {
            QElapsedTimer t;
            t.start();
            do {
                if (pulse.captureStreams()) return true;
                QTest::qWait(100);
            } while (t.elapsed() < ms);
            return false;
        };
        QVERIFY(!pulse.captureStreams()); // no server yet

        auto first = std::make_unique<Child>();
        QVERIFY(startServer(*first));
        QVERIFY(listedWithinMs(10000));

        // Hung: the server accepts but never answers.
        QVERIFY(::kill(first->pid(), SIGSTOP) == 0);
        QElapsedTimer t;
        t.start();
        QVERIFY(!pulse.captureStreams());
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(::kill(first->pid(), SIGCONT) == 0);
        QVERIFY(listedWithinMs(10000));

        // Gone.
        first.reset();
        t.restart();
        QVERIFY(!pulse.captureStreams());
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));

        // Back, with a recording client: listed without any help.
        QFile::remove(socket);
        Child second;
        QVERIFY(startServer(second));
        Child recorder;
        QElapsedTimer up;
        up.start();
        while (!QFile::exists(socket) && up.elapsed() < 10000)
            QTest::qWait(50);
        recorder.process.start(pacat, {"--record", "--server=" + QString::fromUtf8(server),
                                       "--device=out.monitor", "/dev/null"});
        QVERIFY(recorder.process.waitForStarted());
        bool seen = false;
        for (int i = 0; i < 100 && !seen; ++i) {
            if (const auto streams = pulse.captureStreams()) {
                for (const PulseClients::Stream& s : *streams)
                    seen |= s.pid == recorder.pid() && s.monitor;
            }
            if (!seen) QTest::qWait(100);
        }
        QVERIFY(seen);
    }

  private:
    static void writeFile(const QString& path, const QString& text) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }
};

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--playback-client") == 0) return playbackClient();
    if (argc == 4 && std::strcmp(argv[1], "--capture-client") == 0)
        return captureClient(argv[2], std::strcmp(argv[3], "cork") == 0);
    QCoreApplication app(argc, argv);
    TestPulseClients test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pulseclients.moc"
