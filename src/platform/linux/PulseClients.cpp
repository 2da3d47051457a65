/*
 * Mirrors a sound server's source outputs, sources and clients in three hashes, and joins them on
 * request into a list of capture streams. libpulse's callbacks reach the hashes through
 * PulseClientsAccess, which stores an answer, drops a removed entry or asks again for a changed
 * one. captureStreams() connects, requests the full lists if the copy is missing or broken, then
 * sleeps until its ping and the counted requests are answered. m_inFlight ties the two sides
 * together: each counted request has to be matched by one refreshed(), or the listing waits until
 * its deadline. m_broken makes the next listing start from empty hashes.
 */
#include "platform/linux/PulseClients.h"

#include "platform/linux/PulseContext.h"

#include <QSet>
#include <algorithm>
#include <pulse/pulseaudio.h>

// The copy of the server's objects, for the callbacks below. They run on the loop thread with
// the loop's lock held.
struct PulseClientsAccess {
    PulseClients* p;

    // Ends one counted request and wakes captureStreams(), which checks its whole condition again
    // after each wake.
    void refreshed() {
        --p->m_inFlight;
        p->m_pulse->signal();
    }
    void broken() { p->m_broken = true; }

    void store(const pa_source_output_info* info);
    void store(const pa_source_info* info) {
        p->m_monitorSources.insert(info->index, info->monitor_of_sink != PA_INVALID_INDEX);
    }
    void store(const pa_client_info* info);
    void event(pa_subscription_event_type_t type, uint32_t index);
    // Without events the copy would go stale unnoticed, so a refused subscription spoils it just
    // as a failed list does.
    void subscribed(bool success) {
        if (!success) p->m_broken = true;
    }
};

namespace {

// Texts another process chose: one line, bounded.
QString clean(const char* value) {
    if (!value) return {};
    // The cut at 256 UTF-16 units comes before the trim, so the result can be shorter but not
    // longer.
    QString s = QString::fromUtf8(value).left(256);
    for (QChar& c : s) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return s.trimmed();
}

QString prop(const pa_proplist* p, const char* key) {
    return p ? clean(pa_proplist_gets(p, key)) : QString();
}

// A positive decimal process id, else -1.
qint32 pidProp(const pa_proplist* p, const char* key) {
    const QString s = prop(p, key);
    if (s.isEmpty()) return -1;
    // Rejects signs and inner spaces, which toInt() could let through: "+12" gives -1. "0" and a
    // number too large for 32 bits pass here and become -1 below.
    for (QChar c : s) {
        if (!c.isDigit()) return -1;
    }
    bool ok = false;
    const qint32 pid = s.toInt(&ok);
    return ok && pid > 0 ? pid : -1;
}

// The answer to a full list: one call per object, then one with eol > 0 (or < 0: failed).
template <typename Info> void onList(pa_context*, const Info* info, int eol, void* owner) {
    PulseClientsAccess a{static_cast<PulseClients*>(owner)};
    if (eol < 0) a.broken();
    // A failed list is counted down as well; otherwise the listing would sit out its whole budget
    // waiting for it.
    if (eol != 0)
        a.refreshed();
    else if (info)
        a.store(info);
}

// The answer about one object an event named; an error means it has gone since.
template <typename Info> void onOne(pa_context*, const Info* info, int eol, void* owner) {
    PulseClientsAccess a{static_cast<PulseClients*>(owner)};
    // Unlike in onList, an error here leaves m_broken alone: an object that vanished between its
    // event and this answer is no reason to take all the lists again.
    if (eol != 0)
        a.refreshed();
    else if (info)
        a.store(info);
}

void onSubscribed(pa_context*, int success, void* owner) {
    PulseClientsAccess{static_cast<PulseClients*>(owner)}.subscribed(success != 0);
}

struct Ping {
    PulseContext* pulse = nullptr;
    bool answered = false;
};

// Only the arrival of the answer matters, so the server info is not read.
void onPing(pa_context*, const pa_server_info*, void* userdata) {
    auto* ping = static_cast<Ping*>(userdata);
    ping->answered = true;
    ping->pulse->signal();
}

} // namespace

