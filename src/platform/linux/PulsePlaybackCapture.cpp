#include "platform/linux/PulsePlaybackCapture.h"

#include "platform/linux/PlaybackBus.h"
#include "platform/linux/PulseContext.h"
#include "platform/linux/RecordTiming.h"

#include <algorithm>
#include <cstring>
#include <sys/time.h>
#include <utility>

namespace {

// Frames per fragment of a followed stream's capture: the first fragment of every new stream
// is lost (the output's bridge stands in for it where it can), so it is kept short on
// PulseAudio, which also ends a capture whenever its stream moves. PipeWire runs its whole
// graph at the shortest latency any node asks for: there a fragment of its usual quantum keeps
// a capture from making every other stream, the microphone's included, start over at a shorter
// one (a dropout of tens of milliseconds).
constexpr std::uint32_t fragmentFrames = 512;
constexpr std::uint32_t pipewireFragmentFrames = 1024;
// The most a capture's server-side buffer holds: a second would cost the server megabytes per
// followed stream.
constexpr double bufferSeconds = 0.5;
// How often a followed stream's loop wakes for its data, and the mixing thread for the track.
constexpr std::chrono::milliseconds followerPace{25};
constexpr std::chrono::milliseconds mixEvery{20};
// How long a capture whose playback stream has gone waits for the server to end it.
constexpr int graceMs = 300;
constexpr int retryMs = 1000;

std::string propStd(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? std::string(v) : std::string();
}

void timerIn(pa_mainloop_api* api, pa_time_event** timer, int ms, pa_time_event_cb_t cb,
             void* data) {
    timeval when;
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, pa_usec_t(ms) * PA_USEC_PER_MSEC);
    if (*timer)
        api->time_restart(*timer, &when);
    else
        *timer = api->time_new(api, &when, cb, data);
}

void dropTimer(pa_mainloop_api* api, pa_time_event** timer) {
    if (*timer && api) api->time_free(*timer);
    *timer = nullptr;
}

} // namespace

