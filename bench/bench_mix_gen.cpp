// bench_mix_gen SECONDS MIC.caf SYSTEM.caf
// Writes capture files as a recording leaves them: the microphone as mono and the system audio
// as stereo, both 48 kHz 32-bit float CAF. The content keeps an AAC encoder as busy as a
// meeting does: a voiced, syllable-paced talker with pauses on the microphone, a second talker
// over a music-like bed on the system track, a low noise floor on both. A 61-second pattern is
// synthesised once and repeated, with a slowly changing gain so no two repeats are identical.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kPatternSeconds = 61;
constexpr double kTwoPi = 6.283185307179586;

// A talker: harmonics of a gliding pitch under a syllable envelope, silent between phrases.
std::vector<float> talker(unsigned seed, double basePitch, double level) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    const std::size_t n = std::size_t(kPatternSeconds) * kRate;
    std::vector<float> out(n);
    const int syllable = kRate / 4;
    double phase = 0;
    double pitch = basePitch;
    double target = basePitch;
    bool phraseOn = true;
    int phraseLeft = 3 * kRate;
    double formant = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (--phraseLeft <= 0) {
            phraseOn = !phraseOn;
            phraseLeft = int((phraseOn ? 2.0 + 4.0 * uni(rng) : 0.4 + 1.2 * uni(rng)) * kRate);
        }
        if (i % syllable == 0) {
            target = basePitch * (0.8 + 0.5 * uni(rng));
            formant = 0.5 + uni(rng);
        }
        pitch += (target - pitch) * 0.0005;
        phase += kTwoPi * pitch / kRate;
        if (phase > kTwoPi) phase -= kTwoPi;
        const double s = double(i % syllable) / syllable;
        const double envelope = phraseOn ? std::sin(M_PI * s) : 0.0;
        double voice = 0;
        for (int k = 1; k <= 12; ++k)
            voice += std::sin(k * phase) / (k * (k > 3 ? formant * k / 3.0 : 1.0));
        const double hiss = 0.05 * noise(rng) * envelope; // fricatives
        out[i] = float(level * (envelope * voice * 0.5 + hiss) + 0.003 * noise(rng));
    }
    return out;
}

// A music-like bed: slow chords of a few partials.
std::vector<float> bed(unsigned seed, double level) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> note(0, 11);
    const std::size_t n = std::size_t(kPatternSeconds) * kRate;
    std::vector<float> out(n);
    double freqs[3] = {220, 277, 330};
    double phases[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        if (i % (2 * kRate) == 0)
            for (double& f : freqs)
                f = 110.0 * std::pow(2.0, (note(rng) + 12) / 12.0);
        double v = 0;
        for (int k = 0; k < 3; ++k) {
            phases[k] += kTwoPi * freqs[k] / kRate;
            if (phases[k] > kTwoPi) phases[k] -= kTwoPi;
            v += std::sin(phases[k]) + 0.3 * std::sin(3 * phases[k]);
        }
        out[i] = float(level * v / 3.0);
    }
    return out;
}

bool write(const char* path, int channels, double seconds,
           const std::vector<std::vector<float>>& pattern) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path, SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    const std::size_t patternFrames = pattern[0].size();
    const std::size_t total = std::size_t(seconds * kRate);
    constexpr std::size_t kChunk = 4096;
    std::vector<float> chunk(kChunk * std::size_t(channels));
    for (std::size_t done = 0; done < total;) {
        const std::size_t frames = std::min(kChunk, total - done);
        const double gain = 0.8 + 0.2 * std::sin(double(done) / kRate / 97.0);
        for (std::size_t f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                chunk[f * channels + c] = float(gain * pattern[c][(done + f) % patternFrames]);
        if (sf_writef_float(file, chunk.data(), sf_count_t(frames)) != sf_count_t(frames)) {
            std::fprintf(stderr, "%s: %s\n", path, sf_strerror(file));
            sf_close(file);
            return false;
        }
        done += frames;
    }
    return sf_close(file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bench_mix_gen SECONDS MIC.caf SYSTEM.caf\n", stderr);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const std::vector<float> mic = talker(1, 120, 0.5);
    const std::vector<float> other = talker(2, 190, 0.4);
    const std::vector<float> music = bed(3, 0.15);
    std::vector<float> left(other.size()), right(other.size());
    for (std::size_t i = 0; i < other.size(); ++i) {
        left[i] = other[i] + music[i];
        right[i] = 0.9f * other[i] + music[(i + 480) % music.size()];
    }
    if (!write(argv[2], 1, seconds, {mic}) || !write(argv[3], 2, seconds, {left, right})) return 1;
    return 0;
}
