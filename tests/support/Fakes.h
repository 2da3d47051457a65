#pragma once

#include "app/Presenter.h"
#include "common/Clock.h"
#include "common/Language.h"
#include "platform/Autostart.h"
#include "platform/Defaults.h"
#include "platform/Desktop.h"
#include "platform/SecretStore.h"
#include "platform/SingleInstance.h"
#include "platform/WindowHints.h"
#include "platform/linux/JsonFileDefaults.h"
#include "support/InstalledFake.h"

#include <QCoroTimer>
#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

// Time that moves only when a test says so; sleep() advances it at once.
class FakeClock final : public Clock {
  public:
    QDateTime t = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);
    int sleeps = 0;

    QDateTime now() const override { return t; }
    // Advances at once, then yields one turn of the event loop, as a real wait would.
    QCoro::Task<> sleep(std::chrono::milliseconds d) override {
        ++sleeps;
        t = t.addMSecs(d.count());
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    void advance(double seconds) { t = t.addMSecs(qint64(seconds * 1000)); }
};

using ClockScope = InstalledFake<Clock, FakeClock>;

namespace detail {
// Constructed before the store that lives in it.
struct ScratchFolder {
    QTemporaryDir folder;
};
} // namespace detail

// Settings in a fresh temporary file, installed for the life of the object.
struct DefaultsScope : private detail::ScratchFolder, InstalledFake<Defaults, JsonFileDefaults> {
    DefaultsScope() : InstalledFake(folder.filePath(QStringLiteral("defaults.json"))) {}
};

// Keychain calls reach the store on a worker thread; tests read it with items().
class FakeSecretStore final : public SecretStore {
  public:
    explicit FakeSecretStore(QList<QByteArray> initial = {}) : m_items(std::move(initial)) {}
    std::optional<QByteArray> read() override {
        QMutexLocker lock(&m_mutex);
        return m_items.isEmpty() ? std::nullopt : std::optional(m_items.first());
    }
    void write(const QByteArray& secret) override {
        QMutexLocker lock(&m_mutex);
        m_items.append(secret);
    }
    void clear() override {
        QMutexLocker lock(&m_mutex);
        m_items.clear();
    }
    QList<QByteArray> items() const {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }
    void setItems(QList<QByteArray> items) {
        QMutexLocker lock(&m_mutex);
        m_items = std::move(items);
    }

  private:
    mutable QMutex m_mutex;
    QList<QByteArray> m_items;
};

using SecretScope = InstalledFake<SecretStore, FakeSecretStore>;

class FakeAutostart final : public Autostart {
  public:
    bool enabled = false;
    std::optional<QString> failure;
    // Every change asked for, failed or not.
    QList<bool> calls;
    bool isEnabled() const override { return enabled; }
    std::optional<QString> setEnabled(bool on) override {
        calls << on;
        if (failure) return failure;
        enabled = on;
        return std::nullopt;
    }
};

// Records the pages the application opens instead of starting a browser.
class FakeDesktop final : public Desktop {
  public:
    QList<QUrl> opened;
    QList<SoundSide> soundSettings;
    QString name = QStringLiteral("Test Computer");
    std::optional<bool> dark;
    bool soundSettingsInstalled = true;
    void openUrl(const QUrl& url) override { opened << url; }
    void openSoundSettings(SoundSide side) override { soundSettings << side; }
    bool hasSoundSettings() const override { return soundSettingsInstalled; }
    QString computerName() const override { return name; }
    std::optional<bool> prefersDark() const override { return dark; }
    // The desktop changing its appearance setting.
    void setPrefersDark(std::optional<bool> value) {
        if (value == dark) return;
        dark = value;
        emit prefersDarkChanged();
    }
};

// Records the window-system requests instead of making them.
class FakeWindowHints final : public WindowHints {
  public:
    bool compositor = true;
    void keepOutOfTaskbar(WId window) override { outOfTaskbar.append(window); }
    QList<WId> outOfTaskbar;
    bool unmanagedTakesFocus() const override { return true; }
    void takeFocus(QWindow* window) override { focused.append(window ? window->winId() : 0); }
    QList<WId> focused;
    void place(QWindow*, QPoint) override {}
    bool compositorPresent() const override { return compositor; }
    bool hidesLater = false;
    bool fullScreenHidesLaterWindows() const override { return hidesLater; }
    // The work area per screen and the place the user works in, as a session would tell them.
    QHash<QRect, QRect> workAreas;
    std::optional<QRect> focusedAt;
    QRect workArea(const QRect& screen) const override { return workAreas.value(screen); }
    std::optional<QRect> focusedArea() const override { return focusedAt; }
    // The tokens windows were brought forward with, in order.
    QList<QByteArray> activations;
    void activate(QWindow*, const QByteArray& token) override { activations << token; }
};

using AutostartScope = InstalledFake<Autostart, FakeAutostart>;
using DesktopScope = InstalledFake<Desktop, FakeDesktop>;

