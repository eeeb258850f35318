/*
 * Drives a refresh button through its spinning animation and checks the numbers that define the
 * motion: duration, loop count, easing, start and end angle. A fixture builds a small button with
 * an icon and finds the animation among its children, so the tests read and move the turn directly
 * instead of guessing from time alone. Refreshing is an endless linear turn, and stopping changes
 * the same animation into one eased turn to 360 degrees. The last tests compare grabbed images to
 * show that the picture follows those numbers.
 */
#include "refreshbutton.h"

#include <QApplication>
#include <QVariantAnimation>
#include <QtTest>

namespace {

// Animations advance on timer ticks (about 16 ms apart), so a finish can be
// reported a tick or two before its nominal time.
constexpr int animationSlack = 40;

struct Refresh {
    RefreshButton button;
    // Owned by the button. It stays null if the button has no such child when the constructor
    // looks, which is why the first test checks it before use.
    QVariantAnimation* spin = nullptr;

    Refresh()
    {
        button.setIcon(QIcon(":/icons/refresh-cw.svg"));
        button.setIconSize(QSize(18, 18));
        button.setFixedSize(36, 36);
        spin = button.findChild<QVariantAnimation*>();
    }

    // Waits for the finishing turn to end (stopping the endless turn also
    // emits finished, so the state tells the end of the finish).
    bool finishes() { return QTest::qWaitFor([this] { return spin->state() == QAbstractAnimation::Stopped; }, 5000); }

    // Moves the turn to an angle as a running frame would, then holds it.
    void holdAt(double degrees)
    {
        // The animation must be running here, as pausing a stopped one has no effect. Pausing
        // first keeps a timer tick from moving the angle before the test reads it. For 90 degrees
        // the time is 212.5 ms, rounded to 213, which gives about 90.2 degrees.
        spin->pause();
        spin->setCurrentTime(qRound(degrees / 360.0 * spin->duration()));
    }
};

}  // namespace

class RefreshButtonTest : public QObject {
    Q_OBJECT

private slots:
    void turnsEndlesslyWhileRefreshing()
    {
        Refresh refresh;
        QVERIFY(refresh.spin);
        QVERIFY(!refresh.button.isRefreshing());
        refresh.button.setRefreshing(true);
        QVERIFY(refresh.button.isRefreshing());
        QCOMPARE(refresh.spin->state(), QAbstractAnimation::Running);
        QCOMPARE(refresh.spin->loopCount(), -1);
        QCOMPARE(refresh.spin->duration(), 850);
        QCOMPARE(refresh.spin->easingCurve().type(), QEasingCurve::Linear);
        QCOMPARE(refresh.spin->startValue().toDouble(), 0.0);
        QCOMPARE(refresh.spin->endValue().toDouble(), 360.0);
        // Reaching a second loop shows that the turn repeats; a single turn would be stopped by
        // then.
        QTRY_VERIFY_WITH_TIMEOUT(refresh.spin->currentLoop() >= 1, 5000);
        QCOMPARE(refresh.spin->state(), QAbstractAnimation::Running);
    }

    void refreshingAgainDoesNotRestart()
    {
        Refresh refresh;
        refresh.button.setRefreshing(true);
        QTRY_VERIFY(refresh.spin->currentTime() >= 100);
        // The time is kept before the second call, so a restart would show as a smaller time
        // afterwards.
        const int reached = refresh.spin->currentTime();
        refresh.button.setRefreshing(true);
        QCOMPARE(refresh.spin->state(), QAbstractAnimation::Running);
        QVERIFY(refresh.spin->currentTime() >= reached);
        QCOMPARE(refresh.spin->startValue().toDouble(), 0.0);
    }

