#include "audio/CaptureFile.h"

#include "common/Error.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Held audio is kept in blocks of this size, allocated as the disk refuses audio.
constexpr std::size_t kBlockBytes = 256 * 1024;
// At most this much held audio is written per capture buffer, so a capture thread catching up
// after the disk had room again never blocks on a long write.
constexpr std::size_t kFlushBytes = 1024 * 1024;

// The CAF file header, a "desc" chunk and the head of the "data" chunk (size and edit count);
// the samples follow.
constexpr std::size_t kHeaderBytes = 8 + 12 + 32 + 12 + 4;
constexpr off_t kDataSizeAt = 8 + 12 + 32 + 4;

void putBig(char* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        at[i] = char(value & 0xff);
}

std::uint64_t getBig(const unsigned char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

void header(char* out, int channels, int rate) {
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out, "caff", 4);
    putBig(out + 4, 1, 2); // version; flags 0
    char* desc = out + 8;
    std::memcpy(desc, "desc", 4);
    putBig(desc + 4, 32, 8);
    const double sampleRate = rate;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &sampleRate, sizeof bits);
    putBig(desc + 12, bits, 8);
    std::memcpy(desc + 20, "lpcm", 4);
    putBig(desc + 24, 1 | 2, 4);                       // float, little-endian
    putBig(desc + 28, std::uint64_t(4 * channels), 4); // bytes per packet
    putBig(desc + 32, 1, 4);                           // frames per packet
    putBig(desc + 36, std::uint64_t(channels), 4);
    putBig(desc + 40, 32, 4); // bits per channel
    char* data = desc + 44;
    std::memcpy(data, "data", 4);
    putBig(data + 4, ~std::uint64_t(0), 8); // -1: size unknown until closed
    // edit count 0
}

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

void CaptureFile::open(const QString& path, int channels, int rate) {
    close();
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw UserError(systemText(errno));
    m_fd = fd;
    m_rate.store(rate, std::memory_order_relaxed);
    m_frameBytes = std::size_t(std::max(channels, 1)) * sizeof(float);
    m_headerBytes = kHeaderBytes;
    m_fileBytes = 0;
    m_held.clear();
    m_heldBytes = 0;
    m_heldLimit =
        kHeaderBytes + std::size_t(heldSeconds) * std::size_t(std::max(rate, 1)) * m_frameBytes;
    m_lost = 0;
    m_error = 0;
    char bytes[kHeaderBytes];
    header(bytes, channels, rate);
    const std::size_t written = writeOut(bytes, sizeof bytes);
    if (written < sizeof bytes) hold(bytes + written, sizeof bytes - written);
    publish();
}

std::size_t CaptureFile::writeOut(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += std::size_t(n);
        m_fileBytes += n;
    }
    return done;
}

void CaptureFile::hold(const char* data, std::size_t size) {
    // Whole frames only past the bound; the header and the rest of a frame already begun on
    // disk always fit, as the bound counts the header and is a whole number of frames.
    if (m_heldBytes + size > m_heldLimit) {
        const std::size_t room = m_heldLimit - std::min(m_heldLimit, m_heldBytes);
        const std::size_t keep = room - room % m_frameBytes;
        m_lost += std::int64_t((size - keep) / m_frameBytes);
        size = keep;
    }
    while (size > 0) {
        if (m_held.empty() || m_held.back().end == kBlockBytes) {
            Block block;
            block.data.reset(new (std::nothrow) char[kBlockBytes]);
            if (!block.data) {
                m_lost += std::int64_t(size / m_frameBytes);
                return;
            }
            m_held.push_back(std::move(block));
        }
        Block& last = m_held.back();
        const std::size_t take = std::min(size, kBlockBytes - last.end);
        std::memcpy(last.data.get() + last.end, data, take);
        last.end += take;
        data += take;
        size -= take;
        m_heldBytes += take;
    }
}

