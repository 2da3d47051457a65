// The window hints on a real X server (Xvfb with openbox, from scripts/testenv): a window shown
// on a tray click gets the keyboard away from the focused window, unmanaged by asking the server
// and managed by asking the window manager; and the window manager's name decides whether an
// unmanaged window may take the keyboard (not under KWin); the work area comes from the
// edges a dock reserves, and the place the user works in from the window manager's active
// window.
#include "platform/WindowHints.h"
#include "platform/linux/X11Connection.h"
#include "support/Command.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QProcess>
#include <QWidget>
#include <QtTest>

namespace {

WId focusWindow() {
    return commandOutput({QStringLiteral("xdotool"), QStringLiteral("getwindowfocus")})
        .toULongLong();
}

// Points the root's _NET_SUPPORTING_WM_CHECK at window (a WINDOW property, which xprop cannot
// write); returns the window it named before.
WId setWindowManagerCheck(WId window) {
    const QString script = QStringLiteral(R"(
import ctypes, sys
X = ctypes.cdll.LoadLibrary("libX11.so.6")
X.XOpenDisplay.restype = ctypes.c_void_p
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XInternAtom.restype = ctypes.c_ulong
X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
    ctypes.c_long, ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong))]
X.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
    ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = X.XOpenDisplay(None)
root = X.XDefaultRootWindow(d)
check = X.XInternAtom(d, b"_NET_SUPPORTING_WM_CHECK", 0)
t, f, n, a = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
p = ctypes.POINTER(ctypes.c_ulong)()
X.XGetWindowProperty(d, root, check, 0, 1, 0, 33, ctypes.byref(t), ctypes.byref(f),
    ctypes.byref(n), ctypes.byref(a), ctypes.byref(p))
print(p[0] if n.value else 0)
value = ctypes.c_ulong(int(sys.argv[1]))
X.XChangeProperty(d, root, check, 33, 32, 0, ctypes.byref(value), 1)
X.XSync(d, 0)
)");
    return commandOutput(
               {QStringLiteral("python3"), QStringLiteral("-c"), script, QString::number(window)})
        .toULongLong();
}

} // namespace

class TestX11WindowHints final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        // Never on a user's own display: the test moves the focus and rewrites the root's
        // window manager check.
        if (qEnvironmentVariableIsEmpty("TAVELKO_X11_DISPLAY") ||
            QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the X display of scripts/testenv");
        m_hints = WindowHints::createDefault();
    }

    void shownOnATrayClickTakesTheKeyboard_data() {
        QTest::addColumn<bool>("managed");
        QTest::newRow("unmanaged") << false;
        QTest::newRow("managed, as under KWin") << true;
    }
    void shownOnATrayClickTakesTheKeyboard() {
        QFETCH(bool, managed);
        QWidget focused;
        focused.setWindowTitle(QStringLiteral("focused"));
        focused.setGeometry(100, 100, 600, 400);
        focused.show();
        QVERIFY(QTest::qWaitForWindowExposed(&focused));
        QTRY_VERIFY_WITH_TIMEOUT((focused.activateWindow(), focused.isActiveWindow()), 10000);

        QWidget drop;
        drop.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            (managed ? Qt::Tool : Qt::Window | Qt::X11BypassWindowManagerHint));
        drop.setGeometry(700, 30, 320, 200);
        drop.show();
        QVERIFY(QTest::qWaitForWindowExposed(&drop));
        m_hints->takeFocus(drop.windowHandle());
        QTRY_VERIFY_WITH_TIMEOUT(drop.isActiveWindow(), 5000);
        QCOMPARE(focusWindow(), drop.winId());
        QVERIFY(!focused.isActiveWindow());
    }

    void unmanagedFocusByWindowManager() {
        QVERIFY(m_hints->unmanagedTakesFocus()); // openbox
        QWidget check;
        check.setWindowTitle(QStringLiteral("KWin")); // its _NET_WM_NAME
        const WId before = setWindowManagerCheck(check.winId());
        QVERIFY(before != 0);
        const bool underKWin = m_hints->unmanagedTakesFocus();
        setWindowManagerCheck(before);
        QVERIFY(!underKWin);
        QVERIFY(m_hints->unmanagedTakesFocus());
    }

    void dockReservesItsEdge() {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QCOMPARE(m_hints->workArea(screen), QRect()); // no dock yet
        QWidget dock;
        dock.setWindowFlags(Qt::FramelessWindowHint);
        dock.setGeometry(screen.x(), screen.y(), screen.width(), 30);
        {
            const X11Connection x;
            const auto id = xcb_window_t(dock.winId());
            const xcb_atom_t type = x.atom("_NET_WM_WINDOW_TYPE_DOCK");
            xcb_change_property(x.connection, XCB_PROP_MODE_REPLACE, id,
                                x.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
            const uint32_t strut[12] = {0, 0, 30, 0, 0, 0, 0, 0, 0, uint32_t(screen.width() - 1),
                                        0, 0};
            xcb_change_property(x.connection, XCB_PROP_MODE_REPLACE, id,
                                x.atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12, strut);
            xcb_flush(x.connection);
        }
        dock.show();
        QTRY_COMPARE_WITH_TIMEOUT(m_hints->workArea(screen), screen.adjusted(0, 30, 0, 0), 5000);

        // The window with the keyboard is where the user works.
        QWidget focused;
        focused.setWindowTitle(QStringLiteral("focused"));
        focused.setGeometry(200, 150, 500, 300);
        focused.show();
        QVERIFY(QTest::qWaitForWindowExposed(&focused));
        QTRY_VERIFY_WITH_TIMEOUT((focused.activateWindow(), focused.isActiveWindow()), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_hints->focusedArea().has_value(), 5000);
        QCOMPARE(m_hints->focusedArea()->size(), QSize(500, 300));
        QVERIFY(m_hints->focusedArea()->intersects(QRect(200, 150, 500, 300)));
    }

  private:
    std::unique_ptr<WindowHints> m_hints;
};

int main(int argc, char** argv) {
    useTestX11Display();
    QApplication app(argc, argv);
    TestX11WindowHints test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_x11windowhints.moc"
