/*
 * Keeps one ring of samples per source, indexed by timeline frame, and sums the rings block by
 * block into a full mix and an app mix. On the way in, write() compares where the source stands
 * with where the clock expects it, corrects the difference, and passes the audio through place()
 * to put(). On the way out, mix() reads the rings up to a target frame and moves m_mixed forward.
 * That counter is the boundary between the two sides: frames below it are already summed, so
 * writers clip to it. The private helpers take no lock and rely on the caller holding m_mutex.
 */
#include "platform/linux/PlaybackBus.h"

#include <algorithm>
#include <cstring>

// Channels and rate are raised to at least 1, so the ring capacity, which serves as a modulus,
// cannot be zero. The work buffers get their full size here, so mixing and catching up need no
// allocation later.
PlaybackBus::PlaybackBus(int channels, int rate, Tuning tuning)
    : m_channels(std::max(channels, 1)), m_rate(std::max(rate, 1)), m_tuning(tuning),
      // Room for the mixing delay, a source running up to `jump` ahead, and a late batch.
      m_capacity(std::size_t(m_rate) * 2), m_start(Clock::now()),
      m_all(tuning.block * std::size_t(m_channels)), m_app(tuning.block * std::size_t(m_channels)),
      m_covered(tuning.block),
      m_stretched((tuning.block + std::size_t(step(tuning.block))) * std::size_t(m_channels)) {}

void PlaybackBus::start(Clock::time_point at) {
    std::lock_guard lock(m_mutex);
    m_start = at;
    m_mixed = 0;
    // Positions from the old timeline mean nothing on the new one. With written and from both at 0
    // the old ring contents are out of reach, so they need no clearing.
    for (auto& s : m_sources) {
        s->written = s->from = 0;
        s->anchored = false;
    }
}

int PlaybackBus::addSource() {
    auto source = std::make_unique<Source>();
    // Allocated and zeroed before the lock is taken, so a running mix does not wait for it: two
    // seconds of 48000 Hz stereo are 192000 floats.
    source->ring.assign(m_capacity * std::size_t(m_channels), 0.0f);
    std::lock_guard lock(m_mutex);
    m_sources.push_back(std::move(source));
    return int(m_sources.size()) - 1;
}

// Leaves written and from alone, so audio from before a restart that still waits to be mixed is
// kept; write() joins the new audio to it. An index that addSource() did not return makes at()
// throw.
void PlaybackBus::attach(int source, bool app, std::int64_t device) {
    std::lock_guard lock(m_mutex);
    Source& s = *m_sources.at(std::size_t(source));
    s.attached = true;
    s.anchored = false;
    s.app = app;
    s.bridge = false;
    s.whole = false;
    s.device = device;
}

void PlaybackBus::attachBridge(int source, std::int64_t device, bool app, bool whole) {
    // Has to come first because attach() clears the bridge flags, and before the lock because it
    // takes the same non-recursive mutex.
    attach(source, app, device);
    std::lock_guard lock(m_mutex);
    Source& s = *m_sources.at(std::size_t(source));
    s.bridge = true;
    s.whole = whole;
}

const PlaybackBus::Source* PlaybackBus::wholeBridge(std::int64_t device) const {
    for (const auto& sp : m_sources) {
        if (sp->bridge && sp->whole && sp->attached && sp->device == device) return sp.get();
    }
    return nullptr;
}

void PlaybackBus::update(int source, bool app, std::int64_t device, bool whole) {
    std::lock_guard lock(m_mutex);
    Source& s = *m_sources.at(std::size_t(source));
    s.app = app;
    s.device = device;
    s.whole = s.bridge && whole;
}

// With m_mixed at 1000, n at 100 and a stream written up to 1060, the first 60 entries become 1
// and the last 40 stay 0 as holes for the bridge. The result holds for one device and one block,
// so mix() recomputes it for each bridge.
void PlaybackBus::markCovered(std::int64_t device, std::size_t n) {
    std::fill(m_covered.begin(), m_covered.begin() + std::ptrdiff_t(n), 0);
    bool any = false;
    for (const auto& sp : m_sources) {
        const Source& s = *sp;
        // A stream that has ended no longer needs a bridge.
        if (s.bridge || s.device != device || !s.attached) continue;
        any = true;
        const std::int64_t lo = std::max(s.from, m_mixed);
        const std::int64_t hi = std::min(s.written, m_mixed + std::int64_t(n));
        for (std::int64_t p = lo; p < hi; ++p)
            m_covered[std::size_t(p - m_mixed)] = 1;
    }
    // Without a stream of ours on the device the bridge has nothing to stand in for.
    if (!any) std::fill(m_covered.begin(), m_covered.begin() + std::ptrdiff_t(n), 1);
}

