#pragma once

#include <QPixmap>

class QWidget;

// The widget as the window shows it: the window's picture of the region the
// widget covers, on the window's own background (a widget grabbed alone
// would lie on the platform's default colour wherever it paints nothing).
QPixmap shownPicture(QWidget* widget);
