// Linking this computer to an account through the browser, and signing out.
#include "app/Account.h"

#include "app/Announcer.h"
#include "app/StatusLines.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"
#include "platform/Desktop.h"
#include "service/Api.h"
#include "service/Keychain.h"

#include <QPointer>

namespace {
// Fire and forget: owns its copy of the token and touches no state.
QCoro::Task<> removeDevice(QString token) {
    try {
        auto request =
            API::call(QStringLiteral("/api/devices/self"), QStringLiteral("DELETE"), token);
        co_await std::move(request);
    } catch (const std::exception&) {
    }
}
} // namespace

Account::Account(StatusLines& status, Announcer& announcer, QObject* parent)
    : QObject(parent), m_status(status), m_announcer(announcer),
      m_email(Defaults::shared().stringValue(Keys::email).value_or(QString())) {}

QCoro::Task<> Account::load() {
    QPointer<Account> self(this);
    auto reading = Keychain::get();
    std::optional<QString> token = co_await std::move(reading);
    if (!self) co_return;
    // A sign-in that finished meanwhile holds the newer token.
    if (!m_token) setToken(std::move(token));
}

void Account::setToken(std::optional<QString> token) {
    if (token == m_token) return;
    m_token = std::move(token);
    emit changed();
}

void Account::setEmail(QString email) {
    if (email == m_email) return;
    m_email = std::move(email);
    emit changed();
}

void Account::setLinking(bool linking) {
    if (linking == m_linking) return;
    m_linking = linking;
    emit changed();
}

namespace {
// The host of a URL's text as written (Qt lower-cases it, and the scheme, when parsing): the
// authority after "scheme://", without user info and port.
QStringView writtenHost(QStringView text) {
    const qsizetype start = text.indexOf(u"://");
    if (start < 0) return {};
    QStringView authority = text.mid(start + 3);
    for (const char16_t end : {u'/', u'?', u'#'}) {
        if (const qsizetype at = authority.indexOf(end); at >= 0) authority = authority.left(at);
    }
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0)
        authority = authority.mid(at + 1);
    if (const qsizetype at = authority.lastIndexOf(u':'); at >= 0) authority = authority.left(at);
    return authority;
}
} // namespace

std::optional<QString> Account::callbackCode(const QString& text) {
    // Scheme and host compare exactly, case included, against the text as it came.
    const QUrl url(text);
    if (!url.isValid() || url.scheme() != QLatin1String("tavelko-helper") ||
        !text.startsWith(QLatin1String("tavelko-helper:")) || url.host() != QLatin1String("link") ||
        writtenHost(text) != QLatin1String("link"))
        return std::nullopt;
    // Items in order, first "code" wins; "code=" is an empty but present value, "code" none.
    // Values are percent-decoded only: a "+" stays a "+", as in any URL query.
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString& item : query.split(u'&')) {
        const qsizetype eq = item.indexOf(u'=');
        const QString name = QUrl::fromPercentEncoding((eq < 0 ? item : item.left(eq)).toUtf8());
        if (name != QLatin1String("code")) continue;
        if (eq < 0) return std::nullopt;
        return QUrl::fromPercentEncoding(item.mid(eq + 1).toUtf8());
    }
    return std::nullopt;
}

void Account::handle(const QString& text) {
    if (!m_linking) return;
    if (const std::optional<QString> code = callbackCode(text)) claim(*code);
}

QCoro::Task<> Account::claim(QString code) {
    QPointer<Account> self(this);
    QString name = Desktop::shared().computerName();
    if (name.isEmpty()) name = QStringLiteral("Linux");
    std::optional<QString> failure;
    QJsonObject reply;
    QJsonObject body;
    body.insert(QStringLiteral("code"), code);
    body.insert(QStringLiteral("name"), name);
    try {
        auto request = API::call(QStringLiteral("/api/devices/claim"), QStringLiteral("POST"),
                                 std::nullopt, body);
        reply = co_await std::move(request);
        if (!reply.value(QStringLiteral("token")).isString())
            throw APIError(0, tx("登录失败", "Sign-in failed"));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    if (failure) {
        setLinking(false);
        m_status.setMessage(failure);
        co_return;
    }
    const QString token = reply.value(QStringLiteral("token")).toString();
    Keychain::set(token);
    setToken(token);
    const QJsonValue email = reply.value(QStringLiteral("email"));
    setEmail(email.isString() ? email.toString() : QString());
    Defaults::shared().setValue(Keys::email, m_email);
    setLinking(false);
    m_status.setMessage(std::nullopt);
    if (Defaults::shared().boolValue(Keys::onboarded).value_or(false))
        m_announcer.post(
            tx("已登录 Tavelko", "Signed in to Tavelko"),
            tx("开会时我会提醒你录音，录完自动出纪要。",
               "I'll offer to record when a meeting starts. Notes come automatically."));
    emit signedIn();
}

void Account::signOut() {
    if (m_token) removeDevice(*m_token);
    Keychain::remove();
    setToken(std::nullopt);
    setEmail(QString());
    Defaults::shared().remove(Keys::email);
}

void Account::signedOutByServer() {
    Keychain::remove();
    setToken(std::nullopt);
    m_status.setMessage(tx("这台电脑已经断开了，请重新登录。录音已经存在本机，登录后会自动上传。",
                           "This computer was disconnected. Sign in again and your recording will "
                           "upload automatically."));
}
