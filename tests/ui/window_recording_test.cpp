// Recordings started from the window, on the virtual camera: the Readout
// tab's values reach the recording (its depth, frame count and files), what
// the recording reports shows on the status bar, and the folder chooser
// fills the folder. What goes on the wire and into the files in every case
// is the engine's, tested without a window in tests/engine; folders and
// files that fail, through the window, in window_badinput_test.
#include "questionbox.h"
#include "recordingwindow.h"
#include "streamfiles.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <set>
#include <string>

namespace {

using streamfiles::expectedHeaders;
using streamfiles::expectedSequence;

bool hasText(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct FormCase {
    const char *name;
    int bitsIndex;
    bool softRate;
    int frames;
    int frameDelay;
    bool sequence, strip, pad, headers, settingsCopy;
};

void PrintTo(const FormCase &c, std::ostream *out) { *out << c.name; }

class RecordingFormTest : public RecordingWindowTest, public testing::WithParamInterface<FormCase> {};

TEST_P(RecordingFormTest, ReadoutTabReachesTheRecording)
{
    const FormCase c = GetParam();
    const uint32_t bits = 1u << c.bitsIndex;
    varyingPixels();
    openWindow();
    setRecording(c.bitsIndex, c.softRate, c.frames);
    widget<QSpinBox>("frameDelay")->setValue(c.frameDelay);
    setFiles(c.sequence, c.strip, c.pad, c.headers, c.settingsCopy);
    const Clicked r = record();

    ASSERT_FALSE(r.lines.empty());
    const std::string base = r.lines[0];
    ASSERT_EQ(base.substr(0, folder.size() + 1), folder + "/") << r.out;
    const std::string name = base.substr(folder.size() + 1);
    // The engine's line on standard output keeps its words; the window's
    // own text counts in words that agree.
    const std::string line = std::to_string(c.frames) + " frames received.";
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), line), r.lines.end()) << r.out;
    const std::string count = std::to_string(c.frames) + (c.frames == 1 ? " frame" : " frames") + " received.";
    // The window's own text says where the files went: the folder and the
    // base name, with the files' endings.
    std::string suffixes;
    for (const auto &[ticked, suffix] : {std::pair<bool, const char *>{c.settingsCopy, "_settings.txt"},
                                         {c.sequence, "_sequence.bin"},
                                         {c.headers, "_headers.csv"}})
        if (ticked)
            suffixes += std::string(suffixes.empty() ? "" : ", ") + suffix;
    const std::string said = statusText().toStdString();
    EXPECT_EQ(said.substr(0, count.size()), count) << said;
    EXPECT_TRUE(hasText(said, "Saved in " + folder + " as " + name + " (")) << said;
    for (const char *suffix : {"_settings.txt", "_sequence.bin", "_headers.csv"})
        EXPECT_EQ(hasText(said, suffix), hasText(suffixes, suffix)) << said;
    // The Log tab has it too.
    EXPECT_TRUE(widget<QPlainTextEdit>("log")->toPlainText().contains(QString::fromStdString(said)));

    // The camera streamed the frames the form asked for, at its depth.
    const virtualcamera::StreamRun run = fpga.state().runs.back();
    EXPECT_EQ(run.frames, uint32_t(c.frames));
    EXPECT_EQ(run.bitDepth, bits);
    EXPECT_EQ(run.headerWords, c.softRate ? 2u : 1u);

    // The files the check boxes ask for, and no others.
    std::set<std::string> expected;
    if (c.sequence)
        expected.insert(name + "_sequence.bin");
    if (c.headers)
        expected.insert(name + "_headers.csv");
    if (c.settingsCopy)
        expected.insert(name + "_settings.txt");
    EXPECT_EQ(filesIn(folder), expected);
    if (c.sequence) {
        EXPECT_TRUE(fileBytes(base + "_sequence.bin") ==
                    expectedSequence(r.streamed, bits, c.softRate, c.strip, c.pad));
    }
    if (c.headers) {
        // The camera's frame numbers, with the frame delay as its wait cycles.
        std::string table;
        for (int i = 0; i < c.frames; ++i)
            table += std::to_string(run.firstFrame + uint32_t(i)) +
                     (c.softRate ? "," + std::to_string(c.frameDelay) : std::string()) + "\n";
        EXPECT_EQ(fileBytes(base + "_headers.csv"), table);
        EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(r.streamed, bits, c.softRate));
    }
    if (c.settingsCopy) {
        const std::string copy = fileBytes(base + "_settings.txt");
        EXPECT_TRUE(hasText(copy, "\nimaging " + std::to_string(c.bitsIndex) + " 255 " + std::to_string(c.frames) +
                                      " 0 " + std::to_string(c.frameDelay) + " 0 \n"))
            << copy;
        EXPECT_TRUE(hasText(copy, std::string("\nreadout ") + (c.softRate ? "1 " : "0 ") + "0 " +
                                      (c.sequence ? "1 " : "0 ") + (c.strip ? "1 " : "0 ") + (c.pad ? "1 " : "0 ") +
                                      (c.headers ? "1 " : "0 ") + "1 flim "))
            << copy;
        EXPECT_TRUE(hasText(copy, "\nbasepath " + folder + "\n")) << copy;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RecordingFormTest,
    testing::Values(
        // The smallest depth with its wait cycles, stripped and padded.
        FormCase{"Bits1SoftRateStrippedPadded", 0, true, 2, 4321, true, true, true, true, true},
        // The largest depth, headers kept, no header table.
        FormCase{"Bits16HeadersKept", 4, false, 3, 0, true, false, false, false, true},
        // Strip and pad without the sequence file change nothing.
        FormCase{"HeaderTableAlone", 1, false, 1, 0, false, true, true, true, false}),
    [](const testing::TestParamInfo<FormCase> &info) { return std::string(info.param.name); });

