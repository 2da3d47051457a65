#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <pulse/pulseaudio.h>

// Whether a record stream's latency can place its audio, after the process stood still (stopped,
// swapped out, a debugger): the stream's timing report is then seconds old, and libpulse carries
// it on with the clock, which counts audio the server dropped from a full buffer meanwhile. A
// late read with an old report tells of it (stalled()); fresh() also asks the
// server for fresh timing, and the latency is not used until that report has come.
//
// Threading: the stream's loop thread with its lock held, like the stream itself. A pending
// request is cancelled with the stream (libpulse drops an unlinked stream's operations), so the
// object only has to outlive the streams it is used with.
class RecordTiming final {
  public:
    using Clock = std::chrono::steady_clock;
    // Reads come every few tens of milliseconds while the process runs; a server may pause a
    // new capture for a second or two, but the loop then still gets timing reports, at least
    // every 1.5 s (libpulse's longest interval between automatic updates).
    static constexpr std::chrono::milliseconds stall{500};
    static constexpr pa_usec_t staleReport = 1600 * PA_USEC_PER_MSEC;

    // On each read: whether it came long after the one before, with a timing report older
    // than the loop would have let it grow.
    bool stalled(pa_stream* stream) {
        const Clock::time_point now = Clock::now();
        const bool late = m_lastRead && now - *m_lastRead > stall;
        m_lastRead = now;
        if (!late) return false;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        return timing && pa_timeval_age(&timing->timestamp) > staleReport;
    }
    // On each read instead, before the latency is asked for: false from a stall until the
    // fresh report has come.
    bool fresh(pa_stream* stream) {
        if (stalled(stream) && !m_waiting) {
            if (pa_operation* op = pa_stream_update_timing_info(
                    stream,
                    [](pa_stream*, int, void* self) {
                        static_cast<RecordTiming*>(self)->m_waiting = false;
                    },
                    this)) {
                m_waiting = true;
                pa_operation_unref(op);
            }
        }
        return !m_waiting;
    }
    // How long ago the stream's oldest unread frame was heard, by its latency; none before the
    // stream's first timing report. Negative for a capture of what an output plays (its
    // monitor, or one of its streams): the output renders ahead, so a frame reaches the capture
    // before it is heard.
    static std::optional<std::chrono::microseconds> age(pa_stream* stream) {
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
        // Bounded: no backlog is older than a long stall, no output renders seconds ahead.
        const auto us = std::int64_t(std::min<pa_usec_t>(latency, maxAge));
        return std::chrono::microseconds(negative ? -std::min<std::int64_t>(us, maxAhead) : us);
    }

    // A new stream.
    void reset() {
        m_lastRead.reset();
        m_waiting = false;
    }

  private:
    static constexpr pa_usec_t maxAge = 30 * PA_USEC_PER_SEC;
    static constexpr std::int64_t maxAhead = 2 * std::int64_t(PA_USEC_PER_SEC);

    std::optional<Clock::time_point> m_lastRead;
    bool m_waiting = false;
};
