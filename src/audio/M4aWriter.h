#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

// Writes AAC packets into an MPEG-4 audio file (".m4a", brand "M4A "): ftyp, the packets in
// one mdat, and the moov with the sample tables at the end, as libavformat's muxer lays it out.
// The sample table is kept as 4 bytes per packet (about 0.7 MB per hour of 48 kHz audio)
// instead of libavformat's per-packet index of about 60 bytes, so a four-hour mix stays small.
// All boxes are the 32-bit kind: up to about 24 hours at 48 kHz and 4 GB of data per file.
// One writer per file; not thread-safe. Every failure throws UserError with the file's name
// and the system's description; after a failure the file written so far stays.
class M4aWriter final {
  public:
    struct Format {
        int sampleRate = 48000;
        int channels = 1;
        QByteArray audioSpecificConfig; // the encoder's extradata
        int64_t encoderDelay = 0;       // priming frames before the first real frame
    };

    // Creates (or truncates) path and writes the header.
    M4aWriter(const QString& path, Format format);

    // Appends one AAC packet covering duration frames (in the sample rate's units).
    void write(const uint8_t* data, int size, int64_t duration);
    // Writes the sample tables; frames is the playable length after the encoder delay.
    void finish(int64_t frames);

  private:
    QFile m_file;
    Format m_format;
    qint64 m_mdatStart = 0; // offset of the "free" box before the mdat header
    qint64 m_dataStart = 0; // offset of the first packet
    uint64_t m_dataSize = 0;
    std::vector<uint32_t> m_sizes;
    // stts runs: (sample count, duration), nearly always one or two entries.
    std::vector<std::pair<uint32_t, uint32_t>> m_durations;
    uint64_t m_mediaDuration = 0;

    [[noreturn]] void fail() const;
    [[noreturn]] void tooLong() const;
    void put(const QByteArray& bytes);
    void writeMoov(int64_t frames);
};
