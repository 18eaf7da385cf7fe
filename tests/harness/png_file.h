// Writing and reading 8-bit RGB PNG files, enough for window screenshots.
//
// A file is the 8-byte signature followed by chunks; each chunk is:
//   length (4 bytes, big-endian, of the data only), type (4 ASCII bytes),
//   data (length bytes), CRC-32 (4 bytes, big-endian, over type and data).
// Our files hold three chunks: IHDR, one IDAT, IEND. IHDR's data (13 bytes) is:
//   width (4), height (4), bit depth (1, here 8), colour type (1, here 2 = RGB),
//   compression (1, 0), filter method (1, 0), interlace (1, 0).
// IDAT holds the zlib stream of the rows, each row one filter byte (here 0, none)
// and width x 3 bytes red, green, blue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

struct RgbImage {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Pixels;  // rows top to bottom, 3 bytes a pixel

    uint32_t At(int x, int y) const;  // 0x00RRGGBB
};

// Writes the image; false when the file cannot be written.
bool WritePng(const std::string& path, const RgbImage& image);
// Reads a file that WritePng wrote (8-bit RGB, filter 0, one or more IDAT
// chunks); false for anything else or a damaged file.
bool ReadPng(const std::string& path, RgbImage& image);

}  // namespace harness
