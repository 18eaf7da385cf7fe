// Layout of a table's index file: the header, the block of index descriptors and
// the page header.
//
//   offset 0       512-byte header (`TIndexFileHeader`)
//   offset 512     32 index descriptors of 768 bytes (`TIndexDescriptor`)
//   offset 25088   pages of the data-file header's index page size, page n at
//                  25088 + (n - 1) x page size
//
// Slot 0 is the primary index, slots 1 to 30 the secondary ones, slot 31 the
// full-text index. Every page starts with the 13-byte `TPageHeader`; what follows
// is described in index_page.h. When the table is encrypted the header, the
// descriptor block and every page image are enciphered as a whole each.
//
// Multi-byte numbers are little-endian. Names are counted strings (a length byte,
// then the characters).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gen4/engine/core/byte_order.h"
#include "gen4/support/md5.h"

namespace varnok4 {

// --- Sizes and limits -------------------------------------------------------------

constexpr int32_t IndexSlotCount = 32;
constexpr int32_t PrimaryIndexSlot = 0;
constexpr int32_t MaxSecondaryIndexes = 30;
constexpr int32_t TextIndexSlot = 31;
// Key fields an index may have.
constexpr int32_t MaxIndexKeyFields = 128;
// Longest index name.
constexpr size_t MaxIndexNameLength = 60;
// Longest sum of (compare size + 1) over the key fields of an index.
constexpr int32_t MaxIndexKeyLength = 4106;
// Bytes every key buffer holds: the longest key fields plus the record id that
// ends the key of a non-unique index.
constexpr int32_t MaxKeyBufferSize = MaxIndexKeyLength + 4;
// The table format version this engine writes and reads.
constexpr uint8_t IndexFileVersion = 6;

// The full-text index of slot 31.
inline constexpr const char* TextIndexName = "Sys Text";
constexpr int32_t TextIndexKeySize = 68;
// A full-text key, one per distinct word of an indexed field value of a record:
//   offset 0, 1 byte: the NULL byte, always 1
//   offset 1, 2 bytes: the field number, big-endian
//   offset 3, 61 bytes: the word upper-cased under the table's locale, zero-padded
//   offset 64, 4 bytes: the RecordID, order-preserving big-endian
// Keys compare by the first 3 bytes, then the word by collation, then the RecordID.
constexpr int32_t TextKeyFieldOffset = 1;
constexpr int32_t TextKeyHeadSize = 3;
constexpr int32_t TextKeyWordOffset = TextKeyHeadSize;
constexpr int32_t TextKeyWordSize = 61;
constexpr int32_t TextKeyRecordIdOffset = TextKeyWordOffset + TextKeyWordSize;
static_assert(TextKeyRecordIdOffset + 4 == TextIndexKeySize);
// Name shown in messages for the primary index, whose stored name is empty.
inline constexpr const char* PrimaryIndexDisplayName = "Primary";

// Field numbers of the two system fields in a key field list.
constexpr int16_t RecordIdFieldNumber = -1;
constexpr int16_t RecordHashFieldNumber = -2;

// Key compression of an index (descriptor offset 129); the components call the
// same values icNone, icDuplicateByte, icTrailingByte and icFull.
enum TIndexCompressionMode : uint8_t {
    IndexCompressionNone = 0,      // keys stored whole
    IndexCompressionPrefix = 1,    // leading bytes shared with the previous key dropped
    IndexCompressionSuffix = 2,    // trailing zero bytes dropped
    IndexCompressionFull = 3,      // both
};

// --- Header ---------------------------------------------------------------------

// The header at file offset 0, as numbers. Reserved bytes are always written as 0.
struct TIndexFileHeader {
    static constexpr size_t Size = 512;

    // offset, width: meaning
    static constexpr size_t OffsetChangeCount = 0;   // int32: + 1 on every header write
    static constexpr size_t OffsetReserved = 4;      // 4: written as 0
    static constexpr size_t OffsetVersion = 8;       // uint8: table format version, 6
    static constexpr size_t OffsetSignature = 9;     // 16: MD5 of the engine signature text
    static constexpr size_t OffsetFreePage = 25;     // int32: head of the free-page list, 0 none
    static constexpr size_t OffsetNextPage = 29;     // int32: pages + 1
    static constexpr size_t OffsetIndexCount = 33;   // uint8: secondary indexes, 0..30
    static constexpr size_t OffsetRoots = 34;        // 32 x int32: root page per slot, 0 empty
    static constexpr size_t OffsetDataRoots = 162;   // 32 x int32: full-text parameter chain (slot 31)
    static constexpr size_t OffsetModified = 290;    // uint8: modified flag when written; ignored on read
    static constexpr size_t OffsetReserved2 = 291;   // 221: written as 0

