// Answering filter conditions through indexes: choosing the index of a field,
// planning the key runs of a condition (filter_optimizer.h), counting and
// marking them, grading a filter tree and putting the cheapest condition of
// each AND chain first.
#include "gen3/engine/cursor/filters/filter_optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/collation.h"
#include "gen3/support/expr_operators.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/support_routines.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

// Both the active slot and the slot described in the cursor's position are kept, because in record
// order (slot 255) the description still belongs to a real index and the two differ. The name is
// copied because switching slots may change it.
TFilterIndexGuard::TFilterIndexGuard(TDataCursor& cursor)
    : Cursor(cursor), Saved(cursor.ActiveIndex), Described(cursor.Position.Index.Slot), SavedName(cursor.IndexName) {}

TFilterIndexGuard::~TFilterIndexGuard() {
    // When neither slot moved, there is nothing to reload, so a scope that ended on the same index
    // costs no switch.
    if (Cursor.ActiveIndex == Saved && Cursor.Position.Index.Slot == Described) return;
    try {
        // Record order keeps the description of the index it came from (its
        // range keys are that index's keys).
        if (Saved == 255) Cursor.SetIndexNumber(Described);
        // With 255 saved this is the second switch: the first reloads the description, this one
        // goes back to record order. Swapping the two would leave the cursor on an index instead.
        // Exceptions stop here because a destructor must not let them out.
        Cursor.SetIndexNumber(Saved);
    } catch (...) {
        // The description of the cursor's own index loaded before; a reload
        // that fails now leaves the slot number right for the next one.
        Cursor.ActiveIndex = Saved;
    }
    // Reached after a successful switch and after a failed one, so the name goes back in both
    // cases.
    Cursor.IndexName = SavedName;
}

// Reads the boolean as a two-byte number, copied so that the value's alignment does not matter. A
// value buffer shorter than two bytes counts as false.
bool ReadTruthValue(const TExpToken& node) {
    int16_t value = 0;
    if (node.ValueCapacity >= 2) std::memcpy(&value, node.Value(), 2);
    return value != 0;
}

namespace {

// The column a condition's operand stands for: a column, or the column of
// UPPER(column) (`upper` set). Null for anything else.
const TExpToken* OperandColumn(const TExpToken* operand, bool& upper) {
    upper = false;
    if (operand == nullptr) return nullptr;
    // A column token with field number 0 has no field to look an index up for, so it falls through
    // to null, as it does below inside UPPER.
    if (operand->TokenClass == tcColumnName && operand->FieldNumber != 0) return operand;
    if (IsCaseFunctionOfColumn(operand) && operand->Code == ocUpper && operand->Arguments[0]->FieldNumber != 0) {
        upper = true;
        return operand->Arguments[0];
    }
    return nullptr;
}

bool IsConstant(const TExpToken* node) { return node != nullptr && node->TokenClass == tcConstantValue; }

// NULL can be carried by the flag or by the data type, so both are checked. The node itself must
// not be null; callers test IsConstant first.
bool IsNullConstant(const TExpToken* node) { return node->IsNull != 0 || node->DataType == dtNull; }

// Field types whose key order is the order the evaluator compares them in.
bool KeyOrderedType(uint8_t type) {
    // A type missing here makes BuildKeyRange refuse the condition, which then stays with the
    // record-by-record test. Adding a type requires that its key bytes sort as the evaluator
    // compares its values.
    switch (type) {
    case ftString:
    case ftDate:
    case ftInteger:
    case ftTime:
    case ftSmallInt:
    case ftWord:
    case ftFloat:
    case ftTimeStamp:
    case ftLargeInt: return true;
    default: return false;
    }
}

std::string ConstantText(const TExpToken& node) {
    // The length is held between 0 and the buffer's capacity, so a negative or oversized DataSize
    // cannot cause a read past the value. The text also ends at its first zero byte.
    const int32_t limit = std::clamp(node.DataSize, 0, node.ValueCapacity);
    const char* text = reinterpret_cast<const char*>(node.Value());
    return text == nullptr ? std::string() : std::string(text, strnlen(text, size_t(limit)));
}

// A quick test of class and operator alone. Passing it promises nothing: operand, constants and
// index are judged later by ReadConditionForm and BuildKeyRange.
bool IsAnswerableLeaf(const TExpToken* node) {
    if (node == nullptr) return false;
    switch (node->TokenClass) {
    case tcUnaryOperator: return node->Code == 1 || node->Code == 2;
    case tcBinaryOperator: return node->Code >= ocEqual && node->Code <= ocLessEqual;
    case tcCompareOperator: return true;
    case tcExtendedOperator:
        return node->Code == ocIn || node->Code == ocNotIn || node->Code == ocBetween || node->Code == ocNotBetween;
    default: return false;
    }
}

bool IsTextSearchCondition(const TExpToken* node) {
    // Matches a text search on a column compared with the constant TRUE. Comparison with FALSE is
    // left out because MarkTextSearch can only keep records that hold the words. The order of the
    // tests matters: each pointer and token class is checked before the value behind it is read.
    return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code == ocEqual &&
           IsTextSearchFunction(node->Left) && IsConstant(node->Right) && !IsNullConstant(node->Right) &&
           node->Right->DataType == dtBoolean && node->Left->Arguments.size() >= 2 &&
           IsConstant(node->Left->Arguments[0]) && !IsNullConstant(node->Left->Arguments[0]) &&
           node->Left->Arguments[0]->DataType == dtString && node->Left->Arguments[1] != nullptr &&
           node->Left->Arguments[1]->TokenClass == tcColumnName && node->Left->Arguments[1]->FieldNumber != 0 &&
           ReadTruthValue(*node->Right);
}

}  // namespace

