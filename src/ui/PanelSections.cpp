/*
 * Builds the sections of the control panel: each constructor makes its widgets once, refresh()
 * sets their visibility and content from the application state and the updater, and a click calls
 * one operation of the state, the updater or the desktop, or a callback from the panel. As a rule
 * a click does not change the widgets itself; the panel runs refresh() on the sections when the
 * state or the updater reports a change. SignIn, Recording, Busy and Idle test the token, the
 * recorder and the busy text so that exactly one of the four shows at a time. The other sections
 * decide on their own. The panel asks visible sections for their main action when it has to place
 * the keyboard focus.
 */
#include "ui/PanelSections.h"

#include "app/AppState.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "common/Text.h"
#include "platform/Desktop.h"
#include "service/Config.h"
#include "ui/Accessible.h"
#include "ui/Brand.h"
#include "ui/Divider.h"
#include "ui/FocusRing.h"
#include "ui/Layout.h"
#include "ui/MeterRows.h"
#include "ui/Panel.h"
#include "ui/PillButton.h"
#include "ui/Spinner.h"
#include "ui/SymbolView.h"
#include "ui/TextBlock.h"
#include "ui/Tinted.h"
#include "ui/Toggle.h"
#include "update/Updater.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

namespace PanelSections {

namespace {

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
        // The ellipse fills the widget, so the dot is round only because the fixed size is square.
        p.drawEllipse(QRectF(rect()));
    }
};

// An empty optional compares unequal to both words, so an upload with no state yet reads as
// processing, as does a state with a word not listed here.
QString statusText(const std::optional<QString>& state) {
    if (state == QLatin1String("done")) return tx("纪要好了", "Ready");
    if (state == QLatin1String("error")) return tx("出错了", "Failed");
    return tx("处理中", "Processing");
}

// Looks the palette up at each call: RecentRow asks on every paint, the section constructors once
// while building.
Style::Tone paletteTone() {
    return Style::tone(Style::paletteIsDark());
}