    int32_t ChangeCount = 0;
    uint8_t Version = 0;
    TMD5Digest Signature{};
    int32_t FreePage = 0;
    int32_t NextPage = 0;
    uint8_t IndexCount = 0;
    std::array<int32_t, IndexSlotCount> Roots{};
    std::array<int32_t, IndexSlotCount> DataRoots{};
    bool Modified = false;
};

void EncodeIndexFileHeader(const TIndexFileHeader& header, uint8_t* image);
// Reads every field; the modified flag is taken as stored (readers clear it).
void DecodeIndexFileHeader(const uint8_t* image, TIndexFileHeader& header);

// --- Index descriptor ------------------------------------------------------------

// One index definition: 768 bytes, the same in the file, in memory and on the
// wire. Kept as bytes so that the parts the index file neither reads nor sets
// (offsets 63 to 125) travel unchanged.
struct TIndexDescriptor {
    static constexpr size_t Size = 768;

    // offset, width: meaning
    static constexpr size_t OffsetName = 0;              // 61: counted name, up to 60 characters
    static constexpr size_t OffsetKeySize = 61;          // uint16: key bytes
    static constexpr size_t OffsetReserved = 63;         // 63: not interpreted by the index file
    static constexpr size_t OffsetDescending = 126;      // uint8: whole index descending
    static constexpr size_t OffsetCaseInsensitive = 127; // uint8
    static constexpr size_t OffsetUnique = 128;          // uint8: always 1 for the primary index
    static constexpr size_t OffsetCompression = 129;     // uint8: TIndexCompressionMode
    static constexpr size_t OffsetFieldCount = 130;      // uint8: 1..128 (0 only in slot 31)
    static constexpr size_t OffsetFieldDescending = 131; // 128 x uint8: per key field
    static constexpr size_t OffsetFieldNumbers = 259;    // 128 x int16: -1 RecordID, -2 RecordHash, 0 unused
    static constexpr size_t OffsetNoKeyCounts = 515;     // uint8: branch entries carry no subtree counts
    static constexpr size_t OffsetChangedDefinition = 516; // uint8: set while a table is altered
    static constexpr size_t OffsetRemoveIndex = 517;     // uint8: marked for removal by a repair
    static constexpr size_t OffsetReserved2 = 518;       // 250: written as 0

    std::array<uint8_t, Size> Bytes{};

