/*
 * Checks how a device identity is made, kept and refused, through DeviceIdentity::loginDevice. The
 * tests work in a StoreSandbox and compare the returned object with what SecureStore holds. The
 * same program also plays the other processes: main() turns it into a short-lived child that
 * prints its device or holds the installation lock, or, inside a private keyring, into the run of
 * DeviceIdentityLockedTest. Parent and child meet through the store directory and its lock file,
 * so both have to set the same application names before touching the store.
 */
#include "deviceidentity.h"
#include "keyringcall.h"
#include "privatekeyring.h"
#include "securestore.h"
#include "storesandbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace {

// The three texts are compared in full and tell the failure paths apart. This one means the
// installation lock was not obtained in time.
const QString lockText =
    QStringLiteral("Could not open this device's credentials. Close other Dwex VPN windows and retry.");
// Expected when no identity exists yet and the new one cannot be stored.
const QString saveFailedText = QStringLiteral("Could not securely save this device. Sign-in was not sent; please retry.");
// Expected when a stored identity exists but cannot be fetched or fails validation. In that case a
// new one must not be made.
const QString unreadableText = QStringLiteral(
    "Saved device credentials could not be read. Contact support before registering a replacement device.");

// Called by main() before any mode is chosen, so that child processes run under the same names,
// and again before each DeviceIdentityTest test.
void setIdentityNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
    QCoreApplication::setApplicationName(QStringLiteral("DeviceIdentityTest"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.10.0"));
}

// Has to name the very file that loginDevice locks. Otherwise the holder child would block nobody
// and lockIsFree() would prove nothing.
QString lockPath()
{
    return SecureStore::directory() + QStringLiteral("/installation.lock");
}

QString selfPath()
{
    return QCoreApplication::applicationFilePath();
}

// Runs this program as a second instance that prints its device object.
QJsonObject deviceFromChild(const QString& program, const QStringList& arguments)
{
    // An empty object stands for every failure here: a program that cannot start, a run over 30 s,
    // or a non-zero exit code. The error text a child prints is dropped, because its exit code is
    // then 1.
    QProcess child;
    child.start(program, arguments);
    if (!child.waitForFinished(30000) || child.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(child.readAllStandardOutput()).object();
}

QJsonObject deviceFromChild()
{
    return deviceFromChild(selfPath(), {QStringLiteral("--print-device")});
}

// Tries without waiting. A lock obtained here is released again when the local object goes out of
// scope, so the check does not disturb the next loginDevice call.
bool lockIsFree()
{
    QLockFile lock(lockPath());
    return lock.tryLock(0);
}

// Body of the child modes. The caller passes the arguments after the mode, so for "--hold-lock
// 1500" the first one is "1500".
int childMain(const QString& mode, const QStringList& arguments)
{
    if (mode == QLatin1String("--print-device")) {
        QString error;
        const QJsonObject device = DeviceIdentity::loginDevice(&error);
        QFile out;
        out.open(stdout, QIODevice::WriteOnly);
        // The output is either the device as JSON or the plain error text.
        // simultaneousFirstUseMakesOneIdentity reads both forms, while deviceFromChild relies on
        // the exit code.
        out.write(device.isEmpty() ? error.toUtf8() : QJsonDocument(device).toJson(QJsonDocument::Compact));
        return device.isEmpty() ? 1 : 0;
    }
    // Hold-lock mode. The lock lasts until this object is destroyed on return, or until the
    // process is killed.
    QLockFile lock(lockPath());
    if (!lock.lock())
        return 1;
    // Written straight to the descriptor, since buffered output could stay in the process during
    // the sleep. The parent takes this line as proof that the lock is already held. The length 7
    // is six letters and the line end.
    if (::write(STDOUT_FILENO, "locked\n", 7) != 7)
        return 1;
    QThread::msleep(arguments.value(0).toULong());
    return 0;
}

} // namespace

class DeviceIdentityTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // appVersion() overwrites the process-wide version, so it is put back here. Without this,
        // tests that expect "0.10.0" would depend on the order in which they run.
        setIdentityNames();
    }

    void createdOnceAndStable()
    {
        StoreSandbox sandbox;
        // The marker shows that a successful call leaves the error string alone. Callers that
        // reuse a string must therefore clear it themselves, as later tests do.
        QString error = QStringLiteral("untouched");
        const QJsonObject device = DeviceIdentity::loginDevice(&error);
        QCOMPARE(error, QStringLiteral("untouched"));

        // A random UUID: the third group starts with 4 and the fourth with 8, 9, a or b. Lower
        // case is demanded of new ids, though stored ones may be upper case.
        static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
            R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"));
        static const QRegularExpression token(QRegularExpression::anchoredPattern(R"([A-Za-z0-9_-]{43})"));
        const QString id = device.value(QStringLiteral("installationId")).toString();
        const QString deviceToken = device.value(QStringLiteral("deviceToken")).toString();
        QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
        QVERIFY2(token.match(deviceToken).hasMatch(), qPrintable(deviceToken));
        // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without
        // padding. This is the length the pattern above demands.
        QCOMPARE(QByteArray::fromBase64(deviceToken.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
        QCOMPARE(device.value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
        QCOMPARE(device.value(QStringLiteral("kind")).toString(), QStringLiteral("computer"));
        QCOMPARE(device.value(QStringLiteral("appVersion")).toString(), QStringLiteral("0.10.0"));
        QCOMPARE(device.value(QStringLiteral("name")).toString(),
                 DeviceIdentity::deviceName(QSysInfo::machineHostName()));
        // The id, the token and the four fields checked above. The count catches any further field
        // that would be sent along.
        QCOMPARE(device.size(), 6);

        // Only the identity itself is kept, as compact JSON.
        const QJsonObject stored{{QStringLiteral("installationId"), id},
                                 {QStringLiteral("deviceToken"), deviceToken}};
        // The bytes can be compared because QJsonObject keeps its keys sorted, so the order of
        // insertion does not show in the JSON.
        QCOMPARE(SecureStore::read(QStringLiteral("installation")),
                 QJsonDocument(stored).toJson(QJsonDocument::Compact));

        // A second call in this process and one in a new process must both load the stored
        // identity, not make another. The null error pointer is accepted too.
        QCOMPARE(DeviceIdentity::loginDevice(nullptr), device);
        QCOMPARE(deviceFromChild(), device);
        QVERIFY(lockIsFree());
    }

    void identitiesDifferPerInstallation()
    {
        QJsonObject first;
        {
            // The inner scope ends the first sandbox before the second begins, so the two calls
            // act as two separate installations.
            StoreSandbox sandbox;
            first = DeviceIdentity::loginDevice(nullptr);
        }
        StoreSandbox sandbox;
        const QJsonObject second = DeviceIdentity::loginDevice(nullptr);
        // Needed before the comparisons: if just one call had failed, its undefined values would
        // differ from the real ones and the test would pass.
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QVERIFY(first.value(QStringLiteral("installationId")) != second.value(QStringLiteral("installationId")));
        QVERIFY(first.value(QStringLiteral("deviceToken")) != second.value(QStringLiteral("deviceToken")));
    }

    void deviceName_data()
    {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "vpn-box" << "vpn-box";
        QTest::newRow("surrounding white space") << " \t vpn box \n" << "vpn box";
        QTest::newRow("exactly 80") << QString(80, QLatin1Char('h')) << QString(80, QLatin1Char('h'));
        // The cut keeps the front: 20 a's and 80 b's make 100 characters, of which the 20 a's and
        // the first 60 b's remain.
        QTest::newRow("100 cut to 80") << QString(20, QLatin1Char('a')) + QString(80, QLatin1Char('b'))
                                      << QString(20, QLatin1Char('a')) + QString(60, QLatin1Char('b'));
        QTest::newRow("empty") << "" << "Linux PC";
        // Trimming comes before the test for emptiness, so a name made of blanks gets the same
        // fallback as an empty one.
        QTest::newRow("blanks only") << "    " << "Linux PC";
    }

    void deviceName()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, name);
        QCOMPARE(DeviceIdentity::deviceName(hostName), name);
    }

    // The real host name, set in a private UTS namespace of a second instance.
    void nameFromHostName_data()
    {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("name");
        QTest::newRow("padded") << "  vpn box  " << "vpn box";
        QTest::newRow("empty") << "" << "Linux PC";
        QTest::newRow("blanks") << "   " << "Linux PC";
        // Linux allows host names of up to 64 characters, so the cut at 80 cannot be reached this
        // way and is covered by deviceName() instead.
        QTest::newRow("longest") << QString(64, QLatin1Char('n')) << QString(64, QLatin1Char('n'));
    }

    void nameFromHostName()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, name);
        // Creating a UTS namespace needs administrator rights. Inside it the host name can be
        // changed without touching the machine's own.
        if (::geteuid() != 0)
            QSKIP("needs root for a private UTS namespace");
        StoreSandbox sandbox;
        // With -c, sys.argv[1] is the host name and sys.argv[2:] is this program with its
        // arguments. execv replaces python3 in the same process, so the new name stays in force
        // and the child's exit code reaches deviceFromChild.
        const QString setHostAndRun = QStringLiteral(
            "import os, socket, sys; socket.sethostname(sys.argv[1]); os.execv(sys.argv[2], sys.argv[2:])");
        const QJsonObject device = deviceFromChild(
            QStringLiteral("unshare"), {QStringLiteral("--uts"), QStringLiteral("python3"), QStringLiteral("-c"),
                                        setHostAndRun, hostName, selfPath(), QStringLiteral("--print-device")});
        // unshare or python3 may be absent or refused on this machine. deviceFromChild then gives
        // an empty object and the row is skipped, not failed.
        if (device.isEmpty())
            QSKIP("no private UTS namespace here");
        QCOMPARE(device.value(QStringLiteral("name")).toString(), name);
    }

    void appVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QJsonValue>("appVersion");
        // QJsonObject::value() gives Undefined for an absent key, so this row demands that the
        // field be left out, not sent as an empty string.
        QTest::newRow("empty") << "" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("short") << "1.2.3" << QJsonValue(QStringLiteral("1.2.3"));
        QTest::newRow("cut to 40") << QString(50, QLatin1Char('9')) << QJsonValue(QString(40, QLatin1Char('9')));
    }

    void appVersion()
    {
        QFETCH(QString, version);
        QFETCH(QJsonValue, appVersion);
        StoreSandbox sandbox;
        QCoreApplication::setApplicationVersion(version);
        const QJsonObject device = DeviceIdentity::loginDevice(nullptr);
        QVERIFY(!device.isEmpty());
        QCOMPARE(device.value(QStringLiteral("appVersion")), appVersion);
    }

    void storedRecords_data()
    {
        const QString upperId = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D");
        const QString goodToken = QString(43, QLatin1Char('A'));
        // Builds one stored record. An undefined value leaves its key out, and the extra field
        // lets storedRecords() see whether unknown content survives loading.
        auto record = [](const QJsonValue& id, const QJsonValue& token) {
            QJsonObject object{{QStringLiteral("extra"), QStringLiteral("kept")}};
            if (!id.isUndefined())
                object.insert(QStringLiteral("installationId"), id);
            if (!token.isUndefined())
                object.insert(QStringLiteral("deviceToken"), token);
            return QJsonDocument(object).toJson(QJsonDocument::Compact);
        };
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper-case id") << record(upperId, goodToken) << true;
        // This row and the next each change one digit that marks a random UUID: 3 in place of 4 at
        // the start of the third group, then c at the start of the fourth.
        QTest::newRow("version digit 3") << record(QStringLiteral("0a1b2c3d-4e5f-3a6b-8c7d-8e9f0a1b2c3d"), goodToken)
                                         << false;
        QTest::newRow("variant digit c") << record(QStringLiteral("0a1b2c3d-4e5f-4a6b-cc7d-8e9f0a1b2c3d"), goodToken)
                                         << false;
        QTest::newRow("id with braces") << record(QStringLiteral("{0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d}"), goodToken)
                                        << false;
        QTest::newRow("token of 42") << record(upperId, QString(42, QLatin1Char('A'))) << false;
        QTest::newRow("token of 44") << record(upperId, QString(44, QLatin1Char('A'))) << false;
        QTest::newRow("token with plus") << record(upperId, QString(42, QLatin1Char('A')) + QLatin1Char('+'))
                                         << false;
        // 43 good characters and a line end. A pattern that ends in a plain $ would match before
        // that line end, so the check has to be anchored at the true end.
        QTest::newRow("token with line end") << record(upperId, goodToken + QLatin1Char('\n')) << false;
        QTest::newRow("token not a string") << record(upperId, 12345) << false;
        QTest::newRow("token missing") << record(upperId, QJsonValue(QJsonValue::Undefined)) << false;
        QTest::newRow("not JSON") << QByteArray("garbage") << false;
    }

    // Once the reference file exists the identity is never made again.
    void storedRecords()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, valid);
        StoreSandbox sandbox;
        QVERIFY(SecureStore::write(QStringLiteral("installation"), stored));

        // The second round shows that the first neither replaced the record nor kept the lock,
        // whether the record was accepted or refused.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QString error;
            const QJsonObject device = DeviceIdentity::loginDevice(&error);
            QCOMPARE(device.isEmpty(), !valid);
            QCOMPARE(error, valid ? QString() : unreadableText);
            QCOMPARE(SecureStore::read(QStringLiteral("installation")), stored);
            QVERIFY(lockIsFree());
            if (valid) {
                // Fields the code does not know are passed on from the record to the device
                // object.
                QCOMPARE(device.value(QStringLiteral("extra")).toString(), QStringLiteral("kept"));
                QCOMPARE(QJsonDocument::fromJson(stored).object().value(QStringLiteral("installationId")),
                         device.value(QStringLiteral("installationId")));
            }
        }
    }

    void itemGoneFromKeyring()
    {
        StoreSandbox sandbox;
        QVERIFY(!DeviceIdentity::loginDevice(nullptr).isEmpty());
        const QString referencePath = SecureStore::directory() + QStringLiteral("/installation.dpapi");
        QFile file(referencePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray reference = file.readAll();
        // Removes the secret from the keyring but leaves the reference file that names it. The
        // file alone must count as an existing identity, so the call has to fail and not register
        // a new device.
        QVERIFY(Keyring::clear(Keyring::keyNamedBy(referencePath)));

        QString error;
        QVERIFY(DeviceIdentity::loginDevice(&error).isEmpty());
        QCOMPARE(error, unreadableText);
        QCOMPARE(SecureStore::read(QStringLiteral("installation")), QByteArray());
        // The first readAll() left the position at the end, so go back before comparing.
        QVERIFY(file.seek(0));
        QCOMPARE(file.readAll(), reference);
    }

    void lockHeldByAnotherInstance()
    {
        StoreSandbox sandbox;
        QProcess holder;
        holder.start(selfPath(), {QStringLiteral("--hold-lock"), QStringLiteral("30000")});
        // Waiting for the child's line guarantees that the lock is taken before loginDevice is
        // timed.
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine(), QByteArray("locked\n"));

        QElapsedTimer waited;
        waited.start();
        QString error;
        QVERIFY(DeviceIdentity::loginDevice(&error).isEmpty());
        QCOMPARE(error, lockText);
        // The lock is waited for about 5 s. The lower bound allows 100 ms of timer tolerance and
        // the upper one leaves room for a slow machine.
        QVERIFY2(waited.elapsed() >= 4900 && waited.elapsed() < 15000, qPrintable(QString::number(waited.elapsed())));
        QVERIFY(!QFile::exists(SecureStore::directory() + QStringLiteral("/installation.dpapi")));

        // Once the other instance is gone its lock is stale and is taken over.
        holder.kill();
        // A killed process cannot release its lock, so the lock file stays behind. QLockFile
        // recognises it as stale because the process recorded in it no longer runs, which is why
        // the end of the child is awaited first.
        QVERIFY(holder.waitForFinished(10000));
        error.clear();
        QVERIFY(!DeviceIdentity::loginDevice(&error).isEmpty());
        QCOMPARE(error, QString());
    }

    void lockWaitsForShortHolder()
    {
        StoreSandbox sandbox;
        QProcess holder;
        // 1.5 s is well inside the 5 s wait, so the call must wait for the holder and then
        // succeed, not give up at the first refusal.
        holder.start(selfPath(), {QStringLiteral("--hold-lock"), QStringLiteral("1500")});
        QVERIFY(holder.waitForReadyRead(10000));
        QString error;
        QVERIFY(!DeviceIdentity::loginDevice(&error).isEmpty());
        QCOMPARE(error, QString());
        QVERIFY(holder.waitForFinished(10000));
    }

    void simultaneousFirstUseMakesOneIdentity()
    {
        StoreSandbox sandbox;
        QList<QProcess*> children;
        // All four are started before any is waited for, so that they compete for the first
        // creation.
        for (int i = 0; i < 4; ++i) {
            auto* child = new QProcess(this);
            child->start(selfPath(), {QStringLiteral("--print-device")});
            children.append(child);
        }
        QSet<QString> ids;
        for (QProcess* child : children) {
            QVERIFY(child->waitForFinished(30000));
            const QByteArray output = child->readAllStandardOutput();
            delete child;
            // Under heavy load a child may wait out the 5 s lock; it must say so
            // and create nothing.
            if (output == lockText.toUtf8())
                continue;
            // Any output other than a device, such as another error text, parses to an empty
            // object and adds an empty id. The check after the loop then fails on it.
            ids.insert(QJsonDocument::fromJson(output).object().value(QStringLiteral("installationId")).toString());
        }
        // One id means that the children that got the lock agreed. If all four had timed out, the
        // set would be empty and this would fail as well.
        QCOMPARE(ids.size(), 1);
        QVERIFY(!ids.contains(QString()));
        QCOMPARE(DeviceIdentity::loginDevice(nullptr).value(QStringLiteral("installationId")).toString(),
                 *ids.begin());
    }

    // Runs DeviceIdentityLockedTest in a keyring of its own.
    void lockedCollection()
    {
        QByteArray output;
        QVERIFY2(PrivateKeyring::run(&output) == 0, output.constData());
        // The exit code would also be 0 if the test had been skipped, so its PASS line is looked
        // for too.
        QVERIFY2(output.contains("PASS   : DeviceIdentityLockedTest::lockedKeyring()"), output.constData());
    }
};

