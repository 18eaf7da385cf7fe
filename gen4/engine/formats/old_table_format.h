// The files of older table versions (1.00 to 3.00), as the table upgrade reads
// them. Nothing here writes them: the current engine only converts them.
//
// Version bytes 0..5 stand for 1.00, 1.02, 1.04, 1.08, 2.00 and 3.00.
//
//   data file   127-byte header, field count x old field descriptors (265 bytes
//               before 1.08, 768 from 1.08 on), then the records of the old
//               record size; a record starts with status byte, free link and
//               RecordID (9 bytes)
//   index file  one header of 2560 bytes (before 1.08) or 4096 bytes holding
//               the index descriptors; then 4096-byte pages, page n at n x 4096,
//               its next link at byte 7
//   BLOB file   512-byte header, then blocks of the old block size, each with
//               the 18-byte block header of the current format
//
// Before 3.00 BLOB links (free head, end, prior and next links, a record's
// first block) are byte offsets into the BLOB file, from 3.00 block numbers.
//
// An encrypted old table is scrambled (`ScrambleBuffer`, text_utils.h), not
// enciphered: the header's description and password each with the header pair
// of seeds; each field descriptor, each record, the index header, each
// full-text parameter page, the BLOB header, and each block's header and rest
// (separately) with the content pair.
//
// Every decoder reads only the bytes its layout names; counted texts are cut
// to their capacity. Callers check counts and sizes against the file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace varnok4 {

struct TOldTableLayout {
    // Version bytes.
    static constexpr uint8_t Version100 = 0;
    static constexpr uint8_t Version102 = 1;
    static constexpr uint8_t Version104 = 2;
    static constexpr uint8_t Version108 = 3;
    static constexpr uint8_t Version200 = 4;
    static constexpr uint8_t Version300 = 5;

    // Data-file header: offset, width: meaning
    static constexpr int32_t HeaderSize = 127;
    static constexpr int32_t ChangeCountOffset = 0;      // int32
    static constexpr int32_t BlobBlockSizeOffset = 4;    // int32: block size of the BLOB file
    static constexpr int32_t VersionOffset = 8;          // uint8
    static constexpr int32_t FreeRecordOffset = 9;       // int32: head of the free-record list
    static constexpr int32_t NextRecordOffset = 13;      // int32: physical records + 1
    static constexpr int32_t LastRecordIdOffset = 17;    // int32: last RecordID and auto-increment value
    static constexpr int32_t RecordSizeOffset = 21;      // uint16
    static constexpr int32_t FieldCountOffset = 23;      // uint16
    static constexpr int32_t BlobFieldCountOffset = 25;  // uint16
    static constexpr int32_t LastUpdatedOffset = 27;     // 8: carried whole to the current header
    static constexpr int32_t DescriptionOffset = 35;     // 51: counted, up to 50 characters
    static constexpr int32_t EncryptedOffset = 86;       // uint8
    static constexpr int32_t PasswordOffset = 87;        // 16: counted, up to 15 characters
    static constexpr int32_t LanguageIdOffset = 103;     // uint16
    static constexpr int32_t SortIdOffset = 105;         // uint16
    static constexpr int32_t UserMajorOffset = 107;      // uint16
    static constexpr int32_t UserMinorOffset = 109;      // uint16
    static constexpr int32_t LastBlobStampOffset = 112;  // int32
    static constexpr int32_t DescriptionCapacity = 50;
    static constexpr int32_t PasswordCapacity = 15;
    static constexpr int32_t RecordHeaderSize = 9;

