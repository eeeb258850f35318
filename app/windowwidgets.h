#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <functional>

class QLabel;
class QLayout;
class QPushButton;

// Widget makers of the window's dialogs and the colour mixer of the theme.

// A word-wrapped plain-text label; the object name only when a style is given.
QLabel* textLabel(const QString& text, QLayout* layout, const QString& style = QString());

// A plain push button; the object name only when a style is given.
QPushButton* action(const QString& text, QLayout* layout, QObject* context, std::function<void()> callback,
                    const QString& style = QString());

// percent of the first colour and the rest of the second, channel by channel.
QColor blendColor(const QColor& first, const QColor& second, int percent);
