#include "audio/Mixer.h"

#include "audio/CaptureFile.h"
#include "audio/M4aWriter.h"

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
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

QString libavText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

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
        if (source->m_rate != kStep && !source->makeConverter())
            return nullptr;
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
                const int frames = int(std::clamp<int64_t>(int64_t(space) * m_rate / kStep, 1,
                                                           kReadFrames));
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
        if (swr_init(swr) < 0)
            return false;
        m_mono.resize(kReadFrames);
        return true;
    }

    // Reads up to frames frames into m_input and, when resampling, their average into m_mono.
    // 0 at the end of the file or on a read error.
    int readInput(int frames) {
        float* target = m_channels == 1 ? m_mono.data() : m_input.data();
        const long long r = m_file->read(target, frames);
        if (r <= 0)
            return 0;
        if (m_channels > 1 && m_converter)
            downmix(int(r), m_mono.data());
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

// The AAC encoder and the MPEG-4 audio file it writes into. Fed planar float blocks of any
// length; cuts them into the encoder's 1024-frame frames.
class Encoder final {
public:
    // Opens the encoder, then creates the file: an encoder failure leaves no file behind.
    Encoder(const QString& path, int channels) : m_path(path) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            fail(AVERROR_ENCODER_NOT_FOUND);
        m_codecOwner.reset(avcodec_alloc_context3(codec));
        m_codec = m_codecOwner.get();
        if (!m_codec)
            fail(AVERROR(ENOMEM));
        m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_codec->sample_rate = Mixer::targetRate;
        av_channel_layout_default(&m_codec->ch_layout, channels);
        m_codec->bit_rate = channels == 2 ? 128000 : 64000;
        m_codec->time_base = AVRational{1, Mixer::targetRate};
        // The MPEG-4 file carries the decoder configuration once, in its header.
        m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        // The "fast" quantiser search instead of the default two-loop one: about 40 % less
        // encoder time, the bulk of a mix; at 64 kbit/s per channel of speech its coarser noise
        // allocation costs little. The two channels are different talkers (microphone, system
        // audio): intensity stereo would leak one into the other above its cut-off, and
        // mid/side coding would spread one channel's coding noise into the other, audible
        // where that one is quiet; both are off.
        av_dict_set(&options, "aac_coder", "fast", 0);
        av_dict_set(&options, "aac_is", "0", 0);
        av_dict_set(&options, "aac_ms", "0", 0);
        const int opened = avcodec_open2(m_codec, codec, &options);
        av_dict_free(&options);
        check(opened);

        m_frameOwner.reset(av_frame_alloc());
        m_packetOwner.reset(av_packet_alloc());
        m_frame = m_frameOwner.get();
        m_packet = m_packetOwner.get();
        if (!m_frame || !m_packet)
            fail(AVERROR(ENOMEM));
        m_frameSize = m_codec->frame_size > 0 ? m_codec->frame_size : 1024;
        m_frame->nb_samples = m_frameSize;
        m_frame->format = m_codec->sample_fmt;
        m_frame->sample_rate = m_codec->sample_rate;
        check(av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout));
        check(av_frame_get_buffer(m_frame, 0));

        M4aWriter::Format format;
        format.sampleRate = Mixer::targetRate;
        format.channels = channels;
        format.audioSpecificConfig = QByteArray(reinterpret_cast<const char*>(m_codec->extradata),
                                                m_codec->extradata_size);
        format.encoderDelay = m_codec->initial_padding;
        m_file.emplace(path, std::move(format));
    }

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    void write(const float* const* planes, int frames) {
        const int channels = m_codec->ch_layout.nb_channels;
        for (int offset = 0; offset < frames;) {
            if (m_filled == 0)
                check(av_frame_make_writable(m_frame));
            const int take = std::min(m_frameSize - m_filled, frames - offset);
            for (int c = 0; c < channels; ++c)
                std::memcpy(reinterpret_cast<float*>(m_frame->data[c]) + m_filled,
                            planes[c] + offset, std::size_t(take) * sizeof(float));
            m_filled += take;
            offset += take;
            if (m_filled == m_frameSize)
                sendFrame();
        }
    }

    void finish() {
        if (m_filled > 0)
            sendFrame(); // a short last frame is allowed
        check(avcodec_send_frame(m_codec, nullptr));
        drain();
        m_file->finish(m_pts);
    }