    // Field descriptor from 1.08 on: offset, width: meaning
    static constexpr int32_t FieldSize = 768;
    static constexpr int32_t FieldNumberOffset = 0;       // int16
    static constexpr int32_t FieldNameOffset = 2;         // 31: counted, up to 30
    static constexpr int32_t FieldDescriptionOffset = 33; // 51: counted, up to 50
    static constexpr int32_t FieldTypeOffset = 84;        // uint8
    static constexpr int32_t FieldSubtypeOffset = 85;     // uint8
    static constexpr int32_t FieldSizeOffset = 86;        // uint8: declared size
    static constexpr int32_t FieldScaleOffset = 87;       // uint8
    static constexpr int32_t FieldBcdScaleOffset = 89;    // uint8
    static constexpr int32_t FieldRecordOffset = 90;      // uint16: NULL byte (an auto-increment value: the value)
    static constexpr int32_t FieldRequiredOffset = 92;    // uint8
    static constexpr int32_t FieldCharCaseOffset = 93;    // uint8: read from 2.00 on
    static constexpr int32_t FieldMinimumOffset = 94;     // 51: counted text
    static constexpr int32_t FieldMaximumOffset = 145;    // 51: counted text
    static constexpr int32_t FieldDefaultOffset = 196;    // 51: counted text
    // Field descriptor before 1.08 (number, name, description, type, subtype
    // and size as above): offset, width: meaning
    static constexpr int32_t ShortFieldSize = 265;
    static constexpr int32_t ShortFieldScaleOffset = 87;     // uint8: scale and BCD scale
    static constexpr int32_t ShortFieldRecordOffset = 88;    // uint16
    static constexpr int32_t ShortFieldRequiredOffset = 90;  // uint8
    static constexpr int32_t ShortFieldMinimumOffset = 92;   // 51
    static constexpr int32_t ShortFieldMaximumOffset = 143;  // 51
    static constexpr int32_t ShortFieldDefaultOffset = 194;  // 51
    static constexpr int32_t FieldNameCapacity = 30;
    static constexpr int32_t FieldTextCapacity = 50;

    // Index-file header: offset, width: meaning
    static constexpr int32_t IndexHeaderSize = 4096;       // from 1.08 on
    static constexpr int32_t ShortIndexHeaderSize = 2560;  // before 1.08
    static constexpr int32_t IndexChangeCountOffset = 0;   // int32
    static constexpr int32_t IndexCountOffset = 13;        // uint8: secondary indexes
    static constexpr int32_t IndexDescriptorsOffset = 14;  // 32 descriptors
    static constexpr int32_t TextFieldCountOffset = 3891;  // uint8 (3.00)
    static constexpr int32_t TextFieldsOffset = 3908;      // 16 x int16 (3.00)
    static constexpr int32_t TextParamPageOffset = 3950;   // int32: first parameter page (3.00)
    static constexpr int32_t NoPrimaryOffset = 3978;       // uint8: no primary index (from 1.08 on)
    static constexpr int32_t IndexSlots = 32;
    static constexpr int32_t IndexKeyFields = 16;
    static constexpr int32_t IndexPageSize = 4096;
    static constexpr int32_t IndexPageNextOffset = 7;      // int32 in every page

    // Index descriptor from 1.08 on (120 bytes): offset, width: meaning
    static constexpr int32_t IndexSize = 120;
    static constexpr int32_t IndexNameOffset = 0;             // 31: counted, up to 30
    static constexpr int32_t IndexKeySizeOffset = 31;         // uint16
    static constexpr int32_t IndexDescendingOffset = 33;      // uint8
    static constexpr int32_t IndexCaseInsensitiveOffset = 34; // uint8
    static constexpr int32_t IndexUniqueOffset = 35;          // uint8
    static constexpr int32_t IndexCompressionOffset = 36;     // uint8
    static constexpr int32_t IndexFieldCountOffset = 37;      // uint8
    static constexpr int32_t IndexFieldsOffset = 54;          // 16 x int16
    // Before 1.08 (76 bytes): name as above, then
    static constexpr int32_t ShortIndexSize = 76;
    static constexpr int32_t ShortIndexKeySizeOffset = 31;         // uint8
    static constexpr int32_t ShortIndexDescendingOffset = 32;      // uint8
    static constexpr int32_t ShortIndexCaseInsensitiveOffset = 33; // uint8
    static constexpr int32_t ShortIndexUniqueOffset = 34;          // uint8
    static constexpr int32_t ShortIndexFieldCountOffset = 35;      // uint8
    static constexpr int32_t ShortIndexFieldsOffset = 36;          // 16 x int16

