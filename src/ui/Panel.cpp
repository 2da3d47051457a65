#include "ui/Panel.h"

#include "app/AppState.h"
#include "app/Presenter.h"
#include "common/Clock.h"
#include "common/Text.h"
#include "platform/WindowHints.h"
#include "ui/Accessible.h"
#include "ui/Divider.h"
#include "ui/Layout.h"
#include "ui/PanelSections.h"
#include "ui/Placement.h"
#include "ui/Style.h"
#include "update/Updater.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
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

Panel::Panel(AppState& state, Updater& updater, QWidget* parent)
    : QWidget(parent), m_state(state), m_updater(updater) {
    terminate = [] { QCoreApplication::quit(); };
    openSetupCheck = [] { Presenter::shared().showOnboarding(OnboardingStep::check); };
    Accessible::install();
    Accessible::setRole(this, QAccessible::Window); // before the title makes its interface
    setObjectName(QStringLiteral("panel"));
    setWindowTitle(QStringLiteral("Tavelko"));
    // Holds the focus while no control can (busy), out of the Tab order.
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_StyledBackground, false);
    build();
    connect(&m_state, &AppState::changed, this, &Panel::refresh);
    connect(&m_updater, &Updater::changed, this, &Panel::refresh);
    refresh();
}

Panel::~Panel() = default;

void Panel::build() {
    using namespace PanelSections;
    auto* root = vbox(this, 0);
    auto add = [this](QBoxLayout* into, Section* section) {
        into->addWidget(section);
        m_sections.append(section);
    };
    add(root, new Header(m_state, m_updater, this));
    add(root, new UpdateBanner(m_state, m_updater, this));
    root->addWidget(new Divider(this));
    // The main area: sign-in, or one of recording, busy and idle; then the notice.
    auto* area = new QWidget(this);
    auto* av = vbox(area, 12, {16, 16, 16, 16});
    add(av, new SignIn(m_state, m_updater, area));
    add(av, new Recording(
                m_state, m_updater, [this] { confirmDiscard(); }, area));
    add(av, new Busy(m_state, m_updater, area));
    add(av, new Idle(m_state, m_updater, area));
    add(av, new PanelSections::Notice(m_state, m_updater, area));
    root->addWidget(area);
    add(root, new Settings(
                  m_state, m_updater,
                  [this] {
                      if (openSetupCheck) openSetupCheck();
                  },
                  this));
    add(root, new Recent(m_state, m_updater, this));
    root->addWidget(new Divider(this));
    add(root, new Footer(
                  m_state, m_updater, [this] { quit(); }, this));
}

void Panel::refresh() {
    // Visible to the panel, not on screen: a state that changes while the panel is closed
    // moves the focus too, before the next opening shows it.
    QWidget* focused = focusWidget();
    const bool held =
        focused && focused != this && focused->isVisibleTo(this) && focused->isEnabled();
    if (m_focusDisplaced && focused && focused != this) m_focusDisplaced = false; // the user's pick
    for (PanelSections::Section* section : std::as_const(m_sections))
        section->refresh();
    fit();
    // Qt moves the focus of a control that goes away to the next one in the Tab order, which
    // after Start or Stop is a switch the next Space would flip: the state's main action
    // takes it instead, or the panel itself until there is one.
    if (held && (!focused->isVisibleTo(this) || !focused->isEnabled())) m_focusDisplaced = true;
    if (!m_focusDisplaced) return;
    if (QWidget* main = mainAction()) {
        main->setFocus(Qt::OtherFocusReason);
        m_focusDisplaced = false;
    } else {
        setFocus(Qt::OtherFocusReason);
    }
}

QWidget* Panel::mainAction() const {
    for (PanelSections::Section* section : m_sections) {
        QWidget* w = section->isVisibleTo(this) ? section->mainAction() : nullptr;
        if (w && w->isVisibleTo(this) && w->isEnabled()) return w;
    }
    return nullptr;
}

void Panel::fit() {
    fixToWidth(this, Style::grown(panelWidth));
}

