// The preview picture: what the widget paints for a frame at any size and
// zoom, the colour maps and saturation marks, what the cursor names, and
// what it saves.
#include "colourmap.h"
#include "liveview.h"
#include "qtestapp.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <tuple>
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

// The colour a screen pixel should have: that of the frame pixel under its
// centre, through the colour table, or nothing off the picture.
QRgb expectedAt(const LiveView &view, const std::vector<uint8_t> &frame, const QVector<QRgb> &colours, int x,
                int y)
{
    const std::optional<QPoint> pixel = view.framePixelAt(QPointF(x + 0.5, y + 0.5));
    return pixel ? colours[frame[size_t(pixel->y()) * W + size_t(pixel->x())]] : untouched;
}

// Every screen pixel shows exactly the frame pixel framePixelAt names for
// it: no blending between neighbours, and the cursor readout (which asks
// framePixelAt) names what is on screen.
void expectPaintedAsNamed(LiveView &view, const std::vector<uint8_t> &frame, const QVector<QRgb> &colours)
{
    const QImage shown = paint(view);
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            ASSERT_EQ(shown.pixel(x, y), expectedAt(view, frame, colours, x, y)) << "x " << x << " y " << y;
}

// The widget pixels painted at all.
QRect paintedArea(LiveView &view)
{
    const QImage shown = paint(view);
    QRect area;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (shown.pixel(x, y) != untouched)
                area |= QRect(x, y, 1, 1);
    return area;
}

QVector<QRgb> greys()
{
    return ui::colourmap::table(ui::colourmap::Map::Grey);
}

TEST_F(LiveViewPainting, FitShowsTheWholeFrameCentredAndNothingBeside)
{
    struct Case {
        QSize widget;
        QRect picture;
    };
    const Case cases[] = {
        {{600, 128}, {44, 0, 512, 128}},    // wider: bars left and right
        {{W, 300}, {0, 86, 512, 128}},      // taller: bars above and below
        {{1024, 300}, {0, 22, 1024, 256}},  // twice the frame
        {{256, 200}, {0, 68, 256, 64}},     // half the frame
    };
    const std::vector<uint8_t> frame = rampFrame();
    view.setData(frame.data());
    for (const Case &c : cases) {
        view.resize(c.widget);
        EXPECT_EQ(paintedArea(view), c.picture) << c.widget.width() << " x " << c.widget.height();
        expectPaintedAsNamed(view, frame, greys());
    }
}

TEST_F(LiveViewPainting, ZoomedEachFramePixelIsABlockOfTheFactorSize)
{
    const std::vector<uint8_t> frame = rampFrame();
    view.resize(300, 100);
    view.setData(frame.data());
    for (double zoom : {1.0, 2.0, 4.0, 1.5, 0.5}) {
        view.setZoom(zoom);
        EXPECT_EQ(view.zoom(), zoom);
        EXPECT_EQ(view.scale(), zoom);
        expectPaintedAsNamed(view, frame, greys());
        // Across the widget the frame column advances once per `zoom` pixels.
        const int x0 = view.framePixelAt(QPointF(100.5, 50.5))->x();
        const int x1 = view.framePixelAt(QPointF(100.5 + 20 * zoom, 50.5))->x();
        EXPECT_EQ(x1 - x0, 20) << zoom;
    }
}

TEST_F(LiveViewPainting, ZoomButtonsKeepTheFramePixelAtTheCentre)
{
    view.resize(300, 100);
    const QPointF middle(150.5, 50.5);
    const QPoint before = *view.framePixelAt(middle);
    EXPECT_EQ(before, QPoint(256, 64));
    view.setZoom(4);
    EXPECT_EQ(*view.framePixelAt(middle), before);
    view.setZoom(8);
    EXPECT_EQ(*view.framePixelAt(middle), before);
    // Out of range: the nearest zoom there is.
    view.setZoom(100);
    EXPECT_EQ(view.zoom(), LiveView::maximumZoom);
    view.setZoom(0.01);
    EXPECT_EQ(view.zoom(), LiveView::minimumZoom);
}

