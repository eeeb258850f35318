#pragma once

// Pixel readers shared by the icon and rail-button tests.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRect>

struct PixelSummary {
    int opaque = 0;           // pixels with full alpha
    int opaqueOffColour = 0;  // of those, pixels whose colour is not the expected one
    int maxAlpha = 0;
};

inline PixelSummary summarize(const QImage& source, const QColor& expected)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    PixelSummary summary;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            summary.maxAlpha = qMax(summary.maxAlpha, qAlpha(pixel));
            if (qAlpha(pixel) != 255)
                continue;
            ++summary.opaque;
            if ((pixel & 0xffffff) != (expected.rgb() & 0xffffff))
                ++summary.opaqueOffColour;
        }
    }
    return summary;
}

inline QImage iconImage(const QIcon& icon, int size, QIcon::Mode mode = QIcon::Normal)
{
    return icon.pixmap(QSize(size, size), 2.0, mode, QIcon::Off).toImage();
}

// Bounding box of the pixels close to a colour (for painted widgets).
inline QRect colourBounds(const QImage& source, const QColor& colour, int tolerance = 40)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = QColor::fromRgb(image.pixel(x, y));
            if (qAbs(pixel.red() - colour.red()) <= tolerance && qAbs(pixel.green() - colour.green()) <= tolerance
                && qAbs(pixel.blue() - colour.blue()) <= tolerance)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}
