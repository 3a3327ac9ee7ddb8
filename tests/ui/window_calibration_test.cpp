// The FLIM calibration with a reference from the window, on the virtual
// camera with its realistic clock and sensor, through the real libusb: from
// a fresh start, Calibrate the fine step, the FLIM preset, then Calibrate
// with a reference (a dark scan, a scan of the dye) saves a calibration the
// settings name, and a scan of the cells after it opens results calibrated
// with it. A reference too dim, a Stop and a cancelled question leave
// everything as it was. The Virtual camera menu switches the sample.
#include "windowfixture.h"

#include "calibrationfile.h"
#include "flimresults.h"
#include "samplesource.h"
#include "scene.h"
#include "settingsfile.h"
#include "virtualsamplemenu.h"

#include <QAbstractButton>
#include <QAction>
#include <QDeadlineTimer>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace {

using Role = MainWindow::SampleRole;

struct Frames {
    int dark = 2;
    int reference = 8;
};

class CalibrationWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        fpga.setRealisticClock(true);
        fpga.setPixelSource(stage.pixelSource());
        // Scans of some hundred 16-bit frames: counted, not kept.
        camera.device().setWireLogDetail(virtualcamera::WireLogDetail::Counts);
    }

    // The window, its sample changer putting the stage's samples in place:
    // the shutter closed for the dark scan, `forReference` for the
    // reference, the cells afterwards.
    void startWithChanger(virtualcamera::VirtualSample forReference = virtualcamera::VirtualSample::ReferenceDye)
    {
        openWindow();
        window->setSampleChanger([this, forReference](Role role) {
            roles.push_back(role);
            stage.select(role == Role::Dark        ? virtualcamera::VirtualSample::ShutterClosed
                         : role == Role::Reference ? forReference
                                                   : virtualcamera::VirtualSample::Cells);
            if (onChange)
                onChange(role);
            return true;
        });
    }

    // The FLIM tab, its fine step measured.
    void measureFineStep()
    {
        widget<QTabWidget>("tabWidget")->setCurrentWidget(widget<QWidget>("tabFlim"));
        widget<QPushButton>("calibrateFineStep")->click();
        settle();
        ASSERT_TRUE(widget<QLabel>("fineStepMeasured")->text().contains(QStringLiteral("measured")))
            << widget<QLabel>("fineStepMeasured")->text().toStdString();
    }

    // Answers the window's questions while `act` runs, as the operator
    // would: a message box by the button of the text given for its
    // objectName, the calibration's dialog with `frames` and the reference
    // of 2.5 ns. The questions answered, by name, in order.
    std::vector<std::string> answering(const std::vector<std::pair<QString, QString>> &answers, Frames frames,
                                       const std::function<void()> &act)
    {
        std::vector<std::string> asked;
        QTimer answer;
        const QDeadlineTimer bound(120000);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal) {
                if (bound.hasExpired())
                    answer.stop();
                return;
            }
            if (modal->objectName() == QStringLiteral("flimCalibrationDialog")) {
                auto *dialog = qobject_cast<QDialog *>(modal);
                modal->findChild<QDoubleSpinBox *>(QStringLiteral("referenceLifetimeNs"))->setValue(2.5);
                modal->findChild<QSpinBox *>(QStringLiteral("darkFramesPerStep"))->setValue(frames.dark);
                modal->findChild<QSpinBox *>(QStringLiteral("referenceFramesPerStep"))->setValue(frames.reference);
                asked.push_back("flimCalibrationDialog");
                dialog->accept();
                return;
            }
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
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
            }
            // A question nobody expected: sent away, and the test says so.
            asked.push_back("unexpected " + modal->objectName().toStdString());
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        });
        answer.start(20);
        act();
        answer.stop();
        return asked;
    }

    // Calibrate with a reference pressed, the questions answered, and the
    // calibration's end awaited: whether it saved one, and what it said.
    std::pair<bool, QString> calibrate(Frames frames, std::vector<std::string> *asked = nullptr)
    {
        QSignalSpy finished(window.get(), &MainWindow::flimCalibrationFinished);
        const std::vector<std::string> questions =
            answering({{QStringLiteral("flimFixQuestion"), QStringLiteral("Use the FLIM preset")}}, frames,
                      [this] { widget<QPushButton>("calibrateFlim")->click(); });
        if (asked)
            *asked = questions;
        if (finished.isEmpty() && !finished.wait(600000))
            return {false, QStringLiteral("no end of the calibration")};
        settle();
        return {finished.front().at(0).toBool(), finished.front().at(1).toString()};
    }

    QString statusText() const { return widget<QStatusBar>("statusBar")->currentMessage(); }
    QString logText() const { return widget<QPlainTextEdit>("log")->toPlainText(); }

    virtualcamera::SampleStage stage{virtualcamera::SensorModel::realistic(5), 5};
    std::vector<Role> roles;
    std::function<void(Role)> onChange;
};

