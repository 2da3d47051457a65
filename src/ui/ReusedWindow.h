#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

// A top-level window made by make() on first use and kept until this object goes, showing one
// content widget at a time. make returns a parentless window with a layout. Main thread.
class ReusedWindow final {
  public:
    explicit ReusedWindow(std::function<QWidget*()> make) : m_make(std::move(make)) {}
    ~ReusedWindow() { delete m_window; }
    ReusedWindow(const ReusedWindow&) = delete;
    ReusedWindow& operator=(const ReusedWindow&) = delete;

    // Makes the window when there is none yet, then puts content (owned from now on) in place
    // of the one shown. Returns whether the window was made by this call.
    bool setContent(QWidget* content);
    QWidget* window() const { return m_window; }
    QWidget* content() const { return m_content; }

  private:
    std::function<QWidget*()> m_make;
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_content;
};
