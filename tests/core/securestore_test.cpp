// libsecret before Qt, which defines the word "signals" that GLib uses.
#include <libsecret/secret.h>

#include "keyringcall.h"
#include "privatekeyring.h"
#include "promptuser.h"
#include "securestore.h"
#include "storesandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QByteArray prefix = QByteArrayLiteral("secret-service:");

// This file holds just a reference, the prefix and the key of a keyring item. The secret itself is
// in the keyring.
QString referencePath(const QString& name)
{
    return SecureStore::directory() + QLatin1Char('/') + name + QStringLiteral(".dpapi");
}

// A file that cannot be opened reads as empty, so callers that need to tell the two apart also
// check that it exists.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Permission bits with the set-id and sticky bits, so 0600 also means that none of those is set. A
// failed stat gives -1, which equals no mode.
int mode(const QString& path)
{
    struct stat info{};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Takes an untyped pointer because KeyringCall::run passes its result that way.
void unrefCollection(void* collection)
{
    g_object_unref(collection);
}

// 512 bytes, each value twice in rising order, so a zero byte stands at the start and again in the
// middle, right after 255.
QByteArray everyByteValue()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes + bytes;
}

} // namespace

// Runs the store against a real keyring, with a StoreSandbox in each test that touches the store's
// folder. Most tests look at both halves of a stored secret: the reference file in the store's
// folder, and the item found through the key which that file names. What needs a locked or
// otherwise empty keyring is handed to SecureStoreLockedTest through PrivateKeyring::run.
class SecureStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("SecureStoreTest"));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("text") << QByteArrayLiteral("{\"accessToken\":\"a.b.c\"}");
        QTest::newRow("zero and high bytes") << everyByteValue();
        QTest::newRow("large") << QByteArray(100000, 'x');
    }

    void roundTrip()
    {
        QFETCH(QByteArray, data);
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("session"), data));
        QCOMPARE(SecureStore::read(QStringLiteral("session")), data);
    }

    void referenceFileAndItem()
    {
        StoreSandbox sandbox;
        // QByteArrayLiteral takes its size from the array, so all 14 bytes are kept and the data
        // does not end at the zero byte.
        const QByteArray data = QByteArrayLiteral("identity\0bytes");
        QVERIFY(SecureStore::write(QStringLiteral("installation"), data));

        const QString path = referencePath(QStringLiteral("installation"));
        const QByteArray content = fileBytes(path);
        // 15 characters of prefix and 36 of the key, so there is no line break at the end.
        QCOMPARE(content.size(), 51);
        QVERIFY(content.startsWith(prefix));
        // The form of a random UUID: version digit 4 and a variant digit from 8 to b, in lower
        // case and without braces.
        static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
            R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"));
        QVERIFY2(uuid.match(QString::fromLatin1(content.mid(15))).hasMatch(), content.constData());
        // Only the owner may read the file or enter the folder.
        QCOMPARE(mode(path), 0600);
        QCOMPARE(mode(SecureStore::directory()), 0700);

        const QList<Keyring::Item> items = Keyring::search(Keyring::keyNamedBy(path));
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].label, QStringLiteral("Dwex VPN"));
        // The keyring holds the data as Base64 text, which is how the zero byte gets through.
        QCOMPARE(items[0].secret, data.toBase64());
        QCOMPARE(items[0].schema, QStringLiteral("org.dwexvpn.credentials"));
        QCOMPARE(items[0].attributes.value(QStringLiteral("key")), Keyring::keyNamedBy(path));
    }

    void secretReachesNoFile()
    {
        StoreSandbox sandbox;
        // A new UUID makes the text unique, so a match in a file can only come from this test.
        const QByteArray secret = QUuid::createUuid().toByteArray() + QByteArrayLiteral("-refresh-token");
        QVERIFY(SecureStore::write(QStringLiteral("session"), secret));
        // The second write takes the path that updates an existing item, which must not leave the
        // secret in a file either.
        QVERIFY(SecureStore::write(QStringLiteral("session"), secret + "2"));

        QStringList files;
        // Hidden and system entries are included so that a leftover temporary file would be seen
        // too.
        QDirIterator it(sandbox.dataHome(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files.append(QFileInfo(path).fileName());
            const QByteArray content = fileBytes(path);
            QVERIFY2(!content.contains(secret), qPrintable(path));
            // The first 40 Base64 characters encode the first 30 bytes, which both writes share.
            // The whole text would not match the second one, since the added "2" changes its end.
            QVERIFY2(!content.contains(secret.toBase64().left(40)), qPrintable(path));
        }
        // The reference is the only file left, so no temporary file stays behind from either
        // write.
        QCOMPARE(files, QStringList{QStringLiteral("session.dpapi")});
    }

    void rewriteKeepsItem()
    {
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("session"), "first"));
        const QString path = referencePath(QStringLiteral("session"));
        const QByteArray before = fileBytes(path);
        QVERIFY(SecureStore::write(QStringLiteral("session"), "second"));
        // The second write reuses the key in the reference, so the file stays the same byte for
        // byte and only the item's secret changes.
        QCOMPARE(fileBytes(path), before);
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray("second"));
        // One item, so the rewrite replaced the secret instead of adding a second item under the
        // same key.
        QCOMPARE(Keyring::search(Keyring::keyNamedBy(path)).size(), 1);
    }

    void namesAreSeparate()
    {
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("session"), "tokens"));
        QVERIFY(SecureStore::write(QStringLiteral("installation"), "identity"));
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray("tokens"));
        QCOMPARE(SecureStore::read(QStringLiteral("installation")), QByteArray("identity"));
        QVERIFY(Keyring::keyNamedBy(referencePath(QStringLiteral("session")))
                != Keyring::keyNamedBy(referencePath(QStringLiteral("installation"))));
    }

    void missingAndRemoved()
    {
        StoreSandbox sandbox;
        // A name that was never written reads as empty and is removed with success, so callers
        // need not check for it first.
        QCOMPARE(SecureStore::read(QStringLiteral("never")), QByteArray());
        QVERIFY(SecureStore::remove(QStringLiteral("never")));

        QVERIFY(SecureStore::write(QStringLiteral("session"), "tokens"));
        const QString path = referencePath(QStringLiteral("session"));
        // Read before the removal, because the reference file is what names the key and it is
        // about to go.
        const QString key = Keyring::keyNamedBy(path);
        QVERIFY(SecureStore::remove(QStringLiteral("session")));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray());
        QVERIFY(Keyring::search(key).isEmpty());
    }

    void referenceWithTrailingWhiteSpace()
    {
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("session"), "tokens"));
        const QString path = referencePath(QStringLiteral("session"));
        // White space after the key must not become part of it, or the lookup would find no item.
        QVERIFY(writeFile(path, fileBytes(path) + "\r\n"));
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray("tokens"));
    }

    // A reference file without the prefix names the item stored under the
    // path of the name, as an earlier version of the program did.
    void legacyReference()
    {
        StoreSandbox sandbox;
        // The path without the .dpapi ending, which differs from the path of the reference file.
        const QString legacyKey = SecureStore::directory() + QStringLiteral("/session");
        QVERIFY(Keyring::store(legacyKey, QByteArray("old tokens").toBase64()));
        const QString path = referencePath(QStringLiteral("session"));
        // The content of the file plays no part here; it only has to exist and lack the prefix.
        QVERIFY(writeFile(path, "legacy protected blob"));
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray("old tokens"));

        QVERIFY(SecureStore::write(QStringLiteral("session"), "new tokens"));
        QVERIFY(fileBytes(path).startsWith(prefix));
        // Writing moves the name to a random key of its own instead of going on with the path as
        // key.
        QVERIFY(QUuid::fromString(Keyring::keyNamedBy(path)).version() == QUuid::Random);
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray("new tokens"));
        // The reference now names another item, so removing the name would not reach this one and
        // the test clears it by its key.
        QVERIFY(Keyring::clear(legacyKey));
        QVERIFY(SecureStore::remove(QStringLiteral("session")));
    }

    void base64OutsideAlphabetIsSkipped()
    {
        StoreSandbox sandbox;
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // "dG9r" decodes to "tok" and "ZW5z" to "ens"; the line break and the space between them
        // must be passed over, not end the decoding.
        QVERIFY(Keyring::store(key, "dG9r\n ZW5z"));
        QVERIFY(writeFile(referencePath(QStringLiteral("session")), prefix + key.toLatin1()));
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray("tokens"));
        QVERIFY(SecureStore::remove(QStringLiteral("session")));
        QVERIFY(Keyring::search(key).isEmpty());
    }

    void requiredPath()
    {
        StoreSandbox sandbox;
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString path = SecureStore::directory() + QStringLiteral("/vless_device_00.dpapi");
        // The reference is planted with a known key, so that the test can look for the item even
        // after a write that fails.
        QVERIFY(writeFile(path, prefix + key.toLatin1()));
        const QByteArray before = fileBytes(path);

        const QString missing = sandbox.dataHome() + QStringLiteral("/missing.conf");
        // The last argument names a file that must exist for the write to go ahead. When it does
        // not, neither the keyring nor the reference may change.
        QVERIFY(!SecureStore::encryptedWrite(path, "record", QString(), false, missing));
        QVERIFY(Keyring::search(key).isEmpty());
        QCOMPARE(fileBytes(path), before);

        const QString present = sandbox.dataHome() + QStringLiteral("/present.conf");
        QVERIFY(writeFile(present, "x"));
        QVERIFY(SecureStore::writeTunnel(path, QStringLiteral("ignored"), "record", present));
        // The item appears under the planted key, so writeTunnel took the key from the existing
        // reference.
        QCOMPARE(Keyring::search(key).size(), 1);
        QCOMPARE(SecureStore::readTunnel(path), QByteArray("record"));
        QVERIFY(Keyring::clear(key));
    }

    void directoryPermissions()
    {
        StoreSandbox sandbox;
        const QString path = SecureStore::directory();
        // Opens the folder to everyone, to show that asking for the directory narrows an existing
        // folder again and not just a new one.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther));
        // Uses the remembered path, because calling directory() here would already reset the mode.
        QCOMPARE(mode(path), 0755);
        QCOMPARE(SecureStore::directory(), path);
        QCOMPARE(mode(path), 0700);
        QVERIFY(path.startsWith(sandbox.dataHome()));
    }

    void migrateLegacyDirectory()
    {
        StoreSandbox sandbox;
        const QString from = sandbox.dataHome() + QStringLiteral("/old");
        const QString to = sandbox.dataHome() + QStringLiteral("/new/store");
        QVERIFY(QDir().mkpath(from));
        QVERIFY(writeFile(from + QStringLiteral("/session.dpapi"), "old session"));
        QVERIFY(writeFile(from + QStringLiteral("/installation.dpapi"), "old installation"));
        // Neither the hidden file nor the one with another ending may arrive in the target.
        QVERIFY(writeFile(from + QStringLiteral("/.hidden.dpapi"), "hidden"));
        QVERIFY(writeFile(from + QStringLiteral("/notes.txt"), "notes"));
        // Only regular files move: a link could pull in a file from elsewhere.
        QVERIFY(QFile::link(from + QStringLiteral("/notes.txt"), from + QStringLiteral("/linked.dpapi")));
        QVERIFY(QDir().mkpath(to));
        // A file already in the target wins over the old one of the same name.
        QVERIFY(writeFile(to + QStringLiteral("/installation.dpapi"), "kept"));

        // The marker text shows whether a call writes to the error string at all.
        QString error = QStringLiteral("untouched");
        QVERIFY(SecureStore::migrateLegacyDirectory(from, to, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QCOMPARE(fileBytes(to + QStringLiteral("/session.dpapi")), QByteArray("old session"));
        QCOMPARE(fileBytes(to + QStringLiteral("/installation.dpapi")), QByteArray("kept"));
        QCOMPARE(QDir(to).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("installation.dpapi"), QStringLiteral("session.dpapi")}));
        // The old files stay where they are: the migration copies.
        QVERIFY(QFile::exists(from + QStringLiteral("/session.dpapi")));

        // A plain file where the target folder belongs cannot become one.
        QVERIFY(!SecureStore::migrateLegacyDirectory(from, to + QStringLiteral("/session.dpapi/x"), &error));
        QCOMPARE(error, QStringLiteral("untouched"));

        QVERIFY(SecureStore::migrateLegacyData(&error));
        QCOMPARE(error, QStringLiteral("untouched"));
    }

    // A copy that cannot be written gives the sentence and stops at once.
    void migrateLegacyDirectoryCopyFails()
    {
        StoreSandbox sandbox;
        const QString from = sandbox.dataHome() + QStringLiteral("/old");
        const QString to = sandbox.dataHome() + QStringLiteral("/new");
        QVERIFY(QDir().mkpath(from));
        QVERIFY(writeFile(from + QStringLiteral("/session.dpapi"), "old session"));

        // No file may grow past zero bytes, so the copy cannot be written;
        // root passes every permission check, this limit it does not.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit tight = saved;
        // Only the soft limit drops. The hard limit stays, so the process may raise the soft one
        // again without privileges.
        tight.rlim_cur = 0;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
        // The results are kept and checked after the limit is restored: a failing check returns
        // from the function at once, and test output going to a file would hit the limit too. The
        // first call also shows that a null error pointer is accepted.
        const bool migratedWithoutText = SecureStore::migrateLegacyDirectory(from, to, nullptr);
        QString error;
        const bool migrated = SecureStore::migrateLegacyDirectory(from, to, &error);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(!migratedWithoutText);
        QVERIFY(!migrated);
        QCOMPARE(error, QStringLiteral("Could not migrate credentials."));
        // A failed copy must not leave an empty file, since the next migration would keep it as
        // one already present.
        QVERIFY(!QFile::exists(to + QStringLiteral("/session.dpapi")));

        // Without the limit the same migration goes through.
        QVERIFY(SecureStore::migrateLegacyDirectory(from, to, &error));
        QCOMPARE(fileBytes(to + QStringLiteral("/session.dpapi")), QByteArray("old session"));
    }

    // A new collection always asks for its password. Here nobody could
    // answer a prompt, so it must fail at once instead of hanging the test.
    void promptFailsAtOnce()
    {
        QElapsedTimer timer;
        timer.start();
        void* collection = KeyringCall::run(
            [] {
                return static_cast<void*>(secret_collection_create_sync(
                    nullptr, "Dwex VPN prompt probe", nullptr, SECRET_COLLECTION_CREATE_NONE, nullptr, nullptr));
            },
            unrefCollection, 20000);
        // The call may take up to 20000 ms, so a time under 5000 shows that it failed by itself
        // and did not run into the limit.
        const qint64 elapsed = timer.elapsed();
        // Deletes a collection made against expectation before the checks, which would return
        // first and leave it in the keyring.
        if (collection) {
            secret_collection_delete_sync(static_cast<SecretCollection*>(collection), nullptr, nullptr);
            unrefCollection(collection);
        }
        QVERIFY(!collection);
        QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
    }

    // Runs SecureStoreLockedTest in a keyring of its own.
    void lockedCollection()
    {
        QByteArray output;
        QVERIFY2(PrivateKeyring::run(&output, {QStringLiteral("failsCleanly")}) == 0, output.constData());
        // The exit code alone does not show that the function ran, so its PASS line is required as
        // well.
        QVERIFY2(output.contains("PASS   : SecureStoreLockedTest::failsCleanly()"), output.constData());
    }

    // The same with a prompt that shows and is never answered; the program
    // also has to end while the calls given up still wait on it.
    void lockedCollectionUnansweredPrompt()
    {
        QByteArray output;
        QVERIFY2(PrivateKeyring::run(&output, {QStringLiteral("unansweredPromptEndsAtTheLimit")},
                                     PrivateKeyring::Prompt::Unanswered)
                     == 0,
                 output.constData());
        QVERIFY2(output.contains("PASS   : SecureStoreLockedTest::unansweredPromptEndsAtTheLimit()"),
                 output.constData());
    }

    // Items no reference names are cleared, in a keyring of its own so that
    // the other tests' items do not count.
    void unnamedItems()
    {
        QByteArray output;
        // The order matters: the last function ends with an item of its own in the keyring, while
        // the two before it expect to find none.
        const QStringList functions{QStringLiteral("unwritableReferenceLeavesNoItem"),
                                    QStringLiteral("lateStoreLeavesNoUnnamedItem"),
                                    QStringLiteral("removalClearsTheItemAtTheNextSuccess")};
        QVERIFY2(PrivateKeyring::run(&output, functions, PrivateKeyring::Prompt::Unanswered) == 0, output.constData());
        for (const QString& function : functions)
            QVERIFY2(output.contains("PASS   : SecureStoreLockedTest::" + function.toLatin1() + "("),
                     qPrintable(function));
    }
};

