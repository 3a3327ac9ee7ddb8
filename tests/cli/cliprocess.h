// gatecam-cli run as a process, as a script runs it: in a folder of its
// own, its exit code and both output streams collected. Every run has a
// generous bound; a run that outlives it is killed and counts as hung.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