// Every button of the sections is made here, so each has an object name it can be found by. The
// parent owns the button.
PillButton* button(const QString& text, PillButton::Kind kind, PillButton::Size size,
                   const char* name, QWidget* parent) {
    auto* b = new PillButton(text, kind, size, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

} // namespace

// One row of the recent list: name, status and an arrow; the whole row takes the click.
class RecentRow final : public QAbstractButton {
  public:
    explicit RecentRow(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the row when the pointer enters or leaves; without it the hover fill in
        // paintEvent would appear or go only with some other repaint.
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Plain fields that Recent::refresh() writes. Setting one neither repaints nor renames the
    // row, so the writer also has to call update() and set the accessible name.
    QString id;
    QString name;
    std::optional<QString> state;

    QString status() const { return statusText(state); }
    QSize sizeHint() const override {
        // The fixed vertical policy makes this height final: a body line of 17 pixels gives a row
        // of 27. The width is only a wish, since the row expands to its layout.
        return {Panel::panelWidth, QFontMetrics(Style::body()).height() + 10};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const Style::Tone tone = paletteTone();
        if (underMouse() || isDown()) p.fillRect(rect(), tone.fill);
        if (hasFocus() && m_focusRing) paintFocusRing(p, QRectF(rect()), 4, tone.dark);
        const QFont caption = Style::caption();
        const QFontMetrics fmCaption(caption), fmBody(Style::body());
        const int arrow = fmCaption.height() - 2;
        // The row is laid out from right to left: "right" is the edge still free, and the name
        // gets what remains. At width 320 with a 13 pixel arrow and a 40 pixel status: the arrow
        // spans 291 to 304, the status 245 to 285, and the name has the 221 pixels from 16 to 237.
        int right = width() - 16;
        p.drawPixmap(right - arrow, (height() - arrow) / 2,
                     Style::symbol(QStringLiteral("arrow.up.right"), tone.secondary, arrow,
                                   devicePixelRatioF()));
        right -= arrow + 6;
        const QString s = status();
        const int sw = fmCaption.horizontalAdvance(s);
        p.setFont(caption);
        // Only a failure is red. The test uses the raw state, not the shown text, which depends on
        // the language.
        p.setPen(state == QLatin1String("error") ? Mark::red() : tone.secondary);
        p.drawText(QRect(right - sw, 0, sw, height()), Qt::AlignVCenter | Qt::AlignRight, s);
        right -= sw + 8;
        p.setFont(Style::body());
        p.setPen(palette().color(QPalette::WindowText));
        // The name is cut to the same width as its rectangle, so a long one ends in an ellipsis
        // before the status instead of running into it.
        p.drawText(QRect(16, 0, right - 16, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   fmBody.elidedText(name, Qt::ElideRight, right - 16));
    }
    void focusInEvent(QFocusEvent* e) override {
        // The ring is for keyboard users: a click leaves it off, while Tab or a focus set by the
        // program turns it on.
        m_focusRing = e->reason() != Qt::MouseFocusReason;
        QAbstractButton::focusInEvent(e);
    }

  private:
    bool m_focusRing = false;
};

// The state and the updater are held by reference and used by click handlers long after
// construction, so both must outlive the section. The name becomes the object name.
Section::Section(AppState& state, Updater& updater, const QString& name, QWidget* parent)
    : QWidget(parent), m_state(state), m_updater(updater) {
    setObjectName(name);
}

// ---- Header ----

Header::Header(AppState& state, Updater& updater, QWidget* parent)
    : Section(state, updater, QStringLiteral("header"), parent) {
    auto* hh = hbox(this, 10, {16, 12, 16, 12});
    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap::fromImage(appIcon(26, devicePixelRatioF())));
    icon->setFixedSize(26, 26);
    hh->addWidget(icon);
    auto* name = new TextBlock(Style::headline(), {}, 1, this);
    name->setText(QStringLiteral("Tavelko"));
    name->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    hh->addWidget(name);
    // Takes all spare width, which keeps the name at the left and the account button at the right
    // edge.
    hh->addStretch(1);
    // Made without text: refresh() writes the account into it.
    m_account =
        button(QString(), PillButton::Kind::Plain, PillButton::Size::Small, "account", this);
    Accessible::setRole(m_account, QAccessible::ButtonMenu);
    m_account->setTone(paletteTone());
    m_menu = new QMenu(this);
    // The first entry only shows the account in full, since the button may cut it; disabled, it
    // cannot be chosen.
    m_accountItem = m_menu->addAction(QString());
    m_accountItem->setEnabled(false);
    m_menu->addAction(tx("退出登录", "Sign out"), this, [this] { m_state.signOut(); });
    // The menu opens at the button's lower left corner. popup() wants screen coordinates, hence
    // the mapping, and returns at once, so the panel keeps running while the menu is open.
    connect(m_account, &QAbstractButton::clicked, this,
            [this] { m_menu->popup(m_account->mapToGlobal(QPoint(0, m_account->height()))); });
    hh->addWidget(m_account);
}

void Header::refresh() {
    // Without a token there is no one to sign out, so the button and with it the menu are out of
    // reach.
    m_account->setVisible(m_state.token().has_value());
    // A token can be present while the address is still empty; the general wording then stands in
    // for it.
    const QString account = m_state.email().isEmpty() ? tx("已登录", "Signed in") : m_state.email();
    m_accountItem->setText(account);
    // Cut in the middle, so both the start of an address and its domain stay readable. The limit
    // of 150 pixels covers the account only; the arrow is added after the cut and cannot be lost
    // to it.
    m_account->setText(QFontMetrics(Style::caption()).elidedText(account, Qt::ElideMiddle, 150) +
                       QStringLiteral(" ▾"));
    m_account->setToolTip(account);
    // A screen reader gets the whole account, not the shortened text with the arrow.
    m_account->setAccessibleName(account);
}

// ---- UpdateBanner ----

UpdateBanner::UpdateBanner(AppState& state, Updater& updater, QWidget* parent)
    : Section(state, updater, QStringLiteral("update"), parent) {
    const Style::Tone tone = paletteTone();
    auto* bh = hbox(this, 8, {16, 10, 16, 10});
    bh->addWidget(new SymbolView(QStringLiteral("arrow.down.circle.fill"), brand(), 18, this), 0,
                  Qt::AlignVCenter);
    auto* bt = vbox(nullptr, 1);
    m_title = new TextBlock(Style::callout(QFont::Medium), {}, 0, this);
    m_notes = new TextBlock(Style::caption(), tone.secondary, 2, this);
    m_error = new TextBlock(Style::caption(), tone.secondary, 0, this);
    bt->addWidget(m_title);
    bt->addWidget(m_notes);
    bt->addWidget(m_error);
    bh->addLayout(bt, 1);
    m_spinner = new Spinner(this);
    bh->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_button = button(tx("更新", "Update"), PillButton::Kind::Prominent, PillButton::Size::Small,
                      "updateButton", this);
    connect(m_button, &QAbstractButton::clicked, this, [this] { m_updater.install(); });
    // The spinner and the button sit side by side in the layout, but refresh() never shows both:
    // one needs a running installation, the other needs none.
    bh->addWidget(m_button, 0, Qt::AlignVCenter);
}

void UpdateBanner::refresh() {
    const bool recording = m_state.recorder() != nullptr;
    const auto& available = m_updater.available();
    const auto& error = m_updater.error();
    // An error is enough to show the banner. With no update available, the title, notes, spinner
    // and button are hidden and the error line stands alone.
    setVisible(available || error);
    m_title->setVisible(available.has_value());
    // The notes as cut once when the update arrived: long notes never cost the panel's opening.
    m_notes->setVisible(available && !m_updater.notesPreview().isEmpty());
    // The version can be read only when there is an update; otherwise the old texts stay in the
    // hidden lines.
    if (available) {
        m_title->setText(
            m_updater.arrivesWithSystem()
                ? tx("Tavelko %1 已发布，会随系统的软件更新一起安装。",
                     "Tavelko %1 is out. It arrives with your system's software updates.")
                      .arg(available->version)
                : tx(QStringLiteral("有新版本 ") + available->version,
                     QStringLiteral("Version ") + available->version +
                         QStringLiteral(" is available")));
        m_notes->setText(m_updater.notesPreview());
    }
    m_error->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));
    m_spinner->setVisible(available && m_updater.installing());
    // An update that comes with the system's own software updates has no button, because it is not
    // installed from here.
    m_button->setVisible(available && !m_updater.installing() && !m_updater.arrivesWithSystem());
    // While a recorder exists the button stays in view but is disabled, and its tooltip says why;
    // the empty tooltip removes that reason afterwards.
    m_button->setEnabled(!recording);
    m_button->setToolTip(recording ? tx("录完再更新", "Finish recording first") : QString());
}

