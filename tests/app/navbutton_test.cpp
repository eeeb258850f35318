/*
 * Checks how a navigation button tints its icon and plays a short pulse when it becomes active. A
 * Rail sets up a styled button and picks out its animation; a test then lets the pulse run against
 * the clock or freezes it at a chosen millisecond. Colours are read from the icon itself, movement
 * from grabs of the whole widget, with the pixel helpers doing the counting. Tints are set before
 * activation, and a rest picture has to be taken before it too.
 */
#include "iconpixels.h"
#include "navbutton.h"

#include <QApplication>
#include <QVariantAnimation>
#include <QtTest>

namespace {

// The two tints lie far apart in red, green and blue, so a blend between them cannot pass for
// either end.
const QColor idle("#7a8c90");
const QColor lit("#ff2010");
constexpr int iconEdge = 22;

struct Rail {
    NavButton button;
    // Belongs to the button, which has it as a child. It stays null if the button has no such
    // animation, and freezeAt() does not check for that.
    QVariantAnimation* pulse = nullptr;

    explicit Rail(const QString& icon = QStringLiteral("globe"), int edge = iconEdge, QSize size = QSize(56, 48))
    {
        button.setProperty("dwexvpnIcon", icon);
        button.setProperty("dwexvpnIconSize", edge);
        button.setIconSize(QSize(edge, edge));
        // A fixed size gives grabs of one button equal dimensions, so their coordinates can be
        // compared.
        button.setFixedSize(size);
        // The flat dark background without a border keeps style colours out of the search for
        // tinted pixels.
        button.setStyleSheet("QPushButton { background: #202020; border: none; }");
        pulse = button.findChild<QVariantAnimation*>();
    }

    // Puts the pulse at one position, as a frame of the animation would.
    void freezeAt(int milliseconds)
    {
        // Qt pauses only a running animation, so the button must have been activated first.
        // Unpaused, the pulse would move on before the pixels are read.
        pulse->pause();
        pulse->setCurrentTime(milliseconds);
    }
};

// Linear mix per channel, rounded as whole numbers. At t = 0.5 red is 122 + 133 * 0.5 = 188.5, so
// 189; green is 86 and blue 80.
QColor blend(double t)
{
    return QColor(qRound(idle.red() + (lit.red() - idle.red()) * t),
                  qRound(idle.green() + (lit.green() - idle.green()) * t),
                  qRound(idle.blue() + (lit.blue() - idle.blue()) * t));
}

void verifyIconColour(const NavButton& button, const QColor& colour)
{
    const PixelSummary summary = summarize(iconImage(button.icon(), iconEdge), colour);
    // A blank icon has no off-colour pixels either, so without this count it would pass the next
    // check.
    QVERIFY(summary.opaque > 20);
    QCOMPARE(summary.opaqueOffColour, 0);
}

}  // namespace

class NavButtonTest : public QObject {
    Q_OBJECT

private slots:
    void pulseIsLinearAndLasts420()
    {
        Rail rail;
        QVERIFY(rail.pulse);
        QCOMPARE(rail.pulse->duration(), 420);
        QCOMPARE(rail.pulse->startValue().toDouble(), 0.0);
        QCOMPARE(rail.pulse->endValue().toDouble(), 1.0);
        QCOMPARE(rail.pulse->easingCurve().type(), QEasingCurve::Linear);
        QCOMPARE(rail.pulse->state(), QAbstractAnimation::Stopped);
    }

    void inactiveButtonShowsTheNormalTint()
    {
        Rail rail;
        rail.button.setTintColors(idle, lit);
        verifyIconColour(rail.button, idle);
    }

