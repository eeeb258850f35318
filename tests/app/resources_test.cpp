/*
 * Checks the files built into the program as resources: fonts, flags, line icons, the world
 * outline and the application images. SVG tests load the bytes, render them onto a transparent
 * canvas and count painted pixels inside and outside the target box. The JSON and ICO tests walk
 * the raw data field by field, so a damaged or replaced file fails at the exact property that
 * changed. The name lists at the top feed both the per-file tests and the storage test at the end,
 * so a name added there is covered by both.
 */
#include "uiicons.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QImageReader>
#include <QResource>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>
#include <QtTest>

namespace {

// Each code is the base name of a file under :/flags/ and also the name of its test row.
const QStringList flagCodes = {"au", "ca", "ch", "de", "fi", "fr", "gb", "jp",
                               "nl", "pl", "ru", "se", "sg", "tr", "ua", "us"};
const QStringList lineIcons = {"globe",  "user-round", "settings-2", "external-link", "eye",
                               "eye-off", "search",    "refresh-cw", "power",         "log-out",
                               "sun",    "moon",       "shield",     "chevron-right"};
const QStringList typefaceFiles = {":/fonts/Inter-Regular.otf", ":/fonts/Inter-Medium.otf", ":/fonts/Inter-SemiBold.otf",
                                   ":/fonts/Inter-Bold.otf"};

QByteArray resource(const QString& path)
{
    QFile file(path);
    // A missing resource comes back as empty bytes, not as an error, so callers notice it through
    // their own checks on the content or the renderer.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The two counts together cover each pixel of the canvas that is not fully transparent; boxArea is
// what inside must equal for a picture without gaps.
struct Coverage {
    int inside = 0;   // painted pixels inside the box
    int outside = 0;  // painted pixels outside it
    int boxArea = 0;
};

// Renders the SVG into a box with a wide empty margin around it: Qt SVG
// ignores clip paths, so anything drawn past the view box shows up there.
Coverage renderWithMargin(QSvgRenderer& renderer, const QSize& box)
{
    // Half the box width is added on all four sides. A box of 160 x 120 gets a margin of 80 and a
    // canvas of 320 x 280, and the picture starts at (80, 80).
    const int margin = box.width() / 2;
    QImage canvas(box + QSize(2 * margin, 2 * margin), QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read, so all drawing has reached
        // the canvas.
        QPainter painter(&canvas);
        renderer.render(&painter, QRectF(QPointF(margin, margin), QSizeF(box)));
    }
    const QRect inside(QPoint(margin, margin), box);
    Coverage coverage;
    coverage.boxArea = box.width() * box.height();
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            // Even a faint antialiased pixel counts as painted, so a shape that leaks by a
            // fraction of a pixel is found.
            if (qAlpha(canvas.pixel(x, y)) == 0)
                continue;
            (inside.contains(x, y) ? coverage.inside : coverage.outside) += 1;
        }
    }
    return coverage;
}

bool isCoordinatePair(const QJsonValue& value)
{
    // A value that is not an array turns into an empty one and fails the size test. The order is
    // longitude, then latitude, hence the limits 180 and 90.
    const QJsonArray pair = value.toArray();
    return pair.size() == 2 && pair[0].isDouble() && pair[1].isDouble() && qAbs(pair[0].toDouble()) <= 180.0
           && qAbs(pair[1].toDouble()) <= 90.0;
}

}  // namespace

class ResourcesTest : public QObject {
    Q_OBJECT

private slots:
    void typefaceRegistersAsAFamily()
    {
        for (const QString& path : typefaceFiles) {
            // The id is negative when the font cannot be loaded, so it is checked before the
            // families are asked for. All four weights must report the same family name.
            const int id = QFontDatabase::addApplicationFont(path);
            QVERIFY2(id >= 0, qPrintable(path));
            QVERIFY2(QFontDatabase::applicationFontFamilies(id).contains("Inter"), qPrintable(path));
        }
    }

    void flagFillsItsBoxAndStaysInside_data()
    {
        QTest::addColumn<QString>("code");
        for (const QString& code : flagCodes)
            QTest::newRow(qPrintable(code)) << code;
    }

