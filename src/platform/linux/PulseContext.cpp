#include "platform/linux/PulseContext.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>

// A pa_mainloop on its own thread, used like pa_threaded_mainloop (one lock, wait/signal) but
// with deadlines on the waits and, when asked, paced: once everything that arrived has been
// handled, the thread sleeps until `pace` has passed since it last woke. Sources often run in
// blocks of a few milliseconds (whatever the lowest latency any client asked for), and waking
// for each costs far more than the block's data; paced, the queued blocks are taken a few at a
// time. A caller that takes the lock or waits for a reply cuts the pace short, so requests are
// not slowed.
class PulseLoop final {
  public:
    PulseLoop(std::chrono::milliseconds pace, const char* name)
        : m_pace(pace), m_name(name), m_loop(pa_mainloop_new()) {
        if (m_loop) pa_mainloop_set_poll_func(m_loop, &PulseLoop::poll, this);
    }
    ~PulseLoop() {
        if (m_thread.joinable()) {
            lock();
            m_quit = true;
            pa_mainloop_quit(m_loop, 0);
            unlock();
            m_paceCond.notify_all();
            m_thread.join();
        }
        if (m_loop) pa_mainloop_free(m_loop);
    }
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    bool start() {
        if (!m_loop) return false;
        m_lastWake = std::chrono::steady_clock::now();
        m_thread = std::thread([this] { run(); });
        return true;
    }
    pa_mainloop_api* api() const { return pa_mainloop_get_api(m_loop); }

    void lock() {
        wanted(+1);
        m_mutex.lock();
        wanted(-1);
    }
    void unlock() { m_mutex.unlock(); }
    // Lock held: releases it until signal() or the deadline; false at the deadline.
    bool wait(PulseContext::Deadline deadline) {
        wanted(+1);
        const bool woken = m_cond.wait_until(m_mutex, deadline) == std::cv_status::no_timeout;
        wanted(-1);
        return woken || PulseContext::Clock::now() < deadline;
    }
    void signal() { m_cond.notify_all(); }

  private:
    void wanted(int delta) {
        {
            std::lock_guard lock(m_paceMutex);
            m_wanted += delta;
        }
        if (delta > 0) {
            m_paceCond.notify_all();
            pa_mainloop_wakeup(m_loop);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), m_name);
        m_mutex.lock();
        while (!m_quit && pa_mainloop_iterate(m_loop, 1, nullptr) >= 0) {
        }
        m_mutex.unlock();
    }

    // Called by the loop with the lock held, in place of poll().
    static int poll(pollfd* fds, unsigned long count, int timeoutMs, void* data) {
        auto* self = static_cast<PulseLoop*>(data);
        self->m_mutex.unlock();
        int ready = ::poll(fds, nfds_t(count), 0);
        if (ready == 0 && timeoutMs != 0) {
            const auto before = std::chrono::steady_clock::now();
            if (self->m_pace.count() > 0) {
                std::unique_lock lock(self->m_paceMutex);
                self->m_paceCond.wait_until(lock, self->m_lastWake + self->m_pace,
                                            [self] { return self->m_wanted > 0 || self->m_quit; });
            }
            int left = timeoutMs;
            if (timeoutMs > 0) {
                const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - before);
                left = std::max(0, timeoutMs - int(slept.count()));
            }
            ready = ::poll(fds, nfds_t(count), left);
            self->m_lastWake = std::chrono::steady_clock::now();
        }
        self->m_mutex.lock();
        return ready;
    }

    const std::chrono::milliseconds m_pace;
    const char* const m_name;
    pa_mainloop* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable_any m_cond;
    std::mutex m_paceMutex;
    std::condition_variable m_paceCond;
    int m_wanted = 0; // callers waiting for the lock or a reply; guarded by m_paceMutex
    std::atomic<bool> m_quit{false};
    std::chrono::steady_clock::time_point m_lastWake; // loop thread only
    std::thread m_thread;
};

