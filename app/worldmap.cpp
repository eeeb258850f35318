#include "worldmap.h"

#include "models.h"
#include "typography.h"

#include <QEasingCurve>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double minimumZoom = 1.6;
constexpr double maximumZoom = 6.0;
constexpr double northLimit = 80.0;
constexpr double southLimit = -75.0;
constexpr int flightMs = 750;
constexpr int pulseMs = 33;
constexpr double pressRadius = 18.0;
constexpr double hoverRadius = 13.0;
constexpr int dragThreshold = 6;
const QPointF homeCenter(0, 20);

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

double distance(const QPointF& a, const QPointF& b)
{
    const QPointF d = a - b;
    return std::hypot(d.x(), d.y());
}

struct Palette
{
    QColor background;
    QColor land;
    QColor dot;
    QColor pill;
    QColor pillText;
};

Palette paletteFor(bool light)
{
    if (light)
        return {QColor(0xf0, 0xf5, 0xf3), QColor(0xd4, 0xdf, 0xdc), QColor(0x58, 0x74, 0x7a),
                QColor(0xe7, 0xee, 0xec), QColor(0x19, 0x2e, 0x33)};
    return {QColor(0x0b, 0x14, 0x19), QColor(0x29, 0x39, 0x40), QColor(0x9a, 0xae, 0xb3),
            QColor(0x20, 0x2d, 0x34), QColor(0xed, 0xf5, 0xf3)};
}

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

QColor withAlpha(QColor colour, int alpha)
{
    colour.setAlpha(alpha);
    return colour;
}

// City, else country: how the map names a place.
QString placeName(const ServerLocation& location)
{
    return location.city.isEmpty() ? location.country : location.city;
}

double jsonNumber(const QJsonValue& value)
{
    return value.isDouble() ? value.toDouble() : 0.0;
}

QPolygonF projectedRing(const QJsonArray& ring)
{
    QPolygonF polygon;
    polygon.reserve(ring.size());
    for (const QJsonValue& point : ring) {
        const QJsonArray pair = point.toArray();
        if (pair.size() > 1)
            polygon.append(WorldMap::project(jsonNumber(pair.at(0)), jsonNumber(pair.at(1))));
    }
    return polygon;
}

}  // namespace

WorldMap::WorldMap(QWidget* parent)
    : QWidget(parent)
{
    setMinimumSize(300, 260);
    setMouseTracking(true);
    setCursor(Qt::OpenHandCursor);
    setToolTip(QStringLiteral("Drag to move the map · scroll to zoom"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    loadLand();

    for (QVariantAnimation* animation : {&centerAnimation, &zoomAnimation}) {
        animation->setDuration(flightMs);
        animation->setEasingCurve(QEasingCurve::InOutCubic);
    }
    connect(&centerAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        center = value.toPointF();
        clampCenter();
        update();
    });
    connect(&zoomAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        zoom = value.toDouble();
        clampCenter();
        update();
    });

    pulseTimer = new QTimer(this);
    pulseTimer->setInterval(pulseMs);
    connect(pulseTimer, &QTimer::timeout, this, [this] {
        if (isVisible() && pulsing())
            update();
    });
    pulseTimer->start();
    arcClock.start();
}

