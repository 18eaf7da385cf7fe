// Value types of generation 3 and the conversions between them.
//
// A field, expression value or SQL type is a type code and a subtype code (the
// type codes are those of generation 4; the subtypes are generation 3's own).
// Values are held little-endian in value buffers of at least 251 bytes:
//   dtString     zero-terminated text of at most 250 characters
//   dtDate       int32 day number (1899-12-30 is 693594)
//   dtTime       int32 milliseconds since midnight
//   dtTimestamp  double: day number x 86,400,000 + milliseconds
//   dtBoolean    int16, 0 false; results are 0 or 1
//   dtSmallInt / dtInteger / dtLargeInt  int16 / int32 / int64;  dtWord uint16
//   dtFloat      IEEE double
//   dtBCD        the 34-byte packed decimal of gen4/support/bcd.h, computed
//                through its currency value (four decimals)
//   dtBytes / dtVarBytes  raw bytes of the declared length
//
// Where a conversion keeps "the low bits" of a wider integer it keeps them
// without a range check (70000 as a smallint is 4464). A float is truncated
// towards zero first; its low bits are those of the whole number it holds, so
// a float beyond the 64-bit range still wraps in a defined way, and NaN and the
// infinities give 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace varnok3 {

enum FieldTypeCode : uint8_t {
    dtNull = 0,  // no type: the NULL constant and nodes not yet typed
    dtString = 1,
    dtDate = 2,
    dtBlob = 3,  // a BLOB reference in a record, the content in an expression
    dtBoolean = 4,
    dtSmallInt = 5,
    dtInteger = 6,
    dtFloat = 7,
    dtBCD = 8,
    dtBytes = 9,
    dtTime = 10,
    dtTimestamp = 11,
    dtWord = 12,
    dtVarBytes = 15,  // converted like bytes; never a comparison or arithmetic operand
    dtLargeInt = 18,
};

// Subtypes of generation 3. A BLOB made with a BLOB type argument t takes 21 + t.
enum FieldSubtypeCode : uint8_t {
    subNone = 0,
    subMoney = 21,      // float
    subMemo = 22,       // text BLOB
    subBinary = 23,     // binary BLOB
    subBlobType3 = 24,
    subGraphic = 26,
    subBlobType7 = 28,
    subAutoInc = 29,    // integer: the record ID
};

// The type, byte size and decimals of a value.
struct TValueShape {
    uint8_t Type = dtNull;
    uint8_t Size = 0;   // bytes; for a string the terminator included
    uint8_t Scale = 0;  // decimals of a BCD value
};

// One conversion, both sides named: `{.From = {...}, .To = {...}}`.
struct TFieldConversion {
    TValueShape From;
    TValueShape To;
};

// A value of type T at an unaligned place of a value buffer or record image.
template <class T>
T ReadValue(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}
template <class T>
void WriteValue(uint8_t* bytes, T value) {
    std::memcpy(bytes, &value, sizeof value);
}

// Bytes every conversion may use in a value buffer, and the longest text.
constexpr size_t ValueBufferSize = 251;
constexpr size_t MaxValueTextLength = 250;

// Converts the canonical date, time or timestamp text in the buffer into its
// stored value (at most 255 characters are read). On a text that does not parse
// the buffer receives the stored form of date-time 0 and the answer is false.
// Other types: true, buffer untouched.
bool IsValidTemporalText(std::span<uint8_t> buffer, FieldTypeCode type);

// Converts the value at the start of the buffer in place. True when converted:
// the target value is then at the start of the buffer and every other of the 251
// bytes is zero. False, with the 251 bytes zero, when the pair is not
// convertible, a text does not parse, a value has no target form (NaN, beyond
// the currency range) or a text result is longer than the target holds. A
// source of type 0, BLOB or an unknown code is left alone (true); bytes to a
// BLOB are left alone and false. A buffer of fewer than 251 bytes is left
// alone (false). Never raises.
bool ConvertFieldValue(const TFieldConversion& conversion, std::span<uint8_t> buffer);

// What CoerceOperandValue did with a value.
struct TCoercion {
    bool Converted = false;  // the pair is one it converts; the target was written
    bool Exact = true;       // the target holds the same number as the source
    bool OutOfRange = false; // the source lay beyond the target type's range
};

// Brings a constant to the numeric or temporal type (and, for BCD, the scale) of
// the operand it is compared with. The source is read by its type's width, the
// target written by its own. Pairs outside its table write nothing.
TCoercion CoerceOperandValue(FieldTypeCode sourceType, const uint8_t* source, FieldTypeCode targetType,
                             uint8_t targetScale, uint8_t* target);

// True when CAST(<source type> AS <target type>) is accepted.
bool CastAllowed(FieldTypeCode target, FieldTypeCode source);

// True when the text may stand as a field's default, minimum or maximum value.
bool IsValidDefaultValue(std::string_view text, uint8_t type);

}  // namespace varnok3
