/*
 * Draws a pannable, zoomable Mercator map with server dots, the user's marker and an arc to the
 * server in use. Places pass through three spaces: longitude and latitude in degrees, projected
 * units from project(), and widget pixels from viewPoint() or projectedToView(). Input handlers
 * and flights change center and zoom and ask for a repaint; changes of content go through
 * invalidateLayers(). paintEvent() describes the view in a LayerKey, rebuilds the cached images
 * only when that key or the content changed, and animates just the arc's highlight on top.
 */
#include "worldmap.h"

#include "models.h"
#include "tooltiptext.h"
#include "typography.h"

#include <QEasingCurve>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QtMath>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTimer>
#include <QToolTip>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// mapScale() gives at least zoom * width / 360 pixels per degree of longitude, so at this zoom the
// world is at least 1.6 times as wide as the widget.
constexpr double minimumZoom = 1.6;
constexpr double maximumZoom = 6.0;
// Mercator runs to infinity at the poles, so latitudes are cut here. In projected units the map
// reaches from about -139.6 at the top to 116.2 at the bottom.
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

// The argument's type picks the scale: a double is a share from 0 to 1, an int runs from 0 to 255.
// withAlpha(c, 1.0) is opaque, while withAlpha(c, 1) is almost invisible.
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

constexpr int dotSpriteSize = 10;

// A server dot of radius 4 centred in a small transparent square, drawn
// once per layer and copied to every place: thousands of dots cost less this
// way than as ellipses.
QImage dotSprite(const QColor& colour, qreal pixelRatio)
{
    // Rounded up to whole pixels: at a ratio of 1.25 the side is 13, not 12.5, and the dot of
    // radius 5 still fits.
    const int side = qCeil(dotSpriteSize * pixelRatio);
    QImage sprite(side, side, QImage::Format_ARGB32_Premultiplied);
    sprite.fill(Qt::transparent);
    {
        QPainter painter(&sprite);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(side / 2.0, side / 2.0), 4 * pixelRatio, 4 * pixelRatio);
    }
    // Set only after painting, since the ellipse above is already given in device pixels; a ratio
    // set earlier would scale it a second time.
    sprite.setDevicePixelRatio(pixelRatio);
    return sprite;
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
        // A point with fewer than two entries is skipped, and an entry that is not a number counts
        // as 0. Further entries, such as a height, are ignored.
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
    // Without tracking, move events come only while a button is held, and the hover tips and
    // cursors would not work.
    setMouseTracking(true);
    setCursor(Qt::OpenHandCursor);
    setToolTip(QStringLiteral("Drag to move the map · scroll to zoom"));
    // Holds because paintEvent() covers the whole widget with an image filled with the background
    // colour; Qt then does not clear the area first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    loadLand();

    // Both animations share duration and easing, so the centre and the zoom of one flight arrive
    // together. Each step clamps the centre again, as the permitted range depends on the zoom.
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
        // The timer runs for the widget's whole life; this test keeps a hidden map, or one with
        // nothing to mark, from repainting.
        if (isVisible() && pulsing())
            update(pulseRegion());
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
        // Only the first ring of each polygon is taken, its outer edge; holes are not drawn. at()
        // past the end of a QJsonArray gives an undefined value, so an empty polygon becomes an
        // empty ring and is dropped by the size test below.
        QList<QJsonArray> rings;
        if (type == QLatin1String("Polygon"))
            rings.append(coordinates.at(0).toArray());
        else if (type == QLatin1String("MultiPolygon"))
            for (const QJsonValue& polygon : coordinates)
                rings.append(polygon.toArray().at(0).toArray());
        for (const QJsonArray& ring : rings) {
            QPolygonF polygon = projectedRing(ring);
            if (polygon.size() > 2) {
                // The bounds have to be read before the polygon is moved away. Both lists grow
                // together, since paintLand() looks up the bounds by the polygon's index.
                landBounds.append(polygon.boundingRect());
                land.append(std::move(polygon));
            }
        }
    }
}

