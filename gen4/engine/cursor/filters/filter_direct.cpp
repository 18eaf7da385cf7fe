// Filter trees answered straight from record images: comparisons of stored
// columns with constants, joined by AND and OR (filter.h).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/support/bcd.h"
#include "gen4/support/collation.h"
#include "gen4/support/expr_value_access.h"

namespace varnok4 {

namespace {

using Extended = long double;
// A currency is held as a whole number of ten-thousandths, so 12.5 is 125000. Comparisons of
// decimals with integers bring both sides to this scale.
constexpr Extended CurrencyFactor = 10000.0L;

bool IsFloatType(uint8_t type) { return type == dtFloat; }
bool IsExactOrFloat(uint8_t type) { return exprvalue::IsExactIntegerType(type) || IsFloatType(type); }

// The day is widened before the multiplication: in 32 bits the product would overflow from day 25
// on.
Extended MidnightMSecs(int32_t day) { return Extended(day) * Extended(MSecsPerDay); }

// A constant's value as the evaluator widens it to an extended float.
Extended FloatOf(const TExpToken& node) {
    // Callers pass only float or exact integer constants; the type is not checked again here.
    if (IsFloatType(node.DataType)) return exprvalue::Read<double>(node);
    return Extended(exprvalue::ReadExactInteger(node));
}

template <class T>
T At(const uint8_t* bytes) {
    // Values lie at whatever offset the record layout gives them, so they are copied out bytewise;
    // reading through a cast pointer could be misaligned.
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

TDirectComparison::TDirectComparison(TDataCursor& cursor, TExpToken* tree) {
    if (tree == nullptr) return;
    LocaleId = cursor.GetLocaleId();
    Top = Compile(cursor, tree);
    // When a right side is refused, the parts of its left side are already in the list. They must
    // go, since `Usable` looks only at whether the list is empty.
    if (Top < 0) {
        Parts.clear();
        return;
    }
    Root = tree;
}

// Works bottom up: both sides are appended before their operator, so the root comes last. `a = 1
// AND b = 2` gives part 0 for `a = 1`, part 1 for `b = 2` and part 2 with Left 0 and Right 1. One
// refused node refuses the whole tree. The part is built in a local and appended at the end
// because the recursion may reallocate `Parts`.
int32_t TDirectComparison::Compile(TDataCursor& cursor, TExpToken* node) {
    if (node == nullptr) return -1;
    TPart part;
    if (node->TokenClass == tcBinaryOperator && (node->Code == ocAnd || node->Code == ocOr)) {
        part.Code = node->Code;
        part.Left = Compile(cursor, node->Left);
        if (part.Left < 0) return -1;
        part.Right = Compile(cursor, node->Right);
        if (part.Right < 0) return -1;
    } else if (!CompileComparison(cursor, node, part)) {
        return -1;
    }
    Parts.push_back(std::move(part));
    return int32_t(Parts.size()) - 1;
}

// Settles everything that does not vary by record: where the field lies, how it is read, and the
// constant in the form it is compared in. The deciding methods rely on these checks and repeat
// none of them for a record.
bool TDirectComparison::CompileComparison(TDataCursor& cursor, TExpToken* node, TPart& part) {
    if (node->Code < ocEqual || node->Code > ocLessEqual) return false;
    const bool compareNode = node->TokenClass == tcCompareOperator;
    if (node->TokenClass != tcBinaryOperator && !compareNode) return false;
    // A compare node answers = and <> only.
    if (compareNode && node->Code != ocEqual && node->Code != ocNotEqual) return false;
    // Only a column on the left and a constant on the right are taken; `5 < a` is left to the
    // evaluator.
    TExpToken* column = node->Left;
    const TExpToken* constant = node->Right;
    if (column == nullptr || constant == nullptr || column->TokenClass != tcColumnName ||
        constant->TokenClass != tcConstantValue)
        return false;
    // The field as the column reader finds it: stored at the place of its
    // number, inside the record image of the cursor's size.
    const int32_t number = column->ColumnNumber;
    const TFieldDescriptor* found = nullptr;
    if (cursor.QueryFieldMap) {
        found = cursor.ExpressionField(number);
    } else {
        std::vector<TFieldDescriptor>& fields = cursor.FieldDescriptors;
        // Column numbers start at 1, so number 1 is the first descriptor.
        if (number >= 1 && number <= int32_t(fields.size())) found = &fields[size_t(number - 1)];
    }
    if (found == nullptr) return false;
    const TFieldDescriptor& field = *found;
    if (field.Number() != number || field.Computed()) return false;
    // The NULL byte and the whole value must lie inside the image, because records are later read
    // without a bounds check. A 4-byte field with its NULL byte at offset 20 needs a record of at
    // least 25 bytes. The sum is made in 64 bits so that it cannot wrap.
    if (int64_t(field.NullOffset()) + 1 + field.PhysicalSize() > cursor.GetRecordSize()) return false;
    const uint8_t lt = field.Type();
    const uint8_t rt = constant->DataType;
    // The evaluator's own pairs, in the order it tries them.
    const bool equality = node->Code == ocEqual || node->Code == ocNotEqual;
    using exprvalue::IsExactIntegerType;
    if (lt == dtString && rt == dtString) {
        part.Read = TRead::Text;
        part.Text = std::string(exprvalue::ReadText(*constant));
        if (compareNode) {
            // A negative length would turn into a huge one as size_t, so it becomes 0.
            part.PartialLength = size_t(std::max<int32_t>(node->PartialLength, 0));
            part.CaseInsensitive = node->CaseInsensitive != 0;
        }
    } else if (compareNode) {
        return false;  // the evaluator compares nothing but texts there
    } else if (IsExactIntegerType(lt) && IsExactIntegerType(rt)) {
        part.Read = TRead::Exact;
        part.Integer = exprvalue::ReadExactInteger(*constant);
    } else if (IsExactOrFloat(lt) && IsExactOrFloat(rt)) {
        part.Read = TRead::Real;
        part.Real = FloatOf(*constant);
    } else if (lt == dtBCD && rt == dtBCD) {
        // A constant too short to hold a decimal is refused before its bytes are read.
        if (constant->BufferSize < int32_t(BcdValueSize)) return false;
        part.Read = TRead::Currency;
        part.Integer = exprvalue::ReadCurrency(*constant);
    } else if (lt == dtBCD && IsExactIntegerType(rt)) {
        part.Read = TRead::CurrencyAsReal;
        // The constant is scaled up once instead of each stored value being divided: 12 becomes
        // 120000, and a stored 12.5, read as 125000, is greater.
        part.Real = FloatOf(*constant) * CurrencyFactor;
    } else if (IsExactIntegerType(lt) && rt == dtBCD) {
        if (constant->BufferSize < int32_t(BcdValueSize)) return false;
        part.Read = TRead::CurrencyTimes;
        part.Real = Extended(exprvalue::ReadCurrency(*constant));
    } else if (lt == dtBCD && IsFloatType(rt)) {
        part.Read = TRead::DecimalAsDouble;
        part.Real = exprvalue::Read<double>(*constant);
    } else if ((lt == dtDate && rt == dtDate) || (lt == dtTime && rt == dtTime)) {
        part.Read = TRead::Int32;
        part.Integer = exprvalue::Read<int32_t>(*constant);
    } else if (lt == dtDate && rt == dtTimestamp) {
        part.Read = TRead::DayAsMSecs;
        part.Real = exprvalue::Read<double>(*constant);
    } else if (lt == dtTimestamp && rt == dtDate) {
        part.Read = TRead::Real;
        part.Real = MidnightMSecs(exprvalue::Read<int32_t>(*constant));
    } else if (lt == dtTimestamp && rt == dtTimestamp) {
        part.Read = TRead::Real;
        part.Real = exprvalue::Read<double>(*constant);
    } else if (equality && lt == dtBoolean && (rt == dtBoolean || IsExactIntegerType(rt))) {
        part.Read = TRead::Truth;
        // Any nonzero integer counts as true, so `flag = 7` passes for a stored TRUE.
        part.Integer = (rt == dtBoolean ? exprvalue::Read<int16_t>(*constant) != 0
                                        : exprvalue::ReadExactInteger(*constant) != 0)
                           ? 1
                           : 0;
    } else if (equality && IsExactIntegerType(lt) && rt == dtBoolean) {
        part.Read = TRead::Truth;
        part.Integer = exprvalue::Read<int16_t>(*constant) != 0 ? 1 : 0;
    } else {
        return false;
    }
    // A stored text is read up to its first zero, one byte at the least.
    const int32_t width = lt == dtString ? 1 : exprvalue::ValueSizeOf(lt, 0);
    // Fixed-width values are read at the full width of their type whatever the field's size, so a
    // narrower field would let the read run into its neighbour.
    if (width == 0 || field.PhysicalSize() < width) return false;
    // What the column reader would leave behind on its first read.
    if (column->Reference == nullptr) column->Reference = &cursor;
    part.Code = node->Code;
    part.FieldType = lt;
    part.ConstantNull = constant->IsNull != 0;
    part.NullOffset = field.NullOffset();
    part.FieldSize = field.PhysicalSize();
    return true;
}

// Only = and <> look at the NULL flags here. An ordering comparison goes by the text alone, so a
// NULL column passes `name < 'A'` as the empty text, where other types would fail.
bool TDirectComparison::TextPasses(const TPart& part, const uint8_t* record) const {
    const bool columnNull = record[part.NullOffset] == 0;
    const bool equality = part.Code == ocEqual || part.Code == ocNotEqual;
    if ((columnNull || part.ConstantNull) && equality) {
        const bool both = columnNull && part.ConstantNull;
        return part.Code == ocEqual ? both : !both;
    }
    // A NULL text compares as the empty text; a stored text ends at its first
    // zero, or fills the field.
    const char* stored = reinterpret_cast<const char*>(record + part.NullOffset + 1);
    const size_t length = columnNull ? 0 : strnlen(stored, size_t(part.FieldSize));
    std::string copy;
    const char* text = "";
    // A text that fills its field has no closing zero, and the comparison would run on into the
    // next field's bytes. Only this case pays for a copy; shorter texts are compared in place.
    if (length == size_t(part.FieldSize)) {
        copy.assign(stored, length);
        text = copy.c_str();
    } else if (length > 0) {
        text = stored;
    }
    const int c =
        CollateCompare(LocaleId, text, part.Text.c_str(), part.PartialLength, TextCaseOf(part.CaseInsensitive));
    return exprvalue::ComparisonHolds(part.Code, c < 0 ? -1 : (c > 0 ? 1 : 0));
}

int TDirectComparison::DecideComparison(const TPart& part, const uint8_t* record) const {
    if (part.Read == TRead::Text) return TextPasses(part, record) ? 1 : 0;
    const bool columnNull = record[part.NullOffset] == 0;
    if (columnNull || part.ConstantNull) {
        // The NULL rule: = >= <= hold for two NULLs, <> for one, > and < never.
        const bool both = columnNull && part.ConstantNull;
        switch (part.Code) {
            case ocEqual:
            case ocGreaterEqual:
            case ocLessEqual: return both ? 1 : 0;
            case ocNotEqual: return both ? 0 : 1;
            default: return 0;
        }
    }
    const uint8_t* value = record + part.NullOffset + 1;
    auto integers = [&](int64_t stored) {
        // Compared rather than subtracted, as the difference of two 64-bit values can overflow.
        const int sign = stored < part.Integer ? -1 : (stored > part.Integer ? 1 : 0);
        return exprvalue::ComparisonHolds(part.Code, sign) ? 1 : 0;
    };
    auto reals = [&](Extended stored) {
        // Not a number: the evaluator fails, and says so itself.
        if (std::isnan(stored) || std::isnan(part.Real)) return -1;
        // A NaN would fail both tests and come out as equal, so it has to be caught before this
        // line.
        const int sign = stored < part.Real ? -1 : (stored > part.Real ? 1 : 0);
        return exprvalue::ComparisonHolds(part.Code, sign) ? 1 : 0;
    };
    auto currency = [&](TCurrency& out) {
        try {
            out = BCDToCurrency(ReadBcd(value));
            return true;
        } catch (...) {
            return false;  // beyond the currency range: the evaluator's to report
        }
    };
    TCurrency money = 0;
    switch (part.Read) {
        case TRead::Exact: return integers(exprvalue::ExactIntegerAt(part.FieldType, value));
        case TRead::Int32: return integers(At<int32_t>(value));
        case TRead::Currency: return currency(money) ? integers(money) : -1;
        case TRead::Truth: {
            const bool stored =
                part.FieldType == dtBoolean ? At<int16_t>(value) != 0 : exprvalue::ExactIntegerAt(part.FieldType, value) != 0;
            // 1 here means only "different", not "greater". That is enough because this reading is
            // chosen for = and <> alone.
            const int sign = stored == (part.Integer != 0) ? 0 : 1;
            return exprvalue::ComparisonHolds(part.Code, sign) ? 1 : 0;
        }
        case TRead::Real:
            if (part.FieldType == dtFloat || part.FieldType == dtTimestamp) return reals(At<double>(value));
            return reals(Extended(exprvalue::ExactIntegerAt(part.FieldType, value)));
        // A date stands for the start of its day, so it is less than a timestamp at noon of the
        // same day and equal to one at midnight.
        case TRead::DayAsMSecs: return reals(MidnightMSecs(At<int32_t>(value)));
        case TRead::CurrencyAsReal: return currency(money) ? reals(Extended(money)) : -1;
        case TRead::CurrencyTimes:
            return reals(Extended(exprvalue::ExactIntegerAt(part.FieldType, value)) * CurrencyFactor);
        case TRead::DecimalAsDouble:
            // The quotient is rounded to double before the comparison. A stored 0.1 is 1000 /
            // 10000, which in a wider extended float differs from the double 0.1; without the cast
            // `price = 0.1` would fail.
            return currency(money) ? reals(double(Extended(money) / CurrencyFactor)) : -1;
        default: return -1;
    }
}

int TDirectComparison::Decide(int32_t index, const uint8_t* record) const {
    const TPart& part = Parts[size_t(index)];
    if (part.Code != ocAnd && part.Code != ocOr) return DecideComparison(part, record);
    // The evaluator's order: the left side first, the right only when the
    // left does not decide.
    const int left = Decide(part.Left, record);
    // An undecided left side ends the walk even under OR, where the right side might pass, because
    // the evaluator would meet the failing left side first.
    if (left < 0) return -1;
    // With AND a left 0 is the answer, with OR a left 1. The right side is then not read, so a
    // value there that cannot be decided does no harm.
    if (part.Code == ocAnd ? left == 0 : left == 1) return left;
    return Decide(part.Right, record);
}

// Call only when `Usable` is true; otherwise `Top` is -1 and indexes no part. An undecided record
// leaves the root token untouched.
std::optional<bool> TDirectComparison::Verdict(const uint8_t* record) {
    const int verdict = Decide(Top, record);
    if (verdict < 0) return std::nullopt;
    // The root as the evaluator leaves it: a normalised boolean, not NULL.
    Root->ValueOverflow = 0;
    Root->IsNull = 0;
    // True is written as 1 in a boolean root and as -1, all 16 bits set, in a root of another
    // type.
    exprvalue::Write<int16_t>(*Root, verdict ? int16_t(Root->DataType == dtBoolean ? 1 : -1) : int16_t(0));
    return verdict == 1;
}

}  // namespace varnok4
