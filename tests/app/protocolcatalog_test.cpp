/*
 * Checks how the window turns the service's protocol list into the entries of its protocol
 * chooser, and which choice it then saves. A test starts with a fresh fake service and window, may
 * write a saved protocol, signs in, swaps the prepared reply and asks for a refresh. The sign-in
 * already loads the catalogue once, and the empty list prepared by init() leaves the built-in
 * entries in place for it. Results are read from the combo box and from QSettings. A refresh
 * counts as done when its request has arrived and no request is open any more.
 */
#include "appearancewindow.h"

#include <QApplication>
#include <QJsonArray>
#include <QTimer>
#include <QtTest>

namespace {

const QString path = QStringLiteral("/vpn-protocols");

// Id and label are JSON values rather than strings so that a test can send a number in their
// place. An empty engine leaves the key out altogether, which is not the same as sending an empty
// text.
QJsonObject entry(const QJsonValue& id, const QJsonValue& label, const QString& engine = QStringLiteral("vless"))
{
    QJsonObject element{{"id", id}, {"label", label}};
    if (!engine.isEmpty())
        element.insert("engine", engine);
    return element;
}

QJsonObject catalogue(const QJsonArray& items)
{
    return QJsonObject{{"items", items}};
}

// Ids run from "proto-0" upwards and stay within the accepted characters, so a test that uses them
// depends on the count or the reply around them, not on a refused entry.
QJsonArray validEntries(int count)
{
    QJsonArray items;
    for (int i = 0; i < count; ++i)
        items.append(entry(QStringLiteral("proto-%1").arg(i), QStringLiteral("Protocol %1").arg(i)));
    return items;
}

QStringList texts(const QComboBox& combo)
{
    QStringList found;
    for (int i = 0; i < combo.count(); ++i)
        found << combo.itemText(i);
    return found;
}

// A combo box has no getter for whether one entry is enabled, so the flag is read from its model.
QList<bool> enabled(const QComboBox& combo)
{
    QList<bool> found;
    for (int i = 0; i < combo.count(); ++i)
        found << combo.model()->flags(combo.model()->index(i, 0)).testFlag(Qt::ItemIsEnabled);
    return found;
}

}  // namespace

class ProtocolCatalogTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeService> service;
    // Declared after the service, so it is destroyed first, in the same order as in cleanup().
    std::unique_ptr<AppearanceWindow> rig;
    // Read by the request handler when a request arrives, so a new value applies from the next
    // request on.
    FakeReply answer;
    // Last number reported by the API client's activityChanged, connected anew for the window of a
    // test.
    int openRequests = 0;

    AppearanceCombo& chooser() const { return *rig->probe->protocolCombo(); }
    // A missing setting reads as an empty string, so a test that cares about absence asks
    // QSettings::contains() instead.
    QString savedProtocol() const { return QSettings().value(QStringLiteral("vpnProtocol")).toString(); }

    // A saved protocol that the window should start with must be written before this call, since
    // the window is built here.
    void signedInWindow()
    {
        rig->build(service->url());
        // Connected before signing in, so that the requests of the sign-in are counted as well.
        connect(&rig->probe->api(), &ApiClient::activityChanged, this, [this](int open) { openRequests = open; });
        QVERIFY(rig->signIn(*service));
        // The sign-in's own catalogue load asks for the protocols too.
        QTRY_COMPARE(openRequests, 0);
    }

    // Asks for the catalogue and waits until every reply so far has reached
    // its callback.
    void refresh()
    {
        const int before = service->count("GET", path);
        rig->window->refreshProtocolCatalog();
        // Without this wait the next one could pass at once, because the count is still 0 before
        // the new request goes out.
        QTRY_VERIFY(service->count("GET", path) > before);
        QTRY_COMPARE(openRequests, 0);
    }

    void answerWith(const FakeReply& reply) { answer = reply; }

    // The built-in list, untouched.
    void verifyUnchanged(const QString& saved)
    {
        // The built-in list has nine entries; the test replies that could replace it carry two or
        // three, so the count alone tells them apart.
        QCOMPARE(chooser().count(), 9);
        QCOMPARE(chooser().itemText(0), QStringLiteral("VLESS XHTTP TLS (default)"));
        // Both callers save "tuic" before the window is built, and index 3 is the position
        // expected for it in the built-in list.
        QCOMPARE(chooser().currentIndex(), 3);
        QCOMPARE(savedProtocol(), saved);
    }

