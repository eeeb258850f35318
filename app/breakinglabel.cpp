/*
 * Lays out the label's text itself, so that the measured height and the painted lines agree:
 * heightForWidth and paintEvent both go through layOutShown. That method lays out the whole text
 * and, if it has too many lines, a second text shortened by cutText. The minimum width comes from
 * ownText and widestWord and not from the text now shown, which may be changed freely without
 * widening the label.
 */
#include "breakinglabel.h"

#include "tooltiptext.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyleOption>
#include <QTextLayout>
#include <QToolTip>

#include <cmath>

namespace {

QString withLineSeparators(QString text)
{
    // QTextLayout starts a new line at this character but not at a line feed. One character
    // replaces one, so positions in the text stay the same.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

} // namespace

// At least one line is kept, since cutText looks up the line at maximumLines - 1.
BreakingLabel::BreakingLabel(const QString& ownText, const QString& widestWord, int maximumLines, QWidget* parent)
    : QLabel(ownText, parent)
    , ownText(ownText)
    , widestWord(widestWord)
    , maximumLines(qMax(1, maximumLines))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

// The frame, the contents margins and the margin around the text.
QSize BreakingLabel::framing() const
{
    return size() - contentsRect().size() + QSize(2 * margin(), 2 * margin());
}

qreal BreakingLabel::textWidth() const
{
    return qMax(0, width() - framing().width());
}

// As a plain label measures its longest word: laid out at no width.
int BreakingLabel::longestWordWidth(const QString& text) const
{
    return text.isEmpty() ? 0 : fontMetrics().boundingRect(QRect(0, 0, 0, 2000), Qt::TextWordWrap, text).width();
}

QSize BreakingLabel::minimumSizeHint() const
{
    // With 70 for the longest own word, 110 for the sample and 8 of framing, the width is 118. The
    // height is that of the text now shown at this width.
    const int width = qMax(longestWordWidth(ownText), longestWordWidth(widestWord)) + framing().width();
    return QSize(width, heightForWidth(width));
}

int BreakingLabel::heightForWidth(int width) const
{
    QTextLayout layout;
    // Rounded up, so that a fraction of a pixel does not cut off the last line.
    return int(std::ceil(layOutShown(layout, qMax(0, width - framing().width())))) + framing().height();
}

qreal BreakingLabel::layOutShown(QTextLayout& layout, qreal width) const
{
    const QString whole = withLineSeparators(text());
    const qreal height = layOutLines(layout, whole, width);
    if (layout.lineCount() <= maximumLines)
        return height;
    // cutText is evaluated first, while layout still holds the lines of the whole text; the outer
    // call then overwrites them.
    return layOutLines(layout, cutText(layout, whole, width), width);
}

QString BreakingLabel::cutText(const QTextLayout& layout, const QString& whole, qreal width) const
{
    QStringList lines;
    for (int i = 0; i < maximumLines - 1; ++i) {
        const QTextLine line = layout.lineAt(i);
        lines << whole.mid(line.textStart(), line.textLength()).trimmed();
    }
    QString rest = whole.mid(layout.lineAt(maximumLines - 1).textStart());
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    // Whole pixels, and one to spare: the cut line must not wrap again.
    lines << fontMetrics().elidedText(rest.simplified(), Qt::ElideRight, qMax(0, int(width) - 1));
    return lines.join(QChar::LineSeparator);
}

bool BreakingLabel::isCut() const
{
    QTextLayout layout;
    // Measures the whole text: the cut one would always seem to fit.
    layOutLines(layout, withLineSeparators(text()), textWidth());
    return layout.lineCount() > maximumLines;
}

qreal BreakingLabel::layOutLines(QTextLayout& layout, const QString& shown, qreal width) const
{
    layout.setText(shown);
    layout.setFont(font());
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    // Words are broken inside only when they do not fit on a line of their own.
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

bool BreakingLabel::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && isCut()) {
        // Outside text: shown literally, never as markup.
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), toolTipText(text()), this);
        return true;
    }
    return QLabel::event(event);
}

void BreakingLabel::paintEvent(QPaintEvent* event)
{
    // Draws the frame only. QLabel's own paintEvent would also draw the text, uncut.
    QFrame::paintEvent(event);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout;
    const qreal height = layOutShown(layout, area.width());
    // Top alignment is the default. Centred, an area from 4 with height 40 and a text of 16 gives
    // 4 + (40 - 16) / 2 = 16.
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
