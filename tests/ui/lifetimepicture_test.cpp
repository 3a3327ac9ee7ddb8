// The live lifetime's picture without a camera: the colour of a lifetime and
// its brightness from the photons, masked pixels black, full brightness at a
// high percentile, the colour bar's round values, the engine's sums as a
// block of the average, what the window says at the end; and the picture
// widget's readout and region drawn with Shift.
#include "colourmap.h"
#include "lifetimepicture.h"
#include "lifetimeview.h"
#include "qtestapp.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Exercises the live lifetime picture in two layers: the free functions of ui::lifetimepicture on
// hand-made values, mostly from tables of named cases, and two widgets, one driven by synthetic
// mouse events, the other rendered into an image. A quiet NaN stands for a pixel without a
// lifetime throughout, so the checks ask std::isnan instead of comparing. hue is the yardstick:
// the tests of single pixels, of the whole picture and of the colour bar take their expected
// colours from it, so look at the hue cases first when several fail together.
constexpr float none = std::numeric_limits<float>::quiet_NaN();

// The channel that dominates a colour: 'r', 'g' or 'b'.
char dominant(QRgb c)
{
    // Ties go to red, then to green: (10, 10, 10) counts as 'r'.
    if (qRed(c) >= qGreen(c) && qRed(c) >= qBlue(c))
        return 'r';
    return qGreen(c) >= qBlue(c) ? 'g' : 'b';
}

// One lifetime on one scale. The name becomes the suffix of the test's name, so it must be unique
// in its table and made of letters, digits or underscores.
struct HueCase {
    const char *name;
    double lifetimeNs, minNs, maxNs;
    char channel;        // the one that dominates
    double sameAsNs;     // shows as this lifetime does; NaN: not compared
};

class HueTest : public testing::TestWithParam<HueCase> {};

TEST_P(HueTest, ShortLifetimesAreBlueLongOnesRedAndTheEndsHold)
{
    const HueCase &c = GetParam();
    const QRgb shown = ui::lifetimepicture::hue(c.lifetimeNs, c.minNs, c.maxNs);
    EXPECT_EQ(dominant(shown), c.channel) << QColor(shown).name().toStdString();
    EXPECT_EQ(qAlpha(shown), 255);
    // NaN compares unequal to everything, itself included, so only isnan can recognise the cases
    // without a counterpart.
    if (!std::isnan(c.sameAsNs)) {
        EXPECT_EQ(shown, ui::lifetimepicture::hue(c.sameAsNs, c.minNs, c.maxNs));
    }
}

const double notCompared = std::nan("");

// 11 ns on a scale from 10 to 20 is a tenth of the way up and so blue: the place within the range
// counts, not the lifetime itself. Outside the range the ends hold, 0.1 showing as 0.5 and 40 as
// 5. With minimum and maximum both 2 there is no width to divide by; 3 and 100 must then give one
// and the same green.
INSTANTIATE_TEST_SUITE_P(
    Scale, HueTest,
    testing::Values(HueCase{"shortest", 0.5, 0.5, 5, 'b', notCompared},
                    HueCase{"longest", 5, 0.5, 5, 'r', notCompared},
                    HueCase{"middle", 2.75, 0.5, 5, 'g', notCompared},
                    HueCase{"belowTheScaleAsItsStart", 0.1, 0.5, 5, 'b', 0.5},
                    HueCase{"aboveTheScaleAsItsEnd", 40, 0.5, 5, 'r', 5},
                    HueCase{"anotherRange", 11, 10, 20, 'b', notCompared},
                    HueCase{"emptyRangeInTheMiddle", 3, 2, 2, 'g', 100}),
    [](const testing::TestParamInfo<HueCase> &info) { return std::string(info.param.name); });

