// The user sentences for what a failed tunnel engine printed.

#include "models.h"

#include <QtTest>

namespace {

// The seven sentences are written out here and QCOMPARE compares whole texts, so a sentence
// reworded in Models::tunnelError() has to be changed here as well.
const QString rejected =
    QStringLiteral("The VPN server rejected this profile. Sign in again or contact support.");
const QString insecure = QStringLiteral(
    "Could not establish a secure connection to this server. Try another server or contact support.");
const QString denied = QStringLiteral(
    "Linux denied access to the VPN network adapter. Allow administrator access and check your security software.");
const QString adapter = QStringLiteral(
    "The VPN network adapter could not start. Restart the VPN app and retry; reinstall Dwex VPN if the problem "
    "continues.");
const QString configuration =
    QStringLiteral("The VPN engine could not load its network configuration. Update Dwex VPN or contact support.");
const QString refused =
    QStringLiteral("The VPN server refused the connection. Choose another server or contact support.");
const QString unreachable = QStringLiteral(
    "The VPN server could not be reached. Check your internet connection or choose another server.");

} // namespace

class TunnelErrorTest : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
};

// Each row pairs raw engine output with the sentence expected for it. A null QString in the second
// column stands for output that gets no sentence.
void TunnelErrorTest::rules_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("text");

    // Each listed string, in the output's own case.
    QTest::newRow("auth_failed capitals") << QByteArray("AUTH_FAILED,bad credentials") << rejected;
    // Capitals here and small letters in the "reality before refused" row lead to the same
    // sentence, so the match has to ignore case.
    QTest::newRow("reality") << QByteArray("proxy: REALITY verification failed, closing") << insecure;
    QTest::newRow("access is denied") << QByteArray("open device: Access is denied.") << denied;
    QTest::newRow("permission denied") << QByteArray("open /dev/net/tun: permission denied") << denied;
    QTest::newRow("wintun") << QByteArray("failed to load Wintun") << adapter;
    QTest::newRow("create tun mixed case") << QByteArray("Failed to Create TUN device: busy") << adapter;
    QTest::newRow("configure tun") << QByteArray("could not configure tun interface") << adapter;
    QTest::newRow("dns transport") << QByteArray("FATAL: start dns-transport[dns]: bad server") << configuration;
    QTest::newRow("decode config") << QByteArray("failed to decode config: invalid character") << configuration;
    QTest::newRow("parse config") << QByteArray("Failed to PARSE CONFIG") << configuration;
    QTest::newRow("connection refused") << QByteArray("dial udp 192.0.2.1:443: connection refused") << refused;
    QTest::newRow("i/o timeout") << QByteArray("dial tcp: I/O timeout") << unreachable;
    QTest::newRow("network unreachable") << QByteArray("sendto: Network is unreachable") << unreachable;

    // The earlier rule wins.
    QTest::newRow("permission before timeout") << QByteArray("i/o timeout\npermission denied") << denied;
    // The refusal is printed first and still loses: the order of the rules decides, not the
    // position in the output.
    QTest::newRow("reality before refused") << QByteArray("connection refused; reality verification failed")
                                            << insecure;
    // Four rules match this text: adapter, configuration, refused and rejected. The one for
    // auth_failed wins although its words come last.
    QTest::newRow("auth before everything")
        << QByteArray("create tun; parse config; connection refused; auth_failed") << rejected;

    // Nothing matches.
    QTest::newRow("exit code") << QByteArray("exited with code 1") << QString();
    // QCOMPARE takes a null and an empty QString as equal, so these rows do not tell which of the
    // two tunnelError() returns.
    QTest::newRow("empty") << QByteArray() << QString();
    // Both words of "connection refused" occur, but with another between them: a rule needs its
    // phrase in one piece.
    QTest::newRow("words split") << QByteArray("connection was refused") << QString();
    // The length is passed because the bytes begin with a zero. Without it QByteArray would
    // measure the literal as a C string and the row would test empty output once more.
    QTest::newRow("binary bytes") << QByteArray("\x00\xff\xfe tun", 6) << QString();
}

void TunnelErrorTest::rules()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, text);
    QCOMPARE(Models::tunnelError(output), text);
}

// Runs with a QCoreApplication only, so the test needs no display.
QTEST_GUILESS_MAIN(TunnelErrorTest)
#include "tunnelerror_test.moc"
