// The field descriptor's image, the stored sizes and the key form of field values.
#include "gen3/engine/formats/data_file_format.h"

#include <algorithm>
#include <cstring>

#include "gen3/support/collation.h"
#include "gen3/support/support_routines.h"
#include "gen4/support/bcd.h"
#include "gen4/support/keys.h"

namespace varnok3 {

// Reads a length byte followed by text. The length comes from the file, so it is capped at
// `width`: a length byte of 200 in a 60-byte field yields 60 characters, not a read into the next
// field.
std::string GetShortString(const uint8_t* p, int width) {
    const int length = std::min<int>(p[0], width);
    return std::string(reinterpret_cast<const char*>(p + 1), size_t(length));
}

// Fills exactly `width` + 1 bytes and silently cuts longer text. `width` must not exceed 255, or
// the length byte could not hold the count.
void PutShortString(uint8_t* p, int width, std::string_view text) {
    const size_t length = std::min(text.size(), size_t(width));
    // Zeroing first leaves no bytes of an earlier, longer text behind the new one.
    std::memset(p, 0, size_t(width) + 1);
    p[0] = uint8_t(length);
    std::memcpy(p + 1, text.data(), length);
}

// `image` must have room for `FieldDescriptorSize` bytes. Layout and widths must stay in step with
// `DecodeFieldDescriptor`, which reads the same offsets.
void EncodeFieldDescriptor(const TFieldDescriptor& field, uint8_t* image) {
    using namespace FieldLayout;
    // Bytes that no field below covers are written as zeros instead of leftover memory.
    std::memset(image, 0, FieldDescriptorSize);
    PutInt16(image + FieldNumber, field.FieldNumber);
    PutShortString(image + Name, NameLength, field.Name);
    PutShortString(image + Description, TextLength, field.Description);
    image[Type] = field.Type;
    image[Subtype] = field.Subtype;
    image[Length] = field.Length;
    image[Decimals] = field.Decimals;
    image[StoredSize] = field.StoredSize;
    image[StoredDecimals] = field.StoredDecimals;
    PutInt16(image + RecordOffset, field.RecordOffset);
    image[Required] = field.Required ? 1 : 0;
    image[CharCase] = field.CharCase;
    PutShortString(image + MinValue, TextLength, field.MinValue);
    PutShortString(image + MaxValue, TextLength, field.MaxValue);
    PutShortString(image + DefaultValue, TextLength, field.DefaultValue);
    image[Calculated] = field.Calculated ? 1 : 0;
    PutInt32(image + Expression, field.Expression);
    image[Hidden] = field.Hidden ? 1 : 0;
    PutShortString(image + QualifiedName, LongNameLength, field.QualifiedName);
    PutInt16(image + SourceField, field.SourceField);
    PutInt16(image + Position, field.Position);
    PutShortString(image + DatabaseName, LongNameLength, field.DatabaseName);
}

// The inverse of `EncodeFieldDescriptor`, except that texts cut there stay cut.
TFieldDescriptor DecodeFieldDescriptor(const uint8_t* image) {
    using namespace FieldLayout;
    TFieldDescriptor field;
    field.FieldNumber = GetInt16(image + FieldNumber);
    field.Name = GetShortString(image + Name, NameLength);
    field.Description = GetShortString(image + Description, TextLength);
    field.Type = image[Type];
    field.Subtype = image[Subtype];
    field.Length = image[Length];
    field.Decimals = image[Decimals];
    field.StoredSize = image[StoredSize];
    field.StoredDecimals = image[StoredDecimals];
    // Read unsigned, so an offset above 32767 comes back positive: the bits of 40000 would read as
    // -25536 if signed.
    field.RecordOffset = GetUInt16(image + RecordOffset);
    // Flags accept any nonzero byte as true; encoding the descriptor again stores 1.
    field.Required = image[Required] != 0;
    field.CharCase = image[CharCase];
    field.MinValue = GetShortString(image + MinValue, TextLength);
    field.MaxValue = GetShortString(image + MaxValue, TextLength);
    field.DefaultValue = GetShortString(image + DefaultValue, TextLength);
    field.Calculated = image[Calculated] != 0;
    field.Expression = uint32_t(GetInt32(image + Expression));
    field.Hidden = image[Hidden] != 0;
    field.QualifiedName = GetShortString(image + QualifiedName, LongNameLength);
    field.SourceField = GetInt16(image + SourceField);
    field.Position = GetUInt16(image + Position);
    field.DatabaseName = GetShortString(image + DatabaseName, LongNameLength);
    return field;
}

// Derives the size from `Type` and, for strings and the default case, `Length`, so both must be
// set before the call.
void SetFieldStoredSize(TFieldDescriptor& field) {
    switch (field.Type) {
        // One byte more than the text for its terminating zero: length 20 is stored in 21 bytes.
        case ftString: field.StoredSize = uint8_t(field.Length + 1); break;
        case ftDate:
        case ftInteger:
        case ftTime:
        case 13: field.StoredSize = 4; break;
        case ftBlob:
        case ftFloat:
        case ftTimeStamp:
        case ftLargeInt: field.StoredSize = 8; break;
        case ftBoolean:
        case ftSmallInt:
        case ftWord: field.StoredSize = 2; break;
        case ftBCD: field.StoredSize = 34; break;
        case 14: field.StoredSize = 10; break;
        default: field.StoredSize = field.Length; break;
    }
}

void SetFieldStoredDecimals(TFieldDescriptor& field) { field.StoredDecimals = field.Decimals; }

// A BCD value takes 34 bytes in the record but only 8 in a key, because `FieldValueToKey` turns it
// into a currency key first.
int32_t GetFieldCompareSize(const TFieldDescriptor& field) { return field.Type == ftBCD ? 8 : field.StoredSize; }

// Writes the key form of `value` from `key` + 1 on, `GetFieldCompareSize` bytes long. The leading
// byte is not set here, so the caller supplies it, before the call when the key is to be inverted.
void FieldValueToKey(const TFieldDescriptor& field, const uint8_t* value, uint8_t* key, bool caseInsensitive,
                     bool descending, uint16_t languageId, uint16_t sortId) {
    const int32_t compareSize = GetFieldCompareSize(field);
    uint8_t* out = key + 1;
    switch (field.Type) {
        case ftString: {
            // The text and its terminating zero, never more than the stored size.
            const size_t size = size_t(compareSize);
            // At most `size` - 1 characters are taken, so a value without a zero still ends in
            // one. With size 21, "ab" gives 2 characters and 19 zeros. Size 0 is handled apart
            // because `size` - 1 would wrap to a huge bound.
            const size_t length = size == 0 ? 0 : strnlen(reinterpret_cast<const char*>(value), size - 1);
            std::memcpy(out, value, length);
            std::memset(out + length, 0, size - length);
            // Runs after the padding, since the text is passed without a length and needs its
            // terminating zero.
            if (caseInsensitive && size > 0) LocaleUpperCase(languageId, sortId, reinterpret_cast<char*>(out));
            break;
        }
        case ftDate:
        case ftInteger:
        case ftTime: {
            int32_t number;
            // Copied into a local because a field can start at any byte of the record, where a
            // direct read could be misaligned.
            std::memcpy(&number, value, 4);
            varnok4::EncodeIntegerKey(number, out);
            break;
        }
        case ftBoolean:
        case ftWord: {
            uint16_t number;
            std::memcpy(&number, value, 2);
            varnok4::EncodeWordKey(number, out);
            break;
        }
        // Kept apart from the unsigned words: -1 has the bits of 65535 and would otherwise sort
        // after every positive number.
        case ftSmallInt: {
            int16_t number;
            std::memcpy(&number, value, 2);
            varnok4::EncodeSmallIntKey(number, out);
            break;
        }
        case ftFloat:
        case ftTimeStamp: {
            double number;
            std::memcpy(&number, value, 8);
            varnok4::EncodeFloatKey(out, number);
            break;
        }
        // Values that differ only in digits a currency cannot hold get the same key.
        case ftBCD: varnok4::EncodeCurrencyKey(out, varnok4::BCDToCurrency(varnok4::ReadBcd(value))); break;
        case ftLargeInt: {
            int64_t number;
            std::memcpy(&number, value, 8);
            varnok4::EncodeLargeIntKey(out, number);
            break;
        }
        // Types without an encoding of their own keep their stored bytes, so their keys compare as
        // raw bytes.
        default: std::memcpy(out, value, field.StoredSize); break;
    }
    // The count includes the leading byte. For a string it stops one short, leaving out the final
    // zero: stored size 21 makes a 22-byte key, of which 21 are counted. With a nonzero language
    // the key stays in ascending form here, even when `descending` is set.
    if (descending && languageId == 0)
        InvertKeyBytes(key, field.Type == ftString ? compareSize : compareSize + 1);
}

}  // namespace varnok3
