/*
 * Fills a signed-in window with hand-made servers, has it rebuild its tree and checks the outcome
 * row by row: grouping, order, roles, tool tips, expansion, selection, filter and connected marks.
 * A catalogue comes in either with the sign-in or by writing to the window's server list, in which
 * case nothing is expected of the tree until rebuildServerTree() is called. Rows are found by
 * server id and looked up again after a rebuild, because item pointers are not carried across one.
 */
#include "catalogueprobe.h"
#include "fakeprofiles.h"
#include "tooltipprobe.h"
#include "tunnelsandbox.h"
#include "typography.h"

#include <QApplication>
#include <QDir>
#include <QHelpEvent>

namespace {

// A copy of one country row, so a whole tree can be compared with a table of literals. The role
// values stay QVariant and are converted only when compared, which lets a count be written as "2"
// whatever type the tree stores.
struct Row
{
    QString text;
    QVariant kind;
    QVariant code;
    QVariant count;
    QString toolTip;
    QStringList children; // text and id of each server row
};

QList<Row> rows(ServerTree* tree)
{
    QList<Row> found;
    for (int top = 0; top < tree->topLevelItemCount(); ++top) {
        QTreeWidgetItem* country = tree->topLevelItem(top);
        Row row{country->text(0), country->data(0, RowKindRole), country->data(0, CountryCodeRole),
                country->data(0, ServerCountRole), country->toolTip(0), {}};
        for (int child = 0; child < country->childCount(); ++child) {
            QTreeWidgetItem* server = country->child(child);
            row.children.append(server->text(0) + QLatin1Char(' ') + server->data(0, ServerIdRole).toString());
        }
        found.append(row);
    }
    return found;
}

// Servers in the forms the tree groups: a geolocation result, a resolved
// address, a stated place, a name the table knows, and nothing known.
QJsonArray mixedServers()
{
    // Neither the name "node" nor the loopback address points to a country, so the Netherlands can
    // only come from the geolocation.
    QJsonObject located = catalogueServer(QStringLiteral("g1"), QStringLiteral("node"), QStringLiteral("127.0.0.9"));
    located.insert(QStringLiteral("geoLocation"),
                   json(R"({"country":"Netherlands","countryCode":"NL","city":"Haarlem","latitude":52.38,
                            "longitude":4.64})"));
    QJsonObject resolved = catalogueServer(QStringLiteral("n2"), QStringLiteral("nl-2"), QStringLiteral("127.0.0.8"));
    resolved.insert(QStringLiteral("resolvedIp"), QStringLiteral("127.0.0.1"));
    // Covers two conversions: the row shows ::1 without the brackets, and the lower-case code "it"
    // comes out as "IT".
    QJsonObject stated = catalogueServer(QStringLiteral("i1"), QStringLiteral("x"), QStringLiteral("[::1]"));
    stated.insert(QStringLiteral("country"), QStringLiteral("Italy"));
    stated.insert(QStringLiteral("countryCode"), QStringLiteral("it"));
    return {located,
            catalogueServer(QStringLiteral("u1"), QStringLiteral("mystery"), QStringLiteral("127.0.0.5")),
            resolved,
            stated,
            catalogueServer(QStringLiteral("t1"), QStringLiteral("Tokyo 1"), QStringLiteral("127.0.0.7")),
            catalogueServer(QStringLiteral("u2"), QStringLiteral("another"), QStringLiteral("127.0.0.4"))};
}

// Does nothing unless DWEX_PICTURE_DIR is set. grab() renders the widget itself, so the widget
// need not be on screen, and a picture that cannot be written does not fail the test.
void savePicture(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("DWEX_PICTURE_DIR");
    if (!folder.isEmpty())
        widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace

class ServerTreeBuildTest : public QObject
{
    Q_OBJECT

private slots:
    // The two names decide where a default QSettings reads and writes, so they are set before the
    // first window exists. The typography is likewise set up once, on the application, ahead of
    // the windows.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVpnTests"));
        QCoreApplication::setApplicationName(QStringLiteral("servertreebuild_test"));
        initializeTypography(*qApp);
    }

    // Signs in with an empty catalogue and then sets the servers directly, so the rows checked
    // here come from the one explicit rebuild.
    void rowsAndRoles()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(QJsonArray()));
        rig.probe->servers() = mixedServers();
        rig.window->rebuildServerTree();

