/*
 * Shows countries as top-level rows with their servers below, and animates the groups itself.
 * Clicks and keys lead to setGroupExpanded(), which records the wanted state and starts an
 * animation; each step goes through applyExpansion(), which writes the progress into the items for
 * the delegate and lays the view out again. Model signals keep an index from server id to rows,
 * rebuilt on demand when marked stale. Code that changes many rows can hold a LayoutBatch, so that
 * the layout runs once at its end.
 */
#include "serverlist.h"

#include "serverdelegate.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>

namespace {

constexpr int PulseFrameMs = 33;
constexpr int ShortestAnimationMs = 80;
constexpr double FullAnimationMs = 220.0;
constexpr double Settled = 0.001;

bool isCountryRow(const QTreeWidgetItem* row)
{
    return row && row->data(0, RowKindRole).toInt() == 1;
}

// Written only on change, so an unchanged connection touches no item.
bool markConnected(QTreeWidgetItem* row, bool connected)
{
    if (row->data(0, ConnectedRole).toBool() != connected)
        row->setData(0, ConnectedRole, connected);
    // Returns the state, not whether it was written: setConnectedServer() gathers it for the
    // country row.
    return connected;
}

} // namespace

ServerTree::ServerTree(QWidget* parent)
    : QTreeWidget(parent)
{
    setFrameShape(QFrame::NoFrame);
    setLineWidth(0);
    setAllColumnsShowFocus(false);
    // The view's own animation and double-click toggle stay off, since they would bypass
    // setGroupExpanded() and its stored progress.
    setAnimated(false);
    setExpandsOnDoubleClick(false);
    // Heights differ between country and server rows and change during an animation, so the view
    // must ask for each one.
    setUniformRowHeights(false);
    viewport()->setAutoFillBackground(false);
    setItemDelegate(new ServerDelegate(this));

    // Drives the connected dot's pulse; repaints only while it is shown.
    auto* pulse = new QTimer(this);
    pulse->setInterval(PulseFrameMs);
    connect(pulse, &QTimer::timeout, this, [this] {
        if (isVisible() && property("hasConnectedServer").toBool())
            viewport()->update();
    });
    pulse->start();

    // A reset invalidates the persistent indexes that key the animations and targets, so both are
    // dropped beforehand.
    connect(model(), &QAbstractItemModel::modelAboutToBeReset, this, [this] { cancelExpansions(); });
    const auto forgetRows = [this] { rowsByIdStale = true; };
    connect(model(), &QAbstractItemModel::modelReset, this, forgetRows);
    connect(model(), &QAbstractItemModel::rowsMoved, this, forgetRows);
    connect(model(), &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) { indexRows(parent, first, last, true); });
    // Handled before the removal, while the rows can still be reached by position; afterwards
    // their pointers would be left in the index.
    connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& parent, int first, int last) { indexRows(parent, first, last, false); });
    connect(model(), &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                // An empty role list means that anything may have changed. Other roles keep the
                // index, so the progress written on each animation frame does not force a rebuild.
                if (roles.isEmpty() || roles.contains(ServerIdRole))
                    rowsByIdStale = true;
            });
    connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* row) {
        if (isCountryRow(row))
            setGroupExpanded(row, !groupExpanded(row), true);
    });
}

ServerTree::~ServerTree()
{
    // The handlers use members that are destroyed before the base class is, so no model signal may
    // reach them from here on.
    disconnect(model(), nullptr, this, nullptr);
    cancelExpansions();
}

void ServerTree::setAppearance(bool light, QColor accent)
{
    if (auto* delegate = dynamic_cast<ServerDelegate*>(itemDelegate()))
        delegate->setAppearance(light, accent);
    viewport()->update();
}

void ServerTree::setConnectedServer(const QString& id)
{
    // The pulse timer reads this property. It follows from the id alone, whether or not a row
    // carries that id.
    setProperty("hasConnectedServer", !id.isEmpty());
    for (int top = 0; top < topLevelItemCount(); ++top) {
        QTreeWidgetItem* country = topLevelItem(top);
        if (!isCountryRow(country))
            continue;
        bool holdsConnected = false;
        for (int child = 0; child < country->childCount(); ++child) {
            QTreeWidgetItem* server = country->child(child);
            // The call stands to the right of |=, which does not short-circuit, so each row is
            // visited and an earlier connected row loses its mark. Rows that share the id are all
            // marked; a row without an id never is.
            holdsConnected |= markConnected(server, !id.isEmpty() && server->data(0, ServerIdRole).toString() == id);
        }
        markConnected(country, holdsConnected);
    }
}

