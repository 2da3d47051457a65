// ctest-labels: sound-server
// The one connection to the sound server: requests on it, and the bound on every wait of the
// recorder when the server hangs or is absent.
#include "audio/Recorder.h"
#include "common/Error.h"
#include "platform/AudioCapture.h"
#include "platform/linux/PulseContext.h"
#include "support/Fakes.h"
#include "support/HungServer.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The microphone as a fake that always works, so a test reaches the system tap.
struct FakeMicrophone final : AudioCaptureFactory {
    struct Capture final : AudioCapture {
        DeviceInfo probe() override { return {true, false, 1, 48000}; }
        void start(int, int, Callback) override {}
        void stop() override {}
    };
    std::unique_ptr<AudioCapture> create(const CaptureTarget& d) override {
        if (d.kind == CaptureTarget::Kind::Microphone) return std::make_unique<Capture>();
        return AudioCapture::createPlatform(d);
    }
};

// The bound of one wait, with room for a loaded machine.
constexpr qint64 boundMs = PulseContext::timeout.count() + 1500;

} // namespace

class TestPulseContext : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { REQUIRE_TESTENV(); }
    void cleanup() {
        qunsetenv("PULSE_SERVER");
        pinLanguage(std::nullopt);
    }

    // A request runs on the context's loop and its answer comes back to the caller.
    void runsARequest() {
        PulseContext pulse;
        PulseContext::Lock lock(pulse);
        struct Answer {
            PulseContext* pulse;
            QString sink;
        } answer{&pulse, {}};
        const int code = pulse.run(
            [&](pa_context* c) {
                return pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* a = static_cast<Answer*>(data);
                        if (info && info->default_sink_name)
                            a->sink = QString::fromUtf8(info->default_sink_name);
                        a->pulse->signal();
                    },
                    &answer);
            },
            PulseContext::deadlineIn());
        QCOMPARE(code, 0);
        QCOMPARE(answer.sink, QStringLiteral("speakers"));
        QVERIFY(pulse.ready());
        const auto generation = pulse.generation();
        QCOMPARE(pulse.connect(PulseContext::deadlineIn()), 0); // already connected
        QCOMPARE(pulse.generation(), generation);
    }

    // A server that hangs or is absent ends the recorder's start within the bound, with the
    // server's own description for the microphone and the system-audio message for the tap.
    void startIsBounded_data() {
        QTest::addColumn<bool>("hung");
        QTest::addColumn<bool>("systemAudio");
        QTest::newRow("hung server, microphone") << true << false;
        QTest::newRow("hung server, system audio") << true << true;
        QTest::newRow("absent server, microphone") << false << false;
        QTest::newRow("absent server, system audio") << false << true;
    }
    void startIsBounded() {
        QFETCH(bool, hung);
        QFETCH(bool, systemAudio);
        pinLanguage(false);
        QTemporaryDir dir;
        const QString socket = dir.path() + "/native";
        std::optional<HungServer> server;
        if (hung) {
            server.emplace(socket);
            QVERIFY(server->ok());
        }
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + socket));
        std::optional<InstalledFake<AudioCaptureFactory, FakeMicrophone>> fakeMic;
        if (systemAudio) fakeMic.emplace();
        const int code = hung ? PA_ERR_TIMEOUT : PA_ERR_CONNECTIONREFUSED;

        Recorder recorder;
        QElapsedTimer t;
        t.start();
        if (systemAudio) {
            recorder.start(CaptureTarget::computer());
            QCOMPARE(recorder.systemError().value_or(QString()),
                     QStringLiteral("Couldn't capture system audio (%1)").arg(code));
            QVERIFY(!recorder.systemLevel());
        } else {
            try {
                recorder.start(CaptureTarget::none());
                QFAIL("start succeeded");
            } catch (const UserError& e) {
                QCOMPARE(e.message(), QString::fromUtf8(pa_strerror(code)));
            }
        }
        const qint64 ms = t.elapsed();
        QVERIFY2(ms < (hung ? boundMs : 1000), qPrintable(QString::number(ms)));
        if (hung)
            QVERIFY2(ms >= PulseContext::timeout.count() - 100, qPrintable(QString::number(ms)));
        recorder.discard();
    }
};

QTEST_GUILESS_MAIN(TestPulseContext)
#include "tst_pulsecontext.moc"
