#include "audio/M4aWriter.h"

#include "common/Error.h"
#include "common/Text.h"

#include <QtEndian>
#include <algorithm>
#include <limits>

namespace {

// Big-endian box building. A box is its 32-bit size, its four-character type and its body.
class Bytes {
  public:
    QByteArray data;

    Bytes& u8(uint32_t v) {
        data.append(char(v & 0xff));
        return *this;
    }
    Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Bytes& u24(uint32_t v) { return u8(v >> 16).u16(v); }
    Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    Bytes& tag(const char* t) { // four characters
        data.append(t, 4);
        return *this;
    }
    Bytes& zeros(int n) {
        data.append(n, '\0');
        return *this;
    }
    Bytes& raw(const QByteArray& b) {
        data.append(b);
        return *this;
    }
    // A full box's version and flags.
    Bytes& full(uint32_t version, uint32_t flags) { return u8(version).u24(flags); }
    // The unity transformation matrix of mvhd and tkhd.
    Bytes& matrix() {
        return u32(0x00010000)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(0x00010000)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(0x40000000);
    }
};

QByteArray box(const char* type, const QByteArray& body) {
    Bytes b;
    b.u32(uint32_t(8 + body.size())).tag(type).raw(body);
    return b.data;
}

// An MPEG-4 descriptor with its length in the four-byte form libavformat writes.
QByteArray descriptor(uint8_t tag, const QByteArray& body) {
    Bytes b;
    const uint32_t n = uint32_t(body.size());
    b.u8(tag)
        .u8(0x80 | ((n >> 21) & 0x7f))
        .u8(0x80 | ((n >> 14) & 0x7f))
        .u8(0x80 | ((n >> 7) & 0x7f))
        .u8(n & 0x7f);
    b.raw(body);
    return b.data;
}

bool fits32(uint64_t v) {
    return v <= std::numeric_limits<uint32_t>::max();
}

} // namespace

M4aWriter::M4aWriter(const QString& path, Format format)
    : m_file(path), m_format(std::move(format)) {
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                     QFile::ReadOwner | QFile::WriteOwner))
        fail();
    Bytes ftyp;
    ftyp.tag("M4A ").u32(0x200).tag("M4A ").tag("isom").tag("iso2");
    put(box("ftyp", ftyp.data));
    m_mdatStart = m_file.pos();
    // An 8-byte "free" box before mdat, as libavformat lays the file out.
    Bytes header;
    header.u32(8).tag("free").u32(8).tag("mdat");
    put(header.data);
    m_dataStart = m_file.pos();
}

void M4aWriter::fail() const {
    throw UserError(m_file.fileName() + QStringLiteral(": ") + m_file.errorString());
}

void M4aWriter::tooLong() const {
    throw UserError(m_file.fileName() + QStringLiteral(": ") +
                    tx("录音太长，无法写入一个文件", "The recording is too long for one file"));
}

void M4aWriter::put(const QByteArray& bytes) {
    if (m_file.write(bytes) != bytes.size()) fail();
}

void M4aWriter::write(const uint8_t* data, int size, int64_t duration) {
    const uint32_t d = uint32_t(std::clamp<int64_t>(duration, 0, UINT32_MAX));
    // 32-bit boxes throughout: room for about 24 hours at 48 kHz, far beyond a recording.
    if (!fits32(m_mediaDuration + d) ||
        !fits32(uint64_t(m_dataStart) + m_dataSize + uint64_t(size)))
        tooLong();
    if (m_file.write(reinterpret_cast<const char*>(data), size) != size) fail();
    m_dataSize += uint64_t(size);
    m_sizes.push_back(uint32_t(size));
    if (!m_durations.empty() && m_durations.back().second == d)
        ++m_durations.back().first;
    else
        m_durations.emplace_back(1, d);
    m_mediaDuration += d;
}

void M4aWriter::finish(int64_t frames) {
    writeMoov(frames);
    const qint64 end = m_file.pos();
    if (!m_file.seek(m_mdatStart)) fail();
    Bytes header;
    header.u32(8).tag("free").u32(uint32_t(8 + m_dataSize)).tag("mdat");
    put(header.data);
    if (!m_file.seek(end) || !m_file.flush()) fail();
    m_file.close();
    if (m_file.error() != QFileDevice::NoError) fail();
}

