// The fine steps to a coarse step measured through the real libusb on the
// virtual camera's realistic clock, whose fine step changes with the
// temperature: found exactly, the phase left where it was, and a clock whose
// phase reading never wraps refused with the reason.
#include "enginefixture.h"

#include <QObject>

#include <cmath>
#include <optional>

namespace {

class FineStepTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        QObject::connect(engine.get(), &engine::Engine::fineStepCalibrated, &receiver,
                         [this](const engine::FineStepCalibration &r) { results.push_back(r); });
    }

    engine::FineStepCalibration calibrate()
    {
        results.clear();
        run([this] { engine->calibrateFineStep(); });
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? engine::FineStepCalibration{} : results.back();
    }

    // Moves the phase `steps` fine steps up from where it is.
    void movePhase(int steps)
    {
        for (int i = 0; i < steps; ++i)
            run([this] { engine->fineShift(true); });
    }

    std::vector<engine::FineStepCalibration> results;
};

TEST_F(FineStepTest, FoundAtEveryTemperatureWithThePhaseLeftWhereItWas)
{
    fpga.setRealisticClock(true);
    struct Case {
        double celsius;
        int startPhase; // fine steps above the reset phase before the calibration
    };
    const Case cases[] = {{10, 0}, {35, 3}, {50, 0}, {35, 240}};
    int phase = 0;
    for (const Case &c : cases) {
        fpga.setTemperature(c.celsius);
        movePhase(c.startPhase);
        phase += c.startPhase;
        ASSERT_EQ(fpga.state().clock.finePhase, phase);
        const engine::FineStepCalibration r = calibrate();
        ASSERT_TRUE(r.measured) << c.celsius << " °C: " << r.problem;
        const double truth = virtualcamera::ClockUnit::finePerCoarseAt(c.celsius);
        EXPECT_EQ(r.finePerCoarse, int(std::lround(truth))) << c.celsius << " °C";
        EXPECT_NEAR(r.exact, truth, 0.1) << c.celsius << " °C";
        EXPECT_GT(r.steps, 10) << c.celsius << " °C";
        EXPECT_EQ(fpga.state().clock.finePhase, phase) << c.celsius << " °C";
    }
}

// The ideal clock's reading grows without bound: nothing to measure, and the
// phase is back where it was.
TEST_F(FineStepTest, APhaseThatNeverWrapsIsNoMeasurement)
{
    const engine::FineStepCalibration r = calibrate();
    EXPECT_FALSE(r.measured);
    EXPECT_EQ(r.problem, "the phase reading did not wrap around");
    EXPECT_EQ(fpga.state().clock.finePhase, 0);
}

} // namespace
