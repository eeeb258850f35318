#pragma once

#include <QPixmap>
#include <QPointF>
#include <QWidget>

class QVariantAnimation;

// A picture of the window's old look laid over the whole window and erased
// by a growing soft-edged circle; deletes itself when done.
class ThemeRevealCover : public QWidget
{
public:
    ThemeRevealCover(QWidget* parent, const QPixmap& picture, const QPointF& origin);
    ~ThemeRevealCover() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    double finalRadius() const;

    QPixmap picture;
    QPointF origin;
    double radius;
    QVariantAnimation* animation;
};
