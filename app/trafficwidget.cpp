#include "trafficwidget.h"

TrafficWidget::TrafficWidget(QWidget* parent)
    : QWidget(parent)
{
}

void TrafficWidget::setAppearance(bool, const QColor&) {}
void TrafficWidget::setConnected(bool) {}
void TrafficWidget::sample() {}
QString TrafficWidget::rate(double) const { return {}; }
void TrafficWidget::preview() {}
