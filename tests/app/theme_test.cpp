/*
 * Checks how a stored theme and accent become the window's style sheet, icon tints and painted
 * pixels, and how the circular reveal between two looks runs and ends. A typical test writes
 * settings with store(), gets a window from the rig, calls applyTheme() or changeTheme(), then
 * compares the sheet with a reference sheet or samples colours from a grabbed picture. Settings
 * and rig are the shared state, so values must be stored before the call that reads them. Reveal
 * tests need an exposed window, because a hidden one changes its look without a cover.
 */
#include "appearancewindow.h"
#include "dashboard.h"
#include "iconpixels.h"
#include "navbutton.h"
#include "uiicons.h"
#include "windowwidgets.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QtTest>

namespace {

// Expected colours of ordinary icons in the dark and the light look, the same values
// derivedColours expects as iconTint.
const QColor darkTint("#9aaeb3");
const QColor lightTint("#58747a");

// Writes through a default QSettings, which finds its place by the organisation and application
// names, so initTestCase must have set them first.
void store(const QString& key, const QString& value)
{
    QSettings().setValue(key, value);
}

// QColor built from a QRgb drops the alpha and is opaque, so comparisons see the colour channels
// alone. The point counts in image pixels; positions mapped from widgets therefore fit at a device
// pixel ratio of 1.
QColor pixelAt(const QImage& image, const QPoint& point)
{
    return QColor(image.pixel(point));
}

// Nearly all fully opaque pixels carry the colour (where two antialiased
// edges meet, premultiplied rounding may shift a channel by one).
void verifyPixels(const QImage& image, const QColor& colour, int minimumOpaque)
{
    // Allows one off-colour pixel for every 50 opaque ones: 50 opaque pixels tolerate one, 49
    // tolerate none. The minimum count keeps an empty picture from passing. A failed QVERIFY2
    // leaves just this helper; the calling test is marked as failed but runs on.
    const PixelSummary summary = summarize(image, colour);
    QVERIFY2(summary.opaque >= minimumOpaque, qPrintable(QString::number(summary.opaque)));
    QVERIFY2(summary.opaqueOffColour * 50 <= summary.opaque, qPrintable(QString::number(summary.opaqueOffColour)));
}

void verifyIcon(const QIcon& icon, int size, const QColor& colour)
{
    verifyPixels(iconImage(icon, size), colour, 50);
}

void verifyPixmap(const QPixmap& pixmap, const QColor& colour)
{
    verifyPixels(pixmap.toImage(), colour, 8);
}

}  // namespace

