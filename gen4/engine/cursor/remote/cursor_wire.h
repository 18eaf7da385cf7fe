// The cursor's blocks on the wire, shared by the remote cursor (client) and the
// server's cursor requests, so that both sides put the same bytes in the same
// order.
//
// A request or reply payload is a sequence of fields, each a u32 length and
// that many bytes; the transport owns the fields, this header only the order and
// widths inside them. Integers are little-endian.
//
// Invariants kept by every reader here:
// - a fixed-width item (flag, integer, key, record image) must have exactly its
//   width; anything else is a malformed message (`RaiseMalformed`, 15002);
// - every count or size is checked against the bytes that remain before anything
//   is allocated for it, so a short message never makes a large allocation;
// - a key has the width the reader names (the current key size for positions and
//   bookmarks, the active index's key size for search and range keys), a record
//   image the cursor's record buffer size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnok4 {

// Where encoded fields go: the request being built or the reply being built.
class TWireFieldWriter {
public:
    virtual ~TWireFieldWriter() = default;
    // One field: its u32 length, then the bytes.
    virtual void WriteField(std::span<const uint8_t> bytes) = 0;
    // Room for `length` bytes of whole fields (lengths and bytes, as WriteField
    // lays them out) that the caller fills itself; nullptr from a writer
    // without such room, and the caller writes field by field.
    virtual uint8_t* ReserveFields(uint32_t) { return nullptr; }
};

// Where fields come from: the reply in hand or the request being served.
class TWireFieldReader {
public:
    virtual ~TWireFieldReader() = default;
    // The next field into `destination`; returns its length. A field past the
    // end of the message or longer than the destination is malformed.
    virtual uint32_t ReadField(std::span<uint8_t> destination) = 0;
    // Bytes of the message not yet read, length prefixes included.
    virtual uint32_t Remaining() const = 0;
    // Raises the engine's 15002 (a malformed message).
    [[noreturn]] virtual void RaiseMalformed() = 0;
    // The message's unread bytes, length prefixes included, for a caller that
    // checks several fields at once; empty from a reader that cannot show them
    // (the caller then reads field by field). `SkipFields` passes `length` of
    // those bytes, whole fields the caller took from that view.
    virtual std::span<const uint8_t> UnreadFields() const { return {}; }
    virtual void SkipFields(uint32_t) {}
};

// ---- Widths -------------------------------------------------------------------
constexpr uint32_t WireFieldPrefixSize = 4;     // the u32 length before every field
constexpr uint32_t NaturalOrderKeySize = 4;     // a bookmark in natural order: the physical number
constexpr uint8_t WireNaturalOrderIndex = 255;  // IndexNumber of an open reply in natural order
constexpr uint32_t LocateFieldNumbersSize = 256;  // 128 i16 field numbers, as in an index descriptor
constexpr uint32_t WireTableHeaderSize = 512;     // data, index and BLOB file headers
constexpr uint32_t WireDescriptorSize = 768;      // field and index descriptors
constexpr uint32_t WireBlobValueHeaderSize = 9;   // present (1), Size (i32), ignored (4)

// ---- Single items ---------------------------------------------------------------
void WriteU8Field(TWireFieldWriter& writer, uint8_t value);
void WriteBoolField(TWireFieldWriter& writer, bool value);
void WriteU16Field(TWireFieldWriter& writer, uint16_t value);
void WriteI32Field(TWireFieldWriter& writer, int32_t value);
void WriteU32Field(TWireFieldWriter& writer, uint32_t value);
void WriteDoubleField(TWireFieldWriter& writer, double value);
void WriteTextField(TWireFieldWriter& writer, std::string_view text);
// Each reads a field of exactly the item's width.
uint8_t ReadU8Field(TWireFieldReader& reader);
bool ReadBoolField(TWireFieldReader& reader);
uint16_t ReadU16Field(TWireFieldReader& reader);
int32_t ReadI32Field(TWireFieldReader& reader);
uint32_t ReadU32Field(TWireFieldReader& reader);
double ReadDoubleField(TWireFieldReader& reader);
// A text field of at most `capacity` bytes (no length byte inside the field).
std::string ReadTextField(TWireFieldReader& reader, size_t capacity);
// A field of exactly `destination.size()` bytes: keys and record images.
void ReadExactField(TWireFieldReader& reader, std::span<uint8_t> destination);

