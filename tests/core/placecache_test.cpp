/*
 * Checks that the place cache drops stale entries from memory and from the settings file. Each row
 * plants entries through QSettings, lets a PlaceCache read them, then looks at the result through
 * the cache, through QSettings and in the raw file text. The settings live in a temporary folder
 * and are emptied before each row, so rows do not affect one another.
 */
#include "placecache.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString group = QStringLiteral("geoIpCache");

// An invalid checkedAt leaves that key out, which gives an entry with a place but no time.
void writeEntry(const QString& address, const QVariant& checkedAt)
{
    QSettings settings;
    settings.beginGroup(group + QLatin1Char('/') + address);
    if (checkedAt.isValid())
        settings.setValue(QStringLiteral("checkedAt"), checkedAt);
    settings.setValue(QStringLiteral("country"), QStringLiteral("Germany"));
    settings.setValue(QStringLiteral("countryCode"), QStringLiteral("DE"));
    settings.setValue(QStringLiteral("city"), QStringLiteral("Berlin"));
}

qint64 daysAgo(int days)
{
    return QDateTime::currentDateTimeUtc().addDays(-days).toMSecsSinceEpoch();
}

// Reads the file past QSettings, whose in-memory state could differ from what is on disk. A file
// that cannot be opened gives empty text.
QByteArray settingsFileText()
{
    QFile file(QSettings().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class PlaceCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("placecache"));
        QVERIFY(folder.isValid());
        // Must run before the first QSettings object is made, since a path change does not reach
        // objects that already exist.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    }

    void init() { QSettings().clear(); }

    void oldEntriesAreDroppedWhenTheCacheIsRead_data()
    {
        QTest::addColumn<QVariant>("checkedAt");
        QTest::addColumn<bool>("kept");
        QTest::newRow("today") << QVariant(daysAgo(0)) << true;
        QTest::newRow("29 days") << QVariant(daysAgo(29)) << true;
        // The time is taken when the rows are built, so at reading this entry is just over 30 days
        // old.
        QTest::newRow("30 days") << QVariant(daysAgo(30)) << false;
        QTest::newRow("two years") << QVariant(daysAgo(730)) << false;
        QTest::newRow("checked at 0") << QVariant(qint64(0)) << false;
        QTest::newRow("not a time") << QVariant(QStringLiteral("soon")) << false;
        QTest::newRow("no time") << QVariant() << false;
    }

    // Another address, written today, is read alongside and always stays.
    void oldEntriesAreDroppedWhenTheCacheIsRead()
    {
        QFETCH(QVariant, checkedAt);
        QFETCH(bool, kept);
        writeEntry(QStringLiteral("5.1.1.1"), checkedAt);
        writeEntry(QStringLiteral("5.2.2.2"), daysAgo(1));
        // Without this check, a dropped row could pass merely because the entry never reached the
        // file.
        QVERIFY(settingsFileText().contains("5.1.1.1"));

        PlaceCache cache;
        QVERIFY(cache.entry(QStringLiteral("5.2.2.2")));
        QCOMPARE(cache.entry(QStringLiteral("5.1.1.1")).has_value(), kept);
        // The removal must already be done here, not queued for a later write.
        QCOMPARE(cache.writePending(), false);
        QSettings settings;
        settings.beginGroup(group);
        QCOMPARE(settings.childGroups().contains(QStringLiteral("5.1.1.1")), kept);
        QVERIFY(settings.childGroups().contains(QStringLiteral("5.2.2.2")));
        QCOMPARE(settingsFileText().contains("5.1.1.1"), kept);
        QVERIFY(settingsFileText().contains("5.2.2.2"));
    }

private:
    QTemporaryDir folder;
};

QTEST_GUILESS_MAIN(PlaceCacheTest)
#include "placecache_test.moc"
