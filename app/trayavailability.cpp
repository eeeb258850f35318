/*
 * Answers from the override when one is set, otherwise from Qt; both functions share that override
 * through a function-local static built at first use.
 */
#include "trayavailability.h"

#include <QSystemTrayIcon>

namespace {

std::function<bool()>& overrideAnswer()
{
    static std::function<bool()> answer;
    return answer;
}

} // namespace

namespace TrayAvailability {

bool available()
{
    if (overrideAnswer())
        return overrideAnswer()();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void setOverride(std::function<bool()> answer)
{
    overrideAnswer() = std::move(answer);
}

} // namespace TrayAvailability
