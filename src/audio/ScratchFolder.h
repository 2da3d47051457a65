#pragma once

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

// The claim of one recording on its scratch folder, and the description it leaves there for
// recovery after a crash.
//
// A recorder holds the claim for its whole life: an exclusive flock on "lock" inside the folder,
// which the kernel releases when the process ends however it ends. A folder whose lock can be
// taken therefore belongs to no running recording, in this process or any other, and may be
// recovered. The folder appears under its "tavelko-" name only once its lock is held and its
// description written (it is prepared under a hidden name and renamed), so a scan never sees a
// live folder unlocked.
//
// "recording.json" describes the recording: "at" (start, seconds since 2001-01-01 UTC), the
// meeting "name" once known, and "queuedAs", the pending file name a recovery chose before it
// moved the mixed file, so that a recovery interrupted after the move does not queue it twice.
// Written atomically (a new file renamed over the old).
//
// Threading: any thread; one claim object is used by one thread at a time.
class ScratchFolder final {
  public:
    static constexpr const char* prefix = "tavelko-";

    struct Description {
        QDateTime at;
        std::optional<QString> name;
        std::optional<QString> queuedAs;
    };

    // Creates folder (mode 0700) holding its lock and a description with startedAt. A failure
    // leaves no claim (held() is false); the recorder's own start then reports the folder.
    ScratchFolder(const QString& folder, const QDateTime& startedAt);
    // Releases the lock; the folder and its files stay.
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool held() const { return m_fd >= 0; }

    // The claim of a folder no recording holds, or nullptr while one does (or the folder is
    // gone). Creates the lock file of a folder that has none.
    static std::unique_ptr<ScratchFolder> claimOrphan(const QString& folder);

    static std::optional<Description> read(const QString& folder);
    // Replaces the description; false when it could not be written.
    static bool write(const QString& folder, const Description& description);
    // Adds or changes the meeting name of a recording in progress.
    static void setName(const QString& folder, const std::optional<QString>& name);

  private:
    ScratchFolder() = default;
    int m_fd = -1;
};