void UpdateBanner::paintEvent(QPaintEvent*) {
    paintTint(this, 0);
}

// ---- SignIn ----

SignIn::SignIn(AppState& state, Updater& updater, QWidget* parent)
    : Section(state, updater, QStringLiteral("signIn"), parent) {
    const Style::Tone tone = paletteTone();
    auto* sv = vbox(this, 10);
    auto* pitch = new TextBlock(Style::callout(), {}, 0, this);
    pitch->setText(tx("登录后，开会时我会提醒你录音，录完自动传到你的 Tavelko 账号出纪要。",
                      "Sign in and I'll offer to record your meetings. Recordings go to your "
                      "Tavelko account and turn into notes."));
    sv->addWidget(pitch);
    // The text depends on whether a sign-in is under way, so refresh() sets it.
    m_button = button(QString(), PillButton::Kind::Prominent, PillButton::Size::Large,
                      "signInButton", this);
    m_button->setFullWidth(true);
    // Linking is marked before the page opens, and refresh() shows the hint and the other button
    // text from that mark. The button is not disabled meanwhile, so a user who closed the page can
    // press it again to reopen it.
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        m_state.setLinking(true);
        Desktop::shared().openUrl(Config::page(QStringLiteral("link-mac")));
    });
    sv->addWidget(m_button);
    m_linkingHint = new TextBlock(Style::caption(), tone.secondary, 0, this);
    m_linkingHint->setText(tx("在网页上点“连接”，浏览器问要不要打开 Tavelko 时点“允许”。",
                              "Click Connect on the page, then allow it to open Tavelko."));
    m_linkingHint->setObjectName(QStringLiteral("linkingHint"));
    sv->addWidget(m_linkingHint);
    m_pending = new TextBlock(Style::caption(), tone.secondary, 0, this);
    m_pending->setObjectName(QStringLiteral("pendingSignedOut"));
    sv->addWidget(m_pending);
}

// Returned without a look at its visibility: the panel asks visible sections only and passes over
// a control that is hidden or disabled.
QWidget* SignIn::mainAction() const {
    return m_button;
}

