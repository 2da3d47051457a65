// The report lines shared by the diagnostic modes and tavelko-mix.
#include "common/Report.h"

#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <limits>

// Pins down the exact text a report is made of, from single numbers up to a written file, and the
// reading of a duration from command-line arguments. Where a method has a twin ending in _data, Qt
// Test runs it once for each row the twin adds, with the row giving the input and the expected
// result. The lines test needs no rows: it chains add calls into one report, compares its text,
// then compares the bytes that writeTo left on disk with the same expectation.
class TestReport : public QObject {
    Q_OBJECT
  private slots:
    void floats_data() {
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0f << "0.0";
        // The sign has to survive in the text, because the read-back check compares bits and 0.0
        // differs from -0.0 there.
        QTest::newRow("negative zero") << -0.0f << "-0.0";
        QTest::newRow("one") << 1.0f << "1.0";
        QTest::newRow("integer") << 3.0f << "3.0";
        QTest::newRow("tenth") << 0.1f << "0.1";
        QTest::newRow("half, negative") << -0.5f << "-0.5";
        // Eight digits are needed here: neighbouring floats near one third lie about 0.00000003
        // apart, so 0.3333333 would read back as a different value.
        QTest::newRow("third") << 1.0f / 3.0f << "0.33333334";
        QTest::newRow("threshold") << 0.0005f << "0.0005";
        QTest::newRow("small, no exponent") << 1e-5f << "0.00001";
        QTest::newRow("peak") << 0.51083344f << "0.51083344";
        QTest::newRow("large") << 16777216.0f << "16777216.0";
        QTest::newRow("1e10") << 1e10f << "10000000000.0";
        QTest::newRow("largest") << std::numeric_limits<float>::max()
                                 << "340282350000000000000000000000000000000.0";
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << "inf";
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << "nan";
    }
    void floats() {
        QFETCH(float, value);
        QFETCH(QString, text);
        QCOMPARE(Report::number(value), text);
        // Infinity and NaN are compared as text only; a NaN has many bit patterns, so reading one
        // back need not give the same bytes.
        if (std::isfinite(value)) {
            // Reads back to the very same 32-bit value.
            const float back = std::strtof(text.toLatin1().constData(), nullptr);
            // Comparing bytes instead of using == catches a lost minus sign, since 0.0 == -0.0 is
            // true.
            QVERIFY(std::memcmp(&back, &value, sizeof value) == 0);
        }
    }

    // Starts at the smallest normal float and multiplies by 3.7 until the product overflows to
    // infinity, which ends the loop after roughly 135 values spread over the whole normal range.
    void roundTripsEveryScale() {
        // Shortest form: one more digit would be redundant, one fewer would read back wrong.
        for (float v = 1.17549435e-38f; std::isfinite(v); v *= 3.7f) {
            const QString text = Report::number(v);
            QVERIFY2(!text.contains(u'e'), qPrintable(text));
            QCOMPARE(std::strtof(text.toLatin1().constData(), nullptr), v);
        }
    }

    // Doubles keep their own precision: narrowed to float first, 1.0 / 48000 would stop after
    // about eight significant digits. Small values stay in plain decimal form here too.
    void doubles() {
        QCOMPARE(Report::number(10.0), QStringLiteral("10.0"));
        QCOMPARE(Report::number(2.5), QStringLiteral("2.5"));
        QCOMPARE(Report::number(3600.0), QStringLiteral("3600.0"));
        QCOMPARE(Report::number(0.1), QStringLiteral("0.1"));
        QCOMPARE(Report::number(1.0 / 48000), QStringLiteral("0.000020833333333333333"));
    }

