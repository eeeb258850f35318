// The program's own start (a smoke run) with one addition: at the window's
// first paint it prints the monotonic clock in nanoseconds and ends at once.
// firstpaint.py starts it and subtracts its own clock reading at the start.

#include "mainwindow.h"
#include "securestore.h"
#include "startup.h"

#include <QApplication>
#include <QEvent>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

class FirstPaint : public QObject
{
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && qobject_cast<MainWindow*>(static_cast<QWidget*>(watched)->window())) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
            _exit(0);
        }
        return false;
    }
};

} // namespace

int main(int argc, char* argv[])
{
    Startup::choosePlatform();
    QApplication application(argc, argv);
    FirstPaint firstPaint;
    application.installEventFilter(&firstPaint);
    return Startup::run(application, SecureStore::migrateLegacyData);
}
