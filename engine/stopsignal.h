// Ctrl-C (SIGINT), SIGTERM and SIGHUP: the command line stops a recording or
// scan on each, like the window's Stop button, and the window quits as by
// its Quit (which stops an acquisition first and writes its files). The signal handler only writes the
// signal's number into a pipe; the main thread's event loop reads it and asks
// the engine to stop, which then writes the whole frames received.
#pragma once

#include <QObject>

#include <signal.h>

#include <array>

class QSocketNotifier;

namespace engine {

class StopSignal : public QObject {
    Q_OBJECT
public:
    // The signals that stop a run. SIGTERM or SIGHUP that the program was
    // started with ignored (nohup) stays ignored.
    static constexpr std::array<int, 3> stopSignals = {SIGINT, SIGTERM, SIGHUP};

    // Installs the handler; one object at a time.
    explicit StopSignal(QObject *parent = nullptr);
    // Puts back the handlers it found.
    ~StopSignal() override;

    bool arrived() const { return which != 0; }
    // The first stop signal that arrived; 0 while none has.
    int signalNumber() const { return which; }

signals:
    // Once, on the first stop signal.
    void requested(int signalNumber);

private:
    void drain();

    int pipeEnds[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
    int which = 0;
    std::array<struct sigaction, stopSignals.size()> previous{};
    std::array<bool, stopSignals.size()> installed{};
};

} // namespace engine
