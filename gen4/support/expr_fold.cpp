#include "gen4/support/expr_fold.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "gen4/support/bcd.h"
#include "gen4/support/expr_value_access.h"

namespace varnok4 {

namespace {

using Int128 = __int128;

// Where the constant lies among the values of the column's type.
struct TPlacement {
    enum Kind : uint8_t {
        Exact,     // the type holds the constant: Low
        Between,   // strictly between the neighbours Low and High
        BelowAll,  // below every value of the type
        AboveAll,  // above every value of the type
        Keep,      // no value of the type reproduces the comparison
    };
    Kind Where = Keep;
    // Integer domains (integers, day numbers, currencies, booleans) use the
    // integer fields, the float domains (float, timestamp) the double ones.
    Int128 Low = 0;
    Int128 High = 0;
    double LowFloat = 0;
    double HighFloat = 0;
};

TPlacement Keep() { return TPlacement{}; }

// ---- The constant ----

enum class ValueKind : uint8_t { None, Integer, Float, Currency, Day, Timestamp, Boolean };

struct TConstant {
    ValueKind Kind = ValueKind::None;
    int64_t Integer = 0;  // integers, currency, day number
    double Float = 0;     // floats and timestamps
};

template <typename T>
T Load(const TExpToken& node) {
    T v{};
    if (node.BufferSize >= int32_t(sizeof v)) std::memcpy(&v, node.Value, sizeof v);
    return v;
}

TConstant ReadConstant(const TExpToken& node) {
    TConstant c;
    switch (node.DataType) {
        case dtSmallInt: c = {ValueKind::Integer, Load<int16_t>(node), 0}; break;
        case dtInteger: c = {ValueKind::Integer, Load<int32_t>(node), 0}; break;
        case dtWord: c = {ValueKind::Integer, Load<uint16_t>(node), 0}; break;
        case dtLargeInt: c = {ValueKind::Integer, Load<int64_t>(node), 0}; break;
        case dtFloat: c = {ValueKind::Float, 0, Load<double>(node)}; break;
        case dtBCD:
            if (node.BufferSize >= int32_t(BcdValueSize))
                c = {ValueKind::Currency, BCDToCurrency(ReadBcd(node.Bytes())), 0};
            break;
        case dtDate: c = {ValueKind::Day, Load<int32_t>(node), 0}; break;
        case dtTimestamp: c = {ValueKind::Timestamp, 0, Load<double>(node)}; break;
        case dtBoolean: c = {ValueKind::Boolean, Load<int16_t>(node), 0}; break;
        default: break;
    }
    return c;
}

// ---- Integer domains ----

Int128 FloorDiv(Int128 a, Int128 b) {
    Int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The values of the type are the multiples of `step` in [lo, hi]; `floor` is the
// largest of them not above the constant, `exact` whether it equals it.
TPlacement PlaceOnSteps(Int128 floor, bool exact, Int128 step, Int128 lo, Int128 hi) {
    TPlacement p;
    if (exact) {
        if (floor < lo) p.Where = TPlacement::BelowAll;
        else if (floor > hi) p.Where = TPlacement::AboveAll;
        else {
            p.Where = TPlacement::Exact;
            p.Low = floor;
        }
        return p;
    }
    if (floor >= hi) p.Where = TPlacement::AboveAll;
    else if (floor + step <= lo) p.Where = TPlacement::BelowAll;
    else {
        p.Where = TPlacement::Between;
        p.Low = floor;
        p.High = floor + step;
    }
    return p;
}

// An integer type with the range [lo, hi].
TPlacement PlaceInIntegers(const TConstant& c, int64_t lo, int64_t hi) {
    switch (c.Kind) {
        case ValueKind::Integer: return PlaceOnSteps(c.Integer, true, 1, lo, hi);
        case ValueKind::Float: {
            // The kernels compare integers with floats as extended floats.
            long double d = c.Float;
            if (std::isnan(d)) return Keep();
            if (d > (long double)hi) return PlaceOnSteps(Int128(hi) + 1, true, 1, lo, hi);
            if (d < (long double)lo) return PlaceOnSteps(Int128(lo) - 1, true, 1, lo, hi);
            long double floor = std::floor(d);
            return PlaceOnSteps(Int128(int64_t(floor)), floor == d, 1, lo, hi);
        }
        case ValueKind::Currency: {
            // The currency against the integer x 10,000.
            Int128 floor = FloorDiv(c.Integer, 10000);
            return PlaceOnSteps(floor, floor * 10000 == c.Integer, 1, lo, hi);
        }
        default: return Keep();
    }
}

// A float and a currency stand for the same decimal when the float is the
// double nearest to the currency: a float written as 19.99 is the decimal
// 19.99, although its binary value lies a little below. Such a float converts
// to the currency (and back) without loss, so a decimal column compared with
// it is compared with that decimal.
bool DenotesCurrency(double value, TCurrency& currency) {
    if (!std::isfinite(value)) return false;
    long double scaled = std::nearbyint((long double)value * 10000.0L);
    if (scaled > 9.2e18L || scaled < -9.2e18L) return false;
    currency = TCurrency(scaled);
    return double(currency) / 10000.0 == value && (long double)double(currency) == (long double)currency;
}

// A packed decimal of `scale` decimals: the multiples of 10^(4 - scale)
// ten-thousandths within the currency range.
TPlacement PlaceInDecimals(const TConstant& c, uint8_t scale) {
    int places = scale > BcdMaxScale ? BcdMaxScale : scale;
    Int128 step = 1;
    for (int i = places; i < BcdMaxScale; ++i) step *= 10;
    const Int128 hi = Int128(std::numeric_limits<int64_t>::max()) -
                      Int128(std::numeric_limits<int64_t>::max()) % step;
    const Int128 lo = -hi;
    switch (c.Kind) {
        case ValueKind::Integer: {
            Int128 v = Int128(c.Integer) * 10000;
            Int128 floor = FloorDiv(v, step) * step;
            return PlaceOnSteps(floor, floor == v, step, lo, hi);
        }
        case ValueKind::Float: {
            TCurrency currency = 0;
            if (DenotesCurrency(c.Float, currency)) {
                Int128 floor = FloorDiv(currency, step) * step;
                return PlaceOnSteps(floor, floor == currency, step, lo, hi);
            }
            // Otherwise the currency against the float x 10,000, as extended
            // floats, as the kernels compare them.
            long double v = (long double)c.Float * 10000.0L;
            if (std::isnan(v)) return Keep();
            if (v > (long double)hi) return PlaceOnSteps(hi + step, true, step, lo, hi);
            if (v < (long double)lo) return PlaceOnSteps(lo - step, true, step, lo, hi);
            Int128 floor = FloorDiv(Int128(int64_t(std::floor(v))), step) * step;
            return PlaceOnSteps(floor, (long double)int64_t(floor) == v, step, lo, hi);
        }
        default: return Keep();
    }
}

// Day numbers, compared with a timestamp at their midnight.
TPlacement PlaceInDays(const TConstant& c) {
    if (c.Kind != ValueKind::Timestamp) return Keep();
    const long double ms = c.Float;
    if (std::isnan(ms)) return Keep();
    const int64_t lo = std::numeric_limits<int32_t>::min();
    const int64_t hi = std::numeric_limits<int32_t>::max();
    auto midnight = [](Int128 day) { return (long double)int64_t(day) * (long double)MSecsPerDay; };
    if (ms > midnight(hi)) return PlaceOnSteps(Int128(hi) + 1, true, 1, lo, hi);
    if (ms < midnight(lo)) return PlaceOnSteps(Int128(lo) - 1, true, 1, lo, hi);
    Int128 day = int64_t(std::floor(ms / (long double)MSecsPerDay));
    // The division may land one day off; settle on the day whose midnight is
    // the last one not after the timestamp.
    while (midnight(day) > ms) --day;
    while (midnight(day + 1) <= ms) ++day;
    return PlaceOnSteps(day, midnight(day) == ms, 1, lo, hi);
}

// ---- Float domains ----

// `sign(r)` orders a double r of the type against the constant (negative when r
// lies below it) and does not decrease as r grows; `start` is a double close to
// the constant.
template <typename Sign>
TPlacement PlaceInDoubles(double start, Sign sign) {
    const double up = std::numeric_limits<double>::infinity();
    double r = start;
    if (std::isnan(r)) return Keep();
    for (int i = 0; i < 64 && sign(r) > 0; ++i) r = std::nextafter(r, -up);
    for (int i = 0; i < 64; ++i) {
        double next = std::nextafter(r, up);
        if (next == r || sign(next) > 0) break;
        r = next;
    }
    TPlacement p;
    int s = sign(r);
    if (s == 0) {
        p.Where = TPlacement::Exact;
        p.LowFloat = r;
        return p;
    }
    double next = std::nextafter(r, up);
    if (s > 0 || sign(next) < 0) return Keep();  // a constant beyond every double
    p.Where = TPlacement::Between;
    p.LowFloat = r;
    p.HighFloat = next;
    return p;
}

int SignOfDifference(long double a, long double b) { return a < b ? -1 : (a > b ? 1 : 0); }

TPlacement PlaceInFloats(const TConstant& c) {
    switch (c.Kind) {
        case ValueKind::Integer: {
            long double n = (long double)c.Integer;
            return PlaceInDoubles(double(c.Integer),
                                  [n](double r) { return SignOfDifference(r, n); });
        }
        case ValueKind::Currency: {
            double nearest = double(c.Integer) / 10000.0;
            TCurrency back = 0;
            if (DenotesCurrency(nearest, back) && back == c.Integer) {
                TPlacement p;
                p.Where = TPlacement::Exact;
                p.LowFloat = nearest;
                return p;
            }
            // Otherwise the currency against the float x 10,000, as extended
            // floats, as the kernels compare them.
            long double currency = (long double)c.Integer;
            return PlaceInDoubles(double(c.Integer) / 10000.0, [currency](double r) {
                return SignOfDifference((long double)r * 10000.0L, currency);
            });
        }
        default: return Keep();
    }
}

TPlacement PlaceInTimestamps(const TConstant& c) {
    if (c.Kind != ValueKind::Day) return Keep();
    long double ms = (long double)c.Integer * (long double)MSecsPerDay;
    return PlaceInDoubles(double(ms), [ms](double r) { return SignOfDifference(r, ms); });
}

TPlacement Place(const TConstant& c, const TExpToken& typeNode) {
    switch (typeNode.DataType) {
        case dtSmallInt: return PlaceInIntegers(c, -32768, 32767);
        case dtInteger:
            return PlaceInIntegers(c, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max());
        case dtWord: return PlaceInIntegers(c, 0, 65535);
        case dtLargeInt:
            return PlaceInIntegers(c, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max());
        case dtFloat: return PlaceInFloats(c);
        case dtBCD: return PlaceInDecimals(c, typeNode.Scale);
        case dtDate: return PlaceInDays(c);
        case dtTimestamp: return PlaceInTimestamps(c);
        case dtBoolean: {
            // A boolean equals an integer when both are zero or both are not, so
            // the integer folds to FALSE or TRUE exactly.
            if (c.Kind != ValueKind::Integer) return Keep();
            TPlacement p;
            p.Where = TPlacement::Exact;
            p.Low = c.Integer != 0 ? 1 : 0;
            return p;
        }
        default: return Keep();
    }
}

// ---- Constants ----


TExpressionPtr NewConstant() {
    TExpressionPtr node(TExpToken::Create());
    node->TokenClass = tcConstantValue;
    return node;
}

template <typename T>
void Store(TExpToken& node, T v) {
    std::memcpy(node.Value, &v, sizeof v);
}

// A constant of the column's type holding one of its values.
TExpressionPtr TypedConstant(const TExpToken& typeNode, Int128 integer, double real) {
    TExpressionPtr node = NewConstant();
    node->DataType = typeNode.DataType;
    node->SubType = typeNode.SubType;
    node->Scale = typeNode.Scale;
    node->DataSize = exprvalue::ValueSizeOf(typeNode.DataType, typeNode.DataSize);
    std::memset(node->Value, 0, size_t(node->BufferSize));
    switch (typeNode.DataType) {
        case dtBoolean:
        case dtSmallInt: Store(*node, int16_t(integer)); break;
        case dtWord: Store(*node, uint16_t(integer)); break;
        case dtInteger:
        case dtDate: Store(*node, int32_t(integer)); break;
        case dtLargeInt: Store(*node, int64_t(integer)); break;
        case dtFloat:
        case dtTimestamp: Store(*node, real); break;
        case dtBCD:
            WriteBcd(CurrencyToBCD(TCurrency(integer), TDecimalScale{typeNode.Scale}), node->Bytes());
            break;
        default: break;
    }
    return node;
}

TExpressionPtr CopyOfValue(const TExpToken& value) {
    TExpressionPtr node = NewConstant();
    node->AssignValue(value);
    return node;
}

bool IsFloatDomain(uint8_t dataType) { return dataType == dtFloat || dataType == dtTimestamp; }

TFoldedComparison Compare(TExpressionPtr constant) {
    TFoldedComparison result;
    result.Outcome = TFoldOutcome::foCompare;
    result.Constant = std::move(constant);
    return result;
}

TFoldedComparison Decided(TFoldOutcome outcome) {
    TFoldedComparison result;
    result.Outcome = outcome;
    return result;
}

bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

}  // namespace

TExpressionPtr MakeTypedNullConstant(const TExpToken& typeNode) {
    TExpressionPtr node = NewConstant();
    node->Text = "NULL";
    node->DataType = typeNode.DataType;
    node->SubType = typeNode.SubType;
    node->Scale = typeNode.Scale;
    SizeNodeValue(node.get(), typeNode.DataSize);
    node->IsNull = 1;
    return node;
}

TFoldedComparison FoldComparisonValue(uint8_t code, const TExpToken& typeNode,
                                      const TExpToken& value) {
    if (value.IsNull) {
        // A NULL takes the column's type, so that a string column compares it as
        // the empty text and every other type by the NULL rules.
        TExpressionPtr constant = CopyOfValue(value);
        constant->DataType = typeNode.DataType;
        constant->SubType = typeNode.SubType;
        constant->Scale = typeNode.Scale;
        SizeNodeValue(constant.get(), typeNode.DataSize);
        return Compare(std::move(constant));
    }
    if (FoldKeepsValue(code, typeNode, value)) return Compare(CopyOfValue(value));

    TPlacement p = Place(ReadConstant(value), typeNode);
    const bool floats = IsFloatDomain(typeNode.DataType);
    switch (p.Where) {
        case TPlacement::Keep: return Compare(CopyOfValue(value));
        case TPlacement::Exact: return Compare(TypedConstant(typeNode, p.Low, p.LowFloat));
        case TPlacement::Between:
            switch (code) {
                case ocEqual: return Decided(TFoldOutcome::foAlwaysFalse);
                case ocNotEqual: return Decided(TFoldOutcome::foAlwaysTrue);
                case ocLess:
                case ocGreaterEqual:
                    return Compare(TypedConstant(typeNode, p.High, floats ? p.HighFloat : 0));
                default: return Compare(TypedConstant(typeNode, p.Low, floats ? p.LowFloat : 0));
            }
        case TPlacement::BelowAll:
        case TPlacement::AboveAll: {
            if (code == ocEqual) return Decided(TFoldOutcome::foAlwaysFalse);
            if (code == ocNotEqual) return Decided(TFoldOutcome::foAlwaysTrue);
            // Every non-NULL value lies on one side of the constant.
            bool below = p.Where == TPlacement::BelowAll;
            bool holds = below ? (code == ocGreater || code == ocGreaterEqual)
                               : (code == ocLess || code == ocLessEqual);
            return Decided(holds ? TFoldOutcome::foNotNull : TFoldOutcome::foAlwaysFalse);
        }
    }
    return Compare(CopyOfValue(value));
}

bool FoldKeepsValue(uint8_t code, const TExpToken& typeNode, const TExpToken& value) {
    return !value.IsNull &&
           (value.DataType == dtString || value.DataType == typeNode.DataType || !IsComparison(code));
}

TFoldedComparison FoldComparison(uint8_t code, const TExpToken& typeNode, TExpToken* valueNode,
                                 uint8_t* recordBuffer, void* owner, ColumnReader readColumn,
                                 uint32_t localeId) {
    EvaluateExpression(valueNode, recordBuffer, owner, readColumn, localeId);
    return FoldComparisonValue(code, typeNode, *valueNode);
}

}  // namespace varnok4
