// The cursor's blocks on the wire: writers and bounded readers.
#include "gen4/engine/cursor/remote/cursor_wire.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/byte_order.h"

namespace varnok4 {

namespace {

// The span only views the text, so the characters must outlive its use. WriteTextField passes it
// straight to WriteField within one expression.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// N is deduced from the array, so the width asked for cannot drift from the buffer. The reader
// itself rejects a field longer than the destination; the comparison here catches a shorter one,
// which would otherwise leave the tail of the caller's uninitialized array unset.
template <size_t N>
void ReadFixed(TWireFieldReader& reader, uint8_t (&bytes)[N]) {
    if (reader.ReadField(bytes) != N) reader.RaiseMalformed();
}

// A key of exactly `keySize` bytes into `key`, sized first.
void ReadKey(TWireFieldReader& reader, uint32_t keySize, std::vector<uint8_t>& key) {
    // The sum is taken in 64 bits because a key size near the 32-bit limit would wrap: 0xFFFFFFFF
    // + 4 is 3 in 32 bits and would pass. The check stands before the resize so that the message
    // bounds the allocation.
    if (uint64_t(keySize) + WireFieldPrefixSize > reader.Remaining()) reader.RaiseMalformed();
    key.resize(keySize);
    ReadExactField(reader, key);
}

}  // namespace

// ---- Single items -----------------------------------------------------------------

void WriteU8Field(TWireFieldWriter& writer, uint8_t value) { writer.WriteField({&value, 1}); }
// A flag travels as one byte, 1 or 0; ReadBoolField takes any nonzero byte as true.
void WriteBoolField(TWireFieldWriter& writer, bool value) { WriteU8Field(writer, value ? 1 : 0); }

void WriteU16Field(TWireFieldWriter& writer, uint16_t value) {
    uint8_t bytes[2];
    PutUInt16LE(bytes, value);
    writer.WriteField(bytes);
}

// The sign travels as the two's complement bit pattern, so -1 goes out as four FF bytes and
// ReadI32Field's cast back restores it.
void WriteI32Field(TWireFieldWriter& writer, int32_t value) { WriteU32Field(writer, uint32_t(value)); }

void WriteU32Field(TWireFieldWriter& writer, uint32_t value) {
    uint8_t bytes[4];
    PutUInt32LE(bytes, value);
    writer.WriteField(bytes);
}

void WriteDoubleField(TWireFieldWriter& writer, double value) {
    uint8_t bytes[8];
    PutDoubleLE(bytes, value);
    writer.WriteField(bytes);
}

void WriteTextField(TWireFieldWriter& writer, std::string_view text) { writer.WriteField(Bytes(text)); }

uint8_t ReadU8Field(TWireFieldReader& reader) {
    uint8_t bytes[1];
    ReadFixed(reader, bytes);
    return bytes[0];
}

bool ReadBoolField(TWireFieldReader& reader) { return ReadU8Field(reader) != 0; }

uint16_t ReadU16Field(TWireFieldReader& reader) {
    uint8_t bytes[2];
    ReadFixed(reader, bytes);
    return GetUInt16LE(bytes);
}

int32_t ReadI32Field(TWireFieldReader& reader) { return int32_t(ReadU32Field(reader)); }

uint32_t ReadU32Field(TWireFieldReader& reader) {
    uint8_t bytes[4];
    ReadFixed(reader, bytes);
    return GetUInt32LE(bytes);
}

double ReadDoubleField(TWireFieldReader& reader) {
    uint8_t bytes[8];
    ReadFixed(reader, bytes);
    return GetDoubleLE(bytes);
}

std::string ReadTextField(TWireFieldReader& reader, size_t capacity) {
    // Room is the smaller of the capacity and the unread bytes, so a large capacity costs nothing
    // on a short message. Remaining counts the field's own prefix too, so a field that lies whole
    // in the message and within the capacity fits. The second resize cuts the text to the length
    // read.
    std::string text(std::min<size_t>(capacity, reader.Remaining()), '\0');
    text.resize(reader.ReadField({reinterpret_cast<uint8_t*>(text.data()), text.size()}));
    return text;
}

void ReadExactField(TWireFieldReader& reader, std::span<uint8_t> destination) {
    // A longer field is refused by ReadField and a shorter one by this comparison, so on return
    // the whole destination has been filled. An empty destination still consumes a field, one of
    // length zero.
    if (reader.ReadField(destination) != destination.size()) reader.RaiseMalformed();
}

// ---- Cursor state -------------------------------------------------------------------

namespace {

// A cursor state laid out whole: the five integers, the double and the
// integer before the key, then the key, then the two flags, each item a field
// of its width.
constexpr uint32_t StateIntegerItem = WireFieldPrefixSize + 4;
// With the 4-byte prefix an integer item takes 8 bytes, the double 12 and a flag 5. The lead is
// then 5 * 8 + 12 = 52 bytes and the tail 10.
constexpr uint32_t StateDoubleItem = WireFieldPrefixSize + 8;
constexpr uint32_t StateFlagItem = WireFieldPrefixSize + 1;
// The items after RecNo and before the key.
constexpr uint32_t StateLeadBytes = 5 * StateIntegerItem + StateDoubleItem;
constexpr uint32_t StateTailBytes = 2 * StateFlagItem;

// Lays out prefix and bytes as a field and returns the place of the next item, so calls chain
// through `at`. The caller must have room for the prefix and the bytes; nothing is checked here.
uint8_t* PutItem(uint8_t* at, std::span<const uint8_t> bytes) {
    PutUInt32LE(at, uint32_t(bytes.size()));
    // An empty span may carry a null pointer, which memcpy does not accept even for zero bytes.
    if (!bytes.empty()) std::memcpy(at + WireFieldPrefixSize, bytes.data(), bytes.size());
    return at + WireFieldPrefixSize + bytes.size();
}

// The value is put in little-endian order in a local buffer first, so PutItem stays the one place
// that writes a prefix.
uint8_t* PutI32Item(uint8_t* at, int32_t value) {
    uint8_t bytes[4];
    PutUInt32LE(bytes, uint32_t(value));
    return PutItem(at, bytes);
}

uint8_t* PutFlagItem(uint8_t* at, bool value) {
    const uint8_t byte = value ? 1 : 0;
    return PutItem(at, {&byte, 1});
}

// True when `at` starts a field of exactly `width` bytes.
bool ItemOfWidth(const uint8_t* at, uint32_t width) { return GetUInt32LE(at) == width; }

// The key of `keySize` bytes, then the Bof and Eof flags, at `at` (which
// holds `WireFieldPrefixSize + keySize + StateTailBytes` bytes), each with its
// exact width: taken into the arguments, true; false, nothing taken, otherwise.
bool TakeKeyAndFlags(const uint8_t* at, uint32_t keySize, std::vector<uint8_t>& key, bool& bof, bool& eof) {
    // The flags' place follows from the expected key size, not from the prefix in the message, so
    // all three prefixes can be tested before anything is stored. With a 4-byte key the Bof item
    // starts at byte 8 and the Eof item at byte 13.
    const uint8_t* flags = at + WireFieldPrefixSize + keySize;
    if (!ItemOfWidth(at, keySize) || !ItemOfWidth(flags, 1) || !ItemOfWidth(flags + StateFlagItem, 1)) return false;
    // The key's bytes end where the Bof item begins, so `flags` serves as the end of the range.
    key.assign(at + WireFieldPrefixSize, flags);
    bof = flags[WireFieldPrefixSize] != 0;
    eof = flags[StateFlagItem + WireFieldPrefixSize] != 0;
    return true;
}

}  // namespace

void WriteCursorState(TWireFieldWriter& writer, const TWireCursorState& state) {
    // RecNo's item is added apart because StateLeadBytes leaves it out. With a 4-byte key the
    // state takes 8 + 52 + 4 + 4 + 10 = 78 bytes. The sum is 64-bit so that a huge key is seen as
    // too long for ReserveFields instead of wrapping.
    const uint64_t length =
        uint64_t(StateIntegerItem) + StateLeadBytes + WireFieldPrefixSize + state.Key.size() + StateTailBytes;
    if (length <= UINT32_MAX) {
        // The items below must fill exactly the reserved length, in the same order as the
        // field-by-field writes further down. An item added to the state has to go into both
        // paths, the length constants and the readers, or the two ends disagree.
        if (uint8_t* at = writer.ReserveFields(uint32_t(length))) {
            at = PutI32Item(at, state.RecNo);
            at = PutI32Item(at, state.PhysicalRecNo);
            at = PutI32Item(at, state.RecordCount);
            at = PutI32Item(at, state.PhysicalRecordCount);
            at = PutI32Item(at, state.LastAutoIncValue);
            uint8_t updated[8];
            PutDoubleLE(updated, state.LastUpdated);
            at = PutItem(at, updated);
            at = PutI32Item(at, state.TableRecordCount);
            at = PutItem(at, state.Key);
            at = PutFlagItem(at, state.Bof);
            PutFlagItem(at, state.Eof);
            return;
        }
    }
    // Reached when the writer offers no room or the length passes 32 bits; the same ten fields go
    // out one at a time.
    WriteI32Field(writer, state.RecNo);
    WriteI32Field(writer, state.PhysicalRecNo);
    WriteI32Field(writer, state.RecordCount);
    WriteI32Field(writer, state.PhysicalRecordCount);
    WriteI32Field(writer, state.LastAutoIncValue);
    WriteDoubleField(writer, state.LastUpdated);
    WriteI32Field(writer, state.TableRecordCount);
    writer.WriteField(state.Key);
    WriteBoolField(writer, state.Bof);
    WriteBoolField(writer, state.Eof);
}

namespace {

// The bytes of a state laid out whole, its RecNo left out when the caller has it.
uint64_t WholeStateLength(uint32_t keySize, bool withRecNo) {
    // With a 4-byte key this gives 78 bytes, or 70 when the caller has already taken RecNo from
    // the message.
    return (withRecNo ? uint64_t(StateIntegerItem) : 0) + StateLeadBytes + WireFieldPrefixSize + keySize +
           StateTailBytes;
}

// The state at the start of `unread` when every item there has its exact
// width: taken into `state`, the bytes it spans; 0, nothing taken, otherwise.

uint32_t TakeWholeState(std::span<const uint8_t> unread, uint32_t keySize, TWireCursorState& state,
                        std::optional<int32_t> recNo) {
    // The length check comes first because the tests below read prefixes at fixed offsets without
    // further bounds checks. A reader that shows no unread bytes gives an empty span, which fails
    // here and leads to the item-by-item path.
    const uint64_t length = WholeStateLength(keySize, !recNo);
    if (unread.size() < length) return 0;
    const uint8_t* at = unread.data();
    if (!recNo) {
        if (!ItemOfWidth(at, 4)) return 0;
        at += StateIntegerItem;
    }
    // `lead` marks PhysicalRecNo in both cases, whether or not RecNo stands before it, so the
    // offsets used for the values below do not depend on `recNo`.
    const uint8_t* const lead = at;
    for (int i = 0; i < 4; ++i, at += StateIntegerItem)
        if (!ItemOfWidth(at, 4)) return 0;
    if (!ItemOfWidth(at, 8)) return 0;
    at += StateDoubleItem;
    if (!ItemOfWidth(at, 4)) return 0;
    at += StateIntegerItem;
    // This is the last check and the first store: the key and flags are written only if their
    // widths hold, and nothing after it can fail. A return of 0 therefore leaves `state`
    // untouched.
    if (!TakeKeyAndFlags(at, keySize, state.Key, state.Bof, state.Eof)) return 0;

    auto integer = [](const uint8_t* item) { return int32_t(GetUInt32LE(item + WireFieldPrefixSize)); };
    // When RecNo was not handed in, its item is the first of the view, 8 bytes before `lead`.
    state.RecNo = recNo ? *recNo : integer(unread.data());
    state.PhysicalRecNo = integer(lead);
    state.RecordCount = integer(lead + StateIntegerItem);
    state.PhysicalRecordCount = integer(lead + 2 * StateIntegerItem);
    state.LastAutoIncValue = integer(lead + 3 * StateIntegerItem);
    // Four integer items precede the double, which puts its prefix at lead + 32 and its value at
    // lead + 36; TableRecordCount's item follows at lead + 44.
    state.LastUpdated = GetDoubleLE(lead + 4 * StateIntegerItem + WireFieldPrefixSize);
    state.TableRecordCount = integer(lead + 4 * StateIntegerItem + StateDoubleItem);
    return uint32_t(length);
}

// The state read from the reader's unread bytes in one step when every item
// there has its exact width; false (nothing read) otherwise, and the caller
// reads item by item, which meets any fault where it lies.
bool ReadWholeState(TWireFieldReader& reader, uint32_t keySize, TWireCursorState& state,
                    std::optional<int32_t> recNo) {
    const uint32_t length = TakeWholeState(reader.UnreadFields(), keySize, state, recNo);
    // Zero can stand for failure because even a state with an empty key and no RecNo spans 66
    // bytes.
    if (length == 0) return false;
    // The view does not move the reader, so the bytes taken must be skipped or the next read would
    // meet the same state again.
    reader.SkipFields(length);
    return true;
}

void ReadStateItems(TWireFieldReader& reader, uint32_t keySize, bool exactKey, TWireCursorState& state,
                    std::optional<int32_t> recNo) {
    // The one-step path needs the key's width in advance to place the flags, so it is tried only
    // for an exact key. A failure has consumed nothing, and the reads below start at the same
    // item.
    if (exactKey && ReadWholeState(reader, keySize, state, recNo)) return;
    state.RecNo = recNo ? *recNo : ReadI32Field(reader);
    state.PhysicalRecNo = ReadI32Field(reader);
    state.RecordCount = ReadI32Field(reader);
    state.PhysicalRecordCount = ReadI32Field(reader);
    state.LastAutoIncValue = ReadI32Field(reader);
    state.LastUpdated = ReadDoubleField(reader);
    state.TableRecordCount = ReadI32Field(reader);
    if (exactKey) {
        ReadKey(reader, keySize, state.Key);
    } else {
        // Here `keySize` is only an upper limit. The key is first sized for the largest field the
        // message could still hold, then cut to the length found, so the caller can compare
        // state.Key.size() with the index named later.
        state.Key.resize(std::min<size_t>(keySize, reader.Remaining()));
        state.Key.resize(reader.ReadField(state.Key));
    }
    state.Bof = ReadBoolField(reader);
    state.Eof = ReadBoolField(reader);
}

}  // namespace

void ReadCursorState(TWireFieldReader& reader, uint32_t keySize, TWireCursorState& state,
                     std::optional<int32_t> recNo) {
    // The key must have exactly `keySize` bytes, which also allows the one-step read.
    ReadStateItems(reader, keySize, true, state, recNo);
}

void ReadOpenCursorState(TWireFieldReader& reader, uint32_t maxKeySize, TWireCursorState& state,
                         std::optional<int32_t> recNo) {
    // An accepted state may carry a key shorter than `maxKeySize`, even an empty one; the width is
    // left for the caller to check.
    ReadStateItems(reader, maxKeySize, false, state, recNo);
}

uint32_t TakeStepEntry(std::span<const uint8_t> unread, uint32_t keySize, uint16_t& result, TWireCursorState& state,
                       std::span<uint8_t> record) {
    constexpr uint32_t resultItem = WireFieldPrefixSize + 2;
    // The image's place depends on the key size alone. With a 4-byte key the result takes 6 bytes
    // and the state 78, so the image's prefix is at 84; a 100-byte record makes the entry 188
    // bytes long.
    const uint64_t imageAt = resultItem + WholeStateLength(keySize, true);
    const uint64_t length = imageAt + WireFieldPrefixSize + record.size();
    // The image's prefix is tested before the state is taken. In the other order a wrong image
    // width would be noticed only after `state` had been changed, and the caller relies on 0
    // leaving its arguments alone.
    if (unread.size() < length || !ItemOfWidth(unread.data(), 2) ||
        !ItemOfWidth(unread.data() + imageAt, uint32_t(record.size())))
        return 0;
    if (TakeWholeState(unread.subspan(resultItem), keySize, state, std::nullopt) == 0) return 0;
    result = GetUInt16LE(unread.data() + WireFieldPrefixSize);
    if (!record.empty()) std::memcpy(record.data(), unread.data() + imageAt + WireFieldPrefixSize, record.size());
    return uint32_t(length);
}

// ---- Client position --------------------------------------------------------------

void WriteClientPosition(TWireFieldWriter& writer, std::span<const uint8_t> key, bool bof, bool eof) {
    // ReadClientPosition relies on this order and on both flags being one byte wide.
    writer.WriteField(key);
    WriteBoolField(writer, bof);
    WriteBoolField(writer, eof);
}

void ReadClientPosition(TWireFieldReader& reader, uint32_t keySize, TWireClientPosition& position) {
    // In one step when the key and both flags have their widths; item by item
    // otherwise, which meets any fault where it lies.
    const std::span<const uint8_t> unread = reader.UnreadFields();
    const uint64_t length = uint64_t(WireFieldPrefixSize) + keySize + StateTailBytes;
    // Even with an empty key the length is 14, so an empty view from a reader without one fails
    // the comparison and TakeKeyAndFlags is not called on it.
    if (unread.size() >= length &&
        TakeKeyAndFlags(unread.data(), keySize, position.Key, position.Bof, position.Eof)) {
        reader.SkipFields(uint32_t(length));
        return;
    }
    ReadKey(reader, keySize, position.Key);
    position.Bof = ReadBoolField(reader);
    position.Eof = ReadBoolField(reader);
}

// ---- Open reply ---------------------------------------------------------------------

TWireOpenReplyLead ReadOpenReplyLead(TWireFieldReader& reader) {
    uint8_t bytes[4] = {};
    TWireOpenReplyLead lead;
    // Four bytes of room admit both kinds of lead; a longer field is refused inside ReadField, and
    // lengths 0, 2 and 3 reach the default case.
    switch (reader.ReadField(bytes)) {
    case 1:
        lead.HeaderBlock = true;
        lead.ReadOnly = bytes[0];
        break;
    case 4:
        // The value is already consumed, so it must be handed on as `recNo` when the state is
        // read; otherwise the state's reader would take PhysicalRecNo for RecNo.
        lead.RecNo = GetInt32LE(bytes);
        break;
    default:
        reader.RaiseMalformed();
    }
    return lead;
}

void WriteTableHeaders(TWireFieldWriter& writer, const TWireTableHeaders& headers) {
    // This one-byte field must stay first: its width is what tells ReadOpenReplyLead that a header
    // block follows rather than a state.
    WriteBoolField(writer, headers.ReadOnly);
    WriteBoolField(writer, headers.ReadOnlyFiles);
    writer.WriteField(headers.DataHeader);
    // With WithPassword set, an empty password still travels as a field of length zero; without it
    // the field is absent and the descriptors follow the data header directly.
    if (headers.WithPassword) WriteTextField(writer, headers.Password);
    // No count is written before the descriptors, so the receiving side has to know their number
    // by other means.
    for (std::span<const uint8_t> descriptor : headers.FieldDescriptors) writer.WriteField(descriptor);
    writer.WriteField(headers.IndexHeader);
    for (std::span<const uint8_t> descriptor : headers.IndexDescriptors) writer.WriteField(descriptor);
    writer.WriteField(headers.TextIndexDescriptor);
    writer.WriteField(headers.BlobHeader);
}

// ---- Record blocks ------------------------------------------------------------------

int32_t CheckWireCount(TWireFieldReader& reader, int64_t count, uint64_t itemBytes) {
    if (count < 0) reader.RaiseMalformed();
    // Dividing the unread bytes avoids a product that could overflow, and the test for zero
    // `itemBytes` avoids dividing by zero. With 100 bytes left and items of at least 21, four pass
    // and five are malformed.
    if (count > 0 && itemBytes > 0 && uint64_t(count) > reader.Remaining() / itemBytes) reader.RaiseMalformed();
    // Needed when `itemBytes` is 0, since the message then sets no limit and the cast below would
    // otherwise lose high bits.
    if (count > INT32_MAX) reader.RaiseMalformed();
    return int32_t(count);
}

void WriteRecordBlock(TWireFieldWriter& writer, std::span<const uint8_t> records, std::span<const uint8_t> keys) {
    writer.WriteField(records);
    writer.WriteField(keys);
}

void ReadRecordBlock(TWireFieldReader& reader, int32_t count, uint32_t recordSize, uint32_t keySize,
                     std::vector<uint8_t>& records, std::vector<uint8_t>& keys) {
    // Both fields together hold count × (record + key) bytes and two prefixes.
    const uint64_t perRecord = uint64_t(recordSize) + keySize;
    // The order matters: the test for two prefixes comes before the subtraction, which would wrap
    // on fewer than 8 bytes. For 10 records of 100 bytes with 20-byte keys at least 1208 bytes
    // must remain. More may remain, since other fields can follow; the exact widths are checked by
    // the two reads.
    if (count < 0 || 2 * uint64_t(WireFieldPrefixSize) > reader.Remaining() ||
        (perRecord > 0 && uint64_t(count) > (reader.Remaining() - 2 * WireFieldPrefixSize) / perRecord))
        reader.RaiseMalformed();
    records.resize(size_t(count) * recordSize);
    ReadExactField(reader, records);
    keys.resize(size_t(count) * keySize);
    ReadExactField(reader, keys);
}

// ---- Modified BLOB list -----------------------------------------------------------

namespace {
// Handle, flag and size with their prefixes: the least an entry takes.
constexpr uint64_t ModifiedBlobEntryMinimum = 3 * WireFieldPrefixSize + 4 + 1 + 4;
}  // namespace

void WriteModifiedBlobList(TWireFieldWriter& writer, std::span<const TWireModifiedBlobRef> blobs) {
    WriteI32Field(writer, int32_t(blobs.size()));
    for (const TWireModifiedBlobRef& blob : blobs) {
        WriteU32Field(writer, blob.BlobHandle);
        WriteU8Field(writer, blob.BufferFlag);
        WriteI32Field(writer, int32_t(blob.Data.size()));
        // An empty value sends no data field at all, and the reader knows this from the size of 0
        // just written.
        if (!blob.Data.empty()) writer.WriteField(blob.Data);
    }
}

std::vector<TWireModifiedBlob> ReadModifiedBlobList(TWireFieldReader& reader) {
    // The least entry takes 12 bytes of prefixes and 9 of values, 21 in all, which limits the
    // vector made below by the bytes at hand.
    const int32_t count = CheckWireCount(reader, ReadI32Field(reader), ModifiedBlobEntryMinimum);
    std::vector<TWireModifiedBlob> blobs(static_cast<size_t>(count));
    for (TWireModifiedBlob& blob : blobs) {
        blob.BlobHandle = ReadU32Field(reader);
        blob.BufferFlag = ReadU8Field(reader);
        blob.Size = ReadI32Field(reader);
        // Zero and negative sizes both mean that no field follows; reading one here would swallow
        // the next blob's handle. Size keeps the number received and Data stays empty.
        if (blob.Size <= 0) continue;
        // The size is the sender's claim, so it is held against the unread bytes before Data is
        // sized for it.
        if (uint64_t(blob.Size) + WireFieldPrefixSize > reader.Remaining()) reader.RaiseMalformed();
        blob.Data.resize(size_t(blob.Size));
        ReadExactField(reader, blob.Data);
    }
    return blobs;
}

// ---- Field value list ---------------------------------------------------------------

void WriteFieldValueList(TWireFieldWriter& writer, std::span<const TWireFieldShape> shapes,
                         std::span<const TWireFieldValue> values) {
    std::vector<uint8_t> entry;
    for (size_t i = 0; i < shapes.size(); ++i) {
        // `values` must have at least as many entries as `shapes`; the index is not checked.
        const TWireFieldValue& value = values[i];
        if (shapes[i].Blob) {
            uint8_t head[WireBlobValueHeaderSize] = {};
            head[0] = value.Present ? 1 : 0;
            // The size goes into bytes 1 to 4 of the entry; bytes 5 to 8 stay zero from the
            // initializer.
            PutInt32LE(head + 1, value.Present ? int32_t(value.Value.size()) : 0);
            writer.WriteField(head);
            // Unlike the modified BLOB list, the data field is written even for NULL, with length
            // zero, so each BLOB takes two fields.
            writer.WriteField(value.Present ? std::span<const uint8_t>(value.Value) : std::span<const uint8_t>());
        } else {
            // The zero fill pads a short value and clears what the previous field left in the
            // shared buffer. For a physical size of 4, a present two-byte value gives 1, its two
            // bytes and two zeros; NULL gives five zeros. A value longer than the physical size is
            // cut to it.
            entry.assign(size_t(shapes[i].PhysicalSize) + 1, 0);
            entry[0] = value.Present ? 1 : 0;
            if (value.Present)
                std::copy_n(value.Value.begin(), std::min<size_t>(value.Value.size(), shapes[i].PhysicalSize),
                            entry.begin() + 1);
            writer.WriteField(entry);
        }
    }
}

std::vector<TWireFieldValue> ReadFieldValueList(TWireFieldReader& reader, std::span<const TWireFieldShape> shapes) {
    std::vector<TWireFieldValue> values;
    ReadFieldValueList(reader, shapes, values);
    return values;
}

void ReadFieldValueList(TWireFieldReader& reader, std::span<const TWireFieldShape> shapes,
                        std::vector<TWireFieldValue>& values) {
    // Entries kept from an earlier call still hold old values; the loop sets both members of each
    // one.
    values.resize(shapes.size());
    for (size_t i = 0; i < shapes.size(); ++i) {
        TWireFieldValue& value = values[i];
        if (shapes[i].Blob) {
            uint8_t head[WireBlobValueHeaderSize];
            ReadFixed(reader, head);
            value.Present = head[0] != 0;
            // A negative size counts as 0, and the data field that follows must then be empty.
            const int64_t size = std::max<int32_t>(GetInt32LE(head + 1), 0);
            if (uint64_t(size) + WireFieldPrefixSize > reader.Remaining()) reader.RaiseMalformed();
            value.Value.resize(size_t(size));
            ReadExactField(reader, value.Value);
            // The data field is consumed even when the value is NULL, so the reader stands at the
            // next entry; only afterwards are its bytes dropped.
            if (!value.Present) value.Value.clear();
        } else {
            // Widened before adding 1 so the largest physical size does not wrap to 0. The width
            // is therefore at least 1, and Value[0] exists once the field is read.
            const uint64_t width = uint64_t(shapes[i].PhysicalSize) + 1;
            if (width + WireFieldPrefixSize > reader.Remaining()) reader.RaiseMalformed();
            // The entry lands in the value's own room: present byte, then the value.
            value.Value.resize(size_t(width));
            ReadExactField(reader, value.Value);
            value.Present = value.Value[0] != 0;
            if (value.Present) {
                // Removing the present byte moves the value down to index 0 in the same buffer,
                // leaving exactly PhysicalSize bytes and needing no second allocation.
                value.Value.erase(value.Value.begin());
            } else {
                value.Value.clear();
            }
        }
    }
}

// ---- Keys, search and ranges ----------------------------------------------------------

void WriteFindRequest(TWireFieldWriter& writer, const TWireFindRequest& find) {
    writer.WriteField(find.SearchKey);
    WriteI32Field(writer, find.FieldCount);
    WriteBoolField(writer, find.Nearest);
    WriteU16Field(writer, find.PartialLength);
    WriteBoolField(writer, find.WantRecord);
}

void ReadFindRequest(TWireFieldReader& reader, uint32_t keySize, TWireFindRequest& find) {
    // `keySize` must be the active index's, which may differ from the width of the key in the
    // client position read before it.
    ReadKey(reader, keySize, find.SearchKey);
    find.FieldCount = ReadI32Field(reader);
    find.Nearest = ReadBoolField(reader);
    find.PartialLength = ReadU16Field(reader);
    find.WantRecord = ReadBoolField(reader);
}

void WriteRangeRequest(TWireFieldWriter& writer, const TWireRangeRequest& range) {
    writer.WriteField(range.StartKey);
    WriteI32Field(writer, range.StartFieldCount);
    writer.WriteField(range.EndKey);
    WriteI32Field(writer, range.EndFieldCount);
}

void ReadRangeRequest(TWireFieldReader& reader, uint32_t keySize, TWireRangeRequest& range) {
    // Both ends must have the full key size, so an open end cannot be sent as an empty field.
    ReadKey(reader, keySize, range.StartKey);
    range.StartFieldCount = ReadI32Field(reader);
    ReadKey(reader, keySize, range.EndKey);
    range.EndFieldCount = ReadI32Field(reader);
}

void WriteLocateRequest(TWireFieldWriter& writer, const TWireLocateRequest& locate) {
    WriteU16Field(writer, locate.FieldCount);
    uint8_t numbers[LocateFieldNumbersSize];
    // All 128 array entries are written whatever FieldCount says, so the uninitialized buffer is
    // filled completely; entry 3, for example, goes to bytes 6 and 7.
    for (size_t i = 0; i < locate.FieldNumbers.size(); ++i) PutInt16LE(numbers + 2 * i, locate.FieldNumbers[i]);
    writer.WriteField(numbers);
    writer.WriteField(locate.Values);
    WriteBoolField(writer, locate.CaseInsensitive);
    WriteU16Field(writer, locate.PartialLength);
    WriteBoolField(writer, locate.WantRecord);
}

void ReadLocateRequest(TWireFieldReader& reader, uint32_t recordSize, TWireLocateRequest& locate) {
    locate.FieldCount = ReadU16Field(reader);
    // Rejected before the rest is read, so code that later walks FieldNumbers up to FieldCount
    // stays inside the array.
    if (locate.FieldCount > locate.FieldNumbers.size()) reader.RaiseMalformed();
    uint8_t numbers[LocateFieldNumbersSize];
    ReadFixed(reader, numbers);
    for (size_t i = 0; i < locate.FieldNumbers.size(); ++i) locate.FieldNumbers[i] = GetInt16LE(numbers + 2 * i);
    // The values form a whole record image, so the width passed as the key size is the record's.
    ReadKey(reader, recordSize, locate.Values);
    locate.CaseInsensitive = ReadBoolField(reader);
    locate.PartialLength = ReadU16Field(reader);
    locate.WantRecord = ReadBoolField(reader);
}

void WriteIndexRequest(TWireFieldWriter& writer, const TWireIndexRequest& request) {
    WriteTextField(writer, request.Name);
    WriteBoolField(writer, request.NaturalOrder);
}

void ReadIndexRequest(TWireFieldReader& reader, size_t nameCapacity, TWireIndexRequest& request) {
    request.Name = ReadTextField(reader, nameCapacity);
    // The flag is read only if bytes remain, so a request ending after the name gives false. This
    // works only while the flag is the last item: bytes of any later field would be taken for it.
    request.NaturalOrder = reader.Remaining() > 0 && ReadBoolField(reader);
}

void WriteBookmarkRequest(TWireFieldWriter& writer, const TWireBookmarkRequest& request) {
    writer.WriteField(request.Bookmark);
    WriteBoolField(writer, request.Nearest);
    WriteBoolField(writer, request.InRead);
}

void ReadBookmarkRequest(TWireFieldReader& reader, uint32_t keySize, TWireBookmarkRequest& request) {
    // The width is that of the current key, 4 bytes in natural order, so a bookmark of another
    // width is malformed.
    ReadKey(reader, keySize, request.Bookmark);
    request.Nearest = ReadBoolField(reader);
    request.InRead = ReadBoolField(reader);
}

}  // namespace varnok4