QPointF WorldMap::project(double lon, double lat)
{
    const double clamped = std::clamp(lat, southLimit, northLimit);
    // One unit is one degree of longitude. The sign is turned because widget y grows downwards:
    // latitude 60 gives about -75.5, the equator 0.
    return {lon, -degrees(std::log(std::tan(radians(clamped) / 2 + std::numbers::pi / 4)))};
}

QPointF WorldMap::unproject(double x, double y)
{
    // The inverse of project() for latitudes within the limits; anything beyond them comes back as
    // the limit.
    const double lat = degrees(2 * std::atan(std::exp(radians(-y))) - std::numbers::pi / 2);
    return {x, std::clamp(lat, southLimit, northLimit)};
}

WorldMap::Node WorldMap::nodeOf(const QJsonValue& value)
{
    const QJsonObject server = Models::object(value.toObject());
    return {Models::id(server.value(QStringLiteral("id"))), server.value(QStringLiteral("name")).toString(),
            server.value(QStringLiteral("endpoint")).toString(), ServerLocation::fromServer(server)};
}

void WorldMap::setServers(const QJsonArray& servers)
{
    QList<Node> list;
    list.reserve(servers.size());
    for (const QJsonValue& value : servers)
        list.append(nodeOf(value));
    setServerNodes(std::move(list));
}

void WorldMap::setServerNodes(QList<Node> servers)
{
    // nodes and nodePoints run in parallel, and nodesById maps each id to its positions in
    // ascending order. Whatever changes nodes has to keep all three in step.
    nodes = std::move(servers);
    nodePoints.resize(nodes.size());
    nodesById.clear();
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        nodesById[nodes.at(i).id].append(i);
        placeNode(i);
    }
    invalidateLayers();
}

// Only these nodes change, e.g. those of one address that was placed. By
// position: servers that share an id keep their own nodes.
void WorldMap::updateServerNodes(const QList<NodeUpdate>& updates)
{
    bool changed = false;
    for (const NodeUpdate& update : updates) {
        // A position outside the present list is skipped without touching the other updates.
        if (update.position < 0 || update.position >= nodes.size())
            continue;
        Node& node = nodes[update.position];
        if (node.id != update.node.id) {
            // This reference must not be used once the new id is looked up below, because that
            // lookup can insert into the hash and move its entries.
            QList<qsizetype>& before = nodesById[node.id];
            before.removeOne(update.position);
            if (before.isEmpty())
                nodesById.remove(node.id);
            QList<qsizetype>& places = nodesById[update.node.id];
            // Keeps the positions ascending, as selectedNode() takes the first one: adding 5 to
            // {2, 7} gives {2, 5, 7}.
            places.insert(std::lower_bound(places.begin(), places.end(), update.position), update.position);
        }
        // Assigned only after the index is updated, which still needs the old id.
        node = update.node;
        placeNode(update.position);
        changed = true;
    }
    if (changed)
        invalidateLayers();
}

void WorldMap::placeNode(qsizetype index)
{
    const QPointF coordinates = nodes.at(index).location.coordinates;
    nodePoints[index] = project(coordinates.x(), coordinates.y());
}

void WorldMap::selectServer(const QString& id)
{
    const bool unchanged = id == selectedId;
    selectedId = id;
    // Selecting the same server again does not fly back to it, so a view the user has moved stays
    // put. While connected, the view is not moved for a selection at all.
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
        // Ids can be shared, so the whole list is searched; with several located nodes the last
        // one becomes the target. With none, the flight goes to the home view at the smallest
        // zoom.
        for (const qsizetype i : nodesById.value(id)) {
            if (nodes.at(i).location.located) {
                target = nodes.at(i).location.coordinates;
                targetZoom = 3.0;
            }
        }
        // x is the longitude and y the latitude. A server at latitude 69 is thus approached with
        // the centre at 65.
        target.setX(std::clamp(target.x(), -160.0, 160.0));
        target.setY(std::clamp(target.y(), -45.0, 65.0));
        stopAnimations();
        // Starting from the present centre and zoom lets a new flight take over from an
        // interrupted one without a jump.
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
    // connected also decides how selectedNode() finds its node: by endpoint when set, by selected
    // id otherwise.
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
    watchOverlay(glassPanels, overlay);
}

