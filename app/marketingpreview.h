#pragma once

#include <QString>

class QWidget;

// Renders a card and its children without any window background onto a
// transparent picture at the screen's pixel density and saves it.
void captureTransparentCard(QWidget* widget, const QString& path);
