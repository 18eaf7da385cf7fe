// Sizes of field values, the key bytes of one field value, and the test of the
// default, minimum and maximum texts of a field.
//
// Sizes by field type (bytes):
//
//   type                       in a record            largest value    compared
//   string                     size + 1               513              in-record size
//     wide characters (32)     2 x size + 1           256
//     GUID (50)                size + 1               39
//   date, integer, time        4                      4                4
//   BLOB                       8                      513              8
//   boolean, smallint, word    2                      2                2
//   float, timestamp, largeint 8                      8                8
//   BCD                        34                     34               8 (as currency)
//   bytes, varbytes            size                   513              in-record size
//   any other code             size                   0                in-record size
//
// A key field is its NULL byte (1 = value) followed by the value in the
// order-preserving key form of gen4/support/keys.h, `GetFieldCompareSize` bytes
// wide; descending fields are encoded the same way and reversed when compared.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "gen4/support/collation.h"
#include "gen4/support/field_types.h"

namespace varnok4 {

struct TFieldDescriptor;

// The keywords a date, time or timestamp default may name instead of a value.
inline constexpr const char* CurrentDateKeyword = "CURRENT_DATE";
inline constexpr const char* CurrentTimeKeyword = "CURRENT_TIME";
inline constexpr const char* CurrentTimestampKeyword = "CURRENT_TIMESTAMP";

// Sets the field's in-record size from its type, subtype and declared size. A
// declared size too large for the 16-bit size gives 65535, which no record can
// hold, so the table's record-size check refuses it.
void SetFieldPhysicalSize(TFieldDescriptor& field);
// Copies the declared decimals into the physical decimals.
void SetFieldPhysicalScale(TFieldDescriptor& field);
// The largest value of a type (the table above); 0 for codes without values.
uint16_t MaxFieldValueSize(FieldTypeCode type, FieldSubtypeCode subtype);
// Bytes of the field's value in a key: 8 for BCD, else the in-record size.
uint16_t GetFieldCompareSize(const TFieldDescriptor& field);

// Writes one key field: key[0] is the NULL byte (set to 1, a value is present),
// the value's key bytes follow from key[1]. `value` holds the field's in-record
// value; a string field is upper-cased in it first when the index ignores case
// (pass a copy), then copied with its terminating zero. Never writes past
// `key` or reads past `value`; `key` should hold 1 + `GetFieldCompareSize` bytes.
void EncodeFieldKey(const TFieldDescriptor& field, std::span<uint8_t> value,
                    std::span<uint8_t> key, TextCase textCase, uint32_t localeId);

// True when the text may stand as a default, minimum or maximum value of a field
// of the type: any text for strings and bytes, the empty text for every type,
// never a text for a BLOB, the canonical form of the type's values otherwise;
// dates, times and timestamps also take their CURRENT_ keywords, without case.
bool IsValidDefaultValue(std::string_view text, FieldTypeCode type);

}  // namespace varnok4
