#include "ometiff.h"

#include "cameraframe.h"
#include "fileio.h"

#include <tiffio.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <vector>

namespace acquisition {

namespace {

constexpr uint32_t planeColumns = frameColumns;
constexpr uint32_t planeRows = frameRows;

bool hostIsBigEndian()
{
    const uint16_t one = 1;
    uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

} // namespace

uint64_t classicTiffBound(uint64_t planes, size_t planeBytes, size_t descriptionBytes)
{
    // Header 8 bytes; each directory well under 512 bytes with its values
    // (a dozen entries of 12 bytes, the software name); the description is
    // stored once, with its terminating zero.
    constexpr uint64_t header = 8, perDirectory = 512;
    return header + planes * (uint64_t(planeBytes) + perDirectory) + descriptionBytes + 1;
}

// The file behind libtiff: a descriptor and the writes not yet made, in
// file order where they follow each other. libtiff's own small writes (the
// directories, the seek back to link each to the last) are copied into an
// arena and change there while they wait; a plane's samples that stay in
// place until close() wait as a pointer and go out from where they are.
// Once the queue holds stagingBytes, it goes to the file in vectored writes
// on a thread of its own while libtiff builds the next pages in the other
// arena: the system's copy into the page cache and libtiff's work on the
// directories take turns on the processor otherwise.
struct OmeTiffFile::Io {
    struct Piece {
        uint64_t offset;
        const uint8_t *data;
        size_t bytes;
        bool inArena;
    };

    int fd = -1;
    std::unique_ptr<uint8_t[]> arenas[2] = {std::unique_ptr<uint8_t[]>(new uint8_t[stagingBytes]),
                                            std::unique_ptr<uint8_t[]>(new uint8_t[stagingBytes])};
    int current = 0; // the arena being filled; the other one may be on its way to the file
    size_t arenaUsed = 0;
    std::vector<Piece> queue;
    size_t queued = 0; // bytes
    std::future<int> inFlight; // errno of the batch being written, 0 when whole
    uint64_t position = 0;
    uint64_t fileSize = 0; // on disk or on its way there, without the queue
    bool kept = false;     // the next large write's data stays in place until close()
    int errorNumber = 0;
    std::string libtiffMessage;

    ~Io() { settle(); }

    uint8_t *arena() { return arenas[current].get(); }

    uint64_t size() const
    {
        uint64_t end = fileSize;
        for (const Piece &p : queue)
            end = std::max(end, p.offset + p.bytes);
        return end;
    }

