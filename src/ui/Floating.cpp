#include "ui/Floating.h"

#include "audio/Meter.h"
#include "common/Clock.h"
#include "common/Text.h"
#include "ui/Brand.h"
#include "ui/Onboarding.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>
#include <qguiapplication_platform.h>
#include <xcb/xcb.h>

namespace {

// Runs action on a later turn of the event loop: the card that was clicked may be hidden and
// replaced by it.
std::function<void()> later(std::function<void()> action) {
    return [action = std::move(action)] {
        if (action) QMetaObject::invokeMethod(qApp, action, Qt::QueuedConnection);
    };
}

// X11 only: keeps the window on every workspace (EWMH _NET_WM_DESKTOP 0xFFFFFFFF, set before
// mapping and asked of the window manager after) and tells whether a compositor runs.
struct X11 {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;

    X11() {
        if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
            connection = x11->connection();
            if (connection) {
                const xcb_setup_t* setup = xcb_get_setup(connection);
                xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
                if (it.rem) root = it.data->root;
            }
        }
    }
    explicit operator bool() const { return connection && root; }

    xcb_atom_t atom(const char* name) const {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        free(reply);
        return a;
    }

    void stickBeforeMap(WId window) const {
        const uint32_t all = 0xFFFFFFFF;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window),
                            atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1, &all);
    }

    void stickMapped(WId window) const {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = xcb_window_t(window);
        event.type = atom("_NET_WM_DESKTOP");
        event.data.data32[0] = 0xFFFFFFFF;
        event.data.data32[1] = 2; // from a pager-like source: honoured as asked
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection);
    }

    bool composited() const {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atom("_NET_WM_CM_S0")), nullptr);
        const bool owned = reply && reply->owner != 0;
        free(reply);
        return owned;
    }
};

// The card window: moves with the pointer when dragged by its background.
class CardWindow final : public QWidget {
  public:
    CardWindow()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("floatingCard"));
        setWindowTitle(QStringLiteral("Tavelko"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

  protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) {
            // Let the window manager move it where it can (X11, Wayland); else move by hand.
            if (windowHandle() && windowHandle()->startSystemMove()) {
                m_grab.reset();
                return;
            }
            m_grab = e->globalPosition().toPoint() - frameGeometry().topLeft();
        }
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (m_grab && (e->buttons() & Qt::LeftButton))
            move(e->globalPosition().toPoint() - *m_grab);
    }
    void mouseReleaseEvent(QMouseEvent*) override { m_grab.reset(); }

  private:
    std::optional<QPoint> m_grab;
};

} // namespace

// ---- FloatButton ----

FloatButton::FloatButton(const QString& text, bool primary, QWidget* parent)
    : PillButton(text, primary ? Kind::Prominent : Kind::Filled, Size::Regular, parent) {
    setLabelFont(Style::callout(QFont::Medium));
    setPadding(14, 5);
    setRadius(7);
    setFocusPolicy(Qt::NoFocus);
}

// ---- FloatCard ----

FloatCard::FloatCard(const QString& title, const QString& detail, std::function<void()> onClose,
                     QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(15, 15, 15, 15); // 1 outside the border, 14 inside it
    outer->setSpacing(12);

    auto* icon = new QLabel(this);
    QPixmap pixmap = QPixmap::fromImage(appIcon(36, devicePixelRatioF()));
    icon->setPixmap(pixmap);
    icon->setFixedSize(36, 36);
    outer->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    m_title = new TextBlock(Style::headline(), {}, 2, this);
    m_title->setText(title);
    m_title->setObjectName(QStringLiteral("title"));
    m_detail = new TextBlock(Style::callout(), {}, 0, this);
    m_detail->setText(detail);
    m_detail->setObjectName(QStringLiteral("detail"));
    column->addWidget(m_title);
    column->addWidget(m_detail);
    column->addSpacing(6);
    m_row = new QHBoxLayout;
    m_row->setSpacing(8);
    m_row->addStretch(1);
    column->addLayout(m_row);
    outer->addLayout(column, 1);

    if (onClose) {
        auto* close =
            new PillButton(QString(), PillButton::Kind::Plain, PillButton::Size::Small, this);
        close->setSymbol(QStringLiteral("xmark"));
        close->setLabelFont(Style::caption(QFont::Bold));
        close->setToolTip(tx("关闭", "Close"));
        close->setFocusPolicy(Qt::NoFocus);
        close->setObjectName(QStringLiteral("close"));
        connect(close, &QAbstractButton::clicked, this, later(std::move(onClose)));
        outer->addWidget(close, 0, Qt::AlignTop);
        m_close = close;
    }
    setScheme(false);
}

