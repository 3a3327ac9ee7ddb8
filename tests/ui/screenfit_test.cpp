// The window on screens of any size: a geometry brought within the screen,
// and the form's hand-placed fields wide enough for their text with a wide
// desktop font, nothing on a line covering its neighbour.
#include "mainwindowform.h"
#include "qtestapp.h"
#include "screenfit.h"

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
        EXPECT_EQ(screenfit::fittedGeometry(c.wanted, c.available), c.fitted)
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

} // namespace
