#include "emulatedcamera.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // libusb must see the emulated bus from the first call on.
    virtualcamera::ensureUmockdevPreload(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
