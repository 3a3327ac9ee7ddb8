// The engine's preview frames: one 8-bit frame of the whole sensor, whatever
// the operator's readout settings, and the settings' words on their own.
#include "engineworker.h"

namespace engine {

void Engine::Worker::applySettings(const settings::Settings &s, uint32_t flimShift)
{
    // Without a reference frequency nothing is sent, and the frame
    // figures of the last settings sent stay.
    const std::optional<settings::CameraSettings> c = settings::cameraSettings(s, flimShift);
    if (!c)
        return;
    camera.sendCommands(settings::settingsCommands(*c));
    frameTimeout = c->frameTimeout;
}

void Engine::Worker::previewFrame(const settings::Settings &s)
{
    acquirePreviewFrame(s);
    readStatus(false);
}

void Engine::Worker::acquirePreviewFrame(const settings::Settings &s)
{
    // A link that an earlier transfer left blocked (a stall, the camera off
    // the bus) stays blocked until it is opened again: the next frame does so.
    if (!camera.ok())
        recoverConnection();
    const uint32_t microFrames = acquisition::previewMicroFrames(uint32_t(s.uFrameCount));
    applySettings(s, 0);

    // One 8-bit frame of the full sensor, whatever the operator's readout
    // settings; the next settings sent restore those.
    camera.setSequenceMode(false);
    camera.setSoftFrameRate(false);
    camera.setFrameWords(acquisition::previewFrameWords);
    camera.readoutStrobe(4);
    camera.setupSnapshot(microFrames);
    camera.setBitDepthAndStrobe(8);
    camera.readoutStrobe(6);

    std::vector<uint32_t> buffer(acquisition::previewReceiveBytes / 4);
    if (camera.receiveBytes(acquisition::previewReceiveBytes, buffer.data(), uint32_t(frameTimeout) + 200, false) !=
        acquisition::previewReceiveBytes) {
        camera::log::write(camera::log::Severity::Error, "Read preview error.");
        return;
    }

    const acquisition::CameraFrame frame(buffer.data(), acquisition::previewFrameWords);
    const acquisition::FrameNumberCheck check = acquisition::checkPreviewFrameNumber(expectedPreviewFrame, frame.frameNumber());
    if (check.unexpected)
        camera::log::writeLines(camera::log::Severity::Warning, acquisition::unexpectedFrameLines(frame.frameNumber(), expectedPreviewFrame));
    expectedPreviewFrame = check.nextExpected;

    const QByteArray pixels(reinterpret_cast<const char *>(frame.pixelBytes()), int(acquisition::framePixels));
    emit q.previewFrameReady(pixels, microFrames);
}

} // namespace engine
