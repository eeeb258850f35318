#pragma once

#include "fakeservice.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The service's "/vpn-profiles" routes on a FakeService: list pages of 20,
// creation that is idempotent per request key, GET and DELETE by id (404 once
// a profile is gone). One-shot failures (400, 500, a dropped or stalled
// connection) are queued on the FakeService itself; they come before these
// handlers.
class FakeProfiles
{
public:
    // How a single profile comes back: under "data", bare, under
    // "data"."profile", or as "data"."device" with the connection beside it.
    enum class Wrap { Data, Bare, Profile, Device };

    FakeProfiles(FakeService &service, QString deviceId);

    // Stores a profile: the given members over those of a usable profile of
    // this device for server "srv-1" with the next free id, less the members
    // named in without. Returns it.
    QJsonObject add(const QJsonObject &members = {}, const QStringList &without = {});
    void update(const QString &id, const QJsonObject &members);
    void removeAll() { profiles.clear(); }
    bool contains(const QString &id) const;
    QJsonObject profile(const QString &id) const;
    QList<QJsonObject> all() const { return profiles; }

    void setWrap(Wrap how) { wrap_ = how; }
    // Changes every profile that a creation makes before it is stored.
    void shapeCreated(std::function<void(QJsonObject &)> shape) { createdShape = std::move(shape); }
    // The next count creation requests are carried out, then their
    // connections closed without an answer, as when a reply is lost on its
    // way. (Qt's network layer sends a request once more by itself when the
    // connection closes before any answer.)
    void loseCreateReplies(int count) { lostCreateReplies = count; }

    // The request key of every creation request that reached the service,
    // answered by these handlers or not, in order.
    QStringList requestKeys() const;

    // A valid VLESS XHTTP share link whose host names the server, and its
    // endpoint.
    static QString linkFor(const QString &serverId);
    static QString endpointFor(const QString &serverId);

private:
    FakeReply list(const FakeRequest &request) const;
    FakeReply create(const FakeRequest &request);
    FakeReply answerCreate(int status, const QJsonObject &profile);
    FakeReply fetch(const FakeRequest &request) const;
    FakeReply remove(const FakeRequest &request);
    FakeReply single(int status, const QJsonObject &profile) const;
    qsizetype indexOf(const QString &id) const;
    static QString idOf(const FakeRequest &request);
    QString nextId();

    QString deviceId;
    QList<QJsonObject> profiles;
    QHash<QString, QJsonObject> byRequestKey;
    FakeService &service;
    std::function<void(QJsonObject &)> createdShape;
    Wrap wrap_ = Wrap::Data;
    int lostCreateReplies = 0;
    int lastId = 0;
};