// Tests that lock the default collection or count every key in the keyring, which would disturb
// other tests sharing it. SecureStoreTest passes these functions to PrivateKeyring::run by name
// and looks for their names in the output, so a function renamed here has to be renamed there too.
class SecureStoreLockedTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("SecureStoreLockedTest"));
    }

    void failsCleanly()
    {
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("session"), "tokens"));
        const QString path = referencePath(QStringLiteral("session"));
        const QByteArray before = fileBytes(path);
        // The item exists by now, so the calls below meet a keyring that holds the data but will
        // not give it out.
        QVERIFY(PrivateKeyring::lockDefaultCollection());

        QVERIFY(!SecureStore::write(QStringLiteral("session"), "new tokens"));
        QCOMPARE(fileBytes(path), before);
        // A name without an item must fail without leaving a reference that points to nothing.
        QVERIFY(!SecureStore::write(QStringLiteral("fresh"), "data"));
        QVERIFY(!QFile::exists(referencePath(QStringLiteral("fresh"))));
        QVERIFY(!SecureStore::encryptedWrite(referencePath(QStringLiteral("other")), "data", QString(), false,
                                             QString()));
        // A locked item reads as empty, just like a name that was never written.
        QCOMPARE(SecureStore::read(QStringLiteral("session")), QByteArray());
        // Removal succeeds although the item cannot be cleared yet, because the reference file can
        // go without the keyring.
        QVERIFY(SecureStore::remove(QStringLiteral("session")));
        QVERIFY(!QFile::exists(path));
        // Nothing at all is left in the folder, so the failed writes cleaned up any temporary
        // files.
        QCOMPARE(QDir(SecureStore::directory()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The first call waits on the prompt up to the limit, no longer, and then
    // the event loop runs again. While that prompt waits unanswered, further
    // calls fail at once and raise no prompt of their own.
    void unansweredPromptEndsAtTheLimit()
    {
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("session"), "tokens"));
        const QString path = referencePath(QStringLiteral("session"));
        const QByteArray before = fileBytes(path);
        QVERIFY(PrivateKeyring::lockDefaultCollection());
        constexpr int limit = 1500;
        SecureStore::setCallTimeoutMs(limit);
        // Counts timer ticks, which arrive only while the event loop runs.
        int beats = 0;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, [&beats] { ++beats; });
        heartbeat.start(10);

        QElapsedTimer timer;
        timer.start();
        QVERIFY(!SecureStore::write(QStringLiteral("session"), "new tokens"));
        const qint64 elapsed = timer.elapsed();
        // With a limit of 1500 the call must take from 1450 to 2499 ms: it really waited for the
        // prompt, and it gave up on time.
        QVERIFY2(elapsed >= limit - 50 && elapsed < limit + 1000, qPrintable(QString::number(elapsed)));
        // The prompter may still be starting on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(PrivateKeyring::prompterRuns(), 10000);
        const int beatsBefore = beats;
        // Five ticks need about 50 ms of a running event loop, so one second leaves ample room on
        // a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(beats >= beatsBefore + 5, 1000);
        PromptUser user;
        QTRY_VERIFY_WITH_TIMEOUT(user.promptShows(), 10000);

        // Each function returns true when its call failed as expected. A failed read shows as
        // empty data.
        const std::pair<const char*, std::function<bool()>> calls[] = {
            {"write", [] { return !SecureStore::write(QStringLiteral("session"), "new tokens"); }},
            {"read", [] { return SecureStore::read(QStringLiteral("session")).isEmpty(); }},
            {"first write", [] { return !SecureStore::write(QStringLiteral("fresh"), "data"); }},
        };
        for (const auto& [name, failed] : calls) {
            timer.restart();
            QVERIFY2(failed(), name);
            // Far below the limit of 1500 ms, so a call that waited on a prompt of its own would
            // be noticed.
            QVERIFY2(timer.elapsed() < 500, qPrintable(QStringLiteral("%1: %2 ms").arg(QLatin1String(name)).arg(timer.elapsed())));
        }
        // Gives a prompt raised late by one of these calls time to show before the prompts are
        // counted.
        QTest::qWait(1000);
        QVERIFY(user.promptShows());
        QCOMPARE(user.promptsSeen(), 1);
        QCOMPARE(fileBytes(path), before);
        QVERIFY(!QFile::exists(referencePath(QStringLiteral("fresh"))));
    }

    // A reference file that cannot be written (a folder stands in its place)
    // leaves no item behind.
    void unwritableReferenceLeavesNoItem()
    {
        StoreSandbox sandbox;
        QVERIFY(QDir().mkpath(referencePath(QStringLiteral("session"))));
        QVERIFY(!SecureStore::write(QStringLiteral("session"), "tokens"));
        // Lists the whole keyring, since the failed write leaves no reference to take a key from.
        QCOMPARE(Keyring::allKeys(), QStringList());
    }

    // A store that lands after its limit, when the prompt is answered late,
    // is undone when no reference names its item: a new name, or a name
    // removed after the failed store (as a session does).
    void lateStoreLeavesNoUnnamedItem_data()
    {
        QTest::addColumn<bool>("removedAfter");
        QTest::newRow("new name") << false;
        QTest::newRow("removed after the failed store") << true;
    }

    void lateStoreLeavesNoUnnamedItem()
    {
        QFETCH(bool, removedAfter);
        StoreSandbox sandbox;
        const QString name = QStringLiteral("session");
        // With an earlier write the failing store meets an existing reference, which the removal
        // below then takes away. Either way no reference is left when the prompt is answered.
        if (removedAfter)
            QVERIFY(SecureStore::write(name, "tokens"));
        QVERIFY(PrivateKeyring::lockDefaultCollection());
        SecureStore::setCallTimeoutMs(1500);
        QVERIFY(!SecureStore::write(name, "new tokens"));
        if (removedAfter)
            QVERIFY(SecureStore::remove(name));
        QVERIFY(!QFile::exists(referencePath(name)));

        PromptUser user;
        QTRY_VERIFY_WITH_TIMEOUT(user.promptShows(), 10000);
        // The password unlocks the collection, and the store that was given up earlier can now
        // land.
        QVERIFY(user.answer(PromptUser::keyringPassword()));
        // The keys may only be read once the abandoned call is finished; sooner, the list could be
        // empty merely because the late store had not landed yet.
        QTRY_VERIFY_WITH_TIMEOUT(!KeyringCall::abandonedCallWaits(), 10000);
        QCOMPARE(Keyring::allKeys(), QStringList());
        // Waits for the prompt to close, so that the next row does not find it still on the
        // screen.
        QTRY_VERIFY_WITH_TIMEOUT(!user.promptShows(), 10000);
    }

    // Removal on a locked keyring drops the reference at once; the item goes
    // with the next call that succeeds, here a store whose prompt the user
    // answers in time.
    void removalClearsTheItemAtTheNextSuccess()
    {
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("session"), "tokens"));
        // Taken while the reference still exists, to recognise the item after the file is gone.
        const QString removedKey = Keyring::keyNamedBy(referencePath(QStringLiteral("session")));
        QVERIFY(PrivateKeyring::lockDefaultCollection());
        QVERIFY(SecureStore::remove(QStringLiteral("session")));
        QVERIFY(!QFile::exists(referencePath(QStringLiteral("session"))));
        // The item outlives its reference for now, as a locked collection does not let it be
        // cleared.
        QCOMPARE(Keyring::allKeys(), QStringList{removedKey});

        // Longer than the 200 tries with pauses of 100 ms below, about 20 seconds, so the answer
        // can come within the limit.
        SecureStore::setCallTimeoutMs(30000);
        std::atomic<bool> answered{false};
        // Needs a thread of its own, because the write below blocks this one until the prompt is
        // answered.
        std::thread userAtTheScreen([&answered] {
            PromptUser user;
            for (int tries = 0; tries < 200 && !answered; ++tries) {
                if (user.promptShows())
                    answered = user.answer(PromptUser::keyringPassword());
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const bool stored = SecureStore::write(QStringLiteral("installation"), "identity");
        // Joined before any check: a failing check returns, and destroying a thread that is still
        // joinable ends the program.
        userAtTheScreen.join();
        QVERIFY(answered);
        QVERIFY(stored);
        // Just the new item remains, so the successful store also cleared the one whose removal
        // was still due.
        QCOMPARE(Keyring::allKeys(), QStringList{Keyring::keyNamedBy(referencePath(QStringLiteral("installation")))});
    }
};

DWEX_TEST_MAIN_WITH_PRIVATE_KEYRING(SecureStoreTest, SecureStoreLockedTest)
#include "securestore_test.moc"
