#pragma once

#include "app/AppState.h"
#include "platform/Paths.h"
#include "service/Config.h"
#include "app/AppStateStage.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

// An application state wired to a reference service, with fake notifications, a fake secret
// store and a private settings file. The pending folder is the test environment's.
struct AppFixture {
    DefaultsScope defaults;
    SecretScope secrets;
    NotificationsScope notifications;
    PresenterScope presenter;
    ReferenceService service;
    std::unique_ptr<AppState> state;

    explicit AppFixture(const ReferenceService::Options& options = {}) : service(options) {
        pinLanguage(false);
        service.use(defaults.store);
        state = std::make_unique<AppState>();
    }

    void signIn() {
        const QString token = service.token();
        secrets.store.setItems({token.toUtf8()});
        AppStateStage::setToken(*state, token);
    }

    // Puts a file in the pending folder and a record in the stored pending list.
    Pending queue(const QString& name, std::optional<bool> stereo = std::nullopt,
                  QDateTime at = QDateTime::currentDateTimeUtc()) {
        const QString file = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".m4a";
        QFile f(Paths::pendingDir() + "/" + file);
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(4096, 'a'));
        const Pending record{file, name, at, stereo, newUploadKey()};
        QList<Pending> list =
            decodePending(defaults.store.value("pending")).value_or(QList<Pending>{});
        list.append(record);
        defaults.store.setValue("pending", encodePending(list));
        return record;
    }

    QList<Pending> pending() const {
        return decodePending(defaults.store.value("pending")).value_or(QList<Pending>{});
    }

    // Runs one upload pass to its end.
    void pass() { QCoro::waitFor(state->retryPending()); }
};