    void stopRightAwayFinishesAFullTurn()
    {
        Refresh refresh;
        QElapsedTimer clock;
        clock.start();
        refresh.button.setRefreshing(true);
        refresh.button.setRefreshing(false);
        QVERIFY(!refresh.button.isRefreshing());
        QCOMPARE(refresh.spin->duration(), 850);
        QCOMPARE(refresh.spin->loopCount(), 1);
        QCOMPARE(refresh.spin->easingCurve().type(), QEasingCurve::OutCubic);
        QCOMPARE(refresh.spin->endValue().toDouble(), 360.0);
        QVERIFY(refresh.finishes());
        // Stopping at angle 0 leaves the whole turn to do, so the time is the full 850 ms less the
        // slack.
        QVERIFY2(clock.elapsed() >= 850 - animationSlack, qPrintable(QString::number(clock.elapsed())));
    }

    void finishTimeFollowsTheRemainingTurn_data()
    {
        QTest::addColumn<double>("angle");
        QTest::addColumn<int>("duration");
        // The time left is 850 * (360 - angle) / 360: 637.5 rounds to 638 here, and 60 degrees
        // left would give 142, below the floor of 200.
        QTest::newRow("quarter turn done") << 90.0 << 638;
        QTest::newRow("half turn done") << 180.0 << 425;
        QTest::newRow("at 300 degrees: 142 raised to 200") << 300.0 << 200;
    }

    void finishTimeFollowsTheRemainingTurn()
    {
        QFETCH(double, angle);
        QFETCH(int, duration);
        Refresh refresh;
        refresh.button.setRefreshing(true);
        refresh.holdAt(angle);
        const double reached = refresh.spin->currentValue().toDouble();
        QVERIFY(qAbs(reached - angle) < 0.5);
        QElapsedTimer clock;
        clock.start();
        refresh.button.setRefreshing(false);
        QCOMPARE(refresh.spin->startValue().toDouble(), reached);
        QCOMPARE(refresh.spin->duration(), qMax(200, qRound(850 * (360 - reached) / 360)));
        // The held angle is rounded to a whole millisecond, so the result can miss the table by
        // one: 213 ms reached leaves 637, not 638.
        QVERIFY(qAbs(refresh.spin->duration() - duration) <= 1);
        QVERIFY(refresh.finishes());
        QVERIFY2(clock.elapsed() >= duration - animationSlack, qPrintable(QString::number(clock.elapsed())));
    }

    void restartDuringTheFinishContinuesFromTheAngle()
    {
        Refresh refresh;
        refresh.button.setRefreshing(true);
        refresh.holdAt(120);
        refresh.button.setRefreshing(false);
        refresh.spin->pause();
        // The finish from 120 degrees lasts about 567 ms, so 300 ms lies inside it and the angle
        // is between the two ends.
        refresh.spin->setCurrentTime(300);
        const double angle = refresh.spin->currentValue().toDouble();
        QVERIFY(angle > 120 && angle < 360);
        refresh.button.setRefreshing(true);
        QCOMPARE(refresh.spin->startValue().toDouble(), angle);
        // The end moves along with the start, so each loop is still one whole turn and wraps
        // without a jump.
        QCOMPARE(refresh.spin->endValue().toDouble(), angle + 360);
        QCOMPARE(refresh.spin->loopCount(), -1);
    }

    void iconTurnsAndComesBackToRest()
    {
        Refresh refresh;
        const QImage rest = refresh.button.grab().toImage();
        refresh.button.setRefreshing(true);
        refresh.holdAt(90);
        // A quarter turn is used because a whole turn would look the same as rest.
        QVERIFY(refresh.button.grab().toImage() != rest);
        refresh.button.setRefreshing(false);
        QVERIFY(refresh.button.grab().toImage() != rest);  // goes on from 90 degrees
        QVERIFY(refresh.finishes());
        QCOMPARE(refresh.button.grab().toImage(), rest);
    }

    void panelNeverShowsPressedOrChecked()
    {
        Refresh refresh;
        refresh.button.setCheckable(true);
        const QImage plain = refresh.button.grab().toImage();
        refresh.button.setChecked(true);
        refresh.button.setDown(true);
        QCOMPARE(refresh.button.grab().toImage(), plain);
    }
};

QTEST_MAIN(RefreshButtonTest)
#include "refreshbutton_test.moc"
