// Standard base64 (RFC 4648, '=' padding), written here apart from the
// program's own encoder: the tests and the fuzzer make damaged calibration
// maps with it, and check the reader against an encoder it did not write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline std::string base64(const std::vector<uint8_t> &bytes)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < bytes.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

} // namespace testsupport
