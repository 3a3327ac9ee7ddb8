// `gatecam-cli fx3 load` and `fx3 flash`: the FX3 firmware loader of the
// camera link on a USB controller that runs its boot loader (04b4:00f3).
// The image is read and checked whole before the controller is looked for,
// so a broken image never reaches it; a camera that runs its firmware
// already is left alone.
#pragma once

#include "virtualrig.h"

#include <string>

namespace cli {

struct Fx3Options {
    VirtualMode virtualMode = VirtualMode::Off;
    std::string image;
    bool flash = false; // write the SPI flash instead of loading into RAM
};

// Returns the program's exit code (exitcodes.h).
int runFx3(const Fx3Options &options);

} // namespace cli
