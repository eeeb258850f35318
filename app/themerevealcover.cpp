/*
 * Covers the parent with a picture of its old look and opens a growing, soft-edged hole in it. An
 * animation drives the radius from just below zero to beyond the farthest corner, and each step
 * repaints the cover. It deletes itself at the end, or earlier when the parent is resized or
 * hidden.
 */
#include "themerevealcover.h"

#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

// Width of the soft edge; also where the radius starts, so nothing shows at first.
constexpr double softEdge = 48.0;
constexpr int revealMilliseconds = 720;

QEasingCurve revealCurve()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.22, 1.0), QPointF(1.0, 1.0));
    return curve;
}

}  // namespace

ThemeRevealCover::ThemeRevealCover(QWidget* parent, const QPixmap& picture, const QPointF& origin)
    : QWidget(parent)
    , picture(picture)
    , origin(origin)
    , radius(-softEdge)
    , animation(new QVariantAnimation(this))
{
    setFocusPolicy(Qt::NoFocus);
    // Has to precede finalRadius(), which reads this widget's width and height.
    setGeometry(parent->rect());
    parent->installEventFilter(this);

    animation->setDuration(revealMilliseconds);
    animation->setStartValue(-softEdge);
    animation->setEndValue(finalRadius());
    animation->setEasingCurve(revealCurve());
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        radius = value.toDouble();
        update();
    });
    connect(animation, &QAbstractAnimation::finished, this, &QObject::deleteLater);

    show();
    raise();
    animation->start();
}

ThemeRevealCover::~ThemeRevealCover() = default;

bool ThemeRevealCover::eventFilter(QObject* watched, QEvent* event)
{
    // After a resize the picture no longer fits the window, so the reveal is given up. The event
    // itself still goes on to the parent.
    if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Hide)) {
        hide();
        deleteLater();
    }
    return false;
}

double ThemeRevealCover::finalRadius() const
{
    const double x = origin.x();
    const double y = origin.y();
    // Distance to the farthest corner plus the soft edge: in an 800 by 600 window with the origin
    // at (100, 50) it is hypot(700, 550) + 48, about 938.
    return std::hypot(std::max(x, width() - x), std::max(y, height() - y)) + softEdge;
}

void ThemeRevealCover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (radius <= -softEdge) {
        painter.drawPixmap(0, 0, picture);
        return;
    }

    // The hole is cut in a separate layer, because erasing directly on the widget would also wipe
    // out what was painted beneath it.
    QPixmap layer(picture.size());
    layer.setDevicePixelRatio(picture.devicePixelRatio());
    layer.fill(Qt::transparent);
    QPainter eraser(&layer);
    eraser.drawPixmap(0, 0, picture);
    eraser.setCompositionMode(QPainter::CompositionMode_DestinationOut);

    const double outer = radius + softEdge;
    QRadialGradient gradient(origin, outer);
    // While the radius is negative the centre fades in: at -24 the outer radius is 24, half the
    // soft edge, and the alpha is 128.
    gradient.setColorAt(0.0, QColor(0, 0, 0, qRound(std::clamp(outer / softEdge, 0.0, 1.0) * 255)));
    if (radius > 0)
        gradient.setColorAt(radius / outer, QColor(0, 0, 0, 255));
    // Nothing is erased from the outer radius on, so the old picture stays whole there.
    gradient.setColorAt(1.0, QColor(0, 0, 0, 0));
    eraser.fillRect(QRectF(QPointF(0, 0), layer.deviceIndependentSize()), gradient);
    eraser.end();

    painter.drawPixmap(0, 0, layer);
}
