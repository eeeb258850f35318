/*
 * Strips the scheme, brackets and port from an endpoint text by its form alone, with no name
 * look-up.
 */
#include "serverendpoint.h"

#include <QHostAddress>

QString endpointHost(const QString& endpoint)
{
    QString text = endpoint.trimmed();
    if (text.startsWith(QLatin1String("udp://"), Qt::CaseInsensitive))
        text = text.mid(6);
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        // Covers both a missing bracket (-1) and "[]" (1).
        return close <= 1 ? QString() : text.mid(1, close - 1);
    }
    if (QHostAddress().setAddress(text))
        return text;
    // More than one colon means a v6 text, which must not be cut. "host:443" gives "host";
    // "host:0" and "host:abc" stay whole.
    if (text.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        bool numeric = false;
        const int port = text.mid(colon + 1).toInt(&numeric);
        if (colon > 0 && numeric && port > 0)
            return text.left(colon);
    }
    return text;
}
