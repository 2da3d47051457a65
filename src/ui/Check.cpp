/*
 * Makes a short test recording and shows whether the microphone and the computer's own sound were
 * both picked up. Three stacked pages are built once; refresh() shows the one for m_phase and
 * rewrites the texts from the members. run() is a coroutine that starts the recorder on a pool
 * thread, counts down while the meter follows it and tones play, then has verdict() judge the
 * peaks. m_inProgress admits one run at a time, and after each wait run() checks that the view
 * still exists before touching a member.
 */
#include "ui/Check.h"

#include "app/AppState.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Desktop.h"
#include "platform/TonePlayer.h"
#include "ui/Brand.h"
#include "ui/Layout.h"
#include "ui/MeterRows.h"
#include "ui/OnboardingSteps.h"
#include "ui/PillButton.h"
#include "ui/SymbolView.h"
#include "ui/TextBlock.h"
#include "ui/WrappingText.h"

#include <QApplication>
#include <QCoroFuture>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace OnboardingSteps {

Check::Check(std::function<void()> next, QWidget* parent)
    : QWidget(parent), m_next(std::move(next)) {
    setObjectName(QStringLiteral("check"));
    auto* root = vbox(this, 14);
    root->addWidget(centredTitle(tx("试录 5 秒", "Quick 5-second test"), this));
    m_pages = new QStackedLayout;
    root->addLayout(m_pages, 1);
    m_ready = buildReady();
    m_pages->addWidget(m_ready);
    m_running = buildRunning();
    m_pages->addWidget(m_running);
    m_result = buildResult();
    m_pages->addWidget(m_result);
    // Comes after all three pages are built, because refresh() writes to widgets of the running
    // and result pages even while the ready page shows.
    refresh();
}

QWidget* Check::buildReady() {
    auto* page = new QWidget(this);
    auto* rv = vbox(page, 14);
    QLabel* text = wrappingText(
        tx("看看能不能同时录到你说话和电脑里的声音。\n点开始后随便说句话，我会放几声提示音。",
           "Let's check that I can hear both you and your computer.\nClick Start, say something, "
           "and I'll play a few sounds."),
        Style::body(), Style::secondary(), Qt::AlignHCenter, page);
    text->setObjectName(QStringLiteral("readyText"));
    rv->addWidget(text);
    rv->addStretch(1);
    rv->addSpacing(8);
    auto* startButton = prominentButton(tx("开始试录", "Start"), page);
    startButton->setObjectName(QStringLiteral("start"));
    connect(startButton, &QAbstractButton::clicked, this, &Check::start);
    rv->addWidget(startButton, 0, Qt::AlignHCenter);
    auto* skip = linkButton(tx("跳过", "Skip"), page);
    skip->setObjectName(QStringLiteral("skip"));
    connect(skip, &QAbstractButton::clicked, this, [this] { m_next(); });
    rv->addWidget(skip, 0, Qt::AlignHCenter);
    return page;
}

QWidget* Check::buildRunning() {
    auto* page = new QWidget(this);
    auto* nv = vbox(page, 14);
    m_countdown = new QLabel(page);
    m_countdown->setObjectName(QStringLiteral("countdown"));
    m_countdown->setAlignment(Qt::AlignHCenter);
    QPalette palette = m_countdown->palette();
    palette.setColor(QPalette::WindowText, Style::secondary());
    m_countdown->setPalette(palette);
    nv->addWidget(m_countdown);
    nv->addSpacing(20);
    // The rows are tied to m_meter for the life of the page; run() starts and stops that meter for
    // each test.
    m_meterRows = new MeterRows(m_meter, page);
    nv->addWidget(m_meterRows);
    nv->addSpacing(20);
    nv->addStretch(1);
    return page;
}

QWidget* Check::buildResult() {
    auto* page = new QWidget(this);
    auto* sv = vbox(page, 14);
    auto* rows = vbox(nullptr, 14, {0, 8, 0, 8});
    rows->addWidget(verdictRow(page, tx("麦克风（你说的话）", "Microphone (your voice)"), true));
    rows->addWidget(verdictRow(
        page, tx("电脑声音（会议里别人说的话）", "Computer audio (other people)"), false));
    sv->addLayout(rows);
    sv->addStretch(1);
    sv->addSpacing(8);
    // Both heard: on to the next step, or test again; otherwise the other way round.
    auto bothOK = [this] { return m_micOK == true && m_sysOK == true; };
    m_resultPrimary = prominentButton(QString(), page);
    m_resultPrimary->setObjectName(QStringLiteral("resultPrimary"));
    // The verdict is looked up at the click, not when the page is built, so the action matches the
    // text refresh() last gave the button. A side not yet judged counts as not heard.
    connect(m_resultPrimary, &QAbstractButton::clicked, this,
            [this, bothOK] { bothOK() ? m_next() : start(); });
    sv->addWidget(m_resultPrimary, 0, Qt::AlignHCenter);
    m_resultLink = linkButton(QString(), page);
    m_resultLink->setObjectName(QStringLiteral("resultLink"));
    connect(m_resultLink, &QAbstractButton::clicked, this,
            [this, bothOK] { bothOK() ? start() : m_next(); });
    sv->addWidget(m_resultLink, 0, Qt::AlignHCenter);
    return page;
}

