// tavelko-mix [--mono] OUTPUT.m4a INPUT...
// Mixes capture files the way a finished recording is mixed (stereo unless --mono) and prints
// what the mixer returned as report lines. The output is written beside its final place and
// renamed into it, so a failed mix never leaves a half file or touches an existing one; an output
// that is one of the inputs is refused. Every error names its file.
#include "audio/CaptureFile.h"
#include "audio/Mixer.h"
#include "common/Error.h"
#include "common/Report.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>

namespace {

int fail(const QString& file, const QString& reason) {
    std::fprintf(stderr, "tavelko-mix: %s: %s\n", QFile::encodeName(file).constData(),
                 reason.toLocal8Bit().constData());
    return 1;
}

// The same file, whatever the names and links leading to it.
bool sameFile(const QString& a, const QString& b) {
    struct stat sa {
    }, sb{};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Why an input cannot be mixed, or nothing.
std::optional<QString> unusable(const QString& input) {
    const CaptureReader file(input);
    if (!file.isOpen()) return file.error();
    if (!Mixer::plausible(file.frames(), file.channels(), file.rate()))
        return QStringLiteral("implausible header (%1 channels, %2 Hz, %3 frames)")
            .arg(file.channels())
            .arg(file.rate())
            .arg(file.frames());
    return std::nullopt;
}

// Why a readable input cannot be mixed: a header no recording has, refused before any work.
std::optional<QString> implausible(const QString& input) {
    const CaptureReader file(input);
    if (!file.isOpen()) return std::nullopt; // unreadable: skipped, like the mixer skips it
    if (Mixer::plausible(file.frames(), file.channels(), file.rate()) || file.frames() == 0)
        return std::nullopt;
    return QStringLiteral("implausible header (%1 channels, %2 Hz, %3 frames)")
        .arg(file.channels())
        .arg(file.rate())
        .arg(file.frames());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    bool stereo = true;
    if (!args.isEmpty() && args.first() == QLatin1String("--mono")) {
        stereo = false;
        args.removeFirst();
    }
    if (args.size() < 2) {
        std::fputs("usage: tavelko-mix [--mono] OUTPUT.m4a INPUT...\n", stderr);
        return 2;
    }
    const QString output = args.takeFirst();
    for (const QString& input : args) {
        if (sameFile(input, output) ||
            QFileInfo(input).absoluteFilePath() == QFileInfo(output).absoluteFilePath())
            return fail(output, QStringLiteral("is also an input; refusing to overwrite it"));
        if (const auto why = implausible(input)) return fail(input, *why);
        if (const auto why = unusable(input))
            std::fprintf(stderr, "tavelko-mix: %s: skipped: %s\n",
                         QFile::encodeName(input).constData(), why->toLocal8Bit().constData());
    }
    QTemporaryFile staged(QFileInfo(output).absolutePath() +
                          QStringLiteral("/.tavelko-mix-XXXXXX"));
    if (!staged.open()) return fail(output, staged.errorString());
    staged.close();
    try {
        const Mixer::Result result = Mixer::mix(args, staged.fileName(), stereo);
        if (::rename(QFile::encodeName(staged.fileName()).constData(),
                     QFile::encodeName(output).constData()) != 0)
            return fail(output, QString::fromLocal8Bit(std::strerror(errno)));
        staged.setAutoRemove(false);
        const QByteArray text = Report::Lines()
                                    .add(QStringLiteral("seconds"), Report::number(result.seconds))
                                    .add(QStringLiteral("peaks"), result.peaks)
                                    .add(QStringLiteral("stereo"), result.stereo)
                                    .text();
        std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
        return 0;
    } catch (const std::exception& e) {
        return fail(output, errorText(e));
    }
}
