/*
 * Checks the icons that uiIcon returns for a name, a colour and a size: their tint, their
 * resolution, their disabled look and the cache behind them. The drawing tests turn an icon into
 * an image with iconImage and count its pixels with summarize. The cache tests compare
 * QIcon::cacheKey, which is equal for copies of one icon and differs between icons built
 * separately. The cache outlives a single test, so a test that needs a first lookup uses a name or
 * colour of its own.
 */
#include "iconpixels.h"
#include "uiicons.h"

#include <QApplication>
#include <QtTest>

class UiIconsTest : public QObject {
    Q_OBJECT

private slots:
    void tintsEveryOpaquePixel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("tint");
        QTest::newRow("filled house") << "globe" << QColor("#a8e4d2");
        QTest::newRow("filled person") << "user-round" << QColor("#ff0000");
        QTest::newRow("stroked eye") << "eye" << QColor("#1040c0");
    }

    void tintsEveryOpaquePixel()
    {
        QFETCH(QString, name);
        QFETCH(QColor, tint);
        const QIcon icon = uiIcon(name, tint, 24);
        QVERIFY(!icon.isNull());
        const PixelSummary summary = summarize(iconImage(icon, 24), tint);
        // An empty picture has no pixel of the wrong colour either, so the check below means
        // something only once enough opaque pixels were drawn.
        QVERIFY2(summary.opaque > 20, qPrintable(QString::number(summary.opaque)));
        QCOMPARE(summary.opaqueOffColour, 0);
    }

    void rendersAtTwiceTheSize()
    {
        const QIcon icon = uiIcon("power", QColor("#336699"), 22);
        const QList<QSize> sizes = icon.availableSizes();
        // An icon asked for at 22 must also hold a 44 x 44 picture, so that a screen with a scale
        // of 2 gets real pixels and not an enlarged small picture.
        QVERIFY(sizes.contains(QSize(44, 44)));
        QCOMPARE(icon.pixmap(QSize(22, 22), 2.0).devicePixelRatio(), 2.0);
    }

    void disabledModeIsNormalAtFortyPercent()
    {
        const QIcon icon = uiIcon("globe", QColor("#ffffff"), 24);
        // Both pictures are brought to the same format, so that their alpha values are compared on
        // equal terms.
        const QImage normal = iconImage(icon, 24, QIcon::Normal).convertToFormat(QImage::Format_ARGB32);
        const QImage disabled = iconImage(icon, 24, QIcon::Disabled).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(disabled.size(), normal.size());
        int compared = 0;
        for (int y = 0; y < normal.height(); ++y) {
            for (int x = 0; x < normal.width(); ++x) {
                // An alpha of 255 should become 102 and one of 128 should become 51. The tolerance
                // of 2 leaves room for rounding on the way through the painter.
                const int expected = qRound(qAlpha(normal.pixel(x, y)) * 0.4);
                QVERIFY2(qAbs(qAlpha(disabled.pixel(x, y)) - expected) <= 2,
                         qPrintable(QString("pixel %1,%2").arg(x).arg(y)));
                // The comparison adds 1 for a fully opaque pixel and 0 otherwise.
                compared += qAlpha(normal.pixel(x, y)) == 255;
            }
        }
        // Without this a blank icon would pass, since 40 percent of nothing is nothing.
        QVERIFY(compared > 20);
        const int strongest = summarize(disabled, Qt::white).maxAlpha;
        // 102 is 40 percent of 255, the alpha that the fully opaque pixels of the normal picture
        // must come down to.
        QVERIFY2(qAbs(strongest - 102) <= 2, qPrintable(QString::number(strongest)));
    }

    void activeAndSelectedModesMatchNormal()
    {
        const QIcon icon = uiIcon("search", QColor("#20a060"), 20);
        const QImage normal = iconImage(icon, 20, QIcon::Normal);
        QCOMPARE(iconImage(icon, 20, QIcon::Active), normal);
        QCOMPARE(iconImage(icon, 20, QIcon::Selected), normal);
    }

    void cacheReturnsTheSameIcon()
    {
        const QIcon first = uiIcon("shield", QColor("#87d6c2"), 18);
        const QIcon second = uiIcon("shield", QColor("#87d6c2"), 18);
        // Equal pictures would not be enough here: the key is equal only when the second call
        // hands out the icon made by the first.
        QCOMPARE(second.cacheKey(), first.cacheKey());
    }

    void colourAndSizeMakeSeparateEntries()
    {
        const QIcon base = uiIcon("moon", QColor("#87d6c2"), 18);
        const QIcon otherColour = uiIcon("moon", QColor("#112233"), 18);
        // One pixel of difference in size is enough to need an entry of its own.
        const QIcon otherSize = uiIcon("moon", QColor("#87d6c2"), 19);
        QVERIFY(otherColour.cacheKey() != base.cacheKey());
        QVERIFY(otherSize.cacheKey() != base.cacheKey());
        // A separate key could still hold the wrong picture, so the second colour is looked for in
        // the pixels too.
        QCOMPARE(summarize(iconImage(otherColour, 18), QColor("#112233")).opaqueOffColour, 0);
    }

    void alphaOfTheColourIsDropped()
    {
        const QIcon translucent = uiIcon("sun", QColor(10, 20, 30, 40), 16);
        const QIcon opaque = uiIcon("sun", QColor(10, 20, 30), 16);
        // The alpha of 40 must not reach the cache key, or one colour would fill two entries.
        QCOMPARE(translucent.cacheKey(), opaque.cacheKey());
    }

    void unknownNameGivesNullIcon()
    {
        QVERIFY(uiIcon("no-such-icon", Qt::red, 16).isNull());
        // Asked a second time, because the first failure must not leave something behind that the
        // next lookup finds.
        QVERIFY(uiIcon("no-such-icon", Qt::red, 16).isNull());
        QVERIFY(uiIcon("", Qt::red, 16).isNull());
    }

    void missingIconIsNotCached()
    {
        // This lookup has to come before the bundle is registered: it is the failure that must not
        // be remembered.
        QVERIFY(uiIcon("late-icon", QColor("#00ff00"), 16).isNull());
        const QString bundle = QStringLiteral(DWEX_BINARY_DIR "/tests/app/late-icons.rcc");
        QVERIFY2(QResource::registerResource(bundle), qPrintable(bundle));
        const QIcon late = uiIcon("late-icon", QColor("#00ff00"), 16);
        // Taken away before the checks, so that a failing one cannot leave the bundle registered
        // for later tests, and so that the last lookup has only the cache to answer from.
        QResource::unregisterResource(bundle);
        QVERIFY(!late.isNull());
        QCOMPARE(summarize(iconImage(late, 16), QColor("#00ff00")).opaqueOffColour, 0);
        // Cached now: found although the file is gone again.
        QCOMPARE(uiIcon("late-icon", QColor("#00ff00"), 16).cacheKey(), late.cacheKey());
    }

    void brandLogoIsTheUntintedMark()
    {
        const QImage mark = QIcon(":/app/dwex-vpn-mark.png").pixmap(QSize(64, 64)).toImage();
        QVERIFY(!mark.isNull());
        // Colour and size differ between the two calls, 8 and 300 against a picture of 64, yet
        // both must give the plain mark.
        QCOMPARE(uiIcon("brand-logo", Qt::red, 8).pixmap(QSize(64, 64)).toImage(), mark);
        QCOMPARE(uiIcon("brand-logo", Qt::blue, 300).pixmap(QSize(64, 64)).toImage(), mark);
    }

    void otherSvgColoursStayUntouched()
    {
        const QImage image = iconImage(uiIcon("google", Qt::black, 48), 48).convertToFormat(QImage::Format_ARGB32);
        // Only fully opaque pixels are gathered, since blended edge pixels would add mixed
        // colours. The mask removes the alpha byte, so the values can be compared as plain RGB.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    colours.insert(image.pixel(x, y) & 0xffffff);
        for (const char* brand : {"#4285f4", "#ea4335", "#fbbc05", "#34a853"})
            QVERIFY2(colours.contains(QColor(brand).rgb() & 0xffffff), brand);
        // Zero is black after the mask, the colour passed to uiIcon above; finding it would mean
        // that the tint had been applied.
        QVERIFY(!colours.contains(0));
    }
};

QTEST_MAIN(UiIconsTest)
#include "uiicons_test.moc"
