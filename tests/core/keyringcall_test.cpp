#include "keyringcall.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<void*> dropped{nullptr};

// Wipes the secret as the store's drop function does.
void wipeAndRemember(void* result)
{
    std::memset(result, 0, std::strlen(static_cast<char*>(result)));
    dropped = result;
}

// A call that never ends.
void* hangForEver()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

class KeyringCallTest : public QObject
{
    Q_OBJECT

private slots:
    void resultWithinTheLimit()
    {
        static char secret[] = "token";
        dropped = nullptr;
        QCOMPARE(KeyringCall::run([] { return static_cast<void*>(secret); }, wipeAndRemember, 5000),
                 static_cast<void*>(secret));
        QCOMPARE(QByteArray(secret), QByteArray("token"));
        QCOMPARE(dropped.load(), nullptr);
    }

    // The caller stops waiting at the limit; the result that comes later is
    // nobody's and goes to the drop function, which wipes it.
    void lateResultIsDropped()
    {
        static char secret[] = "late token";
        dropped = nullptr;
        std::atomic<bool> release{false};
        QElapsedTimer timer;
        timer.start();
        void* result = KeyringCall::run(
            [&release] {
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return static_cast<void*>(secret);
            },
            wipeAndRemember, 200);
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(result, nullptr);
        QVERIFY2(elapsed >= 190 && elapsed < 1000, qPrintable(QString::number(elapsed)));
        QCOMPARE(dropped.load(), nullptr);
        release = true;
        QTRY_COMPARE(dropped.load(), static_cast<void*>(secret));
        QCOMPARE(secret[0], '\0');
    }

    // While a call given up at its limit still waits (on a prompt nobody
    // answered), the next call fails at once without running; the late
    // function sees the failure before calls run again.
    void oneWaitingCallAtATime()
    {
        std::atomic<bool> release{false};
        std::atomic<bool> lateRan{false};
        std::atomic<bool> lateSawFailure{false};
        std::atomic<bool> gateHeldDuringLate{false};
        std::atomic<int> laterCallsRan{0};
        static char stored[] = "stored";
        const auto laterCall = [&laterCallsRan] {
            ++laterCallsRan;
            return static_cast<void*>(stored);
        };

        QCOMPARE(KeyringCall::run(
                     [&release]() -> void* {
                         while (!release)
                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         return nullptr;
                     },
                     [&](void* result) {
                         lateSawFailure = result == nullptr;
                         gateHeldDuringLate = KeyringCall::abandonedCallWaits();
                         lateRan = true;
                     },
                     100),
                 nullptr);
        QVERIFY(KeyringCall::abandonedCallWaits());

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(KeyringCall::run(laterCall, nullptr, 5000), nullptr);
        QVERIFY2(timer.elapsed() < 50, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(laterCallsRan.load(), 0);

        release = true;
        QTRY_VERIFY(!KeyringCall::abandonedCallWaits());
        QVERIFY(lateRan);
        QVERIFY(lateSawFailure);
        QVERIFY(gateHeldDuringLate);
        QCOMPARE(KeyringCall::run(laterCall, nullptr, 5000), static_cast<void*>(stored));
        QCOMPARE(laterCallsRan.load(), 1);
    }

    // Leaving the program does not wait for a call that never ends.
    void exitWhileACallHangs()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--abandon-and-exit")});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("abandoned\n"));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--abandon-and-exit")) {
        const bool abandoned = KeyringCall::run(hangForEver, nullptr, 100) == nullptr;
        std::printf(abandoned ? "abandoned\n" : "returned\n");
        return 0;
    }
    KeyringCallTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "keyringcall_test.moc"
