/*
 * Opens a list in a window of its own in place of the stock combo popup. showPopup takes over
 * theme and model, works out where the open popup belongs and starts the reveal animation, whose
 * steps reach the window through growTo. Clicks and keys in the list end in choose or hidePopup.
 * The steps read targetGeometry and opensUpward, so both must be set before the animation starts.
 */
#include "appearancecombo.h"

#include "appearancechoicedelegate.h"
#include "appearancepopup.h"
#include "themestyle.h"

#include <QKeyEvent>
#include <QListView>
#include <QScreen>
#include <QVBoxLayout>

namespace {

constexpr int popupPadding = 6;     // around the list, and between combo and popup
// The padding above and below with no row between: 12.
constexpr int closedHeight = 2 * popupPadding;
// Must equal the height that AppearanceChoiceDelegate::sizeHint gives, or the last row is cut or
// leaves a gap.
constexpr int rowHeight = 40;
constexpr int visibleRows = 6;
constexpr int revealMilliseconds = 180;

}  // namespace

AppearanceCombo::AppearanceCombo(QWidget* parent)
    : QComboBox(parent)
    , popup(new AppearancePopup(this))
{
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(popupPadding, popupPadding, popupPadding, popupPadding);
    layout->setSpacing(0);
    // Otherwise the layout would force its own minimum size on the popup, which has to start at
    // closedHeight.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    popup->setMinimumSize(0, 0);
    // The popup is watched for hiding, the list further down for keys; both arrive in eventFilter.
    popup->installEventFilter(this);

    list = new QListView(popup);
    list->setObjectName(QStringLiteral("appearanceOptions"));
    list->setFrameShape(QFrame::NoFrame);
    list->setMouseTracking(true);
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->viewport()->setAutoFillBackground(false);
    delegate = new AppearanceChoiceDelegate(list);
    list->setItemDelegate(delegate);
    list->installEventFilter(this);
    layout->addWidget(list);

    reveal.setDuration(revealMilliseconds);
    reveal.setEasingCurve(QEasingCurve::OutCubic);
    connect(&reveal, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { growTo(value.toDouble()); });
    // Only now does the list have its final height, so only now can it tell whether the current
    // row is in view.
    connect(&reveal, &QAbstractAnimation::finished, this, [this] {
        popup->setGeometry(targetGeometry);
        list->scrollTo(list->currentIndex(), QAbstractItemView::EnsureVisible);
    });

    connect(list, &QAbstractItemView::clicked, this, &AppearanceCombo::choose);
    connect(list, &QAbstractItemView::activated, this, &AppearanceCombo::choose);
}

void AppearanceCombo::growTo(double progress)
{
    QRect geometry = targetGeometry;
    // Three rows make a target of 3 * 40 + 12 = 132; at progress 0.5 the height is (132 - 12) *
    // 0.5 + 12 = 72. Opening upward, the bottom edge is then moved back to its place, so the popup
    // grows towards the top.
    geometry.setHeight(qRound((targetGeometry.height() - closedHeight) * progress + closedHeight));
    if (opensUpward)
        geometry.moveBottom(targetGeometry.bottom());
    popup->setGeometry(geometry);
}

QRect AppearanceCombo::startGeometry() const
{
    QRect geometry = targetGeometry;
    geometry.setHeight(closedHeight);
    if (opensUpward)
        geometry.moveBottom(targetGeometry.bottom());
    return geometry;
}

void AppearanceCombo::showPopup()
{
    if (count() == 0)
        return;
    reveal.stop();
    const bool light = storedThemeIsLight();
    popup->light = light;
    delegate->light = light;
    delegate->accent = storedAccent();

    // A new model gives the view a new selection model, so it is set only when it differs. Root
    // and current index belong to the model and must follow it.
    if (list->model() != model())
        list->setModel(model());
    list->setRootIndex(rootModelIndex());
    list->setModelColumn(modelColumn());
    list->setCurrentIndex(model()->index(currentIndex(), modelColumn(), rootModelIndex()));

    const QRect area = screen()->availableGeometry();
    const int rows = qMin(visibleRows, count());
    // Ten entries show six rows: 6 * 40 + 12 = 252. The rest is scrolled.
    const QSize size(qMin(width(), area.width()), rows * rowHeight + closedHeight);
    QPoint position = mapToGlobal(QPoint(0, height() + popupPadding));
    // With the screen ending at 1079, a popup of 252 starting at 900 would reach 1152, so it goes
    // above the combo, with the same gap of 6.
    opensUpward = position.y() + size.height() > area.bottom();
    if (opensUpward)
        position.setY(mapToGlobal(QPoint(0, 0)).y() - size.height() - popupPadding);
    // QRect::right() is the last pixel inside, hence the + 1. If the popup fits neither below nor
    // above, the top of the screen wins.
    position.setX(qBound(area.left(), position.x(), area.right() - size.width() + 1));
    position.setY(qMax(position.y(), area.top()));

    // While the popup grows, the list is shorter than its rows and would flash a scroll bar even
    // when all of them fit in the end.
    list->setVerticalScrollBarPolicy(count() <= visibleRows ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);

    targetGeometry = QRect(position, size);
    // Shrunk before it is shown, so that it does not appear at full size for a moment.
    popup->setGeometry(startGeometry());
    popup->show();
    list->setFocus(Qt::PopupFocusReason);
    reveal.setStartValue(0.0);
    reveal.setEndValue(1.0);
    reveal.start();
}

void AppearanceCombo::hidePopup()
{
    reveal.stop();
    popup->hide();
    QComboBox::hidePopup();
}

void AppearanceCombo::choose(const QModelIndex& index)
{
    // A disabled row (a protocol this program cannot run) is never chosen.
    if (!index.isValid() || !index.flags().testFlag(Qt::ItemIsEnabled))
        return;
    setCurrentIndex(index.row());
    hidePopup();
    setFocus(Qt::PopupFocusReason);
}

bool AppearanceCombo::eventFilter(QObject* watched, QEvent* event)
{
    // A click outside closes the popup window without passing through hidePopup, so the animation
    // is stopped here as well.
    if (watched == popup && event->type() == QEvent::Hide)
        reveal.stop();
    if (watched == list && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Escape:
            hidePopup();
            setFocus(Qt::PopupFocusReason);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // On a disabled row choose does nothing, so the popup stays open; the key is used up
            // all the same.
            choose(list->currentIndex());
            return true;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
