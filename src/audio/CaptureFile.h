#pragma once

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

struct sf_private_tag;
struct SF_INFO;

// A capture file being written: CAF, 32-bit little-endian float, interleaved, in the capture's
// own rate and channel count. The header is written first with the data size "unknown" (-1),
// which CAF allows for a file still growing, and the real size only when the file is closed:
// a file left behind by a killed process or a power cut holds every sample written before it,
// and CaptureReader reads them all.
//
// Every write is checked. What the file system does not take (a full disk) is held in memory,
// up to heldSeconds of capture, and written before anything newer as soon as a write succeeds
// again: each later write() first retries it, writeHeld() retries it when no capture comes any
// more, and close() tries once more. Beyond that bound the newest audio is dropped and counted
// as lost.
//
// Threading: not thread-safe; the owner serialises every call (its capture lock). write() runs
// on the capture thread: it does one write of the new buffer, or, while audio is held, at most
// one bounded write of what is held; it allocates only while the disk refuses audio. The
// counters (framesWritten() ... writeError()) may be read from any thread at any time.
class CaptureFile final {
  public:
    // How much capture a full disk may hold in memory, per file.
    static constexpr int heldSeconds = 600;

    CaptureFile() = default;
    ~CaptureFile() { close(); }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates or truncates path (mode 0600). Throws UserError with the system's text when the
    // file cannot be created; a header the disk has no room for is held like audio.
    void open(const QString& path, int channels, int rate);
    bool isOpen() const { return m_fd >= 0; }
    void write(const float* samples, std::size_t frames);
    // Writes all that is held, as far as the disk takes it; true when nothing is held (also
    // when not open).
    bool writeHeld();
    // Writes what is held (with keep; a discarded recording skips that), then the final data
    // size when every byte reached the file, and closes. Whatever is still held then is lost.
    // Nothing when not open.
    void close(bool keep = true);

    // Whole frames in the file.
    std::int64_t framesWritten() const { return m_framesWritten.load(std::memory_order_relaxed); }
    // Frames waiting in memory for room on the disk.
    std::int64_t framesHeld() const { return m_framesHeld.load(std::memory_order_relaxed); }
    // Frames dropped: past the memory bound, or still held when the file was closed.
    std::int64_t framesLost() const { return m_framesLost.load(std::memory_order_relaxed); }
    // errno of the last write that failed; 0 once everything held has been written.
    int writeError() const { return m_error.load(std::memory_order_relaxed); }
    // The format of the open (or last) file; 0 before the first open.
    int rate() const { return m_rate.load(std::memory_order_relaxed); }

  private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t begin = 0; // first byte not yet written
        std::size_t end = 0;   // bytes filled
    };

    // Writes as much of data as the file takes; returns the count, m_error set on a failure.
    std::size_t writeOut(const char* data, std::size_t size);
    // Writes held bytes, up to limit; true when none is left.
    bool flush(std::size_t limit);
    void hold(const char* data, std::size_t size);
    void publish();

    int m_fd = -1;
    std::atomic<int> m_rate{0};
    std::size_t m_frameBytes = 0;
    std::size_t m_headerBytes = 0;
    std::int64_t m_fileBytes = 0; // bytes in the file, header included
    std::deque<Block> m_held;
    std::size_t m_heldBytes = 0;
    std::size_t m_heldLimit = 0;
    std::int64_t m_lost = 0;
    std::atomic<std::int64_t> m_framesWritten{0};
    std::atomic<std::int64_t> m_framesHeld{0};
    std::atomic<std::int64_t> m_framesLost{0};
    std::atomic<int> m_error{0};
};

// Reads a capture file (or any file libsndfile reads) as float frames. A CAF file is read to
// its real end whatever its header's data size says: "unknown" (-1), larger than the file (cut
// short by a power cut or a full disk) or smaller (a header that lagged behind the audio), so
// every whole frame present is read; a declared size is kept only when the bytes after it are
// the file's further chunks. Any other container is read as its header says.
//
// Threading: one reader per thread; several readers at once are fine.
class CaptureReader final {
  public:
    explicit CaptureReader(const QString& path);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    bool isOpen() const { return m_file != nullptr; }
    // Why the file cannot be read (when not open): the system's or the file library's text.
    const QString& error() const { return m_error; }
    long long frames() const;
    int channels() const;
    int rate() const;
    // The file library's format code (SF_FORMAT_*).
    int format() const;
    // Reads up to frames interleaved frames; 0 at the end or on a read error.
    long long read(float* samples, long long frames);

    struct View; // the file as the audio library sees it

  private:
    std::unique_ptr<View> m_view;
    std::unique_ptr<SF_INFO> m_info;
    sf_private_tag* m_file = nullptr;
    QString m_error;
};
