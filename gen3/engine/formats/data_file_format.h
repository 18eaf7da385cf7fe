// The byte layout of a generation-3 data file (".DAT"), the field descriptor, the
// record layout, the byte-range lock layout of all three table files and the
// scrambler seeds of the table files.
//
// ".DAT": the 127-byte header at 0, then one 768-byte field descriptor per field
// (fields 1..count), then the records: record n starts at
// 127 + 768 x field count + (n - 1) x record size. No padding, no alignment.
// Integers are little-endian; a short string[n] is a length byte and n bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnok3 {

// ---- Scrambler seeds ------------------------------------------------------------
// Scrambling hides the bytes of an "encrypted" table from casual reading and
// protects nothing: anyone with this engine reads such a table, because the seeds
// are fixed here. They are part of the file format, not settings: a program with
// other seeds could not read the tables of another.
struct TScrambleSeeds {
    uint8_t A;
    uint8_t B;
};
// Field descriptors, record images, the index header and pages, the BLOB header
// and blocks of encrypted tables.
constexpr TScrambleSeeds DataScrambleSeeds{0x6B, 0x2F};
// The characters of the password and the description in the data-file header.
constexpr TScrambleSeeds TextScrambleSeeds{0xC4, 0x19};

// ---- Limits and sizes -----------------------------------------------------------
constexpr int32_t DataHeaderSize = 127;
constexpr int32_t FieldDescriptorSize = 768;
constexpr int32_t RecordHeaderSize = 9;
constexpr uint8_t TableFileVersion = 5;
constexpr int32_t EngineVersionNumber = 32700;
constexpr int32_t MaxFieldCount = 1024;
constexpr int32_t MaxBlobFieldCount = 128;
constexpr int32_t MaxRecordSize = 65535;
constexpr int32_t MaxRecordCount = 200000000;
constexpr int64_t MaxTableFileSize = 4000000000LL;  // no table file passes this size
constexpr int32_t MaxStringFieldLength = 250;
constexpr int32_t DefaultBlobBlockSize = 512;  // a stored block size of 0
constexpr int32_t MinBlobBlockSize = 64;        // room for a block header and data
constexpr int32_t MaxBlobBlockSize = 65535;
// A BLOB block size a table may have: 0 (meaning 512) or 64 to 65535.
inline constexpr bool ValidBlobBlockSize(int64_t size) {
    return size == 0 || (size >= MinBlobBlockSize && size <= MaxBlobBlockSize);
}
constexpr int32_t RecordsReadBytes = 8192;      // bytes one read-ahead of records fills

// ---- TDataFileHeader (127 bytes) ----------------------------------------------
namespace DataHeader {
constexpr int ChangeCount = 0;       // int32: + 1 at every header write
constexpr int BlobBlockSize = 4;     // uint32 written from 16 bits; 0 means 512
constexpr int Version = 8;           // uint8: 5
constexpr int FirstFreeRecord = 9;   // int32: 0 = the free-record list is empty
constexpr int NextRecord = 13;       // int32: record slots + 1
constexpr int LastRecordId = 17;     // int32: last id given out (the last autoinc value)
constexpr int RecordSize = 21;       // uint16
constexpr int FieldCount = 23;       // uint16, at most 1024
constexpr int BlobFieldCount = 25;   // int16, at most 128
constexpr int LastUpdate = 27;       // double: local date-time of the last write - 693594
constexpr int Description = 35;      // string[50], characters scrambled when encrypted
constexpr int Encrypted = 86;        // uint8: 0 or 1
constexpr int Password = 87;         // string[15], characters scrambled; empty when not encrypted
constexpr int LanguageId = 103;      // int16: 0 = byte order
constexpr int SortId = 105;          // int16
constexpr int UserMajorVersion = 107;  // int16
constexpr int UserMinorVersion = 109;  // int16
constexpr int Modified = 111;        // uint8: the in-memory modified flag, as it stood
constexpr int LastBlobId = 112;      // int32: counter of BLOB ids
constexpr int EngineVersion = 116;   // int32: 32700 at every write
constexpr int Zero = 120;            // int32: 0 at every write
constexpr int Reserved = 124;        // 3 bytes, carried unchanged
constexpr int DescriptionLength = 50;
constexpr int PasswordLength = 15;
}  // namespace DataHeader

using TDataHeaderImage = std::array<uint8_t, DataHeaderSize>;

// The password kept in a header image, its characters unscrambled; empty when
// the header is not that of an encrypted table.
std::string DecodeHeaderPassword(const TDataHeaderImage& header);

// ---- TFieldDescriptor (768 bytes) ----------------------------------------------
// Offsets 0-247 are the stored definition; 248-459 are kept only in memory copies
// of cursors and the SQL engine and are not read from a data file; 460-767 reserved.
namespace FieldLayout {
constexpr int FieldNumber = 0;      // int16: the field's position in a data file
constexpr int Name = 2;             // string[30]
constexpr int Description = 33;     // string[50]
constexpr int Type = 84;            // uint8: field type code
constexpr int Subtype = 85;         // uint8: 29 with type 6 = autoinc
constexpr int Length = 86;          // uint8: declared length, types 1, 9 and 15 only
constexpr int Decimals = 87;        // uint8: declared decimals, type 8 only
constexpr int StoredSize = 88;      // uint8: physical size in the record
constexpr int StoredDecimals = 89;  // uint8: copy of the declared decimals
constexpr int RecordOffset = 90;    // uint16: the null-flag byte's offset; 5 for autoinc
constexpr int Required = 92;        // uint8
constexpr int CharCase = 93;        // uint8: 0 as entered, 1 lower, 2 upper
constexpr int MinValue = 94;        // string[50]
constexpr int MaxValue = 145;       // string[50]
constexpr int DefaultValue = 196;   // string[50]
constexpr int Calculated = 247;     // uint8: no storage in the record
constexpr int Expression = 248;     // in memory: 4-byte reference to a bound expression
constexpr int Hidden = 252;         // in memory: hidden helper column
constexpr int QualifiedName = 254;  // in memory: string[100]
constexpr int SourceField = 355;    // in memory: int16
constexpr int Position = 357;       // in memory: uint16, set by the find operations
constexpr int DatabaseName = 359;   // in memory: string[100]
constexpr int NameLength = 30;
constexpr int TextLength = 50;      // description, minimum, maximum and default
constexpr int LongNameLength = 100;
}  // namespace FieldLayout

