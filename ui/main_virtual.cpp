// gatecam on the virtual camera: the emulated USB device and its FPGA live in
// this process, behind the real libusb, and the window is the one of gatecam.
#include "camerafpga.h"
#include "emulatedcamera.h"
#include "samplesource.h"
#include "mainwindow.h"
#include "scene.h"
#include "virtualsamplemenu.h"

#include <QApplication>

#include <memory>

#include <iostream>

int main(int argc, char *argv[])
{
    // libusb must find the emulated bus from its first call on.
    virtualcamera::ensureUmockdevPreload(argc, argv);

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);

    // The FPGA outlives the emulated device that calls it.
    virtualcamera::CameraFpga fpga;
    virtualcamera::EmulatedCamera camera;
    // It looks at a fluorescent sample with cells of known lifetimes, or,
    // as the Virtual camera menu switches it, at a reference dye or at
    // nothing with the shutter closed: all through the same sensor.
    virtualcamera::SampleStage stage;
    fpga.setPixelSource(stage.pixelSource());
    // Its clock manager's fine step depends on the temperature and its phase
    // measurement wraps, as a real camera's do: Calibrate has something to find.
    fpga.setRealisticClock(true);
    camera.device().setFpga(&fpga);
    // Counts only: the demo keeps no copy of what it streams, however long it runs.
    camera.device().setWireLogDetail(virtualcamera::WireLogDetail::Counts);

    std::cout << "gatecam runs on the virtual camera, an emulated camera inside this program." << std::endl;
    int result = 0;
    {
        // The window and its engine go before the FPGA is taken away.
        MainWindow window;
        window.setWindowTitle(window.windowTitle() + QStringLiteral(" \u2014 virtual camera"));
        window.quitOnStopSignals();
        auto *samples = new VirtualSampleMenu(&window, virtualcamera::Scene::referenceDyeLifetimeNs,
                                              [&stage](VirtualSampleMenu::Sample sample) {
                                                  switch (sample) {
                                                  case VirtualSampleMenu::Sample::Cells:
                                                      stage.select(virtualcamera::VirtualSample::Cells);
                                                      break;
                                                  case VirtualSampleMenu::Sample::ReferenceDye:
                                                      stage.select(virtualcamera::VirtualSample::ReferenceDye);
                                                      break;
                                                  case VirtualSampleMenu::Sample::ShutterClosed:
                                                      stage.select(virtualcamera::VirtualSample::ShutterClosed);
                                                      break;
                                                  }
                                              });
        // The calibration with a reference changes the sample itself.
        window.setSampleChanger(samples->sampleChanger());
        window.show();
        result = app.exec();
    }
    camera.device().setFpga(nullptr);
    return result;
}