void WorldMap::loadLand()
{
    QFile file(QStringLiteral(":/map/land.json"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonArray features = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("features")).toArray();
    for (const QJsonValue& feature : features) {
        const QJsonObject geometry = feature.toObject().value(QStringLiteral("geometry")).toObject();
        const QString type = geometry.value(QStringLiteral("type")).toString();
        const QJsonArray coordinates = geometry.value(QStringLiteral("coordinates")).toArray();
        QList<QJsonArray> rings;
        if (type == QLatin1String("Polygon"))
            rings.append(coordinates.at(0).toArray());
        else if (type == QLatin1String("MultiPolygon"))
            for (const QJsonValue& polygon : coordinates)
                rings.append(polygon.toArray().at(0).toArray());
        for (const QJsonArray& ring : rings) {
            QPolygonF polygon = projectedRing(ring);
            if (polygon.size() > 2)
                land.append(std::move(polygon));
        }
    }
}

QPointF WorldMap::project(double lon, double lat)
{
    const double clamped = std::clamp(lat, southLimit, northLimit);
    return {lon, -degrees(std::log(std::tan(radians(clamped) / 2 + std::numbers::pi / 4)))};
}

QPointF WorldMap::unproject(double x, double y)
{
    const double lat = degrees(2 * std::atan(std::exp(radians(-y))) - std::numbers::pi / 2);
    return {x, std::clamp(lat, southLimit, northLimit)};
}

void WorldMap::setServers(const QJsonArray& servers)
{
    nodes.clear();
    nodes.reserve(servers.size());
    for (const QJsonValue& value : servers) {
        const QJsonObject server = Models::object(value.toObject());
        nodes.append({Models::id(server.value(QStringLiteral("id"))),
                      server.value(QStringLiteral("name")).toString(),
                      server.value(QStringLiteral("endpoint")).toString(),
                      ServerLocation::fromServer(server)});
    }
    invalidateLayers();
}

void WorldMap::selectServer(const QString& id)
{
    const bool unchanged = id == selectedId;
    selectedId = id;
    if (connected || unchanged)
        invalidateLayers();
    else
        focusServer(id);
}

void WorldMap::focusServer(const QString& id)
{
    selectedId = id;
    if (!connected) {
        QPointF target = homeCenter;
        double targetZoom = minimumZoom;
        for (const Node& node : std::as_const(nodes)) {
            if (node.id == id && node.location.located) {
                target = node.location.coordinates;
                targetZoom = 3.0;
            }
        }
        target.setX(std::clamp(target.x(), -160.0, 160.0));
        target.setY(std::clamp(target.y(), -45.0, 65.0));
        stopAnimations();
        centerAnimation.setStartValue(center);
        centerAnimation.setEndValue(target);
        zoomAnimation.setStartValue(zoom);
        zoomAnimation.setEndValue(targetZoom);
        centerAnimation.start();
        zoomAnimation.start();
    }
    invalidateLayers();
}

void WorldMap::setConnection(bool connectingNow, bool connectedNow, const QString& endpoint)
{
    connecting = connectingNow;
    connected = connectedNow;
    connectedEndpoint = endpoint;
    invalidateLayers();
}

void WorldMap::setUserLocation(const ServerLocation& location)
{
    userLocation = location;
    hasUserLocation = location.located;
    invalidateLayers();
}

void WorldMap::setAppearance(bool lightLook, const QColor& accent)
{
    light = lightLook;
    accentColor = accent;
    invalidateLayers();
}

void WorldMap::addGlassPanel(QWidget* overlay)
{
    Q_ASSERT(overlay);
    glassPanels.append(QPointer<QWidget>(overlay));
    overlay->installEventFilter(this);
    update();
}

double WorldMap::mapScale() const
{
    return zoom * std::max(std::max(1, width()) / 360.0, std::max(1, height() - 110) / 409.6);
}

QPointF WorldMap::anchor() const
{
    return {width() / 2.0, 0.4 * height()};
}

void WorldMap::clampCenter()
{
    const double s = mapScale();
    QPointF projected = project(center.x(), center.y());
    const double half = width() / (2 * s);
    if (half - 180 <= 180 - half)
        projected.setX(std::clamp(projected.x(), half - 180, 180 - half));
    else
        projected.setX(0);
    const double top = project(0, northLimit).y();
    const double bottom = project(0, southLimit).y();
    const double lowest = top + 0.4 * height() / s;
    const double highest = bottom - 0.6 * height() / s;
    if (highest >= lowest)
        projected.setY(std::clamp(projected.y(), lowest, highest));
    else
        projected.setY((top + bottom) / 2);
    center = unproject(projected.x(), projected.y());
}

QPointF WorldMap::viewPoint(double lon, double lat) const
{
    const QPointF centre = project(center.x(), center.y());
    return (project(lon, lat) - centre) * mapScale() + anchor();
}

QPointF WorldMap::viewPoint(const QPointF& coordinates) const
{
    return viewPoint(coordinates.x(), coordinates.y());
}

void WorldMap::zoomAt(double factor, const QPointF& p)
{
    stopAnimations();
    const QPointF d = (p - anchor()) / mapScale();
    const QPointF underPoint = project(center.x(), center.y()) + d;
    zoom = std::clamp(zoom * factor, minimumZoom, maximumZoom);
    const QPointF newD = (p - anchor()) / mapScale();
    const QPointF projected = underPoint - newD;
    center = unproject(projected.x(), projected.y());
    clampCenter();
    update();
}

void WorldMap::panBy(const QPointF& delta)
{
    stopAnimations();
    const QPointF projected = project(center.x(), center.y()) - delta / mapScale();
    center = unproject(projected.x(), projected.y());
    clampCenter();
    update();
}

const WorldMap::Node* WorldMap::selectedNode() const
{
    for (const Node& node : nodes) {
        if (connected ? node.endpoint == connectedEndpoint : node.id == selectedId)
            return &node;
    }
    return nullptr;
}

bool WorldMap::pulsing() const
{
    return !selectedId.isEmpty() || connecting || connected || hasUserLocation;
}

void WorldMap::stopAnimations()
{
    centerAnimation.stop();
    zoomAnimation.stop();
}

void WorldMap::invalidateLayers()
{
    layersValid = false;
    update();
}

bool WorldMap::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        update();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void WorldMap::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPointF position = event->position();
    if (zoomInRect.contains(position)) {
        zoomAt(1.25, anchor());
    } else if (zoomOutRect.contains(position)) {
        zoomAt(0.8, anchor());
    } else {
        pressed = true;
        dragging = false;
        pressPosition = position;
        lastMousePosition = position;
        pressedId.clear();
        double nearest = pressRadius;
        for (const Node& node : std::as_const(nodes)) {
            if (!node.location.located)
                continue;
            const double d = distance(viewPoint(node.location.coordinates), position);
            if (d < nearest) {
                nearest = d;
                pressedId = node.id;
            }
        }
        setCursor(Qt::ClosedHandCursor);
    }
    event->accept();
}