// ---- Cursor state ---------------------------------------------------------------
// Appended to most cursor replies; the client copies it into its position and
// its copy of the data file header's counters.
struct TWireCursorState {
    int32_t RecNo = 0;               // within range and filter, 0 when none
    int32_t PhysicalRecNo = 0;
    int32_t RecordCount = 0;         // records of the view
    int32_t PhysicalRecordCount = 0; // record slots of the data file
    int32_t LastAutoIncValue = 0;
    double LastUpdated = 0;          // days since 1899-12-30 (the header stores it minus 693594)
    int32_t TableRecordCount = 0;    // live records of the table
    std::vector<uint8_t> Key;        // the bookmark: current key size (4 in natural order)
    bool Bof = false;
    bool Eof = false;
};
void WriteCursorState(TWireFieldWriter& writer, const TWireCursorState& state);
// Reads the ten items with a key of `keySize`. `recNo` is the first item when
// the caller already read it (an open reply tells its blocks apart by that field).
void ReadCursorState(TWireFieldReader& reader, uint32_t keySize, TWireCursorState& state,
                     std::optional<int32_t> recNo = std::nullopt);
// The state of an open reply: its key has the width of the index the server
// selected, which the reply names only after the state, so any width up to
// `maxKeySize` is taken here and the caller checks it against that index.
void ReadOpenCursorState(TWireFieldReader& reader, uint32_t maxKeySize, TWireCursorState& state,
                         std::optional<int32_t> recNo);

// One entry of a record-step reply (a u16 result, a cursor state with a key of
// `keySize`, a record image of `record.size()` bytes) at the start of
// `unread`, taken in one step when every item has its exact width: the bytes
// it spans. 0 leaves the arguments as they were; the caller then reads item by
// item, which meets any fault where it lies.
uint32_t TakeStepEntry(std::span<const uint8_t> unread, uint32_t keySize, uint16_t& result, TWireCursorState& state,
                       std::span<uint8_t> record);

// ---- Client position ------------------------------------------------------------
// Sent right after the cursor handle by requests that depend on the position;
// the server cursor returns to it before it runs the operation.
struct TWireClientPosition {
    std::vector<uint8_t> Key;  // current key size
    bool Bof = false;
    bool Eof = false;
};
void WriteClientPosition(TWireFieldWriter& writer, std::span<const uint8_t> key, bool bof, bool eof);
void ReadClientPosition(TWireFieldReader& reader, uint32_t keySize, TWireClientPosition& position);

// ---- Open reply -------------------------------------------------------------------
// The table header block stands first in an open reply only for the table's first
// counted cursor. The client tells the two starts apart by the first field's
// width (1 byte: the ReadOnly flag of the block; 4 bytes: RecNo of the state),
// so a difference in counting between the two sides cannot shift the reply.
struct TWireOpenReplyLead {
    bool HeaderBlock = false;
    uint8_t ReadOnly = 0;  // with HeaderBlock: the block's first item
    int32_t RecNo = 0;     // without: the state's first item
};
TWireOpenReplyLead ReadOpenReplyLead(TWireFieldReader& reader);

// The table header block, in its order. The password item is written only to
// clients of 4.16 (41600) or later.
struct TWireTableHeaders {
    bool ReadOnly = false;       // the session may not change the table, or the table is read-only
    bool ReadOnlyFiles = false;  // a table file is read-only in the file system
    std::span<const uint8_t> DataHeader;                   // 512
    bool WithPassword = false;
    std::string_view Password;                             // empty when none
    std::vector<std::span<const uint8_t>> FieldDescriptors;  // 768 each, fields 1 .. n
    std::span<const uint8_t> IndexHeader;                  // 512
    std::vector<std::span<const uint8_t>> IndexDescriptors;  // 768 each, slots 0 .. secondary count
    std::span<const uint8_t> TextIndexDescriptor;          // 768
    std::span<const uint8_t> BlobHeader;                   // 512
};
void WriteTableHeaders(TWireFieldWriter& writer, const TWireTableHeaders& headers);

// ---- Record blocks ------------------------------------------------------------------
// n records as two fields: the images back to back, then the keys back to back,
// record i belonging to key i, in index order.
void WriteRecordBlock(TWireFieldWriter& writer, std::span<const uint8_t> records, std::span<const uint8_t> keys);
// Reads a block of `count` records; both fields must be exactly count times
// their width. The count is checked against the message before allocating.
void ReadRecordBlock(TWireFieldReader& reader, int32_t count, uint32_t recordSize, uint32_t keySize,
                     std::vector<uint8_t>& records, std::vector<uint8_t>& keys);
// A count read from a message for items of at least `itemBytes` each (their
// prefixes included): negative or more than the message can hold is malformed.
int32_t CheckWireCount(TWireFieldReader& reader, int64_t count, uint64_t itemBytes);

