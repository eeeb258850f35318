#include "uiicons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

constexpr qreal renderScale = 2.0;  // sharp on screens with a pixel ratio of 2
constexpr qreal disabledOpacity = 0.4;

// Process-wide and never freed, so no icon outlives the application object
// through static destruction.
QHash<QString, QIcon>& iconCache()
{
    static auto* cache = new QHash<QString, QIcon>;
    return *cache;
}

QPixmap emptyPixmap(int size)
{
    QPixmap pixmap(qRound(size * renderScale), qRound(size * renderScale));
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(renderScale);
    return pixmap;
}

QPixmap renderIcon(QSvgRenderer& renderer, int size)
{
    QPixmap pixmap = emptyPixmap(size);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pixmap;
}

// The whole picture at reduced opacity; rendering the SVG with a painter
// opacity would dim each element on its own and leave overlaps darker.
QPixmap dimmed(const QPixmap& picture, int size)
{
    QPixmap pixmap = emptyPixmap(size);
    QPainter painter(&pixmap);
    painter.setOpacity(disabledOpacity);
    painter.drawPixmap(0, 0, picture);
    return pixmap;
}

}  // namespace

QIcon uiIcon(const QString& name, QColor colour, int size)
{
    if (name == QLatin1String("brand-logo"))
        return QIcon(QStringLiteral(":/app/dwex-vpn-mark.png"));

    const QString key = name + colour.name() + QString::number(size);
    auto& cache = iconCache();
    if (const auto cached = cache.constFind(key); cached != cache.cend())
        return *cached;

    QFile file(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray source = file.readAll();
    source.replace("currentColor", colour.name().toUtf8());
    QSvgRenderer renderer(source);

    const QPixmap picture = renderIcon(renderer, size);
    QIcon icon;
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Active, QIcon::Selected})
        icon.addPixmap(picture, mode, QIcon::Off);
    icon.addPixmap(dimmed(picture, size), QIcon::Disabled, QIcon::Off);
    cache.insert(key, icon);
    return icon;
}