bool ServerTree::groupExpanded(QTreeWidgetItem* row) const
{
    if (!row)
        return false;
    // The target comes first because a collapsing row stays expanded in the view until its
    // animation ends. A second click midway therefore reverses the movement. Targets outlive their
    // animations and go only in cancelExpansions().
    const auto target = targets.constFind(QPersistentModelIndex(indexFromItem(row)));
    return target != targets.cend() ? *target : row->isExpanded();
}

void ServerTree::setGroupExpanded(QTreeWidgetItem* row, bool expand, bool animated)
{
    if (!row)
        return;
    const QPersistentModelIndex index(indexFromItem(row));
    QVariantAnimation* running = animations.value(index);
    // A repeated request for the same end state lets the running animation finish instead of
    // restarting its easing.
    if (animated && running && running->state() == QAbstractAnimation::Running && targets.value(index) == expand)
        return;

    if (running) {
        // The old animation leaves the map before the new one takes its key, so at most one
        // animation drives a row.
        animations.remove(index);
        running->stop();
        running->deleteLater();
    }
    const QVariant stored = row->data(0, ExpansionRole);
    // Starts from the progress now shown, so a reversal does not jump: a group caught at 0.4 while
    // closing opens from 0.4.
    const double progress = stored.isValid() ? stored.toDouble() : (row->isExpanded() ? 1.0 : 0.0);
    const double target = expand ? 1.0 : 0.0;
    targets.insert(index, expand);

    if (!animated || qAbs(progress - target) < Settled) {
        // Written even when the group is already there, so that server rows added since then get
        // the progress too.
        applyExpansion(index, target);
        row->setExpanded(expand);
        return;
    }
    // The server rows need their starting progress before they are expanded; without one,
    // sizeHint() would give them full height for a moment.
    applyExpansion(index, progress);
    row->setExpanded(true); // its server rows are laid out while they move
    animateExpansion(index, progress, expand);
}

void ServerTree::animateExpansion(const QPersistentModelIndex& row, double from, bool expand)
{
    const double target = expand ? 1.0 : 0.0;
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(from);
    animation->setEndValue(target);
    // The time follows the distance left: 0.4 to 1.0 takes 132 ms. From 0.9 to 1.0 would be 22 ms
    // and is raised to 80.
    animation->setDuration(qMax(ShortestAnimationMs, qRound(qAbs(target - from) * FullAnimationMs)));
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this, row](const QVariant& value) { applyExpansion(row, value.toDouble()); });
    connect(animation, &QVariantAnimation::finished, this, [this, row, animation, expand, target] {
        // The row may have been removed meanwhile; its index is then invalid and only the
        // animation is cleaned up. A closing group is collapsed here, once its rows have no height
        // left.
        if (QTreeWidgetItem* item = itemFromIndex(row)) {
            applyExpansion(row, target);
            item->setExpanded(expand);
        }
        forgetAnimation(animation);
    });
    animations.insert(row, animation);
    animation->start();
}

// By value, not by key: the key of a removed row no longer finds its entry.
void ServerTree::forgetAnimation(QVariantAnimation* animation)
{
    animations.removeIf([animation](const auto& entry) { return entry.value() == animation; });
    // Deleted later because this runs inside the animation's own finished signal.
    animation->deleteLater();
}

void ServerTree::applyExpansion(const QPersistentModelIndex& row, double progress)
{
    if (!row.isValid())
        return;
    QTreeWidgetItem* item = itemFromIndex(row);
    if (!item)
        return;
    item->setData(0, ExpansionRole, progress);
    // The children carry a copy of the progress, since the delegate reads a server row's height
    // and opacity from that row alone.
    for (int child = 0; child < item->childCount(); ++child)
        item->child(child)->setData(0, ExpansionRole, progress);
    // Inside a batch only the data is written; the outermost LayoutBatch does the layout when it
    // ends.
    if (layoutBatches > 0)
        return;
    // The heights have changed, so the layout is redone at once, and the scroll position is put
    // back in case that moved it.
    const int scroll = verticalScrollBar()->value();
    doItemsLayout();
    verticalScrollBar()->setValue(scroll);
    viewport()->update();
}