// ---- Modified BLOB list -----------------------------------------------------------
// After the other fields of an append or modify: the client's modified BLOB
// buffers, whose new values the server stores with the record.
struct TWireModifiedBlob {
    uint32_t BlobHandle = 0;     // the server's handle of the buffer
    uint8_t BufferFlag = 0;      // kept on the server buffer
    int32_t Size = 0;            // at most 0: NULL, and no data field follows
    std::vector<uint8_t> Data;   // Size bytes when Size > 0
};
struct TWireModifiedBlobRef {
    uint32_t BlobHandle = 0;
    uint8_t BufferFlag = 0;
    std::span<const uint8_t> Data;  // empty: NULL
};
void WriteModifiedBlobList(TWireFieldWriter& writer, std::span<const TWireModifiedBlobRef> blobs);
std::vector<TWireModifiedBlob> ReadModifiedBlobList(TWireFieldReader& reader);

// ---- Field value list ---------------------------------------------------------------
// The values of a cached-update record, one entry per field in field order: a
// non-BLOB field as (physical size + 1) bytes, a present byte (0 NULL) then the
// value; a BLOB field as a 9-byte entry (present, i32 Size, 4 ignored bytes)
// followed by a field of Size bytes.
struct TWireFieldShape {
    bool Blob = false;
    uint32_t PhysicalSize = 0;  // of a non-BLOB field
};
struct TWireFieldValue {
    bool Present = false;
    std::vector<uint8_t> Value;  // the physical value, or the BLOB's bytes
};
void WriteFieldValueList(TWireFieldWriter& writer, std::span<const TWireFieldShape> shapes,
                         std::span<const TWireFieldValue> values);
std::vector<TWireFieldValue> ReadFieldValueList(TWireFieldReader& reader, std::span<const TWireFieldShape> shapes);
// The same into `values`, whose room (and its entries') is used again.
void ReadFieldValueList(TWireFieldReader& reader, std::span<const TWireFieldShape> shapes,
                        std::vector<TWireFieldValue>& values);

// ---- Keys, search and ranges ----------------------------------------------------------
// The fields after the client position. Search and range keys have the active
// index's key size; an open range end travels as the built minimal or maximal
// key of that size.
struct TWireFindRequest {
    std::vector<uint8_t> SearchKey;
    int32_t FieldCount = 0;
    bool Nearest = false;
    uint16_t PartialLength = 0;
    bool WantRecord = false;
};
void WriteFindRequest(TWireFieldWriter& writer, const TWireFindRequest& find);
void ReadFindRequest(TWireFieldReader& reader, uint32_t keySize, TWireFindRequest& find);

struct TWireRangeRequest {
    std::vector<uint8_t> StartKey;
    int32_t StartFieldCount = 0;
    std::vector<uint8_t> EndKey;
    int32_t EndFieldCount = 0;
};
void WriteRangeRequest(TWireFieldWriter& writer, const TWireRangeRequest& range);
void ReadRangeRequest(TWireFieldReader& reader, uint32_t keySize, TWireRangeRequest& range);

struct TWireLocateRequest {
    uint16_t FieldCount = 0;
    std::array<int16_t, LocateFieldNumbersSize / 2> FieldNumbers{};
    std::vector<uint8_t> Values;  // a record image holding the values looked for
    bool CaseInsensitive = false;
    uint16_t PartialLength = 0;
    bool WantRecord = false;
};
void WriteLocateRequest(TWireFieldWriter& writer, const TWireLocateRequest& locate);
// A FieldCount above the array's 128 entries is malformed.
void ReadLocateRequest(TWireFieldReader& reader, uint32_t recordSize, TWireLocateRequest& locate);

// SETINDEXNAME, after the client position: the index's name, then NaturalOrder
// (1). The primary index is the one without a name, so natural order cannot be
// named: it travels as the flag, with an empty name. A request that ends after
// the name asks for the named index.
struct TWireIndexRequest {
    std::string Name;
    bool NaturalOrder = false;
};
void WriteIndexRequest(TWireFieldWriter& writer, const TWireIndexRequest& request);
// A name of at most `nameCapacity` bytes.
void ReadIndexRequest(TWireFieldReader& reader, size_t nameCapacity, TWireIndexRequest& request);

// SETTOBOOKMARK: the bookmark (current key size), then Nearest (found without
// comparing the reached bookmark) and InRead (no shared read lock taken).
struct TWireBookmarkRequest {
    std::vector<uint8_t> Bookmark;
    bool Nearest = false;
    bool InRead = false;
};
void WriteBookmarkRequest(TWireFieldWriter& writer, const TWireBookmarkRequest& request);
void ReadBookmarkRequest(TWireFieldReader& reader, uint32_t keySize, TWireBookmarkRequest& request);

}  // namespace varnok4