// The process that owns the Secret Service name on the session bus.
pid_t secretServicePid()
{
    // Asks the bus itself which process owns the name. A failed call gives 0, and so does an
    // answer without a number, because the empty capture converts to 0.
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                 QStringLiteral("org.freedesktop.secrets")});
    if (!gdbus.waitForFinished(20000) || gdbus.exitCode() != 0)
        return 0;
    // The answer reads "(uint32 1234,)".
    static const QRegularExpression number(QStringLiteral(R"(uint32 (\d+))"));
    return pid_t(number.match(QString::fromLatin1(gdbus.readAllStandardOutput())).captured(1).toLong());
}

// Runs in the private keyring started by lockedCollection(). The order of the slots matters:
// lockedKeyring() locks the collection and nothing here unlocks it, so the test that needs a
// readable keyring comes first.
class DeviceIdentityLockedTest : public QObject
{
    Q_OBJECT

private slots:
    // A Secret Service that stops answering: each call is given up at the
    // store's time limit and ends in the failure text, not in a hang.
    void unansweredServiceEndsInTheFailureText()
    {
        StoreSandbox existing;
        QVERIFY(!DeviceIdentity::loginDevice(nullptr).isEmpty());
        const pid_t service = secretServicePid();
        // kill() with 0 would signal this process's own group and 1 is init, so neither may reach
        // the SIGSTOP below.
        QVERIFY(service > 1);
        QFile command(QStringLiteral("/proc/%1/comm").arg(service));
        QVERIFY(command.open(QIODevice::ReadOnly));
        // Confirms that the process about to be stopped is the keyring daemon. Linux cuts the name
        // in comm to 15 characters, hence the comparison of the beginning only.
        QVERIFY(command.readAll().startsWith("gnome-keyring"));
        const int previousTimeout = SecureStore::callTimeoutMs();
        SecureStore::setCallTimeoutMs(2000);
        QVERIFY(::kill(service, SIGSTOP) == 0);
        QElapsedTimer timer;
        timer.start();
        QString error;
        const QJsonObject device = DeviceIdentity::loginDevice(&error);
        // The time is taken, the daemon resumed and the old limit restored before anything is
        // checked. A failing QVERIFY returns at once and would otherwise leave the daemon stopped
        // for the tests that follow.
        const qint64 elapsed = timer.elapsed();
        ::kill(service, SIGCONT);
        SecureStore::setCallTimeoutMs(previousTimeout);
        QVERIFY(device.isEmpty());
        QCOMPARE(error, unreadableText);
        // Well below the 25 s that a single unanswered D-Bus call waits.
        QVERIFY2(elapsed < 15000, qPrintable(QString::number(elapsed)));
        // Calls start again once the one given up has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!KeyringCall::abandonedCallWaits(), 30000);
        QVERIFY(!DeviceIdentity::loginDevice(nullptr).isEmpty());
    }

