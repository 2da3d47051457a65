/*
 * Carries captured audio from the capture threads into a mix that is written while recording goes
 * on. push() copies frames into a lock-free ring; the worker wakes every 250 ms and pump() drains
 * each ring, converts the frames to 48 kHz mono and hands whole one-second blocks to MixStep.
 * finish() joins the worker first, then runs the last pump on its own thread, so the tracks and
 * the step never have two users at once. An exception on the way sets m_failed, and the result is
 * then nullopt.
 */
#include "audio/StreamingMix.h"

#include "audio/MixStep.h"
#include "common/Error.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pthread.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

// --- StreamFeed ---

void StreamFeed::open(int channels, int rate) {
    // At least one channel and one frame per second, so the capacity is never zero after open()
    // and the modulo in push() and pop() is defined.
    m_channels = std::max(channels, 1);
    m_rate = std::max(rate, 1);
    // At 48 kHz this is 8 × 48000 = 384000 frames, or 768000 floats for stereo.
    m_capacity = std::size_t(seconds) * std::size_t(m_rate);
    m_ring.assign(m_capacity * std::size_t(m_channels), 0.0f);
    m_written.store(0);
    m_read.store(0);
    m_overflowed.store(false);
}

std::size_t StreamFeed::available() const {
    return std::size_t(m_written.load(std::memory_order_acquire) -
                       m_read.load(std::memory_order_acquire));
}

std::size_t StreamFeed::space() const {
    return m_capacity - available();
}

void StreamFeed::push(const float* samples, std::size_t frames) {
    // A feed that was never opened has no capacity; returning here also keeps the modulo below
    // from dividing by zero.
    if (frames == 0 || m_capacity == 0) return;
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    // Once a buffer has been dropped, later ones are refused too, even if they would fit: a gap in
    // the middle would shift everything after it against the other track.
    if (m_overflowed.load(std::memory_order_relaxed) || frames > m_capacity - (written - read)) {
        // The stream is no longer whole; the capture file still is.
        m_overflowed.store(true, std::memory_order_release);
        return;
    }
    // The copy wraps at the end of the ring. With a capacity of 384000 and written at 383000, a
    // push of 4096 frames puts 1000 at the end and 3096 at the start.
    const std::size_t at = std::size_t(written % m_capacity);
    const std::size_t first = std::min(frames, m_capacity - at);
    const std::size_t ch = std::size_t(m_channels);
    std::memcpy(m_ring.data() + at * ch, samples, first * ch * sizeof(float));
    if (first < frames)
        std::memcpy(m_ring.data(), samples + first * ch, (frames - first) * ch * sizeof(float));
    // Published after the copy with release order, so a consumer that sees the new count also sees
    // the samples.
    m_written.store(written + frames, std::memory_order_release);
}

std::size_t StreamFeed::pop(float* samples, std::size_t frames) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t written = m_written.load(std::memory_order_acquire);
    // The counters grow without wrapping at the capacity, so their difference is the fill level
    // and a full ring cannot be mistaken for an empty one.
    frames = std::min<std::size_t>(frames, std::size_t(written - read));
    if (frames == 0) return 0;
    const std::size_t at = std::size_t(read % m_capacity);
    const std::size_t first = std::min(frames, m_capacity - at);
    const std::size_t ch = std::size_t(m_channels);
    std::memcpy(samples, m_ring.data() + at * ch, first * ch * sizeof(float));
    if (first < frames)
        std::memcpy(samples + first * ch, m_ring.data(), (frames - first) * ch * sizeof(float));
    // Advancing the counter gives the room back to the producer, so it must come after the samples
    // are copied out.
    m_read.store(read + frames, std::memory_order_release);
    return frames;
}

// --- StreamingMix ---

namespace {

// Frames taken from a feed at a time, as the offline mixer reads a capture file.
constexpr std::size_t kChunk = 4096;
// How often the worker looks at the feeds.
constexpr auto kPoll = std::chrono::milliseconds(250);

struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

} // namespace

