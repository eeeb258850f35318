/*
 * Serves canned location answers from a local service and redirects lookups to it through an
 * environment variable for as long as the object lives. Answers are kept by address, with the
 * empty address standing for the caller.
 */
#include "fakegeolocation.h"

#include <QUrl>

namespace {

const char* overrideVariable = "DWEX_TEST_GEOLOCATION_URL";

} // namespace

// Both members read the variable before the body overwrites it. Objects that overlap must end in
// reverse order, or an outdated value is put back.
FakeGeolocation::FakeGeolocation()
    : previous(qgetenv(overrideVariable))
    , hadPrevious(qEnvironmentVariableIsSet(overrideVariable))
{
    service.handle("GET", QStringLiteral("/*"), [this](const FakeRequest& request) {
        const QString address = QUrl::fromPercentEncoding(request.path().mid(1).toUtf8());
        // The path "/" leaves an empty address, the key that answerCaller stores under.
        return FakeReply::json(200, answers.value(address, QJsonObject{{QStringLiteral("success"), false}}));
    });
    qputenv(overrideVariable, baseUrl().toString().toUtf8());
}

FakeGeolocation::~FakeGeolocation()
{
    // qgetenv returns the same empty array for an unset and an empty variable, so the flag decides
    // between restoring and removing it.
    if (hadPrevious)
        qputenv(overrideVariable, previous);
    else
        qunsetenv(overrideVariable);
}

QJsonObject FakeGeolocation::place(const QString& code, const QString& country, const QString& city,
                                   double latitude, double longitude)
{
    return {{QStringLiteral("success"), true},     {QStringLiteral("country"), country},
            {QStringLiteral("country_code"), code}, {QStringLiteral("city"), city},
            {QStringLiteral("latitude"), latitude}, {QStringLiteral("longitude"), longitude}};
}

void FakeGeolocation::answer(const QString& address, const QJsonObject& reply)
{
    answers.insert(address, reply);
}

void FakeGeolocation::answerCaller(const QJsonObject& reply)
{
    answers.insert(QString(), reply);
}

QUrl FakeGeolocation::baseUrl() const
{
    return QUrl(service.url().toString() + QLatin1Char('/'));
}

int FakeGeolocation::requestsFor(const QString& address) const
{
    return service.count("GET", QLatin1Char('/') + address);
}