// ---- Index choice -----------------------------------------------------------------------------

bool TDataCursor::SelectIndexForField(uint16_t field, bool caseInsensitive, bool anyCase) {
    if (Table == nullptr) return false;
    TIndexFile& indexes = Table->IndexFile();
    // Slots run from 0 for the primary key up to the index count, but stop below DeletedIndexSlot,
    // so the special slots from there on are not taken for ordinary indexes.
    const int32_t highest = std::min<int32_t>(indexes.GetIndexCount(), DeletedIndexSlot - 1);
    for (int32_t slot = HasNoPrimaryKey() ? 1 : 0; slot <= highest; ++slot) {
        const TIndexDescriptor descriptor = indexes.GetIndexDescriptor(uint8_t(slot));
        // Only an index that begins with the field will do: its keys then lie in the order of that
        // field's values, and one condition becomes a few unbroken key runs. A key size of 0 or
        // less marks a slot that cannot be used.
        if (descriptor.KeySize <= 0 || descriptor.FieldNumbers[0] != int16_t(field)) continue;
        const TFieldDescriptor& first = FieldList.GetPhysicalFieldDescriptor(field);
        // Case matters for text alone, so for other types the first index on the field is taken.
        // The lowest fitting slot wins; sizes and costs are not compared.
        if (anyCase || descriptor.CaseInsensitive == caseInsensitive || first.Type != ftString) {
            // A hit leaves the cursor switched to this index. Callers that must keep the cursor's
            // own order hold a TFilterIndexGuard around the call.
            SetIndexNumber(uint8_t(slot));
            return true;
        }
    }
    return false;
}

// ---- Plans ------------------------------------------------------------------------------------

namespace {

// How the first key field of the current index orders its values.
struct TFirstField {
    const TFieldDescriptor* Field = nullptr;
    int32_t Part = 0;          // presence byte and compare bytes
    bool Inverted = false;     // bytes stored inverted (byte order, descending field)
    bool Reversed = false;     // compared in reverse
    // At most one of the two flags is set, since BuildKeyRange requires an ascending index without
    // a collation for Inverted. With either one, values fall along the index and NULLs come last.
    bool Descending() const { return Inverted || Reversed; }
};

}  // namespace

namespace {

// Fills key bytes from `from` (a field boundary after the first field under a
// collation) so that the key lies below (`highest` false) or above every real
// key that shares the bytes before `from`, in the index's own order.
void FillIndexOrder(const TIndexPosition& position, uint8_t* key, int32_t from, bool highest) {
    const TIndexDescription& index = position.Index;
    const int32_t k = index.KeySize;
    // In a descending index the largest bytes come first, so the two fills change places: the
    // lowest key there ends in 0xFF and the highest in 0x00.
    const uint8_t tail = (highest != index.Descending) ? 0xFF : 0x00;
    if (position.LanguageId == 0) {
        if (from < k) std::memset(key + from, tail, size_t(k - from));
        return;
    }
    int32_t at = from;
    int32_t f = 0;
    // Walks to the field that begins at `from`; each field takes its compare bytes plus one
    // presence byte. With compare sizes 4 and 10 and `from` 5, the first field ends at 5 and
    // filling begins at the second.
    for (int32_t start = 0; f < index.FieldCount && start < from; ++f) start += index.Fields[f].CompareSize + 1;
    for (; f < index.FieldCount && at < k; ++f) {
        const int32_t size = std::min<int32_t>(index.Fields[f].CompareSize + 1, k - at);
        const bool descending = index.Descending || index.Fields[f].Descending;
        // Zeros stand for a NULL field, the smallest value. When that is the end being asked for,
        // the field stays so and the next one is filled too, because real keys may tie on NULL
        // here.
        std::memset(key + at, 0, size_t(size));
        if (highest != descending) {
            // A presence byte above 1 (below it in reverse) decides the compare.
            key[at] = 0xFF;
            if (at + size < k) std::memset(key + at + size, 0, size_t(k - at - size));
            return;
        }
        at += size;
    }
    // Bytes behind the last key field belong to no field's collation and get the plain tail value.
    if (at < k) std::memset(key + at, tail, size_t(k - at));
}

}  // namespace

