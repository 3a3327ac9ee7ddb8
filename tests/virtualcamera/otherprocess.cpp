// A camera link in a process of its own, on the virtual camera of the process
// that started it (umockdev's preload library and test bed come with the
// environment): sends the start of a run, receives the number of words its
// argument gives and writes them to the standard output. Exit 0 when all
// arrived, 1 when fewer did, 2 when the camera could not be opened.
#include "cameradevice.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const long words = std::strtol(argv[1], nullptr, 10);
    camera::CameraDevice device;
    device.open(0x04B4, 0x00F1);
    if (!device.ok())
        return 2;
    device.writeCommand(3, 6, 2000);
    std::vector<uint32_t> received(static_cast<size_t>(words));
    const int64_t got = device.receive(words, received.data(), 5000);
    if (got > 0)
        std::fwrite(received.data(), 4, static_cast<size_t>(got), stdout);
    return got == words ? 0 : 1;
}