// The capture of one playback stream, on a connection of its own. Handed a stream by the
// control thread (follow), it records it wherever it plays until the stream is gone (release),
// then is idle for the next one. As a bridge it records the monitor of one output instead.
//
// Threading: follow(), bridge(), update() and release() take this connection's lock (the
// control thread calls them); everything else runs on this connection's loop thread with the
// lock held.
class PulsePlaybackCapture::Follower final {
  public:
    Follower(PlaybackBus& bus, const pa_sample_spec& spec, std::uint32_t fragment)
        : m_bus(bus), m_spec(spec), m_fragment(fragment), m_slot(bus.addSource()),
          m_pulse(std::make_unique<PulseContext>(
              PulseContext::Options{{}, followerPace, "tavelko-follow"})) {
        pa_channel_map_init_extend(&m_map, m_spec.channels, PA_CHANNEL_MAP_DEFAULT);
        m_pulse->onState = [this](pa_context_state_t state) { stateChanged(state); };
        PulseContext::Lock lock(*m_pulse);
        m_pulse->connectAsync();
    }
    ~Follower() {
        {
            PulseContext::Lock lock(*m_pulse);
            finish();
            m_pulse->disconnect();
        }
        m_pulse.reset(); // ends the loop thread: no handler of this object runs after it
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Free for a new stream: connected (or connecting) and following none.
    bool idle() const { return m_idle.load(); }

    // Records playback stream `input`, now on output `sink` (whose monitor is `monitor`).
    void follow(std::uint32_t input, std::uint32_t sink, std::uint32_t monitor, bool app) {
        begin(false, input, sink, monitor, app);
    }
    // Records the whole of output `sink` as its bridge (PlaybackBus).
    void bridge(std::uint32_t sink, std::uint32_t monitor, bool app, bool whole) {
        m_whole = whole;
        begin(true, PA_INVALID_INDEX, sink, monitor, app);
    }
    // What the control connection learnt since: the stream's output, whether it is the app's,
    // whether a bridge's output re-plays no other.
    void update(bool app, std::uint32_t sink, bool whole = false) {
        PulseContext::Lock lock(*m_pulse);
        if (!m_active || (m_app == app && m_sink == sink && m_whole == whole)) return;
        m_app = app;
        m_sink = sink;
        m_whole = whole;
        m_bus.update(m_slot, app, device(sink), whole);
    }
    // The playback stream (or output) is gone: the capture ends once the server has ended it.
    void release() {
        PulseContext::Lock lock(*m_pulse);
        m_released = true;
        if (!m_stream || !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
            finish();
        else
            timerIn(m_pulse->api(), &m_grace, graceMs, &Follower::onGrace, this);
    }

  private:
    static std::int64_t device(std::uint32_t sink) {
        return sink == PA_INVALID_INDEX ? -1 : std::int64_t(sink);
    }

    void begin(bool isBridge, std::uint32_t input, std::uint32_t sink, std::uint32_t monitor,
               bool app) {
        PulseContext::Lock lock(*m_pulse);
        dropTimer(m_pulse->api(), &m_grace);
        m_idle = false;
        m_active = true;
        m_bridge = isBridge;
        m_input = input;
        m_sink = sink;
        m_monitor = monitor;
        m_app = app;
        m_released = false;
        attach();
        if (m_pulse->ready())
            open();
        else if (!m_pulse->connecting())
            m_pulse->connectAsync(); // open() follows when it is ready
    }

    void attach() {
        if (m_bridge)
            m_bus.attachBridge(m_slot, device(m_sink), m_app, m_whole);
        else
            m_bus.attach(m_slot, m_app, device(m_sink));
    }

    void stateChanged(pa_context_state_t state) {
        if (state == PA_CONTEXT_READY) {
            if (m_active && !m_stream) open();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            // The server went away: the control connection starts over when it is back.
            finish();
        }
    }

    void open() {
        closeStream();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Computer audio");
        // A role of their own: the servers remember where an application's capture streams
        // went by application unless a role names them, and the microphone's stream would
        // start out where one of these went (a monitor) until it is moved to the default.
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        m_stream = pa_stream_new_with_proplist(m_pulse->context(), "Computer audio", &m_spec,
                                               &m_map, props);
        pa_proplist_free(props);
        if (!m_stream) return;
        m_ready = false;
        m_timing.reset();
        pa_stream_set_state_callback(m_stream, &Follower::onState, this);
        pa_stream_set_read_callback(m_stream, &Follower::onRead, this);
        if (!m_bridge && pa_stream_set_monitor_stream(m_stream, m_input) < 0) {
            closeStream();
            return;
        }
        pa_buffer_attr attr;
        attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
        attr.maxlength =
            std::uint32_t(bufferSeconds * m_spec.rate) * std::uint32_t(pa_frame_size(&m_spec));
        attr.fragsize = std::uint32_t(m_fragment * pa_frame_size(&m_spec));
        char device[16];
        const char* name = nullptr;
        if (m_monitor != PA_INVALID_INDEX) {
            std::snprintf(device, sizeof device, "%u", m_monitor);
            name = device;
        }
        // DONT_MOVE: never relinked to another source (the microphone) when the stream ends.
        // The timing updates give the stream's latency, by which its audio is placed.
        const auto flags =
            pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                              PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(m_stream, name, &attr, flags) < 0) closeStream();
        attach();
    }

    void closeStream() {
        if (!m_stream) return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    void finish() {
        dropTimer(m_pulse->api(), &m_grace);
        dropTimer(m_pulse->api(), &m_restart);
        closeStream();
        m_bus.detach(m_slot);
        m_active = false;
        m_idle = true;
    }

    // The server ended the capture: its stream is gone, or (PulseAudio) moved to another
    // output. A new capture is opened at once, naming no device: the server puts a capture of
    // a stream on that stream's output. One that never became ready means the stream is gone.
    void ended() {
        const bool wasReady = m_ready;
        closeStream();
        if (m_released || m_bridge || !m_active || !m_pulse->ready() || !wasReady) {
            finish();
            return;
        }
        m_monitor = PA_INVALID_INDEX;
        open();
    }

    static void onState(pa_stream* stream, void* data) {
        auto* self = static_cast<Follower*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // The first data is placed by the stream's latency: ask for it before it comes.
        if (state == PA_STREAM_READY) {
            self->m_ready = true;
            if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr))
                pa_operation_unref(op);
        }
        if (!PA_STREAM_IS_GOOD(state)) self->ended();
    }