        const QString fromIp = QStringLiteral("Country detected from the server IP; city is approximate");
        const QString fromName = QStringLiteral("Country inferred from the server name; location is approximate");
        const QString unknown = QStringLiteral("The API does not provide a location for these servers");
        const QList<Row> found = rows(rig.probe->tree());
        QCOMPARE(found.size(), 4);
        // Six servers make four groups, as g1 and n2 share a country and u1 and u2 have none.
        // First means first in the catalogue: g1 precedes n2 there and brings the server IP text,
        // although n2 is the upper row. The country stated for i1 gets the same text as one
        // inferred from a name.
        const QList<Row> expected{
            {"Italy", 1, "IT", "1", fromName, {"::1 i1"}},
            {"Japan", 1, "JP", "1", fromName, {"127.0.0.7 t1"}},
            // The first server of the country decides the tool tip.
            {"Netherlands", 1, "NL", "2", fromIp, {"127.0.0.1 n2", "127.0.0.9 g1"}},
            {"Other locations", 1, "", "2", unknown, {"127.0.0.4 u2", "127.0.0.5 u1"}},
        };
        // Comparing field by field makes a failure name the field that differs.
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(found[i].text, expected[i].text);
            QCOMPARE(found[i].kind.toInt(), expected[i].kind.toInt());
            QCOMPARE(found[i].code.toString(), expected[i].code.toString());
            QCOMPARE(found[i].count.toString(), expected[i].count.toString());
            QCOMPARE(found[i].toolTip, expected[i].toolTip);
            QCOMPARE(found[i].children, expected[i].children);
        }
        // Kind 2 marks a server row where countries have 1. The endpoint keeps its port and the
        // catalogue's address even though the row shows the resolved one.
        QTreeWidgetItem* server = serverRow(rig.probe->tree(), QStringLiteral("n2"));
        QCOMPARE(server->data(0, RowKindRole).toInt(), 2);
        QCOMPARE(server->data(0, EndpointRole).toString(), QStringLiteral("127.0.0.8:443"));
        // The label counts groups, not the six servers, and the group without a known place counts
        // as one of them.
        QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("4"));
        for (int top = 0; top < 4; ++top)
            QVERIFY(!rig.probe->tree()->topLevelItem(top)->isExpanded());
    }

    // The endpoint is the service's text: markup in it is shown as typed,
    // and a picture it names is never read, as built and as the latency
    // rows write it again.
    void rowToolTipShowsMarkupAsText()
    {
        FifoWatch fifo;
        QVERIFY(fifo.ready());
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(QJsonArray()));
        // The index doubles as the server id, so the loops below can find a row from the position
        // of its endpoint.
        const QStringList endpoints{fifo.markup() + QStringLiteral(":443"), QStringLiteral("<b>bold</b>:443")};
        QJsonArray servers;
        for (int i = 0; i < endpoints.size(); ++i)
            servers.append(QJsonObject{{"id", QString::number(i)}, {"name", "node"}, {"endpoint", endpoints.at(i)}});
        rig.probe->servers() = servers;
        rig.window->rebuildServerTree();
        rig.window->resize(1180, 780);
        rig.window->show();
        // Row rectangles and tool tips need a window that is laid out and on screen.
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        ServerTree* tree = rig.probe->tree();

        // An item in a closed group has no visible rectangle, so the group is opened and the row
        // scrolled into view before its centre is taken. The help event goes to the viewport,
        // whose coordinates visualItemRect() uses.
        const auto hoverRow = [tree](const QString& id) {
            QTreeWidgetItem* row = serverRow(tree, id);
            tree->setGroupExpanded(row->parent(), true, false);
            tree->scrollToItem(row);
            const QPoint at = tree->visualItemRect(row).center();
            QHelpEvent event(QEvent::ToolTip, at, tree->viewport()->mapToGlobal(at));
            QApplication::sendEvent(tree->viewport(), &event);
        };
        // The first round checks the tool tips as the rebuild wrote them, the second as
        // updateLatencyRows() left them.
        for (bool withLatency : {false, true}) {
            if (withLatency)
                rig.window->updateLatencyRows();
            for (int i = 0; i < endpoints.size(); ++i) {
                hoverRow(QString::number(i));
                // The count is read right after the event, and again on the next hover, so a late
                // read of the picture is noticed too. Only the tip's first line is compared, and
                // with retries, since the previous row's tip may still be showing.
                QCOMPARE(fifo.opens(), 0);
                QTRY_COMPARE(shownToolTip().section(QLatin1Char('\n'), 0, 0), endpoints.at(i));
            }
        }
    }

    // Two groups are open before the rebuild: the one holding the selected u1 and Japan, opened by
    // hand. Only the first may be open afterwards.
    void countryOfTheSelectionIsOpen()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(mixedServers()));
        ServerTree* tree = rig.probe->tree();
        rig.window->selectServer(QStringLiteral("u1"));
        tree->setGroupExpanded(serverRow(tree, QStringLiteral("t1"))->parent(), true, false);

        rig.window->rebuildServerTree();
        QTreeWidgetItem* selected = serverRow(tree, QStringLiteral("u1"));
        QCOMPARE(tree->currentItem(), selected);
        QVERIFY(selected->isSelected());
        QVERIFY(selected->parent()->isExpanded());
        // Read without waiting, so the group has to be fully open when the rebuild returns and not
        // part of the way through an animation.
        QCOMPARE(selected->parent()->data(0, ExpansionRole).toDouble(), 1.0);
        QVERIFY(!serverRow(tree, QStringLiteral("t1"))->parent()->isExpanded()); // a rebuild starts closed
        QCOMPARE(rig.probe->title()->text(), QStringLiteral("127.0.0.5"));
    }

    // "japan" occurs in neither the name Tokyo 1 nor its address, so the match is on the country.
    // The rebuild has to apply the text again to the new rows, opening the match and hiding the
    // rest.
    void rebuildKeepsTheFilter()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(mixedServers()));
        rig.probe->searchEdit()->setText(QStringLiteral("japan"));
        rig.window->rebuildServerTree();
        ServerTree* tree = rig.probe->tree();
        QTreeWidgetItem* japan = serverRow(tree, QStringLiteral("t1"))->parent();
        QVERIFY(!japan->isHidden());
        QVERIFY(japan->isExpanded());
        QVERIFY(serverRow(tree, QStringLiteral("u1"))->parent()->isHidden());
    }

    // Starts from a filled tree, so the rebuild also has to remove the old rows. One placeholder
    // takes their place, and having no flags it can be neither selected nor enabled.
    void emptyCatalogue()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(mixedServers()));
        rig.probe->servers() = QJsonArray();
        rig.window->rebuildServerTree();
        ServerTree* tree = rig.probe->tree();
        QCOMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* empty = tree->topLevelItem(0);
        QCOMPARE(empty->text(0), QStringLiteral("No servers available"));
        QCOMPARE(empty->flags(), Qt::NoItemFlags);
        // Relies on the roles being consecutive numbers from ServerIdRole to EndpointRole. With
        // none of them set, a search by id or kind cannot take the placeholder for a server.
        for (int role = ServerIdRole; role <= EndpointRole; ++role)
            QVERIFY(!empty->data(0, role).isValid());
        QVERIFY(!empty->isHidden());
        QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("0"));
        savePicture(tree, QStringLiteral("servertree-empty"));
    }

    // The rebuild clears the marks; the selection that ends it marks the
    // connected server again.
    void connectedMarkSurvivesARebuild()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        TunnelSandbox tunnels;
        QVERIFY(tunnels.valid());
        SignedInWindow rig;
        // Declared after the window because it works on the window's service, and therefore
        // destroyed before it.
        FakeProfiles profiles(rig.service, SignedInWindow::Device);
        QJsonArray servers = mixedServers();
        servers.append(catalogueServer(QStringLiteral("srv-1"), QStringLiteral("Berlin 1"), QStringLiteral("127.0.0.3")));
        QVERIFY(rig.signInAndLoad(servers));
        rig.window->resize(1180, 780);
        rig.window->show();

        rig.window->selectServer(QStringLiteral("srv-1"));
        rig.probe->vpn().connectVpn(QStringLiteral("srv-1"));
        // Both conditions matter: running() alone could be true while the controller is still busy
        // with the change.
        QTRY_VERIFY_WITH_TIMEOUT(rig.probe->vpn().running() && !rig.probe->vpn().busy(), 15000);
        ServerTree* tree = rig.probe->tree();
        QTRY_VERIFY(serverRow(tree, QStringLiteral("srv-1"))->data(0, ConnectedRole).toBool());

        // No retries follow: the marks on the server, on its country and on the tree as a whole
        // must be back when the call returns. The check on t1 shows that other servers stay
        // unmarked.
        rig.window->rebuildServerTree();
        QTreeWidgetItem* connected = serverRow(tree, QStringLiteral("srv-1"));
        QVERIFY(connected->data(0, ConnectedRole).toBool());
        QVERIFY(connected->parent()->data(0, ConnectedRole).toBool());
        QVERIFY(!serverRow(tree, QStringLiteral("t1"))->data(0, ConnectedRole).toBool());
        QVERIFY(tree->property("hasConnectedServer").toBool());
        savePicture(rig.window.get(), QStringLiteral("locations-connected"));

        // The mark must also go without a rebuild, once the tunnel has stopped.
        rig.probe->vpn().disconnectVpn();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->vpn().running() && !rig.probe->vpn().busy(), 15000);
        QVERIFY(!serverRow(tree, QStringLiteral("srv-1"))->data(0, ConnectedRole).toBool());
    }
};

ROOT_AWARE_MAIN(ServerTreeBuildTest)
#include "servertreebuild_test.moc"
