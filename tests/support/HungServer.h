/*
 * Keeps a unix socket listening at a given path for the object's lifetime without calling accept,
 * so clients connect and then wait.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A unix socket that accepts connections (the kernel completes them) and never answers: a
// sound server that hangs.
class HungServer final {
  public:
    explicit HungServer(const QString& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        // Copies at most 107 of the 108 bytes Linux gives sun_path, so the zeroed last byte still
        // ends the string.
        std::memcpy(addr.sun_path, p.constData(),
                    std::min<size_t>(p.size(), sizeof(addr.sun_path) - 1));
        // Stops at the first failure; bind needs a path that does not exist yet.
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(m_fd, 16) == 0;
    }
    ~HungServer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor twice.
    HungServer(const HungServer&) = delete;
    HungServer& operator=(const HungServer&) = delete;
    bool ok() const { return m_ok; }

  private:
    int m_fd = -1;
    bool m_ok = false;
};
