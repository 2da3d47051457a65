#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

// Keeps one application per user. The first instance listens on a user-only local socket in
// $XDG_RUNTIME_DIR; a later process hands its "tavelko-helper:" URLs to it, in order, and exits.
// Main thread.
class UrlHandoff final : public QObject {
    Q_OBJECT
public:
    explicit UrlHandoff(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~UrlHandoff() override;

    // Tries to give urls (possibly none) to a running instance; true when one took them.
    bool sendToRunning(const QList<QUrl>& urls, int timeoutMs = 2000) const;
    // Becomes the running instance; received URLs go to onUrl, in the order sent. A message
    // without URLs (the application started again) goes to onActivate.
    bool listen();
    std::function<void(const QUrl&)> onUrl;
    std::function<void()> onActivate;

    static QString defaultSocketPath();
    // The callback URLs among the command-line arguments, in order.
    static QList<QUrl> urlsIn(const QStringList& arguments);

private:
    QString m_path;
    std::unique_ptr<QLocalServer> m_server;
};