TEST(LifetimeScale, ColoursChangeEvenlyWithoutTurningBack)
{
    // Neighbouring lifetimes have neighbouring colours: no step on the
    // scale is a jump, and blue falls while red rises along it.
    QRgb previous = ui::lifetimepicture::hue(0, 0, 100);
    int largestStep = 0;
    // The scale is walked in hundredths, comparing each colour with the one before it.
    for (int k = 1; k <= 100; ++k) {
        const QRgb c = ui::lifetimepicture::hue(k, 0, 100);
        // The running maximum is in the list too, so the result is the largest change of any
        // single channel over the whole walk.
        largestStep = std::max({largestStep, std::abs(qRed(c) - qRed(previous)),
                                std::abs(qGreen(c) - qGreen(previous)), std::abs(qBlue(c) - qBlue(previous))});
        previous = c;
    }
    // Ten of 255 levels for a hundredth of the scale leaves room for a steep ramp but not for
    // bands with hard borders.
    EXPECT_LE(largestStep, 10);
    EXPECT_GT(qBlue(ui::lifetimepicture::hue(0, 0, 100)), qBlue(ui::lifetimepicture::hue(100, 0, 100)));
    EXPECT_LT(qRed(ui::lifetimepicture::hue(0, 0, 100)), qRed(ui::lifetimepicture::hue(100, 0, 100)));
}

// A pixel's lifetime and photons, the photon number that gives full brightness, and the share of
// the hue that must remain.
struct PixelCase {
    const char *name;
    float lifetimeNs, photons;
    double fullPhotons;
    double level; // of the hue: 0 black, 1 the hue itself
};

class PixelColourTest : public testing::TestWithParam<PixelCase> {};

TEST_P(PixelColourTest, TheHueDimmedByThePhotons)
{
    const PixelCase &c = GetParam();
    ui::lifetimepicture::Scale scale;
    scale.minNs = 0.5;
    scale.maxNs = 5;
    scale.fullPhotons = c.fullPhotons;
    const QRgb shown = ui::lifetimepicture::colour(c.lifetimeNs, c.photons, scale);
    // A masked pixel has no hue to compare with, so 0 ns stands in; its level is 0, which makes
    // the expected colour black whatever the hue.
    const QRgb full = ui::lifetimepicture::hue(std::isnan(c.lifetimeNs) ? 0 : c.lifetimeNs, 0.5, 5);
    // Half a level for rounding to whole channel values and a little for the arithmetic: a channel
    // of 101 at half brightness is 50.5, and both 50 and 51 pass.
    EXPECT_NEAR(qRed(shown), qRed(full) * c.level, 0.51) << QColor(shown).name().toStdString();
    EXPECT_NEAR(qGreen(shown), qGreen(full) * c.level, 0.51);
    EXPECT_NEAR(qBlue(shown), qBlue(full) * c.level, 0.51);
}

// 200 photons of 400 give half the hue. 4000 of 400 would be ten times the hue and must stop at
// one, or the channels would leave their 0 to 255.
INSTANTIATE_TEST_SUITE_P(
    Brightness, PixelColourTest,
    testing::Values(PixelCase{"fullAtTheScale", 1.5f, 400, 400, 1.0}, PixelCase{"halfAtHalf", 1.5f, 200, 400, 0.5},
                    PixelCase{"aQuarter", 4.0f, 100, 400, 0.25}, PixelCase{"brighterStaysFull", 3.0f, 4000, 400, 1.0},
                    PixelCase{"noPhotonsBlack", 2.0f, 0, 400, 0.0},
                    PixelCase{"maskedBlackHoweverBright", none, 4000, 400, 0.0}),
    [](const testing::TestParamInfo<PixelCase> &info) { return std::string(info.param.name); });

// Builds a frame that is masked and dark except for the listed pixels, each given as index, then
// lifetime and photons. The index is row * 512 + column and must be below imagePixels, as it is
// not checked; of two entries for one index the later wins.
analysis::LiveLifetimeImage imageOf(const std::vector<std::pair<size_t, std::pair<float, float>>> &pixels)
{
    analysis::LiveLifetimeImage image;
    image.lifetimeNs.assign(analysis::imagePixels, none);
    image.photons.assign(analysis::imagePixels, 0);
    for (const auto &[k, value] : pixels) {
        image.lifetimeNs[k] = value.first;
        image.photons[k] = value.second;
    }
    return image;
}