    // BLOB-file header: offset, width: meaning
    static constexpr int32_t BlobHeaderSize = 512;
    static constexpr int32_t BlobChangeCountOffset = 0;  // int32
    static constexpr int32_t BlobFreeOffset = 9;         // int32: free-block head
    static constexpr int32_t BlobEndOffset = 13;         // int32: end of the file (blocks + 1)
    static constexpr int32_t BlockHeaderSize = 18;       // block header, scrambled on its own

    // Seeds of the scrambled parts: the header's description and password, and
    // everything else.
    static constexpr std::array<uint8_t, 2> HeaderSeeds{0xA7, 0x3C};
    static constexpr std::array<uint8_t, 2> ContentSeeds{0x5D, 0xE2};
};

struct TOldDataHeader {
    int32_t ChangeCount = 0;
    int32_t BlobBlockSize = 0;
    uint8_t Version = 0;
    int32_t FreeRecord = 0;
    int32_t NextRecord = 0;
    int32_t LastRecordId = 0;
    uint16_t RecordSize = 0;
    uint16_t FieldCount = 0;
    uint16_t BlobFieldCount = 0;
    double LastUpdated = 0;
    std::string Description;  // unscrambled
    uint8_t Encrypted = 0;
    std::string Password;     // unscrambled; a secret
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;
    uint16_t UserMajorVersion = 0;
    uint16_t UserMinorVersion = 0;
    int32_t LastBlobStamp = 0;
};

struct TOldFieldDescriptor {
    int16_t Number = 0;
    std::string Name;
    std::string Description;
    uint8_t Type = 0;
    uint8_t Subtype = 0;
    uint8_t Size = 0;
    uint8_t Scale = 0;
    uint8_t BcdScale = 0;
    uint16_t RecordOffset = 0;
    uint8_t Required = 0;
    uint8_t CharCase = 0;
    std::string Minimum;
    std::string Maximum;
    std::string Default;
};

struct TOldIndexDescriptor {
    std::string Name;
    uint16_t KeySize = 0;
    uint8_t Descending = 0;
    uint8_t CaseInsensitive = 0;
    uint8_t Unique = 0;
    uint8_t Compression = 0;
    uint8_t FieldCount = 0;  // as stored; callers cut it to 16
    std::array<int16_t, TOldTableLayout::IndexKeyFields> Fields{};
};

struct TOldIndexHeader {
    int32_t ChangeCount = 0;
    uint8_t IndexCount = 0;
    std::array<TOldIndexDescriptor, TOldTableLayout::IndexSlots> Indexes{};
    uint8_t NoPrimary = 0;
    uint8_t TextFieldCount = 0;
    std::array<int16_t, TOldTableLayout::IndexKeyFields> TextFields{};
    int32_t TextParamPage = 0;
};

struct TOldBlobHeader {
    int32_t ChangeCount = 0;
    int32_t FreeBlock = 0;
    int32_t End = 0;
};

// The sizes that depend on the version.
int32_t OldFieldDescriptorSize(uint8_t version);
int32_t OldIndexHeaderSize(uint8_t version);

// Scrambling is its own inverse; these undo it in place.
void UnscrambleOldHeaderText(std::span<uint8_t> bytes);
void UnscrambleOldContent(std::span<uint8_t> bytes);

// `image` holds at least `HeaderSize` bytes, as stored (scrambled texts).
void DecodeOldDataHeader(std::span<const uint8_t, TOldTableLayout::HeaderSize> image, TOldDataHeader& header);
// `image` holds one unscrambled descriptor of `OldFieldDescriptorSize(version)`.
void DecodeOldFieldDescriptor(uint8_t version, std::span<const uint8_t> image, TOldFieldDescriptor& field);
// `image` holds the unscrambled header of `OldIndexHeaderSize(version)`.
void DecodeOldIndexHeader(uint8_t version, std::span<const uint8_t> image, TOldIndexHeader& header);
void DecodeOldBlobHeader(std::span<const uint8_t, TOldTableLayout::BlobHeaderSize> image, TOldBlobHeader& header);

}  // namespace varnok4
