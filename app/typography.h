#pragma once

#include <QFont>
#include <QString>

class QApplication;

// The application font at a pixel size and weight, with the program's
// rendering options; for all custom painting.
QFont uiFont(int pixelSize, QFont::Weight weight);

// Registers the compiled-in typeface and makes it the application and tool-tip
// font; call once before any window exists.
void initializeTypography(QApplication& application);

// The same with another typeface file; "Segoe UI" when it cannot be registered.
void initializeTypography(QApplication& application, const QString& typefaceFile);