// Checks the shape of the condition only and touches no index. Constants must stand on the right,
// and NULL constants are let through for the plan to deal with. When it returns false, the form
// may be partly filled and must not be used.
bool TDataCursor::ReadConditionForm(const TExpToken& node, TConditionForm& form) {
    form = TConditionForm{};
    form.TokenClass = node.TokenClass;
    form.Code = node.Code;
    const uint8_t code = node.Code;
    switch (node.TokenClass) {
    case tcUnaryOperator:
        if (code != 1 && code != 2) return false;
        form.Operand = node.Left;
        break;
    case tcBinaryOperator:
        if (code < ocEqual || code > ocLessEqual || !IsConstant(node.Right)) return false;
        form.Operand = node.Left;
        form.Constants.push_back(node.Right);
        break;
    case tcCompareOperator:
        if ((code != ocEqual && code != ocNotEqual) || !IsConstant(node.Right)) return false;
        form.Operand = node.Left;
        form.Constants.push_back(node.Right);
        form.Partial = node.PartialLength;
        form.CompareCase = node.CaseInsensitive != 0;
        break;
    case tcExtendedOperator:
        if (code != ocIn && code != ocNotIn && code != ocBetween && code != ocNotBetween) return false;
        if (node.Arguments.size() < 2) return false;
        form.Operand = node.Arguments[0];
        for (size_t i = 1; i < node.Arguments.size(); ++i) {
            if (!IsConstant(node.Arguments[i])) return false;
            form.Constants.push_back(node.Arguments[i]);
        }
        // BETWEEN needs exactly its lower and upper bound in that order; BuildKeyRange and
        // EstimateConditionKeys read the two by position without checking again.
        if ((code == ocBetween || code == ocNotBetween) && form.Constants.size() != 2) return false;
        break;
    default: return false;
    }
    return form.Operand != nullptr;
}

