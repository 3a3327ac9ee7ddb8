// The window's settings members on the whole window, against the virtual
// camera through the real libusb: the derived displays as the operator's
// edits change them, the words applySettings sends, and the settings file
// written at quit, read at start and loaded with "Load settings".
#include "windowfixture.h"

#include "commandwords.h"
#include "fileaccess.h"
#include "patterninput.h"
#include "settingsfile.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened yields a text naming it instead of an empty string, so a comparison
// with the expected text fails and shows which file was missing. An empty result therefore means
// the file was opened and nothing was read from it.
std::string readFile(const QString &name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return "(cannot open " + name.toStdString() + ")";
    return file.readAll().toStdString();
}

// The assertions are fatal only to this helper: a failed one marks the test as failed and returns
// from here, and the calling test carries on with its next statement. Text goes out by its size
// and not up to the first NUL, which the binary cases need.
void writeFile(const QString &name, const std::string &text)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text.data(), qint64(text.size())), qint64(text.size()));
}

// What tells a file apart from one written in its place: its inode, size
// and modification time.
std::string identity(const QString &name)
{
    // The modification time is kept to the nanosecond, because a rewrite in place with the same
    // bytes leaves inode and size as they were. A replacement by renaming shows up in the inode. A
    // link is followed, so the figures are those of its target.
    struct stat info {};
    if (stat(QFile::encodeName(name).constData(), &info) != 0)
        return "(missing)";
    return std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// A text as an editor saves it in UTF-16, little-endian with its byte-order mark.
std::string utf16(const std::string &text)
{
    // Each character gets a zero high byte, which is right for the ASCII texts used here: 'h'
    // becomes the bytes 68 00. No keyword survives as a run of plain letters, so a reader of 8-bit
    // text finds none.
    std::string out = "\xFF\xFE";
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The default file as the form's defaults write it, at window position x, y.
std::string defaultText(int x, int y)
{
    // Callers compare this byte for byte and search it for pieces to replace, so the blanks at the
    // ends of the holdoff and imaging lines count, and so does flim sharing a line with readout.
    // Position is a parameter because it depends on where the window came up; the tests pass in
    // the position of the open window.
    return "window " + std::to_string(x) + " " + std::to_string(y) +
           " 1000 700 0\n"
           "spadoff 1 0 150 0\n"
           "recharge 0 0 0 10\n"
           "gate 0 0 10 150\n"
           "gating 1 0 170 1\n"
           "clocking 4 0 1 100\n"
           "holdoff 0 1 \n"
           "imaging 3 255 1 0 0 0 \n"
           "readout 0 0 0 0 0 0 0 flim 0 60 1 1\n"
           "basepath results\n"
           "output 0\n";
}

// The words one command operation puts on the wire: a packet of one word each.
void appendPackets(std::vector<uint32_t> &wire, const camera::Commands &commands)
{
    // Each command takes two words on the wire, a header announcing one word for its target and
    // then the word itself. Commands are kept in their order, since the tests compare whole wire
    // logs and a swapped pair counts as a failure.
    for (const camera::Command &command : commands) {
        wire.push_back(camera::packetHeader(command.target, 1));
        wire.push_back(command.word);
    }
}

class WindowSettings : public WindowTest {
protected:
    // The names are the object names of the form's widgets, and the type given to widget() has to
    // fit the widget behind the name.
    QSpinBox *spin(const char *name) const { return widget<QSpinBox>(name); }
    QCheckBox *check(const char *name) const { return widget<QCheckBox>(name); }
    QComboBox *combo(const char *name) const { return widget<QComboBox>(name); }
    std::string text(const char *name) const { return widget<QLineEdit>(name)->text().toStdString(); }
    PatternInput *patternInput() const { return widget<PatternInput>("patternInput"); }

    void applySettings(uint32_t flimShift)
    {
        // The slot is found at run time by its name and the spelling of its argument type. If
        // either changes in the window, invokeMethod returns false and the assertion reports it,
        // where otherwise the test would compare an empty wire log.
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "applySettings", Q_ARG(uint32_t, flimShift)));
        settle();
    }

    // What the window writes as "config.txt" when the operator quits.
    std::string savedText()
    {
        // Removing the file first makes sure the text returned is what this quit wrote. Without it
        // a quit that writes nothing would pass on the file the window had read at start. Tests
        // that check the original file must do so before they call this.
        QFile::remove("config.txt");
        invoke("on_actionQuit_triggered");
        // The quit request outside an event loop would end the next one (a
        // dialog's) at once; an event loop of the application's takes it.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
        return readFile("config.txt");
    }

    // What the Log tab holds.
    std::string logText() const { return widget<QPlainTextEdit>("log")->toPlainText().toStdString(); }

    // A reference frequency chosen without the frequency slot's camera
    // exchange, then one update of the displays.
    void selectReference(int index)
    {
        {
            // The blocker covers just the index change. It keeps the combo box from announcing the
            // new index, so the slots connected to it do not run, and it has to be gone before the
            // displays are updated by hand below.
            const QSignalBlocker blocker(combo("intFreq"));
            combo("intFreq")->setCurrentIndex(index);
        }
        invoke("settingsChanged");
    }

};

// ---- derived displays ---------------------------------------------------------

TEST_F(WindowSettings, FormDefaultsShowTheirFigures)
{
    // The times follow from steps of 5 ns, with an edge at step n shown as (n + 1) * 5: gate off
    // at 150 gives 755, gate on at 10 gives 55. The gate of 170 steps lasts 850 ns and is open for
    // 140 of them, so the duty cycle is 140 / 170 = 82.4 %.
    openWindow();
    EXPECT_EQ(text("spadoffOffNs"), "5");
    EXPECT_EQ(text("spadoffOnNs"), "755");
    EXPECT_EQ(text("rechargeOffNs"), "55");
    EXPECT_EQ(text("rechargeOnNs"), "5");
    EXPECT_EQ(text("gateOffNs"), "755");
    EXPECT_EQ(text("gateOnNs"), "55");
    EXPECT_EQ(text("estDuty"), "82.4");
    EXPECT_EQ(text("gateLengthNs"), "850");
    EXPECT_EQ(text("totalGateUs"), "0.85");
    EXPECT_EQ(text("uFrameDelayUs"), "0");
    EXPECT_EQ(text("frameDelayUs"), "0");
    EXPECT_EQ(text("fpsDisp"), "657");
    // The data rate is the frame rate times the frame size: 657 * 0.0625 = 41.06, shown as 41.1.
    EXPECT_EQ(text("mbpsDisp"), "41.1");
    EXPECT_EQ(text("sizeDisp"), "0.0625");
    EXPECT_EQ(text("totalData"), "0.0625");
    EXPECT_EQ(text("totalShift"), "0");
    // One period at 50 MHz is 20 ns, or 4 segments of 5 ns. With 4 columns to a segment the
    // pattern has columns 0 to 15, and the last one is the highest coarse start.
    EXPECT_EQ(spin("coarseStart")->maximum(), 15);
    // The limit comes from a budget of 200000 steps shared by all repetitions: 200000 / 170
    // rounded down is 1176. A longer gate therefore lowers the highest count.
    EXPECT_EQ(spin("repetitions")->maximum(), 1176);
    // A pattern holds at most 56 columns. Three periods at 50 MHz take 12 segments or 48 columns;
    // a fourth would need 64.
    EXPECT_EQ(spin("numPeriods")->maximum(), 3);
    EXPECT_EQ(patternInput()->segmentCount(), 4);
    EXPECT_FALSE(spin("holdoff")->isEnabled());
}