// m_recorder is set only during the countdown. If the view goes while the recorder is still
// starting, run() discards it instead.
Check::~Check() {
    // A run still waiting finds the view gone and ends; its recording goes now.
    if (m_recorder) m_recorder->discard();
}

QWidget* Check::verdictRow(QWidget* parent, const QString& title, bool mic) {
    auto* row = new QWidget(parent);
    row->setObjectName(mic ? QStringLiteral("micRow") : QStringLiteral("sysRow"));
    auto* h = hbox(row, 10);
    // The row's widgets are kept in m_micRow or m_sysRow so that refresh() can fill them in; the
    // cross and the empty note are only placeholders until then.
    Row& r = mic ? m_micRow : m_sysRow;
    r.symbol = new SymbolView(QStringLiteral("xmark.circle.fill"), Mark::red(),
                              QFontMetrics(Style::title3()).height(), row);
    h->addWidget(r.symbol, 0, Qt::AlignTop);
    auto* texts = vbox(nullptr, 3);
    auto* heading = new QLabel(title, row);
    heading->setFont(Style::headline());
    texts->addWidget(heading);
    r.note = leadingText(QString(), Style::callout(), Style::secondary(), row);
    r.note->setObjectName(QStringLiteral("note"));
    texts->addWidget(r.note);
    r.settings = linkButton(tx("打开声音设置", "Open Sound Settings"), row);
    r.settings->setObjectName(QStringLiteral("settings"));
    const SoundSide side = mic ? SoundSide::input : SoundSide::output;
    connect(r.settings, &QAbstractButton::clicked, this,
            [side] { Desktop::shared().openSoundSettings(side); });
    texts->addWidget(r.settings, 0, Qt::AlignLeft);
    h->addLayout(texts, 1);
    return row;
}

void Check::refresh() {
    QWidget* page = m_phase == Phase::ready     ? m_ready
                    : m_phase == Phase::running ? m_running
                                                : m_result;
    // Must be read before the page is switched, or it would always be false and the focus would
    // never move.
    const bool turned = m_pages->currentWidget() != page;
    m_pages->setCurrentWidget(page);
    // The page with the clicked button has gone: the new page's main button takes the focus,
    // where the focus was in this step.
    if (QWidget* f = QApplication::focusWidget();
        turned && isVisible() && (!f || isAncestorOf(f) || f == window()))
        focusMainAction(page);
    const QString n = QString::number(m_left);
    m_countdown->setText(tx(QStringLiteral("说句话试试……还剩 ") + n + QStringLiteral(" 秒"),
                            QStringLiteral("Say something… ") + n + QStringLiteral("s left")));
    // An empty ok is shown like a failure. The settings link appears only beside a side that did
    // not pass, and only where the desktop has sound settings to open.
    auto showRow = [](Row& r, const std::optional<bool>& ok, const QString& note) {
        const bool pass = ok == true;
        r.symbol->set(pass ? QStringLiteral("checkmark.circle.fill")
                           : QStringLiteral("xmark.circle.fill"),
                      pass ? brand() : Mark::red());
        r.note->setText(note);
        r.settings->setVisible(!pass && Desktop::shared().hasSoundSettings());
    };
    showRow(m_micRow, m_micOK, m_micNote);
    showRow(m_sysRow, m_sysOK, m_sysNote);
    const bool bothOK = m_micOK == true && m_sysOK == true;
    m_resultPrimary->setText(bothOK ? tx("下一步", "Next") : tx("再测一次", "Test again"));
    m_resultLink->setText(bothOK ? tx("再测一次", "Test again")
                                 : tx("先这样，下一步", "Continue anyway"));
    m_resultLink->updateGeometry();
    // Sent on every refresh, so also once for each countdown second, not only when the page
    // changes.
    emit changed();
}

