// Jobs with identities: each call that queues work returns its job's id;
// its progress, its report and its end carry it; Stop can end one job and
// leave the others queued; a job's state can be asked.
#include "enginefixture.h"

#include <fstream>
#include <map>

namespace {

using engine::JobId;
using engine::JobKind;
using engine::JobState;

class JobsTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        QObject::connect(engine.get(), &engine::Engine::jobFinished, &receiver,
                         [this](JobKind kind, JobId id, JobState state) { ended.push_back({kind, id, state}); });
        QObject::connect(engine.get(), &engine::Engine::recordingDone, &receiver,
                         [this](const engine::RecordingReport &r) { reports[r.job].push_back(r); });
        QObject::connect(engine.get(), &engine::Engine::progress, &receiver,
                         [this](const engine::Progress &p) { framesDone[p.job] = p.framesDone; });
        // Frames that go nowhere: a long recording costs no disk.
        setRecording(3, false, 5);
        setFiles(false, false, false, false, false);
    }

    struct Ended {
        JobKind kind;
        JobId id;
        JobState state;
    };
    const Ended *endOf(JobId id) const
    {
        for (const Ended &e : ended)
            if (e.id == id)
                return &e;
        return nullptr;
    }

    std::vector<Ended> ended;
    std::map<JobId, std::vector<engine::RecordingReport>> reports;
    std::map<JobId, uint64_t> framesDone;
};

TEST_F(JobsTest, TheFirstOfTwoRecordingsStoppedByItsIdTheSecondComplete)
{
    settings::Settings longOne = form;
    longOne.frameCount = 1000000;
    const JobId first = engine->record(longOne);
    const JobId second = engine->record(form);
    EXPECT_NE(first, 0u);
    EXPECT_GT(second, first);
    EXPECT_EQ(engine->jobState(second), JobState::Queued);
    // Once the first has frames, it alone is stopped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return framesDone[first] > 0; }, 60000));
    EXPECT_EQ(engine->jobState(first), JobState::Running);
    engine->stop(first);
    ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(120)));

    ASSERT_EQ(reports[first].size(), 1u);
    EXPECT_EQ(reports[first][0].end, engine::RecordingReport::End::Stopped);
    EXPECT_GT(reports[first][0].framesReceived, 0u);
    EXPECT_LT(reports[first][0].framesReceived, 1000000u);
    ASSERT_EQ(reports[second].size(), 1u);
    EXPECT_EQ(reports[second][0].end, engine::RecordingReport::End::Complete);
    EXPECT_EQ(reports[second][0].framesReceived, 5u);
    EXPECT_EQ(framesDone[second], 5u);

    EXPECT_EQ(engine->jobState(first), JobState::Stopped);
    EXPECT_EQ(engine->jobState(second), JobState::Done);
    ASSERT_TRUE(endOf(first) && endOf(second));
    EXPECT_EQ(endOf(first)->kind, JobKind::Recording);
    EXPECT_EQ(endOf(first)->state, JobState::Stopped);
    EXPECT_EQ(endOf(second)->state, JobState::Done);
}

TEST_F(JobsTest, AQueuedJobStoppedByItsIdNeverRunsAndTheRestRunOn)
{
    settings::Settings longOne = form;
    longOne.frameCount = 1000000;
    const JobId running = engine->record(longOne);
    const JobId status = engine->readStatus(false);
    const JobId queuedRecording = engine->record(form);
    const JobId last = engine->record(form);
    ASSERT_TRUE(QTest::qWaitFor([&] { return framesDone[running] > 0; }, 60000));
    engine->stop(status);
    engine->stop(queuedRecording);
    // Stopping what has not started leaves what runs alone.
    EXPECT_EQ(engine->jobState(running), JobState::Running);
    engine->stop(running);
    ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(120)));

    // A short job ends Stopped only when it never ran.
    EXPECT_EQ(engine->jobState(status), JobState::Stopped);
    ASSERT_TRUE(endOf(status));
    EXPECT_EQ(endOf(status)->kind, JobKind::Status);
    EXPECT_EQ(engine->jobState(queuedRecording), JobState::Stopped);
    // A recording stopped before it started records nothing: its report
    // says so, with no name and no file.
    ASSERT_EQ(reports[queuedRecording].size(), 1u);
    EXPECT_EQ(reports[queuedRecording][0].end, engine::RecordingReport::End::Stopped);
    EXPECT_EQ(reports[queuedRecording][0].framesReceived, 0u);
    EXPECT_TRUE(reports[queuedRecording][0].baseName.empty());
    EXPECT_TRUE(reports[queuedRecording][0].written.empty());
    EXPECT_EQ(engine->jobState(last), JobState::Done);
    ASSERT_EQ(reports[last].size(), 1u);
    EXPECT_EQ(reports[last][0].framesReceived, 5u);
    // In the order queued.
    std::vector<JobId> order;
    for (const Ended &e : ended)
        order.push_back(e.id);
    EXPECT_EQ(order, (std::vector<JobId>{running, status, queuedRecording, last}));
}

TEST_F(JobsTest, StatesOfJobsThatEndedAndOfJobsThatNeverWere)
{
    const JobId status = engine->readStatus(false);
    // A folder that is a file: refused before the camera hears of it.
    settings::Settings intoAFile = form;
    intoAFile.writeSequence = true;
    intoAFile.basePath = folder + "/not-a-folder";
    std::ofstream(intoAFile.basePath) << "x";
    const JobId refused = engine->record(intoAFile);
    ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(60)));
    EXPECT_EQ(engine->jobState(status), JobState::Done);
    EXPECT_EQ(engine->jobState(refused), JobState::Failed);
    EXPECT_EQ(engine->jobState(0), JobState::Unknown);
    EXPECT_EQ(engine->jobState(refused + 1000), JobState::Unknown);
    // Stopping a job that has ended changes nothing.
    engine->stop(status);
    EXPECT_EQ(engine->jobState(status), JobState::Done);
}

} // namespace
