#pragma once

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QStringList>
#include <optional>

// What an X client of a sway session learns and asks over sway's IPC socket ($SWAYSOCK, i3's
// protocol), for what sway does not tell or take over X: the work area below its bars, the
// background of the bar (swaybar draws tray icons as they come, a symbolic grey ones too), and
// the place of a managed floating window (sway centres those when they map and on every resize).
// The visible workspaces' rectangles are asked for once at construction and again whenever a
// workspace or output changes; all of it without waiting: the sockets answer on the event loop.
// Without $SWAYSOCK it does nothing. Main thread.
class SwaySession final : public QObject {
    Q_OBJECT
  public:
    explicit SwaySession(QObject* parent = nullptr);

    // The visible workspace inside screen (the screen's geometry), as last heard; an invalid
    // rectangle while nothing was heard or outside sway.
    QRect within(const QRect& screen) const;
    // The workspace that holds the focus, as last heard; nullopt while nothing was heard.
    std::optional<QRect> focusedWorkspace() const { return m_focused; }
    // The session is sway's: it names its socket.
    bool running() const { return m_running; }
    // The background of the first bar, as last heard; invalid while nothing was heard.
    QColor barBackground() const;
    // Moves the X window (managed, floating) to at in the layout's coordinates: now, in case it
    // is mapped, and again each time sway reports it mapped.
    void place(quint32 window, QPoint at);

  signals:
    // barBackground() changed.
    void barChanged();

  private:
    void ask();
    void move(quint32 window, QPoint at);
    void takeEvent(quint32 type, const QByteArray& payload);
    // Takes whole messages off buffer and calls handle(type, payload) for each; false when the
    // stream is no IPC stream (the caller drops the connection).
    template <typename Handle> static bool readMessages(QByteArray& buffer, Handle handle);
    void takeWorkspaces(const QByteArray& json);
    // A bar's configuration, or the list of the bars' ids (each then asked for).
    void takeBars(const QByteArray& json);

    QLocalSocket m_query;
    QLocalSocket m_events;
    QByteArray m_queryBuffer;
    QByteArray m_eventBuffer;
    QList<QRect> m_visible;
    std::optional<QRect> m_focused;
    QHash<quint32, QPoint> m_places;
    QStringList m_barIds;          // in sway's order
    QHash<QString, QColor> m_bars; // background by bar id
    bool m_running = false;
};