    static void onRead(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<Follower*>(data);
        // After the process stood still, what the server kept of this capture belongs to no
        // known moment (it dropped audio from a full buffer meanwhile, and its timing report
        // counts that audio for a while): the capture starts over, placed anew, as a new one
        // would be. Most of the backlog was too late to be mixed anyway.
        if (self->m_timing.stalled(stream)) {
            const void* chunk = nullptr;
            size_t bytes = 0;
            while (pa_stream_peek(stream, &chunk, &bytes) >= 0 && bytes > 0)
                pa_stream_drop(stream);
            self->m_bus.reanchor(self->m_slot);
            timerIn(self->m_pulse->api(), &self->m_restart, 0, &Follower::onRestart, self);
            return;
        }
        // The oldest unread frame was captured the stream's latency ago (PulseAudio holds a new
        // capture of a stream that was already playing back by up to its output's buffer), and
        // each chunk follows the one before: after the process stood still, a backlog of
        // seconds is placed where it was heard, not where it is read.
        const std::size_t frameBytes = pa_frame_size(&self->m_spec);
        auto captured = PlaybackBus::Clock::now();
        if (const auto age = RecordTiming::age(stream))
            captured -= *age;
        else
            captured -= std::chrono::microseconds(
                pa_bytes_to_usec(pa_stream_readable_size(stream), &self->m_spec));
        for (;;) {
            const void* chunk = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &chunk, &bytes) < 0 || bytes == 0) return;
            const std::size_t frames = bytes / frameBytes;
            captured += std::chrono::microseconds(std::int64_t(frames) * 1000000 /
                                                  std::int64_t(self->m_spec.rate));
            // A hole the server reports is left to the bus (silence, or the bridge).
            if (chunk)
                self->m_bus.write(self->m_slot, static_cast<const float*>(chunk), frames, captured);
            pa_stream_drop(stream);
        }
    }

    static void onGrace(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        static_cast<Follower*>(data)->finish();
    }

    static void onRestart(pa_mainloop_api* api, pa_time_event*, const timeval*, void* data) {
        auto* self = static_cast<Follower*>(data);
        dropTimer(api, &self->m_restart);
        if (self->m_active && !self->m_released && self->m_stream) self->open();
    }

    PlaybackBus& m_bus;
    const pa_sample_spec m_spec;
    const std::uint32_t m_fragment; // frames
    pa_channel_map m_map{};
    const int m_slot;
    std::unique_ptr<PulseContext> m_pulse;
    pa_stream* m_stream = nullptr;
    pa_time_event* m_grace = nullptr;
    pa_time_event* m_restart = nullptr;
    bool m_active = false; // following a stream or bridging an output
    bool m_bridge = false;
    bool m_whole = false; // guarded by the lock, like the rest
    std::uint32_t m_input = PA_INVALID_INDEX;
    std::uint32_t m_sink = PA_INVALID_INDEX;
    std::uint32_t m_monitor = PA_INVALID_INDEX;
    bool m_app = false;
    bool m_released = false;
    bool m_ready = false; // the current stream became ready
    std::atomic<bool> m_idle{true};
    RecordTiming m_timing;
};

// The control connection's callbacks.
struct PlaybackAccess {
    PulsePlaybackCapture* p;

