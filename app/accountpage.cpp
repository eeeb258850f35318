/*
 * Builds the account page and keeps its device list in step with the service. The widgets are made
 * once; opening the page starts loadDevices, which gathers the result pages into devices and then
 * has renderDevices rebuild the rows. A confirmed click in a row leads to removeDevice, which
 * reloads the list or, for this very device, ends the session. Replies are checked against
 * sessionEpoch, and those for the list against deviceGeneration too, so that late ones change
 * nothing.
 */
#include "mainwindow.h"

#include "dashboard.h"
#include "doubleclickfilter.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// A page with 20 entries means that another may follow. Together with the page limit this caps one
// load at 100 * 20 = 2000 devices.
constexpr int devicesPerPage = 20;
constexpr int lastDevicePage = 100;

const QString removeText = QStringLiteral("Remove");
const QString confirmText = QStringLiteral("Confirm removal");
const char* const confirmedProperty = "confirmed";

// Service error texts can run to several lines; the page shows the first.
QString firstLine(const ApiResult& result)
{
    // Section 0 to 0 is the text before the first line break, or the whole text when there is
    // none.
    return Models::apiError(result.status, result.body, result.cancelled).section(QLatin1Char('\n'), 0, 0);
}

QString deviceName(const QJsonObject& device, bool current)
{
    // The fallback stands in for a missing name or one that is not a string; an empty string stays
    // empty.
    const QString name = device.value(QLatin1String("name")).toString(QStringLiteral("Device"));
    return current ? name + QStringLiteral(" · This device") : name;
}

QString deviceDetail(const QJsonObject& device)
{
    QString detail = device.value(QLatin1String("platform")).toString();
    // A missing or unreadable time gives an invalid QDateTime, and the detail is then the platform
    // alone.
    const QDateTime lastSeen =
        QDateTime::fromString(device.value(QLatin1String("lastSeenAt")).toString(), Qt::ISODateWithMs);
    if (lastSeen.isValid())
        detail += QStringLiteral(" · Last seen %1").arg(lastSeen.toLocalTime().toString(QStringLiteral("dd MMM, HH:mm")));
    return detail;
}

// The first Remove click only asks; Cancel takes the question back.
void setConfirming(QPushButton* remove, QPushButton* cancel, bool confirming)
{
    // The button itself remembers whether it has asked: the click handler in renderDevices reads
    // this property. Property, text and Cancel are set together so that they agree.
    remove->setProperty(confirmedProperty, confirming);
    remove->setText(confirming ? confirmText : removeText);
    cancel->setVisible(confirming);
}

} // namespace

