/*
 * Converts the BLOB file header and the block header between their structs and the bytes on disk,
 * each encode and decode pair working over the same offsets. The fixed-extent spans settle the
 * image sizes at compile time, so nothing here checks a length or a value: a decoded struct holds
 * whatever the bytes said, and range checks are up to the caller.
 */
#include "gen4/engine/formats/blob_file_format.h"

#include <cstring>

#include "gen4/engine/core/byte_order.h"

namespace varnok4 {

using L = TBlobFileLayout;

void EncodeBlobFileHeader(const TBlobFileHeader& header, std::span<uint8_t, L::HeaderSize> image) {
    uint8_t* p = image.data();
    // Cleared first because no store below covers the reserved bytes 4..7 and 34..511, which have
    // to be written as 0.
    std::memset(p, 0, L::HeaderSize);
    PutInt32LE(p + L::ChangeCountOffset, header.ChangeCount);
    p[L::VersionOffset] = header.Version;
    std::memcpy(p + L::SignatureOffset, header.SignatureDigest.data(), header.SignatureDigest.size());
    PutInt32LE(p + L::FreeBlockOffset, header.FreeBlock);
    PutInt32LE(p + L::NextBlockOffset, header.NextBlock);
    p[L::ModifiedOffset] = header.Modified;
}

void DecodeBlobFileHeader(std::span<const uint8_t, L::HeaderSize> image, TBlobFileHeader& header) {
    const uint8_t* p = image.data();
    header.ChangeCount = GetInt32LE(p + L::ChangeCountOffset);
    header.Version = p[L::VersionOffset];
    std::memcpy(header.SignatureDigest.data(), p + L::SignatureOffset, header.SignatureDigest.size());
    header.FreeBlock = GetInt32LE(p + L::FreeBlockOffset);
    header.NextBlock = GetInt32LE(p + L::NextBlockOffset);
    header.Modified = p[L::ModifiedOffset];
}

// The five fields fill the 18 bytes without a gap (4 + 4 + 2 + 4 + 4), so unlike the file header
// the image needs no clearing first.
void EncodeBlockHeader(const TBlockHeader& header, std::span<uint8_t, L::BlockHeaderSize> image) {
    uint8_t* p = image.data();
    PutInt32LE(p + L::PriorBlockOffset, header.PriorBlock);
    PutInt32LE(p + L::NextBlockLinkOffset, header.NextBlock);
    PutUInt16LE(p + L::DataLengthOffset, header.DataLength);
    PutInt32LE(p + L::StampOffset, header.Stamp);
    PutInt32LE(p + L::BlobSizeOffset, header.BlobSize);
}

void DecodeBlockHeader(std::span<const uint8_t, L::BlockHeaderSize> image, TBlockHeader& header) {
    const uint8_t* p = image.data();
    header.PriorBlock = GetInt32LE(p + L::PriorBlockOffset);
    header.NextBlock = GetInt32LE(p + L::NextBlockLinkOffset);
    header.DataLength = GetUInt16LE(p + L::DataLengthOffset);
    header.Stamp = GetInt32LE(p + L::StampOffset);
    header.BlobSize = GetInt32LE(p + L::BlobSizeOffset);
}

}  // namespace varnok4
