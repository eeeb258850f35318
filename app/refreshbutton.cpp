#include "refreshbutton.h"

#include "buttonpainting.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

constexpr int turnMilliseconds = 850;
constexpr int shortestFinishMilliseconds = 200;

}  // namespace

RefreshButton::RefreshButton(QWidget* parent)
    : QPushButton(parent), spin(new QVariantAnimation(this))
{
    connect(spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        angle = std::fmod(value.toDouble(), 360.0);
        update();
    });
    connect(spin, &QAbstractAnimation::finished, this, [this] {
        angle = 0.0;
        update();
    });
}

void RefreshButton::setRefreshing(bool on)
{
    if (on == refreshing)
        return;
    refreshing = on;
    // Stopping an endless animation emits finished (angle 0) and each setter
    // below reports an interim value, so work from the angle taken here.
    const double from = angle;
    spin->stop();
    spin->setStartValue(from);
    if (on) {
        // Every loop starts again at the same angle: one steady turn per 850 ms.
        spin->setEndValue(from + 360.0);
        spin->setDuration(turnMilliseconds);
        spin->setLoopCount(-1);
        spin->setEasingCurve(QEasingCurve::Linear);
    } else {
        // Finish the current turn, slowing down, then rest at 0 degrees.
        spin->setEndValue(360.0);
        spin->setDuration(std::max(shortestFinishMilliseconds, qRound(turnMilliseconds * (360.0 - from) / 360.0)));
        spin->setLoopCount(1);
        spin->setEasingCurve(QEasingCurve::OutCubic);
    }
    angle = from;
    spin->start();
}

bool RefreshButton::isRefreshing() const
{
    return refreshing;
}

void RefreshButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    drawButtonPanel(*this, painter, option,
                    QStyle::State_HasFocus | QStyle::State_MouseOver | QStyle::State_Sunken | QStyle::State_On);

    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(QRectF(rect()).center());
    painter.rotate(angle);
    drawButtonIconAtOrigin(*this, painter);
}
