/*
 * Tests the overlay alone, without the main window: where its bubble goes, what it paints and how
 * it hands clicks back. Scene puts a target and an overlay into a plain white window, and step()
 * gives the overlay one step whose two actions only count. Geometry is checked against
 * tourTargetRect(), the target's rectangle grown by 7 px and cut to the overlay; painting is
 * checked by reading pixels from a grab. Later tests change things under a step: an action that
 * sets the next one, a window that shrinks, a target that moves.
 */
#include "guidedtouroverlay.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QtTest>

#include <memory>

// Reads the spotlight the overlay has stored, so that it can be checked apart from what
// tourTargetRect() works out on the spot.
class GuidedTourOverlayProbe
{
public:
    static QRect spotlight(const GuidedTourOverlay& overlay) { return overlay.spotlight; }
};

namespace {

// A window of the given size with one target widget in it and an overlay on
// top, as the tour builds it.
struct Scene
{
    // Without a geometry there is no target: a default QRect is not valid, and the pointer stays
    // null.
    explicit Scene(QSize size, QRect targetGeometry = {})
    {
        window.resize(size);
        // The rule has no selector and so reaches the target as well, which is why the hole is
        // white in a grab.
        window.setStyleSheet(QStringLiteral("background: #ffffff;"));
        window.setAttribute(Qt::WA_StyledBackground);
        if (targetGeometry.isValid()) {
            // Made before the window is shown, since a child added to a visible window stays
            // hidden until it is shown itself.
            target = new QWidget(&window);
            target->setGeometry(targetGeometry);
        }
        window.show();
        // Made last, so it lies above the target. The window owns both and deletes them with
        // itself.
        overlay = new GuidedTourOverlay(&window);
    }

    // The actions only count, so the step stays in place after a click and its buttons can be
    // pressed again.
    void step(bool light = false, QColor accent = QColor(QStringLiteral("#87d6c2")))
    {
        overlay->setStep(target, QStringLiteral("Connect"),
                         QStringLiteral("Press Connect to use the selected server or let Dwex VPN choose one "
                                        "automatically."),
                         QStringLiteral("2 of 5"), QStringLiteral("Next"), [this] { ++nexts; }, [this] { ++skips; },
                         accent, light);
    }

    QFrame* bubble() const { return overlay->findChild<QFrame*>(QStringLiteral("tourBubble")); }
    template<typename T> T* part(const char* name) const { return overlay->findChild<T*>(QLatin1String(name)); }

    QWidget window;
    QWidget* target = nullptr;
    GuidedTourOverlay* overlay = nullptr;
    int nexts = 0;
    int skips = 0;
};

} // namespace

class GuidedTourOverlayTest : public QObject
{
    Q_OBJECT

private slots:
    void spotlightRectangle_data()
    {
        QTest::addColumn<QRect>("target");
        QTest::addColumn<QRect>("spotlight");

        // 100 - 7 = 93 and 80 - 7 = 73; each size grows by twice 7, so 200 becomes 214 and 40
        // becomes 54.
        QTest::newRow("inside, grown by 7") << QRect(100, 80, 200, 40) << QRect(93, 73, 214, 54);
        // Grown, it is 134 by 74 at -57, -27; cutting at 0, 0 leaves 77 by 47.
        QTest::newRow("partly outside on the left and top") << QRect(-50, -20, 120, 60) << QRect(0, 0, 77, 47);
        // Grown, it starts at 693, 553; the window's edges leave 800 - 693 = 107 and 600 - 553 =
        // 47.
        QTest::newRow("partly outside on the right and bottom") << QRect(700, 560, 200, 100)
                                                                 << QRect(693, 553, 107, 47);
        // Even when grown it starts at 893, beyond the window's 800.
        QTest::newRow("wholly outside") << QRect(900, 100, 50, 50) << QRect();
    }

    void spotlightRectangle()
    {
        QFETCH(QRect, target);
        QFETCH(QRect, spotlight);
        Scene scene(QSize(800, 600), target);
        // Emptiness is compared first, because empty rectangles may hold different numbers and
        // need not be equal.
        QCOMPARE(tourTargetRect(scene.target, scene.overlay).isEmpty(), spotlight.isEmpty());
        if (!spotlight.isEmpty())
            QCOMPARE(tourTargetRect(scene.target, scene.overlay), spotlight);
    }