FloatButton* FloatCard::addButton(const QString& text, bool primary, std::function<void()> action) {
    auto* button = new FloatButton(text, primary, this);
    button->setTone(m_tone);
    connect(button, &QAbstractButton::clicked, this, later(std::move(action)));
    m_row->insertWidget(m_row->count() - 1, button, 0, Qt::AlignVCenter);
    m_buttons.append(button);
    return button;
}

void FloatCard::setTitle(const QString& title) {
    m_title->setText(title);
}
void FloatCard::setDetail(const QString& detail) {
    if (detail == m_detail->text()) return;
    m_detail->setText(detail);
    fit();
}
const QString& FloatCard::title() const {
    return m_title->text();
}
const QString& FloatCard::detail() const {
    return m_detail->text();
}

void FloatCard::setScheme(bool dark) {
    m_tone = Style::tone(dark);
    m_title->setColor(m_tone.primary);
    m_detail->setColor(m_tone.secondary);
    for (FloatButton* b : std::as_const(m_buttons))
        b->setTone(m_tone);
    if (auto* close = qobject_cast<PillButton*>(m_close)) close->setTone(m_tone);
    update();
}

void FloatCard::fit() {
    layout()->activate();
    const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(cardWidth)
                                                : layout()->totalSizeHint().height();
    setFixedSize(cardWidth, h);
}

void FloatCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath shape;
    shape.addRoundedRect(box, 14, 14);
    p.fillPath(shape, m_tone.background);
    QColor border = m_tone.separator;
    border.setAlphaF(border.alphaF() * 0.6f); // the separator colour, at 0.6
    p.setPen(QPen(border, 1));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
}

// ---- AskFloat ----

AskFloat::AskFloat(const QString& name, std::function<void()> onRecord,
                   std::function<void()> onSkip, QWidget* parent)
    : FloatCard(tx(name + QStringLiteral("在开会？"),
                   QStringLiteral("In a ") + name + QStringLiteral(" call?")),
                tx("录下来，会后自动出纪要。", "Record it and get notes when it's over."), onSkip,
                parent) {
    addButton(tx("开始录音", "Record"), true, std::move(onRecord));
    addButton(tx("这次不用", "Not now"), false, std::move(onSkip));
    fit();
}

// ---- EndingFloat ----

EndingFloat::EndingFloat(const QString& name, QDateTime deadline, std::function<void()> onStop,
                         std::function<void()> onKeep, QWidget* parent)
    : FloatCard(
          tx(name + QStringLiteral("好像结束了"), name + QStringLiteral(" seems to have ended")),
          QString(), nullptr, parent),
      m_deadline(std::move(deadline)) {
    addButton(tx("现在停止", "Stop now"), true, std::move(onStop));
    addButton(tx("继续录", "Keep recording"), false, std::move(onKeep));
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &EndingFloat::tick);
    tick();
    fit();
}

qint64 EndingFloat::remaining(const QDateTime& deadline, const QDateTime& now) {
    const double seconds = double(now.msecsTo(deadline)) / 1000.0;
    const double rounded = std::round(seconds); // halves away from zero
    return rounded < 1 ? 0 : qint64(rounded);
}

void EndingFloat::tick() {
    const QString t = clock(double(remaining(m_deadline, Clock::shared().now())));
    setDetail(tx(t + QStringLiteral(" 后自动停止并上传。"),
                 QStringLiteral("Stopping and uploading in ") + t + u'.'));
}

void EndingFloat::showEvent(QShowEvent*) {
    if (!m_timer.isActive()) {
        tick();
        m_timer.start();
    }
}

// ---- LevelBar and MeterRows ----

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_animation.setDuration(100);
    m_animation.setEasingCurve(QEasingCurve::Linear);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_shown = v.toDouble();
        update();
    });
}

void LevelBar::setLevel(double level) {
    if (!std::isfinite(level)) level = 0;
    m_animation.stop();
    if (!isVisible()) { // nothing to animate on a hidden bar
        m_shown = level;
        return;
    }
    m_animation.setStartValue(m_shown);
    m_animation.setEndValue(level);
    m_animation.start();
}