TEST_F(WindowSettings, SegmentCountsFollowReferenceAndPeriods)
{
    openWindow();
    combo("gateMode")->setCurrentIndex(0);
    selectReference(6); // 80 MHz: 2.5 segments per period
    // A pattern needs a whole number of segments, so an odd number of periods is rounded up to the
    // next even one: 1 and 2 periods both take 5 segments, 3 and 4 both take 10.
    const int segments80[] = {5, 5, 10, 10};
    for (int periods = 1; periods <= 4; ++periods) {
        spin("numPeriods")->setValue(periods);
        EXPECT_EQ(patternInput()->segmentCount(), segments80[periods - 1]) << periods << " periods";
        EXPECT_EQ(spin("gateLength")->value(), segments80[periods - 1]) << periods << " periods";
    }
    // Five periods would round up to six, which is 15 segments or 60 columns and more than the 56
    // a pattern can hold. The spin box therefore stays at 4.
    spin("numPeriods")->setValue(5);
    EXPECT_EQ(spin("numPeriods")->value(), 4);

    selectReference(7); // 100 MHz
    // Seven periods of 2 segments make 14 segments, which fill the 56 columns exactly. The highest
    // coarse start is then column 55 and the gate lasts 14 * 5 = 70 ns. In Pattern mode the gate
    // length follows from the periods, so its box is disabled.
    spin("numPeriods")->setValue(7);
    EXPECT_EQ(patternInput()->segmentCount(), 14);
    EXPECT_EQ(spin("coarseStart")->maximum(), 55);
    EXPECT_FALSE(spin("gateLength")->isEnabled());
    EXPECT_EQ(text("gateLengthNs"), "70");

    // A period of 50 ns takes 10 segments or 40 columns, and two would need 80. The 7 periods left
    // from the frequency before are cut to 1 when the new limit is set.
    selectReference(0); // 20 MHz: one period only
    EXPECT_EQ(spin("numPeriods")->value(), 1);
    EXPECT_EQ(patternInput()->segmentCount(), 10);
}

TEST_F(WindowSettings, ClassicGateLengthFollowsTheLatestTime)
{
    openWindow();
    // The gate has to outlast its latest edge, so moving that edge to step 300 raises the minimum
    // length to 301 and pulls the current 170 up with it. The displays must follow in the same
    // update: 301 * 5 = 1505 ns.
    spin("gateOff")->setValue(300);
    EXPECT_EQ(spin("gateLength")->minimum(), 301);
    EXPECT_EQ(spin("gateLength")->value(), 301);
    EXPECT_EQ(text("gateLengthNs"), "1505");
    EXPECT_EQ(text("gateOffNs"), "1505");
    EXPECT_EQ(spin("repetitions")->maximum(), 200000 / 301);
    // A length below the latest edge is not accepted; the spin box puts it back to its minimum of
    // 301.
    spin("gateLength")->setValue(200);
    EXPECT_EQ(spin("gateLength")->value(), 301);
}

TEST_F(WindowSettings, DutyCycleOfAGateOpenAcrossThePeriodEnd)
{
    openWindow();
    // The latest edge is now the gate's opening at 150, so the length of 170 is still allowed and
    // stays the base of the percentage.
    spin("gateOn")->setValue(150);
    spin("gateOff")->setValue(10);
    EXPECT_EQ(text("estDuty"), "17.6"); // open 150 to 170 and 0 to 10 of 170
    combo("gateMode")->setCurrentIndex(0);
    EXPECT_EQ(text("estDuty"), "17.6"); // Pattern mode leaves it as it was
}

TEST_F(WindowSettings, RepetitionsRememberedPerModeAndUnderRollingShutter)
{
    openWindow();
    QSpinBox *repetitions = spin("repetitions");
    // Index 0 is Pattern mode and index 1 is Classic mode. Each keeps a repetition count of its
    // own, 100 and 1 by default, and 250 and 7 are chosen so that a mix-up of the two shows.
    combo("gateMode")->setCurrentIndex(0);
    EXPECT_EQ(repetitions->value(), 100);
    repetitions->setValue(250);
    combo("gateMode")->setCurrentIndex(1);
    EXPECT_EQ(repetitions->value(), 1);
    repetitions->setValue(7);
    combo("gateMode")->setCurrentIndex(0);
    EXPECT_EQ(repetitions->value(), 250);

    // Rolling shutter forces a single repetition and locks the box. The forced 1 must not
    // overwrite the remembered 250, which has to return once the box is cleared, nor Classic
    // mode's 7, checked last.
    check("rolling")->setChecked(true);
    EXPECT_EQ(repetitions->value(), 1);
    EXPECT_FALSE(repetitions->isEnabled());
    EXPECT_EQ(text("fpsDisp"), "766"); // the gate sequence overlaps the readout
    check("rolling")->setChecked(false);
    EXPECT_TRUE(repetitions->isEnabled());
    EXPECT_EQ(repetitions->value(), 250);
    combo("gateMode")->setCurrentIndex(1);
    EXPECT_EQ(repetitions->value(), 7);
}

TEST_F(WindowSettings, ModeSwitchRestoresACountTheOldGateWouldNotAllow)
{
    openWindow();
    QSpinBox *repetitions = spin("repetitions");
    combo("gateMode")->setCurrentIndex(0);
    repetitions->setValue(5000); // a 4-segment pattern allows 50000
    combo("gateMode")->setCurrentIndex(1);
    // The limit is 200000 / 151 and not 200000 / 170. Pattern mode had set the gate length to its
    // 4 segments, and on the way back Classic mode raised that to the smallest length its edges at
    // step 150 allow, 151.
    EXPECT_EQ(repetitions->maximum(), 200000 / 151);
    combo("gateMode")->setCurrentIndex(0);
    // Classic mode allows at most 1324 repetitions here, fewer than the 5000 of the pattern. The
    // count must be remembered apart from the spin box, and the box must get its new maximum
    // before the value is put back, or 5000 would be clipped.
    EXPECT_EQ(repetitions->value(), 5000);
}

TEST_F(WindowSettings, SequenceFileOptions)
{
    openWindow();
    EXPECT_FALSE(check("stripHeader")->isEnabled());
    EXPECT_FALSE(check("padBytes")->isEnabled());
    check("writeSequence")->setChecked(true);
    EXPECT_TRUE(check("stripHeader")->isEnabled());
    EXPECT_FALSE(check("padBytes")->isEnabled()); // 8 bits per pixel
    // Padding is offered for the depth at index 2, while the depths at index 3 (8 bits) and index
    // 4 (16 bits) leave the option disabled even though a sequence file is written.
    combo("bitsPerPixel")->setCurrentIndex(2);
    EXPECT_TRUE(check("padBytes")->isEnabled());
    combo("bitsPerPixel")->setCurrentIndex(4);
    EXPECT_FALSE(check("padBytes")->isEnabled());
    check("softRate")->setChecked(true);
    EXPECT_EQ(text("sizeDisp"), "0.125"); // 16 bits and two header words
    check("writeSequence")->setChecked(false);
    EXPECT_FALSE(check("stripHeader")->isEnabled());
    check("autoHoldoff")->setChecked(false);
    EXPECT_TRUE(spin("holdoff")->isEnabled());
}

// ---- applying settings --------------------------------------------------------

