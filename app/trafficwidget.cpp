/*
 * Reads two kernel byte counters once a second, turns their differences into rates and paints them
 * as a scrolling chart. setConnected() is the switch: it clears the samples and starts or stops
 * both timers. sample() appends one point to the history, download in x and upload in y, and sets
 * targetScale from the largest rate kept. easeScale() runs about 30 times a second, pulls
 * displayedScale towards that target and asks for a repaint, and paintEvent() draws the history at
 * the displayed scale, shifted by the time since the last sample.
 */
#include "trafficwidget.h"

#include "typography.h"

#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// 61 points bound 60 gaps of one second each, the minute named in the heading.
constexpr int historySize = 61;
constexpr double minimumScale = 1000.0;
const char* const rxCounter = "/sys/class/net/DwexVPN/statistics/rx_bytes";
const char* const txCounter = "/sys/class/net/DwexVPN/statistics/tx_bytes";

// The counter as a number; nullopt when the file cannot be opened.
std::optional<quint64> readCounter(const char* path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().trimmed().toULongLong();
}

QColor withAlpha(QColor colour, int alpha)
{
    colour.setAlpha(alpha);
    return colour;
}

// A smooth curve through the samples of one series, carried flat to the right edge.
QPainterPath seriesPath(const QList<QPointF>& history, bool download, const QRectF& plot, double scale, double shift)
{
    const double step = plot.width() / (historySize - 1);
    QPainterPath path;
    QPointF previous;
    for (int k = 0; k < history.size(); ++k) {
        const double value = download ? history.at(k).x() : history.at(k).y();
        // displayedScale trails targetScale, so a sudden peak can exceed it; the clamp holds such
        // a point at the top edge of the plot. The lower bound of 1 keeps the divisor from being
        // zero.
        const double ratio = std::clamp(value / std::max(1.0, scale), 0.0, 1.0);
        const QPointF point(plot.left() + k * step - shift, plot.bottom() - plot.height() * ratio);
        if (k == 0) {
            path.moveTo(point);
        } else {
            // Both control points sit midway in x at the heights of their own ends, so the curve
            // is level at each sample and does not overshoot the measured values.
            const double middle = (previous.x() + point.x()) / 2;
            path.cubicTo(QPointF(middle, previous.y()), QPointF(middle, point.y()), point);
        }
        previous = point;
    }
    // The shift leaves the newest sample up to one step short of the right edge; the flat piece
    // fills that gap.
    path.lineTo(plot.right(), previous.y());
    return path;
}

}  // namespace

TrafficWidget::TrafficWidget(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("trafficChart"));
    setAccessibleName(QStringLiteral("Live VPN traffic"));
    setFixedHeight(136);
    setMaximumWidth(620);
    setMinimumWidth(0);
    setToolTip(QStringLiteral("DwexVPN adapter traffic · download is solid, upload is dashed"));
    sampleTimer.setInterval(1000);
    frameTimer.setInterval(33);
    connect(&sampleTimer, &QTimer::timeout, this, [this] { sample(); });
    connect(&frameTimer, &QTimer::timeout, this, [this] { easeScale(); });
    hide();
}

void TrafficWidget::setAppearance(bool lightLook, const QColor& accentColour)
{
    light = lightLook;
    accent = accentColour;
    update();
}

void TrafficWidget::easeScale()
{
    // Each tick covers a tenth of the remaining gap. After 30 ticks, about a second, 0.9^30 or
    // some 4 percent of it is left.
    displayedScale += 0.1 * (targetScale - displayedScale);
    if (isVisible())
        update();
}

void TrafficWidget::resetSamples()
{
    hasBaseline = false;
    ratesValid = false;
    lastRx = 0;
    lastTx = 0;
    download = 0;
    upload = 0;
    displayedScale = minimumScale;
    targetScale = minimumScale;
    history = QList<QPointF>(historySize, QPointF(0, 0));
}

void TrafficWidget::setConnected(bool on)
{
    if (on == connected)
        return;
    connected = on;
    setVisible(on);
    sampleTimer.stop();
    frameTimer.stop();
    resetSamples();
    if (on) {
        // Started before sample(), which calls restart() on it. That first reading can only set
        // the baseline, so the first rate comes one interval later at the earliest.
        sampleClock.start();
        frameClock.start();
        sample();
        sampleTimer.start();
        frameTimer.start();
    }
    update();
}

void TrafficWidget::sample()
{
    if (!connected)
        return;
    const std::optional<quint64> rx = readCounter(rxCounter);
    const std::optional<quint64> tx = readCounter(txCounter);
    if (!rx || !tx) {
        // Dropping the baseline keeps the counters of an adapter that returns from being compared
        // with those read before it went.
        ratesValid = false;
        hasBaseline = false;
        update();
        return;
    }
    const qint64 elapsed = sampleClock.restart();
    // A counter that went down has started again, and the unsigned difference would wrap to a huge
    // number. For a valid pair, 250000 bytes in 1250 ms give 200000 bytes per second.
    const bool valid = hasBaseline && *rx >= lastRx && *tx >= lastTx && elapsed > 0;
    ratesValid = valid;
    download = valid ? double(*rx - lastRx) * 1000.0 / double(elapsed) : 0.0;
    upload = valid ? double(*tx - lastTx) * 1000.0 / double(elapsed) : 0.0;
    lastRx = *rx;
    lastTx = *tx;
    hasBaseline = true;

    history.append(QPointF(download, upload));
    while (history.size() > historySize)
        history.removeFirst();
    // Recomputed over the whole window, so the scale falls again once a peak has scrolled out. The
    // factor 1.15 leaves headroom: a peak of 2000000 gives 2300000 and reaches 87 percent of the
    // height.
    targetScale = minimumScale;
    for (const QPointF& point : std::as_const(history))
        targetScale = std::max(targetScale, 1.15 * std::max(point.x(), point.y()));
    frameClock.restart();

    setAccessibleDescription(valid ? QStringLiteral("Download %1, upload %2").arg(rate(download), rate(upload))
                                   : QStringLiteral("Measuring VPN adapter traffic"));
    update();
}

