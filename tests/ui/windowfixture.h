// The whole window on the virtual camera, for the acquisition members: the
// emulated camera with its FPGA on the bus before the window connects, a
// fresh working directory (the window reads "config.txt" from it), and
// widgets found by their objectName.
#pragma once

#include "camerafpga.h"
#include "emulatedcamera.h"
#include "enginewait.h"
#include "liveview.h"
#include "mainwindow.h"
#include "tempdir.h"
#include "virtualwindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMetaObject>
#include <QStatusBar>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        windowTestApp();
        ASSERT_FALSE(dir.path().empty());
        previousDir = get_current_dir_name();
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        fpga.setEchoLog(false);
        camera.device().setFpga(&fpga);
    }

    void TearDown() override
    {
        if (window)
            waitForEngine(window.get());
        window.reset();
        camera.device().setFpga(nullptr);
        if (previousDir) {
            if (chdir(previousDir) != 0) {
            }
            free(previousDir);
        }
    }

    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        settle();
    }

    // The engine has done what the window asked of it and the window has
    // shown the results.
    void settle() { ASSERT_TRUE(waitForEngine(window.get())); }

    template <class T>
    T *widget(const char *name)
    {
        T *found = window->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Private slots are reached the way the timers and signals reach them.
    void invoke(const char *slot)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot));
        settle();
    }

    // Selects an internal reference, so that the camera's clock is programmed.
    void selectInternalFrequency(int index)
    {
        auto *combo = widget<QComboBox>("intFreq");
        if (combo->currentIndex() == index)
            combo->setCurrentIndex((index + 1) % 8);
        combo->setCurrentIndex(index);
        settle();
    }

    QString statusText() { return widget<QStatusBar>("statusBar")->currentMessage(); }

    // The picture on show, as LiveView saves it.
    QImage picture()
    {
        const QString path = QString::fromStdString(dir.path() + "/shown.png");
        EXPECT_TRUE(widget<LiveView>("liveView")->saveImage(path));
        QImage image(path);
        std::filesystem::remove(path.toStdString());
        return image;
    }

    // Words that reached the camera since the wire log was last cleared.
    std::vector<uint32_t> sentWords() { return camera.device().outWords(); }

    static bool contains(const std::vector<uint32_t> &words, uint32_t word)
    {
        for (uint32_t w : words)
            if (w == word)
                return true;
        return false;
    }

    TempDir dir;
    char *previousDir = nullptr;
    vcam::EmulatedCamera camera;
    vcam::CameraFpga fpga;
    std::unique_ptr<MainWindow> window;
};
