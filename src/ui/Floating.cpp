#include "ui/Floating.h"

#include "common/Clock.h"
#include "common/Text.h"
#include "ui/Accessible.h"
#include "ui/Brand.h"
#include "ui/Layout.h"
#include "ui/Onboarding.h"
#include "ui/Placement.h"
#include "ui/TextBlock.h"

#include "platform/WindowHints.h"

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

namespace {

// Runs action on a later turn of the event loop: the card that was clicked may be hidden and
// replaced by it.
std::function<void()> later(std::function<void()> action) {
    return [action = std::move(action)] {
        if (action) QMetaObject::invokeMethod(qApp, action, Qt::QueuedConnection);
    };
}

// The card window: an X window that no window manager manages, so that it lands exactly where
// it asks, above full-screen windows, on every workspace and in no taskbar, and never takes the
// focus, also when its buttons are
// clicked (a utility window, which X clients of Wayland compositors do not focus either). No
// compositor draws a shadow for such a window: it draws its own in a translucent margin around
// the card, where translucency shows. Moves with the pointer when dragged by its background.
class CardWindow final : public QWidget {
  public:
    CardWindow()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint |
                               Qt::X11BypassWindowManagerHint) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        Accessible::setRole(this, QAccessible::Window); // before the title makes its interface
        setObjectName(QStringLiteral("floatingCard"));
        setWindowTitle(QStringLiteral("Tavelko"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

    // The margin the shadow is drawn in: Floating::shadow, or none.
    void setShadow(bool on) {
        const int m = on ? Floating::shadow : 0;
        layout()->setContentsMargins(m, m, m, m);
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        const int m = layout()->contentsMargins().left();
        if (m <= 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(rect()).adjusted(m + 1, m + 1, -m - 1, -m - 1);
        // Only around the card: its own background may be translucent.
        QPainterPath outside, cardShape;
        outside.addRect(rect());
        cardShape.addRoundedRect(card, 14, 14);
        p.setClipPath(outside.subtracted(cardShape));
        p.setPen(Qt::NoPen);
        // Nested rounded rectangles, a little lower than the card: the closer to its edge, the
        // more of them overlap and the darker the shadow.
        for (int i = m; i >= 1; --i) {
            p.setBrush(QColor(0, 0, 0, 5));
            p.drawRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), 14 + i, 14 + i);
        }
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) {
            // Let the window manager move it where one manages it (Wayland); else by hand.
            if (!windowFlags().testFlag(Qt::X11BypassWindowManagerHint) && windowHandle() &&
                windowHandle()->startSystemMove()) {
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
    Accessible::install();
    Accessible::setRole(this, QAccessible::Notification);
    setAccessibleName(title);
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
        close->setAccessibleName(tx("关闭", "Close"));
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
    setAccessibleName(title);
}
void FloatCard::setDetail(const QString& detail, bool announce) {
    if (detail == m_detail->text()) return;
    // The detail block itself is read with the card: always current, heard now and then.
    m_detail->setText(detail, announce);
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
    fixToWidth(this, Style::grown(cardWidth));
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
                   std::function<void()> onSkip, const std::optional<QString>& warning,
                   QWidget* parent)
    : FloatCard(tx(name + QStringLiteral("在开会？"),
                   QStringLiteral("In a ") + name + QStringLiteral(" call?")),
                tx("录下来，会后自动出纪要。", "Record it and get notes when it's over.") +
                    (warning ? tx(QString(), QStringLiteral(" ")) + *warning : QString()),
                onSkip, parent) {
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
    const qint64 left = remaining(m_deadline, Clock::shared().now());
    const QString t = clock(double(left));
    // A screen reader hears the time each whole minute and over the last ten seconds.
    setDetail(tx(t + QStringLiteral(" 后自动停止并上传。"),
                 QStringLiteral("Stopping and uploading in ") + t + u'.'),
              left % 60 == 0 || left <= 10);
}

void EndingFloat::showEvent(QShowEvent*) {
    if (!m_timer.isActive()) {
        tick();
        m_timer.start();
    }
}

// ---- Floating ----

Floating::Floating() : m_window([] { return new CardWindow; }) {
    if (!WindowHints::shared().fullScreenHidesLaterWindows()) return;
    // A transparent pixel that no click and no focus reaches, mapped before any meeting goes
    // full screen, so that the cards mapped later are drawn above it.
    m_keeper = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                     Qt::WindowDoesNotAcceptFocus);
    m_keeper->setAttribute(Qt::WA_TranslucentBackground);
    m_keeper->setAttribute(Qt::WA_ShowWithoutActivating);
    m_keeper->setObjectName(QStringLiteral("cardKeeper"));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_keeper->setGeometry(QRect(screen->geometry().topLeft(), QSize(1, 1)));
    m_keeper->show();
}

Floating::~Floating() = default;

QPoint Floating::corner(const QRect& area, int cardWidth) {
    return {area.x() + area.width() - cardWidth - marginRight, area.y() + marginTop};
}

bool Floating::isShown() const {
    return window() && window()->isVisible();
}

void Floating::show(QWidget* card) {
    if (!card) return;
    if (auto* floatCard = qobject_cast<FloatCard*>(card)) {
        floatCard->setScheme(Style::desktopPrefersDark());
        floatCard->fit();
    }
    m_window.setContent(card);
    auto* window = static_cast<CardWindow*>(m_window.window());
    const bool composited = WindowHints::shared().compositorPresent();
    window->setShadow(composited);
    card->show();
    window->layout()->activate();
    window->adjustSize();
    if (!composited) {
        // Without a compositor the transparent corners would show black: cut them off.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(window->rect()).adjusted(1, 1, -1, -1), 14, 14);
        window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    } else {
        window->clearMask();
    }
    if (const QScreen* screen = Placement::cardScreen())
        window->move(corner(Placement::workArea(screen, m_trayPoint), card->width()) - card->pos());
    window->show();
    window->raise();
}

void Floating::hide() {
    if (window()) window()->hide();
}

// ---- CardPresenter ----

void CardPresenter::showCard(const Card& card) {
    Presenter::showCard(card);
    if (const auto* ask = std::get_if<AskCard>(&card))
        m_floating.show(new AskFloat(ask->name, ask->onRecord, ask->onSkip, ask->warning));
    else if (const auto* ending = std::get_if<EndingCard>(&card))
        m_floating.show(
            new EndingFloat(ending->name, ending->deadline, ending->onStop, ending->onKeep));
}

void CardPresenter::showOnboarding(OnboardingStep step) {
    m_onboarding.show(step);
}

void CardPresenter::hideCard() {
    Presenter::hideCard();
    m_floating.hide();
}
