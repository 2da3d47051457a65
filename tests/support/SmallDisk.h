#pragma once

#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QString>
#include <algorithm>

// A small tmpfs mounted over a folder for the life of the object, when the system lets the test
// mount (the test environment runs as root); mounted tells. Its space is taken and given back
// with a filler file.
struct SmallDisk {
    QString folder;
    bool mounted = false;
    SmallDisk(QString f, const QString& size) : folder(std::move(f)) {
        mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=" + size + ",mode=0700",
                                              "tmpfs", folder}) == 0;
    }
    ~SmallDisk() {
        if (mounted) QProcess::execute("umount", {"-l", folder});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes all the space but `leave` bytes.
    void fill(qint64 leave) {
        QFile filler(folder + "/.filler");
        filler.open(QIODevice::WriteOnly | QIODevice::Append);
        const QByteArray block(64 * 1024, 'x');
        QStorageInfo info(folder);
        while (true) {
            info.refresh();
            if (info.bytesAvailable() <= leave) break;
            const qint64 n = std::min<qint64>(block.size(), info.bytesAvailable() - leave);
            if (filler.write(block.constData(), n) <= 0) break;
            if (!filler.flush()) break;
        }
    }
    void free() { QFile::remove(folder + "/.filler"); }
};
