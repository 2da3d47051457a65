/*
 * Drives the desktop session a test runs in and reads back what it shows. Nearly every call starts
 * one short helper process, blocks until it ends and parses its text output, so each answer
 * describes the session at that moment and no window state is kept between calls. Environment
 * variables name the session, its start error, its screen size and the folder for pictures. Larger
 * steps, such as finding the tray icon or showing a card, combine window lists, work areas and
 * screenshots.
 */
#include "Session.h"

#include "support/Fakes.h"
#include "ui/Floating.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QTest>
#include <QThread>
#include <csignal>

namespace Session {

QString kind() {
    return qEnvironmentVariable("TAVELKO_SESSION");
}

QString unavailable() {
    if (kind().isEmpty())
        return QStringLiteral("runs only in scripts/testenv --xfce, --sway or --gnome");
    const QString error = qEnvironmentVariable("TAVELKO_SESSION_ERROR");
    if (!error.isEmpty())
        return QStringLiteral("the %1 session did not start: %2").arg(kind(), error);
    return {};
}

// Empty output from a successful run is still a value. Callers that only need success test
// has_value(), while those that parse turn nullopt into empty text.
std::optional<QString> helper(const QStringList& args, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // A scope guard, so the time is logged on every return path, timeouts included.
    const auto log = qScopeGuard([&] {
        if (qEnvironmentVariableIsSet("TAVELKO_SESSION_TRACE"))
            qDebug("tavelko-session %s: %lld ms", qPrintable(args.value(0)), timer.elapsed());
    });
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(TAVELKO_SOURCE_DIR "/scripts/session/bin/tavelko-session"), args);
    // Also false when the program could not be started. After a kill, the second wait gives the
    // child up to a second to be reaped before p is destroyed.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The helper prints one JSON object per line. A line that does not parse gives an empty object and
// is skipped; a failed helper gives an empty list, the same as a session without windows.
QList<SessionWindow> windows() {
    QList<SessionWindow> out;
    const QString text = helper({QStringLiteral("windows")}).value_or(QString());
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o.isEmpty()) continue;
        SessionWindow w;
        w.title = o.value(QStringLiteral("title")).toString();
        w.app = o.value(QStringLiteral("app")).toString();
        w.client = o.value(QStringLiteral("client")).toString();
        w.rect = QRect(o.value(QStringLiteral("x")).toInt(), o.value(QStringLiteral("y")).toInt(),
                       o.value(QStringLiteral("w")).toInt(), o.value(QStringLiteral("h")).toInt());
        w.focused = o.value(QStringLiteral("focused")).toBool();
        w.fullscreen = o.value(QStringLiteral("fullscreen")).toBool();
        w.unmanaged = o.value(QStringLiteral("unmanaged")).toBool();
        w.raw = o;
        out.append(w);
    }
    return out;
}

std::optional<SessionWindow> window(const QString& title) {
    for (const SessionWindow& w : windows())
        if (w.title == title) return w;
    return std::nullopt;
}

// Expects "x y w h". Anything else gives a null rectangle, whose top() is 0, which trayIcon()
// takes as no bar.
QRect workArea() {
    const QStringList v =
        helper({QStringLiteral("workarea")}).value_or(QString()).split(u' ', Qt::SkipEmptyParts);
    if (v.size() != 4) return {};
    return QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
}

QList<QRect> workAreas() {
    QList<QRect> out;
    const QString text = helper({QStringLiteral("workareas")}).value_or(QString());
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList v = line.split(u' ', Qt::SkipEmptyParts);
        if (v.size() == 4) out << QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
    }
    return out;
}

bool toScreen(const QString& title, int index) {
    return helper({QStringLiteral("toscreen"), title, QString::number(index)}).has_value();
}

QRect screen() {
    const QStringList v =
        qEnvironmentVariable("TAVELKO_SESSION_SIZE", QStringLiteral("1280x800")).split(u'x');
    return QRect(0, 0, v.value(0).toInt(), v.value(1).toInt());
}

void click(QPoint at, bool right) {
    QStringList args{QStringLiteral("click"), QString::number(at.x()), QString::number(at.y())};
    if (right) args << QStringLiteral("right");
    helper(args);
}

bool escape() {
    return helper({QStringLiteral("escape")}).has_value();
}

void doubleClick(QPoint at) {
    helper({QStringLiteral("click"), QString::number(at.x()), QString::number(at.y()),
            QStringLiteral("double")});
}

qint64 startTerminal(const QString& title, bool x11) {
    QStringList args{QStringLiteral("terminal"), title};
    if (x11) args << QStringLiteral("x11");
    const qint64 pid = helper(args).value_or(QString()).trimmed().toLongLong();
    // The 10 s count from the helper's return, not from its start. Sleeping without an event loop
    // is fine here because the awaited window belongs to another process.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        if (window(title)) return pid;
        QThread::msleep(100);
    }
    return 0;
}

bool focus(const QString& title) {
    return helper({QStringLiteral("focus"), title}).has_value();
}

bool fullscreen(const QString& title) {
    return helper({QStringLiteral("fullscreen"), title}).has_value();
}

QImage screenshot(const QString& name) {
    const QString dir = qEnvironmentVariable("TAVELKO_ARTEFACTS", QDir::tempPath());
    QDir().mkpath(dir);
    const QString path = dir + u'/' + name + QStringLiteral(".png");
    if (!helper({QStringLiteral("shot"), path})) return {};
    return QImage(path);
}

