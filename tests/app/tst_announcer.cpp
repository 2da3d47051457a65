// Notifications as the test environment's notification server receives them.
#include "app/Announcer.h"
#include "platform/Desktop.h"
#include "platform/linux/FdoNotifications.h"
#include "service/Config.h"
#include "support/Fakes.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QtTest>

namespace {
// Reads the whole log afresh on each call, one JSON object per line, in the order of the log. A
// file that cannot be opened gives an empty list, so a count taken before the first notification
// is 0.
QList<QJsonObject> received() {
    QFile log(qEnvironmentVariable("TAVELKO_NOTIFY_LOG"));
    QList<QJsonObject> out;
    if (!log.open(QIODevice::ReadOnly)) return out;
    // A closing newline leaves an empty last piece; skipping it keeps the list's size equal to the
    // number of entries.
    for (const QByteArray& line : log.readAll().split('\n'))
        if (!line.isEmpty()) out.append(QJsonDocument::fromJson(line).object());
    return out;
}

// Asks the notification server to act as if the user had clicked the notification with this id.
// The call returns once the server has replied; callers wait for the effect on the application
// separately.
void click(uint id) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/test",
                                               "app.tavelko.TestNotifications", "Invoke");
    // D-Bus derives the signature from the argument types, hence the uint and an explicit QString.
    call << id << QString("default");
    QDBusConnection::sessionBus().call(call);
}
} // namespace

class TestAnnouncer : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_TESTENV();
        pinLanguage(false);
    }

    void texts_data() {
        QTest::addColumn<bool>("chinese");
        // Null selects notesReady(); an empty but non-null string selects failed() without a
        // reason, so QString() and "" are different cases here.
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("expected"); // upload title, body; done title, body
        QTest::newRow("en, notes ready")
            << false << QString()
            << QStringList{
                   "Recording uploaded",
                   "Making notes for “Weekly 12/1 09:00”. I'll let you know when they're ready.",
                   "Notes are ready", "“Weekly”. Click to open."};
        QTest::newRow("zh, notes ready")
            << true << QString()
            << QStringList{"录音已上传", "「Weekly 12/1 09:00」正在出纪要，好了会再告诉你。",
                           "纪要好了", "「Weekly」，点这里查看。"};
        QTest::newRow("en, failed without reason")
            << false << ""
            << QStringList{
                   "Recording uploaded",
                   "Making notes for “Weekly 12/1 09:00”. I'll let you know when they're ready.",
                   "Couldn't process “Weekly”", "Click to see why."};
        QTest::newRow("zh, failed with reason")
            << true << "音频太短"
            << QStringList{"录音已上传", "「Weekly 12/1 09:00」正在出纪要，好了会再告诉你。",
                           "「Weekly」没处理成功", "音频太短"};
    }
    void texts() {
        QFETCH(bool, chinese);
        QFETCH(QString, error);
        QFETCH(QStringList, expected);
        pinLanguage(chinese);
        FakeNotifications n;
        Announcer announcer(n);
        announcer.uploaded("Weekly 12/1 09:00", "J1");
        if (error.isNull())
            announcer.notesReady("Weekly", "J1");
        else
            announcer.failed("Weekly", error, "J1");
        // Back to English before the comparisons: a failing one returns from the function at once
        // and would leave Chinese set for the next test.
        pinLanguage(false);
        QCOMPARE(n.posted.size(), 2);
        QCOMPARE(n.posted[0].identifier, QString("up-J1"));
        QCOMPARE(
            (QStringList{n.posted[0].title, n.posted[0].body, n.posted[1].title, n.posted[1].body}),
            expected);
        // The final notice has its own identifier and so does not replace the upload notice, which
        // has to be withdrawn by name.
        QCOMPARE(n.posted[1].identifier, QString("done-J1"));
        QCOMPARE(n.withdrawn, QStringList{"up-J1"});
    }

    // Over D-Bus: the upload notice is closed by the final one, and a click opens the notes.
    void desktopServer() {
        FdoNotifications server;
        Announcer announcer(server);
        DesktopScope desktop;
        const QList<QUrl>& opened = desktop->opened;
        // The log may already hold entries, so the counts below are relative to this one.
        const int before = received().size();

        announcer.uploaded("Standup", "job7");
        QTRY_COMPARE(received().size(), before + 1);
        const QJsonObject up = received().last();
        QCOMPARE(up.value("summary").toString(), QString("Recording uploaded"));
        // In the desktop notification protocol, "default" is the action behind a click on the
        // notification itself.
        QVERIFY(up.value("actions").toArray().contains(QJsonValue("default")));

        announcer.notesReady("Standup notes", "job7");
        // Two more entries: with before at 0, index 0 is the upload notice, 1 its closing and 2
        // the final notice.
        QTRY_COMPARE(received().size(), before + 3);
        const QJsonObject close = received()[before + 1];
        QCOMPARE(close.value("op").toString(), QString("close"));
        QCOMPARE(close.value("id"), up.value("id"));
        const QJsonObject done = received()[before + 2];
        QCOMPARE(done.value("summary").toString(), QString("Notes are ready"));

        click(uint(done.value("id").toInt()));
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first(), Config::page("job7"));

        // A plain notification carries no job: clicking it opens nothing.
        announcer.post("Signed in to Tavelko", "hello");
        QTRY_COMPARE(received().size(), before + 4);
        click(uint(received().last().value("id").toInt()));
        // Something that must not happen cannot be polled for; the fixed wait gives a wrongly
        // opened page time to show up.
        QTest::qWait(200);
        QCOMPARE(opened.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestAnnouncer)
#include "tst_announcer.moc"
