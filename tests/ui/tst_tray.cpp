// The tray icon through the StatusNotifierItem protocol on the private session bus, seen by
// the watcher and host of scripts/testenv (tools/snwatcher).
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "audio/Recorder.h"
#include "service/Config.h"
#include "support/AppRig.h"
#include "ui/Brand.h"
#include "ui/MenuIcon.h"
#include "ui/Panel.h"
#include "update/Updater.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The item as the host saw it last.
QJsonObject lastItem() {
    QFile file(qEnvironmentVariable("TAVELKO_TRAY_LOG"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QJsonObject last;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("op")) == QLatin1String("item")) last = o;
    }
    return last;
}

QStringList menuLabels(const QJsonObject& item) {
    QStringList out;
    for (const QJsonValue& v : item.value(QStringLiteral("menu")).toArray()) {
        const QString label = v.toObject().value(QStringLiteral("label")).toString();
        if (!label.isEmpty()) out << label;
    }
    return out;
}

QString iconColor(const QJsonObject& item) {
    return item.value(QStringLiteral("icon")).toObject().value(QStringLiteral("color")).toString();
}

void activate() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/TestTray"),
        QStringLiteral("app.tavelko.TestTray"), QStringLiteral("Activate"));
    call << 100 << 10;
    QDBusConnection::sessionBus().asyncCall(call);
}

} // namespace

class TestTray final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb") ||
            qEnvironmentVariableIsEmpty("TAVELKO_TRAY_LOG"))
            QSKIP("needs the X display and the tray watcher of scripts/testenv");
        pinLanguage(false);
    }

    void itemIconTooltipMenuAndActivation() {
        AppRig app;
        AppState& state = *app.state;
        Updater updater;
        AppStateStage::setToken(state, QStringLiteral("token"));
        Panel panel(state, updater);
        MenuIcon icon(state, panel);
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());

        QTRY_VERIFY_WITH_TIMEOUT(!lastItem().isEmpty(), 10000);
        QTRY_COMPARE(menuLabels(lastItem()),
                     (QStringList{QStringLiteral("Open panel"), QStringLiteral("Start recording"),
                                  QStringLiteral("Quit")}));
        QJsonObject item = lastItem();
        QCOMPARE(item.value(QStringLiteral("tooltip_title")).toString(), QStringLiteral("Tavelko"));
        // Idle: the mark in the panel's text colour, not red.
        QVERIFY(!iconColor(item).isEmpty());
        QVERIFY(iconColor(item) != Mark::red().name());

        // Activating the item drops the panel down; again closes it.
        QVERIFY(!panel.isVisible());
        activate();
        QTRY_VERIFY(panel.isVisible());
        QVERIFY(panel.windowFlags().testFlag(Qt::Popup));
        panel.hide();

        // Recording: the red mark and the elapsed time.
        auto recorder = std::make_shared<Recorder>();
        AppStateStage::setRecorder(state, recorder);
        AppStateStage::setElapsed(state, 65.4);
        QTRY_COMPARE(iconColor(lastItem()), Mark::red().name());
        QTRY_COMPARE(lastItem().value(QStringLiteral("tooltip_title")).toString(),
                     QStringLiteral("Tavelko · 01:05"));
        QTRY_VERIFY(menuLabels(lastItem()).contains(QStringLiteral("Stop and upload")));
        AppStateStage::setElapsed(state, 3725);
        QTRY_COMPARE(lastItem().value(QStringLiteral("tooltip_title")).toString(),
                     QStringLiteral("Tavelko · 1:02:05"));
        state.discardRecording();
        QTRY_VERIFY(iconColor(lastItem()) != Mark::red().name());
    }
};

int main(int argc, char** argv) {
    useTestX11Display();
    QApplication app(argc, argv);
    TestTray test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray.moc"