// Turns a condition into key runs to add, runs to remove and an optional inversion. The run keys
// are laid out for the index selected here, so count or mark them while it is still current. The
// cursor may also be left on that index when the result is false.
bool TDataCursor::BuildKeyRange(const TConditionForm& form, TKeyRangePlan& plan) {
    plan = TKeyRangePlan{};
    bool upper = false;
    const TExpToken* column = OperandColumn(form.Operand, upper);
    const std::vector<const TExpToken*>& constants = form.Constants;
    const uint8_t code = form.Code;
    const int32_t partial = form.Partial;
    const bool compareCase = form.CompareCase;
    if (column == nullptr) return false;
    const TFieldDescriptor& field = FieldList.GetPhysicalFieldDescriptor(column->FieldNumber);
    if (!KeyOrderedType(field.Type)) return false;
    const bool text = field.Type == ftString;
    if (upper && !text) return false;
    // The index: a text compared as stored needs a case-sensitive index, an
    // upper-cased one or a case-insensitive compare a case-insensitive index.
    const bool wantInsensitive = upper || compareCase;
    // The NULL part of a key does not depend on letter case, so for the NULL tests an index of
    // either kind is accepted.
    const bool nullForm = form.TokenClass == tcUnaryOperator;
    if (!SelectIndexForField(column->FieldNumber, wantInsensitive, nullForm)) return false;
    const TIndexDescription& index = Position.Index;
    if (index.FieldCount == 0 || index.FieldDescriptors[0] == nullptr) return false;
    TFirstField first;
    first.Field = index.FieldDescriptors[0];
    first.Part = index.Fields[0].CompareSize + 1;
    // Without a collation a descending field is stored with inverted bytes and compared forwards;
    // with one, its bytes stay as they are and the compare runs backwards. The end keys have to
    // follow the same scheme to land in the right place.
    first.Inverted = LanguageId == 0 && index.Fields[0].Descending && !index.Descending;
    first.Reversed = index.Descending || (LanguageId != 0 && index.Fields[0].Descending);
    const int32_t k = index.KeySize;
    if (first.Part > k) return false;

    // The first-field part of a value (null: the NULL part) as BuildKey lays it.
    auto valuePart = [&](const TExpToken* value, uint8_t* key) {
        std::memset(key, 0, size_t(k));
        if (value == nullptr) {
            // For text one byte less is inverted, CompareSize instead of CompareSize + 1, so the
            // last byte of the part stays 0. The key must match the stored ones byte for byte.
            if (first.Inverted) InvertKeyBytes(key, text ? index.Fields[0].CompareSize : first.Part);
            return;
        }
        // The presence byte is written before the conversion, which is told about the inversion
        // and works on the same buffer.
        key[0] = 1;
        FieldValueToKey(*first.Field, value->Value(), key, index.CaseInsensitive, first.Inverted, LanguageId, SortId);
    };
    // The lowest present value's part (the empty text, the lowest bytes).
    auto presentMinimum = [&](uint8_t* key) {
        std::memset(key, 0, size_t(k));
        key[0] = 1;
        if (first.Inverted) InvertKeyBytes(key, text ? index.Fields[0].CompareSize : first.Part);
    };
    auto run = [&](const uint8_t* startPart, int32_t startBytes, const uint8_t* endPart, int32_t endBytes) {
        TKeyRangePlan::TRun r;
        std::memcpy(r.Start.data(), startPart, size_t(k));
        // The part fixes the leading bytes; the rest is filled low at the start and high at the
        // end. The run therefore takes in all keys sharing those bytes, whatever their later
        // fields hold.
        FillIndexOrder(Position, r.Start.data(), startBytes, false);
        std::memcpy(r.End.data(), endPart, size_t(k));
        FillIndexOrder(Position, r.End.data(), endBytes, true);
        return r;
    };
    auto extreme = [&](TKeyRangePlan::TRun& r, bool end) {
        // Beyond every key: bytes that decide at the first byte.
        std::memset(end ? r.End.data() : r.Start.data(), first.Inverted ? 0x00 : 0xFF, size_t(k));
    };
    // Scratch keys shared by the lambdas below and overwritten at each call. `run` copies them
    // into its result, so runs built earlier stay intact.
    TKeyBuffer a{}, b{};
    auto equalRun = [&](const TExpToken* value, int32_t bytes) {
        // `bytes` says how much of the key must match: the whole first field for equality, or the
        // presence byte and some characters for a prefix. A prefix of 3 passes 4.
        valuePart(value, a.data());
        return run(a.data(), bytes, a.data(), bytes);
    };
    // Values at or above (`above`) / at or below v, present records only.
    auto orderedRun = [&](const TExpToken* v, bool above) {
        valuePart(v, a.data());
        // Starting or ending at the lowest present value, not at the edge of the index, keeps the
        // NULL keys out of a "less than" run.
        presentMinimum(b.data());
        TKeyRangePlan::TRun r;
        if (!first.Descending()) {
            // Values rise along the index, NULLs first.
            r = above ? run(a.data(), first.Part, a.data(), first.Part) : run(b.data(), first.Part, a.data(), first.Part);
            if (above) extreme(r, true);
        } else {
            // Values fall along the index, NULLs last.
            r = above ? run(a.data(), first.Part, a.data(), first.Part) : run(a.data(), first.Part, b.data(), first.Part);
            // On a falling index the values above v lie before it, so here the start is pushed out
            // beyond the first key and the end stays at v.
            if (above) extreme(r, false);
        }
        return r;
    };
    // Whether a NULL text, read as the empty text, meets `code value`.
    auto emptyTextMeets = [&](uint8_t compare, const TExpToken* value) {
        // The evaluator itself is asked, so that the plan treats NULL texts just as the
        // record-by-record test does. The tokens come from a pool and go back when the lambda
        // ends.
        TPooledExpToken empty(AcquireExpToken());
        empty->DataType = dtString;
        empty->IsNull = 1;
        empty->DataSize = 1;
        TPooledExpToken result(AcquireExpToken());
        result->DataType = dtBoolean;
        EvaluateBinaryOperator(compare, *empty, *value, *result, LanguageId, SortId);
        return ReadTruthValue(*result);
    };

    // Constants must be values of the field's own type that keys hold whole.
    for (const TExpToken* c : constants) {
        if (IsNullConstant(c)) continue;
        // No conversion is tried: a floating-point constant against an integer column, for
        // example, is left to the evaluator.
        if (c->DataType != field.Type) return false;
        if (text) {
            const std::string value = ConstantText(*c);
            // A longer text would be cut in the key and also match records that share only the
            // stored part. With a CompareSize of 11, ten characters is the longest constant
            // accepted. Prefix compares have a limit of their own below.
            if (partial == 0 && int32_t(value.size()) > index.Fields[0].CompareSize - 1) return false;
            if (upper && !compareCase) {
                // UPPER(column) against a text with lower-case letters: keys
                // hold upper-cased text only.
                std::string folded = value;
                LocaleUpperCase(LanguageId, SortId, folded.data());
                if (folded != value) return false;
            }
        } else if (field.Type == ftFloat || field.Type == ftTimeStamp) {
            double d = 0;
            std::memcpy(&d, c->Value(), sizeof d);
            // NaN has no place in an ordering, so no key run can stand for it.
            if (std::isnan(d)) return false;
        }
    }

    switch (form.TokenClass) {
    case tcUnaryOperator:
        plan.Add.push_back(equalRun(nullptr, first.Part));
        // Both tests use the run of NULL keys; the second one takes its complement, which needs no
        // run of present values.
        plan.Invert = code == 2;
        return true;
    case tcCompareOperator: {
        const TExpToken* c = constants[0];
        if (IsNullConstant(c)) {
            plan.Add.push_back(equalRun(nullptr, first.Part));
        } else if (partial > 0) {
            // A prefix of bytes: byte order only, inside the stored text.
            if (!text || LanguageId != 0 || partial > index.Fields[0].CompareSize - 1) return false;
            // One byte more than the prefix, because the presence byte comes first. Everything
            // after it is left open by the run.
            plan.Add.push_back(equalRun(c, 1 + partial));
        } else {
            plan.Add.push_back(equalRun(c, first.Part));
        }
        plan.Invert = code == ocNotEqual;
        return true;
    }
    case tcBinaryOperator: {
        const TExpToken* c = constants[0];
        if (code == ocEqual || code == ocNotEqual) {
            // Equality with a NULL constant selects the NULL keys, so it gives the same run as the
            // NULL test.
            plan.Add.push_back(equalRun(IsNullConstant(c) ? nullptr : c, first.Part));
            plan.Invert = code == ocNotEqual;
            return true;
        }
        // Ordering against NULL follows rules of its own: record by record.
        if (IsNullConstant(c)) return false;
        const bool above = code == ocGreater || code == ocGreaterEqual;
        plan.Add.push_back(orderedRun(c, above));
        // For `x > 10` the added run starts at the first 10 and the run of 10 is removed, however
        // many records share that value. For `>=` and `<=` nothing is removed.
        if (code == ocGreater || code == ocLess) plan.Remove.push_back(equalRun(c, first.Part));
        // NULL texts lie outside the ordered run, which covers present values only, so they need a
        // run of their own when the empty text meets the condition.
        if (text && emptyTextMeets(code, c)) plan.Add.push_back(equalRun(nullptr, first.Part));
        return true;
    }
    case tcExtendedOperator: {
        if (code == ocIn || code == ocNotIn) {
            // One run for each element, repeated ones included. Marking joins the runs with OR, so
            // repeats and overlaps change no answer there; counting may count them twice.
            for (const TExpToken* c : constants) plan.Add.push_back(equalRun(IsNullConstant(c) ? nullptr : c, first.Part));
            plan.Invert = code == ocNotIn;
            return true;
        }
        const TExpToken* low = constants[0];
        const TExpToken* high = constants[1];
        plan.Invert = code == ocNotBetween;
        if (IsNullConstant(low) || IsNullConstant(high)) {
            if (text) return false;
            // A value orders against no NULL bound: nothing lies between.
            plan.Nothing = true;
            return true;
        }
        const TKeyRangePlan::TRun from = orderedRun(low, true);
        const TKeyRangePlan::TRun to = orderedRun(high, false);
        TKeyRangePlan::TRun both;
        // The later start and the earlier end in index order.
        both.Start = first.Descending() ? to.Start : from.Start;
        both.End = first.Descending() ? from.End : to.End;
        plan.Add.push_back(both);
        // A NULL text joins only when the empty text meets both bounds.
        if (text && emptyTextMeets(ocGreaterEqual, low) && emptyTextMeets(ocLessEqual, high))
            plan.Add.push_back(equalRun(nullptr, first.Part));
        return true;
    }
    default: return false;
    }
}