void SignIn::refresh() {
    setVisible(!m_state.token().has_value());
    m_button->setText(m_state.linking() ? tx("在浏览器里完成登录…", "Finish in your browser…")
                                        : tx("登录", "Sign in"));
    m_linkingHint->setVisible(m_state.linking());
    const QString n = QString::number(m_state.pendingCount());
    // Recordings can be waiting while nobody is signed in; the line tells the user they are kept
    // for later. At zero it is hidden.
    m_pending->setVisible(m_state.pendingCount() > 0);
    m_pending->setText(tx(QStringLiteral("有 ") + n + QStringLiteral(" 段录音等登录后上传。"),
                          n + QStringLiteral(" recording(s) will upload after you sign in.")));
}

// ---- Recording ----

Recording::Recording(AppState& state, Updater& updater, std::function<void()> discard,
                     QWidget* parent)
    : Section(state, updater, QStringLiteral("recording"), parent) {
    auto* rv = vbox(this, 10);
    auto* status = hbox(nullptr, 8);
    status->addWidget(new RedDot(this), 0, Qt::AlignVCenter);
    m_title = new TextBlock(Style::headline(), {}, 1, this);
    // The Ignored policy drops the title's own width from the layout, so a long meeting name
    // cannot widen the panel. The title takes what the elapsed time, fixed at its own width,
    // leaves over.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    status->addWidget(m_title, 1);
    m_elapsed = new TextBlock(Style::headline(), {}, 1, this);
    m_elapsed->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    status->addWidget(m_elapsed);
    rv->addLayout(status);
    m_meters = new MeterRows(m_state.meter(), this);
    rv->addWidget(m_meters);
    rv->addWidget(buildCountdown());
    rv->addLayout(buildButtons(std::move(discard)));
    // Only the interval is set here. refresh() starts the timer when an automatic stop is pending
    // and the section is on screen.
    m_countdown.setInterval(1000);
    connect(&m_countdown, &QTimer::timeout, this, &Recording::tickCountdown);
}

QWidget* Recording::buildCountdown() {
    m_countdownLine = new QWidget(this);
    m_countdownLine->setObjectName(QStringLiteral("countdown"));
    auto* ch = hbox(m_countdownLine, 6);
    m_countdownText = new TextBlock(Style::caption(), {}, 0, m_countdownLine);
    ch->addWidget(m_countdownText, 1);
    auto* keep = button(tx("继续录", "Keep recording"), PillButton::Kind::Bordered,
                        PillButton::Size::Small, "keep", m_countdownLine);
    // Nothing here hides the line: it goes with the refresh that finds no end time in the state
    // any more.
    connect(keep, &QAbstractButton::clicked, this, [this] { m_state.keepRecording(); });
    ch->addWidget(keep, 0, Qt::AlignVCenter);
    return m_countdownLine;
}

QLayout* Recording::buildButtons(std::function<void()> discard) {
    auto* buttons = hbox(nullptr, 8);
    auto* stop = button(tx("停止并上传", "Stop and upload"), PillButton::Kind::Prominent,
                        PillButton::Size::Large, "stop", this);
    stop->setFullWidth(true);
    connect(stop, &QAbstractButton::clicked, this, [this] { m_state.stopRecording(); });
    // Kept for mainAction(), so the keyboard lands on Stop and not on Discard while recording.
    m_stop = stop;
    auto* discardButton = button(tx("不要了", "Discard"), PillButton::Kind::Bordered,
                                 PillButton::Size::Large, "discard", this);
    // Calls the panel's callback and not the state: the panel passes its confirmation, so one
    // click alone never deletes a recording.
    connect(discardButton, &QAbstractButton::clicked, this, std::move(discard));
    buttons->addWidget(stop, 1);
    buttons->addWidget(discardButton);
    return buttons;
}

