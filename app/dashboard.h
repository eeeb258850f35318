#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <functional>

class QAbstractButton;
class QBoxLayout;
class QLabel;
class QLayout;
class QPushButton;

// Widget makers shared by the page builders and the device rows.

// A word-wrapped plain-text label whose object name is always the style name.
QLabel* label(const QString& text, QLayout* layout, const QString& style);
// The same for a label made elsewhere (a kind of label of its own).
QLabel* placeLabel(QLabel* made, const QString& text, QLayout* layout, const QString& style);

// A NavButton for the style "railButton", else a QPushButton; pointing-hand
// cursor; clicked runs the callback with the context object as context.
QPushButton* button(const QString& text, QLayout* layout, QObject* context,
                    std::function<void()> callback, const QString& style);

// Records the themed icon on the button so a theme change can redraw it.
void icon(QAbstractButton* button, const QString& name, const QColor& colour, int size);
