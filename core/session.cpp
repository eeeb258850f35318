/*
 * Takes a token reply through checking, storing and installing, then keeps the session renewed.
 * Both restore() and the client's acceptTokens callback go through accept(), which writes the
 * stored record before it touches the client. Holding tokens does not yet count as signed in: the
 * "/me" answer, handled in bindProfile(), sets confirmed and emits changed(true). clear() undoes
 * all of this in one place, for expire() and for the failed checks in restore() and bindProfile().
 */
#include "session.h"

#include "apiclient.h"
#include "backgroundkeyringuse.h"
#include "models.h"
#include "secretbytes.h"
#include "securestore.h"

#include <QJsonDocument>
#include <QPointer>

namespace {

const QString recordName = QStringLiteral("session");

QString stringMember(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

Session::Session(ApiClient& api, QObject* parent)
    : QObject(parent)
    , api(api)
{
    // A refresh is not the user's doing: it does not ask again for a keyring
    // the user chose to leave locked.
    api.acceptTokens = [this](const QJsonObject& reply) {
        // Lives until accept() has returned, so the write to the store is covered.
        const BackgroundKeyringUse background;
        return accept(reply);
    };
    // Direct, so expire() has dropped the tokens before the client's code goes on after its
    // signal.
    connect(&api, &ApiClient::sessionExpired, this, &Session::expire, Qt::DirectConnection);
    renewTimer.setObjectName(QStringLiteral("renewTimer"));
    renewTimer.setInterval(renewIntervalMs);
    connect(&renewTimer, &QTimer::timeout, &api, &ApiClient::renew);
}

Session::~Session()
{
    // The client may outlive this session; it must not call into it then.
    api.acceptTokens = nullptr;
}

// Nothing is installed until the record is stored: a false return leaves deviceId, the client's
// tokens and the timer as they were.
bool Session::accept(const QJsonObject& reply)
{
    const QJsonObject payload = Models::object(reply);
    const QString access = stringMember(payload, "accessToken");
    const QString refresh = stringMember(payload, "refreshToken");
    if (access.isEmpty() || refresh.isEmpty()) {
        emit error(QStringLiteral("The response is missing session tokens."));
        return false;
    }
    const QJsonValue givenDevice = payload.value(QLatin1String("deviceId"));
    // A reply without a deviceId keeps the known one. An empty text counts as given and ends in
    // the error below.
    const QString newDevice = givenDevice.isString() ? givenDevice.toString() : deviceId;
    if (newDevice.isEmpty()) {
        emit error(QStringLiteral("Please sign in again to register this device with the updated service."));
        return false;
    }

    const SecretBytes record(QJsonDocument(QJsonObject{
                                              {QStringLiteral("accessToken"), access},
                                              {QStringLiteral("refreshToken"), refresh},
                                              {QStringLiteral("deviceId"), newDevice},
                                          })
                                 .toJson(QJsonDocument::Compact));
    const bool stored = SecureStore::write(recordName, record.borrowed());
    if (!stored) {
        // Keeps the next restore() from picking up an earlier record.
        SecureStore::remove(recordName);
        emit error(QStringLiteral("Could not securely save your session. Please sign in again."));
        return false;
    }
    deviceId = newDevice;
    api.setTokens(access, refresh);
    // Starting a running timer restarts it, so the interval counts from the latest accepted
    // tokens.
    renewTimer.start();
    return true;
}

void Session::restore()
{
    SecretBytes data(SecureStore::read(recordName));
    if (data.isEmpty())
        return;
    const QJsonObject record = QJsonDocument::fromJson(data.borrowed()).object();
    data.clear();
    // A record that does not parse gives an empty object and ends here too.
    if (stringMember(record, "deviceId").isEmpty()) {
        clear();
        emit error(QStringLiteral("Dwex VPN was updated. Please sign in again to register this device."));
        return;
    }
    if (accept(record))
        checkProfile();
}

void Session::checkProfile()
{
    // The answer may come after this session is gone; the pointer is null then.
    QPointer<Session> self(this);
    api.request("GET", QStringLiteral("/me"), {}, true, [self](ApiResult result) {
        if (!self || result.cancelled)
            return;
        if (result.ok())
            self->bindProfile(result.body);
        else
            emit self->error(Models::apiError(result.status, result.body, false));
    });
}

void Session::bindProfile(const QJsonObject& body)
{
    QJsonObject user = Models::object(body);
    // The user may stand under "user" or be the reply's object itself.
    if (user.value(QLatin1String("user")).isObject())
        user = Models::object(user.value(QLatin1String("user")).toObject());

    const QString userId = Models::id(user.value(QLatin1String("id")));
    if (userId.isEmpty()) {
        clear();
        emit error(QStringLiteral("The account response is missing a user ID. Local profiles were not loaded."));
        return;
    }
    const QString current = Models::id(user.value(QLatin1String("currentDeviceId")));
    // With deviceId "a", a current device "b" ends the session; with no deviceId known yet, "b" is
    // taken over.
    if (current.isEmpty() || (!deviceId.isEmpty() && deviceId != current)) {
        clear();
        emit error(QStringLiteral("The session is not bound to this device. Please sign in again."));
        return;
    }
    accountId = userId;
    deviceId = current;
    confirmed = true;
    emit changed(true);
    emit profile(user);
}

// The members are reset and the tokens dropped before changed(false) goes out, so a slot that asks
// active() or account() sees the signed-out state.
void Session::clear()
{
    confirmed = false;
    accountId.clear();
    deviceId.clear();
    renewTimer.stop();
    api.clearTokens();
    api.cancelAll();
    SecureStore::remove(recordName);
    emit changed(false);
}

void Session::expire()
{
    clear();
    emit error(QStringLiteral("Your session is no longer valid. Please sign in again."));
}

bool Session::active() const
{
    return confirmed;
}

QString Session::account() const
{
    return accountId;
}

QString Session::device() const
{
    return deviceId;
}