void Recording::refresh() {
    const bool recording = m_state.recorder() != nullptr;
    // The token comes first: without one the sign-in section holds the area, even with a recorder
    // present.
    setVisible(m_state.token().has_value() && recording);
    // The meeting, time and meter texts are read only while a recorder exists; otherwise the
    // hidden widgets keep their last content.
    if (recording) {
        const auto& meeting = m_state.meetingName();
        m_title->setText(meeting ? tx(QStringLiteral("正在录音 · ") + *meeting,
                                      QStringLiteral("Recording · ") + *meeting)
                                 : tx("正在录音", "Recording"));
        // The false keeps a screen reader from speaking the time at each refresh, the same switch
        // that tickCountdown() turns on for chosen seconds.
        m_elapsed->setText(clock(m_state.elapsed()), false);
        // Read on every refresh (each second while recording): the recorder may lose the
        // app's own sound at any time, and the meter then shows all of it.
        const auto& app = m_state.computerTarget().app;
        // Stays empty unless an app is targeted and its own sound is what is being recorded. The
        // app alone is not enough, as the mode can differ from the target.
        QString label;
        if (app && m_state.computerMode() == ComputerMode::App) {
            // A long name gives way, so the label still says whose sound it is.
            const QString suffix = tx(QStringLiteral(" 的声音"), QStringLiteral(" audio"));
            // The suffix is measured first and the name gets the remainder: with 120 pixels in all
            // and a suffix of 35, the name is cut to 85 and the suffix is added whole.
            const int room =
                Style::grown(MeterRows::maxLabelWidth) - Style::textWidth(Style::caption(), suffix);
            label =
                QFontMetrics(Style::caption()).elidedText(app->name, Qt::ElideRight, room) + suffix;
        }
        m_meters->setSystemLabel(label);
    }
    // An end time counts only while a recorder exists, so a leftover one cannot show the line.
    const bool ending = recording && m_state.endingAt();
    m_countdownLine->setVisible(ending);
    // Fills the text at once; otherwise the line would appear with old or no words until the first
    // timeout a second later. Without an end time the call does nothing.
    tickCountdown();
    // isVisible() is false while the panel is closed, so the timer does not run unseen. The panel
    // refreshes again when it is shown, which starts it then.
    if (ending && isVisible()) {
        // start() on a running timer begins its second anew, and refreshes coming faster than that
        // would keep putting the tick off.
        if (!m_countdown.isActive()) m_countdown.start();
    } else {
        m_countdown.stop();
    }
}

// Stop is the action offered to the keyboard; discarding has to be picked on purpose.
QWidget* Recording::mainAction() const {
    return m_stop;
}

void Recording::tickCountdown() {
    const auto& endingAt = m_state.endingAt();
    // The end time can vanish between two ticks, for example when the user keeps recording. The
    // old text then stays until refresh() hides the line.
    if (!endingAt) return;
    // msecsTo() is negative once the end time has passed, and the next line holds the display at
    // zero until the state changes.
    double remaining = double(Clock::shared().now().msecsTo(*endingAt)) / 1000.0;
    if (remaining < 0) remaining = 0;
    // Cut to whole seconds for the choice of what is spoken: 60.9 gives 60 and is announced, 59.9
    // gives 59 and is silent, 10.9 gives 10 and is announced, as is every value below.
    const auto whole = qint64(remaining);
    const QString t = clock(remaining);
    // Kept apart from the rest because its length marks where the unbreakable part starts. Both
    // languages must therefore begin the text with exactly this lead.
    const QString lead =
        tx(QStringLiteral("会议好像结束了，"), QStringLiteral("Meeting seems over. "));
    const QString text =
        tx(lead + t + QStringLiteral(" 后自动停止"), lead + QStringLiteral("Stopping in ") + t);
    // The time never starts a line: it stays with the words around it.
    m_countdownText->setKeepTogetherFrom(lead.size());
    // A screen reader hears the time each whole minute and over the last ten seconds.
    m_countdownText->setText(text, whole % 60 == 0 || whole <= 10);
}

// Closing the panel hides this section without a refresh, so the timer is stopped here as well.
void Recording::hideEvent(QHideEvent*) {
    m_countdown.stop();
}

// ---- Busy ----

Busy::Busy(AppState& state, Updater& updater, QWidget* parent)
    : Section(state, updater, QStringLiteral("busy"), parent) {
    auto* bz = hbox(this, 8);
    bz->addWidget(new Spinner(this), 0, Qt::AlignVCenter);
    m_text = new TextBlock(Style::callout(), {}, 2, this);
    bz->addWidget(m_text, 1, Qt::AlignVCenter);
}

void Busy::refresh() {
    // A recording wins over busy: if a new one starts while the last is still being worked on, the
    // recording controls show and not this line.
    setVisible(m_state.token().has_value() && !m_state.recorder() && m_state.busy());
    m_text->setText(m_state.busy().value_or(QString()));
}

// ---- Idle ----

