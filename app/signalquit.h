#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the program on SIGTERM and SIGINT the way its own quit does: the
// event loop ends, and the window, the caches and the settings are written
// and torn down as usual. The handler only writes a byte to a pipe that the
// event loop watches. A second signal, while the ending still runs, ends the
// program at once as it would without this.
class SignalQuit : public QObject
{
public:
    explicit SignalQuit(QObject* parent = nullptr);
    ~SignalQuit() override;

private:
    void quit();

    int pipeEnds[2] = {-1, -1};
    QSocketNotifier* notifier = nullptr;
};