void Panel::confirmDiscard() {
    // A drop-down would hold the pointer grab over the alert: let it go first.
    // The alert takes the focus, which closes the drop-down anyway.
    if (m_dropDown) hide();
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
    if (m_dropDown) hide();
    quitSequence(m_state, terminate);
}

QPoint Panel::placement(const QSize& size, const QRect& anchor, const QRect& area) {
    QPoint at;
    if (anchor.isValid() && !anchor.isEmpty()) {
        at = {anchor.center().x() - size.width() / 2, anchor.bottom() + 1 + 4};
        // An icon in a bottom panel: open upwards.
        if (at.y() + size.height() > area.y() + area.height())
            at.setY(anchor.top() - 4 - size.height());
    } else {
        at = {area.x() + area.width() - size.width(), area.y()};
    }
    at.setX(
        std::clamp(at.x(), area.x(), std::max(area.x(), area.x() + area.width() - size.width())));
    at.setY(
        std::clamp(at.y(), area.y(), std::max(area.y(), area.y() + area.height() - size.height())));
    return at;
}

void Panel::popup(const QRect& anchor) {
    WindowHints& hints = WindowHints::shared();
    m_managed = !hints.unmanagedTakesFocus();
    const Qt::WindowFlags flags =
        Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
        (m_managed ? Qt::Tool : Qt::Window | Qt::X11BypassWindowManagerHint);
    if (windowFlags() != flags) setWindowFlags(flags);
    m_dropDown = true;
    m_focused = false;
    // Polished before it is measured: the first show would polish it and change its height
    // after it was placed (off a bottom bar by the difference).
    ensurePolished();
    refresh();
    // On the screen clicked; the click also shows where a bar ends that no one reports.
    const std::optional<QPoint> at =
        anchor.isValid() ? std::optional<QPoint>(anchor.center()) : std::nullopt;
    m_anchor = anchor;
    const QScreen* screen = Placement::screenAt(at);
    m_area = screen ? Placement::workArea(screen, at) : QRect();
    if (m_area.isValid()) m_placedAt = placement(size(), m_anchor, m_area);
    move(m_placedAt);
    if (m_managed) {
        // The native window exists from here: named to the window manager before it maps.
        hints.keepOutOfTaskbar(winId());
        hints.place(windowHandle(), m_placedAt);
    }
    show();
    raise();
    hints.takeFocus(windowHandle());
}

void Panel::moveEvent(QMoveEvent*) {
    // A window manager that centres its floating windows on every resize moved it: back to
    // where it was put.
    if (m_managed && m_dropDown && isVisible() && pos() != m_placedAt)
        WindowHints::shared().place(windowHandle(), m_placedAt);
}

void Panel::resizeEvent(QResizeEvent*) {
    // Content that changed while open (a warning, Start to Recording) keeps the drop-down at
    // its icon: a bottom bar's panel grows upwards.
    if (!m_dropDown || !m_area.isValid()) return;
    const QPoint at = placement(size(), m_anchor, m_area);
    if (at == m_placedAt) return;
    m_placedAt = at;
    move(at);
    if (m_managed && isVisible()) WindowHints::shared().place(windowHandle(), at);
}

void Panel::showEvent(QShowEvent*) {
    // Before its start button: a disk with little room is said before the recording.
    m_state.checkRoom();
    refresh();
    // Opened with no control to come back to: the state's main action has the keyboard, so
    // Space does what the panel is open for.
    QWidget* focused = focusWidget();
    if (!focused || focused == this || !focused->isVisibleTo(this)) {
        if (QWidget* main = mainAction()) main->setFocus(Qt::OtherFocusReason);
    }
}
void Panel::hideEvent(QHideEvent*) {
    m_hiddenAt.start();
    m_focused = false;
}

void Panel::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() != QEvent::ActivationChange || !m_dropDown || !isVisible()) return;
    if (isActiveWindow())
        m_focused = true;
    else if (m_focused)
        hide();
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
    if (m_dropDown) {
        p.setPen(Style::tone(Style::paletteIsDark()).separator);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}