// Adds up the added runs, subtracts the removed ones and turns the count round for an inverted
// plan. When `restart` comes back true the 0 returned is no count, and the caller has to count
// again.
int32_t TDataCursor::CountPlan(const TKeyRangePlan& plan, bool& restart) {
    restart = false;
    int64_t count = 0;
    if (!plan.Nothing) {
        for (const auto& r : plan.Add) {
            count += CountKeysInRange(r.Start.data(), r.End.data(), restart);
            if (restart) return 0;
        }
        for (const auto& r : plan.Remove) {
            count -= CountKeysInRange(r.Start.data(), r.End.data(), restart);
            if (restart) return 0;
        }
    }
    const int64_t total = GetTableRecordCount();
    // Overlapping runs can add up to more than the table holds. With 100 records, two equal IN
    // elements of 60 keys each give 120, cut to 100; inverted, the result is 0 instead of -20.
    count = std::clamp<int64_t>(count, 0, total);
    return int32_t(plan.Invert ? total - count : count);
}

TDataCursor::TConditionForm OperatorForm(const TDataCursor::TConditionForm& column, uint8_t op, int32_t partial,
                                         const TExpToken* constant) {
    TDataCursor::TConditionForm form;
    form.Operand = column.Operand;
    form.CompareCase = column.CompareCase;
    form.Partial = partial;
    form.Code = op;
    if (constant == nullptr || IsNullConstant(constant)) {
        // Equality or inequality with NULL becomes the matching NULL test, which carries no
        // constants and accepts an index of either case.
        if (op == ocEqual) form.Code = 1;
        if (op == ocNotEqual) form.Code = 2;
    }
    if (form.Code == 1 || form.Code == 2) {
        form.TokenClass = tcUnaryOperator;
    } else {
        // A compare node keeps its class so that its prefix length and case rule still count. The
        // others, IN and BETWEEN among them, become plain binary comparisons with one constant.
        form.TokenClass = column.TokenClass == tcCompareOperator ? tcCompareOperator : tcBinaryOperator;
        form.Constants.push_back(constant);
    }
    return form;
}

int32_t TDataCursor::EstimateKeyCount(uint8_t op, const TConditionForm& column, int32_t partial,
                                      const TExpToken* constant) {
    const TConditionForm form = OperatorForm(column, op, partial, constant);
    TKeyRangePlan plan;
    // -1 means that no index can answer the operator, as distinct from 0 for no matching keys. The
    // call may leave the cursor on another index; OptimizeFilter holds the guard for this.
    if (!BuildKeyRange(form, plan)) return -1;
    // The keys of the operator's own range: <> visits those of its value.
    if (form.Code != 2) plan.Invert = false;
    bool restart = true;
    int32_t count = 0;
    // `restart` begins as true to enter the loop. After 16 counts that were all interrupted the
    // estimate is the 0 of the last one, so the loop ends even if the table keeps changing.
    for (int attempts = 0; restart && attempts < 16; ++attempts) count = CountPlan(plan, restart);
    return count;
}