TEST(LifetimeBrightness, FullAtTheNinetyNinthPercentileOfThePixelsWithALifetime)
{
    // Photons 1 to 1000 in pixels with a lifetime; masked pixels far
    // brighter must not count.
    std::vector<std::pair<size_t, std::pair<float, float>>> pixels;
    // Pixels 0, 7, 14 up to 6993, so the values are spread over the frame and stay clear of the
    // masked block set below.
    for (size_t k = 0; k < 1000; ++k)
        pixels.push_back({k * 7, {2.0f, float(k + 1)}});
    analysis::LiveLifetimeImage image = imageOf(pixels);
    // These pixels keep the NaN lifetime from imageOf. Were they counted, 10000 of 11000 values
    // would be a million and the percentile with them.
    for (size_t k = 50000; k < 60000; ++k)
        image.photons[k] = 1e6f;
    // Of the values 1 to 1000 the 99th percentile is 990; the tolerance allows for a rank counted
    // one off. The second call passes the fraction itself, 0.5 for the median.
    EXPECT_NEAR(ui::lifetimepicture::fullScalePhotons(image), 990, 1.5);
    EXPECT_NEAR(ui::lifetimepicture::fullScalePhotons(image, 0.5), 500, 1.5);
    // Nothing with a lifetime: a scale that shows no pixel at all.
    EXPECT_EQ(ui::lifetimepicture::fullScalePhotons(imageOf({})), 1.0);
}

TEST(LifetimePicture, EachPixelInItsPlaceAndTheRestBlack)
{
    const size_t at = 100 * 512 + 300; // x 300, y 100
    // One pixel at half brightness, one at full in the first corner, and in the last corner (127 *
    // 512 + 511 = 65535) a bright one without a lifetime, which must stay black.
    const analysis::LiveLifetimeImage image = imageOf({{at, {1.0f, 50}}, {0, {4.0f, 100}}, {65535, {none, 100}}});
    ui::lifetimepicture::Scale scale;
    // The range keeps the defaults of Scale, so the expected hue below reads minNs and maxNs from
    // it instead of repeating numbers.
    scale.fullPhotons = 100;
    const QImage shown = ui::lifetimepicture::picture(image, scale);
    ASSERT_EQ(shown.size(), QSize(512, 128));
    EXPECT_EQ(shown.pixel(300, 100), ui::lifetimepicture::colour(1.0f, 50, scale));
    EXPECT_EQ(shown.pixel(0, 0), ui::lifetimepicture::hue(4.0, scale.minNs, scale.maxNs));
    EXPECT_EQ(shown.pixel(511, 127), qRgb(0, 0, 0));
    // Where the pixel at x 300, y 100 would land with the axes exchanged, 300 folded to 44 to stay
    // within the 128 rows.
    EXPECT_EQ(shown.pixel(100, 300 % 128), qRgb(0, 0, 0));
    // Counting the whole frame catches stray pixels that the single probes above would miss.
    int lit = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x)
            lit += shown.pixel(x, y) != qRgb(0, 0, 0);
    EXPECT_EQ(lit, 2);
    // An image without its pixels is black, not a crash.
    EXPECT_EQ(ui::lifetimepicture::picture(analysis::LiveLifetimeImage{}, scale).pixel(5, 5), qRgb(0, 0, 0));
}

// A range, the greatest number of ticks that may be used, and the ticks expected.
struct TickCase {
    const char *name;
    double minNs, maxNs;
    int most;
    std::vector<double> values;
};

class TickTest : public testing::TestWithParam<TickCase> {};

