/*
 * Drives a real main window against a loopback fake service and checks how the server catalogue is
 * loaded, filtered, selected from and used for quick connect. The helpers build server lists and
 * flatten the tree or map into string lists that one comparison can check. Tests build their own
 * SignedInWindow, script the service's replies, sign in, wait for the load to end and then read
 * the window through its probe. Replies arrive asynchronously, so what a test scripts or stores
 * has to be in place before the request or sign-in that uses it, and checks follow a wait.
 */
#include "catalogueprobe.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTreeWidgetItemIterator>

// Keeps a reference, not a copy, so a probe must not outlive its map; the tests use it as a
// temporary within one expression.
class WorldMapProbe
{
public:
    explicit WorldMapProbe(const WorldMap& map) : map(map) {}

    // Each node's server and place, in order.
    QStringList nodes() const
    {
        QStringList shown;
        // The three-string arg fills %1 to %3 at once, then each single arg fills the lowest
        // marker left: x goes to %4 and y to %5.
        for (const WorldMap::Node& node : map.nodes)
            shown.append(QStringLiteral("%1 %2 %3 %4,%5")
                             .arg(node.id, node.name, node.endpoint)
                             .arg(node.location.coordinates.x())
                             .arg(node.location.coordinates.y()));
        return shown;
    }

private:
    const WorldMap& map;
};

namespace {

// What the connection card shows while no server is selected. Tests compare these texts literally,
// so they have to change together with the window's own.
const QString quickTitle = QStringLiteral("Quick connect");
const QString quickSubtitle = QStringLiteral("Automatic server selection");
const QString quickHint = QStringLiteral("Choose a location or let us pick a server");

// count servers spread over a few places, each on its own loopback address.
QJsonArray numberedServers(int count)
{
    // The names cycle and fall into four groups in the tree, which is why tests expect qMin(count,
    // 4) locations. The order matters too: index 2 must stay the Tokyo name, because a test
    // expects Japan for "s2".
    static const QStringList names{QStringLiteral("Amsterdam"), QStringLiteral("de-fra"), QStringLiteral("Tokyo"),
                                   QStringLiteral("mystery")};
    QJsonArray servers;
    for (int i = 0; i < count; ++i) {
        servers.append(catalogueServer(QStringLiteral("s%1").arg(i), names[i % names.size()] + QString::number(i),
                                       QStringLiteral("127.0.%1.%2").arg(i / 250).arg(i % 250 + 1)));
    }
    return servers;
}

// Reads only ids that are JSON strings; a numeric or missing id yields an empty entry, so the
// result keeps one entry per server.
QStringList ids(const QJsonArray& servers)
{
    QStringList result;
    for (const QJsonValue& server : servers)
        result.append(server.toObject().value(QStringLiteral("id")).toString());
    return result;
}

// Both ends are included; a last below first gives an empty list.
QList<int> pageRange(int first, int last)
{
    QList<int> pages;
    for (int page = first; page <= last; ++page)
        pages.append(page);
    return pages;
}

// The four servers of the selection, filter and quick-connect tables.
QJsonArray placedServers()
{
    // The one server that states its place in its own fields. The host is a bracketed IPv6
    // literal, so that adding ":443" gives a valid endpoint; the window is expected to show it as
    // "::1".
    QJsonObject italian = catalogueServer(QStringLiteral("d"), QStringLiteral("milan-1"), QStringLiteral("[::1]"));
    italian.insert(QStringLiteral("countryCode"), QStringLiteral("it"));
    italian.insert(QStringLiteral("country"), QStringLiteral("Italy"));
    italian.insert(QStringLiteral("city"), QStringLiteral("Milan"));
    // Order matters: "b" must stay at index 1, where the reload test removes it and the
    // quick-connect table picks it.
    return {catalogueServer(QStringLiteral("a"), QStringLiteral("Amsterdam 1"), QStringLiteral("127.0.0.2")),
            catalogueServer(QStringLiteral("b"), QStringLiteral("nl-2"), QStringLiteral("127.0.0.3")),
            catalogueServer(QStringLiteral("c"), QStringLiteral("mystery"), QStringLiteral("127.0.0.4")),
            catalogueServer(QStringLiteral("e"), QStringLiteral("Berlin"), QStringLiteral("127.0.1.5")), italian};
}

// Returns either the country rows or the server rows beneath them, depending on the flag.
QStringList visibleRows(ServerTree* tree, bool countries)
{
    QStringList shown;
    for (int top = 0; top < tree->topLevelItemCount(); ++top) {
        QTreeWidgetItem* country = tree->topLevelItem(top);
        if (countries && !country->isHidden())
            shown.append(country->text(0));
        for (int child = 0; !countries && child < country->childCount(); ++child) {
            // isHidden reports only the item's own flag, so a server under a hidden country has to
            // be ruled out by asking the parent as well.
            if (!country->child(child)->isHidden() && !country->isHidden())
                shown.append(country->child(child)->text(0));
        }
    }
    return shown;
}

// Each server row with its latency, in tree order.
QStringList rowTexts(ServerTree* tree)
{
    QStringList rows;
    // The iterator walks the whole tree, so country rows are part of the snapshot along with the
    // server rows.
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        rows.append((*it)->text(0) + QLatin1Char(' ') + (*it)->data(0, LatencyRole).toString());
    return rows;
}

// Every server row shows a measured latency or a failed probe.
bool everyLatencyShown(ServerTree* tree)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        // A latency of -1 counts as a finished, failed probe; anything lower means the row still
        // waits for its result. Rows of other kinds are skipped, and a tree without server rows
        // passes at once.
        if ((*it)->data(0, RowKindRole).toInt() == 2 && (*it)->data(0, LatencyRole).toInt() < -1)
            return false;
    }
    return true;
}