    void done() {
        if (--p->m_pending > 0) return;
        p->m_refreshed = true;
        p->m_control->signal();
        if (p->m_again) {
            p->m_again = false;
            p->refresh(std::exchange(p->m_againDevices, false));
            return;
        }
        p->reconcile();
    }

    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        PlaybackAccess a{static_cast<PulsePlaybackCapture*>(data)};
        if (eol != 0) return a.done();
        if (!info) return;
        PulsePlaybackCapture::Input in;
        in.client = info->client;
        in.sink = info->sink;
        // What the stream says of its process, for clients that say nothing.
        in.facts = PulseClients::Client::from(info->proplist);
        a.p->m_inputs.insert(info->index, in);
    }
    static void onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
        PlaybackAccess a{static_cast<PulsePlaybackCapture*>(data)};
        if (eol != 0) return a.done();
        if (info) a.p->m_clients.insert(info->index, PulseClients::Client::from(info->proplist));
    }
    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        PlaybackAccess a{static_cast<PulsePlaybackCapture*>(data)};
        if (eol != 0) return a.done();
        if (info) a.p->m_sinkMonitors.insert(info->index, info->monitor_source);
    }
    static void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
        PlaybackAccess a{static_cast<PulsePlaybackCapture*>(data)};
        if (eol != 0) return a.done();
        if (!info) return;
        a.p->m_sources.insert(info->index, {info->name ? info->name : "", info->monitor_of_sink,
                                            propStd(info->proplist, "device.master_device"),
                                            propStd(info->proplist, "node.link-group")});
    }
    static void onOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
        PlaybackAccess a{static_cast<PulsePlaybackCapture*>(data)};
        if (eol != 0) return a.done();
        if (!info) return;
        a.p->m_outputs.insert(
            info->index, {info->source, info->client, propStd(info->proplist, "node.link-group")});
    }
    static void onServer(pa_context*, const pa_server_info* info, void* data) {
        PlaybackAccess a{static_cast<PulsePlaybackCapture*>(data)};
        if (info) {
            a.p->m_defaultSource = info->default_source_name ? info->default_source_name : "";
            a.p->m_pipewire = info->server_name && std::strstr(info->server_name, "PipeWire");
        }
        a.done();
    }
};

PulsePlaybackCapture::PulsePlaybackCapture(CaptureTarget target) : m_target(std::move(target)) {}

PulsePlaybackCapture::~PulsePlaybackCapture() {
    stop();
    m_control.reset();
}

void PulsePlaybackCapture::fail(int code) const {
    throw Error(code, QString::fromUtf8(pa_strerror(code)));
}

void PulsePlaybackCapture::connect() {
    if (!m_control) {
        m_control = std::make_unique<PulseContext>(
            PulseContext::Options{{}, std::chrono::milliseconds(0), "tavelko-playback"});
        m_control->onState = [this](pa_context_state_t state) { contextChanged(state); };
        m_control->onEvent = [this](pa_subscription_event_type_t type, uint32_t) {
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            // Our own captures come and go as source outputs: only other changes matter. A new
            // or changed stream or client asks for the streams alone; devices and defaults
            // change far more rarely, and only they need the devices asked for too.
            if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT || !m_running) return;
            refresh(facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
                    facility != PA_SUBSCRIPTION_EVENT_CLIENT);
        };
    }
    if (!m_control->valid()) fail(PA_ERR_INTERNAL);
    PulseContext::Lock lock(*m_control);
    if (const int code = m_control->connect(PulseContext::deadlineIn())) fail(code);
}