// Holds one rig per test run. The private helpers are for the test bodies, while Qt Test calls the
// private slots by itself, taking the rows from the slot of the same name ending in _data.
class ThemeTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppearanceWindow> rig;

    // Builds the window and waits until it is really on screen. QVERIFY cannot be used in a
    // function that returns a value, so a window that does not appear ends the whole program
    // through qFatal.
    MainWindow& shownWindow()
    {
        MainWindow& window = rig->build();
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qFatal("window not exposed");
        return window;
    }

    // Looks the animation up afresh on each call, since every reveal has its own cover and the
    // animation is a child of it. Gives null when no reveal is running, so don't keep the pointer
    // past the life of the cover.
    QVariantAnimation* revealAnimation() const
    {
        QWidget* cover = rig->probe->revealCover();
        return cover ? cover->findChild<QVariantAnimation*>() : nullptr;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("ThemeTest"));
    }

    // Qt Test calls init and cleanup around every data row as well, so no window is carried over
    // from one row to the next.
    void init() { rig = std::make_unique<AppearanceWindow>(); }
    void cleanup() { rig.reset(); }

    void blendTakesIntegerShares()
    {
        // The weighted sum is cut down, not rounded: 255 * 25 / 100 = 63.75 gives 63, which is
        // 0x3f.
        QCOMPARE(blendColor(QColor("#ffffff"), QColor("#000000"), 25).name(), QStringLiteral("#3f3f3f"));
        // Both shares are added before the division. Red is (135 * 18 + 18 * 82) / 100 = 39.06, so
        // 39 or 0x27; cutting each share down first would give 24 + 14 = 38.
        QCOMPARE(blendColor(QColor("#87d6c2"), QColor("#12191f"), 18).name(), QStringLiteral("#273b3c"));
        // The alpha of the input is not passed on: a colour with alpha 40 still gives an opaque
        // result.
        QCOMPARE(blendColor(QColor(10, 20, 30, 40), QColor("#000000"), 100).alpha(), 255);
    }

    void baseSheetIsTheDarkLookWithPlaceholders()
    {
        const QString base = baseStyleSheetText();
        // Pins the number of closing braces, so adding or removing a rule in the base sheet means
        // changing this count too.
        QCOMPARE(base.count(QLatin1Char('}')), 48);
        QVERIFY(base.startsWith(QStringLiteral("QWidget { font-size:14px; color:#d8e2e3; }")));
        QVERIFY(base.contains(QStringLiteral("@glassTint")));
        QVERIFY(base.contains(QStringLiteral("@mapControlTint")));
        QVERIFY(base.contains(QStringLiteral("@glassEdge")));
    }

    // An empty theme or accent means that the key is not stored at all. The last row shows that
    // the match is case-sensitive: "Light" is not "light" and falls back to dark.
    void windowSheetFollowsThemeAndAccent_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<QString>("expected");
        QTest::newRow("defaults") << QString() << QString() << "dark-mint";
        QTest::newRow("dark mint") << "dark" << "#87d6c2" << "dark-mint";
        QTest::newRow("light mint") << "light" << "#87d6c2" << "light-mint";
        QTest::newRow("dark rose") << "dark" << "#ff91ad" << "dark-rose";
        QTest::newRow("light rose") << "light" << "#ff91ad" << "light-rose";
        QTest::newRow("unknown theme is dark") << "Light" << "#ff91ad" << "dark-rose";
    }

    void windowSheetFollowsThemeAndAccent()
    {
        QFETCH(QString, theme);
        QFETCH(QString, accent);
        QFETCH(QString, expected);
        // Storing an empty string would test a present but empty value; skipping the store keeps
        // the first row a test of absent keys.
        if (!theme.isEmpty())
            store(QStringLiteral("theme"), theme);
        if (!accent.isEmpty())
            store(QStringLiteral("accent"), accent);
        MainWindow& window = rig->build();
        window.applyTheme();
        QCOMPARE(window.styleSheet(), expectedSheet(expected));
        // Any remaining @ would be a placeholder from the base sheet that was not filled in.
        QVERIFY(!window.styleSheet().contains(QLatin1Char('@')));
    }

    // Going to light rose and back to dark mint must give exactly the dark mint sheet. Replacing
    // colours in the sheet already in use would fail here, because the dark literals are gone
    // after the light pass.
    void sheetIsRebuiltWhollyEachTime()
    {
        MainWindow& window = rig->build();
        store(QStringLiteral("theme"), QStringLiteral("light"));
        store(QStringLiteral("accent"), QStringLiteral("#ff91ad"));
        window.applyTheme();
        store(QStringLiteral("theme"), QStringLiteral("dark"));
        store(QStringLiteral("accent"), QStringLiteral("#87d6c2"));
        window.applyTheme();
        QCOMPARE(window.styleSheet(), expectedSheet(QStringLiteral("dark-mint")));
    }

    // The light table sees what the accent table wrote.
    void accentEqualToADarkLiteralIsReplacedAgainInTheLightLook()
    {
        // The accent here equals the dark page colour #12191f. It is put into the sheet first, and
        // the light pass then turns it into the light page colour #f4f6f7 like any other #12191f.
        // The dark look has no such second pass, so the accent stays.
        const QString sheet = ThemeStyle::derive(true, QColor("#12191f")).styleSheet(baseStyleSheetText());
        QVERIFY(sheet.contains(QStringLiteral("QPushButton#primary { background:#f4f6f7;")));
        const QString dark = ThemeStyle::derive(false, QColor("#12191f")).styleSheet(baseStyleSheetText());
        QVERIFY(dark.contains(QStringLiteral("QPushButton#primary { background:#12191f;")));
    }

    void derivedColours_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("mix");
        QTest::addColumn<QString>("plate");
        QTest::addColumn<QString>("iconTint");
        // The dark mix equals 18 parts of rose over 82 parts of #12191f: red is (255 * 18 + 18 *
        // 82) / 100 = 60.66, cut to 60 or 0x3c. Mix and plate agree in the dark look but differ in
        // the light one.
        QTest::newRow("dark") << false << "#3c2e38" << "#3c2e38" << "#9aaeb3";
        QTest::newRow("light") << true << "#f5e6eb" << "#f8cdd9" << "#58747a";
    }

    void derivedColours()
    {
        QFETCH(bool, light);
        QFETCH(QString, mix);
        QFETCH(QString, plate);
        QFETCH(QString, iconTint);
        const QColor rose("#ff91ad");
        const ThemeStyle style = ThemeStyle::derive(light, rose);
        QCOMPARE(style.mix.name(), mix);
        QCOMPARE(style.plate.name(), plate);
        QCOMPARE(style.iconTint.name(), iconTint);
        QCOMPARE(style.strong, light ? rose.darker(145) : rose.lighter(125));
    }

    void pixelsOfBothLooks_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QStringList>("colours");  // rail, logo plate, page, card, picker
        QTest::newRow("dark") << "dark" << QStringList{"#151c22", "#3c2e38", "#12191f", "#202b32", "#252f37"};
        QTest::newRow("light") << "light" << QStringList{"#e9edef", "#f8cdd9", "#f4f6f7", "#ffffff", "#e6ebed"};
    }

    void pixelsOfBothLooks()
    {
        QFETCH(QString, theme);
        QFETCH(QStringList, colours);
        const QColor rose("#ff91ad");
        store(QStringLiteral("theme"), theme);
        store(QStringLiteral("accent"), rose.name());
        MainWindow& window = shownWindow();

        const QImage signIn = window.grab().toImage();
        signIn.save(QStringLiteral("%1/theme-signin-%2.png").arg(DWEX_BINARY_DIR, theme));
        auto* rail = window.findChild<QFrame*>(QStringLiteral("rail"));
        auto* logo = window.findChild<QLabel*>(QStringLiteral("logo"));
        // Several buttons may share the object name, so the text and the visibility pick the right
        // one. With no match the pointer stays null and the check below stops the test before it
        // is used.
        QPushButton* submit = nullptr;
        for (QPushButton* candidate : window.findChildren<QPushButton*>(QStringLiteral("primary")))
            if (candidate->text() == QLatin1String("Sign in") && candidate->isVisible())
                submit = candidate;
        QVERIFY(rail && logo && submit);
        // Sample points must fall on plain background: 100 pixels above the foot of the rail, and
        // a few pixels in from the left edge of the logo and the button. Moving contents onto
        // these spots breaks the test although the colours are right.
        QCOMPARE(pixelAt(signIn, rail->mapTo(&window, QPoint(rail->width() / 2, rail->height() - 100))).name(),
                 colours[0]);
        QCOMPARE(pixelAt(signIn, logo->mapTo(&window, QPoint(5, logo->height() / 2))).name(), colours[1]);
        QCOMPARE(pixelAt(signIn, submit->mapTo(&window, QPoint(4, submit->height() / 2))), rose);

        rig->probe->pages()->setCurrentIndex(MainWindow::PageSettings);
        QWidget* panel = rig->probe->settingsPanel();
        AppearanceCombo* combo = rig->probe->themeCombo();
        QTRY_VERIFY(panel->isVisible());
        const QImage settings = window.grab().toImage();
        settings.save(QStringLiteral("%1/theme-settings-%2.png").arg(DWEX_BINARY_DIR, theme));
        QCOMPARE(pixelAt(settings, panel->mapTo(&window, QPoint(10, 10))).name(), colours[2]);
        // The cast gives null if the picker's direct parent is no longer a QFrame, so wrapping the
        // picker in another widget fails at the next check instead of sampling the wrong surface.
        QFrame* appearanceCard = qobject_cast<QFrame*>(combo->parentWidget());
        QVERIFY(appearanceCard);
        QCOMPARE(pixelAt(settings, appearanceCard->mapTo(&window, QPoint(8, appearanceCard->height() / 2))).name(),
                 colours[3]);
        QCOMPARE(pixelAt(settings, combo->mapTo(&window, QPoint(combo->width() / 2, 3))).name(), colours[4]);
    }

    // Pictures of every page in both looks, and of the open accent chooser,
    // saved beside the build for a look by eye.
    void everyPageInBothLooks_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("rail");
        QTest::addColumn<QString>("popup");
        QTest::newRow("dark") << "dark" << "#151c22" << "#252f37";
        QTest::newRow("light") << "light" << "#e9edef" << "#ffffff";
    }

    void everyPageInBothLooks()
    {
        QFETCH(QString, theme);
        QFETCH(QString, rail);
        QFETCH(QString, popup);
        store(QStringLiteral("theme"), theme);
        MainWindow& window = shownWindow();
        auto* railFrame = window.findChild<QFrame*>(QStringLiteral("rail"));
        QVERIFY(railFrame);
        // Worked out once for all pages, so the rail has to keep its place and size while the
        // pages change.
        const QPoint railSpot = railFrame->mapTo(&window, QPoint(railFrame->width() / 2, railFrame->height() - 100));
        // Relies on the page constants being consecutive and equal to the indexes of the stacked
        // pages, with sign-in first and settings last.
        for (int page = MainWindow::PageSignIn; page <= MainWindow::PageSettings; ++page) {
            rig->probe->pages()->setCurrentIndex(page);
            QTRY_VERIFY(rig->probe->pages()->widget(page)->isVisible());
            const QImage shot = window.grab().toImage();
            shot.save(QStringLiteral("%1/theme-page%2-%3.png").arg(DWEX_BINARY_DIR).arg(page).arg(theme));
            QCOMPARE(pixelAt(shot, railSpot).name(), rail);
        }

        AppearanceCombo* accent = rig->probe->accentCombo();
        accent->showPopup();
        auto* chooser = accent->findChild<QWidget*>(QStringLiteral("appearancePopup"));
        QVERIFY(chooser);
        // Waits until the chooser has its full height of 5 * 40 + 12 = 212 pixels; a picture taken
        // earlier could show it part-way open.
        QTRY_COMPARE_WITH_TIMEOUT(chooser->height(), 5 * 40 + 12, 5000);
        QImage shot = window.grab().toImage();
        QPainter painter(&shot);
        // Grabbing the window leaves out separate top-level windows, so the chooser is painted on
        // top. Taking both positions in global coordinates gives the right offset even when the
        // chooser is a window of its own.
        painter.drawPixmap(chooser->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)), chooser->grab());
        painter.end();
        shot.save(QStringLiteral("%1/theme-accent-popup-%2.png").arg(DWEX_BINARY_DIR, theme));
        QCOMPARE(QColor(chooser->grab().toImage().pixel(3, chooser->height() / 2)).name(), popup);
        accent->hidePopup();
    }

    // In QColor, darker(300) divides the HSV value by three, which takes rose from 255 to 85. The
    // active rail icon uses the accent itself in the dark look and the same darker(145) as the
    // strong colour in the light one.
    void iconCarryingWidgetsAreRetinted_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("tint");
        QTest::addColumn<QColor>("power");
        QTest::addColumn<QColor>("railActive");
        const QColor rose("#ff91ad");
        QTest::newRow("dark") << "dark" << darkTint << rose.darker(300) << rose;
        QTest::newRow("light") << "light" << lightTint << rose.darker(240) << rose.darker(145);
    }

    void iconCarryingWidgetsAreRetinted()
    {
        QFETCH(QString, theme);
        QFETCH(QColor, tint);
        QFETCH(QColor, power);
        QFETCH(QColor, railActive);
        const QColor rose("#ff91ad");
        store(QStringLiteral("theme"), theme);
        store(QStringLiteral("accent"), rose.name());
        MainWindow& window = rig->build();
        // The widgets join the settings panel after the window is built, so applyTheme has to find
        // them in the live widget tree. The panel owns host and everything in it.
        auto* host = new QWidget(rig->probe->settingsPanel());
        auto* layout = new QVBoxLayout(host);
        auto* shield = new QPushButton(host);
        // Red is a colour that no row expects, so an icon that applyTheme skips cannot pass.
        icon(shield, QStringLiteral("shield"), Qt::red, 24);
        auto* powerButton = new QPushButton(host);
        icon(powerButton, QStringLiteral("power"), Qt::red, 22);
        auto* plain = new QPushButton(host);
        icon(plain, QStringLiteral("log-out"), Qt::red, 18);
        auto* rail = new NavButton(host);
        icon(rail, QStringLiteral("globe"), Qt::red, 22);
        rail->setProperty("dwexvpnNavTab", QStringLiteral("connection"));
        // Labels and the action get their icon name as a property set by hand and have no picture
        // yet, so applyTheme must draw it from the properties alone.
        auto* searchLabel = new QLabel(host);
        searchLabel->setProperty("dwexvpnIcon", QStringLiteral("search"));
        searchLabel->setProperty("dwexvpnIconSize", 18);
        auto* shieldLabel = new QLabel(host);
        shieldLabel->setProperty("dwexvpnIcon", QStringLiteral("shield"));
        shieldLabel->setProperty("dwexvpnIconSize", 16);
        auto* password = new QLineEdit(host);
        auto* eye = new QAction(password);
        eye->setProperty("dwexvpnIcon", QStringLiteral("eye"));
        eye->setProperty("dwexvpnPasswordEye", true);
        password->addAction(eye, QLineEdit::TrailingPosition);
        // A braced list needs one element type, hence the casts to QWidget.
        for (QWidget* widget : {static_cast<QWidget*>(shield), static_cast<QWidget*>(powerButton),
                                static_cast<QWidget*>(plain), static_cast<QWidget*>(rail),
                                static_cast<QWidget*>(searchLabel), static_cast<QWidget*>(password)})
            layout->addWidget(widget);

        window.applyTheme();

        verifyIcon(shield->icon(), 24, rose);
        verifyIcon(powerButton->icon(), 22, power);
        verifyIcon(plain->icon(), 18, tint);
        verifyIcon(rail->icon(), 22, tint);  // idle rail buttons show the normal tint
        rail->setActive(true);
        // The icon colour is read after the animation has stopped, since its state is then zero;
        // earlier the icon could still be between two tints.
        QTRY_VERIFY_WITH_TIMEOUT(!rail->findChild<QVariantAnimation*>()->state(), 5000);
        verifyIcon(rail->icon(), 22, railActive);
        verifyPixmap(searchLabel->pixmap(), tint);
        QCOMPARE(searchLabel->pixmap().deviceIndependentSize().toSize(), QSize(18, 18));
        verifyPixmap(shieldLabel->pixmap(), rose);
        verifyIcon(eye->icon(), 20, tint);
        QCOMPARE(eye->property("dwexvpnLeftInset").toInt(), 8);
        // The right margin is 18 + 8 = 26 pixels, which keeps typed text clear of the eye; the 8
        // is the left inset checked just above.
        QCOMPARE(password->textMargins(), QMargins(0, 0, 18 + 8, 0));
    }

    // The maps and the traffic chart draw themselves; applyTheme hands them
    // the look and the accent.
    void paintedWidgetsFollowTheLook()
    {
        MainWindow& window = shownWindow();
        const QList<QWidget*> receivers = rig->probe->paintedReceivers();
        QList<QImage> dark;
        for (QWidget* receiver : receivers) {
            QVERIFY(receiver);
            // Widgets on pages not yet shown may be tiny. All get at least 200 by 120 before the
            // first picture, and the size must then stay, because images of different sizes
            // compare as unequal whatever they show.
            receiver->resize(receiver->size().expandedTo(QSize(200, 120)));
            dark << receiver->grab().toImage();
        }
        store(QStringLiteral("theme"), QStringLiteral("light"));
        window.applyTheme();
        for (qsizetype i = 0; i < receivers.size(); ++i)
            QVERIFY2(receivers[i]->grab().toImage() != dark[i], qPrintable(QString::number(i)));
    }

    // The icon stands for the look in use, while the hint names the other one: dark shows the moon
    // and offers the light theme.
    void themeToggleShowsTheOtherLook_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("iconName");
        QTest::addColumn<QColor>("tint");
        QTest::addColumn<QString>("hint");
        QTest::newRow("dark") << "dark" << "moon" << darkTint << "Switch to light theme";
        QTest::newRow("light") << "light" << "sun" << lightTint << "Switch to dark theme";
    }

    void themeToggleShowsTheOtherLook()
    {
        QFETCH(QString, theme);
        QFETCH(QString, iconName);
        QFETCH(QColor, tint);
        QFETCH(QString, hint);
        store(QStringLiteral("theme"), theme);
        MainWindow& window = rig->build();
        QVERIFY(rig->probe->themeToggle());
        QPushButton* toggle = rig->probe->themeToggle();
        window.applyTheme();
        QCOMPARE(toggle->toolTip(), hint);
        QCOMPARE(toggle->accessibleName(), hint);
        verifyIcon(toggle->icon(), 20, tint);
        // The tint check cannot tell a moon from a sun, so the whole picture is compared with a
        // freshly drawn icon.
        QCOMPARE(iconImage(toggle->icon(), 20), iconImage(uiIcon(iconName, tint, 20), 20));
    }

    void changeThemeRevealsTheNewLook()
    {
        MainWindow& window = shownWindow();
        rig->probe->pages()->setCurrentIndex(MainWindow::PageSettings);
        AppearanceCombo* origin = rig->probe->themeCombo();
        // changeTheme must move the picker to the new value silently; a signal would reach the
        // picker's listeners as if the user had chosen again.
        QSignalSpy pickerChanges(origin, &QComboBox::currentIndexChanged);

        window.changeTheme(QStringLiteral("light"), origin);

        QCOMPARE(QSettings().value(QStringLiteral("theme")).toString(), QStringLiteral("light"));
        QCOMPARE(window.styleSheet(), expectedSheet(QStringLiteral("light-mint")));
        QCOMPARE(origin->currentData().toString(), QStringLiteral("light"));
        QCOMPARE(pickerChanges.count(), 0);
        // QPointer turns null when the cover is deleted, which lets the end of the reveal be seen
        // without touching a dead object.
        QPointer<QWidget> cover = rig->probe->revealCover();
        QVERIFY(cover);
        QVERIFY(cover->isVisible());
        QCOMPARE(cover->geometry(), window.rect());
        QCOMPARE(cover->focusPolicy(), Qt::NoFocus);
        QVariantAnimation* animation = revealAnimation();
        QVERIFY(animation);
        QCOMPARE(animation->duration(), 720);
        // The radius starts 48 below zero and the checks below allow for an edge reaching 48
        // beyond it: -48 + 48 = 0, so nothing is uncovered at the start.
        QCOMPARE(animation->startValue().toDouble(), -48.0);
        QCOMPARE(animation->easingCurve().type(), QEasingCurve::BezierSpline);

        // Half-way: the new look inside the circle, the old one far from it.
        animation->pause();
        animation->setCurrentTime(360);
        const QImage half = window.grab().toImage();
        half.save(QStringLiteral("%1/theme-reveal-half.png").arg(DWEX_BINARY_DIR));
        // QRectF gives the exact middle; the integer QRect::center would be off by half a pixel
        // for even sizes.
        const QPointF centre = QRectF(origin->mapTo(&window, QPoint(0, 0)), QSizeF(origin->size())).center();
        const double radius = animation->currentValue().toDouble();
        const QPoint inside = origin->mapTo(&window, QPoint(origin->width() / 2, 3));
        QVERIFY(QLineF(centre, inside).length() < radius);
        QCOMPARE(pixelAt(half, inside).name(), QStringLiteral("#e6ebed"));
        // Far from the circle the old look still shows: the page or the rail.
        const QPoint pageCorner(window.width() - 2, window.height() - 2);
        const QPoint railCorner(2, window.height() - 2);
        // Makes sure the corners really lie beyond the circle and its edge. In a much smaller
        // window the colour checks that follow would otherwise fail for a reason of geometry.
        QVERIFY(QLineF(centre, pageCorner).length() > radius + 48);
        QVERIFY(QLineF(centre, railCorner).length() > radius + 48);
        QCOMPARE(pixelAt(half, pageCorner).name(), QStringLiteral("#12191f"));
        QCOMPARE(pixelAt(half, railCorner).name(), QStringLiteral("#151c22"));

        animation->resume();
        QTRY_VERIFY_WITH_TIMEOUT(!cover, 5000);
        QVERIFY(!rig->probe->revealCover());
        const QImage after = window.grab().toImage();
        QCOMPARE(pixelAt(after, pageCorner).name(), QStringLiteral("#f4f6f7"));
        QCOMPARE(pixelAt(after, railCorner).name(), QStringLiteral("#e9edef"));
    }

    void sameThemeDoesNothing()
    {
        MainWindow& window = shownWindow();
        store(QStringLiteral("theme"), QStringLiteral("dark"));
        // A sheet that no theme produces serves as a marker: any call to applyTheme would
        // overwrite it.
        window.setStyleSheet(QStringLiteral("QWidget { color: red; }"));
        window.changeTheme(QStringLiteral("dark"), rig->probe->themeCombo());
        QVERIFY(!rig->probe->revealCover());
        QCOMPARE(window.styleSheet(), QStringLiteral("QWidget { color: red; }"));
    }

    // Asking for dark with nothing stored counts as no change, so the key is not even written. The
    // test depends on starting without a stored theme.
    void absentThemeCountsAsDarkForTheChange()
    {
        MainWindow& window = shownWindow();
        window.changeTheme(QStringLiteral("dark"), rig->probe->themeCombo());
        QVERIFY(!rig->probe->revealCover());
        QVERIFY(!QSettings().contains(QStringLiteral("theme")));
    }

    void hiddenWindowChangesWithoutReveal()
    {
        MainWindow& window = rig->build();
        // The window is built but not shown, so the new sheet is in place as soon as the call
        // returns, with no cover to wait for.
        window.changeTheme(QStringLiteral("light"), rig->probe->themeCombo());
        QVERIFY(!rig->probe->revealCover());
        QCOMPARE(window.styleSheet(), expectedSheet(QStringLiteral("light-mint")));
    }

    void resizingEndsTheReveal()
    {
        MainWindow& window = shownWindow();
        window.changeTheme(QStringLiteral("light"), rig->probe->themeCombo());
        QPointer<QWidget> cover = rig->probe->revealCover();
        QVERIFY(cover);
        // The pause rules out that the reveal simply runs to its end, so the cover's disappearance
        // must come from the resize.
        revealAnimation()->pause();
        window.resize(window.width() - 40, window.height() - 30);
        // The cover is hidden within the resize but deleted later through the event loop, hence a
        // plain check here and a retried one below.
        QVERIFY(cover->isHidden());
        QTRY_VERIFY(!cover);
    }

    void hidingEndsTheReveal()
    {
        MainWindow& window = shownWindow();
        window.changeTheme(QStringLiteral("light"), rig->probe->themeCombo());
        QPointer<QWidget> cover = rig->probe->revealCover();
        QVERIFY(cover);
        revealAnimation()->pause();
        window.hide();
        QTRY_VERIFY(!cover);
    }

    void secondChangeReplacesTheRunningReveal()
    {
        MainWindow& window = shownWindow();
        auto* snapshot = new QLabel(rig->probe->pages());
        // The probe hands out a reference to the window's own field, so this plants a label as if
        // a page change were in progress.
        rig->probe->pageSnapshot() = snapshot;
        QPointer<QLabel> snapshotGuard(snapshot);

        window.changeTheme(QStringLiteral("light"), rig->probe->themeCombo());
        QPointer<QWidget> first = rig->probe->revealCover();
        QVERIFY(first);
        QVERIFY(!snapshotGuard);  // a running page change is cut short at once
        revealAnimation()->pause();
        // Moves the first reveal on to 200 ms, so that the time of 0 found later proves a new
        // animation and not the old one carried on.
        revealAnimation()->setCurrentTime(200);

        window.changeTheme(QStringLiteral("dark"), rig->probe->themeCombo());
        QVERIFY(!first);  // deleted at once, not later
        QPointer<QWidget> second = rig->probe->revealCover();
        QVERIFY(second);
        QCOMPARE(revealAnimation()->currentTime(), 0);
        QCOMPARE(window.styleSheet(), expectedSheet(QStringLiteral("dark-mint")));
        QTRY_VERIFY_WITH_TIMEOUT(!second, 5000);
    }

    void accentPickerRebuildsTheSheetWithoutReveal()
    {
        MainWindow& window = shownWindow();
        AppearanceCombo* accent = rig->probe->accentCombo();
        // Choosing an entry emits the change signal at once, so the settings and the sheet can be
        // checked without waiting. No theme is stored, hence the dark sheet. If the colour were
        // not on offer, findData would give -1 and the checks would fail.
        accent->setCurrentIndex(accent->findData(QStringLiteral("#ff91ad")));
        QCOMPARE(QSettings().value(QStringLiteral("accent")).toString(), QStringLiteral("#ff91ad"));
        QCOMPARE(window.styleSheet(), expectedSheet(QStringLiteral("dark-rose")));
        QVERIFY(!rig->probe->revealCover());
    }
};

// Supplies main with a QApplication, which widgets need. The moc output is included because a
// Q_OBJECT class defined in a .cpp file needs its generated code in the same translation unit.
QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
