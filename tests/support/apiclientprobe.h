#pragma once

#include "apiclient.h"

#include <QStringList>

// Lets tests look at the client's back-off and skip its waits, so the whole
// 1, 2, 4, 8, 16, 30 s ladder can be checked without sleeping through it.
class ApiClientProbe
{
public:
    static bool retryPending(const ApiClient &client) { return client.retryTimer.isActive(); }
    static int retryInterval(const ApiClient &client) { return client.retryTimer.interval(); }
    static int nextRetryDelay(const ApiClient &client) { return client.retryDelay; }
    static bool refreshing(const ApiClient &client) { return client.refreshing; }
    static int parked(const ApiClient &client) { return int(client.waiting.size()); }
    static int open(const ApiClient &client) { return int(client.jobs.size()); }
    static QStringList parkedPaths(const ApiClient &client)
    {
        QStringList paths;
        for (const auto &job : client.waiting)
            paths.append(job->path);
        return paths;
    }

    // Fires a pending retry at once, as the timer would.
    static bool fireRetry(ApiClient &client)
    {
        if (!client.retryTimer.isActive())
            return false;
        client.retryTimer.stop();
        client.refreshSession();
        return true;
    }
};
