#pragma once

#include "app/Presenter.h"
#include "ui/PillButton.h"
#include "ui/ReusedWindow.h"
#include "ui/Style.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class Onboarding;
class QHBoxLayout;
class TextBlock;

// The buttons of a card: callout font, medium weight, padding 14 × 5, corner radius 7; the
// primary one filled with the brand colour.
class FloatButton final : public PillButton {
    Q_OBJECT
  public:
    FloatButton(const QString& text, bool primary, QWidget* parent = nullptr);
};

// A card: the application icon, a title of at most two lines, a detail that always shows in
// full, a row of buttons and an optional close button, on a rounded translucent background.
// 342 wide (more for large text), as tall as its content; a screen reader meets it as a
// notification named by its title. Its actions run on a later turn of the event loop, so an
// action that hides or replaces the card never deletes it under its own click handler.
class FloatCard : public QWidget {
    Q_OBJECT
  public:
    static constexpr int cardWidth = 342;

    FloatCard(const QString& title, const QString& detail, std::function<void()> onClose = nullptr,
              QWidget* parent = nullptr);

    FloatButton* addButton(const QString& text, bool primary, std::function<void()> action);
    void setTitle(const QString& title);
    // announce: a screen reader is told of the new detail (a countdown: now and then).
    void setDetail(const QString& detail, bool announce = true);
    const QString& title() const;
    const QString& detail() const;
    QList<FloatButton*> buttons() const { return m_buttons; }
    QAbstractButton* closeButton() const { return m_close; }

    // Colours of the scheme, fixed until the next call.
    void setScheme(bool dark);
    bool isDark() const { return m_tone.dark; }
    // Fixes the card's size to its width and the height its content needs there.
    void fit();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Style::Tone m_tone = Style::tone(false);
    TextBlock* m_title;
    TextBlock* m_detail;
    QHBoxLayout* m_row;
    QAbstractButton* m_close = nullptr;
    QList<FloatButton*> m_buttons;
};

// The offer card for a meeting that has just been detected.
class AskFloat final : public FloatCard {
    Q_OBJECT
  public:
    // warning: said after the offer (little room on the disk).
    AskFloat(const QString& name, std::function<void()> onRecord, std::function<void()> onSkip,
             const std::optional<QString>& warning = std::nullopt, QWidget* parent = nullptr);
};

// The countdown card after the recorded meeting has ended: redrawn every second from the
// shared clock; the stop itself is the application state's.
class EndingFloat final : public FloatCard {
    Q_OBJECT
  public:
    EndingFloat(const QString& name, QDateTime deadline, std::function<void()> onStop,
                std::function<void()> onKeep, QWidget* parent = nullptr);
    // Redraws from the clock's time; the one-second schedule calls it.
    void tick();
    // Whole seconds left: rounded to the nearest, halves away from zero; below 1 counts as 0.
    static qint64 remaining(const QDateTime& deadline, const QDateTime& now);

  protected:
    void showEvent(QShowEvent*) override;

  private:
    QDateTime m_deadline;
    QTimer m_timer;
};

// The one window that shows a card: frameless, always on top, on every workspace, out of
// taskbars and pagers, translucent, never taking the focus; made by the first show and reused.
// Where translucency shows, the card has a soft shadow around it inside the window. Main
// thread.
class Floating final : public QObject {
    Q_OBJECT
  public:
    static constexpr int marginRight = 16;
    static constexpr int marginTop = 12;
    // The translucent margin around the card that holds its shadow.
    static constexpr int shadow = 12;

    Floating();
    ~Floating() override;

    // Shows card (owned from now on) in place of any card shown, with the scheme of this
    // moment, at the top-right corner of the work area of the screen the user works on
    // (Placement).
    void show(QWidget* card);
    // The tray host reported a click on our item there: where its bar ends, for sessions that
    // report no work area.
    void noteTrayPoint(QPoint at) { m_trayPoint = at; }
    // Hides the window; nothing happens before the first show.
    void hide();

    QWidget* window() const { return m_window.window(); }
    QWidget* card() const { return m_window.content(); }
    bool isShown() const;
    // Where the card's top-left corner goes for a card of this width in a work area (the
    // window's is further up and left by its shadow margin).
    static QPoint corner(const QRect& area, int cardWidth);

    // The stand-in kept mapped where a full-screen window would hide a card mapped later
    // (WindowHints::fullScreenHidesLaterWindows); none elsewhere.
    QWidget* keeper() const { return m_keeper.get(); }

  private:
    ReusedWindow m_window;
    std::optional<QPoint> m_trayPoint;
    std::unique_ptr<QWidget> m_keeper;
};

// The presenter that shows the application's cards in Floating and the onboarding window.
class CardPresenter final : public Presenter {
  public:
    CardPresenter(Floating& floating, Onboarding& onboarding)
        : m_floating(floating), m_onboarding(onboarding) {}
    void showCard(const Card& card) override;
    void hideCard() override;
    // The onboarding window on step.
    void showOnboarding(OnboardingStep step) override;

  private:
    Floating& m_floating;
    Onboarding& m_onboarding;
};