    std::string Name() const {
        const size_t n = std::min<size_t>(Bytes[OffsetName], MaxIndexNameLength);
        return std::string(reinterpret_cast<const char*>(&Bytes[OffsetName + 1]), n);
    }
    // Cut to 60 characters; the unused name bytes are zeroed.
    void SetName(const std::string& name) {
        const size_t n = std::min(name.size(), MaxIndexNameLength);
        Bytes[OffsetName] = uint8_t(n);
        std::memset(&Bytes[OffsetName + 1], 0, MaxIndexNameLength);
        std::memcpy(&Bytes[OffsetName + 1], name.data(), n);
    }
    // The stored length byte, which a damaged file may set beyond 60.
    uint8_t NameLength() const { return Bytes[OffsetName]; }
    uint16_t KeySize() const { return GetUInt16LE(&Bytes[OffsetKeySize]); }
    void SetKeySize(uint16_t v) { PutUInt16LE(&Bytes[OffsetKeySize], v); }
    bool Descending() const { return Bytes[OffsetDescending] != 0; }
    void SetDescending(bool v) { Bytes[OffsetDescending] = v ? 1 : 0; }
    bool CaseInsensitive() const { return Bytes[OffsetCaseInsensitive] != 0; }
    void SetCaseInsensitive(bool v) { Bytes[OffsetCaseInsensitive] = v ? 1 : 0; }
    bool Unique() const { return Bytes[OffsetUnique] != 0; }
    void SetUnique(bool v) { Bytes[OffsetUnique] = v ? 1 : 0; }
    uint8_t Compression() const { return Bytes[OffsetCompression]; }
    void SetCompression(uint8_t v) { Bytes[OffsetCompression] = v; }
    uint8_t FieldCount() const { return Bytes[OffsetFieldCount]; }
    void SetFieldCount(uint8_t v) { Bytes[OffsetFieldCount] = v; }
    // `i` is 0-based, below 128.
    bool FieldDescending(int32_t i) const { return Bytes[OffsetFieldDescending + size_t(i)] != 0; }
    void SetFieldDescending(int32_t i, bool v) { Bytes[OffsetFieldDescending + size_t(i)] = v ? 1 : 0; }
    int16_t FieldNumber(int32_t i) const {
        return int16_t(GetUInt16LE(&Bytes[OffsetFieldNumbers + 2 * size_t(i)]));
    }
    void SetFieldNumber(int32_t i, int16_t v) {
        PutUInt16LE(&Bytes[OffsetFieldNumbers + 2 * size_t(i)], uint16_t(v));
    }
    bool NoKeyCounts() const { return Bytes[OffsetNoKeyCounts] != 0; }
    void SetNoKeyCounts(bool v) { Bytes[OffsetNoKeyCounts] = v ? 1 : 0; }
    bool ChangedDefinition() const { return Bytes[OffsetChangedDefinition] != 0; }
    void SetChangedDefinition(bool v) { Bytes[OffsetChangedDefinition] = v ? 1 : 0; }
    bool RemoveIndex() const { return Bytes[OffsetRemoveIndex] != 0; }
    void SetRemoveIndex(bool v) { Bytes[OffsetRemoveIndex] = v ? 1 : 0; }

    // The default primary index of a table without a user-defined primary key:
    // unique, one key field RecordID, key size 5, no compression.
    static TIndexDescriptor DefaultPrimary();
    // The fixed layout of the full-text slot: named "Sys Text", key size 68,
    // both kinds of key compression, no key counts. The fields stay.
    void SetTextIndexLayout();
    // The full-text slot of a table without full-text fields.
    static TIndexDescriptor DefaultText();
};

static_assert(sizeof(TIndexDescriptor) == TIndexDescriptor::Size);

// The descriptor block at file offset 512.
constexpr int64_t IndexDescriptorsOffset = int64_t(TIndexFileHeader::Size);
constexpr int32_t IndexDescriptorsSize = IndexSlotCount * int32_t(TIndexDescriptor::Size);
// Where page 1 starts.
constexpr int64_t IndexPagesOffset = IndexDescriptorsOffset + IndexDescriptorsSize;
static_assert(IndexPagesOffset == 25088);

// --- Page header -------------------------------------------------------------------

// Page types (page header offset 0).
enum TIndexPageType : uint8_t {
    ptRootBranch = 0,
    ptBranch = 1,
    ptLeaf = 2,
    ptRootLeaf = 3,
    ptTextParams = 4,  // a page of the full-text parameter chain; data kept as it stands
};

// The 13 bytes that open every page.
struct TPageHeader {
    static constexpr size_t Size = 13;

    // offset, width: meaning
    static constexpr size_t OffsetPageType = 0;    // uint8: TIndexPageType
    static constexpr size_t OffsetKeyCount = 1;    // uint16: key entries
    static constexpr size_t OffsetPriorPage = 3;   // int32: prior page on the level, 0 none
    static constexpr size_t OffsetNextPage = 7;    // int32: next page on the level; next free page
    static constexpr size_t OffsetPackedSize = 11; // uint16: packed entry bytes of a compressed leaf

    uint8_t PageType = 0;
    uint16_t KeyCount = 0;
    int32_t PriorPage = 0;
    int32_t NextPage = 0;
    uint16_t PackedSize = 0;
};

void EncodePageHeader(const TPageHeader& header, uint8_t* image);
void DecodePageHeader(const uint8_t* image, TPageHeader& header);

// The page sizes a table may choose.
constexpr int32_t MinIndexPageSize = 4096;
constexpr int32_t MaxIndexPageSize = 16384;
constexpr bool IsValidIndexPageSize(int32_t size) {
    return size == 4096 || size == 8192 || size == 16384;
}

}  // namespace varnok4
