/*
 * Plays the profile routes of the service from a list in memory: paged listing, creation, fetching
 * and deletion. Tests seed and alter the same list that the handlers use. Creation remembers its
 * result by request key, so a repeated request gets the first result again, and replies can be
 * dropped after the work is done to provoke such a repeat. Single profiles go out in a selectable
 * envelope, while lists keep one fixed form.
 */
#include "fakeprofiles.h"

#include "connectionfixtures.h"

#include <QJsonArray>
#include <QUrl>
#include <QUrlQuery>

namespace {

const QString Collection = QStringLiteral("/vpn-profiles");
constexpr int DefaultLimit = 20;

} // namespace

FakeProfiles::FakeProfiles(FakeService &service, QString deviceId)
    : deviceId(std::move(deviceId))
    , service(service)
{
    // The handlers capture this, so the object must outlive any request to these routes.
    service.handle("GET", Collection, [this](const FakeRequest &request) { return list(request); });
    service.handle("POST", Collection, [this](const FakeRequest &request) { return create(request); });
    service.handle("GET", Collection + QStringLiteral("/*"),
                   [this](const FakeRequest &request) { return fetch(request); });
    service.handle("DELETE", Collection + QStringLiteral("/*"),
                   [this](const FakeRequest &request) { return remove(request); });
}

QString FakeProfiles::linkFor(const QString &serverId)
{
    // For "srv-1" the host becomes srv-1.example.com and the port stays, which makes the link
    // agree with endpointFor. The copy is needed because replace edits in place.
    QString link = ConnectionFixtures::xhttpLink;
    return link.replace(QStringLiteral("@vpn.example.com:"), QStringLiteral("@%1.example.com:").arg(serverId));
}

QString FakeProfiles::endpointFor(const QString &serverId)
{
    return serverId + QStringLiteral(".example.com:443");
}

QString FakeProfiles::nextId()
{
    // Advances on each call, even if add() then overrides the id, and removing a profile doesn't
    // free its number.
    return QStringLiteral("prof-%1").arg(++lastId);
}

QJsonObject FakeProfiles::add(const QJsonObject &members, const QStringList &without)
{
    // The fallback covers a missing serverId and one that is not a string. With the number 7, the
    // link names srv-1 while the profile itself keeps 7.
    const QString server = members.value(QStringLiteral("serverId")).toString(QStringLiteral("srv-1"));
    QJsonObject profile{
        {QStringLiteral("id"), nextId()},
        {QStringLiteral("accountDeviceId"), deviceId},
        {QStringLiteral("serverId"), server},
        {QStringLiteral("name"), QStringLiteral("fixture")},
        {QStringLiteral("active"), true},
        {QStringLiteral("revoked"), false},
        {QStringLiteral("migrationRequired"), false},
        {QStringLiteral("syncStatus"), QStringLiteral("synced")},
        {QStringLiteral("connection"), QJsonObject{{QStringLiteral("uri"), linkFor(server)}}},
        {QStringLiteral("connections"),
         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("vless-reality")},
                                {QStringLiteral("uri"), ConnectionFixtures::realityLink}}}},
    };
    // The caller's members go in after the defaults and replace them whole: a given "connection"
    // is not merged with the default one. Removal comes last, so a name in both arguments ends up
    // absent.
    for (auto member = members.begin(); member != members.end(); ++member)
        profile.insert(member.key(), member.value());
    for (const QString &member : without)
        profile.remove(member);
    profiles.append(profile);
    return profile;
}

void FakeProfiles::update(const QString &id, const QJsonObject &members)
{
    const qsizetype index = indexOf(id);
    // An unknown id is ignored without a sign. Changing serverId here leaves the link in
    // "connection" as it was.
    if (index < 0)
        return;
    for (auto member = members.begin(); member != members.end(); ++member)
        profiles[index].insert(member.key(), member.value());
}

bool FakeProfiles::contains(const QString &id) const
{
    return indexOf(id) >= 0;
}

QJsonObject FakeProfiles::profile(const QString &id) const
{
    const qsizetype index = indexOf(id);
    return index < 0 ? QJsonObject() : profiles[index];
}

qsizetype FakeProfiles::indexOf(const QString &id) const
{
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        const QJsonValue value = profiles[i].value(QStringLiteral("id"));
        // Ids may be JSON numbers as well as strings, so 42 is found by the text "42" taken from a
        // path. The first match wins if ids repeat.
        const QString text = value.isDouble() ? QString::number(value.toInteger()) : value.toString();
        if (text == id)
            return i;
    }
    return -1;
}

QString FakeProfiles::idOf(const FakeRequest &request)
{
    // Cuts before decoding, so escaped characters in the id can't shift the cut:
    // "/vpn-profiles/prof-1" gives "prof-1".
    const QString encoded = request.path().mid(Collection.size() + 1);
    return QUrl::fromPercentEncoding(encoded.toUtf8());
}

