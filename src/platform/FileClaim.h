#pragma once

#include <QString>

// An exclusive claim, between processes and within one, on the name of a lock file: an flock
// on the file, which the kernel drops when the holder dies, so a claim never outlives its
// process. Trying never waits. The holder removes the file when it lets go; a claimant that
// locked a file removed meanwhile tries again on the new one, so two holders never coexist.
//
// Any thread; one object belongs to one thread.
class FileClaim final {
  public:
    // Tries once to claim path (created 0600 when missing; a link is never followed).
    explicit FileClaim(const QString& path);
    ~FileClaim();
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    // False when another holder has it, or the file could not be made.
    bool held() const { return m_fd >= 0; }

  private:
    QString m_path;
    int m_fd = -1;
};
