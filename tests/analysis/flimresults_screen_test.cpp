// The FLIM results window on a small screen at twice the size: the program
// runs at QT_SCALE_FACTOR 2, as on a 1600 × 1000 screen whose desktop scales
// by 2 (800 × 500 logical pixels). In a window of that size every control
// and plot lies inside it, none covering another, nothing to scroll; the
// images keep square pixels at any size; on the offscreen screen, smaller
// still at this scale (400 × 300), the window fits it and scrolls to every
// control.
#include "flimresults.h"

#include "qtestapp.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_scale_map.h>

#include <cmath>

namespace {

// Before the application object reads it.
const bool scaled = qputenv("QT_SCALE_FACTOR", "2");

// 20 MHz, 40 delays of 1250 ps over the whole period; lifetimes by column band.
analysis::GateStack sample()
{
    const synthetic::Scan scan{50, 2.5, -2.0, 1.25, 40, 2000};
    std::vector<double> tau(analysis::imagePixels), bright(analysis::imagePixels, 0.05);
    for (size_t p = 0; p < analysis::imagePixels; ++p)
        tau[p] = 0.5 + double((p % analysis::imageWidth) / 128);
    return synthetic::stackOf(scan, tau, bright);
}

// What the operator works with: buttons, number fields, plots and the
// texts on show, each where it is in the window.
std::vector<QWidget *> controlsOf(QWidget *window)
{
    std::vector<QWidget *> found;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window))
            continue;
        if (qobject_cast<QAbstractButton *>(w) || qobject_cast<QAbstractSpinBox *>(w) ||
            qobject_cast<QwtPlot *>(w) || (qobject_cast<QLabel *>(w) && !qobject_cast<QLabel *>(w)->text().isEmpty()))
            found.push_back(w);
    }
    return found;
}

QRect inWindow(QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

class FlimResultsScreenTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scaled);
        ASSERT_EQ(qgetenv("QT_SCALE_FACTOR"), QByteArray("2"));
        view = new FlimResults(sample(), QStringLiteral("a scan of twenty characters and more_flim.json"));
        view->setAttribute(Qt::WA_DeleteOnClose, false);
        // A scan that leaves a step out names it above the images.
        view->setNotice(QStringLiteral("Steps 3 and 4 are not whole (step 3: no sequence file; step 4: its "
                                       "sequence file holds 37 of its 100 frames) and are left out."));
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }
    void TearDown() override { delete view; }

    QwtPlot *plot(const char *name) const { return view->findChild<QwtPlot *>(QString::fromLatin1(name)); }

    TestApp app;
    FlimResults *view = nullptr;
};

