#include "breakinglabel.h"

#include <QPainter>
#include <QStyleOption>
#include <QTextLayout>

#include <cmath>

BreakingLabel::BreakingLabel(const QString& ownText, QWidget* parent)
    : QLabel(ownText, parent)
    , ownText(ownText)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

// The frame, the contents margins and the margin around the text.
QSize BreakingLabel::framing() const
{
    return size() - contentsRect().size() + QSize(2 * margin(), 2 * margin());
}

QSize BreakingLabel::minimumSizeHint() const
{
    // As a plain label measures its longest word: laid out at no width.
    const int longestWord =
        ownText.isEmpty() ? 0 : fontMetrics().boundingRect(QRect(0, 0, 0, 2000), Qt::TextWordWrap, ownText).width();
    return QSize(longestWord + framing().width(), QLabel::minimumSizeHint().height());
}

int BreakingLabel::heightForWidth(int width) const
{
    QTextLayout layout;
    return int(std::ceil(layOutLines(layout, qMax(0, width - framing().width())))) + framing().height();
}

qreal BreakingLabel::layOutLines(QTextLayout& layout, qreal width) const
{
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font());
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // As QPainter lays out wrapped text: leading between lines, each line on a
    // whole pixel.
    const qreal leading = fontMetrics().leading();
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height = std::ceil(height + leading);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

void BreakingLabel::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout;
    const qreal height = layOutLines(layout, area.width());
    qreal top = area.top();
    if (alignment() & Qt::AlignBottom)
        top = area.bottom() + 1 - height;
    else if (alignment() & Qt::AlignVCenter)
        top = area.top() + (area.height() - height) / 2;
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    painter.setPen(option.palette.color(foregroundRole()));
    layout.draw(&painter, QPointF(area.left(), std::round(top)));
}
