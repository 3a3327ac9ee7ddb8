// A file written in large pieces, with every failure kept.
//
// Recordings run to gigabytes and are written after the data has arrived,
// so the file is fed through a staging buffer of `stagingBytes` and every
// write that reaches the operating system is at least that large (except the
// last). A piece at least that large goes out straight from the caller's
// memory, in writes of up to `directChunkBytes`. After the first failed
// write nothing more is written, and close() reports the failure: data is
// never said to be on disk when it is not. What was written stays on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace acquisition {

class OutputFile {
public:
    static constexpr size_t stagingBytes = size_t(4) << 20;
    static constexpr size_t directChunkBytes = size_t(64) << 20;

    enum class Mode { Binary, Text };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates or truncates `path` (UTF-8). False when it cannot be opened;
    // error() then says why.
    bool open(const std::string &path, Mode mode);
    bool isOpen() const { return file != nullptr; }

    void append(const void *data, size_t bytes);
    // Room for up to `bytes` (at most stagingBytes) to be filled in place,
    // then commit() with the number actually filled. Spares a copy when the
    // bytes are produced rather than copied (pad-bytes expansion, text).
    uint8_t *reserve(size_t bytes);
    void commit(size_t bytes) { used += bytes; }
    // Hands what is staged to the operating system now (a recording that
    // streams to disk does so after each run of whole frames).
    void flush()
    {
        if (file && !failed())
            flushStaging();
    }

    // Writes what is staged and closes. False when any write or the close
    // failed; error() then says why.
    bool close();

    bool failed() const { return !reason.empty(); }
    const std::string &error() const { return reason; }
    const std::string &path() const { return name; }

private:
    void flushStaging();
    void writeOut(const uint8_t *data, size_t bytes);
    void fail(int errorNumber);

    std::FILE *file = nullptr;
    std::string name;
    std::string reason;
    std::unique_ptr<uint8_t[]> staging;
    size_t used = 0;
};

} // namespace acquisition
