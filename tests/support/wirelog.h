// What the virtual camera's wire log says a host exchange did: the bytes the
// camera streamed on its IN endpoint, and the (target, word) commands it was
// sent, for the tests of the engine and of the window alike.
#pragma once

#include "virtualdevice.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wirelog {

inline std::string streamed(virtualcamera::VirtualDevice &device)
{
    std::string bytes;
    for (const virtualcamera::WireEvent &event : device.wireLog())
        if (event.kind == virtualcamera::WireEvent::Kind::BulkIn)
            bytes.append(event.data.begin(), event.data.end());
    return bytes;
}

// Packets: a header with the target in bits 31-24 and the word count in bits
// 23-0, then that many words.
inline std::vector<std::pair<uint8_t, uint32_t>> commands(virtualcamera::VirtualDevice &device)
{
    std::vector<std::pair<uint8_t, uint32_t>> sent;
    const std::vector<uint32_t> words = device.outWords();
    for (size_t i = 0; i < words.size();) {
        const uint8_t target = uint8_t(words[i] >> 24);
        const size_t count = words[i] & 0xFFFFFF;
        for (size_t j = 1; j <= count && i + j < words.size(); ++j)
            sent.emplace_back(target, words[i + j]);
        i += 1 + count;
    }
    return sent;
}

} // namespace wirelog
