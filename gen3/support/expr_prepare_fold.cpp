// Folding a constant into the type of what it is compared with.
//
// The values of the target's type form an ordered domain, numbered by an
// index: integers and day numbers by themselves, packed decimals by their
// multiples of the scale's step, floats and timestamps by the order of their
// bits. Where the constant lies in that domain is found by binary search with
// the evaluator's own comparison of the two types, so that the folded
// comparison answers what the unfolded one answers, whatever the kernels
// round.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "gen3/support/expr_operators.h"
#include "gen3/support/expr_operators_values.h"
#include "gen3/support/expr_prepare.h"
#include "gen3/support/value_types.h"
#include "gen4/support/bcd.h"

namespace varnok3 {

namespace {

using Int128 = __int128;
using exprvalue::Read;
using exprvalue::ReadCurrency;

constexpr int64_t CurrencyUnit = 10000;

// Where the constant lies among the values of the target's type.
struct TPlacement {
    enum Kind : uint8_t {
        Keep,      // no single value of the type reproduces its comparisons
        Exact,     // the value at Low equals it
        Between,   // strictly between the values at Low and Low + 1
        BelowAll,  // below every value of the type
        AboveAll,  // above every value of the type
    };
    Kind Where = Keep;
    int64_t Low = 0;
};

// The ordered values of a type, numbered from First to Last.
struct TDomain {
    uint8_t Type = dtNull;
    uint8_t SubType = 0;
    uint8_t Scale = 0;
    int64_t First = 0;
    int64_t Last = -1;
    int64_t Step = 1;  // BCD: ten-thousandths from one value to the next
};

// Doubles in order: the key of a double grows with it; -0 and +0 share one.
int64_t DoubleKey(double value) {
    const int64_t bits = std::bit_cast<int64_t>(value);
    return bits >= 0 ? bits : -(bits & std::numeric_limits<int64_t>::max());
}

double KeyDouble(int64_t key) {
    if (key >= 0) return std::bit_cast<double>(key);
    return std::bit_cast<double>(uint64_t(-key) | (uint64_t(1) << 63));
}

bool DomainOf(const TExpToken& target, TDomain& domain) {
    domain.Type = target.DataType;
    domain.SubType = target.SubType;
    switch (target.DataType) {
    case dtSmallInt: domain.First = INT16_MIN; domain.Last = INT16_MAX; return true;
    case dtWord: domain.First = 0; domain.Last = UINT16_MAX; return true;
    case dtInteger:
    case dtDate: domain.First = INT32_MIN; domain.Last = INT32_MAX; return true;
    case dtLargeInt: domain.First = INT64_MIN; domain.Last = INT64_MAX; return true;
    case dtFloat:
    case dtTimestamp:
        domain.First = DoubleKey(-std::numeric_limits<double>::infinity());
        domain.Last = DoubleKey(std::numeric_limits<double>::infinity());
        return true;
    case dtBCD: {
        domain.Scale = std::min<uint8_t>(target.Scale, varnok4::BcdMaxScale);
        for (int places = domain.Scale; places < varnok4::BcdMaxScale; ++places) domain.Step *= 10;
        domain.First = INT64_MIN / domain.Step;
        domain.Last = INT64_MAX / domain.Step;
        return true;
    }
    default: return false;
    }
}

// The pairs whose constant is brought to the target's type.
bool IsFoldedPair(uint8_t target, uint8_t value) {
    switch (target) {
    case dtSmallInt: case dtWord: case dtInteger: case dtLargeInt:
        return IsIntegerType(value) || value == dtFloat || value == dtBCD;
    case dtFloat: return IsIntegerType(value) || value == dtBCD;
    case dtBCD: return IsIntegerType(value) || value == dtFloat;
    case dtDate: return value == dtTimestamp;
    case dtTimestamp: return value == dtDate;
    default: return false;
    }
}

// The value at an index, written into a node of the domain's type.
void WriteValue(const TDomain& domain, int64_t index, TExpToken& node) {
    node.TokenClass = tcConstantValue;
    node.DataType = domain.Type;
    node.SubType = domain.SubType;
    node.Scale = domain.Scale;
    node.IsNull = 0;
    if (node.ValueCapacity < int32_t(ValueBufferSize)) node.SetBufferSize(int32_t(ValueBufferSize));
    std::memset(node.Value(), 0, size_t(node.ValueCapacity));
    switch (domain.Type) {
    case dtSmallInt: exprvalue::Write(node, int16_t(index)); node.DataSize = 2; break;
    case dtWord: exprvalue::Write(node, uint16_t(index)); node.DataSize = 2; break;
    case dtInteger:
    case dtDate: exprvalue::Write(node, int32_t(index)); node.DataSize = 4; break;
    case dtLargeInt: exprvalue::Write(node, int64_t(index)); node.DataSize = 8; break;
    case dtFloat:
    case dtTimestamp: exprvalue::Write(node, KeyDouble(index)); node.DataSize = 8; break;
    default:  // BCD
        varnok4::WriteBcd(varnok4::CurrencyToBCD(index * domain.Step, varnok4::TDecimalScale{domain.Scale}),
                          node.Value());
        node.DataSize = int32_t(varnok4::BcdValueSize);
        break;
    }
}

// A float that is the double nearest to a decimal of four places stands for
// that decimal: its currency.
bool DenotesCurrency(double value, int64_t& currency) {
    if (!std::isfinite(value)) return false;
    const long double scaled = std::nearbyint(static_cast<long double>(value) * CurrencyUnit);
    if (scaled > 9.2e18L || scaled < -9.2e18L) return false;
    currency = int64_t(scaled);
    return double(currency) / double(CurrencyUnit) == value;
}

Int128 FloorDiv(Int128 a, Int128 b) {
    Int128 q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// Compares the value at an index with the constant the way the evaluator does:
// negative, zero or positive.
class TKernelOrder {
public:
    TKernelOrder(const TDomain& domain, const TExpToken& value)
        : Domain(domain), Value(value), Candidate(AcquireExpToken()), Result(AcquireExpToken()) {}

    int operator()(int64_t index) {
        WriteValue(Domain, index, *Candidate);
        if (Holds(ocEqual)) return 0;
        return Holds(ocLess) ? -1 : 1;
    }

private:
    bool Holds(uint8_t code) {
        Result->DataType = dtBoolean;
        Result->SetDataSize(2);
        Result->IsNull = 0;
        exprvalue::Write<int16_t>(*Result, 0);
        EvaluateBinaryOperator(code, *Candidate, Value, *Result, 0, 0);
        return Read<int16_t>(*Result) != 0;
    }

    const TDomain& Domain;
    const TExpToken& Value;
    TPooledExpToken Candidate;
    TPooledExpToken Result;
};

TPlacement PlaceByKernel(const TDomain& domain, const TExpToken& value) {
    TKernelOrder order(domain, value);
    // The first index whose value is not below the constant, and the last one
    // whose value is not above it.
    Int128 low = domain.First, high = Int128(domain.Last) + 1;
    while (low < high) {
        const Int128 middle = low + (high - low) / 2;
        if (order(int64_t(middle)) >= 0) high = middle; else low = middle + 1;
    }
    const Int128 ceiling = low;
    low = Int128(domain.First) - 1;
    high = domain.Last;
    while (low < high) {
        const Int128 middle = low + (high - low + 1) / 2;
        if (order(int64_t(middle)) <= 0) low = middle; else high = middle - 1;
    }
    const Int128 floor = low;

    TPlacement placement;
    if (ceiling <= domain.Last && ceiling == floor) {
        placement.Where = TPlacement::Exact;
        placement.Low = int64_t(floor);
    } else if (ceiling <= floor) {
        placement.Where = TPlacement::Keep;  // several values equal it
    } else if (floor < domain.First) {
        placement.Where = TPlacement::BelowAll;
    } else if (ceiling > domain.Last) {
        placement.Where = TPlacement::AboveAll;
    } else {
        placement.Where = TPlacement::Between;
        placement.Low = int64_t(floor);
    }
    return placement;
}

TPlacement Place(const TDomain& domain, const TExpToken& value) {
    if (value.DataType == dtFloat) {
        const double number = Read<double>(value);
        if (std::isnan(number)) return {};
        int64_t currency = 0;
        if (domain.Type == dtBCD && DenotesCurrency(number, currency)) {
            const Int128 floor = FloorDiv(currency, domain.Step);
            TPlacement placement;
            placement.Where = floor * domain.Step == currency ? TPlacement::Exact : TPlacement::Between;
            placement.Low = int64_t(floor);
            return placement;
        }
    }
    return PlaceByKernel(domain, value);
}

TPooledExpToken CopyOf(const TExpToken& value) {
    TPooledExpToken copy(AcquireExpToken());
    copy->Assign(value);
    copy->Left = copy->Right = nullptr;
    copy->Arguments.clear();
    copy->Parent = nullptr;
    copy->TokenClass = tcConstantValue;
    return copy;
}

TPooledExpToken ValueAt(const TDomain& domain, int64_t index, const TExpToken& value) {
    TPooledExpToken constant = CopyOf(value);
    WriteValue(domain, index, *constant);
    return constant;
}

bool TakenAsItIs(const TExpToken& target, const TExpToken& value) {
    return value.IsNull != 0 || value.DataType == dtString || value.DataType == target.DataType ||
           !IsFoldedPair(target.DataType, value.DataType);
}

TFoldedComparison Decided(TFoldOutcome outcome) {
    TFoldedComparison folded;
    folded.Outcome = outcome;
    return folded;
}

}  // namespace

TFoldedComparison FoldComparisonValue(uint8_t code, const TExpToken& target, const TExpToken& value) {
    TFoldedComparison folded;
    TDomain domain;
    if (code < ocEqual || code > ocLessEqual || TakenAsItIs(target, value) || !DomainOf(target, domain)) {
        folded.Constant = CopyOf(value);
        return folded;
    }
    const TPlacement placement = Place(domain, value);
    switch (placement.Where) {
    case TPlacement::Keep: folded.Constant = CopyOf(value); break;
    case TPlacement::Exact: folded.Constant = ValueAt(domain, placement.Low, value); break;
    case TPlacement::Between:
        if (code == ocEqual) return Decided(TFoldOutcome::foAlwaysFalse);
        if (code == ocNotEqual) return Decided(TFoldOutcome::foAlwaysTrue);
        // < and >= compare with the value above, > and <= with the one below.
        folded.Constant = ValueAt(domain, code == ocLess || code == ocGreaterEqual ? placement.Low + 1 : placement.Low,
                                  value);
        break;
    case TPlacement::BelowAll:
    case TPlacement::AboveAll: {
        if (code == ocEqual) return Decided(TFoldOutcome::foAlwaysFalse);
        if (code == ocNotEqual) return Decided(TFoldOutcome::foAlwaysTrue);
        // Every value lies on one side; a NULL one makes an ordering compare false.
        const bool below = placement.Where == TPlacement::BelowAll;
        const bool holds = below ? (code == ocGreater || code == ocGreaterEqual) : (code == ocLess || code == ocLessEqual);
        return Decided(holds ? TFoldOutcome::foNotNull : TFoldOutcome::foAlwaysFalse);
    }
    }
    return folded;
}

TPooledExpToken FoldConstantSubtree(const TExpToken& target, const TExpToken& subtree, TExpressionCursor* cursor,
                                    uint16_t sortId, uint16_t languageId, ColumnReader reader) {
    TPooledExpToken value(EvaluateExpression(subtree, nullptr, cursor, reader, languageId, sortId));
    TDomain domain;
    if (TakenAsItIs(target, *value) || !DomainOf(target, domain)) return value;
    const TPlacement placement = Place(domain, *value);
    if (placement.Where == TPlacement::Exact) WriteValue(domain, placement.Low, *value);
    return value;
}

}  // namespace varnok3
