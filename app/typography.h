#pragma once

#include <QFont>
#include <QStringList>

class QApplication;

// The application font at a pixel size and weight, with the program's
// rendering options; for all custom painting.
QFont uiFont(int pixelSize, QFont::Weight weight);

// Registers the compiled-in typeface and makes it the application and tool-tip
// font; call once before any window exists.
void initializeTypography(QApplication& application);

// The same with other typeface files (one per weight); the family is that of
// the first file registered, "Segoe UI" when none can be.
void initializeTypography(QApplication& application, const QStringList& typefaceFiles);
