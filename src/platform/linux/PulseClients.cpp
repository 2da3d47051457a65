#include "platform/linux/PulseClients.h"

#include <QHash>
#include <pulse/pulseaudio.h>

namespace {

struct ClientFacts {
    qint32 pid = -1;
    QString binary;
    QString appName;
    QString portalAppId;
};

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
    QList<RawStream> streams;
    QHash<quint32, ClientFacts> clients;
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
    bool ok = false;
    const qint32 pid = s.toInt(&ok);
    for (QChar c : s) {
        if (!c.isDigit())
            return -1;
    }
    return ok && pid > 0 ? pid : -1;
}

// Ends one request: eol > 0 is the end of its list, eol < 0 a failure.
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

void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (finished(q, eol) || !info)
        return;
    ClientFacts facts;
    // pipewire-pulse takes this one from the socket's credentials, so it is the host's pid
    // even for a sandboxed client, whose own application.process.id is the sandbox's.
    facts.pid = pidProp(info->proplist, "pipewire.sec.pid");
    if (facts.pid < 0)
        facts.pid = pidProp(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    facts.binary = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    facts.appName = prop(info->proplist, PA_PROP_APPLICATION_NAME);
    facts.portalAppId = prop(info->proplist, "pipewire.access.portal.app_id");
    q->clients.insert(info->index, facts);
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (finished(q, eol) || !info)
        return;
    q->monitorSources.insert(info->index, info->monitor_of_sink != PA_INVALID_INDEX);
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

QList<PulseClients::Stream> assemble(const Query& q) {
    QList<PulseClients::Stream> out;
    out.reserve(q.streams.size());
    for (const RawStream& raw : q.streams) {
        PulseClients::Stream s = raw.stream;
        s.monitor = q.monitorSources.value(raw.source, true);
        const auto client = q.clients.constFind(s.client);
        if (client != q.clients.cend()) {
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
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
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
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval deadline;
    pa_gettimeofday(&deadline);
    pa_timeval_add(&deadline, pa_usec_t(m_budget.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, onDeadline, &q);

    // A server that went away (or restarted) left the context failed: start over.
    if (!m_context || contextGone(m_context))
        connectLocked();

    std::optional<QList<Stream>> result;
    if (readyLocked(q.timedOut)) {
        pa_operation* ops[] = {
            pa_context_get_source_output_info_list(m_context, onSourceOutput, &q),
            pa_context_get_client_info_list(m_context, onClient, &q),
            pa_context_get_source_info_list(m_context, onSource, &q),
        };
        for (pa_operation* op : ops) {
            if (op)
                ++q.pending;
            else
                q.failed = true;
        }
        while (q.pending > 0 && !q.failed && !q.timedOut && !contextGone(m_context))
            pa_threaded_mainloop_wait(m_loop);
        for (pa_operation* op : ops) {
            if (!op)
                continue;
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (q.pending == 0 && !q.failed)
            result = assemble(q);
    }

    if (timer)
        api->time_free(timer);
    pa_threaded_mainloop_unlock(m_loop);
    return result;
}
