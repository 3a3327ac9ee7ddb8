// The ground of every test that drives the whole window on the virtual
// camera: the application (offscreen unless a platform is chosen), a fresh
// working directory of the test's own (the window reads and writes
// "config.txt" there), the emulated camera with its FPGA on the bus before
// the window connects, the window once opened, and its widgets found by
// their objectName.
#pragma once

#include "camerafpga.h"
#include "emulatedcamera.h"
#include "enginewait.h"
#include "liveview.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "qtestapp.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QMetaObject>
#include <QStatusBar>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

// What the log's default sink would have written on the standard error
// stream (every entry but the Info ones, in order), each line after its
// severity: "Error: Read status error.\n".
inline std::string errorStreamText(const LogCapture &log)
{
    std::string out;
    for (const LogCapture::Entry &e : log.entries()) {
        switch (e.severity) {
        case camera::log::Severity::Info:
            continue;
        case camera::log::Severity::Note:
            out += "Note: ";
            break;
        case camera::log::Severity::Warning:
            out += "Warning: ";
            break;
        case camera::log::Severity::Error:
            out += "Error: ";
            break;
        }
        out += e.line + "\n";
    }
    return out;
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        testApp();
        ASSERT_FALSE(dir.path().empty());
        previousDir = std::filesystem::current_path();
        std::error_code failed;
        std::filesystem::current_path(dir.path(), failed);
        ASSERT_FALSE(failed) << dir.path() << ": " << failed.message();
        fpga.setEchoLog(false);
        camera.device().setFpga(&fpga);
    }

    void TearDown() override
    {
        if (window)
            waitForEngine(window.get());
        window.reset();
        camera.device().setFpga(nullptr);
        std::error_code ignored;
        if (!previousDir.empty())
            std::filesystem::current_path(previousDir, ignored);
    }

    // The window, its start-up exchanges with the camera done.
    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        settle();
    }

    // The engine has done what the window asked of it and the window has
    // shown the results.
    void settle() const { ASSERT_TRUE(waitForEngine(window.get())); }

    template <class T>
    T *widget(const char *name) const
    {
        T *found = window->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Private slots are reached the way the timers and signals reach them.
    void invoke(const char *slot) const
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot));
        settle();
    }

    // Selects an internal reference, so that the camera's clock is programmed.
    void selectInternalFrequency(int index) const
    {
        auto *combo = widget<QComboBox>("intFreq");
        if (combo->currentIndex() == index)
            combo->setCurrentIndex((index + 1) % 8);
        combo->setCurrentIndex(index);
        settle();
    }

    QString statusText() const { return widget<QStatusBar>("statusBar")->currentMessage(); }

    // The picture on show, as LiveView saves it.
    QImage picture() const
    {
        const QString path = QString::fromStdString(dir.path() + "/shown.png");
        EXPECT_TRUE(widget<LiveView>("liveView")->saveImage(path));
        QImage image(path);
        std::filesystem::remove(path.toStdString());
        return image;
    }

    // The working directory as Qt names paths.
    QString workPath() const { return QString::fromStdString(dir.path()); }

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
    std::filesystem::path previousDir;
    virtualcamera::CameraFpga fpga; // outlives the emulated device that calls it
    virtualcamera::EmulatedCamera camera;
    std::unique_ptr<MainWindow> window;
};
