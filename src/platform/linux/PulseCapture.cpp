#include "platform/linux/PulseCapture.h"

#include "platform/linux/PlaybackBus.h"
#include "platform/linux/PulseContext.h"
#include "platform/linux/PulsePlaybackCapture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/time.h>
#include <utility>

namespace {

// How long the capture thread lets captured blocks gather before it wakes for them.
constexpr std::chrono::milliseconds pace{50};

// Frames per delivered fragment. Without a fragment size the server hands capture over in
// lumps of about two seconds.
constexpr std::size_t fragmentFrames = 4096;

// Placing audio on the track: a difference from the clock beyond `jump` is made good at once
// (silence, or the head of the audio dropped when a stream starts); one beyond `slack` (the
// latency's jitter) a few frames per read, which nobody hears.
constexpr std::chrono::milliseconds jump{40};
constexpr std::chrono::milliseconds slack{3};

// While no stream delivers: how often silence is handed on, and how often a lost server is
// tried again.
constexpr int gapTickMs = 100;
constexpr std::chrono::seconds retryEvery{1};

struct ServerDefaults {
    PulseContext* pulse = nullptr;
    std::string source;
};

struct DeviceLookup {
    PulseContext* pulse = nullptr;
    bool found = false;
    bool monitor = false;
    int channels = 0;
    int rate = 0;
};

} // namespace

std::unique_ptr<AudioCapture> AudioCapture::createPlatform(const CaptureTarget& target) {
    if (target.kind == CaptureTarget::Kind::Computer)
        return std::make_unique<PulsePlaybackCapture>(target);
    return std::make_unique<PulseCapture>();
}

PulseCapture::~PulseCapture() {
    stop();
    // Disconnects first: no handler of this object runs once it is gone.
    m_pulse.reset();
}

void PulseCapture::fail(int code) const {
    throw Error(code, QString::fromUtf8(pa_strerror(code)));
}

void PulseCapture::connect() {
    if (!m_pulse) {
        m_pulse =
            std::make_unique<PulseContext>(PulseContext::Options{{}, pace, "tavelko-capture"});
        m_pulse->onState = [this](pa_context_state_t state) { contextChanged(state); };
        m_pulse->onEvent = [this](pa_subscription_event_type_t type, uint32_t) {
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
                follow();
        };
    }
    if (!m_pulse->valid()) fail(PA_ERR_INTERNAL);
    PulseContext::Lock lock(*m_pulse);
    if (const int code = m_pulse->connect(PulseContext::deadlineIn())) fail(code);
}

AudioCapture::DeviceInfo PulseCapture::probe() {
    connect();
    PulseContext::Lock lock(*m_pulse);
    return probeLocked();
}

AudioCapture::DeviceInfo PulseCapture::probeLocked() {
    const PulseContext::Deadline deadline = PulseContext::deadlineIn();
    PulseContext* pulse = m_pulse.get();
    ServerDefaults defaults{pulse, {}};
    int code = pulse->run(
        [&](pa_context* c) {
            return pa_context_get_server_info(
                c,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* d = static_cast<ServerDefaults*>(data);
                    if (info) {
                        d->source = info->default_source_name ? info->default_source_name : "";
                    }
                    d->pulse->signal();
                },
                &defaults);
        },
        deadline);
    if (code) fail(code);

    DeviceLookup found{pulse, false, false, 0, 0};
    if (defaults.source.empty()) return {};
    code = pulse->run(
        [&](pa_context* c) {
            return pa_context_get_source_info_by_name(
                c, defaults.source.c_str(),
                [](pa_context*, const pa_source_info* info, int, void* data) {
                    auto* d = static_cast<DeviceLookup*>(data);
                    if (info) {
                        d->found = true;
                        d->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                        d->channels = info->sample_spec.channels;
                        d->rate = int(info->sample_spec.rate);
                    }
                    d->pulse->signal();
                },
                &found);
        },
        deadline);
    // The default named a device that has gone since: there is none to capture.
    if (code && code != PA_ERR_NOENTITY) fail(code);
    if (!found.found) return {};
    return {true, found.monitor, found.channels, found.rate};
}