AudioCapture::DeviceInfo PulsePlaybackCapture::probe() {
    connect();
    PulseContext::Lock lock(*m_control);
    struct Lookup {
        PulseContext* pulse;
        std::string sink;
        DeviceInfo info;
    } found{m_control.get(), {}, {}};
    const auto deadline = PulseContext::deadlineIn();
    int code = m_control->run(
        [&](pa_context* c) {
            return pa_context_get_server_info(
                c,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* f = static_cast<Lookup*>(data);
                    if (info && info->default_sink_name) f->sink = info->default_sink_name;
                    f->pulse->signal();
                },
                &found);
        },
        deadline);
    if (code) fail(code);
    if (found.sink.empty()) return {};
    code = m_control->run(
        [&](pa_context* c) {
            return pa_context_get_sink_info_by_name(
                c, found.sink.c_str(),
                [](pa_context*, const pa_sink_info* info, int, void* data) {
                    auto* f = static_cast<Lookup*>(data);
                    if (info)
                        f->info = {true, false, int(info->sample_spec.channels),
                                   int(info->sample_spec.rate)};
                    f->pulse->signal();
                },
                &found);
        },
        deadline);
    if (code && code != PA_ERR_NOENTITY) fail(code);
    return found.info;
}

void PulsePlaybackCapture::start(int channels, int rate, Callback callback) {
    connect();
    {
        PulseContext::Lock lock(*m_control);
        if (m_running) fail(PA_ERR_BADSTATE);
        m_spec.format = PA_SAMPLE_FLOAT32NE;
        m_spec.rate = std::uint32_t(std::max(rate, 0));
        m_spec.channels = std::uint8_t(std::clamp(channels, 0, 255));
        if (channels <= 0 || channels > int(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&m_spec))
            fail(PA_ERR_INVALID);
        m_callback = std::move(callback);
        m_bus = std::make_unique<PlaybackBus>(channels, rate);
        m_running = true;
        m_lost = false;
        m_interrupted = false;
        subscribe();
        // The streams already playing are handed out before the track starts, so their sound
        // is caught from the first second.
        const auto deadline = PulseContext::deadlineIn();
        while (!m_refreshed && m_control->ready() && m_control->wait(deadline)) {
        }
        m_bus->start(m_origin.value_or(Clock::now()));
    }
    {
        std::lock_guard lock(m_mixMutex);
        m_mixQuit = false;
    }
    m_mixer = std::thread([this] { mixLoop(); });
}

void PulsePlaybackCapture::stop() {
    if (m_mixer.joinable()) {
        {
            std::lock_guard lock(m_mixMutex);
            m_mixQuit = true;
        }
        m_mixWake.notify_all();
        m_mixer.join();
    }
    if (!m_control) return;
    std::vector<std::unique_ptr<Follower>> followers;
    {
        PulseContext::Lock lock(*m_control);
        m_running = false;
        dropTimer(m_control->api(), &m_retry);
        // Cancels the requests of a refresh still running: their replies would reach this
        // object while it is being destroyed.
        m_control->disconnect();
        m_pending = 0;
        m_again = m_againDevices = false;
        m_refreshed = false;
        followers = std::move(m_followers);
        m_followers.clear();
        m_followed.clear();
        m_bridges.clear();
    }
    // Closed outside the control's lock: each waits for its own loop thread.
    followers.clear();
    m_callback = nullptr;
    m_appCallback = nullptr;
}

void PulsePlaybackCapture::mixLoop() {
    const auto out = [this](const float* all, const float* app, std::size_t frames,
                            int appSources) {
        m_callback(all, frames);
        if (m_appCallback) m_appCallback(app, frames, appSources > 0);
    };
    std::unique_lock lock(m_mixMutex);
    while (!m_mixQuit) {
        m_mixWake.wait_for(lock, mixEvery, [this] { return m_mixQuit; });
        const bool last = m_mixQuit;
        lock.unlock();
        // The last round takes what has arrived up to now: stop() ends the track there.
        m_bus->mix(PlaybackBus::Clock::now(), out, last);
        lock.lock();
    }
}

void PulsePlaybackCapture::subscribe() {
    const auto mask = pa_subscription_mask_t(
        PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK |
        PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(m_control->context(), mask, nullptr, nullptr))
        pa_operation_unref(op);
    refresh(true);
}

