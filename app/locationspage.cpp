/*
 * Builds the locations page and decides what its Connect button does. A sidebar with search and
 * server tree stands beside a map, over which the header, traffic panel and connection card are
 * laid in the same grid cell. List clicks and map clicks both end in selectServer, whose choice
 * connectOrDisconnect later reads. The widgets are kept in members that the rest of the window
 * uses, so makeProfile must run before anything that fills the list, updates the card or points
 * the tour at them.
 */
#include "mainwindow.h"

#include "breakinglabel.h"
#include "contentcard.h"
#include "dashboard.h"
#include "refreshbutton.h"
#include "serverlist.h"
#include "themestyle.h"
#include "trafficwidget.h"
#include "uiicons.h"
#include "worldmap.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

namespace {

// The kind stored under RowKindRole for rows that stand for a server; only these can be selected
// as one.
constexpr int ServerRowKind = 2;

// The widest ordinary word of the card's outside texts: an IPv4 address, the
// title of a server without a place and the line under every title. Country
// names are narrower. It shows whole at any window size; longer words break.
const QString WidestAddress = QStringLiteral("255.255.255.255");
// Lines shown of the card's outside texts, so that no text the service sends
// makes the window taller; the rest is in their tool tips.
constexpr int TitleLines = 2;
// A longer hint is cut to this many lines, so the card's height stays bounded whatever the service
// sends.
constexpr int HintLines = 2;
constexpr int ErrorLines = 3;

constexpr int OverlayTop = 30;
constexpr int OverlaySpacing = 14;
// Room kept between the map's zoom buttons and the glass panels below them.
constexpr int ZoomButtonsClearance = 8;

QLabel* singleLineLabel(const QString& text, QLayout* layout, const QString& style)
{
    QLabel* made = label(text, layout, style);
    // Undoes the wrapping that label turns on, so the text keeps to one line.
    made->setWordWrap(false);
    return made;
}

// A card text that the service's texts replace: their ordinary words show
// whole, longer ones break within the card, and only the program's own text
// and the widest ordinary word set its width.
QLabel* serviceTextLabel(const QString& ownText, const QString& widestWord, int maximumLines, QLayout* layout,
                         const QString& style)
{
    return placeLabel(new BreakingLabel(ownText, widestWord, maximumLines), ownText, layout, style);
}

// A header text, only as wide as its text: the map keeps that clear.
QLabel* headerLabel(const QString& text, QBoxLayout* layout, const QString& style)
{
    QLabel* made = singleLineLabel(text, layout, style);
    layout->setAlignment(made, Qt::AlignLeft);
    return made;
}

}  // namespace

