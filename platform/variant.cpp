/*
 * Implements a tagged value whose type code is the index of the alternative held by one
 * std::variant. Integer alternatives funnel through Integral, which widens them to int64, so
 * conversions and comparison treat them alike before turning to the other types. Conversions that
 * find no rule for a type end in CastError, which does not return. Text goes through number and
 * date readers that follow the shared FormatSettings, so changing those settings changes what a
 * text converts to.
 */
#include "platform/variant.h"

#include <cmath>
#include <limits>

#include "platform/datefmt.h"
#include "platform/datetext.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"
#include "platform/numtext.h"

namespace platform {

const char* VarTypeName(TVarType type) {
    // Indexed by the type code, so the order must match TVarType.
    static const char* const names[] = {"Empty",    "Null",   "Smallint", "Integer", "Single",
                                        "Double",   "Currency", "Date",   "Boolean", "Byte",
                                        "Word",     "LongWord", "Int64",  "String",  "Array"};
    return type <= varArray ? names[type] : "Unknown";
}

Variant Variant::Null() {
    Variant v;
    v.V = NullTag{};
    return v;
}

// The argument is already scaled: 12.34 is passed as 123400.
Variant Variant::FromCurrency(int64_t tenThousandths) {
    Variant v;
    v.V = CurrencyValue{tenThousandths};
    return v;
}

Variant Variant::FromDate(double dateTime) {
    Variant v;
    v.V = DateValue{dateTime};
    return v;
}

Variant Variant::Array(std::vector<Variant> items) {
    Variant v;
    v.V = std::move(items);
    return v;
}

Variant Variant::Bytes(const uint8_t* data, size_t size) {
    std::vector<Variant> items;
    items.reserve(size);
    // Each element is built from a uint8_t and so has type Byte.
    for (size_t i = 0; i < size; ++i) items.emplace_back(data[i]);
    return Array(std::move(items));
}

Variant VarArrayOf(std::initializer_list<Variant> items) { return Variant::Array(items); }

// The alternatives of V must stay in the order of TVarType; inserting one in only one of the two
// places would shift the type codes after it.
TVarType Variant::Type() const { return static_cast<TVarType>(V.index()); }

bool Variant::IsNumeric() const {
    switch (Type()) {
        case varSmallint: case varInteger: case varSingle: case varDouble: case varCurrency:
        case varByte: case varWord: case varLongWord: case varInt64:
            return true;
        default:
            return false;
    }
}

void Variant::CastError(TVarType target) const {
    throw EConvertError(std::string("Could not convert variant of type (") + VarTypeName(Type()) +
                        ") into type (" + VarTypeName(target) + ")");
}

size_t Variant::ArrayCount() const {
    if (!IsArray()) CastError(varArray);
    return std::get<Items>(V).size();
}

const Variant& Variant::operator[](size_t index) const {
    if (!IsArray()) CastError(varArray);
    const Items& items = std::get<Items>(V);
    if (index >= items.size()) throw EConvertError("Variant array index out of bounds");
    return items[index];
}

// Elements may have any type ToInt64 accepts, not only Byte. One outside 0..255 raises with that
// element's own type in the message; a Null element raises inside ToInt64.
std::vector<uint8_t> Variant::ToBytes() const {
    std::vector<uint8_t> out;
    if (!IsArray()) return out;
    for (const Variant& item : std::get<Items>(V)) {
        const int64_t b = item.ToInt64();
        if (b < 0 || b > 255) item.CastError(varByte);
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

// Currency, floating-point, date and Boolean values return false and leave out untouched, so
// callers must test the result before using it.
bool Variant::Integral(int64_t& out) const {
    switch (Type()) {
        case varSmallint: out = std::get<int16_t>(V); return true;
        case varInteger: out = std::get<int32_t>(V); return true;
        case varByte: out = std::get<uint8_t>(V); return true;
        case varWord: out = std::get<uint16_t>(V); return true;
        case varLongWord: out = std::get<uint32_t>(V); return true;
        case varInt64: out = std::get<int64_t>(V); return true;
        default: return false;
    }
}

std::string Variant::ToString() const {
    switch (Type()) {
        case varEmpty: case varNull: return "";
        case varSmallint: return std::to_string(std::get<int16_t>(V));
        case varInteger: return std::to_string(std::get<int32_t>(V));
        case varByte: return std::to_string(std::get<uint8_t>(V));
        case varWord: return std::to_string(std::get<uint16_t>(V));
        case varLongWord: return std::to_string(std::get<uint32_t>(V));
        case varInt64: return std::to_string(std::get<int64_t>(V));
        case varSingle: return FloatToText(std::get<float>(V), FormatSettings.DecimalSeparator);
        case varDouble: return FloatToText(std::get<double>(V), FormatSettings.DecimalSeparator);
        case varCurrency:
            return CurrencyToText(std::get<CurrencyValue>(V).Value, FormatSettings.DecimalSeparator);
        case varDate: return DateTimeToStr(std::get<DateValue>(V).Value);
        case varBoolean: return std::get<bool>(V) ? "True" : "False";
        case varString: return std::get<std::string>(V);
        case varArray: break;
    }
    // Only arrays get here.
    CastError(varString);
}

int64_t Variant::ToInt64() const {
    int64_t n;
    if (Integral(n)) return n;
    switch (Type()) {
        case varEmpty: return 0;
        case varSingle: case varDouble: case varDate: {
            const double d = Type() == varSingle ? std::get<float>(V)
                             : Type() == varDouble ? std::get<double>(V)
                                                   : std::get<DateValue>(V).Value;
            int64_t r;
            // Fails when the rounded value has no place in an int64, which is reported as a cast
            // error.
            if (!TryRoundToInt64(d, r)) CastError(varInt64);
            return r;
        }
        case varCurrency: {
            int64_t r;
            // The result needs no test: an int64 count divided by 10000 lies well inside the int64
            // range.
            TryRoundToInt64(static_cast<long double>(std::get<CurrencyValue>(V).Value) / 10000, r);
            return r;
        }
        case varBoolean: return std::get<bool>(V) ? 1 : 0;
        case varString: return StrToInt64(std::get<std::string>(V));
        default: CastError(varInt64);
    }
}

int32_t Variant::ToInteger() const {
    // Tested here so that the message names Integer as the target; ToInt64 would name Int64.
    if (IsNull() || IsArray()) CastError(varInteger);
    const int64_t n = ToInt64();
    // The value is read at full width and then narrowed, so LongWord 3000000000 raises instead of
    // wrapping to a negative number.
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        CastError(varInteger);
    return static_cast<int32_t>(n);
}

double Variant::ToDouble() const {
    int64_t n;
    if (Integral(n)) return static_cast<double>(n);
    switch (Type()) {
        case varEmpty: return 0;
        case varSingle: return std::get<float>(V);
        case varDouble: return std::get<double>(V);
        case varDate: return std::get<DateValue>(V).Value;
        case varCurrency: return static_cast<double>(std::get<CurrencyValue>(V).Value) / 10000;
        case varBoolean: return std::get<bool>(V) ? 1 : 0;
        case varString: return StrToFloat(std::get<std::string>(V), FormatSettings.DecimalSeparator);
        default: CastError(varDouble);
    }
}

int64_t Variant::ToCurrency() const {
    int64_t n;
    if (Integral(n)) {
        // Checked before multiplying, since signed overflow is undefined. The largest whole amount
        // accepted is 922337203685477; one more raises.
        if (n > std::numeric_limits<int64_t>::max() / 10000 ||
            n < std::numeric_limits<int64_t>::min() / 10000)
            CastError(varCurrency);
        return n * 10000;
    }
    switch (Type()) {
        case varEmpty: return 0;
        case varCurrency: return std::get<CurrencyValue>(V).Value;
        case varBoolean: return std::get<bool>(V) ? 10000 : 0;
        case varString:
            return StrToCurrency(std::get<std::string>(V), FormatSettings.DecimalSeparator);
        case varSingle: case varDouble: case varDate: {
            int64_t r;
            // Scales first and rounds after, so the fraction is kept: 1.5 becomes 15000. A product
            // outside int64 raises.
            if (!TryRoundToInt64(static_cast<long double>(ToDouble()) * 10000, r)) CastError(varCurrency);
            return r;
        }
        default: CastError(varCurrency);
    }
}

// Texts go to the date reader, while numbers are taken directly as a day count and Empty as day 0.
double Variant::ToDateTime() const {
    if (Type() == varString) {
        const std::string& text = std::get<std::string>(V);
        TDateTime value;
        if (!TryStrToDateTime(text, value, FormatSettings))
            throw EConvertError("'" + text + "' is not a valid date and time");
        return value;
    }
    if (Type() == varBoolean || Type() == varArray || Type() == varNull) CastError(varDate);
    return ToDouble();
}

bool Variant::ToBool() const {
    switch (Type()) {
        case varEmpty: return false;
        case varBoolean: return std::get<bool>(V);
        case varString: {
            const std::string& s = std::get<std::string>(V);
            // Compares without case against a word that must be given in lower case. The final
            // length test rejects longer texts such as "trueish".
            auto same = [&](const char* word) {
                size_t n = 0;
                for (; word[n]; ++n)
                    if (n >= s.size() || std::tolower(static_cast<unsigned char>(s[n])) != word[n])
                        return false;
                return n == s.size();
            };
            if (same("true")) return true;
            if (same("false")) return false;
            double d;
            // Other texts count as numbers: "0" is false and "2" is true; a text that is no number
            // raises.
            if (TryTextToFloat(s, d, FormatSettings.DecimalSeparator)) return d != 0;
            CastError(varBoolean);
        }
        case varNull: case varArray: CastError(varBoolean);
        default: return ToDouble() != 0;
    }
}

// The order of the tests matters: the types that never equal another type are settled first, so
// the numeric steps below see only numbers and dates.
bool Variant::operator==(const Variant& other) const {
    const TVarType a = Type(), b = other.Type();
    if (a == varEmpty || b == varEmpty || a == varNull || b == varNull) return a == b;
    if (a == varArray || b == varArray) {
        if (a != b) return false;
        // Compares the lengths and then the elements through this same operator, so nested arrays
        // work and Integer 1 matches Byte 1 inside them.
        return std::get<Items>(V) == std::get<Items>(other.V);
    }
    // No conversion between families: the text "1" is not equal to the number 1, nor is True in
    // the next test.
    if (a == varString || b == varString) return a == b && ToString() == other.ToString();
    if (a == varBoolean || b == varBoolean) return a == b && ToBool() == other.ToBool();
    int64_t x, y;
    // Integers compare as int64 because a double cannot tell 9007199254740993 from
    // 9007199254740992.
    if (Integral(x) && other.Integral(y)) return x == y;
    if (a == varCurrency && b == varCurrency)
        return std::get<CurrencyValue>(V).Value == std::get<CurrencyValue>(other.V).Value;
    // Mixed types meet as doubles: Currency 1.5, held as 15000, equals Double 1.5, and a date
    // equals its day count. Single 0.1 differs from Double 0.1, because widening keeps the coarser
    // rounding of the Single.
    return ToDouble() == other.ToDouble();
}

}  // namespace platform