void PlaybackBus::reanchor(int source) {
    std::lock_guard lock(m_mutex);
    m_sources.at(std::size_t(source))->anchored = false;
}

void PlaybackBus::detach(int source) {
    std::lock_guard lock(m_mutex);
    m_sources.at(std::size_t(source))->attached = false;
}

// Multiplies before dividing to keep the precision, then truncates: 333 microseconds at 48000 Hz
// give frame 15. A time before the start gives a negative frame or 0.
std::int64_t PlaybackBus::frameAt(Clock::time_point t) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - m_start).count();
    return us * m_rate / 1000000;
}

std::int64_t PlaybackBus::mixed() const {
    std::lock_guard lock(m_mutex);
    return m_mixed;
}

void PlaybackBus::put(Source& s, const float* samples, std::size_t frames) {
    const std::size_t ch = std::size_t(m_channels);
    while (frames > 0) {
        // The copy is split where the ring wraps: with a capacity of 96000 and written at 95900,
        // 300 frames go in as 100 at the end and 200 at the beginning.
        const std::size_t at = std::size_t(s.written % std::int64_t(m_capacity));
        const std::size_t n = std::min(frames, m_capacity - at);
        float* to = s.ring.data() + at * ch;
        if (samples) {
            std::memcpy(to, samples, n * ch * sizeof(float));
            samples += n * ch;
        } else {
            std::fill(to, to + n * ch, 0.0f);
        }
        s.written += std::int64_t(n);
        frames -= n;
    }
}

std::int64_t PlaybackBus::step(std::size_t frames) {
    return std::max<std::int64_t>(1, std::int64_t(frames) / 200);
}

PlaybackBus::CaughtUp PlaybackBus::catchUp(const float* in, std::size_t frames, std::int64_t more,
                                           float* out, std::size_t most, int channels) {
    const std::size_t head = std::min(frames, most);
    const std::int64_t by = step(head);
    // Squeezing leaves at least one frame, hence the head - 1 limit. For a head of 4096 frames the
    // step is 20, so a request for 50 more yields 4116 frames and the rest is left to later
    // buffers.
    more = more > 0 ? std::min(more, by) : -std::min({-more, by, std::int64_t(head) - 1});
    if (head == 0 || more == 0) return {};
    const auto into = std::size_t(std::int64_t(head) + more);
    if (in) stretch(in, head, out, into, channels);
    return {head, into};
}

void PlaybackBus::stretch(const float* in, std::size_t frames, float* out, std::size_t into,
                          int channels) {
    const auto ch = std::size_t(channels);
    // Three frames fitted into five give a ratio of 0.5 and read positions 0, 0.5, 1, 1.5 and 2. A
    // single output frame takes the first input frame and avoids dividing by zero.
    const double ratio = into > 1 ? double(frames - 1) / double(into - 1) : 0.0;
    for (std::size_t j = 0; j < into; ++j) {
        const double x = double(j) * ratio;
        const std::size_t i = std::min(std::size_t(x), frames - 1);
        const std::size_t next = std::min(i + 1, frames - 1);
        const auto t = float(x - double(i));
        for (std::size_t c = 0; c < ch; ++c)
            out[j * ch + c] = in[i * ch + c] + (in[next * ch + c] - in[i * ch + c]) * t;
    }
}

void PlaybackBus::place(Source& s, const float* samples, std::size_t frames) {
    // With m_mixed at 1000 and written at 900, a buffer of 480 frames loses its first 100 and the
    // other 380 start at 1000.
    if (s.written < m_mixed) {
        const std::int64_t late = m_mixed - s.written;
        s.written = m_mixed;
        if (late >= std::int64_t(frames)) return;
        samples += std::size_t(late) * std::size_t(m_channels);
        frames -= std::size_t(late);
    }
    // A jump back in write() can put written below from; without this the rewritten frames would
    // be skipped by mix().
    s.from = std::min(s.from, s.written);
    put(s, samples, frames);
}