class ApplySettings : public WindowSettings {
protected:
    // The readout operations that follow the hold-off, for the form's readout
    // defaults, in the order applySettings sends them.
    static void appendReadoutDefaults(std::vector<uint32_t> &wire, int32_t frameWords)
    {
        namespace cw = camera::commandwords;
        // The order is part of the expectation, because the tests compare the complete list of
        // words sent. A new readout command in applySettings needs its line here at the same
        // position.
        appendPackets(wire, cw::setRollingShutter(false));
        appendPackets(wire, cw::setMicroFrameCount(255));
        // The camera is given the number of frames less one, so the form's single frame goes out
        // as 0. Fifty frames go out as 49 in the readout test below.
        appendPackets(wire, cw::setFrameCount(0));
        appendPackets(wire, cw::setBitDepth(8));
        // This is left to the caller because it depends on the bit depth. At 8 bits a frame of
        // 0.0625 MB is 65536 bytes or 16384 words, and one header word makes 16385.
        appendPackets(wire, cw::setFrameWords(uint32_t(frameWords)));
        appendPackets(wire, cw::setMicroFrameDelay(0));
        appendPackets(wire, cw::setFrameDelay(0));
        appendPackets(wire, cw::setSoftFrameRate(false));
        appendPackets(wire, cw::setResetBeforeFrame(false));
        appendPackets(wire, cw::setShiftMode(false));
        appendPackets(wire, cw::setReadoutBit16());
        appendPackets(wire, cw::setReadoutLatency(11));
        appendPackets(wire, cw::setReadoutPattern(0x88C));
    }

    std::vector<uint32_t> sent(uint32_t flimShift)
    {
        // Opening the window and editing it may have sent words already. Clearing the log right
        // before the call leaves just what applySettings itself sends.
        camera.device().clearWireLog();
        applySettings(flimShift);
        return camera.device().outWords();
    }
};

TEST_F(ApplySettings, ClassicSequence)
{
    openWindow();
    spin("repetitions")->setValue(3);
    std::vector<uint32_t> expected;
    appendPackets(expected, camera::commandwords::setIdleLevels(1));
    // The first two words carry the length less 2 and the repetitions less 1, so 170 steps and 3
    // repetitions are sent as 168 and 2. After them come the on and off steps of spad-off,
    // recharge and gate, in that order.
    appendPackets(expected, camera::commandwords::setClassicTiming(168, 2, 150, 0, 0, 10, 10, 150));
    appendPackets(expected, camera::commandwords::setHoldoff(0));
    appendReadoutDefaults(expected, 16385);
    EXPECT_EQ(sent(0), expected);

    // The same values are read back from the virtual camera's registers. This shows that the words
    // were decoded into the right fields, which the comparison of the wire log alone cannot tell.
    const virtualcamera::FpgaState state = fpga.state();
    EXPECT_TRUE(state.gating.classicMode());
    EXPECT_EQ(state.gating.idleLevels(), 1u);
    EXPECT_EQ(state.gating.period, 168u);
    EXPECT_EQ(state.gating.repeats, 2u);
    EXPECT_EQ(state.gating.gateOn, 10u);
    EXPECT_EQ(state.gating.gateOff, 150u);
    EXPECT_EQ(state.readout.microFrames, 255u);
    EXPECT_EQ(state.readout.frameWords, 16385u);
    EXPECT_EQ(state.readout.frameCount, 0u);
    EXPECT_EQ(state.readout.latency, 11u);
    EXPECT_EQ(state.readout.pattern, 0x88Cu);

    // Classic timing has no pattern to rotate.
    spin("coarseStart")->setValue(5);
    EXPECT_EQ(sent(9), expected);
}

TEST_F(ApplySettings, ClassicWithManualHoldoff)
{
    openWindow();
    check("autoHoldoff")->setChecked(false);
    spin("holdoff")->setValue(9);
    check("gateIdle")->setChecked(true);
    std::vector<uint32_t> expected;
    // The idle levels share one word with a bit for each signal: spad-off, checked by default,
    // gives 1 and the gate adds 4, which makes 5.
    appendPackets(expected, camera::commandwords::setIdleLevels(5));
    // The default single repetition is sent as 0 further repeats. The automatic hold-off is off
    // here, so the operator's 9 goes out as it stands.
    appendPackets(expected, camera::commandwords::setClassicTiming(168, 0, 150, 0, 0, 10, 10, 150));
    appendPackets(expected, camera::commandwords::setHoldoff(9));
    appendReadoutDefaults(expected, 16385);
    EXPECT_EQ(sent(0), expected);
}

TEST_F(ApplySettings, PatternSequenceRotatedByCoarseStartAndScanShift)
{
    openWindow();
    combo("gateMode")->setCurrentIndex(0);
    spin("numPeriods")->setValue(2); // 50 MHz: 8 segments, 32 columns
    // The three patterns mark the ends of the range: the first columns, the last column in use,
    // and the first one past it. That last one must be dropped and not wrapped round to column 0.
    patternInput()->setSpadoffPattern(0x3);            // columns 0 and 1
    patternInput()->setRechargePattern(0x80000000ull); // column 31
    patternInput()->setGatePattern(0x100000000ull);    // column 32: beyond the pattern
    spin("coarseStart")->setValue(3);
    spin("repetitions")->setValue(40);

    // Bit i holds column (i + 8) mod 32.
    std::vector<uint32_t> expected;
    // Coarse start 3 and scan shift 5 add up to a rotation by 8 columns. Columns 0 and 1 land in
    // bits 24 and 25, giving 0x3000000, and column 31 lands in bit 23, giving 0x800000. The 8
    // segments are sent as 6, again less 2.
    appendPackets(expected, camera::commandwords::setIdleLevels(1));
    appendPackets(expected, camera::commandwords::setPatternTiming(6, 40, 0x3000000, 0x800000, 0));
    // With the automatic hold-off on, this pattern goes out with a hold-off of 1 and the
    // repetitions as the form has them, 40. The next test, with it off, expects 39 for the same
    // count.
    appendPackets(expected, camera::commandwords::setHoldoff(1));
    appendReadoutDefaults(expected, 16385);
    EXPECT_EQ(sent(5), expected);

    const virtualcamera::FpgaState state = fpga.state();
    EXPECT_FALSE(state.gating.classicMode());
    EXPECT_EQ(state.gating.period, 6u);
    EXPECT_EQ(state.gating.repeats, 40u);
    EXPECT_EQ(state.gating.holdoff, 1u);
    EXPECT_EQ(state.gating.spadoffPattern, 0x3000000u);
    EXPECT_EQ(state.gating.rechargePattern, 0x800000u);
    EXPECT_EQ(state.gating.gatePattern, 0u);
}

TEST_F(ApplySettings, PatternWithoutAutomaticHoldoff)
{
    openWindow();
    combo("gateMode")->setCurrentIndex(0);
    check("autoHoldoff")->setChecked(false);
    spin("holdoff")->setValue(12);
    patternInput()->setGatePattern(0x1);
    spin("repetitions")->setValue(40);

    std::vector<uint32_t> expected;
    appendPackets(expected, camera::commandwords::setIdleLevels(1));
    // One period at 50 MHz has 4 segments, sent as 2. Without the automatic hold-off the count is
    // sent less 1, so 40 becomes 39. Coarse start and scan shift are 0, so column 0 of the gate
    // stays in bit 0.
    appendPackets(expected, camera::commandwords::setPatternTiming(2, 39, 0, 0, 0x1));
    appendPackets(expected, camera::commandwords::setHoldoff(12));
    appendReadoutDefaults(expected, 16385);
    EXPECT_EQ(sent(0), expected);
    EXPECT_EQ(fpga.state().gating.holdoff, 12u);
}

