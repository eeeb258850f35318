/*
 * Drives the server tree through its public calls, mouse clicks and key presses, then checks row
 * state, animations, repaints and painted pixels. The helper rig fills a tree with country rows
 * and server rows below them, and its query methods read the state back through item roles and the
 * animations parented to the tree. A test that needs real input or layout must show the rig first.
 * To look at a moment inside an animation, tests pause it and set its time by hand, so the results
 * don't depend on the speed of the machine.
 */
#include "flagicons.h"
#include "serverlist.h"
#include "typography.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QVariantAnimation>

namespace {

// A tree set up as the locations page sets it up, with a few countries.
struct Tree
{
    // The size and zero indentation are fixed because the pixel checks further down use set
    // offsets from the left edge of a row.
    Tree()
    {
        tree.setHeaderHidden(true);
        tree.setRootIsDecorated(false);
        tree.setIndentation(0);
        tree.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        tree.setMouseTracking(true);
        tree.resize(304, 560);
        netherlands = country(QStringLiteral("Netherlands"), QStringLiteral("NL"), {"a", "b"});
        italy = country(QStringLiteral("Italy"), QStringLiteral("IT"), {"c"});
        other = country(QStringLiteral("Other locations"), QString(), {"d", "e"});
    }

    QTreeWidgetItem* country(const QString& name, const QString& code, const QList<const char*>& ids)
    {
        auto* row = new QTreeWidgetItem(&tree, QStringList(name));
        row->setData(0, RowKindRole, 1);
        row->setData(0, CountryCodeRole, code);
        row->setData(0, ServerCountRole, QString::number(ids.size()));
        for (const char* id : ids) {
            auto* server = new QTreeWidgetItem(row, QStringList(QStringLiteral("127.0.0.%1").arg(++servers)));
            server->setData(0, ServerIdRole, QString::fromLatin1(id));
            server->setData(0, RowKindRole, 2);
        }
        return row;
    }

    // Gives false if the window isn't exposed in time, so callers wrap it in QVERIFY.
    bool show()
    {
        tree.show();
        return QTest::qWaitForWindowExposed(&tree);
    }

    QList<QVariantAnimation*> running() const
    {
        QList<QVariantAnimation*> found;
        // The animations are found as child objects of the tree. A paused one counts as running
        // here, because only the Stopped state is left out; the tests that pause an animation rely
        // on this.
        for (QVariantAnimation* animation : tree.findChildren<QVariantAnimation*>()) {
            if (animation->state() != QAbstractAnimation::Stopped)
                found.append(animation);
        }
        return found;
    }

    // A row whose role was never set also reads as 0.0, so a test that must tell "closed" from
    // "never touched" checks the role's validity instead.
    double progress(QTreeWidgetItem* row) const { return row->data(0, ExpansionRole).toDouble(); }

    // Settled: the animation has ended and the row is in its final state.
    bool settledAt(QTreeWidgetItem* row, bool expanded) const
    {
        // Runs the event loop until the state is reached, for at most 5 seconds. The exact
        // comparison is intended: the last step has to store 1.0 or 0.0 itself, not a value close
        // to it.
        return QTest::qWaitFor(
            [&] {
                return running().isEmpty() && row->isExpanded() == expanded
                       && row->data(0, ExpansionRole).toDouble() == (expanded ? 1.0 : 0.0);
            },
            5000);
    }

    void click(QTreeWidgetItem* row)
    {
        // Item rectangles are in viewport coordinates, so the click goes to the viewport and not
        // to the tree. The row has to be laid out and in view.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(row).center());
    }

    ServerTree tree;
    int servers = 0;
    // These rows belong to the tree; after tree.clear() the three pointers dangle and must not be
    // used.
    QTreeWidgetItem* netherlands = nullptr;
    QTreeWidgetItem* italy = nullptr;
    QTreeWidgetItem* other = nullptr;
};

struct PaintCounter : QObject
{
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // False lets the paint event carry on to the widget, so counting doesn't change what is
        // drawn.
        return false;
    }
    int count = 0;
};

// The image is always returned for pixel checks, but written to disk only when the environment
// variable names a folder. A failed save doesn't fail the test.
QImage picture(QWidget& widget, const QString& name)
{
    const QImage image = widget.grab().toImage();
    const QString folder = qEnvironmentVariable("DWEX_PICTURE_DIR");
    if (!folder.isEmpty())
        image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
    return image;
}