TEST_P(TickTest, RoundValuesWithinTheRange)
{
    const TickCase &c = GetParam();
    const std::vector<double> values = ui::lifetimepicture::ticks(c.minNs, c.maxNs, c.most);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same k.
    ASSERT_EQ(values.size(), c.values.size());
    for (size_t k = 0; k < values.size(); ++k)
        EXPECT_NEAR(values[k], c.values[k], 1e-9) << k;
}

INSTANTIATE_TEST_SUITE_P(
    ColourBar, TickTest,
    testing::Values(TickCase{"halves", 0.5, 5, 10, {0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5}},
                    TickCase{"wholeWhenFewFit", 0.5, 5, 5, {1, 2, 3, 4, 5}},
                    TickCase{"twenties", 0, 100, 6, {0, 20, 40, 60, 80, 100}},
                    TickCase{"twoAndAHalf", 1.2, 1.3, 5, {1.2, 1.225, 1.25, 1.275, 1.3}},
                    TickCase{"oneFits", 0.3, 0.7, 1, {0.5}},
                    TickCase{"emptyRange", 3, 3, 5, {}}, TickCase{"backwards", 5, 1, 5, {}}),
    [](const testing::TestParamInfo<TickCase> &info) { return std::string(info.param.name); });

TEST(LiveBlock, ExposureIsTheMicroFramesOfAllFramesAtEachDelay)
{
    engine::LiveGateSums sums;
    sums.delayNs = {0.5, 4.45};
    sums.counts[0].assign(analysis::imagePixels, 3);
    sums.counts[1].assign(analysis::imagePixels, 1);
    // One pixel stands out, so the comparison of the counts also notices a block that is uniform
    // or has its pixels moved.
    sums.counts[0][17] = 99;
    // Unequal frame numbers show that each delay gets its own exposure: 7 * 8000 = 56000 and 6 *
    // 8000 = 48000.
    sums.frames = {7, 6};
    sums.microFrames = 8000;
    sums.cameraSeconds = 0.25;
    const analysis::LiveBlock b = ui::lifetimepicture::block(sums);
    EXPECT_EQ(b.delayNs, sums.delayNs);
    EXPECT_EQ(b.exposure[0], 56000.0);
    EXPECT_EQ(b.exposure[1], 48000.0);
    EXPECT_EQ(b.frames, sums.frames);
    EXPECT_EQ(b.seconds, 0.25);
    EXPECT_EQ(b.counts[0], sums.counts[0]);
    EXPECT_EQ(b.counts[1], sums.counts[1]);
}

// A report, the job queued when the live lifetime ended, and the full sentence expected. The
// queued job shows in the text of the Replaced cases, as "the recording" or "the FLIM scan".
struct EndCase {
    const char *name;
    engine::LiveLifetimeReport report;
    engine::JobKind queued;
    const char *text;
};

engine::LiveLifetimeReport report(engine::LiveLifetimeReport::End end, const char *why, uint64_t frames,
                                  bool phaseRestored)
{
    engine::LiveLifetimeReport r;
    r.end = end;
    r.why = why;
    // 4.4496 has more digits than the text shows: it must be rounded to 4.45, and 0.5 padded to
    // 0.50.
    r.delayNs = {0.5, 4.4496};
    r.frames = frames;
    r.phaseRestored = phaseRestored;
    return r;
}

class EndTextTest : public testing::TestWithParam<EndCase> {};

TEST_P(EndTextTest, SaysHowItEnded)
{
    const EndCase &c = GetParam();
    EXPECT_EQ(ui::lifetimepicture::endText(c.report, c.queued).toStdString(), std::string(c.text));
}

using End = engine::LiveLifetimeReport::End;
using engine::JobKind;

