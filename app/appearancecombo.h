#pragma once

#include <QComboBox>
#include <QModelIndex>

// A combo box with its own animated popup.
class AppearanceCombo : public QComboBox
{
public:
    explicit AppearanceCombo(QWidget* parent = nullptr);

    void showPopup() override;
    void hidePopup() override;
    void choose(const QModelIndex& index);
};
