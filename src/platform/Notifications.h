#pragma once

#include "common/Installed.h"

#include <QObject>
#include <QString>
#include <memory>

// Desktop notifications. A notification has an identifier chosen by the application; posting
// again under the same identifier replaces it, and withdraw() removes it. A click on the
// notification itself reports its identifier through clicked(). A desktop without a
// notification service shows nothing and reports nothing. Main thread only.
class Notifications : public QObject, public InstalledService<Notifications> {
    Q_OBJECT
  public:
    virtual void post(const QString& identifier, const QString& title, const QString& body) = 0;
    virtual void withdraw(const QString& identifier) = 0;

    static std::unique_ptr<Notifications> createDefault();

  signals:
    void clicked(const QString& identifier);
};
