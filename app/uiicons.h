#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The named line icon of the resources tinted in one colour for a size x size
// area; "brand-logo" gives the untinted brand mark; null for an unknown name.
QIcon uiIcon(const QString& name, QColor colour, int size);
