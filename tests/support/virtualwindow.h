// The ground of a window test on the virtual camera: the application
// (offscreen unless a platform is chosen), a working folder of the test's own
// (the window reads and writes "config.txt" there), the emulated camera with
// its FPGA, and the window once started.
#pragma once

#include "camerafpga.h"
#include "emulatedcamera.h"
#include "enginewait.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// The process's one application: the one made already, or a new one, never
// destroyed (it must outlive every widget a test leaves behind).
inline QApplication &windowTestApp()
{
    if (auto *existing = qobject_cast<QApplication *>(QCoreApplication::instance()))
        return *existing;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "gatecam-test";
    static char *argv[] = {name, nullptr};
    return *new QApplication(argc, argv);
}

class VirtualWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        windowTestApp();
        ASSERT_TRUE(workDir.isValid());
        previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(workDir.path()));
        fpga.setEchoLog(false);
        camera.device().setFpga(&fpga);
    }

    void TearDown() override
    {
        if (window)
            waitForEngine(window.get());
        window.reset();
        camera.device().setFpga(nullptr);
        QDir::setCurrent(previousDir);
    }

    // The window, its start-up exchanges with the camera done.
    void start()
    {
        window = std::make_unique<MainWindow>();
        settle();
    }

    // The engine has done what the window asked and the window has shown the results.
    void settle() const { ASSERT_TRUE(waitForEngine(window.get())); }

    template <class T>
    T *widget(const char *name) const
    {
        T *found = window->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    vcam::CameraFpga fpga; // outlives the emulated device that calls it
    vcam::EmulatedCamera camera;
    QTemporaryDir workDir;
    QString previousDir;
    std::unique_ptr<MainWindow> window;
};
