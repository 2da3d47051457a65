#pragma once

#include "audio/Mixer.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class MixStep;

// One capture track's frames on their way from its capture thread to the streaming mix: a ring
// of interleaved float frames for one producer and one consumer, sized once before capture
// starts. The track pushes the very buffers it writes into its capture file, silence for a
// time without the sound server included.
class StreamFeed final {
  public:
    // Seconds of audio the ring holds; the mix takes them out four times a second.
    static constexpr int seconds = 8;

    // Sizes the ring for channels × rate. Before the producer starts; allocates.
    void open(int channels, int rate);
    int channels() const { return m_channels; }
    int rate() const { return m_rate; }

    // Producer (the capture thread): never blocks, never allocates. A buffer that does not fit
    // whole is dropped, and the feed counts as overflowed from then on.
    void push(const float* samples, std::size_t frames);
    // Consumer: takes up to frames frames; returns how many.
    std::size_t pop(float* samples, std::size_t frames);

    // Frames waiting for the consumer, and room for the producer. Any thread.
    std::size_t available() const;
    std::size_t space() const;
    // Frames accepted so far. Any thread.
    std::int64_t pushed() const { return std::int64_t(m_written.load(std::memory_order_acquire)); }
    bool overflowed() const { return m_overflowed.load(std::memory_order_acquire); }

  private:
    int m_channels = 0;
    int m_rate = 0;
    std::size_t m_capacity = 0; // frames
    std::vector<float> m_ring;
    // Frame counters since open(); position in the ring = counter % capacity.
    std::atomic<std::uint64_t> m_written{0}; // the producer's
    std::atomic<std::uint64_t> m_read{0};    // the consumer's
    std::atomic<bool> m_overflowed{false};
};

// The mix of a recording made while it is being recorded, so that at the stop only the last
// step and the encoder's flush remain. A worker thread of its own (never a capture thread, never
// the main thread) takes the feeds' frames, converts each track to 48 kHz mono exactly as the
// offline mixer converts a capture file (channels averaged, other rates resampled with
// libswresample), and runs the offline mixer's one-second step (MixStep) whenever every track
// has a second ready, writing the output file as it goes.
//
// The capture files stay the truth: finish() gives the result only when the stream saw every
// frame the files hold and the end of the recording agrees with what the stream assumed at its
// start (every track delivered audio). Otherwise (or after any failure on the way: a full disk,
// a feed that overflowed, one track far behind the other) it gives nothing and the owner mixes
// the capture files offline, which then decides mono or stereo as always.
//
// Threading: created, finished and destroyed by the recording's owner thread (one at a time);
// the worker touches the feeds' consumer side, the converters and the output only.
class StreamingMix final {
  public:
    // Seconds one track may run ahead of another before the stream gives up.
    static constexpr int maxLagSeconds = 20;

    // feeds: opened, in the offline mixer's input order (microphone, then system audio), and
    // outliving this object. stereo: the two tracks go left and right. Creates output and starts
    // the worker; throws UserError when the encoder or the file cannot be made.
    StreamingMix(const QString& output, std::vector<StreamFeed*> feeds, bool stereo);
    // Stops the worker; an unfinished output stays on disk for the owner to remove.
    ~StreamingMix();
    StreamingMix(const StreamingMix&) = delete;
    StreamingMix& operator=(const StreamingMix&) = delete;

    // After every producer has stopped. inFile: the frames each track's capture file holds, in
    // feed order. Runs the last steps and flushes the encoder on the calling thread; the output
    // is then complete. nullopt when the offline mix of the capture files has to decide.
    std::optional<Mixer::Result> finish(const std::vector<std::int64_t>& inFile);

    // The stream gave up (any thread); finish() will return nullopt.
    bool failed() const { return m_failed.load(); }

  private:
    struct Track;

    void run();
    // Takes what the feeds hold, converts it and mixes every whole step; with end, also the
    // converters' delay lines and the last, shorter step. Throws on an output failure.
    void pump(bool end);
    void drain(Track& track, bool end);

    std::vector<std::unique_ptr<Track>> m_tracks;
    std::unique_ptr<MixStep> m_step;
    std::atomic<bool> m_failed{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stopping{false}; // set under m_lock, so the worker's wait sees it
    std::thread m_worker;
};