void PulseClientsAccess::store(const pa_source_output_info* info) {
    PulseClients::Output o;
    o.client = info->client;
    o.source = info->source;
    o.corked = info->corked != 0;
    o.pid = pidProp(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    o.binary = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    o.appName = prop(info->proplist, PA_PROP_APPLICATION_NAME);
    // Inserting under an index already present replaces the entry, so new and changed objects take
    // the same path.
    p->m_outputs.insert(info->index, o);
}

void PulseClientsAccess::store(const pa_client_info* info) {
    // Which of the two pids the client is decided with the whole list (captureStreams).
    p->m_clients.insert(info->index, PulseClients::Client::from(info->proplist));
}

PulseClients::Client PulseClients::Client::from(const pa_proplist* proplist) {
    Client c;
    c.secPid = pidProp(proplist, "pipewire.sec.pid");
    c.pid = pidProp(proplist, PA_PROP_APPLICATION_PROCESS_ID);
    c.binary = prop(proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    c.appName = prop(proplist, PA_PROP_APPLICATION_NAME);
    c.portalAppId = prop(proplist, "pipewire.access.portal.app_id");
    return c;
}

// Example: a "pipewire" client with both pids 900 puts 900 in the set. Another client with secPid
// 900 and pid 42 then gets 42 from hostPid(), while one with secPid 4321 and pid 2 keeps 4321.
QSet<qint32> PulseClients::Client::serverPids(const QHash<quint32, Client>& clients) {
    QSet<qint32> pids;
    for (const Client& c : clients) {
        if (c.secPid > 0 && c.secPid == c.pid &&
            (c.binary == QLatin1String("pipewire") || c.binary == QLatin1String("pipewire-pulse")))
            pids.insert(c.secPid);
    }
    return pids;
}

void PulseClientsAccess::event(pa_subscription_event_type_t type, uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_context* c = p->m_pulse->context();
    pa_operation* op = nullptr;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed)
            p->m_outputs.remove(index);
        else
            op = pa_context_get_source_output_info(c, index, onOne<pa_source_output_info>, p);
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed)
            p->m_monitorSources.remove(index);
        else
            op = pa_context_get_source_info_by_index(c, index, onOne<pa_source_info>, p);
        break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed)
            p->m_clients.remove(index);
        else
            op = pa_context_get_client_info(c, index, onOne<pa_client_info>, p);
        break;
    default:
        return;
    }
    // Removals are complete at this point; their null op must not be taken for a failed request.
    if (removed) return;
    if (!op) {
        p->m_broken = true;
        return;
    }
    // Counting after the request was issued is in time: the answer is dispatched by this same loop
    // thread, after this callback has returned. Dropping the reference below does not cancel the
    // request.
    ++p->m_inFlight;
    pa_operation_unref(op);
}

PulseClients::PulseClients(QByteArray server, std::chrono::milliseconds budget)
    : m_budget(budget), m_pulse(std::make_unique<PulseContext>(
                            PulseContext::Options{std::move(server), {}, "tavelko-detect"})) {
    m_pulse->onEvent = [this](pa_subscription_event_type_t type, uint32_t index) {
        PulseClientsAccess{this}.event(type, index);
    };
    // Connecting starts now so that the first listing rarely has to wait for it.
    PulseContext::Lock lock(*m_pulse);
    m_pulse->connectAsync();
}

PulseClients::~PulseClients() {
    // Members are destroyed in reverse order, the hashes before m_pulse. Disconnecting first,
    // under the lock, keeps the loop thread from calling back into hashes that are already gone.
    PulseContext::Lock lock(*m_pulse);
    m_pulse->disconnect();
}

void PulseClients::clearLocked() {
    m_outputs.clear();
    m_monitorSources.clear();
    m_clients.clear();
    // Zero is right because disconnecting cancelled the old connection's requests: their callbacks
    // will not come to count down.
    m_inFlight = 0;
    m_synced = false;
    m_broken = false;
}

