#pragma once

#include <QComboBox>
#include <QModelIndex>
#include <QRect>
#include <QVariantAnimation>

class AppearanceChoiceDelegate;
class AppearancePopup;
class QListView;

// A combo box that never shows Qt's own list: it opens a rounded popup of
// its own that grows out of the combo, with rows drawn in the current theme
// and accent.
class AppearanceCombo : public QComboBox
{
public:
    explicit AppearanceCombo(QWidget* parent = nullptr);

    void showPopup() override;
    void hidePopup() override;
    void choose(const QModelIndex& index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void growTo(double progress);
    QRect startGeometry() const;

    AppearancePopup* popup;
    QListView* list;
    AppearanceChoiceDelegate* delegate;
    QVariantAnimation reveal{this}; // a child, so tests can find it
    QRect targetGeometry;
    bool opensUpward = false;
};