// One track: its feed, its conversion to 48 kHz mono (the offline mixer's, step for step) and
// the converted frames not yet mixed.
struct StreamingMix::Track {
    StreamFeed* feed = nullptr;
    int channels = 1;
    int rate = MixStep::rate;
    std::unique_ptr<SwrContext, SwrFree> converter; // only for rates other than 48 kHz
    std::vector<float> input;                       // interleaved frames as taken
    std::vector<float> mono;                        // their average
    std::vector<float> pending;                     // converted, from offset on not yet mixed
    std::size_t offset = 0;

    std::size_t ready() const { return pending.size() - offset; }
    const float* data() const { return pending.data() + offset; }

    // Channels averaged with equal weights, the offline mixer's arithmetic.
    void downmix(std::size_t frames, float* out) const {
        const float* in = input.data();
        if (channels == 2) {
            for (std::size_t i = 0; i < frames; ++i)
                out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
            return;
        }
        const float scale = 1.0f / float(channels);
        for (std::size_t i = 0; i < frames; ++i, in += channels) {
            float sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += in[c];
            out[i] = sum * scale;
        }
    }

    // Appends the converter's output for frames of mono (nullptr: its delay line).
    void resample(const float* in, int frames) {
        for (;;) {
            // An upper estimate of what the converter can deliver. An error code counts as 0, and
            // the 64 extra frames leave room to go on draining the delay line.
            const int room = std::max(swr_get_out_samples(converter.get(), frames), 0) + 64;
            const std::size_t before = pending.size();
            pending.resize(before + std::size_t(room));
            auto* out = reinterpret_cast<uint8_t*>(pending.data() + before);
            const auto* source = reinterpret_cast<const uint8_t*>(in);
            const int n =
                swr_convert(converter.get(), &out, room, in ? &source : nullptr, in ? frames : 0);
            if (n < 0) throw UserError(QStringLiteral("resampling failed"));
            // Cuts the buffer back to the frames really produced, since ready() counts all of
            // pending as audio.
            pending.resize(before + std::size_t(n));
            // Input is taken whole; only the delay line needs asking until it is empty.
            if (in || n == 0) return;
        }
    }

    // Drops the mixed frames from the front, so the buffer stays about a second long.
    void compact() {
        if (offset == 0) return;
        // Moves the unmixed rest to the front; pointers from data() are invalid afterwards, so
        // this waits until mixing is done.
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(offset));
        offset = 0;
    }
};

StreamingMix::StreamingMix(const QString& output, std::vector<StreamFeed*> feeds, bool stereo) {
    for (StreamFeed* feed : feeds) {
        auto track = std::make_unique<Track>();
        track->feed = feed;
        track->channels = feed->channels();
        track->rate = feed->rate();
        track->input.resize(kChunk * std::size_t(track->channels));
        track->mono.resize(kChunk);
        track->pending.reserve(std::size_t(MixStep::frames) * 2);
        if (track->rate != MixStep::rate) {
            SwrContext* swr = nullptr;
            // Mono on both sides, because channels are averaged before resampling.
            AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
            if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, MixStep::rate, &mono,
                                    AV_SAMPLE_FMT_FLT, track->rate, 0, nullptr) < 0)
                throw UserError(QStringLiteral("resampling failed"));
            // Owned before swr_init() runs, so a throw on the next line still frees the context.
            track->converter.reset(swr);
            if (swr_init(swr) < 0) throw UserError(QStringLiteral("resampling failed"));
        }
        m_tracks.push_back(std::move(track));
    }
    m_step = std::make_unique<MixStep>(output, int(m_tracks.size()), stereo);
    // Started last: the worker uses the tracks and the step at once, and a throw above leaves no
    // thread to join.
    m_worker = std::thread([this] { run(); });
}

