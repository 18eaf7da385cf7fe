// The BLOB file of a table: a 512-byte header, then fixed-size blocks.
//
//   offset 0                   header (512 bytes, one cipher block when encrypted)
//   offset 512 + (n - 1) x B   block n (1-based), B = the data header's block size
//
// Every BLOB value is a chain of blocks linked both ways. The record holds the
// number of the chain's first block and the value's BLOB stamp; every block of
// the chain carries the same stamp, so a reader that finds another stamp knows
// the value was rewritten since it read the record. A value of S stored bytes
// takes ceil(S / (B - 18)) blocks, every one but the last full; an empty value
// has no blocks (first block 0). Free blocks are a list through their next links,
// headed in the file header. Each block is enciphered whole when the table is.
//
// All integers are little-endian.
#pragma once

#include <cstdint>
#include <span>

#include "gen4/support/md5.h"

namespace varnok4 {

struct TBlobFileLayout {
    static constexpr int32_t HeaderSize = 512;

    // Header: offset, width: meaning
    static constexpr int32_t ChangeCountOffset = 0;   // int32: + 1 on every header write and mark
    static constexpr int32_t ReservedOffset = 4;      // 4: written as 0
    static constexpr int32_t VersionOffset = 8;       // uint8: table format version (6)
    static constexpr int32_t SignatureOffset = 9;     // 16: MD5 of the engine signature text
    static constexpr int32_t FreeBlockOffset = 25;    // int32: head of the free-block list, 0 none
    static constexpr int32_t NextBlockOffset = 29;    // int32: blocks + 1
    static constexpr int32_t ModifiedOffset = 33;     // uint8: the modified flag when it was written
    static constexpr int32_t TailReservedOffset = 34; // 478: written as 0

    // Block header: offset, width: meaning
    static constexpr int32_t PriorBlockOffset = 0;    // int32: prior block of the chain, 0 in the first
    static constexpr int32_t NextBlockLinkOffset = 4; // int32: next block (chain or free list), 0 last
    static constexpr int32_t DataLengthOffset = 8;    // uint16: data bytes used in this block
    static constexpr int32_t StampOffset = 10;        // int32: BLOB stamp of the owning value
    static constexpr int32_t BlobSizeOffset = 14;     // int32: stored value size (first block only)
    static constexpr int32_t BlockHeaderSize = 18;    // data starts here

    static constexpr uint8_t CurrentVersion = 6;

    // Block sizes a file can have: room for the header and some data, and a data
    // part whose used length fits the 16-bit field.
    static constexpr int32_t MinBlockSize = BlockHeaderSize + 1;
    static constexpr int32_t MaxBlockSize = BlockHeaderSize + 65535;
};

// A BLOB field's value in a record image: 8 bytes after the field's NULL byte.
struct TBlobFieldLayout {
    // offset, width: meaning
    static constexpr int32_t FirstBlockOffset = 0;  // int32: first block, 0 empty; < 0 an open value's handle
    static constexpr int32_t StampOffset = 4;       // int32: BLOB stamp of the value
    static constexpr int32_t Size = 8;
};

struct TBlobFileHeader {
    int32_t ChangeCount = 0;
    uint8_t Version = 0;
    TMD5Digest SignatureDigest{};
    int32_t FreeBlock = 0;
    int32_t NextBlock = 0;
    uint8_t Modified = 0;

    bool operator==(const TBlobFileHeader&) const = default;
};

struct TBlockHeader {
    int32_t PriorBlock = 0;
    int32_t NextBlock = 0;
    uint16_t DataLength = 0;
    int32_t Stamp = 0;
    int32_t BlobSize = 0;

    bool operator==(const TBlockHeader&) const = default;
};

void EncodeBlobFileHeader(const TBlobFileHeader& header,
                          std::span<uint8_t, TBlobFileLayout::HeaderSize> image);
void DecodeBlobFileHeader(std::span<const uint8_t, TBlobFileLayout::HeaderSize> image,
                          TBlobFileHeader& header);

void EncodeBlockHeader(const TBlockHeader& header,
                       std::span<uint8_t, TBlobFileLayout::BlockHeaderSize> image);
void DecodeBlockHeader(std::span<const uint8_t, TBlobFileLayout::BlockHeaderSize> image,
                       TBlockHeader& header);

// Where block `number` (1-based) lies in a file of `blockSize` blocks.
inline int64_t BlockOffset(int32_t blockSize, int32_t number) {
    return TBlobFileLayout::HeaderSize + int64_t(number - 1) * blockSize;
}

}  // namespace varnok4
