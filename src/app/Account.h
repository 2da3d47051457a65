#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

class StatusLines;
class Announcer;

// The link between this computer and the user's account: the device token (kept in the
// keychain), the account's e-mail and the browser sign-in in progress. Main thread.
class Account final : public QObject {
    Q_OBJECT
  public:
    Account(StatusLines& status, Announcer& announcer, QObject* parent = nullptr);

    const std::optional<QString>& token() const { return m_token; }
    const QString& email() const { return m_email; }
    bool linking() const { return m_linking; }

    // Reads the stored token off the main thread; until it is back, there is none.
    QCoro::Task<> load();
    // The "tavelko-helper" callback of the browser sign-in, as the text the system gave.
    void handle(const QString& url);
    // The one-time code of a "tavelko-helper://link?code=..." callback text, or nothing when the
    // text is no such callback. Pure; any thread.
    static std::optional<QString> callbackCode(const QString& url);
    // Sets linking; the panel's sign-in button then opens the link page.
    void setLinking(bool linking);
    void signOut();
    void signedOutByServer();

    // For tests: a token as if linked.
    void setToken(std::optional<QString> token);
    void setEmail(QString email);

  signals:
    void changed();
    // A sign-in through the browser has just completed.
    void signedIn();

  private:
    QCoro::Task<> claim(QString code);

    StatusLines& m_status;
    Announcer& m_announcer;
    std::optional<QString> m_token;
    QString m_email;
    bool m_linking = false;
};
