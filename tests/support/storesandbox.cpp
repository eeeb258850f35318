/*
 * Redirects the application data folder for one test and reaches the Secret Service by running
 * secret-tool. When a sandbox ends, it walks its folder for reference files, gets each key with
 * keyNamedBy() and clears that item; this happens in the destructor's body, while the folder still
 * exists. The Keyring functions that touch the service share run(), and the two searches turn its
 * text into items with parsedItems().
 */
#include "storesandbox.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>

namespace {

// Clears the Secret Service items that the reference files in a folder name,
// so that test runs do not pile up items in the keyring.
void clearReferencedItems(const QString& folder)
{
    // Without QDir::Hidden the walk would pass over dot files.
    QDirIterator it(folder, {QStringLiteral("*.dpapi")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString key = Keyring::keyNamedBy(it.next());
        if (!key.isEmpty())
            Keyring::clear(key);
    }
}

} // namespace

StoreSandbox::StoreSandbox()
    : previous(qgetenv("XDG_DATA_HOME"))
    , hadPrevious(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
{
    qputenv("XDG_DATA_HOME", folder.path().toLocal8Bit());
}

StoreSandbox::~StoreSandbox()
{
    // A private keyring ends with its test environment, and may be locked.
    if (!qEnvironmentVariableIsSet("DWEX_PRIVATE_KEYRING"))
        clearReferencedItems(folder.path());
    // An unset variable and an empty one both read as an empty array, so the flag decides between
    // restoring and unsetting.
    if (hadPrevious)
        qputenv("XDG_DATA_HOME", previous);
    else
        qunsetenv("XDG_DATA_HOME");
}

QString StoreSandbox::dataHome() const
{
    return folder.path();
}

namespace Keyring {

namespace {

QByteArray run(const QStringList& arguments, const QByteArray& input = {}, int* exitCode = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("secret-tool"), arguments);
    process.write(input);
    // Ends the program's input; "secret-tool store" reads the secret up to that point.
    process.closeWriteChannel();
    process.waitForFinished(20000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput() + process.readAllStandardError();
}

QList<Item> parsedItems(const QByteArray& output)
{
    QList<Item> items;
    for (const QByteArray& line : output.split('\n')) {
        // A bracketed header opens a new item, and the lines after it fill the last one in the
        // list.
        if (line.startsWith('[')) {
            items.append(Item{true, {}, {}, {}, {}});
            continue;
        }
        // Splits at the first separator, so a value may contain " = " itself: "attribute.key = a =
        // b" gives the attribute "key" the value "a = b".
        const qsizetype separator = line.indexOf(" = ");
        if (items.isEmpty() || separator < 0)
            continue;
        const QString name = QString::fromUtf8(line.left(separator));
        const QByteArray value = line.mid(separator + 3);
        if (name == QLatin1String("label"))
            items.last().label = QString::fromUtf8(value);
        else if (name == QLatin1String("schema"))
            items.last().schema = QString::fromUtf8(value);
        else if (name == QLatin1String("secret"))
            items.last().secret = value;
        else if (name.startsWith(QLatin1String("attribute.")))
            items.last().attributes.insert(name.mid(10), QString::fromUtf8(value));
    }
    return items;
}

} // namespace

QString keyNamedBy(const QString& referencePath)
{
    const QByteArray prefix = QByteArrayLiteral("secret-service:");
    QFile file(referencePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The prefix takes 15 of these 128 bytes, which leaves 113 for the key. Trimming drops a final
    // newline: "secret-service:abc\n" gives "abc".
    const QByteArray head = file.read(128);
    return head.startsWith(prefix) ? QString::fromUtf8(head.mid(prefix.size()).trimmed()) : QString();
}

QList<Item> search(const QString& key)
{
    // --unlock lets the secrets of locked items be read; allKeys() needs only attributes and
    // leaves it out.
    return parsedItems(run({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--unlock"),
                            QStringLiteral("key"), key}));
}

QStringList allKeys()
{
    QStringList keys;
    for (const Item& item : parsedItems(run({QStringLiteral("search"), QStringLiteral("--all"),
                                             QStringLiteral("xdg:schema"), QStringLiteral("org.dwexvpn.credentials")})))
        keys.append(item.attributes.value(QStringLiteral("key")));
    keys.sort();
    return keys;
}

bool store(const QString& key, const QByteArray& secret, const QString& label)
{
    int exitCode = -1;
    // The secret travels over standard input, which keeps it out of the process's argument list.
    run({QStringLiteral("store"), QStringLiteral("--label=") + label, QStringLiteral("xdg:schema"),
         QStringLiteral("org.dwexvpn.credentials"), QStringLiteral("key"), key},
        secret, &exitCode);
    return exitCode == 0;
}

bool clear(const QString& key)
{
    int exitCode = -1;
    // Matches on the "key" attribute alone, whatever the item's schema.
    run({QStringLiteral("clear"), QStringLiteral("key"), key}, {}, &exitCode);
    return exitCode == 0;
}

} // namespace Keyring
