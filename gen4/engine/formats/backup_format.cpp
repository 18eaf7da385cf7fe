// The fixed pieces of the backup file (backup_format.h).
#include "gen4/engine/formats/backup_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace varnok4 {

namespace {

// Shifting the value rather than copying its memory puts the lowest byte first on any host:
// 0x01020304 with N = 4 gives 04 03 02 01.
template <size_t N>
void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value) {
    for (size_t i = 0; i < N; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

template <size_t N>
uint64_t DecodeLittleEndian(std::span<const uint8_t, N> bytes) {
    uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift, since a shift by 32 or more would overflow
    // an int.
    for (size_t i = 0; i < N; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

void AppendBackupU32(std::vector<uint8_t>& out, uint32_t value) {
    AppendLittleEndian<TBackupFormat::CountSize>(out, value);
}

void AppendBackupI64(std::vector<uint8_t>& out, int64_t value) {
    AppendLittleEndian<TBackupFormat::FileSizeSize>(out, uint64_t(value));
}

void AppendBackupDouble(std::vector<uint8_t>& out, double value) {
    AppendLittleEndian<TBackupFormat::DateTimeSize>(out, std::bit_cast<uint64_t>(value));
}

void AppendBackupString(std::vector<uint8_t>& out, std::string_view text) {
    // The length byte can count to 255 at most. The same cut length drives the count and the copy,
    // so a text of 300 characters becomes 255 followed by exactly 255 characters.
    size_t length = std::min(text.size(), TBackupFormat::MaxStringLength);
    out.push_back(uint8_t(length));
    out.insert(out.end(), text.begin(), text.begin() + std::ptrdiff_t(length));
}

uint32_t DecodeBackupU32(std::span<const uint8_t, TBackupFormat::CountSize> bytes) {
    return uint32_t(DecodeLittleEndian(bytes));
}

int64_t DecodeBackupI64(std::span<const uint8_t, TBackupFormat::FileSizeSize> bytes) {
    return int64_t(DecodeLittleEndian(bytes));
}

double DecodeBackupDouble(std::span<const uint8_t, TBackupFormat::DateTimeSize> bytes) {
    return std::bit_cast<double>(DecodeLittleEndian(bytes));
}

void EncodeBackupHeader(const TBackupHeader& header, std::vector<uint8_t>& out) {
    // A digest shorter than 16 bytes is padded with zeros and a longer one is cut, which keeps the
    // version at its fixed offset.
    uint8_t digest[TBackupFormat::DigestSize] = {};
    std::memcpy(digest, header.Digest.data(), std::min(header.Digest.size(), sizeof digest));
    out.insert(out.end(), digest, digest + sizeof digest);
    AppendBackupI64(out, header.Version);
    AppendBackupDouble(out, header.DateTime);
    AppendBackupString(out, header.Description);
    AppendBackupU32(out, uint32_t(header.TableNames.size()));
    for (const std::string& name : header.TableNames) AppendBackupString(out, name);
}

void EncodeBackupFileEntry(std::string_view fileName, const uint32_t* blobFieldCount, int64_t size,
                           std::vector<uint8_t>& out) {
    AppendBackupString(out, fileName);
    // A null pointer leaves the four bytes out altogether, while a pointer to 0 still writes a
    // count of 0.
    if (blobFieldCount != nullptr) AppendBackupU32(out, *blobFieldCount);
    AppendBackupI64(out, size);
}

}  // namespace varnok4