// The small boxes are built in memory; the two per-packet tables (sizes and chunk offsets) go
// straight to the file in slices, so the end of a long mix needs no second copy of them.
void M4aWriter::writeMoov(int64_t frames) {
    const uint32_t rate = uint32_t(m_format.sampleRate);
    // The movie's time scale is the sample rate, so the edit list is exact to the frame.
    const uint32_t playable = uint32_t(std::clamp<int64_t>(frames, 0, m_mediaDuration));
    const auto duration = uint32_t(m_mediaDuration);

    Bytes mvhd;
    mvhd.full(0, 0).u32(0).u32(0).u32(rate).u32(playable); // no dates
    mvhd.u32(0x00010000).u16(0x0100).zeros(10).matrix().zeros(24).u32(2);

    Bytes tkhd;
    tkhd.full(0, 3).u32(0).u32(0).u32(1).u32(0).u32(playable); // enabled, in movie; track 1
    tkhd.zeros(8).u16(0).u16(1).u16(0x0100).u16(0).matrix().u32(0).u32(0);

    // The encoder's priming frames are skipped; playback covers exactly the frames given.
    Bytes elst;
    elst.full(0, 0).u32(1).u32(playable).u32(uint32_t(m_format.encoderDelay)).u32(0x00010000);
    const QByteArray edts = box("edts", box("elst", elst.data));

    Bytes mdhd;
    mdhd.full(0, 0).u32(0).u32(0).u32(rate).u32(duration).u16(0x55c4).u16(0); // language "und"

    Bytes hdlr;
    hdlr.full(0, 0).u32(0).tag("soun").zeros(12).raw(QByteArrayLiteral("SoundHandler")).u8(0);

    Bytes smhd;
    smhd.full(0, 0).u16(0).u16(0);
    Bytes url;
    url.full(0, 1); // the data is in this file
    Bytes dref;
    dref.full(0, 0).u32(1).raw(box("url ", url.data));
    const QByteArray dinf = box("dinf", box("dref", dref.data));

    // The decoder configuration's bit rates: the average over the stream and the largest
    // over any one second; its buffer size: the largest packet.
    const double seconds = double(duration) / rate;
    const uint64_t average = seconds > 0 ? uint64_t(double(m_dataSize) * 8 / seconds) : 0;
    uint64_t window = 0, most = 0, largest = 0;
    const std::size_t perSecond = std::max<std::size_t>(1, (rate + 1023) / 1024);
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        window += m_sizes[i];
        if (i >= perSecond) window -= m_sizes[i - perSecond];
        most = std::max(most, window);
        largest = std::max<uint64_t>(largest, m_sizes[i]);
    }
    const uint64_t peak = std::max(average, most * 8);
    Bytes config;
    config.u8(0x40).u8(0x15); // MPEG-4 audio, audio stream
    config.u24(uint32_t(std::min<uint64_t>(largest, 0xffffff)))
        .u32(uint32_t(std::min<uint64_t>(peak, 0xffffffff)))
        .u32(uint32_t(std::min<uint64_t>(average, 0xffffffff)));
    config.raw(descriptor(0x05, m_format.audioSpecificConfig));
    Bytes es;
    es.u16(1).u8(0).raw(descriptor(0x04, config.data)).raw(descriptor(0x06, QByteArray(1, 0x02)));
    Bytes esds;
    esds.full(0, 0).raw(descriptor(0x03, es.data));

    Bytes mp4a;
    mp4a.zeros(6).u16(1).u16(0).u16(0).u32(0);
    mp4a.u16(uint32_t(m_format.channels)).u16(16).u16(0).u16(0).u32(rate << 16);
    mp4a.raw(box("esds", esds.data));
    Bytes stsd;
    stsd.full(0, 0).u32(1).raw(box("mp4a", mp4a.data));

    Bytes stts;
    stts.full(0, 0).u32(uint32_t(m_durations.size()));
    for (const auto& [count, delta] : m_durations)
        stts.u32(count).u32(delta);

    // Chunks of a fixed number of packets; the last one may be shorter.
    constexpr uint32_t perChunk = 64;
    const uint32_t count = uint32_t(m_sizes.size());
    const uint32_t chunks = (count + perChunk - 1) / perChunk;
    const uint32_t rest = count % perChunk;
    Bytes stsc;
    stsc.full(0, 0);
    if (count == 0) {
        stsc.u32(0);
    } else if (chunks == 1 || rest == 0) {
        stsc.u32(1).u32(1).u32(chunks == 1 ? count : perChunk).u32(1);
    } else {
        stsc.u32(2).u32(1).u32(perChunk).u32(1).u32(chunks).u32(rest).u32(1);
    }

    // AAC needs the packet before to decode a packet: a roll distance of -1.
    Bytes sgpd;
    sgpd.full(1, 0).tag("roll").u32(2).u32(1).u16(0xffff);
    Bytes sbgp;
    sbgp.full(0, 0).tag("roll").u32(1).u32(count).u32(1);

    const uint64_t stszSize = 8 + 12 + 4 * uint64_t(count);
    const uint64_t stcoSize = 8 + 8 + 4 * uint64_t(chunks);
    const QByteArray stsdBox = box("stsd", stsd.data);
    const QByteArray sttsBox = box("stts", stts.data);
    const QByteArray stscBox = box("stsc", stsc.data);
    const QByteArray sgpdBox = box("sgpd", sgpd.data);
    const QByteArray sbgpBox = box("sbgp", sbgp.data);
    const uint64_t stblSize = 8 + uint64_t(stsdBox.size() + sttsBox.size() + stscBox.size()) +
                              stszSize + stcoSize + uint64_t(sgpdBox.size() + sbgpBox.size());
    const QByteArray smhdBox = box("smhd", smhd.data);
    const uint64_t minfSize = 8 + uint64_t(smhdBox.size() + dinf.size()) + stblSize;
    const QByteArray mdhdBox = box("mdhd", mdhd.data);
    const QByteArray hdlrBox = box("hdlr", hdlr.data);
    const uint64_t mdiaSize = 8 + uint64_t(mdhdBox.size() + hdlrBox.size()) + minfSize;
    const QByteArray tkhdBox = box("tkhd", tkhd.data);
    const uint64_t trakSize = 8 + uint64_t(tkhdBox.size() + edts.size()) + mdiaSize;
    const QByteArray mvhdBox = box("mvhd", mvhd.data);
    const uint64_t moovSize = 8 + uint64_t(mvhdBox.size()) + trakSize;
    if (!fits32(moovSize)) tooLong();

    auto header = [](uint64_t size, const char* type) {
        Bytes b;
        b.u32(uint32_t(size)).tag(type);
        return b.data;
    };
    put(header(moovSize, "moov") + mvhdBox + header(trakSize, "trak") + tkhdBox + edts +
        header(mdiaSize, "mdia") + mdhdBox + hdlrBox + header(minfSize, "minf") + smhdBox + dinf +
        header(stblSize, "stbl") + stsdBox + sttsBox + stscBox);

    constexpr std::size_t slice = 8192;
    Bytes part;
    part.u32(uint32_t(stszSize)).tag("stsz").full(0, 0).u32(0).u32(count);
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        part.u32(m_sizes[i]);
        if (part.data.size() >= qsizetype(slice * 4)) {
            put(part.data);
            part.data.clear();
        }
    }
    put(part.data);

    part.data.clear();
    part.u32(uint32_t(stcoSize)).tag("stco").full(0, 0).u32(chunks);
    uint64_t offset = uint64_t(m_dataStart);
    for (uint32_t i = 0; i < count; ++i) {
        if (i % perChunk == 0) {
            part.u32(uint32_t(offset));
            if (part.data.size() >= qsizetype(slice * 4)) {
                put(part.data);
                part.data.clear();
            }
        }
        offset += m_sizes[i];
    }
    put(part.data + sgpdBox + sbgpBox);
}
