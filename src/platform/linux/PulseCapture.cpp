#include "platform/linux/PulseCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <thread>

namespace {

// How long the capture thread lets captured blocks gather before it wakes for them.
constexpr std::chrono::milliseconds pace{50};

// Frames per delivered fragment. Without a fragment size the server hands capture over in
// lumps of about two seconds.
constexpr std::size_t fragmentFrames = 4096;

struct ServerDefaults {
    PaceLoop* loop = nullptr;
    std::string sink;
    std::string source;
};

struct DeviceLookup {
    PaceLoop* loop = nullptr;
    bool found = false;
    bool monitor = false;
    int channels = 0;
    int rate = 0;
    std::string monitorName;
};

} // namespace

// A pa_mainloop on its own thread, used like pa_threaded_mainloop (one lock, wait/signal), but
// paced: once everything that arrived has been handled, the thread sleeps until `pace` has
// passed since it last woke. Sources often run in blocks of a few milliseconds (whatever the
// lowest latency any client asked for), and waking for each costs far more than the block's
// data; paced, the queued blocks are taken a few at a time. A caller that takes the lock or
// waits for a reply cuts the pace short, so requests are not slowed.
class PaceLoop final {
  public:
    explicit PaceLoop(std::chrono::milliseconds pace) : m_pace(pace), m_loop(pa_mainloop_new()) {
        if (m_loop) pa_mainloop_set_poll_func(m_loop, &PaceLoop::poll, this);
    }
    ~PaceLoop() {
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
    PaceLoop(const PaceLoop&) = delete;
    PaceLoop& operator=(const PaceLoop&) = delete;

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
    // Lock held: releases it until signal().
    void wait() {
        wanted(+1);
        m_cond.wait(m_mutex);
        wanted(-1);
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
        pthread_setname_np(pthread_self(), "tavelko-capture");
        m_mutex.lock();
        while (!m_quit && pa_mainloop_iterate(m_loop, 1, nullptr) >= 0) {
        }
        m_mutex.unlock();
    }

    // Called by the loop with the lock held, in place of poll().
    static int poll(pollfd* fds, unsigned long count, int timeoutMs, void* data) {
        auto* self = static_cast<PaceLoop*>(data);
        self->m_mutex.unlock();
        int ready = ::poll(fds, nfds_t(count), 0);
        if (ready == 0 && timeoutMs != 0) {
            const auto before = std::chrono::steady_clock::now();
            {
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

class PulseCapture::Locker {
  public:
    explicit Locker(PaceLoop* loop) : m_loop(loop) { m_loop->lock(); }
    ~Locker() { m_loop->unlock(); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

  private:
    PaceLoop* m_loop;
};

std::unique_ptr<AudioCapture> AudioCapture::createPlatform(Device device) {
    return std::make_unique<PulseCapture>(device);
}

PulseCapture::PulseCapture(Device device) : m_device(device) {}

PulseCapture::~PulseCapture() {
    stop();
    if (!m_loop) return;
    {
        Locker lock(m_loop.get());
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
    }
    m_loop.reset();
}

bool PulseCapture::contextReady() const {
    return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

int PulseCapture::errorCode() const {
    const int code = m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL;
    return code ? code : PA_ERR_UNKNOWN;
}

void PulseCapture::fail(int code) const {
    throw Error(code, QString::fromUtf8(pa_strerror(code)));
}

void PulseCapture::connect() {
    if (m_loop) {
        Locker lock(m_loop.get());
        if (!contextReady()) fail(errorCode());
        return;
    }
    auto loop = std::make_unique<PaceLoop>(pace);
    if (!loop->start()) fail(PA_ERR_INTERNAL);
    m_loop = std::move(loop);

    Locker lock(m_loop.get());
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tavelko");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.tavelko");
    m_context = pa_context_new_with_proplist(m_loop->api(), "Tavelko", props);
    pa_proplist_free(props);
    if (!m_context) fail(PA_ERR_INTERNAL);
    pa_context_set_state_callback(m_context, &PulseCapture::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) fail(errorCode());
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY) return;
        if (!PA_CONTEXT_IS_GOOD(state)) fail(errorCode());
        m_loop->wait();
    }
}

// Loop lock held. Every reply callback and the context's state callback signal the loop, so a
// dead connection ends the wait as well as a finished operation.
void PulseCapture::await(pa_operation* op) {
    if (!op) fail(errorCode());
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && contextReady())
        m_loop->wait();
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) fail(errorCode());
}

AudioCapture::DeviceInfo PulseCapture::probe() {
    connect();
    Locker lock(m_loop.get());

    ServerDefaults defaults{m_loop.get(), {}, {}};
    await(pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* d = static_cast<ServerDefaults*>(data);
            if (info) {
                d->sink = info->default_sink_name ? info->default_sink_name : "";
                d->source = info->default_source_name ? info->default_source_name : "";
            }
            d->loop->signal();
        },
        &defaults));