void MainWindow::makeAccountPanel()
{
    // Made without a parent; pages takes it over at the end of this method.
    accountPanel = new QWidget;
    accountPanel->setObjectName(QStringLiteral("accountPage"));
    auto* pageLayout = new QHBoxLayout(accountPanel);
    pageLayout->setContentsMargins(32, 24, 32, 24);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The column follows the width of the viewport up to its own maximum of 760; in a wider window
    // the alignment centres it.
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->setAlignment(Qt::AlignHCenter);
    scroll->viewport()->setAutoFillBackground(false);
    pageLayout->addWidget(scroll, 1);

    auto* column = new QWidget;
    column->setMaximumWidth(760);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(12);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    label(QStringLiteral("My account"), header, QStringLiteral("title"));
    accountEmailLabel = label(QString(), header, QStringLiteral("muted"));
    columnLayout->addLayout(header);

    accountError = label(QString(), columnLayout, QStringLiteral("error"));
    accountError->hide();

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(20, 16, 20, 16);
    cardLayout->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    devicesTitle = label(QStringLiteral("Devices"), titleRow, QStringLiteral("section"));
    // Beside a stretch a wrapping label takes its narrowest width and breaks
    // "Devices · unavailable" in two.
    devicesTitle->setWordWrap(false);
    titleRow->addStretch();
    // The 0 is only a filler: loadDevices draws a new generation for page 1.
    button(QStringLiteral("Refresh"), titleRow, this, [this] { loadDevices(1, 0); }, QStringLiteral("link"));
    cardLayout->addLayout(titleRow);
    label(QStringLiteral("Up to 3 devices. Removing one signs it out and revokes its VPN access."), cardLayout,
          QStringLiteral("muted"));
    // A layout of its own for the rows, so that renderDevices can empty and refill it without
    // touching the title or the hint above.
    deviceRows = new QVBoxLayout;
    deviceRows->setSpacing(8);
    cardLayout->addLayout(deviceRows);
    columnLayout->addWidget(card);

    auto* footer = new QFrame;
    footer->setObjectName(QStringLiteral("accountFooter"));
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(12, 8, 12, 8);
    footerLayout->setSpacing(8);
    label(QStringLiteral("Account actions"), footerLayout, QStringLiteral("muted"));
    footerLayout->addStretch();
    QPushButton* signOut = button(QStringLiteral("Sign out"), footerLayout, this, [this] { logout(); },
                                  QStringLiteral("link"));
    icon(signOut, QStringLiteral("log-out"), QColor(QStringLiteral("#9aacae")), 16);
    columnLayout->addWidget(footer);
    columnLayout->addStretch(1);

    scroll->setWidget(column);
    // setWidget turns the fill on; the page's own background shows through.
    column->setAutoFillBackground(false);
    pages->addWidget(accountPanel);
}

// Every opening loads the list anew, so the page does not rely on what an earlier visit left in
// devices.
void MainWindow::openProfile()
{
    if (!session.active())
        return;
    transitionToPage(PageAccount);
    loadDevices(1, 0);
}

// Page 1 starts a new load: it takes the next generation and empties the list. Later pages are
// called from the reply with the generation of their load and add to what is there.
void MainWindow::loadDevices(int page, quint64 generation)
{
    if (!session.active())
        return;
    if (page == 1) {
        generation = ++deviceGeneration;
        devices = QJsonArray();
        devicesTitle->setText(QStringLiteral("Devices · loading…"));
    }
    // Epoch and generation are captured as they are now and compared when the reply comes. The
    // QPointer turns null if the window is destroyed in the meantime.
    const quint64 epoch = sessionEpoch;
    QPointer<MainWindow> self(this);
    api.request("GET", QStringLiteral("/devices?page=%1&limit=%2").arg(page).arg(devicesPerPage), QJsonObject(), true,
                [self, epoch, generation, page](ApiResult result) {
                    // The null test must come first, as the others read through self. With Refresh
                    // clicked during load 5, load 6 begins; a page of load 5 that arrives now is
                    // dropped instead of being mixed into the new list.
                    if (!self || self->sessionEpoch != epoch || self->deviceGeneration != generation)
                        return;
                    // Only the title and the error line change; the rows on the screen stay.
                    if (!result.ok()) {
                        self->devicesTitle->setText(QStringLiteral("Devices · unavailable"));
                        self->showInlineError(self->accountError, firstLine(result));
                        return;
                    }
                    const QJsonArray received = Models::items(result.body);
                    for (const QJsonValue& device : received)
                        self->devices.append(device);
                    // 45 devices take three requests, of 20, 20 and 5; the short page ends the
                    // load. Exactly 20 devices cost a second request, which comes back empty. Rows
                    // are drawn only after the last page.
                    if (received.size() == devicesPerPage && page < lastDevicePage)
                        self->loadDevices(page + 1, generation);
                    else
                        self->renderDevices();
                });
}

