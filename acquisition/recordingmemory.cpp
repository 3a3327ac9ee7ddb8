#include "recordingmemory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <locale>
#include <new>
#include <optional>
#include <sstream>

namespace acquisition {

namespace {

std::optional<std::string> readText(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<uint64_t> parseCount(const std::string &text)
{
    std::istringstream in(text);
    uint64_t value = 0;
    if (!(in >> value))
        return std::nullopt;
    return value;
}

// Where this process's memory cgroup keeps its limit, usage and statistics:
// cgroup v2 ("0::/path", memory.max) or the v1 memory controller
// ("N:...memory...:/path", memory.limit_in_bytes). Inside a container the
// hierarchy is often mounted at the group itself, so the mount root is tried
// after the full path.
struct CgroupFiles {
    std::string limit, usage, stat;
};

std::optional<CgroupFiles> ownCgroupFiles()
{
    const auto text = readText("/proc/self/cgroup");
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::string root;
        CgroupFiles names;
        if (line.compare(0, 3, "0::") == 0) {
            root = "/sys/fs/cgroup";
            names = {"/memory.max", "/memory.current", "/memory.stat"};
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory";
            names = {"/memory.limit_in_bytes", "/memory.usage_in_bytes", "/memory.stat"};
        } else {
            continue;
        }
        for (const std::string &dir : {root + path, root}) {
            if (std::ifstream(dir + names.limit))
                return CgroupFiles{dir + names.limit, dir + names.usage, dir + names.stat};
        }
    }
    return std::nullopt;
}

// A "Name:   1234 kB" line of a /proc text, in bytes.
std::optional<uint64_t> procField(const std::string &text, const std::string &name)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name, 0) != 0)
            continue;
        std::istringstream fields(line.substr(name.size()));
        uint64_t value = 0;
        std::string unit;
        if (!(fields >> value))
            return std::nullopt;
        fields >> unit;
        if (unit == "kB")
            return value * 1024;
        if (unit.empty())
            return value;
        return std::nullopt;
    }
    return std::nullopt;
}

// Room under the process's own limits on its address space and its data
// (ulimit -v, ulimit -d): beyond them the buffer cannot even be allocated,
// however much memory the machine has free. None when neither is set.
std::optional<uint64_t> processLimitRoom()
{
    struct Limit {
        decltype(RLIMIT_AS) resource;
        const char *usage; // its use so far, in /proc/self/status
    };
    const Limit limits[] = {{RLIMIT_AS, "VmSize:"}, {RLIMIT_DATA, "VmData:"}};
    std::optional<std::string> status;
    std::optional<uint64_t> room;
    for (const Limit &l : limits) {
        struct rlimit limit {};
        if (getrlimit(l.resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            continue;
        if (!status)
            status = readText("/proc/self/status").value_or(std::string());
        const uint64_t used = procField(*status, l.usage).value_or(0);
        const uint64_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
        room = room ? std::min(*room, left) : left;
    }
    return room;
}

} // namespace

std::optional<uint64_t> parseMemAvailable(const std::string &meminfo)
{
    return procField(meminfo, "MemAvailable:");
}

std::optional<uint64_t> cgroupRoom(const std::string &limitText, const std::string &usageText,
                                   const std::string &statText)
{
    const auto limit = parseCount(limitText);
    const auto usage = parseCount(usageText);
    if (!limit || !usage)
        return std::nullopt;
    // The usage counts the page cache, which the kernel gives back before it
    // kills anything ("file" in v2, "total_cache" in v1).
    uint64_t cache = 0;
    std::istringstream lines(statText);
    std::string key;
    uint64_t value = 0;
    while (lines >> key >> value)
        if (key == "file" || key == "total_cache")
            cache = std::max(cache, value);
    const uint64_t used = *usage > cache ? *usage - cache : 0;
    return *limit > used ? *limit - used : 0;
}

std::optional<uint64_t> availableMemory()
{
    std::optional<uint64_t> available;
    if (const auto meminfo = readText("/proc/meminfo"))
        available = parseMemAvailable(*meminfo);
    // A container's limit can lie far below the machine's free memory; the
    // kernel kills the process at the cgroup's limit, not the machine's.
    if (const auto files = ownCgroupFiles()) {
        const auto limit = readText(files->limit);
        const auto usage = readText(files->usage);
        const auto stat = readText(files->stat);
        if (limit && usage)
            if (const auto room = cgroupRoom(*limit, *usage, stat ? *stat : std::string()))
                available = available ? std::min(*available, *room) : *room;
    }
    if (const auto room = processLimitRoom())
        available = available ? std::min(*available, *room) : *room;
    return available;
}

std::unique_ptr<uint32_t[]> allocateRecordingBuffer(uint64_t words)
{
    if (words > SIZE_MAX / 4)
        return nullptr;
    std::unique_ptr<uint32_t[]> buffer(new (std::nothrow) uint32_t[size_t(words)]);
    if (!buffer)
        return nullptr;
    // One word per 4 KiB page; the pages are then backed before the stream starts.
    constexpr size_t wordsPerPage = 4096 / sizeof(uint32_t);
    volatile uint32_t *touch = buffer.get();
    for (size_t i = 0; i < words; i += wordsPerPage)
        touch[i] = 0;
    if (words > 0)
        touch[words - 1] = 0;
    return buffer;
}

namespace {

std::string megabytes(double bytes)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(1) << bytes / 1048576.0;
    return text.str();
}

} // namespace