TEST_F(FlimResultsScreenTest, EverythingInsideAWindowOf800By500)
{
    EXPECT_EQ(view->screen()->devicePixelRatio(), 2.0);
    const QSize smallScreen(800, 500);
    const QSize needed = view->findChild<QWidget *>(QStringLiteral("resultsContent"))->minimumSizeHint();
    EXPECT_LE(needed.width(), smallScreen.width());
    EXPECT_LE(needed.height(), smallScreen.height());
    std::printf("The results need %d x %d logical pixels without scrolling; the window's least is %d x %d.\n",
                needed.width(), needed.height(), view->minimumWidth(), view->minimumHeight());
    EXPECT_LE(view->minimumWidth(), smallScreen.width());
    EXPECT_LE(view->minimumHeight(), smallScreen.height());

    view->resize(smallScreen);
    QCoreApplication::processEvents();
    ASSERT_EQ(view->size(), smallScreen);
    auto *scroll = view->findChild<QScrollArea *>(QStringLiteral("resultsScroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);

    const std::vector<QWidget *> controls = controlsOf(view);
    ASSERT_FALSE(controls.empty());
    const QRect window(QPoint(0, 0), smallScreen);
    for (size_t i = 0; i < controls.size(); ++i) {
        const QRect a = inWindow(controls[i], view);
        const std::string name = controls[i]->objectName().toStdString() + " (" +
                                 controls[i]->metaObject()->className() + ")";
        EXPECT_TRUE(window.contains(a)) << name << " at " << a.x() << "," << a.y() << " " << a.width() << "x"
                                        << a.height();
        EXPECT_GT(a.width(), 0) << name;
        EXPECT_GT(a.height(), 0) << name;
        for (size_t j = i + 1; j < controls.size(); ++j) {
            // A plot holds its own widgets; siblings in the layout do not overlap.
            if (controls[i]->isAncestorOf(controls[j]) || controls[j]->isAncestorOf(controls[i]))
                continue;
            EXPECT_FALSE(a.intersects(inWindow(controls[j], view)))
                << name << " covers " << controls[j]->objectName().toStdString() << " ("
                << controls[j]->metaObject()->className() << ")";
        }
    }
    // Every control the operator needs is among them.
    for (const char *name : {"lifetimeMin", "lifetimeMax", "autoRange", "minPhotons", "referenceLifetime",
                             "calibrateButton", "exportLifetimeButton", "exportDecayButton", "intensityPlot",
                             "lifetimePlot", "decayPlot", "phasorPlot", "regionLabel", "scanLabel", "scanNotice"}) {
        auto *w = view->findChild<QWidget *>(QString::fromLatin1(name));
        ASSERT_NE(w, nullptr) << name;
        EXPECT_NE(std::find(controls.begin(), controls.end(), w), controls.end()) << name << " not on show";
    }
}

// The drawn image is four times as wide as high, to a screen pixel, in
// windows wide and tall.
TEST_F(FlimResultsScreenTest, ImagesKeepSquarePixels)
{
    for (const QSize size : {QSize(800, 500), QSize(1200, 500), QSize(700, 900), QSize(1600, 1000)}) {
        view->resize(size);
        QCoreApplication::processEvents();
        for (const char *name : {"intensityPlot", "lifetimePlot"}) {
            QwtPlot *p = plot(name);
            const QwtScaleMap x = p->canvasMap(QwtPlot::xBottom), y = p->canvasMap(QwtPlot::yLeft);
            const double wide = std::fabs(x.transform(analysis::imageWidth) - x.transform(0));
            const double high = std::fabs(y.transform(analysis::imageHeight) - y.transform(0));
            // Each image pixel as wide as it is high: 512 wide, 128 high,
            // within a screen pixel of the rounding.
            EXPECT_NEAR(wide / analysis::imageWidth, high / analysis::imageHeight, 1.0 / analysis::imageHeight)
                << name << " in " << size.width() << "x" << size.height() << ": " << wide << " x " << high;
            // And the canvas holds the image: nothing of it is cut off.
            EXPECT_LE(high, p->canvas()->height()) << name;
            EXPECT_LE(wide, p->canvas()->width()) << name;
        }
    }
}

// The offscreen screen at this scale is 400 × 300 logical pixels: the
// window opens within it, and each control scrolls into view.
TEST_F(FlimResultsScreenTest, OnASmallerScreenTheWindowFitsAndScrolls)
{
    const QRect available = view->screen()->availableGeometry();
    ASSERT_LT(available.width(), 800);
    EXPECT_TRUE(available.contains(view->frameGeometry()))
        << view->frameGeometry().width() << " x " << view->frameGeometry().height() << " on " << available.width()
        << " x " << available.height();
    auto *scroll = view->findChild<QScrollArea *>(QStringLiteral("resultsScroll"));
    ASSERT_NE(scroll, nullptr);
    for (QWidget *w : controlsOf(view)) {
        if (!scroll->widget()->isAncestorOf(w))
            continue;
        // Scrolled to its top left corner (the whole widget, not only a
        // number field's cursor as ensureWidgetVisible would).
        const QPoint corner = w->mapTo(scroll->widget(), QPoint(0, 0));
        scroll->horizontalScrollBar()->setValue(corner.x());
        scroll->verticalScrollBar()->setValue(corner.y());
        const QRect shown(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        const QRect viewport = scroll->viewport()->rect();
        // Large plots show as much of themselves as the viewport holds.
        const QRect part = shown.intersected(viewport);
        EXPECT_EQ(part.width(), std::min(shown.width(), viewport.width())) << w->objectName().toStdString();
        EXPECT_EQ(part.height(), std::min(shown.height(), viewport.height())) << w->objectName().toStdString();
    }
}

} // namespace
