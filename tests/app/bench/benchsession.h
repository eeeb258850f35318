// The settings and stored session with which the real program, started by a
// window benchmark, comes up signed in to the benchmark's fake service.
#pragma once

#include "securestore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrl>

#include <cstdio>

inline void pointProgramAt(const QUrl& service)
{
    QSettings settings;
    settings.setValue(QStringLiteral("apiUrl"), service.toString());
    settings.setValue(QStringLiteral("guidedTourSeen"), true);
}

inline bool storeSignedInSession()
{
    const QJsonObject session{{QStringLiteral("accessToken"), QStringLiteral("access-1")},
                              {QStringLiteral("refreshToken"), QStringLiteral("refresh-1")},
                              {QStringLiteral("deviceId"), QStringLiteral("dev-1")}};
    if (SecureStore::write(QStringLiteral("session"), QJsonDocument(session).toJson(QJsonDocument::Compact)))
        return true;
    std::fprintf(stderr, "could not store the session\n");
    return false;
}
