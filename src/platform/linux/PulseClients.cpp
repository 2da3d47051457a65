#include "platform/linux/PulseClients.h"

#include <QSet>
#include <pulse/pulseaudio.h>

// The callbacks below run on the loop thread with the loop's lock held.
struct PulseClientsAccess {
    static QHash<quint32, PulseClients::Client>& clients(PulseClients* p) { return p->m_clients; }
    static bool& subscribed(PulseClients* p) { return p->m_subscribed; }
};

namespace {

struct RawStream {
    PulseClients::Stream stream;
    quint32 source = PA_INVALID_INDEX;
    qint32 pid = -1;
    QString binary;
    QString appName;
};

// One round of requests. Filled in by callbacks on the loop thread, read by the caller; the
// loop's lock guards it. Lives on the caller's stack: every request still running when the
// caller gives up is cancelled under the lock before it returns, so no callback outlives it.
struct Query {
    pa_threaded_mainloop* loop = nullptr;
    PulseClients* owner = nullptr;
    QList<RawStream> streams;
    QHash<quint32, bool> monitorSources;
    int pending = 0;
    bool failed = false;
    bool timedOut = false;
};

void wake(Query* q) { pa_threaded_mainloop_signal(q->loop, 0); }

// Texts another process chose: one line, bounded.
QString clean(const char* value) {
    if (!value)
        return {};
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
    if (s.isEmpty())
        return -1;
    for (QChar c : s) {
        if (!c.isDigit())
            return -1;
    }
    bool ok = false;
    const qint32 pid = s.toInt(&ok);
    return ok && pid > 0 ? pid : -1;
}

// Ends one request of a listing: eol > 0 is the end of its list, eol < 0 a failure.
bool finished(Query* q, int eol) {
    if (eol == 0)
        return false;
    if (eol < 0)
        q->failed = true;
    --q->pending;
    wake(q);
    return true;
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (finished(q, eol) || !info)
        return;
    RawStream raw;
    raw.stream.index = info->index;
    raw.stream.client = info->client;
    raw.stream.corked = info->corked != 0;
    raw.source = info->source;
    raw.pid = pidProp(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    raw.binary = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    raw.appName = prop(info->proplist, PA_PROP_APPLICATION_NAME);
    q->streams.append(std::move(raw));
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (finished(q, eol) || !info)
        return;
    q->monitorSources.insert(info->index, info->monitor_of_sink != PA_INVALID_INDEX);
}

// One client's facts, straight into the owner's table, so that an event about this client
// that arrives later (in the server's order) drops them again. A client that has gone in the
// meantime answers with an error: it is simply not in the table.
void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (eol != 0) {
        --q->pending;
        wake(q);
        return;
    }
    if (!info)
        return;
    PulseClients::Client c;
    // pipewire-pulse takes this one from the socket's credentials, so it is the host's pid
    // even for a sandboxed client, whose own application.process.id is the sandbox's.
    c.pid = pidProp(info->proplist, "pipewire.sec.pid");
    if (c.pid < 0)
        c.pid = pidProp(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    c.binary = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    c.appName = prop(info->proplist, PA_PROP_APPLICATION_NAME);
    c.portalAppId = prop(info->proplist, "pipewire.access.portal.app_id");
    PulseClientsAccess::clients(q->owner).insert(info->index, c);
}

void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* owner) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_CLIENT)
        PulseClientsAccess::clients(static_cast<PulseClients*>(owner)).remove(index);
}

void onSubscribed(pa_context*, int success, void* owner) {
    PulseClientsAccess::subscribed(static_cast<PulseClients*>(owner)) = success != 0;
}

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    q->timedOut = true;
    wake(q);
}

