// The whole window against the virtual camera, through the real libusb:
// start-up with and without a camera, the polling rules of the tabs, the
// quit paths and "config.txt", and the unlock of the expert controls.
#include "windowfixture.h"

#include "qtestapp.h"
#include "settingsfile.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class Window : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        fpga.setEchoLog(true);
    }

    // Shown, as the program shows it.
    MainWindow &start()
    {
        window = std::make_unique<MainWindow>();
        window->show();
        settle();
        return *window;
    }
    QTimer *previewTimer() const { return widget<QTimer>("previewTimer"); }
    QTimer *statusTimer() const { return widget<QTimer>("statusTimer"); }
    void showTab(int index) const
    {
        widget<QTabWidget>("tabWidget")->setCurrentIndex(index);
        settle();
    }

    // Runs the event loop with `action` as its first event; returns the loop's
    // exit code. Should the action not end the loop, a guard ends it with 99.
    int runEventLoop(const std::function<void()> &action)
    {
        QTimer::singleShot(0, window.get(), action);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(60000);
        return QCoreApplication::exec();
    }

    void activate()
    {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    static QByteArray readConfig()
    {
        QFile file("config.txt");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
    }

};

// ---- start-up --------------------------------------------------------------

TEST_F(Window, OnTheVirtualCameraTheIdsAreShownAndThePreviewCanStart)
{
    fpga.setFirmwareId(0x00C0FFEE);
    camera.device().setFx3FirmwareId(0x1A2B3C4D);
    start();

    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(widget<QPushButton>("previewButton")->isEnabled());
    EXPECT_FALSE(widget<QPushButton>("previewButton")->isChecked());
    // Lower-case hexadecimal without leading zeros.
    EXPECT_EQ(widget<QLineEdit>("fpgaFwTimestamp")->text(), "c0ffee");
    EXPECT_EQ(widget<QLineEdit>("fx3FwTimestamp")->text(), "1a2b3c4d");
    // The status read at start: the reference input measures 80 MHz, and the
    // clock was not programmed then. The window programs it next, and the
    // message that said so goes once the status shows the clock running.
    EXPECT_EQ(widget<QLineEdit>("extFreq")->text(), "80.000");
    EXPECT_EQ(widget<QLineEdit>("capState")->text(), QString::number(fpga.state().capture.state(), 16));
    // The status read after the programming may still be on its way.
    EXPECT_TRUE(QTest::qWaitFor([this] { return widget<QStatusBar>("statusBar")->currentMessage().isEmpty(); }, 10000))
        << widget<QStatusBar>("statusBar")->currentMessage().toStdString();
    EXPECT_EQ(widget<QLineEdit>("tdcAvg")->text(), QString::number(8.0 * virtualcamera::PhaseUnit::base / 2048, 'g', 6));
    EXPECT_EQ(widget<QTabWidget>("tabWidget")->currentIndex(), 0);
    EXPECT_FALSE(previewTimer()->isActive());
    EXPECT_FALSE(statusTimer()->isActive());
}

// The words of start-up, in pieces.
using Words = std::vector<uint32_t>;
const Words identification = {0x0F000001, 0x00000000};
const Words statusAndPhase = {
    0x01000002, 0x10000000, 0x00000000, 0x05000001, 0xE0000000, // status read
    0x06000008, 0x10000002, 0x10000002, 0x10000002, 0x10000002, // phase read
    0x10000002, 0x10000002, 0x10000002, 0x10000002,
};
const Words internal50MHz = {0x01000001, 0x30000103};

