/*
 * Builds the window's settings page and checks its three pickers, for theme, accent and VPN
 * protocol, against the stored settings in both directions. Every test gets a fresh
 * AppearanceWindow; values to be read are stored before build(), and choices are made afterwards
 * through the picker's popup. From there the tests follow a choice to where it takes effect: the
 * settings, the window's style sheet or the next connection attempt.
 */
#include "appearancewindow.h"
#include "fakeprofiles.h"

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QListView>
#include <QtTest>

namespace {

using Items = QList<QPair<QString, QString>>;

// Keeps the order of the rows, so a list that is merely rearranged also fails the comparison.
Items itemsOf(const QComboBox& combo)
{
    Items items;
    for (int i = 0; i < combo.count(); ++i)
        items.append({combo.itemText(i), combo.itemData(i, Qt::UserRole).toString()});
    return items;
}

// Picks a row the way a user does: through the chooser's own popup.
void pick(AppearanceCombo& combo, const QString& data)
{
    // The popup comes first, as the list is looked up by name right after it. The data has to be
    // one of the combo's values, since findData() gives -1 for others and that makes no valid
    // index.
    combo.showPopup();
    auto* list = combo.findChild<QListView*>(QStringLiteral("appearanceOptions"));
    combo.choose(list->model()->index(combo.findData(data), 0));
}

// The style is the object name that the style sheet selects by. The search goes through all levels
// below the page, and the texts come in the order of the children, which the expected lists
// follow.
QStringList labelTexts(const QWidget& page, const QString& style)
{
    QStringList texts;
    for (const QLabel* label : page.findChildren<QLabel*>(style))
        texts << label->text();
    return texts;
}

}  // namespace

// The rig is a member so that combo() can reach the pickers without being handed the window.
class SettingsPageTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppearanceWindow> rig;

    // Names other than "theme" and "accent" give the protocol picker. The pointers are
    // dereferenced unchecked, so build() must have run.
    AppearanceCombo& combo(const QString& which) const
    {
        if (which == QLatin1String("theme"))
            return *rig->probe->themeCombo();
        if (which == QLatin1String("accent"))
            return *rig->probe->accentCombo();
        return *rig->probe->protocolCombo();
    }

