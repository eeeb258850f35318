#include "flagicons.h"

#include <QDir>
#include <QHash>
#include <QSet>

namespace {

// The resource paths of the pictures there are, and the icons loaded so far
// by path. Never freed, so no icon outlives the application object through
// static destruction.
struct Pictures
{
    QSet<QString> paths;
    QHash<QString, QIcon> loaded;
};

Pictures& pictures()
{
    static auto* all = [] {
        auto* found = new Pictures;
        const QDir folder(QStringLiteral(":/flags"));
        for (const QString& name : folder.entryList({QStringLiteral("*.svg")}, QDir::Files))
            found->paths.insert(folder.filePath(name));
        return found;
    }();
    return *all;
}

}  // namespace

QIcon FlagIcons::forCode(const QString& code)
{
    Pictures& all = pictures();
    const QString path = QStringLiteral(":/flags/") + code + QStringLiteral(".svg");
    if (code.isEmpty() || !all.paths.contains(path))
        return {};
    auto icon = all.loaded.constFind(path);
    if (icon == all.loaded.cend())
        icon = all.loaded.insert(path, QIcon(path));
    return *icon;
}

qsizetype FlagIcons::loadedCount()
{
    return pictures().loaded.size();
}
