// Callback URLs as the browser hands them over.
#include "app/Account.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (Account::callbackCode(text) && !text.startsWith(QLatin1String("tavelko-helper:")))
        __builtin_trap();
    return 0;
}
