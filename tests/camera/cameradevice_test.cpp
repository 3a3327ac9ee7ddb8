/*
 * Opens a CameraDevice on the emulated camera, checks that one command returns 2 and reads back
 * two queued words in order; the camera, declared first, outlives the device.
 */
#include "cameradevice.h"
#include "emulatedcamera.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Smoke, OpenAndExchange)
{
    vcam::EmulatedCamera camera;
    CameraDevice device;
    device.open(0x04B4, 0x00F1);
    ASSERT_TRUE(device.ok()) << device.statusCode();
    EXPECT_EQ(device.inPacketSizeValue(), 1024);
    EXPECT_EQ(device.writeCommand(3, 5, 2000), 2);
    camera.device().queueInWords({0x11223344, 0x55667788});
    uint32_t words[2] = {};
    EXPECT_EQ(device.receive(2, words, 2000), 2);
    EXPECT_EQ(words[0], 0x11223344u);
    EXPECT_EQ(words[1], 0x55667788u);
}
