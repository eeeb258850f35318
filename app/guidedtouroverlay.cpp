/*
 * Lays a dimming child widget over the window, with a hole around the target and a bubble that
 * explains it. Each setStep call swaps the target, texts, colours and actions, then places the
 * bubble and shows the overlay. An event filter on the window keeps the overlay at its size, and
 * filters on the target and its ancestors move bubble and hole along with them. The spotlight is
 * worked out from the live target each time, so placing and painting agree.
 */
#include "guidedtouroverlay.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int bubbleWidth = 390;
constexpr int narrowestBubble = 280;
constexpr int edgeGap = 18;
constexpr int spotlightGrowth = 7;
constexpr qreal spotlightRadius = 12;

// The places are %1 background, %2 accent, %3 title, %4 muted text and %5 the text on the accent
// button; the arguments in bubbleStyleSheet must keep this order.
const QString bubbleStyle = QStringLiteral(
    "QFrame#tourBubble { background:%1; border:0; border-radius:14px; } "
    "QLabel#tourTitle { color:%3; font-size:19px; font-weight:600; } "
    "QLabel#tourDescription { color:%4; font-size:14px; } "
    "QLabel#tourProgress { color:%4; font-size:12px; } "
    "QPushButton#tourSkip { background:transparent; border:0; color:%4; padding:9px 10px; } "
    "QPushButton#tourSkip:hover { color:%3; } "
    "QPushButton#tourNext { background:%2; border:0; border-radius:8px; color:%5; font-weight:600; "
    "padding:9px 16px; }");

QString bubbleStyleSheet(const QColor& accent, bool light)
{
    const QColor background(light ? QStringLiteral("#ffffff") : QStringLiteral("#202b32"));
    const QColor title(light ? QStringLiteral("#263239") : QStringLiteral("#edf0f8"));
    const QColor muted(light ? QStringLiteral("#65747a") : QStringLiteral("#a2b0b4"));
    // The button text is a darker shade of the accent: a factor of 240 divides the brightness by
    // 2.4, so 214 becomes about 89, and 300 makes it about 71.
    const QColor nextText = accent.darker(light ? 240 : 300);
    return bubbleStyle.arg(background.name(), accent.name(), title.name(), muted.name(), nextText.name());
}

QLabel* bubbleLabel(const QString& name, QWidget* parent)
{
    auto* made = new QLabel(parent);
    made->setObjectName(name);
    made->setTextFormat(Qt::PlainText);
    return made;
}

// Copied before the call: the action may install the next step's actions.
void run(std::function<void()> action)
{
    if (action)
        action();
}

} // namespace

QRect tourTargetRect(const QWidget* target, const QWidget* overlay)
{
    if (!target || !overlay)
        return QRect();
    // Going through global coordinates works however deeply the target is nested.
    const QPoint topLeft = overlay->mapFromGlobal(target->mapToGlobal(QPoint(0, 0)));
    const int grow = spotlightGrowth;
    // A target of 164 by 44 at (100, 50) gives a spotlight of 178 by 58 at (93, 43), unless the
    // overlay's edge cuts it.
    return QRect(topLeft, target->size()).adjusted(-grow, -grow, grow, grow).intersected(overlay->rect());
}

GuidedTourOverlay::GuidedTourOverlay(QWidget* window)
    : QWidget(window)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    if (window) {
        setGeometry(window->rect());
        window->installEventFilter(this);
    }

    bubble = new QFrame(this);
    bubble->setObjectName(QStringLiteral("tourBubble"));
    bubble->setFixedWidth(bubbleWidth);
    auto* layout = new QVBoxLayout(bubble);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    titleLabel = bubbleLabel(QStringLiteral("tourTitle"), bubble);
    layout->addWidget(titleLabel);
    descriptionLabel = bubbleLabel(QStringLiteral("tourDescription"), bubble);
    descriptionLabel->setWordWrap(true);
    layout->addWidget(descriptionLabel);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    progressLabel = bubbleLabel(QStringLiteral("tourProgress"), bubble);
    actions->addWidget(progressLabel, 1);
    skipButton = new QPushButton(QStringLiteral("Skip tour"), bubble);
    skipButton->setObjectName(QStringLiteral("tourSkip"));
    actions->addWidget(skipButton);
    nextButton = new QPushButton(bubble);
    nextButton->setObjectName(QStringLiteral("tourNext"));
    nextButton->setDefault(true);
    actions->addWidget(nextButton);
    layout->addLayout(actions);

    // The actions are read at the click, not at connection, so one connection serves every step
    // that setStep installs.
    connect(nextButton, &QPushButton::clicked, this, [this] { run(onNext); });
    connect(skipButton, &QPushButton::clicked, this, [this] { run(onSkip); });
}

