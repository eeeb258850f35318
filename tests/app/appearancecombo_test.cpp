/*
 * Tests a combo box that opens its own popup list, together with the delegate that paints the
 * rows. ComboHost puts the combo into a top-level window at a chosen screen position; the tests
 * open the popup, send it keys and clicks, and compare its geometry with numbers worked out from
 * the combo's place. The opening animation is either waited for or paused at a known moment.
 * Colours are checked on pixels, taken from a grab of the popup or from one row painted into an
 * image. Each test starts with empty settings in a new temporary folder.
 */
#include "appearancechoicedelegate.h"
#include "appearancecombo.h"
#include "appearancepopup.h"
#include "iconpixels.h"

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QVariantAnimation>
#include <QtTest>

#include <memory>

namespace {

// The popup backgrounds expected for the dark and the light theme; the expected row tints are
// mixed over them.
const QColor darkPopup("#252f37");
const QColor lightPopup("#ffffff");

// A combo in a top-level host placed where the test wants it on the screen.
struct ComboHost
{
    // Declared before combo, because the combo is created with this widget as its parent. The host
    // then owns and deletes it.
    QWidget host;
    AppearanceCombo* combo;

    ComboHost(int items, const QPoint& hostPosition, const QRect& comboGeometry = QRect(20, 20, 220, 40))
        : combo(new AppearanceCombo(&host))
    {
        for (int i = 0; i < items; ++i)
            combo->addItem(QStringLiteral("Choice %1").arg(i), QStringLiteral("value-%1").arg(i));
        combo->setGeometry(comboGeometry);
        // QRect::right() and bottom() are the last column and row inside: the default geometry
        // ends at 239 and 59, so the host becomes 279 by 99.
        host.resize(comboGeometry.right() + 40, comboGeometry.bottom() + 40);
        host.move(hostPosition);
        host.show();
        // Ends the whole run, since a QVERIFY here would by default only leave the constructor and
        // let the test go on.
        if (!QTest::qWaitForWindowExposed(&host))
            qFatal("host not exposed");
        // Keyboard focus needs an active window, and several tests check that the focus comes back
        // to the combo.
        QApplication::setActiveWindow(&host);
        combo->setFocus();
    }

    QWidget* popup() const { return combo->findChild<AppearancePopup*>(); }
    QListView* list() const { return combo->findChild<QListView*>(QStringLiteral("appearanceOptions")); }
    QVariantAnimation* reveal() const { return combo->findChild<QVariantAnimation*>(); }

    // Returns after the last frame of the animation. A failed wait is recorded but leaves only
    // this helper, so the calling test carries on.
    void openFully()
    {
        combo->showPopup();
        QTRY_VERIFY(popup()->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(popup()->height(), expectedHeight(), 5000);
    }

    // At most six rows of 40 px plus 12 px of padding: 3 items give 132, and 9 items give 6 * 40 +
    // 12 = 252.
    int expectedHeight() const { return qMin(6, combo->count()) * 40 + 12; }
    QRect comboGlobal() const { return QRect(combo->mapToGlobal(QPoint(0, 0)), combo->size()); }
};

// Excludes space the desktop reserves, such as panels, because the popup is kept inside this area
// and not merely on the screen.
QRect screenArea()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// One row painted by the delegate over the popup colour.
QImage paintRow(const AppearanceChoiceDelegate& delegate, const QString& text, QStyle::State state,
                const QColor& background, int width = 200)
{
    QStandardItemModel model;
    model.appendRow(new QStandardItem(text));
    QImage image(width, 40, QImage::Format_ARGB32);
    image.fill(background);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, width, 40);
    option.state = state;
    delegate.paint(&painter, option, model.index(0, 0));
    // Ended before the image is returned, as a painter must not stay active on an image that is
    // handed on.
    painter.end();
    return image;
}

// The colour expected when top is painted with the given alpha over an opaque bottom. The mint
// accent (135, 214, 194) at 40 over the dark popup (37, 47, 55) gives red (135 * 40 + 37 * 215) /
// 255 = 52, and in full (52, 73, 77).
QColor over(const QColor& top, int alpha, const QColor& bottom)
{
    const auto channel = [alpha](int a, int b) { return (a * alpha + b * (255 - alpha)) / 255.0; };
    return QColor(qRound(channel(top.red(), bottom.red())), qRound(channel(top.green(), bottom.green())),
                  qRound(channel(top.blue(), bottom.blue())));
}

// Allows a difference of 2 per channel, because the painter may round a blend differently from
// over.
bool near(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2;
}

}  // namespace

class AppearanceComboTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> settingsFolder;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("AppearanceComboTest"));
    }

    void init()
    {
        // The new folder is in place before the old one is deleted. The path must be set before a
        // QSettings object is created. Where Qt ignores the path for native settings, clear still
        // gives the test an empty start.
        settingsFolder = std::make_unique<QTemporaryDir>();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder->path());
        QSettings().clear();
    }

    void popupIsBuiltOnce()
    {
        // Nothing is opened here, so the popup, its list and its animation must exist as soon as
        // the combo is constructed.
        ComboHost rig(3, QPoint(40, 40));
        auto* popup = rig.popup();
        QVERIFY(popup);
        QCOMPARE(popup->objectName(), QStringLiteral("appearancePopup"));
        QVERIFY(popup->windowFlags().testFlag(Qt::Popup));
        QVERIFY(popup->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(popup->windowFlags().testFlag(Qt::NoDropShadowWindowHint));
        // Without a translucent window the pixels outside the rounded corners could not show what
        // lies behind the popup.
        QVERIFY(popup->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(rig.list());
        QVERIFY(dynamic_cast<AppearanceChoiceDelegate*>(rig.list()->itemDelegate()));
        QCOMPARE(rig.list()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(rig.reveal()->duration(), 180);
        QCOMPARE(rig.reveal()->easingCurve().type(), QEasingCurve::OutCubic);
    }

    void emptyComboDoesNotOpen()
    {
        ComboHost rig(0, QPoint(40, 40));
        rig.combo->showPopup();
        // With no row to choose from, showPopup must leave the popup hidden.
        QVERIFY(!rig.popup()->isVisible());
    }

    void popupSizeAndScrolling_data()
    {
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("one") << 1 << 52 << false;
        QTest::newRow("five") << 5 << 212 << false;
        QTest::newRow("six") << 6 << 252 << false;
        // Rows beyond the sixth add no height and bring the scroll bar instead.
        QTest::newRow("nine") << 9 << 252 << true;
    }

    void popupSizeAndScrolling()
    {
        QFETCH(int, items);
        QFETCH(int, height);
        QFETCH(bool, scrolls);
        ComboHost rig(items, QPoint(40, 40));
        rig.openFully();
        const QRect combo = rig.comboGlobal();
        // bottom() is the combo's last pixel row, so + 1 is the first row below it and + 6 is the
        // gap.
        QCOMPARE(rig.popup()->geometry(), QRect(combo.left(), combo.bottom() + 1 + 6, combo.width(), height));
        QCOMPARE(rig.list()->visualRect(rig.list()->model()->index(0, 0)).height(), 40);
        QCOMPARE(rig.list()->verticalScrollBarPolicy(), scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        QCOMPARE(rig.list()->verticalScrollBar()->isVisible(), scrolls);
        // The 12 px of padding lie outside the viewport: of 252 px, 240 are left for six rows.
        QCOMPARE(rig.list()->viewport()->height(), qMin(6, items) * 40);
    }

    void growsDownFromTwelvePixels()
    {
        ComboHost rig(5, QPoint(40, 40));
        rig.combo->showPopup();
        // Paused before the event loop runs again, so the popup still has its first height of 12.
        rig.reveal()->pause();
        const QRect combo = rig.comboGlobal();
        QCOMPARE(rig.popup()->geometry(), QRect(combo.left(), combo.bottom() + 7, combo.width(), 12));
        rig.reveal()->setCurrentTime(90);
        // 90 ms is half of the 180 ms duration. OutCubic gives 1 - 0.5³ = 0.875 there, so of the
        // 200 px between 12 and 212 the popup has grown 175 and is 187 high.
        const int midway = qRound(200 * QEasingCurve(QEasingCurve::OutCubic).valueForProgress(0.5) + 12);
        QCOMPARE(rig.popup()->geometry(), QRect(combo.left(), combo.bottom() + 7, combo.width(), midway));
    }

    void reopeningRestartsFromTheNewPlace()
    {
        ComboHost rig(5, QPoint(40, 40));
        rig.openFully();
        rig.host.move(140, 90);
        QTRY_COMPARE(rig.comboGlobal().topLeft(), rig.host.mapToGlobal(QPoint(20, 20)));
        // Called while the popup is still open at the old place. It must start again at 12 px
        // under the moved combo and not keep its full height.
        rig.combo->showPopup();
        rig.reveal()->pause();
        const QRect combo = rig.comboGlobal();
        QCOMPARE(rig.popup()->geometry(), QRect(combo.left(), combo.bottom() + 7, combo.width(), 12));
        rig.reveal()->resume();
        QTRY_COMPARE_WITH_TIMEOUT(rig.popup()->geometry(), QRect(combo.left(), combo.bottom() + 7, combo.width(), 212),
                                  5000);
    }

    void opensUpwardNearTheBottom()
    {
        const QRect area = screenArea();
        ComboHost rig(9, QPoint(40, area.bottom() - 120));
        const QRect combo = rig.comboGlobal();
        // Makes sure that the placement really leaves too little room below. With the host where
        // it was asked to be, the combo ends 61 px above the bottom of the area, while gap and
        // popup need 258.
        QVERIFY(combo.bottom() + 7 + 252 > area.bottom());
        rig.combo->showPopup();
        // The first frame is 12 px high, just above the combo.
        QCOMPARE(rig.popup()->geometry(), QRect(combo.left(), combo.top() - 6 - 12, combo.width(), 12));
        QTRY_COMPARE_WITH_TIMEOUT(rig.popup()->height(), 252, 5000);
        // The lower edge stays 6 px above the combo while the top edge moves up by 240, so the
        // popup grows upward.
        QCOMPARE(rig.popup()->geometry(), QRect(combo.left(), combo.top() - 6 - 252, combo.width(), 252));
    }

    void stayInsideTheScreenArea()
    {
        const QRect area = screenArea();
        // Wider than the area, starting left of it, and too tall to fit
        // either below or above.
        ComboHost rig(9, QPoint(area.left() - 60, area.top() + 20),
                      QRect(20, 10, area.width() + 200, area.height() - 40));
        // The combo leaves 30 px above it and 10 px below, far less than the 252 px of nine rows.
        // The popup then starts at the top of the area, over the combo, and its width is cut to
        // that of the area.
        rig.openFully();
        const QRect popup = rig.popup()->geometry();
        QCOMPARE(popup.width(), area.width());
        QCOMPARE(popup.left(), area.left());
        QCOMPARE(popup.top(), area.top());
    }

    void rightEdgeKeepsThePopupOnScreen()
    {
        const QRect area = screenArea();
        // The combo starts 130 px left of the area's right edge and is 220 wide, so it sticks out
        // by 89 px. The popup has to move left by that much.
        ComboHost rig(3, QPoint(area.right() - 150, area.top() + 40));
        rig.openFully();
        QCOMPARE(rig.popup()->geometry().right(), area.right());
    }

    void keysChooseTheCurrentRow_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("space") << int(Qt::Key_Space);
        QTest::newRow("return") << int(Qt::Key_Return);
        QTest::newRow("enter") << int(Qt::Key_Enter);
    }

    void keysChooseTheCurrentRow()
    {
        QFETCH(int, key);
        ComboHost rig(5, QPoint(40, 40));
        QSignalSpy changes(rig.combo, &QComboBox::currentIndexChanged);
        rig.openFully();
        QTRY_VERIFY(rig.list()->hasFocus());
        QTest::keyClick(rig.list(), Qt::Key_Down);
        QTest::keyClick(rig.list(), Qt::Key_Down);
        // Moving through the list changes only the list's current row. The combo takes the row
        // over when a key chooses it, which is why a single change is counted after two steps.
        QCOMPARE(rig.list()->currentIndex().row(), 2);
        QTest::keyClick(rig.list(), Qt::Key(key));
        QCOMPARE(rig.combo->currentIndex(), 2);
        QCOMPARE(changes.count(), 1);
        QVERIFY(!rig.popup()->isVisible());
        QTRY_VERIFY(rig.combo->hasFocus());
    }

    void escapeClosesWithoutAChange()
    {
        ComboHost rig(5, QPoint(40, 40));
        rig.combo->setCurrentIndex(1);
        QSignalSpy changes(rig.combo, &QComboBox::currentIndexChanged);
        rig.openFully();
        QCOMPARE(rig.list()->currentIndex().row(), 1);
        // Moves the list to row 2 first, so that Escape has a pending move to discard.
        QTest::keyClick(rig.list(), Qt::Key_Down);
        QTest::keyClick(rig.list(), Qt::Key_Escape);
        QVERIFY(!rig.popup()->isVisible());
        QCOMPARE(rig.combo->currentIndex(), 1);
        QCOMPARE(changes.count(), 0);
        QTRY_VERIFY(rig.combo->hasFocus());
    }

    void choosingTheCurrentRowOnlyCloses()
    {
        ComboHost rig(5, QPoint(40, 40));
        rig.combo->setCurrentIndex(3);
        // Created after setCurrentIndex, so the change to row 3 is not counted.
        QSignalSpy changes(rig.combo, &QComboBox::currentIndexChanged);
        rig.openFully();
        QTest::keyClick(rig.list(), Qt::Key_Return);
        QVERIFY(!rig.popup()->isVisible());
        QCOMPARE(changes.count(), 0);
    }

    void clickChoosesARow()
    {
        ComboHost rig(9, QPoint(40, 40));
        rig.openFully();
        // Row 4 lies within the six visible rows, so it can be clicked without scrolling.
        const QModelIndex row = rig.list()->model()->index(4, 0);
        QTest::mouseClick(rig.list()->viewport(), Qt::LeftButton, {}, rig.list()->visualRect(row).center());
        QCOMPARE(rig.combo->currentIndex(), 4);
        QCOMPARE(rig.combo->currentData().toString(), QStringLiteral("value-4"));
        QVERIFY(!rig.popup()->isVisible());
    }

    void disabledRowIsNotChosen()
    {
        ComboHost rig(5, QPoint(40, 40));
        // QStandardItemModel keeps an item's flags under this role, so storing 0 makes the row
        // neither enabled nor selectable.
        rig.combo->setItemData(2, 0, Qt::UserRole - 1);
        QSignalSpy changes(rig.combo, &QComboBox::currentIndexChanged);
        rig.openFully();
        const QModelIndex row = rig.list()->model()->index(2, 0);
        QTest::mouseClick(rig.list()->viewport(), Qt::LeftButton, {}, rig.list()->visualRect(row).center());
        // Calls choose directly as well, because the list's own mouse handling may already ignore
        // a disabled row.
        rig.combo->choose(row);
        QCOMPARE(rig.combo->currentIndex(), 0);
        QCOMPARE(changes.count(), 0);
        QVERIFY(rig.popup()->isVisible());
    }

    void clickOutsideCloses()
    {
        ComboHost rig(5, QPoint(40, 40));
        // The animation is not waited for, so closing may come in the middle of it and has to stop
        // it.
        rig.combo->showPopup();
        QVERIFY(rig.popup()->isVisible());
        // An open popup receives presses outside itself too, with positions relative to its
        // corner, hence the negative point.
        QTest::mouseClick(rig.popup(), Qt::LeftButton, {}, QPoint(-20, -20));
        QTRY_VERIFY(!rig.popup()->isVisible());
        QCOMPARE(rig.reveal()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(rig.combo->currentIndex(), 0);
    }

    void popupFollowsTheStoredLook_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<QColor>("background");
        // Empty strings store nothing, so this case shows the look used without settings: the dark
        // theme and the mint accent.
        QTest::newRow("dark mint") << "" << "" << darkPopup;
        QTest::newRow("light rose") << "light" << "#ff91ad" << lightPopup;
    }

    // Settings changed while the popup is closed are picked up at the next opening.
    void popupFollowsTheStoredLook()
    {
        QFETCH(QString, theme);
        QFETCH(QString, accent);
        QFETCH(QColor, background);
        ComboHost rig(3, QPoint(40, 40));
        rig.openFully();
        // Closed before the settings change, so the new look can only come from the second
        // opening.
        rig.combo->hidePopup();
        if (!theme.isEmpty())
            QSettings().setValue(QStringLiteral("theme"), theme);
        if (!accent.isEmpty())
            QSettings().setValue(QStringLiteral("accent"), accent);
        rig.openFully();
        const QImage shot = rig.popup()->grab().toImage();
        shot.save(QStringLiteral("%1/appearance-popup-%2.png").arg(DWEX_BINARY_DIR, QTest::currentDataTag()).replace(' ', '-'));
        // Half the height of 132 is 66, inside row 1. That row is not selected, so the plain
        // background shows.
        QCOMPARE(QColor(shot.pixel(3, shot.height() / 2)), background);
        QVERIFY(qAlpha(shot.pixel(0, 0)) < 255);  // rounded corner
        // Row 0 is current, so selected: tinted with the accent.
        const QColor tint = over(QColor(accent.isEmpty() ? QStringLiteral("#87d6c2") : accent), 40, background);
        // 6 px of padding lie above row 0, and 20 more lead to its middle. Column 8 is left of the
        // text.
        QVERIFY(near(QColor(shot.pixel(8, 6 + 20)), tint));
    }

    void rowsAreFortyPixelsHigh()
    {
        AppearanceChoiceDelegate delegate;
        // An empty option and an invalid index are enough, so the size does not depend on the
        // item.
        QCOMPARE(delegate.sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(160, 40));
    }

    void rowTint_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("alpha");
        QTest::newRow("selected") << int(QStyle::State_Selected) << 40;
        QTest::newRow("hovered") << int(QStyle::State_MouseOver) << 22;
        // Selection wins over hovering, and the two tints do not add up: 40 and not 62.
        QTest::newRow("both") << int(QStyle::State_Selected | QStyle::State_MouseOver) << 40;
        QTest::newRow("plain") << int(QStyle::State_None) << 0;
    }

    void rowTint()
    {
        QFETCH(int, state);
        QFETCH(int, alpha);
        AppearanceChoiceDelegate delegate;
        delegate.accent = QColor("#ff91ad");
        // Painted without text, so that no letter covers the pixel sampled in the middle.
        const QImage row = paintRow(delegate, QString(), QStyle::State(state), darkPopup);
        QVERIFY(near(QColor(row.pixel(100, 20)), over(delegate.accent, alpha, darkPopup)));
        // One pixel at the top and bottom stays clear.
        QCOMPARE(QColor(row.pixel(100, 0)), darkPopup);
        QCOMPARE(QColor(row.pixel(100, 39)), darkPopup);
    }

    void rowTextColourAndInset_data()
    {
        QTest::addColumn<bool>("light");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("text");
        QTest::newRow("dark") << false << darkPopup << QColor("#edf0f8");
        QTest::newRow("light") << true << lightPopup << QColor("#263239");
    }

    void rowTextColourAndInset()
    {
        QFETCH(bool, light);
        QFETCH(QColor, background);
        QFETCH(QColor, text);
        AppearanceChoiceDelegate delegate;
        delegate.light = light;
        const QImage row = paintRow(delegate, QStringLiteral("Hysteria 2"), QStyle::State_None, background);
        const QRect ink = colourBounds(row, text, 12);
        QVERIFY(!ink.isEmpty());
        // The text starts at least 12 px from the left edge, and its ink is centred within 3 px of
        // the row's middle at 20.
        QVERIFY(ink.left() >= 12);
        QVERIFY(qAbs(ink.center().y() - 20) <= 3);
    }

    void longTextEndsInAnEllipsis()
    {
        AppearanceChoiceDelegate delegate;
        const QString text = QStringLiteral("A protocol label far too long for the row it is shown in");
        const QImage painted = paintRow(delegate, text, QStyle::State_None, darkPopup, 160);
        const QFontMetrics metrics(uiFontForTest());
        // 24 is the 12 px inset on both sides, which leaves 136 of the 160 px for text.
        const QString elided = metrics.elidedText(text, Qt::ElideRight, 160 - 24);
        QVERIFY(elided.endsWith(QChar(0x2026)));
        // Text that was shortened beforehand must give the same picture, so the delegate cuts at
        // the same letter.
        QCOMPARE(painted, paintRow(delegate, elided, QStyle::State_None, darkPopup, 160));
        // The same number of letters without the ellipsis must look different, which proves that
        // the ellipsis is really drawn.
        QVERIFY(painted != paintRow(delegate, text.left(elided.size() - 1), QStyle::State_None, darkPopup, 160));
    }

private:
    // Kept out of the private slots, since QtTest would run it as a test there.
    static QFont uiFontForTest();
};

#include "typography.h"

QFont AppearanceComboTest::uiFontForTest()
{
    // Must be the font the delegate paints with, or longTextEndsInAnEllipsis would expect the cut
    // at another letter.
    return uiFont(13, QFont::Normal);
}

QTEST_MAIN(AppearanceComboTest)
#include "appearancecombo_test.moc"