void PulseCapture::start(int channels, int rate, Callback callback) {
    connect();
    PulseContext::Lock lock(*m_pulse);
    if (m_stream || m_running) fail(PA_ERR_BADSTATE);
    m_spec.format = PA_SAMPLE_FLOAT32NE;
    m_spec.rate = uint32_t(std::max(rate, 0));
    m_spec.channels = uint8_t(std::clamp(channels, 0, 255));
    if (channels <= 0 || channels > int(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&m_spec))
        fail(PA_ERR_INVALID);
    if (!pa_channel_map_init_extend(&m_map, m_spec.channels, PA_CHANNEL_MAP_DEFAULT))
        fail(PA_ERR_INVALID);
    m_frameBytes = pa_frame_size(&m_spec);
    m_pending.assign(fragmentFrames * m_spec.channels, 0.0f);
    m_stretched.assign(
        (fragmentFrames + std::size_t(PlaybackBus::step(fragmentFrames))) * m_spec.channels, 0.0f);
    m_pendingFrames = 0;
    m_callback = std::move(callback);
    m_start = m_origin.value_or(Clock::now());
    m_placed = 0;
    m_silentUntil = 0;
    m_anchored = false;

    const PulseContext::Deadline deadline = PulseContext::deadlineIn();
    m_inputLost = false;
    m_device = Device::unknown;
    m_stream = openStream();
    if (!m_stream) {
        m_callback = nullptr;
        fail(m_pulse->error());
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(m_stream);
        if (state == PA_STREAM_READY) break;
        const bool good = PA_STREAM_IS_GOOD(state) && m_pulse->ready();
        if (!good || !m_pulse->wait(deadline)) {
            const int code = good ? PA_ERR_TIMEOUT : m_pulse->error();
            closeStream();
            m_callback = nullptr;
            fail(code);
        }
    }
    m_running = true;
    m_interrupted = false;

    if (pa_operation* op =
            pa_context_subscribe(m_pulse->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
        pa_operation_unref(op);
    // What the capture starts on: a microphone, or a monitor the user chose as the default.
    checkDevice();
    // The server may have routed the new stream elsewhere (a remembered per-application
    // device); put it where the user's default is.
    follow();
}

void PulseCapture::stop() {
    if (!m_pulse) return;
    PulseContext::Lock lock(*m_pulse);
    if (m_running && m_inGap) fillGap();
    m_running = false;
    m_inGap = false;
    m_lostServer = false;
    for (pa_time_event** timer : {&m_reopenTimer, &m_gapTimer}) {
        if (*timer) m_pulse->api()->time_free(*timer);
        *timer = nullptr;
    }
    closeStream();
    flush();
    m_callback = nullptr;
}

// The connection's state changed (loop thread).
void PulseCapture::contextChanged(pa_context_state_t state) {
    if (!m_running) return;
    if (state == PA_CONTEXT_READY) {
        if (!m_lostServer) return;
        // The server is back: capture goes on from its current default device.
        m_lostServer = false;
        if (pa_operation* op = pa_context_subscribe(m_pulse->context(), PA_SUBSCRIPTION_MASK_SERVER,
                                                    nullptr, nullptr))
            pa_operation_unref(op);
        reopen();
        return;
    }
    // Still connecting, or a new attempt failed (the gap timer tries again).
    if (PA_CONTEXT_IS_GOOD(state) || m_lostServer) return;
    m_lostServer = true;
    m_interrupted = true;
    m_lastAttempt = Clock::now();
    if (m_reopenTimer) {
        m_pulse->api()->time_free(m_reopenTimer);
        m_reopenTimer = nullptr;
    }
    closeStream();
    beginGap();
}

void PulseCapture::beginGap() {
    if (m_inGap) return;
    m_inGap = true;
    m_anchored = false;
    armGapTimer();
}

void PulseCapture::endGap() {
    if (!m_inGap) return;
    fillGap();
    m_inGap = false;
    if (m_gapTimer) {
        m_pulse->api()->time_free(m_gapTimer);
        m_gapTimer = nullptr;
    }
}

// Silence up to the clock.
void PulseCapture::fillGap() {
    const std::int64_t due = frameAt(Clock::now());
    if (due > m_placed) deliver(nullptr, std::size_t(due - m_placed));
}

std::int64_t PulseCapture::frameAt(Clock::time_point t) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - m_start).count();
    return us * std::int64_t(m_spec.rate) / 1000000;
}