Idle::Idle(AppState& state, Updater& updater, QWidget* parent)
    : Section(state, updater, QStringLiteral("idle"), parent) {
    auto* iv = vbox(this, 10);
    // The offer stands above the start button, but refresh() shows only one of them, so there is
    // never a choice between two ways to start.
    iv->addWidget(buildOffer());
    m_start = button(tx("开始录音", "Start recording"), PillButton::Kind::Prominent,
                     PillButton::Size::Large, "start", this);
    m_start->setSymbol(QStringLiteral("mic.fill"));
    m_start->setFullWidth(true);
    // Started by hand, so no detected meeting is named; the offer's button passes the key of the
    // one it shows.
    connect(m_start, &QAbstractButton::clicked, this,
            [this] { m_state.startRecording(std::nullopt); });
    iv->addWidget(m_start);
    iv->addWidget(buildPending());
}

// The box asking whether to record a detected meeting. It is built once without its question,
// which refresh() writes with the name of the app.
QWidget* Idle::buildOffer() {
    m_offer = new Tinted(10, this);
    m_offer->setObjectName(QStringLiteral("offer"));
    auto* ov = vbox(m_offer, 8, {12, 12, 12, 12});
    m_offerText = new TextBlock(Style::callout(), {}, 0, m_offer);
    ov->addWidget(m_offerText);
    auto* oh = hbox(nullptr, 8);
    auto* record = button(tx("开始录音", "Record"), PillButton::Kind::Prominent,
                          PillButton::Size::Regular, "offerRecord", m_offer);
    m_offerRecord = record;
    // The meeting is looked up at the click, not when the button is made. If it is gone by then,
    // the click does nothing.
    connect(record, &QAbstractButton::clicked, this, [this] {
        if (const auto& detected = m_state.detected()) m_state.startRecording(detected->key);
    });
    auto* skip = button(tx("这次不用", "Not now"), PillButton::Kind::Bordered,
                        PillButton::Size::Regular, "offerSkip", m_offer);
    connect(skip, &QAbstractButton::clicked, this, [this] { m_state.skipDetected(); });
    oh->addWidget(record);
    oh->addWidget(skip);
    oh->addStretch(1);
    ov->addLayout(oh);
    return m_offer;
}

// The line for recordings not uploaded yet, with a button to try again. It is separate from the
// offer, so both can show together.
QWidget* Idle::buildPending() {
    m_pendingLine = new QWidget(this);
    m_pendingLine->setObjectName(QStringLiteral("pendingLine"));
    auto* ph = hbox(m_pendingLine, 8);
    m_pendingText = new TextBlock(Style::caption(), {}, 0, m_pendingLine);
    ph->addWidget(m_pendingText, 1, Qt::AlignVCenter);
    auto* retry = button(tx("重新上传", "Retry"), PillButton::Kind::Bordered,
                         PillButton::Size::Small, "retry", m_pendingLine);
    connect(retry, &QAbstractButton::clicked, this, [this] {
        // Runs on the main thread; a second pass while one runs is ignored by the queue.
        m_state.retryPending();
    });
    ph->addWidget(retry, 0, Qt::AlignVCenter);
    return m_pendingLine;
}

QWidget* Idle::mainAction() const {
    return m_offer->isVisible() ? static_cast<QWidget*>(m_offerRecord) : m_start;
}

void Idle::refresh() {
    setVisible(m_state.token().has_value() && !m_state.recorder() && !m_state.busy());
    const auto& detected = m_state.detected();
    m_offer->setVisible(detected.has_value());
    // The plain start button gives way to the offer, which has its own record button.
    m_start->setVisible(!detected);
    // The name exists only with a detected meeting; without one the hidden box keeps its last
    // question.
    if (detected)
        m_offerText->setText(
            tx(detected->name + QStringLiteral("正在用麦克风，要录下来吗？"),
               detected->name + QStringLiteral(" is using the microphone. Record it?")));
    const QString n = QString::number(m_state.pendingCount());
    m_pendingLine->setVisible(m_state.pendingCount() > 0);
    m_pendingText->setText(tx(QStringLiteral("有 ") + n + QStringLiteral(" 段录音还没传上去"),
                              n + QStringLiteral(" recording(s) not uploaded yet")));
}

// ---- Notice ----

