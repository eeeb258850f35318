#pragma once

#include <QWidget>

// The frameless, rounded popup window of an AppearanceCombo.
class AppearancePopup : public QWidget
{
public:
    explicit AppearancePopup(QWidget* parent = nullptr);

    bool light = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};