void onState(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

bool contextGone(pa_context* c) {
    const pa_context_state_t s = pa_context_get_state(c);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

void issue(Query& q, QList<pa_operation*>& ops, pa_operation* op) {
    if (op) {
        ops.append(op);
        ++q.pending;
    } else {
        q.failed = true;
    }
}

// Waits (lock held) until every request of q has answered, or the listing cannot go on;
// cancels what is still running.
bool collect(pa_threaded_mainloop* loop, pa_context* context, Query& q,
             QList<pa_operation*>& ops) {
    while (q.pending > 0 && !q.failed && !q.timedOut && !contextGone(context))
        pa_threaded_mainloop_wait(loop);
    for (pa_operation* op : std::as_const(ops)) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    ops.clear();
    return q.pending == 0 && !q.failed;
}

QList<PulseClients::Stream> assemble(const Query& q,
                                     const QHash<quint32, PulseClients::Client>& clients) {
    QList<PulseClients::Stream> out;
    out.reserve(q.streams.size());
    for (const RawStream& raw : q.streams) {
        PulseClients::Stream s = raw.stream;
        s.monitor = q.monitorSources.value(raw.source, true);
        const auto client = clients.constFind(s.client);
        if (client != clients.cend()) {
            s.pid = client->pid;
            s.binary = client->binary;
            s.appName = client->appName;
            s.portalAppId = client->portalAppId;
        }
        if (s.pid < 0)
            s.pid = raw.pid;
        if (s.binary.isEmpty())
            s.binary = raw.binary;
        // The stream's own name is what the client called this capture.
        if (!raw.appName.isEmpty())
            s.appName = raw.appName;
        out.append(std::move(s));
    }
    return out;
}

} // namespace

PulseClients::PulseClients(QByteArray server, std::chrono::milliseconds budget)
    : m_server(std::move(server)), m_budget(budget) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return;
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
        return;
    }
    // Connecting starts now so that the first listing rarely has to wait for it.
    pa_threaded_mainloop_lock(m_loop);
    connectLocked();
    pa_threaded_mainloop_unlock(m_loop);
}

PulseClients::~PulseClients() {
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    dropContextLocked();
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void PulseClients::dropContextLocked() {
    m_clients.clear();
    m_subscribed = false;
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

void PulseClients::connectLocked() {
    dropContextLocked();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tavelko");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Tavelko",
                                             props);
    pa_proplist_free(props);
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, onState, m_loop);
    pa_context_set_subscribe_callback(m_context, onEvent, this);
    // Never start a sound server just to look at it; a failed connect leaves the context in
    // the failed state, and the next listing tries again.
    pa_context_connect(m_context, m_server.isEmpty() ? nullptr : m_server.constData(),
                       PA_CONTEXT_NOAUTOSPAWN, nullptr);
}

bool PulseClients::readyLocked(const bool& timedOut) {
    for (;;) {
        if (!m_context)
            return false;
        switch (pa_context_get_state(m_context)) {
        case PA_CONTEXT_READY:
            return true;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            return false;
        default:
            break;
        }
        if (timedOut)
            return false;
        pa_threaded_mainloop_wait(m_loop);
    }
}

std::optional<QList<PulseClients::Stream>> PulseClients::captureStreams() {
    if (!m_loop)
        return std::nullopt;
    pa_threaded_mainloop_lock(m_loop);

    Query q;
    q.loop = m_loop;
    q.owner = this;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval deadline;
    pa_gettimeofday(&deadline);
    pa_timeval_add(&deadline, pa_usec_t(m_budget.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, onDeadline, &q);

    // A server that went away (or restarted) left the context failed: start over.
    if (!m_context || contextGone(m_context))
        connectLocked();

    std::optional<QList<Stream>> result;
    QList<pa_operation*> ops;
    if (readyLocked(q.timedOut)) {
        if (!m_subscribed) {
            // Answered before the requests below, so the table is trusted from this listing on.
            if (pa_operation* op = pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_CLIENT,
                                                        onSubscribed, this))
                pa_operation_unref(op);
        }
        issue(q, ops, pa_context_get_source_output_info_list(m_context, onSourceOutput, &q));
        issue(q, ops, pa_context_get_source_info_list(m_context, onSource, &q));
        bool ok = collect(m_loop, m_context, q, ops);

        if (ok) {
            // Keep the facts of the clients that still capture; ask for the new ones.
            QSet<quint32> referenced;
            for (const RawStream& raw : std::as_const(q.streams)) {
                if (raw.stream.client != PA_INVALID_INDEX)
                    referenced.insert(raw.stream.client);
            }
            if (!m_subscribed)
                m_clients.clear();
            for (auto it = m_clients.begin(); it != m_clients.end();)
                it = referenced.contains(it.key()) ? std::next(it) : m_clients.erase(it);
            for (quint32 client : std::as_const(referenced)) {
                if (!m_clients.contains(client))
                    issue(q, ops, pa_context_get_client_info(m_context, client, onClient, &q));
            }
            ok = collect(m_loop, m_context, q, ops);
        }
        if (ok)
            result = assemble(q, m_clients);
    }

    if (timer)
        api->time_free(timer);
    pa_threaded_mainloop_unlock(m_loop);
    return result;
}
