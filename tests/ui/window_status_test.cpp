// Status, clock reference, fine steps and data capture through the window,
// against the virtual camera through the real libusb.
#include "windowfixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <cerrno>
#include <functional>
#include <string>

namespace {

using camera::log::Severity;

// The camera's replies the log reported while `action` ran (its Info
// entries, as the default sink prints them on the standard output stream).
std::string loggedReplies(const std::function<void()> &action)
{
    const LogCapture log;
    action();
    return log.text(Severity::Info);
}

// The log's other entries meanwhile, each after its severity.
std::string loggedProblems(const std::function<void()> &action)
{
    const LogCapture log;
    action();
    return errorStreamText(log);
}

TEST_F(WindowTest, StartShowsTheIdentificationAndProgramsTheUnprogrammedClock)
{
    camera.device().setFx3FirmwareId(0x5F3A0B1C);
    fpga.setFirmwareId(0x00ABC123);
    openWindow();
    EXPECT_EQ(widget<QLineEdit>("fx3FwTimestamp")->text(), "5f3a0b1c");
    EXPECT_EQ(widget<QLineEdit>("fpgaFwTimestamp")->text(), "abc123");
    EXPECT_TRUE(widget<QPushButton>("previewButton")->isEnabled());
    // The clock started unprogrammed and the window programmed it: the
    // status bar no longer says it is not, once the next status is read.
    EXPECT_TRUE(QTest::qWaitFor([this] { return statusText().isEmpty(); }, 10000)) << statusText().toStdString();
}


TEST_F(WindowTest, FailedIdentificationRequestShowsZero)
{
    camera.device().setFx3FirmwareId(0x5F3A0B1C);
    camera.device().failControlRequests(1, EPIPE);
    // The failed request goes to the log; here only the window is looked at.
    loggedProblems([&] { openWindow(); });
    EXPECT_EQ(widget<QLineEdit>("fx3FwTimestamp")->text(), "0");
}

TEST_F(WindowTest, InternalReferenceSendsItsWordAndShowsItsPeriod)
{
    openWindow();
    struct Case {
        int index;
        uint32_t word;
        const char *period;
        uint32_t mhz;
    };
    for (const Case c : {Case{5, 0x30070102, "16.666", 66}, Case{2, 0x30060105, "33.333", 33},
                         Case{7, 0x30010101, "10", 100}}) {
        camera.device().clearWireLog();
        widget<QComboBox>("intFreq")->setCurrentIndex(c.index);
        settle();
        EXPECT_TRUE(contains(sentWords(), c.word)) << c.index;
        EXPECT_EQ(widget<QLineEdit>("refPeriod")->text(), c.period);
        EXPECT_EQ(fpga.state().clock.internalMHz, c.mhz);
    }
}

TEST_F(WindowTest, EmptyReferenceChoiceSendsNothing)
{
    openWindow();
    selectInternalFrequency(6);
    camera.device().clearWireLog();
    widget<QComboBox>("intFreq")->setCurrentIndex(-1);
    settle();
    EXPECT_TRUE(sentWords().empty());
    EXPECT_EQ(widget<QLineEdit>("refPeriod")->text(), "12.5");
}

TEST_F(WindowTest, ExternalReferenceLocksAndIsShown)
{
    fpga.setExternalFrequencyKHz(80000);
    openWindow();
    selectInternalFrequency(4);
    QCheckBox *useExt = widget<QCheckBox>("useExt");
    EXPECT_FALSE(useExt->isChecked());

    camera.device().clearWireLog();
    const std::string out = loggedReplies([&] {
        useExt->click();
        settle();
        settle();
    });
    EXPECT_TRUE(contains(sentWords(), 0x20000001));
    EXPECT_EQ(out, "External frequency: 8e+07 Hz\nStatus: 0x0000008f\nExternal: yes\nLocked: yes\n");
    EXPECT_TRUE(useExt->isChecked());
    EXPECT_EQ(widget<QLineEdit>("extFreq")->text(), "80.000");

    // The box out of step with the camera: the lock is announced once and
    // the box follows the camera.
    useExt->setChecked(false);
    widget<QStatusBar>("statusBar")->clearMessage();
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "Clock locked to external reference.");
    EXPECT_TRUE(useExt->isChecked());
    widget<QStatusBar>("statusBar")->clearMessage();
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "");

    fpga.setExternalFrequencyKHz(12345);
    invoke("updateStatus");
    EXPECT_EQ(widget<QLineEdit>("extFreq")->text(), "12.345");
}

