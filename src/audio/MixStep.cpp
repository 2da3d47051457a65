#include "audio/MixStep.h"

#include "audio/M4aWriter.h"

#include "common/Error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {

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

void quietLibav() {
    // The program keeps no log; libav's informational lines (encoder statistics) would land on
    // stderr. A level some embedding program chose on purpose is left alone.
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
    });
}

} // namespace

// The AAC encoder and the MPEG-4 audio file it writes into. Fed planar float blocks of any
// length; cuts them into the encoder's 1024-frame frames.
class AacFile final {
  public:
    // Opens the encoder, then creates the file: an encoder failure leaves no file behind.
    AacFile(const QString& path, int channels) : m_path(path) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) fail(AVERROR_ENCODER_NOT_FOUND);
        m_codecOwner.reset(avcodec_alloc_context3(codec));
        m_codec = m_codecOwner.get();
        if (!m_codec) fail(AVERROR(ENOMEM));
        m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_codec->sample_rate = MixStep::rate;
        av_channel_layout_default(&m_codec->ch_layout, channels);
        m_codec->bit_rate = MixStep::bitRate(channels == 2);
        m_codec->time_base = AVRational{1, MixStep::rate};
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
        if (!m_frame || !m_packet) fail(AVERROR(ENOMEM));
        m_frameSize = m_codec->frame_size > 0 ? m_codec->frame_size : 1024;
        m_frame->nb_samples = m_frameSize;
        m_frame->format = m_codec->sample_fmt;
        m_frame->sample_rate = m_codec->sample_rate;
        check(av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout));
        check(av_frame_get_buffer(m_frame, 0));

        M4aWriter::Format format;
        format.sampleRate = MixStep::rate;
        format.channels = channels;
        format.audioSpecificConfig =
            QByteArray(reinterpret_cast<const char*>(m_codec->extradata), m_codec->extradata_size);
        format.encoderDelay = m_codec->initial_padding;
        m_file.emplace(path, std::move(format));
    }

    AacFile(const AacFile&) = delete;
    AacFile& operator=(const AacFile&) = delete;

    void write(const float* const* planes, int frames) {
        const int channels = m_codec->ch_layout.nb_channels;
        for (int offset = 0; offset < frames;) {
            if (m_filled == 0) check(av_frame_make_writable(m_frame));
            const int take = std::min(m_frameSize - m_filled, frames - offset);
            for (int c = 0; c < channels; ++c)
                std::memcpy(reinterpret_cast<float*>(m_frame->data[c]) + m_filled,
                            planes[c] + offset, std::size_t(take) * sizeof(float));
            m_filled += take;
            offset += take;
            if (m_filled == m_frameSize) sendFrame();
        }
    }

    void finish() {
        if (m_filled > 0) sendFrame(); // a short last frame is allowed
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
        if (result < 0) fail(result);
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
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            check(r);
            m_file->write(m_packet->data, m_packet->size, m_packet->duration);
            av_packet_unref(m_packet);
        }
    }
};

MixStep::MixStep(const QString& output, int inputs, bool stereo)
    : m_stereo(stereo), m_peaks(std::size_t(std::max(inputs, 0)), 0.0f) {
    quietLibav();
    const int channels = stereo ? 2 : 1;
    m_file = std::make_unique<AacFile>(output, channels);
    // Reused by every step: memory does not grow with the length.
    for (int c = 0; c < channels; ++c)
        m_mixed[c].resize(frames);
}

MixStep::~MixStep() = default;

int MixStep::add(const float* const* blocks, const int* counts) {
    const int channels = m_stereo ? 2 : 1;
    int n = 0;
    for (std::size_t i = 0; i < m_peaks.size(); ++i)
        n = std::max(n, std::clamp(counts[i], 0, frames));
    if (n == 0) return 0;

    for (int c = 0; c < channels; ++c)
        std::fill_n(m_mixed[c].begin(), n, 0.0f);
    for (std::size_t i = 0; i < m_peaks.size(); ++i) {
        const int count = std::clamp(counts[i], 0, frames);
        if (count == 0) continue;
        float* destination = m_mixed[m_stereo ? i : 0].data();
        const float* block = blocks[i];
        float peak = m_peaks[i];
        for (int j = 0; j < count; ++j) {
            // A NaN or infinite sample (a damaged capture file) counts as silence: it would
            // otherwise survive the clamp, make the peak infinite and the encoder reject the
            // whole recording.
            const float sample = std::isfinite(block[j]) ? block[j] : 0.0f;
            destination[j] += sample;
            peak = std::max(peak, std::fabs(sample));
        }
        m_peaks[i] = peak;
    }
    for (int c = 0; c < channels; ++c) {
        float* samples = m_mixed[c].data();
        for (int j = 0; j < n; ++j) {
            const float v = samples[j];
            // +inf and -inf summed give NaN; silence rather than noise there.
            samples[j] = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v == v ? v : 0.0f;
        }
    }

    const float* planes[2] = {m_mixed[0].data(), channels == 2 ? m_mixed[1].data() : nullptr};
    m_file->write(planes, n);
    m_total += n;
    return n;
}

void MixStep::finish() {
    m_file->finish();
}
