#pragma once

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QRect>

// The work area as sway reports it over its IPC socket ($SWAYSOCK, i3's protocol), for the X
// clients of a sway session: sway tells them nothing of its bars. The visible workspaces'
// rectangles are asked for once at construction and again whenever a workspace or output
// changes, all without waiting: the sockets answer on the event loop. Without $SWAYSOCK it
// does nothing. Main thread.
class SwayWorkArea final : public QObject {
    Q_OBJECT
  public:
    explicit SwayWorkArea(QObject* parent = nullptr);

    // The visible workspace inside screen (the screen's geometry), as last heard; an invalid
    // rectangle while nothing was heard or outside sway.
    QRect within(const QRect& screen) const;
    // The session is sway's: it names its socket.
    bool running() const { return m_running; }

  private:
    void ask();
    // Takes whole messages off buffer and calls handle(type, payload) for each; false when the
    // stream is no IPC stream (the caller drops the connection).
    template <typename Handle> static bool readMessages(QByteArray& buffer, Handle handle);
    void takeWorkspaces(const QByteArray& json);

    QLocalSocket m_query;
    QLocalSocket m_events;
    QByteArray m_queryBuffer;
    QByteArray m_eventBuffer;
    QList<QRect> m_visible;
    bool m_running = false;
};