void WorldMap::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF position = event->position();
    if (pressed && (event->buttons() & Qt::LeftButton)) {
        if (!dragging && (position - pressPosition).manhattanLength() > dragThreshold) {
            dragging = true;
            pressedId.clear();
        }
        if (dragging)
            panBy(position - lastMousePosition);
        lastMousePosition = position;
        event->accept();
        return;
    }

    const QPoint global = event->globalPosition().toPoint();
    if (zoomInRect.contains(position) || zoomOutRect.contains(position)) {
        setCursor(Qt::PointingHandCursor);
        QToolTip::hideText();
        return;
    }
    if (hasUserLocation && distance(viewPoint(userLocation.coordinates), position) < hoverRadius) {
        setCursor(Qt::PointingHandCursor);
        QToolTip::showText(global, QStringLiteral("Your approximate location based on your public IP"), this);
        return;
    }
    for (const Node& node : std::as_const(nodes)) {
        if (node.location.located && distance(viewPoint(node.location.coordinates), position) < hoverRadius) {
            setCursor(Qt::PointingHandCursor);
            QToolTip::showText(global, node.name + QStringLiteral("\nApproximate server location"), this);
            return;
        }
    }
    setCursor(Qt::OpenHandCursor);
    QToolTip::hideText();
}

void WorldMap::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !pressed) {
        event->ignore();
        return;
    }
    pressed = false;
    setCursor(Qt::OpenHandCursor);
    const QString clicked = dragging ? QString() : pressedId;
    pressedId.clear();
    dragging = false;
    if (!clicked.isEmpty())
        emit serverClicked(clicked);
    event->accept();
}

void WorldMap::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    if (delta == 0) {
        event->ignore();
        return;
    }
    zoomAt(delta < 0 ? 1 / 1.2 : 1.2, event->position());
    event->accept();
}

