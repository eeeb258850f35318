/*
 * Turns the item roles of one tree row into a painted card. sizeHint() sets the row's height and
 * paint() draws the card, then hands over to the country or server part; both work from the same
 * ExpansionRole progress, so a server row shrinks and fades together. The delegate keeps no state
 * per row: the theme and the pulse clock are shared by all rows.
 */
#include "serverdelegate.h"

#include "flagicons.h"
#include "serverlist.h"
#include "typography.h"
#include "uiicons.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {

constexpr int CountryRowHeight = 62;
constexpr int ServerRowHeight = 46;
constexpr int RowWidth = 260;
constexpr double PulsePeriodMs = 2200.0;

QColor themed(bool light, const char* lightColour, const char* darkColour)
{
    return QColor(QLatin1String(light ? lightColour : darkColour));
}

void drawIcon(QPainter* painter, const QIcon& icon, const QRectF& box)
{
    // The pixmap is asked for at the screen's pixel ratio, so that icons stay sharp on scaled
    // displays; without a device the ratio is 1. The null source rectangle stands for the whole
    // pixmap.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(box, icon.pixmap(box.size().toSize(), ratio), QRectF());
}

QString latencyText(const QModelIndex& index)
{
    const QVariant stored = index.data(LatencyRole);
    // A row without a stored latency becomes -2 and ends at the ellipsis, apart from -1, which
    // gives the dash. A stored 0 is a real value and reads "0 ms".
    const int latency = stored.isValid() ? stored.toInt() : -2;
    if (latency >= 0)
        return QStringLiteral("%1 ms").arg(latency);
    if (latency == -1)
        return QStringLiteral("\u2014");
    return QStringLiteral("\u2026");
}

} // namespace

ServerDelegate::ServerDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
    // The clock must run before the first connected row is painted, because elapsed() is undefined
    // on a timer that was not started.
    pulseClock.start();
}

ServerDelegate::~ServerDelegate() = default;

// Only stores the theme; the repaint is up to the caller, as in ServerTree::setAppearance().
void ServerDelegate::setAppearance(bool light, const QColor& accent)
{
    this->light = light;
    this->accent = accent;
}

QSize ServerDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    if (index.data(RowKindRole).toInt() == 1)
        return QSize(RowWidth, CountryRowHeight);
    // Without a stored progress a server row has its full height. At 0.5 it is 23 high, at 0 it
    // takes no room.
    const QVariant expansion = index.data(ExpansionRole);
    const double progress = expansion.isValid() ? expansion.toDouble() : 1.0;
    return QSize(RowWidth, qRound(ServerRowHeight * progress));
}

void ServerDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    // During an animation the server card is larger than its row, so without this clip it would
    // paint over its neighbours.
    painter->setClipRect(option.rect);

    const bool country = index.data(RowKindRole).toInt() == 1;
    const QVariant expansion = index.data(ExpansionRole);
    QRectF row(option.rect);
    if (!country) {
        if (expansion.isValid())
            painter->setOpacity(expansion.toDouble());
        // A row shorter than its card during an animation shows the card's middle.
        row.setHeight(ServerRowHeight);
        row.moveCenter(QRectF(option.rect).center());
    }
    // The gap between cards is part of the row: a 260 by 62 country row holds a 252 by 56 card.
    const QRectF card = row.adjusted(4, 3, -4, -3);

    painter->setBrush(light ? QColor(231, 238, 236, 168) : QColor(32, 45, 52, 168));
    painter->setPen(QPen(light ? QColor(25, 46, 51, 20) : QColor(237, 245, 243, 20), 1));
    // The half pixel inset puts the one pixel outline on whole pixels.
    painter->drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);

    if (country)
        paintCountry(painter, card, option, index);
    else
        paintServer(painter, card, index);
    painter->restore();
}

