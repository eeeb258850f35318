#pragma once

// The benches' server addresses: address i is named si.bench.test in a hosts
// file and placed in one of eight cities by the fake geolocation service.

#include "fakegeolocation.h"

#include <QByteArray>
#include <QString>

inline QString benchAddress(int i)
{
    return QStringLiteral("5.10.%1.%2").arg(i / 200).arg(i % 200 + 1);
}

// Answers the place of each of the first count addresses and returns the
// hosts file that names them.
inline QByteArray placeBenchAddresses(FakeGeolocation& geolocation, int count)
{
    const char* places[][3] = {{"NL", "Netherlands", "Amsterdam"}, {"DE", "Germany", "Frankfurt"},
                               {"FR", "France", "Paris"},          {"US", "United States", "New York"},
                               {"JP", "Japan", "Tokyo"},           {"SG", "Singapore", "Singapore"},
                               {"GB", "United Kingdom", "London"}, {"SE", "Sweden", "Stockholm"}};
    QByteArray hosts = "127.0.0.1 localhost\n";
    for (int i = 0; i < count; ++i) {
        hosts += QStringLiteral("%1 s%2.bench.test\n").arg(benchAddress(i)).arg(i).toUtf8();
        const auto& place = places[i % 8];
        geolocation.answer(benchAddress(i),
                           FakeGeolocation::place(QLatin1String(place[0]), QLatin1String(place[1]),
                                                  QLatin1String(place[2]) + QStringLiteral(" %1").arg(i),
                                                  -40 + (i % 80), -150 + (i % 300)));
    }
    return hosts;
}
