/*
 * Splits the drawing of a push button in two: the panel through the style, and the icon apart, so
 * that a caller can move or turn the painter in between.
 */
#include "buttonpainting.h"

#include <QPainter>
#include <QPixmap>
#include <QPushButton>

void drawButtonPanel(QPushButton& button, QPainter& painter, QStyleOptionButton option,
                     QStyle::State removedStates)
{
    // The option is a copy, so the caller's own keeps its states and icon.
    option.state &= ~removedStates;
    option.icon = QIcon();
    button.style()->drawControl(QStyle::CE_PushButton, &option, &painter, &button);
}

void drawButtonIconAtOrigin(const QPushButton& button, QPainter& painter)
{
    const QIcon::Mode mode = button.isEnabled() ? QIcon::Normal : QIcon::Disabled;
    // Fetched for the screen's pixel ratio, then scaled into the icon size: a 16 px icon covers -8
    // to 8 at a ratio of 2 as well.
    const QPixmap pixmap = button.icon().pixmap(button.iconSize(), button.devicePixelRatioF(), mode, QIcon::Off);
    const QSizeF size = button.iconSize();
    painter.drawPixmap(QRectF(-size.width() / 2, -size.height() / 2, size.width(), size.height()), pixmap,
                       QRectF(pixmap.rect()));
}