TEST_F(WindowTest, InternalLockWhileTheBoxShowsExternal)
{
    openWindow();
    selectInternalFrequency(3);
    QCheckBox *useExt = widget<QCheckBox>("useExt");
    useExt->setChecked(true);
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "Clock locked to internal reference.");
    EXPECT_FALSE(useExt->isChecked());
}

TEST_F(WindowTest, FineStepsCountOnlyAcceptedSteps)
{
    fpga.setFinePhaseLimit(2);
    openWindow();
    selectInternalFrequency(0);
    QSpinBox *position = widget<QSpinBox>("fineShiftPos");
    QPushButton *up = widget<QPushButton>("fineShiftInc");
    QPushButton *down = widget<QPushButton>("fineShiftDec");

    up->click();
    settle();
    up->click();
    settle();
    EXPECT_EQ(position->value(), 2);
    EXPECT_EQ(fpga.state().clock.finePhase, 2);
    up->click(); // beyond the clock manager's range
    settle();
    EXPECT_EQ(position->value(), 2);
    EXPECT_EQ(statusText(), "Phase shift limit reached.");

    down->click();
    settle();
    EXPECT_EQ(position->value(), 1);
    EXPECT_EQ(fpga.state().clock.finePhase, 1);

    // "Reset DCM": the reference is selected again, which returns the phase to zero.
    camera.device().clearWireLog();
    const std::string out = loggedReplies([&] {
        widget<QPushButton>("fineShiftReset")->click();
        settle();
    });
    EXPECT_TRUE(contains(sentWords(), 0x20000000));
    EXPECT_EQ(out.rfind("External frequency: ", 0), 0u) << out;
    EXPECT_EQ(position->value(), 0);
    EXPECT_EQ(fpga.state().clock.finePhase, 0);

    // Setting the position to zero alone sends nothing.
    down->click();
    settle();
    EXPECT_EQ(position->value(), -1);
    camera.device().clearWireLog();
    widget<QPushButton>("fineShiftResetPos")->click();
    settle();
    EXPECT_EQ(position->value(), 0);
    EXPECT_TRUE(sentWords().empty());
    EXPECT_EQ(fpga.state().clock.finePhase, -1);
}

// A phase step whose reply never arrives is no step taken: the position the
// window shows stays, and the operator is told.
TEST_F(WindowTest, AnUnansweredFineStepLeavesThePosition)
{
    openWindow();
    selectInternalFrequency(0);
    QSpinBox *position = widget<QSpinBox>("fineShiftPos");
    for (const char *button : {"fineShiftInc", "fineShiftDec"}) {
        // The reply (one word) is the first thing the camera sends.
        camera.device().strikeDuringIn(virtualcamera::VirtualDevice::InFault::Silence, 0,
                                       [](size_t burstBytes) { return burstBytes == 4; });
        const std::string err = loggedProblems([&] {
            widget<QPushButton>(button)->click();
            settle();
        });
        camera.device().resumeSending();
        EXPECT_EQ(position->value(), 0) << button;
        EXPECT_EQ(err.rfind("Error: Get Status failed\n", 0), 0u) << button << ": " << err;
        EXPECT_EQ(statusText(), "The camera did not answer the phase step: position unchanged.") << button;
    }
}

TEST_F(WindowTest, DataCaptureButtonsSendTheirWords)
{
    openWindow();
    struct Case {
        const char *button;
        uint32_t word;
    };
    for (const char *name : {"capFalling", "capCal", "capReset", "capInc", "capDec"})
        widget<QPushButton>(name)->setEnabled(true);
    for (const Case c : {Case{"capCal", 0x40000001}, Case{"capInc", 0x10000101},
                         Case{"capDec", 0x10000001}, Case{"capReset", 0x50000001}}) {
        camera.device().clearWireLog();
        widget<QPushButton>(c.button)->click();
        settle();
        const std::vector<uint32_t> words = sentWords();
        ASSERT_EQ(words.size(), 2u) << c.button;
        EXPECT_EQ(words[0] >> 24, 5u) << c.button; // the data-capture unit
        EXPECT_EQ(words[1], c.word) << c.button;
    }
    QPushButton *falling = widget<QPushButton>("capFalling");
    camera.device().clearWireLog();
    falling->click(); // now checked
    settle();
    EXPECT_EQ(sentWords(), (std::vector<uint32_t>{0x05000001, 0x00000001}));
    camera.device().clearWireLog();
    falling->click();
    settle();
    EXPECT_EQ(sentWords(), (std::vector<uint32_t>{0x05000001, 0x00000000}));
    // What the unit did shows at the next status read.
    invoke("updateStatus");
    EXPECT_EQ(widget<QLineEdit>("capState")->text().toUInt(nullptr, 16), fpga.state().capture.state());
}

