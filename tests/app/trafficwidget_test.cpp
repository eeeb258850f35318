#include "roottests.h"
#include "trafficwidget.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QtTest>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

class TrafficWidgetProbe
{
public:
    explicit TrafficWidgetProbe(TrafficWidget& chart) : chart(chart) {}

    QList<QPointF> history() const { return chart.history; }
    bool ratesValid() const { return chart.ratesValid; }
    bool hasBaseline() const { return chart.hasBaseline; }
    double download() const { return chart.download; }
    double upload() const { return chart.upload; }
    double displayedScale() const { return chart.displayedScale; }
    double targetScale() const { return chart.targetScale; }
    bool sampling() const { return chart.sampleTimer.isActive(); }
    bool animating() const { return chart.frameTimer.isActive(); }
    qint64 sinceLastSample() const { return chart.sampleClock.elapsed(); }
    // Sampling by hand from here on, so a test knows when readings happen.
    void holdSampling() { chart.sampleTimer.stop(); }
    void easeOnce() { chart.easeScale(); }

private:
    TrafficWidget& chart;
};

namespace {

// Set in main when the test runs in its own network and mount namespace with
// sysfs mounted anew: only then may it make links.
bool privateNetwork = false;
const char* const namespaceMarker = "DWEX_TRAFFIC_PRIVATE_NETWORK";

// Noted as a skip, so that CTest reports the program as skipped, not as passed.
#define SKIP_OUTSIDE_A_PRIVATE_NETWORK()                                                                               \
    do {                                                                                                               \
        if (!privateNetwork) {                                                                                         \
            RootTests::noteSkip();                                                                                     \
            QSKIP("needs root: runs in a private network and mount namespace");                                        \
        }                                                                                                              \
    } while (false)

bool ip(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool operational(const QString& interface)
{
    QFile state(QStringLiteral("/sys/class/net/%1/operstate").arg(interface));
    return state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up";
}

// A veth pair: what "dwexpeer" sends, "DwexVPN" receives. The kernel attaches
// the send queues only once both ends report up (frames sent before are
// dropped uncounted), so wait for that.
bool addLink()
{
    return ip({"link", "add", "DwexVPN", "type", "veth", "peer", "name", "dwexpeer"})
        && ip({"link", "set", "DwexVPN", "up"}) && ip({"link", "set", "dwexpeer", "up"})
        && QTest::qWaitFor([] { return operational("DwexVPN") && operational("dwexpeer"); }, 10000);
}

bool removeLink() { return ip({"link", "del", "DwexVPN"}); }

// Sends frames of exactly `size` bytes out of one interface, so the counters
// grow by known amounts.
bool sendFrames(const char* interface, int count, int size)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return false;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = int(if_nametoindex(interface));
    address.sll_halen = ETH_ALEN;
    std::memset(address.sll_addr, 0xff, ETH_ALEN);
    QByteArray frame(size, '\0');
    std::memset(frame.data(), 0xff, ETH_ALEN);          // broadcast
    frame[12] = char(0x88);                            // local experimental ethertype
    frame[13] = char(0xb5);
    bool sent = address.sll_ifindex != 0;
    for (int i = 0; sent && i < count; ++i)
        sent = ::sendto(fd, frame.constData(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address)
            == size;
    ::close(fd);
    return sent;
}

// The rate a sample taken now gives for `bytes`, as a range: the widget's own
// clock moves on by a millisecond or two between the look and the reading.
bool rateMatches(double rate, qint64 bytes, qint64 elapsedBefore)
{
    const double highest = bytes * 1000.0 / std::max<qint64>(1, elapsedBefore);
    const double lowest = bytes * 1000.0 / (elapsedBefore + 20);
    return rate >= lowest - 1e-9 && rate <= highest + 1e-9;
}

}  // namespace

class TrafficWidgetTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName("DwexVPNTests");
        QCoreApplication::setApplicationName("TrafficWidgetTest");
    }

    void cleanup()
    {
        if (privateNetwork)
            removeLink(); // may already be gone
    }

    void rateTexts_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0 B/s";
        QTest::newRow("999") << 999.0 << "999 B/s";
        QTest::newRow("1000") << 1000.0 << "1.0 KB/s";
        QTest::newRow("999,960") << 999960.0 << "1000.0 KB/s";
        QTest::newRow("2,500,000") << 2500000.0 << "2.5 MB/s";
        QTest::newRow("5e12") << 5e12 << "5000.0 GB/s";
    }

    void rateTexts()
    {
        QFETCH(double, rate);
        QFETCH(QString, text);
        TrafficWidget chart;
        QCOMPARE(chart.rate(rate), text);
    }

    void startsHiddenAndIdle()
    {
        QWidget page;
        auto* chart = new TrafficWidget(&page);
        page.show();
        QVERIFY(!chart->isVisible());
        QCOMPARE(chart->objectName(), QString("trafficChart"));
        QCOMPARE(chart->accessibleName(), QString("Live VPN traffic"));
        QCOMPARE(chart->height(), 136);
        QCOMPARE(chart->maximumWidth(), 620);
        QCOMPARE(chart->toolTip(), QString("DwexVPN adapter traffic · download is solid, upload is dashed"));
        TrafficWidgetProbe probe(*chart);
        QVERIFY(!probe.sampling() && !probe.animating());
    }

    void switchesOnAndOff()
    {
        QWidget page;
        auto* chart = new TrafficWidget(&page);
        page.show();
        TrafficWidgetProbe probe(*chart);
        chart->preview();
        QVERIFY(chart->isVisible());
        const QList<QPointF> previewed = probe.history();
        chart->setConnected(true); // already on: nothing is reset
        QCOMPARE(probe.history(), previewed);
        chart->setConnected(false);
        QVERIFY(!chart->isVisible());
        QVERIFY(!probe.sampling() && !probe.animating());
        QCOMPARE(probe.history(), QList<QPointF>(61, QPointF(0, 0)));
        QCOMPARE(probe.displayedScale(), 1000.0);
        QCOMPARE(probe.targetScale(), 1000.0);
        chart->setConnected(true);
        QVERIFY(chart->isVisible());
        QVERIFY(probe.sampling() && probe.animating());
        QCOMPARE(probe.history().size(), 61);
    }

    void previewFillsMadeUpData()
    {
        TrafficWidget chart;
        TrafficWidgetProbe probe(chart);
        chart.preview();
        QVERIFY(!probe.sampling());
        QVERIFY(probe.animating());
        QVERIFY(probe.ratesValid());
        const QList<QPointF> history = probe.history();
        QCOMPARE(history.size(), 61);
        QVERIFY(std::abs(history.at(0).x() - 575000) < 1e-6);
        QVERIFY(std::abs(history.at(0).y() - 153000) < 1e-6);
        const double download10 = (0.25 + 0.2 * std::sin(3.1) + 0.4 * std::pow(std::sin(1.3), 4)) * 2300000;
        QVERIFY(std::abs(history.at(10).x() - download10) < 1e-6);
        QCOMPARE(probe.download(), history.last().x());
        QCOMPARE(probe.displayedScale(), 2300000.0);
        const double before = probe.displayedScale();
        probe.easeOnce();
        QCOMPARE(probe.displayedScale(), before); // at its target already
    }

    void readsTheInterfaceCounters()
    {
        SKIP_OUTSIDE_A_PRIVATE_NETWORK();
        QWidget page;
        page.resize(640, 200);
        auto* chart = new TrafficWidget(&page);
        chart->setGeometry(10, 10, 620, 136);
        page.show();
        TrafficWidgetProbe probe(*chart);

        // No interface: nothing to read, and no baseline.
        chart->setConnected(true);
        probe.holdSampling();
        QVERIFY(!probe.hasBaseline());
        QCOMPARE(chart->accessibleDescription(), QString());

        QVERIFY(addLink());
        chart->sample(); // the first reading only sets the baseline
        QVERIFY(probe.hasBaseline());
        QVERIFY(!probe.ratesValid());
        QCOMPARE(probe.history().last(), QPointF(0, 0));
        QCOMPARE(chart->accessibleDescription(), QString("Measuring VPN adapter traffic"));

        QVERIFY(sendFrames("dwexpeer", 50, 1000)); // received by DwexVPN
        QVERIFY(sendFrames("DwexVPN", 20, 500));   // sent by DwexVPN
        QTest::qWait(300);
        const qint64 elapsed = probe.sinceLastSample();
        chart->sample();
        QVERIFY(probe.ratesValid());
        QVERIFY2(rateMatches(probe.download(), 50000, elapsed), qPrintable(QString::number(probe.download())));
        QVERIFY2(rateMatches(probe.upload(), 10000, elapsed), qPrintable(QString::number(probe.upload())));
        QCOMPARE(probe.history().size(), 61);
        QCOMPARE(probe.history().last(), QPointF(probe.download(), probe.upload()));
        QCOMPARE(probe.targetScale(), 1.15 * probe.download());
        QCOMPARE(chart->accessibleDescription(),
                 QString("Download %1, upload %2").arg(chart->rate(probe.download()), chart->rate(probe.upload())));
        // For a person to look at, when DWEX_PICTURE_DIR names a folder.
        if (const QString pictures = qEnvironmentVariable("DWEX_PICTURE_DIR"); !pictures.isEmpty())
            QVERIFY(chart->grab().save(QDir(pictures).filePath("dwexvpn-traffic-measured.png")));

        // The scale eases a tenth of the way per frame.
        const double from = probe.displayedScale();
        probe.easeOnce();
        QCOMPARE(probe.displayedScale(), from + 0.1 * (probe.targetScale() - from));

        // A quiet second: zero rates are real rates.
        QTest::qWait(50);
        chart->sample();
        QVERIFY(probe.ratesValid());
        QCOMPARE(probe.download(), 0.0);
        QCOMPARE(probe.upload(), 0.0);
    }

    void survivesTheInterfaceGoingAwayAndComingBack()
    {
        SKIP_OUTSIDE_A_PRIVATE_NETWORK();
        TrafficWidget chart;
        TrafficWidgetProbe probe(chart);
        QVERIFY(addLink());
        chart.setConnected(true);
        probe.holdSampling();
        QVERIFY(sendFrames("dwexpeer", 30, 1000));
        QTest::qWait(50);
        chart.sample();
        QVERIFY(probe.ratesValid());
        const QList<QPointF> before = probe.history();

        // Gone: no rates, no baseline, the history kept as it was.
        QVERIFY(removeLink());
        chart.sample();
        QVERIFY(!probe.ratesValid());
        QVERIFY(!probe.hasBaseline());
        QCOMPARE(probe.history(), before);
        QCOMPARE(chart.accessibleDescription(), QString("Download %1, upload %2")
                                                    .arg(chart.rate(before.last().x()), chart.rate(before.last().y())));

        // Back: the first reading is a baseline again, the second gives rates.
        QVERIFY(addLink());
        chart.sample();
        QVERIFY(!probe.ratesValid());
        QCOMPARE(probe.history().last(), QPointF(0, 0));
        QVERIFY(sendFrames("DwexVPN", 10, 800));
        QTest::qWait(50);
        chart.sample();
        QVERIFY(probe.ratesValid());
        QVERIFY(probe.upload() > 0);
    }

    void countersThatWentBackwardsGiveAZeroSample()
    {
        SKIP_OUTSIDE_A_PRIVATE_NETWORK();
        TrafficWidget chart;
        TrafficWidgetProbe probe(chart);
        QVERIFY(addLink());
        chart.setConnected(true);
        probe.holdSampling();
        QVERIFY(sendFrames("dwexpeer", 40, 1000));
        QVERIFY(sendFrames("DwexVPN", 40, 1000));
        QTest::qWait(50);
        chart.sample();
        QVERIFY(probe.ratesValid());

        // Replaced between two readings: the new link counts from zero.
        QVERIFY(removeLink());
        QVERIFY(addLink());
        chart.sample();
        QVERIFY(probe.hasBaseline());
        QVERIFY(!probe.ratesValid());
        QCOMPARE(probe.history().last(), QPointF(0, 0));
        QCOMPARE(chart.accessibleDescription(), QString("Measuring VPN adapter traffic"));
        QTest::qWait(50);
        chart.sample();
        QVERIFY(probe.ratesValid());
    }

    void samplesEverySecondWhileOn()
    {
        SKIP_OUTSIDE_A_PRIVATE_NETWORK();
        QVERIFY(addLink());
        TrafficWidget chart;
        TrafficWidgetProbe probe(chart);
        chart.setConnected(true);
        QVERIFY(!probe.ratesValid());
        QVERIFY(sendFrames("dwexpeer", 10, 1000));
        QTRY_VERIFY_WITH_TIMEOUT(probe.ratesValid(), 5000); // the timer's next reading
        QVERIFY(probe.download() > 0);
    }
};