QList<QRect> WorldMap::visiblePanelRects() const
{
    QList<QRect> rects;
    for (const QPointer<QWidget>& overlay : glassPanels) {
        if (!overlay || !overlay->isVisible())
            continue;
        const QPoint topLeft = parentWidget() ? mapFrom(parentWidget(), overlay->pos()) : overlay->pos();
        rects.append(QRect(topLeft, overlay->size()));
    }
    return rects;
}

void WorldMap::paintLand(QPainter& painter) const
{
    painter.save();
    painter.translate(anchor());
    const double s = mapScale();
    painter.scale(s, s);
    painter.translate(-project(center.x(), center.y()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(paletteFor(light).land);
    for (const QPolygonF& ring : land)
        painter.drawPolygon(ring, Qt::OddEvenFill);
    painter.restore();
}

void WorldMap::paintFrostedBackdrops(QPainter& painter, const QList<QRect>& panels) const
{
    const QColor background = paletteFor(light).background;
    for (const QRect& panel : panels) {
        const QRect sample = panel.adjusted(-16, -16, 16, 16);
        QImage image(std::max(1, sample.width() / 12), std::max(1, sample.height() / 12), QImage::Format_RGB32);
        image.fill(background);
        {
            QPainter small(&image);
            small.setRenderHint(QPainter::Antialiasing);
            small.scale(double(image.width()) / sample.width(), double(image.height()) / sample.height());
            small.translate(-sample.topLeft());
            paintLand(small);
        }
        painter.save();
        QPainterPath clip;
        clip.addRoundedRect(QRectF(panel), 14, 14);
        painter.setClipPath(clip);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(sample), image);
        painter.restore();
    }
}

void WorldMap::paintArc(QPainter& painter, const Node& node, double t) const
{
    const QPointF end = viewPoint(node.location.coordinates);
    const QPointF start = hasUserLocation ? viewPoint(userLocation.coordinates)
                                          : QPointF(0.23 * width(), 0.48 * height());
    const QPointF span = end - start;
    const double length = std::hypot(span.x(), span.y());
    QPointF normal = length > 1 ? QPointF(-span.y() / length, span.x() / length) : QPointF(0, -1);
    if (normal.y() > 0)
        normal = -normal;
    QPainterPath path(start);
    path.quadTo((start + end) / 2 + normal * std::min(0.22 * length, 80.0), end);

    painter.setBrush(Qt::NoBrush);
    const auto stroke = [&](double width, const QColor& colour) {
        painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    };
    stroke(6, withAlpha(accentColor, 25));
    painter.drawPath(path);
    stroke(2, withAlpha(accentColor, 110));
    painter.drawPath(path);

    const double a = std::max(0.0, t - 0.22);
    QPolygonF highlight;
    for (int i = 0; i <= 24; ++i)
        highlight.append(path.pointAtPercent(a + i * (t - a) / 24));
    stroke(2.5, accentColor);
    painter.drawPolyline(highlight);
}

void WorldMap::paintDots(QPainter& painter, const Node* selected) const
{
    const QColor dot = paletteFor(light).dot;
    const QRectF inside = QRectF(rect()).adjusted(10, 10, -10, -10);
    const QColor halo = withAlpha(accentColor, 0.24);
    painter.setPen(Qt::NoPen);
    for (const Node& node : nodes) {
        if (!node.location.located)
            continue;
        const QPointF p = viewPoint(node.location.coordinates);
        if (!inside.contains(p))
            continue;
        if (selected && node.id == selected->id) {
            painter.setBrush(halo);
            painter.drawEllipse(p, 12, 12);
            painter.setBrush(accentColor);
            painter.drawEllipse(p, 6, 6);
        } else {
            painter.setBrush(dot);
            painter.drawEllipse(p, 4, 4);
        }
    }
}

void WorldMap::paintPill(QPainter& painter, const QRectF& rect, double radius, const QFont& font,
                         const QString& text) const
{
    const Palette palette = paletteFor(light);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette.pill);
    painter.drawRoundedRect(rect, radius, radius);
    painter.setFont(font);
    painter.setPen(palette.pillText);
    painter.drawText(rect, Qt::AlignCenter, text);
}