TEST_F(ApplySettings, ReadoutValuesReachTheCamera)
{
    openWindow();
    // The values differ from the form's defaults and from one another, so a field that was not
    // sent, or was sent to its neighbour's place, shows up in the state read back.
    spin("uFrameCount")->setValue(1000);
    spin("frameCount")->setValue(50);
    combo("bitsPerPixel")->setCurrentIndex(4);
    check("softRate")->setChecked(true);
    spin("uFrameDelay")->setValue(70);
    spin("frameDelay")->setValue(80);
    check("resetBeforeFrame")->setChecked(true);
    check("shiftMode")->setChecked(true);
    check("rolling")->setChecked(true);
    applySettings(0);

    const virtualcamera::FpgaState state = fpga.state();
    EXPECT_EQ(state.readout.microFrames, 1000u);
    EXPECT_EQ(state.readout.frameCount, 49u);
    // At 16 bits a frame has 32768 data words, twice those at 8 bits, and the soft frame rate goes
    // with a second header word, which makes 32770. The window and the camera have to agree on
    // this number, or frames would be cut at the wrong places.
    EXPECT_EQ(state.readout.frameWords, 32770u);
    EXPECT_EQ(state.readout.streamFrameWords(), 32770u); // what the camera will send
    EXPECT_EQ(state.readout.microFrameDelay, 70u);
    EXPECT_EQ(state.readout.frameDelay, 80u);
    EXPECT_TRUE(state.readout.resetBeforeFrame());
    EXPECT_TRUE(state.readout.shiftMode());
    EXPECT_TRUE(state.readout.rollingShutter());
    // The rolling shutter is held in both the gating and the readout state. Both are checked,
    // since a camera with just one of them set would expose and read out in different ways.
    EXPECT_TRUE(state.gating.rollingShutter());
    EXPECT_TRUE(state.readout.readoutBit16());
}

TEST_F(ApplySettings, NothingWithoutReferenceFrequency)
{
    openWindow();
    {
        // An index of -1 leaves the combo box without a choice. Its signals are blocked so that
        // the window does not react to the change itself, and the test sees what applySettings
        // does in that state: it sends no word at all.
        const QSignalBlocker blocker(combo("intFreq"));
        combo("intFreq")->setCurrentIndex(-1);
    }
    EXPECT_TRUE(sent(0).empty());
}

// ---- settings file -------------------------------------------------------------

TEST_F(WindowSettings, DefaultFileByteForByte)
{
    openWindow();
    // The arguments may be evaluated in any order, which does no harm here because quitting in
    // savedText() is not expected to move the window.
    EXPECT_EQ(savedText(), defaultText(window->pos().x(), window->pos().y()));
}

TEST_F(WindowSettings, RoundTripRestoresEveryWidget)
{
    openWindow();
    window->move(40, 30);
    window->resize(1200, 800);
    widget<QTabWidget>("tabWidget")->setCurrentIndex(2);
    // The reference frequency comes first because it sets how many periods are allowed. At 100 MHz
    // the 3 periods below are well within the limit of 7.
    selectReference(7);
    combo("gateMode")->setCurrentIndex(0);
    spin("numPeriods")->setValue(3);
    // Each repetition count has to be entered while its own mode is chosen, 333 here in Pattern
    // mode and 22 below in Classic mode. Both have to survive the file, although the form shows
    // one at a time.
    spin("repetitions")->setValue(333);
    combo("gateMode")->setCurrentIndex(1);
    spin("spadoffOn")->setValue(11);
    spin("spadoffOff")->setValue(12);
    spin("rechargeOn")->setValue(13);
    spin("rechargeOff")->setValue(14);
    spin("gateOn")->setValue(15);
    spin("gateOff")->setValue(260);
    // The length must come after the gate's closing step of 260, which raises the minimum to 261.
    // The 400 is then replaced by the pattern's segment count when the mode goes back to Pattern.
    spin("gateLength")->setValue(400);
    spin("repetitions")->setValue(22);
    combo("gateMode")->setCurrentIndex(0);
    check("spadoffIdle")->setChecked(false);
    check("rechargeIdle")->setChecked(true);
    check("gateIdle")->setChecked(true);
    check("autoHoldoff")->setChecked(false);
    spin("holdoff")->setValue(17);
    combo("bitsPerPixel")->setCurrentIndex(1);
    spin("uFrameCount")->setValue(1234);
    spin("frameCount")->setValue(56);
    spin("uFrameDelay")->setValue(78);
    spin("frameDelay")->setValue(90);
    check("resetBeforeFrame")->setChecked(true);
    check("softRate")->setChecked(true);
    check("shiftMode")->setChecked(true);
    check("writeSequence")->setChecked(true);
    check("stripHeader")->setChecked(true);
    check("padBytes")->setChecked(true);
    check("writeHeader")->setChecked(true);
    check("writeSettings")->setChecked(true);
    spin("coarseStart")->setValue(9);
    spin("finePerCoarse")->setValue(123);
    spin("stepSize")->setValue(4);
    spin("totalSteps")->setValue(25);
    // The folder has a letter outside ASCII and two blanks in a row, so it comes back whole only
    // if the file keeps its encoding and the reader does not split the path into words.
    widget<QLineEdit>("folderDisp")->setText(QString::fromUtf8("/data/r\xC3\xA9sults  2"));
    // Columns beyond the 12 segments in use are kept as well.
    patternInput()->setSpadoffPattern(0x00F0000000000081ull);
    patternInput()->setRechargePattern(0x0000000000FF0000ull);
    patternInput()->setGatePattern(0x0080000000000001ull);

    const std::string saved = savedText();
    // The first window has to be gone before the second opens, so that the values checked below
    // can have come from nowhere but the file savedText() left behind.
    window.reset();
    openWindow();
    EXPECT_EQ(window->pos(), QPoint(40, 30));
    EXPECT_EQ(window->size(), QSize(1200, 800));
    EXPECT_EQ(widget<QTabWidget>("tabWidget")->currentIndex(), 2);
    EXPECT_EQ(combo("intFreq")->currentIndex(), 7);
    EXPECT_EQ(combo("gateMode")->currentIndex(), 0);
    EXPECT_EQ(spin("numPeriods")->value(), 3);
    EXPECT_EQ(spin("gateLength")->value(), 6);
    EXPECT_EQ(spin("repetitions")->value(), 333);
    EXPECT_EQ(spin("spadoffOn")->value(), 11);
    EXPECT_EQ(spin("spadoffOff")->value(), 12);
    EXPECT_EQ(spin("rechargeOn")->value(), 13);
    EXPECT_EQ(spin("rechargeOff")->value(), 14);
    EXPECT_EQ(spin("gateOn")->value(), 15);
    EXPECT_EQ(spin("gateOff")->value(), 260);
    EXPECT_FALSE(check("spadoffIdle")->isChecked());
    EXPECT_TRUE(check("rechargeIdle")->isChecked());
    EXPECT_TRUE(check("gateIdle")->isChecked());
    EXPECT_FALSE(check("autoHoldoff")->isChecked());
    EXPECT_EQ(spin("holdoff")->value(), 17);
    EXPECT_EQ(combo("bitsPerPixel")->currentIndex(), 1);
    EXPECT_EQ(spin("uFrameCount")->value(), 1234);
    EXPECT_EQ(spin("frameCount")->value(), 56);
    EXPECT_EQ(spin("uFrameDelay")->value(), 78);
    EXPECT_EQ(spin("frameDelay")->value(), 90);
    EXPECT_TRUE(check("resetBeforeFrame")->isChecked());
    EXPECT_TRUE(check("softRate")->isChecked());
    EXPECT_TRUE(check("shiftMode")->isChecked());
    EXPECT_TRUE(check("writeSequence")->isChecked());
    EXPECT_TRUE(check("stripHeader")->isChecked());
    EXPECT_TRUE(check("padBytes")->isChecked());
    EXPECT_TRUE(check("writeHeader")->isChecked());
    EXPECT_TRUE(check("writeSettings")->isChecked());
    EXPECT_EQ(spin("coarseStart")->value(), 9);
    EXPECT_EQ(spin("finePerCoarse")->value(), 123);
    EXPECT_EQ(spin("stepSize")->value(), 4);
    EXPECT_EQ(spin("totalSteps")->value(), 25);
    EXPECT_EQ(widget<QLineEdit>("folderDisp")->text(), QString::fromUtf8("/data/r\xC3\xA9sults  2"));
    camera::PatternWord spadoff = 0, recharge = 0, gate = 0;
    // The patterns read back include bits up to 55, far past the 24 columns that 6 segments use.
    // They must not be masked to the columns in use when the file is written or loaded, or a later
    // change to more periods would bring back a shorter pattern.
    patternInput()->currentPatterns(spadoff, recharge, gate, false);
    EXPECT_EQ(spadoff, 0x00F0000000000081ull);
    EXPECT_EQ(recharge, 0x0000000000FF0000ull);
    EXPECT_EQ(gate, 0x0080000000000001ull);
    // The displays follow the restored values.
    EXPECT_EQ(patternInput()->segmentCount(), 6);
    // Three periods of 2 segments give 6, and 6 * 5 = 30 ns.
    EXPECT_EQ(text("gateLengthNs"), "30");
    // Both remembered repetition counts came back.
    combo("gateMode")->setCurrentIndex(1);
    EXPECT_EQ(spin("repetitions")->value(), 22);
    // The minimum in Classic mode is one more than the gate's closing step of 260, which shows
    // that the restored edges set the limits too.
    EXPECT_EQ(spin("gateLength")->minimum(), 261);
    combo("gateMode")->setCurrentIndex(0);
    EXPECT_EQ(spin("repetitions")->value(), 333);

    // Written again unchanged, apart from what the mode switches just did.
    combo("gateMode")->setCurrentIndex(0);
    EXPECT_EQ(savedText(), saved);
}

