// tavelko-mix [--mono] OUTPUT.m4a INPUT...
// Mixes capture files the way a finished recording is mixed (stereo unless --mono) and prints
// what the mixer returned as report lines.
#include "audio/Mixer.h"
#include "common/Error.h"
#include "common/Report.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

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
    try {
        const Mixer::Result result = Mixer::mix(args, output, stereo);
        const QByteArray text = Report::Lines()
                                    .add(QStringLiteral("seconds"), Report::number(result.seconds))
                                    .add(QStringLiteral("peaks"), result.peaks)
                                    .add(QStringLiteral("stereo"), result.stereo)
                                    .text();
        std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", errorText(e).toLocal8Bit().constData());
        return 1;
    }
}
