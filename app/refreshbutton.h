#pragma once

#include <QPushButton>

class QVariantAnimation;

// Icon button whose icon turns while a refresh runs and comes smoothly to
// rest when it ends.
class RefreshButton : public QPushButton {
public:
    explicit RefreshButton(QWidget* parent = nullptr);

    void setRefreshing(bool refreshing);
    bool isRefreshing() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* spin;
    double angle = 0.0;
    bool refreshing = false;
};
