/*
 * Opens a file with libavformat, picks its best audio stream and reports the channel count and
 * length, or a message for the user when that fails.
 */
#include "Probe.h"

#include <QFile>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {
struct CloseInput {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
} // namespace

Probe probeAudio(const QString& path) {
    Probe probe;
    const QString unreadable = QStringLiteral("The recording is not readable audio.");
    AVFormatContext* raw = nullptr;
    // On failure libavformat frees the context itself, so ownership is taken only after this
    // succeeds.
    if (avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) {
        probe.error = unreadable;
        return probe;
    }
    std::unique_ptr<AVFormatContext, CloseInput> ctx(raw);
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0) {
        probe.error = unreadable;
        return probe;
    }
    const int index = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        probe.error = QStringLiteral("The recording has no audio.");
        return probe;
    }
    const AVStream* stream = ctx->streams[index];
    probe.channels = stream->codecpar->ch_layout.nb_channels;
    // The container's duration counts microseconds, so 2500000 gives 2.5 seconds. The stream's own
    // uses its time base: 96000 at 1/48000 gives 2. With neither, seconds stays -1.
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
        probe.seconds = double(ctx->duration) / AV_TIME_BASE;
    else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        probe.seconds = double(stream->duration) * av_q2d(stream->time_base);
    // The length may already be set here, so check error before using the other fields.
    if (probe.channels <= 0) probe.error = unreadable;
    return probe;
}