TEST_F(LiveViewPainting, TheWheelZoomsAboutTheCursorInStepsOfTheSquareRootOfTwo)
{
    // The frame is larger than the widget from 1x on, so nothing is centred.
    view.resize(300, 100);
    view.setZoom(1);
    const QPointF cursor(210, 77);
    const QPoint under = *view.framePixelAt(cursor + QPointF(0.5, 0.5));
    const double expected[] = {std::sqrt(2.0), 2.0, 2.0 * std::sqrt(2.0), 4.0};
    for (double zoom : expected) {
        QWheelEvent notch(cursor, cursor, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &notch);
        EXPECT_DOUBLE_EQ(view.zoom(), zoom);
        EXPECT_EQ(*view.framePixelAt(cursor + QPointF(0.5, 0.5)), under) << zoom;
    }
    QWheelEvent back(cursor, cursor, QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                     false);
    QApplication::sendEvent(&view, &back);
    EXPECT_DOUBLE_EQ(view.zoom(), 2.0);
    // From a fit of 600 / 512 the next step up is the first of the ladder above it.
    view.resize(600, 200);
    view.setZoom(LiveView::fit);
    QWheelEvent fromFit(cursor, cursor, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &fromFit);
    EXPECT_DOUBLE_EQ(view.zoom(), std::sqrt(2.0));
}

void drag(LiveView &view, QPointF from, QPointF to)
{
    QMouseEvent press(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &press);
    QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &release);
}

TEST_F(LiveViewPainting, DraggingPansTheZoomedPictureUpToItsEdges)
{
    const std::vector<uint8_t> frame = rampFrame();
    view.resize(300, 100);
    view.setData(frame.data());
    view.setZoom(4);
    const QPointF at(150.5, 50.5);
    const QPoint before = *view.framePixelAt(at);
    drag(view, QPointF(150, 50), QPointF(110, 30)); // 10 and 5 frame pixels at 4x
    EXPECT_EQ(*view.framePixelAt(at), before + QPoint(10, 5));
    expectPaintedAsNamed(view, frame, greys());

    // Far to the right and down: the frame's left and top edges stop at the widget's.
    drag(view, QPointF(10, 10), QPointF(5000, 5000));
    EXPECT_EQ(*view.framePixelAt(QPointF(0.5, 0.5)), QPoint(0, 0));
    drag(view, QPointF(290, 90), QPointF(-5000, -5000));
    EXPECT_EQ(*view.framePixelAt(QPointF(299.5, 99.5)), QPoint(W - 1, H - 1));
    // Fitted, there is nothing to pan.
    view.setZoom(LiveView::fit);
    const QPoint fitted = *view.framePixelAt(at);
    drag(view, QPointF(150, 50), QPointF(100, 50));
    EXPECT_EQ(*view.framePixelAt(at), fitted);
}

TEST_F(LiveViewPainting, TheCursorNamesItsPixelAndItsRawCount)
{
    std::vector<uint8_t> counts(W * H);
    for (size_t k = 0; k < counts.size(); ++k)
        counts[k] = uint8_t((k * 31) % 251);
    view.resize(600, 200);
    view.setZoom(2);
    std::vector<std::tuple<int, int, int>> pointed;
    int away = 0;
    QObject::connect(&view, &LiveView::pointedAt, [&](int x, int y, int count) { pointed.emplace_back(x, y, count); });
    QObject::connect(&view, &LiveView::pointedAway, [&] { ++away; });

    auto moveTo = [&](QPointF p) {
        QMouseEvent move(QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &move);
    };
    moveTo(QPointF(300, 100));
    ASSERT_EQ(pointed.size(), 1u);
    const auto [x, y, none] = pointed.back();
    EXPECT_EQ(none, -1); // no counts yet
    // The counts arrive under a resting cursor: the readout follows.
    view.setCounts(counts.data());
    ASSERT_EQ(pointed.size(), 2u);
    EXPECT_EQ(pointed.back(), std::make_tuple(x, y, int(counts[size_t(y) * W + x])));
    moveTo(QPointF(302, 100)); // one frame pixel on at 2x
    EXPECT_EQ(pointed.back(), std::make_tuple(x + 1, y, int(counts[size_t(y) * W + x + 1])));

    // Fitted into 600 x 200, the picture is 150 high: above it is off the picture.
    view.setZoom(LiveView::fit);
    moveTo(QPointF(300, 5));
    EXPECT_EQ(away, 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&view, &leave);
    EXPECT_EQ(away, 2);
}

