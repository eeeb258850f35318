#pragma once

#include "serverlocation.h"

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

class QPainter;
class QPainterPath;
class QRegion;
class QTimer;
class QTransform;

// The world map with the servers, the selection, the user's place and the
// connection arc.
class WorldMap : public QWidget
{
    Q_OBJECT
public:
    // One catalogue server as the map shows it.
    struct Node
    {
        QString id;
        QString name;
        QString endpoint;
        ServerLocation location;
    };

    // A node that replaces the one at its position in the catalogue's order.
    struct NodeUpdate
    {
        qsizetype position;
        Node node;
    };

    explicit WorldMap(QWidget* parent = nullptr);

    void setServers(const QJsonArray& servers);
    // The same for servers whose places are already known: no JSON is read.
    void setServerNodes(QList<Node> servers);
    void updateServerNodes(const QList<NodeUpdate>& updates);
    void selectServer(const QString& id);
    void focusServer(const QString& id);
    void setConnection(bool connecting, bool connected, const QString& endpoint);
    void setUserLocation(const ServerLocation& location);
    void setAppearance(bool light, const QColor& accent);
    void addGlassPanel(QWidget* overlay);
    // A text laid over the map: like the glass panels, it gets no dot,
    // marker or label drawn under it, and the arc passes beneath it.
    void keepClearOf(QWidget* overlay);

    // How far down the zoom buttons at the top right reach: what is laid over
    // the map keeps below it there.
    static constexpr int zoomButtonsBottom = 108;

    // Mercator in degrees: x is the longitude, y grows southwards.
    static QPointF project(double lon, double lat);
    static QPointF unproject(double x, double y);

signals:
    void serverClicked(QString id);

protected:
    // Tests reach the view state through a probe class of their own.
    friend class WorldMapProbe;

    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the cached land layer (with the frosted backdrops) was drawn for.
    struct LandKey
    {
        QSize size;
        qreal pixelRatio = 0;
        QPointF center;
        double zoom = 0;
        QList<QRect> panels;
        bool light = false;
        bool operator==(const LandKey&) const = default;
    };

    // What the cached layers were drawn for; any difference redraws them.
    struct LayerKey
    {
        LandKey land;
        QList<QRect> covered; // the glass panels and the texts kept clear
        bool arcShown = false;
        bool operator==(const LayerKey&) const = default;
    };

    static Node nodeOf(const QJsonValue& server);
    void loadLand();
    double mapScale() const;
    void clampCenter();
    QPointF anchor() const;
    QPointF viewPoint(double lon, double lat) const;
    QPointF viewPoint(const QPointF& coordinates) const;
    QTransform projectedToView() const;
    void placeNode(qsizetype index);
    void zoomAt(double factor, const QPointF& p);
    void panBy(const QPointF& delta);
    const Node* selectedNode() const;
    bool pulsing() const;
    QRegion pulseRegion() const;
    void stopAnimations();
    void invalidateLayers();

    void watchOverlay(QList<QPointer<QWidget>>& overlays, QWidget* overlay);
    QRect overlayRect(const QWidget* overlay) const;
    QList<QRect> visibleRects(const QList<QPointer<QWidget>>& overlays) const;
    void paintLand(QPainter& painter, const QRectF& area) const;
    void paintFrostedBackdrops(QPainter& painter, const QList<QRect>& panels) const;
    QPainterPath arcPath(const Node& node) const;
    void paintArcTrack(QPainter& painter, const QPainterPath& path) const;
    void paintArcHighlight(QPainter& painter, const QPainterPath& path, double t) const;
    void paintDots(QPainter& painter, qreal pixelRatio, const Node* selected, const QList<QRect>& covered) const;
    void paintUserMarker(QPainter& painter, const QList<QRect>& covered) const;
    void paintSelectedLabel(QPainter& painter, const Node& node, const QList<QRect>& covered) const;
    void paintZoomButtons(QPainter& painter) const;
    QSize labelSize(const QFont& font, const QString& text) const;
    void paintPill(QPainter& painter, const QRectF& rect, double radius, const QFont& font,
                   const QString& text) const;
    QImage drawnLand(const LandKey& key) const;
    void rebuildLayers(const LayerKey& key);

    QList<QPointer<QWidget>> glassPanels;
    QList<QPointer<QWidget>> clearOf;
    QList<Node> nodes;
    QList<QPolygonF> land;
    QString selectedId;
    QString connectedEndpoint;
    QVariantAnimation centerAnimation;
    QVariantAnimation zoomAnimation;
    QPointF center{0, 20};
    QPointF pressPosition;
    QPointF lastMousePosition;
    QString pressedId;
    ServerLocation userLocation;
    double zoom = 1.6;
    bool hasUserLocation = false;
    bool pressed = false;
    bool dragging = false;
    QRectF zoomInRect;
    QRectF zoomOutRect;
    bool connecting = false;
    bool connected = false;
    bool light = false;
    QColor accentColor{QStringLiteral("#87d6c2")};
    QElapsedTimer arcClock;

    // The still parts of a frame, drawn once and reused by the 33 ms repaints:
    // below the arc (background, land, frosted backdrops) and above it (dots,
    // markers, pills, zoom buttons), and the two composed; without an arc only
    // the lower layer, which then holds everything.
    QTimer* pulseTimer = nullptr;
    QImage lowerLayer;
    QImage upperLayer;
    QImage composedLayer;
    LayerKey layerKey;
    bool layersValid = false;
    // Projected bounds of each land ring, to skip rings outside what is drawn.
    QList<QRectF> landBounds;
    // Background, land and frosted backdrops: a change of servers, selection
    // or connection draws over a copy of it instead of filling the land again.
    // Kept only while the view stands still; the key is that of the last
    // view drawn.
    QImage landLayer;
    LandKey landKey;
    // Each node's projected place (for located nodes), computed when the node
    // is set, and where each id's nodes are.
    QList<QPointF> nodePoints;
    QHash<QString, QList<qsizetype>> nodesById;
    // Single-line sizes of pill texts by font and text.
    mutable QHash<QString, QSize> labelSizes;
};
