#pragma once

#include <QColor>
#include <QStyledItemDelegate>

// Paints the rows of an AppearanceCombo's popup: 40 px high, tinted with the
// accent when selected or under the mouse.
class AppearanceChoiceDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    bool light = false;
    QColor accent;
};
