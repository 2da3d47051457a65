#include "ui/Panel.h"

#include "app/AppState.h"
#include "app/Presenter.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "common/Text.h"
#include "platform/Desktop.h"
#include "service/Config.h"
#include "ui/Brand.h"
#include "ui/Floating.h"
#include "update/Updater.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

QCoro::Task<> quitSequence(AppState& state, std::function<void()> terminate) {
    if (!state.recorder()) {
        terminate();
        co_return;
    }
    state.stopRecording();
    // The mixing and queueing go on meanwhile; the termination handling waits for them.
    auto wait = Clock::shared().sleep(std::chrono::milliseconds(3000));
    co_await std::move(wait);
    terminate();
}

namespace {

// A background of the brand colour at 0.08, in a rounded rectangle (radius 0: to the edges).
class Tinted final : public QWidget {
  public:
    Tinted(qreal radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor c = brand();
        c.setAlphaF(0.08f);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    }

  private:
    qreal m_radius;
};

// The filled red circle of the recording status line.
class RedDot final : public QWidget {
  public:
    explicit RedDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Mark::red());
        p.drawEllipse(QRectF(rect()));
    }
};

QHBoxLayout* hbox(QWidget* w, int spacing, QMargins margins = {}) {
    auto* l = new QHBoxLayout(w);
    l->setSpacing(spacing);
    l->setContentsMargins(margins);
    return l;
}
QVBoxLayout* vbox(QWidget* w, int spacing, QMargins margins = {}) {
    auto* l = new QVBoxLayout(w);
    l->setSpacing(spacing);
    l->setContentsMargins(margins);
    return l;
}

QString statusText(const std::optional<QString>& state) {
    if (state == QLatin1String("done")) return tx("纪要好了", "Ready");
    if (state == QLatin1String("error")) return tx("出错了", "Failed");
    return tx("处理中", "Processing");
}

} // namespace

