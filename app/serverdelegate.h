#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QStyledItemDelegate>

// Paints every row of the server tree as a rounded card from its item data:
// flags and counts on country rows, status dot and latency on server rows.
class ServerDelegate : public QStyledItemDelegate
{
public:
    explicit ServerDelegate(QObject* parent = nullptr);
    ~ServerDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    void setAppearance(bool light, const QColor& accent);
    bool lightPalette() const { return light; }
    QColor accentColour() const { return accent; }

private:
    void paintCountry(QPainter* painter, const QRectF& card, const QStyleOptionViewItem& option,
                      const QModelIndex& index) const;
    void paintServer(QPainter* painter, const QRectF& card, const QModelIndex& index) const;
    void paintName(QPainter* painter, const QRectF& card, double textStart, double reserved, const QFont& font,
                   const QString& text) const;

    QElapsedTimer pulseClock;
    bool light = false;
    QColor accent{QStringLiteral("#87d6c2")}; // kept for the theme; painting does not use it
};
