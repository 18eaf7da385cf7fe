// The packed decimal value (`dtBCD`), 34 bytes in records, keys and the wire.
//
//   offset 0   precision (1 byte): 32 as written; 0 marks "no value", read as 0
//   offset 1   sign and places (1 byte): bit 7 set for a negative value,
//              bits 0..5 the number of decimals (the field's scale)
//   offset 2   digits (16 bytes): 32 decimal digits, two per byte, the first
//              digit of a pair in the high nibble; the number is right-aligned,
//              so the last `places` digits are the decimals and unused leading
//              digits are 0
//   offset 18  reserved (16 bytes): always zero; they belong to the record
//              image and enter its hash, so nothing may leave other bytes there
//
// The engine never computes in packed decimal: it reads a value into a currency
// (int64 ten-thousandths) with `BCDToCurrency`, computes, and writes it back
// with `CurrencyToBCD` at the scale of the target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "gen4/support/field_types.h"
#include "platform/bcd.h"

namespace varnok4 {

constexpr size_t BcdPrecisionOffset = 0;
constexpr size_t BcdSignPlacesOffset = 1;
constexpr size_t BcdDigitsOffset = 2;
constexpr size_t BcdDigitBytes = 16;
constexpr size_t BcdReservedOffset = 18;
constexpr size_t BcdReservedBytes = 16;
constexpr size_t BcdValueSize = 34;

constexpr uint8_t BcdPrecision = 32;      // digits written by the engine
constexpr uint8_t BcdNegativeBit = 0x80;  // in the sign and places byte
constexpr uint8_t BcdPlacesMask = 0x3F;
// A currency has four decimals; a larger scale would only add zeros.
constexpr uint8_t BcdMaxScale = 4;

static_assert(BcdDigitsOffset + BcdDigitBytes == BcdReservedOffset);
static_assert(BcdReservedOffset + BcdReservedBytes == BcdValueSize);

// The bytes of one packed decimal, exactly as stored.
// The same 34 bytes as the run time's packed decimal, so field values pass
// between the dataset layer and the engine unchanged.
using TBcd = platform::TBcd;
static_assert(sizeof(TBcd) == BcdValueSize);

// The number of decimals of a packed decimal; its own type so that a scale and
// a currency amount cannot trade places in a call.
struct TDecimalScale {
    uint8_t Places = 0;
};

// Packed decimal of precision 32 holding `value` with `scale` decimals. A scale
// below 4 rounds the currency half away from zero to that many decimals; a
// scale above 4 is written as 4. Zero is all digits 0.
TBcd CurrencyToBCD(TCurrency value, TDecimalScale scale);

// Currency of a packed decimal, rounded half away from zero at the fifth
// decimal. 0 when the precision byte is 0, and for bytes that hold no currency
// value (a digit nibble above 9, or a magnitude beyond the currency range).
TCurrency BCDToCurrency(const TBcd& value);

// The same on value buffers: read from and write to BcdValueSize bytes.
TBcd ReadBcd(const uint8_t* bytes);
void WriteBcd(const TBcd& value, uint8_t* bytes);

}  // namespace varnok4
