#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Mixes audio that arrives from several independent captures (one per playback stream, each
// on its own connection and thread) into one track that runs in step with the clock.
//
// The track's timeline starts at start(): frame n is the audio of start + n / rate. Each source
// writes where its audio belongs on that timeline: its first buffer after anchor() is placed so
// that it ends now, and every later buffer follows the one before. A source whose audio runs
// ahead of or behind the clock (a sound card's clock differs from the system's by some parts
// per million, a server stalls, its timing wanders) is pulled back a few frames per buffer,
// its audio stretched or squeezed (catchUp()), or moved at once when it is more than `jump`
// away; a source that lost audio it cannot place (its capture starts over after the process
// stood still) is placed anew (reanchor). The microphone's track (PulseCapture) keeps to the
// same clock. The track is mixed `delay` behind the clock, so every source's buffers have
// arrived by the time their frames are mixed; time that no source covered is silence. Each source
// adds to the full mix, and those marked as the app's also to the app's own mix.
//
// Threading: write() from each source's thread, mix() from one mixing thread, the rest from
// any thread; one mutex guards everything and is held only for copies and sums. The output
// function runs on the mixing thread with the mutex released, and never allocates here.
class PlaybackBus final {
  public:
    using Clock = std::chrono::steady_clock;
    // all and app: frames × channels, valid during the call; appSources: how many of the
    // app's sources were attached while they were mixed.
    using Output =
        std::function<void(const float* all, const float* app, std::size_t frames, int appSources)>;

    struct Tuning {
        std::chrono::milliseconds delay{250};
        std::chrono::milliseconds jump{150};
        // Beyond this, corrected a few frames per buffer (step()): the timing of a capture of
        // an output wanders by a millisecond or two a second between the server's reports.
        std::chrono::milliseconds drift{3};
        std::size_t block = 4096; // frames per output call at most
    };

    PlaybackBus(int channels, int rate, Tuning tuning);
    PlaybackBus(int channels, int rate) : PlaybackBus(channels, rate, Tuning{}) {}

    // The timeline starts now (or at `at`, for tests). Sources are kept.
    void start(Clock::time_point at = Clock::now());
    // A new source slot, detached; the slot lives as long as the bus.
    int addSource();
    // The source (re)starts: its next buffer is placed by the clock. app: its audio is the
    // meeting app's; device: the output it plays on (-1 unknown). A detached source adds
    // nothing.
    void attach(int source, bool app, std::int64_t device = -1);
    // A bridge for device (see above).
    void attachBridge(int source, std::int64_t device, bool app, bool whole);
    void update(int source, bool app, std::int64_t device, bool whole = false);
    // The source's next buffer is placed by the clock again (its audio in between was lost).
    void reanchor(int source);
    // The source stops: what it wrote is still mixed, nothing more is taken from it.
    void detach(int source);
    // captured: when the last frame was captured (now, less the stream's latency).
    void write(int source, const float* samples, std::size_t frames, Clock::time_point captured);

    // Mixes everything up to `now - delay` (with final, up to now) and hands it to out in
    // blocks. Returns the frames mixed.
    std::size_t mix(Clock::time_point now, const Output& out, bool final = false);
    // How many frames a buffer of `frames` may gain or lose to catch up with the clock: half a
    // percent of its length (a pitch change nobody hears), at least one. The microphone's track
    // (PulseCapture) catches up by the same rule.
    static std::int64_t step(std::size_t frames);
    // Catches a buffer up with the clock by `more` frames (fewer when negative), held to the
    // step: its head (at most `most` of its frames) is stretched or squeezed into out, which
    // has room for most + step(most) frames. Catching up this way moves the pitch by half a
    // percent while it lasts, where dropping or repeating frames would click at every buffer.
    // used: the frames of in taken (none: nothing to catch up); into: the frames written to
    // out. Null in stands for silence, and nothing is written.
    struct CaughtUp {
        std::size_t used = 0;
        std::size_t into = 0;
    };
    static CaughtUp catchUp(const float* in, std::size_t frames, std::int64_t more, float* out,
                            std::size_t most, int channels);
    // Fits `frames` frames into `into` frames (both at least one) by linear interpolation, the
    // first and last frames kept.
    static void stretch(const float* in, std::size_t frames, float* out, std::size_t into,
                        int channels);
    // Frames of the timeline mixed so far.
    std::int64_t mixed() const;
    int channels() const { return m_channels; }
    int rate() const { return m_rate; }

  private:
    struct Source {
        std::vector<float> ring;  // capacity × channels, indexed by timeline frame
        std::int64_t written = 0; // timeline frame after the last one written
        std::int64_t from = 0;    // first frame written since attach (earlier ones are stale)
        bool attached = false;
        bool anchored = false;
        bool app = false;
        bool bridge = false;
        bool whole = false;
        std::int64_t device = -1;
    };
    const Source* wholeBridge(std::int64_t device) const;
    // Marks in m_covered, for the n frames from m_mixed on, those of device that need no
    // bridge: a stream source on it has audio there (all of them when none is attached).
    void markCovered(std::int64_t device, std::size_t n);
    std::int64_t frameAt(Clock::time_point t) const;
    void put(Source& s, const float* samples, std::size_t frames); // at s.written, advances it
    // put(), less the audio for frames already mixed (too late to be heard).
    void place(Source& s, const float* samples, std::size_t frames);

    const int m_channels;
    const int m_rate;
    const Tuning m_tuning;
    const std::size_t m_capacity; // frames each source keeps
    mutable std::mutex m_mutex;
    Clock::time_point m_start;
    std::int64_t m_mixed = 0;
    std::vector<std::unique_ptr<Source>> m_sources;
    std::vector<float> m_all; // block × channels, for the output
    std::vector<float> m_app;
    std::vector<unsigned char> m_covered; // block frames
    std::vector<float> m_stretched;       // a source's head, caught up (catchUp)
};