std::optional<QList<PulseClients::Stream>> PulseClients::captureStreams() {
    if (!m_pulse->valid()) return std::nullopt;
    PulseContext::Lock lock(*m_pulse);
    // One deadline covers connecting and waiting together: with a budget of 250 ms, a connect that
    // takes 200 leaves 50 for the answers.
    const PulseContext::Deadline deadline = PulseContext::deadlineIn(m_budget);

    // A server that went away (or restarted) left the connection failed: connect() starts
    // over, and the copy of the old server's objects goes.
    const int failed = m_pulse->connect(deadline);
    // Done before the failure check, so a reconnect that fails still discards the previous
    // connection's objects.
    if (m_copyOf != m_pulse->generation()) {
        clearLocked();
        m_copyOf = m_pulse->generation();
    }
    if (failed) return std::nullopt;
    pa_context* context = m_pulse->context();

    // m_inFlight is not reset here: on the same connection, requests from before are still going
    // to be answered and counted down.
    if (!m_synced || m_broken) {
        m_outputs.clear();
        m_monitorSources.clear();
        m_clients.clear();
        m_broken = false;
        m_synced = true;
        // Events are on before the lists are asked for, so no change falls between them.
        const auto mask =
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                   PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_CLIENT);
        pa_operation* ops[] = {
            pa_context_subscribe(context, mask, onSubscribed, this),
            pa_context_get_source_output_info_list(context, onList, this),
            pa_context_get_source_info_list(context, onList, this),
            pa_context_get_client_info_list(context, onList, this),
        };
        for (qsizetype i = 0; i < qsizetype(std::size(ops)); ++i) {
            if (!ops[i]) {
                m_broken = true;
                continue;
            }
            // Entry 0 is the subscription, whose callback does not call refreshed(); counting it
            // would leave m_inFlight above zero for good.
            if (i > 0) ++m_inFlight;
            pa_operation_unref(ops[i]);
        }
    }
    // Answered after everything the server did before it, including the events it sent.
    Ping ping{m_pulse.get(), false};
    pa_operation* op = pa_context_get_server_info(context, onPing, &ping);
    if (!op) return std::nullopt;
    // The ping's answer alone is not enough: events handled before it may have sent requests of
    // their own, which are answered later and are counted in m_inFlight.
    while ((!ping.answered || m_inFlight > 0) && m_pulse->ready() && m_pulse->wait(deadline)) {
    }
    // ping lives on this stack frame, so a request still running has to be cancelled before
    // returning, or a late onPing would write to a dead frame. The lock is held, so it cannot run
    // in between.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ping.answered || m_inFlight > 0 || m_broken || !m_pulse->ready()) return std::nullopt;

    const QSet<qint32> serverPids = Client::serverPids(m_clients);
    QList<quint32> order = m_outputs.keys();
    // QHash keys come in no particular order; sorting by index makes it stable, for example 7, 3,
    // 5 becomes 3, 5, 7.
    std::sort(order.begin(), order.end());
    QList<Stream> streams;
    streams.reserve(order.size());
    for (quint32 index : std::as_const(order)) {
        const Output& o = m_outputs[index];
        Stream s;
        s.index = index;
        s.client = o.client;
        s.corked = o.corked;
        // A source missing from the copy counts as a monitor, which covers streams attached to no
        // source.
        s.monitor = m_monitorSources.value(o.source, true);
        const auto client = m_clients.constFind(o.client);
        if (client != m_clients.cend()) {
            s.pid = client->hostPid(serverPids);
            s.binary = client->binary;
            s.appName = client->appName;
            s.portalAppId = client->portalAppId;
        }
        // The stream's own properties fill in what the client lacks, and are all there is when no
        // client entry was found.
        if (s.pid < 0) s.pid = o.pid;
        if (s.binary.isEmpty()) s.binary = o.binary;
        // The stream's own name is what the client called this capture.
        if (!o.appName.isEmpty()) s.appName = o.appName;
        streams.append(std::move(s));
    }
    return streams;
}