int main(int argc, char** argv)
{
    // As root, run again inside a private network and mount namespace, where
    // links can be made freely and nothing can leave the machine.
    if (geteuid() == 0 && !std::getenv(namespaceMarker)) {
        setenv(namespaceMarker, "1", 1);
        std::vector<char*> arguments{const_cast<char*>("unshare"), const_cast<char*>("--net"),
                                     const_cast<char*>("--mount"), const_cast<char*>("--propagation"),
                                     const_cast<char*>("private")};
        for (int i = 0; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        execvp("unshare", arguments.data());
        // No unshare: run here, with the namespace cases skipped.
        unsetenv(namespaceMarker);
    }
    if (std::getenv(namespaceMarker)) {
        // sysfs shows the links of the namespace that mounts it; IPv6 stays
        // off so no automatic packets disturb the counters.
        privateNetwork = ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
        for (const char* path : {"/proc/sys/net/ipv6/conf/default/disable_ipv6", "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
            if (std::FILE* file = std::fopen(path, "w")) {
                std::fputs("1", file);
                std::fclose(file);
            }
        }
    }
    QApplication application(argc, argv);
    TrafficWidgetTest test;
    return RootTests::exitCode(QTest::qExec(&test, argc, argv));
}

#include "trafficwidget_test.moc"
