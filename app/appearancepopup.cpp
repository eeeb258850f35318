/*
 * A Qt::Popup window, closed by a click outside it, that paints its own rounded panel in the
 * colour picked by light.
 */
#include "appearancepopup.h"

#include <QPainter>

AppearancePopup::AppearancePopup(QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
{
    // Leaves the corners outside the rounded panel see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("appearancePopup"));
    // The list and its items are transparent too, so that the panel painted below them shows.
    setStyleSheet(QStringLiteral("QWidget#appearancePopup { background:transparent; border:0; } "
                                 "QListView { background:transparent; border:0; outline:0; padding:0; } "
                                 "QListView::item { border:0; padding:0; }"));
}

void AppearancePopup::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(light ? QStringLiteral("#ffffff") : QStringLiteral("#252f37")));
    painter.drawRoundedRect(rect(), 12, 12);
}
