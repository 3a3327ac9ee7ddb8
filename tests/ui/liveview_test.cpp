// The preview picture: what the widget paints for a frame, and what it saves.
#include "liveview.h"
#include "qtestapp.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int W = 512;
constexpr int H = 128;

// A frame whose bytes tell row and column apart: the grey level of a pixel
// changes with both, so a shifted, mirrored or rescaled picture shows.
std::vector<uint8_t> rampFrame()
{
    std::vector<uint8_t> frame(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            frame[y * W + x] = static_cast<uint8_t>((x / 2 + y * 37) & 0xFF);
    return frame;
}

std::vector<uint8_t> flatFrame(uint8_t level)
{
    return std::vector<uint8_t>(W * H, level);
}

const QRgb untouched = qRgb(255, 0, 255);

// Paints the widget as the screen would, into an image that starts out in a
// colour the picture never has, without the widget's background.
QImage paint(LiveView &view)
{
    QImage target(view.size(), QImage::Format_RGB32);
    target.fill(untouched);
    view.render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    return target;
}

QRgb grey(int level)
{
    return qRgb(level, level, level);
}

class LiveViewPainting : public testing::Test {
protected:
    TestApp app;
    LiveView view;
};

TEST_F(LiveViewPainting, A512WideWidgetShowsTheFrameOneToOne)
{
    const std::vector<uint8_t> frame = rampFrame();
    view.resize(W, H);
    view.setData(frame.data());
    const QImage shown = paint(view);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(shown.pixel(x, y), grey(frame[y * W + x])) << "x " << x << " y " << y;
}

TEST_F(LiveViewPainting, PixelBytesAreGreyLevels)
{
    view.resize(W, H);
    for (int level : {0, 1, 128, 254, 255}) {
        const std::vector<uint8_t> frame = flatFrame(static_cast<uint8_t>(level));
        view.setData(frame.data());
        const QImage shown = paint(view);
        EXPECT_EQ(shown.pixel(0, 0), grey(level)) << level;
        EXPECT_EQ(shown.pixel(W - 1, H - 1), grey(level)) << level;
    }
}

TEST_F(LiveViewPainting, ADoubleWidthWidgetShowsEachPixelAsTwoByTwo)
{
    const std::vector<uint8_t> frame = rampFrame();
    view.resize(2 * W, 2 * H);
    view.setData(frame.data());
    const QImage shown = paint(view);
    for (int y = 0; y < H; y += 7)
        for (int x = 0; x < W; x += 5)
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    ASSERT_EQ(shown.pixel(2 * x + dx, 2 * y + dy), grey(frame[y * W + x]))
                        << "x " << x << " y " << y;
}

TEST_F(LiveViewPainting, AWiderWidgetScalesBothWaysAndCutsTheBottomOff)
{
    // 600 wide: the picture is 150 high, so in 128 rows only about the top
    // 109 frame rows fit. Rows are told apart by their grey level.
    std::vector<uint8_t> frame(W * H);
    for (int y = 0; y < H; ++y)
        std::fill(frame.begin() + y * W, frame.begin() + (y + 1) * W, static_cast<uint8_t>(2 * y));
    view.resize(600, 128);
    view.setData(frame.data());
    const QImage shown = paint(view);
    const double scale = 600.0 / W;
    for (int y : {0, 10, 60, 100, 127}) {
        const int row = qRed(shown.pixel(300, y)) / 2;
        EXPECT_NEAR(row, (y + 0.5) / scale, 1.0) << "widget row " << y;
    }
    EXPECT_LT(qRed(shown.pixel(300, 127)) / 2, 112);
    // Horizontally the picture spans the full width.
    EXPECT_NE(shown.pixel(599, 64), untouched);
}

TEST_F(LiveViewPainting, BelowThePictureTheWidgetPaintsNothing)
{
    const std::vector<uint8_t> frame = flatFrame(200);
    view.resize(W, 300);
    view.setData(frame.data());
    const QImage shown = paint(view);
    EXPECT_EQ(shown.pixel(10, 0), grey(200));
    EXPECT_EQ(shown.pixel(10, H - 1), grey(200));
    for (int y : {H, H + 1, 200, 299})
        EXPECT_EQ(shown.pixel(10, y), untouched) << y;
}

TEST_F(LiveViewPainting, OnlyTheLastOfTwoFramesIsShown)
{
    const std::vector<uint8_t> first = flatFrame(40);
    const std::vector<uint8_t> second = rampFrame();
    view.resize(W, H);
    view.setData(first.data());
    view.setData(second.data());
    const QImage shown = paint(view);
    EXPECT_EQ(shown.pixel(0, 0), grey(second[0]));
    EXPECT_EQ(shown.pixel(100, 50), grey(second[50 * W + 100]));
}

TEST_F(LiveViewPainting, TheFrameIsCopiedSoTheCallerMayReuseItsBuffer)
{
    std::vector<uint8_t> buffer = flatFrame(77);
    view.resize(W, H);
    view.setData(buffer.data());
    std::fill(buffer.begin(), buffer.end(), 3);
    EXPECT_EQ(paint(view).pixel(256, 64), grey(77));
}

TEST_F(LiveViewPainting, BeforeTheFirstFrameThePictureIsBlack)
{
    view.resize(W, H);
    const QImage shown = paint(view);
    EXPECT_EQ(shown.pixel(0, 0), grey(0));
    EXPECT_EQ(shown.pixel(W - 1, H - 1), grey(0));
}

TEST_F(LiveViewPainting, HeightKeepsFourToOneOnRequest)
{
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {512, 128}, {1000, 250}};
    for (const auto &[width, height] : cases)
        EXPECT_EQ(view.heightForWidth(width), height) << width;
}

// ---- saving ------------------------------------------------------------------

class LiveViewSaving : public LiveViewPainting {
protected:
    QTemporaryDir dir;
};

TEST_F(LiveViewSaving, APngHoldsTheFrameAt512By128WhateverTheWidgetSize)
{
    ASSERT_TRUE(dir.isValid());
    const std::vector<uint8_t> frame = rampFrame();
    view.resize(1000, 90);
    view.setData(frame.data());
    const QString name = dir.filePath("live.png");
    EXPECT_TRUE(view.saveImage(name));

    QImage saved(name, "PNG");
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.size(), QSize(W, H));
    EXPECT_TRUE(saved.isGrayscale());
    for (int y = 0; y < H; y += 3)
        for (int x = 0; x < W; x += 3)
            ASSERT_EQ(qGray(saved.pixel(x, y)), frame[y * W + x]) << "x " << x << " y " << y;
}

TEST_F(LiveViewSaving, ANameWithoutAnImageSuffixWritesNothing)
{
    ASSERT_TRUE(dir.isValid());
    const std::vector<uint8_t> frame = rampFrame();
    view.setData(frame.data());
    for (const char *file : {"live", "live.txt", "live.nosuchformat"}) {
        const QString name = dir.filePath(file);
        EXPECT_FALSE(view.saveImage(name)) << file;
        EXPECT_FALSE(QFile::exists(name)) << file;
    }
}

TEST_F(LiveViewSaving, AFolderThatDoesNotExistFails)
{
    ASSERT_TRUE(dir.isValid());
    const std::vector<uint8_t> frame = rampFrame();
    view.setData(frame.data());
    EXPECT_FALSE(view.saveImage(dir.filePath("missing/live.png")));
}

} // namespace
