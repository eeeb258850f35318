#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// Gives one test its own application data folder (and so its own store
// directory) by pointing XDG_DATA_HOME at a fresh temporary folder; the old
// value comes back when the sandbox ends, and the keyring items that the
// folder's reference files name are cleared.
class StoreSandbox
{
public:
    StoreSandbox();
    ~StoreSandbox();
    StoreSandbox(const StoreSandbox&) = delete;
    StoreSandbox& operator=(const StoreSandbox&) = delete;

    QString dataHome() const;

private:
    QTemporaryDir folder;
    QByteArray previous;
    bool hadPrevious;
};

// Reads the shared Secret Service through the secret-tool program, so tests
// check what is really stored without going through the code under test.
namespace Keyring {

struct Item
{
    bool found = false;
    QString label;
    QString schema;
    QByteArray secret;
    QMap<QString, QString> attributes;
};

// The "key" that the store's reference file at referencePath names, or empty.
QString keyNamedBy(const QString& referencePath);
// The items whose "key" attribute equals key.
QList<Item> search(const QString& key);
// Stores a text secret under "key" in the program's schema, the way an
// earlier version of the program left its items.
bool store(const QString& key, const QByteArray& secret, const QString& label = QStringLiteral("Dwex VPN"));
bool clear(const QString& key);
// The "key" of every item in the program's schema, sorted; locked items are
// listed too.
QStringList allKeys();

} // namespace Keyring