std::int64_t PulseCapture::framesIn(std::chrono::milliseconds span) const {
    return span.count() * std::int64_t(m_spec.rate) / 1000;
}

std::optional<std::int64_t> PulseCapture::expectedFrame(pa_stream* stream) const {
    const auto age = RecordTiming::age(stream);
    if (!age) return std::nullopt;
    return frameAt(Clock::now() - *age);
}

void PulseCapture::align(std::int64_t expected, const float*& samples, std::size_t& frames) {
    const std::int64_t jumpFrames = framesIn(jump);
    const std::int64_t slackFrames = framesIn(slack);
    const std::int64_t behind = expected - m_placed;
    const std::size_t channels = m_spec.channels;
    // The track is past this audio's place: only a new stream's head is dropped at once.
    const auto dropHead = [&](std::int64_t n) {
        const auto dropped = std::size_t(std::min<std::int64_t>(n, std::int64_t(frames)));
        if (samples) samples += dropped * channels;
        frames -= dropped;
    };
    // Within the jump the head of the audio is stretched or squeezed (PlaybackBus::catchUp).
    const auto catchUp = [&](std::int64_t more) {
        const PlaybackBus::CaughtUp head = PlaybackBus::catchUp(
            samples, frames, more, m_stretched.data(), fragmentFrames, int(channels));
        deliverRead(samples ? m_stretched.data() : nullptr, head.into);
        if (samples) samples += head.used * channels;
        frames -= head.used;
    };
    if (behind > jumpFrames || (!m_anchored && behind > 0)) {
        deliver(nullptr, std::size_t(behind));
    } else if (!m_anchored && behind < 0) {
        dropHead(-behind);
    } else if (behind > slackFrames) {
        catchUp(behind - slackFrames);
    } else if (-behind > slackFrames) {
        catchUp(behind + slackFrames);
    }
    m_anchored = true;
}

void PulseCapture::armGapTimer() {
    timeval when;
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, pa_usec_t(gapTickMs) * PA_USEC_PER_MSEC);
    if (m_gapTimer)
        m_pulse->api()->time_restart(m_gapTimer, &when);
    else
        m_gapTimer =
            m_pulse->api()->time_new(m_pulse->api(), &when, &PulseCapture::onGapTimer, this);
}

void PulseCapture::gapTick() {
    if (!m_running || !m_inGap) return;
    fillGap();
    if (m_lostServer) {
        const auto now = Clock::now();
        if (m_pulse->connecting()) {
            // An attempt the server never answers.
            if (now - m_lastAttempt > PulseContext::timeout) m_pulse->disconnect();
        } else if (now - m_lastAttempt >= retryEvery) {
            m_lastAttempt = now;
            m_pulse->connectAsync(); // a failure shows in the state handler or next time here
        }
    }
    armGapTimer();
}

void PulseCapture::onGapTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    static_cast<PulseCapture*>(data)->gapTick();
}

pa_stream* PulseCapture::openStream() {
    pa_proplist* props = pa_proplist_new();
    const char* name = "Microphone";
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name);
    pa_stream* stream =
        pa_stream_new_with_proplist(m_pulse->context(), name, &m_spec, &m_map, props);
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
    // The microphone goes wherever the server routes unplaced streams (its default source); it
    // stays movable, and follow() keeps it on the current default.
    // The timing updates give the stream's latency, by which its audio is placed.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream, nullptr, &attr, flags) < 0) {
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
    if (!m_running || !m_stream || !m_pulse->ready()) return;
    pa_operation* op = pa_context_get_server_info(
        m_pulse->context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* self = static_cast<PulseCapture*>(data);
            if (!info || !self->m_running || !self->m_stream) return;
            self->moveTo(info->default_source_name);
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
            m_pulse->context(), pa_stream_get_index(m_stream), device, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseCapture::scheduleReopen(int delayMs) {
    if (m_reopenTimer) return;
    timeval when;
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, pa_usec_t(delayMs) * PA_USEC_PER_MSEC);
    m_reopenTimer =
        m_pulse->api()->time_new(m_pulse->api(), &when, &PulseCapture::onReopenTimer, this);
}

