// Field type codes and the binary forms of values.
//
// One byte names the type of every value that fields, expressions and SQL carry;
// a second byte refines it (money, memo, auto-increment, ...). The binary forms are
// little-endian, as in memory and in the table files.
#pragma once

#include <cstdint>

namespace varnok4 {

enum FieldTypeCode : uint8_t {
    dtNull = 0,
    dtString = 1,
    dtDate = 2,       // int32 day number, 1899-12-30 is day 693594
    dtBlob = 3,       // 8 bytes: first block number and BLOB stamp
    dtBoolean = 4,    // int16, 0 false
    dtSmallInt = 5,   // int16
    dtInteger = 6,    // int32
    dtFloat = 7,      // IEEE double
    dtBCD = 8,        // TBcd, 34 bytes
    dtBytes = 9,      // raw bytes
    dtTime = 10,      // int32 milliseconds since midnight
    dtTimestamp = 11, // double: day number x 86,400,000 + milliseconds
    dtWord = 12,      // uint16
    dtVarBytes = 15,  // raw bytes
    dtLargeInt = 18,  // int64
};

enum FieldSubtypeCode : uint8_t {
    dstNone = 0,
    dstMoney = 21,
    dstMemo = 22,
    dstGraphic = 26,
    dstAutoInc = 29,
    dstFixedChar = 31,
    dstWideChar = 32,
    dstGuid = 50,
};

// A currency value: the amount x 10,000 (four fixed decimals).
using TCurrency = int64_t;

// A date-time of the run time: days since 1899-12-30 with the time as a fraction.
using TDateTime = double;

// Day number of 1899-12-30, the zero of TDateTime.
constexpr int32_t DateDelta = 693594;
constexpr int32_t MSecsPerDay = 86400000;

}  // namespace varnok4
