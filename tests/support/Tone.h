#pragma once

#include <QString>
#include <atomic>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

// Plays a sine into a named sink of the sound server for as long as it lives: a known signal
// for capture tests ("micfeed" reaches the microphone "mic", "speakers" the system capture).
// Mono 32-bit float at 48 kHz; the server converts for the sink. Not copyable; any thread.
class Tone final {
  public:
    Tone(const QString& sink, double frequency, float amplitude = 0.5f);
    ~Tone();
    Tone(const Tone&) = delete;
    Tone& operator=(const Tone&) = delete;

    // Whether the stream reached the sink.
    bool playing() const { return m_playing; }
    // Frames handed to the server so far.
    long long framesWritten() const { return m_frames.load(); }

    static constexpr int rate = 48000;

  private:
    static void onWrite(pa_stream* stream, size_t bytes, void* self);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    double m_step = 0;
    double m_phase = 0;
    float m_amplitude = 0;
    bool m_playing = false;
    std::atomic<long long> m_frames{0};
};
