/*
 * Answers three questions about a recording's folder: how many bytes the files need, whether the
 * folder can take them, and how fast its disk writes. The byte estimate can serve as the room that
 * the folder check compares with the free space. Both the check and the rate measurement create a
 * temporary file and remove it again, and both read an empty folder name as the current directory.
 */
#include "recordingfolder.h"

#include "recordingfiles.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

namespace acquisition {

// With 1000 frames, the header table and settings on, no sequence file and a 20-character folder,
// this gives 32000 + 1044 = 33044 bytes.
uint64_t recordingFileBytes(uint64_t frames, uint32_t frameWords, const RecordingOptions &files,
                            size_t folderLength)
{
    uint64_t bytes = 0;
    if (files.writeSequence)
        bytes += frames * sequenceRecordBytes(frameWords, files);
    if (files.writeHeader)
        bytes += frames * 32;
    if (files.writeSettings)
        bytes += 1024 + folderLength;
    return bytes;
}

std::optional<std::string> folderProblem(const std::string &folder, uint64_t bytes)
{
    // The system would read a name with a NUL byte as the part before it:
    // another folder than the one shown.
    if (folder.find('\0') != std::string::npos)
        return "The folder name holds a NUL byte. Nothing recorded.";
    const std::string shown = folder.empty() ? std::string(".") : folder;
    struct stat info {};
    if (stat(shown.c_str(), &info) != 0)
        return "Folder " + shown + " does not exist (" + std::strerror(errno) + "). Nothing recorded.";
    if (!S_ISDIR(info.st_mode))
        return shown + " is not a folder. Nothing recorded.";
    // A file made and removed again: the permission bits, the process's
    // privileges, a read-only mount and a full inode table all answer.
    std::string probe = shown + "/.gatecam-probe-XXXXXX";
    // mkstemp fills in the X's in place, so the unlink below removes the file actually made.
    const int fd = mkstemp(probe.data());
    if (fd < 0)
        return "Folder " + shown + " cannot be written (" + std::strerror(errno) + "). Nothing recorded.";
    ::close(fd);
    ::unlink(probe.c_str());
    // When statvfs itself fails, the room goes unchecked and the folder passes.
    struct statvfs room {};
    if (statvfs(shown.c_str(), &room) == 0) {
        const uint64_t free = uint64_t(room.f_bavail) * room.f_frsize;
        if (free < bytes) {
            std::ostringstream text;
            text.imbue(std::locale::classic());
            text << std::fixed << std::setprecision(1) << "Not enough room in " << shown << ": "
                 << bytes / 1048576.0 << " MB needed, " << free / 1048576.0 << " MB free. Nothing recorded.";
            return text.str();
        }
    }
    return std::nullopt;
}

std::optional<double> measureWriteRate(const std::string &folder, uint64_t bytes)
{
    std::string pattern = (folder.empty() ? std::string(".") : folder) + "/.gatecam-rate-XXXXXX";
    // Unlinked while still open, the file lasts until its descriptor closes, so no return path
    // leaves it behind.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    ::unlink(pattern.c_str());
    constexpr size_t piece = size_t(4) << 20;
    std::vector<unsigned char> data(piece);
    // Keeps bits 24 to 31 of the product: i = 1 gives 158, i = 2 gives 60. Zeros could be
    // compressed by the file system and inflate the rate.
    for (size_t i = 0; i < piece; ++i)
        data[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    const auto start = std::chrono::steady_clock::now();
    uint64_t done = 0;
    bool ok = true;
    while (done < bytes && ok) {
        const ssize_t n = ::write(fd, data.data(), size_t(std::min<uint64_t>(piece, bytes - done)));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure too, or the loop could spin forever.
        ok = n > 0;
        if (ok)
            done += uint64_t(n);
    }
    // Synchronised before the clock is read; otherwise the time could cover only copying into the
    // page cache.
    ok = ok && ::fdatasync(fd) == 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    if (!ok || seconds <= 0)
        return std::nullopt;
    return double(done) / seconds;
}

} // namespace acquisition