// Only the named settings change: the file written afterwards is the default
// file with just those lines changed.
struct PartialFileCase {
    const char *what;
    std::string file;
    std::string fromLine; // in the default text
    std::string toLine;
};

TEST_F(WindowSettings, PartialFilesChangeOnlyWhatTheyName)
{
    // Values out of range are brought to the nearest limit of their widget: coarse start ends at
    // 15, the last of the 16 columns of the default pattern, and a repetition count of 0 becomes
    // 1. An unknown choice in a combo box is passed over instead, and reading goes on with the
    // next line.
    const PartialFileCase cases[] = {
        {"only the FLIM keyword", "flim 3 40 2 5\n", "flim 0 60 1 1", "flim 3 40 2 5"},
        {"unknown words skipped one by one", "exposure 5 6 7\nholdoff 7 0\n", "holdoff 0 1 ", "holdoff 7 0 "},
        {"unreadable number: what came before it stays", "holdoff 7 x\nflim 3 40 2 5\n", "holdoff 0 1 ",
         "holdoff 7 1 "},
        {"folder with inner spaces", "basepath     my  data folder\n", "basepath results",
         "basepath my  data folder"},
        {"readout and flim on separate lines", "readout 1 0 0 0 0 1 0\nflim 1 2 3 4\n",
         "readout 0 0 0 0 0 0 0 flim 0 60 1 1", "readout 1 0 0 0 0 1 0 flim 1 2 3 4"},
        {"unknown bit depth keeps the one in use", "imaging 9 255 1 0 0 0\nflim 1 2 3 4", "flim 0 60 1 1",
         "flim 1 2 3 4"},
        {"unknown gating mode keeps the one in use", "gating 2 0 170 1\nflim 1 2 3 4", "flim 0 60 1 1",
         "flim 1 2 3 4"},
        {"numbers beyond a widget's range end at its limit", "flim 4294967295 600 1 1", "flim 0 60 1 1",
         "flim 15 512 1 1"},
        {"remembered counts stay within the spin box's range", "clocking 4 0 0 4294967295",
         "clocking 4 0 1 100", "clocking 4 0 1 200000"},
    };
    for (const PartialFileCase &c : cases) {
        writeFile("config.txt", c.file);
        openWindow();
        std::string expected = defaultText(window->pos().x(), window->pos().y());
        const size_t at = expected.find(c.fromLine);
        // The line to replace has to be present in the default text. Otherwise a change to that
        // text would leave a case comparing against defaults without saying so.
        ASSERT_NE(at, std::string::npos) << c.what;
        expected.replace(at, c.fromLine.size(), c.toLine);
        EXPECT_EQ(savedText(), expected) << c.what;
        // The next case must start from a new window, since this one still holds the values of its
        // file. The file that savedText() wrote is overwritten at the start of the next round.
        window.reset();
    }
}

TEST_F(WindowSettings, FileWrittenInPatternModeRestoresBothCounts)
{
    // In Pattern mode the third number of the gating line is the number of periods, where Classic
    // mode has the gate length. The last two of the clocking line are the Classic and the Pattern
    // count, so 9 has to wait for the switch to Classic mode.
    writeFile("config.txt", "gating 0 0 2 640\nclocking 4 0 9 640\n");
    openWindow();
    EXPECT_EQ(combo("gateMode")->currentIndex(), 0);
    EXPECT_EQ(spin("numPeriods")->value(), 2);
    EXPECT_EQ(spin("repetitions")->value(), 640);
    combo("gateMode")->setCurrentIndex(1);
    EXPECT_EQ(spin("repetitions")->value(), 9);
}

TEST_F(WindowSettings, SameReferenceIndexStillProgramsTheClock)
{
    // Index 4 is also the form's own default, and a combo box does not signal a change when it is
    // set to the index it has. The clock must be programmed all the same, or the camera would run
    // without its reference.
    writeFile("config.txt", "clocking 4 0 1 100\n");
    openWindow();
    EXPECT_TRUE(fpga.state().clock.programmed);
    EXPECT_EQ(fpga.state().clock.internalMHz, 50u);
    const std::optional<camera::Command> frequency = camera::commandwords::internalFrequency(4);
    ASSERT_TRUE(frequency.has_value());
    const std::vector<uint32_t> words = camera.device().outWords();
    int sent = 0;
    // A command is recognised by its header directly followed by its word; the word alone might
    // also turn up as the data of another command. Exactly one match is wanted, so the clock is
    // neither left out nor programmed twice.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == camera::packetHeader(frequency->target, 1) && words[i + 1] == frequency->word)
            ++sent;
    EXPECT_EQ(sent, 1);
}

TEST_F(WindowSettings, DamagedFilesAreReadSafely)
{
    const std::string whole = defaultText(10, 20);
    // The second file ends inside a number: its 37 characters stop at "spadoff 1 0 1", the first
    // digit of 150. Such a piece is a valid number in itself, so the test asks for consistent
    // displays and not for particular values.
    std::vector<std::string> files = {whole.substr(0, whole.size() / 2), whole.substr(0, 37), std::string()};
    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so each run
    // reads the same bytes and a failure can be repeated.
    std::mt19937 random(5);
    for (int i = 0; i < 4; ++i) {
        std::string bytes(size_t(random() % 4000), '\0');
        for (char &b : bytes)
            b = char(random());
        files.push_back(bytes);
    }
    for (const std::string &file : files) {
        writeFile("config.txt", file);
        openWindow();
        EXPECT_TRUE(window->isEnabled());
        // Whatever was read, the displays are consistent with the form.
        EXPECT_EQ(text("gateLengthNs"), std::to_string(5 * spin("gateLength")->value()));
        window.reset();
    }
}

