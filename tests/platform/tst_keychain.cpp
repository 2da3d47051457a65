// The token store against the test environment's gnome-keyring (a real Secret Service).
#include "platform/linux/LibsecretStore.h"
#include "service/Keychain.h"
#include "support/Fakes.h"

#include <QProcess>
#include <QtTest>

namespace {
// What secret-tool, another client of the same service, finds under the two attributes.
QStringList itemsFromOutside() {
    QProcess p;
    p.start("secret-tool",
            {"search", "--all", "service", "app.tavelko.mac", "account", "device-token"});
    // Blocks for up to ten seconds, as the output is complete only once the tool has ended.
    p.waitForFinished(10000);
    QStringList secrets;
    // Each match prints its value on a line starting with "secret = ", which is nine characters
    // long. With --all a duplicate item adds a second entry, so comparing with a one-element list
    // also proves there is no duplicate.
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
        if (line.startsWith("secret = ")) secrets << line.mid(9);
    return secrets;
}
} // namespace

// Runs Keychain's asynchronous calls to completion with waitFor and checks the outcome through a
// second client, so an error shared by its reads and writes cannot hide itself.
class TestKeychain : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls this before each test method, so each starts with no stored token, as the
    // first read in roundTrip requires.
    void init() {
        REQUIRE_TESTENV();
        QCoro::waitFor(Keychain::remove());
    }

    void roundTrip() {
        QCOMPARE(QCoro::waitFor(Keychain::get()), std::nullopt);
        QCoro::waitFor(Keychain::set("first-token"));
        QCoro::waitFor(Keychain::set("second-token"));
        QCOMPARE(QCoro::waitFor(Keychain::get()), std::optional<QString>("second-token"));
        QCOMPARE(itemsFromOutside(), QStringList{"second-token"});
        QCoro::waitFor(Keychain::remove());
        QCOMPARE(QCoro::waitFor(Keychain::get()), std::nullopt);
        QCoro::waitFor(Keychain::remove()); // nothing there: no failure
        QCOMPARE(itemsFromOutside(), QStringList{});
    }

    // Calls left running still reach the store in the order they were made.
    void unawaitedCallsKeepTheirOrder() {
        // The tasks are held but not awaited before the read. Were the removal to run last, the
        // read would find nothing; were the first set to run last, it would find "kept-order".
        auto a = Keychain::set("kept-order");
        auto b = Keychain::remove();
        auto c = Keychain::set("last");
        QCOMPARE(QCoro::waitFor(Keychain::get()), std::optional<QString>("last"));
        QCOMPARE(itemsFromOutside(), QStringList{"last"});
    }

    // The two attributes identify the item, not its label: set replaces the entry labelled "other"
    // instead of adding one beside it.
    void itemStoredByAnotherToolIsTheSameItem() {
        QProcess p;
        p.start("secret-tool", {"store", "--label=other", "service", "app.tavelko.mac", "account",
                                "device-token"});
        QVERIFY(p.waitForStarted());
        p.write("from-secret-tool");
        // End of input tells secret-tool that the secret is complete; without it the tool would
        // keep waiting.
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(QCoro::waitFor(Keychain::get()), std::optional<QString>("from-secret-tool"));
        QCoro::waitFor(Keychain::set("replaced"));
        QCOMPARE(itemsFromOutside(), QStringList{"replaced"});
    }

    void invalidUtf8ReadsAsNone() {
        LibsecretStore store;
        store.write(QByteArray("\xff\xfe\x80token", 8));
        // Shows that the bytes are stored, so the empty result below comes from decoding them and
        // not from a missing item.
        QVERIFY(store.read().has_value());
        QCOMPARE(QCoro::waitFor(Keychain::get()), std::nullopt);
    }

    void noSecretServiceReadsAsNoneQuickly() {
        // A session bus with no Secret Service on it: the read must fail fast, not hang.
        const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        LibsecretStore store(QStringLiteral("app.tavelko.mac"), QStringLiteral("device-token"),
                             std::chrono::seconds(3));
        QElapsedTimer timer;
        timer.start();
        const auto value = store.read();
        const qint64 took = timer.elapsed();
        // Restored before the checks, because a failing check returns from the method at once and
        // would leave the wrong address set for the rest of the process.
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
        QCOMPARE(value, std::nullopt);
        // The store was given three seconds, so this limit leaves one second of slack.
        QVERIFY2(took < 4000, qPrintable(QString::number(took)));
    }
};

QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
