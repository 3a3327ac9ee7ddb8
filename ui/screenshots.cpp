// Writes one PNG of the whole window per tab, with the window attached to the
// virtual camera, so the form can be reviewed on a machine without a desktop;
// given a scan's manifest, the FLIM results window of that scan too.
// Besides each tab alone (tabN-<page>.png), the whole screen with the
// window on it (screen-tabN-<page>.png: whether it fits), and the dialogs
// the window opens: Help, About, the question before a recording that
// would save nothing, and the FLIM calibration's (dialog-flim-calibration.png,
// after the fine step's calibration and the FLIM preset, with the FLIM tab
// as they leave it: tab3-tabFlim-planned.png), and the Preview tab with the
// live lifetime on, a region drawn on its picture (tab0-tabPreview-lifetime.png).
// Usage: gatecam-screenshots <folder> [<scan>_flim.json]
#include "camerafpga.h"
#include "emulatedcamera.h"
#include "samplesource.h"
#include "engine.h"
#include "flimresults.h"
#include "lifetimeview.h"
#include "mainwindow.h"
#include "scene.h"
#include "virtualsamplemenu.h"

#include <QAction>
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QPixmap>
#include <QTabWidget>

#include <functional>
#include <iostream>
#include <memory>

namespace {

// Waits for the events of `ms` milliseconds.
void settle(int ms)
{
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// The dialog that `open` shows (modally), saved as `name`, then closed.
bool grabDialog(const QString &name, const std::function<void()> &open)
{
    bool saved = false;
    QTimer::singleShot(700, [&] {
        if (QWidget *dialog = QApplication::activeModalWidget()) {
            saved = dialog->grab().save(name);
            if (saved)
                std::cout << name.toStdString() << std::endl;
            dialog->close();
        }
    });
    open();
    return saved;
}

} // namespace

int main(int argc, char *argv[])
{
    virtualcamera::ensureUmockdevPreload(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2 && args.size() != 3) {
        std::cerr << "Usage: gatecam-screenshots <folder> [<scan>_flim.json]" << std::endl;
        return 2;
    }
    const QDir folder(args.at(1));
    if (!QDir().mkpath(folder.absolutePath())) {
        std::cerr << "Cannot create " << folder.absolutePath().toStdString() << std::endl;
        return 1;
    }

    virtualcamera::CameraFpga fpga;
    virtualcamera::EmulatedCamera camera;
    // It looks at a fluorescent sample with cells of known lifetimes; the
    // Virtual camera menu switches it, as in gatecam-virtual.
    virtualcamera::SampleStage stage;
    fpga.setPixelSource(stage.pixelSource());
    // The clock as gatecam-virtual has it: Calibrate has something to find.
    fpga.setRealisticClock(true);
    camera.device().setFpga(&fpga);
    camera.device().setWireLogDetail(virtualcamera::WireLogDetail::Counts);

    int result = 0;
    {
        MainWindow window;
        window.setWindowTitle(window.windowTitle() + QStringLiteral(" \u2014 virtual camera"));
        new VirtualSampleMenu(&window, virtualcamera::Scene::referenceDyeLifetimeNs, [&stage](VirtualSampleMenu::Sample s) {
            stage.select(s == VirtualSampleMenu::Sample::Cells          ? virtualcamera::VirtualSample::Cells
                         : s == VirtualSampleMenu::Sample::ReferenceDye ? virtualcamera::VirtualSample::ReferenceDye
                                                                        : virtualcamera::VirtualSample::ShutterClosed);
        });
        window.show();
        auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        // The camera is opened on the engine's thread; the preview can start
        // once it has answered.
        if (auto *engine = window.findChild<engine::Engine *>(QStringLiteral("engine"))) {
            QElapsedTimer connecting;
            connecting.start();
            while (!engine->idle() && connecting.elapsed() < 10000)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
            QApplication::processEvents();
        }
        // Start the live preview so the Preview tab shows the sample.
        if (auto *preview = window.findChild<QPushButton *>(QStringLiteral("previewButton"));
            preview && preview->isEnabled() && !preview->isChecked())
            preview->click();
        for (int i = 0; tabs && i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            // Long enough for a preview frame or a status poll (200 ms apart).
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 700)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
            const QString name = folder.filePath(
                QStringLiteral("tab%1-%2.png").arg(i).arg(tabs->widget(i)->objectName()));
            if (window.grab().save(name)) {
                std::cout << name.toStdString() << std::endl;
            } else {
                std::cerr << "Could not write " << name.toStdString() << std::endl;
                result = 1;
            }
            // The whole screen, where the platform can show it.
            const QString screenName = folder.filePath(
                QStringLiteral("screen-tab%1-%2.png").arg(i).arg(tabs->widget(i)->objectName()));
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            if (!screen.isNull() && screen.save(screenName))
                std::cout << screenName.toStdString() << std::endl;
        }
        if (auto *about = window.findChild<QAction *>(QStringLiteral("actionAbout")))
            grabDialog(folder.filePath(QStringLiteral("dialog-about.png")), [about] { about->trigger(); });
        if (auto *record = window.findChild<QPushButton *>(QStringLiteral("recordButton")); record && tabs) {
            tabs->setCurrentIndex(2);
            settle(300);
            grabDialog(folder.filePath(QStringLiteral("dialog-nothing-saved.png")), [record] { record->click(); });
        }
        // The FLIM tab once the fine step is measured and the FLIM preset
        // set, and the calibration's dialog from there.
        auto *engine = window.findChild<engine::Engine *>(QStringLiteral("engine"));
        auto *fineStep = window.findChild<QPushButton *>(QStringLiteral("calibrateFineStep"));
        auto *fix = window.findChild<QPushButton *>(QStringLiteral("flimPlanFix"));
        auto *calibrate = window.findChild<QPushButton *>(QStringLiteral("calibrateFlim"));
        if (tabs && engine && fineStep && fix && calibrate) {
            tabs->setCurrentIndex(3);
            fineStep->click();
            QElapsedTimer measuring;
            measuring.start();
            settle(300);
            while (!engine->idle() && measuring.elapsed() < 30000)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
            if (fix->isVisible())
                fix->click();
            settle(700);
            const QString name = folder.filePath(QStringLiteral("tab3-tabFlim-planned.png"));
            if (window.grab().save(name))
                std::cout << name.toStdString() << std::endl;
            grabDialog(folder.filePath(QStringLiteral("dialog-flim-calibration.png")), [calibrate] { calibrate->click(); });
        }
        // Leave the polling tabs before the window goes.
        if (tabs)
            tabs->setCurrentIndex(0);

        // The live lifetime under the FLIM preset set above, with a region
        // in the second cell, once its average has filled.
        auto *lifetime = window.findChild<QPushButton *>(QStringLiteral("liveLifetimeButton"));
        auto *lifetimeView = window.findChild<LifetimeView *>(QStringLiteral("liveLifetimeView"));
        if (tabs && engine && lifetime && lifetimeView && lifetime->isEnabled()) {
            lifetime->click();
            settle(3000);
            lifetimeView->setRegion(QRect(200, 48, 30, 24));
            settle(300);
            const QString name = folder.filePath(QStringLiteral("tab0-tabPreview-lifetime.png"));
            if (window.grab().save(name))
                std::cout << name.toStdString() << std::endl;
            const QString screenName = folder.filePath(QStringLiteral("screen-tab0-tabPreview-lifetime.png"));
            const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
            if (!screen.isNull() && screen.save(screenName))
                std::cout << screenName.toStdString() << std::endl;
            if (lifetime->isChecked())
                lifetime->click();
            QElapsedTimer ending;
            ending.start();
            while (!engine->idle() && ending.elapsed() < 30000)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
        }

        if (args.size() == 3) {
            QString error;
            FlimResults *results = FlimResults::fromManifest(args.at(2), &window, &error);
            if (!results) {
                std::cerr << "Could not open " << args.at(2).toStdString() << ": " << error.toStdString() << std::endl;
                result = 1;
            } else {
                results->show();
                QElapsedTimer settle;
                settle.start();
                while (settle.elapsed() < 700)
                    QApplication::processEvents(QEventLoop::AllEvents, 50);
                const QString name = folder.filePath(QStringLiteral("flim-results.png"));
                if (results->grab().save(name)) {
                    std::cout << name.toStdString() << std::endl;
                } else {
                    std::cerr << "Could not write " << name.toStdString() << std::endl;
                    result = 1;
                }
                // A region inside the second of the virtual sample's cells
                // (1.5 ns), and its decay and fit.
                results->selectRegion(QRect(186, 37, 58, 46));
                ::settle(300);
                const QString region = folder.filePath(QStringLiteral("flim-results-region.png"));
                if (results->grab().save(region))
                    std::cout << region.toStdString() << std::endl;
            }
        }
    }
    camera.device().setFpga(nullptr);
    return result;
}