// barHeight must not exceed the picture's height, as pixel() needs valid coordinates. The mask
// drops alpha so that equal colours count together. On a 100 by 24 bar, a 16 by 16 icon covers at
// most 256 of 2400 pixels, so a plain background wins. With no pixels the result is black.
QColor barBackground(const QImage& shot, int barHeight) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < barHeight; ++y)
        for (int x = 0; x < shot.width(); ++x)
            ++counts[shot.pixel(x, y) & 0xffffff];
    QRgb most = 0;
    int seen = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > seen) seen = it.value(), most = it.key();
    return QColor(most);
}

std::optional<QRect> trayIcon(const QString& name) {
    if (kind() == QLatin1String("gnome")) {
        const QStringList v = helper({QStringLiteral("tray")})
                                  .value_or(QString())
                                  .split(u'\n', Qt::SkipEmptyParts)
                                  .value(0)
                                  .split(u' ', Qt::SkipEmptyParts);
        if (v.size() != 4) return std::nullopt;
        return QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
    }
    // The bar is the strip above the work area of the right-most monitor that has one. Its
    // background is its most common colour; the item is the right-most run of columns that
    // differ from it.
    QRect monitor = workArea();
    // The areas come left to right, so the last one with a strip above it is the right-most. If
    // none has one, the session's general work area stands.
    for (const QRect& area : workAreas())
        if (area.top() > 0) monitor = area;
    const int barHeight = monitor.top();
    const QImage whole = screenshot(name);
    if (barHeight <= 0 || whole.isNull()) return std::nullopt;
    // Cuts off monitors further right but keeps x from 0, so columns found below are still screen
    // coordinates. right() is the last column inside: an area at 1280 that is 1280 wide has
    // right() 2559 and needs 2560 columns.
    const QImage shot = whole.copy(0, 0, qMin(whole.width(), monitor.right() + 1), whole.height());
    const QColor b =
        barBackground(shot.copy(monitor.left(), 0, monitor.width(), barHeight), barHeight);
    // Sums the three channel distances. Against #202020, #303030 gives 48 and still counts as
    // background, while #313131 gives 51 and counts as drawing.
    const auto differs = [&](int x, int y) {
        const QColor a(shot.pixel(x, y));
        return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) >
               48;
    };
    // Inset by two pixels: panels draw a border along their edges.
    int right = -1, left = -1, top = barHeight, bottom = -1;
    for (int x = shot.width() - 3; x >= monitor.left(); --x) {
        bool any = false;
        for (int y = 2; y < barHeight - 2; ++y) {
            if (!differs(x, y)) continue;
            any = true;
            top = qMin(top, y);
            bottom = qMax(bottom, y);
        }
        if (any && right < 0) right = x;
        if (any) left = x;
        // Up to four empty columns may lie inside an icon. With left at 1000, columns 999 to 996
        // are passed over and an empty 995 ends the scan.
        if (!any && left >= 0 && left - x > 4) break; // a gap: the item ended
    }
    if (right < 0) return std::nullopt;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Trimmed because tests compare the result with exact strings such as "[]".
std::optional<QString> eval(const QString& js) {
    const auto out = helper({QStringLiteral("eval"), js});
    if (!out) return std::nullopt;
    return out->trimmed();
}

std::unique_ptr<QProcess> startTavelko(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(binPath("tavelko"), args);
    return p;
}

QString rectText(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The width is read after show() and picks the card's window among those sharing a title. qWaitFor
// runs the event loop between helper calls, which lets this process paint the card.
std::optional<SessionWindow> showCard(Floating& floating, QWidget* card, const QString& name) {
    floating.show(card);
    const int width = floating.window()->width();
    std::optional<SessionWindow> shown;
    if (!QTest::qWaitFor([&] { return (shown = oursOfWidth(width)).has_value(); }, 15000) ||
        !QTest::qWaitForWindowExposed(floating.window()))
        return std::nullopt;
    QTest::qWait(300); // drawn before the picture
    screenshot(name);
    return shown;
}

QString cardMisplaced(const SessionWindow& shown, const QWidget* card, const QRect& area) {
    // pos() is relative to the card's parent, so a window at 900,30 with the card at 20,10 inside
    // it puts the card at 920,40.
    const QPoint at = shown.rect.topLeft() + card->pos();
    const QPoint expected = Floating::corner(area, FloatCard::cardWidth);
    if (near(at, expected)) return {};
    return QStringLiteral("card at %1,%2, expected %3,%4 in the work area %5")
        .arg(at.x())
        .arg(at.y())
        .arg(expected.x())
        .arg(expected.y())
        .arg(rectText(area));
}

bool near(const QPoint& a, const QPoint& b, int slack) {
    return qAbs(a.x() - b.x()) <= slack && qAbs(a.y() - b.y()) <= slack;
}

std::optional<SessionWindow> oursOfWidth(int width) {
    for (const SessionWindow& w : windows())
        if (w.title == QLatin1String("Tavelko") && w.rect.width() == width) return w;
    return std::nullopt;
}

// Members are initialised in declaration order: title takes over t first, then startTerminal reads
// title.
Terminal::Terminal(QString t, bool x11) : title(std::move(t)), pid(startTerminal(title, x11)) {}

Terminal::~Terminal() {
    // The check matters beyond a failed start: kill() with pid 0 would signal the test's own
    // process group.
    if (pid > 0) ::kill(pid_t(pid), SIGTERM);
}

} // namespace Session
