/*
 * Checks how a ContentCard fits its own height to its layout. A card starts at a height that is
 * wrong for its text; the tests then change text or width, let the event loop run, and expect the
 * minimum and maximum height to meet at what the layout needs. The last three tests call
 * fitContent directly on cards that cannot be fitted and expect the height to stay.
 */
#include "contentcard.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QtTest>

namespace {

struct Card {
    ContentCard card;
    // Created without a parent; adding it to the layout makes the card its owner.
    QLabel* text = new QLabel(QStringLiteral("Frankfurt"));

    Card()
    {
        auto* layout = new QVBoxLayout(&card);
        layout->setContentsMargins(16, 14, 16, 14);
        text->setWordWrap(true);
        layout->addWidget(text);
        // Height 10 is less than the two 14 px margins alone, so the first fit has to change it.
        card.resize(240, 10);
    }

    int neededHeight() { return card.layout()->totalHeightForWidth(card.width()); }
};

// Looks at the limits and not at height(), since equal limits are what shows that a fit took
// place.
bool isFixedAt(const QWidget& widget, int height)
{
    return widget.minimumHeight() == height && widget.maximumHeight() == height;
}

}  // namespace

class ContentCardTest : public QObject {
    Q_OBJECT

private slots:
    void expandsSidewaysAndKeepsItsHeight()
    {
        ContentCard card;
        QCOMPARE(card.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(card.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }

    void refitsOnePassAfterItsTextGrows()
    {
        Card card;
        card.card.show();
        QTRY_VERIFY(isFixedAt(card.card, card.neededHeight()));
        const int oneLine = card.card.height();

        card.text->setText(QStringLiteral("A long place name that wraps over several lines of this narrow card"));
        QCOMPARE(card.card.height(), oneLine);  // not before the event loop runs
        QTRY_VERIFY_WITH_TIMEOUT(card.card.height() > oneLine, 1000);
        QVERIFY(isFixedAt(card.card, card.neededHeight()));
    }

    void refitsWhenItsWidthChanges()
    {
        Card card;
        card.text->setText(QStringLiteral("A long place name that wraps over several lines of this narrow card"));
        card.card.show();
        QTRY_VERIFY(isFixedAt(card.card, card.neededHeight()));
        const int narrow = card.card.height();
        // Passing the current height keeps this a pure width change.
        card.card.resize(600, card.card.height());
        QTRY_VERIFY_WITH_TIMEOUT(card.card.height() < narrow, 1000);
        QVERIFY(isFixedAt(card.card, card.neededHeight()));
    }

    void manyRequestsInOnePassFitOnce()
    {
        Card card;
        card.card.show();
        QTRY_VERIFY(isFixedAt(card.card, card.neededHeight()));
        int fits = 0;
        // Every fit that changes the height shows up as one resize.
        struct ResizeCounter : QObject {
            int* count;
            explicit ResizeCounter(int* c) : count(c) {}
            bool eventFilter(QObject*, QEvent* event) override
            {
                *count += event->type() == QEvent::Resize;
                // Returning false passes the event on, so the card still sees its own resizes.
                return false;
            }
        } counter(&fits);
        // Installed after the first fit, so that one is not counted.
        card.card.installEventFilter(&counter);
        card.text->setText(QStringLiteral("Two lines of text at the least, in this rather narrow card"));
        card.card.scheduleFit();
        card.card.resize(200, card.card.height());
        card.card.scheduleFit();
        QTRY_VERIFY(isFixedAt(card.card, card.neededHeight()));
        // Leaves time for a surplus fit to appear before the count is read.
        QTest::qWait(50);
        QCOMPARE(fits, 2);  // the width change itself, then one height fit
    }

    void cardWithoutWidthIsNotFitted()
    {
        Card card;
        card.card.resize(0, 50);
        card.card.fitContent();
        QCOMPARE(card.card.height(), 50);
        QVERIFY(!isFixedAt(card.card, 50));
    }

    void layoutNeedingNoHeightLeavesTheCard()
    {
        ContentCard card;
        auto* layout = new QVBoxLayout(&card);
        // No margins and no items: the layout asks for height 0.
        layout->setContentsMargins(0, 0, 0, 0);
        card.resize(200, 37);
        card.fitContent();
        QCOMPARE(card.height(), 37);
        QVERIFY(!isFixedAt(card, 0));
    }

    void cardWithoutLayoutIsNotFitted()
    {
        ContentCard card;
        card.resize(200, 41);
        card.fitContent();
        QCOMPARE(card.height(), 41);
    }
};

QTEST_MAIN(ContentCardTest)
#include "contentcard_test.moc"