// Hidden countries count too, and an empty tree passes.
bool everyCountryExpanded(ServerTree* tree)
{
    for (int top = 0; top < tree->topLevelItemCount(); ++top) {
        if (!tree->topLevelItem(top)->isExpanded())
            return false;
    }
    return true;
}

// The controller's profile requests of one method that reached the service.
QList<FakeRequest> profileRequests(const FakeService& service, const QByteArray& method = QByteArray())
{
    QList<FakeRequest> found;
    for (const FakeRequest& request : service.requests()) {
        // The prefix takes in both the collection and single profiles such as "/vpn-profiles/p1".
        // An empty method matches every verb.
        if (request.path().startsWith(QLatin1String("/vpn-profiles")) && (method.isEmpty() || request.method == method))
            found.append(request);
    }
    return found;
}

// Waits until the client has handed every reply to its callback.
bool settled(QSignalSpy& activity)
{
    // The last recorded count must be 0, and at least one signal must have been seen. The spy
    // therefore has to exist before the reply is released; one created after the final signal
    // would wait until the timeout.
    return QTest::qWaitFor(
        [&] { return !activity.isEmpty() && activity.last().first().toInt() == 0; }, 10000);
}

} // namespace

class CatalogueTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSettings() finds its store through these two names, and SignedInWindow writes the
        // service address there before it creates the window, so they must be set before the first
        // test runs.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVpnTests"));
        QCoreApplication::setApplicationName(QStringLiteral("catalogue_test"));
    }

    void loadsEveryPage_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("pages");
        QTest::addColumn<int>("kept");
        // Pages hold 20 servers and a short page ends the load: 45 makes 20 + 20 + 5, so page 3 is
        // the last.
        QTest::newRow("45 servers") << 45 << pageRange(1, 3) << 45;
        // A full page cannot tell that it is the last one, so 40 servers cost a third request,
        // which comes back empty.
        QTest::newRow("two full pages") << 40 << pageRange(1, 3) << 40;
        QTest::newRow("19 servers") << 19 << pageRange(1, 1) << 19;
        QTest::newRow("none") << 0 << pageRange(1, 1) << 0;
        // The load stops after 100 pages even though the last was full, which keeps 100 * 20 =
        // 2000 servers and leaves out the other 500.
        QTest::newRow("2,500 servers") << 2500 << pageRange(1, 100) << 2000;
    }

    void loadsEveryPage()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, pages);
        QFETCH(int, kept);
        SignedInWindow rig;
        const QJsonArray all = numberedServers(count);
        QVERIFY(rig.signInAndLoad(all));

        // Signing in already starts a load, and the call made by the helper is ignored while that
        // one runs, so each page is expected once.
        QCOMPARE(rig.requestedPages(), pages);
        const QList<FakeRequest> requests = rig.service.requests("GET", QStringLiteral("/servers"));
        QCOMPARE(requests.first().target, QStringLiteral("/servers?page=1&limit=20"));
        QCOMPARE(requests.last().bearer(), QByteArray("access-1"));
        QCOMPARE(ids(rig.probe->servers()), ids(all).mid(0, kept));
        // With no servers the label reads "0" but the tree still holds one placeholder row, hence
        // the qMax below.
        const int countries = qMin(count, 4);
        QCOMPARE(rig.probe->locationCount()->text(), QString::number(countries));
        QCOMPARE(rig.probe->tree()->topLevelItemCount(), qMax(countries, 1));
        if (count == 0)
            QCOMPARE(rig.probe->tree()->topLevelItem(0)->text(0), QStringLiteral("No servers available"));
    }

    void elementRules_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("id"); // empty: dropped
        // Only the JSON boolean false disables a server; the text "false" does not.
        QTest::newRow("enabled as text") << QByteArray(R"({"id":"x","enabled":"false"})") << "x";
        QTest::newRow("enabled false") << QByteArray(R"({"id":"x","enabled":false})") << "";
        QTest::newRow("enabled true") << QByteArray(R"({"id":"x","enabled":true})") << "x";
        QTest::newRow("reality protocol") << QByteArray(R"({"id":"x","protocol":"vless-reality"})") << "x";
        QTest::newRow("other protocol") << QByteArray(R"({"id":"x","protocol":"vless"})") << "";
        // A protocol that is present but null is dropped, while a missing one is accepted.
        QTest::newRow("null protocol") << QByteArray(R"({"id":"x","protocol":null})") << "";
        QTest::newRow("no protocol") << QByteArray(R"({"id":"x"})") << "x";
        // An id under "_id" is accepted, and the check below reads it back from "id", so the kept
        // object must carry it there.
        QTest::newRow("underscore id") << QByteArray(R"({"_id":"y"})") << "y";
        QTest::newRow("numeric id") << QByteArray(R"({"id":42})") << "42";
        QTest::newRow("empty id") << QByteArray(R"({"id":""})") << "";
        QTest::newRow("no id") << QByteArray(R"({"name":"Paris"})") << "";
        QTest::newRow("not an object") << QByteArray(R"(5)") << "";
    }

    void elementRules()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, id);
        SignedInWindow rig;
        // Wrapping the raw text in brackets lets a bare 5 stand as an element. The size check
        // catches a typo in the table, since a failed parse would give an empty array and make the
        // dropped rows pass for the wrong reason.
        const QJsonArray page = QJsonDocument::fromJson("[" + element + "]").array();
        QCOMPARE(page.size(), 1);
        QVERIFY(rig.signInAndLoad(page));
        const QJsonArray servers = rig.probe->servers();
        QCOMPARE(servers.size(), id.isEmpty() ? 0 : 1);
        // Models::id is needed for the comparison because a numeric id such as 42 would read as
        // empty through toString.
        if (!id.isEmpty())
            QCOMPARE(Models::id(servers.first().toObject().value(QStringLiteral("id"))), id);
    }

    // Elements are counted before the rules drop any.
    void pageWithDroppedElementsLeadsToTheNext()
    {
        SignedInWindow rig;
        // Page 1 carries 20 elements, of which four are spoiled below, and page 2 carries 3, so 16
        // + 3 = 19 remain. Were the count taken after dropping, 16 would look like a short page
        // and page 2 would never be requested.
        QJsonArray all = numberedServers(23);
        for (int i : {0, 5, 9})
            all[i] = QJsonObject{{QStringLiteral("id"), ids(all)[i]}, {QStringLiteral("enabled"), false}};
        all[12] = QJsonValue(QStringLiteral("not a server"));
        QVERIFY(rig.signInAndLoad(all));
        QCOMPARE(rig.requestedPages(), pageRange(1, 2));
        QCOMPARE(rig.probe->servers().size(), 19);
    }

    void failedRefreshKeepsTheLastCatalogue_data()
    {
        QTest::addColumn<int>("failingPage");
        QTest::addColumn<int>("served");
        QTest::newRow("first page") << 1 << 3;
        // Here page 1 delivers 20 new servers before page 2 fails, so a partly loaded list must be
        // discarded as well.
        QTest::newRow("second page") << 2 << 25;
    }

    // Until a new load completes, the last complete one stays in force: its
    // rows select, its latencies and places stay, and the map keeps its nodes.
    void failedRefreshKeepsTheLastCatalogue()
    {
        QFETCH(int, failingPage);
        QFETCH(int, served);
        SignedInWindow rig;
        const QJsonArray loaded = numberedServers(3);
        QVERIFY(rig.signInAndLoad(loaded));
        // Probing has to finish before the snapshot below, or late results would change the rows
        // and look like an effect of the failed refresh.
        QTRY_VERIFY(everyLatencyShown(rig.probe->tree()));
        rig.window->selectServer(QStringLiteral("s1"));
        const QStringList rows = rowTexts(rig.probe->tree());
        const QStringList nodes = WorldMapProbe(*rig.probe->map()).nodes();

        rig.serve(numberedServers(served));
        const QJsonObject failure = json(R"({"error":{"code":"INTERNAL"}})");
        // The queued failure is used up by one request, so the later refresh gets the same page
        // from the served list.
        rig.service.enqueue("GET", QStringLiteral("/servers?page=%1&limit=20").arg(failingPage),
                            FakeReply::json(500, failure));
        QVERIFY(rig.load());

        QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("Error"));
        // The expected text comes from the same function, status and body, so the check does not
        // depend on the wording of the message.
        QCOMPARE(rig.probe->connectionError()->text(), Models::apiError(500, failure, false));
        QVERIFY(!rig.probe->connectionError()->isHidden());
        QCOMPARE(ids(rig.probe->servers()), ids(loaded));
        QCOMPARE(rig.probe->servers().record(2).location.country, QStringLiteral("Japan"));
        QCOMPARE(rowTexts(rig.probe->tree()), rows);
        QCOMPARE(rig.probe->selectedServerId(), QStringLiteral("s1"));
        QCOMPARE(WorldMapProbe(*rig.probe->map()).nodes(), nodes);

        // Emitting the signal stands in for a mouse click, which shows that the rows kept after
        // the failure are still wired to the selection.
        emit rig.probe->tree()->itemClicked(serverRow(rig.probe->tree(), QStringLiteral("s2")), 0);
        QCOMPARE(rig.probe->selectedServerId(), QStringLiteral("s2"));
        QCOMPARE(rig.probe->title()->text(), QStringLiteral("Japan"));
        QCOMPARE(rig.probe->subtitle()->text(), QStringLiteral("127.0.0.3"));

        // The next latency round measures the catalogue in force.
        rig.probe->measureLatencies();
        QTRY_VERIFY(everyLatencyShown(rig.probe->tree()));
        QCOMPARE(visibleRows(rig.probe->tree(), false).size(), 3);

        // The next refresh starts over at page 1 and replaces the catalogue.
        rig.service.clearLog();
        QVERIFY(rig.load());
        // 3 / 20 + 1 = 1 page and 25 / 20 + 1 = 2 pages; the formula also covers an exact
        // multiple, which needs one extra request.
        QCOMPARE(rig.requestedPages(), pageRange(1, served / 20 + 1));
        QCOMPARE(rig.probe->servers().size(), served);
        QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("%1").arg(qMin(served, 4)));
    }

    void staleReplyIsDropped_data()
    {
        QTest::addColumn<bool>("signInAgain");
        QTest::newRow("after sign-out") << false;
        QTest::newRow("after sign-out and a newer load") << true;
    }

    void staleReplyIsDropped()
    {
        QFETCH(bool, signInAgain);
        SignedInWindow rig;
        // The first list request takes the queued stall and stays open; later ones are answered
        // from the served pages.
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::stall());
        rig.serve(numberedServers(2));
        QVERIFY(rig.signIn());
        // The request must have reached the service before the sign-out, otherwise there would be
        // no old reply to deliver later.
        QTRY_COMPARE(rig.service.stalledCount(), 1);

        // Calls the window's handler directly and leaves the session's tokens in place, so the
        // sign-in below needs no new sign-in exchange.
        rig.window->sessionChanged(false);
        if (signInAgain) {
            rig.window->sessionChanged(true);
            QVERIFY(rig.loaded());
            QCOMPARE(rig.probe->servers().size(), 2);
        }
        QSignalSpy activity(&rig.probe->api(), &ApiClient::activityChanged);
        // Seven servers differ from both expected results, 0 and 2, so a stale page that got
        // through would show in the counts.
        const QJsonObject page{{QStringLiteral("data"), numberedServers(7)}};
        QVERIFY(rig.service.answerStalled(QStringLiteral("/servers"), FakeReply::json(200, page)));
        // Waiting here gives the late reply the chance to do harm; without it the checks could
        // pass before the reply had been handled.
        QVERIFY(settled(activity));

        QCOMPARE(rig.probe->servers().size(), signInAgain ? 2 : 0);
        QCOMPARE(visibleRows(rig.probe->tree(), false).size(), signInAgain ? 2 : 0);
        QVERIFY(rig.probe->locationCount()->text() != QStringLiteral("7"));
    }

    void refreshDuringALoadIsIgnored()
    {
        SignedInWindow rig;
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::stall());
        rig.serve(numberedServers(3));
        QVERIFY(rig.signIn());
        QTRY_COMPARE(rig.service.stalledCount(), 1);
        QVERIFY(rig.probe->refreshButton()->isRefreshing());
        QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("\u2026"));
        // An accepted load would change the generation, so an equal value after the second call
        // shows that it was turned away.
        const quint64 generation = rig.probe->serverGeneration();

        rig.window->loadServers(1, 0);
        QCOMPARE(rig.probe->serverGeneration(), generation);

        const QJsonObject page{{QStringLiteral("data"), numberedServers(3)}};
        QVERIFY(rig.service.answerStalled(QStringLiteral("/servers"), FakeReply::json(200, page)));
        QVERIFY(rig.loaded());
        // A single request in the log confirms that the ignored call was not queued to run later
        // either.
        QCOMPARE(rig.requestedPages(), pageRange(1, 1));
        QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("3"));
    }

    void reloadKeepsOrDropsTheSelection()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(placedServers()));
        rig.window->selectServer(QStringLiteral("b"));

        QVERIFY(rig.load());
        QCOMPARE(rig.probe->selectedServerId(), QStringLiteral("b"));
        // The row is looked up again after the load, so the check holds whether or not the reload
        // rebuilt the tree's items.
        QVERIFY(rig.probe->tree()->currentItem() == serverRow(rig.probe->tree(), QStringLiteral("b")));
        QVERIFY(rig.probe->tree()->currentItem()->parent()->isExpanded());

        QJsonArray withoutB = placedServers();
        withoutB.removeAt(1);
        rig.serve(withoutB);
        QVERIFY(rig.load());
        // Once the selected server has left the list, its id is cleared and the card falls back to
        // quick connect.
        QCOMPARE(rig.probe->selectedServerId(), QString());
        QCOMPARE(rig.probe->title()->text(), quickTitle);
    }

    // The next account must not see the last one's server on the card, even
    // when its own list never loads.
    void aSignOutResetsTheCard()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(placedServers()));
        rig.window->selectServer(QStringLiteral("a"));
        QCOMPARE(rig.probe->title()->text(), QStringLiteral("Netherlands"));

        rig.probe->session().clear();
        // Queued before signing in, because the window requests the list by itself as soon as the
        // session becomes active.
        rig.service.enqueue("GET", QStringLiteral("/servers"),
                            FakeReply::json(500, json(R"({"error":{"code":"INTERNAL"}})")));
        QVERIFY(rig.signIn());
        QVERIFY(rig.loaded());
        QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("Error"));
        QCOMPARE(rig.probe->selectedServerId(), QString());
        QCOMPARE(rig.probe->title()->text(), quickTitle);
        QCOMPARE(rig.probe->subtitle()->text(), quickSubtitle);
        QCOMPARE(rig.probe->hint()->text(), quickHint);
    }

    void selection_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("hint");
        // Place detail decides the texts: a city is named in the hint, a country alone gives the
        // plain hint, and with no place at all the address serves as title and subtitle.
        QTest::newRow("known city") << "a" << "Netherlands" << "127.0.0.2" << "Amsterdam \u00b7 approximate location";
        QTest::newRow("known country") << "b" << "Netherlands" << "127.0.0.3" << "Approximate location";
        QTest::newRow("unknown place") << "c" << "127.0.0.4" << "127.0.0.4" << "Location not provided";
        QTest::newRow("stated place") << "d" << "Italy" << "::1" << "Milan \u00b7 approximate location";
        QTest::newRow("unknown id") << "zzz" << quickTitle << quickSubtitle << quickHint;
        QTest::newRow("empty id") << "" << quickTitle << quickSubtitle << quickHint;
    }

    void selection()
    {
        QFETCH(QString, id);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, hint);
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(placedServers()));
        // Without this step the rows for unknown ids would pass on a card that had never changed.
        rig.window->selectServer(QStringLiteral("e")); // a selection that the call replaces or clears

        rig.window->selectServer(id);
        QCOMPARE(rig.probe->title()->text(), title);
        QCOMPARE(rig.probe->subtitle()->text(), subtitle);
        QCOMPARE(rig.probe->hint()->text(), hint);
        ServerTree* tree = rig.probe->tree();
        // Null for "zzz" and for the empty id, as no row carries either; the selected id must then
        // be empty and no row highlighted.
        QTreeWidgetItem* row = serverRow(tree, id);
        QCOMPARE(rig.probe->selectedServerId(), row ? id : QString());
        if (row) {
            QCOMPARE(tree->currentItem(), row);
            QVERIFY(row->parent()->isExpanded());
        } else {
            QVERIFY(tree->selectedItems().isEmpty());
        }
    }

    void filter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("countries");
        QTest::addColumn<QStringList>("rows");
        const QStringList allCountries{"Germany", "Italy", "Netherlands", "Other locations"};
        const QStringList allRows{"127.0.1.5", "::1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
        QTest::newRow("empty") << "" << allCountries << allRows;
        // A match on the country keeps all its servers, although their addresses do not contain
        // the text.
        QTest::newRow("country name") << "netherlands" << QStringList{"Netherlands"}
                                      << QStringList{"127.0.0.2", "127.0.0.3"};
        QTest::newRow("part of a country, other case") << "NETHER" << QStringList{"Netherlands"}
                                                       << QStringList{"127.0.0.2", "127.0.0.3"};
        // An address match narrows the list to that server and its country: "0.1.5" occurs only in
        // 127.0.1.5.
        QTest::newRow("part of an address") << "0.1.5" << QStringList{"Germany"} << QStringList{"127.0.1.5"};
        QTest::newRow("trimmed") << "  0.0.4 " << QStringList{"Other locations"} << QStringList{"127.0.0.4"};
        QTest::newRow("addresses of two countries")
            << "127.0.0" << QStringList{"Netherlands", "Other locations"}
            << QStringList{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        QTest::newRow("nothing") << "zzz" << QStringList() << QStringList();
    }

    void filter()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, countries);
        QFETCH(QStringList, rows);
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(placedServers()));
        ServerTree* tree = rig.probe->tree();
        // Countries start collapsed, so an expanded tree at the end can only come from the filter.
        QVERIFY(!everyCountryExpanded(tree));

        rig.probe->searchEdit()->setText(text);
        rig.window->filterServers();
        QCOMPARE(visibleRows(tree, true), countries);
        QCOMPARE(visibleRows(tree, false), rows);
        // Any text opens every country, even the hidden ones: "zzz" matches nothing, yet all four
        // are expected to be expanded.
        QCOMPARE(everyCountryExpanded(tree), !text.isEmpty());
    }

    void clearingTheFilterShowsEverythingAndKeepsCountriesOpen()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(placedServers()));
        ServerTree* tree = rig.probe->tree();
        rig.probe->searchEdit()->setText(QStringLiteral("0.1.5"));
        rig.window->filterServers();
        rig.probe->searchEdit()->clear();
        rig.window->filterServers();
        QCOMPARE(visibleRows(tree, false).size(), 5);
        // Clearing the text brings the hidden rows back but does not collapse what the filter
        // opened.
        QVERIFY(everyCountryExpanded(tree));
    }

    void filterHidesTheEmptyCatalogueRow()
    {
        SignedInWindow rig;
        QVERIFY(rig.signInAndLoad(QJsonArray()));
        QTreeWidgetItem* empty = rig.probe->tree()->topLevelItem(0);
        QVERIFY(!empty->isHidden());
        // The search box is empty here, yet the placeholder goes: it has no server rows beneath it
        // that could match.
        rig.window->filterServers();
        QVERIFY(empty->isHidden());
    }

    void quickConnect_data()
    {
        QTest::addColumn<QJsonArray>("servers");
        QTest::addColumn<QJsonObject>("held");
        QTest::addColumn<QJsonObject>("pending");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error");
        // With a single server the automatic choice has one possible outcome, so the expected
        // selection does not depend on latencies.
        const QJsonArray onlyB{placedServers()[1]};
        const QJsonObject none;
        const auto profile = [](const char* server) {
            return QJsonObject{{QStringLiteral("id"), QStringLiteral("p1")},
                               {QStringLiteral("accountDeviceId"), SignedInWindow::Device},
                               {QStringLiteral("serverId"), QString::fromLatin1(server)}};
        };
        const auto request = [](const char* server) {
            return QJsonObject{{QStringLiteral("name"), QStringLiteral("laptop")},
                               {QStringLiteral("requestKey"), QStringLiteral("key-1")},
                               {QStringLiteral("serverId"), QString::fromLatin1(server)}};
        };
        QTest::newRow("empty catalogue") << QJsonArray() << none << none << "" << QByteArray() << QString()
                                         << "No servers available. Refresh the server list.";
        QTest::newRow("no profile") << onlyB << none << none << "b" << QByteArray("GET")
                                    << "/vpn-profiles?page=1&limit=20" << "";
        // A stored pending request decides the server, so "b" is expected although five are
        // listed, and the request is sent again as a POST.
        QTest::newRow("pending request") << placedServers() << none << request("b") << "b" << QByteArray("POST")
                                         << "/vpn-profiles" << "";
        // The server is no longer listed, so no row can be selected, but the pending request still
        // goes out with its own server id.
        QTest::newRow("pending request for an unlisted server")
            << placedServers() << none << request("gone") << "" << QByteArray("POST") << "/vpn-profiles" << "";
        // The held profile belongs to "a" while "b" is picked, so the old profile is deleted
        // first; when the servers match, as in the next row, it is only fetched.
        QTest::newRow("profile of another server") << onlyB << profile("a") << none << "b" << QByteArray("DELETE")
                                                   << "/vpn-profiles/p1" << "";
        QTest::newRow("profile of the picked server") << onlyB << profile("b") << none << "b" << QByteArray("GET")
                                                      << "/vpn-profiles/p1" << "";
    }

    void quickConnect()
    {
        QFETCH(QJsonArray, servers);
        QFETCH(QJsonObject, held);
        QFETCH(QJsonObject, pending);
        QFETCH(QString, selected);
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(QString, error);
        SignedInWindow rig;
        // Stalled replies hold the controller at its first step, so it is still busy when checked
        // and no follow-up request is sent. The wildcard also covers "/vpn-profiles/p1".
        for (const char* verb : {"GET", "POST", "DELETE"})
            rig.service.always(verb, QStringLiteral("/vpn-profiles*"), FakeReply::stall());
        // Has to come before signing in, which is when the controller reads the record.
        QVERIFY(rig.storeVpnRecord(held, pending));
        QVERIFY(rig.signInAndLoad(servers));
        // An old message is put up first, so the rows that expect no error show that quick connect
        // clears it.
        rig.window->showInlineError(rig.probe->connectionError(), QStringLiteral("earlier failure"));

        rig.window->quickConnect();
        QCOMPARE(rig.probe->selectedServerId(), selected);
        QCOMPARE(rig.probe->connectionError()->text(), error);
        QCOMPARE(rig.probe->connectionError()->isHidden(), error.isEmpty());
        // Only the empty catalogue has no method: the attempt ends with the message, and the
        // controller is never started.
        if (method.isEmpty()) {
            QVERIFY(!rig.probe->vpn().busy());
            QVERIFY(profileRequests(rig.service).isEmpty());
            return;
        }
        QVERIFY(rig.probe->vpn().busy());
        QTRY_VERIFY(!profileRequests(rig.service, method).isEmpty());
        const FakeRequest sent = profileRequests(rig.service, method).first();
        QCOMPARE(sent.target, target);
        // The body must repeat the stored server id, including "gone", rather than one chosen from
        // the list.
        if (!pending.isEmpty())
            QCOMPARE(sent.json().value(QStringLiteral("serverId")), pending.value(QStringLiteral("serverId")));
    }

    void quickConnectNeedsASignedInIdleWindow()
    {
        SignedInWindow rig;
        rig.serve(placedServers());
        rig.window->quickConnect(); // signed out
        QCOMPARE(rig.probe->selectedServerId(), QString());

        // Without the stall the controller could finish and be idle again before the second call.
        for (const char* verb : {"GET", "POST", "DELETE"})
            rig.service.always(verb, QStringLiteral("/vpn-profiles*"), FakeReply::stall());
        QVERIFY(rig.signIn() && rig.load());
        // Goes straight to the controller and so leaves the window's selection empty; a selected
        // id afterwards could only come from quickConnect.
        rig.probe->vpn().connectVpn(QStringLiteral("a"));
        QVERIFY(rig.probe->vpn().busy());
        rig.window->quickConnect(); // busy
        QCOMPARE(rig.probe->selectedServerId(), QString());
    }
};

// The Q_OBJECT class lives in a source file, so its moc file is included right below; without it
// the meta-object through which Qt Test finds the slots would be undefined.
QTEST_MAIN(CatalogueTest)
#include "catalogue_test.moc"
