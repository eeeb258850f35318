/*
 * Fits a frame's height to its layout. Layout requests and width changes queue one fit, which
 * fixes the height on a later turn of the event loop.
 */
#include "contentcard.h"

#include <QEvent>
#include <QLayout>
#include <QResizeEvent>
#include <QTimer>

ContentCard::ContentCard(QWidget* parent)
    : QFrame(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

bool ContentCard::event(QEvent* event)
{
    const bool handled = QFrame::event(event);
    if (event->type() == QEvent::LayoutRequest)
        scheduleFit();
    return handled;
}

void ContentCard::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        scheduleFit();
}

void ContentCard::scheduleFit()
{
    if (fitPending)
        return;
    fitPending = true;
    // The flag falls only after the fit, so requests arriving while it runs queue no second one.
    QTimer::singleShot(0, this, [this] {
        fitContent();
        fitPending = false;
    });
}

void ContentCard::fitContent()
{
    QLayout* contentLayout = layout();
    if (!contentLayout || width() <= 0)
        return;
    const int height = contentLayout->hasHeightForWidth() ? contentLayout->totalHeightForWidth(width())
                                                          : contentLayout->totalSizeHint().height();
    // A height already fixed is left alone, so a fit that changes nothing causes no new layout
    // work.
    if (height >= 1 && !(minimumHeight() == height && maximumHeight() == height))
        setFixedHeight(height);
}
