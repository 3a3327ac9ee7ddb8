// Waiting for the window's acquisition engine: its jobs run on a thread of
// their own and report back through queued signals. A test that acts on the
// window waits until the engine has run out of jobs and its reports have
// been delivered, within a generous bound.
#pragma once

#include "engine.h"

#include <QCoreApplication>
#include <QTest>

inline engine::Engine *engineOf(QObject *window)
{
    return window->findChild<engine::Engine *>(QStringLiteral("engine"));
}

// True once no job is queued or runs and everything the engine emitted has
// reached its receivers; false when that took longer than `timeoutMs`.
inline bool waitForEngine(QObject *window, int timeoutMs = 60000)
{
    engine::Engine *e = engineOf(window);
    if (!e)
        return false;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!QTest::qWaitFor([e] { return e->idle(); }, int(std::max<qint64>(deadline.remainingTime(), 1))))
            return false;
        // The reports were posted before the engine went idle; delivering
        // them may queue new jobs (a preview frame re-arms its timer only).
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (e->idle())
            return true;
    }
    return false;
}