void PulseCapture::reopen() {
    if (!m_running || !m_pulse->ready()) return;
    closeStream();
    m_anchored = false;
    m_timing.reset();
    m_stream = openStream();
    if (!m_stream) scheduleReopen(1000);
}

void PulseCapture::onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    self->m_pulse->signal();
    if (!self->m_running) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Killed by the server (its device went away with nowhere to rescue it to): start over on
    // the current default, silence filling the gap. A dead connection is the state handler's.
    if (!PA_STREAM_IS_GOOD(state) && self->m_pulse->ready()) {
        self->beginGap();
        self->scheduleReopen(200);
    } else if (state == PA_STREAM_READY) {
        self->checkDevice();
        self->follow();
    }
}

// Loop lock held. A stream that starts over or was moved may be on the computer's sound now.
void PulseCapture::checkDevice() {
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY) return;
    // A capture that began on a monitor records it wherever it goes: nothing to check.
    if (m_device == Device::microphone || m_device == Device::lost) m_device = Device::checking;
    pa_operation* op = pa_context_get_source_info_by_index(
        m_pulse->context(), pa_stream_get_device_index(m_stream),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* self = static_cast<PulseCapture*>(data);
            if (eol != 0 || !info || !self->m_stream ||
                info->index != pa_stream_get_device_index(self->m_stream))
                return;
            const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            if (self->m_device == Device::unknown)
                self->m_device = monitor ? Device::monitor : Device::microphone;
            else if (self->m_device != Device::monitor)
                self->m_device = monitor ? Device::lost : Device::microphone;
            if (self->m_device == Device::lost) self->m_inputLost = true;
        },
        this);
    if (op) pa_operation_unref(op);
}

void PulseCapture::onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    // The gap lasts until audio arrives again: a new stream may take a while to deliver.
    if (self->m_inGap) self->endGap();
    std::optional<std::int64_t> expected;
    if (self->m_timing.fresh(stream)) expected = self->expectedFrame(stream);
    for (;;) {
        const void* chunk = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &chunk, &bytes) < 0 || bytes == 0) return;
        // A gap the server reports (chunk null) is delivered as silence; so is the computer's
        // sound standing in for a lost microphone, and what comes before the device is known.
        const bool silent = self->m_device == Device::lost || self->m_device == Device::checking;
        const float* samples = silent ? nullptr : static_cast<const float*>(chunk);
        std::size_t frames = bytes / self->m_frameBytes;
        // The rest of this read follows on from its first chunk.
        if (expected) self->align(*std::exchange(expected, std::nullopt), samples, frames);
        self->deliverRead(samples, frames);
        pa_stream_drop(stream);
    }
}

void PulseCapture::deliverRead(const float* samples, std::size_t frames) {
    // What the stand-in monitor captured before the stream went back to a microphone is still
    // read after the move.
    if (samples && m_placed < m_silentUntil) {
        const auto n =
            std::size_t(std::min<std::int64_t>(m_silentUntil - m_placed, std::int64_t(frames)));
        deliver(nullptr, n);
        samples += n * m_spec.channels;
        frames -= n;
    }
    deliver(samples, frames);
}

// Loop lock held. Sources often run at a few milliseconds per block (whatever the lowest
// latency any client asked for), so pieces are gathered into whole fragments: one file write
// per fragment instead of one per block.
void PulseCapture::deliver(const float* samples, std::size_t frames) {
    const std::size_t channels = m_spec.channels;
    m_placed += std::int64_t(frames);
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

void PulseCapture::onMoved(pa_stream*, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    // Off the computer's sound (or a device not yet known to be a microphone): the audio of the
    // old device still buffered in the server and here is silence too. It belongs on the track
    // before the moment of the move, give or take how far placement may drift (`jump`).
    if (self->m_device == Device::lost || self->m_device == Device::checking)
        self->m_silentUntil =
            std::max(self->m_silentUntil, self->frameAt(Clock::now()) + self->framesIn(jump));
    self->checkDevice();
    self->follow();
}

void PulseCapture::onReopenTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                 void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    api->time_free(event);
    self->m_reopenTimer = nullptr;
    self->reopen();
}
