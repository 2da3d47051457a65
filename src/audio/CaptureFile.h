#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

struct sf_private_tag;

// A capture file being written: CAF, 32-bit float, interleaved, in the capture's own rate and
// channel count. Its header is brought up to date about once a second of audio, so a file left
// behind by a killed process still reads back up to about a second before the end.
//
// Not thread-safe: the owner serialises every call (its capture lock). write() allocates
// nothing and never fails; a buffer the file refuses is dropped.
class CaptureFile final {
public:
    CaptureFile() = default;
    ~CaptureFile() { close(); }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates or truncates path. Throws UserError with the file library's description.
    void open(const QString& path, int channels, int rate);
    bool isOpen() const { return m_file != nullptr; }
    void write(const float* samples, std::size_t frames);
    // Writes the final header and closes; nothing when not open.
    void close();
    std::int64_t framesWritten() const { return m_frames; }

private:
    sf_private_tag* m_file = nullptr;
    std::int64_t m_frames = 0;
    std::int64_t m_sinceHeader = 0;
    std::int64_t m_headerEvery = 0;
};
