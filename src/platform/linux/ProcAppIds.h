#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <optional>
#include <unordered_map>

// Application ids of processes, read from a /proc tree (injectable, so tests can lay out a
// fake one). The id of a process is, first that is known:
//   1. its Flatpak id: the portal's app id the sound server reports for the client, or
//      [Application] name in /proc/PID/root/.flatpak-info;
//   2. its Snap name from /proc/PID/cgroup (through the alias table, so the Zoom snap is Zoom);
//   3. the alias table's id for its binary (what the client reports, /proc/PID/exe, or
//      /proc/PID/comm);
//   4. the id of the nearest ancestor (/proc/PID/stat) that has one of the above: helpers
//      with a binary of their own fold into their application;
//   5. its binary name; empty when nothing at all is known.
// The client's self-chosen application name is never used: Electron clients all call
// themselves "Chromium".
//
// Only processes of the effective user are read; another user's process (or a pid from a
// sandbox's own pid namespace that lands on one) is not looked into.
//
// Threading: one thread at a time. Results of /proc reads are remembered until clear(), so
// that one listing reads each ancestor once; callers clear at the start of every listing or
// lookup.
class ProcAppIds final {
  public:
    // What the sound server says of a client process.
    struct Hints {
        QString binary;
        QString portalAppId;
    };

    explicit ProcAppIds(QString procRoot = QStringLiteral("/proc"));

    QString appIdOf(qint32 pid, const Hints& hints = {});
    // The id of a program itself, without ancestor folding: its Flatpak or Snap id, the
    // alias of its binary, or the binary name.
    QString ownAppIdOf(qint32 pid);
    // The user's processes whose id is exactly appId, in /proc order.
    QList<qint32> pidsWithAppId(const QString& appId);
    // Whether pid is a process of the effective user.
    bool isUsers(qint32 pid);
    void clear() { m_facts.clear(); }

    // The reverse-DNS id of a well-known binary or Snap name (case-insensitive), else empty.
    static QString alias(const QString& binary);
    // The Snap name in the text of a /proc/PID/cgroup file, else empty.
    static QString snapName(const QString& cgroup);
    // [Application] name in the text of a .flatpak-info file, else empty.
    static QString flatpakName(const QString& info);

  private:
    // What /proc says of one process, read in parts as the derivation needs them.
    enum Part { Ids = 1, Binary = 2, Parent = 4, All = 7 };
    struct Facts {
        int loaded = 0;
        bool users = false;
        qint32 ppid = 0;
        QString flatpak;
        QString snap;        // through the alias table
        QString binaryAlias; // of /proc/PID/exe, or /proc/PID/comm when exe is unreadable
        QString binary;
    };
    // The entry of pid with at least the parts in want read (one open of its folder).
    Facts& facts(qint32 pid, int want);
    int openDir(qint32 pid) const;
    static QString known(const Facts& f, const Hints& hints);

    QString m_root;
    // Node-based: references stay valid while entries are added.
    std::unordered_map<qint32, Facts> m_facts;
};
