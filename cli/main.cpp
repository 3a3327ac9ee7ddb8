// gatecam-cli: the camera from the command line (commandline.h).
#include "commandline.h"
#include "virtualrig.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // libusb must find the emulated bus from its first call on: a command
    // with --virtual restarts the program with the emulation first.
    cli::preloadForVirtualCamera(argc, argv);
    QCoreApplication app(argc, argv);
    return cli::runCommandLine(argc, argv);
}
