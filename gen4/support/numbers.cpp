/*
 * Float routines scale by a power of ten, cut with std::trunc and scale back, while currency
 * routines stay in integers and split off remainders. Currency results that can grow are formed in
 * 128 bits and narrowed by CheckedCurrency, which throws when they do not fit. Truncation only
 * moves toward zero, so it skips that check.
 */
#include "gen4/support/numbers.h"

#include <cmath>
#include <limits>

#include "platform/exceptions.h"

namespace varnok4 {

namespace {

constexpr int64_t CurrencyOne = 10000;

int64_t PowerOfTen(int n) {
    int64_t power = 1;
    while (n-- > 0) power *= 10;
    return power;
}

TCurrency CheckedCurrency(__int128 units) {
    if (units > std::numeric_limits<int64_t>::max() || units < std::numeric_limits<int64_t>::min())
        throw platform::EConvertError("Currency value out of range");
    return static_cast<TCurrency>(units);
}

// a x b in currency arithmetic, rounded to four decimals half to even.
TCurrency MultiplyCurrency(TCurrency a, TCurrency b) {
    const __int128 product = static_cast<__int128>(a) * b;
    __int128 quotient = product / CurrencyOne;
    const __int128 remainder = product % CurrencyOne;
    const __int128 twice = (remainder < 0 ? -remainder : remainder) * 2;
    // The sign comes from the product because the quotient may already be 0: -6000 gives 0, then
    // -1. Ties go to even: 5000 stays 0, 15000 becomes 2.
    if (twice > CurrencyOne || (twice == CurrencyOne && quotient % 2 != 0)) quotient += product < 0 ? -1 : 1;
    return CheckedCurrency(quotient);
}

}  // namespace

long double FloatPower(uint8_t n, long double x) {
    if (n == 0) return 1;
    if (x == 0 || n == 1) return x;
    long double result = 1;
    for (int k = 0; k < n; ++k) result *= x;
    return result;
}

long double FloatIntPart(long double x) {
    return std::trunc(x);
}

long double TruncateFloat(uint8_t n, long double x) {
    if (x == 0) return 0;
    n = std::min(n, MaxFloatDecimals);
    if (n == 0) return FloatIntPart(x);
    const long double scale = FloatPower(n, 10);
    return FloatIntPart(x * scale) / scale;
}

long double RoundFloat(uint8_t n, long double x) {
    if (x == 0) return 0;
    n = std::min(n, MaxFloatDecimals);
    // Truncation goes toward zero, so the half must carry x's sign: -2.5 at n 0 becomes -3.
    const long double half = x > 0 ? 0.5L : -0.5L;
    if (n == 0) return FloatIntPart(x + half);
    const long double step = FloatPower(n, 0.1L);
    return FloatIntPart(x / step + half) * step;
}

TCurrency CurrencyPower(uint8_t n, TCurrency x) {
    if (n == 0) return CurrencyOne;
    if (x == 0 || n == 1) return x;
    TCurrency result = CurrencyOne;
    // Rounding at each step can lose small values: 0.01 cubed runs through raw 100, 1, then 0.
    for (int k = 0; k < n; ++k) result = MultiplyCurrency(result, x);
    return result;
}

TCurrency CurrencyIntPart(TCurrency x) {
    return x / CurrencyOne * CurrencyOne;
}

TCurrency TruncateCurrency(uint8_t n, TCurrency x) {
    if (x == 0) return 0;
    n = std::min(n, MaxCurrencyDecimals);
    // With n 2 the step is 100, so 12345 becomes 12300 and -12345 becomes -12300, as % keeps the
    // dividend's sign.
    const int64_t step = PowerOfTen(MaxCurrencyDecimals - n);  // ten-thousandths per kept unit
    return x - x % step;
}

TCurrency RoundCurrency(uint8_t n, TCurrency x) {
    if (x == 0) return 0;
    n = std::min(n, MaxCurrencyDecimals);
    const int64_t step = PowerOfTen(MaxCurrencyDecimals - n);
    const int64_t remainder = x % step;
    // 128 bits because adding a step near the int64 limits could overflow before the range check.
    __int128 rounded = static_cast<__int128>(x) - remainder;
    if ((remainder < 0 ? -remainder : remainder) * 2 >= step) rounded += x < 0 ? -step : step;
    return CheckedCurrency(rounded);
}

}  // namespace varnok4
