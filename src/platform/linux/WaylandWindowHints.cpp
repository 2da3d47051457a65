#include "platform/linux/WaylandWindowHints.h"

#include <QGuiApplication>

void WaylandWindowHints::activate(QWindow* window, const QByteArray& token) {
    if (!window) return;
    window->raise();
    // The compositor honours an activation request that carries a token; Qt's Wayland backend
    // takes it from the environment when asked to activate.
    if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token);
    window->requestActivate();
}

void WaylandWindowHints::takeFocus(QWindow* window) {
    if (window && !m_sway.running()) window->requestActivate();
}

void WaylandWindowHints::onTrayBackgroundChanged(QObject* context, std::function<void()> changed) {
    QObject::connect(&m_sway, &SwaySession::barChanged, context, std::move(changed));
}