// Field type codes the layout needs.
constexpr uint8_t ftString = 1, ftDate = 2, ftBlob = 3, ftBoolean = 4, ftSmallInt = 5, ftInteger = 6,
                  ftFloat = 7, ftBCD = 8, ftBytes = 9, ftTime = 10, ftTimeStamp = 11, ftWord = 12,
                  ftVarBytes = 15, ftLargeInt = 18;
constexpr uint8_t fstAutoInc = 29;

// One field definition: the same record in the file, in memory and on the wire.
struct TFieldDescriptor {
    int16_t FieldNumber = 0;
    std::string Name;
    std::string Description;
    uint8_t Type = 0;
    uint8_t Subtype = 0;
    uint8_t Length = 0;
    uint8_t Decimals = 0;
    uint8_t StoredSize = 0;
    uint8_t StoredDecimals = 0;
    uint16_t RecordOffset = 0;
    bool Required = false;
    uint8_t CharCase = 0;
    std::string MinValue;
    std::string MaxValue;
    std::string DefaultValue;
    bool Calculated = false;
    // In-memory part (not read from a data file).
    uint32_t Expression = 0;
    bool Hidden = false;
    std::string QualifiedName;
    int16_t SourceField = 0;
    uint16_t Position = 0;
    std::string DatabaseName;

    bool IsAutoInc() const { return Type == ftInteger && Subtype == fstAutoInc; }
    // Stored in the record (neither autoinc nor calculated).
    bool IsStored() const { return !IsAutoInc() && !Calculated; }
};

// The 768-byte image of a descriptor (texts cut to their field widths, unused
// bytes zero) and back. Decoding bounds every length byte by its field's width.
void EncodeFieldDescriptor(const TFieldDescriptor& field, uint8_t* image);
TFieldDescriptor DecodeFieldDescriptor(const uint8_t* image);

// The physical size from type and declared length: string L + 1; date, integer,
// time and 13: 4; BLOB, float, timestamp, largeint: 8; boolean, smallint, word: 2;
// BCD 34; 14: 10; any other type L.
void SetFieldStoredSize(TFieldDescriptor& field);
void SetFieldStoredDecimals(TFieldDescriptor& field);
// 8 for BCD (compared as currency), else the stored size.
int32_t GetFieldCompareSize(const TFieldDescriptor& field);

// The key form of one field value (the stored-size bytes after its null-flag
// byte) into key[1...], key[0] being the caller's presence byte: a string is
// upper-cased first when case-insensitive, then copied with its terminating zero;
// numbers through the order-preserving key encoders; BCD as its currency value;
// other types raw. Descending with language 0 inverts the compare size (strings)
// or the compare size + 1 bytes from key[0]. `key` holds at least compare size + 1.
void FieldValueToKey(const TFieldDescriptor& field, const uint8_t* value, uint8_t* key, bool caseInsensitive,
                     bool descending, uint16_t languageId, uint16_t sortId);

// ---- TRecordHeader (9 bytes at the start of every record) ----------------------
namespace RecordLayout {
constexpr int Status = 0;    // uint8: 0 live, 1 deleted
constexpr int Link = 1;      // int32: live: its own number; deleted: the next free record
constexpr int RecordId = 5;  // int32: also the value of every autoinc field
constexpr int FirstField = 9;
}  // namespace RecordLayout
constexpr uint8_t RecordLive = 0;
constexpr uint8_t RecordDeleted = 1;

// ---- Byte-range lock layout of the three files ----------------------------------
// The ranges lie beyond the largest size a table file may have, so they never
// cover data and nothing is written there.
constexpr int64_t TableByteLockOffset = 0xFFFFFFFFLL;  // ".DAT": transactions and table writes
inline constexpr int64_t RecordLockOffset(int32_t record) { return 0xFFFFFFFELL - record; }  // ".DAT"
inline constexpr int64_t ReaderSlotOffset(int32_t slot) { return 0xFFFFFFFFLL - slot; }  // ".IDX", ".BLB"
constexpr int64_t WriterRangeOffset = 0xFFFEFFFFLL;  // ".IDX", ".BLB": covers every reader slot
constexpr int64_t WriterRangeLength = 65536;
constexpr int32_t LockAttempts = 32767;  // attempts of the table byte and the writer range
constexpr int32_t LockAttemptPauseMs = 3;

// ---- Little-endian access --------------------------------------------------------
inline int16_t GetInt16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
inline uint16_t GetUInt16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline int32_t GetInt32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}
inline void PutInt16(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutInt32(uint8_t* p, int64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}
// A short string[width]: the length byte bounded by the width.
std::string GetShortString(const uint8_t* p, int width);
// Stores at most `width` characters and zeroes the rest of the field.
void PutShortString(uint8_t* p, int width, std::string_view text);

}  // namespace varnok3
