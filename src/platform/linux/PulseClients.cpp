#include "platform/linux/PulseClients.h"

#include <algorithm>
#include <pulse/pulseaudio.h>

// The copy of the server's objects, for the callbacks below. They run on the loop thread with
// the loop's lock held.
struct PulseClientsAccess {
    PulseClients* p;

    void refreshed() {
        --p->m_inFlight;
        pa_threaded_mainloop_signal(p->m_loop, 0);
    }
    void broken() { p->m_broken = true; }

    void store(const pa_source_output_info* info);
    void store(const pa_source_info* info) {
        p->m_monitorSources.insert(info->index, info->monitor_of_sink != PA_INVALID_INDEX);
    }
    void store(const pa_client_info* info);
    void event(pa_subscription_event_type_t type, uint32_t index);
    void subscribed(bool success) {
        if (!success)
            p->m_broken = true;
    }
};

namespace {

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

// The answer to a full list: one call per object, then one with eol > 0 (or < 0: failed).
template <typename Info>
void onList(pa_context*, const Info* info, int eol, void* owner) {
    PulseClientsAccess a{static_cast<PulseClients*>(owner)};
    if (eol < 0)
        a.broken();
    if (eol != 0)
        a.refreshed();
    else if (info)
        a.store(info);
}

// The answer about one object an event named; an error means it has gone since.
template <typename Info>
void onOne(pa_context*, const Info* info, int eol, void* owner) {
    PulseClientsAccess a{static_cast<PulseClients*>(owner)};
    if (eol != 0)
        a.refreshed();
    else if (info)
        a.store(info);
}

void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* owner) {
    PulseClientsAccess{static_cast<PulseClients*>(owner)}.event(type, index);
}

void onSubscribed(pa_context*, int success, void* owner) {
    PulseClientsAccess{static_cast<PulseClients*>(owner)}.subscribed(success != 0);
}

struct Ping {
    pa_threaded_mainloop* loop = nullptr;
    bool answered = false;
    bool timedOut = false;
};

void onPing(pa_context*, const pa_server_info*, void* userdata) {
    auto* ping = static_cast<Ping*>(userdata);
    ping->answered = true;
    pa_threaded_mainloop_signal(ping->loop, 0);
}

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* ping = static_cast<Ping*>(userdata);
    ping->timedOut = true;
    pa_threaded_mainloop_signal(ping->loop, 0);
}

void onState(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

bool contextGone(pa_context* c) {
    const pa_context_state_t s = pa_context_get_state(c);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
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
    p->m_outputs.insert(info->index, o);
}

void PulseClientsAccess::store(const pa_client_info* info) {
    PulseClients::Client c;
    // pipewire-pulse takes this one from the socket's credentials, so it is the host's pid
    // even for a sandboxed client, whose own application.process.id is the sandbox's.
    c.pid = pidProp(info->proplist, "pipewire.sec.pid");
    if (c.pid < 0)
        c.pid = pidProp(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    c.binary = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    c.appName = prop(info->proplist, PA_PROP_APPLICATION_NAME);
    c.portalAppId = prop(info->proplist, "pipewire.access.portal.app_id");
    p->m_clients.insert(info->index, c);
}

void PulseClientsAccess::event(pa_subscription_event_type_t type, uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_context* c = p->m_context;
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
    if (removed)
        return;
    if (!op) {
        p->m_broken = true;
        return;
    }
    ++p->m_inFlight;
    pa_operation_unref(op);
}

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
    m_outputs.clear();
    m_monitorSources.clear();
    m_clients.clear();
    m_inFlight = 0;
    m_synced = false;
    m_broken = false;
    if (!m_context)
        return;
    // Disconnecting cancels every request still running: no callback of this context follows.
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

    Ping ping;
    ping.loop = m_loop;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval deadline;
    pa_gettimeofday(&deadline);
    pa_timeval_add(&deadline, pa_usec_t(m_budget.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, onDeadline, &ping);

    // A server that went away (or restarted) left the context failed: start over.
    if (!m_context || contextGone(m_context))
        connectLocked();

    std::optional<QList<Stream>> result;
    if (readyLocked(ping.timedOut)) {
        if (!m_synced || m_broken) {
            m_outputs.clear();
            m_monitorSources.clear();
            m_clients.clear();
            m_broken = false;
            m_synced = true;
            // Events are on before the lists are asked for, so no change falls between them.
            const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                     PA_SUBSCRIPTION_MASK_SOURCE |
                                                     PA_SUBSCRIPTION_MASK_CLIENT);
            pa_operation* ops[] = {
                pa_context_subscribe(m_context, mask, onSubscribed, this),
                pa_context_get_source_output_info_list(m_context, onList, this),
                pa_context_get_source_info_list(m_context, onList, this),
                pa_context_get_client_info_list(m_context, onList, this),
            };
            for (qsizetype i = 0; i < qsizetype(std::size(ops)); ++i) {
                if (!ops[i]) {
                    m_broken = true;
                    continue;
                }
                if (i > 0)
                    ++m_inFlight;
                pa_operation_unref(ops[i]);
            }
        }
        // Answered after everything the server did before it, including the events it sent.
        pa_operation* op = pa_context_get_server_info(m_context, onPing, &ping);
        if (op) {
            while (!ping.timedOut && !contextGone(m_context) &&
                   (!ping.answered || m_inFlight > 0))
                pa_threaded_mainloop_wait(m_loop);
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (ping.answered && m_inFlight == 0 && !m_broken && !contextGone(m_context)) {
            QList<quint32> order = m_outputs.keys();
            std::sort(order.begin(), order.end());
            QList<Stream> streams;
            streams.reserve(order.size());
            for (quint32 index : std::as_const(order)) {
                const Output& o = m_outputs[index];
                Stream s;
                s.index = index;
                s.client = o.client;
                s.corked = o.corked;
                s.monitor = m_monitorSources.value(o.source, true);
                const auto client = m_clients.constFind(o.client);
                if (client != m_clients.cend()) {
                    s.pid = client->pid;
                    s.binary = client->binary;
                    s.appName = client->appName;
                    s.portalAppId = client->portalAppId;
                }
                if (s.pid < 0)
                    s.pid = o.pid;
                if (s.binary.isEmpty())
                    s.binary = o.binary;
                // The stream's own name is what the client called this capture.
                if (!o.appName.isEmpty())
                    s.appName = o.appName;
                streams.append(std::move(s));
            }
            result = std::move(streams);
        }
    }

    if (timer)
        api->time_free(timer);
    pa_threaded_mainloop_unlock(m_loop);
    return result;
}