QString TrafficWidget::rate(double bytesPerSecond) const
{
    static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    double value = bytesPerSecond;
    int unit = 0;
    // Units are decimal: 1234567 is divided twice and shown as 1.2 MB/s. The bound on unit keeps
    // the index inside the table, so larger values stay in GB/s.
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', unit == 0 ? 0 : 1), QLatin1String(units[unit]));
}

void TrafficWidget::preview()
{
    setConnected(true);
    // The timer would otherwise append real readings to the made-up history; the frame timer keeps
    // running.
    sampleTimer.stop();
    ratesValid = true;
    for (int i = 0; i < history.size(); ++i) {
        const double wave = std::pow(std::sin(0.13 * i), 4);
        history[i] = QPointF((0.25 + 0.2 * std::sin(0.31 * i) + 0.4 * wave) * 2300000,
                             (0.18 + 0.12 * std::sin(0.45 * i)) * 850000);
    }
    download = history.last().x();
    upload = history.last().y();
    displayedScale = 2300000;
    targetScale = 2300000;
    frameClock.restart();
    update();
}

void TrafficWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();

    painter.setBrush(light ? QColor(231, 238, 236, 168) : QColor(32, 45, 52, 168));
    painter.setPen(QPen(light ? QColor(25, 46, 51, 20) : QColor(237, 245, 243, 20), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);

    const QColor title = light ? QColor(0x35, 0x43, 0x4a) : QColor(0xc5, 0xce, 0xd3);
    const QColor secondary = light ? QColor(0x65, 0x74, 0x7a) : QColor(0xa2, 0xb0, 0xb4);
    const QColor downloadColour = light ? accent.darker(145) : accent;
    const QColor uploadColour = light ? QColor(0x53, 0x6e, 0xa7) : QColor(0xb5, 0xc5, 0xec);

    const QRect heading(20, 12, w - 40, 20);
    painter.setFont(uiFont(13, QFont::Medium));
    painter.setPen(title);
    painter.drawText(heading, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Traffic"));
    painter.setFont(uiFont(11, QFont::Normal));
    painter.setPen(secondary);
    painter.drawText(heading, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Last 60 seconds"));

    painter.setFont(uiFont(12, QFont::Normal));
    painter.setPen(downloadColour);
    painter.drawText(QRect(20, 35, w / 2 - 20, 20), Qt::AlignLeft | Qt::AlignVCenter,
                     ratesValid ? QStringLiteral("\u2193 %1").arg(rate(download)) : QStringLiteral("Measuring\u2026"));
    if (ratesValid) {
        painter.setPen(uploadColour);
        painter.drawText(QRect(w / 2, 35, w / 2 - 20, 20), Qt::AlignRight | Qt::AlignVCenter,
                         QStringLiteral("\u2191 %1").arg(rate(upload)));
    }

    const QRectF plot(20, 66, std::max(1, w - 40), 52);
    painter.save();
    painter.setClipRect(plot.adjusted(-1, -2, 1, 1));
    painter.setPen(QPen(withAlpha(secondary, 26), 1, Qt::SolidLine));
    for (int i = 0; i <= 2; ++i) {
        const double y = plot.top() + plot.height() * i / 2;
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }

    if (ratesValid && history.size() > 1) {
        const double step = plot.width() / (historySize - 1);
        // Half a second after a sample the curve has moved half a step left. The upper limit holds
        // it still when the next sample is late, and sample() restarts the clock just as the list
        // moves up by one.
        const double shift = std::clamp(frameClock.elapsed() / 1000.0, 0.0, 1.0) * step;
        const QPainterPath downloadPath = seriesPath(history, true, plot, displayedScale, shift);
        const QPainterPath uploadPath = seriesPath(history, false, plot, displayedScale, shift);

        // Closed on a copy, so that downloadPath stays open and its stroke does not run along the
        // bottom.
        QPainterPath area = downloadPath;
        area.lineTo(plot.bottomRight());
        area.lineTo(plot.bottomLeft());
        area.closeSubpath();
        QLinearGradient fill(plot.topLeft(), plot.bottomLeft());
        fill.setColorAt(0, withAlpha(downloadColour, 55));
        fill.setColorAt(1, withAlpha(downloadColour, 0));
        painter.fillPath(area, fill);

        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(downloadColour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        painter.drawPath(downloadPath);
        painter.setPen(QPen(uploadColour, 1.5, Qt::DashLine, Qt::RoundCap, Qt::BevelJoin));
        painter.drawPath(uploadPath);
    }
    painter.restore();
}
