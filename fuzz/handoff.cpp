// The hand-over socket's messages, arriving in pieces of any size.
#include "app/UrlHandoff.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte cuts the rest into reads of that many bytes (at least one).
    const size_t piece = size_t(data[0]) * 301 + 1;
    QByteArray buffer;
    for (size_t at = 1; at < size; at += piece) {
        buffer.append(reinterpret_cast<const char*>(data + at), qsizetype(qMin(piece, size - at)));
        const UrlHandoff::Taken taken = UrlHandoff::takeMessages(buffer);
        if (taken.tooLong) return 0;
        if (buffer.size() > UrlHandoff::maxMessage) __builtin_trap();
    }
    return 0;
}
