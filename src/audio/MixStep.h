#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class AacFile;

// One second of the mix, the step both the offline mixer and the streaming mix take, so their
// results are the same by construction: each input's block of 48 kHz mono float (one second,
// shorter only where that input ends) is added into its channel (input i into channel i when
// stereo, every input into the one channel when not), each input's peak is measured before the
// adding, the sum is clamped to ±1, and the result goes to the AAC encoder and the MPEG-4 file.
// A NaN or infinite sample counts as silence.
//
// Not thread-safe: one thread at a time drives a step object. Owns its output file.
class MixStep final {
  public:
    // The output's sample rate, which every input is converted to first.
    static constexpr int rate = 48000;
    // Frames per input per step: one second.
    static constexpr int frames = rate;
    // The AAC encoder's bits per second of the mix.
    static constexpr int bitRate(bool stereo) { return stereo ? 128000 : 64000; }

    // Opens the encoder, then creates output (an encoder failure leaves no file behind).
    // stereo: two inputs, microphone then system audio, left and right. Throws UserError.
    MixStep(const QString& output, int inputs, bool stereo);
    ~MixStep();
    MixStep(const MixStep&) = delete;
    MixStep& operator=(const MixStep&) = delete;

    // blocks[i] holds counts[i] frames (at most frames; 0 for an input that has ended, whose
    // block is then not read). Returns the frames added to the output: the largest count.
    // Throws UserError when the output cannot be written.
    int add(const float* const* blocks, const int* counts);
    // Flushes the encoder and writes the file's tables. Throws UserError.
    void finish();

    bool stereo() const { return m_stereo; }
    std::int64_t total() const { return m_total; }
    // One per input, in input order: the largest absolute sample so far.
    const std::vector<float>& peaks() const { return m_peaks; }

  private:
    const bool m_stereo;
    std::unique_ptr<AacFile> m_file;
    std::vector<float> m_mixed[2];
    std::vector<float> m_peaks;
    std::int64_t m_total = 0;
};