// A recording that would save nothing asks first, and offers to tick Write
// image sequence; with a Write box ticked nothing is asked.
TEST_F(RecordingWindowTest, ARecordingThatWouldSaveNothingAsksFirst)
{
    struct Case {
        const char *name;
        bool anyFile;       // a Write box ticked before
        const char *answer; // the button pressed; none: no question expected
        bool recorded;
        bool sequenceTicked; // after
        const char *status;  // how the status bar's text starts
    } cases[] = {
        {"tick", false, "tickWriteSequence", true, true, "2 frames received. Saved in "},
        {"without saving", false, "recordWithoutSaving", true, false,
         "2 frames received. Nothing saved: no Write box is ticked."},
        {"cancel", false, "cancelRecording", false, false, "Nothing recorded."},
        {"settings copy ticked", true, nullptr, true, false, "2 frames received. Saved in "},
    };
    openWindow();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setRecording(3, false, 2);
        setFiles(false, false, false, false, c.anyFile);
        const size_t runsBefore = fpga.state().runs.size();
        bool asked = false;
        QString question;
        QString statusWhenAsked = QStringLiteral("<not asked>");
        answerNextQuestion(window.get(), QStringLiteral("nothingSavedQuestion"),
                           QString::fromLatin1(c.answer ? c.answer : "cancelRecording"), &asked, &question);
        // The message of the last action is gone once the new one starts.
        QTimer::singleShot(5, [&] { statusWhenAsked = statusText(); });
        widget<QStatusBar>("statusBar")->showMessage(QStringLiteral("the last action's message"));
        record();
        EXPECT_EQ(asked, c.answer != nullptr);
        if (asked) {
            EXPECT_TRUE(question.contains(QLatin1String("Write image sequence"))) << question.toStdString();
            EXPECT_EQ(statusWhenAsked, QString());
        }
        EXPECT_EQ(fpga.state().runs.size(), runsBefore + (c.recorded ? 1 : 0));
        EXPECT_EQ(widget<QCheckBox>("writeSequence")->isChecked(), c.sequenceTicked);
        EXPECT_TRUE(statusText().startsWith(QLatin1String(c.status))) << statusText().toStdString();
        EXPECT_FALSE(statusText().contains(QLatin1String("the last action's message")));
    }
    // The default settings file is unchanged by all this: nothing is ticked
    // in the program's defaults.
    EXPECT_FALSE(settings::Settings{}.writeSequence);
}

