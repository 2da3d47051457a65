// Every text the views draw reads on its background in both schemes: 4.5:1 for text, 3:1 for
// the large titles (the contrast ratio of relative luminances, text composited over its
// background where it is translucent).
#include "ui/Brand.h"
#include "ui/Contrast.h"
#include "ui/Style.h"

#include <QtTest>
#include <cmath>

namespace {

// c drawn over an opaque background.
QColor over(const QColor& c, const QColor& background) {
    // Mixes each channel as text times alpha plus background times the rest; the result is opaque.
    // Black at alpha 20 over white gives 1 - 20/255 = 0.92 per channel, about 235. The
    // background's own alpha is ignored, so pass only opaque backgrounds.
    const double a = c.alphaF();
    return QColor::fromRgbF(float(c.redF() * a + background.redF() * (1 - a)),
                            float(c.greenF() * a + background.greenF() * (1 - a)),
                            float(c.blueF() * a + background.blueF() * (1 - a)));
}

double contrast(const QColor& text, const QColor& background) {
    // The text is flattened first because a translucent colour has no single luminance of its own.
    return contrastRatio(over(text, background), background);
}

// Drops the alpha instead of blending: the material counts as its plain colour, whatever lies
// behind the window.
QColor opaque(QColor c) {
    c.setAlpha(255);
    return c;
}

} // namespace

class TestContrast final : public QObject {
    Q_OBJECT
  private slots:
    void pairs_data() {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("least");
        for (const bool dark : {false, true}) {
            const Style::Tone tone = Style::tone(dark);
            const QColor window = Style::palette(dark).color(QPalette::Window);
            // The panel and the cards draw on the scheme's material, the onboarding window on
            // the palette's window colour.
            const QColor card = opaque(tone.background);
            // Button fills are translucent, so they are flattened onto the card here; contrast()
            // then gets the colour the label really sits on.
            const QColor bordered =
                over(dark ? QColor(255, 255, 255, 38) : QColor(0, 0, 0, 14), card);
            const QColor filled =
                over(dark ? QColor(255, 255, 255, 34) : QColor(0, 0, 0, 20), card);
            const char* scheme = dark ? "dark" : "light";
            // The scheme goes into the row name, as in "dark: links on the panel", so both passes
            // of the loop have distinct names.
            const auto row = [&](const char* what, const QColor& text, const QColor& background,
                                 double least) {
                QTest::addRow("%s: %s", scheme, what) << text << background << least;
            };
            row("text on the panel and cards", tone.primary, card, 4.5);
            row("secondary text on the panel and cards", tone.secondary, card, 4.5);
            row("text in the onboarding window", tone.primary, window, 4.5);
            row("secondary text in the onboarding window", tone.secondary, window, 4.5);
            row("palette text", Style::palette(dark).color(QPalette::WindowText), window, 4.5);
            row("links on the panel", brandText(dark), card, 4.5);
            row("links in the onboarding window", brandText(dark), window, 4.5);
            row("bordered buttons (Discard, Keep recording)", tone.primary, bordered, 4.5);
            row("filled buttons on the cards", tone.primary, filled, 4.5);
            // brand() takes no scheme, so this pair is the same in both passes.
            row("prominent buttons", Qt::white, brand(), 4.5);
            row("install warning", Style::warningText(dark), window, 4.5);
            row("large titles", tone.primary, window, 3.0);
        }
    }
    void pairs() {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        QFETCH(double, least);
        const double ratio = contrast(text, background);
        qInfo("%.2f:1", ratio);
        // The unrounded ratio is compared: 4.496 prints as 4.50 and still fails against 4.5.
        QVERIFY2(ratio >= least, qPrintable(QStringLiteral("%1:1").arg(ratio, 0, 'f', 2)));
    }
};

QTEST_MAIN(TestContrast)
#include "tst_contrast.moc"