    // The rows hold text that is already rendered, so a single string comparison serves the float,
    // text and boolean overloads alike.
    void lists_data() {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no floats") << Report::list(QList<float>{}) << "[]";
        QTest::newRow("floats") << Report::list(QList<float>{0.0f, 0.25f}) << "[0.0, 0.25]";
        QTest::newRow("no texts") << Report::list(QStringList{}) << "[]";
        QTest::newRow("texts") << Report::list(QStringList{"us.zoom.xos", "pid:1"})
                               << "[\"us.zoom.xos\", \"pid:1\"]";
        QTest::newRow("text with quote and backslash")
            << Report::list(QStringList{"a\"b\\c"}) << "[\"a\\\"b\\\\c\"]";
        // Newline and tab have short escapes; the byte 0x01 has none and is written as its
        // hexadecimal code in braces, without padding. No raw line break is left to split the
        // report line.
        QTest::newRow("control characters")
            << Report::list(QStringList{"x\ny\t\x01"}) << "[\"x\\ny\\t\\u{1}\"]";
        QTest::newRow("unicode kept") << Report::list(QStringList{"腾讯会议"}) << "[\"腾讯会议\"]";
        QTest::newRow("booleans") << Report::boolean(true) + Report::boolean(false) << "truefalse";
    }
    void lists() {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    void linesAndFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath("selftest.txt");
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an earlier, longer report that must go away entirely\n");
        old.close();

        // A plain text value is written bare, while texts inside a list are quoted. Each line
        // break in a value becomes one space, and \r\n counts as one break, so a key keeps to one
        // line. The literal "none" must come out as text, although a C string pointer also
        // converts to bool.
        const Report::Lines lines = Report::Lines()
                                        .add("mic_permission", true)
                                        .add("peaks", QList<float>{0.5f, 0.0f})
                                        .add("error", QStringLiteral("first\nsecond\r\nthird"))
                                        .add("other_apps_using_mic", QStringList{"a"})
                                        .add("system_error", "none");
        const QByteArray expected = "mic_permission=true\npeaks=[0.5, 0.0]\n"
                                    "error=first second third\n"
                                    "other_apps_using_mic=[\"a\"]\nsystem_error=none\n";
        QCOMPARE(lines.text(), expected);
        QVERIFY(lines.writeTo(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), expected);
        // The report must be the only visible file in the folder, with no helper file left beside
        // it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"selftest.txt"});

        // A missing parent folder is reported through the return value.
        QVERIFY(!lines.writeTo(dir.filePath("missing-folder/selftest.txt")));
    }

    // A missing, malformed, negative or non-finite value falls back to 5.0, while zero is
    // accepted. The whole argument has to parse, so "2.5s" does not count as 2.5. "inf" and "nan"
    // are rows of their own because Qt's number parsing accepts both words.
    void secondsArgument_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<double>("seconds");
        QTest::newRow("none") << QStringList{} << 5.0;
        QTest::newRow("folder only") << QStringList{"/tmp/x"} << 5.0;
        QTest::newRow("word") << QStringList{"/tmp/x", "abc"} << 5.0;
        QTest::newRow("decimal") << QStringList{"/tmp/x", "2.5"} << 2.5;
        QTest::newRow("integer") << QStringList{"/tmp/x", "2"} << 2.0;
        QTest::newRow("zero") << QStringList{"/tmp/x", "0"} << 0.0;
        QTest::newRow("empty") << QStringList{"/tmp/x", ""} << 5.0;
        QTest::newRow("comma") << QStringList{"/tmp/x", "2,5"} << 5.0;
        QTest::newRow("trailing junk") << QStringList{"/tmp/x", "2.5s"} << 5.0;
        QTest::newRow("negative") << QStringList{"/tmp/x", "-1"} << 5.0;
        QTest::newRow("infinite") << QStringList{"/tmp/x", "inf"} << 5.0;
        QTest::newRow("not a number") << QStringList{"/tmp/x", "nan"} << 5.0;
    }
    void secondsArgument() {
        QFETCH(QStringList, args);
        QFETCH(double, seconds);
        // Index 1 is the argument to read, so the folder at index 0 is passed over; a list with
        // only the folder gives the default.
        QCOMPARE(Report::secondsArgument(args, 1), seconds);
    }
};

QTEST_GUILESS_MAIN(TestReport)
#include "tst_selftest_report.moc"
