/*
 * Builds the settings page: a centred column with one card for appearance and one for the
 * connection, their pickers filled from fixed tables of choices. The stored settings select the
 * current items first, and only then are the change handlers connected. A protocol change is just
 * stored, an accent change is stored and applied, and a theme change goes to changeTheme. The page
 * also starts the repeating timer that calls refreshProtocolCatalog.
 */
#include "mainwindow.h"

#include "appearancecombo.h"
#include "dashboard.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// 300000 ms is 300 s, or five minutes.
constexpr int protocolCatalogIntervalMs = 300000;

// The text is what the picker shows, and the data is what stored settings are compared with.
// Changing a data string leaves values saved earlier without a match, while the text can change
// freely.
struct Choice
{
    const char* text;
    const char* data;
};

constexpr Choice themeChoices[] = {{"Dark", "dark"}, {"Light", "light"}};

// The data is the colour itself. The fallback in makeSettingsPanel repeats the first one and has
// to match an entry exactly.
constexpr Choice accentChoices[] = {
    {"Mint", "#87d6c2"}, {"Blue", "#7aaeff"}, {"Violet", "#b49aff"}, {"Rose", "#ff91ad"}, {"Orange", "#ffb36b"},
};

// The default has to stay first: makeSettingsPanel falls back to index 0 when the stored protocol
// matches no entry.
constexpr Choice protocolChoices[] = {
    {"VLESS XHTTP TLS (default)", "vless-xhttp"},
    {"Hysteria 2", "hysteria2"},
    {"AmneziaWG", "amneziawg"},
    {"TUIC", "tuic"},
    {"WireGuard", "wireguard"},
    {"OpenVPN UDP", "openvpn"},
    {"Trojan TLS", "trojan"},
    {"VMess TLS", "vmess"},
    {"Shadowsocks 2022", "shadowsocks"},
};

// N is deduced from the table, so a new entry needs no count changed elsewhere. The picker has no
// parent until the layout it is added to sits on a widget.
template <std::size_t N>
AppearanceCombo* picker(const Choice (&choices)[N])
{
    auto* combo = new AppearanceCombo;
    for (const Choice& choice : choices)
        combo->addItem(QString::fromUtf8(choice.text), QString::fromUtf8(choice.data));
    return combo;
}

// The item whose data is exactly the stored value, or -1.
int storedChoice(const QComboBox& combo, const QString& key, const QString& fallback)
{
    // Case counts too: a stored #87D6C2 does not match #87d6c2 and gives -1.
    return combo.findData(QSettings().value(key, fallback).toString(), Qt::UserRole,
                          Qt::MatchExactly | Qt::MatchCaseSensitive);
}

QString currentChoice(const QComboBox& combo)
{
    // With no current item the data is invalid and this gives an empty string.
    return combo.currentData(Qt::UserRole).toString();
}

// The title goes in first, so what the caller adds lies below it. Callers cast the frame's layout
// to QVBoxLayout, so the layout made here has to stay of that type.
QFrame* card(QVBoxLayout* column, const QString& title)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    // The row labels below may grow; the card stays as tall as its content.
    frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);
    label(title, layout, QStringLiteral("section"));
    column->addWidget(frame);
    return frame;
}

// QFormLayout pins a label that cannot grow to the top of a taller row; a
// label that may grow gets the whole row, and its own vertical centring puts
// the text level with the picker.
void addPickerRow(QFormLayout& form, const QString& text, QWidget* picker)
{
    auto* rowLabel = new QLabel(text);
    rowLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    rowLabel->setBuddy(picker);
    form.addRow(rowLabel, picker);
}

}  // namespace

void MainWindow::makeSettingsPanel()
{
    settingsPanel = new QWidget;
    auto* page = new QHBoxLayout(settingsPanel);
    page->setContentsMargins(48, 28, 48, 28);
    auto* columnWidget = new QWidget;
    columnWidget->setMaximumWidth(760);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // Equal stretches on both sides keep the column in the middle of a wide page.
    page->addStretch(1);
    page->addWidget(columnWidget);
    page->addStretch(1);

    label(QStringLiteral("Settings"), column, QStringLiteral("title"));

    themeCombo = picker(themeChoices);
    accentCombo = picker(accentChoices);
    QFrame* appearance = card(column, QStringLiteral("Appearance"));
    auto* appearanceForm = new QFormLayout;
    appearanceForm->setSpacing(12);
    appearanceForm->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    addPickerRow(*appearanceForm, QStringLiteral("Color theme"), themeCombo);
    addPickerRow(*appearanceForm, QStringLiteral("Accent color"), accentCombo);
    auto* appearanceLayout = static_cast<QVBoxLayout*>(appearance->layout());
    appearanceLayout->addLayout(appearanceForm);
    label(QStringLiteral("Your appearance choices are saved on this device."), appearanceLayout, QStringLiteral("muted"));

    protocolCombo = picker(protocolChoices);
    protocolCombo->setAccessibleName(QStringLiteral("VPN protocol"));
    QFrame* connection = card(column, QStringLiteral("Connection"));
    auto* connectionForm = new QFormLayout;
    addPickerRow(*connectionForm, QStringLiteral("VPN protocol"), protocolCombo);
    auto* connectionLayout = static_cast<QVBoxLayout*>(connection->layout());
    connectionLayout->addLayout(connectionForm);
    label(QStringLiteral("Applied on your next connection. Availability depends on the selected server."),
          connectionLayout, QStringLiteral("muted"));

    // Starts empty and hidden, so it takes no room in the column until there is something to show.
    settingsError = label(QString(), column, QStringLiteral("error"));
    settingsError->hide();
    column->addStretch(0);

    // Selected before the handlers exist, so building the page stores nothing.
    themeCombo->setCurrentIndex(storedChoice(*themeCombo, QStringLiteral("theme"), QStringLiteral("dark")));
    accentCombo->setCurrentIndex(storedChoice(*accentCombo, QStringLiteral("accent"), QStringLiteral("#87d6c2")));
    // A stored protocol missing from the table gives -1, and qMax(0, -1) selects the first entry.
    // The two pickers above have no such step and would show no current item.
    protocolCombo->setCurrentIndex(
        qMax(0, storedChoice(*protocolCombo, QStringLiteral("vpnProtocol"), QStringLiteral("vless-xhttp"))));

    connect(protocolCombo, &QComboBox::currentIndexChanged, this,
            [this] { QSettings().setValue(QStringLiteral("vpnProtocol"), currentChoice(*protocolCombo)); });
    connect(themeCombo, &QComboBox::currentIndexChanged, this,
            [this] { changeTheme(currentChoice(*themeCombo), themeCombo); });
    // The colour is stored before applyTheme runs, so anything that reads the setting from there
    // on gets the new one.
    connect(accentCombo, &QComboBox::currentIndexChanged, this, [this] {
        QSettings().setValue(QStringLiteral("accent"), currentChoice(*accentCombo));
        applyTheme();
    });

    auto* catalogTimer = new QTimer(this);
    catalogTimer->setObjectName(QStringLiteral("protocolCatalogTimer"));
    catalogTimer->setInterval(protocolCatalogIntervalMs);
    connect(catalogTimer, &QTimer::timeout, this, &MainWindow::refreshProtocolCatalog);
    // The first timeout comes a full interval after the page is built, and the timer runs
    // whichever page is shown.
    catalogTimer->start();

    // The page was made without a parent; the stack takes ownership of it here.
    pages->addWidget(settingsPanel);
}
