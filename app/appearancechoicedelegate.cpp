/*
 * Draws a popup row without the style's help: a rounded tint if the row is selected or hovered,
 * then one line of text. The colours depend on light and accent, which AppearanceCombo sets each
 * time before it shows the list.
 */
#include "appearancechoicedelegate.h"

#include "typography.h"

#include <QPainter>

namespace {

constexpr int textInset = 12;
constexpr int selectedAlpha = 40;
constexpr int hoveredAlpha = 22;

}  // namespace

void AppearanceChoiceDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // A selected row under the mouse gets the stronger tint, not both.
    if (selected || option.state.testFlag(QStyle::State_MouseOver)) {
        QColor tint = accent;
        tint.setAlpha(selected ? selectedAlpha : hoveredAlpha);
        painter->setPen(Qt::NoPen);
        painter->setBrush(tint);
        painter->drawRoundedRect(option.rect.adjusted(0, 1, 0, -1), 8, 8);
    }

    painter->setPen(QColor(light ? QStringLiteral("#263239") : QStringLiteral("#edf0f8")));
    const QFont font = uiFont(13, QFont::Normal);
    painter->setFont(font);
    // The inset counts on both sides: a row 160 wide leaves 160 - 2 * 12 = 136 for the text.
    const QString text = QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                       option.rect.width() - 2 * textInset);
    painter->drawText(option.rect.adjusted(textInset, 0, -textInset, 0), Qt::AlignLeft | Qt::AlignVCenter, text);

    painter->restore();
}

QSize AppearanceChoiceDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // The height must match rowHeight in appearancecombo.cpp, from which the popup's height is
    // worked out.
    return QSize(160, 40);
}
