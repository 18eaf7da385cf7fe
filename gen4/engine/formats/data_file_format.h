// The data file of a table: its 512-byte header and the layout of a record.
//
//   offset 0                      header (512 bytes, never enciphered)
//   offset 512                    field count x 768-byte field descriptors
//                                 (field_descriptor.h), one cipher block
//   offset 512 + 768 x fields     physical record 1, 2, ... (record size each)
//
// Physical record n (1-based) lies at the data offset + (n - 1) x record size.
// A record starts with the 25-byte record header, then per stored field its NULL
// byte (1 = value, 0 = NULL) and its value, then zero padding up to the record
// size, which is a multiple of 8 and at most 65534.
//
// All integers are little-endian. The header is decoded into `TDataFileHeader`
// and encoded back whole; reserved bytes are written as zeros.
#pragma once

#include <climits>
#include <cstdint>
#include <span>
#include <string>

#include "gen4/support/md5.h"

namespace varnok4 {

struct TDataFileLayout {
    static constexpr int32_t HeaderSize = 512;

    // Header: offset, width: meaning
    static constexpr int32_t ChangeCountOffset = 0;        // int32: + 1 on every header write and mark
    static constexpr int32_t ReservedOffset = 4;           // 4: written as 0
    static constexpr int32_t VersionOffset = 8;            // uint8: table format version (6)
    static constexpr int32_t SignatureOffset = 9;          // 16: MD5 of the engine signature text
    static constexpr int32_t FreeRecordOffset = 25;        // int32: head of the free-record list, 0 none
    static constexpr int32_t NextRecordOffset = 29;        // int32: physical records + 1
    static constexpr int32_t LastRecordIdOffset = 33;      // int32: last RecordID handed out
    static constexpr int32_t LastAutoIncOffset = 37;       // int32: last auto-increment value handed out
    static constexpr int32_t RecordCountOffset = 41;       // int32: live records
    static constexpr int32_t RecordSizeOffset = 45;        // uint16: physical record size
    static constexpr int32_t FieldCountOffset = 47;        // uint16: stored fields (at most 1024)
    static constexpr int32_t BlobFieldCountOffset = 49;    // uint16: BLOB fields (at most 128)
    static constexpr int32_t BlobBlockSizeOffset = 51;     // int32: block size of the BLOB file
    static constexpr int32_t LastBlobStampOffset = 55;     // int32: last BLOB stamp handed out
    static constexpr int32_t IndexPageSizeOffset = 59;     // int32: page size of the index file
    static constexpr int32_t LastUpdatedOffset = 63;       // float64: last header write, date-time - 693594
    static constexpr int32_t DescriptionOffset = 71;       // 101: length byte + up to 100 characters
    static constexpr int32_t EncryptedOffset = 172;        // uint8: 1 = enciphered table
    static constexpr int32_t PasswordDigestOffset = 173;   // 16: password digest of an encrypted table
    static constexpr int32_t LocaleIdOffset = 189;         // uint32: locale identifier, 0 default
    static constexpr int32_t UserMajorOffset = 193;        // uint16: user major version
    static constexpr int32_t UserMinorOffset = 195;        // uint16: user minor version
    static constexpr int32_t ModifiedOffset = 197;         // uint8: the modified flag when it was written
    static constexpr int32_t TailReservedOffset = 198;     // 314: written as 0

    static constexpr int32_t MaxDescriptionLength = 100;

    // Record header: offset, width: meaning
    static constexpr int32_t StatusOffset = 0;             // uint8: 0 live, 1 deleted
    static constexpr int32_t LinkOffset = 1;               // int32: next free record, or own number
    static constexpr int32_t RecordIdOffset = 5;           // int32: RecordID
    static constexpr int32_t RecordHashOffset = 9;         // 16: MD5 of the record's field bytes
    static constexpr int32_t RecordHeaderSize = 25;        // the first field's NULL byte

