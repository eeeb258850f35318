/*
 * Maps the widget's rectangle into its window and grabs that area.
 */
#include "shownpicture.h"

#include <QWidget>

QPixmap shownPicture(QWidget* widget)
{
    QWidget* window = widget->window();
    return window->grab(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
}