PulseContext::PulseContext() : PulseContext(Options{}) {}

PulseContext::PulseContext(Options options) : m_options(std::move(options)) {
    auto loop = std::make_unique<PulseLoop>(m_options.pace, m_options.threadName);
    if (loop->start()) m_loop = std::move(loop);
}

PulseContext::~PulseContext() {
    if (!m_loop) return;
    {
        Lock lock(*this);
        disconnect();
    }
    m_loop.reset();
}

PulseContext::Lock::Lock(PulseContext& c) : m_c(c) {
    if (m_c.m_loop) m_c.m_loop->lock();
}

PulseContext::Lock::~Lock() {
    if (m_c.m_loop) m_c.m_loop->unlock();
}

bool PulseContext::valid() const {
    return m_loop != nullptr;
}

pa_mainloop_api* PulseContext::api() const {
    return m_loop ? m_loop->api() : nullptr;
}

bool PulseContext::ready() const {
    return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseContext::connecting() const {
    if (!m_context) return false;
    const pa_context_state_t state = pa_context_get_state(m_context);
    return state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state);
}

int PulseContext::error() const {
    const int code = m_context ? pa_context_errno(m_context) : 0;
    return code ? code : (m_lastError ? m_lastError : PA_ERR_UNKNOWN);
}

void PulseContext::disconnect() {
    if (!m_context) return;
    m_lastError = error();
    // Disconnecting cancels every request still running: no callback of this context follows.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

bool PulseContext::connectAsync() {
    disconnect();
    if (!m_loop) {
        m_lastError = PA_ERR_INTERNAL;
        return false;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tavelko");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.tavelko");
    m_context = pa_context_new_with_proplist(m_loop->api(), "Tavelko", props);
    pa_proplist_free(props);
    if (!m_context) {
        m_lastError = PA_ERR_INTERNAL;
        return false;
    }
    ++m_generation;
    pa_context_set_state_callback(m_context, &PulseContext::stateChanged, this);
    pa_context_set_subscribe_callback(m_context, &PulseContext::eventArrived, this);
    // See the class comment for NOAUTOSPAWN. A failed connect leaves the context failed; the
    // next connect starts over.
    const char* server = m_options.server.isEmpty() ? nullptr : m_options.server.constData();
    if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        m_lastError = error();
        return false;
    }
    return true;
}

int PulseContext::connect(Deadline deadline) {
    if (ready()) return 0;
    if (!m_context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
        if (!connectAsync()) return error();
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY) return 0;
        if (!PA_CONTEXT_IS_GOOD(state)) return error();
        if (!wait(deadline)) {
            // A server that accepted the connection and never answers: give up on it, so the
            // next attempt starts afresh.
            disconnect();
            m_lastError = PA_ERR_TIMEOUT;
            return PA_ERR_TIMEOUT;
        }
    }
}

int PulseContext::await(pa_operation* op, Deadline deadline) {
    if (!op) return error();
    bool timedOut = false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && ready()) {
        if (!wait(deadline)) {
            timedOut = true;
            break;
        }
    }
    const pa_operation_state_t state = pa_operation_get_state(op);
    if (state == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (state == PA_OPERATION_DONE) return 0;
    if (timedOut) {
        m_lastError = PA_ERR_TIMEOUT;
        return PA_ERR_TIMEOUT;
    }
    return error();
}

bool PulseContext::wait(Deadline deadline) {
    if (!m_loop || Clock::now() >= deadline) return false;
    return m_loop->wait(deadline);
}

void PulseContext::signal() {
    if (m_loop) m_loop->signal();
}

void PulseContext::stateChanged(pa_context* context, void* data) {
    auto* self = static_cast<PulseContext*>(data);
    self->signal();
    if (self->onState) self->onState(pa_context_get_state(context));
}

void PulseContext::eventArrived(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                void* data) {
    auto* self = static_cast<PulseContext*>(data);
    if (self->onEvent) self->onEvent(type, index);
}