// A single-instance channel inside one thread: an exchange reaches the listener at its address
// at once, and its answer is whatever the listener sent while handling the message. The
// switches stand for what only another process or user could arrange.
class FakeSingleInstance final : public SingleInstance {
  public:
    QString address = QStringLiteral("fake-instance");
    bool heldElsewhere = false;         // another process holds every lock
    bool otherUser = false;             // listeners run as another user
    std::optional<QString> listenError; // listen() fails with it
    QList<QByteArray> delivered;        // what reached a listener, one entry per exchange

    QString defaultAddress() const override { return address; }
    std::unique_ptr<InstanceLock> tryLock(const QString& at) override {
        if (heldElsewhere || m_locked.contains(at)) return nullptr;
        m_locked.insert(at);
        return std::make_unique<Lock>(this, at);
    }
    std::unique_ptr<InstanceListener> listen(const QString& at, QString* error) override {
        if (listenError) {
            if (error) *error = *listenError;
            return nullptr;
        }
        auto listener = std::make_unique<InstanceListener>();
        m_listeners.insert(at, listener.get());
        return listener;
    }
    Exchange exchange(const QString& at, const QByteArray& message, int) override {
        InstanceListener* listener = m_listeners.value(at);
        if (!listener) return {Exchange::Status::NoListener, {}, QStringLiteral("nobody listens")};
        if (otherUser) return {Exchange::Status::OtherUser, {}, {}};
        delivered.append(message);
        auto* peer = new Peer(listener);
        emit listener->peerConnected(peer);
        peer->incoming = message;
        emit peer->readyRead();
        const qsizetype end = peer->outgoing.indexOf('\n');
        if (end < 0) return {Exchange::Status::NoAnswer, {}, {}};
        return {Exchange::Status::Answered, peer->outgoing.left(end), {}};
    }

  private:
    struct Lock final : InstanceLock {
        Lock(FakeSingleInstance* owner, QString at) : owner(owner), at(std::move(at)) {}
        ~Lock() override { owner->m_locked.remove(at); }
        FakeSingleInstance* owner;
        QString at;
    };
    class Peer final : public InstancePeer {
      public:
        using InstancePeer::InstancePeer;
        QByteArray incoming, outgoing;
        QByteArray readAll() override { return std::exchange(incoming, {}); }
        void send(const QByteArray& bytes) override { outgoing += bytes; }
        void hangUp() override { deleteLater(); }
    };
    QSet<QString> m_locked;
    QHash<QString, QPointer<InstanceListener>> m_listeners;
};

class FixedLanguage final : public Language {
  public:
    bool isChinese = false;
    bool chinese() const override { return isChinese; }
};

// Pins the user's language for the tests that follow; nullopt returns to the environment's.
inline void pinLanguage(std::optional<bool> chinese) {
    static FixedLanguage fixed;
    static std::optional<Language::Scope> pinned;
    if (!chinese) {
        pinned.reset();
        return;
    }
    fixed.isChinese = *chinese;
    if (!pinned) pinned.emplace(fixed);
}

// Views that need a real X server (placement, focus, the tray) run on the test environment's
// Xvfb when it offers one; call before the application object exists.
inline void useTestX11Display() {
    const QByteArray display = qgetenv("TAVELKO_X11_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
}

// True inside scripts/testenv (private PulseAudio, D-Bus, keyring, notification server).
inline bool inTestenv() {
    return qEnvironmentVariable("TAVELKO_TESTENV") == QLatin1String("1");
}
#define REQUIRE_TESTENV()                                                                          \
    do {                                                                                           \
        if (!inTestenv()) QSKIP("needs scripts/testenv");                                          \
    } while (false)

// Programs built beside the tests.
inline QString binPath(const char* name) {
    return QStringLiteral(TAVELKO_BIN_DIR "/") + QLatin1String(name);
}

#include "app/Presenter.h"
#include "platform/Notifications.h"

// Records notifications instead of showing them.
class FakeNotifications final : public Notifications {
  public:
    struct Posted {
        QString identifier, title, body;
    };
    QList<Posted> posted;
    QStringList withdrawn;
    void post(const QString& identifier, const QString& title, const QString& body) override {
        posted.append({identifier, title, body});
    }
    void withdraw(const QString& identifier) override { withdrawn.append(identifier); }
    void click(const QString& identifier) { emit clicked(identifier); }
};

using NotificationsScope = InstalledFake<Notifications, FakeNotifications>;

// Remembers what the application asked the user interface to show.
class FakePresenter final : public Presenter {
  public:
    std::optional<Card> shownCard;
    int onboardingShown = 0;
    std::optional<OnboardingStep> onboardingStep;
    void showCard(const Card& card) override { shownCard = card; }
    void hideCard() override { shownCard.reset(); }
    void showOnboarding(OnboardingStep step) override {
        ++onboardingShown;
        onboardingStep = step;
    }
    // The kind of card shown: "none", "ask" or "ending".
    QString card() const {
        if (!shownCard) return QStringLiteral("none");
        return std::holds_alternative<AskCard>(*shownCard) ? QStringLiteral("ask")
                                                           : QStringLiteral("ending");
    }
};

// A presenter of its own, so one test's cards never leak into the next.
using PresenterScope = InstalledFake<Presenter, FakePresenter>;