// Counts pixels whose red, green and blue each lie within the tolerance. With the default of 24, a
// wanted red of 174 accepts 150 to 198. Both edges of the area are included, as QRect's right()
// and bottom() are its last column and row, and the area must lie inside the image.
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 24)
{
    int found = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - colour.red()) <= tolerance && qAbs(pixel.green() - colour.green()) <= tolerance
                && qAbs(pixel.blue() - colour.blue()) <= tolerance)
                ++found;
        }
    }
    return found;
}

} // namespace

class ServerTreeTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other tests. The names give the test its own application
    // identity, and the typography set-up needs the application object to exist.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVpnTests"));
        QCoreApplication::setApplicationName(QStringLiteral("servertree_test"));
        initializeTypography(*qApp);
    }

    // A country row is 62 high whatever its progress, while a server row scales from 46: 46 * 0.5
    // is 23, and 46 * 0.33 is 15.18, rounded to 15. With no progress set, a server gets its full
    // height, and a row without a kind is measured like a server.
    void rowHeights_data()
    {
        QTest::addColumn<QVariant>("kind");
        QTest::addColumn<QVariant>("expansion");
        QTest::addColumn<int>("height");
        QTest::newRow("country") << QVariant(1) << QVariant() << 62;
        QTest::newRow("country while closing") << QVariant(1) << QVariant(0.3) << 62;
        QTest::newRow("server") << QVariant(2) << QVariant() << 46;
        QTest::newRow("server half open") << QVariant(2) << QVariant(0.5) << 23;
        QTest::newRow("server rounded") << QVariant(2) << QVariant(0.33) << 15;
        QTest::newRow("server closed") << QVariant(2) << QVariant(0.0) << 0;
        QTest::newRow("row without roles") << QVariant() << QVariant() << 46;
    }

    void rowHeights()
    {
        QFETCH(QVariant, kind);
        QFETCH(QVariant, expansion);
        QFETCH(int, height);
        ServerTree tree;
        auto* row = new QTreeWidgetItem(&tree, QStringList(QStringLiteral("row")));
        row->setData(0, RowKindRole, kind);
        row->setData(0, ExpansionRole, expansion);
        const QModelIndex index = tree.model()->index(0, 0);
        // The delegate is asked directly, so no window is needed; the width is 260 in each case.
        QCOMPARE(tree.itemDelegate()->sizeHint(QStyleOptionViewItem(), index), QSize(260, height));
    }

    void expandsAtOnceWithoutAnimation()
    {
        Tree rig;
        QVERIFY(!rig.tree.groupExpanded(rig.netherlands));
        // The second argument is the wanted state and the third asks for an animation. Without
        // one, the country and its servers get their final progress before the call returns.
        rig.tree.setGroupExpanded(rig.netherlands, true, false);
        QVERIFY(rig.netherlands->isExpanded());
        QVERIFY(rig.tree.groupExpanded(rig.netherlands));
        QVERIFY(rig.running().isEmpty());
        QCOMPARE(rig.progress(rig.netherlands), 1.0);
        QCOMPARE(rig.progress(rig.netherlands->child(1)), 1.0);
        // Not merely 0.0: a country that was left alone has no progress value at all.
        QVERIFY(!rig.italy->data(0, ExpansionRole).isValid());

        rig.tree.setGroupExpanded(rig.netherlands, false, false);
        QVERIFY(!rig.netherlands->isExpanded());
        QCOMPARE(rig.progress(rig.netherlands->child(0)), 0.0);
        rig.tree.setGroupExpanded(nullptr, true, true); // nothing to do
    }

    void clickOpensAndClosesACountry()
    {
        Tree rig;
        QVERIFY(rig.show());
        rig.click(rig.netherlands);
        QVERIFY(rig.netherlands->isExpanded()); // laid out during the animation
        QVERIFY(rig.tree.groupExpanded(rig.netherlands));
        // Two servers open, yet there is one animation: it runs per country, not per row.
        QCOMPARE(rig.running().size(), 1);
        QCOMPARE(rig.running().first()->duration(), 220);
        QCOMPARE(rig.running().first()->easingCurve().type(), QEasingCurve::InOutCubic);
        QVERIFY(rig.settledAt(rig.netherlands, true));

        rig.click(rig.netherlands);
        // From here the two answers differ. groupExpanded() gives the state being headed for,
        // while isExpanded() stays true until the end, since the server rows must remain laid out
        // to be seen shrinking.
        QVERIFY(!rig.tree.groupExpanded(rig.netherlands));
        QVERIFY(rig.netherlands->isExpanded());
        QVERIFY(rig.settledAt(rig.netherlands, false));
        // Deletion may come only after the animation has stopped, through the event loop, hence
        // the waiting form of the check.
        QTRY_VERIFY(rig.tree.findChildren<QVariantAnimation*>().isEmpty()); // deleted once done

        rig.tree.setGroupExpanded(rig.netherlands, true, false);
        rig.click(rig.netherlands->child(0)); // a server row is no country
        QVERIFY(rig.running().isEmpty());
        QVERIFY(rig.netherlands->isExpanded());
    }

    // The eased progress is 4t³ in the first half of the curve. At 110 of 220 ms t is 0.5, giving
    // 0.5; at 22 ms t is 0.1, giving 0.004. The way back takes its share of 220 ms, so 0.5 needs
    // 110, but 0.004 would need under 1 ms and is raised to 80.
    void secondClickReversesFromTheCurrentProgress_data()
    {
        QTest::addColumn<int>("at");
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("duration");
        QTest::newRow("half way") << 110 << 0.5 << 110;
        QTest::newRow("just started") << 22 << 0.004 << 80;
    }

    void secondClickReversesFromTheCurrentProgress()
    {
        QFETCH(int, at);
        QFETCH(double, progress);
        QFETCH(int, duration);
        Tree rig;
        QVERIFY(rig.show());
        rig.click(rig.netherlands);
        QVariantAnimation* opening = rig.running().value(0);
        QVERIFY(opening);
        // Pausing stops the clock, so the progress at the second click is exactly the one set here
        // and not whatever time has passed.
        opening->pause();
        opening->setCurrentTime(at);
        QVERIFY(qAbs(rig.progress(rig.netherlands) - progress) < 1e-9);

        rig.click(rig.netherlands);
        // The old animation is read after the click that replaced it, so that click may stop it
        // but must not delete it on the spot.
        QCOMPARE(opening->state(), QAbstractAnimation::Stopped);
        QCOMPARE(rig.running().size(), 1);
        QVariantAnimation* closing = rig.running().first();
        QVERIFY(qAbs(closing->startValue().toDouble() - progress) < 1e-9);
        QCOMPARE(closing->endValue().toDouble(), 0.0);
        QCOMPARE(closing->duration(), duration);
        QVERIFY(rig.settledAt(rig.netherlands, false));
    }

    // Right and Left each lead to one state and repeat without effect, while Return and Space
    // toggle. The keypad's Enter is a different key code from Return and leaves the country
    // closed.
    void keys_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("expected");
        QTest::newRow("right opens") << false << int(Qt::Key_Right) << true;
        QTest::newRow("right keeps open") << true << int(Qt::Key_Right) << true;
        QTest::newRow("left closes") << true << int(Qt::Key_Left) << false;
        QTest::newRow("return opens") << false << int(Qt::Key_Return) << true;
        QTest::newRow("return closes") << true << int(Qt::Key_Return) << false;
        QTest::newRow("space opens") << false << int(Qt::Key_Space) << true;
        QTest::newRow("space closes") << true << int(Qt::Key_Space) << false;
        QTest::newRow("keypad enter is left to the view") << false << int(Qt::Key_Enter) << false;
    }

    void keys()
    {
        QFETCH(bool, open);
        QFETCH(int, key);
        QFETCH(bool, expected);
        Tree rig;
        QVERIFY(rig.show());
        rig.tree.setGroupExpanded(rig.italy, open, false);
        rig.tree.setCurrentItem(rig.italy);
        // Built and sent by hand because the test reads afterwards whether the event was accepted,
        // which QTest::keyClick doesn't report.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(&rig.tree, &press);
        // For a key other than Enter the first half is true, so the event must be accepted. In the
        // Enter row open and expected are both false, so it must come back ignored.
        QCOMPARE(press.isAccepted(), key != Qt::Key_Enter || open != expected);
        QCOMPARE(rig.tree.groupExpanded(rig.italy), expected);
        // A key that asks for the present state starts no animation, and the wait below then ends
        // at once.
        if (open != expected)
            QCOMPARE(rig.running().size(), 1);
        QVERIFY(rig.settledAt(rig.italy, expected));
    }

    void keysOnAServerRowGoToTheView()
    {
        Tree rig;
        QVERIFY(rig.show());
        rig.tree.setGroupExpanded(rig.netherlands, true, false);
        rig.tree.setCurrentItem(rig.netherlands->child(1));
        // Left acts on a country only when the country row is current. From a server row it just
        // moves the selection up, so the group stays open with nothing running.
        QTest::keyClick(&rig.tree, Qt::Key_Left); // the view moves to the parent row
        QCOMPARE(rig.tree.currentItem(), rig.netherlands);
        QVERIFY(rig.netherlands->isExpanded());
        QVERIFY(rig.running().isEmpty());
        QTest::keyClick(&rig.tree, Qt::Key_Down);
        QCOMPARE(rig.tree.currentItem(), rig.netherlands->child(0));
    }

    void rightDuringACollapseTurnsBack()
    {
        Tree rig;
        QVERIFY(rig.show());
        rig.tree.setGroupExpanded(rig.netherlands, true, false);
        rig.tree.setCurrentItem(rig.netherlands);
        QTest::keyClick(&rig.tree, Qt::Key_Left);
        QVariantAnimation* closing = rig.running().value(0);
        QVERIFY(closing);
        // Held at 110 of 220 ms, the closing stands at 0.5; turning back covers the other half and
        // so takes 110 ms.
        closing->pause();
        closing->setCurrentTime(110);
        QCOMPARE(rig.progress(rig.netherlands), 0.5);

        QTest::keyClick(&rig.tree, Qt::Key_Right);
        QVERIFY(rig.tree.groupExpanded(rig.netherlands));
        QCOMPARE(rig.running().size(), 1);
        QVariantAnimation* opening = rig.running().first();
        QCOMPARE(opening->endValue().toDouble(), 1.0);
        QCOMPARE(opening->duration(), 110);

        QTest::keyClick(&rig.tree, Qt::Key_Right); // already on its way: the same animation goes on
        // Compares pointers, so starting an equal animation afresh would fail too.
        QCOMPARE(rig.running(), QList<QVariantAnimation*>{opening});
        QVERIFY(rig.settledAt(rig.netherlands, true));
    }

    void clearingStopsEveryAnimation()
    {
        Tree rig;
        QVERIFY(rig.show());
        rig.click(rig.netherlands);
        rig.click(rig.italy);
        QCOMPARE(rig.running().size(), 2);
        // Clearing deletes the rows, so an animation that kept going would write its progress to
        // items that no longer exist.
        rig.tree.clear();
        QVERIFY(rig.running().isEmpty());
        QTRY_VERIFY(rig.tree.findChildren<QVariantAnimation*>().isEmpty());

        // Nothing recorded survives for the new rows.
        QTreeWidgetItem* fresh = rig.country(QStringLiteral("France"), QStringLiteral("FR"), {"f"});
        // A new row can be given the memory address of a deleted one, so state still kept by row
        // pointer would make it look open.
        QVERIFY(!rig.tree.groupExpanded(fresh));

        // Made on the heap so that the tree can be destroyed at a chosen moment, in the middle of
        // an opening.
        auto* doomed = new Tree;
        QVERIFY(doomed->show());
        doomed->click(doomed->netherlands);
        delete doomed; // with an animation running
    }

    void connectedMarks()
    {
        Tree rig;
        // Each item that changes gives one signal, so the counts below show how many rows were
        // touched.
        QSignalSpy changes(rig.tree.model(), &QAbstractItemModel::dataChanged);
        rig.tree.setConnectedServer(QStringLiteral("b"));
        QVERIFY(rig.tree.property("hasConnectedServer").toBool());
        QVERIFY(rig.netherlands->data(0, ConnectedRole).toBool());
        QVERIFY(rig.netherlands->child(1)->data(0, ConnectedRole).toBool());
        QVERIFY(!rig.netherlands->child(0)->data(0, ConnectedRole).toBool());
        QVERIFY(!rig.italy->data(0, ConnectedRole).toBool());
        // One signal for server b and one for its country, which is marked along with it.
        QCOMPARE(changes.size(), 2);

        changes.clear();
        rig.tree.setConnectedServer(QStringLiteral("b"));
        QCOMPARE(changes.size(), 0); // an unchanged connection touches no item

        rig.tree.setConnectedServer(QStringLiteral("a")); // same country: only the two server rows change
        QCOMPARE(changes.size(), 2);
        QVERIFY(rig.netherlands->data(0, ConnectedRole).toBool());

        // Ending the connection takes the mark off server a and off the country: two signals
        // again.
        changes.clear();
        rig.tree.setConnectedServer(QString());
        QVERIFY(!rig.tree.property("hasConnectedServer").toBool());
        QVERIFY(!rig.netherlands->data(0, ConnectedRole).toBool());
        QVERIFY(!rig.netherlands->child(0)->data(0, ConnectedRole).toBool());
        QCOMPARE(changes.size(), 2);
    }

    void pulseRepaintsWhileAServerIsConnected()
    {
        Tree rig;
        QVERIFY(rig.show());
        PaintCounter paints;
        rig.tree.viewport()->installEventFilter(&paints);
        rig.tree.setConnectedServer(QStringLiteral("a"));
        // Drops the paints caused by showing the window. Five more can't come from the one change
        // of mark, so they show that a repeating pulse is at work.
        paints.count = 0;
        QTRY_VERIFY_WITH_TIMEOUT(paints.count >= 5, 5000); // nothing else asks for a repaint
    }

    void paintsFlagsOrTheGlobe_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("flag");
        QTest::newRow("known code") << "NL" << true;
        QTest::newRow("lower-case code") << "nl" << true;
        QTest::newRow("code without a picture") << "IT" << false;
        QTest::newRow("empty code") << "" << false;
    }

    void paintsFlagsOrTheGlobe()
    {
        QFETCH(QString, code);
        QFETCH(bool, flag);
        Tree rig;
        // The code is replaced before the tree is shown, so the first paint already uses it.
        rig.netherlands->setData(0, CountryCodeRole, code);
        QVERIFY(rig.show());
        const QRect row = rig.tree.visualItemRect(rig.netherlands);
        const QImage image = rig.tree.viewport()->grab(row).toImage();
        // The icon column covers x 21 to 48, over the full height of the row.
        const QRect icons(17 + 4, 0, 28, row.height());
        // Each count is compared with the expected flag, so both directions are tested: a flag
        // must show red and no globe, and a row without a picture the reverse.
        QCOMPARE(pixelsNear(image, icons, QColor("#ae1c28")) > 20, flag); // the Dutch flag's red
        QCOMPARE(pixelsNear(image, icons, QColor("#9daab4"), 12) > 20, !flag); // the globe in the dark look
    }

    // The service names the codes; only the pictures there are take room.
    void flagCacheHoldsAtMostOneIconPerPicture()
    {
        Tree rig;
        QVERIFY(rig.show());
        const QRect row = rig.tree.visualItemRect(rig.netherlands);
        const auto paintWithCode = [&](const QString& code) {
            rig.netherlands->setData(0, CountryCodeRole, code);
            return rig.tree.viewport()->grab(row).toImage();
        };
        const QImage dutch = paintWithCode("NL");
        // Taken as a baseline rather than assumed to be 1, because the count is shared across the
        // process and earlier tests may have loaded icons.
        const qsizetype loaded = FlagIcons::loadedCount();
        QVERIFY(loaded >= 1);
        // The running number makes all 400 codes different (a0, b1, up to j399), so a cache that
        // stored an entry for each unknown code would grow by 400.
        for (int i = 0; i < 400; ++i)
            paintWithCode(QStringLiteral("%1%2").arg(QChar('a' + i % 26)).arg(i));
        // As part of a file path this would lead to the Dutch picture by another route; it must
        // not add an entry either. The lower-case code then has to give the same image as "NL"
        // from the same entry.
        paintWithCode("../flags/nl");
        QCOMPARE(paintWithCode("nl"), dutch);
        QCOMPARE(FlagIcons::loadedCount(), loaded);
        QVERIFY(FlagIcons::loadedCount() <= QDir(":/flags").entryList({"*.svg"}).size());
    }

    void lightLookAndNoSelectionPainting()
    {
        Tree rig;
        QVERIFY(rig.show());
        rig.tree.setGroupExpanded(rig.other, true, false);
        // One point, halfway across and 10 pixels down, is compared in each card. Each grab covers
        // just one row, so the point counts from that row's corner.
        const QPoint inside(rig.tree.viewport()->width() / 2, 10);
        const auto cardPixel = [&](QTreeWidgetItem* row) {
            return rig.tree.viewport()->grab(rig.tree.visualItemRect(row)).toImage().pixelColor(inside);
        };
        const QColor dark = cardPixel(rig.other->child(0));
        rig.tree.setCurrentItem(rig.other->child(0));
        // Without this check the comparisons below would pass even if the row had never been
        // selected.
        QVERIFY(rig.other->child(0)->isSelected());
        QCOMPARE(cardPixel(rig.other->child(0)), cardPixel(rig.other->child(1)));
        QCOMPARE(cardPixel(rig.other->child(0)), dark);

        rig.tree.setAppearance(true, QColor("#f0a000"));
        // Lightness runs from 0 to 255, so a gap of more than 60 can't be a rounding difference.
        QVERIFY(cardPixel(rig.other->child(0)).lightness() > dark.lightness() + 60);
    }

    void pictures()
    {
        for (const bool light : {false, true}) {
            Tree rig;
            rig.tree.setAppearance(light, QColor("#87d6c2"));
            QTreeWidgetItem* france = rig.country(QStringLiteral("France"), QStringLiteral("FR"), {"f", "g", "h"});
            rig.country(QStringLiteral("A country with a very long name that cannot fit"), QStringLiteral("GB"),
                        {"i"});
            // Sorting comes before the label of France's first server is changed, so the children
            // stay in the order f, g, h and child(1) below is still the connected server g.
            rig.tree.sortItems(0, Qt::AscendingOrder);
            rig.tree.setGroupExpanded(france, true, false);
            rig.tree.setGroupExpanded(rig.italy, true, false);
            france->child(0)->setText(0, QStringLiteral("a-very-long-server-name.example.net"));
            const QList<int> latencies{0, 38, -1, -2};
            for (int i = 0; i < france->childCount(); ++i)
                france->child(i)->setData(0, LatencyRole, latencies[i]);
            rig.netherlands->child(0)->setData(0, LatencyRole, 1234);
            rig.tree.setGroupExpanded(rig.netherlands, true, false);
            rig.tree.setConnectedServer(QStringLiteral("g"));
            rig.tree.setCurrentItem(france->child(2));
            QVERIFY(rig.show());
            const QImage image = picture(rig.tree, light ? QStringLiteral("servertree-light")
                                                         : QStringLiteral("servertree-dark"));
            // The connected server's green dot is drawn.
            const QRect connected = rig.tree.visualItemRect(france->child(1)).translated(rig.tree.viewport()->pos());
            // The picture covers the whole tree while item rectangles are relative to the
            // viewport, hence the shift by the viewport's position. The area is 5 by 5 pixels
            // around the dot, and more than 5 of the 25 must be green.
            QVERIFY(pixelsNear(image, QRect(connected.left() + 28, connected.center().y() - 2, 5, 5),
                               QColor("#39c985"), 30)
                    > 5);

            // A closing country: its server cards shrink from the middle and fade.
            rig.tree.setCurrentItem(rig.italy);
            QTest::keyClick(&rig.tree, Qt::Key_Left);
            QVariantAnimation* closing = rig.running().value(0);
            QVERIFY(closing);
            // Frozen at half progress, so the picture shows the same frame on each run: at 0.5 a
            // server row is 23 high instead of 46. Its pixels aren't checked; it is there to be
            // looked at.
            closing->pause();
            closing->setCurrentTime(110);
            picture(rig.tree, light ? QStringLiteral("servertree-closing-light")
                                    : QStringLiteral("servertree-closing-dark"));
        }
    }
};

// Creates a full QApplication, which widgets need before the first one is built.
QTEST_MAIN(ServerTreeTest)
#include "servertree_test.moc"