void MainWindow::renderDevices()
{
    // takeAt hands over the layout item but not its widget, so both are disposed of. The row goes
    // through deleteLater because this can run inside the click handler of a button in that row,
    // by way of removeDevice; hiding it makes it vanish at once.
    while (QLayoutItem* item = deviceRows->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    devicesTitle->setText(QStringLiteral("Devices · %1 / 3").arg(devices.size()));

    const QString thisDevice = session.device();
    for (const QJsonValue& value : std::as_const(devices)) {
        const QJsonObject device = Models::object(value.toObject());
        const QString id = Models::id(device.value(QLatin1String("id")));
        // Either the id matches the session's device or the service marks the entry itself. The
        // empty test keeps an entry without an id from matching a session without a device.
        const bool current = (!thisDevice.isEmpty() && id == thisDevice)
            || device.value(QLatin1String("current")).toBool(false);

        auto* row = new QFrame;
        row->setObjectName(QStringLiteral("deviceRow"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 8, 12, 8);
        auto* text = new QVBoxLayout;
        text->setSpacing(3);
        label(deviceName(device, current), text, QString());
        label(deviceDetail(device), text, QStringLiteral("muted"));
        rowLayout->addLayout(text, 1);

        // Both buttons are made without an action: their handlers need the two pointers and are
        // connected below.
        QPushButton* remove = button(removeText, rowLayout, row, {}, QStringLiteral("link"));
        remove->setToolTip(QStringLiteral("Signs this device out and revokes its VPN access"));
        QPushButton* cancel = button(QStringLiteral("Cancel"), rowLayout, row, {}, QStringLiteral("link"));
        // Cancel appears where the pointer may still be: neither button
        // takes the second half of a double-click.
        remove->installEventFilter(new DoubleClickFilter(remove));
        cancel->installEventFilter(new DoubleClickFilter(cancel));
        setConfirming(remove, cancel, false);
        // The first click turns the button into the question, the second removes. Disabling it
        // then keeps further clicks from sending the same request again; a removal that fails gets
        // an enabled button back through renderDevices. The id is captured by value, so the
        // handler does not lean on devices.
        connect(remove, &QPushButton::clicked, this, [this, remove, cancel, id] {
            if (!remove->property(confirmedProperty).toBool()) {
                setConfirming(remove, cancel, true);
                return;
            }
            remove->setEnabled(false);
            removeDevice(id);
        });
        connect(cancel, &QPushButton::clicked, row, [remove, cancel] { setConfirming(remove, cancel, false); });
        deviceRows->addWidget(row);
    }
}

// Asks the service to delete the device, then acts on the answer: an error restores the rows,
// another device's removal reloads the list, and this device's removal signs the user out here
// too.
void MainWindow::removeDevice(const QString& id)
{
    if (id.isEmpty() || !session.active())
        return;
    if (vpn.busy()) {
        showInlineError(accountError, QStringLiteral("Wait for the VPN operation to finish, then try again."));
        // New rows replace the disabled button and its open question, so the user can try again.
        renderDevices();
        return;
    }
    const quint64 epoch = sessionEpoch;
    QPointer<MainWindow> self(this);
    // Encoding keeps the id a single path segment: "a/b" is sent as "a%2Fb".
    api.request("DELETE", QStringLiteral("/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(id)),
                QJsonObject(), true, [self, epoch, id](ApiResult result) {
                    if (!self || self->sessionEpoch != epoch)
                        return;
                    if (!result.ok()) {
                        self->showInlineError(self->accountError, firstLine(result));
                        self->renderDevices();
                        return;
                    }
                    // Another device: an empty text clears an earlier error, and the list is
                    // fetched again rather than edited here.
                    if (id != self->session.device()) {
                        self->showInlineError(self->accountError, QString());
                        self->loadDevices(1, 0);
                        return;
                    }
                    // This device is no longer registered, so its VPN connection is ended and its
                    // session cleared. The message goes to the sign-in error line, since the
                    // account page needs an active session.
                    self->vpn.disconnectVpn();
                    self->session.clear();
                    self->showInlineError(self->signInError,
                                          QStringLiteral("This device was removed. Sign in to register it again."));
                });
}