Notice::Notice(AppState& state, Updater& updater, QWidget* parent)
    : Section(state, updater, QStringLiteral("notice"), parent) {
    auto* nh = hbox(this, 6);
    // Icon, text and close button are all aligned to the top, so they stay level with the first
    // line when a long message wraps.
    nh->addWidget(
        new SymbolView(QStringLiteral("exclamationmark.circle"), QColor(255, 149, 0), 16, this), 0,
        Qt::AlignTop);
    m_text = new TextBlock(Style::callout(), {}, 0, this);
    nh->addWidget(m_text, 1, Qt::AlignTop);
    auto* dismiss =
        button(QString(), PillButton::Kind::Plain, PillButton::Size::Regular, "dismiss", this);
    dismiss->setSymbol(QStringLiteral("xmark"));
    dismiss->setTone(paletteTone());
    dismiss->setToolTip(tx("关闭", "Dismiss"));
    // The button shows only a symbol, so a screen reader has no text to fall back on.
    dismiss->setAccessibleName(tx("关闭", "Dismiss"));
    connect(dismiss, &QAbstractButton::clicked, this, [this] { m_state.dismissMessage(); });
    nh->addWidget(dismiss, 0, Qt::AlignTop);
}

void Notice::refresh() {
    // Depends on the message alone, so a notice can appear below any of the main area's sections,
    // signed in or not.
    setVisible(m_state.message().has_value());
    m_text->setText(m_state.message().value_or(QString()));
}

// ---- Settings ----

Settings::Settings(AppState& state, Updater& updater, std::function<void()> openCheck,
                   QWidget* parent)
    : Section(state, updater, QStringLiteral("settings"), parent) {
    auto* outer = vbox(this, 0);
    // Part of the section and not of the panel, so the line disappears together with the settings
    // after signing out.
    outer->addWidget(new Divider(this));
    auto* setv = vbox(nullptr, 10, {16, 16, 16, 16});
    outer->addLayout(setv);
    m_watch = toggleRow(setv, tx("开会时提醒我录音", "Offer to record meetings"), QString());
    m_system = toggleRow(
        setv, tx("同时录电脑里的声音", "Also record system audio"),
        tx("会议里别人说的话，戴耳机也能录到", "Other people in the call, even with headphones"));
    m_appOnly = toggleRow(setv, tx("只录会议软件的声音", "Only the meeting app's sound"),
                          tx("音乐和其他软件的声音不会录进去", "Music and other apps stay out"));
    m_login = toggleRow(setv, tx("开机时自动打开", "Open at login"), QString());
    m_watch->setObjectName(QStringLiteral("watchMeetings"));
    m_system->setObjectName(QStringLiteral("systemAudio"));
    m_appOnly->setObjectName(QStringLiteral("meetingAppOnly"));
    m_login->setObjectName(QStringLiteral("launchAtLogin"));
    // The switches listen to clicked, which only the user's action sends. With toggled, the
    // setChecked() calls in refresh() would write each value just read back into the state.
    connect(m_watch, &QAbstractButton::clicked, this,
            [this](bool on) { m_state.setWatchMeetings(on); });
    connect(m_system, &QAbstractButton::clicked, this,
            [this](bool on) { m_state.setSystemAudio(on); });
    connect(m_appOnly, &QAbstractButton::clicked, this,
            [this](bool on) { m_state.setMeetingAppOnly(on); });
    connect(m_login, &QAbstractButton::clicked, this, [this](bool on) {
        m_state.setLaunchAtLogin(on);
        m_login->setChecked(m_state.launchAtLogin()); // the real status, also after a failure
    });
    m_check = button(tx("检查录音设置…", "Check recording setup…"), PillButton::Kind::Plain,
                     PillButton::Size::Regular, "check", this);
    m_check->setAccent(true);
    // The callback comes from the panel, which looks up what to open at the time of the click.
    connect(m_check, &QAbstractButton::clicked, this, std::move(openCheck));
    setv->addWidget(m_check, 0, Qt::AlignLeft);
}

// Puts title, optional hint and switch into a row widget of their own. The switch must stay a
// direct child of that row, because refresh() disables a whole row through the switch's parent.
Toggle* Settings::toggleRow(QVBoxLayout* into, const QString& title, const QString& hint) {
    auto* row = new QWidget(this);
    auto* h = hbox(row, 8);
    auto* texts = vbox(nullptr, 1);
    auto* t = new TextBlock(Style::body(), {}, 0, row);
    t->setText(title);
    texts->addWidget(t);
    if (!hint.isEmpty()) {
        auto* hintText = new TextBlock(Style::caption(), paletteTone().secondary, 0, row);
        hintText->setText(hint);
        texts->addWidget(hintText);
    }
    h->addLayout(texts, 1);
    auto* toggle = new Toggle(row);
    // The title is a separate text block that the switch knows nothing about; the name and
    // description tie them together for a screen reader.
    toggle->setAccessibleName(title);
    toggle->setAccessibleDescription(hint);
    h->addWidget(toggle, 0, Qt::AlignVCenter);
    into->addWidget(row);
    return toggle;
}

