// libsecret pulls in GLib, whose headers use the word "signals": include it
// before any Qt header defines that keyword.
#include <libsecret/secret.h>

#include "securestore.h"

#include "backgroundkeyringuse.h"
#include "keyringcall.h"
#include "secretbytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <atomic>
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

// Set when a call that may show an unlock prompt ended without success: the
// user dismissed the prompt, or none could show. Cleared by a success.
std::atomic<bool> unlockRefused{false};

// Whether the default collection is open; asking shows no prompt.
bool defaultCollectionUnlocked()
{
    return KeyringCall::run(
        [] {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            if (!bus)
                return flagResult(false);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            g_object_unref(bus);
            if (!reply)
                return flagResult(false);
            GVariant* locked = nullptr;
            g_variant_get(reply, "(v)", &locked);
            const bool open = g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(locked);
            g_variant_unref(locked);
            g_variant_unref(reply);
            return flagResult(open);
        },
        nullptr, callTimeoutSetting());
}

// Background work does not ask again once the user dismissed an unlock
// prompt, as long as the keyring stays locked.
bool mayAskToUnlock()
{
    if (!BackgroundKeyringUse::active() || !unlockRefused)
        return true;
    if (!defaultCollectionUnlocked())
        return false;
    unlockRefused = false;
    return true;
}

// No item is left behind for key, also a locked one; asking shows no prompt.
bool noItemLeft(const QByteArray& key)
{
    GError* error = nullptr;
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "key", key.constData(),
                                               nullptr);
    if (error) {
        g_error_free(error);
        return false;
    }
    const bool none = items == nullptr;
    g_list_free_full(items, g_object_unref);
    return none;
}

// libsecret reports a locked item it could not delete as "nothing found".
bool clearItemNow(const QByteArray& key)
{
    GError* error = nullptr;
    const bool cleared = secret_password_clear_sync(&schema, nullptr, &error, "key", key.constData(), nullptr);
    if (error) {
        g_error_free(error);
        return false;
    }
    return cleared || noItemLeft(key);
}

bool clearItem(const QByteArray& key)
{
    return KeyringCall::run([key] { return flagResult(clearItemNow(key)); }, nullptr, callTimeoutSetting());
}

// Items whose reference is gone but which could not be cleared then (the
// keyring was locked, or a prompt still waited); GUI thread only.
QSet<QByteArray>& itemsToClear()
{
    static QSet<QByteArray> keys;
    return keys;
}

void clearLeftItems()
{
    for (auto it = itemsToClear().begin(); it != itemsToClear().end();)
        it = clearItem(*it) ? itemsToClear().erase(it) : std::next(it);
}

// Clears the item now, or at the next call that succeeds.
void forgetItem(const QByteArray& key)
{
    if (clearItem(key))
        clearLeftItems();
    else
        itemsToClear().insert(key);
}

// A store or lookup, which may show an unlock prompt. While an earlier one
// still waits on its prompt, or when background work may not ask, it fails at
// once. A call that ends after its limit tells by its result how the prompt
// was answered.
void* runAsking(KeyringCall::Work work, KeyringCall::Late late)
{
    if (KeyringCall::abandonedCallWaits() || !mayAskToUnlock())
        return nullptr;
    KeyringCall::Late noteAnswer = [late = std::move(late)](void* result) {
        unlockRefused = !result;
        late(result);
    };
    void* result = KeyringCall::run(std::move(work), std::move(noteAnswer), callTimeoutSetting());
    if (result) {
        unlockRefused = false;
        clearLeftItems();
    } else if (!KeyringCall::abandonedCallWaits()) {
        unlockRefused = true;
    }
    return result;
}

// The call may outlive its caller, so it owns the encoded secret, which is
// wiped when the call is over. A store that lands after its limit is undone
// unless a reference file names the item by then.
bool storeItem(const QString& referencePath, const QByteArray& key, const QByteArray& data)
{
    auto encoded = std::make_shared<const SecretBytes>(data.toBase64());
    return runAsking(
        [encoded, key] {
            return flagResult(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Dwex VPN",
                                                         encoded->view().data(), nullptr, nullptr, "key",
                                                         key.constData(), nullptr));
        },
        [referencePath, key](void* stored) {
            if (stored && reference(referencePath) != key)
                clearItemNow(key);
        });
}

// libsecret's free zero-fills the password first; it takes null too.
void dropSecret(void* secret)
{
    secret_password_free(static_cast<gchar*>(secret));
}

QByteArray lookupItem(const QByteArray& key)
{
    auto* secret = static_cast<gchar*>(runAsking(
        [key] { return static_cast<void*>(secret_password_lookup_sync(&schema, nullptr, nullptr, "key",
                                                                       key.constData(), nullptr)); },
        dropSecret));
    if (!secret)
        return {};
    const SecretBytes encoded{QByteArray(secret)};
    dropSecret(secret);
    return QByteArray::fromBase64(encoded.borrowed());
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
        forgetItem(key);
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
    const bool newItem = key.isEmpty();
    if (newItem)
        key = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
    if (!storeItem(referencePath, key, data))
        return false;
    if (writeReferenceFile(referencePath, key))
        return true;
    // No reference names the new item.
    if (newItem)
        forgetItem(key);
    return false;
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
