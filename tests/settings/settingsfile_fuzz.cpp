// libFuzzer entry point for the settings text reader: any bytes, read as a
// settings file, must neither crash nor read out of bounds.
#include "settingsfile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto groups = settings::parseSettingsText(std::string_view(reinterpret_cast<const char *>(data), size));
    for (size_t i = 0; i + 1 < groups.size(); ++i)
        if (!groups[i].complete())
            __builtin_trap();
    return 0;
}