    void pulseRunsOncePerActivation()
    {
        Rail rail;
        rail.button.setTintColors(idle, lit);
        QSignalSpy finished(rail.pulse, &QAbstractAnimation::finished);
        QElapsedTimer clock;
        clock.start();
        rail.button.setActive(true);
        QCOMPARE(rail.pulse->state(), QAbstractAnimation::Running);
        // Lets the pulse get well away from 0, so that a restart by the second setActive(true)
        // would show as a smaller current time.
        QTRY_VERIFY(rail.pulse->currentTime() >= 50);
        const int reached = rail.pulse->currentTime();
        rail.button.setActive(true);  // already active: the pulse goes on
        QCOMPARE(rail.pulse->state(), QAbstractAnimation::Running);
        QVERIFY(rail.pulse->currentTime() >= reached);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QVERIFY(clock.elapsed() >= 420 - 40);  // animation ticks come every ~16 ms
        // Longer than one pulse of 420 ms: a repeated run would have finished by now and raised
        // the count.
        QTest::qWait(500);
        QCOMPARE(finished.count(), 1);
        verifyIconColour(rail.button, lit);

        rail.button.setActive(false);
        verifyIconColour(rail.button, idle);
        rail.button.setActive(true);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 5000);
    }

    void tintFadesWithThePulse_data()
    {
        QTest::addColumn<int>("milliseconds");
        QTest::newRow("start") << 0;
        QTest::newRow("quarter") << 105;
        QTest::newRow("half") << 210;
        QTest::newRow("end") << 420;
    }

    void tintFadesWithThePulse()
    {
        QFETCH(int, milliseconds);
        Rail rail;
        rail.button.setTintColors(idle, lit);
        rail.button.setActive(true);
        rail.freezeAt(milliseconds);
        // The division must be in floating point: 105 / 420.0 is 0.25, while whole numbers would
        // give 0.
        verifyIconColour(rail.button, blend(milliseconds / 420.0));
    }

    void deactivationStopsThePulseAndShowsIdle()
    {
        Rail rail;
        rail.button.setTintColors(idle, lit);
        QSignalSpy finished(rail.pulse, &QAbstractAnimation::finished);
        rail.button.setActive(true);
        rail.freezeAt(300);
        rail.button.setActive(false);
        QCOMPARE(rail.pulse->state(), QAbstractAnimation::Stopped);
        verifyIconColour(rail.button, idle);
        QTest::qWait(50);
        // Qt emits finished when an animation reaches its end, not when it is stopped at 300 of
        // 420 ms.
        QCOMPARE(finished.count(), 0);
    }

    void invalidTintLeavesTheIcon()
    {
        Rail rail;
        rail.button.setTintColors(idle, lit);
        // An icon's cache key changes when another icon is set, so an equal key shows that the
        // refused tint did not rebuild it.
        const qint64 before = rail.button.icon().cacheKey();
        rail.button.setTintColors(QColor(), lit);
        QCOMPARE(rail.button.icon().cacheKey(), before);
        rail.button.setTintColors(idle, QColor());
        QCOMPARE(rail.button.icon().cacheKey(), before);
    }

    void buttonWithoutIconPropertiesKeepsItsIcon_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::newRow("no name") << QString() << iconEdge;
        QTest::newRow("zero size") << "globe" << 0;
    }

    void buttonWithoutIconPropertiesKeepsItsIcon()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        // A bare button instead of a Rail, because the icon set here must survive both the tinting
        // and the activation.
        NavButton button;
        button.setProperty("dwexvpnIcon", name);
        button.setProperty("dwexvpnIconSize", size);
        const QIcon own = QIcon(":/app/dwex-vpn-mark.png");
        button.setIcon(own);
        button.setTintColors(idle, lit);
        button.setActive(true);
        QCOMPARE(button.icon().cacheKey(), own.cacheKey());
    }

    void hopAndSwellAtMidPulse_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<double>("lift");
        QTest::newRow("person hops") << "user-round" << 2.5;
        QTest::newRow("other icons only swell") << "shield" << 0.0;
    }

    void hopAndSwellAtMidPulse()
    {
        QFETCH(QString, icon);
        QFETCH(double, lift);
        Rail rail(icon);
        // Equal tints keep the colour constant through the pulse, so one colour finds the icon at
        // rest and in motion.
        rail.button.setTintColors(lit, lit);
        const QRect rest = colourBounds(rail.button.grab().toImage(), lit);
        rail.button.setActive(true);
        rail.freezeAt(210);
        const QRect mid = colourBounds(rail.button.grab().toImage(), lit);
        QVERIFY(!rest.isEmpty());
        // For an icon 20 px wide at rest the target is 23.2, so 22 to 25 pass and an unchanged 20
        // fails.
        QVERIFY2(qAbs(mid.width() - rest.width() * 1.16) <= 2.0,
                 qPrintable(QString("%1 -> %2").arg(rest.width()).arg(mid.width())));
        const double restCentre = rest.top() + rest.height() / 2.0;
        const double midCentre = mid.top() + mid.height() / 2.0;
        // y grows downwards, so rest minus mid is positive when the icon has moved up.
        QVERIFY2(qAbs((restCentre - midCentre) - lift) <= 1.0,
                 qPrintable(QString("%1 -> %2").arg(restCentre).arg(midCentre)));
    }

    void globeSwingsClockwiseAndSettles()
    {
        Rail rail(QStringLiteral("globe"), 48, QSize(96, 96));
        rail.button.setTintColors(lit, lit);
        const QImage rest = rail.button.grab().toImage();
        rail.button.setActive(true);
        // 0.22 * 420 is 92.4, rounded to 92 ms.
        rail.freezeAt(qRound(0.22 * 420));
        const QImage swung = rail.button.grab().toImage();
        // The roof's apex is the topmost point; a turn of about 13.8 degrees
        // clockwise moves it some 5 px to the right.
        const int shift = apexX(swung) - apexX(rest);
        QVERIFY2(shift >= 3 && shift <= 7, qPrintable(QString::number(shift)));
        rail.freezeAt(420);
        // The button is still active here. The pictures can be identical because both tints are
        // the same and the pulse ends without turn or swell.
        QCOMPARE(rail.button.grab().toImage(), rest);
    }

private:
    // Finds the first row with lit pixels and takes the middle of the lit span in that row and the
    // next. The strip is cut from x = 0, so the result is in the coordinates of the whole image.
    static int apexX(const QImage& image)
    {
        const int top = colourBounds(image, lit).top();
        return colourBounds(image.copy(0, top, image.width(), 2), lit).center().x();
    }
};

QTEST_MAIN(NavButtonTest)
#include "navbutton_test.moc"
