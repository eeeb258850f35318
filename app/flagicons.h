#pragma once

#include <QIcon>
#include <QString>

// The country flag pictures of the resources, each loaded on first use and
// kept for the life of the process. Kept per picture, not per code: the codes
// a service sends are unbounded, the pictures are not.
class FlagIcons
{
public:
    // The flag of a lower-case country code; null when there is no picture
    // for it (an empty or unknown code).
    static QIcon forCode(const QString& code);
    // How many pictures have been loaded so far.
    static qsizetype loadedCount();
};