TEST_F(CalibrationWindowTest, AReferenceCalibratesTheCellsScannedAfterIt)
{
    ASSERT_FALSE(QFile::exists(QStringLiteral("config.txt")));
    startWithChanger();
    EXPECT_EQ(widget<QLabel>("flimCalibrationState")->text(),
              QStringLiteral("No FLIM calibration: lifetimes are uncalibrated."));
    measureFineStep();

    std::vector<std::string> asked;
    const auto [saved, text] = calibrate(Frames{2, 8}, &asked);
    EXPECT_EQ(asked, (std::vector<std::string>{"flimFixQuestion", "flimCalibrationDialog"}));
    ASSERT_TRUE(saved) << text.toStdString();
    EXPECT_EQ(roles, (std::vector<Role>{Role::Dark, Role::Reference, Role::Sample}));
    EXPECT_EQ(stage.selected(), virtualcamera::VirtualSample::Cells);
    // The calibration's scans open no results.
    EXPECT_TRUE(window->findChildren<FlimResults *>().isEmpty());

    // Saved in the output folder, whole, and named by the settings.
    const std::string file = window->currentSettings().flimCalibration;
    EXPECT_EQ(QString::fromStdString(file), QDir(QStringLiteral("results")).absoluteFilePath(
                                                QStringLiteral("flim_calibration.json")));
    std::string error;
    const std::optional<analysis::Calibration> loaded = analysis::loadCalibration(file, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->referenceLifetimeNs, 2.5);
    EXPECT_GT(loaded->hotPixels(), 0u);
    QFile config(QStringLiteral("config.txt"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_TRUE(config.readAll().contains(QByteArray("\nflimcal ") + QByteArray::fromStdString(file) + '\n'));

    // Said on the status bar and in the Log tab, and beside the button.
    const QString said = QStringLiteral("FLIM calibration saved to %1: %2 hot pixels")
                             .arg(QString::fromStdString(file))
                             .arg(loaded->hotPixels());
    EXPECT_TRUE(text.startsWith(said)) << text.toStdString();
    EXPECT_TRUE(statusText().startsWith(said)) << statusText().toStdString();
    EXPECT_TRUE(logText().contains(said));
    EXPECT_TRUE(widget<QLabel>("flimCalibrationState")
                    ->text()
                    .startsWith(QStringLiteral("FLIM calibration in use: flim_calibration.json, made ")))
        << widget<QLabel>("flimCalibrationState")->text().toStdString();
    EXPECT_TRUE(widget<QPushButton>("calibrateFlim")->isEnabled());

    // The cells, scanned with it: their results are calibrated, and each
    // cell's fit holds to its lifetime.
    widget<QSpinBox>("flimFramesPerStep")->setValue(4);
    widget<QPushButton>("doFLIM")->click();
    settle();
    const QList<FlimResults *> shown = window->findChildren<FlimResults *>();
    ASSERT_EQ(shown.size(), 1);
    FlimResults *results = shown.front();
    ASSERT_NE(results->scanCalibration(), nullptr) << results->calibrationText().toStdString();
    EXPECT_TRUE(results->calibrationText().startsWith(QStringLiteral("Calibrated with ") +
                                                      QString::fromStdString(file) + QStringLiteral(" (reference 2.5 ns; ")))
        << results->calibrationText().toStdString();
    EXPECT_TRUE(results->findChild<QLabel *>(QStringLiteral("scanLabel"))->text().endsWith(results->calibrationText()));
    const virtualcamera::Scene &scene = stage.counter(virtualcamera::VirtualSample::Cells)->scene();
    for (size_t r = 1; r < scene.regions().size(); ++r) {
        const virtualcamera::SceneRegion &truth = scene.regions()[r];
        const QRect inside(int(truth.centreX - truth.radiusX / 2), int(truth.centreY - truth.radiusY / 2),
                           int(truth.radiusX), int(truth.radiusY));
        results->selectRegion(inside);
        const analysis::ExpFit &fit = results->regionFit();
        ASSERT_TRUE(fit.ok) << truth.name << ": " << fit.why;
        EXPECT_NEAR(fit.lifetimeNs, truth.lifetimeNs, 0.02 * truth.lifetimeNs) << truth.name;
    }
}

TEST_F(CalibrationWindowTest, AReferenceTooDimChangesNothing)
{
    // The shutter stays closed for the reference scan.
    startWithChanger(virtualcamera::VirtualSample::ShutterClosed);
    measureFineStep();
    const auto [saved, text] = calibrate(Frames{2, 6});
    EXPECT_FALSE(saved);
    EXPECT_TRUE(text.startsWith(QStringLiteral("FLIM calibration not made: the reference scan is too dim")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("Nothing changed."))) << text.toStdString();
    EXPECT_EQ(statusText(), text);
    EXPECT_TRUE(logText().contains(text));
    EXPECT_EQ(roles, (std::vector<Role>{Role::Dark, Role::Reference, Role::Sample}));
    EXPECT_EQ(stage.selected(), virtualcamera::VirtualSample::Cells);
    EXPECT_FALSE(QFile::exists(QStringLiteral("results/flim_calibration.json")));
    EXPECT_EQ(window->currentSettings().flimCalibration, "");
    EXPECT_FALSE(QFile::exists(QStringLiteral("config.txt")));
    EXPECT_EQ(widget<QLabel>("flimCalibrationState")->text(),
              QStringLiteral("No FLIM calibration: lifetimes are uncalibrated."));
    EXPECT_TRUE(window->findChildren<FlimResults *>().isEmpty());
    EXPECT_TRUE(widget<QPushButton>("calibrateFlim")->isEnabled());
}

TEST_F(CalibrationWindowTest, StopDuringTheDarkScanSavesNothing)
{
    startWithChanger();
    measureFineStep();
    // Stop, as the operator presses it, once the dark scan is under way.
    bool pressed = false;
    QObject::connect(engineOf(window.get()), &engine::Engine::progress, window.get(), [&](engine::Progress p) {
        if (!pressed && p.step >= 2) {
            pressed = true;
            widget<QPushButton>("stopButton")->click();
        }
    });
    const auto [saved, text] = calibrate(Frames{2, 8});
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(saved);
    EXPECT_EQ(text, QStringLiteral("FLIM calibration stopped during the dark scan: nothing saved, the calibration in "
                                   "use is unchanged."));
    EXPECT_EQ(roles, (std::vector<Role>{Role::Dark, Role::Sample}));
    EXPECT_EQ(stage.selected(), virtualcamera::VirtualSample::Cells);
    EXPECT_FALSE(QFile::exists(QStringLiteral("results/flim_calibration.json")));
    EXPECT_EQ(window->currentSettings().flimCalibration, "");
    EXPECT_TRUE(window->findChildren<FlimResults *>().isEmpty());
    EXPECT_FALSE(widget<QPushButton>("stopButton")->isEnabled());
    EXPECT_TRUE(widget<QPushButton>("calibrateFlim")->isEnabled());
}

TEST_F(CalibrationWindowTest, WithoutAChangerTheOperatorIsAsked)
{
    // The real camera's window: the operator closes the shutter, or cancels.
    openWindow();
    measureFineStep();
    QSignalSpy finished(window.get(), &MainWindow::flimCalibrationFinished);
    const std::vector<std::string> asked =
        answering({{QStringLiteral("flimFixQuestion"), QStringLiteral("Use the FLIM preset")},
                   {QStringLiteral("calibrationDarkQuestion"), QStringLiteral("&Cancel")},
                   {QStringLiteral("calibrationDarkQuestion"), QStringLiteral("Cancel")}},
                  Frames{}, [this] { widget<QPushButton>("calibrateFlim")->click(); });
    EXPECT_EQ(asked, (std::vector<std::string>{"flimFixQuestion", "flimCalibrationDialog", "calibrationDarkQuestion"}));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_FALSE(finished.front().at(0).toBool());
    EXPECT_EQ(statusText(), QStringLiteral("FLIM calibration cancelled; nothing changed."));
    settle();
    EXPECT_TRUE(window->findChildren<FlimResults *>().isEmpty());
    EXPECT_EQ(window->currentSettings().flimCalibration, "");
}

// A calibration named in config.txt (by gatecam-cli calibrate --save) is the
// window's too: shown beside the button, recorded by its scans, and still
// named when the window writes config.txt on quitting.
TEST_F(CalibrationWindowTest, TheCalibrationConfigTxtNamesStaysNamed)
{
    const QString file = QDir(workPath()).absoluteFilePath(QStringLiteral("cal.json"));
    {
        QFile made(file);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
        made.write("{}");
    }
    settings::Settings s;
    s.flimCalibration = file.toStdString();
    const std::string text = settings::settingsText(s);
    {
        QFile config(QStringLiteral("config.txt"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(text.data(), qint64(text.size()));
    }
    openWindow();
    EXPECT_EQ(window->currentSettings().flimCalibration, file.toStdString());
    EXPECT_TRUE(widget<QLabel>("flimCalibrationState")
                    ->text()
                    .startsWith(QStringLiteral("FLIM calibration in use: cal.json, made ")))
        << widget<QLabel>("flimCalibrationState")->text().toStdString();
    EXPECT_EQ(widget<QLabel>("flimCalibrationState")->toolTip(), QDir::toNativeSeparators(file));

    window->findChild<QAction *>(QStringLiteral("actionQuit"))->trigger();
    QFile config(QStringLiteral("config.txt"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_TRUE(config.readAll().contains(QByteArray("\nflimcal ") + file.toUtf8() + '\n'));

    // Gone from where it was: the figures are uncalibrated, and the label says so.
    ASSERT_TRUE(QFile::remove(file));
    window.reset();
    openWindow();
    EXPECT_EQ(widget<QLabel>("flimCalibrationState")->text(),
              QStringLiteral("The FLIM calibration cal.json is not there: lifetimes are uncalibrated."));
}

TEST_F(CalibrationWindowTest, VirtualCameraMenuSwitchesTheSample)
{
    openWindow();
    // The window of a real camera has no such menu.
    EXPECT_EQ(window->findChild<QMenu *>(QStringLiteral("menuVirtualCamera")), nullptr);

    auto *menu = new VirtualSampleMenu(window.get(), virtualcamera::Scene::referenceDyeLifetimeNs,
                                       [this](VirtualSampleMenu::Sample s) {
                                           virtualcamera::VirtualSample sample = virtualcamera::VirtualSample::Cells;
                                           ASSERT_TRUE(virtualcamera::sampleFromName(
                                               s == VirtualSampleMenu::Sample::Cells          ? "cells"
                                               : s == VirtualSampleMenu::Sample::ReferenceDye ? "dye"
                                                                                              : "dark",
                                               sample));
                                           stage.select(sample);
                                       });
    // Before Help, the last menu.
    const QList<QAction *> bar = window->menuBar()->actions();
    ASSERT_GE(bar.size(), 2);
    EXPECT_EQ(bar[bar.size() - 2], menu->menuAction());
    EXPECT_EQ(bar.back(), window->findChild<QMenu *>(QStringLiteral("menuHelp"))->menuAction());
    EXPECT_EQ(menu->title(), QStringLiteral("Virtual camera"));

    auto *cells = menu->findChild<QAction *>(QStringLiteral("actionSampleCells"));
    auto *dye = menu->findChild<QAction *>(QStringLiteral("actionSampleReferenceDye"));
    auto *closed = menu->findChild<QAction *>(QStringLiteral("actionSampleShutterClosed"));
    ASSERT_TRUE(cells && dye && closed);
    EXPECT_EQ(dye->text(), QStringLiteral("Reference dye (2.5 ns)"));
    EXPECT_TRUE(cells->isChecked());
    const std::pair<QAction *, virtualcamera::VirtualSample> choices[] = {
        {dye, virtualcamera::VirtualSample::ReferenceDye},
        {closed, virtualcamera::VirtualSample::ShutterClosed},
        {cells, virtualcamera::VirtualSample::Cells},
    };
    for (const auto &[action, sample] : choices) {
        action->trigger();
        EXPECT_EQ(stage.selected(), sample) << action->text().toStdString();
        for (QAction *other : {cells, dye, closed})
            EXPECT_EQ(other->isChecked(), other == action) << other->text().toStdString();
    }

    // The calibration's changer puts each role's sample in place and checks it.
    const MainWindow::SampleChanger changer = menu->sampleChanger();
    const std::tuple<Role, virtualcamera::VirtualSample, QAction *> roles[] = {
        {Role::Dark, virtualcamera::VirtualSample::ShutterClosed, closed},
        {Role::Reference, virtualcamera::VirtualSample::ReferenceDye, dye},
        {Role::Sample, virtualcamera::VirtualSample::Cells, cells},
    };
    for (const auto &[role, sample, action] : roles) {
        EXPECT_TRUE(changer(role));
        EXPECT_EQ(stage.selected(), sample);
        EXPECT_TRUE(action->isChecked());
    }
}

} // namespace