private slots:
    void initTestCase()
    {
        // QSettings() without arguments finds its storage by these two names, so the tests read
        // and write settings of their own.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("ProtocolCatalogTest"));
    }

    void init()
    {
        service = std::make_unique<FakeService>();
        QVERIFY(service->listening());
        // An empty list is a reply that changes nothing, so the load during sign-in leaves the
        // chooser as built until a test prepares something else.
        answer = FakeReply::json(200, catalogue({}));
        service->handle("GET", path, [this](const FakeRequest&) { return answer; });
        rig = std::make_unique<AppearanceWindow>();
    }

    void cleanup()
    {
        rig.reset();
        service.reset();
    }

    void catalogueReplacesTheChooser()
    {
        signedInWindow();
        // Attached after the sign-in, so it sees only what the refresh does. A count of 0 at the
        // end shows that filling the chooser does not announce itself as a change of choice.
        QSignalSpy handlerRuns(&chooser(), &QComboBox::currentIndexChanged);
        // Two engines that can be run, one unknown engine and one entry without any: the last two
        // are listed, but disabled and marked.
        answerWith(FakeReply::json(200, catalogue({entry("vless-reality", "VLESS Reality"),
                                                   entry("hysteria2", "Hysteria 2", "hysteria2"),
                                                   entry("quic-x", "QUIC X", "quicx"),
                                                   entry("no-engine", "No engine", QString())})));
        refresh();

        const FakeRequest request = service->requests("GET", path).last();
        QCOMPARE(request.bearer(), QByteArray("access-token"));
        // The request carries no JSON fields; the token in its header is what identifies the
        // caller.
        QCOMPARE(request.json(), QJsonObject());
        QCOMPARE(texts(chooser()), (QStringList{"VLESS Reality", "Hysteria 2", "QUIC X (update required)",
                                                "No engine (update required)"}));
        QCOMPARE(enabled(chooser()), (QList<bool>{true, true, false, false}));
        // The item data keeps the plain id, without the note that was added to the visible text.
        QCOMPARE(chooser().itemData(2).toString(), QStringLiteral("quic-x"));
        // The default protocol is not listed: the first entry takes its place.
        QCOMPARE(chooser().currentIndex(), 0);
        QCOMPARE(savedProtocol(), QStringLiteral("vless-reality"));
        QCOMPARE(handlerRuns.count(), 0);
    }

    void savedProtocolStaysChosen()
    {
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("hysteria2"));
        signedInWindow();
        answerWith(FakeReply::json(200, catalogue({entry("vless-reality", "VLESS Reality"),
                                                   entry("hysteria2", "Hysteria 2", "hysteria2")})));
        refresh();
        // The runnable entry at index 0 does not win, because the saved one is in the list and can
        // be run.
        QCOMPARE(chooser().currentIndex(), 1);
        QCOMPARE(savedProtocol(), QStringLiteral("hysteria2"));
    }

    void savedIdDifferingInCaseDoesNotMatch()
    {
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("Hysteria2"));
        signedInWindow();
        answerWith(FakeReply::json(200, catalogue({entry("vless-reality", "VLESS Reality"),
                                                   entry("hysteria2", "Hysteria 2", "hysteria2")})));
        refresh();
        // "Hysteria2" is not "hysteria2", so the saved value counts as unlisted, and the first
        // runnable entry is chosen and saved.
        QCOMPARE(chooser().currentIndex(), 0);
        QCOMPARE(savedProtocol(), QStringLiteral("vless-reality"));
    }

    // The rows fix the rule from both sides: an id has 1 to 64 lower-case letters, digits or
    // dashes, and a label is a text of 1 to 100 characters.
    void entriesAreChecked_data()
    {
        QTest::addColumn<QJsonValue>("element");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("upper-case id") << QJsonValue(entry("VLESS", "Label")) << false;
        QTest::newRow("empty id") << QJsonValue(entry("", "Label")) << false;
        QTest::newRow("id with underscore") << QJsonValue(entry("a_b", "Label")) << false;
        // A pattern that ends in $ can still match before a final line break, so this row needs a
        // check of the whole text.
        QTest::newRow("id with line break") << QJsonValue(entry("abc\n", "Label")) << false;
        QTest::newRow("numeric id") << QJsonValue(entry(5, "Label")) << false;
        QTest::newRow("missing id") << QJsonValue(QJsonObject{{"label", "Label"}, {"engine", "vless"}}) << false;
        QTest::newRow("64-character id") << QJsonValue(entry(QString(64, 'a'), "Label")) << true;
        QTest::newRow("65-character id") << QJsonValue(entry(QString(65, 'a'), "Label")) << false;
        QTest::newRow("digits and dashes") << QJsonValue(entry("0-9-z", "Label")) << true;
        QTest::newRow("empty label") << QJsonValue(entry("x", "")) << false;
        QTest::newRow("label not text") << QJsonValue(entry("x", 7)) << false;
        QTest::newRow("100-character label") << QJsonValue(entry("x", QString(100, 'L'))) << true;
        QTest::newRow("101-character label") << QJsonValue(entry("x", QString(101, 'L'))) << false;
        QTest::newRow("not an object") << QJsonValue("x") << false;
    }

    void entriesAreChecked()
    {
        QFETCH(QJsonValue, element);
        QFETCH(bool, accepted);
        signedInWindow();
        // The valid anchor keeps the list usable. Without it a refused element would leave the
        // nine built-in entries, and the count would not show what became of the element.
        answerWith(FakeReply::json(200, catalogue({entry("anchor", "Anchor"), element})));
        refresh();
        QCOMPARE(chooser().count(), accepted ? 2 : 1);
        QCOMPARE(chooser().itemText(0), QStringLiteral("Anchor"));
    }

    // One entry too many discards the whole reply instead of cutting it to 64, so the nine
    // built-in entries remain.
    void entryCountLimit_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("shown");
        QTest::newRow("64 used") << 64 << 64;
        QTest::newRow("65 ignored") << 65 << 9;
    }

    void entryCountLimit()
    {
        QFETCH(int, entries);
        QFETCH(int, shown);
        signedInWindow();
        answerWith(FakeReply::json(200, catalogue(validEntries(entries))));
        refresh();
        QCOMPARE(chooser().count(), shown);
    }

    void catalogueUnderData()
    {
        signedInWindow();
        // The same list one level down, under "data", is accepted as well.
        answerWith(FakeReply::json(200, QJsonObject{{"data", catalogue({entry("wrapped", "Wrapped")})}}));
        refresh();
        QCOMPARE(texts(chooser()), QStringList{"Wrapped"});
    }

    void repliesThatChangeNothing_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::newRow("empty list") << FakeReply::json(200, catalogue({}));
        // Valid entries under another key are not picked up.
        QTest::newRow("no items") << FakeReply::json(200, QJsonObject{{"protocols", validEntries(2)}});
        QTest::newRow("items not a list") << FakeReply::json(200, QJsonObject{{"items", "vless"}});
        // The body would be usable, so here and in the next row it is the status that decides.
        QTest::newRow("server error") << FakeReply::json(500, catalogue(validEntries(2)));
        QTest::newRow("unauthorised") << FakeReply::json(403, catalogue(validEntries(2)));
        // Every element refused: the chooser is not emptied.
        QTest::newRow("only refused elements")
            << FakeReply::json(200, catalogue({entry("BAD", "Bad"), entry("x", ""), QJsonValue(3)}));
    }

    void repliesThatChangeNothing()
    {
        QFETCH(FakeReply, reply);
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("tuic"));
        signedInWindow();
        answerWith(reply);
        refresh();
        verifyUnchanged(QStringLiteral("tuic"));
    }

    void onlyRefusedElementsLeaveAnAbsentSettingAbsent()
    {
        signedInWindow();
        answerWith(FakeReply::json(200, catalogue({entry("BAD", "Bad")})));
        refresh();
        QCOMPARE(chooser().count(), 9);
        // Not even the default may be written: a reply without a usable entry leaves the setting
        // as it was.
        QVERIFY(!QSettings().contains(QStringLiteral("vpnProtocol")));
    }

    void firstRunnableEntryReplacesAnUnlistedChoice()
    {
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("tuic"));
        signedInWindow();
        answerWith(FakeReply::json(200, catalogue({entry("future", "Future", "warp"),
                                                   entry("runnable", "Runnable", "wireguard"),
                                                   entry("later", "Later", "trojan")})));
        refresh();
        // Index 0 has an engine that cannot be run, so the choice moves on to the next entry and
        // is saved.
        QCOMPARE(chooser().currentIndex(), 1);
        QCOMPARE(savedProtocol(), QStringLiteral("runnable"));
    }

    void nothingRunnableKeepsTheSavedChoice()
    {
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("tuic"));
        signedInWindow();
        answerWith(FakeReply::json(200, catalogue({entry("future", "Future", "warp"),
                                                   entry("other", "Other", "quicx")})));
        refresh();
        QCOMPARE(texts(chooser()), (QStringList{"Future (update required)", "Other (update required)"}));
        // The list is replaced although nothing in it can be run. The chooser then shows entry 0
        // while the setting still says "tuic", so what is shown and what is saved differ here.
        QCOMPARE(chooser().currentIndex(), 0);
        QCOMPARE(savedProtocol(), QStringLiteral("tuic"));
    }

    // A saved protocol that the catalogue lists as needing an update is
    // treated as unusable: a runnable one takes its place when there is one.
    void savedProtocolThisProgramCannotRun_data()
    {
        QTest::addColumn<QJsonArray>("items");
        QTest::addColumn<int>("current");
        QTest::addColumn<QString>("saved");
        // "tuic" is listed at index 1, but with the engine "tuic5"; the choice goes to index 2,
        // the one entry that can be run.
        QTest::newRow("a runnable one exists")
            << QJsonArray{entry("future", "Future", "warp"), entry("tuic", "TUIC", "tuic5"),
                          entry("runnable", "Runnable", "wireguard")}
            << 2 << "runnable";
        // With no runnable entry the listed "tuic" stays selected at index 1, unlike an unlisted
        // choice, which falls back to index 0.
        QTest::newRow("nothing runnable")
            << QJsonArray{entry("future", "Future", "warp"), entry("tuic", "TUIC", "tuic5")} << 1 << "tuic";
    }

    void savedProtocolThisProgramCannotRun()
    {
        QFETCH(QJsonArray, items);
        QFETCH(int, current);
        QFETCH(QString, saved);
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("tuic"));
        signedInWindow();
        answerWith(FakeReply::json(200, catalogue(items)));
        refresh();
        QCOMPARE(chooser().count(), items.size());
        QCOMPARE(chooser().currentIndex(), current);
        QCOMPARE(savedProtocol(), saved);
    }

    void replyOfAnEarlierSignInIsDropped()
    {
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("tuic"));
        signedInWindow();
        // Set after the sign-in, so the stalled request is the refresh below and not the load of
        // the sign-in.
        answerWith(FakeReply::stall());
        const int before = service->count("GET", path);
        rig->window->refreshProtocolCatalog();
        // The request has to be held by the service before the epoch moves, otherwise it could
        // start under the new one.
        QTRY_VERIFY(service->stalledCount() > 0 && service->count("GET", path) > before);
        // Raises the window's own session counter through a reference, which makes the waiting
        // request belong to an earlier sign-in.
        ++rig->probe->sessionEpoch();
        // Answers stalled requests for this path until none is left. The three entries would
        // change the count from 9 to 3 if they were used.
        while (service->answerStalled(path, FakeReply::json(200, catalogue(validEntries(3)))))
            ;
        // The late reply must have been delivered before the comparison, or the chooser would be
        // unchanged merely because nothing had arrived.
        QTRY_COMPARE(openRequests, 0);
        verifyUnchanged(QStringLiteral("tuic"));
    }

    void signedOutSendsNothing()
    {
        rig->build(service->url());
        rig->window->refreshProtocolCatalog();
        // There is no event to wait for when nothing should happen, so a fixed time has to do.
        QTest::qWait(200);
        QCOMPARE(service->count("GET", path), 0);
    }

    void timerRefreshesEveryFiveMinutes()
    {
        rig->build(service->url());
        auto* timer = rig->window->findChild<QTimer*>(QStringLiteral("protocolCatalogTimer"));
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 300000);
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
        // Close to the full 300000 ms: the timer was started with the window, with 10 s allowed
        // for building it.
        QVERIFY(timer->remainingTime() > 290000);

        // Signed out, a tick asks for nothing; signed in, it asks.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QTest::qWait(200);
        QCOMPARE(service->count("GET", path), 0);
        connect(&rig->probe->api(), &ApiClient::activityChanged, this, [this](int open) { openRequests = open; });
        QVERIFY(rig->signIn(*service));
        answerWith(FakeReply::json(200, catalogue({entry("ticked", "Ticked")})));
        const int before = service->count("GET", path);
        // Emits the timer's signal directly, so the test need not wait five minutes for a tick.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QTRY_VERIFY(service->count("GET", path) > before);
        // The request is counted before its reply has been handled, so the chooser is polled as
        // well.
        QTRY_COMPARE(texts(chooser()), QStringList{"Ticked"});
    }
};

QTEST_MAIN(ProtocolCatalogTest)
#include "protocolcatalog_test.moc"
