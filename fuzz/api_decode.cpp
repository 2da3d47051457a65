// The service's replies: any status with any body gives an object or an APIError.
#include "service/Api.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int status = (data[0] << 8 | data[1]) % 1000;
    const QByteArray body(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    try {
        API::decode(status, body);
    } catch (const APIError& e) {
        // An empty "detail" is a text like any other and is shown as it is.
        if (status < 400 || e.status() != status) __builtin_trap();
    }
    return 0;
}