void MainWindow::makeProfile()
{
    // Read once, so that the list and the map start with the same theme and accent.
    const bool light = storedThemeIsLight();
    const QColor accent = storedAccent();

    auto* page = new QWidget;
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    // Sidebar: the searchable server list.
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(304);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(20, 30, 20, 24);
    side->setSpacing(16);
    label(QStringLiteral("DWEX VPN"), side, QStringLiteral("brand"));
    side->addSpacing(12);

    auto* header = new QHBoxLayout;
    side->addLayout(header);
    label(QStringLiteral("Locations"), header, QStringLiteral("section"));
    header->addStretch();
    locationCount = label(QStringLiteral("0"), header, QStringLiteral("muted"));
    locationCount->setFixedSize(28, 28);
    locationCount->setAlignment(Qt::AlignCenter);

    auto* searchFrame = new QFrame;
    searchFrame->setObjectName(QStringLiteral("searchField"));
    searchFrame->setFixedHeight(44);
    auto* search = new QHBoxLayout(searchFrame);
    search->setContentsMargins(12, 0, 10, 0);
    search->setSpacing(10);
    auto* searchIcon = new QLabel;
    searchIcon->setFixedSize(18, 18);
    searchIcon->setAlignment(Qt::AlignCenter);
    // The icon helper takes only buttons, so the same two properties are set by hand on this
    // label; the name and size here must match those drawn below.
    searchIcon->setProperty("dwexvpnIcon", QStringLiteral("search"));
    searchIcon->setProperty("dwexvpnIconSize", 18);
    searchIcon->setPixmap(uiIcon(QStringLiteral("search"), QColor(QStringLiteral("#9aabad")), 18).pixmap(18, 18));
    search->addWidget(searchIcon, 0, Qt::AlignVCenter);
    searchEdit = new QLineEdit;
    searchEdit->setObjectName(QStringLiteral("serverSearch"));
    searchEdit->setPlaceholderText(QStringLiteral("Search locations"));
    searchEdit->setClearButtonEnabled(true);
    searchEdit->setTextMargins(0, 0, 0, 0);
    searchEdit->setFixedHeight(42);
    search->addWidget(searchEdit, 1, Qt::AlignVCenter);
    side->addWidget(searchFrame);

    auto* listHeader = new QHBoxLayout;
    side->addLayout(listHeader);
    label(QStringLiteral("ALL LOCATIONS"), listHeader, QStringLiteral("micro"));
    listHeader->addStretch();
    serverRefreshButton = new RefreshButton;
    serverRefreshButton->setObjectName(QStringLiteral("iconButton"));
    serverRefreshButton->setCursor(Qt::PointingHandCursor);
    icon(serverRefreshButton, QStringLiteral("refresh-cw"), QColor(QStringLiteral("#8d9ab4")), 17);
    serverRefreshButton->setFixedSize(28, 28);
    serverRefreshButton->setToolTip(QStringLiteral("Refresh servers"));
    serverRefreshButton->setAccessibleName(QStringLiteral("Refresh servers"));
    listHeader->addWidget(serverRefreshButton);

    serverTree = new ServerTree;
    serverTree->setObjectName(QStringLiteral("tourLocations"));
    serverTree->setAppearance(light, accent);
    serverTree->setHeaderHidden(true);
    serverTree->setRootIsDecorated(false);
    serverTree->setIndentation(0);
    // No sideways scrolling: a row has to fit the fixed sidebar width.
    serverTree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    serverTree->setMouseTracking(true);
    side->addWidget(serverTree, 1);
    pageLayout->addWidget(sidebar, 0);

    // Map area: the map with the glass panels laid over it in the same cell.
    auto* mapArea = new QWidget;
    auto* grid = new QGridLayout(mapArea);
    grid->setContentsMargins(0, 0, 0, 0);
    // The map joins the cell before the overlay's widgets become children of the area, so they are
    // stacked above it.
    locationsMap = new WorldMap;
    locationsMap->setAppearance(light, accent);
    grid->addWidget(locationsMap, 0, 0);
    auto* overlay = new QVBoxLayout;
    overlay->setContentsMargins(32, OverlayTop, 32, 40);
    overlay->setSpacing(OverlaySpacing);
    // The same cell as the map, so the overlay's margins and spacing are measured from the map's
    // own edges.
    grid->addLayout(overlay, 0, 0);
    pageLayout->addWidget(mapArea, 1);

    auto* headerRow = new QHBoxLayout;
    headerRow->setSpacing(24);
    overlay->addLayout(headerRow);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(8);
    headerRow->addLayout(heading, 1);
    // The spacer below can make this row taller than the heading, which then stays at the top
    // instead of being spread over the height.
    headerRow->setAlignment(heading, Qt::AlignTop);
    locationsMap->keepClearOf(headerLabel(QStringLiteral("Connections"), heading, QStringLiteral("title")));
    locationsMap->keepClearOf(
        headerLabel(QStringLiteral("Choose a location to get started."), heading, QStringLiteral("muted")));
    themeToggleButton = new QPushButton;
    themeToggleButton->setObjectName(QStringLiteral("themeToggle"));
    themeToggleButton->setFixedSize(36, 36);
    themeToggleButton->setIconSize(QSize(20, 20));
    // Reached by the Tab key but not focused by a click, so a click leaves the focus where it was.
    themeToggleButton->setFocusPolicy(Qt::TabFocus);
    themeToggleButton->setCursor(Qt::PointingHandCursor);
    headerRow->addWidget(themeToggleButton, 0, Qt::AlignTop);
    // Beside the toggle, the map's zoom buttons: the header reaches below
    // them, so that the glass panels stay clear of them at any height.
    const int zoomButtonsReach = WorldMap::zoomButtonsBottom + ZoomButtonsClearance - OverlayTop - OverlaySpacing;
    // The overlay's top margin and the spacing under the header already give part of the distance,
    // so they are taken off. If the zoom buttons ended at 120, the spacer would be 120 + 8 - 30 -
    // 14 = 84 high, and the panels could start no higher than 30 + 84 + 14 = 128, which is 8 below
    // the buttons.
    headerRow->addItem(new QSpacerItem(32, zoomButtonsReach, QSizePolicy::Fixed, QSizePolicy::Fixed));
    overlay->addStretch(0);

    trafficWidget = new TrafficWidget;
    auto* trafficRow = new QHBoxLayout;
    trafficRow->setContentsMargins(0, 0, 0, 0);
    trafficRow->addStretch(1);
    trafficRow->addWidget(trafficWidget, 100);
    trafficRow->addStretch(1);
    overlay->addLayout(trafficRow);
    // The panel is handed over after its row has joined the overlay, when it already has the map
    // area as its parent.
    locationsMap->addGlassPanel(trafficWidget);

    // Connection card.
    auto* card = new ContentCard;
    card->setObjectName(QStringLiteral("connectionCard"));
    card->setMinimumWidth(0);
    card->setMaximumWidth(620);
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(0, 0, 0, 0);
    // The stretches of 1, 100 and 1 give the card nearly all the width until it meets its maximum.
    // In a row of 400 it gets about 392; in a row of 1000 it stops at 620 and the sides share the
    // rest, 190 each, which centres it.
    cardRow->addStretch(1);
    cardRow->addWidget(card, 100);
    cardRow->addStretch(1);
    overlay->addLayout(cardRow);
    locationsMap->addGlassPanel(card);

    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(24, 20, 24, 20);
    cardLayout->setSpacing(10);
    // Empty and hidden at first, so it takes no room in the card until there is an error to show.
    connectionError = serviceTextLabel(QString(), QString(), ErrorLines, cardLayout, QStringLiteral("error"));
    connectionError->hide();
    connectionStatusLabel = singleLineLabel(QStringLiteral("Not connected"), cardLayout, QStringLiteral("muted"));
    auto* connectRow = new QHBoxLayout;
    connectRow->setSpacing(24);
    cardLayout->addLayout(connectRow);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    connectRow->addLayout(titles, 1);
    connectionTitle =
        serviceTextLabel(QStringLiteral("Quick connect"), WidestAddress, TitleLines, titles, QStringLiteral("section"));
    connectionSubtitle = serviceTextLabel(QStringLiteral("Automatic server selection"), WidestAddress, TitleLines,
                                          titles, QStringLiteral("muted"));
    connectButton = button(QStringLiteral("Connect"), connectRow, this, [this] { connectOrDisconnect(); },
                           QStringLiteral("primary"));
    icon(connectButton, QStringLiteral("power"), QColor(QStringLiteral("#112b26")), 18);
    // A fixed size keeps the button from changing width as its text changes, and so the titles
    // beside it from moving.
    connectButton->setFixedSize(164, 44);
    connectButton->setToolTip(QStringLiteral("Linux will ask for permission to manage the VPN tunnel"));
    connectionHint = serviceTextLabel(QStringLiteral("Choose a location or let us pick a server"), QString(), HintLines,
                                      cardLayout, QStringLiteral("micro"));

    // Made without a layout, so showing or hiding it never changes the card's height, which
    // ContentCard takes from the layout.
    durationLabel = singleLineLabel(QString(), nullptr, QStringLiteral("micro"));
    // No layout gives it a parent, so the card is set by hand; it then owns the label and clips it
    // to its own area.
    durationLabel->setParent(card);
    durationLabel->setAlignment(Qt::AlignCenter);
    // As wide as the Connect button, so the centred text can line up with it.
    durationLabel->setFixedSize(164, 16);
    // Mouse clicks on the label go through to what lies beneath it.
    durationLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    durationLabel->hide();
    // Lets the window's own event filter see the card's events, since no layout places the
    // duration label when the card changes.
    card->installEventFilter(this);

    // Only set up here with a period of one second; it does not run until it is started elsewhere.
    durationTimer = new QTimer(this);
    durationTimer->setInterval(1000);
    connect(durationTimer, &QTimer::timeout, this, &MainWindow::updateConnectionDuration);

    connect(searchEdit, &QLineEdit::textChanged, this, [this] { filterServers(); });
    connect(serverRefreshButton, &QPushButton::clicked, this, [this] { loadServers(1, 0); });
    // Clicks and activation, such as by the Enter key, share this handler. A double-click can
    // raise both signals, so selectServer may be called more than once with the same id.
    const auto onServerRow = [this](QTreeWidgetItem* item) {
        if (item && item->data(0, RowKindRole).toInt() == ServerRowKind)
            selectServer(item->data(0, ServerIdRole).toString());
    };
    connect(serverTree, &QTreeWidget::itemClicked, this, onServerRow);
    connect(serverTree, &QTreeWidget::itemActivated, this, onServerRow);
    connect(locationsMap, &WorldMap::serverClicked, this, &MainWindow::selectServer);
    connect(themeToggleButton, &QPushButton::clicked, this, [this] {
        // The theme is read at the click, not taken from the value above, which would be out of
        // date after the first change.
        changeTheme(storedThemeIsLight() ? QStringLiteral("dark") : QStringLiteral("light"), themeToggleButton);
    });

    // The stack numbers pages in the order they are added, and the tour compares that number with
    // PageLocations, so the page must be added in its turn.
    pages->addWidget(page);
}

void MainWindow::connectOrDisconnect()
{
    // A running tunnel is ended when nothing else is chosen: with server a connected, an empty
    // choice or a disconnects. With b chosen, the code goes on to connectVpn for b without
    // disconnecting first.
    if (vpn.running() && (selectedServerId.isEmpty() || selectedServerId == vpn.profileServerId())) {
        vpn.disconnectVpn();
        return;
    }
    // Reached only without a running tunnel, as a running one with no choice has already returned
    // above.
    if (selectedServerId.isEmpty()) {
        quickConnect();
        return;
    }
    // An empty message goes to the error label first, so that it does not keep the text of an
    // earlier attempt.
    showInlineError(connectionError, QString());
    vpn.connectVpn(selectedServerId);
}
