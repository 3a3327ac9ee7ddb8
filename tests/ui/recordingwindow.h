// Recordings through the window on the virtual camera: the form set up for a
// recording, a click on a button with the lines the log reported during it,
// and what the camera streamed and was sent meanwhile, read from the wire log.
#pragma once

#include "windowfixture.h"
#include "wirelog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

class RecordingWindowTest : public WindowTest {
protected:
    struct Clicked {
        std::string out;                // the log's Info entries during the click, as the
                                        // default sink prints them on the standard output
        std::vector<std::string> lines; // the same, line by line
        std::string streamed;           // bytes the camera sent on its IN endpoint
        std::vector<std::pair<uint8_t, uint32_t>> commands; // (target, word) sent
    };

    void SetUp() override
    {
        WindowTest::SetUp();
        folder = dir.path() + "/out";
        std::filesystem::create_directory(folder);
    }

    // Every pixel value of the bit depth occurs, and every frame differs.
    void varyingPixels()
    {
        fpga.setPixelSource([](uint32_t frame, const virtualcamera::FpgaState &state, uint32_t *out) {
            const uint32_t bits = state.readout.bitDepth();
            const uint32_t mask = bits >= 32 ? ~0u : (1u << bits) - 1;
            for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
                out[k] = ((k * 2654435761u + frame * 40503u) >> 9) & mask;
        });
    }

    void setRecording(int bitsIndex, bool softRate, int frames)
    {
        widget<QComboBox>("bitsPerPixel")->setCurrentIndex(bitsIndex);
        widget<QCheckBox>("softRate")->setChecked(softRate);
        widget<QSpinBox>("frameCount")->setValue(frames);
        widget<QLineEdit>("folderDisp")->setText(QString::fromStdString(folder));
    }

    void setFiles(bool sequence, bool strip, bool pad, bool headers, bool settingsCopy)
    {
        widget<QCheckBox>("writeSequence")->setChecked(sequence);
        widget<QCheckBox>("stripHeader")->setChecked(strip);
        widget<QCheckBox>("padBytes")->setChecked(pad);
        widget<QCheckBox>("writeHeader")->setChecked(headers);
        widget<QCheckBox>("writeSettings")->setChecked(settingsCopy);
    }

    Clicked click(const char *button)
    {
        camera.device().clearWireLog();
        Clicked c;
        {
            const LogCapture log;
            widget<QPushButton>(button)->click();
            settle();
            c.lines = log.lines(camera::log::Severity::Info);
            c.out = log.text(camera::log::Severity::Info);
        }
        c.streamed = wirelog::streamed(camera.device());
        c.commands = wirelog::commands(camera.device());
        return c;
    }

    Clicked record() { return click("recordButton"); }

    std::set<std::string> filesIn(const std::string &path)
    {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(path, ignored))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string folder;
};
