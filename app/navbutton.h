#pragma once

#include <QColor>
#include <QPushButton>

class QVariantAnimation;

// Rail button: when its page becomes current the icon fades from the idle to
// the active tint and makes a short gesture chosen by the icon name.
class NavButton : public QPushButton {
public:
    explicit NavButton(QWidget* parent = nullptr);

    void setTintColors(const QColor& normal, const QColor& active);
    void setActive(bool active);
    void updateIconTint();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor blendedTint() const;

    QVariantAnimation* pulse;
    QColor normalTint;
    QColor activeTint;
    double progress = 0.0;
    bool active = false;
};
