#pragma once

#include "common/Installed.h"
#include "update/Update.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

class QTimer;

// Knows whether a newer build has been published and installs it in place of the running
// bundle. One shared instance lives for the whole process; tests install their own.
//
// Threading: main thread. Checks and the download suspend on Qt's network thread; unpacking,
// checking signatures and copying run on a pool thread. changed() follows every change of
// available, installing and error.
class Updater final : public QObject, public InstalledService<Updater> {
    Q_OBJECT
  public:
    explicit Updater(QObject* parent = nullptr);
    ~Updater() override;

    static std::unique_ptr<Updater> createDefault() { return std::make_unique<Updater>(); }

    // A check at once, then one every six hours on a timer the updater owns.
    void start();
    // How many times start() was called.
    int starts() const { return m_starts; }

    // Reads the manifest at Config::server() + "/download/linux.json" and sets available from
    // it; a failed check changes nothing. Overlapping checks: the last to finish wins.
    QCoro::Task<> check();

    // The newer build the last successful check found.
    const std::optional<Update>& available() const { return m_available; }
    // The available build's notes cut to what the panel shows (UpdateManifest::elideNotes),
    // computed once when available changes, so drawing never walks notes of any length.
    const QString& notesPreview() const { return m_notesPreview; }
    // Set by a check; the snapshot mode shows a sample release with it.
    void setAvailable(std::optional<Update> update);
    bool installing() const { return m_installing; }
    // The available build comes with the system's software updates (a package install with
    // Tavelko's software source): there is nothing for the user to do here. Decided when
    // available changes.
    bool arrivesWithSystem() const { return m_arrivesWithSystem; }
    // The installer's last message for the user.
    const std::optional<QString>& error() const { return m_error; }
    // Shows the given state without a check or an installation: for the snapshot pictures
    // and the view tests only.
    void stage(std::optional<Update> available, bool installing, std::optional<QString> error);

    // With a newer build available and no installation running: when the running bundle can
    // replace itself (its folder writable, the bundle in an Applications folder) downloads,
    // verifies and hands over to the relaunch script, which swaps it in after the application
    // has quit; otherwise opens the download in the browser and says so in error. A package
    // install never replaces itself: it opens the release's package in the browser, or does
    // nothing where the build arrives with the system's software updates.
    void install();

  signals:
    void changed();

  private:
    QCoro::Task<> installTask(QString app, QUrl url, qint64 build);
    // The download as a file in the temporary folder; throws on a transport or file error and
    // on a status other than 200.
    QCoro::Task<QString> download(QUrl url);
    void relaunch(const QString& app, const QString& replacement);
    void fail(const QString& message);

    void setAvailableQuietly(std::optional<Update> update);

    std::optional<Update> m_available;
    bool m_arrivesWithSystem = false;
    QString m_notesPreview;
    bool m_installing = false;
    std::optional<QString> m_error;
    QTimer* m_timer = nullptr; // owned as a child
    int m_starts = 0;
};