private slots:
    // These tests read and write default QSettings, and the names set here decide where those are
    // kept.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("SettingsPageTest"));
    }

    // Runs before each test and each row of its data. Constructing the rig does not build the
    // window yet, which leaves the test room to store settings first.
    void init() { rig = std::make_unique<AppearanceWindow>(); }
    // Runs after a failed test too, so its window does not live on into the next one.
    void cleanup() { rig.reset(); }

    void pageHoldsTheThreePickers()
    {
        rig->build();
        QWidget* page = rig->probe->settingsPanel();
        // The page must sit at the index that the navigation uses, not merely exist.
        QCOMPARE(rig->probe->pages()->widget(MainWindow::PageSettings), page);
        QCOMPARE(labelTexts(*page, QStringLiteral("title")), QStringList{"Settings"});
        QCOMPARE(labelTexts(*page, QStringLiteral("section")), (QStringList{"Appearance", "Connection"}));
        QCOMPARE(labelTexts(*page, QStringLiteral("muted")),
                 (QStringList{"Your appearance choices are saved on this device.",
                              "Applied on your next connection. Availability depends on the selected server."}));
        // The error label is part of the page from the start, but empty and hidden as long as
        // there is nothing to report.
        QLabel* error = rig->probe->settingsError();
        QCOMPARE(error->objectName(), QStringLiteral("error"));
        QVERIFY(error->text().isEmpty());
        QVERIFY(error->isHidden());

        // Finds the text beside a picker through the form, which is the second item in the layout
        // of the picker's card. If that item is no form, or the field is not in it, the result is
        // an empty string and the comparison fails instead of crashing.
        const auto rowLabel = [](QWidget* field) {
            auto* form = qobject_cast<QFormLayout*>(field->parentWidget()->layout()->itemAt(1)->layout());
            for (int row = 0; form && row < form->rowCount(); ++row)
                if (form->itemAt(row, QFormLayout::FieldRole)->widget() == field)
                    return qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget())->text();
            return QString();
        };
        QCOMPARE(rowLabel(&combo("theme")), QStringLiteral("Color theme"));
        QCOMPARE(rowLabel(&combo("accent")), QStringLiteral("Accent color"));
        QCOMPARE(rowLabel(&combo("protocol")), QStringLiteral("VPN protocol"));
        QCOMPARE(combo("protocol").accessibleName(), QStringLiteral("VPN protocol"));

        // The order counts here, because a row's position is what pickersShowTheStoredValues()
        // expects: violet is 2 and tuic is 3.
        QCOMPARE(itemsOf(combo("theme")), (Items{{"Dark", "dark"}, {"Light", "light"}}));
        QCOMPARE(itemsOf(combo("accent")), (Items{{"Mint", "#87d6c2"},
                                                  {"Blue", "#7aaeff"},
                                                  {"Violet", "#b49aff"},
                                                  {"Rose", "#ff91ad"},
                                                  {"Orange", "#ffb36b"}}));
        QCOMPARE(itemsOf(combo("protocol")), (Items{{"VLESS XHTTP TLS (default)", "vless-xhttp"},
                                                    {"Hysteria 2", "hysteria2"},
                                                    {"AmneziaWG", "amneziawg"},
                                                    {"TUIC", "tuic"},
                                                    {"WireGuard", "wireguard"},
                                                    {"OpenVPN UDP", "openvpn"},
                                                    {"Trojan TLS", "trojan"},
                                                    {"VMess TLS", "vmess"},
                                                    {"Shadowsocks 2022", "shadowsocks"}}));
    }

    // Positions can be measured only once the window is exposed and the settings page is the
    // current one, as a page that was not shown may not be laid out.
    void rowLabelsAreLevelWithTheirPickers()
    {
        MainWindow& window = rig->build();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        rig->probe->pages()->setCurrentIndex(MainWindow::PageSettings);
        QTRY_VERIFY(rig->probe->settingsPanel()->isVisible());
        for (const char* which : {"theme", "accent", "protocol"}) {
            AppearanceCombo& picker = combo(QLatin1String(which));
            // The label is found as the picker's buddy, so this also checks that the two are tied
            // together for keyboard use.
            QLabel* rowLabel = nullptr;
            for (QLabel* candidate : rig->probe->settingsPanel()->findChildren<QLabel*>())
                if (candidate->buddy() == &picker)
                    rowLabel = candidate;
            QVERIFY2(rowLabel, which);
            QCOMPARE(rowLabel->alignment() & Qt::AlignVertical_Mask, Qt::AlignVCenter);
            // Both middles are converted to window coordinates, since the widgets' own begin at
            // their own corners. One pixel is allowed for whole-number centres: an even height of
            // 32 gives 15 where the true middle is 15.5.
            const int labelMiddle = rowLabel->mapTo(&window, rowLabel->rect().center()).y();
            const int pickerMiddle = picker.mapTo(&window, picker.rect().center()).y();
            QVERIFY2(qAbs(labelMiddle - pickerMiddle) <= 1,
                     qPrintable(QStringLiteral("%1: %2 vs %3").arg(which).arg(labelMiddle).arg(pickerMiddle)));
        }
        // The cards keep their natural height.
        for (const char* which : {"theme", "protocol"}) {
            // A card that took up spare height of the page would be taller than its contents need
            // at this width.
            auto* card = qobject_cast<QFrame*>(combo(QLatin1String(which)).parentWidget());
            QCOMPARE(card->height(), card->heightForWidth(card->width()));
        }
    }

    // An absent value shows the first row. A stored value must match exactly, including case;
    // otherwise theme and accent show no row, -1, while the protocol falls back to its default at
    // 0. So "#B49AFF" gives -1 but "TUIC" gives 0.
    void pickersShowTheStoredValues_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");  // empty: absent
        QTest::addColumn<int>("index");
        QTest::newRow("theme absent") << "theme" << "theme" << "" << 0;
        QTest::newRow("theme light") << "theme" << "theme" << "light" << 1;
        QTest::newRow("theme capitalised") << "theme" << "theme" << "Light" << -1;
        QTest::newRow("accent absent") << "accent" << "accent" << "" << 0;
        QTest::newRow("accent violet") << "accent" << "accent" << "#b49aff" << 2;
        QTest::newRow("accent upper case") << "accent" << "accent" << "#B49AFF" << -1;
        QTest::newRow("accent unlisted") << "accent" << "accent" << "#123456" << -1;
        QTest::newRow("protocol absent") << "protocol" << "vpnProtocol" << "" << 0;
        QTest::newRow("protocol tuic") << "protocol" << "vpnProtocol" << "tuic" << 3;
        QTest::newRow("protocol upper case") << "protocol" << "vpnProtocol" << "TUIC" << 0;
        QTest::newRow("protocol from a catalogue") << "protocol" << "vpnProtocol" << "vless-reality" << 0;
    }

    // Building the page stores nothing, whatever it shows.
    void pickersShowTheStoredValues()
    {
        QFETCH(QString, which);
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(int, index);
        // Stored before the build, because the pickers take their first value from the settings
        // then.
        if (!stored.isEmpty())
            QSettings().setValue(key, stored);
        rig->build();
        QCOMPARE(combo(which).currentIndex(), index);
        // All three keys are checked, not only the one under test. A stored "TUIC" must still read
        // "TUIC" although the picker shows the default, and keys that were absent must stay
        // absent.
        for (const char* other : {"theme", "accent", "vpnProtocol"}) {
            if (QLatin1String(other) == key && !stored.isEmpty())
                QCOMPARE(QSettings().value(key).toString(), stored);
            else
                QVERIFY2(!QSettings().contains(QLatin1String(other)), other);
        }
    }

    // The colour comes from the stored value itself and not from the picker's row, so an accent
    // outside the list works with nothing selected.
    void unlistedAccentStillColoursTheWindow()
    {
        QSettings().setValue(QStringLiteral("accent"), QStringLiteral("#123456"));
        MainWindow& window = rig->build();
        QCOMPARE(combo("accent").currentIndex(), -1);
        QVERIFY(window.styleSheet().contains(QStringLiteral("QPushButton#primary { background:#123456;")));
    }

    // None of these values is a default, because picking the row that is already current would
    // store nothing.
    void pickersStoreTheirChoice_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("theme") << "theme" << "theme" << "light";
        QTest::newRow("accent") << "accent" << "accent" << "#ffb36b";
        QTest::newRow("protocol") << "protocol" << "vpnProtocol" << "wireguard";
    }

    void pickersStoreTheirChoice()
    {
        QFETCH(QString, which);
        QFETCH(QString, key);
        QFETCH(QString, value);
        rig->build();
        // The choice must be in the settings as soon as the pick returns; there is no separate
        // step for saving.
        pick(combo(which), value);
        QCOMPARE(combo(which).currentData().toString(), value);
        QCOMPARE(QSettings().value(key).toString(), value);
    }

    // The window is on screen here, unlike in the accent test, because the theme change is
    // expected to put up a cover over it.
    void themePickerSwitchesTheWholeWindow()
    {
        MainWindow& window = rig->build();
        QVERIFY(rig->probe->themeToggle());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        pick(combo("theme"), QStringLiteral("light"));
        // Only the theme was picked, so the accent is still the default mint.
        QCOMPARE(window.styleSheet(), expectedSheet(QStringLiteral("light-mint")));
        // Looked for right after the pick, while the change is still being revealed. The toggle's
        // tool tip has to follow as well, though the change did not come from the toggle.
        QVERIFY(rig->probe->revealCover());
        QCOMPARE(rig->probe->themeToggle()->toolTip(), QStringLiteral("Switch to dark theme"));
    }

    // Dark is active by default with nothing stored. Picking it again must not store it either:
    // the key stays absent, and there is no signal, no cover and no new style sheet.
    void choosingTheActiveThemeDoesNothing()
    {
        MainWindow& window = rig->build();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString sheet = window.styleSheet();
        // Attached after the build, so filling the picker is not counted as a change.
        QSignalSpy changes(&combo("theme"), &QComboBox::currentIndexChanged);
        pick(combo("theme"), QStringLiteral("dark"));
        QCOMPARE(changes.count(), 0);
        QVERIFY(!rig->probe->revealCover());
        QVERIFY(!QSettings().contains(QStringLiteral("theme")));
        QCOMPARE(window.styleSheet(), sheet);
    }

    // The style sheet is compared straight after the pick, without the window being shown or
    // events being processed in between.
    void accentPickerRecoloursAtOnce()
    {
        MainWindow& window = rig->build();
        pick(combo("accent"), QStringLiteral("#ff91ad"));
        QCOMPARE(window.styleSheet(), expectedSheet(QStringLiteral("dark-rose")));
    }

    // The chosen protocol is what the connection life cycle reads at its
    // next start: a protocol the server does not offer stops the start.
    void nextConnectionUsesTheChosenProtocol()
    {
        FakeService service;
        QVERIFY(service.listening());
        rig->build(service.url());
        QVERIFY(rig->signIn(service));
        // The profile is offered for the rig's own device and does not include the protocol picked
        // below, which is what makes the start fail.
        FakeProfiles profiles(service, rig->device);
        profiles.add();
        pick(combo("protocol"), QStringLiteral("tuic"));

        VpnController& vpn = rig->probe->vpn();
        // Attached before the start, so an error raised during the call itself is caught as well
        // as a later one.
        QSignalSpy errors(&vpn, &VpnController::error);
        vpn.connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 10000);
        // The text of the first error shows that the start was stopped over the protocol and not
        // for some other reason.
        QCOMPARE(errors.first().first().toString(),
                 QStringLiteral("The selected protocol is unavailable on this server. "
                                "Choose VLESS XHTTP TLS or another server."));
        QVERIFY(!vpn.running());
    }
};

QTEST_MAIN(SettingsPageTest)
#include "settingspage_test.moc"
