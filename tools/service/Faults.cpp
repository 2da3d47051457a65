/*
 * Turns JSON descriptions into faults and hands them out to matching requests. Parsing touches no
 * shared state; adding, clearing and taking share one list under one lock. The list keeps the
 * order of adding, so an older fault is used up before a newer one that matches the same request.
 */
#include "Faults.h"

#include <QJsonArray>
#include <QJsonDocument>

// On refusal it returns nothing and writes the reason to error, which must not be null.
std::optional<Faults::Fault> Faults::parse(const QJsonObject& o, QString* error) {
    Fault f;
    f.path = o.value("path").toString();
    if (!f.path.startsWith(u'/')) {
        *error = QStringLiteral("\"path\" must start with \"/\"");
        return std::nullopt;
    }
    // Upper-cased because take compares methods exactly.
    f.method = o.value("method").toString().toUpper();
    f.status = o.value("status").toInt(0);
    if (f.status != 0 && (f.status < 100 || f.status > 599)) {
        *error = QStringLiteral("\"status\" must be an HTTP status");
        return std::nullopt;
    }
    // When both are given, "body" wins over "detail".
    if (o.contains("body")) {
        // A text is sent as it is; an object or array as its compact JSON.
        const QJsonValue body = o.value("body");
        if (body.isObject())
            f.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        else if (body.isArray())
            f.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
        else
            f.body = body.toString().toUtf8();
    } else if (o.contains("detail"))
        f.body = QJsonDocument(QJsonObject{{"detail", o.value("detail")}})
                     .toJson(QJsonDocument::Compact);
    f.count = o.value("count").toInt(1);
    // Out-of-range delays are clamped, not refused: 700000 becomes 600000, ten minutes.
    f.delayMs = qBound(0, o.value("delay_ms").toInt(0), 600'000);
    f.drop = o.value("drop").toBool(false);
    f.location = o.value("location").toString().toUtf8();
    f.afterStore = o.value("after_store").toBool(false);
    f.trickleMs = qBound(0, o.value("trickle_ms").toInt(0), 60'000);
    // A line break would end the header and let the rest be read as further headers.
    if (f.location.contains('\r') || f.location.contains('\n')) {
        *error = QStringLiteral("\"location\" must be one line");
        return std::nullopt;
    }
    // A body, location or trickle only shapes a forced answer, so none of them is enough alone.
    if (f.status == 0 && f.delayMs == 0 && !f.drop) {
        *error = QStringLiteral("a fault needs \"status\", \"delay_ms\" or \"drop\"");
        return std::nullopt;
    }
    return f;
}

void Faults::add(const Fault& fault) {
    std::lock_guard lock(m_lock);
    // A count of 0 would never be used up, since take removes a fault only when its count drops
    // from 1 to 0.
    if (fault.count != 0) m_faults.append(fault);
}

void Faults::clear() {
    std::lock_guard lock(m_lock);
    m_faults.clear();
}

// A path of /jobs* matches both /jobs and /jobs/7. A fault with count 2 serves two requests and is
// then removed; a negative count is never lowered.
std::optional<Faults::Fault> Faults::take(const QString& method, const QString& path) {
    std::lock_guard lock(m_lock);
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        Fault& f = m_faults[i];
        const bool pathMatches =
            f.path.endsWith(u'*') ? path.startsWith(f.path.chopped(1)) : path == f.path;
        if (!pathMatches || (!f.method.isEmpty() && f.method != method)) continue;
        // Copied first, because f refers into the list and removeAt would leave it dangling.
        const Fault used = f;
        if (f.count > 0 && --f.count == 0) m_faults.removeAt(i);
        return used;
    }
    return std::nullopt;
}
