#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QPushButton;

// The spotlight of a target widget in overlay coordinates, 7 px wider on
// every side and clipped to the overlay; null when either is missing.
QRect tourTargetRect(const QWidget* target, const QWidget* overlay);

// Dims the whole window except a rounded spotlight around one widget and
// explains it in a bubble beside it.
class GuidedTourOverlay : public QWidget
{
public:
    explicit GuidedTourOverlay(QWidget* window);

    void setStep(QWidget* target, QString title, QString text, QString progress, QString nextText,
                 std::function<void()> next, std::function<void()> skip, QColor accent, bool light);
    void reposition();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class GuidedTourOverlayProbe;

    QRect currentSpotlight() const;
    void watchTarget();

    QPointer<QWidget> target;
    QFrame* bubble = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* descriptionLabel = nullptr;
    QLabel* progressLabel = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* skipButton = nullptr;
    QRect spotlight;
    QColor accent{QStringLiteral("#87d6c2")};
    std::function<void()> onNext;
    std::function<void()> onSkip;
    QList<QPointer<QWidget>> watchedChain;
};