FakeReply FakeProfiles::single(int status, const QJsonObject &profile) const
{
    switch (wrap_) {
    case Wrap::Bare:
        return FakeReply::json(status, profile);
    case Wrap::Profile:
        return FakeReply::json(status, QJsonObject{{QStringLiteral("data"),
                                                    QJsonObject{{QStringLiteral("profile"), profile}}}});
    case Wrap::Device: {
        QJsonObject device = profile;
        // take removes the member as it returns it, so the connection appears beside the device
        // and not inside it. The "connections" array stays in the device.
        const QJsonValue connection = device.take(QStringLiteral("connection"));
        return FakeReply::json(status, QJsonObject{{QStringLiteral("data"),
                                                    QJsonObject{{QStringLiteral("device"), device},
                                                                {QStringLiteral("connection"), connection}}}});
    }
    // Shares the return after the switch, which puts the profile directly under "data".
    case Wrap::Data:
        break;
    }
    return FakeReply::json(status, QJsonObject{{QStringLiteral("data"), profile}});
}

FakeReply FakeProfiles::list(const FakeRequest &request) const
{
    const QUrlQuery query(request.query());
    const int page = qMax(1, query.queryItemValue(QStringLiteral("page")).toInt());
    const int limit = query.hasQueryItem(QStringLiteral("limit"))
                          ? query.queryItemValue(QStringLiteral("limit")).toInt()
                          : DefaultLimit;
    QJsonArray items;
    // With seven profiles and a limit of 3, page 2 covers indexes 3 to 5, while "total" still says
    // 7. A page past the end is empty, not an error.
    for (qsizetype i = qsizetype(page - 1) * limit; i < profiles.size() && items.size() < limit; ++i)
        items.append(profiles[i]);
    return FakeReply::json(200, QJsonObject{{QStringLiteral("data"), items},
                                            {QStringLiteral("page"), page},
                                            {QStringLiteral("total"), int(profiles.size())}});
}

FakeReply FakeProfiles::create(const FakeRequest &request)
{
    const QJsonObject body = request.json();
    const QString key = body.value(QStringLiteral("requestKey")).toString();
    const QString name = body.value(QStringLiteral("name")).toString();
    // A member that is missing or not a string also reads as empty and is refused. Nothing is
    // stored, and no lost reply is used up.
    if (key.isEmpty() || name.isEmpty())
        return FakeReply::error(422, QStringLiteral("VALIDATION_FAILED"));
    // Status 200 instead of 201 tells a repeat from a new profile. The answer is the profile as
    // first created, even if the name now differs or the profile has since been updated or
    // removed.
    if (byRequestKey.contains(key))
        return answerCreate(200, byRequestKey.value(key));

    // The srv-auto default differs from the srv-1 of add(), so a test can tell that the request
    // named no server.
    QJsonObject members{{QStringLiteral("name"), name}};
    if (body.contains(QStringLiteral("serverId")))
        members.insert(QStringLiteral("serverId"), body.value(QStringLiteral("serverId")));
    else
        members.insert(QStringLiteral("serverId"), QStringLiteral("srv-auto"));
    QJsonObject profile = add(members);
    // The hook edits a copy, which is then written over the last entry, the one add() just
    // appended. The hook must therefore not add or remove profiles itself.
    if (createdShape) {
        createdShape(profile);
        profiles.last() = profile;
    }
    // Stored after the hook, so a repeat sees the same shape, and before the reply, so the key is
    // known even when the reply is dropped.
    byRequestKey.insert(key, profile);
    return answerCreate(201, profile);
}

FakeReply FakeProfiles::answerCreate(int status, const QJsonObject &profile)
{
    // Counts repeats too: with 2, the first create and its first retry both lose their replies,
    // and the third attempt gets 200 with the one stored profile.
    if (lostCreateReplies > 0) {
        --lostCreateReplies;
        return FakeReply::drop();
    }
    return single(status, profile);
}

FakeReply FakeProfiles::fetch(const FakeRequest &request) const
{
    const qsizetype index = indexOf(idOf(request));
    if (index < 0)
        return FakeReply::error(404, QStringLiteral("NOT_FOUND"));
    return single(200, profiles[index]);
}

FakeReply FakeProfiles::remove(const FakeRequest &request)
{
    const qsizetype index = indexOf(idOf(request));
    if (index < 0)
        return FakeReply::error(404, QStringLiteral("NOT_FOUND"));
    // The entry in byRequestKey stays, so repeating the create request still answers but does not
    // bring the profile back.
    profiles.removeAt(index);
    return FakeReply::empty(204);
}

QStringList FakeProfiles::requestKeys() const
{
    QStringList keys;
    // Taken from the request log and not from the stored keys, so repeats appear again and a
    // request without a key adds an empty string.
    for (const FakeRequest &request : service.requests("POST", Collection))
        keys << request.json().value(QStringLiteral("requestKey")).toString();
    return keys;
}
