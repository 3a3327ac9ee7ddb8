// The FLIM results from the window, on the virtual camera looking at its
// sample: a scan that ends opens them, and File, Open scan… opens a scan's
// manifest from disk, or says why it cannot.
#include "recordingwindow.h"

#include "flimresults.h"
#include "patterninput.h"
#include "samplesource.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>

namespace {

constexpr int steps = 12;

class FlimResultsWindowTest : public RecordingWindowTest {
protected:
    void SetUp() override
    {
        RecordingWindowTest::SetUp();
        fpga.setPixelSource(virtualcamera::samplePixelSource(
            std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), 5)));
    }

    // A scan of the sample in half-column steps from 7.5 ns after the pulse
    // to just before it, one 16-bit frame of 500 micro-frames a step.
    void setScan()
    {
        widget<QComboBox>("gateMode")->setCurrentIndex(0);
        widget<QComboBox>("intFreq")->setCurrentIndex(0);
        widget<PatternInput>("patternInput")->setGatePattern(uint64_t(3) << 6);
        widget<QSpinBox>("uFrameCount")->setValue(500);
        setRecording(4, false, 1);
        setFiles(true, false, false, false, true);
        widget<QSpinBox>("finePerCoarse")->setValue(50);
        widget<QSpinBox>("stepSize")->setValue(25);
        widget<QSpinBox>("totalSteps")->setValue(steps);
    }

    std::vector<FlimResults *> results() const
    {
        const QList<FlimResults *> found = window->findChildren<FlimResults *>();
        return std::vector<FlimResults *>(found.begin(), found.end());
    }

    std::string manifestIn(const std::string &path)
    {
        for (const std::string &name : filesIn(path))
            if (name.size() > 10 && name.substr(name.size() - 10) == "_flim.json")
                return path + "/" + name;
        return "";
    }
};

TEST_F(FlimResultsWindowTest, ScanThatEndsOpensItsResults)
{
    openWindow();
    setScan();
    EXPECT_TRUE(results().empty());
    click("doFLIM");
    const std::vector<FlimResults *> shown = results();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0]->isVisible());
    EXPECT_EQ(shown[0]->stack().planes(), size_t(steps));
    EXPECT_EQ(shown[0]->stack().periodPs, 50000);
    EXPECT_EQ(shown[0]->stack().exposures.front(), 500);
    const std::string manifest = manifestIn(folder);
    ASSERT_FALSE(manifest.empty());
    EXPECT_TRUE(shown[0]->windowTitle().contains(QString::fromStdString(std::filesystem::path(manifest).filename())))
        << shown[0]->windowTitle().toStdString();
    // The sample's cells decay within the scan: the map has lifetimes.
    EXPECT_LT(shown[0]->lifetimes().masked, analysis::imagePixels);
    // A window of its own beside the main window, not held above it, the
    // program ending with the main window; it does not outlive that.
    EXPECT_TRUE(shown[0]->isWindow());
    EXPECT_EQ(shown[0]->windowType(), Qt::Window);
    EXPECT_FALSE(shown[0]->isModal());
    ASSERT_NE(shown[0]->windowHandle(), nullptr);
    EXPECT_EQ(shown[0]->windowHandle()->transientParent(), nullptr);
    EXPECT_NE(window->windowHandle(), nullptr);
    const QPointer<FlimResults> open(shown[0]);
    settle();
    window.reset();
    EXPECT_TRUE(open.isNull());
}

TEST_F(FlimResultsWindowTest, OpenScanFromTheFileMenu)
{
    openWindow();
    setScan();
    click("doFLIM");
    for (FlimResults *r : results())
        delete r;
    const std::string manifest = manifestIn(folder);
    ASSERT_FALSE(manifest.empty());

    auto *open = widget<QAction>("actionOpenScan");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QStringLiteral("Open scan…"));
    EXPECT_TRUE(widget<QMenu>("menuFile")->actions().contains(open));
    // The file dialog is answered as the operator would.
    bool answered = false;
    QTimer answer;
    const QDeadlineTimer bound(30000);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (bound.hasExpired()) {
            // No dialog to answer: whatever waits is sent away, and the test fails.
            if (QWidget *modal = QApplication::activeModalWidget())
                QMetaObject::invokeMethod(modal, "reject");
            answer.stop();
            return;
        }
        if (!dialog)
            return;
        // Typed into the file name box, as selectFile leaves a box that has
        // the focus alone.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(manifest));
        QMetaObject::invokeMethod(dialog, "accept");
        answered = true;
        answer.stop();
    });
    answer.start(20);
    open->trigger();
    EXPECT_TRUE(answered);
    const std::vector<FlimResults *> shown = results();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->stack().planes(), size_t(steps));

    // A manifest that is not there: nothing opens, the status bar says why.
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "showFlimResults",
                                          Q_ARG(QString, QString::fromStdString(folder + "/none_flim.json"))));
    EXPECT_EQ(results().size(), 1u);
    EXPECT_TRUE(statusText().startsWith(QStringLiteral("Could not open the scan: cannot read")))
        << statusText().toStdString();
}

// A scan that writes no image sequence, only its header tables and settings
// copies, has no results to show: the status bar keeps the scan's own
// outcome, and the Log tab says why no results opened.
TEST_F(FlimResultsWindowTest, ScanWithoutImagesKeepsItsOutcomeOnTheStatusBar)
{
    openWindow();
    setScan();
    setFiles(false, false, false, true, true);
    widget<QCheckBox>("writeOmeTiff")->setChecked(false);
    widget<QSpinBox>("totalSteps")->setValue(2);
    click("doFLIM");
    const std::string manifest = manifestIn(folder);
    ASSERT_FALSE(manifest.empty()) << "the scan wrote no manifest";
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(statusText().startsWith(QStringLiteral("1 frame received. Saved in "))) << statusText().toStdString();
    const QString log = widget<QPlainTextEdit>("log")->toPlainText();
    const QString said = QStringLiteral("No FLIM results to show for %1: ")
                             .arg(QString::fromStdString(std::filesystem::path(manifest).filename()));
    EXPECT_TRUE(log.contains(said)) << log.toStdString();
}

} // namespace
