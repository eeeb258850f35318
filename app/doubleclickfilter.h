#pragma once

#include <QObject>

// Drops the second press of a double-click on the widget it watches, so a
// button whose second click confirms its first takes two separate clicks.
class DoubleClickFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
