/*
 * Walks the items once and stops at the first key that is already in the set.
 */
#include "urlquery.h"

#include <QSet>

bool hasRepeatedKey(const QUrlQuery& query, QUrl::ComponentFormattingOptions form)
{
    QSet<QString> seen;
    for (const auto& item : query.queryItems(form)) {
        if (seen.contains(item.first))
            return true;
        seen.insert(item.first);
    }
    return false;
}
