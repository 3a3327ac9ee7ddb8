// The window on screens of any size: a geometry brought within the screen,
// and the form's hand-placed fields wide enough for their text with a wide
// desktop font, nothing on a line covering its neighbour.
#include "mainwindowform.h"
#include "previewtools.h"
#include "qtestapp.h"
#include "screenfit.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QStyle>

#include <gtest/gtest.h>

namespace {

TEST(FittedGeometry, TheWindowShrinksToTheScreenAndMovesOntoIt)
{
    struct Case {
        QRect wanted, available, fitted;
    };
    const QRect screen(0, 0, 800, 500);
    const Case cases[] = {
        {{100, 50, 600, 400}, screen, {100, 50, 600, 400}},   // fits: unchanged
        {{0, 0, 1000, 700}, screen, {0, 0, 800, 500}},        // too large: the whole screen
        {{40, 30, 1000, 400}, screen, {0, 30, 800, 400}},     // too wide only
        {{500, 300, 600, 400}, screen, {200, 100, 600, 400}}, // sticks out: moved back
        {{-300, -50, 600, 400}, screen, {0, 0, 600, 400}},    // off the top left
        // A panel at the top and a second screen to the right.
        {{100, 0, 600, 400}, {0, 27, 800, 473}, {100, 27, 600, 400}},
        {{1700, 100, 2000, 1400}, {1600, 0, 1280, 1024}, {1600, 0, 1280, 1024}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ui::screenfit::fittedGeometry(c.wanted, c.available), c.fitted)
            << c.wanted.x() << "," << c.wanted.y() << " " << c.wanted.width() << "x" << c.wanted.height();
}

class WideFont : public testing::Test {
protected:
    void SetUp() override
    {
        // DejaVu Sans at 13 pixels, wider than the fonts the places were drawn for.
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        host.setFont(font);
        form.setupUi(&host);
    }

    std::vector<QWidget *> placedContainers() const
    {
        return {form.groupBox, form.groupBox_2, form.frame, form.groupBox_4, form.groupBox_5,
                form.frame_2, form.groupBox_6, form.tabFlim};
    }

    TestApp app;
    QMainWindow host;
    MainWindowForm form;
};

TEST_F(WideFont, CombosAndNumberFieldsHoldTheirText)
{
    EXPECT_GE(form.intFreq->width(), form.intFreq->sizeHint().width());
    const int nineDigits = form.sizeDisp->fontMetrics().horizontalAdvance(QStringLiteral("0.0625038"));
    int fields = 0;
    for (QWidget *container : placedContainers())
        for (QLineEdit *edit : container->findChildren<QLineEdit *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!edit->isReadOnly())
                continue;
            ++fields;
            // Inside its frame a line edit keeps two pixels each side of its text.
            const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
            EXPECT_GE(edit->width() - 2 * frame - 4, nineDigits) << edit->objectName().toStdString();
        }
    EXPECT_GE(fields, 10);
}

TEST_F(WideFont, NothingOnALineCoversItsNeighbourAndAllStaysInside)
{
    for (QWidget *container : placedContainers()) {
        std::vector<QWidget *> children;
        for (QWidget *child : container->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            children.push_back(child);
        for (size_t i = 0; i < children.size(); ++i) {
            const QRect a = children[i]->geometry();
            EXPECT_LE(a.right(), container->width()) << children[i]->objectName().toStdString();
            for (size_t j = i + 1; j < children.size(); ++j) {
                const QRect b = children[j]->geometry();
                const bool sameLine = a.center().y() >= b.top() && a.center().y() <= b.bottom();
                EXPECT_FALSE(sameLine && a.intersects(b))
                    << children[i]->objectName().toStdString() << " and " << children[j]->objectName().toStdString();
            }
        }
    }
}

// The screens the window must fit, in the window's own pixels: a 1280 x 1024
// and a 1600 x 1000 screen at scale 1 and at scale 2 (half as many pixels
// each way for the window).
struct ScreenCase {
    const char *name;
    QSize screen;
    int scale;
};

class ScreenFit : public testing::TestWithParam<ScreenCase> {
protected:
    TestApp app;
};

bool isControl(const QWidget *w)
{
    return qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QAbstractSpinBox *>(w) ||
           qobject_cast<const QComboBox *>(w) || qobject_cast<const QLineEdit *>(w) ||
           qobject_cast<const QSlider *>(w) || qobject_cast<const QPlainTextEdit *>(w);
}

// Every control of every tab lies inside the screen, whole, once its tab is
// shown and the tabs are scrolled to it; the menu bar, the status bar and
// its Stop button lie inside the screen as they are.
TEST_P(ScreenFit, EveryControlLiesInsideTheScreen)
{
    const ScreenCase c = GetParam();
    const QRect available(QPoint(0, 0), c.screen / c.scale);
    QTemporaryDir dir;
    QMainWindow window;
    MainWindowForm form;
    form.setupUi(&window);
    auto *tools = new PreviewTools(form.tabPreview);
    tools->attach(&form, dir.filePath(QStringLiteral("view.ini")));
    ui::screenfit::fitToScreen(&window, form.tabWidget);
    // Shown first: on its first show the window fits itself to the test's
    // own screen, and then to the screen of this case.
    window.show();
    QCoreApplication::processEvents();
    window.move(40, 30);
    ui::screenfit::fitWindow(&window, available);
    QCoreApplication::processEvents();

    const QRect frame = window.geometry();
    EXPECT_TRUE(available.contains(frame)) << frame.width() << "x" << frame.height();
    auto onScreen = [&](const QWidget *w) {
        return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
    };
    for (const QWidget *w : {static_cast<QWidget *>(form.menuBar), static_cast<QWidget *>(form.statusBar),
                             static_cast<QWidget *>(form.stopButton)})
        EXPECT_TRUE(available.contains(onScreen(w))) << w->objectName().toStdString();

    auto *scroll = window.findChild<QScrollArea *>(QStringLiteral("tabScroll"));
    ASSERT_NE(scroll, nullptr);
    int controls = 0;
    for (int i = 0; i < form.tabWidget->count(); ++i) {
        form.tabWidget->setCurrentIndex(i);
        QCoreApplication::processEvents();
        QWidget *page = form.tabWidget->widget(i);
        for (QWidget *w : page->findChildren<QWidget *>()) {
            if (!isControl(w) || !w->isVisibleTo(page) || qobject_cast<QAbstractSpinBox *>(w->parentWidget()) ||
                w->objectName().startsWith(QLatin1String("qt_")))
                continue;
            ++controls;
            // The whole control (ensureWidgetVisible would bring only a line
            // edit's cursor into view).
            const QRect inTabs(w->mapTo(form.tabWidget, QPoint(0, 0)), w->size());
            scroll->ensureVisible(inTabs.center().x(), inTabs.center().y(), w->width() / 2 + 1, w->height() / 2 + 1);
            QCoreApplication::processEvents();
            const QRect place = onScreen(w);
            const QRect view = onScreen(scroll->viewport());
            EXPECT_TRUE(view.contains(place) && available.contains(place))
                << page->objectName().toStdString() << ": " << w->objectName().toStdString() << " at "
                << place.x() << "," << place.y() << " " << place.width() << "x" << place.height()
                << ", the view " << view.x() << "," << view.y() << " " << view.width() << "x" << view.height()
                << "; the page " << page->width() << "x" << page->height() << ", the tabs "
                << form.tabWidget->width() << "x" << form.tabWidget->height();
        }
    }
    EXPECT_GT(controls, 100);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenFit,
                         testing::Values(ScreenCase{"Large1", {1280, 1024}, 1}, ScreenCase{"Wide1", {1600, 1000}, 1},
                                         ScreenCase{"Large2", {1280, 1024}, 2}, ScreenCase{"Wide2", {1600, 1000}, 2}),
                         [](const testing::TestParamInfo<ScreenCase> &info) { return std::string(info.param.name); });

} // namespace