// Files that are empty, cut short, binary or hold numbers out of range: what
// can be read is applied, everything else keeps its value, and the file
// written afterwards is the default file with just those lines changed.
struct BadFileCase {
    const char *what;
    std::string file;
    std::vector<std::pair<std::string, std::string>> changes; // lines of the default text
};

// This line serves as a marker in the cases below. Placed after a bad line, it shows that reading
// went on; placed before one, it shows that what had been read is kept.
const std::pair<std::string, std::string> flimChanged{"flim 0 60 1 1", "flim 3 40 2 5"};

// The cases are used both for the file read at start and for the one chosen with "Load settings",
// so an expectation has to hold on either path.
std::vector<BadFileCase> badFiles()
{
    using namespace std::string_literals;
    // Two kinds of bad value have to be told apart. One that cannot be read as its number type,
    // such as a hold-off of -7 or a pattern of 2 to the power 64, ends the reading. One that can
    // be read but names no known choice, such as reference frequency 8 or -1, is passed over. The
    // case with NUL bytes needs its string literal suffix: as a plain C string it would end at the
    // first byte.
    return {
        {"empty", "", {}},
        {"only white space", " \n\r\n\t\n", {}},
        {"cut inside a keyword's values", "flim 3 40 2 5\nholdoff 7", {flimChanged, {"holdoff 0 1 ", "holdoff 7 1 "}}},
        {"cut inside a keyword", "flim 3 40 2 5\nimag", {flimChanged}},
        {"cut inside the folder", "flim 3 40 2 5\nbasepath /data/ru", {flimChanged, {"basepath results", "basepath /data/ru"}}},
        {"saved as UTF-16", utf16("holdoff 7 0\nflim 3 40 2 5\n"), {}},
        {"NUL and high bytes around a line", "\0\0\xFF\xFE\nholdoff 7 0\n\x80\x81\0"s, {{"holdoff 0 1 ", "holdoff 7 0 "}}},
        {"Windows line ends", "holdoff 7 0\r\nflim 3 40 2 5\r\nbasepath my data\r\n",
         {{"holdoff 0 1 ", "holdoff 7 0 "}, flimChanged, {"basepath results", "basepath my data"}}},
        {"a negative number where none can be stops the reading", "holdoff -7 0\nflim 3 40 2 5\n", {}},
        {"a pattern past 64 bits stops the reading", "flim 3 40 2 5\ngate 1 18446744073709551616 2 3\nholdoff 7 0\n",
         {flimChanged, {"gate 0 0 10 150", "gate 1 0 10 150"}}},
        {"a pattern beyond 56 steps keeps its 56", "gate 0 18446744073709551615 10 150\n",
         {{"gate 0 0 10 150", "gate 0 72057594037927935 10 150"}}},
        {"numbers past 32 bits end at the spin box's limit", "holdoff 4294967295 0\n", {{"holdoff 0 1 ", "holdoff 200000 0 "}}},
        {"counts of zero end at the spin box's minimum", "imaging 3 0 0 0 0 0\n",
         {{"imaging 3 255 1 0 0 0 ", "imaging 3 1 1 0 0 0 "}}},
        {"flags other than 0 and 1 check their box", "readout 2 0 7 0 0 4294967295 0\n",
         {{"readout 0 0 0 0 0 0 0 ", "readout 1 0 1 0 0 1 0 "}}},
        {"an unknown reference frequency keeps the one in use", "clocking 8 0 1 100\nflim 3 40 2 5\n", {flimChanged}},
        {"a negative reference frequency keeps the one in use", "clocking -1 0 1 100\nflim 3 40 2 5\n", {flimChanged}},
        {"an unknown tab keeps the tab in use", "window 40 30 1000 700 99\nflim 3 40 2 5\n", {flimChanged}},
        {"a window smaller than the form gets the form's size", "window 40 30 -5 0 0\nflim 3 40 2 5\n", {flimChanged}},
    };
}

std::string expectedAfter(const BadFileCase &c, const QPoint &at)
{
    std::string expected = defaultText(at.x(), at.y());
    // The changes are applied one after the other, each to the first place where its old text
    // occurs. If that text is missing, the returned message stands in for the expected file, so
    // the comparison fails and names the line.
    for (const auto &[from, to] : c.changes) {
        const size_t where = expected.find(from);
        if (where == std::string::npos)
            return "(no line \"" + from + "\" in the default text)";
        expected.replace(where, from.size(), to);
    }
    return expected;
}

TEST_F(WindowSettings, BadConfigFilesAtStartUpApplyWhatIsReadableAndStayAsTheyWere)
{
    for (const BadFileCase &c : badFiles()) {
        SCOPED_TRACE(c.what);
        writeFile("config.txt", c.file);
        const std::string before = identity("config.txt");
        openWindow();
        // The contents are compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on
        // a failure, and some of them are binary. The identity is checked as well, since equal
        // contents do not rule out a rewrite.
        EXPECT_TRUE(readFile("config.txt") == c.file);
        EXPECT_EQ(identity("config.txt"), before);
        // The window is usable: the displays follow the form.
        EXPECT_EQ(text("gateLengthNs"), std::to_string(5 * spin("gateLength")->value()));
        EXPECT_EQ(combo("intFreq")->currentIndex(), 4);
        EXPECT_EQ(widget<QTabWidget>("tabWidget")->currentIndex(), 0);
        EXPECT_GE(window->width(), 1000);
        EXPECT_GE(window->height(), 700);
        // This comes last because savedText() deletes and rewrites the file whose contents and
        // identity were checked above.
        EXPECT_EQ(savedText(), expectedAfter(c, window->pos()));
        window.reset();
    }
}