void WorldMap::paintUserMarker(QPainter& painter) const
{
    const QPointF p = viewPoint(userLocation.coordinates);
    if (!QRectF(rect()).adjusted(-20, -20, 20, 20).contains(p))
        return;
    const QColor dot = paletteFor(light).dot;
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(dot, 0.12));
    painter.drawEllipse(p, 12, 12);
    painter.setBrush(dot);
    painter.drawEllipse(p, 5, 5);

    const QString text = QStringLiteral("You · %1").arg(placeName(userLocation));
    const QFont font = uiFont(12, QFont::Medium);
    const QSizeF size = QFontMetrics(font).size(Qt::TextSingleLine, text) + QSize(22, 14);
    const QRectF pill(p.x() - size.width() / 2, p.y() + 12, size.width(), size.height());
    paintPill(painter, pill, 9, font, text);
}

void WorldMap::paintSelectedLabel(QPainter& painter, const Node& node) const
{
    const QPointF p = viewPoint(node.location.coordinates);
    const QString text = placeName(node.location);
    const QFont font = uiFont(14, QFont::Medium);
    const QSizeF size = QFontMetrics(font).size(Qt::TextSingleLine, text) + QSize(26, 18);
    const QRectF pill(p.x() - size.width() / 2, p.y() - 15 - size.height(), size.width(), size.height());
    paintPill(painter, pill, 10, font, text);
}

void WorldMap::paintZoomButtons(QPainter& painter) const
{
    const Palette palette = paletteFor(light);
    const QFont font = uiFont(20, QFont::Medium);
    const std::pair<QRectF, QString> buttons[] = {{zoomInRect, QStringLiteral("+")},
                                                  {zoomOutRect, QStringLiteral("\u2212")}};
    for (const auto& [area, text] : buttons) {
        painter.setPen(QPen(withAlpha(palette.pillText, 0.08), 1));
        painter.setBrush(withAlpha(palette.pill, 0.86));
        painter.drawRoundedRect(area, 10, 10);
    }
    painter.setFont(font);
    painter.setPen(palette.pillText);
    for (const auto& [area, text] : buttons)
        painter.drawText(area, Qt::AlignCenter, text);
}

void WorldMap::rebuildLayers(const LayerKey& key)
{
    const QSize pixels = (QSizeF(key.size) * key.pixelRatio).toSize();
    lowerLayer = QPixmap(pixels);
    lowerLayer.setDevicePixelRatio(key.pixelRatio);
    lowerLayer.fill(paletteFor(light).background);
    {
        QPainter painter(&lowerLayer);
        painter.setRenderHint(QPainter::Antialiasing);
        paintLand(painter);
        paintFrostedBackdrops(painter, key.panels);
    }

    upperLayer = QPixmap(pixels);
    upperLayer.setDevicePixelRatio(key.pixelRatio);
    upperLayer.fill(Qt::transparent);
    {
        QPainter painter(&upperLayer);
        painter.setRenderHint(QPainter::Antialiasing);
        const Node* node = selectedNode();
        paintDots(painter, node);
        if (hasUserLocation)
            paintUserMarker(painter);
        if (node && node->location.located)
            paintSelectedLabel(painter, *node);
        paintZoomButtons(painter);
    }
    layerKey = key;
    layersValid = true;
}

void WorldMap::paintEvent(QPaintEvent*)
{
    clampCenter();
    zoomInRect = QRectF(width() - 54, 28, 36, 36);
    zoomOutRect = QRectF(width() - 54, 72, 36, 36);

    const LayerKey key{size(), devicePixelRatioF(), center, zoom, visiblePanelRects()};
    if (!layersValid || !(key == layerKey))
        rebuildLayers(key);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(0, 0, lowerLayer);
    const Node* node = selectedNode();
    if (node && node->location.located && (connecting || connected)) {
        const double t = std::fmod(arcClock.elapsed() / 2400.0, 1.0);
        paintArc(painter, *node, t);
    }
    painter.drawPixmap(0, 0, upperLayer);
}