// With the phase not restored, the added sentence depends on the end: a stop names phase zero, a
// lost link says the phase could not be put back. A refusal shows the engine's reason alone,
// without frames or phase.
INSTANTIATE_TEST_SUITE_P(
    Reports, EndTextTest,
    testing::Values(
        EndCase{"stopped", report(End::Stopped, "", 1234, true), JobKind::LiveLifetime,
                "Live lifetime stopped: 1234 frames at 0.50 and 4.45 ns."},
        EndCase{"oneFrame", report(End::Stopped, "", 1, true), JobKind::LiveLifetime,
                "Live lifetime stopped: 1 frame at 0.50 and 4.45 ns."},
        EndCase{"forARecording", report(End::Replaced, "", 80, true), JobKind::Recording,
                "Live lifetime ended for the recording: 80 frames at 0.50 and 4.45 ns."},
        EndCase{"forAScan", report(End::Replaced, "", 80, true), JobKind::FlimScan,
                "Live lifetime ended for the FLIM scan: 80 frames at 0.50 and 4.45 ns."},
        EndCase{"refusedAsTheEngineSays", report(End::Refused, "Classic mode keeps the gate.", 0, false),
                JobKind::LiveLifetime, "Classic mode keeps the gate."},
        EndCase{"stoppedWithoutAPhaseBefore", report(End::Stopped, "", 5, false), JobKind::LiveLifetime,
                "Live lifetime stopped: 5 frames at 0.50 and 4.45 ns. The fine phase is at the clock manager's phase "
                "zero."},
        EndCase{"linkLost", report(End::LinkError, "The camera is not connected.", 12, false), JobKind::LiveLifetime,
                "Live lifetime ended after 12 frames at 0.50 and 4.45 ns: The camera is not connected. The fine "
                "phase could not be put back where it was."}),
    [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// ---- the picture widget ----------------------------------------------------

class LifetimeViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        view.resize(1024, 256); // two screen pixels a frame pixel
        std::vector<float> lifetimes(analysis::imagePixels), photons(analysis::imagePixels);
        for (size_t k = 0; k < analysis::imagePixels; ++k) {
            // The values encode the place: the lifetime is the column in hundredths of a
            // nanosecond, the photons are the row. Each third pixel has no lifetime.
            lifetimes[k] = k % 3 == 0 ? none : float(k % 512) / 100.0f;
            photons[k] = float(k / 512);
        }
        QImage picture(512, 128, QImage::Format_RGB32);
        picture.fill(qRgb(10, 20, 30));
        view.setPicture(picture, lifetimes, photons);
    }

    // Sends one event straight to the view; sendEvent returns after it is handled, so results can
    // be checked at once. A release reports no button held any more, and a move sent with NoButton
    // reports none either, even in the middle of a drag.
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::KeyboardModifiers keys)
    {
        QMouseEvent e(type, at, button, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                      keys);
        QApplication::sendEvent(&view, &e);
    }

    // Declared before the view so that it is built first and destroyed last: a widget needs the
    // application object for its whole life.
    TestApp app;
    LifetimeView view;
};

TEST_F(LifetimeViewTest, TheCursorNamesThePixelItsLifetimeAndPhotons)
{
    QSignalSpy pointed(&view, &LifetimeView::pointedAt);
    // The picture fills the widget, so halving a screen position gives the frame pixel; the
    // positions below depend on it.
    ASSERT_EQ(view.pictureRect(), QRectF(0, 0, 1024, 256));
    mouse(QEvent::MouseMove, QPoint(2 * 300 + 1, 2 * 40), Qt::NoButton, Qt::NoModifier);
    ASSERT_EQ(pointed.size(), 1);
    EXPECT_EQ(pointed[0][0].toInt(), 300);
    EXPECT_EQ(pointed[0][1].toInt(), 40);
    // Pixel 40 * 512 + 300 = 20780 is not a multiple of 3, so it has a lifetime: column 300 gives
    // 3.00 ns.
    EXPECT_NEAR(pointed[0][2].toDouble(), 3.00, 1e-6);
    EXPECT_EQ(pointed[0][3].toDouble(), 40.0);
    // Pixel 40 * 512 + 301 is a multiple of 3: no lifetime.
    mouse(QEvent::MouseMove, QPoint(2 * 301, 2 * 40 + 1), Qt::NoButton, Qt::NoModifier);
    ASSERT_EQ(pointed.size(), 2);
    EXPECT_EQ(pointed[1][0].toInt(), 301);
    EXPECT_EQ(pointed[1][1].toInt(), 40);
    EXPECT_TRUE(std::isnan(pointed[1][2].toDouble()));
}

