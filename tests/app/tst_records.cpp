// The stored pending list: what a record's "computer" member reads as, and what it is written
// back as.
#include "app/Records.h"

#include <QJsonObject>
#include <QtTest>

// Feeds one pending record per data row through decodePending, then sends the result through
// encodePending and decodes it again. The rows vary only the "computer" member, so a failure
// points at how that member is read or written.
class TestRecords : public QObject {
    Q_OBJECT
  private slots:
    void pendingComputer_data() {
        QTest::addColumn<QJsonValue>("stored"); // undefined: no member
        QTest::addColumn<std::optional<ComputerMode>>("expected");
        QTest::newRow("older record")
            << QJsonValue(QJsonValue::Undefined) << std::optional<ComputerMode>();
        QTest::newRow("none") << QJsonValue("none") << std::optional(ComputerMode::None);
        QTest::newRow("all") << QJsonValue("all") << std::optional(ComputerMode::All);
        QTest::newRow("app") << QJsonValue("app") << std::optional(ComputerMode::App);
        QTest::newRow("fallback") << QJsonValue("fallback")
                                  << std::optional(ComputerMode::Fallback);
        QTest::newRow("unknown name") << QJsonValue("meeting") << std::optional<ComputerMode>();
        QTest::newRow("names are exact") << QJsonValue("All") << std::optional<ComputerMode>();
        // A number is not mapped to a mode; it reads as empty, like an unknown name.
        QTest::newRow("no string") << QJsonValue(2) << std::optional<ComputerMode>();
    }
    void pendingComputer() {
        QFETCH(QJsonValue, stored);
        QFETCH(std::optional<ComputerMode>, expected);
        QJsonObject record{{"file", "A.m4a"}, {"name", "Weekly"}, {"at", 786000000.0}};
        if (!stored.isUndefined()) record.insert("computer", stored);

        const std::optional<QList<Pending>> read = decodePending(QJsonArray{record});
        // QVERIFY returns from the test on failure, so the dereferences below only run with a
        // list.
        QVERIFY(read);
        QCOMPARE(read->size(), 1); // kept, whatever the member holds
        QCOMPARE(read->first().computer, expected);
        QCOMPARE(read->first().file, QString("A.m4a"));

        const QJsonObject written = encodePending(*read).first().toObject();
        // An empty mode must be written as no member: value() gives Undefined for an absent key,
        // which differs from null or "". So "meeting" is dropped on writing.
        QCOMPARE(written.value("computer"), expected ? QJsonValue(computerModeName(*expected))
                                                     : QJsonValue(QJsonValue::Undefined));
        // Compares with the first read, not with the stored text, which may have lost its member.
        QCOMPARE(decodePending(QJsonArray{written}), read);
    }
};

QTEST_MAIN(TestRecords)
#include "tst_records.moc"