void GuidedTourOverlay::setStep(QWidget* target, QString title, QString text, QString progress, QString nextText,
                                std::function<void()> next, std::function<void()> skip, QColor accent, bool light)
{
    this->target = target;
    // The new target must be stored first, since the watched chain is built from it.
    watchTarget();
    this->accent = accent;
    titleLabel->setText(title);
    descriptionLabel->setText(text);
    progressLabel->setText(progress);
    nextButton->setText(nextText);
    onNext = std::move(next);
    onSkip = std::move(skip);
    bubble->setStyleSheet(bubbleStyleSheet(accent, light));
    // The bubble is measured here, so texts and style sheet, which sets the font sizes, must
    // already be in place.
    reposition();
    update();
    show();
    raise();
}

QRect GuidedTourOverlay::currentSpotlight() const
{
    // A hidden or destroyed target gives a null rectangle: the bubble is then centred and the
    // window dimmed without a hole.
    return target && target->isVisible() ? tourTargetRect(target, this) : QRect();
}

void GuidedTourOverlay::reposition()
{
    const int W = width();
    const int H = height();
    // A window 800 wide gives the full 390, one 360 wide gives 324, and one 300 wide gives 280,
    // the least.
    const int b = qMin(bubbleWidth, qMax(narrowestBubble, W - 2 * edgeGap));
    bubble->setFixedWidth(b);
    // Applies the style sheet's fonts before the text is measured with them.
    bubble->ensurePolished();
    const int oneLine = descriptionLabel->fontMetrics().height();
    // The 40 is the layout's left and right margins of 20 each; an empty text still keeps one
    // line.
    descriptionLabel->setFixedHeight(qMax(descriptionLabel->heightForWidth(b - 40), oneLine));
    // Drops the cached size hint, which would otherwise still hold the height of the previous text
    // or width.
    bubble->layout()->invalidate();
    bubble->layout()->activate();
    const int h = bubble->layout()->sizeHint().height();
    bubble->setFixedHeight(h);

    const QRect S = currentSpotlight();
    // Below the spotlight is tried first, then above. With H 600, h 150 and a spotlight from 400
    // to 450, y is 468; its end at 618 passes the limit of 583, so y becomes 400 - 150 - 18 = 232.
    int y = S.isNull() ? (H - h) / 2 : S.bottom() + edgeGap;
    if (y + h >= H - (edgeGap - 1))
        y = S.top() - h - edgeGap;
    // The near edge is applied last and wins, so in a window too small for the bubble its top
    // stays in view.
    y = qMax(edgeGap, qMin(H - h - edgeGap, y));
    int x = S.isNull() ? (W - b) / 2 : S.center().x() - b / 2;
    x = qMax(edgeGap, qMin(W - b - edgeGap, x));
    bubble->move(x, y);
}

void GuidedTourOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    spotlight = currentSpotlight();

    QPainterPath dim;
    dim.addRect(rect());
    QPainterPath hole;
    // The hole is cut out of the dimming path, so the target shows through unchanged; painting
    // over it could not bring it back.
    if (!spotlight.isEmpty()) {
        hole.addRoundedRect(spotlight, spotlightRadius, spotlightRadius);
        dim = dim.subtracted(hole);
    }
    painter.fillPath(dim, QColor(0, 0, 0, 155));

    if (spotlight.isEmpty())
        return;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(accent, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawPath(hole);
}

// The overlay swallows every click in the window: it must cover the window
// as it is now, with the bubble and the spotlight where the target now lies.
// Layouts move the target, or a card holding it, after the window's resize,
// some a turn later: every widget between target and window is watched.
bool GuidedTourOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Resize && event->type() != QEvent::Move)
        return QWidget::eventFilter(watched, event);
    if (watched == parentWidget()) {
        // Only the window's size matters, as the overlay is its child and moves with it. The new
        // geometry leads to resizeEvent, which places the bubble again.
        if (event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
    } else if (std::any_of(watchedChain.cbegin(), watchedChain.cend(),
                           [watched](const QPointer<QWidget>& widget) { return widget == watched; })) {
        reposition();
        update();
    }
    // Events are only observed and passed on, so the watched widgets still handle their own resize
    // and move.
    return QWidget::eventFilter(watched, event);
}

void GuidedTourOverlay::watchTarget()
{
    // Filters of the last step are removed first, or its widgets would go on sending events here.
    // Entries may be null, since a widget can be destroyed between steps.
    for (const QPointer<QWidget>& widget : std::as_const(watchedChain)) {
        if (widget)
            widget->removeEventFilter(this);
    }
    watchedChain.clear();
    // The walk stops below the window, which keeps its own filter from the constructor; removing
    // that one would leave the overlay at an old size.
    for (QWidget* widget = target; widget && widget != parentWidget(); widget = widget->parentWidget()) {
        widget->installEventFilter(this);
        watchedChain.append(widget);
    }
}

void GuidedTourOverlay::resizeEvent(QResizeEvent*)
{
    reposition();
}
