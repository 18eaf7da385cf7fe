// Numeric kernels: ROUND and TRUNCATE of floats and money, powers, and the
// minimum and maximum of every numeric type.
//
// Floats are computed in extended precision (long double). Currency values are
// int64 ten-thousandths; rounding and truncating them is exact decimal work and
// cannot overflow on the way, only a result beyond the currency range raises
// platform::EConvertError. Decimal counts are bytes, reduced to 20 for floats
// and to 4 for currency; an argument of exactly 0 gives 0 at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gen4/support/field_types.h"

namespace varnok4 {

constexpr uint8_t MaxFloatDecimals = 20;
constexpr uint8_t MaxCurrencyDecimals = 4;

// 1 when n is 0; x when x is 0 or n is 1; else x multiplied n times.
long double FloatPower(uint8_t n, long double x);
// The integral part, truncated toward zero.
long double FloatIntPart(long double x);
// x truncated toward zero at n decimals.
long double TruncateFloat(uint8_t n, long double x);
// x rounded half away from zero at n decimals.
long double RoundFloat(uint8_t n, long double x);

// Currency x to the power n, each product rounded to four decimals half to
// even; currency 1 when n is 0. Raises EConvertError beyond the currency range.
TCurrency CurrencyPower(uint8_t n, TCurrency x);
TCurrency CurrencyIntPart(TCurrency x);
TCurrency TruncateCurrency(uint8_t n, TCurrency x);
// Half away from zero: RoundCurrency(2, 1.005) is 1.01, of -1.005 is -1.01.
TCurrency RoundCurrency(uint8_t n, TCurrency x);

inline int32_t MinInteger(int32_t a, int32_t b) { return std::min(a, b); }
inline int32_t MaxInteger(int32_t a, int32_t b) { return std::max(a, b); }
inline int16_t MinSmallInt(int16_t a, int16_t b) { return std::min(a, b); }
inline int16_t MaxSmallInt(int16_t a, int16_t b) { return std::max(a, b); }
inline uint16_t MinWord(uint16_t a, uint16_t b) { return std::min(a, b); }
inline uint16_t MaxWord(uint16_t a, uint16_t b) { return std::max(a, b); }
inline int64_t MinLargeInt(int64_t a, int64_t b) { return std::min(a, b); }
inline int64_t MaxLargeInt(int64_t a, int64_t b) { return std::max(a, b); }
inline TCurrency MinCurrency(TCurrency a, TCurrency b) { return std::min(a, b); }
inline TCurrency MaxCurrency(TCurrency a, TCurrency b) { return std::max(a, b); }
inline double MinFloat(double a, double b) { return std::min(a, b); }
inline double MaxFloat(double a, double b) { return std::max(a, b); }
inline uint8_t MaxByte(uint8_t a, uint8_t b) { return std::max(a, b); }

// -n in two's complement (the smallest int32 stays itself). BLOB handles are
// negated references.
inline int32_t NegateInteger(int32_t n) {
    return static_cast<int32_t>(0u - static_cast<uint32_t>(n));
}

// Makes `destination` an exact copy of `source`: capacity, count and every slot.
template <class T>
void CopyList(const std::vector<T>& source, std::vector<T>& destination) {
    destination.clear();
    destination.shrink_to_fit();
    destination.reserve(source.capacity());
    destination.assign(source.begin(), source.end());
}

}  // namespace varnok4