Words joined(std::initializer_list<Words> parts)
{
    Words all;
    for (const Words &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(Window, StartUpAsksForTheIdsAndTheStatusInOrder)
{
    start();
    // The camera reported its clock unprogrammed: the window selected the
    // form's reference (50 MHz, the default) as a change of the frequency
    // choice does, and read the status again.
    EXPECT_EQ(camera.device().outWords(), joined({identification, statusAndPhase, internal50MHz, statusAndPhase}));
    EXPECT_TRUE(fpga.state().clock.programmed);
    EXPECT_EQ(fpga.state().clock.internalMHz, 50u);
    bool askedFx3Id = false;
    for (const virtualcamera::WireEvent &event : camera.device().controlLog())
        askedFx3Id |= event.setup.requestType == 0xC0 && event.setup.request == 16 && event.setup.length == 4;
    EXPECT_TRUE(askedFx3Id);
}

TEST_F(Window, ACameraWithItsClockProgrammedGetsNoReferenceAtStart)
{
    start();
    ASSERT_TRUE(fpga.state().clock.programmed);
    // The program starts again on the same camera, its clock still running.
    window.reset();
    camera.device().clearWireLog();
    start();
    EXPECT_EQ(camera.device().outWords(), joined({identification, statusAndPhase}));
    EXPECT_TRUE(fpga.state().clock.programmed);
}

TEST_F(Window, AReferenceFromConfigTxtIsSelectedOnceAtStart)
{
    // config.txt names the reference: reading it selects it, and the
    // unprogrammed clock of the first status reading asks for nothing more.
    QFile config("config.txt");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("clocking 4 0 1 100\n");
    config.close();
    start();
    EXPECT_EQ(camera.device().outWords(), joined({identification, statusAndPhase, internal50MHz, statusAndPhase}));
}

TEST_F(Window, WithoutACameraTheWindowComesUpWithThePreviewLocked)
{
    camera.setPresent(false);
    {
        const LogCapture missing; // the link's report of the missing camera, not looked at here
        start();
    }

    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(widget<QPushButton>("previewButton")->isEnabled());
    EXPECT_TRUE(widget<QLineEdit>("fpgaFwTimestamp")->text().isEmpty());
    EXPECT_TRUE(widget<QLineEdit>("fx3FwTimestamp")->text().isEmpty());
    EXPECT_TRUE(widget<QLineEdit>("extFreq")->text().isEmpty());
    EXPECT_FALSE(previewTimer()->isActive());
    EXPECT_FALSE(statusTimer()->isActive());
    EXPECT_TRUE(camera.device().outWords().empty());
}

// ---- polling by tab ----------------------------------------------------------

TEST_F(Window, StatusIsPolledOnlyOnTheGatingAndFlimTabs)
{
    start();
    const std::pair<int, bool> steps[] = {{1, true}, {3, true}, {2, false}, {3, true}, {4, false},
                                          {1, true}, {0, false}, {3, true}, {1, true}};
    for (const auto &[tab, polling] : steps) {
        const size_t wordsBefore = camera.device().outWords().size();
        showTab(tab);
        EXPECT_EQ(statusTimer()->isActive(), polling) << "tab " << tab;
        EXPECT_FALSE(previewTimer()->isActive()) << "tab " << tab;
        // Arriving on a status tab reads the status at once.
        EXPECT_EQ(camera.device().outWords().size() > wordsBefore, polling) << "tab " << tab;
        if (polling) {
            EXPECT_EQ(statusTimer()->interval(), 200);
        }
    }
}

TEST_F(Window, TheStatusHandlerRearmsItsTimerOnlyOnAStatusTab)
{
    start();
    showTab(3);
    statusTimer()->stop();
    QMetaObject::invokeMethod(window.get(), "updateStatus");
    settle();
    EXPECT_TRUE(statusTimer()->isActive());
    EXPECT_EQ(statusTimer()->interval(), 200);
    showTab(2);
    QMetaObject::invokeMethod(window.get(), "updateStatus");
    settle();
    EXPECT_FALSE(statusTimer()->isActive());
}

TEST_F(Window, ThePreviewRunsOnlyOnThePreviewTabWhileItsButtonIsDown)
{
    start();
    auto *preview = widget<QPushButton>("previewButton");
    ASSERT_TRUE(preview->isEnabled());

    preview->click();
    settle();
    ASSERT_TRUE(preview->isChecked());
    EXPECT_TRUE(previewTimer()->isActive());
    EXPECT_EQ(previewTimer()->interval(), 200);

    showTab(2);
    EXPECT_FALSE(previewTimer()->isActive());
    EXPECT_FALSE(statusTimer()->isActive());
    // Back on the Preview tab the button is still down: the preview resumes.
    showTab(0);
    EXPECT_TRUE(previewTimer()->isActive());

    showTab(1);
    EXPECT_FALSE(previewTimer()->isActive());
    EXPECT_TRUE(statusTimer()->isActive());
    showTab(0);
    EXPECT_TRUE(previewTimer()->isActive());
    EXPECT_FALSE(statusTimer()->isActive());

    preview->click();
    EXPECT_FALSE(preview->isChecked());
    EXPECT_FALSE(previewTimer()->isActive());
    showTab(4);
    showTab(0);
    EXPECT_FALSE(previewTimer()->isActive());
}

TEST_F(Window, ARestoredTabStartsItsPollingDuringStartUp)
{
    // The settings file's "window" line ends with the tab; restoring it runs
    // the tab rules before the window is shown.
    const std::pair<int, bool> cases[] = {{1, true}, {3, true}, {2, false}, {4, false}, {0, false}};
    for (const auto &[tab, polling] : cases) {
        {
            QFile config("config.txt");
            ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write(QStringLiteral("window 0 0 1000 700 %1\n").arg(tab).toLatin1());
        }
        start();
        EXPECT_EQ(widget<QTabWidget>("tabWidget")->currentIndex(), tab);
        EXPECT_EQ(statusTimer()->isActive(), polling) << "tab " << tab;
        EXPECT_FALSE(previewTimer()->isActive()) << "tab " << tab;
        window.reset();
    }
}

TEST_F(Window, TheTabLeftAtQuitIsTheTabOfTheNextStart)
{
    start();
    showTab(3);
    auto *quit = window->findChild<QAction *>("actionQuit");
    ASSERT_NE(quit, nullptr);
    ASSERT_EQ(runEventLoop([quit] { quit->trigger(); }), 0);
    window.reset();

    start();
    EXPECT_EQ(widget<QTabWidget>("tabWidget")->currentIndex(), 3);
    EXPECT_TRUE(statusTimer()->isActive());
}

// ---- quitting ----------------------------------------------------------------

TEST_F(Window, EscapeWritesTheSettingsFileAndQuits)
{
    start();
    activate();
    EXPECT_FALSE(QFile::exists("config.txt"));
    const int code = runEventLoop([this] { QTest::keyClick(window.get(), Qt::Key_Escape); });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(QFile::exists("config.txt"));
}

TEST_F(Window, EscapeQuitsFromAnyControlOfTheWindow)
{
    start();
    showTab(2);
    activate();
    auto *folder = widget<QLineEdit>("folderDisp");
    folder->setFocus();
    const int code = runEventLoop([folder] { QTest::keyClick(folder, Qt::Key_Escape); });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(QFile::exists("config.txt"));
}

TEST_F(Window, FileQuitWritesTheSettingsFileAndQuits)
{
    start();
    {
        QFile stale("config.txt");
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("stale text that quitting must replace\n");
    }
    auto *quit = window->findChild<QAction *>("actionQuit");
    ASSERT_NE(quit, nullptr);
    const int code = runEventLoop([quit] { quit->trigger(); });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(QFile::exists("config.txt"));
    EXPECT_FALSE(readConfig().contains("stale text"));
}

// Closing the window by its title bar's button is quitting: the same file
// written as by File, Quit, whether or not one was there.
TEST_F(Window, ClosingTheWindowSavesTheSettingsAsQuitDoes)
{
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier config.txt" : "no config.txt yet");
        start();
        if (earlier) {
            QFile file("config.txt");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("what the last session left\n");
        } else {
            QFile::remove("config.txt");
        }
        widget<QSpinBox>("frameCount")->setValue(37);
        const int code = runEventLoop([this] { window->close(); });
        EXPECT_EQ(code, 0);
        const QByteArray config = readConfig();
        EXPECT_FALSE(config.contains("what the last session left")) << config.toStdString();
        // What File, Quit writes for the same form.
        EXPECT_EQ(config.toStdString(), settings::settingsText(window->currentSettings()));
        window.reset();
    }
}

// Escape quits only when nothing in the window takes it first: an open
// drop-down closes on it and the program goes on.
TEST_F(Window, EscapeInAnOpenDropDownClosesOnlyTheDropDown)
{
    start();
    activate();
    auto *colours = window->findChild<QComboBox *>("colourMap");
    ASSERT_NE(colours, nullptr);
    ASSERT_TRUE(colours->isVisible());
    colours->setFocus();
    bool quitWithEscape = true, popupClosed = false;
    const int code = runEventLoop([&] {
        colours->showPopup();
        QTimer::singleShot(100, [&] {
            QWidget *popup = QApplication::activePopupWidget();
            if (!popup) {
                QCoreApplication::exit(98);
                return;
            }
            QTest::keyClick(popup, Qt::Key_Escape);
            QTimer::singleShot(200, [&] {
                popupClosed = !QApplication::activePopupWidget();
                quitWithEscape = false;
                QCoreApplication::exit(5); // the loop ends here, not by a quit
            });
        });
    });
    EXPECT_EQ(code, 5) << "98: the drop-down did not open; 0: Escape quit the program";
    EXPECT_FALSE(quitWithEscape);
    EXPECT_TRUE(popupClosed);
    EXPECT_FALSE(QFile::exists("config.txt"));
    // The next Escape, with nothing open, quits.
    EXPECT_EQ(runEventLoop([this] { QTest::keyClick(window.get(), Qt::Key_Escape); }), 0);
    EXPECT_TRUE(QFile::exists("config.txt"));
}

// A menu that is open keeps Escape.
TEST_F(Window, EscapeInAnOpenMenuClosesOnlyTheMenu)
{
    start();
    activate();
    auto *menu = window->findChild<QMenu *>("menuFile");
    ASSERT_NE(menu, nullptr);
    bool menuClosed = false;
    const int code = runEventLoop([&] {
        menu->popup(window->mapToGlobal(QPoint(10, 10)));
        QTimer::singleShot(100, [&] {
            QWidget *popup = QApplication::activePopupWidget();
            if (!popup) {
                QCoreApplication::exit(98);
                return;
            }
            QTest::keyClick(popup, Qt::Key_Escape);
            QTimer::singleShot(200, [&] {
                menuClosed = !menu->isVisible();
                QCoreApplication::exit(5);
            });
        });
    });
    EXPECT_EQ(code, 5) << "98: the menu did not open; 0: Escape quit the program";
    EXPECT_TRUE(menuClosed);
    EXPECT_FALSE(QFile::exists("config.txt"));
}

TEST_F(Window, AnUnwritableSettingsFileDoesNotKeepTheProgramFromQuitting)
{
    start();
    // A folder where the file should be: it cannot be opened for writing.
    ASSERT_TRUE(QDir().mkdir("config.txt"));
    auto *quit = window->findChild<QAction *>("actionQuit");
    ASSERT_NE(quit, nullptr);
    const int code = runEventLoop([quit] { quit->trigger(); });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(QFileInfo("config.txt").isDir());
}

TEST_F(Window, AWriteThatFailsHalfWayKeepsTheLastGoodSettings)
{
    start();
    {
        QFile earlier("config.txt");
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("what the last session left\n");
    }
    // The disk fills after 64 bytes, well inside the new settings text.
    struct rlimit previous {};
    getrlimit(RLIMIT_FSIZE, &previous);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto *quit = window->findChild<QAction *>("actionQuit");
    ASSERT_NE(quit, nullptr);
    const int code = runEventLoop([quit] { quit->trigger(); });
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(readConfig(), QByteArray("what the last session left\n"));
    EXPECT_EQ(QDir().entryList(QDir::Files), QStringList{"config.txt"}) << "no half-written file left beside it";
}

// ---- the expert controls -----------------------------------------------------

TEST_F(Window, TheWarrantyIsVoidedOnlyOnTheSecondCheck)
{
    start();
    auto *box = widget<QCheckBox>("voidWarranty");
    const char *expert[] = {"readoutLatency", "readoutPattern", "capFalling", "capCal", "capReset", "capInc", "capDec"};
    auto expertEnabled = [&](bool enabled) {
        for (const char *name : expert)
            EXPECT_EQ(widget<QWidget>(name)->isEnabled(), enabled) << name;
    };

    EXPECT_EQ(box->text(), "Void warranty");
    expertEnabled(false);

    box->click();
    EXPECT_EQ(box->text(), "Really?");
    EXPECT_FALSE(box->isChecked());
    expertEnabled(false);

    box->click();
    EXPECT_EQ(box->text(), "Warranty void");
    EXPECT_TRUE(box->isChecked());
    expertEnabled(true);

    // Voided is final for the run: unchecking puts the check back.
    box->click();
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(box->text(), "Warranty void");
    expertEnabled(true);
    EXPECT_FALSE(widget<QSpinBox>("holdoff")->isEnabled());
}

} // namespace
