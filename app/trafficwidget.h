#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

// Live receive and transmit rates of the tunnel interface.
class TrafficWidget : public QWidget
{
public:
    explicit TrafficWidget(QWidget* parent = nullptr);

    void setAppearance(bool light, const QColor& accent);
    void setConnected(bool connected);
    void sample();
    QString rate(double bytesPerSecond) const;
    void preview();
};
