// The acquisition engine on the virtual camera, with no window: the emulated
// camera with its FPGA on the bus before the engine connects, a settings
// value standing for the form, and jobs run one at a time with everything
// they printed, sent, streamed and reported collected.
//
// The engine runs its jobs on a thread of its own and reports by signals;
// received here on the test's thread, they arrive as queued calls, which are
// delivered while the test waits for the engine to run out of jobs.
#pragma once

#include "camerafpga.h"
#include "deriveddisplays.h"
#include "emulatedcamera.h"
#include "engine.h"
#include "logcapture.h"
#include "reporttext.h"
#include "settings.h"
#include "tempdir.h"
#include "wirelog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

inline QCoreApplication &engineTestApp()
{
    static int argc = 1;
    static char name[] = "gatecam-engine-test";
    static char *argv[] = {name, nullptr};
    // Never destroyed: it must outlive every engine of the process.
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    return *app;
}

// True once no job is queued or runs and everything the engine emitted for
// them has reached its receivers on this thread; false when the engine was
// still busy after `bound`. A job's reports are emitted before the engine
// counts it done, so they are all posted by then.
inline bool waitUntilIdle(engine::Engine &e, std::chrono::milliseconds bound)
{
    if (!QTest::qWaitFor([&e] { return e.idle(); }, int(bound.count())))
        return false;
    QCoreApplication::sendPostedEvents();
    return true;
}

// The process's own standard error stream, kept before any test captures it:
// the only place a message about a job that hangs can still be seen.
inline int realStderr()
{
    static const int fd = dup(2);
    return fd;
}

class EngineTest : public testing::Test {
protected:
    struct Message {
        std::string text;
        int timeoutMs;
    };
    struct Preview {
        QByteArray pixels;
        quint32 microFrames;
    };

    // What one job (or a few posted together) did.
    struct Ran {
        // The log meanwhile: its reports (what the default sink prints on
        // standard output) and its notes, warnings and errors (standard
        // error), as text and line by line.
        std::string out, err;
        std::vector<std::string> lines;
        std::vector<std::string> errLines;
        std::string streamed;                // bytes the camera sent on its IN endpoint
        std::vector<std::pair<uint8_t, uint32_t>> commands; // (target, word) sent
        std::vector<Message> messages;       // the operator's messages, in order
        std::vector<Preview> previews;       // preview frames delivered
        std::chrono::duration<double> took{};

        // The text the operator sees at the end: the last message.
        std::string status() const { return messages.empty() ? std::string() : messages.back().text; }
    };

