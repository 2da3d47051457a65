// The desktop's light or dark preference from a settings portal on the test environment's
// private session bus: read without waiting at start, then followed through the portal's
// change signal.
#include "platform/Desktop.h"
#include "support/Fakes.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QtTest>

namespace {

const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

// org.freedesktop.portal.Settings as the portal offers it: Read answers the value wrapped in a
// second variant, SettingChanged carries it wrapped once.
class FakePortal final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    uint scheme = 0;
    int reads = 0;

    void change(const QString& group, const QString& key, uint value) {
        emit SettingChanged(group, key, QDBusVariant(value));
    }

  public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
        if (group != appearance || key != colorScheme) return QDBusVariant(QString());
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }

  signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

} // namespace

class TestAppearance final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_TESTENV();
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &m_portal,
                                   QDBusConnection::ExportAllSlots |
                                       QDBusConnection::ExportAllSignals));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    void readAtStart_data() {
        QTest::addColumn<uint>("scheme");
        QTest::addColumn<std::optional<bool>>("dark");
        QTest::newRow("dark") << 1u << std::optional(true);
        QTest::newRow("light") << 2u << std::optional(false);
        QTest::newRow("no preference") << 0u << std::optional<bool>();
    }
    void readAtStart() {
        QFETCH(uint, scheme);
        QFETCH(std::optional<bool>, dark);
        m_portal.scheme = scheme;
        const int reads = m_portal.reads;
        std::unique_ptr<Desktop> desktop = Desktop::createDefault();
        // Nothing is known before the answer, and asking does not wait for it.
        QCOMPARE(desktop->prefersDark(), std::nullopt);
        QTRY_COMPARE(m_portal.reads, reads + 1);
        QTRY_COMPARE(desktop->prefersDark(), dark);
    }

    void followsChanges() {
        m_portal.scheme = 2;
        std::unique_ptr<Desktop> desktop = Desktop::createDefault();
        QTRY_COMPARE(desktop->prefersDark(), std::optional(false));
        QSignalSpy changed(desktop.get(), &Desktop::prefersDarkChanged);
        m_portal.change(appearance, colorScheme, 1);
        QTRY_COMPARE(desktop->prefersDark(), std::optional(true));
        QCOMPARE(changed.count(), 1);
        // Other settings and the same value again change nothing.
        m_portal.change(appearance, QStringLiteral("accent-color"), 2);
        m_portal.change(QStringLiteral("org.gnome.desktop.interface"), colorScheme, 2);
        m_portal.change(appearance, colorScheme, 1);
        m_portal.change(appearance, colorScheme, 0);
        QTRY_COMPARE(desktop->prefersDark(), std::nullopt);
        QCOMPARE(changed.count(), 2);
    }

  private:
    FakePortal m_portal;
};

QTEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
