/*
 * Draws a rail button and runs its activation gesture from one number, progress, which the pulse
 * animation moves from 0 to 1. setActive() restarts that number, each animation step recolours the
 * icon and asks for a repaint, and paintEvent() derives swell, lift and turn from it. The curves
 * return to rest at 1, so progress can stay there to hold the active tint.
 */
#include "navbutton.h"

#include "buttonpainting.h"
#include "uiicons.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

namespace {

constexpr int pulseMilliseconds = 420;
constexpr double swellGrowth = 0.16;
constexpr double hopPixels = 2.5;

// Swing of the activation gesture in degrees (clockwise positive).
double gestureAmplitude(const QString& icon)
{
    if (icon == QLatin1String("globe"))
        return 18.0;
    if (icon == QLatin1String("settings-2"))
        return -12.0;
    return 0.0;
}

int blendChannel(int from, int to, double t)
{
    // At t 0 and 1 this gives the end colours exactly; 100 to 200 at 0.25 gives 125.
    return qRound(from + (to - from) * t);
}

}  // namespace

NavButton::NavButton(QWidget* parent)
    : QPushButton(parent), pulse(new QVariantAnimation(this))
{
    pulse->setDuration(pulseMilliseconds);
    pulse->setStartValue(0.0);
    pulse->setEndValue(1.0);
    pulse->setEasingCurve(QEasingCurve::Linear);
    connect(pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress = value.toDouble();
        updateIconTint();
        update();
    });
    connect(pulse, &QAbstractAnimation::finished, this, [this] {
        progress = active ? 1.0 : 0.0;
        updateIconTint();
        update();
    });
}

void NavButton::setTintColors(const QColor& normal, const QColor& activeColour)
{
    normalTint = normal;
    activeTint = activeColour;
    updateIconTint();
}

void NavButton::setActive(bool on)
{
    if (on == active)
        return;
    active = on;
    pulse->stop();
    // Stopping the pulse midway leaves progress at its last step, so it is reset here; otherwise a
    // button switched off mid-gesture would stay drawn swollen or turned.
    progress = 0.0;
    updateIconTint();
    if (on)
        pulse->start();
    update();
}

QColor NavButton::blendedTint() const
{
    const double t = active ? progress : 0.0;
    return QColor(blendChannel(normalTint.red(), activeTint.red(), t),
                  blendChannel(normalTint.green(), activeTint.green(), t),
                  blendChannel(normalTint.blue(), activeTint.blue(), t),
                  blendChannel(normalTint.alpha(), activeTint.alpha(), t));
}

void NavButton::updateIconTint()
{
    // Default colours are invalid, so until setTintColors() has run the icon is left as it is.
    if (!normalTint.isValid() || !activeTint.isValid())
        return;
    const QString name = property("dwexvpnIcon").toString();
    const int size = property("dwexvpnIconSize").toInt();
    if (!name.isEmpty() && size > 0)
        setIcon(uiIcon(name, blendedTint(), size));
}

void NavButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    drawButtonPanel(*this, painter, option, QStyle::State_HasFocus);

    const double p = progress;
    const double swell = std::sin(std::numbers::pi * p);
    const QString name = property("dwexvpnIcon").toString();
    const double lift = name == QLatin1String("user-round") ? -hopPixels * swell : 0.0;
    // One swing each way, damped by 1 - p: the globe reaches 13.5 degrees at p 0.25 and -4.5 at p
    // 0.75.
    const double turn = std::sin(2.0 * std::numbers::pi * p) * gestureAmplitude(name) * (1.0 - p);
    const double scale = 1.0 + swellGrowth * swell;

    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The panel is painted before the transform, so only the icon moves.
    painter.translate(QRectF(rect()).center() + QPointF(0.0, lift));
    painter.rotate(turn);
    painter.scale(scale, scale);
    drawButtonIconAtOrigin(*this, painter);
}
