// The histogram beside the preview: bars where the counts are, linear or
// logarithmic, on the sliders' axis, and the two contrast limits dragged.
#include "histogramview.h"
#include "qtestapp.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <vector>

namespace {

class Histogram : public testing::Test {
protected:
    void SetUp() override { view.resize(520, 140); }

    // The screen x of the middle of a slider value's slot.
    double xOf(double value) const
    {
        const QRectF plot = view.plotArea();
        return plot.left() + (value + 0.5) / 256.0 * plot.width();
    }

    // Rows from the plot's bottom up that the bar colour fills at slider value `value`.
    int barHeight(const QImage &shown, double value) const
    {
        const QRectF plot = view.plotArea();
        const QRgb bar = view.palette().color(QPalette::Text).rgb();
        int rows = 0;
        for (int y = int(plot.bottom()) - 1; y > int(plot.top()); --y)
            if (shown.pixel(int(xOf(value)), y) == bar)
                ++rows;
        return rows;
    }

    QImage shown()
    {
        QImage image(view.size(), QImage::Format_RGB32);
        view.render(&image);
        return image;
    }

    void drag(double fromValue, double toValue)
    {
        const double y = view.plotArea().center().y();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(xOf(fromValue), y), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&view, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(xOf(toValue), y), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(xOf(toValue), y), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&view, &release);
    }

    TestApp app;
    HistogramView view;
};

TEST_F(Histogram, BarsStandWhereTheCountsAreLinearOrLogarithmic)
{
    // Nearly every pixel at count 20, one lone pixel at 200.
    acquisition::Histogram counts{};
    counts[20] = 65535;
    counts[200] = 1;
    view.setHistogram(counts, 255);
    view.setLimits(0, 255);
    const int full = int(view.plotArea().height()) - 2;

    QImage image = shown();
    EXPECT_GE(barHeight(image, 20), full);
    EXPECT_EQ(barHeight(image, 200), 0); // 1 in 65535: below a pixel
    EXPECT_EQ(barHeight(image, 100), 0);

    view.setLogarithmic(true);
    image = shown();
    EXPECT_GE(barHeight(image, 20), full);
    // log 2 / log 65536: a sixteenth of the plot.
    EXPECT_NEAR(barHeight(image, 200), view.plotArea().height() / 16.0, 2.0);
    EXPECT_EQ(barHeight(image, 100), 0);
}

TEST_F(Histogram, FewMicroFramesSpreadEachCountOverItsSliderSteps)
{
    // Three micro-frames: count c covers slider values 64 c to 64 c + 63.
    acquisition::Histogram counts{};
    counts[1] = 100;
    counts[3] = 100;
    view.setHistogram(counts, 3);
    const QImage image = shown();
    for (double value : {64.0, 100.0, 127.0, 192.0, 250.0})
        EXPECT_GT(barHeight(image, value), 0) << value;
    for (double value : {0.0, 63.0, 128.0, 191.0})
        EXPECT_EQ(barHeight(image, value), 0) << value;
}

TEST_F(Histogram, BeforeAFrameThereAreNoBars)
{
    const QImage image = shown();
    for (double value : {0.0, 128.0, 255.0})
        EXPECT_EQ(barHeight(image, value), 0) << value;
}

TEST_F(Histogram, TheNearerLineFollowsTheMouseAndNeverPassesTheOther)
{
    std::vector<std::pair<int, int>> dragged;
    QObject::connect(&view, &HistogramView::limitsDragged, [&](int lo, int hi) { dragged.emplace_back(lo, hi); });
    view.setLimits(50, 200);

    drag(60, 90); // nearer the lower line
    EXPECT_EQ(dragged.back(), std::make_pair(90, 200));
    drag(180, 230); // nearer the upper line
    EXPECT_EQ(dragged.back(), std::make_pair(90, 230));
    // Dragged past the other line, a limit stops at it.
    drag(90, 250);
    EXPECT_EQ(dragged.back(), std::make_pair(230, 230));
    // On top of each other: the side clicked decides.
    drag(20, 10);
    EXPECT_EQ(dragged.back(), std::make_pair(10, 230));
    view.setLimits(100, 100);
    drag(240, 245);
    EXPECT_EQ(dragged.back(), std::make_pair(100, 245));
    // Outside the plot the values stop at the axis ends.
    drag(100, -40);
    EXPECT_EQ(dragged.back(), std::make_pair(0, 245));
    EXPECT_EQ(view.low(), 0);
    EXPECT_EQ(view.high(), 245);
}

} // namespace
