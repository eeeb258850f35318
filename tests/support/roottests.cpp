/*
 * A skip noted during the run turns exit code 0 into SkippedExitCode; failure counts pass through
 * unchanged.
 */
#include "roottests.h"

#include <unistd.h>

namespace {

bool skipped = false;

} // namespace

namespace RootTests {

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

void noteSkip()
{
    skipped = true;
}

int exitCode(int qtestResult)
{
    return qtestResult == 0 && skipped ? SkippedExitCode : qtestResult;
}

} // namespace RootTests
