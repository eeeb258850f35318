#pragma once

#include <QStyle>
#include <QStyleOptionButton>

class QPainter;
class QPushButton;

// Draws the button panel (as the style sheet wants it) without its icon and
// without the given states, so that the caller can paint the icon itself.
void drawButtonPanel(QPushButton& button, QPainter& painter, QStyleOptionButton option,
                     QStyle::State removedStates);

// Draws the button's icon at its icon size centred on the painter's origin,
// with the disabled look when the button is disabled.
void drawButtonIconAtOrigin(const QPushButton& button, QPainter& painter);
