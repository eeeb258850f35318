#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <optional>

class QDate;
class QSettings;

// The geolocation answers per address, kept in the settings under
// "geoIpCache/<address>". Every write rewrites the whole settings file under
// its lock, so the entries are read once and written in batches: a few
// seconds after the first change, and when the program ends. Entries past
// the age limit are dropped when the cache is read, so the file holds the
// places of the last weeks' catalogues, not of every catalogue ever seen.
class PlaceCache : public QObject
{
    Q_OBJECT
public:
    struct Entry
    {
        qint64 checkedAt = 0; // milliseconds since the epoch, UTC
        QJsonObject place;    // "country", "countryCode", "city", and the coordinates when they were numbers
    };

    static constexpr int writeDelayMs = 2000;
    // An entry is used for this many calendar days (UTC) after its look-up.
    static constexpr qint64 ageLimitDays = 29;

    explicit PlaceCache(QObject* parent = nullptr);
    ~PlaceCache() override;

    // The address's entry while it is within the age limit.
    std::optional<Entry> entry(const QString& address);
    void store(const QString& address, const Entry& entry);
    void write();
    bool writePending() const { return !unwritten.isEmpty(); }

    // One place in a settings group, shared with the user's own place.
    static void writePlace(QSettings& settings, const QJsonObject& place);
    static QJsonObject readPlace(const QSettings& settings);
    static bool hasCoordinates(const QJsonObject& place);

private:
    static bool withinAgeLimit(qint64 checkedAt, const QDate& today);
    void load();

    QHash<QString, Entry> entries;
    QSet<QString> unwritten;
    QTimer writeTimer;
    bool loaded = false;
};