// Asks anew for the streams and clients, and with devices for the outputs, sources and defaults
// too; reconcile() runs once every answer is in. Events that come meanwhile ask again after it,
// so the last answer always follows the last event.
void PulsePlaybackCapture::refresh(bool devices) {
    if (!m_control->ready()) return;
    if (m_pending > 0) {
        m_again = true;
        m_againDevices = m_againDevices || devices;
        return;
    }
    pa_context* c = m_control->context();
    void* self = this;
    std::vector<pa_operation*> ops;
    if (devices) {
        m_sources.clear();
        m_outputs.clear();
        m_sinkMonitors.clear();
        ops = {pa_context_get_server_info(c, &PlaybackAccess::onServer, self),
               pa_context_get_sink_info_list(c, &PlaybackAccess::onSink, self),
               pa_context_get_source_info_list(c, &PlaybackAccess::onSource, self),
               pa_context_get_source_output_info_list(c, &PlaybackAccess::onOutput, self)};
    }
    m_inputs.clear();
    m_clients.clear();
    ops.push_back(pa_context_get_client_info_list(c, &PlaybackAccess::onClient, self));
    ops.push_back(pa_context_get_sink_input_info_list(c, &PlaybackAccess::onSinkInput, self));
    for (pa_operation* op : ops) {
        if (!op) continue;
        ++m_pending;
        pa_operation_unref(op);
    }
}

// The outputs whose sound reaches the microphone the recording's other track captures: the
// one a virtual source made of a monitor (the default input) records. A default input that is
// itself a monitor feeds that track nothing: a recording never starts on one, and one the
// server falls back to when the microphone goes away is recorded as silence there, so the
// output it monitors (the speakers, with the meeting's other voices) stays in this track.
QSet<std::uint32_t> PulsePlaybackCapture::micFeedSinks() const {
    QSet<std::uint32_t> sinks;
    const Source* mic = nullptr;
    for (const Source& s : m_sources) {
        if (s.name == m_defaultSource) mic = &s;
    }
    if (!mic || mic->monitorOf != PA_INVALID_INDEX) return sinks;
    QSet<std::uint32_t> feeding; // sources feeding the microphone
    for (auto it = m_sources.cbegin(); it != m_sources.cend(); ++it) {
        if (!mic->master.empty() && it->name == mic->master) feeding.insert(it.key());
    }
    if (!mic->linkGroup.empty()) {
        for (const Output& o : m_outputs) {
            if (o.client == PA_INVALID_INDEX && o.linkGroup == mic->linkGroup)
                feeding.insert(o.source);
        }
    }
    for (std::uint32_t index : feeding) {
        const auto s = m_sources.constFind(index);
        if (s != m_sources.cend() && s->monitorOf != PA_INVALID_INDEX) sinks.insert(s->monitorOf);
    }
    return sinks;
}

AppProcess PulsePlaybackCapture::identity(const Input& input,
                                          const QSet<qint32>& serverPids) const {
    AppProcess who;
    const auto client = m_clients.constFind(input.client);
    if (client != m_clients.cend()) {
        // As detection names the microphone's clients.
        who.pid = client->hostPid(serverPids);
        who.binary = client->binary;
        who.portalAppId = client->portalAppId;
    }
    if (who.pid < 0) who.pid = input.facts.pid;
    if (who.binary.isEmpty()) who.binary = input.facts.binary;
    return who;
}

