#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <mutex>
#include <optional>

// Faults the tests switch on through the admin endpoint: the next `count` requests to a path
// (optionally of one method) are delayed, answered with a chosen status and body, or have
// their connection dropped. Thread-safe.
class Faults final {
  public:
    struct Fault {
        QString method;      // empty: any method
        QString path;        // exact, or a prefix when it ends with "*"
        int status = 0;      // 0: no forced answer
        QByteArray body;     // the forced answer's body
        int count = 1;       // requests it applies to; negative: until cleared
        int delayMs = 0;     // before anything else
        bool drop = false;   // close the connection without an answer
        QByteArray location; // sent as "Location" with the forced answer (a redirect)
        int trickleMs = 0;   // the forced answer's body one byte at a time, this far apart
        // An upload only: the delay, drop or status apply once the upload has been stored and
        // its job made, in place of the answer (a reply that is late, lost, or an error).
        bool afterStore = false;
    };

    // Reads {"path", "method", "status", "detail" | "body", "count", "delay_ms", "drop",
    // "location", "after_store", "trickle_ms"}:
    // "detail" (any JSON value) is sent as {"detail": value}; "body" (text) is sent as it is.
    static std::optional<Fault> parse(const QJsonObject& o, QString* error);

    void add(const Fault& fault);
    void clear();
    // The first fault that applies to the request, counted as used.
    std::optional<Fault> take(const QString& method, const QString& path);

  private:
    std::mutex m_lock;
    QList<Fault> m_faults;
};
