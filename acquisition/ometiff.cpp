#include "ometiff.h"

#include "cameraframe.h"
#include "padbytes.h"

#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

namespace acq {

namespace {

constexpr uint32_t planeColumns = frameColumns;
constexpr uint32_t planeRows = frameRows;

std::string escaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
            out += "&#10;"; // kept in an attribute too
            break;
        default:
            // Control characters other than tab and line end are not allowed in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                out += c;
        }
    }
    return out;
}

bool hostIsBigEndian()
{
    const uint16_t one = 1;
    uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

} // namespace

size_t bytesPerSample(OmePixelType type)
{
    switch (type) {
    case OmePixelType::UInt8:
        return 1;
    case OmePixelType::UInt16:
        return 2;
    case OmePixelType::UInt32:
        return 4;
    }
    return 1;
}

const char *omeTypeName(OmePixelType type)
{
    switch (type) {
    case OmePixelType::UInt8:
        return "uint8";
    case OmePixelType::UInt16:
        return "uint16";
    case OmePixelType::UInt32:
        return "uint32";
    }
    return "uint8";
}

std::string newUuid()
{
    std::random_device device;
    std::mt19937_64 generator((uint64_t(device()) << 32) ^ device());
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const uint64_t r = generator();
        std::memcpy(bytes + i, &r, 8);
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40); // version 4: random
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80); // the RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string text = "urn:uuid:";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