int32_t TDataCursor::EstimateConditionKeys(const TConditionForm& form) {
    if (form.TokenClass == tcExtendedOperator && (form.Code == ocIn || form.Code == ocNotIn)) {
        int32_t smallest = -1;
        for (const TExpToken* element : form.Constants) {
            const int32_t count = EstimateKeyCount(ocEqual, form, 0, element);
            // The list is graded by its rarest element, not by the sum: counts of 40, 7 and 12
            // give 7. Elements without an answer are skipped, and -1 remains when none has one.
            if (count >= 0 && (smallest < 0 || count < smallest)) smallest = count;
        }
        return smallest;
    }
    if (form.TokenClass == tcExtendedOperator) {
        const TExpToken* lower = form.Constants[0];
        const TExpToken* upper = form.Constants[1];
        // A value orders against no NULL bound: no key lies between.
        if (IsNullConstant(lower) || IsNullConstant(upper)) return 0;
        const int32_t from = EstimateKeyCount(ocGreaterEqual, form, 0, lower);
        const int32_t to = EstimateKeyCount(ocLessEqual, form, 0, upper);
        // If one bound cannot be estimated, the other one's count is used; if both fail, the
        // result is -1.
        if (from < 0 || to < 0) return std::max(from, to);
        // The smaller one-sided count stands in for the range, which cannot hold more keys than
        // either side. Of 1000 records, 100 at or above the lower bound and 950 at or below the
        // upper give 100.
        return std::min(from, to);
    }
    return EstimateKeyCount(form.Code, form, form.Partial, form.Constants.empty() ? nullptr : form.Constants[0]);
}

namespace {

// A scratch bitmap from the pool, given back at the end of the scope.
class TScratch {
public:
    explicit TScratch(int32_t size) : Bitmap(AcquireRecordsBitmap()) { Bitmap->SetSize(size); }
    // The bitmap goes back to the pool on the early returns for `restart` as well. Copying is
    // forbidden because two owners would give the same bitmap back twice.
    ~TScratch() { ReleaseRecordsBitmap(Bitmap); }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    TRecordsBitmap& operator*() { return *Bitmap; }
    TRecordsBitmap* operator->() { return Bitmap; }

private:
    TRecordsBitmap* Bitmap;
};

}  // namespace

void TDataCursor::MarkPlan(const TKeyRangePlan& plan, bool& restart, TRecordsBitmap& bitmap) {
    restart = false;
    const int32_t size = bitmap.GetSize();
    // The earlier contents, candidates included, are dropped, so the caller has to combine the
    // result with its candidates itself. After a `restart` the bitmap is half built and must not
    // be used.
    bitmap.ClearAll();
    if (!plan.Nothing && !plan.Add.empty()) {
        // The first run is marked straight into the result, which saves a scratch bitmap for the
        // common plan of one run.
        MarkKeyRangeInBitmap(plan.Add[0].Start.data(), plan.Add[0].End.data(), restart, bitmap);
        if (restart) return;
        for (size_t i = 1; i < plan.Add.size(); ++i) {
            TScratch part(size);
            MarkKeyRangeInBitmap(plan.Add[i].Start.data(), plan.Add[i].End.data(), restart, *part);
            if (restart) return;
            bitmap.OrBitmap(*part);
        }
        for (const auto& removed : plan.Remove) {
            TScratch part(size);
            MarkKeyRangeInBitmap(removed.Start.data(), removed.End.data(), restart, *part);
            if (restart) return;
            // Inverting the part and combining with AND clears its records. All runs must be added
            // first: for `> 10` on the values 5, 10 and 12, adding gives 10 and 12, and removing
            // 10 leaves 12.
            part->Invert();
            bitmap.AndBitmap(*part);
        }
    }
    // Comes last, since the plan describes the complement of the finished runs. A plan with
    // nothing in it turns into all bits set.
    if (plan.Invert) bitmap.Invert();
}

// ---- Full text --------------------------------------------------------------------------------

