// Recordings that stream to disk through a ring of buffers much smaller than
// themselves, against the virtual camera through the real libusb: the files
// are those the whole recording held in memory gives, a writer that falls
// behind stops the recording with every whole frame kept, and the camera sees
// the same words as ever.
#include "enginefixture.h"
#include "acquisitionvalues.h"
#include "readback.h"
#include "recordingfiles.h"
#include "recordingmemory.h"
#include "recordingstream.h"
#include "recordingtexts.h"
#include "settingsfile.h"
#include "streamfiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

struct StreamCase {
    const char *name;
    int bitsIndex;
    bool softRate;
    int frames;
    uint64_t ringBytes;
    bool strip, pad;
};

void PrintTo(const StreamCase &c, std::ostream *out) { *out << c.name; }

class StreamingTest : public EngineTest, public testing::WithParamInterface<StreamCase> {};

// The files of one recording written the way a recording held whole in
// memory is: one sequence over the whole stream, written after it arrived.
std::string writeWhole(const std::string &base, const std::string &streamed, uint32_t frameWords,
                       const acquisition::RecordingOptions &options, const std::string &settingsText)
{
    std::vector<uint32_t> words(streamed.size() / 4);
    std::memcpy(words.data(), streamed.data(), words.size() * 4);
    acquisition::RecordingFiles files(base, options);
    std::ostringstream out;
    files.open(out);
    files.writeSettings(settingsText, out);
    files.writeFrames(acquisition::FrameSequence(words.data(), int64_t(words.size()), frameWords));
    files.close(out);
    return out.str();
}

