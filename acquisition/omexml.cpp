// The OME-XML of the OME-TIFFs: what readers learn of the planes (size,
// pixel type, significant bits, the modulo along T) and the map annotations,
// as text; the TIFF that carries it is ometiff.cpp's.
#include "ometiff.h"

#include "cameraframe.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace acquisition {

namespace {

// The size written into the XML follows the camera frame's own constants, so SizeX and SizeY
// change with them.
constexpr uint32_t planeColumns = frameColumns;
constexpr uint32_t planeRows = frameRows;

// One routine serves attribute values and element text alike, which is why the double quote is
// escaped too; an apostrophe can pass because the attributes here are double-quoted. "a<b" becomes
// "a&lt;b".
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
        // The cast keeps bytes from 0x80 up, the parts of multi-byte UTF-8 characters: where char
        // is signed they would compare as negative and be dropped. A carriage return is dropped.
        default:
            // Control characters other than tab and line end are not allowed in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                out += c;
        }
    }
    return out;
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
    // Reached only by a value that is none of the enumerators; omeTypeName() falls back to the
    // matching "uint8".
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

// Two 64-bit draws fill the 16 bytes, then the version and variant bits are set over them, so 122
// random bits remain.
std::string newUuid()
{
    std::random_device device;
    std::mt19937_64 generator((uint64_t(device()) << 32) ^ device());
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const uint64_t r = generator();
        std::memcpy(bytes + i, &r, 8);
    }
    // A byte 0xB7 becomes 0x47, so the third group starts with 4. Below, 0xFF becomes 0xBF: the
    // fourth group starts with 8, 9, a or b.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40); // version 4: random
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80); // the RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string text = "urn:uuid:";
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

// to_chars ignores the locale, so the decimal separator is a point everywhere: 0.5 gives "0.5",
// 250.0 gives "250".
std::string decimalText(double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating NUL; the end pointer sets the length. The shortest form of a
    // double takes at most 24 characters, so the buffer suffices.
    return std::string(text, result.ptr);
}

// The length of the text varies with the digits of the plane count, the names and the annotations,
// which matters when describe() has to fit a new text into the room begin() left.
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
    // With one Z and one C, page t holds the plane at T = t.
    x += "<TiffData IFD=\"0\" PlaneCount=\"" + planes + "\"/>\n";
    x += "</Pixels>\n";
    // The modulo's reference first: tifffile takes the first one for it.
    int next = 0;
    // References and annotations are numbered separately and must agree: with a modulo and two
    // maps, the modulo is 0 and the maps are 1 and 2; without it the maps are 0 and 1.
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
            // The labels are written in plane order, and their number is not compared with
            // image.planes here.
            for (double label : m.labels)
                x += "<Label>" + decimalText(label) + "</Label>";
            x += "</ModuloAlongT>\n</Modulo></Value></XMLAnnotation>\n";
        }
        for (const OmeMap &map : image.maps) {
            x += "<MapAnnotation ID=\"Annotation:" + std::to_string(next++) + "\" Namespace=\"" + escaped(map.ns) +
                 "\"><Value>\n";
            // Pairs keep their order, and a repeated key gives a second entry.
            for (const auto &[key, value] : map.values)
                x += "<M K=\"" + escaped(key) + "\">" + escaped(value) + "</M>\n";
            x += "</Value></MapAnnotation>\n";
        }
        x += "</StructuredAnnotations>\n";
    }
    x += "</OME>\n";
    return x;
}

} // namespace acquisition
