// The index file ".IDX" of a generation-3 table, byte for byte: the 4096-byte
// header with its 33 index descriptors of 120 bytes, and the 13-byte header of
// every 4096-byte page. All integers are little-endian; a name is a short
// string (a length byte and 30 character bytes).
//
// File layout: header at offset 0; page n (n >= 1) at n x 4096. Page numbers are
// shared by every index of the file; each index has its own root, free list and
// parameter pages. Encrypted tables scramble the whole header and every whole
// page image with the data seed pair.
//
// Values read from a file are bounded before use by the readers of these
// layouts: a descriptor's name length is cut to 30, its field count to 16.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "gen3/engine/formats/data_file_format.h"

namespace varnok3 {

// Little-endian access and short strings are those of the data file's layout.
inline uint32_t GetUInt32(const uint8_t* p) { return uint32_t(GetInt32(p)); }

// ---- Pages ------------------------------------------------------------------------

constexpr int32_t IndexPageSize = 4096;
// Page header (13 bytes):
constexpr int32_t PageTypeOffset = 0;          // page type (1 byte)
constexpr int32_t PageKeyCountOffset = 1;      // key count (uint16; 0 on a free page)
constexpr int32_t PagePriorOffset = 3;         // prior page of the level (int32; 0 none)
constexpr int32_t PageNextOffset = 7;          // next page of the level, or next free page (int32)
constexpr int32_t PagePackedLengthOffset = 11; // bytes of packed leaf entries (uint16; 0 elsewhere)
constexpr int32_t PageHeaderSize = 13;
// Entries start after the header; the rest of the page is zero.
constexpr int32_t PageDataSize = IndexPageSize - PageHeaderSize;  // 4083

enum TPageType : uint8_t {
    ptRootInternal = 0,  // root of a tree of more than one level
    ptInternal = 1,
    ptLeaf = 2,
    ptRootLeaf = 3,      // the index's only page
    ptParameter = 4,     // 4083 bytes of payload, no entries
};
constexpr bool IsInternalPageType(uint8_t type) { return type == ptRootInternal || type == ptInternal; }
constexpr bool IsLeafPageType(uint8_t type) { return type == ptLeaf || type == ptRootLeaf; }
constexpr bool IsRootPageType(uint8_t type) { return type == ptRootInternal || type == ptRootLeaf; }

// Key packing modes of leaf entries.
enum TKeyPacking : uint8_t {
    kpNone = 0,
    kpSharedPrefix = 1,
    kpTrailingZeros = 2,
    kpBoth = 3,
};

struct TPageHeader {
    uint8_t PageType = 0;
    uint16_t KeyCount = 0;
    int32_t PriorPage = 0;
    int32_t NextPage = 0;
    uint16_t PackedLength = 0;
};
void EncodePageHeader(const TPageHeader& header, uint8_t* image);
TPageHeader DecodePageHeader(const uint8_t* image);

// ---- Index slots -------------------------------------------------------------------

constexpr int32_t IndexSlotCount = 33;
constexpr uint8_t PrimaryIndexSlot = 0;
constexpr uint8_t HighestSecondarySlot = 30;
constexpr uint8_t DeletedIndexSlot = 31;  // "Sys Deleted": every record slot by status and record ID
constexpr uint8_t TextIndexSlot = 32;     // "Sys Text": the full-text index
constexpr int32_t MaxKeyFields = 16;
// Key bytes of the key fields of one index, and the largest key: those bytes and
// the 4-byte record ID of an index that is not unique.
constexpr int32_t MaxKeyFieldBytes = 522;
constexpr int32_t MaxKeySize = MaxKeyFieldBytes + 4;  // 526, the size of every key buffer
constexpr int32_t DeletedIndexKeySize = 5;
constexpr int32_t TextIndexKeySize = 68;
constexpr int32_t MaxIndexNameLength = 30;
inline constexpr const char* DeletedIndexName = "Sys Deleted";
inline constexpr const char* TextIndexName = "Sys Text";

// Index descriptor (120 bytes):
constexpr int32_t DescNameOffset = 0;             // name, string[30] (empty in slot 0)
constexpr int32_t DescKeySizeOffset = 31;         // key size (int16; 0 in slot 0 = no primary index)
constexpr int32_t DescDescendingOffset = 33;      // whole index descending (byte)
constexpr int32_t DescCaseInsensitiveOffset = 34; // case-insensitive (byte)
constexpr int32_t DescUniqueOffset = 35;          // unique (byte; always 1 in slot 0)
constexpr int32_t DescPackingOffset = 36;         // key packing mode (TKeyPacking)
constexpr int32_t DescFieldCountOffset = 37;      // key field count (uint8, at most 16)
constexpr int32_t DescFieldDescendingOffset = 38; // 16 per-field descending flags
constexpr int32_t DescFieldNumbersOffset = 54;    // 16 field numbers (int16); unused ones 0
constexpr int32_t DescRootPageOffset = 86;        // root page (int32; 0 = empty index)
constexpr int32_t DescFreePageOffset = 90;        // first free page of the index (int32; 0 none)
constexpr int32_t DescReserved94Offset = 94;      // reserved, cleared on definition
constexpr int32_t DescDataRootOffset = 96;        // first parameter page (int32; 0 none)
constexpr int32_t DescNoKeyCountsOffset = 100;    // internal pages carry no subtree counts (byte)
constexpr int32_t DescTemporaryOffset = 101;      // lives in the temporary file, never written (byte)
constexpr int32_t DescReservedTailOffset = 102;   // 18 reserved bytes, cleared on definition
constexpr int32_t IndexDescriptorSize = 120;

struct TIndexDescriptor {
    std::string Name;
    int16_t KeySize = 0;
    bool Descending = false;
    bool CaseInsensitive = false;
    bool Unique = false;
    uint8_t Packing = kpNone;
    uint8_t FieldCount = 0;
    uint8_t FieldDescending[MaxKeyFields] = {};
    int16_t FieldNumbers[MaxKeyFields] = {};
    int32_t RootPage = 0;
    int32_t FreePage = 0;
    uint8_t Reserved94 = 0;
    uint8_t Reserved95 = 0;
    int32_t DataRootPage = 0;
    bool NoKeyCounts = false;
    bool Temporary = false;
    uint8_t ReservedTail[18] = {};
};
void EncodeIndexDescriptor(const TIndexDescriptor& descriptor, uint8_t* image);
TIndexDescriptor DecodeIndexDescriptor(const uint8_t* image);

// ---- File header (4096 bytes) ------------------------------------------------------

constexpr int32_t IndexHeaderSize = 4096;
constexpr int32_t HdrChangeCounterOffset = 0;   // change counter (int32)
constexpr int32_t HdrVersionOffset = 8;         // table version (byte): 5
constexpr int32_t HdrNextPageOffset = 9;        // next page (int32): page count + 1
constexpr int32_t HdrHighestSlotOffset = 13;    // highest secondary slot in use (uint8)
constexpr int32_t HdrDescriptorsOffset = 14;    // 33 descriptors; slot i at 14 + 120 i
constexpr int32_t HdrRecordCountOffset = 3974;  // live records of the table (int32)
constexpr int32_t HdrNoPrimaryOffset = 3978;    // the table has no primary index (byte)
constexpr int32_t HdrModifiedOffset = 3979;     // in-memory modified flag, stored as it stands
constexpr uint8_t IndexFileVersion = 5;
constexpr int32_t DescriptorOffset(int32_t slot) { return HdrDescriptorsOffset + IndexDescriptorSize * slot; }

// Appending stops at these limits: the last page number and the file's size.
constexpr int64_t MaxIndexPageNumber = 2000000000;
constexpr int64_t MaxIndexFileBytes = 4000000000;

}  // namespace varnok3