// Replies queued by hand, for status words the FPGA model would not give.
class HandRepliesTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        openWindow();
        camera.device().setFpga(nullptr);
        camera.device().clearIn();
    }

    void queue(const std::vector<uint32_t> &status, const std::vector<uint32_t> &phase)
    {
        camera.device().queueInWords(status);
        if (!phase.empty())
            camera.device().queueInWords(phase);
    }
};

TEST_F(HandRepliesTest, StatusReplyIsShown)
{
    QCheckBox *useExt = widget<QCheckBox>("useExt");
    useExt->setChecked(false);
    queue({80000, 0x0000008F, 0x1234}, {256, 256, 256, 256, 256, 256, 256, 256});
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "Clock locked to external reference.");
    EXPECT_EQ(widget<QLineEdit>("extFreq")->text(), "80.000");
    EXPECT_TRUE(useExt->isChecked());
    EXPECT_EQ(widget<QLineEdit>("capState")->text(), "1234");
    EXPECT_EQ(widget<QLineEdit>("tdcAvg")->text(), "1");

    // Not programmed, whatever else the word says; the phase sum wraps.
    queue({0, 0x2000000F, 0}, {0x80000000u, 0x80000000u, 2048, 0, 0, 0, 0, 0});
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "Clock not programmed.");
    EXPECT_EQ(widget<QLineEdit>("extFreq")->text(), "0.000");
    EXPECT_EQ(widget<QLineEdit>("tdcAvg")->text(), "1");

    queue({0, 0x200000A0, 0}, {0, 0, 0, 0, 0, 0, 0, 1024});
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "Phase shift limit reached.");
    EXPECT_FALSE(useExt->isChecked());
    EXPECT_EQ(widget<QLineEdit>("tdcAvg")->text(), "0.5");
}

// A clock message goes when the clock's state no longer gives it; any other
// message stays.
TEST_F(HandRepliesTest, AClockMessageGoesWhenItNoLongerHolds)
{
    widget<QCheckBox>("useExt")->setChecked(false);
    queue({0, 0x00000002, 0}, {0, 0, 0, 0, 0, 0, 0, 0});
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "Clock not programmed.");
    // Programmed, locked to the internal reference as the form says: nothing to say.
    queue({0, 0x00000088, 0}, {0, 0, 0, 0, 0, 0, 0, 0});
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "");
    // An operator message is not the clock's to take away.
    widget<QStatusBar>("statusBar")->showMessage(QStringLiteral("Settings loaded from a.txt."));
    queue({0, 0x00000088, 0}, {0, 0, 0, 0, 0, 0, 0, 0});
    invoke("updateStatus");
    EXPECT_EQ(statusText(), "Settings loaded from a.txt.");
}

TEST_F(HandRepliesTest, ShortRepliesChangeNothing)
{
    queue({80000, 0x8F, 0x77}, {256, 256, 256, 256, 256, 256, 256, 256});
    invoke("updateStatus");
    widget<QStatusBar>("statusBar")->showMessage("before");

    // Two words of three: the status stays as it was.
    queue({12000, 0x80}, {});
    const std::string err = loggedProblems([&] { invoke("updateStatus"); });
    EXPECT_EQ(err, "Error: Read status error.\n");
    EXPECT_EQ(widget<QLineEdit>("extFreq")->text(), "80.000");
    EXPECT_EQ(widget<QLineEdit>("capState")->text(), "77");
    EXPECT_EQ(widget<QLineEdit>("tdcAvg")->text(), "1");
    EXPECT_EQ(statusText(), "before");

    // A whole status reply but only five phase samples.
    camera.device().clearIn();
    queue({12000, 0x88, 0x78}, {1, 2, 3, 4, 5});
    const std::string phaseErr = loggedProblems([&] { invoke("updateStatus"); });
    EXPECT_EQ(phaseErr, "Error: Read phase error.\n");
    EXPECT_EQ(widget<QLineEdit>("extFreq")->text(), "12.000");
    EXPECT_EQ(widget<QLineEdit>("tdcAvg")->text(), "1");
}

} // namespace