void PulsePlaybackCapture::reconcile() {
    if (!m_running || !m_bus) return;
    const QSet<qint32> serverPids = PulseClients::Client::serverPids(m_clients);
    const QSet<std::uint32_t> excluded = micFeedSinks();
    QHash<std::uint32_t, bool> wanted; // input → is the app's
    for (auto it = m_inputs.cbegin(); it != m_inputs.cend(); ++it) {
        // Streams of server modules (loopbacks, combined outputs) re-play what a client's
        // stream plays already.
        if (it->client == PA_INVALID_INDEX) continue;
        if (it->sink != PA_INVALID_INDEX && excluded.contains(it->sink)) continue;
        const bool app = m_target.app && m_target.app->matches(identity(*it, serverPids));
        wanted.insert(it.key(), app);
    }
    for (auto it = m_followed.begin(); it != m_followed.end();) {
        const auto w = wanted.constFind(it.key());
        if (w == wanted.cend()) {
            it.value()->release();
            it = m_followed.erase(it);
        } else {
            it.value()->update(*w, m_inputs[it.key()].sink);
            ++it;
        }
    }
    // Every output that carries a followed stream has a bridge. It is the app's only when
    // every client stream on it is, and whole when no server module plays into it.
    struct Bridge {
        bool app = true;
        bool whole = true;
    };
    QHash<std::uint32_t, Bridge> bridged; // by sink
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const std::uint32_t sink = m_inputs[it.key()].sink;
        if (sink != PA_INVALID_INDEX) bridged[sink].app = bridged[sink].app && *it;
    }
    for (auto it = m_inputs.cbegin(); it != m_inputs.cend(); ++it) {
        const auto b = bridged.find(it->sink);
        if (b == bridged.end()) continue;
        if (it->client == PA_INVALID_INDEX)
            b->whole = false;
        else if (!wanted.value(it.key()))
            b->app = false;
    }
    for (auto it = m_bridges.begin(); it != m_bridges.end();) {
        const auto b = bridged.constFind(it.key());
        if (b == bridged.cend() || !m_sinkMonitors.contains(it.key())) {
            it.value()->release();
            it = m_bridges.erase(it);
        } else {
            it.value()->update(b->app, it.key(), b->whole);
            ++it;
        }
    }
    for (auto it = bridged.cbegin(); it != bridged.cend(); ++it) {
        if (m_bridges.contains(it.key()) || !m_sinkMonitors.contains(it.key())) continue;
        Follower* f = spare();
        f->bridge(it.key(), m_sinkMonitors.value(it.key()), it->app, it->whole);
        m_bridges.insert(it.key(), f);
    }
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (m_followed.contains(it.key())) continue;
        const Input& in = m_inputs[it.key()];
        Follower* f = spare();
        f->follow(it.key(), in.sink, m_sinkMonitors.value(in.sink, PA_INVALID_INDEX), *it);
        m_followed.insert(it.key(), f);
    }
    spare(); // one kept ready for the next stream
}

PulsePlaybackCapture::Follower* PulsePlaybackCapture::spare() {
    for (const auto& f : m_followers) {
        bool taken = false;
        for (Follower* used : std::as_const(m_followed))
            taken = taken || used == f.get();
        for (Follower* used : std::as_const(m_bridges))
            taken = taken || used == f.get();
        if (f->idle() && !taken) return f.get();
    }
    m_followers.push_back(std::make_unique<Follower>(
        *m_bus, m_spec, m_pipewire ? pipewireFragmentFrames : fragmentFrames));
    return m_followers.back().get();
}

void PulsePlaybackCapture::contextChanged(pa_context_state_t state) {
    m_control->signal();
    if (!m_running) return;
    if (state == PA_CONTEXT_READY) {
        if (!m_lost) return;
        m_lost = false;
        dropTimer(m_control->api(), &m_retry);
        m_pending = 0;
        m_again = m_againDevices = false;
        subscribe();
        return;
    }
    if (PA_CONTEXT_IS_GOOD(state) || m_lost) {
        if (m_lost && !PA_CONTEXT_IS_GOOD(state)) armRetry();
        return;
    }
    // The server went away: every capture has ended with it; the track goes on as silence.
    m_lost = true;
    m_interrupted = true;
    m_followed.clear();
    m_bridges.clear();
    armRetry();
}

void PulsePlaybackCapture::armRetry() {
    timerIn(
        m_control->api(), &m_retry, retryMs,
        [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
            auto* self = static_cast<PulsePlaybackCapture*>(data);
            api->time_free(event);
            self->m_retry = nullptr;
            if (self->m_running && self->m_lost) self->m_control->connectAsync();
        },
        this);
}
