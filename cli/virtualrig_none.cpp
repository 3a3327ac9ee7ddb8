// A build without the virtual camera (GATECAM_VIRTUAL_CAMERA=OFF): --virtual
// is refused on the command line.
#include "virtualrig.h"

namespace cli {

struct VirtualRig::Impl {};

bool virtualCameraBuilt()
{
    return false;
}

void preloadForVirtualCamera(int, char **) {}

void setVirtualSample(const std::string &) {}

VirtualRig::VirtualRig(VirtualMode) {}

VirtualRig::~VirtualRig() = default;

void VirtualRig::clearLog() {}

std::string VirtualRig::bootLoaderSummary() const
{
    return {};
}

} // namespace cli
