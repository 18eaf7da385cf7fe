// The table stream: a table's records in one self-describing memory buffer.
//
// A cursor saves the records it shows into a stream and loads a stream into its
// table; datasets keep streams in platform streams, and the server sends them
// whole in a request or a reply. The loading side maps the stream's fields to
// its own by name, so a stream outlives changes of field order.
//
// Layout (all integers little-endian):
//   header
//     offset 0   16 bytes  signature: MD5 digest of the engine signature text
//     offset 16  i64       engine version x 10000 (42600 for 4.26)
//     offset 24  u16       field count, at most 1024
//   per field, in the saving cursor's field order
//     u8        type (FieldTypeCode)
//     u16       physical size in bytes (one byte in streams before 4.02)
//     u8        physical scale
//     u8 + n    name: its length, then its characters
//   records, one after the other to the end of the buffer (no count)
//     modes 1 and 2 only, the record header:
//       i32       position: physical record number in the source (0 none)
//       i32       RecordID
//       16 bytes  RecordHash (absent in streams before 4.18)
//       u8        status byte of the source record (1 deleted)
//     per field
//       u8        presence: 1 a value follows, 0 NULL
//       value present, not a BLOB: the field's physical size of stored bytes
//       value present, a BLOB: i32 byte count n, then n bytes, uncompressed
//
// Modes: 0 the visible records' values; 1 the visible records with their
// headers; 2 the changed records (status not 0) of the whole table in physical
// order, with headers.
//
// Readers never trust a length: every count and size is checked against the
// bytes that remain and against what its destination can hold before anything
// is read or allocated. A writer refuses to grow past 2^31 - 1 bytes, the most
// a stream's 32-bit size can say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "gen4/support/md5.h"

namespace varnok4 {

// ---- Constants of the layout -------------------------------------------------------

constexpr size_t StreamSignatureSize = 16;   // MD5 digest of the engine signature
constexpr size_t StreamVersionSize = 8;      // i64 version x 10000
constexpr size_t StreamFieldCountSize = 2;   // u16 field count
constexpr int64_t StreamEngineVersion = 42600;
// Field sizes take two bytes from this version on, one byte before.
constexpr int64_t StreamWideSizeVersion = 40200;
// Record headers carry the RecordHash from this version on.
constexpr int64_t StreamRecordHashVersion = 41800;
constexpr uint16_t MaxStreamFields = 1024;
// The largest stream: its size travels as a signed 32-bit number.
constexpr size_t MaxStreamSize = size_t(std::numeric_limits<int32_t>::max());

// Record header: position (4), RecordID (4), RecordHash (16, from 4.18), status (1).
constexpr size_t StreamRecordHeaderSize = 25;
constexpr size_t StreamOldRecordHeaderSize = 9;
// Presence byte of a value.
constexpr uint8_t StreamValueNull = 0;
constexpr uint8_t StreamValuePresent = 1;
// Status byte of a deleted record.
constexpr uint8_t StreamStatusDeleted = 1;

// `StreamMode`: what a stream holds.
enum TStreamMode : uint8_t {
    smPlain = 0,    // values of the visible records
    smRecords = 1,  // visible records with their headers
    smChanges = 2,  // records with a non-zero status, in physical order, with headers
};

// ---- Values of the layout ------------------------------------------------------------

struct TStreamField {
    uint8_t Type = 0;    // FieldTypeCode
    uint16_t Size = 0;   // physical size in bytes
    uint8_t Scale = 0;   // physical scale
    std::string Name;    // at most 255 characters
};

struct TStreamHeader {
    TMD5Digest Signature{};
    int64_t Version = StreamEngineVersion;
    std::vector<TStreamField> Fields;
};

struct TStreamRecordHeader {
    int32_t Position = 0;  // physical record number in the source, 0 none
    int32_t RecordId = 0;
    TMD5Digest Hash{};     // zeros in streams before 4.18
    uint8_t Status = 0;
};

// One value as read: NULL, stored bytes of the stream field's size, or a BLOB's bytes.
struct TStreamValue {
    bool Present = false;
    std::span<const uint8_t> Bytes;
};

// What a reader found wrong: the item that is missing or invalid.
enum class TStreamError : uint8_t {
    None = 0,
    Signature,
    Version,
    FieldCount,
    FieldDefinitions,
    NullByte,
    DataValue,
    BlobSize,
    BlobData,
};

// The message of a stream error ("Invalid signature in stream data", ...); empty for None.
const char* StreamErrorText(TStreamError error);

// ---- Writing ---------------------------------------------------------------------------

// Appends to one growing buffer; refuses (answers false or nullptr) to grow
// beyond `limit` bytes and then leaves the buffer as it was.
class TStreamWriter {
public:
    explicit TStreamWriter(size_t limit = MaxStreamSize) : Limit(limit) {}

    // `count` new bytes at the end, uninitialised; nullptr beyond the limit.
    uint8_t* Grow(size_t count);
    bool Put(const void* bytes, size_t count);
    bool PutU8(uint8_t value) { return Put(&value, 1); }
    bool PutU16(uint16_t value);
    bool PutI32(int32_t value);
    bool PutI64(int64_t value);

    size_t Size() const { return Buffer.size(); }
    std::vector<uint8_t>& Bytes() { return Buffer; }

private:
    size_t Limit;
    std::vector<uint8_t> Buffer;
};

// False when the header would pass the writer's limit.
bool EncodeStreamHeader(const TStreamHeader& header, TStreamWriter& out);
bool EncodeStreamRecordHeader(const TStreamRecordHeader& header, TStreamWriter& out);

// ---- Reading -----------------------------------------------------------------------------

// A read position in a buffer; every take checks the bytes that remain.
class TStreamReader {
public:
    explicit TStreamReader(std::span<const uint8_t> buffer) : Buffer(buffer) {}

    size_t Remaining() const { return Buffer.size() - At; }
    size_t Position() const { return At; }
    // The next `count` bytes, or an empty span (the position unchanged) when fewer remain.
    bool Take(size_t count, std::span<const uint8_t>& bytes);
    bool TakeU8(uint8_t& value);
    bool TakeU16(uint16_t& value);
    bool TakeI32(int32_t& value);
    bool TakeI64(int64_t& value);

private:
    std::span<const uint8_t> Buffer;
    size_t At = 0;
};

// The header, checked item by item: the signature must be one of `signatures`;
// at most `MaxStreamFields` fields; each field's type one that carries values,
// its size within that type's largest value (`MaxFieldValueSize`), its name
// within the buffer. A stream without fields must
// end with its field list. `fieldRead` (when given) is called after each field.
TStreamError DecodeStreamHeader(TStreamReader& in, std::span<const TMD5Digest> signatures,
                                TStreamHeader& header, void (*fieldRead)(void*, size_t) = nullptr,
                                void* context = nullptr);
// False when the buffer ends inside the header.
bool DecodeStreamRecordHeader(TStreamReader& in, int64_t version, TStreamRecordHeader& header);
// One field's value: the presence byte, then the stored bytes or a BLOB's count and bytes.
TStreamError DecodeStreamValue(TStreamReader& in, const TStreamField& field, TStreamValue& value);

}  // namespace varnok4
