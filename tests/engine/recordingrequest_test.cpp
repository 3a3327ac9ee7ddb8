// A recording asked for by the settings: its frames held to the limits the
// window's fields and the command line's --frames have, the files it writes,
// and its folder: whether it is there, made when it is not.
#include "recordingrequest.h"

#include "settingsfile.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(RecordingRequest, FramesWithinTheLimitsMakeARequest)
{
    struct Case {
        int frames;
        bool made;
    };
    const std::vector<Case> cases = {{-1, false}, {0, false},      {1, true},
                                     {5, true},   {1000000, true}, {1000001, false}};
    for (const Case &c : cases) {
        settings::Settings s;
        s.frameCount = c.frames;
        const engine::RequestCheck check = engine::recordingRequest(s);
        EXPECT_EQ(check.request.has_value(), c.made) << c.frames;
        EXPECT_EQ(check.problem, c.made ? engine::RequestProblem::None : engine::RequestProblem::FrameCount)
            << c.frames;
        if (check.request)
            EXPECT_EQ(check.request->frames, uint32_t(c.frames));
    }
    EXPECT_EQ(engine::frameCountText(0), "Frames to record must be 1 to 1000000, not 0: nothing recorded.");
}

TEST(RecordingRequest, CarriesTheFilesTheSettingsAskForAndTheirSettingsText)
{
    settings::Settings s;
    s.frameCount = 3;
    s.basePath = "/data/run";
    s.writeSequence = false;
    s.writeHeader = false;
    s.writeSettings = false;
    s.writeOmeTiff = true;
    engine::RecordingRequest plain = *engine::recordingRequest(s).request;
    // The OME-TIFF alone is a file to write.
    EXPECT_TRUE(plain.savesFiles());
    EXPECT_TRUE(plain.files.writeOmeTiff);
    EXPECT_FALSE(plain.files.writeSequence);
    EXPECT_EQ(plain.folder, "/data/run");
    EXPECT_TRUE(plain.settingsText.empty()) << "no settings copy asked for";

    s.writeOmeTiff = false;
    EXPECT_FALSE(engine::recordingRequest(s).request->savesFiles());

    // The settings copy: the settings' text, or a scan step's with its place.
    s.writeSettings = true;
    EXPECT_EQ(engine::recordingRequest(s).request->settingsText, settings::settingsText(s));
    settings::GatePlacement gate;
    gate.coarseShift = 1;
    gate.finePosition = 28;
    gate.flimStep = 4;
    const engine::RecordingRequest step = *engine::recordingRequest(s, gate).request;
    EXPECT_EQ(step.settingsText, settings::scanStepSettingsText(s, 4, 1, 28));
    EXPECT_NE(step.files.acquisition, plain.files.acquisition) << "the step's place is in its OME-TIFF's values";
}

TEST(RecordingFolder, MissingOnlyWhenAFileIsToGoThereAndItIsNotThere)
{
    TempDir dir;
    settings::Settings s;
    s.frameCount = 1;
    s.writeSequence = true;
    s.basePath = dir.path();
    EXPECT_EQ(engine::folderState(*engine::recordingRequest(s).request), engine::FolderState::Ready);
    s.basePath = dir.path() + "/a/b";
    EXPECT_EQ(engine::folderState(*engine::recordingRequest(s).request), engine::FolderState::Missing);
    // Only the OME-TIFF: a file all the same.
    s.writeSequence = false;
    s.writeOmeTiff = true;
    EXPECT_EQ(engine::folderState(*engine::recordingRequest(s).request), engine::FolderState::Missing);
    s.writeOmeTiff = false;
    s.writeHeader = false;
    s.writeSettings = false;
    EXPECT_EQ(engine::folderState(*engine::recordingRequest(s).request), engine::FolderState::NotNeeded);
}

TEST(RecordingFolder, MadeWithItsParentsOrSaysWhyNot)
{
    TempDir dir;
    const std::string nested = dir.path() + "/a/b/c";
    EXPECT_EQ(engine::makeFolder(nested), engine::FolderProblem::None);
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Made already: nothing to do.
    EXPECT_EQ(engine::makeFolder(nested), engine::FolderProblem::None);

    // Under a file, no folder can be made.
    const std::string file = dir.path() + "/file";
    std::ofstream(file) << "x";
    EXPECT_EQ(engine::makeFolder(file + "/sub"), engine::FolderProblem::CannotMake);
    EXPECT_EQ(engine::makeFolder(file), engine::FolderProblem::CannotMake);
    EXPECT_EQ(engine::makeFolder(std::string("bad\0name", 8)), engine::FolderProblem::CannotMake);

    // A folder that cannot be written into (the superuser writes anywhere).
    if (::geteuid() != 0) {
        const std::string locked = dir.path() + "/locked";
        ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
        EXPECT_EQ(engine::makeFolder(locked), engine::FolderProblem::CannotWrite);
        EXPECT_EQ(engine::makeFolder(locked + "/inner"), engine::FolderProblem::CannotMake);
    }
}

} // namespace
