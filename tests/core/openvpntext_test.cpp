// The OpenVPN client text, checked by the real openvpn: it must load the
// inline CA and tls-crypt key and reach its socket set-up (a datagram
// arrives at a loopback UDP socket standing in for the server).

#include "connectionfixtures.h"
#include "models.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

QString openVpnProgram()
{
    // The first search uses PATH. Ordinary users often lack the sbin directories there, hence the
    // second search; an empty result means neither found it.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("openvpn"));
    return found.isEmpty()
        ? QStandardPaths::findExecutable(QStringLiteral("openvpn"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
        : found;
}

// Flips one character inside the certificate's body: the text still passes
// the block pattern but no longer holds a certificate.
QString damagedCertificate(const QString &ca)
{
    QString damaged = ca;
    // Skips the header line: the tenth character after the first line break lies in the encoded
    // body. The text must therefore have a line break and at least ten characters after it.
    const qsizetype at = damaged.indexOf(u'\n') + 10;
    // Always writing A would change nothing where an A already stands.
    damaged[at] = damaged[at] == u'A' ? u'B' : u'A';
    return damaged;
}

} // namespace

class OpenVpnTextTest : public QObject
{
    Q_OBJECT

private slots:
    void realOpenVpnReadsTheText_data();
    void realOpenVpnReadsTheText();
};

void OpenVpnTextTest::realOpenVpnReadsTheText_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("reachesSocket");
    const QString ca = ConnectionFixtures::openVpnCa();
    QTest::newRow("generated text") << ca << true;
    // Shows that the run above really depends on the CA being loaded.
    QTest::newRow("damaged certificate") << damagedCertificate(ca) << false;
}

void OpenVpnTextTest::realOpenVpnReadsTheText()
{
    QFETCH(QString, ca);
    QFETCH(bool, reachesSocket);
    const QString program = openVpnProgram();
    QVERIFY2(!program.isEmpty(), "openvpn is not installed (scripts/install-deps.sh test installs it)");

    // Port 0 lets the system pick a free port. The socket stays open without answering, so
    // openvpn's first datagram simply waits in its queue.
    QUdpSocket server;
    QVERIFY(server.bind(QHostAddress::LocalHost, 0));
    QJsonObject profile = ConnectionFixtures::managedProfile(QStringLiteral("openvpn"));
    profile.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    profile.insert(QStringLiteral("port"), server.localPort());
    profile.insert(QStringLiteral("ca"), ca);
    const auto connection =
        Models::Connection::parse(QJsonObject{{QStringLiteral("uri"), ConnectionFixtures::managedUri(profile)}});
    QVERIFY(connection);
    QByteArray text = connection->config(0, QString(), QString(), true);
    // Proves that the replacement below has something to replace. /bin/true succeeds without doing
    // anything, so the run needs no installed DNS helper.
    QVERIFY(text.contains("up /usr/lib/dwexvpn/openvpn-dns\n"));
    text.replace("/usr/lib/dwexvpn/openvpn-dns", "/bin/true");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("client.ovpn")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
    // Closing flushes the buffered text before openvpn reads the file.
    file.close();

    QProcess openvpn;
    QByteArray output;
    openvpn.setProcessChannelMode(QProcess::MergedChannels);
    connect(&openvpn, &QProcess::readyRead, this, [&openvpn, &output] { output += openvpn.readAll(); });
    openvpn.start(program, {QStringLiteral("--config"), file.fileName()});
    QVERIFY(openvpn.waitForStarted());
    // A failed check returns from the function at once, so the guard is what stops openvpn on
    // every path from here. It also runs before the temporary directory is removed.
    const auto stop = qScopeGuard([&openvpn] {
        // Must come first: output is destroyed before the process object, and the handler above
        // still refers to it.
        openvpn.disconnect();
        openvpn.terminate();
        // Also false when openvpn has already exited, as with the damaged certificate; kill then
        // has no effect.
        if (!openvpn.waitForFinished(5000))
            openvpn.kill();
        openvpn.waitForFinished();
    });

    if (reachesSocket) {
        const QByteArray remote = "link remote: [AF_INET]127.0.0.1:" + QByteArray::number(server.localPort());
        // The waiting macros keep the event loop running, which is also what lets the handler
        // collect output.
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingDatagrams(), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(output.contains(remote), output.constData(), 5000);
        QVERIFY2(!output.contains("fatal error"), output.constData());
    } else {
        // Here openvpn must give up by itself, before sending anything.
        QTRY_VERIFY_WITH_TIMEOUT(openvpn.state() == QProcess::NotRunning, 20000);
        QVERIFY(!server.hasPendingDatagrams());
        QVERIFY2(output.contains("Cannot load CA certificate"), output.constData());
    }
    // Applies to both rows: the damaged certificate must fail as a certificate, not as a rejected
    // option.
    QVERIFY2(!output.contains("Options error"), output.constData());
}

QTEST_GUILESS_MAIN(OpenVpnTextTest)
#include "openvpntext_test.moc"