// One row of the recent list: name, status and an arrow; the whole row takes the click.
class RecentRow final : public QAbstractButton {
  public:
    explicit RecentRow(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QString id;
    QString name;
    std::optional<QString> state;

    QString status() const { return statusText(state); }
    QSize sizeHint() const override {
        return {Panel::panelWidth, QFontMetrics(Style::body()).height() + 10};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const Style::Tone tone = Style::tone(Style::paletteIsDark());
        if (underMouse() || isDown()) p.fillRect(rect(), tone.fill);
        const QFont caption = Style::caption();
        const QFontMetrics fmCaption(caption), fmBody(Style::body());
        const int arrow = fmCaption.height() - 2;
        int right = width() - 16;
        p.drawPixmap(
            right - arrow, (height() - arrow) / 2,
            symbol(QStringLiteral("arrow.up.right"), tone.secondary, arrow, devicePixelRatioF()));
        right -= arrow + 6;
        const QString s = status();
        const int sw = fmCaption.horizontalAdvance(s);
        p.setFont(caption);
        p.setPen(state == QLatin1String("error") ? Mark::red() : tone.secondary);
        p.drawText(QRect(right - sw, 0, sw, height()), Qt::AlignVCenter | Qt::AlignRight, s);
        right -= sw + 8;
        p.setFont(Style::body());
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRect(16, 0, right - 16, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   fmBody.elidedText(name, Qt::ElideRight, right - 16));
    }
};

Panel::Panel(AppState& state, Updater& updater, QWidget* parent)
    : QWidget(parent), m_state(state), m_updater(updater) {
    terminate = [] { QCoreApplication::quit(); };
    openSetupCheck = [] { Presenter::shared().showOnboarding(OnboardingStep::check); };
    setObjectName(QStringLiteral("panel"));
    setWindowTitle(QStringLiteral("Tavelko"));
    setAttribute(Qt::WA_StyledBackground, false);
    build();
    m_countdown.setInterval(1000);
    connect(&m_countdown, &QTimer::timeout, this, &Panel::tickCountdown);
    connect(&m_state, &AppState::changed, this, &Panel::refresh);
    connect(&m_updater, &Updater::changed, this, &Panel::refresh);
    refresh();
}

Panel::~Panel() = default;

void Panel::toggleRow(QWidget* parent, QVBoxLayout* into, const QString& title, const QString& hint,
                      Toggle*& toggle) {
    auto* row = new QWidget(parent);
    auto* h = hbox(row, 8);
    auto* texts = vbox(nullptr, 1);
    auto* t = new TextBlock(Style::body(), {}, 0, row);
    t->setText(title);
    texts->addWidget(t);
    if (!hint.isEmpty()) {
        auto* hintText =
            new TextBlock(Style::caption(), Style::tone(Style::paletteIsDark()).secondary, 0, row);
        hintText->setText(hint);
        texts->addWidget(hintText);
    }
    h->addLayout(texts, 1);
    toggle = new Toggle(row);
    toggle->setAccessibleName(title);
    h->addWidget(toggle, 0, Qt::AlignVCenter);
    into->addWidget(row);
}

void Panel::build() {
    const Style::Tone tone = Style::tone(Style::paletteIsDark());
    auto* root = vbox(this, 0);

    // Header
    auto* header = new QWidget(this);
    auto* hh = hbox(header, 10, {16, 12, 16, 12});
    auto* icon = new QLabel(header);
    icon->setPixmap(QPixmap::fromImage(appIcon(26, devicePixelRatioF())));
    icon->setFixedSize(26, 26);
    hh->addWidget(icon);
    auto* name = new TextBlock(Style::headline(), {}, 1, header);
    name->setText(QStringLiteral("Tavelko"));
    name->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    hh->addWidget(name);
    hh->addStretch(1);
    m_account = new PillButton(QString(), PillButton::Kind::Plain, PillButton::Size::Small, header);
    m_account->setObjectName(QStringLiteral("account"));
    m_account->setTone(tone);
    m_accountMenu = new QMenu(this);
    m_accountItem = m_accountMenu->addAction(QString());
    m_accountItem->setEnabled(false);
    m_accountMenu->addAction(tx("退出登录", "Sign out"), this, [this] { m_state.signOut(); });
    connect(m_account, &QAbstractButton::clicked, this, [this] {
        m_accountMenu->popup(m_account->mapToGlobal(QPoint(0, m_account->height())));
    });
    hh->addWidget(m_account);
    root->addWidget(header);

    // Update banner
    m_banner = new Tinted(0, this);
    m_banner->setObjectName(QStringLiteral("update"));
    auto* bh = hbox(m_banner, 8, {16, 10, 16, 10});
    bh->addWidget(new SymbolView(QStringLiteral("arrow.down.circle.fill"), brand(), 18, m_banner),
                  0, Qt::AlignVCenter);
    auto* bt = vbox(nullptr, 1);
    m_updateTitle = new TextBlock(Style::callout(QFont::Medium), {}, 0, m_banner);
    m_updateNotes = new TextBlock(Style::caption(), tone.secondary, 2, m_banner);
    m_updateError = new TextBlock(Style::caption(), tone.secondary, 0, m_banner);
    bt->addWidget(m_updateTitle);
    bt->addWidget(m_updateNotes);
    bt->addWidget(m_updateError);
    bh->addLayout(bt, 1);
    m_updateSpinner = new Spinner(m_banner);
    bh->addWidget(m_updateSpinner, 0, Qt::AlignVCenter);
    m_updateButton = new PillButton(tx("更新", "Update"), PillButton::Kind::Prominent,
                                    PillButton::Size::Small, m_banner);
    m_updateButton->setObjectName(QStringLiteral("updateButton"));
    connect(m_updateButton, &QAbstractButton::clicked, this, [this] { m_updater.install(); });
    bh->addWidget(m_updateButton, 0, Qt::AlignVCenter);
    root->addWidget(m_banner);

    root->addWidget(new Divider(this));

    // Main area
    auto* area = new QWidget(this);
    auto* av = vbox(area, 12, {16, 16, 16, 16});

    m_signIn = new QWidget(area);
    m_signIn->setObjectName(QStringLiteral("signIn"));
    auto* sv = vbox(m_signIn, 10);
    auto* pitch = new TextBlock(Style::callout(), {}, 0, m_signIn);
    pitch->setText(tx("登录后，开会时我会提醒你录音，录完自动传到你的 Tavelko 账号出纪要。",
                      "Sign in and I'll offer to record your meetings. Recordings go to your "
                      "Tavelko account and turn into notes."));
    sv->addWidget(pitch);
    m_signInButton =
        new PillButton(QString(), PillButton::Kind::Prominent, PillButton::Size::Large, m_signIn);
    m_signInButton->setObjectName(QStringLiteral("signInButton"));
    m_signInButton->setFullWidth(true);
    connect(m_signInButton, &QAbstractButton::clicked, this, [this] {
        m_state.setLinking(true);
        Desktop::shared().openUrl(Config::page(QStringLiteral("link-mac")));
    });
    sv->addWidget(m_signInButton);
    m_linkingHint = new TextBlock(Style::caption(), tone.secondary, 0, m_signIn);
    m_linkingHint->setText(tx("在网页上点“连接”，浏览器问要不要打开 Tavelko 时点“允许”。",
                              "Click Connect on the page, then allow it to open Tavelko."));
    m_linkingHint->setObjectName(QStringLiteral("linkingHint"));
    sv->addWidget(m_linkingHint);
    m_pendingSignedOut = new TextBlock(Style::caption(), tone.secondary, 0, m_signIn);
    m_pendingSignedOut->setObjectName(QStringLiteral("pendingSignedOut"));
    sv->addWidget(m_pendingSignedOut);
    av->addWidget(m_signIn);

    // Recording
    m_recording = new QWidget(area);
    m_recording->setObjectName(QStringLiteral("recording"));
    auto* rv = vbox(m_recording, 10);
    auto* status = hbox(nullptr, 8);
    status->addWidget(new RedDot(m_recording), 0, Qt::AlignVCenter);
    m_recordingTitle = new TextBlock(Style::headline(), {}, 1, m_recording);
    m_recordingTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    status->addWidget(m_recordingTitle, 1);
    m_elapsed = new TextBlock(Style::monospacedDigits(Style::headline()), {}, 1, m_recording);
    m_elapsed->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    status->addWidget(m_elapsed);
    rv->addLayout(status);
    m_meter = new MeterRows(m_state.meter(), m_recording);
    rv->addWidget(m_meter);
    m_countdownLine = new QWidget(m_recording);
    m_countdownLine->setObjectName(QStringLiteral("countdown"));
    auto* ch = hbox(m_countdownLine, 6);
    m_countdownText =
        new TextBlock(Style::monospacedDigits(Style::caption()), {}, 0, m_countdownLine);
    ch->addWidget(m_countdownText, 1);
    m_keep = new PillButton(tx("继续录", "Keep recording"), PillButton::Kind::Bordered,
                            PillButton::Size::Small, m_countdownLine);
    m_keep->setObjectName(QStringLiteral("keep"));
    connect(m_keep, &QAbstractButton::clicked, this, [this] { m_state.keepRecording(); });
    ch->addWidget(m_keep, 0, Qt::AlignVCenter);
    rv->addWidget(m_countdownLine);
    auto* buttons = hbox(nullptr, 8);
    m_stop = new PillButton(tx("停止并上传", "Stop and upload"), PillButton::Kind::Prominent,
                            PillButton::Size::Large, m_recording);
    m_stop->setObjectName(QStringLiteral("stop"));
    m_stop->setFullWidth(true);
    connect(m_stop, &QAbstractButton::clicked, this, [this] { m_state.stopRecording(); });
    m_discard = new PillButton(tx("不要了", "Discard"), PillButton::Kind::Bordered,
                               PillButton::Size::Large, m_recording);
    m_discard->setObjectName(QStringLiteral("discard"));
    connect(m_discard, &QAbstractButton::clicked, this, &Panel::confirmDiscard);
    buttons->addWidget(m_stop, 1);
    buttons->addWidget(m_discard);
    rv->addLayout(buttons);
    av->addWidget(m_recording);

    // Busy
    m_busy = new QWidget(area);
    m_busy->setObjectName(QStringLiteral("busy"));
    auto* bz = hbox(m_busy, 8);
    bz->addWidget(new Spinner(m_busy), 0, Qt::AlignVCenter);
    m_busyText = new TextBlock(Style::callout(), {}, 2, m_busy);
    bz->addWidget(m_busyText, 1, Qt::AlignVCenter);
    av->addWidget(m_busy);

    // Idle
    m_idle = new QWidget(area);
    m_idle->setObjectName(QStringLiteral("idle"));
    auto* iv = vbox(m_idle, 10);
    m_offer = new Tinted(10, m_idle);
    m_offer->setObjectName(QStringLiteral("offer"));
    auto* ov = vbox(m_offer, 8, {12, 12, 12, 12});
    m_offerText = new TextBlock(Style::callout(), {}, 0, m_offer);
    ov->addWidget(m_offerText);
    auto* oh = hbox(nullptr, 8);
    m_offerRecord = new PillButton(tx("开始录音", "Record"), PillButton::Kind::Prominent,
                                   PillButton::Size::Regular, m_offer);
    m_offerRecord->setObjectName(QStringLiteral("offerRecord"));
    connect(m_offerRecord, &QAbstractButton::clicked, this, [this] {
        if (const auto& detected = m_state.detected()) m_state.startRecording(detected->key);
    });
    m_offerSkip = new PillButton(tx("这次不用", "Not now"), PillButton::Kind::Bordered,
                                 PillButton::Size::Regular, m_offer);
    m_offerSkip->setObjectName(QStringLiteral("offerSkip"));
    connect(m_offerSkip, &QAbstractButton::clicked, this, [this] { m_state.skipDetected(); });
    oh->addWidget(m_offerRecord);
    oh->addWidget(m_offerSkip);
    oh->addStretch(1);
    ov->addLayout(oh);
    iv->addWidget(m_offer);
    m_start = new PillButton(tx("开始录音", "Start recording"), PillButton::Kind::Prominent,
                             PillButton::Size::Large, m_idle);
    m_start->setObjectName(QStringLiteral("start"));
    m_start->setSymbol(QStringLiteral("mic.fill"));
    m_start->setFullWidth(true);
    connect(m_start, &QAbstractButton::clicked, this,
            [this] { m_state.startRecording(std::nullopt); });
    iv->addWidget(m_start);
    m_pendingLine = new QWidget(m_idle);
    m_pendingLine->setObjectName(QStringLiteral("pendingLine"));
    auto* ph = hbox(m_pendingLine, 8);
    m_pendingText = new TextBlock(Style::caption(), {}, 0, m_pendingLine);
    ph->addWidget(m_pendingText, 1, Qt::AlignVCenter);
    m_retry = new PillButton(tx("重新上传", "Retry"), PillButton::Kind::Bordered,
                             PillButton::Size::Small, m_pendingLine);
    m_retry->setObjectName(QStringLiteral("retry"));
    connect(m_retry, &QAbstractButton::clicked, this, [this] {
        // Runs on the main thread; a second pass while one runs is ignored by the queue.
        m_state.retryPending();
    });
    ph->addWidget(m_retry, 0, Qt::AlignVCenter);
    iv->addWidget(m_pendingLine);
    av->addWidget(m_idle);

    // Notice
    m_notice = new QWidget(area);
    m_notice->setObjectName(QStringLiteral("notice"));
    auto* nh = hbox(m_notice, 6);
    nh->addWidget(
        new SymbolView(QStringLiteral("exclamationmark.circle"), QColor(255, 149, 0), 16, m_notice),
        0, Qt::AlignTop);
    m_noticeText = new TextBlock(Style::callout(), {}, 0, m_notice);
    nh->addWidget(m_noticeText, 1, Qt::AlignTop);
    m_dismiss =
        new PillButton(QString(), PillButton::Kind::Plain, PillButton::Size::Regular, m_notice);
    m_dismiss->setObjectName(QStringLiteral("dismiss"));
    m_dismiss->setSymbol(QStringLiteral("xmark"));
    m_dismiss->setTone(tone);
    m_dismiss->setToolTip(tx("关闭", "Dismiss"));
    connect(m_dismiss, &QAbstractButton::clicked, this,
            [this] { m_state.setMessage(std::nullopt); });
    nh->addWidget(m_dismiss, 0, Qt::AlignTop);
    av->addWidget(m_notice);
    root->addWidget(area);

    // Settings
    m_settingsDivider = new Divider(this);
    root->addWidget(m_settingsDivider);
    m_settings = new QWidget(this);
    m_settings->setObjectName(QStringLiteral("settings"));
    auto* setv = vbox(m_settings, 10, {16, 16, 16, 16});
    toggleRow(m_settings, setv, tx("开会时提醒我录音", "Offer to record meetings"), QString(),
              m_watch);
    toggleRow(
        m_settings, setv, tx("同时录电脑里的声音", "Also record system audio"),
        tx("会议里别人说的话，戴耳机也能录到", "Other people in the call, even with headphones"),
        m_system);
    toggleRow(m_settings, setv, tx("开机时自动打开", "Open at login"), QString(), m_login);
    m_watch->setObjectName(QStringLiteral("watchMeetings"));
    m_system->setObjectName(QStringLiteral("systemAudio"));
    m_login->setObjectName(QStringLiteral("launchAtLogin"));
    connect(m_watch, &QAbstractButton::clicked, this,
            [this](bool on) { m_state.setWatchMeetings(on); });
    connect(m_system, &QAbstractButton::clicked, this,
            [this](bool on) { m_state.setSystemAudio(on); });
    connect(m_login, &QAbstractButton::clicked, this, [this](bool on) {
        m_state.setLaunchAtLogin(on);
        m_login->setChecked(m_state.launchAtLogin()); // the real status, also after a failure
    });
    m_check = new PillButton(tx("检查录音设置…", "Check recording setup…"), PillButton::Kind::Plain,
                             PillButton::Size::Regular, m_settings);
    m_check->setObjectName(QStringLiteral("check"));
    m_check->setTextColor(brand());
    connect(m_check, &QAbstractButton::clicked, this, [this] {
        if (openSetupCheck) openSetupCheck();
    });
    setv->addWidget(m_check, 0, Qt::AlignLeft);
    root->addWidget(m_settings);

    // Recent uploads
    m_recentDivider = new Divider(this);
    root->addWidget(m_recentDivider);
    m_recent = new QWidget(this);
    m_recent->setObjectName(QStringLiteral("recent"));
    auto* rcv = vbox(m_recent, 2, {0, 0, 0, 8});
    auto* heading = new TextBlock(Style::caption(), tone.secondary, 1, m_recent);
    heading->setText(tx("最近上传", "Recent"));
    heading->setContentsMargins(0, 0, 0, 0);
    auto* headingBox = hbox(nullptr, 0, {16, 10, 16, 0});
    headingBox->addWidget(heading);
    rcv->addLayout(headingBox);
    for (int i = 0; i < 3; ++i) {
        auto* row = new RecentRow(m_recent);
        row->setObjectName(QStringLiteral("recent%1").arg(i));
        connect(row, &QAbstractButton::clicked, this,
                [row] { Desktop::shared().openUrl(Config::page(row->id)); });
        rcv->addWidget(row);
        m_rows.append(row);
    }
    root->addWidget(m_recent);

    root->addWidget(new Divider(this));

    // Footer
    auto* footer = new QWidget(this);
    auto* fh = hbox(footer, 8, {16, 10, 16, 10});
    m_open = new PillButton(tx("打开 Tavelko", "Open Tavelko"), PillButton::Kind::Plain,
                            PillButton::Size::Regular, footer);
    m_open->setObjectName(QStringLiteral("open"));
    m_open->setTone(tone);
    connect(m_open, &QAbstractButton::clicked, this,
            [] { Desktop::shared().openUrl(Config::page(QString())); });
    m_quit = new PillButton(tx("退出", "Quit"), PillButton::Kind::Plain, PillButton::Size::Regular,
                            footer);
    m_quit->setObjectName(QStringLiteral("quit"));
    m_quit->setTone(tone);
    connect(m_quit, &QAbstractButton::clicked, this, &Panel::quit);
    fh->addWidget(m_open);
    fh->addStretch(1);
    fh->addWidget(m_quit);
    root->addWidget(footer);
}

void Panel::refresh() {
    const bool signedIn = m_state.token().has_value();
    const bool recording = m_state.recorder() != nullptr;

    // Header
    m_account->setVisible(signedIn);
    const QString account = m_state.email().isEmpty() ? tx("已登录", "Signed in") : m_state.email();
    m_accountItem->setText(account);
    m_account->setText(QFontMetrics(Style::caption()).elidedText(account, Qt::ElideMiddle, 150) +
                       QStringLiteral(" ▾"));
    m_account->setToolTip(account);

    // Update banner
    const auto& available = m_updater.available();
    const auto& error = m_updater.error();
    m_banner->setVisible(available || error);
    m_updateTitle->setVisible(available.has_value());
    m_updateNotes->setVisible(available && !available->notes.isEmpty());
    if (available) {
        m_updateTitle->setText(
            tx(QStringLiteral("有新版本 ") + available->version,
               QStringLiteral("Version ") + available->version + QStringLiteral(" is available")));
        m_updateNotes->setText(available->notes);
    }
    m_updateError->setVisible(error.has_value());
    m_updateError->setText(error.value_or(QString()));
    m_updateSpinner->setVisible(available && m_updater.installing());
    m_updateButton->setVisible(available && !m_updater.installing());
    m_updateButton->setEnabled(!recording);
    m_updateButton->setToolTip(recording ? tx("录完再更新", "Finish recording first") : QString());

    // Sign-in
    m_signIn->setVisible(!signedIn);
    m_signInButton->setText(m_state.linking() ? tx("在浏览器里完成登录…", "Finish in your browser…")
                                              : tx("登录", "Sign in"));
    m_linkingHint->setVisible(m_state.linking());
    const QString n = QString::number(m_state.pendingCount());
    m_pendingSignedOut->setVisible(m_state.pendingCount() > 0);
    m_pendingSignedOut->setText(
        tx(QStringLiteral("有 ") + n + QStringLiteral(" 段录音等登录后上传。"),
           n + QStringLiteral(" recording(s) will upload after you sign in.")));

    // Main: one of three layouts, recording over busy over idle.
    m_recording->setVisible(signedIn && recording);
    m_busy->setVisible(signedIn && !recording && m_state.busy());
    m_idle->setVisible(signedIn && !recording && !m_state.busy());
    if (recording) {
        const auto& meeting = m_state.meetingName();
        m_recordingTitle->setText(meeting ? tx(QStringLiteral("正在录音 · ") + *meeting,
                                               QStringLiteral("Recording · ") + *meeting)
                                          : tx("正在录音", "Recording"));
        m_elapsed->setText(clock(m_state.elapsed()));
    }
    m_countdownLine->setVisible(recording && m_state.endingAt());
    tickCountdown();
    if (recording && m_state.endingAt() && isVisible()) {
        if (!m_countdown.isActive()) m_countdown.start();
    } else {
        m_countdown.stop();
    }
    m_busyText->setText(m_state.busy().value_or(QString()));
    const auto& detected = m_state.detected();
    m_offer->setVisible(detected.has_value());
    m_start->setVisible(!detected);
    if (detected)
        m_offerText->setText(
            tx(detected->name + QStringLiteral("正在用麦克风，要录下来吗？"),
               detected->name + QStringLiteral(" is using the microphone. Record it?")));
    m_pendingLine->setVisible(m_state.pendingCount() > 0);
    m_pendingText->setText(tx(QStringLiteral("有 ") + n + QStringLiteral(" 段录音还没传上去"),
                              n + QStringLiteral(" recording(s) not uploaded yet")));

    // Notice
    m_notice->setVisible(m_state.message().has_value());
    m_noticeText->setText(m_state.message().value_or(QString()));

    // Settings
    m_settingsDivider->setVisible(signedIn);
    m_settings->setVisible(signedIn);
    m_watch->setChecked(m_state.watchMeetings());
    m_system->setChecked(m_state.systemAudio());
    m_login->setChecked(m_state.launchAtLogin());
    m_check->setEnabled(!recording);

    // Recent uploads: the three newest.
    const QList<Upload>& uploads = m_state.uploads();
    m_recentDivider->setVisible(!uploads.isEmpty());
    m_recent->setVisible(!uploads.isEmpty());
    for (int i = 0; i < m_rows.size(); ++i) {
        RecentRow* row = m_rows[i];
        row->setVisible(i < uploads.size());
        if (i < uploads.size()) {
            row->id = uploads[i].id;
            row->name = uploads[i].name;
            row->state = uploads[i].state;
            row->setAccessibleName(row->name + u' ' + row->status());
            row->update();
        }
    }
    fit();
}

void Panel::tickCountdown() {
    const auto& endingAt = m_state.endingAt();
    if (!endingAt) return;
    double remaining = double(Clock::shared().now().msecsTo(*endingAt)) / 1000.0;
    if (remaining < 0) remaining = 0;
    const QString t = clock(remaining);
    m_countdownText->setText(
        tx(QStringLiteral("会议好像结束了，") + t + QStringLiteral(" 后自动停止"),
           QStringLiteral("Meeting seems over. Stopping in ") + t));
}

void Panel::fit() {
    layout()->activate();
    const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(panelWidth)
                                                : layout()->totalSizeHint().height();
    setFixedSize(panelWidth, h);
}

void Panel::confirmDiscard() {
    // A drop-down would hold the pointer grab over the alert: let it go first.
    if (windowFlags().testFlag(Qt::Popup)) hide();
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Tavelko"));
    box.setIcon(QMessageBox::Warning);
    box.setText(tx("不要这段录音了？", "Discard this recording?"));
    box.setInformativeText(tx("删掉后找不回来。", "This can't be undone."));
    QPushButton* discard = box.addButton(tx("删掉", "Discard"), QMessageBox::AcceptRole);
    box.addButton(tx("继续录", "Keep recording"), QMessageBox::RejectRole);
    box.setDefaultButton(discard);
    box.setWindowModality(Qt::ApplicationModal);
    QPointer<Panel> self(this);
    box.exec();
    if (self && box.clickedButton() == discard) m_state.discardRecording();
}

void Panel::quit() {
    if (windowFlags().testFlag(Qt::Popup)) hide();
    quitSequence(m_state, terminate);
}

QPoint Panel::placement(const QSize& size, const QRect& anchor, const QPoint& pointer,
                        const QRect& area) {
    QPoint at;
    if (anchor.isValid() && !anchor.isEmpty()) {
        at = {anchor.center().x() - size.width() / 2, anchor.bottom() + 1 + 4};
        // An icon in a bottom panel: open upwards.
        if (at.y() + size.height() > area.y() + area.height())
            at.setY(anchor.top() - 4 - size.height());
    } else {
        at = {pointer.x() - size.width() / 2, pointer.y() + 8};
        if (at.y() + size.height() > area.y() + area.height())
            at.setY(pointer.y() - 8 - size.height());
    }
    at.setX(
        std::clamp(at.x(), area.x(), std::max(area.x(), area.x() + area.width() - size.width())));
    at.setY(
        std::clamp(at.y(), area.y(), std::max(area.y(), area.y() + area.height() - size.height())));
    return at;
}

void Panel::popup(const QRect& anchor) {
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    refresh();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) move(placement(size(), anchor, pointer, screen->availableGeometry()));
    show();
    raise();
    activateWindow();
}

void Panel::showAsWindow() {
    const bool wasWindow = !windowFlags().testFlag(Qt::Popup) && isVisible();
    if (!wasWindow) {
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        refresh();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    show();
    raise();
    activateWindow();
}

void Panel::showEvent(QShowEvent*) {
    refresh();
}
void Panel::hideEvent(QHideEvent*) {
    m_countdown.stop();
    m_hiddenAt.start();
}

void Panel::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(e);
}

void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    if (windowFlags().testFlag(Qt::Popup)) {
        p.setPen(Style::tone(Style::paletteIsDark()).separator);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}