    void flagFillsItsBoxAndStaysInside()
    {
        QFETCH(QString, code);
        const QByteArray svg = resource(":/flags/" + code + ".svg");
        QVERIFY(!svg.isEmpty());
        // Qt SVG would ignore the clip and draw the hidden parts, so flags have to be cut to shape
        // in their own paths.
        QVERIFY(!svg.contains("clip-path"));
        QSvgRenderer renderer(svg);
        QVERIFY(renderer.isValid());
        QCOMPARE(renderer.viewBox(), QRect(0, 0, 640, 480));
        // 160 x 120 has the 4:3 shape of the 640 x 480 view box, so the flag is scaled by a
        // quarter without distortion and must paint all 19200 pixels.
        const Coverage coverage = renderWithMargin(renderer, QSize(160, 120));
        QCOMPARE(coverage.outside, 0);
        QCOMPARE(coverage.inside, coverage.boxArea);
    }

    void lineIconIsTintableAndRenders_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : lineIcons)
            QTest::newRow(qPrintable(name)) << name;
    }

    void lineIconIsTintableAndRenders()
    {
        QFETCH(QString, name);
        const QByteArray svg = resource(":/icons/" + name + ".svg");
        // The colour placeholder must be in the file, as a fixed colour would leave nothing to
        // replace when the icon is tinted.
        QVERIFY(svg.contains("currentColor"));
        QSvgRenderer renderer(svg);
        QVERIFY(renderer.isValid());
        QCOMPARE(renderer.viewBox(), QRect(0, 0, 24, 24));
        const Coverage coverage = renderWithMargin(renderer, QSize(48, 48));
        // More pixels than one row of the 48-pixel box, which rules out an icon that parses but
        // draws almost nothing.
        QVERIFY(coverage.inside > 48);
        QCOMPARE(coverage.outside, 0);
        QVERIFY(!uiIcon(name, Qt::darkGreen, 24).isNull());
    }

    void sunAndMoonUseThinLines()
    {
        for (const QString name : {"sun", "moon"})
            QVERIFY2(resource(":/icons/" + name + ".svg").contains("stroke-width=\"1.6\""), qPrintable(name));
    }

    void dropdownArrowsKeepTheirStrokes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("stroke");
        QTest::newRow("dark") << "dropdown-arrow" << QColor("#9aacae");
        QTest::newRow("light") << "dropdown-arrow-light" << QColor("#65747a");
    }

    void dropdownArrowsKeepTheirStrokes()
    {
        QFETCH(QString, name);
        QFETCH(QColor, stroke);
        const QByteArray svg = resource(":/icons/" + name + ".svg");
        // The counterpart of the line icons: these two files carry their final colour, one for
        // each theme, and are drawn as they are.
        QVERIFY(!svg.contains("currentColor"));
        QSvgRenderer renderer(svg);
        QCOMPARE(renderer.defaultSize(), QSize(16, 16));
        QCOMPARE(renderer.viewBox(), QRect(0, 0, 24, 24));
        // Twice the view box, so view box units double: the pixel (24, 30) tested below is the
        // point (12, 15) of the drawing.
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            renderer.render(&painter);
        }
        QCOMPARE(image.pixelColor(24, 30).rgb(), stroke.rgb());  // tip of the chevron
    }

    void googleMarkHasItsOwnBox()
    {
        QSvgRenderer renderer(resource(":/icons/google.svg"));
        QVERIFY(renderer.isValid());
        QCOMPARE(renderer.viewBox(), QRect(0, 0, 48, 48));
        QCOMPARE(renderer.defaultSize(), QSize(18, 18));
    }

    void landOutlineHas127Polygons()
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(resource(":/map/land.json"), &error);
        // The parse error is checked first, since a failed parse gives an empty document and a
        // less telling failure further down.
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonObject collection = document.object();
        QCOMPARE(collection.value("type").toString(), QStringLiteral("FeatureCollection"));
        const QJsonArray features = collection.value("features").toArray();
        QCOMPARE(features.size(), 127);
        for (const QJsonValue& value : features) {
            const QJsonObject feature = value.toObject();
            const QJsonObject properties = feature.value("properties").toObject();
            QCOMPARE(properties.value("featurecla").toString(), QStringLiteral("Land"));
            QVERIFY(properties.value("scalerank").isDouble());
            QVERIFY(properties.value("min_zoom").isDouble());
            QCOMPARE(feature.value("bbox").toArray().size(), 4);
            const QJsonObject geometry = feature.value("geometry").toObject();
            QCOMPARE(geometry.value("type").toString(), QStringLiteral("Polygon"));
            const QJsonArray rings = geometry.value("coordinates").toArray();
            QVERIFY(!rings.isEmpty());
            const QJsonArray outer = rings.first().toArray();
            // A closed ring repeats its first point at the end, so a triangle already needs four
            // points. The range check looks at the first point, and the equality below extends it
            // to the last.
            QVERIFY(outer.size() >= 4);
            QVERIFY(isCoordinatePair(outer.first()));
            QCOMPARE(outer.first(), outer.last());
        }
    }

    void brandMarkIs512WithAlpha()
    {
        const QImage mark(":/app/dwex-vpn-mark.png");
        // A file that fails to load gives a null image of size 0 x 0, so this stops the test
        // before any pixel is read.
        QCOMPARE(mark.size(), QSize(512, 512));
        QVERIFY(mark.hasAlphaChannel());
        QCOMPARE(qAlpha(mark.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(mark.pixel(256, 256)), 255);
    }

    void windowIconHoldsSevenPngImages()
    {
        const QByteArray ico = resource(":/app/dwexvpn.ico");
        // The ICO header takes six bytes, and the two reads below lie within it. The fields are
        // little-endian whatever the machine, so they are not read through a cast to a wider type.
        QVERIFY(ico.size() > 6);
        const auto* bytes = reinterpret_cast<const uchar*>(ico.constData());
        QCOMPARE(qFromLittleEndian<quint16>(bytes + 2), quint16(1));
        QCOMPARE(qFromLittleEndian<quint16>(bytes + 4), quint16(7));
        QList<int> edges;
        for (int entry = 0; entry < 7; ++entry) {
            // Directory records of 16 bytes follow the header: entry 2 starts at byte 6 + 32 = 38.
            // Bytes 8 to 11 hold the image size and bytes 12 to 15 its offset from the start of
            // the file.
            const uchar* record = bytes + 6 + 16 * entry;
            const quint32 size = qFromLittleEndian<quint32>(record + 8);
            const quint32 offset = qFromLittleEndian<quint32>(record + 12);
            QVERIFY(offset + size <= quint32(ico.size()));
            // The format is named, so an entry stored as a bitmap fails here even though ICO
            // allows it.
            const QImage image = QImage::fromData(ico.mid(offset, size), "PNG");
            QVERIFY(!image.isNull());
            QCOMPARE(image.width(), image.height());
            // The width field is one byte, so 256 is stored as 0; the remainder gives 0 for 256
            // and leaves the smaller widths unchanged.
            QCOMPARE(record[0], uchar(image.width() % 256));
            edges.append(image.width());
        }
        QCOMPARE(edges, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
    }

    void everyResourceIsStoredUncompressed()
    {
        QStringList paths = typefaceFiles;
        paths << ":/app/dwex-vpn-mark.png" << ":/app/dwexvpn.ico" << ":/map/land.json" << ":/icons/google.svg"
              << ":/icons/dropdown-arrow.svg" << ":/icons/dropdown-arrow-light.svg";
        for (const QString& code : flagCodes)
            paths << ":/flags/" + code + ".svg";
        for (const QString& name : lineIcons)
            paths << ":/icons/" + name + ".svg";
        for (const QString& path : paths) {
            // Looks at the stored entry itself, because reading through QFile unpacks compressed
            // data without a sign of it.
            const QResource entry(path);
            QVERIFY2(entry.isValid(), qPrintable(path));
            QVERIFY2(entry.compressionAlgorithm() == QResource::NoCompression, qPrintable(path));
        }
    }

    void windowIconLoadsThroughQt()
    {
        QImageReader reader(":/app/dwexvpn.ico");
        QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
        // Goes through Qt's own ICO reader, so it also fails when that image plugin is not
        // available, which the byte-level test cannot notice.
        QCOMPARE(reader.imageCount(), 7);
        const QIcon icon(":/app/dwexvpn.ico");
        QVERIFY(!icon.pixmap(QSize(32, 32)).isNull());
    }
};

QTEST_MAIN(ResourcesTest)
#include "resources_test.moc"
