// Index key encoding and key compression helpers.
//
// An index key is a byte string compared byte by byte as unsigned values, so each
// field value is written in a form whose byte order equals its value order:
// big-endian, with the sign bit of integers toggled (the most negative value
// becomes all zero bits) and, for doubles, the sign bit set on non-negative values
// and every bit inverted on negative ones. Each encoder writes exactly the width
// of its value and no length or terminator.
//
// The NULL byte in front of each field and the choice of encoder per field type
// belong to the key builder of the engine; descending fields are encoded the same
// way and reversed only when keys are compared.
//
// The three byte counters serve the index page packer, which stores each count
// in one byte of a compressed entry; hence the cap of 254.
#pragma once

#include <cstdint>

#include "gen4/support/bcd.h"
#include "gen4/support/field_types.h"

namespace varnok4 {

// 2 bytes: big-endian with the sign bit toggled.
void EncodeSmallIntKey(int16_t value, void* destination);
// 2 bytes: big-endian (boolean and word fields).
void EncodeWordKey(uint16_t value, void* destination);
// 4 bytes: big-endian with the sign bit toggled (integer, date and time fields).
void EncodeIntegerKey(int32_t value, void* destination);
// 8 bytes: big-endian with the sign bit toggled.
void EncodeLargeIntKey(void* destination, int64_t value);
// 8 bytes: the currency's int64 (value x 10,000), big-endian with the sign bit toggled.
void EncodeCurrencyKey(void* destination, TCurrency value);
// 8 bytes: a packed decimal keys as its currency value (`BCDToCurrency`), so
// decimals of different scales order by value.
void EncodeBCDKey(void* destination, const TBcd& value);
// 8 bytes: values >= 0 (also -0.0) big-endian with bit 7 of the first byte set;
// negative values and NaN big-endian with every bit inverted. +0 and -0 are equal.
void EncodeFloatKey(void* destination, double value);

// The successor of an engine counter (record ids, auto-increment values, file
// sequences): value + 1, with 2147483647 followed by 1.
int32_t NextAutoIncValue(int32_t value);

// Largest count the compression counters report (one byte of a page entry).
inline constexpr int32_t MaxCompressionCount = 254;

// Equal leading bytes of the two keys among the first n, at most 254.
int32_t SharedPrefixLength(const void* keyA, const void* keyB, int32_t n);
// Zero bytes at the end of a key, counted backwards from its last byte, at most
// min(n, 254).
int32_t TrailingZeroCount(const void* lastByte, int32_t n);
// Sets n bytes (0..255) to zero.
void ZeroFill(void* buffer, int32_t n);

}  // namespace varnok4
