/*
 * Creates the window on first need and hands each new content widget to replaceContent.
 */
#include "ui/ReusedWindow.h"

#include "ui/Layout.h"

#include <QLayout>

bool ReusedWindow::setContent(QWidget* content) {
    const bool made = !m_window;
    if (made) m_window = m_make();
    content->setParent(m_window);
    replaceContent(m_window->layout(), m_content, content);
    return made;
}
