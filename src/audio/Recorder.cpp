#include "audio/Recorder.h"

#include "audio/SystemAudioTap.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "service/Config.h"

#include <QDir>
#include <QUuid>

Recorder::Recorder()
    : m_folder(Config::tempDir() + QStringLiteral("/tavelko-") +
               QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      m_startedAt(Clock::instance().now()) {
    QDir().mkpath(m_folder);
}

Recorder::~Recorder() = default;

void Recorder::start(bool) { throw RecorderError(tx("找不到麦克风", "No microphone found")); }

Recorder::Result Recorder::finish() {
    throw RecorderError(tx("没录到声音", "Nothing was recorded"));
}

void Recorder::cleanup() { QDir(m_folder).removeRecursively(); }

void Recorder::discard() { cleanup(); }
