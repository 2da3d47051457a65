#include "audio/Mixer.h"

#include "common/Error.h"
#include "common/Text.h"

Mixer::Result Mixer::mix(const QStringList&, const QString&, bool) {
    throw RecorderError(tx("没录到声音", "Nothing was recorded"));
}
