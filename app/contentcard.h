#pragma once

#include <QFrame>

// Frame whose height always equals what its layout needs for its width.
class ContentCard : public QFrame {
public:
    explicit ContentCard(QWidget* parent = nullptr);

    // Queues one fit for the next pass of the event loop.
    void scheduleFit();
    void fitContent();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool fitPending = false;
};
