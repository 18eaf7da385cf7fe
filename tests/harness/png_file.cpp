/*
 * Saves RGB screenshots as PNG files and loads them back, handling just the subset it writes:
 * 8-bit RGB, no interlacing, and rows with filter 0. Writing builds the file in memory, chunk by
 * chunk, around one zlib stream. Reading walks the chunks, checks each CRC, gathers the compressed
 * data and unpacks it only after the end chunk, when the size from the header is known.
 */
#include "harness/png_file.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace harness {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kIhdrSize = 13;
constexpr uint8_t kBitDepth = 8;
constexpr uint8_t kColourTypeRgb = 2;
// Larger screenshots are refused when read back: the tests never take one.
constexpr uint32_t kMaxSide = 16384;

// PNG stores integers with the highest byte first, whatever the machine's own order.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Each byte is widened before shifting, since shifting a promoted int by 24 could reach its sign
// bit. Four bytes must be readable at p.
uint32_t GetU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The length field counts the data alone, while the CRC covers type and data. An empty chunk such
// as IEND therefore takes 12 bytes: length 0, type and CRC.
void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutU32(out, static_cast<uint32_t>(data.size()));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(4 + data.size()));
    PutU32(out, static_cast<uint32_t>(crc));
}

}  // namespace

// Gives the pixel as 0xRRGGBB. With Width 10, x = 2 and y = 1 start at byte (10 + 2) * 3 = 36. The
// coordinates are not checked.
uint32_t RgbImage::At(int x, int y) const {
    const size_t at = (static_cast<size_t>(y) * Width + x) * 3;
    return (uint32_t{Pixels[at]} << 16) | (uint32_t{Pixels[at + 1]} << 8) | Pixels[at + 2];
}

// Pixels must hold Width * Height * 3 bytes, because rows are copied without a check. A path that
// cannot be opened makes the final stream test return false.
bool WritePng(const std::string& path, const RgbImage& image) {
    std::vector<uint8_t> header;
    PutU32(header, static_cast<uint32_t>(image.Width));
    PutU32(header, static_cast<uint32_t>(image.Height));
    // The three zeros are the standard compression method, the standard filter method and no
    // interlacing.
    header.insert(header.end(), {kBitDepth, kColourTypeRgb, 0, 0, 0});

    const size_t stride = static_cast<size_t>(image.Width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((stride + 1) * image.Height);
    for (int y = 0; y < image.Height; ++y) {
        raw.push_back(0);  // filter: none
        const auto row = image.Pixels.begin() + static_cast<ptrdiff_t>(stride * y);
        raw.insert(raw.end(), row, row + static_cast<ptrdiff_t>(stride));
    }
    // compressBound gives the worst case. compress2 then sets packedSize to the real size, and the
    // resize below trims the buffer so that the chunk gets the right length.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
        return false;
    }
    packed.resize(packedSize);

    std::vector<uint8_t> file(std::begin(kSignature), std::end(kSignature));
    PutChunk(file, "IHDR", header);
    PutChunk(file, "IDAT", packed);
    PutChunk(file, "IEND", {});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

// Use image only after a true result: its sides are set while the header is read, before the pixel
// data has been checked.
bool ReadPng(const std::string& path, RgbImage& image) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty and fails the size test, before memcmp could
    // read past the end.
    if (file.size() < sizeof kSignature || std::memcmp(file.data(), kSignature, sizeof kSignature) != 0) {
        return false;
    }
    size_t at = sizeof kSignature;
    std::vector<uint8_t> packed;
    bool haveHeader = false;
    bool ended = false;
    while (!ended) {
        // A chunk has 12 bytes besides its data: length, type and CRC. This test must come first,
        // as it keeps the subtraction in the length test below from wrapping.
        if (file.size() - at < 12) return false;
        const uint32_t length = GetU32(&file[at]);
        if (length > file.size() - at - 12) return false;
        const uint8_t* type = &file[at + 4];
        const uint8_t* data = &file[at + 8];
        if (crc32(0, type, length + 4) != GetU32(data + length)) return false;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            // The length is tested first, so the fixed offsets into the header stay inside the
            // chunk.
            if (length != kIhdrSize || data[8] != kBitDepth || data[9] != kColourTypeRgb ||
                data[12] != 0) {
                return false;
            }
            const uint32_t width = GetU32(data);
            const uint32_t height = GetU32(data + 4);
            // Limits the later allocation: at most (16384 * 3 + 1) * 16384 = 805322752 bytes for
            // the unpacked rows.
            if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
            image.Width = static_cast<int>(width);
            image.Height = static_cast<int>(height);
            haveHeader = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // A PNG may split its zlib stream over several IDAT chunks, so the parts are joined
            // before unpacking. Chunks of other types are skipped once their CRC matches.
            packed.insert(packed.end(), data, data + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        }
        at += 12 + length;
    }
    if (!haveHeader) return false;
    const size_t stride = static_cast<size_t>(image.Width) * 3;
    std::vector<uint8_t> raw((stride + 1) * image.Height);
    uLongf rawSize = static_cast<uLongf>(raw.size());
    // Data too large for the buffer makes uncompress fail, and data too short shows in rawSize, so
    // exactly the announced number of rows is accepted.
    if (uncompress(raw.data(), &rawSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
        rawSize != raw.size()) {
        return false;
    }
    image.Pixels.clear();
    image.Pixels.reserve(stride * image.Height);
    for (int y = 0; y < image.Height; ++y) {
        // Each stored row is one filter byte plus stride bytes: for width 2 that is 7, so row 1
        // starts at offset 7.
        const uint8_t* row = &raw[(stride + 1) * y];
        if (row[0] != 0) return false;  // only the filter our writer uses
        image.Pixels.insert(image.Pixels.end(), row + 1, row + 1 + stride);
    }
    return true;
}

}  // namespace harness
