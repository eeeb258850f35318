#pragma once

#include <QUrl>
#include <QUrlQuery>

// True when a key occurs more than once, comparing keys in the given
// decoded form (two spellings of one key count as the same key once
// decoded).
bool hasRepeatedKey(const QUrlQuery& query, QUrl::ComponentFormattingOptions form);