bool ringNeedsDiskRate(const RingInputs &in)
{
    return in.fixedRing == 0 && in.available && in.recordingBytes > *in.available && in.diskBytes > 0;
}

RingDecision planRing(const RingInputs &in)
{
    RingDecision d;
    if (in.fixedRing > 0) {
        // Every page of the ring is touched before the camera starts: a ring
        // the system cannot back would get the program killed.
        // (No more of it is allocated than the recording can fill.)
        if (in.available && std::min(in.fixedRing, in.recordingBytes) > *in.available) {
            d.refusal = "Not enough memory for a ring of " + megabytes(double(in.fixedRing)) + " MB: " +
                        megabytes(double(*in.available)) + " MB free. Nothing recorded.";
            return d;
        }
        d.plan = RingPlan{in.fixedRing, in.fixedRing};
        return d;
    }
    if (!ringNeedsDiskRate(in)) {
        // Memory holds it whole: a slow disk only lets the ring grow.
        d.plan = RingPlan{std::min(in.recordingBytes, defaultRingBytes), in.recordingBytes};
        return d;
    }
    const uint64_t available = *in.available;
    const double camera = in.cameraBytesPerSecond;
    const double disk = in.diskBytesPerSecond.value_or(0);
    // What the disk has not taken when the camera has sent everything, and a
    // tenth more and 64 MB for the disk's moods. The disk takes the files'
    // bytes, the ring holds the camera's.
    const double cameraSeconds = camera > 0 ? double(in.recordingBytes) / camera : 0.0;
    const double diskSeconds = disk > 0 ? double(in.diskBytes) / disk : HUGE_VAL;
    const double behind =
        diskSeconds > cameraSeconds ? double(in.recordingBytes) * (1.0 - cameraSeconds / diskSeconds) : 0.0;
    const double needed = behind * 1.1 + double(uint64_t(64) << 20);
    if (!in.diskBytesPerSecond || needed > double(available)) {
        std::string why = !in.diskBytesPerSecond
                              ? "the write rate of " + in.folder + " could not be measured"
                              : "the disk cannot keep up: the camera sends " + megabytes(camera) + " MB/s, " +
                                    in.folder + " takes " + megabytes(disk) + " MB/s, so " + megabytes(behind) +
                                    " MB would wait in memory";
        d.refusal = "Not enough memory for this recording: " + megabytes(double(in.recordingBytes)) +
                    " MB to record, " + megabytes(double(available)) + " MB free, and " + why +
                    ". Nothing recorded.";
        return d;
    }
    const uint64_t initial = std::min<uint64_t>(available, std::max<uint64_t>(uint64_t(needed), defaultRingBytes));
    d.plan = RingPlan{initial, available};
    return d;
}

} // namespace acquisition
