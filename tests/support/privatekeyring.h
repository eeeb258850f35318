#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>
#include <QTest>

// Tests that lock the keyring run as a second copy of the test program in a
// keyring of their own, so the shared one of the parallel tests stays open.
namespace PrivateKeyring {

// True inside the private keyring that run() made.
bool inside();

// Whether an unlock prompt fails at once or shows where nobody answers it.
enum class Prompt { FailsAtOnce, Unanswered };

// Runs this test program again inside a fresh private keyring, with the given
// test functions (all when none); *output gets all it printed. Returns its
// exit code, -1 when it could not run or did not end within 120 s.
int run(QByteArray* output, const QStringList& testFunctions = {}, Prompt prompt = Prompt::FailsAtOnce);

// Locks the default collection; only inside the private keyring.
bool lockDefaultCollection();

// Whether the keyring's unlock prompter runs on the session bus.
bool prompterRuns();

} // namespace PrivateKeyring

// main() of a test program with an ordinary test class and one that runs only
// inside the private keyring.
#define DWEX_TEST_MAIN_WITH_PRIVATE_KEYRING(TestClass, PrivateTestClass) \
    int main(int argc, char** argv) \
    { \
        QCoreApplication app(argc, argv); \
        if (PrivateKeyring::inside()) { \
            PrivateTestClass test; \
            return QTest::qExec(&test, argc, argv); \
        } \
        TestClass test; \
        return QTest::qExec(&test, argc, argv); \
    }