    DeviceLookup found{m_loop.get(), false, false, 0, 0, {}};
    if (m_device == Device::Microphone) {
        if (defaults.source.empty()) return {};
        await(pa_context_get_source_info_by_name(
            m_context, defaults.source.c_str(),
            [](pa_context*, const pa_source_info* info, int, void* data) {
                auto* d = static_cast<DeviceLookup*>(data);
                if (info) {
                    d->found = true;
                    d->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    d->channels = info->sample_spec.channels;
                    d->rate = int(info->sample_spec.rate);
                }
                d->loop->signal();
            },
            &found));
    } else {
        if (defaults.sink.empty()) return {};
        await(pa_context_get_sink_info_by_name(
            m_context, defaults.sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int, void* data) {
                auto* d = static_cast<DeviceLookup*>(data);
                if (info) {
                    d->found = true;
                    d->channels = info->sample_spec.channels;
                    d->rate = int(info->sample_spec.rate);
                    d->monitorName = info->monitor_source_name ? info->monitor_source_name : "";
                }
                d->loop->signal();
            },
            &found));
        if (found.monitorName.empty()) found.found = false;
        m_monitor = found.monitorName;
    }
    if (!found.found) return {};
    return {true, found.monitor, found.channels, found.rate};
}

void PulseCapture::start(int channels, int rate, Callback callback) {
    if (m_device == Device::SystemOutput && m_monitor.empty()) {
        if (!probe().present) fail(PA_ERR_NOENTITY);
    } else {
        connect();
    }
    Locker lock(m_loop.get());
    if (m_stream) fail(PA_ERR_BADSTATE);
    m_spec.format = PA_SAMPLE_FLOAT32NE;
    m_spec.rate = uint32_t(std::max(rate, 0));
    m_spec.channels = uint8_t(std::clamp(channels, 0, 255));
    if (channels <= 0 || channels > int(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&m_spec))
        fail(PA_ERR_INVALID);
    if (!pa_channel_map_init_extend(&m_map, m_spec.channels, PA_CHANNEL_MAP_DEFAULT))
        fail(PA_ERR_INVALID);
    m_frameBytes = pa_frame_size(&m_spec);
    m_pending.assign(fragmentFrames * m_spec.channels, 0.0f);
    m_pendingFrames = 0;
    m_callback = std::move(callback);

    m_stream = openStream();
    if (!m_stream) fail(errorCode());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(m_stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state) || !contextReady()) {
            const int code = errorCode();
            closeStream();
            m_callback = nullptr;
            fail(code);
        }
        m_loop->wait();
    }
    m_running = true;

    if (!m_subscribed) {
        pa_context_set_subscribe_callback(m_context, &PulseCapture::onEvent, this);
        if (pa_operation* op =
                pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa_operation_unref(op);
        m_subscribed = true;
    }
    // The server may have routed the new stream elsewhere (a remembered per-application
    // device); put it where the user's default is.
    follow();
}

void PulseCapture::stop() {
    if (!m_loop) return;
    Locker lock(m_loop.get());
    m_running = false;
    if (m_reopenTimer) {
        m_loop->api()->time_free(m_reopenTimer);
        m_reopenTimer = nullptr;
    }
    closeStream();
    flush();
    m_callback = nullptr;
}

pa_stream* PulseCapture::openStream() {
    pa_proplist* props = pa_proplist_new();
    const char* name = m_device == Device::Microphone ? "Microphone" : "System audio";
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name);
    pa_stream* stream = pa_stream_new_with_proplist(m_context, name, &m_spec, &m_map, props);
    pa_proplist_free(props);
    if (!stream) return nullptr;
    pa_stream_set_state_callback(stream, &PulseCapture::onStreamState, this);
    pa_stream_set_read_callback(stream, &PulseCapture::onRead, this);
    pa_stream_set_moved_callback(stream, &PulseCapture::onMoved, this);

    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(fragmentFrames * m_frameBytes);
    // The microphone goes wherever the server routes unplaced streams (its default source);
    // the system capture names the current monitor, as a monitor is never a default. Both
    // stay movable, and follow() keeps them on the current default.
    const char* device = nullptr;
    if (m_device == Device::SystemOutput && !m_monitor.empty()) device = m_monitor.c_str();
    if (pa_stream_connect_record(stream, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return nullptr;
    }
    return stream;
}