    void SetUp() override
    {
        engineTestApp();
        realStderr();
        ASSERT_FALSE(dir.path().empty());
        folder = dir.path() + "/out";
        std::filesystem::create_directory(folder);
        form.basePath = folder;
        fpga.setEchoLog(false);
        camera.device().setFpga(&fpga);

        engine = std::make_unique<engine::Engine>();
        QObject::connect(engine.get(), &engine::Engine::connected, &receiver,
                         [this](bool ok) { connects.push_back(ok); });
        // The operator's texts as a front end makes them from the reports.
        QObject::connect(engine.get(), &engine::Engine::recordingDone, &receiver,
                         [this](const engine::RecordingReport &report) {
                             if (report.steps > 0 && engine::stepEndsScan(report))
                                 return;
                             const engine::OperatorText said = engine::recordingText(report);
                             messages.push_back({said.text, said.timeoutMs});
                         });
        QObject::connect(engine.get(), &engine::Engine::scanEnded, &receiver,
                         [this](const engine::ScanReport &report) {
                             const engine::OperatorText said = engine::scanText(report);
                             if (!said.text.empty())
                                 messages.push_back({said.text, said.timeoutMs});
                         });
        QObject::connect(engine.get(), &engine::Engine::fineShifted, &receiver,
                         [this](bool, bool, bool answered) {
                             if (!answered)
                                 messages.push_back({engine::fineStepLostText, 0});
                         });
        QObject::connect(engine.get(), &engine::Engine::previewFrameReady, &receiver,
                         [this](const QByteArray &pixels, quint32 microFrames) {
                             previews.push_back({pixels, microFrames});
                         });
        QObject::connect(engine.get(), &engine::Engine::jobFinished, &receiver,
                         [this](engine::JobKind kind) { finished.push_back(kind); });

        // As the window starts it: the link opened, the identification read.
        engine->connectCamera();
        ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(60)));
        ASSERT_EQ(connects, std::vector<bool>{true});
    }

    void TearDown() override
    {
        if (engine)
            waitUntilIdle(*engine, std::chrono::seconds(60));
        engine.reset();
        camera.device().setFpga(nullptr);
    }

    // The form's own limits applied to the values they bound, as the window
    // applies them on every change: the period count, the gate length and
    // the repetitions that a reference and a gating mode allow.
    static settings::Settings settled(settings::Settings s)
    {
        settings::RepetitionMemory memory;
        memory.lastGateMode = s.gateMode;
        memory.classic = s.classicRepetitions;
        memory.pattern = s.patternRepetitions;
        if (const auto d = settings::deriveDisplays(s, memory)) {
            s.numPeriods = d->numPeriods;
            s.gateLength = d->gateLength;
            s.repetitions = d->repetitions;
        }
        return s;
    }

    void setRecording(int bitsIndex, bool softRate, int frames)
    {
        form.bitsPerPixel = bitsIndex;
        form.softRate = softRate;
        form.frameCount = frames;
        form.basePath = folder;
    }

    void setFiles(bool sequence, bool strip, bool pad, bool headers, bool settingsCopy)
    {
        form.writeSequence = sequence;
        form.stripHeader = strip;
        form.padBytes = pad;
        form.writeHeader = headers;
        form.writeSettings = settingsCopy;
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

    // Posts what `post` asks of the engine and waits until it is done. Every
    // exchange with the camera has a time-out, so a job that is not done
    // within `bound` will never be: the process ends with a message, since an
    // engine stuck in a job cannot be taken down either.
    Ran run(const std::function<void()> &post, std::chrono::seconds bound = std::chrono::seconds(60),
            const std::string &what = "the engine's job")
    {
        camera.device().clearWireLog();
        messages.clear();
        previews.clear();
        const LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        post();
        if (!waitUntilIdle(*engine, bound)) {
            const std::string text =
                what + " has not finished after " + std::to_string(bound.count()) + " s: it hangs.\n";
            if (write(realStderr(), text.data(), text.size()) < 0) {
            }
            std::_Exit(3);
        }
        Ran r;
        r.took = std::chrono::steady_clock::now() - start;
        for (const LogCapture::Entry &e : log.entries()) {
            const bool report = e.severity == camera::log::Severity::Info;
            (report ? r.out : r.err) += e.line + "\n";
            (report ? r.lines : r.errLines).push_back(e.line);
        }
        r.messages = messages;
        r.previews = previews;
        r.streamed = wirelog::streamed(camera.device());
        r.commands = wirelog::commands(camera.device());
        return r;
    }

    Ran record() { return run([this] { engine->record(form); }); }
    Ran scan() { return run([this] { engine->flimScan(form); }); }
    Ran preview() { return run([this] { engine->previewFrame(form); }); }

    static std::vector<std::string> linesOf(const std::string &text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static std::set<std::string> filesIn(const std::string &path)
    {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(path, ignored))
            names.insert(entry.path().filename().string());
        return names;
    }

    TempDir dir;
    std::string folder;
    virtualcamera::EmulatedCamera camera;
    virtualcamera::CameraFpga fpga;
    settings::Settings form;
    QObject receiver;
    std::unique_ptr<engine::Engine> engine;
    // Reports of the job under way, and of the whole test.
    std::vector<bool> connects;
    std::vector<Message> messages;
    std::vector<Preview> previews;
    std::vector<engine::JobKind> finished;
};
