#pragma once

#include <QTest>

// Tests that need root run when the suite runs as root (as CI does) and are
// skipped, with the reason, for everyone else. A test program whose other
// tests all passed then exits with SkippedExitCode, which CTest reports as
// "skipped" rather than as passed or failed.
namespace RootTests {

// QtTest exits with the number of failures, at most 127; GoogleTest and
// Python's unittest with 0 or 1: a code above 127 is never a failure count.
inline constexpr int SkippedExitCode = 200;

bool runningAsRoot();
void noteSkip();
// The program's exit code for a QTest::qExec result.
int exitCode(int qtestResult);

} // namespace RootTests

#define SKIP_UNLESS_ROOT(reason)                                                                                       \
    do {                                                                                                               \
        if (!RootTests::runningAsRoot()) {                                                                             \
            RootTests::noteSkip();                                                                                     \
            QSKIP(reason);                                                                                             \
        }                                                                                                              \
    } while (false)

// QTEST_MAIN and QTEST_GUILESS_MAIN, with the exit code above.
#define ROOT_AWARE_MAIN_WRAPPER(TestObject, ...)                                                                       \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                             \
        __VA_ARGS__                                                                                                    \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return RootTests::exitCode(QTest::qExec(&tc, argc, argv));                                                     \
    }
#define ROOT_AWARE_MAIN(TestObject) ROOT_AWARE_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define ROOT_AWARE_GUILESS_MAIN(TestObject) ROOT_AWARE_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
