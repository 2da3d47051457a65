// Linking this computer to an account through the browser, and signing out.
#include "app/AppState.h"
#include "app/Notifier.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "platform/Desktop.h"
#include "service/Api.h"
#include "service/Keychain.h"

#include <QPointer>
#include <QUrlQuery>

namespace {
const QString kEmail = QStringLiteral("email");

// Fire and forget: owns its copy of the token and touches no state.
QCoro::Task<> removeDevice(QString token) {
    // A failure is swallowed: signing out on this computer does not depend on the service's
    // answer.
    try {
        auto request = API::call(QStringLiteral("/api/devices/self"), QStringLiteral("DELETE"), token);
        co_await std::move(request);
    } catch (const std::exception&) {
    }
}
} // namespace

void AppState::handle(const QUrl& url) {
    if (url.scheme() != QLatin1String("tavelko-helper") || url.host() != QLatin1String("link"))
        return;
    // A link counts only while a sign-in is under way; at other times it is ignored.
    if (!m_linking)
        return;
    // Items in order, first "code" wins; "code=" is an empty but present value, "code" none.
    const QString query = url.query(QUrl::FullyEncoded);
    std::optional<QString> code;
    // The query is split while still percent-encoded, so an escaped separator stays inside its
    // value: "code=a%26b" is one item and gives "a&b".
    for (const QString& item : query.split(u'&')) {
        const qsizetype eq = item.indexOf(u'=');
        const QString name = QUrl::fromPercentEncoding((eq < 0 ? item : item.left(eq)).toUtf8());
        if (name != QLatin1String("code"))
            continue;
        if (eq >= 0) {
            QString value = item.mid(eq + 1);
            // Plus signs become spaces before percent-decoding, so that an escaped plus survives:
            // "a+b%2Bc" gives "a b+c".
            value.replace(u'+', u' ');
            code = QUrl::fromPercentEncoding(value.toUtf8());
        }
        // Ends the search even when the item had no "=": "code&code=x" yields no code at all.
        break;
    }
    if (!code)
        return;
    claimTask(*code);
}

QCoro::Task<> AppState::claimTask(QString code) {
    QPointer<AppState> self(this);
    QString name = Desktop::computerName();
    if (name.isEmpty())
        name = QStringLiteral("Mac");
    std::optional<QString> failure;
    QJsonObject reply;
    QJsonObject body;
    body.insert(QStringLiteral("code"), code);
    body.insert(QStringLiteral("name"), name);
    // A reply without a token string throws here too, so it ends in the same failure path as a
    // failed request.
    try {
        auto request = API::call(QStringLiteral("/api/devices/claim"), QStringLiteral("POST"),
                                 std::nullopt, body);
        reply = co_await std::move(request);
        if (!reply.value(QStringLiteral("token")).isString())
            throw APIError(0, tx("登录失败", "Sign-in failed"));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    // On failure the Keychain, token and email are left untouched; only the linking flag and the
    // message change.
    if (failure) {
        setLinking(false);
        setMessage(failure);
        co_return;
    }
    const QString token = reply.value(QStringLiteral("token")).toString();
    Keychain::set(token);
    setToken(token);
    const QJsonValue email = reply.value(QStringLiteral("email"));
    setEmail(email.isString() ? email.toString() : QString());
    Defaults::shared().setValue(kEmail, m_email);
    setLinking(false);
    setMessage(std::nullopt);
    // The welcome notification waits for the "onboarded" flag; an absent flag counts as false.
    if (Defaults::shared().boolValue(QStringLiteral("onboarded")).value_or(false))
        Notifier::post(tx("已登录 Tavelko", "Signed in to Tavelko"),
                       tx("开会时我会提醒你录音，录完自动出纪要。",
                          "I'll offer to record when a meeting starts. Notes come automatically."));
    // Comes last because the token must be in place before the waiting recordings are tried again.
    auto pass = retryPending();
    co_await std::move(pass);
}

void AppState::signOut() {
    // Must come before the token is cleared below, since the removal request is authorised with
    // it. The request runs on by itself with its own copy.
    if (m_token)
        removeDevice(*m_token);
    Keychain::remove();
    setToken(std::nullopt);
    setEmail(QString());
    Defaults::shared().remove(kEmail);
}

// Unlike signOut(), this sends no removal request and keeps the email, both in the state and in
// Defaults.
void AppState::signedOutByServer() {
    Keychain::remove();
    setToken(std::nullopt);
    setMessage(tx("这台 Mac 已经断开了，请重新登录。录音已经存在本机，登录后会自动上传。",
                  "This Mac was disconnected. Sign in again and your recording will upload "
                  "automatically."));
}