    // Writes all of `pieces` at `at`; 0, or the errno of the write that failed.
    static int putAll(int fd, std::vector<iovec> left, uint64_t at)
    {
        size_t first = 0;
        while (first < left.size()) {
            const ssize_t n = ::pwritev(fd, left.data() + first, int(std::min<size_t>(left.size() - first, IOV_MAX)),
                                        off_t(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? errno : EIO;
            at += uint64_t(n);
            for (size_t done = size_t(n); done > 0;) {
                iovec &v = left[first];
                const size_t step = std::min(done, v.iov_len);
                v.iov_base = static_cast<uint8_t *>(v.iov_base) + step;
                v.iov_len -= step;
                done -= step;
                if (v.iov_len == 0)
                    ++first;
            }
            while (first < left.size() && left[first].iov_len == 0)
                ++first;
        }
        return 0;
    }

    bool put(std::vector<iovec> pieces, uint64_t at)
    {
        uint64_t end = at;
        for (const iovec &v : pieces)
            end += v.iov_len;
        fileSize = std::max(fileSize, end);
        if (errorNumber == 0)
            errorNumber = putAll(fd, std::move(pieces), at);
        return errorNumber == 0;
    }

    // Waits for the batch on its way to the file.
    bool settle()
    {
        if (inFlight.valid()) {
            const int result = inFlight.get();
            if (errorNumber == 0)
                errorNumber = result;
        }
        return errorNumber == 0;
    }

    // Runs of pieces that follow each other go out in one vectored write.
    bool flushAll()
    {
        bool ok = settle();
        std::vector<iovec> run;
        uint64_t runStart = 0, runEnd = 0;
        for (const Piece &p : queue) {
            if (!ok)
                break;
            if (!run.empty() && p.offset != runEnd) {
                ok = put(std::move(run), runStart);
                run.clear();
            }
            if (run.empty())
                runStart = runEnd = p.offset;
            run.push_back({const_cast<uint8_t *>(p.data), p.bytes});
            runEnd += p.bytes;
        }
        if (ok && !run.empty())
            ok = put(std::move(run), runStart);
        queue.clear();
        queued = 0;
        arenaUsed = 0;
        return ok;
    }

    // The queue up to a page boundary at or before the directory written
    // last goes out on the writing thread; the rest stays, moved to the
    // other arena. libtiff comes back to that directory to link the next
    // one to it, and a page is written once and whole: the system holds a
    // small write into a page on its way to the disk until the disk is done
    // with it.
    bool flushHead()
    {
        uint64_t end = queue.empty() ? 0 : queue.front().offset;
        bool oneRun = true;
        for (const Piece &p : queue) {
            oneRun = oneRun && p.offset == end;
            end += p.bytes;
        }
        size_t tail = queue.size();
        while (tail > 0 && queue[tail - 1].inArena)
            --tail;
        const uint64_t held = tail < queue.size() ? queue[tail].offset : end;
        const uint64_t cut = held / pageBytes * pageBytes;
        if (!oneRun || queue.empty() || cut <= queue.front().offset)
            return flushAll();

        // The other arena is free once the last batch is written.
        if (!settle())
            return false;
        uint8_t *next = arenas[1 - current].get();
        size_t rest = 0;
        std::vector<iovec> head;
        for (const Piece &p : queue) {
            const uint64_t pieceEnd = p.offset + p.bytes;
            const size_t before = pieceEnd <= cut ? p.bytes : p.offset >= cut ? 0 : size_t(cut - p.offset);
            if (before > 0)
                head.push_back({const_cast<uint8_t *>(p.data), before});
            std::memcpy(next + rest, p.data + before, p.bytes - before);
            rest += p.bytes - before;
        }
        const uint64_t at = queue.front().offset;
        fileSize = std::max(fileSize, cut);
        inFlight = std::async(std::launch::async,
                              [fd = fd, head = std::move(head), at] { return putAll(fd, head, at); });
        current = 1 - current;
        queue.assign(1, Piece{cut, arena(), rest, true});
        queued = arenaUsed = rest;
        return true;
    }

    tmsize_t write(const uint8_t *data, tmsize_t count)
    {
        if (errorNumber != 0)
            return -1;
        const size_t bytes = size_t(count);
        const uint64_t end = position + bytes;
        // Most writes append to the queue; only the others look through it.
        const bool appends = queue.empty() || position >= queue.back().offset + queue.back().bytes;
        bool overlaps = false;
        if (!appends) {
            // A write inside one waiting arena piece changes it there (the
            // link from the last directory to the next).
            for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
                Piece &p = *it;
                if (p.inArena && position >= p.offset && end <= p.offset + p.bytes) {
                    std::memcpy(const_cast<uint8_t *>(p.data) + (position - p.offset), data, bytes);
                    position = end;
                    return count;
                }
            }
            for (const Piece &p : queue)
                overlaps = overlaps || (position < p.offset + p.bytes && p.offset < end);
        }
        const bool keep = kept && bytes >= keptMinimum;
        if (overlaps && !flushAll())
            return -1;
        if (queued + bytes > stagingBytes && !flushHead())
            return -1;
        if (!keep && arenaUsed + bytes > stagingBytes && !flushAll())
            return -1;
        if (keep) {
            queue.push_back({position, data, bytes, false});
            queued += bytes;
        } else if (bytes > stagingBytes) {
            if (!put({{const_cast<uint8_t *>(data), bytes}}, position))
                return -1;
        } else {
            std::memcpy(arena() + arenaUsed, data, bytes);
            queue.push_back({position, arena() + arenaUsed, bytes, true});
            arenaUsed += bytes;
            queued += bytes;
        }
        position = end;
        return count;
    }

    tmsize_t read(uint8_t *data, tmsize_t count)
    {
        const size_t bytes = size_t(count);
        for (const Piece &p : queue) {
            if (p.inArena && position >= p.offset && position + bytes <= p.offset + p.bytes) {
                std::memcpy(data, p.data + (position - p.offset), bytes);
                position += bytes;
                return count;
            }
        }
        if (!flushAll())
            return -1;
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n = ::pread(fd, data + done, bytes - done, off_t(position + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        position += done;
        return tmsize_t(done);
    }

    // Smaller writes are copied even when their data stays in place: a
    // pointer is worth keeping for a plane, not for a few bytes.
    static constexpr size_t keptMinimum = 4096;
    static constexpr uint64_t pageBytes = 4096;
};

namespace {

using Io = OmeTiffFile::Io;

tmsize_t readProc(thandle_t h, void *data, tmsize_t count)
{
    return static_cast<Io *>(h)->read(static_cast<uint8_t *>(data), count);
}

tmsize_t writeProc(thandle_t h, void *data, tmsize_t count)
{
    return static_cast<Io *>(h)->write(static_cast<const uint8_t *>(data), count);
}

toff_t seekProc(thandle_t h, toff_t offset, int whence)
{
    Io *io = static_cast<Io *>(h);
    switch (whence) {
    case SEEK_SET:
        io->position = offset;
        break;
    case SEEK_CUR:
        io->position += offset;
        break;
    case SEEK_END:
        io->position = io->size() + offset;
        break;
    default:
        return toff_t(-1);
    }
    return io->position;
}

int closeProc(thandle_t) { return 0; } // the descriptor is closed by OmeTiffFile

toff_t sizeProc(thandle_t h) { return static_cast<Io *>(h)->size(); }

int mapProc(thandle_t, void **, toff_t *) { return 0; }

void unmapProc(thandle_t, void *, toff_t) {}

int keepMessage(TIFF *, void *user, const char *module, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string &message = static_cast<Io *>(user)->libtiffMessage;
    if (message.empty())
        message = std::string(module ? module : "libtiff") + ": " + text;
    return 1; // handled: nothing on the standard error
}

int ignoreWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

TIFF *asTiff(void *p) { return static_cast<TIFF *>(p); }

} // namespace

OmeTiffFile::OmeTiffFile() = default;

OmeTiffFile::~OmeTiffFile()
{
    if (tiff)
        TIFFCleanup(asTiff(tiff));
    if (io) {
        io->settle();
        if (io->fd >= 0)
            ::close(io->fd);
    }
}

bool OmeTiffFile::isOpen() const { return io && io->fd >= 0; }

void OmeTiffFile::fail(const std::string &why)
{
    if (reason.empty())
        reason = why;
}

bool OmeTiffFile::open(const std::string &path)
{
    name = path;
    io = std::make_unique<Io>();
    io->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (io->fd < 0) {
        fail(std::strerror(errno));
        return false;
    }
    return true;
}

bool OmeTiffFile::begin(const OmeImage &announced, uint64_t limit, size_t descriptionRoom)
{
    if (!isOpen() || tiff) {
        fail("the file is not open");
        return false;
    }
    if (announced.planes == 0) {
        fail("no planes to write");
        return false;
    }
    image = announced;
    uuid = newUuid();
    description = omeXml(image, uuid, hostIsBigEndian());
    if (description.size() < descriptionRoom)
        description.append(descriptionRoom - description.size(), ' ');
    const size_t planeBytes = size_t(planeColumns) * planeRows * bytesPerSample(image.type);
    big = classicTiffBound(image.planes, planeBytes, description.size()) > limit;

    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepMessage, io.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    // "m": no memory mapping; the byte order is this machine's, so the
    // planes go to the file as they are.
    tiff = TIFFClientOpenExt(name.c_str(), big ? "w8m" : "wm", io.get(), readProc, writeProc, seekProc, closeProc,
                             sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        fail(io->errorNumber ? std::strerror(io->errorNumber) : io->libtiffMessage);
        return false;
    }
    started = true;
    return true;
}

bool OmeTiffFile::writePlane(const void *pixels, bool kept)
{
    if (!tiff || failed())
        return false;
    if (written >= image.planes) {
        fail("more planes than announced");
        return false;
    }
    TIFF *t = asTiff(tiff);
    const uint16_t bits = uint16_t(8 * bytesPerSample(image.type));
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, planeColumns);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, planeRows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    // One sample a pixel, unsigned, uncompressed and contiguous are
    // libtiff's defaults and written as such.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, planeRows);
    if (bits <= 16 && image.significantBits < bits)
        TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, uint16_t((1u << image.significantBits) - 1));
    if (written == 0) {
        TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        TIFFSetField(t, TIFFTAG_SOFTWARE, "gatecam");
    }
    const tmsize_t bytes = tmsize_t(planeColumns) * planeRows * bytesPerSample(image.type);
    // The samples are uncompressed and in the file's byte order already:
    // they go out as they are, without a copy into libtiff's strip buffer.
    io->kept = kept;
    const bool stripWritten = TIFFWriteRawStrip(t, 0, const_cast<void *>(pixels), bytes) == bytes;
    io->kept = false;
    if (!stripWritten || !TIFFWriteDirectory(t)) {
        fail(io->errorNumber ? std::strerror(io->errorNumber) : io->libtiffMessage);
        return false;
    }
    ++written;
    return true;
}

void OmeTiffFile::describe(const OmeImage &final)
{
    described = final;
}

namespace {

// The offset and length of the first page's ImageDescription in a TIFF or
// BigTIFF file of this machine's byte order; none when it has none.
std::optional<std::pair<uint64_t, uint64_t>> firstDescription(int fd)
{
    const auto readAt = [fd](uint64_t offset, void *to, size_t bytes) { return readAllAt(fd, to, bytes, offset); };
    uint8_t header[16] = {};
    if (!readAt(0, header, sizeof header))
        return std::nullopt;
    uint16_t version = 0;
    std::memcpy(&version, header + 2, 2);
    const bool bigFile = version == 43;
    uint64_t ifd = 0;
    if (bigFile) {
        std::memcpy(&ifd, header + 8, 8);
    } else {
        uint32_t ifd32 = 0;
        std::memcpy(&ifd32, header + 4, 4);
        ifd = ifd32;
    }
    uint64_t entries = 0;
    if (bigFile) {
        if (!readAt(ifd, &entries, 8))
            return std::nullopt;
    } else {
        uint16_t entries16 = 0;
        if (!readAt(ifd, &entries16, 2))
            return std::nullopt;
        entries = entries16;
    }
    const uint64_t first = ifd + (bigFile ? 8 : 2);
    const uint64_t entryBytes = bigFile ? 20 : 12;
    for (uint64_t i = 0; i < entries && i < 4096; ++i) {
        uint8_t entry[20] = {};
        if (!readAt(first + i * entryBytes, entry, size_t(entryBytes)))
            return std::nullopt;
        uint16_t tag = 0;
        std::memcpy(&tag, entry, 2);
        if (tag != TIFFTAG_IMAGEDESCRIPTION)
            continue;
        uint64_t count = 0, offset = 0;
        if (bigFile) {
            std::memcpy(&count, entry + 4, 8);
            std::memcpy(&offset, entry + 12, 8);
        } else {
            uint32_t count32 = 0, offset32 = 0;
            std::memcpy(&count32, entry + 4, 4);
            std::memcpy(&offset32, entry + 8, 4);
            count = count32;
            offset = offset32;
        }
        return std::make_pair(offset, count);
    }
    return std::nullopt;
}

} // namespace

void OmeTiffFile::rewriteDescription()
{
    std::string text = omeXml(*described, uuid, hostIsBigEndian());
    if (text.size() > description.size()) {
        fail("the OME-XML outgrew its room");
        return;
    }
    text.append(description.size() - text.size(), ' ');
    const auto place = firstDescription(io->fd);
    // The description's count holds its terminating zero.
    if (!place || place->second != description.size() + 1) {
        fail("the first page's description was not found");
        return;
    }
    if (!writeAllAt(io->fd, text.data(), text.size(), place->first))
        fail(std::strerror(errno));
}

bool OmeTiffFile::close()
{
    if (described)
        image.planes = described->planes;
    if (tiff) {
        TIFF *t = asTiff(tiff);
        TIFFFlush(t);
        TIFFCleanup(t);
        tiff = nullptr;
        if (!io->flushAll())
            fail(std::strerror(io->errorNumber));
        if (!io->libtiffMessage.empty())
            fail(io->libtiffMessage);
        if (described && written > 0 && !failed())
            rewriteDescription();
    }
    if (io && io->fd >= 0) {
        if (::close(io->fd) != 0)
            fail(std::strerror(errno));
        io->fd = -1;
        // A TIFF without a page is no image.
        if (!started || written == 0) {
            ::unlink(name.c_str());
            fail("no frame to write");
        }
    }
    if (written < image.planes)
        fail("only " + std::to_string(written) + " of " + std::to_string(image.planes) + " planes written");
    return !failed();
}

} // namespace acquisition