void WorldMap::keepClearOf(QWidget* overlay)
{
    watchOverlay(clearOf, overlay);
}

void WorldMap::watchOverlay(QList<QPointer<QWidget>>& overlays, QWidget* overlay)
{
    Q_ASSERT(overlay);
    // QPointer turns null when the overlay is destroyed, and visibleRects() then passes over it,
    // so an overlay need not be taken off the list.
    overlays.append(QPointer<QWidget>(overlay));
    overlay->installEventFilter(this);
    update();
}

double WorldMap::mapScale() const
{
    // The larger ratio wins, so the tighter direction sets the scale. For 1080 x 920 pixels they
    // are 3 and about 1.98; at zoom 1.6 the scale is 4.8 pixels per unit. The inner maxima keep it
    // above zero for a tiny widget.
    return zoom * std::max(std::max(1, width()) / 360.0, std::max(1, height() - 110) / 409.6);
}

QPointF WorldMap::anchor() const
{
    // The pixel where center is drawn: midway across but 40 percent down, so more of the map lies
    // below it than above. The factors 0.4 and 0.6 in clampCenter() have to match.
    return {width() / 2.0, 0.4 * height()};
}

void WorldMap::clampCenter()
{
    const double s = mapScale();
    QPointF projected = project(center.x(), center.y());
    // Half the view's width in projected units. At 800 pixels and scale 4 it is 100, so the centre
    // may move between -80 and 80 without showing anything past the 180th meridian.
    const double half = width() / (2 * s);
    if (half - 180 <= 180 - half)
        projected.setX(std::clamp(projected.x(), half - 180, 180 - half));
    else
        projected.setX(0);
    const double top = project(0, northLimit).y();
    const double bottom = project(0, southLimit).y();
    // The view has 40 percent of its height above the centre and 60 below. At 600 pixels and scale
    // 4 that is 60 and 90 units, which limits the centre to about -79.6 to 26.2. A view taller
    // than the map leaves no such range, and the middle of the map is used.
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

// Projected units to widget pixels, for many points at once.
QTransform WorldMap::projectedToView() const
{
    const double s = mapScale();
    const QPointF centre = project(center.x(), center.y());
    // The formula of viewPoint() multiplied out: (p - centre) * s + anchor equals p * s + (anchor
    // - centre * s). The two have to agree, or clicks and dots would miss the labels.
    const QPointF offset = anchor() - centre * s;
    return QTransform(s, 0, 0, s, offset.x(), offset.y());
}

void WorldMap::zoomAt(double factor, const QPointF& p)
{
    stopAnimations();
    const QPointF d = (p - anchor()) / mapScale();
    // Keeps the place under p where it is. If p is 120 pixels right of the anchor at scale 4, it
    // is 30 units from the centre; at scale 5 the same 120 pixels are 24 units, so the centre
    // moves 6 units towards it. clampCenter() may still shift the result at the map's edge.
    const QPointF underPoint = project(center.x(), center.y()) + d;
    // Clamped before the new distance is computed, so at either zoom limit both distances are
    // equal and the view does not drift.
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
    // Subtracted because the map follows the pointer: a drag to the right brings the west into
    // view.
    const QPointF projected = project(center.x(), center.y()) - delta / mapScale();
    center = unproject(projected.x(), projected.y());
    clampCenter();
    update();
}

const WorldMap::Node* WorldMap::selectedNode() const
{
    if (!connected) {
        // The pointer returned leads into nodes and lasts only until that list is next changed.
        const QList<qsizetype> withId = nodesById.value(selectedId);
        return withId.isEmpty() ? nullptr : &nodes.at(withId.first());
    }
    for (const Node& node : nodes) {
        if (node.endpoint == connectedEndpoint)
            return &node;
    }
    return nullptr;
}

bool WorldMap::pulsing() const
{
    return !selectedId.isEmpty() || connecting || connected || hasUserLocation;
}

// What the 33 ms repaint covers: the arc while it shows, else the selected
// dot and the user's marker. A whole-map repaint would also repaint every
// panel laid over the map, many times the cost of the map itself.
QRegion WorldMap::pulseRegion() const
{
    const Node* node = selectedNode();
    // The same margin as in paintEvent(), so the area marked for repainting covers what is layered
    // anew there.
    if (node && node->location.located && (connecting || connected))
        return arcPath(*node).boundingRect().adjusted(-4, -4, 4, 4).toAlignedRect();
    QRegion region;
    if (node && node->location.located)
        region += QRectF(viewPoint(node->location.coordinates) - QPointF(13, 13), QSizeF(26, 26)).toAlignedRect();
    if (hasUserLocation)
        region += QRectF(viewPoint(userLocation.coordinates) - QPointF(13, 13), QSizeF(26, 26)).toAlignedRect();
    return region;
}

void WorldMap::stopAnimations()
{
    centerAnimation.stop();
    zoomAnimation.stop();
}

void WorldMap::invalidateLayers()
{
    // For changes the LayerKey does not hold, such as nodes, accent or labels. A moved view,
    // resized widget or shifted panel shows up in the key by itself, so update() is enough there.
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
        // The next paintEvent() compares the overlays' new rectangles with the key and rebuilds
        // the layers if they differ.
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
    // Tested before the dots, as the buttons are painted over them. The factors 1.25 and 0.8
    // cancel out, so one click on each returns to the same zoom unless a limit was met.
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
        // Starts at the reach of a press and shrinks with each closer dot, so the nearest one
        // within 18 pixels is remembered. Nothing is reported yet; the release decides whether it
        // was a click.
        double nearest = pressRadius;
        const QTransform toView = projectedToView();
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            if (!nodes.at(i).location.located)
                continue;
            const double d = distance(toView.map(nodePoints.at(i)), position);
            if (d < nearest) {
                nearest = d;
                pressedId = nodes.at(i).id;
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
        // A movement of (4, 2) adds up to 6 and still counts as a click, (4, 3) starts a drag.
        // Clearing the id then keeps the release from selecting a server.
        if (!dragging && (position - pressPosition).manhattanLength() > dragThreshold) {
            dragging = true;
            pressedId.clear();
        }
        if (dragging)
            panBy(position - lastMousePosition);
        // Updated before the threshold is passed as well, so the map does not jump by the distance
        // already covered when a drag begins.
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
    // The tests follow the order of precedence: zoom buttons, the user's marker, then the servers,
    // of which the first within reach wins.
    if (hasUserLocation && distance(viewPoint(userLocation.coordinates), position) < hoverRadius) {
        setCursor(Qt::PointingHandCursor);
        QToolTip::showText(global, QStringLiteral("Your approximate location based on your public IP"), this);
        return;
    }
    const QTransform toView = projectedToView();
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes.at(i);
        if (node.location.located && distance(toView.map(nodePoints.at(i)), position) < hoverRadius) {
            setCursor(Qt::PointingHandCursor);
            QToolTip::showText(global, toolTipText(node.name + QStringLiteral("\nApproximate server location")), this);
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
    // Copied so that the press state can be reset before the signal goes out; a slot that calls
    // back into the map then finds no press in progress.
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
    // Only the sign of the delta counts, so each event is one step of 1.2. Eight steps lead from
    // the smallest zoom to the largest, the last one cut short by the limit.
    zoomAt(delta < 0 ? 1 / 1.2 : 1.2, event->position());
    event->accept();
}

// An overlay's place in the map's coordinates; overlays are the map's siblings.
QRect WorldMap::overlayRect(const QWidget* overlay) const
{
    const QPoint topLeft = parentWidget() ? mapFrom(parentWidget(), overlay->pos()) : overlay->pos();
    return QRect(topLeft, overlay->size());
}

QList<QRect> WorldMap::visibleRects(const QList<QPointer<QWidget>>& overlays) const
{
    QList<QRect> rects;
    for (const QPointer<QWidget>& overlay : overlays) {
        if (overlay && overlay->isVisible())
            rects.append(overlayRect(overlay));
    }
    return rects;
}

void WorldMap::paintLand(QPainter& painter, const QRectF& area) const
{
    const double s = mapScale();
    const QPointF centre = project(center.x(), center.y());
    // The area in projected units, with a margin for antialiasing.
    const QRectF visible((area.topLeft() - anchor()) / s + centre, area.size() / s);
    // Two pixels, expressed in projected units.
    const QRectF wanted = visible.adjusted(-2 / s, -2 / s, 2 / s, 2 / s);
    painter.save();
    // The calls apply to a point in reverse order: subtract the centre, scale, then add the
    // anchor, the same mapping as projectedToView().
    painter.translate(anchor());
    painter.scale(s, s);
    painter.translate(-centre);
    painter.setPen(Qt::NoPen);
    painter.setBrush(paletteFor(light).land);
    for (qsizetype i = 0; i < land.size(); ++i) {
        if (landBounds.at(i).intersects(wanted))
            painter.drawPolygon(land.at(i), Qt::OddEvenFill);
    }
    painter.restore();
}

void WorldMap::paintFrostedBackdrops(QPainter& painter, const QList<QRect>& panels) const
{
    const QColor background = paletteFor(light).background;
    for (const QRect& panel : panels) {
        const QRect sample = panel.adjusted(-16, -16, 16, 16);
        // A twelfth of the size in each direction; stretching it back smoothly gives the blur. A
        // panel of 208 x 88 has a sample of 240 x 120 and an image of 20 x 10. The 16 extra pixels
        // per side let the surroundings blend into the panel's edge.
        QImage image(std::max(1, sample.width() / 12), std::max(1, sample.height() / 12), QImage::Format_RGB32);
        image.fill(background);
        {
            // The inner block ends this painter before the image is handed to the brush.
            QPainter small(&image);
            small.setRenderHint(QPainter::Antialiasing);
            small.scale(double(image.width()) / sample.width(), double(image.height()) / sample.height());
            small.translate(-sample.topLeft());
            paintLand(small, QRectF(sample));
        }
        // The image stretched over the sample as a brush, filling the
        // panel's rounded shape: one fill instead of a clip and a draw.
        QBrush stretched(image);
        stretched.setTransform(QTransform(double(sample.width()) / image.width(), 0, 0,
                                          double(sample.height()) / image.height(), sample.x(), sample.y()));
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setPen(Qt::NoPen);
        painter.setBrush(stretched);
        painter.drawRoundedRect(QRectF(panel), 14, 14);
        painter.restore();
    }
}

QPainterPath WorldMap::arcPath(const Node& node) const
{
    const QPointF end = viewPoint(node.location.coordinates);
    // Without a known location the arc starts at a fixed place in the widget, whatever part of the
    // map is shown there.
    const QPointF start = hasUserLocation ? viewPoint(userLocation.coordinates)
                                          : QPointF(0.23 * width(), 0.48 * height());
    const QPointF span = end - start;
    const double length = std::hypot(span.x(), span.y());
    // A unit vector across the line, turned upwards if needed so that the arc bulges to the top.
    // For ends less than about a pixel apart it points straight up, which avoids dividing by zero.
    QPointF normal = length > 1 ? QPointF(-span.y() / length, span.x() / length) : QPointF(0, -1);
    if (normal.y() > 0)
        normal = -normal;
    QPainterPath path(start);
    // The curve rises half as far as its control point: a span of 200 pixels puts that point 44
    // off the line and the crest 22. From about 364 pixels on, the offset stays at 80.
    path.quadTo((start + end) / 2 + normal * std::min(0.22 * length, 80.0), end);
    return path;
}

namespace {

QPen arcPen(const QColor& colour, double width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Dots and labels are drawn whole or not at all: one cut by a panel's edge
// would read as a broken mark.
bool overlapsAny(const QRectF& shape, const QList<QRect>& covered)
{
    return std::any_of(covered.cbegin(), covered.cend(),
                       [&shape](const QRect& area) { return shape.intersects(QRectF(area)); });
}

QRectF circleBounds(const QPointF& centre, double radius)
{
    return QRectF(centre - QPointF(radius, radius), QSizeF(2 * radius, 2 * radius));
}

// The arc passes beneath what is laid over the map.
QRegion uncovered(const QRect& area, const QList<QRect>& covered)
{
    QRegion region(area);
    for (const QRect& rect : covered)
        region -= rect;
    return region;
}

}  // namespace

// The still part of the arc: a soft wide line and a thin one over it.
void WorldMap::paintArcTrack(QPainter& painter, const QPainterPath& path) const
{
    painter.setBrush(Qt::NoBrush);
    painter.setPen(arcPen(withAlpha(accentColor, 25), 6));
    painter.drawPath(path);
    painter.setPen(arcPen(withAlpha(accentColor, 110), 2));
    painter.drawPath(path);
}

// The moving part: a bright stretch that runs along the arc.
void WorldMap::paintArcHighlight(QPainter& painter, const QPainterPath& path, double t) const
{
    // At t = 0.5 the stretch covers 28 to 50 percent of the path. Below 0.22 its tail waits at the
    // start, so the highlight grows out of the first point.
    const double a = std::max(0.0, t - 0.22);
    QPolygonF highlight;
    for (int i = 0; i <= 24; ++i)
        highlight.append(path.pointAtPercent(a + i * (t - a) / 24));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(arcPen(accentColor, 2.5));
    painter.drawPolyline(highlight);
}

void WorldMap::paintDots(QPainter& painter, qreal ratio, const Node* selected, const QList<QRect>& covered) const
{
    const QRectF inside = QRectF(rect()).adjusted(10, 10, -10, -10);
    const QTransform toView = projectedToView();
    QList<QPoint> pixels;
    pixels.reserve(nodes.size());
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes.at(i);
        if (!node.location.located)
            continue;
        const QPointF p = toView.map(nodePoints.at(i));
        if (!inside.contains(p))
            continue;
        // Compared by id, so all located servers that share the selected id are marked. The test
        // below uses the outer radius of the mark drawn, 12 or 4.
        const bool isSelected = selected && node.id == selected->id;
        if (overlapsAny(circleBounds(p, isSelected ? 12 : 4), covered))
            continue;
        if (isSelected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(accentColor, 0.24));
            painter.drawEllipse(p, 12, 12);
            painter.setBrush(accentColor);
            painter.drawEllipse(p, 6, 6);
        } else {
            // Rounded to whole device pixels, which puts each sprite on the pixel grid and lets
            // the pass below recognise equal places. At ratio 2, (100.3, 50.2) becomes (201, 100).
            pixels.append((p * ratio).toPoint());
        }
    }
    // Row by row, each place once: several servers often share a place, and
    // neighbouring dots then share memory.
    std::sort(pixels.begin(), pixels.end(),
              [](QPoint a, QPoint b) { return std::pair(a.y(), a.x()) < std::pair(b.y(), b.x()); });
    // std::unique removes only neighbouring duplicates, so it relies on the sort above.
    pixels.erase(std::unique(pixels.begin(), pixels.end()), pixels.end());
    const QImage dot = dotSprite(paletteFor(light).dot, ratio);
    const QPoint half(dot.width() / 2, dot.height() / 2);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const QPoint& pixel : std::as_const(pixels))
        painter.drawImage(QPointF(pixel - half) / ratio, dot);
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

// Laying a label out costs more than drawing its pill, and the labels shown
// change seldom; the few kept are dropped together when they grow many.
QSize WorldMap::labelSize(const QFont& font, const QString& text) const
{
    const QString key = font.key() + QLatin1Char('\n') + text;
    auto found = labelSizes.constFind(key);
    if (found == labelSizes.cend()) {
        // Emptied before the insertion, so the iterator returned below stays valid.
        if (labelSizes.size() >= 32)
            labelSizes.clear();
        found = labelSizes.insert(key, QFontMetrics(font).size(Qt::TextSingleLine, text));
    }
    return *found;
}

void WorldMap::paintUserMarker(QPainter& painter, const QList<QRect>& covered) const
{
    const QPointF p = viewPoint(userLocation.coordinates);
    // The rectangle is 20 pixels larger than the widget, so a marker just past the edge still
    // shows the part that reaches in.
    if (!QRectF(rect()).adjusted(-20, -20, 20, 20).contains(p))
        return;
    if (!overlapsAny(circleBounds(p, 12), covered)) {
        const QColor dot = paletteFor(light).dot;
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(dot, 0.12));
        painter.drawEllipse(p, 12, 12);
        painter.setBrush(dot);
        painter.drawEllipse(p, 5, 5);
    }

    const QString text = QStringLiteral("You · %1").arg(placeName(userLocation));
    const QFont font = uiFont(12, QFont::Medium);
    const QSizeF size = labelSize(font, text) + QSize(22, 14);
    // Hangs below the marker, while the server's label stands above its dot, so the two stay apart
    // when both places are close. The mark and its label are tested separately; a panel can hide
    // one and leave the other.
    const QRectF pill(p.x() - size.width() / 2, p.y() + 12, size.width(), size.height());
    if (!overlapsAny(pill, covered))
        paintPill(painter, pill, 9, font, text);
}

void WorldMap::paintSelectedLabel(QPainter& painter, const Node& node, const QList<QRect>& covered) const
{
    const QPointF p = viewPoint(node.location.coordinates);
    const QString text = placeName(node.location);
    const QFont font = uiFont(14, QFont::Medium);
    const QSizeF size = labelSize(font, text) + QSize(26, 18);
    const QRectF pill(p.x() - size.width() / 2, p.y() - 15 - size.height(), size.width(), size.height());
    if (!overlapsAny(pill, covered))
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

QImage WorldMap::drawnLand(const LandKey& key) const
{
    // The key has to describe the present view: size, look and panels come from it, but
    // paintLand() takes centre and zoom from the members.
    QImage layer((QSizeF(key.size) * key.pixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(key.pixelRatio);
    layer.fill(paletteFor(key.light).background);
    QPainter painter(&layer);
    painter.setRenderHint(QPainter::Antialiasing);
    paintLand(painter, QRectF(rect()));
    paintFrostedBackdrops(painter, key.panels);
    return layer;
}

void WorldMap::rebuildLayers(const LayerKey& key)
{
    const qreal ratio = key.land.pixelRatio;
    const QSize pixels = (QSizeF(key.land.size) * ratio).toSize();
    const auto freshLayer = [&](const QColor& fill) {
        QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(ratio);
        layer.fill(fill);
        return layer;
    };
    // A view that has just moved likely moves on (a flight, a drag): its land
    // goes straight into the layer. A view drawn again keeps a clean copy of
    // its land for the redraws that do not move it.
    if (key.land == landKey) {
        if (landLayer.isNull())
            landLayer = drawnLand(key.land);
        // QImage shares its data until one side is painted on, so the arc and dots drawn into
        // lowerLayer leave landLayer untouched.
        lowerLayer = landLayer;
    } else {
        landLayer = QImage();
        lowerLayer = drawnLand(key.land);
        landKey = key.land;
    }
    if (key.arcShown) {
        QPainter painter(&lowerLayer);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipRegion(uncovered(rect(), key.covered));
        // arcShown guarantees a node here: paintEvent() sets it only when selectedNode() gave one,
        // and nothing changes in between.
        paintArcTrack(painter, arcPath(*selectedNode()));
    }

    // Without an arc the upper parts go straight onto the lower layer.
    upperLayer = key.arcShown ? freshLayer(Qt::transparent) : QImage();
    QImage& upper = key.arcShown ? upperLayer : lowerLayer;
    {
        QPainter painter(&upper);
        painter.setRenderHint(QPainter::Antialiasing);
        const Node* node = selectedNode();
        paintDots(painter, ratio, node, key.covered);
        if (hasUserLocation)
            paintUserMarker(painter, key.covered);
        if (node && node->location.located)
            paintSelectedLabel(painter, *node, key.covered);
        paintZoomButtons(painter);
    }
    // The full frame for everything outside the arc. lowerLayer and upperLayer are kept beside it
    // because the moving highlight has to go between them.
    composedLayer = lowerLayer;
    if (key.arcShown) {
        QPainter painter(&composedLayer);
        painter.drawImage(0, 0, upperLayer);
    }
    layerKey = key;
    layersValid = true;
}

void WorldMap::paintEvent(QPaintEvent*)
{
    // A resize changes the scale and with it the permitted range, so the centre is corrected
    // before it enters the key.
    clampCenter();
    // Set before the layers are rebuilt, as paintZoomButtons() draws these rectangles. The mouse
    // handlers test against the same ones from the latest paint.
    zoomInRect = QRectF(width() - 54, 28, 36, 36);
    zoomOutRect = QRectF(width() - 54, zoomButtonsBottom - 36, 36, 36);

    const Node* node = selectedNode();
    const bool arcShown = node && node->location.located && (connecting || connected);
    const QList<QRect> panels = visibleRects(glassPanels);
    // Glass panels get a frosted backdrop and belong to the land part of the key; widgets passed
    // to keepClearOf() only add to the covered area that dots, labels and the arc avoid.
    const LayerKey key{{size(), devicePixelRatioF(), center, zoom, panels, light}, panels + visibleRects(clearOf),
                       arcShown};
    if (!layersValid || !(key == layerKey))
        rebuildLayers(key);

    QPainter painter(this);
    painter.drawImage(0, 0, composedLayer);
    if (!arcShown)
        return;
    // Only around the arc is the frame layered anew: the lower layer (with the
    // arc's still track), the moving highlight, the upper layer.
    const QPainterPath arc = arcPath(*node);
    // Four pixels take in half of the widest arc pen, 3 pixels, and its soft edge.
    const QRect around = arc.boundingRect().adjusted(-4, -4, 4, 4).toAlignedRect() & rect();
    const qreal ratio = composedLayer.devicePixelRatio();
    // The source rectangle counts in the image's own pixels: at ratio 2, a left edge of 50 is read
    // from pixel 100.
    const QRectF source(QPointF(around.topLeft()) * ratio, QSizeF(around.size()) * ratio);
    // The lower layer is opaque and wipes the finished frame here, so the highlight passes under
    // the dots and labels that the upper layer then puts back.
    painter.drawImage(QRectF(around), lowerLayer, source);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.save();
    painter.setClipRegion(uncovered(around, layerKey.covered));
    // One run along the arc takes 2.4 seconds; after 3 seconds t is 0.25 of the second run.
    paintArcHighlight(painter, arc, std::fmod(arcClock.elapsed() / 2400.0, 1.0));
    painter.restore();
    painter.drawImage(QRectF(around), upperLayer, source);
}