TEST_F(LiveViewPainting, SaturatedPixelsShowInRedWhenMarked)
{
    std::vector<uint8_t> counts(W * H, 40);
    const QPoint hot[] = {{0, 0}, {100, 50}, {W - 1, H - 1}};
    for (const QPoint &p : hot)
        counts[size_t(p.y()) * W + p.x()] = 255;
    counts[5] = 254; // one short of saturation
    // The contrast stretch maps them all to the same grey: only the marks tell.
    const std::vector<uint8_t> picture = flatFrame(200);
    view.resize(W, H);
    view.setData(picture.data());
    view.setCounts(counts.data());

    EXPECT_TRUE(view.marksSaturated());
    QImage shown = paint(view);
    for (const QPoint &p : hot)
        EXPECT_EQ(shown.pixel(p), ui::colourmap::saturatedColour) << p.x() << "," << p.y();
    EXPECT_EQ(shown.pixel(5, 0), grey(200));
    EXPECT_EQ(shown.pixel(101, 50), grey(200));

    view.setMarkSaturated(false);
    shown = paint(view);
    for (const QPoint &p : hot)
        EXPECT_EQ(shown.pixel(p), grey(200)) << p.x() << "," << p.y();

    // The saved picture is the stretch alone, marks or not.
    view.setMarkSaturated(true);
    QTemporaryDir dir;
    ASSERT_TRUE(view.saveImage(dir.filePath("marked.png")));
    const QImage saved(dir.filePath("marked.png"));
    for (const QPoint &p : hot)
        EXPECT_EQ(saved.pixel(p), grey(200));
}

TEST_F(LiveViewPainting, ViridisColoursTheGreyLevels)
{
    const std::vector<uint8_t> frame = rampFrame();
    view.resize(W, H);
    view.setData(frame.data());
    view.setColourMap(ui::colourmap::Map::Viridis);
    expectPaintedAsNamed(view, frame, ui::colourmap::table(ui::colourmap::Map::Viridis));
    QTemporaryDir dir;
    ASSERT_TRUE(view.saveImage(dir.filePath("viridis.png")));
    const QImage saved(dir.filePath("viridis.png"));
    EXPECT_EQ(saved.pixel(10, 3), ui::colourmap::table(ui::colourmap::Map::Viridis)[frame[3 * W + 10]]);
    view.setColourMap(ui::colourmap::Map::Grey);
    expectPaintedAsNamed(view, frame, greys());
}

TEST(ColourMap, GreyIsTheLevelAndViridisRisesInLightnessFromPurpleToYellow)
{
    const QVector<QRgb> grey = ui::colourmap::table(ui::colourmap::Map::Grey);
    const QVector<QRgb> viridis = ui::colourmap::table(ui::colourmap::Map::Viridis);
    ASSERT_EQ(grey.size(), 256);
    ASSERT_EQ(viridis.size(), 256);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(grey[i], qRgb(i, i, i)) << i;
    // matplotlib's end points.
    EXPECT_EQ(viridis.front(), qRgb(0x44, 0x01, 0x54));
    EXPECT_EQ(viridis.back(), qRgb(0xfd, 0xe7, 0x25));
    // CIE lightness L* rises evenly: 4 to 6 units every 16 levels, and
    // never falls between neighbours by more than the 8-bit rounding.
    auto lightness = [](QRgb c) {
        auto linear = [](int v) {
            const double s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        const double y = 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
        return 116.0 * (y > 0.008856 ? std::cbrt(y) : 7.787 * y + 16.0 / 116.0) - 16.0;
    };
    for (int i = 1; i < 256; ++i)
        EXPECT_GT(lightness(viridis[i]), lightness(viridis[i - 1]) - 0.1) << i;
    for (int i = 0; i + 16 < 256; i += 16) {
        const double rise = lightness(viridis[i + 16]) - lightness(viridis[i]);
        EXPECT_TRUE(rise > 4.0 && rise < 6.0) << i << ": " << rise;
    }
    for (QRgb c : viridis + grey)
        EXPECT_NE(c, ui::colourmap::saturatedColour);
    for (ui::colourmap::Map map : ui::colourmap::all)
        EXPECT_EQ(ui::colourmap::fromName(ui::colourmap::name(map)), map);
    EXPECT_EQ(ui::colourmap::fromName(QStringLiteral("jet")), ui::colourmap::Map::Grey);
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