void ServerTree::cancelExpansions()
{
    for (QVariantAnimation* animation : std::as_const(animations)) {
        animation->stop();
        animation->deleteLater();
    }
    animations.clear();
    targets.clear();
}

QList<QTreeWidgetItem*> ServerTree::serverRows(const QString& id) const
{
    // A rebuild lists rows in tree order; rows that join later are appended, whatever their
    // position. An unknown id gives an empty list.
    if (rowsByIdStale) {
        rowsById.clear();
        for (int top = 0; top < topLevelItemCount(); ++top) {
            QTreeWidgetItem* country = topLevelItem(top);
            for (int child = 0; child < country->childCount(); ++child) {
                QTreeWidgetItem* row = country->child(child);
                rowsById[row->data(0, ServerIdRole).toString()].append(row);
            }
        }
        rowsByIdStale = false;
    }
    return rowsById.value(id);
}

// Rows that join or leave the tree join or leave the index; a country row
// brings or takes its server rows.
void ServerTree::indexRows(const QModelIndex& parent, int first, int last, bool joining)
{
    // A stale index is rebuilt from the tree at the next look-up, so single changes need no
    // tracking until then.
    if (rowsByIdStale)
        return;
    // An invalid parent means that top-level rows are joining or leaving.
    QTreeWidgetItem* parentRow = parent.isValid() ? itemFromIndex(parent) : nullptr;
    const auto index = [this, joining](QTreeWidgetItem* row) {
        const QString id = row->data(0, ServerIdRole).toString();
        if (joining)
            rowsById[id].append(row);
        else if (auto rows = rowsById.find(id); rows != rowsById.end() && rows->removeOne(row) && rows->isEmpty())
            rowsById.erase(rows);
    };
    for (int position = first; position <= last; ++position) {
        QTreeWidgetItem* row = parentRow ? parentRow->child(position) : topLevelItem(position);
        if (!row)
            continue;
        if (parentRow) {
            index(row);
            continue;
        }
        for (int child = 0; child < row->childCount(); ++child)
            index(row->child(child));
    }
}

// A pending layout also makes the view skip its per-row work on each change.
ServerTree::LayoutBatch::LayoutBatch(ServerTree* tree)
    : tree(tree)
{
    // Batches may nest: the first takes the count from 0 to 1 and goes on, a second sees 1 and
    // returns. A null tree makes the batch do nothing.
    if (!tree || tree->layoutBatches++ > 0)
        return;
    scroll = tree->verticalScrollBar()->value();
    tree->scheduleDelayedItemsLayout();
}

ServerTree::LayoutBatch::~LayoutBatch()
{
    // Mirrors the constructor: with two batches the inner end leaves 1 and returns, the outer
    // reaches 0 and lays out. The scroll value is restored after the layout, when the scroll bar's
    // range fits the new heights.
    if (!tree || --tree->layoutBatches > 0)
        return;
    tree->executeDelayedItemsLayout();
    tree->verticalScrollBar()->setValue(scroll);
    tree->viewport()->update();
}

void ServerTree::keyPressEvent(QKeyEvent* event)
{
    QTreeWidgetItem* row = currentItem();
    // Country rows take these keys themselves, so that the stored target and progress stay in step
    // with the view; the base class would expand or collapse the row directly. Other keys and
    // server rows keep the standard handling.
    if (isCountryRow(row)) {
        switch (event->key()) {
        case Qt::Key_Right:
            setGroupExpanded(row, true, true);
            event->accept();
            return;
        case Qt::Key_Left:
            setGroupExpanded(row, false, true);
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Space:
            setGroupExpanded(row, !groupExpanded(row), true);
            event->accept();
            return;
        default:
            break;
        }
    }
    QTreeWidget::keyPressEvent(event);
}

void ServerTree::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem row = option;
    row.state &= ~QStyle::State_HasFocus;
    // paintCountry() reads this state for a row without a stored progress.
    if (isExpanded(index))
        row.state |= QStyle::State_Open;
    // The delegate is called directly with the whole row's rectangle, so the base class adds no
    // indentation, selection or branches.
    itemDelegateForIndex(index)->paint(painter, row, index);
}

// Empty so that no branch lines or arrows appear; paintCountry() draws the chevron instead.
void ServerTree::drawBranches(QPainter*, const QRect&, const QModelIndex&) const
{
}
