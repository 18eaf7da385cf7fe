// Packed decimals of the run time (`TBcd`), the native form of BCD fields.
//
//   byte 0      precision: the number of digits held (0 marks no value)
//   byte 1      sign and places: bit 7 set for a negative value, bits 0..5 the
//               number of decimals
//   bytes 2..33 digits, two per byte, the first digit of a pair in the high
//               nibble; the first `precision` digits are the number, the last
//               `places` of them its decimals; the unused nibbles are 0
//
// Values enter and leave as currency (int64 ten-thousandths).
#pragma once

#include <array>
#include <cstdint>

namespace platform {

struct TBcd {
    std::array<uint8_t, 34> Bytes{};
};
static_assert(sizeof(TBcd) == 34);

// The currency with `decimals` places (0..32) in `precision` digits (1..64), rounded
// half away from zero when fewer than four places are kept; false when the value
// does not fit.
bool CurrToBCD(int64_t currency, TBcd& bcd, int precision = 32, int decimals = 4);
// The currency of a packed decimal, rounded half away from zero at the fifth
// decimal; false for bytes that hold no decimal or a value beyond the currency range.
bool BCDToCurr(const TBcd& bcd, int64_t& currency);

}  // namespace platform