void PlaybackBus::write(int source, const float* samples, std::size_t frames,
                        Clock::time_point now) { // now: when the last frame was captured
    if (frames == 0) return;
    std::lock_guard lock(m_mutex);
    Source& s = *m_sources.at(std::size_t(source));
    if (!s.attached) return;
    const std::int64_t expected = frameAt(now) - std::int64_t(frames);
    const std::int64_t jump = std::int64_t(m_tuning.jump.count()) * m_rate / 1000;
    const std::int64_t drift = std::int64_t(m_tuning.drift.count()) * m_rate / 1000;
    const bool live = s.written > m_mixed; // earlier audio of it still waits to be mixed
    std::int64_t more = 0;                 // frames to gain (lose, negative) to catch up
    // Nothing of the source waits, so it starts afresh at the clock's position, and moving from
    // along hides what the ring still holds from earlier.
    if (!s.anchored && !live) {
        s.written = s.from = std::max(expected, m_mixed);
    } else {
        const std::int64_t ahead = s.written - expected;
        // The silence is capped at the ring's capacity, which already overwrites every slot once,
        // so written can then go straight to expected.
        if (expected > s.written && (!s.anchored || -ahead > jump)) {
            // A new stream of the source, or one that fell far behind: silence until it.
            put(s, nullptr,
                std::size_t(
                    std::min<std::int64_t>(expected - s.written, std::int64_t(m_capacity))));
            s.written = expected;
        } else if (s.anchored && ahead > jump) {
            // Goes back over audio not yet mixed, which the new buffer overwrites, but not into
            // frames already summed.
            s.written = std::max(expected, m_mixed);
        } else if (s.anchored && ahead > drift) {
            // Aims for the edge of the tolerance, not for zero. At 48000 Hz the drift limit is 144
            // frames, so being 200 ahead asks for -56, and a 480-frame buffer gives up 2 of them.
            more = drift - ahead;
        } else if (s.anchored && -ahead > drift) {
            more = -ahead - drift;
        }
    }
    s.anchored = true;
    if (more != 0) {
        const CaughtUp head =
            catchUp(samples, frames, more, m_stretched.data(), m_tuning.block, m_channels);
        place(s, m_stretched.data(), head.into);
        samples += head.used * std::size_t(m_channels);
        frames -= head.used;
    }
    place(s, samples, frames);
}

std::size_t PlaybackBus::mix(Clock::time_point now, const Output& out, bool final) {
    const std::size_t ch = std::size_t(m_channels);
    std::size_t total = 0;
    for (;;) {
        std::size_t n = 0;
        int appSources = 0;
        {
            std::lock_guard lock(m_mutex);
            std::int64_t target = frameAt(now);
            // At 48000 Hz with a 250 ms delay, a first call one second after the start has target
            // 36000: eight blocks of 4096 and one of 3232.
            if (!final) target -= std::int64_t(m_tuning.delay.count()) * m_rate / 1000;
            if (target <= m_mixed) break;
            n = std::size_t(std::min<std::int64_t>(target - m_mixed, std::int64_t(m_tuning.block)));
            std::fill(m_all.begin(), m_all.begin() + std::ptrdiff_t(n * ch), 0.0f);
            std::fill(m_app.begin(), m_app.begin() + std::ptrdiff_t(n * ch), 0.0f);
            const std::int64_t end = m_mixed + std::int64_t(n);
            for (const auto& sp : m_sources) {
                const Source& s = *sp;
                // Counted before the range check, so an attached app stream counts even when it
                // has no audio in this block.
                if (s.attached && s.app && !s.bridge) ++appSources;
                const std::int64_t lo =
                    std::max({m_mixed, s.from, s.written - std::int64_t(m_capacity)});
                const std::int64_t hi = std::min(end, s.written);
                if (lo >= hi) continue;
                // Where this source goes: a bridge only into its device's holes (and, whole,
                // into the full mix throughout); a stream not where its device's whole bridge
                // has the full mix already.
                std::int64_t wholeFrom = 0, wholeTo = 0;
                if (s.bridge) {
                    markCovered(s.device, n);
                } else if (const Source* whole = wholeBridge(s.device)) {
                    wholeFrom = whole->from;
                    wholeTo = whole->written;
                }
                for (std::int64_t p = lo; p < hi; ++p) {
                    bool toAll = true;
                    bool toApp = s.app;
                    if (s.bridge) {
                        const bool hole = s.attached && !m_covered[std::size_t(p - m_mixed)];
                        toAll = s.whole || hole;
                        toApp = toApp && hole;
                    } else if (p >= wholeFrom && p < wholeTo) {
                        // Only the stream's share of the full mix is dropped, as it would be heard
                        // twice there; an app stream still goes into the app's mix.
                        toAll = false;
                    }
                    if (!toAll && !toApp) continue;
                    const float* from =
                        s.ring.data() + std::size_t(p % std::int64_t(m_capacity)) * ch;
                    float* all = m_all.data() + std::size_t(p - m_mixed) * ch;
                    float* app = m_app.data() + std::size_t(p - m_mixed) * ch;
                    for (std::size_t c = 0; c < ch; ++c) {
                        if (toAll) all[c] += from[c];
                        if (toApp) app[c] += from[c];
                    }
                }
            }
            // Advanced under the lock, before the output call, so a write arriving during that
            // call is clipped against the new boundary.
            m_mixed = end;
        }
        out(m_all.data(), m_app.data(), n, appSources);
        total += n;
    }
    return total;
}