void PulseCapture::closeStream() {
    if (!m_stream) return;
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

void PulseCapture::follow() {
    if (!m_running || !m_stream || !contextReady()) return;
    pa_operation* op = pa_context_get_server_info(
        m_context,
        [](pa_context* context, const pa_server_info* info, void* data) {
            auto* self = static_cast<PulseCapture*>(data);
            if (!info || !self->m_running || !self->m_stream) return;
            if (self->m_device == Device::Microphone) {
                self->moveTo(info->default_source_name);
                return;
            }
            if (!info->default_sink_name) return;
            pa_operation* sinkOp = pa_context_get_sink_info_by_name(
                context, info->default_sink_name,
                [](pa_context*, const pa_sink_info* sink, int, void* data) {
                    auto* self = static_cast<PulseCapture*>(data);
                    if (!sink || !sink->monitor_source_name || !self->m_running) return;
                    self->m_monitor = sink->monitor_source_name;
                    self->moveTo(sink->monitor_source_name);
                },
                self);
            if (sinkOp) pa_operation_unref(sinkOp);
        },
        this);
    if (op) pa_operation_unref(op);
}

void PulseCapture::moveTo(const char* device) {
    if (!device || !*device || !m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return;
    const char* current = pa_stream_get_device_name(m_stream);
    if (current && std::strcmp(current, device) == 0) return;
    if (pa_operation* op = pa_context_move_source_output_by_name(
            m_context, pa_stream_get_index(m_stream), device, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseCapture::scheduleReopen(int delayMs) {
    if (m_reopenTimer) return;
    timeval when;
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, pa_usec_t(delayMs) * PA_USEC_PER_MSEC);
    m_reopenTimer =
        m_loop->api()->time_new(m_loop->api(), &when, &PulseCapture::onReopenTimer, this);
}

void PulseCapture::reopen() {
    if (!m_running || !contextReady()) return;
    closeStream();
    m_stream = openStream();
    if (!m_stream) scheduleReopen(1000);
}

void PulseCapture::onContextState(pa_context*, void* self) {
    static_cast<PulseCapture*>(self)->m_loop->signal();
}

void PulseCapture::onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    self->m_loop->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Killed by the server (its device went away with nowhere to rescue it to): start over on
    // the current default. A dead connection ends capture for good.
    if (self->m_running && !PA_STREAM_IS_GOOD(state) && self->contextReady())
        self->scheduleReopen(200);
    else if (self->m_running && state == PA_STREAM_READY)
        self->follow();
}

void PulseCapture::onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    for (;;) {
        const void* chunk = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &chunk, &bytes) < 0 || bytes == 0) return;
        // A gap the server reports (chunk null) is delivered as silence.
        self->deliver(static_cast<const float*>(chunk), bytes / self->m_frameBytes);
        pa_stream_drop(stream);
    }
}

// Loop lock held. Sources often run at a few milliseconds per block (whatever the lowest
// latency any client asked for), so pieces are gathered into whole fragments: one file write
// per fragment instead of one per block.
void PulseCapture::deliver(const float* samples, std::size_t frames) {
    const std::size_t channels = m_spec.channels;
    while (frames > 0) {
        if (m_pendingFrames == 0 && samples && frames >= fragmentFrames) {
            m_callback(samples, fragmentFrames);
            samples += fragmentFrames * channels;
            frames -= fragmentFrames;
            continue;
        }
        const std::size_t n = std::min(frames, fragmentFrames - m_pendingFrames);
        float* to = m_pending.data() + m_pendingFrames * channels;
        if (samples) {
            std::memcpy(to, samples, n * channels * sizeof(float));
            samples += n * channels;
        } else {
            std::fill(to, to + n * channels, 0.0f);
        }
        m_pendingFrames += n;
        frames -= n;
        if (m_pendingFrames == fragmentFrames) flush();
    }
}

void PulseCapture::flush() {
    if (m_pendingFrames > 0 && m_callback) m_callback(m_pending.data(), m_pendingFrames);
    m_pendingFrames = 0;
}

void PulseCapture::onMoved(pa_stream*, void* self) {
    static_cast<PulseCapture*>(self)->follow();
}

void PulseCapture::onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
        static_cast<PulseCapture*>(self)->follow();
}

void PulseCapture::onReopenTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                 void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    api->time_free(event);
    self->m_reopenTimer = nullptr;
    self->reopen();
}
