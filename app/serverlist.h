#pragma once

#include <QColor>
#include <QHash>
#include <QPersistentModelIndex>
#include <QString>
#include <QTreeWidget>

class QVariantAnimation;

enum ServerTreeRole {
    ServerIdRole = Qt::UserRole,     // 256
    RowKindRole,                     // 257: 1 country row, 2 server row
    CountryCodeRole,                 // 258
    ServerCountRole,                 // 259
    ExpansionRole,                   // 260
    ConnectedRole,                   // 261
    LatencyRole,                     // 262: -1 failed, -2 not measured
    EndpointRole,                    // 263
};

// The servers grouped by country, with animated expansion. Every row is drawn
// by its delegate; the tree paints no branches, selection or focus itself.
class ServerTree : public QTreeWidget
{
public:
    explicit ServerTree(QWidget* parent = nullptr);
    ~ServerTree() override;

    void setAppearance(bool light, QColor accent);
    void setConnectedServer(const QString& id);
    bool groupExpanded(QTreeWidgetItem* row) const;
    void setGroupExpanded(QTreeWidgetItem* row, bool expand, bool animated);
    void applyExpansion(const QPersistentModelIndex& row, double progress);
    void cancelExpansions();

    // The server rows of one server id, through an index the tree keeps up
    // to date as rows join and leave.
    QList<QTreeWidgetItem*> serverRows(const QString& id) const;

    // Expansions and row changes made while a batch lives are laid out once,
    // when the last batch ends, however many rows they touch.
    class LayoutBatch
    {
    public:
        explicit LayoutBatch(ServerTree* tree);
        ~LayoutBatch();
        LayoutBatch(const LayoutBatch&) = delete;
        LayoutBatch& operator=(const LayoutBatch&) = delete;

    private:
        ServerTree* tree;
        int scroll = 0;
    };

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;

private:
    void animateExpansion(const QPersistentModelIndex& row, double from, bool expand);
    void forgetAnimation(QVariantAnimation* animation);
    void indexRows(const QModelIndex& parent, int first, int last, bool joining);

    QHash<QPersistentModelIndex, QVariantAnimation*> animations;
    QHash<QPersistentModelIndex, bool> targets;

    int layoutBatches = 0;
    mutable QHash<QString, QList<QTreeWidgetItem*>> rowsById;
    mutable bool rowsByIdStale = true;
};
