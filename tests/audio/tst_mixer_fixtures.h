/*
 * Builds float audio from a sample function, turns a mixed file back into the same Track form, and
 * measures how alike two tracks are. A test keeps the Track returned by sineCaf or writeAudio,
 * mixes the file, then hands that Track and a decoded one to rms and correlation, which take times
 * in seconds and assume 48 kHz. dataChunk and setDataSize work on a CAF file already loaded into
 * memory, so that a test can make its header disagree with its contents.
 */
#pragma once

// Fixtures for the mixer tests: capture files written with libsndfile, and the decoding of a
// mixed .m4a back into float samples with libavformat/libavcodec.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <vector>

#include <sndfile.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace fixture {

// One channel of samples.
using Track = std::vector<float>;

// Writes frames of audio; sample(frame, channel) gives each value. Returns the samples as
// written, channel by channel.
inline std::vector<Track> writeAudio(const QString& path, int rate, int channels, long frames,
                                     const std::function<float(long, int)>& sample,
                                     int container = SF_FORMAT_CAF) {
    std::vector<Track> tracks(std::size_t(channels), Track(static_cast<std::size_t>(frames)));
    std::vector<float> interleaved(std::size_t(frames) * std::size_t(channels));
    for (long f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            // Called once per value, with the channels of a frame in turn, and stored in both
            // layouts. A generator with state, such as a noise source, therefore returns the same
            // samples that the file holds.
            const float v = sample(f, c);
            tracks[std::size_t(c)][std::size_t(f)] = v;
            interleaved[std::size_t(f) * std::size_t(channels) + std::size_t(c)] = v;
        }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = container | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) qFatal("cannot write %s: %s", qPrintable(path), sf_strerror(nullptr));
    // With no frames the file gets its header only, which is how the tests make an empty capture.
    if (frames > 0) sf_writef_float(file, interleaved.data(), frames);
    sf_close(file);
    return tracks;
}

// Ignores the channel, so all channels carry the same sine. It starts at phase 0, which keeps two
// sines of one pitch in step when they are summed.
inline std::function<float(long, int)> sine(double amplitude, double hz, int rate) {
    return [=](long f, int) {
        return float(amplitude * std::sin(2 * std::numbers::pi * hz * double(f) / rate));
    };
}

// Mono 48 kHz float CAF holding a sine; returns its samples.
inline Track sineCaf(const QString& path, double seconds, double amplitude, double hz) {
    return writeAudio(path, 48000, 1, long(seconds * 48000), sine(amplitude, hz, 48000))[0];
}

inline float peakOf(const Track& t) {
    float p = 0;
    for (float v : t)
        p = std::max(p, std::fabs(v));
    return p;
}

struct Decoded {
    int rate = 0;
    int channels = 0;
    int64_t bitRate = 0; // as the container declares it
    double duration = 0; // of the stream, edit list applied
    QString brand;       // the major brand
    std::vector<Track> tracks;
};

// Decodes the first audio stream of path; nullopt when it cannot be read.
inline std::optional<Decoded> decode(const QString& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return std::nullopt;
    // Stays empty until the stream has been decoded to its end, so each early break below returns
    // nullopt after the shared cleanup.
    std::optional<Decoded> result;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    do {
        if (avformat_find_stream_info(format, nullptr) < 0) break;
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index < 0) break;
        AVStream* stream = format->streams[index];
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        codec = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codec, stream->codecpar);
        if (avcodec_open2(codec, decoder, nullptr) < 0) break;
        Decoded d;
        d.rate = stream->codecpar->sample_rate;
        d.channels = stream->codecpar->ch_layout.nb_channels;
        d.bitRate = stream->codecpar->bit_rate;
        // The stream counts in units of its time base; the product is in seconds.
        d.duration = stream->duration * av_q2d(stream->time_base);
        if (const AVDictionaryEntry* e = av_dict_get(format->metadata, "major_brand", nullptr, 0))
            d.brand = QString::fromLatin1(e->value);
        d.tracks.resize(std::size_t(d.channels));
        auto receive = [&] {
            while (avcodec_receive_frame(codec, frame) == 0) {
                for (int c = 0; c < d.channels; ++c) {
                    // Reads one plane of floats per channel, the layout FFmpeg's AAC decoder
                    // produces. A decoder with interleaved or integer output would need a
                    // conversion here.
                    const auto* data = reinterpret_cast<const float*>(frame->extended_data[c]);
                    d.tracks[std::size_t(c)].insert(d.tracks[std::size_t(c)].end(), data,
                                                    data + frame->nb_samples);
                }
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            // One packet may yield several frames or none yet, so receive() drains whatever is
            // ready.
            if (packet->stream_index == index && avcodec_send_packet(codec, packet) == 0) receive();
            av_packet_unref(packet);
        }
        // A null packet tells the decoder that the input is over, and it then hands out the frames
        // it was holding back. Without it the end of the track could be missing.
        avcodec_send_packet(codec, nullptr);
        receive();
        result = std::move(d);
    } while (false);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return result;
}

// Statistics over [from, to) seconds of a track at 48 kHz.
inline double rms(const Track& t, double from, double to) {
    const std::size_t a = std::size_t(from * 48000),
                      b = std::min(t.size(), std::size_t(to * 48000));
    // An empty range, or one that starts past the end of the track, gives 0 instead of dividing by
    // zero.
    if (b <= a) return 0;
    double s = 0;
    for (std::size_t i = a; i < b; ++i)
        s += double(t[i]) * t[i];
    return std::sqrt(s / double(b - a));
}

// Pearson correlation of two tracks over [from, to) seconds.
inline double correlation(const Track& x, const Track& y, double from, double to) {
    const std::size_t a = std::size_t(from * 48000);
    const std::size_t b = std::min({x.size(), y.size(), std::size_t(to * 48000)});
    if (b <= a) return 0;
    double mx = 0, my = 0;
    for (std::size_t i = a; i < b; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(b - a);
    my /= double(b - a);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = a; i < b; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // A constant track, such as pure silence, has no variance, so it gives 0 rather than NaN.
    // Volume and offset cancel out: only the shape is compared.
    return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
}

// Where the "data" chunk of a CAF file starts (its type), walking the chunks; -1 if none.
inline qsizetype dataChunk(const QByteArray& caf) {
    // The chunks follow the 8-byte file header. Each begins with a 4-byte type and an 8-byte
    // big-endian size that does not count those 12 bytes.
    qsizetype at = 8;
    while (at + 12 <= caf.size()) {
        // Tested before the size is read, so a data chunk of unknown size, -1, is still found.
        if (caf.mid(at, 4) == "data") return at;
        qint64 size = 0;
        for (int i = 0; i < 8; ++i)
            size = size << 8 | quint8(caf[at + 4 + i]);
        if (size < 0) return -1;
        at += 12 + size;
    }
    return -1;
}

inline void setDataSize(QByteArray& caf, qint64 size) {
    // The data chunk must exist, so callers check dataChunk first. The size is written from its
    // lowest byte backwards, and -1 fills all eight bytes with 0xff.
    const qsizetype at = dataChunk(caf) + 4;
    for (int i = 7; i >= 0; --i, size >>= 8)
        caf[at + i] = char(size & 0xff);
}

} // namespace fixture
