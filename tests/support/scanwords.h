// What a FLIM scan sent the camera and left on disk, for the scan tests of
// the engine and of the window alike: the clock unit's fine moves and
// reference selections among the (target, word) commands sent, the gate word
// of a rotated pattern, and the recordings in a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace scanwords {

using Commands = std::vector<std::pair<uint8_t, uint32_t>>;

// Fine moves sent to the clock unit (target 1, opcode 4), up positive; a
// move by 0 is 0.
inline std::vector<int> fineMoves(const Commands &commands)
{
    std::vector<int> moves;
    for (const auto &[target, word] : commands)
        if (target == 1 && (word >> 28) == 0x4) {
            const int steps = int(word & 0x3FF);
            moves.push_back((word & 0x400) ? -steps : steps);
        }
    return moves;
}

// Reference selections sent to the clock unit (opcode 2).
inline std::vector<uint32_t> referenceWords(const Commands &commands)
{
    std::vector<uint32_t> words;
    for (const auto &[target, word] : commands)
        if (target == 1 && (word >> 28) == 0x2)
            words.push_back(word);
    return words;
}

// The gate word of a pattern with column 0 alone on, rotated by `shift` of
// its `columns` columns: column 0 moves to bit (−shift) mod columns.
inline uint64_t gateRotatedBy(uint32_t shift, uint32_t columns)
{
    return uint64_t(1) << ((columns - shift % columns) % columns);
}

// Recordings in `folder`: their sequence files.
inline size_t sequenceFiles(const std::string &folder)
{
    const std::string suffix = "_sequence.bin";
    size_t n = 0;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        n += name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
}

} // namespace scanwords