private:
    QString m_path;
    // Owned so that a constructor that throws half-way frees what it made.
    std::unique_ptr<AVCodecContext, CodecFree> m_codecOwner;
    std::unique_ptr<AVFrame, FrameFree> m_frameOwner;
    std::unique_ptr<AVPacket, PacketFree> m_packetOwner;
    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::optional<M4aWriter> m_file; // without finish() the file written so far stays
    int m_frameSize = 1024;
    int m_filled = 0;
    int64_t m_pts = 0;

    [[noreturn]] void fail(int error) const {
        throw UserError(m_path + QStringLiteral(": ") + libavText(error));
    }
    void check(int result) const {
        if (result < 0)
            fail(result);
    }

    void sendFrame() {
        m_frame->nb_samples = m_filled;
        m_frame->pts = m_pts;
        m_pts += m_filled;
        check(avcodec_send_frame(m_codec, m_frame));
        m_filled = 0;
        m_frame->nb_samples = m_frameSize;
        drain();
    }

    void drain() {
        for (;;) {
            const int r = avcodec_receive_packet(m_codec, m_packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            check(r);
            m_file->write(m_packet->data, m_packet->size, m_packet->duration);
            av_packet_unref(m_packet);
        }
    }
};

void quietLibav() {
    // The program keeps no log; libav's informational lines (encoder statistics) would land on
    // stderr. A level some embedding program chose on purpose is left alone.
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO)
            av_log_set_level(AV_LOG_QUIET);
    });
}

} // namespace

Mixer::Result Mixer::mix(const QStringList& inputs, const QString& output, bool stereo) {
    quietLibav();

    // One entry per input, empty where the input is unusable, so positions match the inputs.
    std::vector<std::unique_ptr<Source>> sources;
    sources.reserve(std::size_t(inputs.size()));
    for (const QString& input : inputs)
        sources.push_back(Source::open(input));
    if (std::none_of(sources.begin(), sources.end(), [](const auto& s) { return bool(s); }))
        throw RecorderError(tx("没录到声音", "Nothing was recorded"));

    Result result;
    result.stereo = stereo && sources.size() == 2 && sources[0] && sources[1];
    const int channels = result.stereo ? 2 : 1;

    Encoder encoder(output, channels);

    // Buffers for one step, reused by every step: memory does not grow with the length.
    std::vector<std::vector<float>> blocks(sources.size());
    std::vector<int> counts(sources.size(), 0);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i])
            blocks[i].resize(kStep);
    std::vector<float> mixed[2];
    for (int c = 0; c < channels; ++c)
        mixed[c].resize(kStep);
    const float* planes[2] = {mixed[0].data(), channels == 2 ? mixed[1].data() : nullptr};

    int64_t total = 0;
    for (;;) {
        int n = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            Source* source = sources[i].get();
            counts[i] = source && !source->ended ? source->read(blocks[i].data()) : 0;
            n = std::max(n, counts[i]);
        }
        if (n == 0)
            break;

        for (int c = 0; c < channels; ++c)
            std::fill_n(mixed[c].begin(), n, 0.0f);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (counts[i] == 0)
                continue;
            float* destination = mixed[result.stereo ? i : 0].data();
            const float* block = blocks[i].data();
            float peak = sources[i]->peak;
            for (int j = 0; j < counts[i]; ++j) {
                // A NaN or infinite sample (a damaged capture file) counts as silence: it would
                // otherwise survive the clamp, make the peak infinite and the encoder reject the
                // whole recording.
                const float sample = std::isfinite(block[j]) ? block[j] : 0.0f;
                destination[j] += sample;
                peak = std::max(peak, std::fabs(sample));
            }
            sources[i]->peak = peak;
        }
        for (int c = 0; c < channels; ++c) {
            float* samples = mixed[c].data();
            for (int j = 0; j < n; ++j) {
                const float v = samples[j];
                // +inf and -inf summed give NaN; silence rather than noise there.
                samples[j] = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v == v ? v : 0.0f;
            }
        }

        encoder.write(planes, n);
        total += n;
    }
    encoder.finish();

    result.seconds = double(total) / double(targetRate);
    for (const auto& source : sources)
        result.peaks.append(source ? source->peak : 0.0f);
    return result;
}
