/*
 * Keeps look-up results in a hash in memory and mirrors them to QSettings, one group per address.
 * The first look-up or store fills the hash from the settings and prunes expired groups there.
 * After that, reads come from memory alone, while a store marks its address as unwritten and
 * starts a timer. Timer, application shutdown and destructor all end in the same write, which
 * saves just the marked addresses and does nothing when none are marked.
 */
#include "placecache.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>

namespace {

const QString cacheGroup = QStringLiteral("geoIpCache");
const QString checkedAtKey = QStringLiteral("checkedAt");

QDate todayUtc()
{
    return QDateTime::currentDateTimeUtc().date();
}

} // namespace

PlaceCache::PlaceCache(QObject* parent)
    : QObject(parent)
{
    writeTimer.setSingleShot(true);
    writeTimer.setInterval(writeDelayMs);
    connect(&writeTimer, &QTimer::timeout, this, &PlaceCache::write);
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &PlaceCache::write);
}

PlaceCache::~PlaceCache()
{
    write();
}

// Age is checked again here because an entry that was fresh when loaded can expire while the
// program runs.
std::optional<PlaceCache::Entry> PlaceCache::entry(const QString& address)
{
    load();
    const auto found = entries.constFind(address);
    if (found == entries.cend() || !withinAgeLimit(found->checkedAt, todayUtc()))
        return std::nullopt;
    return *found;
}

void PlaceCache::store(const QString& address, const Entry& entry)
{
    // Loading must come first: a later load would insert the saved entry over this newer one.
    load();
    entries.insert(address, entry);
    unwritten.insert(address);
    // A running timer is not restarted, so steady stores cannot postpone the write: stores at 0
    // and 1500 ms are both written at about 2000 ms.
    if (!writeTimer.isActive())
        writeTimer.start();
}

void PlaceCache::write()
{
    writeTimer.stop();
    if (unwritten.isEmpty())
        return;
    QSettings settings;
    settings.beginGroup(cacheGroup);
    for (const QString& address : std::as_const(unwritten)) {
        // The address is present, since store() inserts it before marking it and nothing removes
        // entries.
        const Entry& entry = entries[address];
        settings.beginGroup(address);
        settings.setValue(checkedAtKey, entry.checkedAt);
        writePlace(settings, entry.place);
        settings.endGroup();
    }
    unwritten.clear();
}

void PlaceCache::load()
{
    if (loaded)
        return;
    loaded = true;
    const QDate today = todayUtc();
    QSettings settings;
    settings.beginGroup(cacheGroup);
    const QStringList addresses = settings.childGroups();
    entries.reserve(addresses.size());
    for (const QString& address : addresses) {
        settings.beginGroup(address);
        const qint64 checkedAt = settings.value(checkedAtKey).toLongLong();
        const bool kept = withinAgeLimit(checkedAt, today);
        if (kept)
            entries.insert(address, {checkedAt, readPlace(settings)});
        // The address's group must be closed before the removal, whose key is relative to the
        // cache group.
        settings.endGroup();
        if (!kept)
            settings.remove(address);
    }
}

bool PlaceCache::withinAgeLimit(qint64 checkedAt, const QDate& today)
{
    // A missing or unreadable time converts to 0 and is rejected. Whole dates are compared: a
    // look-up at any hour on 1 March lasts through 30 March.
    return checkedAt >= 1
        && QDateTime::fromMSecsSinceEpoch(checkedAt, Qt::UTC).date().daysTo(today) <= ageLimitDays;
}

bool PlaceCache::hasCoordinates(const QJsonObject& place)
{
    return place.value(QLatin1String("latitude")).isDouble() && place.value(QLatin1String("longitude")).isDouble();
}

// Coordinates are stored only when they were numbers, so that a place
// without them never comes back as (0, 0).
void PlaceCache::writePlace(QSettings& settings, const QJsonObject& place)
{
    for (const char* key : {"country", "countryCode", "city"})
        settings.setValue(QLatin1String(key), place.value(QLatin1String(key)).toString());
    if (hasCoordinates(place)) {
        settings.setValue(QStringLiteral("latitude"), place.value(QLatin1String("latitude")).toDouble());
        settings.setValue(QStringLiteral("longitude"), place.value(QLatin1String("longitude")).toDouble());
    } else {
        // The group may still hold coordinates from an earlier write for this address.
        settings.remove(QStringLiteral("latitude"));
        settings.remove(QStringLiteral("longitude"));
    }
}

QJsonObject PlaceCache::readPlace(const QSettings& settings)
{
    QJsonObject place;
    for (const char* key : {"country", "countryCode", "city"})
        place.insert(QLatin1String(key), settings.value(QLatin1String(key)).toString());
    bool latitudeRead = false;
    bool longitudeRead = false;
    // The flags tell a missing or non-numeric value from a real 0.
    const double latitude = settings.value(QStringLiteral("latitude")).toDouble(&latitudeRead);
    const double longitude = settings.value(QStringLiteral("longitude")).toDouble(&longitudeRead);
    if (latitudeRead && longitudeRead) {
        place.insert(QStringLiteral("latitude"), latitude);
        place.insert(QStringLiteral("longitude"), longitude);
    }
    return place;
}