TEST_P(StreamingTest, FilesEqualThoseOfTheRecordingHeldWhole)
{
    const StreamCase c = GetParam();
    setRecording(c.bitsIndex, c.softRate, c.frames);
    setFiles(true, c.strip, c.pad, true, true);
    form.writeOmeTiff = true;
    varyingPixels();
    engine->setRingBytes(c.ringBytes);
    // The emulated camera holds its data until asked: a writer slowed by a
    // busy machine must not end this recording early.
    engine->setRingWaitsForWriter(true);
    const uint32_t bits = 1u << c.bitsIndex;
    const uint32_t frameWords = acquisition::frameWordsFor(bits, c.softRate);
    // Several times larger than the ring.
    ASSERT_GE(acquisition::recordingBytes(uint32_t(c.frames), frameWords), 4 * c.ringBytes);

    const Ran r = record();
    ASSERT_EQ(r.status(), std::to_string(c.frames) + " frames received.") << r.out << r.err;
    const std::string base = r.lines.at(0);
    // The camera sent the whole sequence as one stream, and the same words
    // as for any recording.
    EXPECT_EQ(r.streamed.size(), acquisition::recordingBytes(uint32_t(c.frames), frameWords));

    acquisition::RecordingOptions options;
    options.writeSequence = options.writeHeader = options.writeSettings = options.writeOmeTiff = true;
    options.stripHeader = c.strip;
    options.padBytes = c.pad;
    options.acquisition = settings::acquisitionValues(form, settings::GatePlacement{});
    const std::string whole = dir.path() + "/whole";
    writeWhole(whole, r.streamed, frameWords, options, settings::settingsText(form));

    for (const char *suffix : {"_sequence.bin", "_headers.csv", "_settings.txt"}) {
        const std::string streamedFile = fileBytes(base + suffix);
        EXPECT_FALSE(streamedFile.empty()) << suffix;
        EXPECT_TRUE(streamedFile == fileBytes(whole + suffix)) << suffix << " differs";
    }
    EXPECT_TRUE(fileBytes(base + "_sequence.bin") ==
                streamfiles::expectedSequence(r.streamed, bits, c.softRate, c.strip, c.pad && bits <= 2));

    // The OME-TIFFs as tifffile reads them: the same pages, pixels and
    // OME-XML (each has its own UUID; the streamed one's description keeps
    // the room it was given).
    const std::string scratch = dir.path() + "/read";
    ASSERT_TRUE(readback::run({{"tiff", base + ".ome.tif", scratch + "-streamed"},
                               {"tiff", whole + ".ome.tif", scratch + "-whole"}},
                              scratch + "-list"));
    const auto streamedFacts = readback::facts(scratch + "-streamed");
    ASSERT_FALSE(streamedFacts.empty());
    EXPECT_EQ(readback::value(streamedFacts, "pages"), std::to_string(c.frames));
    EXPECT_EQ(readback::value(streamedFacts, "pixels", "SizeT"), std::to_string(c.frames));
    EXPECT_EQ(readback::named(streamedFacts, "map").size(), readback::named(readback::facts(scratch + "-whole"), "map").size());
    EXPECT_EQ(streamedFacts, readback::facts(scratch + "-whole"));
    EXPECT_EQ(readback::pixels(scratch + "-streamed"), readback::pixels(scratch + "-whole"));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, StreamingTest,
    testing::Values(
        // Rings of a few frames: each buffer one frame or a few.
        StreamCase{"OneBitSixteenFrameRing", 0, false, 200, 16 * 8196, false, false},
        StreamCase{"TwoBitPaddedStripped", 1, false, 120, 8 * 16388, true, true},
        StreamCase{"EightBitFourFrameRing", 3, false, 48, 4 * 65540, false, false},
        StreamCase{"SixteenBitSoftRateTwoFrameRing", 4, true, 20, 2 * 131080, false, false}),
    [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

// A writer that cannot keep up: held back until the ring has no room left,
// as a disk slower than the camera would. The recording stops there, says
// so, and every whole frame the ring held reaches the files.
TEST_F(EngineTest, ARingThatFillsStopsTheRecordingWithEveryWholeFrameKept)
{
    setRecording(3, false, 200);
    setFiles(true, false, false, true, true);
    form.writeOmeTiff = true;
    varyingPixels();
    const uint64_t ringBytes = 8 * 65540;
    engine->setRingBytes(ringBytes);
    std::atomic<bool> heldUntilFull{false};
    engine->setWriterHook([&](const acquisition::FrameRing &ring) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ring.overflowed() && !ring.finished() && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        heldUntilFull = heldUntilFull || ring.overflowed();
    });

    uint64_t mostWaiting = 0;
    QObject::connect(engine.get(), &engine::Engine::progress, &receiver,
                     [&](const engine::Progress &p) { mostWaiting = std::max(mostWaiting, p.bytesWaiting); });

    const Ran r = record();
    ASSERT_TRUE(heldUntilFull.load()) << r.out << r.err;
    // The progress told what waited in memory for the disk: at most the ring.
    EXPECT_GT(mostWaiting, 0u);
    EXPECT_LE(mostWaiting, ringBytes);
    const acquisition::FrameRing sameRing(65540 / 4, 200, ringBytes, ringBytes);
    const uint64_t held = sameRing.framesPerChunk() * (sameRing.allocatedBytes() / sameRing.chunkBytes());
    EXPECT_EQ(r.status(), "Recording stopped: the disk could not keep up after " + std::to_string(held) + " frames.");
    EXPECT_EQ(r.messages.back().timeoutMs, 0);
    EXPECT_NE(r.err.find("Recording stopped: the disk could not keep up after"), std::string::npos);

    const std::string base = r.lines.at(0);
    // Whole frames only, the first `held` the camera sent, in every file.
    const std::string sequence = fileBytes(base + "_sequence.bin");
    EXPECT_EQ(sequence.size(), held * 65540);
    EXPECT_TRUE(sequence == r.streamed.substr(0, held * 65540));
    EXPECT_EQ(fileBytes(base + "_headers.csv"),
              streamfiles::expectedHeaders(r.streamed.substr(0, held * 65540), 8, false));
    const std::string scratch = dir.path() + "/read";
    ASSERT_TRUE(readback::run({{"tiff", base + ".ome.tif", scratch}}, scratch + "-list"));
    const auto facts = readback::facts(scratch);
    EXPECT_EQ(readback::value(facts, "pages"), std::to_string(held));
    EXPECT_EQ(readback::value(facts, "pixels", "SizeT"), std::to_string(held));

    // The camera was told to stop: the link was opened afresh, and the next
    // recording is whole.
    engine->setWriterHook({});
    form.frameCount = 3;
    const Ran next = record();
    EXPECT_EQ(next.status(), "3 frames received.") << next.out << next.err;
}

// Stop during a streamed recording: the frames received so far are written,
// whole, and the files agree with each other.
TEST_F(EngineTest, StopDuringAStreamedRecordingKeepsTheWholeFramesInEveryFile)
{
    setRecording(3, false, 2000);
    setFiles(true, false, false, true, true);
    engine->setRingBytes(16 * 65540);
    engine->setRingWaitsForWriter(true);
    std::mutex m;
    std::condition_variable cv;
    bool someWritten = false;
    engine->setWriterHook([&](const acquisition::FrameRing &) {
        std::lock_guard<std::mutex> lock(m);
        someWritten = true;
        cv.notify_all();
    });
    const Ran r = run([&] {
        engine->record(form);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return someWritten; }));
        lock.unlock();
        engine->stop();
    });
    const std::string base = r.lines.at(0);
    const std::string sequence = fileBytes(base + "_sequence.bin");
    ASSERT_EQ(sequence.size() % 65540, 0u);
    const uint64_t kept = sequence.size() / 65540;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 2000u);
    EXPECT_EQ(r.status(), acquisition::stoppedText(kept, 2000));
    EXPECT_TRUE(sequence == r.streamed.substr(0, sequence.size()));
    EXPECT_EQ(fileBytes(base + "_headers.csv"), streamfiles::expectedHeaders(sequence, 8, false));
}

} // namespace
