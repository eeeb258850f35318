// libsecret pulls in GLib, whose headers use the word "signals": include it
// before any Qt header defines that keyword.
#include <libsecret/secret.h>

#include "securestore.h"

#include "keyringcall.h"
#include "secretbytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>

#include <memory>

namespace {

const SecretSchema schema = {
    "org.dwexvpn.credentials",
    SECRET_SCHEMA_NONE,
    {
        {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const QByteArray referencePrefix = QByteArrayLiteral("secret-service:");

constexpr int longestCallTimeoutMs = 120000;

// Tests shorten the limit through DWEX_TEST_KEYRING_LIMIT_MS; it never grows
// past the longest.
int& callTimeoutSetting()
{
    static int milliseconds = [] {
        bool valid = false;
        const int fromTest = qEnvironmentVariableIntValue("DWEX_TEST_KEYRING_LIMIT_MS", &valid);
        return valid && fromTest > 0 ? qMin(fromTest, longestCallTimeoutMs) : longestCallTimeoutMs;
    }();
    return milliseconds;
}

void* flagResult(bool value)
{
    return value ? GINT_TO_POINTER(1) : nullptr;
}

constexpr qint64 maxReferenceFileSize = 128;
constexpr int suffixLength = 6; // ".dpapi"

QString referencePathOf(const QString& name)
{
    return SecureStore::directory() + QLatin1Char('/') + name + QStringLiteral(".dpapi");
}

// The reference held by a reference file, or empty.
QByteArray reference(const QString& referencePath)
{
    QFile file(referencePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray head = file.read(maxReferenceFileSize);
    if (!head.startsWith(referencePrefix))
        return {};
    // Attribute values must be valid UTF-8 for the Secret Service.
    return QString::fromUtf8(head.mid(referencePrefix.size()).trimmed()).toUtf8();
}

QByteArray legacyReference(const QString& referencePath)
{
    const QString fileName = QFileInfo(referencePath).fileName();
    return (SecureStore::directory() + QLatin1Char('/') + fileName.chopped(qMin(suffixLength, fileName.size())))
        .toUtf8();
}

// The call may outlive its caller, so it owns the encoded secret, which is
// wiped when the call is over.
bool storeItem(const QByteArray& key, const QByteArray& data)
{
    auto encoded = std::make_shared<const SecretBytes>(data.toBase64());
    return KeyringCall::run(
        [encoded, key] {
            return flagResult(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Dwex VPN",
                                                         encoded->view().data(), nullptr, nullptr, "key",
                                                         key.constData(), nullptr));
        },
        nullptr, callTimeoutSetting());
}

// libsecret's free zero-fills the password first.
void dropSecret(void* secret)
{
    secret_password_free(static_cast<gchar*>(secret));
}

QByteArray lookupItem(const QByteArray& key)
{
    auto* secret = static_cast<gchar*>(KeyringCall::run(
        [key] { return static_cast<void*>(secret_password_lookup_sync(&schema, nullptr, nullptr, "key",
                                                                       key.constData(), nullptr)); },
        dropSecret, callTimeoutSetting()));
    if (!secret)
        return {};
    const SecretBytes encoded{QByteArray(secret)};
    dropSecret(secret);
    return QByteArray::fromBase64(encoded.borrowed());
}

void clearItem(const QByteArray& key)
{
    KeyringCall::run(
        [key] { return flagResult(secret_password_clear_sync(&schema, nullptr, nullptr, "key", key.constData(),
                                                             nullptr)); },
        nullptr, callTimeoutSetting());
}

bool writeReferenceFile(const QString& referencePath, const QByteArray& key)
{
    QSaveFile file(referencePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray content = referencePrefix + key;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

QString SecureStore::directory()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

bool SecureStore::write(const QString& name, const QByteArray& data)
{
    return encryptedWrite(referencePathOf(name), data, QString(), false, QString());
}

QByteArray SecureStore::read(const QString& name)
{
    return readTunnel(referencePathOf(name));
}

bool SecureStore::remove(const QString& name)
{
    const QString path = referencePathOf(name);
    const QByteArray key = reference(path);
    if (!key.isEmpty())
        clearItem(key);
    if (QFileInfo::exists(path))
        return QFile::remove(path);
    return true;
}

bool SecureStore::encryptedWrite(const QString& referencePath, const QByteArray& data, const QString&, bool,
                                 const QString& requiredPath)
{
    directory();
    if (!requiredPath.isEmpty() && !QFileInfo::exists(requiredPath))
        return false;
    QByteArray key = reference(referencePath);
    if (key.isEmpty())
        key = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
    if (!storeItem(key, data))
        return false;
    return writeReferenceFile(referencePath, key);
}

bool SecureStore::writeTunnel(const QString& referencePath, const QString& text, const QByteArray& data,
                              const QString& requiredPath)
{
    return encryptedWrite(referencePath, data, text, false, requiredPath);
}

QByteArray SecureStore::readTunnel(const QString& referencePath)
{
    directory();
    QByteArray key = reference(referencePath);
    if (key.isEmpty() && QFileInfo::exists(referencePath))
        key = legacyReference(referencePath);
    if (key.isEmpty())
        return {};
    return lookupItem(key);
}

bool SecureStore::migrateLegacyDirectory(const QString& fromDirectory, const QString& toDirectory, QString* error)
{
    if (!QDir().mkpath(toDirectory))
        return false;
    const QStringList files = QDir(fromDirectory).entryList({QStringLiteral("*.dpapi")}, QDir::Files | QDir::NoSymLinks);
    for (const QString& fileName : files) {
        const QString target = toDirectory + QLatin1Char('/') + fileName;
        if (QFileInfo::exists(target))
            continue;
        if (!QFile::copy(fromDirectory + QLatin1Char('/') + fileName, target)) {
            if (error)
                *error = QStringLiteral("Could not migrate credentials.");
            return false;
        }
    }
    return true;
}

int SecureStore::callTimeoutMs()
{
    return callTimeoutSetting();
}

void SecureStore::setCallTimeoutMs(int milliseconds)
{
    callTimeoutSetting() = qBound(1, milliseconds, longestCallTimeoutMs);
}

bool SecureStore::migrateLegacyData(QString*)
{
    return true;
}