StreamingMix::~StreamingMix() {
    {
        // Setting the flag under the lock closes the gap between the worker's check and its sleep,
        // in which the notification would be lost.
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void StreamingMix::run() {
    pthread_setname_np(pthread_self(), "tavelko-stream");
    std::unique_lock lock(m_lock);
    while (!m_stopping.load() && !m_failed.load()) {
        // Unlocked while pumping, so finish() and the destructor can set the stop flag without
        // waiting for the mixing.
        lock.unlock();
        try {
            pump(false);
        } catch (...) {
            // The capture files are complete; the owner mixes them instead.
            m_failed = true;
        }
        lock.lock();
        m_wake.wait_for(lock, kPoll, [this] { return m_stopping.load(); });
    }
}

void StreamingMix::drain(Track& track, bool end) {
    for (;;) {
        const std::size_t frames = track.feed->pop(track.input.data(), kChunk);
        if (frames == 0) break;
        if (!track.converter) {
            const std::size_t before = track.pending.size();
            track.pending.resize(before + frames);
            if (track.channels == 1)
                std::memcpy(track.pending.data() + before, track.input.data(),
                            frames * sizeof(float));
            else
                track.downmix(frames, track.pending.data() + before);
            continue;
        }
        if (track.channels == 1)
            std::memcpy(track.mono.data(), track.input.data(), frames * sizeof(float));
        else
            track.downmix(frames, track.mono.data());
        track.resample(track.mono.data(), int(frames));
    }
    // With the ring empty and no more input to come, the resampler still holds its last frames;
    // leaving them there would cut off the end of the track.
    if (end && track.converter) track.resample(nullptr, 0);
    // Frames pile up here while another track delivers too little for a whole step. The limit is
    // 20 × 48000 = 960000 frames, which bounds the memory a stalled track can cost.
    if (track.ready() > std::size_t(maxLagSeconds) * MixStep::frames)
        throw UserError(QStringLiteral("one track is far behind the other"));
}

void StreamingMix::pump(bool end) {
    for (auto& track : m_tracks)
        drain(*track, end);
    std::vector<const float*> blocks(m_tracks.size());
    std::vector<int> counts(m_tracks.size());
    for (;;) {
        bool whole = true, any = false;
        for (std::size_t i = 0; i < m_tracks.size(); ++i) {
            const Track& track = *m_tracks[i];
            whole = whole && track.ready() >= std::size_t(MixStep::frames);
            any = any || track.ready() > 0;
            // With 60000 and 30000 frames ready, the worker waits. At the end the first step takes
            // 48000 and 30000, the next one 12000 and 0.
            counts[i] = int(std::min<std::size_t>(track.ready(), MixStep::frames));
            blocks[i] = track.data();
        }
        // While recording only whole steps: a track with less than a second may still catch up.
        if (!(whole || (end && any))) break;
        // A stop request leaves the remaining steps to finish(), so joining the worker takes at
        // most about one step more.
        if (!end && m_stopping.load()) break;
        m_step->add(blocks.data(), counts.data());
        for (std::size_t i = 0; i < m_tracks.size(); ++i)
            m_tracks[i]->offset += std::size_t(counts[i]);
    }
    // Done once per pump rather than per step, so the remaining frames are moved a single time.
    for (auto& track : m_tracks)
        track->compact();
}

std::optional<Mixer::Result> StreamingMix::finish(const std::vector<std::int64_t>& inFile) {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    // After the join this thread is the sole consumer of the feeds and may call pump() itself.
    if (m_worker.joinable()) m_worker.join();
    if (m_failed.load() || inFile.size() != m_tracks.size()) return std::nullopt;
    for (std::size_t i = 0; i < m_tracks.size(); ++i) {
        const StreamFeed& feed = *m_tracks[i]->feed;
        // A track that never delivered makes the offline mix mono (or finds nothing); a file
        // that holds other frames than the stream saw is what counts.
        if (feed.overflowed() || feed.pushed() == 0 || feed.pushed() != inFile[i])
            return std::nullopt;
    }
    try {
        // Drains what arrived since the worker's last look, then mixes down to the final short
        // step; the encoder is flushed after that.
        pump(true);
        m_step->finish();
    } catch (...) {
        // Keeps failed() in agreement with the nullopt returned here.
        m_failed = true;
        return std::nullopt;
    }
    Mixer::Result result;
    result.seconds = double(m_step->total()) / double(Mixer::targetRate);
    result.stereo = m_step->stereo();
    for (float peak : m_step->peaks())
        result.peaks.append(peak);
    return result;
}