void ServerDelegate::paintCountry(QPainter* painter, const QRectF& card, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    const QIcon flag = FlagIcons::forCode(index.data(CountryCodeRole).toString().toLower());
    if (flag.isNull()) {
        const QRectF box(card.left() + 21, card.center().y() - 10, 20, 20);
        drawIcon(painter, uiIcon(QStringLiteral("globe"), themed(light, "#65747a", "#9daab4"), 20), box);
    } else {
        // The flag and the globe share the centre line at 31 from the card's left edge: 17 + 28 /
        // 2 here, 21 + 20 / 2 above.
        const QRectF box(card.left() + 17, card.center().y() - 10.5, 28, 21);
        painter->save();
        QPainterPath rounded;
        rounded.addRoundedRect(box, 2, 2);
        // Intersecting keeps the row's own clip in force; the inner save and restore end the
        // rounded clip before the name is drawn.
        painter->setClipPath(rounded, Qt::IntersectClip);
        drawIcon(painter, flag, box);
        painter->restore();
    }

    paintName(painter, card, card.left() + 60, 42, uiFont(14, QFont::Medium), index.data(Qt::DisplayRole).toString());

    const QColor muted = themed(light, "#748187", "#91a3a7");
    painter->setFont(uiFont(12, QFont::Normal));
    painter->setPen(muted);
    painter->drawText(card.adjusted(0, 0, -36, 0), Qt::AlignRight | Qt::AlignVCenter,
                      index.data(ServerCountRole).toString());

    const QVariant expansion = index.data(ExpansionRole);
    // A row that has never been animated has no progress; the open state set by
    // ServerTree::drawRow() then decides.
    const double progress = expansion.isValid() ? expansion.toDouble()
                                                : (option.state & QStyle::State_Open ? 1.0 : 0.0);
    painter->save();
    // The origin moves to the chevron's centre first, so that it turns in place: it points right
    // at 0 and down at 1.
    painter->translate(card.right() - 18, card.center().y());
    painter->rotate(90 * progress);
    drawIcon(painter, uiIcon(QStringLiteral("chevron-right"), muted, 16), QRectF(-8, -8, 16, 16));
    painter->restore();
}

void ServerDelegate::paintServer(QPainter* painter, const QRectF& card, const QModelIndex& index) const
{
    painter->setPen(Qt::NoPen);
    const QPointF dot(card.left() + 29, card.center().y() + 1);
    if (index.data(ConnectedRole).toBool()) {
        // g swings smoothly from 0 to 1 and back in each period: 0 at the start, 1 at 1100 ms, 0
        // again at 2200 ms. It comes from the clock, not from a count of frames, so late repaints
        // do not slow the pulse. The halo's alpha runs from 24 to 48 and its radius from 5 to 7.
        const double g = 0.5 - 0.5 * std::cos(2 * M_PI * double(pulseClock.elapsed()) / PulsePeriodMs);
        painter->setBrush(QColor(57, 201, 133, qRound(24 * g + 24)));
        painter->drawEllipse(dot, 5 + 2 * g, 5 + 2 * g);
        painter->setBrush(QColor(QStringLiteral("#39c985")));
        painter->drawEllipse(dot, 3 + 0.5 * g, 3 + 0.5 * g);
    } else {
        painter->setBrush(themed(light, "#7f8c91", "#829699"));
        painter->drawEllipse(dot, 3, 3);
    }

    paintName(painter, card, card.left() + 45, 65, uiFont(13, QFont::Normal), index.data(Qt::DisplayRole).toString());

    painter->setFont(uiFont(11, QFont::Normal));
    painter->setPen(themed(light, "#65747a", "#a4b2ba"));
    // The latency box starts 64 before the card's right edge, just inside the 65 that the name
    // leaves free; change both together.
    painter->drawText(card.adjusted(card.width() - 64, 0, -10, 0), Qt::AlignRight | Qt::AlignVCenter,
                      latencyText(index));
}

void ServerDelegate::paintName(QPainter* painter, const QRectF& card, double textStart, double reserved,
                               const QFont& font, const QString& text) const
{
    // On a 252 wide card a server name gets 252 - 45 - 65 = 142. A very narrow view would make
    // this negative, hence the floor of 0.
    const double width = qMax(0.0, card.right() - textStart - reserved);
    painter->setFont(font);
    painter->setPen(themed(light, "#35434a", "#c5ced3"));
    const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
    painter->drawText(QRectF(textStart, card.top(), width, card.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
}
