#include "ui/Onboarding.h"

#include "app/AppState.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"
#include "ui/Accessible.h"
#include "ui/Brand.h"
#include "ui/Check.h"
#include "ui/Layout.h"
#include "ui/OnboardingSteps.h"
#include "ui/PillButton.h"
#include "update/Bundle.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

// Which step the onboarding shows, for a look from outside (QT_LOGGING_RULES
// "tavelko.onboarding.debug=true"): the desktop sign-in test follows it.
Q_LOGGING_CATEGORY(lcOnboarding, "tavelko.onboarding", QtWarningMsg)

namespace OnboardingSteps {

// The step indicator: a 6 × 6 dot per step; the current one is a capsule 16 wide in the brand
// colour, so it reads by its shape too. A screen reader hears "Step 2 of 3".
class Dots final : public QWidget {
  public:
    explicit Dots(QWidget* parent) : QWidget(parent) {
        setFixedHeight(6 + 16);
        Accessible::setRole(this, QAccessible::StaticText);
    }
    void setCurrent(OnboardingStep current) {
        m_current = current;
        const int n = current == OnboardingStep::welcome ? 1
                      : current == OnboardingStep::check ? 2
                                                         : 3;
        setAccessibleName(
            tx(QStringLiteral("第 %1 步，共 3 步"), QStringLiteral("Step %1 of 3")).arg(n));
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor other = Style::secondary();
        other.setAlphaF(other.alphaF() * 0.5f);
        constexpr int dot = 6, current = 16, gap = 6;
        int x = (width() - (2 * dot + current + 2 * gap)) / 2;
        for (OnboardingStep step :
             {OnboardingStep::welcome, OnboardingStep::check, OnboardingStep::done}) {
            const int w = step == m_current ? current : dot;
            p.setBrush(step == m_current ? brand() : other);
            p.drawRoundedRect(QRectF(x, 0, w, dot), dot / 2.0, dot / 2.0);
            x += w + gap;
        }
    }

  private:
    OnboardingStep m_current = OnboardingStep::welcome;
};

} // namespace OnboardingSteps

// ---- OnboardingView ----

OnboardingView::OnboardingView(AppState& state, Step step, std::function<void()> onFinish,
                               QWidget* parent)
    : QWidget(parent), m_state(state), m_step(step), m_onFinish(std::move(onFinish)) {
    setObjectName(QStringLiteral("onboarding"));
    Accessible::install();
    auto* root = vbox(this, 0);
    m_contentBox = vbox(nullptr, 6, {36, 40, 36, 14});
    root->addLayout(m_contentBox, 1);
    m_dots = new OnboardingSteps::Dots(this);
    m_dots->setObjectName(QStringLiteral("dots"));
    root->addWidget(m_dots);
    setStep(step);
}

void OnboardingView::setStep(Step step) {
    using namespace OnboardingSteps;
    m_step = step;
    qCDebug(lcOnboarding, "step %s",
            step == Step::welcome ? "welcome"
            : step == Step::check ? "check"
                                  : "done");
    QWidget* content = nullptr;
    switch (step) {
    case Step::welcome:
        content = new Welcome(
            m_state, [this] { setStep(Step::check); }, this);
        break;
    case Step::check:
        content = new Check([this] { setStep(Step::done); }, this);
        break;
    case Step::done:
        content = new Done(
            m_state, [this] { m_onFinish(); }, this);
        break;
    }
    // Possibly inside one of the old step's own handlers: it is deleted on a later turn.
    replaceContent(m_contentBox, m_content, content);
    m_content->show();
    m_dots->setCurrent(step);
    fit();
    // The button that was clicked has gone with its step: the new step's main action takes the
    // focus, never a switch.
    focusMainAction(m_content);
}

void OnboardingView::fit() {
    const int width = Style::grown(viewWidth);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                     : layout()->totalSizeHint().height();
    const int height = std::max(viewHeight, needed);
    if (size() != QSize(width, height)) setFixedSize(width, height);
    if (QWidget* w = window(); w != this && w->size() != size()) w->setFixedSize(size());
}

bool OnboardingView::event(QEvent* e) {
    const bool handled = QWidget::event(e);
    // A step that changes its own content (the check's results, a sign-in) may need more room.
    if (e->type() == QEvent::LayoutRequest && m_content && !m_fitting) {
        m_fitting = true;
        fit();
        m_fitting = false;
    }
    return handled;
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
}

// ---- Onboarding ----

Onboarding::Onboarding()
    : m_window([] {
          auto* window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint |
                                                  Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
          window->setObjectName(QStringLiteral("onboardingWindow"));
          // Before anything makes its accessible interface, which keeps the role it was made with.
          Accessible::setRole(window, QAccessible::Dialog);
          // The window shows no title; a screen reader still hears whose it is.
          window->setAccessibleName(QStringLiteral("Tavelko"));
          vbox(window, 0);
          auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
          QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);
          return window;
      }) {}

Onboarding::~Onboarding() = default;

bool Onboarding::installedProperly() {
    // A package is installed properly by definition: the system put it where it belongs.
    const RunningBundle& running = RunningBundle::shared();
    return running.fromPackage() || Bundle::installedProperly(running.path());
}

void Onboarding::show(OnboardingStep step) {
    QPointer<Onboarding> self(this);
    auto onFinish = [self] {
        if (self) self->finish();
    };
    const bool made = m_window.setContent(new OnboardingView(AppState::shared(), step, onFinish));
    QWidget* window = m_window.window();
    // Closing only hides: the window is reused by the next show.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(QString());
    window->setFixedSize(view()->size());
    if (made) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            window->move(area.center() - window->rect().center());
        }
    }
    view()->show();
    window->show();
    window->raise();
    window->activateWindow();
}

void Onboarding::finish() {
    Defaults::shared().setValue(Keys::onboarded, true);
    if (window()) window()->close();
}
