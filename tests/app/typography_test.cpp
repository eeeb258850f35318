/*
 * Checks that initializeTypography installs the application and tooltip fonts, and that uiFont
 * builds fonts of a given size and weight on top of that. The tests share the one QApplication and
 * its global fonts, so those that need Inter call initializeTypography themselves instead of
 * relying on an earlier test. The last two tests measure text, because a font object can carry a
 * weight that the typeface does not draw.
 */
#include "typography.h"

#include <QApplication>
#include <QToolTip>
#include <QtTest>

namespace {

// A failed QCOMPARE in here returns from this helper only; the test is marked as failed, but its
// remaining lines still run.
void verifyRenderingOptions(const QFont& font)
{
    QCOMPARE(font.styleStrategy(), QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    QCOMPARE(font.hintingPreference(), QFont::PreferNoHinting);
}

}  // namespace

class TypographyTest : public QObject {
    Q_OBJECT

private slots:
    void fallsBackWhenTheTypefaceCannotBeRegistered()
    {
        initializeTypography(*qApp, {QStringLiteral(":/fonts/missing.otf")});
        // QFont::family() gives the requested name, so this holds even on a machine without that
        // typeface.
        QCOMPARE(QApplication::font().family(), QStringLiteral("Segoe UI"));
        QCOMPARE(QApplication::font().pixelSize(), 14);
        QCOMPARE(QToolTip::font().pixelSize(), 13);
        QCOMPARE(QToolTip::font().weight(), QFont::Normal);
    }

    void registersInterAsTheApplicationFont()
    {
        initializeTypography(*qApp);
        const QFont font = QApplication::font();
        QCOMPARE(font.family(), QStringLiteral("Inter"));
        QCOMPARE(font.pixelSize(), 14);
        verifyRenderingOptions(font);
        // QFontInfo describes the font that was really matched, so unlike the family() check above
        // this fails when Inter was requested but not loaded.
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("Inter"));
        QCOMPARE(QToolTip::font().family(), QStringLiteral("Inter"));
        QCOMPARE(QToolTip::font().pixelSize(), 13);
        QCOMPARE(QToolTip::font().weight(), QFont::Normal);
    }

    void uiFontCarriesSizeWeightAndOptions_data()
    {
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<QFont::Weight>("weight");
        QTest::newRow("chart label") << 11 << QFont::Medium;
        QTest::newRow("heading") << 28 << QFont::Bold;
        QTest::newRow("light") << 13 << QFont::Light;
    }

    void uiFontCarriesSizeWeightAndOptions()
    {
        QFETCH(int, pixelSize);
        QFETCH(QFont::Weight, weight);
        initializeTypography(*qApp);
        const QFont font = uiFont(pixelSize, weight);
        QCOMPARE(font.family(), QStringLiteral("Inter"));
        QCOMPARE(font.pixelSize(), pixelSize);
        QCOMPARE(font.weight(), weight);
        verifyRenderingOptions(font);
    }

    void variableWeightsDrawDifferently()
    {
        initializeTypography(*qApp);
        const QString text = QStringLiteral("Dwex VPN servers");
        // The same text at the same size can differ in width only through the weight; a typeface
        // with a single drawn weight would give two equal advances.
        const qreal light = QFontMetricsF(uiFont(20, QFont::Light)).horizontalAdvance(text);
        const qreal black = QFontMetricsF(uiFont(20, QFont::Black)).horizontalAdvance(text);
        QVERIFY2(black > light, qPrintable(QString("%1 vs %2").arg(black).arg(light)));
    }

    void everyWindowWeightDrawsWiderThanTheOneBelow()
    {
        initializeTypography(*qApp);
        const QString text = QStringLiteral("Dwex VPN servers");
        const QList<QFont::Weight> weights = {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold};
        // Starting from zero, the first weight only has to have some width; each later one must
        // beat its neighbour, so two weights drawn alike fail.
        qreal previous = 0;
        for (const QFont::Weight weight : weights) {
            const qreal advance = QFontMetricsF(uiFont(20, weight)).horizontalAdvance(text);
            QVERIFY2(advance > previous, qPrintable(QString("weight %1: %2 after %3").arg(weight).arg(advance).arg(previous)));
            previous = advance;
        }
    }
};

QTEST_MAIN(TypographyTest)
#include "typography_test.moc"
