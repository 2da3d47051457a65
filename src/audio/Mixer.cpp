#include "audio/Mixer.h"

#include "audio/CaptureFile.h"
#include "audio/M4aWriter.h"
#include "audio/MixStep.h"

#include "common/Error.h"
#include "common/Text.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace {

// Frames per input per step: one second at the target rate.
constexpr int kStep = Mixer::targetRate;
// Frames read from a capture file at a time when it has to be converted.
constexpr int kReadFrames = 4096;

struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// One input being converted to 48 kHz mono float. Several channels are averaged with equal
// weights, so a signal that is the same on every channel keeps its level.
class Source final {
  public:
    bool ended = false;
    float peak = 0; // largest absolute converted sample so far

    // nullptr when the file cannot be opened, holds no frame, or cannot be converted.
    static std::unique_ptr<Source> open(const QString& path) {
        auto file = std::make_unique<CaptureReader>(path);
        if (!file->isOpen() || !Mixer::plausible(file->frames(), file->channels(), file->rate()))
            return nullptr;
        auto source = std::unique_ptr<Source>(new Source);
        source->m_channels = file->channels();
        source->m_rate = file->rate();
        source->m_file = std::move(file);
        if (source->m_rate != kStep && !source->makeConverter()) return nullptr;
        if (source->m_channels > 1)
            source->m_input.resize(std::size_t(kReadFrames) * std::size_t(source->m_channels));
        return source;
    }

    // Fills block with kStep converted frames, fewer only where the input ends (or fails to
    // read or convert, which ends it too). Returns the frame count.
    int read(float* block) {
        int got = 0;
        while (got < kStep && !ended) {
            const int space = kStep - got;
            if (!m_converter) {
                if (m_channels == 1) {
                    const long long r = m_file->read(block + got, space);
                    if (r <= 0)
                        ended = true;
                    else
                        got += int(r);
                    continue;
                }
                const int r = readInput(std::min(space, kReadFrames));
                if (r <= 0) {
                    ended = true;
                    continue;
                }
                downmix(r, block + got);
                got += r;
                continue;
            }
            auto* out = reinterpret_cast<uint8_t*>(block + got);
            int n = 0;
            if (m_inputEnded) {
                // Drains the resampler's delay line; 0 once it is empty.
                n = swr_convert(m_converter.get(), &out, space, nullptr, 0);
                if (n <= 0) {
                    ended = true;
                    continue;
                }
            } else {
                // Only about as much input as fits, so the resampler never holds more than its
                // filter's delay.
                const int frames =
                    int(std::clamp<int64_t>(int64_t(space) * m_rate / kStep, 1, kReadFrames));
                const int r = readInput(frames);
                if (r <= 0) {
                    m_inputEnded = true;
                    continue;
                }
                const uint8_t* in = reinterpret_cast<const uint8_t*>(m_mono.data());
                n = swr_convert(m_converter.get(), &out, space, &in, r);
                if (n < 0) {
                    ended = true;
                    continue;
                }
            }
            got += n;
        }
        return got;
    }

  private:
    std::unique_ptr<CaptureReader> m_file;
    int m_channels = 1;
    int m_rate = kStep;
    // Only for rates other than 48 kHz; channels are averaged before it.
    std::unique_ptr<SwrContext, SwrFree> m_converter;
    std::vector<float> m_input; // interleaved frames as read
    std::vector<float> m_mono;  // their average, the resampler's input
    bool m_inputEnded = false;

    Source() = default;

    bool makeConverter() {
        SwrContext* swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, kStep, &mono, AV_SAMPLE_FMT_FLT,
                                m_rate, 0, nullptr) < 0)
            return false;
        m_converter.reset(swr);
        if (swr_init(swr) < 0) return false;
        m_mono.resize(kReadFrames);
        return true;
    }

    // Reads up to frames frames into m_input and, when resampling, their average into m_mono.
    // 0 at the end of the file or on a read error.
    int readInput(int frames) {
        float* target = m_channels == 1 ? m_mono.data() : m_input.data();
        const long long r = m_file->read(target, frames);
        if (r <= 0) return 0;
        if (m_channels > 1 && m_converter) downmix(int(r), m_mono.data());
        return int(r);
    }

    void downmix(int frames, float* out) const {
        const float* in = m_input.data();
        if (m_channels == 2) {
            for (int i = 0; i < frames; ++i)
                out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
            return;
        }
        const float scale = 1.0f / float(m_channels);
        for (int i = 0; i < frames; ++i, in += m_channels) {
            float sum = 0;
            for (int c = 0; c < m_channels; ++c)
                sum += in[c];
            out[i] = sum * scale;
        }
    }
};

} // namespace

Mixer::Result Mixer::mix(const QStringList& inputs, const QString& output, bool stereo) {
    // One entry per input, empty where the input is unusable, so positions match the inputs.
    std::vector<std::unique_ptr<Source>> sources;
    sources.reserve(std::size_t(inputs.size()));
    for (const QString& input : inputs)
        sources.push_back(Source::open(input));
    if (std::none_of(sources.begin(), sources.end(), [](const auto& s) { return bool(s); }))
        throw RecorderError(tx("没录到声音", "Nothing was recorded"));

    Result result;
    result.stereo = stereo && sources.size() == 2 && sources[0] && sources[1];
    static_assert(MixStep::frames == kStep);
    MixStep step(output, int(sources.size()), result.stereo);

    // Buffers for one step, reused by every step: memory does not grow with the length.
    std::vector<std::vector<float>> blocks(sources.size());
    std::vector<const float*> pointers(sources.size(), nullptr);
    std::vector<int> counts(sources.size(), 0);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i]) {
            blocks[i].resize(kStep);
            pointers[i] = blocks[i].data();
        }

    for (;;) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            Source* source = sources[i].get();
            counts[i] = source && !source->ended ? source->read(blocks[i].data()) : 0;
        }
        if (step.add(pointers.data(), counts.data()) == 0) break;
    }
    step.finish();

    result.seconds = double(step.total()) / double(targetRate);
    for (float peak : step.peaks())
        result.peaks.append(peak);
    return result;
}
