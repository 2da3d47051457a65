// The shared helpers of the views: the time text and the brand mark's geometry.
#include "ui/Brand.h"
#include "ui/Style.h"

#include <QIcon>
#include <QPainter>
#include <QtTest>

class TestBrand final : public QObject {
    Q_OBJECT
  private slots:
    // A symbol the icon theme has is drawn from the theme's picture at the size asked, in the
    // wanted colour, at every pixel ratio: a picture with an empty border keeps it.
    void themeSymbol_data() {
        QTest::addColumn<qreal>("dpr");
        QTest::newRow("1") << 1.0;
        QTest::newRow("2") << 2.0;
    }
    void themeSymbol() {
        QFETCH(qreal, dpr);
        QTemporaryDir themes;
        const QString folder = themes.filePath(QStringLiteral("probe/32x32/actions"));
        QVERIFY(QDir().mkpath(folder));
        QFile index(themes.filePath(QStringLiteral("probe/index.theme")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=probe\nDirectories=32x32/actions\n\n"
                    "[32x32/actions]\nSize=32\nType=Scalable\nMinSize=8\nMaxSize=256\n");
        index.close();
        QImage picture(32, 32, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        QPainter(&picture).fillRect(8, 8, 16, 16, Qt::black);
        QVERIFY(picture.save(folder + QStringLiteral("/window-close-symbolic.png")));
        const QStringList searchPaths = QIcon::themeSearchPaths();
        const QString themeName = QIcon::themeName();
        QIcon::setThemeSearchPaths({themes.path()});
        QIcon::setThemeName(QStringLiteral("probe"));
        const QImage drawn = Style::symbol(QStringLiteral("xmark"), Qt::red, 16, dpr).toImage();
        QIcon::setThemeSearchPaths(searchPaths);
        QIcon::setThemeName(themeName);

        QCOMPARE(drawn.size(), QSize(16, 16) * dpr);
        const auto at = [&](qreal x, qreal y) {
            return drawn.pixelColor(int(x * dpr), int(y * dpr));
        };
        QCOMPARE(at(1, 1).alpha(), 0);
        QCOMPARE(at(14, 14).alpha(), 0);
        QCOMPARE(at(8, 8), QColor(Qt::red));
    }

    void clockText_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "00:00";
        QTest::newRow("fraction dropped") << 59.99 << "00:59";
        QTest::newRow("last minute of the hour") << 3599.0 << "59:59";
        QTest::newRow("an hour") << 3600.0 << "1:00:00";
        QTest::newRow("hours not padded") << 3725.0 << "1:02:05";
        QTest::newRow("ten hours") << 36000.0 << "10:00:00";
        QTest::newRow("negative reads as zero") << -3.0 << "00:00";
        QTest::newRow("not a number reads as zero") << std::nan("") << "00:00";
    }
    void clockText() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(clock(seconds), text);
    }

    void brandColour() {
        QCOMPARE(brand().toRgb().red(), 11);
        QCOMPARE(brand().toRgb().green(), 132);
        QCOMPARE(brand().toRgb().blue(), 87);
        QCOMPARE(brand().alphaF(), 1.0f);
    }

    // The design grid at scale 1: a dot of radius 16 at (40, 60); an inner arc of radius 26
    // around (47.24, 60) and an outer one of radius 42 around (50.61, 60), both 8 wide, the
    // outer at 0.6 alpha; nothing else.
    void markGeometry() {
        QImage image(120, 120, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            Mark::draw(p, QRectF(0, 0, 120, 120), Qt::black, Qt::blue, std::nullopt);
        }
        auto alpha = [&](double x, double y) { return qAlpha(image.pixel(int(x), int(y))); };
        // The dot, in its own colour, solid to just inside its radius.
        QCOMPARE(QColor(image.pixel(40, 60)).blue(), 255);
        QCOMPARE(alpha(40, 60 + 14.5), 255);
        QCOMPARE(alpha(40 - 14.5, 60), 255);
        QCOMPARE(alpha(40, 60 + 17.5), 0);
        QCOMPARE(alpha(40 - 17.5, 60), 0);
        // The inner arc: solid across its width at 0° and at ±30°, ending past 43.8°.
        for (double dr : {-3.0, 0.0, 3.0})
            QCOMPARE(alpha(47.24 + 26 + dr, 60), 255);
        const double rad30 = 30 * M_PI / 180;
        QCOMPARE(alpha(47.24 + 26 * std::cos(rad30), 60 + 26 * std::sin(rad30)), 255);
        QCOMPARE(alpha(47.24 + 26 * std::cos(rad30), 60 - 26 * std::sin(rad30)), 255);
        const double rad65 = 65 * M_PI / 180;
        QCOMPARE(alpha(47.24 + 26 * std::cos(rad65), 60 + 26 * std::sin(rad65)), 0);
        QCOMPARE(alpha(47.24 + 26 + 5.5, 60), 0); // between the waves
        // The outer arc at 0.6 alpha.
        QVERIFY(qAbs(alpha(50.61 + 42, 60) - 153) <= 2);
        QCOMPARE(qBlue(image.pixel(92, 60)), 0); // the waves take `color`, not `dot`
        QCOMPARE(alpha(50.61 + 42 + 5.5, 60), 0);
        // Left of the dot and in the corners nothing is drawn.
        QCOMPARE(alpha(10, 60), 0);
        QCOMPARE(alpha(2, 2), 0);
        QCOMPARE(alpha(117, 117), 0);
    }

    void markWavesColour() {
        QImage image(120, 120, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            Mark::draw(p, QRectF(0, 0, 120, 120), Qt::black, Qt::black, QColor(Qt::red));
        }
        QCOMPARE(QColor(image.pixel(73, 60)).red(), 255);
        QCOMPARE(QColor(image.pixel(40, 60)).red(), 0);
    }

    // The 18-point image is the grid at 0.15: dot radius 2.4 at (6, 9), inner arc at x 10.99,
    // outer arc at x 13.89 and lighter.
    void menuBarImage() {
        for (bool recording : {false, true}) {
            const QImage image = Mark::menuBar(recording);
            QCOMPARE(image.size(), QSize(18, 18));
            const QColor dot = QColor::fromRgba(image.pixel(6, 9));
            QCOMPARE(dot.alpha(), 255);
            QCOMPARE(dot.rgb(), recording ? Mark::red().rgb() : QColor(Qt::black).rgb());
            QCOMPARE(qAlpha(image.pixel(6, 9 + 3)), 0);
            // Across the row through the centre, each wave covers 1.2 px: the inner one at full
            // alpha (10.39 to 11.59), the outer one at 0.6 (13.29 to 14.49).
            const int inner = qAlpha(image.pixel(10, 9)) + qAlpha(image.pixel(11, 9));
            const int outer = qAlpha(image.pixel(13, 9)) + qAlpha(image.pixel(14, 9));
            QVERIFY2(qAbs(inner - 306) <= 20, qPrintable(QString::number(inner)));
            QVERIFY2(qAbs(outer - 184) <= 15, qPrintable(QString::number(outer)));
            QCOMPARE(qAlpha(image.pixel(12, 9)), 0);
            QCOMPARE(qAlpha(image.pixel(1, 1)), 0);
        }
        QCOMPARE(Mark::menuBar(false, 2).size(), QSize(36, 36));
    }
};

QTEST_MAIN(TestBrand)
#include "tst_brand.moc"
