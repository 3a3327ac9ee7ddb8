// A FLIM user's first lifetime image, from a fresh start (no config.txt) on
// the virtual camera with its realistic clock and its sample: open the FLIM
// tab, press Calibrate, keep the proposed delays and step, press the scan
// button and answer its question; the results window that opens fits each
// region of the sample to within 3 % of its lifetime.
#include "windowfixture.h"

#include "flimresults.h"
#include "samplesource.h"
#include "scene.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <cmath>
#include <string>
#include <vector>

namespace {

class FirstFlimTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        fpga.setRealisticClock(true);
        fpga.setPixelSource(virtualcamera::samplePixelSource(counter));
    }

    // Answers the questions the window asks while `act` runs, each by the
    // button of the text given for its objectName, as the operator would;
    // the names of the questions answered, in order.
    std::vector<std::string> answering(const std::vector<std::pair<QString, QString>> &answers,
                                       const std::function<void()> &act)
    {
        std::vector<std::string> asked;
        QTimer answer;
        const QDeadlineTimer bound(120000);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                if (bound.hasExpired())
                    answer.stop();
                return;
            }
            for (const auto &[name, button] : answers) {
                if (box->objectName() != name)
                    continue;
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == button) {
                        asked.push_back(name.toStdString());
                        b->click();
                        return;
                    }
            }
            // A question nobody expected: sent away, and the test says so.
            asked.push_back("unexpected " + box->objectName().toStdString() + ": " + box->text().toStdString());
            box->reject();
        });
        answer.start(20);
        act();
        answer.stop();
        return asked;
    }

    std::shared_ptr<const virtualcamera::PhotonCounter> counter =
        std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), 7);
};

TEST_F(FirstFlimTest, AFreshStartGivesALifetimeImage)
{
    ASSERT_FALSE(QFile::exists(QStringLiteral("config.txt")));
    openWindow();
    auto *tabs = widget<QTabWidget>("tabWidget");
    tabs->setCurrentWidget(widget<QWidget>("tabFlim"));

    widget<QPushButton>("calibrateFineStep")->click();
    settle();
    const int expected = int(std::lround(virtualcamera::ClockUnit::finePerCoarseAt(fpga.state().clock.temperatureC)));
    EXPECT_EQ(widget<QSpinBox>("finePerCoarse")->value(), expected);
    EXPECT_TRUE(widget<QLabel>("fineStepMeasured")->text().startsWith(QString::number(expected)))
        << widget<QLabel>("fineStepMeasured")->text().toStdString();

    // The proposal: one repetition period in steps of 625 ps. A new
    // configuration gates in Classic mode, which the plan says cannot reach
    // it; the scan button offers the FLIM preset.
    EXPECT_TRUE(widget<QCheckBox>("flimOnePeriod")->isChecked());
    EXPECT_EQ(widget<QDoubleSpinBox>("flimStepPs")->value(), 625);
    EXPECT_TRUE(widget<QLabel>("flimPlanText")->text().startsWith(QStringLiteral("Classic mode keeps the gate")))
        << widget<QLabel>("flimPlanText")->text().toStdString();
    EXPECT_TRUE(widget<QPushButton>("flimPlanFix")->isVisibleTo(window.get()));

    const std::vector<std::string> asked =
        answering({{QStringLiteral("flimFixQuestion"), QStringLiteral("Use the FLIM preset")}}, [this] {
            widget<QPushButton>("doFLIM")->click();
            settle();
        });
    EXPECT_EQ(asked, std::vector<std::string>{"flimFixQuestion"});
    // The preset's 20 MHz reached the camera's clock, not only the form.
    EXPECT_EQ(fpga.state().clock.internalMHz, 20u);
    // 82 steps of 613 ps (25 fine steps of 24.5 ps): one period.
    EXPECT_EQ(widget<QSpinBox>("totalSteps")->value(), 82)
        << widget<QStatusBar>("statusBar")->currentMessage().toStdString() << " / "
        << widget<QLabel>("flimPlanText")->text().toStdString();

    const QList<FlimResults *> shown = window->findChildren<FlimResults *>();
    ASSERT_EQ(shown.size(), 1);
    FlimResults *results = shown.front();
    EXPECT_EQ(results->stack().planes(), 82u);

    // Each cell, in a rectangle within it, and the background below them.
    const virtualcamera::Scene &scene = counter->scene();
    for (size_t r = 0; r < scene.regions().size(); ++r) {
        const virtualcamera::SceneRegion &truth = scene.regions()[r];
        const QRect inside = r == 0 ? QRect(0, 116, 512, 12)
                                    : QRect(int(truth.centreX - truth.radiusX / 2), int(truth.centreY - truth.radiusY / 2),
                                            int(truth.radiusX), int(truth.radiusY));
        results->selectRegion(inside);
        const analysis::ExpFit &fit = results->regionFit();
        ASSERT_TRUE(fit.ok) << truth.name << ": " << fit.why;
        EXPECT_NEAR(fit.lifetimeNs, truth.lifetimeNs, 0.03 * truth.lifetimeNs) << truth.name;
    }
}

} // namespace
