/*
 * Eats double-click events before the watched object sees them; others pass.
 */
#include "doubleclickfilter.h"

#include <QEvent>

bool DoubleClickFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick)
        return true;
    return QObject::eventFilter(watched, event);
}
