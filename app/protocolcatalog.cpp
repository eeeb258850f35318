#include "mainwindow.h"

#include "appearancecombo.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalBlocker>

namespace {

constexpr qsizetype maxCatalogEntries = 64;
constexpr qsizetype maxLabelLength = 100;
const QString protocolKey = QStringLiteral("vpnProtocol");
const QString defaultProtocol = QStringLiteral("vless-xhttp");
// Qt's combo model reads an item's flags from this role.
constexpr int itemFlagsRole = Qt::UserRole - 1;

struct CatalogEntry
{
    QString id;
    QString label;
    bool supported = false;
};

bool supportedEngine(const QString& engine)
{
    static const QStringList engines = {
        QStringLiteral("vless"),   QStringLiteral("hysteria2"), QStringLiteral("amneziawg"),
        QStringLiteral("tuic"),    QStringLiteral("wireguard"), QStringLiteral("openvpn"),
        QStringLiteral("trojan"),  QStringLiteral("vmess"),     QStringLiteral("shadowsocks"),
    };
    return engines.contains(engine);
}

bool validId(const QString& id)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(R"([a-z0-9-]{1,64})"));
    return pattern.match(id).hasMatch();
}

bool validLabel(const QString& label)
{
    const qsizetype characters = label.toUcs4().size();
    return characters >= 1 && characters <= maxLabelLength;
}

QList<CatalogEntry> acceptedEntries(const QJsonArray& items)
{
    QList<CatalogEntry> entries;
    for (const QJsonValue& item : items) {
        const QJsonObject element = item.toObject();
        CatalogEntry entry{element.value(QLatin1String("id")).toString(),
                           element.value(QLatin1String("label")).toString(),
                           supportedEngine(element.value(QLatin1String("engine")).toString())};
        if (validId(entry.id) && validLabel(entry.label))
            entries.append(entry);
    }
    return entries;
}

void fillChooser(QComboBox& chooser, const QList<CatalogEntry>& entries)
{
    for (const CatalogEntry& entry : entries) {
        chooser.addItem(entry.supported ? entry.label : entry.label + QStringLiteral(" (update required)"), entry.id);
        if (!entry.supported)
            chooser.setItemData(chooser.count() - 1, 0, itemFlagsRole);
    }
}

// The saved protocol when listed and runnable; else the first one this
// program can run, which becomes the saved choice, so that no later start
// asks for a protocol this program cannot run. With none runnable, the saved
// protocol's row (or item 0) is shown and the saved choice is left alone.
void chooseProtocol(QComboBox& chooser, const QList<CatalogEntry>& entries)
{
    QSettings settings;
    const QString saved = settings.value(protocolKey, defaultProtocol).toString();
    const int listed = chooser.findData(saved, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (listed >= 0 && entries[listed].supported) {
        chooser.setCurrentIndex(listed);
        return;
    }
    for (int row = 0; row < entries.size(); ++row) {
        if (entries[row].supported) {
            chooser.setCurrentIndex(row);
            settings.setValue(protocolKey, entries[row].id);
            return;
        }
    }
    chooser.setCurrentIndex(qMax(0, listed));
}

}  // namespace

void MainWindow::refreshProtocolCatalog()
{
    if (!session.active() || !protocolCombo)
        return;
    const quint64 epoch = sessionEpoch;
    api.request("GET", QStringLiteral("/vpn-protocols"), QJsonObject(), true, [this, epoch](ApiResult result) {
        if (sessionEpoch != epoch || !result.ok() || !protocolCombo)
            return;
        const QJsonArray items = Models::object(result.body).value(QLatin1String("items")).toArray();
        if (items.isEmpty() || items.size() > maxCatalogEntries)
            return;
        const QList<CatalogEntry> entries = acceptedEntries(items);
        // A reply of only refused elements changes nothing, as an empty one.
        if (entries.isEmpty())
            return;
        const QSignalBlocker quiet(protocolCombo);
        protocolCombo->clear();
        fillChooser(*protocolCombo, entries);
        chooseProtocol(*protocolCombo, entries);
    });
}
