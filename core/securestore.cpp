// libsecret pulls in GLib, whose headers use the word "signals": include it
// before any Qt header defines that keyword.
#include <libsecret/secret.h>

#include "securestore.h"

#include "secretbytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

int& callTimeoutSetting()
{
    static int milliseconds = 120000;
    return milliseconds;
}

// Cancels one Secret Service call that has not ended in time. libsecret's
// synchronous calls wait without limit for a prompt to complete and up to
// 25 s for each D-Bus reply, so a service that stops answering (or a prompt
// nobody can see) would block the caller for good; cancelled, the call
// fails like any other store failure.
class CallDeadline
{
public:
    CallDeadline()
        : token(g_cancellable_new())
        , watchdog([this] { watch(); })
    {
    }
    ~CallDeadline()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        wake.notify_one();
        watchdog.join();
        g_object_unref(token);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return token; }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!wake.wait_for(lock, std::chrono::milliseconds(callTimeoutSetting()), [this] { return ended; }))
            g_cancellable_cancel(token);
    }

    GCancellable* token;
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    std::thread watchdog;
};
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

bool storeItem(const QByteArray& key, const QByteArray& data)
{
    const SecretBytes encoded(data.toBase64());
    const CallDeadline deadline;
    return secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Dwex VPN", encoded.view().data(),
                                      deadline.cancellable(), nullptr, "key", key.constData(), nullptr);
}

QByteArray lookupItem(const QByteArray& key)
{
    const CallDeadline deadline;
    gchar* secret =
        secret_password_lookup_sync(&schema, deadline.cancellable(), nullptr, "key", key.constData(), nullptr);
    if (!secret)
        return {};
    const SecretBytes encoded{QByteArray(secret)};
    secret_password_free(secret);
    return QByteArray::fromBase64(encoded.borrowed());
}

void clearItem(const QByteArray& key)
{
    const CallDeadline deadline;
    secret_password_clear_sync(&schema, deadline.cancellable(), nullptr, "key", key.constData(), nullptr);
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
    callTimeoutSetting() = milliseconds;
}

bool SecureStore::migrateLegacyData(QString*)
{
    return true;
}
