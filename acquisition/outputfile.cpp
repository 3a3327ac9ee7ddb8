#include "outputfile.h"

#include <cerrno>
#include <cstring>

namespace acquisition {

OutputFile::~OutputFile()
{
    if (file)
        std::fclose(file);
}

bool OutputFile::open(const std::string &path, Mode mode)
{
    if (file)
        close();
    name = path;
    reason.clear();
    used = 0;
    // The name ends at its first NUL for the operating system: a folder text
    // holding one (a damaged settings file can put it there) would send the
    // recording into whatever file the part before it names.
    if (path.find('\0') != std::string::npos) {
        fail(EINVAL);
        return false;
    }
    errno = 0;
    file = std::fopen(path.c_str(), mode == Mode::Binary ? "wb" : "w");
    if (!file) {
        fail(errno);
        return false;
    }
    // The staging buffer already makes every write large; the stream's own
    // buffer would only add a copy.
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (!staging)
        staging.reset(new uint8_t[stagingBytes]);
    return true;
}

void OutputFile::fail(int errorNumber)
{
    if (reason.empty())
        reason = errorNumber ? std::strerror(errorNumber) : "write error";
}

void OutputFile::writeOut(const uint8_t *data, size_t bytes)
{
    while (bytes > 0 && !failed()) {
        const size_t piece = bytes < directChunkBytes ? bytes : directChunkBytes;
        errno = 0;
        if (std::fwrite(data, 1, piece, file) != piece) {
            fail(errno);
            return;
        }
        data += piece;
        bytes -= piece;
    }
}

void OutputFile::flushStaging()
{
    if (used > 0)
        writeOut(staging.get(), used);
    used = 0;
}

void OutputFile::append(const void *data, size_t bytes)
{
    if (!file || failed())
        return;
    const uint8_t *from = static_cast<const uint8_t *>(data);
    if (used > 0) {
        const size_t room = stagingBytes - used;
        if (bytes < room) {
            std::memcpy(staging.get() + used, from, bytes);
            used += bytes;
            return;
        }
        std::memcpy(staging.get() + used, from, room);
        used = stagingBytes;
        flushStaging();
        from += room;
        bytes -= room;
    }
    if (bytes >= stagingBytes) {
        writeOut(from, bytes);
        return;
    }
    std::memcpy(staging.get(), from, bytes);
    used = bytes;
}

uint8_t *OutputFile::reserve(size_t bytes)
{
    // Room is given even when the file is not open or has failed; what is
    // put there is then dropped.
    if (!staging)
        staging.reset(new uint8_t[stagingBytes]);
    if (!file || failed())
        used = 0;
    if (used + bytes > stagingBytes)
        flushStaging();
    return staging.get() + used;
}

bool OutputFile::close()
{
    if (!file)
        return !failed();
    if (!failed())
        flushStaging();
    used = 0;
    errno = 0;
    if (std::fclose(file) != 0)
        fail(errno);
    file = nullptr;
    return !failed();
}

} // namespace acquisition