// Judges the two sides independently. A peak must be above its threshold, so one exactly equal to
// it counts as not heard. A system capture error outranks the system peak and its text becomes the
// note.
Check::Verdict Check::verdict(float micPeak, float systemPeak,
                              const std::optional<QString>& sysErr) {
    Verdict v;
    v.micOK = micPeak > micThreshold;
    v.micNote = v.micOK ? tx("能听到你。", "I can hear you.")
                        : tx("没听到声音。看看麦克风有没有静音，或者在声音设置里换个输入设备。",
                             "Didn't hear anything. Check that the mic isn't muted, or pick "
                             "another input in Sound Settings.");
    if (sysErr) {
        v.sysOK = false;
        v.sysNote = *sysErr;
    } else {
        v.sysOK = systemPeak > systemThreshold;
        v.sysNote =
            v.sysOK ? tx("能录到电脑里的声音，戴耳机也行。",
                         "I can hear your computer, even with headphones.")
                    : tx("没录到电脑里的声音。看看输出设备有没有静音、音量是不是开着，再测一次。",
                         "Couldn't hear your computer. Check that your output isn't muted and its "
                         "volume is up, then test again.");
    }
    return v;
}

void Check::start() {
    if (m_inProgress) return;
    // The task is not awaited: the coroutine carries on from the event loop after this returns.
    run();
}

QCoro::Task<> Check::run() {
    if (m_inProgress) co_return;
    // Set before the first wait, so a second click on Start while the recorder is still starting
    // does nothing.
    m_inProgress = true;
    QPointer<Check> self(this);

    // Shared by the pool job, the meter and this coroutine, so the recorder stays alive while
    // start() runs even if the view is destroyed meanwhile.
    auto recorder = std::make_shared<Recorder>();
    // The sound server is asked off the main thread, so a hung one cannot freeze the window.
    QFuture<std::optional<QString>> starting =
        QtConcurrent::run([recorder]() -> std::optional<QString> {
            try {
                recorder->start(CaptureTarget::computer());
                return std::nullopt;
            } catch (const std::exception& e) {
                // The exception is turned into text on the pool thread, so the awaiting side gets
                // a plain value: no text means the recorder started.
                return errorText(e);
            }
        });
    const std::optional<QString> failure = co_await starting;
    if (!self) {
        // The destructor could not do this, as m_recorder is not yet set at this point.
        recorder->discard();
        co_return;
    }
    if (failure) {
        recorder->discard();
        // A recorder that did not start skips the countdown: the reason goes into the microphone
        // row, and the result page offers another test.
        m_micOK = false;
        m_micNote = *failure;
        m_phase = Phase::result;
        m_inProgress = false;
        refresh();
        co_return;
    }
    // From here on the destructor can end the recording at once, without waiting for the current
    // second to pass.
    m_recorder = recorder;
    m_meter.start(recorder);
    m_phase = Phase::running;
    int n = steps;
    m_left = n;
    refresh();

    // Each pass waits one second, then lowers the count. The loop leaves at 1 before lowering it,
    // so it lasts steps seconds and the label never shows 0.
    for (;;) {
        auto second = Clock::shared().sleep(std::chrono::milliseconds(1000));
        co_await std::move(second);
        if (!self) {
            // The view went away (the window's content was replaced); so did its meter.
            recorder->discard();
            co_return;
        }
        if (n == 1) break;
        const int old = n;
        --n;
        m_left = n;
        // Tones follow the opening seconds and stop once the count was below 3. If steps is 5, the
        // counts 5, 4 and 3 play sounds 0, 1 and 2, and the last two seconds add none.
        if (old >= 3) TonePlayer::shared().play(TonePlayer::Sound(steps - old));
        refresh();
    }

    // The peaks and the system error are read before the meter stops and the recording is
    // discarded, so the verdict does not depend on what those calls leave behind.
    const float micPeak = m_meter.micPeak;
    const float sysPeak = m_meter.systemPeak;
    const std::optional<QString> sysErr = recorder->systemError();
    m_meter.stop();
    recorder->discard();
    // Leaves the destructor nothing to discard once the test is over.
    m_recorder.reset();
    const Verdict v = verdict(micPeak, sysPeak, sysErr);
    m_micOK = v.micOK;
    m_micNote = v.micNote;
    m_sysOK = v.sysOK;
    m_sysNote = v.sysNote;
    m_phase = Phase::result;
    // Cleared before refresh() emits changed(), so a slot that runs directly from the signal
    // already finds the test finished and could start another.
    m_inProgress = false;
    refresh();
}

} // namespace OnboardingSteps
