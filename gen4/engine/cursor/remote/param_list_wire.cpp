#include "gen4/engine/cursor/remote/param_list_wire.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/support/expr_tree.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/field_types.h"

namespace varnok4 {

namespace {

// A BLOB entry in a record: its length, then the address of its bytes.
constexpr size_t BlobLengthSize = sizeof(int32_t);
constexpr size_t BlobEntrySize = size_t(StoredBlobReferenceSize);

bool IsBlob(const TFieldDescriptor& descriptor) { return descriptor.Type() == dtBlob; }

// The bytes a parameter's value takes in the record after its present byte.
size_t ValueWidth(const TFieldDescriptor& descriptor) {
    return IsBlob(descriptor) ? BlobEntrySize : descriptor.PhysicalSize();
}

// Whether a descriptor from the wire describes a value a parameter can hold,
// with the width its type has.
bool IsParameterShape(const TFieldDescriptor& descriptor) {
    if (exprvalue::IsFixedSizeType(descriptor.Type()))
        return descriptor.PhysicalSize() == exprvalue::ValueSizeOf(descriptor.Type(), 0);
    switch (descriptor.Type()) {
        case dtBlob: return descriptor.PhysicalSize() == BlobEntrySize;
        case dtString:
        case dtBytes:
        case dtVarBytes: return descriptor.PhysicalSize() > 0;
        default: return false;
    }
}

std::vector<TWireFieldShape> ShapesOf(const std::vector<TFieldDescriptor>& descriptors) {
    std::vector<TWireFieldShape> shapes;
    shapes.reserve(descriptors.size());
    for (const TFieldDescriptor& descriptor : descriptors)
        shapes.push_back({.Blob = IsBlob(descriptor), .PhysicalSize = descriptor.PhysicalSize()});
    return shapes;
}

// The entries of `descriptors` lie inside a record of `recordSize` bytes and
// none overlaps another.
bool EntriesFit(const std::vector<TFieldDescriptor>& descriptors, size_t recordSize) {
    if (descriptors.size() == 1)
        return descriptors[0].NullOffset() + 1 + ValueWidth(descriptors[0]) <= recordSize;
    std::vector<std::pair<size_t, size_t>> spans;
    spans.reserve(descriptors.size());
    for (const TFieldDescriptor& descriptor : descriptors) {
        const size_t start = descriptor.NullOffset();
        const size_t end = start + 1 + ValueWidth(descriptor);
        if (end > recordSize) return false;
        spans.emplace_back(start, end);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) return false;
    }
    return true;
}

// A parameter's entry in a record: whether it is present, and where its
// value's bytes are (in the record, or a BLOB's own bytes).
struct TRecordEntry {
    bool Present = false;
    const uint8_t* Bytes = nullptr;
    size_t Length = 0;
};

// Reads the entry `descriptor` places in a record of `available` bytes; false
// when the entry lies outside the record or a BLOB reference is not sound.
bool ReadRecordEntry(const TFieldDescriptor* descriptor, const uint8_t* record, size_t available,
                     TRecordEntry& entry) {
    if (descriptor == nullptr) return false;
    const size_t offset = descriptor->NullOffset();
    if (offset >= available || available - offset - 1 < ValueWidth(*descriptor)) return false;
    const uint8_t* at = record + offset;
    entry.Present = at[0] != 0;
    if (!IsBlob(*descriptor)) {
        entry.Bytes = at + 1;
        entry.Length = descriptor->PhysicalSize();
        return true;
    }
    int32_t length = 0;
    const uint8_t* bytes = nullptr;
    std::memcpy(&length, at + 1, BlobLengthSize);
    std::memcpy(&bytes, at + 1 + BlobLengthSize, sizeof bytes);
    if (length < 0 || (length > 0 && bytes == nullptr)) return false;
    entry.Bytes = bytes;
    entry.Length = size_t(length);
    return true;
}

}  // namespace

bool CollectParamValues(uint16_t count, const TFieldDescriptor* const* descriptors, const uint8_t* record,
                        int32_t recordLength, TParamList& list) {
    list = {};
    if (count == 0) return true;
    if (descriptors == nullptr || record == nullptr || recordLength < 0) return false;
    for (uint16_t i = 0; i < count; ++i) {
        TRecordEntry entry;
        if (!ReadRecordEntry(descriptors[i], record, size_t(recordLength), entry)) return false;
        TWireFieldValue value;
        value.Present = entry.Present;
        // An absent BLOB carries no bytes; an absent fixed value none either.
        if (entry.Present && entry.Length > 0) value.Value.assign(entry.Bytes, entry.Bytes + entry.Length);
        list.Descriptors.push_back(*descriptors[i]);
        list.Values.push_back(std::move(value));
    }
    return true;
}