void TDataCursor::MarkTextSearch(TRecordsBitmap& bitmap, uint16_t field, const char* text, int32_t length,
                                 bool& restart) {
    restart = false;
    if (bitmap.GetSize() == 0) return;
    TLanguageStringList words;
    SplitWords(text, length, true, words);
    const TLanguageStringList& stopWords = GetStopWords();
    // Restores the cursor's index on every way out, including the return for `restart`.
    TFilterIndexGuard guard(*this);
    SetIndexNumber(TextIndexSlot);
    TScratch found(bitmap.GetSize());
    for (int i = 0; i < words.Count(); ++i) {
        std::string word = words[i];
        int index = 0;
        // Stop words put no condition on a record. A search made up of nothing else leaves the
        // candidates as they came.
        if (word.empty() || stopWords.Find(word, index)) continue;
        const bool prefix = word.back() == '*';
        if (prefix) word.pop_back();
        TKeyBuffer low{}, high{};
        const int32_t stored = BuildWordKey(field, word, 0, low.data());
        // Both ends start as the same key and part only in the bytes filled below, so the copy has
        // to come before the fills.
        high = low;
        // Whole word: the word's keys whatever the record; a prefix: every
        // word starting with it.
        const int32_t p = prefix ? stored + 1 : WordKeyWordSize + 1;
        FillKeyLow(low.data(), p);
        FillKeyHigh(high.data(), p);
        MarkKeyRangeInBitmap(low.data(), high.data(), restart, *found);
        if (restart) return;
        // Narrows the candidates word by word, so a record must hold them all. A `restart` at a
        // later word leaves the bitmap already narrowed, and the caller has to set up its
        // candidates again before retrying.
        bitmap.AndBitmap(*found);
    }
}

// ---- Grading and ordering ---------------------------------------------------------------------

uint8_t TDataCursor::OptimizeFilter(TExpToken* node, bool estimate, bool costRules) {
    // Grades the tree from the leaves up: 2 means the indexes answer the node whole, 1 that they
    // answer part of an AND, 0 that records must be tested. Remote cursors and cursors without a
    // table get 0 and their nodes are not touched.
    if (node == nullptr || Table == nullptr || IsRemote()) return 0;
    // Clears what an earlier grading may have left, since several paths below return without
    // setting these fields. -1 marks an unknown estimate.
    node->OptimizationLevel = 0;
    node->IndexFlag = 0;
    node->Estimate1 = -1;
    node->Estimate2 = -1;
    // Must come before the leaf test, which would also accept this equality and then refuse it
    // because its left side is no column.
    if (IsTextSearchCondition(node)) {
        const uint16_t column = node->Left->Arguments[1]->FieldNumber;
        const TIndexDescriptor text = Table->IndexFile().GetIndexDescriptor(TextIndexSlot);
        bool covered = false;
        for (int i = 0; i < MaxKeyFields && text.KeySize > 0; ++i) covered = covered || text.FieldNumbers[i] == column;
        if (covered) node->OptimizationLevel = 2;
        return node->OptimizationLevel;
    }
    if (IsAnswerableLeaf(node)) {
        // Building the plan and estimating both switch the index. The guard puts the cursor's own
        // back once the leaf is graded.
        TFilterIndexGuard guard(*this);
        TConditionForm form;
        TKeyRangePlan plan;
        // Without estimates the plan is built just to learn whether an index can answer the
        // condition, and is then dropped.
        if (!ReadConditionForm(*node, form) || !BuildKeyRange(form, plan)) return 0;
        if (!estimate) {
            node->OptimizationLevel = 2;
            return 2;
        }
        const int32_t count = std::max(EstimateConditionKeys(form), 0);
        node->Estimate1 = count;
        // The cost is the bytes of keys to read: 500 keys of 24 bytes cost 12,000. The product is
        // formed in 64 bits and capped, so a large index cannot turn it negative, which would read
        // as unknown.
        node->Estimate2 = int32_t(std::min<int64_t>(int64_t(count) * Position.Index.KeySize, INT32_MAX));
        // With cost rules, a condition that reads over nine tenths of the records gains nothing
        // from its index: of 1000 records, 900 keys are still accepted and 901 are not. IndexFlag
        // then notes that an index exists, so that a parent AND or OR can bring it back.
        if (!costRules || count <= int32_t(0.9 * GetTableRecordCount())) {
            node->OptimizationLevel = 2;
        } else {
            node->IndexFlag = 1;
        }
        return node->OptimizationLevel;
    }
    if (node->TokenClass == tcUnaryOperator &&
        (node->Code == ocNot || node->Code == ocNegate || node->Code == ocUnaryPlus)) {
        OptimizeFilter(node->Left, estimate, costRules);
        if (node->Left != nullptr) {
            // These operators take over the grade and estimates of their operand unchanged, as the
            // same keys are read to answer them.
            node->OptimizationLevel = node->Left->OptimizationLevel;
            node->IndexFlag = node->Left->IndexFlag;
            node->Estimate1 = node->Left->Estimate1;
            node->Estimate2 = node->Left->Estimate2;
        }
        return node->OptimizationLevel;
    }
    if (node->TokenClass == tcBinaryOperator && (node->Code == ocAnd || node->Code == ocOr)) {
        TExpToken* l = node->Left;
        TExpToken* r = node->Right;
        if (l == nullptr || r == nullptr) return 0;
        OptimizeFilter(l, estimate, costRules);
        OptimizeFilter(r, estimate, costRules);
        const bool isAnd = node->Code == ocAnd;
        // An AND keeps no more than its smaller side, while an OR is put at its larger one. An
        // unknown side, being -1, makes the AND unknown but leaves the OR with the other side's
        // count.
        node->Estimate1 = isAnd ? std::min(l->Estimate1, r->Estimate1) : std::max(l->Estimate1, r->Estimate1);
        // Answering the node reads the keys of both sides, so their costs add up. If either is
        // unknown the cost stays -1.
        if (l->Estimate2 >= 0 && r->Estimate2 >= 0)
            node->Estimate2 = int32_t(std::min<int64_t>(int64_t(l->Estimate2) + r->Estimate2, INT32_MAX));
        if (costRules) {
            // One side answered whole: the other side's index turned down for
            // its cost is worth reading after all.
            for (auto [side, other] : {std::pair{l, r}, std::pair{r, l}}) {
                // Both sides are tried in turn, and only a side turned down for its cost
                // qualifies; one without an index keeps grade 0. For an OR this matters most, as a
                // single side at 0 would send the whole node to the record test.
                if (side->OptimizationLevel == 2 && other->OptimizationLevel == 0 && other->IndexFlag != 0) {
                    other->OptimizationLevel = 2;
                    other->IndexFlag = 0;
                }
            }
        }
        // Read after the loop above, which may have raised one of the grades.
        const uint8_t a = l->OptimizationLevel, b = r->OptimizationLevel;
        if (isAnd) {
            if (a == 2 && b == 2) {
                node->OptimizationLevel = 2;
            } else if (a != 0 || b != 0) {
                node->OptimizationLevel = 1;
                // The better graded side moves to the left, so that the records it keeps are the
                // candidates for the other. Two sides that are both answered whole stay in place
                // here.
                if (b > a) SwapOperands(*node);
            }
        } else {
            // A partly answered OR gains nothing: a record the indexed side rejects may still pass
            // the other side, so it has to be tested anyway.
            node->OptimizationLevel = (a == 2 && b == 2) ? 2 : 0;
        }
        return node->OptimizationLevel;
    }
    return 0;
}

