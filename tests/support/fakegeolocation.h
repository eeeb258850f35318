#pragma once

#include "fakeservice.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QUrl>

// A stand-in for the outside IP-geolocation service on loopback: "/<address>"
// answers for that address, "/" for the caller. Unknown addresses get
// {"success": false}. Constructing it points the program's lookups at it
// (through the variable that only tests set); the old value comes back when
// it ends.
class FakeGeolocation
{
public:
    FakeGeolocation();
    ~FakeGeolocation();
    FakeGeolocation(const FakeGeolocation&) = delete;
    FakeGeolocation& operator=(const FakeGeolocation&) = delete;

    // A successful answer with the given place and numeric coordinates.
    static QJsonObject place(const QString& code, const QString& country, const QString& city, double latitude,
                             double longitude);

    void answer(const QString& address, const QJsonObject& reply);
    void answerCaller(const QJsonObject& reply);

    QUrl baseUrl() const; // "http://127.0.0.1:<port>/"
    int requestsFor(const QString& address) const; // address "" counts the caller's
    int requestCount() const { return int(service.requests().size()); }

    FakeService service; // for stalls, redirects and one-shot replies

private:
    QHash<QString, QJsonObject> answers;
    QByteArray previous;
    bool hadPrevious;
};
