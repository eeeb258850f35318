/*
 * Answers paged listing and deletion of devices from a list in memory, through handlers registered
 * on the service at construction. Tests fill the list directly, and both handlers work on it, so a
 * deletion shows in the next page fetched. The pages asked for are read back from the service's
 * own request log.
 */
#include "fakedevices.h"

#include <QJsonArray>
#include <QUrl>
#include <QUrlQuery>

namespace {

const QString Collection = QStringLiteral("/devices");
constexpr int DefaultLimit = 20;

int pageOf(const FakeRequest &request)
{
    // A missing or non-numeric page reads as 0 and is raised to 1, so the offset in list() is
    // never negative for a positive limit.
    return qMax(1, QUrlQuery(request.query()).queryItemValue(QStringLiteral("page")).toInt());
}

} // namespace

FakeDevices::FakeDevices(FakeService &service)
    : service(service)
{
    // The handlers capture this, so the object must still exist whenever the service handles a
    // matching request.
    service.handle("GET", Collection, [this](const FakeRequest &request) { return list(request); });
    service.handle("DELETE", Collection + QStringLiteral("/*"),
                   [this](const FakeRequest &request) { return remove(request); });
}

QJsonObject FakeDevices::add(const QJsonObject &device)
{
    devices.append(device);
    return device;
}

void FakeDevices::addNumbered(int count)
{
    for (int n = 1; n <= count; ++n)
        add({{QStringLiteral("id"), QStringLiteral("dev-%1").arg(n)},
             {QStringLiteral("name"), QStringLiteral("Device %1").arg(n)},
             {QStringLiteral("platform"), QStringLiteral("Linux")}});
}

QList<int> FakeDevices::requestedPages() const
{
    QList<int> pages;
    for (const FakeRequest &request : service.requests("GET", Collection))
        pages << pageOf(request);
    return pages;
}

FakeReply FakeDevices::list(const FakeRequest &request) const
{
    const QUrlQuery query(request.query());
    const int page = pageOf(request);
    const int limit = query.hasQueryItem(QStringLiteral("limit"))
                          ? query.queryItemValue(QStringLiteral("limit")).toInt()
                          : DefaultLimit;
    QJsonArray items;
    // With 45 devices and a limit of 20, page 3 starts at index 40 and holds five items. A page
    // past the end gives an empty array with status 200.
    for (qsizetype i = qsizetype(page - 1) * limit; i < devices.size() && items.size() < limit; ++i)
        items.append(devices[i]);
    return FakeReply::json(200, QJsonObject{{QStringLiteral("data"), items}});
}

FakeReply FakeDevices::remove(const FakeRequest &request)
{
    // Skips "/devices" and the slash after it, nine characters, then decodes the id.
    const QString id = QUrl::fromPercentEncoding(request.path().mid(Collection.size() + 1).toUtf8());
    const qsizetype index = indexOf(id);
    if (index < 0)
        return FakeReply::error(404, QStringLiteral("NOT_FOUND"));
    devices.removeAt(index);
    return FakeReply::empty(204);
}

qsizetype FakeDevices::indexOf(const QString &id) const
{
    for (qsizetype i = 0; i < devices.size(); ++i)
        if (devices[i].value(QStringLiteral("id")).toString() == id)
            return i;
    return -1;
}
