// Ctrl-C (SIGINT) during a recording or scan: stops it like the window's
// Stop button. The signal handler only writes one byte into a pipe; the
// main thread's event loop reads it and asks the engine to stop, which then
// writes the whole frames received.
#pragma once

#include <QObject>

#include <atomic>

class QSocketNotifier;

namespace cli {

class StopSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handler; one object at a time.
    explicit StopSignal(QObject *parent = nullptr);
    // Puts the default handler back.
    ~StopSignal() override;

    bool arrived() const { return seen; }

signals:
    // Once, on the first Ctrl-C.
    void requested();

private:
    void drain();

    int pipeEnds[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
    bool seen = false;
};

} // namespace cli