// A message belongs to the action that made it: the next action's start
// takes it off the status bar.
TEST_F(RecordingWindowTest, TheNextActionTakesTheLastMessageAway)
{
    openWindow();
    setRecording(3, false, 1);
    answerNextQuestion(window.get(), QStringLiteral("nothingSavedQuestion"), QStringLiteral("recordWithoutSaving"));
    record();
    ASSERT_TRUE(statusText().startsWith(QLatin1String("1 frame received. Nothing saved"))) << statusText().toStdString();
    // Starting the preview: the recording's text goes at once.
    auto *preview = widget<QPushButton>("previewButton");
    preview->click();
    EXPECT_EQ(statusText(), QString());
    EXPECT_EQ(widget<QLabel>("statusMessage")->text(), QString());
    preview->click();
    settle();
}

TEST_F(RecordingWindowTest, FolderChooserReplacesTheFolderAndACancelKeepsIt)
{
    openWindow();
    const std::string other = dir.path() + "/other";
    std::filesystem::create_directory(other);
    auto *folderDisp = widget<QLineEdit>("folderDisp");
    folderDisp->setText(QString::fromStdString(folder));

    QString title, startedIn;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        startedIn = dialog->directory().absolutePath();
        dialog->setDirectory(QString::fromStdString(other));
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    widget<QPushButton>("folderButton")->click();
    EXPECT_EQ(title, "Choose save folder");
    EXPECT_EQ(startedIn.toStdString(), folder);
    EXPECT_EQ(folderDisp->text().toStdString(), other);

    QTimer::singleShot(0, [] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    widget<QPushButton>("folderButton")->click();
    EXPECT_EQ(folderDisp->text().toStdString(), other);
}

} // namespace

namespace {

// Clicks `button` of the next "Create folder" question that opens (a box
// without an objectName, found by its title); sets `asked`.
void answerCreateFolder(QObject *owner, QMessageBox::StandardButton button, bool *asked)
{
    auto *poll = new QTimer(owner);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, button, asked] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(top);
            if (!box || !box->isVisible() || box->windowTitle() != QStringLiteral("Create folder"))
                continue;
            poll->stop();
            poll->deleteLater();
            *asked = true;
            box->button(button)->click();
            return;
        }
    });
    poll->start();
}

// The OME-TIFF is a file as the others are: a recording that writes it
// alone into a folder that is not there asks to make the folder, and
// records there once it may.
TEST_F(RecordingWindowTest, AnOmeTiffOnlyRecordingIntoAMissingFolderOffersToMakeIt)
{
    openWindow();
    setRecording(3, false, 2);
    setFiles(false, false, false, false, false);
    widget<QCheckBox>("writeOmeTiff")->setChecked(true);
    const std::string missing = folder + "/new";
    widget<QLineEdit>("folderDisp")->setText(QString::fromStdString(missing));

    bool asked = false;
    answerCreateFolder(window.get(), QMessageBox::No, &asked);
    record();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(statusText().contains(QStringLiteral("does not exist. Nothing recorded."))) << statusText().toStdString();

    asked = false;
    answerCreateFolder(window.get(), QMessageBox::Yes, &asked);
    record();
    EXPECT_TRUE(asked);
    const std::set<std::string> files = filesIn(missing);
    ASSERT_EQ(files.size(), 1u) << statusText().toStdString();
    const std::string name = *files.begin();
    EXPECT_EQ(name.substr(name.size() - 8), ".ome.tif") << name;
}

} // namespace
