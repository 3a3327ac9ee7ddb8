// OME-TIFF files: a stack of 512 × 128 planes along T, written with libtiff,
// and the OME-XML in the first page's ImageDescription that tells readers
// (Fiji's Bio-Formats, tifffile, FLIM tools) the size, the pixel type, the
// significant bits and what the planes are.
//
// Use:
//   OmeTiffFile file;
//   file.open(path);          // creates the file; false: error() says why
//   file.begin(image);        // the OME-XML; BigTIFF when needed
//   file.writePlane(pixels);  // image.planes times
//   file.close();             // false when anything failed: error() says why
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace acquisition {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

enum class OmePixelType { UInt8, UInt16, UInt32 };

size_t bytesPerSample(OmePixelType type);
const char *omeTypeName(OmePixelType type); // "uint8", "uint16", "uint32"

// A map annotation of the image: key-value pairs under a namespace.
struct OmeMap {
    std::string ns;
    KeyValues values;
};

// What the planes along T stand for beyond their order: for a FLIM gate
// stack, the gate delay of each plane ("lifetime", in ps). Readers that know
// the OME's modulo annotation (FLIMfit, tifffile) take T as that axis.
struct OmeModulo {
    std::string type = "lifetime";
    std::string typeDescription = "Gated";
    std::string unit = "ps";
    std::vector<double> labels; // one per plane
};

struct OmeImage {
    std::string name;
    OmePixelType type = OmePixelType::UInt8;
    uint32_t significantBits = 8;
    uint32_t planes = 0; // SizeT, at least 1
    std::vector<OmeMap> maps;
    std::optional<OmeModulo> moduloAlongT;
};

// A random version-4 UUID as a URN: "urn:uuid:xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string newUuid();

// The OME-XML of an image stored in one TIFF file, one plane per page:
// Pixels with DimensionOrder XYZCT, SizeX 512, SizeY 128, SizeZ = SizeC = 1,
// SizeT = planes, one TiffData for all pages, each map as a MapAnnotation and
// the modulo as the XMLAnnotation readers of 6-D data look for (its
// AnnotationRef comes first, where tifffile looks for it).
std::string omeXml(const OmeImage &image, const std::string &uuid, bool bigEndian);

// Numbers in OME-XML and in the scan manifest: the shortest decimal text that
// reads back as the same double.
std::string decimalText(double value);

// File size a classic TIFF of these planes cannot exceed: the pixels, the
// description and a generous allowance for each page's directory.
uint64_t classicTiffBound(uint64_t planes, size_t planeBytes, size_t descriptionBytes);

class OmeTiffFile {
public:
    // Classic TIFF holds offsets of 32 bits; a file that could pass this is
    // written as BigTIFF.
    static constexpr uint64_t classicLimit = (uint64_t(1) << 32) - 1;
    // Writes reach the system in vectored writes of about this size,
    // whatever libtiff asks for: its small directory writes, and the seeks
    // back to link each directory to the last, wait in memory.
    static constexpr size_t stagingBytes = size_t(4) << 20;

    OmeTiffFile();
    ~OmeTiffFile();
    OmeTiffFile(const OmeTiffFile &) = delete;
    OmeTiffFile &operator=(const OmeTiffFile &) = delete;

    // Creates or truncates `path`.
    bool open(const std::string &path);
    bool isOpen() const;

    // Starts the file for `image`: classic TIFF when the whole file stays
    // within `limit` bytes, BigTIFF otherwise. `descriptionRoom`: the
    // first page's description takes at least this many bytes (padded with
    // spaces after the OME-XML), room for the one describe() gives later.
    bool begin(const OmeImage &image, uint64_t limit = classicLimit, size_t descriptionRoom = 0);
    // For a file written while its frames arrive: what the planes turned
    // out to be (how many, their frame numbers). close() then expects
    // `image.planes` planes and writes this OME-XML over the one begin()
    // wrote, in its room; a text longer than that room fails the close.
    void describe(const OmeImage &image);
    bool bigTiff() const { return big; }

    // One plane of 512 × 128 samples of the image's type, row 0 first, in
    // this machine's byte order. `kept`: the samples stay where they are
    // until close() has returned, and go to the file from there, uncopied
    // (a recording's buffer); otherwise they are copied before this returns.
    bool writePlane(const void *pixels, bool kept = false);

    // Writes what is staged and closes. False when anything failed, or
    // fewer planes were written than begin() announced. A file that was
    // never begun is removed: a TIFF without a page is no image.
    bool close();

    bool failed() const { return !reason.empty(); }
    const std::string &error() const { return reason; }
    const std::string &path() const { return name; }

    struct Io; // the file behind libtiff

private:
    void fail(const std::string &why);
    void rewriteDescription();

    std::string name;
    std::string reason;
    std::unique_ptr<Io> io;
    void *tiff = nullptr; // TIFF *
    OmeImage image;
    std::string description;
    std::string uuid;
    std::optional<OmeImage> described;
    uint32_t written = 0;
    bool started = false;
    bool big = false;
};

} // namespace acquisition