bool CaptureFile::flush(std::size_t limit) {
    std::size_t budget = limit;
    while (!m_held.empty() && budget > 0) {
        Block& first = m_held.front();
        const std::size_t want = std::min(first.end - first.begin, budget);
        const std::size_t n = writeOut(first.data.get() + first.begin, want);
        first.begin += n;
        m_heldBytes -= n;
        budget -= n;
        if (n < want) return false;
        if (first.begin == first.end) m_held.pop_front();
    }
    if (m_held.empty()) m_error = 0;
    return m_held.empty();
}

void CaptureFile::write(const float* samples, std::size_t frames) {
    if (m_fd < 0 || frames == 0) return;
    const char* bytes = reinterpret_cast<const char*>(samples);
    const std::size_t size = frames * m_frameBytes;
    if (m_held.empty()) {
        const std::size_t written = writeOut(bytes, size);
        if (written < size) hold(bytes + written, size - written);
    } else {
        // Behind what is held: in order, after it.
        hold(bytes, size);
        flush(kFlushBytes);
    }
    publish();
}

bool CaptureFile::writeHeld() {
    if (m_fd < 0) return true;
    const bool done = flush(m_heldLimit);
    publish();
    return done;
}

void CaptureFile::publish() {
    const std::int64_t audio = std::max<std::int64_t>(m_fileBytes - std::int64_t(m_headerBytes), 0);
    m_framesWritten.store(audio / std::int64_t(m_frameBytes), std::memory_order_relaxed);
    m_framesHeld.store(std::int64_t(m_heldBytes / m_frameBytes), std::memory_order_relaxed);
    m_framesLost.store(m_lost, std::memory_order_relaxed);
}

void CaptureFile::close(bool keep) {
    if (m_fd < 0) return;
    if (keep) flush(m_heldLimit);
    if (m_held.empty() && m_fileBytes >= std::int64_t(m_headerBytes)) {
        // Every byte is in the file: the data size becomes known. When this fails the size
        // stays "unknown", which readers take as "to the end".
        char size[8];
        putBig(size, std::uint64_t(m_fileBytes - std::int64_t(m_headerBytes) + 4), 8);
        ssize_t n;
        do
            n = ::pwrite(m_fd, size, sizeof size, kDataSizeAt);
        while (n < 0 && errno == EINTR);
    } else {
        m_lost += std::int64_t(m_heldBytes / m_frameBytes);
    }
    m_held.clear();
    m_heldBytes = 0;
    publish();
    ::close(m_fd);
    m_fd = -1;
}

// --- reading ---

struct CaptureReader::View {
    int fd = -1;
    sf_count_t length = 0;   // the file as presented; may end before the file does
    sf_count_t patchAt = -1; // where the data size is replaced by the real one
    unsigned char patch[8] = {};
    sf_count_t position = 0;

    ~View() {
        if (fd >= 0) ::close(fd);
    }

