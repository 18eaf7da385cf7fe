// Numbers as text: the run time's integer, float and currency conversions.
//
// Nothing here reads the environment's locale. The only locale-dependent piece
// is the decimal separator, which each routine takes as an argument; callers
// that want the user's form pass FormatSettings.DecimalSeparator.
//
// Integers: leading blanks, an optional sign, then decimal digits, or hex digits
// after "$", "x" or "0x" (either case). Nothing may follow the digits. Hex texts
// give the bit pattern of the target width ("$FFFFFFFF" is -1 as an int32).
//
// Floats and currency: blanks around, an optional sign, digits with at most one
// decimal separator (at least one digit in all), then optionally "E" or "e", a
// sign and exponent digits. Infinities and NaNs are not numbers here.
//
// The general float text keeps 15 significant digits and drops trailing zeros;
// it is fixed notation unless the decimal exponent is below -4 or at least 15,
// then mantissa, "E" and the exponent with a sign only when negative ("1E20",
// "1.5E-7"). The general currency text has up to four decimals without trailing
// zeros and no thousands separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
// As above; EConvertError "'<text>' is not a valid integer value" on failure.
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);

bool TryTextToFloat(std::string_view text, double& value, char decimalSeparator);
// Currency: the value x 10,000 in an int64, rounded half to even at the fifth
// decimal; false beyond the int64 range.
bool TryTextToCurrency(std::string_view text, int64_t& value, char decimalSeparator);
// As above; EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text, char decimalSeparator);
int64_t StrToCurrency(std::string_view text, char decimalSeparator);

std::string FloatToText(double value, char decimalSeparator);
std::string CurrencyToText(int64_t value, char decimalSeparator);

// A double rounded to the nearest int64 (ties to even); false when it is not
// finite or lies outside the int64 range. The one place that turns floating
// values into currency.
bool TryRoundToInt64(long double value, int64_t& result);

}  // namespace platform