    void noSpotlightWithoutATargetOrOverlay()
    {
        Scene scene(QSize(400, 300), QRect(10, 10, 20, 20));
        QVERIFY(tourTargetRect(nullptr, scene.overlay).isNull());
        QVERIFY(tourTargetRect(scene.target, nullptr).isNull());
    }

    void bubblePlacement_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QRect>("target");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("x");
        QTest::addColumn<QString>("vertical");

        // The bubble is as wide as the window less 18 px on each side, but at most 390 and at
        // least 280. With no target, x is (1000 - 390) / 2 = 305.
        QTest::newRow("no target: centred") << QSize(1000, 700) << QRect() << 390 << 305 << "centre";
        // The spotlight spans 393 to 606, whose whole-number centre is 499; 499 - 195 = 304.
        QTest::newRow("below the target, centred on it") << QSize(1000, 700) << QRect(400, 100, 200, 40) << 390
                                                         << 304 << "below";
        // Centred on 29, the bubble would start at -166, so it stops at 18.
        QTest::newRow("target near the left edge") << QSize(1000, 700) << QRect(10, 100, 40, 40) << 390 << 18
                                                   << "below";
        // Held by the right margin: 1000 - 390 - 18 = 592.
        QTest::newRow("target near the right edge") << QSize(1000, 700) << QRect(950, 100, 40, 40) << 390 << 592
                                                    << "below";
        // The spotlight ends at row 646, which leaves too little room for a bubble below it.
        QTest::newRow("target near the bottom: above it") << QSize(1000, 700) << QRect(400, 600, 200, 40) << 390
                                                          << 304 << "above";
        // 300 - 36 = 264 is raised to 280. The right margin would then ask for x = 2, but the left
        // one wins.
        QTest::newRow("narrow window: 280 px, 18 px from the left") << QSize(300, 600) << QRect(100, 100, 100, 40)
                                                                     << 280 << 18 << "below";
        QTest::newRow("window 400 wide: 364 px") << QSize(400, 600) << QRect() << 364 << 18 << "centre";
        // The spotlight runs from row 13 to 686 and leaves no room above or below, so y is held at
        // 18. Its centre is 249, hence x = 249 - 195 = 54.
        QTest::newRow("tall target filling the window: kept inside") << QSize(1000, 700) << QRect(100, 20, 300, 660)
                                                                      << 390 << 54 << "top";
    }

    void bubblePlacement()
    {
        QFETCH(QSize, window);
        QFETCH(QRect, target);
        QFETCH(int, width);
        QFETCH(int, x);
        QFETCH(QString, vertical);
        Scene scene(window, target);
        scene.step();

        const QRect bubble = scene.bubble()->geometry();
        const int h = bubble.height();
        const QRect spot = tourTargetRect(scene.target, scene.overlay);
        QCOMPARE(scene.overlay->geometry(), QRect(QPoint(0, 0), window));
        QCOMPARE(bubble.width(), width);
        QCOMPARE(bubble.x(), x);
        QVERIFY(h > 60);
        if (vertical == QLatin1String("centre"))
            QCOMPARE(bubble.y(), (window.height() - h) / 2);
        else if (vertical == QLatin1String("below"))
            QCOMPARE(bubble.y(), spot.bottom() + 18);
        else if (vertical == QLatin1String("above"))
            QCOMPARE(bubble.y(), spot.top() - h - 18);
        else
            QCOMPARE(bubble.y(), 18);
        // In a window 700 high, the bubble's last row may be 682 at most.
        QVERIFY(bubble.bottom() < window.height() - 17);
    }

    void theWholeTextFitsTheBubble()
    {
        Scene scene(QSize(300, 600));
        scene.step();
        auto* description = scene.part<QLabel>("tourDescription");
        QVERIFY(description->wordWrap());
        // The bubble has its smallest width here, 280, of which 40 px are not available to the
        // text.
        QCOMPARE(description->height(), description->heightForWidth(280 - 40));
        QVERIFY(description->height() > description->fontMetrics().height()); // wraps on several lines
        QCOMPARE(scene.bubble()->height(), scene.bubble()->layout()->sizeHint().height());
    }

    void paintsADimmedWindowWithARingedHole()
    {
        Scene scene(QSize(600, 400), QRect(100, 100, 200, 60));
        scene.step(false, QColor(QStringLiteral("#ff0000")));
        const QImage picture = scene.window.grab().toImage();

        QCOMPARE(GuidedTourOverlayProbe::spotlight(*scene.overlay), QRect(93, 93, 214, 74));
        QCOMPARE(picture.pixelColor(200, 130), QColor(Qt::white)); // inside the hole
        const QColor dimmed = picture.pixelColor(20, 20);
        QVERIFY(qAbs(dimmed.red() - 100) <= 2 && dimmed.red() == dimmed.green()); // white under 155/255 black
        // Row 93 is the top edge of the spotlight; the loose bounds leave room for smoothing at
        // the ring's edge.
        const QColor ring = picture.pixelColor(200, 93);
        QVERIFY(ring.red() > 200 && ring.green() < 60);
    }

    void withoutAVisibleTargetAllIsDimmed()
    {
        Scene scene(QSize(600, 400), QRect(10, 10, 60, 40));
        scene.target->hide();
        scene.step();
        const QImage picture = scene.window.grab().toImage();
        QVERIFY(GuidedTourOverlayProbe::spotlight(*scene.overlay).isEmpty());
        // This point lies on the hidden target and outside the centred bubble, so a hole left
        // there would read as white.
        QVERIFY(qAbs(picture.pixelColor(30, 25).red() - 100) <= 2);
    }

    void bubbleColours_data()
    {
        // The forward text is a darkened accent: darker(300) divides the brightness by 3 and
        // darker(240) by 2.4, so the 204 of #3366cc becomes 68 on dark and 85 on light.
        QTest::addColumn<bool>("light");
        QTest::addColumn<QStringList>("colours");
        // background, accent, title, muted, forward text
        QTest::newRow("dark") << false
                              << QStringList{"#202b32", "#3366cc", "#edf0f8", "#a2b0b4",
                                             QColor("#3366cc").darker(300).name()};
        QTest::newRow("light") << true
                               << QStringList{"#ffffff", "#3366cc", "#263239", "#65747a",
                                              QColor("#3366cc").darker(240).name()};
    }

    void bubbleColours()
    {
        QFETCH(bool, light);
        QFETCH(QStringList, colours);
        Scene scene(QSize(800, 600));
        scene.step(light, QColor(QStringLiteral("#3366cc")));
        const QString sheet = scene.bubble()->styleSheet();
        // Rules are matched as text, so a change of spacing or order in the overlay's style sheet
        // fails here too.
        QVERIFY(sheet.contains(QStringLiteral("QFrame#tourBubble { background:%1; border:0; border-radius:14px; }")
                                   .arg(colours[0])));
        QVERIFY(sheet.contains(QStringLiteral("QLabel#tourTitle { color:%1;").arg(colours[2])));
        QVERIFY(sheet.contains(QStringLiteral("QLabel#tourDescription { color:%1;").arg(colours[3])));
        QVERIFY(sheet.contains(QStringLiteral("QPushButton#tourNext { background:%1; border:0; border-radius:8px; "
                                              "color:%2;")
                                   .arg(colours[1], colours[4])));
        const QImage picture = scene.bubble()->grab().toImage();
        // Four rows down in the middle is away from the rounded corners and above the text, so
        // only the background shows.
        QCOMPARE(picture.pixelColor(picture.width() / 2, 4), QColor(colours[0]));
    }

    void buttonsRunTheirActions()
    {
        Scene scene(QSize(800, 600));
        scene.step();
        auto* next = scene.part<QPushButton>("tourNext");
        auto* skip = scene.part<QPushButton>("tourSkip");
        QCOMPARE(skip->text(), QStringLiteral("Skip tour"));
        QCOMPARE(next->text(), QStringLiteral("Next"));
        QVERIFY(next->isDefault());
        QCOMPARE(scene.part<QLabel>("tourTitle")->text(), QStringLiteral("Connect"));
        QCOMPARE(scene.part<QLabel>("tourProgress")->text(), QStringLiteral("2 of 5"));
        next->click();
        skip->click();
        skip->click();
        QCOMPARE(scene.nexts, 1);
        QCOMPARE(scene.skips, 2);
        // The overlay does not close itself after a click; taking it down is left to the actions.
        QVERIFY(scene.overlay->isVisible());
    }

    // The forward action of one step puts the next step in place, as the tour
    // does; its own captures must survive that.
    void anActionMaySetTheNextStep()
    {
        Scene scene(QSize(800, 600));
        QStringList trail;
        const QString first = QStringLiteral("first step");
        scene.overlay->setStep(
            nullptr, first, QString(), QString(), QStringLiteral("Next"),
            [&scene, &trail, first] {
                scene.overlay->setStep(nullptr, QStringLiteral("second"), QString(), QString(),
                                       QStringLiteral("Finish"), [&trail] { trail << QStringLiteral("finish"); },
                                       {}, QColor(Qt::red), false);
                // Reads a captured copy after the inner setStep has replaced the stored action, so
                // the overlay must keep the running action alive until it returns.
                trail << first;
            },
            {}, QColor(Qt::red), false);
        // Fetched once for both clicks: the overlay gives the same button a new text and action
        // rather than making another.
        auto* next = scene.part<QPushButton>("tourNext");
        next->click();
        next->click();
        QCOMPARE(trail, (QStringList{first, QStringLiteral("finish")}));
        QCOMPARE(next->text(), QStringLiteral("Finish"));
    }

    // A window that shrinks under the tour (leaving the maximised state)
    // keeps the bubble in reach: the overlay covers the window as it is and
    // the bubble follows the target to its new place.
    void followsTheWindowAndItsTarget()
    {
        Scene scene(QSize(1180, 780), QRect(880, 620, 200, 60));
        QVERIFY(QTest::qWaitForWindowExposed(&scene.window));
        scene.step();
        const QRect before = scene.bubble()->geometry();
        // Placed above its target, the bubble ends at row 613 - 18 - 1 = 594, which a window 480
        // high would cut off.
        QVERIFY(before.bottom() > 480);

        scene.window.resize(640, 480);
        scene.target->move(380, 120);
        QTRY_COMPARE(scene.overlay->size(), QSize(640, 480));
        const QRect spotlight = tourTargetRect(scene.target, scene.overlay);
        QCOMPARE(spotlight, QRect(373, 113, 214, 74));
        QTRY_VERIFY(scene.overlay->rect().adjusted(18, 18, -18, -18).contains(scene.bubble()->geometry()));
        QVERIFY(!scene.bubble()->geometry().intersects(spotlight));
        // The spotlight's last row is 186, so the bubble starts at 204.
        QCOMPARE(scene.bubble()->y(), spotlight.bottom() + 18);
        // A layout moving the target alone moves the bubble too.
        scene.target->move(380, 300);
        const QRect lower = tourTargetRect(scene.target, scene.overlay);
        // The spotlight now ends at row 366 and the bubble no longer fits under it, so it goes
        // above and ends at 293 - 18 - 1 = 274. Nothing waits here: it has to follow during the
        // move itself.
        QCOMPARE(scene.bubble()->geometry().bottom(), lower.top() - 18 - 1);

        // Both buttons take a real click where they are shown.
        for (const char* name : {"tourNext", "tourSkip"}) {
            auto* button = scene.part<QPushButton>(name);
            // The position is in window coordinates, so the click reaches whatever is on top
            // there. The first click must leave the bubble in place for the second.
            QTest::mouseClick(scene.window.windowHandle(), Qt::LeftButton, {},
                              button->mapTo(&scene.window, button->rect().center()));
        }
        QCOMPARE(scene.nexts, 1);
        QCOMPARE(scene.skips, 1);
    }

    void textsArePlain()
    {
        Scene scene(QSize(800, 600));
        // Each text carries tags, which a label that guesses its format could take for markup; as
        // plain text they show as typed.
        scene.overlay->setStep(nullptr, QStringLiteral("<b>t</b>"), QStringLiteral("<i>d</i>"),
                               QStringLiteral("<u>p</u>"), QStringLiteral("Next"), {}, {}, QColor(Qt::red), true);
        for (const char* name : {"tourTitle", "tourDescription", "tourProgress"})
            QCOMPARE(scene.part<QLabel>(name)->textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(GuidedTourOverlayTest)
#include "guidedtouroverlay_test.moc"
