/*
 * Keeps name and result pairs in arrival order, filled by the callbacks it hands out. Names may
 * repeat, so a callback that ran twice counts as 2.
 */
#pragma once

#include "models.h"

#include <QList>
#include <QString>
#include <QTest>

#include <functional>

// Collects the results that request callbacks receive, by a name the test
// chooses, so tests can check that each callback ran exactly once.
class ResultLog
{
public:
    std::function<void(ApiResult)> callback(const QString &name)
    {
        // Captures this, so the log must outlive every request that can still call back.
        return [this, name](ApiResult result) { entries.append({name, result}); };
    }

    int count(const QString &name) const
    {
        int found = 0;
        for (const auto &entry : entries)
            found += entry.first == name ? 1 : 0;
        return found;
    }

    ApiResult result(const QString &name) const
    {
        for (const auto &entry : entries) {
            if (entry.first == name)
                return entry.second;
        }
        // An unknown name gives a default ApiResult; count() tells it from a received one.
        return ApiResult();
    }

    QStringList names() const
    {
        QStringList list;
        for (const auto &entry : entries)
            list.append(entry.first);
        return list;
    }

    int size() const { return int(entries.size()); }

    bool waitFor(int n, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        // qWait() runs the event loop, which lets queued callbacks arrive between checks.
        while (entries.size() < n && !deadline.hasExpired())
            QTest::qWait(10);
        return entries.size() >= n;
    }

    QList<QPair<QString, ApiResult>> entries;
};