namespace {

TExpToken* CheaperTerm(TExpToken* a, TExpToken* b) {
    // Costs decide when both are known; on a tie the earlier term stays, so equal terms are not
    // moved. Otherwise the grades decide, and a higher one wins.
    if (a->Estimate2 >= 0 && b->Estimate2 >= 0) return b->Estimate2 < a->Estimate2 ? b : a;
    const uint8_t la = a->OptimizationLevel, lb = b->OptimizationLevel;
    if ((la == 0 && lb != 0) || (la == 1 && lb == 2)) return b;
    return a;
}

// The terms of an AND chain, left to right.
void CollectAndTerms(TExpToken* node, std::vector<TExpToken*>& terms) {
    // Flattens nested ANDs: (A AND B) AND C gives A, B, C. Any other node, and an AND that lacks
    // an operand, counts as one term and is not entered.
    if (node->TokenClass == tcBinaryOperator && node->Code == ocAnd && node->Left != nullptr && node->Right != nullptr) {
        CollectAndTerms(node->Left, terms);
        CollectAndTerms(node->Right, terms);
    } else {
        terms.push_back(node);
    }
}

// The link of the chain's tree that holds `term`.
TExpToken** FindLink(TExpToken* node, TExpToken* term) {
    // Returns the address of the pointer to the term, so the caller can swap terms in place
    // without rebuilding the tree. The search descends through AND nodes only, as CollectAndTerms
    // does, so it does not reach into an OR or NOT.
    if (node->Left == term) return &node->Left;
    if (node->Right == term) return &node->Right;
    for (TExpToken* child : {node->Left, node->Right}) {
        if (child != nullptr && child->TokenClass == tcBinaryOperator && child->Code == ocAnd) {
            if (TExpToken** link = FindLink(child, term)) return link;
        }
    }
    return nullptr;
}

}  // namespace

// Relies on the grades and estimates that OptimizeFilter left in the nodes, so it has to run after
// it. Only a tree whose root is an AND is reordered.
void TDataCursor::OrderAndTerms(TExpToken* node) {
    if (node == nullptr || node->TokenClass != tcBinaryOperator || node->Code != ocAnd) return;
    // The cheapest term of the chain goes first: the terms after it are then
    // tested only on the records it keeps. AND is commutative, so the places
    // of its terms change no answer.
    std::vector<TExpToken*> terms;
    CollectAndTerms(node, terms);
    TExpToken* best = terms[0];
    for (size_t i = 1; i < terms.size(); ++i) best = CheaperTerm(best, terms[i]);
    if (best != terms[0]) {
        TExpToken** front = FindLink(node, terms[0]);
        TExpToken** place = FindLink(node, best);
        if (front != nullptr && place != nullptr) {
            // The terms may hang under different ANDs, so the links and the parent pointers are
            // swapped together. In (A AND B) AND C with C cheapest, the result is (C AND B) AND A.
            // Both links are looked up before the swap, because the search goes by the terms'
            // places.
            std::swap(*front, *place);
            std::swap(terms[0]->Parent, best->Parent);
        }
    }
    for (size_t depth = 0; depth < terms.size(); ++depth) terms[depth]->TermDepth = int32_t(depth + 1);
    // ANDs inside other terms (below OR or NOT) keep their order.
}

}  // namespace varnok3