// A "config.txt" that is not a file at all: a folder, a named pipe nobody
// writes into, an endless device. The window starts with the form's
// defaults, without waiting on it, and leaves it where it is.
TEST_F(WindowSettings, ConfigThatIsNotAFileIsLeftAlone)
{
    struct Case {
        const char *what;
        std::function<bool()> make;
        bool isDirectory, isPipe, isLink;
    };
    // Each entry would trap a plain open and read: a folder has no bytes to give, opening a pipe
    // for reading waits for a writer, and /dev/zero never comes to an end.
    const Case cases[] = {
        {"a folder", [] { return QDir().mkdir("config.txt"); }, true, false, false},
        {"a named pipe", [] { return mkfifo("config.txt", 0600) == 0; }, false, true, false},
        {"an endless device", [] { return QFile::link("/dev/zero", "config.txt"); }, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        openWindow();
        EXPECT_EQ(combo("intFreq")->currentIndex(), 4);
        EXPECT_EQ(spin("holdoff")->value(), 0);
        EXPECT_EQ(text("gateLengthNs"), std::to_string(5 * spin("gateLength")->value()));
        struct stat info {};
        // lstat looks at the entry itself where stat would follow the link, so the third case can
        // tell that the link is still there and has not been replaced by a written file.
        ASSERT_EQ(lstat("config.txt", &info), 0);
        EXPECT_EQ(S_ISDIR(info.st_mode), c.isDirectory);
        EXPECT_EQ(S_ISFIFO(info.st_mode), c.isPipe);
        EXPECT_EQ(S_ISLNK(info.st_mode), c.isLink);
        window.reset();
        // Both calls are made for each case: rmdir takes away the folder, remove the pipe or the
        // link, and the other one fails without effect. The name has to be free before the next
        // entry is made.
        QDir().rmdir("config.txt");
        QFile::remove("config.txt");
    }
}

// config.txt as the window finds it at start: what it could read is in use,
// and the Log tab says where and why reading stopped, or why nothing could be
// read. No config.txt at all is a first start, with nothing to say.
struct StartFileCase {
    const char *name;
    std::function<bool()> make;
    const char *logSays; // empty: nothing about config.txt
    int holdoff;         // as read
};

// GoogleTest finds this by its argument type when it prints a parameter. Without it the name of a
// failing case would come with a dump of the structure's bytes.
void PrintTo(const StartFileCase &c, std::ostream *out) { *out << c.name; }

class ConfigAtStart : public WindowSettings, public testing::WithParamInterface<StartFileCase> {};

std::string damagedConfig()
{
    // The damage sits on the ninth line, which flim shares with readout, and the message expected
    // below names that line. The hold-off of 7 stands before it and must be loaded; the output
    // flag stands after it and must stay off.
    std::string text = defaultText(10, 20);
    text.replace(text.find("holdoff 0 1 "), 12, "holdoff 7 1 ");
    text.replace(text.find("flim 0 60 1 1"), 13, "flim 3 40 5 -24");
    text.replace(text.find("output 0"), 8, "output 1");
    return text;
}

TEST_P(ConfigAtStart, SaysWhatCouldNotBeRead)
{
    const StartFileCase &c = GetParam();
    ASSERT_TRUE(c.make());
    {
        // The object lives just as long as the window takes to open. A process that may override
        // file permissions, as root can, would otherwise read the file that has none, and that
        // case would not be tested.
        const WithoutFileAccessOverride asAnyone;
        openWindow();
    }
    EXPECT_EQ(spin("holdoff")->value(), c.holdoff);
    // Nothing after the damaged word: the OME-TIFF the file turns on stays off.
    EXPECT_FALSE(check("writeOmeTiff")->isChecked());
    const std::string log = logText();
    // An empty text means the log must not mention the file at all. This is the case of a first
    // start without a config.txt.
    if (*c.logSays) {
        EXPECT_NE(log.find(c.logSays), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("config.txt"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigAtStart,
    testing::Values(
        StartFileCase{"ADamagedLine",
                      [] {
                          writeFile("config.txt", damagedConfig());
                          return true;
                      },
                      "Reading config.txt stopped at line 9, 'flim': '-24' is not a count of steps. The settings "
                      "before it are loaded; the rest of the file was not read.",
                      7},
        StartFileCase{"NoPermission",
                      [] {
                          // The file is written before its permissions are taken away, since
                          // afterwards it could no longer be opened for writing.
                          writeFile("config.txt", "holdoff 7 1\n");
                          return QFile::setPermissions("config.txt", {});
                      },
                      "Cannot read config.txt: Permission denied; nothing changed.", 0},
        StartFileCase{"AFolder", [] { return QDir().mkdir("config.txt"); },
                      "Cannot read config.txt: it is a folder; nothing changed.", 0},
        StartFileCase{"Empty",
                      [] {
                          writeFile("config.txt", "");
                          return true;
                      },
                      "config.txt holds no gatecam settings; nothing changed.", 0},
        StartFileCase{"Missing", [] { return true; }, "", 0}),
    [](const testing::TestParamInfo<StartFileCase> &info) { return std::string(info.param.name); });

// "Load settings" with its dialog; `answer` runs once the dialog is up.
class LoadSettings : public WindowSettings {
protected:
    void clickLoad(const std::function<void(QFileDialog *)> &answer)
    {
        // The dialog runs its own event loop; this answers it from there as
        // soon as it is up. Should it never show, the guard still ends the
        // loop so the test fails instead of hanging.
        bool answered = false;
        // These locals are declared before the timer, so they outlive it. The timer's function
        // refers to them and to the caller's answer by reference.
        int polls = 0;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QFileDialog *dialog = nullptr;
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *candidate = qobject_cast<QFileDialog *>(top); candidate && candidate->isVisible())
                    dialog = candidate;
            if (!dialog) {
                if (++polls > 500) {
                    poll.stop();
                    ADD_FAILURE() << "no file dialog";
                }
                return;
            }
            // Polling stops before the answer runs, because an answer that lets events through
            // could otherwise be entered a second time.
            poll.stop();
            answered = true;
            EXPECT_EQ(dialog->windowTitle(), "Choose settings file");
            EXPECT_EQ(dialog->directory().absolutePath(), QDir(workPath() + "/results").absolutePath());
            EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
            answer(dialog);
            // An answer may return early, for example at a failed assertion, and leave the dialog
            // open. Rejecting it then lets the button's slot return.
            if (dialog->isVisible())
                dialog->reject();
        });
        // The folder must exist before the click, since the dialog is expected to open in it.
        QDir().mkpath("results");
        poll.start();
        // This call does not return until the dialog has closed. The timer is therefore started
        // first, and what follows can rely on the answer having been given.
        invoke("on_loadSettingsButton_clicked");
        poll.stop();
        EXPECT_TRUE(answered);
    }
};

TEST_F(LoadSettings, ChosenFileIsApplied)
{
    openWindow();
    ASSERT_TRUE(QDir().mkpath("results"));
    const QString chosen = workPath() + "/results/run 1_settings.txt";
    writeFile(chosen, "gating 0 0 3 500\nclocking 4 0 12 500\nimaging 4 255 10 0 0 0 \nbasepath /elsewhere\n");
    clickLoad([&](QFileDialog *dialog) {
        // Typed as the operator would: the dialog's file list fills in later.
        auto *fileName = dialog->findChild<QLineEdit *>("fileNameEdit");
        // A failed assertion leaves just this function; clickLoad() then rejects the dialog that
        // is still open.
        ASSERT_NE(fileName, nullptr);
        fileName->setText(chosen);
        ASSERT_EQ(dialog->selectedFiles(), QStringList{chosen});
        // QFileDialog declares done() protected, so the call goes through QDialog, where it is
        // public. As a virtual function it still ends up in the file dialog.
        static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
    });
    EXPECT_EQ(combo("gateMode")->currentIndex(), 0);
    EXPECT_EQ(spin("repetitions")->value(), 500);
    EXPECT_EQ(combo("bitsPerPixel")->currentIndex(), 4);
    EXPECT_EQ(widget<QLineEdit>("folderDisp")->text(), "/elsewhere");
    // Every changed widget updated the displays.
    EXPECT_EQ(patternInput()->segmentCount(), 12);
    EXPECT_EQ(text("sizeDisp"), "1.25");
    combo("gateMode")->setCurrentIndex(1);
    EXPECT_EQ(spin("repetitions")->value(), 12);
}

// A file saved at another reference frequency: every value of the file is
// in place before the limits of its frequency are applied, so nothing is
// clipped to the limits of the frequency in use before.
TEST_F(LoadSettings, AFileOfAnotherReferenceKeepsItsGating)
{
    openWindow();
    ASSERT_EQ(combo("intFreq")->currentIndex(), 4); // 50 MHz: at most 3 periods
    const QString chosen = workPath() + "/results/at 100 MHz_settings.txt";
    QDir().mkpath("results");
    const auto load = [&](const std::string &text) {
        writeFile(chosen, text);
        clickLoad([&](QFileDialog *dialog) {
            dialog->findChild<QLineEdit *>("fileNameEdit")->setText(chosen);
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
        });
        settle();
    };
    // At 100 MHz: 7 periods (14 segments) allow 14285 repetitions, 1 period
    // (2 segments) 100000; at 50 MHz 3 periods and 50000 would be the limits.
    struct Case {
        int numPeriods;
        int repetitions;
    };
    // Each case would fail in its own way if the limits of 50 MHz were applied too early: 7
    // periods would be cut to 3, and 90000 repetitions to 50000.
    for (const Case c : {Case{7, 14000}, Case{1, 90000}}) {
        combo("intFreq")->setCurrentIndex(4);
        settle();
        settings::Settings saved;
        saved.intFreq = 7;
        saved.gateMode = 0;
        saved.numPeriods = c.numPeriods;
        saved.repetitions = c.repetitions;
        // In Pattern mode the count in use and the remembered Pattern count are the same number,
        // so both are set, as a window would write them.
        saved.patternRepetitions = c.repetitions;
        load(settings::settingsText(saved));
        EXPECT_EQ(combo("intFreq")->currentIndex(), 7);
        EXPECT_EQ(spin("numPeriods")->value(), c.numPeriods);
        EXPECT_EQ(spin("repetitions")->value(), c.repetitions);
        EXPECT_EQ(fpga.state().clock.internalMHz, 100u);

        // Written and loaded again, from a window at 50 MHz: the same settings.
        const std::string written = settings::settingsText(window->currentSettings());
        // The window goes back to 50 MHz so that the second load again has to cross from one set
        // of limits to the other.
        combo("intFreq")->setCurrentIndex(4);
        settle();
        load(written);
        EXPECT_EQ(settings::settingsText(window->currentSettings()), written) << c.numPeriods;
    }
}

// The same files chosen with "Load settings", after a clean start, and a
// recording's raw frames chosen by mistake.
TEST_F(LoadSettings, BadFilesApplyWhatIsReadableAndStayAsTheyWere)
{
    std::vector<BadFileCase> cases = badFiles();
    std::mt19937 random(20261216);
    std::string frames(256 * 1024, '\0');
    for (char &b : frames)
        b = char(random());
    cases.push_back({"a sequence file chosen by mistake", frames, {}});
    ASSERT_TRUE(QDir().mkpath("results"));
    for (const BadFileCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The round before left a config.txt written by savedText(). It has to go, or the new
        // window would start with those settings and not with the form's defaults.
        QFile::remove("config.txt");
        openWindow();
        const QString chosen = workPath() + "/results/chosen_settings.txt";
        writeFile(chosen, c.file);
        const std::string before = identity(chosen);
        clickLoad([&](QFileDialog *dialog) {
            auto *fileName = dialog->findChild<QLineEdit *>("fileNameEdit");
            ASSERT_NE(fileName, nullptr);
            fileName->setText(chosen);
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
        });
        EXPECT_TRUE(readFile(chosen) == c.file);
        EXPECT_EQ(identity(chosen), before);
        EXPECT_EQ(text("gateLengthNs"), std::to_string(5 * spin("gateLength")->value()));
        EXPECT_EQ(combo("intFreq")->currentIndex(), 4);
        EXPECT_EQ(savedText(), expectedAfter(c, window->pos()));
        window.reset();
    }
}

// What Load settings says of a file it could not read whole, on the status
// bar and in the Log tab; a file read whole says where the settings came from.
struct LoadSaysCase {
    const char *name;
    std::string content;
    bool readable;
    std::string says; // %1: the file
    bool inLog;       // the Log tab keeps it too
    int holdoff;      // as loaded
};

void PrintTo(const LoadSaysCase &c, std::ostream *out) { *out << c.name; }

class LoadSays : public LoadSettings, public testing::WithParamInterface<LoadSaysCase> {};

TEST_P(LoadSays, WhatCameOfTheFile)
{
    const LoadSaysCase &c = GetParam();
    openWindow();
    ASSERT_TRUE(QDir().mkpath("results"));
    const QString chosen = workPath() + "/results/chosen.txt";
    writeFile(chosen, c.content);
    if (!c.readable) {
        // The permissions are dropped after writing, as the file could not be filled afterwards.
        // Its readable content would give a hold-off of 7, so the expected 0 shows that nothing
        // was taken from it.
        ASSERT_TRUE(QFile::setPermissions(chosen, {}));
    }
    {
        const WithoutFileAccessOverride asAnyone;
        clickLoad([&](QFileDialog *dialog) {
            dialog->findChild<QLineEdit *>("fileNameEdit")->setText(chosen);
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
        });
    }
    // The path is known only while the test runs, so the table holds %1 in its place. The status
    // bar is compared whole, the log by searching, because it may hold other lines as well.
    const QString says = QString::fromStdString(c.says).arg(chosen);
    EXPECT_EQ(statusText(), says);
    EXPECT_EQ(spin("holdoff")->value(), c.holdoff);
    EXPECT_FALSE(check("writeOmeTiff")->isChecked());
    EXPECT_EQ(logText().find(says.toStdString()) != std::string::npos, c.inLog) << logText();
}

// A file read whole is reported on the status bar alone, while the three that were not also have
// to leave their message in the log. The name of each case becomes part of the test's name, where
// GoogleTest accepts letters and digits but no blanks.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadSays,
    testing::Values(
        LoadSaysCase{"Whole", "holdoff 7 1\n", true, "Settings loaded from %1.", false, 7},
        LoadSaysCase{"ADamagedLine", "holdoff 7 1\r\nflim 3 40 5 -24\r\noutput 1\r\n", true,
                     "Reading %1 stopped at line 2, 'flim': '-24' is not a count of steps. The settings before it "
                     "are loaded; the rest of the file was not read.",
                     true, 7},
        // A scan's manifest: its prose holds the word "gate", never followed by a number.
        LoadSaysCase{"AScanManifest",
                     "{\n  \"format\": \"gatecam FLIM scan\",\n  \"about\": \"negative opens the gate earlier\",\n"
                     "  \"output\": 1\n}\n",
                     true, "%1 holds no gatecam settings; nothing changed.", true, 0},
        LoadSaysCase{"NoPermission", "holdoff 7 1\noutput 1\n", false,
                     "Cannot read %1: Permission denied; nothing changed.", true, 0}),
    [](const testing::TestParamInfo<LoadSaysCase> &info) { return std::string(info.param.name); });

TEST_F(LoadSettings, CancelChangesNothing)
{
    // The starting hold-off of 7 differs both from the form's 0 and from the 9 in the other file.
    // A load despite the cancel and a reset to the defaults would therefore both be noticed.
    writeFile("config.txt", "holdoff 7 1\n");
    openWindow();
    const QString other = workPath() + "/results/other.txt";
    ASSERT_TRUE(QDir().mkpath("results"));
    writeFile(other, "holdoff 9 0\n");
    clickLoad([&](QFileDialog *dialog) {
        // The name is typed before the dialog is rejected, so a window that looked at the selected
        // file without asking how the dialog ended would load it and fail here.
        if (auto *fileName = dialog->findChild<QLineEdit *>("fileNameEdit"))
            fileName->setText(other);
        dialog->reject();
    });
    EXPECT_EQ(spin("holdoff")->value(), 7);
    EXPECT_TRUE(check("autoHoldoff")->isChecked());
}

} // namespace
