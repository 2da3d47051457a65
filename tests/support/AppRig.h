#pragma once

#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "platform/Paths.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

// An application state over fakes of the platform services it touches: settings in a private
// file, secrets, notifications, presenter, desktop and login item, and on request the clock and
// a reference service. Each is installed for the life of the rig; the state is built last, over
// them, and goes first. The pending folder is the test environment's.
struct AppRig {
    enum Option : unsigned {
        // Installs `clock` in place of the wall clock.
        fakeTime = 1,
        // Starts a reference service and points the settings at it before the state reads them.
        served = 2,
        // The login item is on when the state first reads it.
        loginItem = 4,
    };

    FakeClock clock;
    DefaultsScope defaults;
    SecretScope secrets;
    NotificationsScope notifications;
    PresenterScope presenter;
    DesktopScope desktop;
    AutostartScope autostart;
    std::optional<ReferenceService> service;
    std::unique_ptr<AppState> state;

    explicit AppRig(unsigned options = 0, const ReferenceService::Options& serviceOptions = {}) {
        if (options & fakeTime) m_time.emplace(clock);
        autostart->enabled = options & loginItem;
        if (options & served) {
            service.emplace(serviceOptions);
            service->use(*defaults);
        }
        state = std::make_unique<AppState>();
    }
    ~AppRig() {
        state.reset(); // before the services it uses are uninstalled
    }
    AppRig(const AppRig&) = delete;
    AppRig& operator=(const AppRig&) = delete;

    // Signs in with a fresh device token of the reference service.
    void signIn() {
        const QString token = service->token();
        secrets->setItems({token.toUtf8()});
        AppStateStage::setToken(*state, token);
    }

    // Puts a file in the pending folder and a record in the stored pending list.
    Pending queue(const QString& name, std::optional<bool> stereo = std::nullopt,
                  QDateTime at = QDateTime::currentDateTimeUtc()) {
        const QString file = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".m4a";
        QFile f(Paths::pendingDir() + "/" + file);
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(4096, 'a'));
        const Pending record{file, name, at, stereo, newUploadKey()};
        QList<Pending> list = pending();
        list.append(record);
        defaults->setValue("pending", encodePending(list));
        return record;
    }

    QList<Pending> pending() const {
        return decodePending(defaults->value("pending")).value_or(QList<Pending>{});
    }

    // Runs one upload pass to its end.
    void pass() { QCoro::waitFor(state->retryPending()); }

  private:
    std::optional<Clock::Scope> m_time;
};
