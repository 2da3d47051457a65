#include "audio/CaptureFile.h"

#include "common/Error.h"

#include <QFile>
#include <sndfile.h>

void CaptureFile::open(const QString& path, int channels, int rate) {
    close();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // Little-endian float is what the capture delivers, so samples go to the file unconverted.
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        throw UserError(QString::fromUtf8(sf_strerror(nullptr)));
    m_file = file;
    m_frames = 0;
    m_sinceHeader = 0;
    m_headerEvery = rate > 0 ? rate : 48000;
    // Lays down the header (with its data chunk) before the first sample arrives.
    sf_command(m_file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

void CaptureFile::write(const float* samples, std::size_t frames) {
    if (!m_file || frames == 0)
        return;
    const sf_count_t written = sf_writef_float(m_file, samples, sf_count_t(frames));
    if (written > 0) {
        m_frames += written;
        m_sinceHeader += written;
    }
    if (m_sinceHeader >= m_headerEvery) {
        sf_command(m_file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        m_sinceHeader = 0;
    }
}

void CaptureFile::close() {
    if (!m_file)
        return;
    sf_close(m_file);
    m_file = nullptr;
}