    static constexpr uint8_t StatusLive = 0;
    static constexpr uint8_t StatusDeleted = 1;

    // Limits of the layout.
    static constexpr uint8_t CurrentVersion = 6;
    static constexpr int32_t MaxFieldCount = 1024;
    static constexpr int32_t MaxBlobFieldCount = 128;
    static constexpr int32_t MaxRecordSize = 65534;
    static constexpr int32_t RecordSizeAlignment = 8;
    static constexpr int32_t FieldDescriptorSize = 768;

    // The table settings creation accepts: sizes are rounded up to a multiple
    // of 8 and must then lie in these ranges.
    static constexpr int32_t SizeGranule = 8;
    static constexpr int32_t MinIndexPageSize = 1024;
    static constexpr int32_t MaxIndexPageSize = 16384;
    static constexpr int32_t MinBlobBlockSize = 64;
    static constexpr int32_t MaxBlobBlockSize = 65536;

    // The header stores the last-update time this many days earlier than the
    // date-time it stands for.
    static constexpr double LastUpdatedBias = 693594.0;
};

// The decoded header. `LastUpdated` is the stored value (readers add the bias).
struct TDataFileHeader {
    int32_t ChangeCount = 0;
    uint8_t Version = 0;
    TMD5Digest SignatureDigest{};
    int32_t FreeRecord = 0;
    int32_t NextRecord = 0;
    int32_t LastRecordId = 0;
    int32_t LastAutoIncValue = 0;
    int32_t RecordCount = 0;
    uint16_t RecordSize = 0;
    uint16_t FieldCount = 0;
    uint16_t BlobFieldCount = 0;
    int32_t BlobBlockSize = 0;
    int32_t LastBlobStamp = 0;
    int32_t IndexPageSize = 0;
    double LastUpdated = 0;
    std::string Description;  // at most 100 characters
    uint8_t Encrypted = 0;
    TMD5Digest PasswordDigest{};
    uint32_t LocaleId = 0;
    uint16_t UserMajorVersion = 0;
    uint16_t UserMinorVersion = 0;
    uint8_t Modified = 0;

    bool operator==(const TDataFileHeader&) const = default;
};

// Writes the whole 512-byte image; the description is cut to 100 characters.
void EncodeDataFileHeader(const TDataFileHeader& header,
                          std::span<uint8_t, TDataFileLayout::HeaderSize> image);
// Reads the image; a description length beyond 100 (a damaged file) is cut to 100.
void DecodeDataFileHeader(std::span<const uint8_t, TDataFileLayout::HeaderSize> image,
                          TDataFileHeader& header);

// Whether an index page size is one table creation can have chosen.
constexpr bool IsIndexPageSizeInRange(int32_t size) {
    return size >= TDataFileLayout::MinIndexPageSize && size <= TDataFileLayout::MaxIndexPageSize &&
           size % TDataFileLayout::SizeGranule == 0;
}

// Whether the header's sizes and counts lie in the ranges table creation gives
// them: the engine sizes record buffers, pages and blocks from them, so a
// damaged header must be refused before any of them is used. A page or block
// size of 0 is a file whose table settings were never set; the index and BLOB
// files refuse sizes they cannot use when they open.
bool DataFileHeaderSizesInRange(const TDataFileHeader& header);

// Where field descriptor `position` (1-based) and record `number` (1-based) lie.
inline int64_t FieldDescriptorOffset(int32_t position) {
    return TDataFileLayout::HeaderSize + int64_t(position - 1) * TDataFileLayout::FieldDescriptorSize;
}
inline int64_t DataOffsetFor(int32_t fieldCount) {
    return TDataFileLayout::HeaderSize + int64_t(fieldCount) * TDataFileLayout::FieldDescriptorSize;
}
inline int64_t RecordOffset(int32_t fieldCount, int32_t recordSize, int32_t number) {
    return DataOffsetFor(fieldCount) + int64_t(number - 1) * recordSize;
}

}  // namespace varnok4
