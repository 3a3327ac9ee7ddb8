#include "basenameclaim.h"

#include "flimscanfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace acquisition {

namespace {

// The folder locked for as long as the object lives; nothing when the folder
// cannot be opened (the recording's own checks say why).
class FolderLock {
public:
    explicit FolderLock(const std::string &folder)
        : fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock()
    {
        if (fd >= 0)
            ::close(fd); // releases the lock
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int fd;
};

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A candidate's files, created exclusively. False, with those it made
// removed again, when one of them is there already.
bool createAll(const std::vector<std::string> &paths)
{
    std::vector<std::string> made;
    for (const std::string &path : paths) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            made.push_back(path);
        } else if (errno == EEXIST) {
            for (const std::string &m : made)
                ::unlink(m.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> baseNameFiles(const std::string &baseName)
{
    return {sequenceFileName(baseName), headersFileName(baseName),       settingsFileName(baseName),
            omeTiffFileName(baseName),  flimManifestFileName(baseName), flimStackFileName(baseName)};
}

ClaimedBaseName claimBaseName(const std::string &folder, const LocalTime &time, const RecordingOptions &options)
{
    ClaimedBaseName claimed;
    claimed.firstChoice = baseName(folder, time);
    claimed.baseName = claimed.firstChoice;
    // The folder as the operator gave it may hold a NUL; no file is made
    // under such a name (the files' own open refuses it).
    if (claimed.firstChoice.find('\0') != std::string::npos)
        return claimed;
    FolderLock lock(folder);
    constexpr int lastSuffix = 100000;
    for (int n = 1; n <= lastSuffix; ++n) {
        const std::string candidate = n == 1 ? claimed.firstChoice : claimed.firstChoice + "-" + std::to_string(n);
        bool taken = false;
        for (const std::string &path : baseNameFiles(candidate))
            taken = taken || exists(path);
        if (taken)
            continue;
        std::vector<std::string> create;
        if (options.writeSequence)
            create.push_back(sequenceFileName(candidate));
        if (options.writeHeader)
            create.push_back(headersFileName(candidate));
        if (options.writeSettings)
            create.push_back(settingsFileName(candidate));
        if (options.writeOmeTiff)
            create.push_back(omeTiffFileName(candidate));
        if (!createAll(create))
            continue; // made meanwhile by a writer that does not lock the folder
        claimed.baseName = candidate;
        return claimed;
    }
    return claimed;
}

} // namespace acquisition
