// Load settings says what it did: a settings file is loaded and named on the
// status bar; a file in which no settings keyword is found (a recording's
// raw file chosen by mistake, an empty file, notes) changes nothing and says so.
#include "windowfixture.h"

#include "filedialog.h"
#include "settingsfile.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMetaObject>

#include <fstream>
#include <string>

namespace {

struct LoadCase {
    const char *name;
    const char *file;
    std::string content;
    bool loads;
};

class LoadSettingsTest : public WindowTest, public testing::WithParamInterface<LoadCase> {
protected:
    // The form's settings as a settings text, without the window's place,
    // which a dialog opening over it may move.
    std::string formText()
    {
        settings::Settings s = window->currentSettings();
        s.window = settings::Settings{}.window;
        return settings::settingsText(s);
    }
};

// The bytes of a raw 8-bit recording: counts, with no word a keyword.
std::string rawFrames()
{
    std::string bytes;
    for (int k = 0; k < 65536 * 3; ++k)
        bytes.push_back(char((k * 37) % 256 | 0x80));
    return bytes;
}

TEST_P(LoadSettingsTest, TheStatusBarSaysWhatWasLoaded)
{
    const LoadCase &c = GetParam();
    const std::string path = dir.path() + "/" + c.file;
    {
        std::ofstream out(path, std::ios::binary);
        out << c.content;
    }
    openWindow();
    const std::string before = formText();
    camera.device().clearWireLog();

    answerNextFileDialog(window.get(), QString::fromStdString(path));
    invoke("on_loadSettingsButton_clicked");

    const QString name = QString::fromStdString(path);
    if (c.loads) {
        EXPECT_EQ(statusText(), QStringLiteral("Settings loaded from %1.").arg(name));
        EXPECT_EQ(widget<QComboBox>("gateMode")->currentIndex(), 0);
        EXPECT_EQ(widget<QLineEdit>("folderDisp")->text(), QStringLiteral("/elsewhere"));
    } else {
        EXPECT_EQ(statusText(), QStringLiteral("%1 holds no gatecam settings; nothing changed.").arg(name));
        EXPECT_EQ(formText(), before);
        EXPECT_TRUE(sentWords().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadSettingsTest,
    testing::Values(LoadCase{"settingsFile", "run 1_settings.txt", "gating 0 0 3 500\nbasepath /elsewhere\n", true},
                    // One keyword among other words is enough.
                    LoadCase{"keywordsAmongNotes", "notes.txt",
                             "sample 3, second run\ngating 0 0 3 500\nbasepath /elsewhere\n", true},
                    LoadCase{"rawRecording", "run 1.bin", rawFrames(), false},
                    LoadCase{"emptyFile", "empty.txt", "", false},
                    LoadCase{"notesWithoutKeywords", "notes.txt", "sample 3, second run: looked fine\n", false}),
    [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

} // namespace