bool WriteFieldValues(TWireFieldWriter& writer, uint16_t count, const TFieldDescriptor* const* descriptors,
                      const uint8_t* record, int32_t recordLength) {
    // The bytes go from the record to the request as CollectParamValues and
    // WriteParamValues would put them, without a list between.
    if (count > MaxParamListCount) return false;
    if (count > 0 && (descriptors == nullptr || record == nullptr || recordLength < 0)) return false;
    TRecordEntry entry;
    for (uint16_t i = 0; i < count; ++i) {
        if (!ReadRecordEntry(descriptors[i], record, size_t(recordLength), entry)) return false;
    }
    WriteU16Field(writer, count);
    for (uint16_t i = 0; i < count; ++i) writer.WriteField(descriptors[i]->Bytes);
    // Most entries fit the small buffer; a long text takes the vector.
    uint8_t small[64];
    std::vector<uint8_t> large;
    for (uint16_t i = 0; i < count; ++i) {
        const TFieldDescriptor& descriptor = *descriptors[i];
        ReadRecordEntry(&descriptor, record, size_t(recordLength), entry);
        if (IsBlob(descriptor)) {
            const size_t length = entry.Present ? entry.Length : 0;
            uint8_t head[WireBlobValueHeaderSize] = {};
            head[0] = entry.Present ? 1 : 0;
            PutInt32LE(head + 1, int32_t(length));
            writer.WriteField(head);
            writer.WriteField(length > 0 ? std::span<const uint8_t>(entry.Bytes, length) : std::span<const uint8_t>());
        } else {
            const size_t width = entry.Length;
            uint8_t* out = small;
            if (width + 1 > sizeof small) {
                large.resize(width + 1);
                out = large.data();
            }
            out[0] = entry.Present ? 1 : 0;
            if (entry.Present) {
                std::memcpy(out + 1, entry.Bytes, width);
            } else {
                std::memset(out + 1, 0, width);
            }
            writer.WriteField({out, width + 1});
        }
    }
    return true;
}

void WriteParamValues(TWireFieldWriter& writer, const TParamList& list) {
    WriteU16Field(writer, uint16_t(list.Descriptors.size()));
    for (const TFieldDescriptor& descriptor : list.Descriptors) writer.WriteField(descriptor.Bytes);
    WriteFieldValueList(writer, ShapesOf(list.Descriptors), list.Values);
}

TParamList ReadParamValues(TWireFieldReader& reader) {
    TParamList list;
    ReadParamValues(reader, list);
    return list;
}

void ReadParamValues(TWireFieldReader& reader, TParamList& list) {
    const uint16_t count = ReadU16Field(reader);
    if (count > MaxParamListCount) reader.RaiseMalformed();
    CheckWireCount(reader, count, uint64_t(WireFieldPrefixSize) + WireDescriptorSize);
    // Every descriptor is read whole over what the list held.
    list.Descriptors.resize(count);
    uint64_t recordSize = 0;
    uint64_t valueBytes = 0;  // the least the values take in the message
    for (TFieldDescriptor& descriptor : list.Descriptors) {
        ReadExactField(reader, descriptor.Bytes);
        if (!IsParameterShape(descriptor)) reader.RaiseMalformed();
        recordSize += ValueWidth(descriptor) + 1;
        valueBytes += IsBlob(descriptor) ? 2 * WireFieldPrefixSize + WireBlobValueHeaderSize
                                         : WireFieldPrefixSize + descriptor.PhysicalSize() + 1;
    }
    if (valueBytes > reader.Remaining() || !EntriesFit(list.Descriptors, size_t(recordSize))) reader.RaiseMalformed();
    // A few shapes stay on the stack.
    constexpr size_t FewShapes = 8;
    std::array<TWireFieldShape, FewShapes> few;
    std::vector<TWireFieldShape> many;
    std::span<const TWireFieldShape> shapes;
    if (count <= FewShapes) {
        for (size_t i = 0; i < count; ++i)
            few[i] = {.Blob = IsBlob(list.Descriptors[i]), .PhysicalSize = list.Descriptors[i].PhysicalSize()};
        shapes = std::span<const TWireFieldShape>(few.data(), count);
    } else {
        many = ShapesOf(list.Descriptors);
        shapes = many;
    }
    ReadFieldValueList(reader, shapes, list.Values);
    for (size_t i = 0; i < list.Values.size(); ++i) {
        const TWireFieldValue& value = list.Values[i];
        // A text is read up to its zero: one without leaves the value.
        if (value.Present && list.Descriptors[i].Type() == dtString &&
            std::find(value.Value.begin(), value.Value.end(), uint8_t(0)) == value.Value.end())
            reader.RaiseMalformed();
        if (IsBlob(list.Descriptors[i]) && value.Value.size() >= size_t(INT32_MAX)) reader.RaiseMalformed();
    }
}

bool LayOutParamRecord(const TParamList& list, TParamRecord& laid) {
    laid.Descriptors.clear();
    laid.Record.clear();
    size_t recordSize = 0;
    for (const TFieldDescriptor& descriptor : list.Descriptors) recordSize += ValueWidth(descriptor) + 1;
    if (list.Values.size() != list.Descriptors.size() || !EntriesFit(list.Descriptors, recordSize)) return false;
    laid.Record.assign(recordSize, 0);
    for (size_t i = 0; i < list.Descriptors.size(); ++i) {
        const TFieldDescriptor& descriptor = list.Descriptors[i];
        const TWireFieldValue& value = list.Values[i];
        laid.Descriptors.push_back(&descriptor);
        uint8_t* entry = laid.Record.data() + descriptor.NullOffset();
        entry[0] = value.Present ? 1 : 0;
        if (IsBlob(descriptor)) {
            // The address is of this process's own copy of the bytes.
            const int32_t length = int32_t(value.Value.size());
            const uint8_t* bytes = value.Value.empty() ? nullptr : value.Value.data();
            std::memcpy(entry + 1, &length, BlobLengthSize);
            std::memcpy(entry + 1 + BlobLengthSize, &bytes, sizeof bytes);
        } else if (value.Present) {
            std::memcpy(entry + 1, value.Value.data(), std::min<size_t>(value.Value.size(), descriptor.PhysicalSize()));
        }
    }
    return true;
}

}  // namespace varnok4
