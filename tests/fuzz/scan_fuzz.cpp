// libFuzzer entry point for the FLIM scan loader. The input is a scan's
// folder: a manifest, then the files beside it, each after a line
//
//   %% <name> [<size>]
//
// whose bytes follow up to the next such line. With a size the file is its
// bytes and then zeros up to that size, so that a small input makes the
// sequence files (8192 bytes a 1-bit frame) and gate stacks (256 KiB a plane)
// the loader reads. The manifest goes to "scan_flim.json", each file under
// its name, in a folder of the process's own; the scan is then loaded from
// the gate stack, from the raw files and from either.
//
// Whatever the files hold, the loader must return a scan or say why, and a
// scan's stack must be whole: its planes ordered by delay, every figure
// finite. Loaded from either source, it is the scan that source gives alone.
#include "fuzzcheck.h"
#include "scanfile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

// The largest file an input makes: a few planes of a stack, many frames;
// and the most the zeros of its files take together, so that every run
// stays quick.
constexpr size_t fileLimit = size_t(2) << 20;
constexpr size_t folderLimit = size_t(8) << 20;
constexpr std::string_view separator = "\n%% ";
const std::string manifestName = "scan_flim.json";

std::string folder;

struct File {
    std::string name;
    std::string_view bytes;
    std::optional<size_t> size; // the file's size when the input gives one
};

// A name the loader could be asked to open beside the manifest.
bool usableName(const std::string &name)
{
    return !name.empty() && name.size() <= 200 && name != "." && name != ".." && name != manifestName &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void split(std::string_view input, std::string_view &manifest, std::vector<File> &files)
{
    size_t at = input.find(separator);
    manifest = input.substr(0, at);
    while (at != std::string_view::npos) {
        const size_t from = at + separator.size();
        at = input.find(separator, from);
        const std::string_view part =
            input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        const size_t lineEnd = part.find('\n');
        const std::string_view header = part.substr(0, lineEnd);
        File f;
        f.bytes = lineEnd == std::string_view::npos ? std::string_view() : part.substr(lineEnd + 1);
        const size_t space = header.find(' ');
        f.name = std::string(header.substr(0, space));
        if (space != std::string_view::npos) {
            const std::string number(header.substr(space + 1));
            char *end = nullptr;
            const unsigned long long size = std::strtoull(number.c_str(), &end, 10);
            if (!number.empty() && end && *end == '\0')
                f.size = size_t(std::min<unsigned long long>(size, fileLimit));
        }
        if (usableName(f.name))
            files.push_back(std::move(f));
    }
}

void emptyFolder()
{
    DIR *dir = opendir(folder.c_str());
    FUZZ_CHECK(dir != nullptr);
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    for (const std::string &name : names)
        unlink((folder + "/" + name).c_str());
}

// A new file each time: rewriting one in place makes ext4 flush it to disk.
// Its bytes, cut at `size` or followed by zeros up to it.
void writeFile(const std::string &name, std::string_view bytes, size_t size)
{
    const std::string path = folder + "/" + name;
    unlink(path.c_str());
    std::FILE *file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    const size_t kept = std::min(bytes.size(), size);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, kept, file) == kept);
    FUZZ_CHECK(std::fclose(file) == 0);
    if (size > kept)
        FUZZ_CHECK(truncate(path.c_str(), off_t(size)) == 0);
}

// The size a file is written at: as the input gives it, its zeros within
// what the folder has left.
size_t sizeOf(const File &f, size_t &budget)
{
    const size_t body = f.bytes.size();
    if (!f.size)
        return body;
    if (*f.size <= body)
        return *f.size;
    const size_t size = std::min(*f.size, body + budget);
    budget -= size - body;
    return size;
}

void checkScan(const std::optional<analysis::LoadedScan> &scan, const std::string &error)
{
    FUZZ_CHECK(scan ? error.empty() : !error.empty());
    if (!scan)
        return;
    const analysis::GateStack &stack = scan->stack;
    FUZZ_CHECK(stack.planes() > 0);
    FUZZ_CHECK(stack.exposures.size() == stack.planes());
    FUZZ_CHECK(stack.counts.size() == stack.planes() * analysis::imagePixels);
    FUZZ_CHECK(std::isfinite(stack.periodPs) && stack.periodPs >= 0);
    for (size_t k = 0; k < stack.planes(); ++k) {
        FUZZ_CHECK(std::isfinite(stack.delayPs[k]));
        FUZZ_CHECK(std::isfinite(stack.exposures[k]) && stack.exposures[k] >= 0);
        if (k > 0)
            FUZZ_CHECK(stack.delayPs[k] > stack.delayPs[k - 1]);
    }
    FUZZ_CHECK(!scan->readFrom.empty());
    for (const analysis::LeftOutStep &s : scan->leftOut)
        FUZZ_CHECK(!s.reason.empty());
    FUZZ_CHECK(analysis::leftOutText(scan->leftOut).empty() == scan->leftOut.empty());
}

bool sameScan(const analysis::LoadedScan &a, const analysis::LoadedScan &b)
{
    return a.readFrom == b.readFrom && a.stack.delayPs == b.stack.delayPs && a.stack.exposures == b.stack.exposures &&
           a.stack.counts == b.stack.counts && a.leftOut.size() == b.leftOut.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/scan_fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    std::atexit([] {
        emptyFolder();
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view manifest;
    std::vector<File> files;
    split(std::string_view(reinterpret_cast<const char *>(data), size), manifest, files);

    emptyFolder();
    writeFile(manifestName, manifest, manifest.size());
    size_t budget = folderLimit;
    for (const File &f : files)
        writeFile(f.name, f.bytes, sizeOf(f, budget));

    const std::string path = folder + "/" + manifestName;
    std::string anyError, stackError, rawError;
    const auto any = analysis::loadScan(path, anyError, analysis::ScanSource::Any);
    const auto stack = analysis::loadScan(path, stackError, analysis::ScanSource::Stack);
    const auto raw = analysis::loadScan(path, rawError, analysis::ScanSource::RawFiles);
    checkScan(any, anyError);
    checkScan(stack, stackError);
    checkScan(raw, rawError);

    // Either source gives the stack when it reads, and the raw files otherwise.
    if (stack) {
        FUZZ_CHECK(any && sameScan(*any, *stack));
    } else if (raw) {
        FUZZ_CHECK(any && sameScan(*any, *raw));
    } else {
        FUZZ_CHECK(!any);
    }
    return 0;
}
