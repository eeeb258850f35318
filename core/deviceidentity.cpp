/*
 * Loads this installation's id and token, or creates them on first use, and builds the device
 * object around them. loginDevice holds a lock file from the first look at the store until it
 * returns, so two processes cannot both create an identity. Stored and new records alike must pass
 * validRecord, and the host details are added afterwards and are not written back.
 */
#include "deviceidentity.h"

#include "secretbytes.h"
#include "securestore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>

namespace {

const QString recordName = QStringLiteral("installation");
constexpr int lockWaitMs = 5000;
constexpr int maxNameLength = 80;
constexpr int maxVersionLength = 40;

const QString lockFailedText =
    QStringLiteral("Could not open this device's credentials. Close other Dwex VPN windows and retry.");
const QString saveFailedText =
    QStringLiteral("Could not securely save this device. Sign-in was not sent; please retry.");
const QString unreadableText = QStringLiteral(
    "Saved device credentials could not be read. Contact support before registering a replacement device.");

QJsonObject fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return {};
}

QJsonObject readRecord()
{
    // SecretBytes holds the raw bytes while they are parsed. Text that is not a JSON object gives
    // an empty object, which validRecord refuses.
    const SecretBytes stored(SecureStore::read(recordName));
    return QJsonDocument::fromJson(stored.borrowed()).object();
}

bool storeRecord(const QJsonObject& record)
{
    const SecretBytes json(QJsonDocument(record).toJson(QJsonDocument::Compact));
    return SecureStore::write(recordName, json.borrowed());
}

bool validRecord(const QJsonObject& record)
{
    // Demands the version digit 4 and a variant digit of 8, 9, a or b, the form QUuid::createUuid
    // produces.
    static const QRegularExpression installationId(QRegularExpression::anchoredPattern(
        R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12})"));
    static const QRegularExpression deviceToken(QRegularExpression::anchoredPattern(R"([A-Za-z0-9_-]{43})"));
    return installationId.match(record.value(QStringLiteral("installationId")).toString()).hasMatch()
        && deviceToken.match(record.value(QStringLiteral("deviceToken")).toString()).hasMatch();
}

} // namespace

QString DeviceIdentity::deviceName(const QString& hostName)
{
    // Trimming comes first so that leading blanks do not use up the length limit. A blank host
    // name becomes "Linux PC".
    const QString name = hostName.trimmed().left(maxNameLength);
    return name.isEmpty() ? QStringLiteral("Linux PC") : name;
}

QJsonObject DeviceIdentity::loginDevice(QString* error)
{
    const QString directory = SecureStore::directory();
    // The destructor releases the lock on each return path.
    QLockFile lock(directory + QStringLiteral("/installation.lock"));
    if (!lock.tryLock(lockWaitMs))
        return fail(error, lockFailedText);

    // Tells a first run from a failed read. When the file exists, an unreadable record leads to an
    // error below and is not overwritten with a new identity.
    const bool created = QFileInfo::exists(directory + QStringLiteral("/installation.dpapi"));
    QJsonObject device = readRecord();
    if (!created) {
        device = QJsonObject{
            {QStringLiteral("installationId"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {QStringLiteral("deviceToken"), newRandomToken()},
        };
        // Saved before it is returned, so a caller does not sign in with an identity that would be
        // lost afterwards.
        if (!storeRecord(device))
            return fail(error, saveFailedText);
    }
    if (!validRecord(device))
        return fail(error, unreadableText);

    device.insert(QStringLiteral("name"), deviceName(QSysInfo::machineHostName()));
    device.insert(QStringLiteral("platform"), QStringLiteral("linux"));
    device.insert(QStringLiteral("kind"), QStringLiteral("computer"));
    const QString version = QCoreApplication::applicationVersion().left(maxVersionLength);
    // Removing the member also drops a version that the stored record may have carried.
    if (version.isEmpty())
        device.remove(QStringLiteral("appVersion"));
    else
        device.insert(QStringLiteral("appVersion"), version);
    return device;
}