TEST_F(LifetimeViewTest, ShiftDragDrawsARegionAndAShiftClickRemovesIt)
{
    QSignalSpy changed(&view, &LifetimeView::regionChanged);
    // A plain drag draws nothing.
    mouse(QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton, Qt::NoModifier);
    mouse(QEvent::MouseMove, QPoint(80, 60), Qt::NoButton, Qt::NoModifier);
    mouse(QEvent::MouseButtonRelease, QPoint(80, 60), Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(view.region().isEmpty());
    EXPECT_EQ(changed.size(), 0);

    // From frame pixel (40, 30) up and left to (10, 5), both included.
    mouse(QEvent::MouseButtonPress, QPoint(80, 60), Qt::LeftButton, Qt::ShiftModifier);
    mouse(QEvent::MouseMove, QPoint(50, 30), Qt::NoButton, Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, QPoint(20, 10), Qt::LeftButton, Qt::ShiftModifier);
    // Both corners count, so the width is 40 - 10 + 1 = 31 and the height 30 - 5 + 1 = 26,
    // whichever corner the drag began at.
    EXPECT_EQ(view.region(), QRect(10, 5, 31, 26));
    // One signal for the whole drag, the move in between included.
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toRect(), view.region());

    // Dragged past the picture's edge, it ends at the edge.
    mouse(QEvent::MouseButtonPress, QPoint(1000, 200), Qt::LeftButton, Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, QPoint(1100, 300), Qt::LeftButton, Qt::ShiftModifier);
    // It starts at frame pixel (500, 100) and is held at the last one, (511, 127): 12 columns by
    // 28 rows. The earlier region is replaced, not extended.
    EXPECT_EQ(view.region(), QRect(500, 100, 12, 28));

    mouse(QEvent::MouseButtonPress, QPoint(300, 100), Qt::LeftButton, Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, QPoint(300, 100), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_TRUE(view.region().isEmpty());
    // Drawn, replaced and removed: one signal each.
    EXPECT_EQ(changed.size(), 3);
}

TEST(LifetimeColourBarTest, ShowsEachLifetimeInItsColour)
{
    TestApp app;
    LifetimeColourBar bar;
    bar.resize(600, bar.sizeHint().height());
    bar.setRange(0.5, 5);
    QImage shown(bar.size(), QImage::Format_RGB32);
    // A new QImage holds undefined pixels until it is filled.
    shown.fill(Qt::white);
    bar.render(&shown);
    const int y = int(bar.barRect().center().y());
    for (double ns : {0.75, 1.5, 2.75, 4.0, 4.75}) {
        const QRgb expected = ui::lifetimepicture::hue(ns, 0.5, 5);
        // The position is cut to a whole screen pixel, so the colour seen may belong to a slightly
        // different lifetime; the tolerance of 12 levels covers that.
        const QRgb seen = shown.pixel(int(bar.xOf(ns)), y);
        EXPECT_NEAR(qRed(seen), qRed(expected), 12) << ns;
        EXPECT_NEAR(qGreen(seen), qGreen(expected), 12) << ns;
        EXPECT_NEAR(qBlue(seen), qBlue(expected), 12) << ns;
    }
    EXPECT_LT(bar.xOf(0.5), bar.xOf(5));
    EXPECT_GE(bar.xOf(0.5), 0);
    EXPECT_LE(bar.xOf(5), bar.width());
}

} // namespace