    void lockedKeyring()
    {
        StoreSandbox existing;
        // The identity has to be stored while the keyring is still open, so that the later failure
        // is one of reading and not of saving.
        const QJsonObject device = DeviceIdentity::loginDevice(nullptr);
        QVERIFY(!device.isEmpty());
        QVERIFY(PrivateKeyring::lockDefaultCollection());

        // A stored identity that cannot be read is not replaced.
        QString error;
        QVERIFY(DeviceIdentity::loginDevice(&error).isEmpty());
        QCOMPARE(error, unreadableText);
        QVERIFY(QFile::exists(SecureStore::directory() + QStringLiteral("/installation.dpapi")));
        QVERIFY(lockIsFree());

        // On first use a failed store sends nothing and leaves no trace.
        StoreSandbox fresh;
        error.clear();
        QVERIFY(DeviceIdentity::loginDevice(&error).isEmpty());
        // The new sandbox has no reference file, so the call goes on to create an identity. The
        // locked keyring refuses to store it, which gives the save text in place of the unreadable
        // one.
        QCOMPARE(error, saveFailedText);
        QVERIFY(!QFile::exists(SecureStore::directory() + QStringLiteral("/installation.dpapi")));
        QVERIFY(lockIsFree());
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setIdentityNames();
    const QStringList arguments = app.arguments();
    const QString mode = arguments.value(1);
    // The child modes come before the test runner, which would not know these arguments.
    if (mode == QLatin1String("--print-device") || mode == QLatin1String("--hold-lock"))
        return childMain(mode, arguments.mid(2));
    if (PrivateKeyring::inside()) {
        DeviceIdentityLockedTest test;
        // The number of failed tests becomes the exit code, which PrivateKeyring::run() is
        // expected to hand to lockedCollection() as 0.
        return QTest::qExec(&test, argc, argv);
    }
    DeviceIdentityTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "deviceidentity_test.moc"
