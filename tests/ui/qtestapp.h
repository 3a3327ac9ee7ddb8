// The one application object of a widget test process, created on first use.
#pragma once

#include <QApplication>

inline QApplication &testApp()
{
    // Widget tests never need a screen; an explicit choice of platform is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "gatecam-test";
    static char *argv[] = {name, nullptr};
    // Never destroyed: it must outlive every widget a test leaves behind.
    // One a process: a fixture may have made it already.
    if (auto *existing = qobject_cast<QApplication *>(QCoreApplication::instance()))
        return *existing;
    return *new QApplication(argc, argv);
}

// Declared as a fixture's first member, so the application object exists
// before the fixture's widgets are built.
struct TestApp {
    TestApp() { testApp(); }
};
