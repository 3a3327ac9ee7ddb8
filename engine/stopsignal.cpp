#include "stopsignal.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace engine {

namespace {

// Read by the handler, which may run at any moment on any thread.
volatile sig_atomic_t writeEnd = -1;

void onStopSignal(int signalNumber)
{
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    if (writeEnd >= 0 && ::write(writeEnd, &byte, 1) < 0) {
        // A full pipe already holds a stop request.
    }
    errno = savedErrno;
}

} // namespace

StopSignal::StopSignal(QObject *parent)
    : QObject(parent)
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    writeEnd = pipeEnds[1];
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { drain(); });

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < stopSignals.size(); ++i) {
        const int number = stopSignals[i];
        if (sigaction(number, nullptr, &previous[i]) != 0)
            continue;
        // Ctrl-C always stops; the others not when the program was started
        // to outlive them.
        if (number != SIGINT && previous[i].sa_handler == SIG_IGN)
            continue;
        installed[i] = sigaction(number, &action, nullptr) == 0;
    }
}

StopSignal::~StopSignal()
{
    for (size_t i = 0; i < stopSignals.size(); ++i)
        if (installed[i])
            sigaction(stopSignals[i], &previous[i], nullptr);
    writeEnd = -1;
    delete notifier;
    for (int &fd : pipeEnds)
        if (fd >= 0)
            ::close(fd);
}

void StopSignal::drain()
{
    char bytes[16];
    int first = 0;
    for (ssize_t n; (n = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0;)
        if (first == 0)
            first = static_cast<unsigned char>(bytes[0]);
    if (which != 0 || first == 0)
        return;
    which = first;
    emit requested(which);
}

} // namespace engine
