// Encoding and decoding of the table stream (layout in table_stream_format.h).
#include "gen4/engine/formats/table_stream_format.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/support/field_types.h"

namespace varnok4 {

const char* StreamErrorText(TStreamError error) {
    switch (error) {
        case TStreamError::None: return "";
        case TStreamError::Signature: return "Invalid signature in stream data";
        case TStreamError::Version: return "Invalid engine version number in stream data";
        case TStreamError::FieldCount: return "Invalid field count in stream data";
        case TStreamError::FieldDefinitions: return "Invalid field definitions in stream data";
        case TStreamError::NullByte: return "Invalid NULL byte in stream data";
        case TStreamError::DataValue: return "Invalid data value in stream data";
        case TStreamError::BlobSize: return "Invalid BLOB field size in stream data";
        case TStreamError::BlobData: return "Invalid BLOB data value in stream data";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from a number.
    return "";
}

// ---- Writing -----------------------------------------------------------------------------

uint8_t* TStreamWriter::Grow(size_t count) {
    // Subtracting from the limit avoids a sum that could overflow, and the first test keeps the
    // subtraction from wrapping. With a limit of 100 and a count of 30, a buffer of 70 bytes
    // passes and one of 71 is refused unchanged.
    if (count > Limit || Buffer.size() > Limit - count) return nullptr;
    const size_t at = Buffer.size();
    // Doubling keeps appends of many small items linear.
    if (Buffer.capacity() < at + count) Buffer.reserve(std::max(at + count, 2 * Buffer.capacity()));
    Buffer.resize(at + count);
    // The pointer holds only until the next append, which may move the buffer.
    return Buffer.data() + at;
}

// The source must not lie in the writer's own buffer, since growing may move it before the copy.
bool TStreamWriter::Put(const void* bytes, size_t count) {
    uint8_t* at = Grow(count);
    if (at == nullptr) return false;
    // An empty source may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(at, bytes, count);
    return true;
}

bool TStreamWriter::PutU16(uint16_t value) {
    uint8_t bytes[2];
    PutUInt16LE(bytes, value);
    return Put(bytes, sizeof bytes);
}

bool TStreamWriter::PutI32(int32_t value) {
    uint8_t bytes[4];
    PutInt32LE(bytes, value);
    return Put(bytes, sizeof bytes);
}

bool TStreamWriter::PutI64(int64_t value) {
    uint8_t bytes[8];
    // The cast keeps the bit pattern: -1 is written as eight 0xFF bytes, and TakeI64 casts it back
    // to -1.
    PutUInt64LE(bytes, uint64_t(value));
    return Put(bytes, sizeof bytes);
}

bool EncodeStreamHeader(const TStreamHeader& header, TStreamWriter& out) {
    // The chain stops at the first item that does not fit. Items written before it stay in the
    // buffer, so after false the output ends in an incomplete header.
    bool fits = out.Put(header.Signature.data(), StreamSignatureSize) && out.PutI64(header.Version) &&
                out.PutU16(uint16_t(header.Fields.size()));
    for (const TStreamField& field : header.Fields) {
        // The length is stored in one byte, so a name of 300 bytes is cut to its first 255.
        const size_t length = std::min<size_t>(field.Name.size(), 255);
        fits = fits && out.PutU8(field.Type) && out.PutU16(field.Size) && out.PutU8(field.Scale) &&
               out.PutU8(uint8_t(length)) && out.Put(field.Name.data(), length);
    }
    return fits;
}

bool EncodeStreamRecordHeader(const TStreamRecordHeader& header, TStreamWriter& out) {
    return out.PutI32(header.Position) && out.PutI32(header.RecordId) &&
           out.Put(header.Hash.data(), header.Hash.size()) && out.PutU8(header.Status);
}

// ---- Reading -------------------------------------------------------------------------------

bool TStreamReader::Take(size_t count, std::span<const uint8_t>& bytes) {
    // A refused take leaves the position where it was. A granted one returns a view into the
    // stream buffer, not a copy, so the view lasts only as long as that buffer.
    if (count > Remaining()) {
        bytes = {};
        return false;
    }
    bytes = Buffer.subspan(At, count);
    At += count;
    return true;
}

bool TStreamReader::TakeU8(uint8_t& value) {
    std::span<const uint8_t> bytes;
    if (!Take(1, bytes)) return false;
    value = bytes[0];
    return true;
}

bool TStreamReader::TakeU16(uint16_t& value) {
    std::span<const uint8_t> bytes;
    if (!Take(2, bytes)) return false;
    value = GetUInt16LE(bytes.data());
    return true;
}

bool TStreamReader::TakeI32(int32_t& value) {
    std::span<const uint8_t> bytes;
    if (!Take(4, bytes)) return false;
    value = GetInt32LE(bytes.data());
    return true;
}

bool TStreamReader::TakeI64(int64_t& value) {
    std::span<const uint8_t> bytes;
    if (!Take(8, bytes)) return false;
    value = int64_t(GetUInt64LE(bytes.data()));
    return true;
}

namespace {

// On false the field may be partly filled and the reader has moved past whatever was taken.
bool DecodeField(TStreamReader& in, int64_t version, TStreamField& field) {
    if (!in.TakeU8(field.Type)) return false;
    if (version >= StreamWideSizeVersion) {
        if (!in.TakeU16(field.Size)) return false;
    } else {
        // Streams before the wide-size version store the size in one byte, so reading two would
        // swallow the scale and shift everything after it.
        uint8_t size = 0;
        if (!in.TakeU8(size)) return false;
        field.Size = size;
    }
    uint8_t length = 0;
    std::span<const uint8_t> name;
    if (!in.TakeU8(field.Scale) || !in.TakeU8(length) || !in.Take(length, name)) return false;
    field.Name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    // A type without values, or a size beyond the type's largest, would make the
    // reader take bytes no field can hold.
    const uint16_t largest = MaxFieldValueSize(FieldTypeCode(field.Type), dstNone);
    return largest > 0 && field.Size <= largest;
}

}  // namespace

// The optional callback gets the reader's position just past each accepted field definition, in
// stream order.
TStreamError DecodeStreamHeader(TStreamReader& in, std::span<const TMD5Digest> signatures,
                                TStreamHeader& header, void (*fieldRead)(void*, size_t), void* context) {
    std::span<const uint8_t> signature;
    if (!in.Take(StreamSignatureSize, signature)) return TStreamError::Signature;
    // Any one of the given digests is enough; an empty list refuses every stream.
    const bool known = std::any_of(signatures.begin(), signatures.end(), [&](const TMD5Digest& digest) {
        return std::equal(digest.begin(), digest.end(), signature.begin());
    });
    if (!known) return TStreamError::Signature;
    std::copy(signature.begin(), signature.end(), header.Signature.begin());
    if (!in.TakeI64(header.Version)) return TStreamError::Version;
    uint16_t count = 0;
    // The count is checked before the field list is allocated from it.
    if (!in.TakeU16(count) || count > MaxStreamFields) return TStreamError::FieldCount;
    header.Fields.assign(count, TStreamField{});
    for (TStreamField& field : header.Fields) {
        if (!DecodeField(in, header.Version, field)) return TStreamError::FieldDefinitions;
        if (fieldRead != nullptr) fieldRead(context, in.Position());
    }
    // Records of no fields consume no bytes: a reader would never reach the end.
    if (count == 0 && in.Remaining() > 0) return TStreamError::FieldCount;
    return TStreamError::None;
}

bool DecodeStreamRecordHeader(TStreamReader& in, int64_t version, TStreamRecordHeader& header) {
    const bool hashed = version >= StreamRecordHashVersion;
    // The whole header is checked for at once, so a false return has consumed nothing and the
    // takes below need no checks of their own.
    if (in.Remaining() < (hashed ? StreamRecordHeaderSize : StreamOldRecordHeaderSize)) return false;
    std::span<const uint8_t> hash;
    in.TakeI32(header.Position);
    in.TakeI32(header.RecordId);
    // Older streams carry no hash; zeros replace whatever an earlier record left in the struct.
    header.Hash.fill(0);
    if (hashed) {
        in.Take(header.Hash.size(), hash);
        std::copy(hash.begin(), hash.end(), header.Hash.begin());
    }
    in.TakeU8(header.Status);
    return true;
}

TStreamError DecodeStreamValue(TStreamReader& in, const TStreamField& field, TStreamValue& value) {
    uint8_t presence = 0;
    // A presence byte above the present mark is refused instead of being read as present, so a
    // reader that has lost its place in the stream is more likely to stop here.
    if (!in.TakeU8(presence) || presence > StreamValuePresent) return TStreamError::NullByte;
    value.Present = presence == StreamValuePresent;
    // Cleared so that a NULL does not show the bytes of the value decoded before it.
    value.Bytes = {};
    if (!value.Present) return TStreamError::None;
    // Values other than BLOBs carry no length: a field of size 20 always takes 20 bytes, and
    // DecodeField has already bounded that size by the type's largest.
    if (field.Type != dtBlob) {
        return in.Take(field.Size, value.Bytes) ? TStreamError::None : TStreamError::DataValue;
    }
    int32_t count = 0;
    // The sign is tested before the cast below, where -1 would become a huge unsigned count.
    if (!in.TakeI32(count) || count < 0) return TStreamError::BlobSize;
    // A count of 0 succeeds with empty bytes and Present set, which keeps an empty BLOB distinct
    // from NULL.
    return in.Take(size_t(count), value.Bytes) ? TStreamError::None : TStreamError::BlobData;
}

}  // namespace varnok4