double LevelBar::fillWidth() const {
    return std::max(4.0, std::max(0.0, m_shown) * width());
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    p.setBrush(Style::tone(dark).fill.darker(dark ? 100 : 130));
    p.drawRoundedRect(QRectF(rect()), 3, 3);
    p.setBrush(brand());
    p.drawRoundedRect(QRectF(0, 0, fillWidth(), height()), 3, 3);
}

MeterRows::MeterRows(Meter& meter, QWidget* parent) : QWidget(parent), m_meter(meter) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto row = [this, column](const QString& label, LevelBar*& bar) {
        auto* w = new QWidget(this);
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        auto* text = new TextBlock(Style::caption(), {}, 1, w);
        text->setText(label);
        m_labels.append(text);
        bar = new LevelBar(w);
        h->addWidget(text, 0, Qt::AlignVCenter);
        h->addWidget(bar, 1, Qt::AlignVCenter);
        column->addWidget(w);
        return w;
    };
    row(tx("麦克风", "Microphone"), m_micBar);
    m_systemRow = row(tx("电脑声音", "Computer audio"), m_systemBar);
    // 64 wide, or wider where the system font would cut a label off.
    int labelWidth = 64;
    for (TextBlock* label : std::as_const(m_labels))
        labelWidth = std::max(labelWidth, textWidth(Style::caption(), label->text()));
    for (TextBlock* label : std::as_const(m_labels))
        label->setFixedWidth(labelWidth);
    m_micBar->setObjectName(QStringLiteral("micBar"));
    m_systemBar->setObjectName(QStringLiteral("systemBar"));
    setTone(Style::tone(Style::paletteIsDark()));
    connect(&meter, &Meter::changed, this, &MeterRows::refresh);
    refresh();
}

void MeterRows::setTone(const Style::Tone& tone) {
    for (TextBlock* label : std::as_const(m_labels))
        label->setColor(tone.secondary);
}

void MeterRows::refresh() {
    m_micBar->setLevel(m_meter.mic);
    m_systemRow->setHidden(!m_meter.system);
    if (m_meter.system) m_systemBar->setLevel(*m_meter.system);
}

// ---- Floating ----

Floating::Floating() = default;
Floating::~Floating() {
    delete m_window;
}

Floating& Floating::shared() {
    static Floating* instance = new Floating; // kept for the life of the process
    return *instance;
}

QPoint Floating::corner(int cardWidth) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QRect area = screen->availableGeometry();
    return {area.x() + area.width() - cardWidth - marginRight, area.y() + marginTop};
}

bool Floating::isShown() const {
    return m_window && m_window->isVisible();
}

void Floating::show(QWidget* card) {
    if (!card) return;
    const bool dark = Style::desktopPrefersDark();
    if (auto* floatCard = qobject_cast<FloatCard*>(card)) {
        floatCard->setScheme(dark);
        floatCard->fit();
    }
    const X11 x11;
    if (!m_window) {
        m_window = new CardWindow;
        if (x11) {
            x11.stickBeforeMap(m_window->winId());
        }
    }
    if (m_card) {
        // Deleted later: the card may be inside its own button's click.
        m_card->hide();
        m_window->layout()->removeWidget(m_card);
        m_card->deleteLater();
    }
    m_card = card;
    card->setParent(m_window);
    m_window->layout()->addWidget(card);
    card->show();
    m_window->layout()->activate();
    m_window->adjustSize();
    if (x11 && !x11.composited()) {
        // Without a compositor the transparent corners would show black: cut them off.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(m_window->rect()).adjusted(1, 1, -1, -1), 14, 14);
        m_window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    } else {
        m_window->clearMask();
    }
    if (QGuiApplication::primaryScreen()) m_window->move(corner(m_window->width()));
    const bool wasVisible = m_window->isVisible();
    m_window->show();
    m_window->raise();
    if (x11 && !wasVisible) x11.stickMapped(m_window->winId());
}

void Floating::hide() {
    if (m_window) m_window->hide();
}

// ---- CardPresenter ----

void CardPresenter::showCard(const Card& card) {
    Presenter::showCard(card);
    if (const auto* ask = std::get_if<AskCard>(&card))
        m_floating.show(new AskFloat(ask->name, ask->onRecord, ask->onSkip));
    else if (const auto* ending = std::get_if<EndingCard>(&card))
        m_floating.show(
            new EndingFloat(ending->name, ending->deadline, ending->onStop, ending->onKeep));
}

void CardPresenter::showOnboarding(OnboardingStep step) {
    Onboarding::shared().show(step);
}

void CardPresenter::hideCard() {
    Presenter::hideCard();
    m_floating.hide();
}