std::string decimalText(double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string omeXml(const OmeImage &image, const std::string &uuid, bool bigEndian)
{
    const std::string planes = std::to_string(image.planes);
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06 "
         "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\" UUID=\"" +
         escaped(uuid) + "\" Creator=\"gatecam\">\n";
    x += "<Image ID=\"Image:0\" Name=\"" + escaped(image.name) + "\">\n";
    x += "<Pixels ID=\"Pixels:0\" DimensionOrder=\"XYZCT\" Type=\"" + std::string(omeTypeName(image.type)) +
         "\" SignificantBits=\"" + std::to_string(image.significantBits) + "\" SizeX=\"" +
         std::to_string(planeColumns) + "\" SizeY=\"" + std::to_string(planeRows) +
         "\" SizeZ=\"1\" SizeC=\"1\" SizeT=\"" + planes + "\" BigEndian=\"" + (bigEndian ? "true" : "false") +
         "\" Interleaved=\"false\">\n";
    x += "<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"1\"><LightPath/></Channel>\n";
    x += "<TiffData IFD=\"0\" PlaneCount=\"" + planes + "\"/>\n";
    x += "</Pixels>\n";
    // The modulo's reference first: tifffile takes the first one for it.
    int next = 0;
    const size_t annotations = image.maps.size() + (image.moduloAlongT ? 1 : 0);
    for (size_t i = 0; i < annotations; ++i)
        x += "<AnnotationRef ID=\"Annotation:" + std::to_string(i) + "\"/>\n";
    x += "</Image>\n";
    if (annotations > 0) {
        x += "<StructuredAnnotations>\n";
        if (image.moduloAlongT) {
            const OmeModulo &m = *image.moduloAlongT;
            x += "<XMLAnnotation ID=\"Annotation:" + std::to_string(next++) +
                 "\" Namespace=\"openmicroscopy.org/omero/dimension/modulo\"><Value>"
                 "<Modulo namespace=\"http://www.openmicroscopy.org/Schemas/Additions/2011-09\">\n";
            x += "<ModuloAlongT Type=\"" + escaped(m.type) + "\" TypeDescription=\"" + escaped(m.typeDescription) +
                 "\" Unit=\"" + escaped(m.unit) + "\">";
            for (double label : m.labels)
                x += "<Label>" + decimalText(label) + "</Label>";
            x += "</ModuloAlongT>\n</Modulo></Value></XMLAnnotation>\n";
        }
        for (const OmeMap &map : image.maps) {
            x += "<MapAnnotation ID=\"Annotation:" + std::to_string(next++) + "\" Namespace=\"" + escaped(map.ns) +
                 "\"><Value>\n";
            for (const auto &[key, value] : map.values)
                x += "<M K=\"" + escaped(key) + "\">" + escaped(value) + "</M>\n";
            x += "</Value></MapAnnotation>\n";
        }
        x += "</StructuredAnnotations>\n";
    }
    x += "</OME>\n";
    return x;
}

uint64_t classicTiffBound(uint64_t planes, size_t planeBytes, size_t descriptionBytes)
{
    // Header 8 bytes; each directory well under 512 bytes with its values
    // (a dozen entries of 12 bytes, the software name); the description is
    // stored once, with its terminating zero.
    constexpr uint64_t header = 8, perDirectory = 512;
    return header + planes * (uint64_t(planeBytes) + perDirectory) + descriptionBytes + 1;
}

// The file behind libtiff: a descriptor and a window of the file held in
// memory. Writes and reads inside the window stay in memory; the window goes
// to the file in one piece when a write lands outside it or it is full.
struct OmeTiffFile::Io {
    int fd = -1;
    std::unique_ptr<uint8_t[]> window{new uint8_t[stagingBytes]};
    uint64_t windowStart = 0;
    size_t windowUsed = 0;
    uint64_t position = 0;
    uint64_t fileSize = 0; // on disk, without the window
    int errorNumber = 0;
    std::string libtiffMessage;

    uint64_t size() const { return std::max(fileSize, windowStart + windowUsed); }

    bool putAll(const uint8_t *data, size_t bytes, uint64_t at)
    {
        while (bytes > 0) {
            const ssize_t n = ::pwrite(fd, data, bytes, off_t(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                errorNumber = n < 0 ? errno : EIO;
                return false;
            }
            data += n;
            bytes -= size_t(n);
            at += uint64_t(n);
            fileSize = std::max(fileSize, at);
        }
        return true;
    }

    bool flush()
    {
        if (windowUsed == 0)
            return errorNumber == 0;
        const bool ok = errorNumber == 0 && putAll(window.get(), windowUsed, windowStart);
        windowStart += windowUsed;
        windowUsed = 0;
        return ok;
    }

    tmsize_t write(const uint8_t *data, tmsize_t count)
    {
        if (errorNumber != 0)
            return -1;
        const size_t bytes = size_t(count);
        const uint64_t windowEnd = windowStart + windowUsed;
        const bool inWindow = position >= windowStart && position <= windowEnd &&
                              position + bytes <= windowStart + stagingBytes;
        if (!inWindow) {
            if (!flush())
                return -1;
            if (bytes >= stagingBytes) {
                if (!putAll(data, bytes, position))
                    return -1;
                position += bytes;
                windowStart = position;
                return count;
            }
            windowStart = position;
        }
        const size_t offset = size_t(position - windowStart);
        std::memcpy(window.get() + offset, data, bytes);
        windowUsed = std::max(windowUsed, offset + bytes);
        position += bytes;
        return count;
    }

    tmsize_t read(uint8_t *data, tmsize_t count)
    {
        const size_t bytes = size_t(count);
        if (position >= windowStart && position + bytes <= windowStart + windowUsed) {
            std::memcpy(data, window.get() + (position - windowStart), bytes);
            position += bytes;
            return count;
        }
        if (!flush())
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
    if (io && io->fd >= 0)
        ::close(io->fd);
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

bool OmeTiffFile::begin(const OmeImage &described, uint64_t limit)
{
    if (!isOpen() || tiff) {
        fail("the file is not open");
        return false;
    }
    if (described.planes == 0) {
        fail("no planes to write");
        return false;
    }
    image = described;
    description = omeXml(image, newUuid(), hostIsBigEndian());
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

bool OmeTiffFile::writePlane(const void *pixels)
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
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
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
    if (TIFFWriteRawStrip(t, 0, const_cast<void *>(pixels), bytes) != bytes || !TIFFWriteDirectory(t)) {
        fail(io->errorNumber ? std::strerror(io->errorNumber) : io->libtiffMessage);
        return false;
    }
    ++written;
    return true;
}

bool OmeTiffFile::close()
{
    if (tiff) {
        TIFF *t = asTiff(tiff);
        TIFFFlush(t);
        TIFFCleanup(t);
        tiff = nullptr;
        if (!io->flush())
            fail(std::strerror(io->errorNumber));
        if (!io->libtiffMessage.empty())
            fail(io->libtiffMessage);
    }
    if (io && io->fd >= 0) {
        if (::close(io->fd) != 0)
            fail(std::strerror(errno));
        io->fd = -1;
        if (!started) {
            ::unlink(name.c_str());
            fail("no frame to write");
        }
    }
    if (written < image.planes)
        fail("only " + std::to_string(written) + " of " + std::to_string(image.planes) + " planes written");
    return !failed();
}

void unpackPixels(const uint8_t *packed, uint32_t bits, uint8_t *out)
{
    if (bits == 8) {
        std::memcpy(out, packed, framePixels);
        return;
    }
    // The expansion puts each value in the byte's high bits; moved down, the
    // byte holds the value itself.
    expandPadBytes(packed, bits, out);
    const unsigned shift = 8 - bits;
    for (size_t i = 0; i < framePixels; ++i)
        out[i] = uint8_t(out[i] >> shift);
}

} // namespace acq