void Settings::refresh() {
    setVisible(m_state.token().has_value());
    m_watch->setChecked(m_state.watchMeetings());
    m_system->setChecked(m_state.systemAudio());
    // The switch shows the stored choice even while its row is disabled, so the choice is back in
    // view when system audio is turned on again.
    m_appOnly->setChecked(m_state.meetingAppOnly());
    // Without the computer's sound there is no app's sound to keep: the whole row is off.
    m_appOnly->parentWidget()->setEnabled(m_state.systemAudio());
    m_login->setChecked(m_state.launchAtLogin());
    // The setup check cannot be opened while a recorder exists.
    m_check->setEnabled(!m_state.recorder());
}

// ---- Recent ----

Recent::Recent(AppState& state, Updater& updater, QWidget* parent)
    : Section(state, updater, QStringLiteral("recent"), parent) {
    auto* outer = vbox(this, 0);
    outer->addWidget(new Divider(this));
    // No side margins here, so a row's hover fill reaches both edges of the panel. The heading
    // brings its own 16 pixels, the same inset at which the rows draw their text.
    auto* rcv = vbox(nullptr, 2, {0, 0, 0, 8});
    outer->addLayout(rcv);
    auto* heading = new TextBlock(Style::caption(), paletteTone().secondary, 1, this);
    heading->setText(tx("最近上传", "Recent"));
    heading->setContentsMargins(0, 0, 0, 0);
    auto* headingBox = hbox(nullptr, 0, {16, 10, 16, 0});
    headingBox->addWidget(heading);
    rcv->addLayout(headingBox);
    // A fixed set of three rows is made once and reused; refresh() fills or hides them, and
    // uploads past the third are not shown.
    for (int i = 0; i < 3; ++i) {
        auto* row = new RecentRow(this);
        row->setObjectName(QStringLiteral("recent%1").arg(i));
        // The row is captured, not its id: the id is read at the click, so the page opened is that
        // of the upload the row shows then.
        connect(row, &QAbstractButton::clicked, this,
                [row] { Desktop::shared().openUrl(Config::page(row->id)); });
        rcv->addWidget(row);
        m_rows.append(row);
    }
}

void Recent::refresh() {
    const QList<Upload>& uploads = m_state.uploads();
    setVisible(!uploads.isEmpty());
    for (int i = 0; i < m_rows.size(); ++i) {
        RecentRow* row = m_rows[i];
        // With two uploads, rows 0 and 1 are filled and row 2 is hidden. It keeps its old values,
        // but cannot be clicked until it is filled again.
        row->setVisible(i < uploads.size());
        if (i < uploads.size()) {
            row->id = uploads[i].id;
            row->name = uploads[i].name;
            row->state = uploads[i].state;
            // The row paints its text itself, so name and status are given to screen readers here,
            // and again on each refresh because the status can change.
            row->setAccessibleName(row->name + u' ' + row->status());
            // The fields are plain members, so Qt has to be told that the row looks different.
            row->update();
        }
    }
}

// ---- Footer ----

Footer::Footer(AppState& state, Updater& updater, std::function<void()> quit, QWidget* parent)
    : Section(state, updater, QStringLiteral("footer"), parent) {
    const Style::Tone tone = paletteTone();
    auto* fh = hbox(this, 8, {16, 10, 16, 10});
    auto* open = button(tx("打开 Tavelko", "Open Tavelko"), PillButton::Kind::Plain,
                        PillButton::Size::Regular, "open", this);
    open->setTone(tone);
    connect(open, &QAbstractButton::clicked, this,
            [] { Desktop::shared().openUrl(Config::page(QString())); });
    auto* quitButton = button(tx("退出", "Quit"), PillButton::Kind::Plain,
                              PillButton::Size::Regular, "quit", this);
    quitButton->setTone(tone);
    // The panel's callback closes a drop-down and runs the quit sequence, which stops a running
    // recording before it ends the application; this button must not end it directly.
    connect(quitButton, &QAbstractButton::clicked, this, std::move(quit));
    fh->addWidget(open);
    fh->addStretch(1);
    fh->addWidget(quitButton);
}

} // namespace PanelSections
