#pragma once

#include "fakeservice.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The service's "/devices" routes on a FakeService: list pages ("page",
// "limit") under "data", and DELETE by id (404 once a device is gone).
// One-shot failures are queued on the FakeService itself; they come before
// these handlers.
class FakeDevices
{
public:
    explicit FakeDevices(FakeService &service);

    // Stores a device with these members; returns it.
    QJsonObject add(const QJsonObject &device);
    // Stores count devices "dev-1".."dev-<count>" named "Device <n>".
    void addNumbered(int count);
    bool contains(const QString &id) const { return indexOf(id) >= 0; }
    qsizetype size() const { return devices.size(); }

    // The "page" number of every list request that reached the service, in
    // order.
    QList<int> requestedPages() const;

private:
    FakeReply list(const FakeRequest &request) const;
    FakeReply remove(const FakeRequest &request);
    qsizetype indexOf(const QString &id) const;

    FakeService &service;
    QList<QJsonObject> devices;
};
