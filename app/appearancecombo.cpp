#include "appearancecombo.h"

AppearanceCombo::AppearanceCombo(QWidget* parent)
    : QComboBox(parent)
{
}

void AppearanceCombo::showPopup() { QComboBox::showPopup(); }
void AppearanceCombo::hidePopup() { QComboBox::hidePopup(); }
void AppearanceCombo::choose(const QModelIndex& index)
{
    if (index.isValid())
        setCurrentIndex(index.row());
    hidePopup();
}
