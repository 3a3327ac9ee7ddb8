// gatecam-cli run as a process, as a script runs it: in a folder of its
// own, its exit code and both output streams collected; or as a person runs
// it, on a terminal. Every run has a generous bound; a run that outlives it
// is killed and counts as hung.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include "terminalscreen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace clitest {

inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "cli-test";
    static char *argv[] = {name, nullptr};
    // Never destroyed: QProcess wants one for the whole run.
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;
}

constexpr int boundMs = 90000;

struct Result {
    bool finished = false; // within the bound, not crashed
    int exitCode = -1;
    std::string out, err;
};

inline QStringList qargs(const std::vector<std::string> &args)
{
    QStringList list;
    for (const std::string &a : args)
        list << QString::fromStdString(a);
    return list;
}

inline Result finish(QProcess &process)
{
    Result r;
    if (!process.waitForFinished(boundMs)) {
        process.kill();
        process.waitForFinished(boundMs);
    } else {
        r.finished = process.exitStatus() == QProcess::NormalExit;
    }
    r.exitCode = process.exitCode();
    r.out += process.readAllStandardOutput().toStdString();
    r.err += process.readAllStandardError().toStdString();
    return r;
}

inline void start(QProcess &process, const std::vector<std::string> &args, const QString &folder)
{
    ensureApp();
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(GATECAM_CLI), qargs(args));
}

// Runs gatecam-cli with `args` in `folder` until it ends.
inline Result run(const std::vector<std::string> &args, const QString &folder)
{
    QProcess process;
    start(process, args, folder);
    if (!process.waitForStarted(boundMs))
        return {};
    return finish(process);
}

// Its child's standard output and standard error are the terminal whose
// other end is `terminal`, as when a person runs it.
class TerminalProcess : public QProcess {
public:
    int terminal = -1;

protected:
    void setupChildProcess() override
    {
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        ::close(terminal);
    }
};

// Runs gatecam-cli with `args` in `folder` on a terminal of its own (a
// pseudo-terminal, TERM=xterm, `columns` wide when not 0); `out` gets what
// the terminal received, both streams as they reached it, and `err` stays
// empty.
inline Result runOnTerminal(const std::vector<std::string> &args, const QString &folder, unsigned short columns = 0)
{
    ensureApp();
    Result r;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return r;
    }
    if (columns > 0) {
        const winsize size{24, columns, 0, 0};
        ::ioctl(master, TIOCSWINSZ, &size);
    }
    TerminalProcess process;
    process.terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (process.terminal < 0) {
        ADD_FAILURE() << "the pseudo-terminal cannot be opened";
        ::close(master);
        return r;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(GATECAM_CLI), qargs(args));
    const bool started = process.waitForStarted(boundMs);
    // Only the child holds the terminal now: its end is the end of the output.
    ::close(process.terminal);
    // The terminal is read while the program runs: a full one would hold it.
    const QDeadlineTimer deadline(boundMs);
    for (bool open = started; open && !deadline.hasExpired();) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char bytes[4096];
        const ssize_t n = ::read(master, bytes, sizeof bytes);
        if (n > 0)
            r.out.append(bytes, size_t(n));
        else if (n == 0 || errno != EINTR)
            open = false; // EIO: no one holds the terminal any more
    }
    ::close(master);
    if (started) {
        const Result ended = finish(process);
        r.finished = ended.finished;
        r.exitCode = ended.exitCode;
    }
    return r;
}

inline std::string fileText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The names of a folder's files, sorted.
inline QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

} // namespace clitest