    bool readAt(sf_count_t at, void* out, std::size_t size) const {
        auto* bytes = static_cast<char*>(out);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd, bytes + done, size - done, off_t(at) + off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

    // Whether the bytes from at to the end are whole chunks (a type of printable characters
    // and a size that fits), as a file's chunks after its audio are.
    bool chunksFrom(sf_count_t at, sf_count_t end) const {
        for (int i = 0; i < 64 && at < end; ++i) {
            unsigned char head[12];
            if (end - at < 12 || !readAt(at, head, sizeof head)) return false;
            for (int c = 0; c < 4; ++c)
                if (head[c] < 0x20 || head[c] > 0x7e) return false;
            const auto size = std::int64_t(getBig(head + 4, 8));
            if (size < 0 || size > end - at - 12) return false;
            at += 12 + size;
        }
        return at == end;
    }

    // Finds the data chunk of a CAF file and the size it really has.
    void measure(sf_count_t fileSize) {
        length = fileSize;
        unsigned char magic[8];
        if (fileSize < 8 || !readAt(0, magic, sizeof magic) || std::memcmp(magic, "caff", 4) != 0)
            return;
        std::int64_t frameBytes = 0;
        sf_count_t at = 8;
        for (int i = 0; i < 4096 && fileSize - at >= 12; ++i) {
            unsigned char head[12];
            if (!readAt(at, head, sizeof head)) return;
            const auto size = std::int64_t(getBig(head + 4, 8));
            const sf_count_t body = at + 12;
            const sf_count_t available = fileSize - body;
            if (std::memcmp(head, "desc", 4) == 0 && size >= 32 && available >= 32) {
                unsigned char desc[32];
                if (!readAt(body, desc, sizeof desc)) return;
                const auto bytesPerPacket = std::int64_t(getBig(desc + 16, 4));
                const auto framesPerPacket = getBig(desc + 20, 4);
                if (std::memcmp(desc + 8, "lpcm", 4) == 0 && framesPerPacket == 1)
                    frameBytes = bytesPerPacket;
            } else if (std::memcmp(head, "data", 4) == 0) {
                std::int64_t real = size;
                if (size == -1 || size > available ||
                    (size >= 0 && size < available && !chunksFrom(body + size, fileSize)))
                    real = available;
                // Not even the edit count: nothing to read, and nothing to tell the library.
                if (real < 4) return;
                if (real == available) {
                    // The audio runs to the end of the file: whole frames only.
                    if (frameBytes > 0 && real > 4) real = 4 + (real - 4) / frameBytes * frameBytes;
                    length = body + real;
                }
                if (real != size) {
                    patchAt = at + 4;
                    putBig(reinterpret_cast<char*>(patch), std::uint64_t(real), 8);
                }
                return;
            }
            if (size < 0 || size > available) return; // damage before the audio: as it is
            at = body + size;
        }
    }

    static sf_count_t fileLength(void* self) { return static_cast<View*>(self)->length; }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* v = static_cast<View*>(self);
        const sf_count_t base = whence == SEEK_CUR   ? v->position
                                : whence == SEEK_END ? v->length
                                                     : 0;
        v->position = std::max<sf_count_t>(0, base + offset);
        return v->position;
    }
    static sf_count_t read(void* out, sf_count_t count, void* self) {
        auto* v = static_cast<View*>(self);
        if (count <= 0 || v->position >= v->length) return 0;
        const sf_count_t want = std::min(count, v->length - v->position);
        auto* bytes = static_cast<unsigned char*>(out);
        sf_count_t got = 0;
        while (got < want) {
            const ssize_t n =
                ::pread(v->fd, bytes + got, std::size_t(want - got), off_t(v->position + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        if (v->patchAt >= 0) {
            for (int i = 0; i < 8; ++i) {
                const sf_count_t p = v->patchAt + i;
                if (p >= v->position && p < v->position + got) bytes[p - v->position] = v->patch[i];
            }
        }
        v->position += got;
        return got;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<View*>(self)->position; }
};

CaptureReader::CaptureReader(const QString& path)
    : m_view(std::make_unique<View>()), m_info(std::make_unique<SF_INFO>()) {
    std::memset(m_info.get(), 0, sizeof(SF_INFO));
    m_view->fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_view->fd < 0) {
        m_error = systemText(errno);
        return;
    }
    struct stat st {};
    if (::fstat(m_view->fd, &st) != 0) {
        m_error = systemText(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        m_error = systemText(EINVAL);
        return;
    }
    m_view->measure(st.st_size);
    SF_VIRTUAL_IO io{&View::fileLength, &View::seek, &View::read, &View::write, &View::tell};
    m_file = sf_open_virtual(&io, SFM_READ, m_info.get(), m_view.get());
    if (!m_file) m_error = QString::fromUtf8(sf_strerror(nullptr));
}

CaptureReader::~CaptureReader() {
    if (m_file) sf_close(m_file);
}

long long CaptureReader::frames() const {
    return m_file ? m_info->frames : 0;
}
int CaptureReader::channels() const {
    return m_file ? m_info->channels : 0;
}
int CaptureReader::rate() const {
    return m_file ? m_info->samplerate : 0;
}
int CaptureReader::format() const {
    return m_file ? m_info->format : 0;
}

long long CaptureReader::read(float* samples, long long frames) {
    if (!m_file || frames <= 0) return 0;
    const sf_count_t n = sf_readf_float(m_file, samples, frames);
    return n > 0 ? n : 0;
}
