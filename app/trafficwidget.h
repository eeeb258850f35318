#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QWidget>

// Live receive and transmit rates of the tunnel interface over the last
// minute, from the kernel's byte counters.
class TrafficWidget : public QWidget
{
public:
    explicit TrafficWidget(QWidget* parent = nullptr);

    void setAppearance(bool light, const QColor& accent);
    void setConnected(bool connected);
    void sample();
    QString rate(double bytesPerSecond) const;
    void preview();

protected:
    // Tests reach the samples through a probe class of their own.
    friend class TrafficWidgetProbe;

    void paintEvent(QPaintEvent* event) override;

private:
    void easeScale();
    void resetSamples();

    QTimer sampleTimer;
    QTimer frameTimer;
    QElapsedTimer sampleClock;
    QElapsedTimer frameClock;
    QList<QPointF> history;
    quint64 lastRx = 0;
    quint64 lastTx = 0;
    bool connected = false;
    bool hasBaseline = false;
    bool ratesValid = false;
    bool light = false;
    double download = 0;
    double upload = 0;
    double displayedScale = 1000.0;
    double targetScale = 1000.0;
    QColor accent{QStringLiteral("#87d6c2")};
};
