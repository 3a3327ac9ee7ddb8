/*
 * Turns Ctrl-C into a Qt signal: onSigint writes a byte to a pipe, the notifier wakes the event
 * loop, and drain() empties the pipe and emits requested() the first time.
 */
#include "stopsignal.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace cli {

namespace {

// Read by the handler, which may run at any moment on any thread.
volatile sig_atomic_t writeEnd = -1;

void onSigint(int)
{
    // write() may change errno under the code the signal interrupted.
    const int savedErrno = errno;
    const char byte = 1;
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
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

StopSignal::~StopSignal()
{
    // Before the pipe closes, so that no later SIGINT starts a handler that writes to a closed
    // descriptor.
    signal(SIGINT, SIG_DFL);
    writeEnd = -1;
    delete notifier;
    for (int &fd : pipeEnds)
        if (fd >= 0)
            ::close(fd);
}

void StopSignal::drain()
{
    // The pipe is non-blocking: read() fails once it is empty, which ends the loop.
    char bytes[16];
    while (::read(pipeEnds[0], bytes, sizeof bytes) > 0) {
    }
    if (seen)
        return;
    seen = true;
    emit requested();
}

} // namespace cli
