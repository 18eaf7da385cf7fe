// Grading filter trees, reordering AND chains, and evaluating a tree into a
// bitmap through index ranges where the grade allows it.
#include "gen4/engine/cursor/filters/filter_optimizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_verifier.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4 {

namespace {

// Grades filter trees by how far an index can answer them, moves the better conditions of AND
// chains forward, and turns a tree into a bitmap of matching records. The condition matchers
// decide which nodes an index can serve, and grading, range building and evaluation all rely on
// them. Grading stores a level in each node it visits, and evaluation later reads that level to
// choose between key ranges and testing records one by one. The cursor's currently selected filter
// index is shared state: constants are encoded and ranges built against it, so selection must come
// first.
bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

// A comparison may arrive under either token class, so both are accepted before the code is
// checked. The class test matters because AND and OR also use `tcBinaryOperator`. A null node is
// simply no comparison.
bool IsComparisonNode(const TExpToken* node) {
    return node != nullptr && (node->TokenClass == tcBinaryOperator || node->TokenClass == tcCompareOperator) &&
           IsComparison(node->Code);
}

// For these operators argument 0 is the tested expression and the constants follow it, unlike
// comparisons, which use `Left` and `Right`.
bool IsListNode(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcExtendedOperator &&
           (node->Code == ocIn || node->Code == ocNotIn || node->Code == ocBetween || node->Code == ocNotBetween);
}

// Types whose key order is the order comparisons of equal types use. Booleans
// compare by truth and bytes only for equality, so their keys cannot answer;
// wide texts hold zero bytes their keys stop at.
bool IsKeyOrderedType(const TExpToken* column) {
    switch (column->DataType) {
        case dtString: return column->SubType != dstWideChar;
        case dtDate: case dtTime: case dtTimestamp: case dtSmallInt: case dtInteger: case dtWord:
        case dtLargeInt: case dtFloat: case dtBCD: return true;
        // A type not listed is refused, which leaves its conditions to be tested record by record.
        default: return false;
    }
}

// May yield null; `ConstantFitsKey` checks for that before it reads the field's size.
const TFieldDescriptor* FieldOf(const TDataCursor& cursor, const TExpToken* column) {
    return cursor.ExpressionField(column->ColumnNumber);
}

// The constant can become a key of the column: of exactly the column's type
// (a folded constant that would change an answer keeps its own type), a text
// that fits the field and is not empty, a prefix only where prefixes of keys
// form one run (byte order).
bool ConstantFitsKey(const TDataCursor& cursor, const TExpToken* column, const TExpToken* constant,
                     int32_t partialLength) {
    // Anything not already reduced to a constant, such as another column, cannot become a key.
    if (constant == nullptr || constant->TokenClass != tcConstantValue) return false;
    // A NULL needs no fitting value, since it is encoded as the NULL key. It may be untyped or
    // carry the column's type; a NULL of another type is refused.
    if (constant->IsNull) return constant->DataType == dtNull || constant->DataType == column->DataType;
    if (constant->DataType != column->DataType || constant->ValueOverflow) return false;
    if (column->DataType != dtString) return true;
    const TFieldDescriptor* field = FieldOf(cursor, column);
    if (field == nullptr || constant->BufferSize <= 0) return false;
    // The scan is bounded by the buffer because the text may fill it without a terminating zero.
    const size_t length = strnlen(constant->Chars(), size_t(constant->BufferSize));
    // One byte of the physical size does not count as text: a field of physical size 21 takes 20
    // bytes, so a constant of 21 is refused. Cutting it to fit would make it equal to values it
    // differs from.
    const size_t capacity = field->PhysicalSize() > 0 ? size_t(field->PhysicalSize() - 1) : 0;
    if (length == 0 || length > capacity) return false;
    // A `partialLength` of 0 means whole values are compared, which works under any locale;
    // prefixes need locale 0.
    return partialLength == 0 || cursor.GetLocaleId() == 0;
}

// What an index must offer to answer a condition.
struct TIndexedCondition {
    // Points into the expression tree, and is the bare column even when the condition wraps it in
    // a case function.
    const TExpToken* Column = nullptr;
    bool CaseInsensitive = false;  // a text compared without case needs a case-insensitive index
};

// Fills `out` when the tested side of a condition is a column, or a case function of one, whose
// key order matches the comparison. `ordering` tells that the caller needs a run of greater or
// smaller keys and not just equal ones. On false `out` is left as it was.
bool ColumnCondition(const TExpToken* tested, bool caseInsensitive, bool ordering, TIndexedCondition& out) {
    const TExpToken* column = IndexableColumn(tested, caseInsensitive);
    if (column == nullptr || !IsKeyOrderedType(column)) return false;
    // `IndexableColumn` returns the node itself for a bare column and the function's argument for
    // a wrapped one, so differing pointers mean a case function.
    const bool caseFunction = column != tested;
    // LOWER orders '_' and the letters otherwise than the upper-cased keys.
    if (caseFunction && ordering && tested->Code == ocLower) return false;
    out.Column = column;
    // For columns that are not text the flag stays false whatever the node says, so a
    // case-insensitive comparison of integers does not ask for a case-insensitive index.
    out.CaseInsensitive = column->DataType == dtString && (caseInsensitive || caseFunction);
    return true;
}

// Accepts the column on the left and the constant on the right. A condition written the other way
// round, such as 5 < column, is not matched here, because `Left` must lead to a column.
bool ComparisonCondition(const TDataCursor& cursor, const TExpToken* node, TIndexedCondition& out) {
    if (!IsComparisonNode(node)) return false;
    // TEXTSEARCH is answered through the full-text index only in the form
    // TEXTSEARCH(...) = TRUE (`TextSearchCondition`); other comparisons of it
    // are tested record by record.
    if (TExpressionVerifier::IsTextSearchFunction(node->Left)) return false;
    // Equality and inequality need just the keys equal to the value; the remaining codes depend on
    // the direction in which keys run.
    const bool ordering = node->Code != ocEqual && node->Code != ocNotEqual;
    if (!ColumnCondition(node->Left, node->CaseInsensitive != 0, ordering, out)) return false;
    // `PartialLength` is read for `tcCompareOperator` alone; for a binary operator the whole value
    // counts.
    const int32_t partial = node->TokenClass == tcCompareOperator ? node->PartialLength : 0;
    return ConstantFitsKey(cursor, out.Column, node->Right, partial);
}

// Accepts IN and BETWEEN, with their negations, when the tested argument is indexable and the
// constants fit its key. One constant that does not fit refuses the whole list, since the index
// would then answer just part of it.
bool ListCondition(const TDataCursor& cursor, const TExpToken* node, TIndexedCondition& out) {
    if (!IsListNode(node) || node->ArgumentCount() < 2) return false;
    const bool between = node->Code == ocBetween || node->Code == ocNotBetween;
    // BETWEEN takes exactly the tested expression, the low bound and the high bound, in that
    // order.
    if (between && node->ArgumentCount() != 3) return false;
    if (!ColumnCondition(node->GetArgument(0), node->CaseInsensitive != 0, between, out)) return false;
    for (int32_t i = 1; i < node->ArgumentCount(); ++i)
        if (!ConstantFitsKey(cursor, out.Column, node->GetArgument(i), 0)) return false;
    return true;
}

// TEXTSEARCH(words IN column) = TRUE with constant words on a field of the
// full-text index: the word keys answer it.
struct TTextSearchCondition {
    const TExpToken* Column = nullptr;
    // Not owned, and not sure to end in a zero, so it must be used together with `Length` and
    // while the expression tree is alive.
    const char* Text = nullptr;
    int32_t Length = 0;
};

// Recognises the one form the word keys can answer and hands out the column and the searched text.
// A comparison with FALSE or NULL is refused, as is a column outside the full-text index or a
// words argument that is not constant text.
bool TextSearchCondition(TDataCursor& cursor, const TExpToken* node, TTextSearchCondition& out) {
    if (!IsComparisonNode(node) || node->Code != ocEqual) return false;
    const TExpToken* search = node->Left;
    const TExpToken* truth = node->Right;
    if (!TExpressionVerifier::IsTextSearchFunction(search) || search->ArgumentCount() < 2) return false;
    // The buffer size is checked first because the verdict is copied out as two bytes below.
    if (truth == nullptr || truth->TokenClass != tcConstantValue || truth->IsNull || truth->DataType != dtBoolean ||
        truth->BufferSize < int32_t(sizeof(int16_t)))
        return false;
    int16_t verdict = 0;
    std::memcpy(&verdict, truth->Value, sizeof verdict);
    if (verdict == 0) return false;
    // The words come first and the column second, the order of the written form.
    const TExpToken* words = search->GetArgument(0);
    const TExpToken* column = search->GetArgument(1);
    if (words == nullptr || words->TokenClass != tcConstantValue || words->DataType != dtString) return false;
    if (column == nullptr || column->TokenClass != tcColumnName || !cursor.IsTextIndexField(column->ColumnNumber))
        return false;
    out.Column = column;
    // An empty text (or NULL) searches nothing, as it does record by record.
    const bool text = !words->IsNull && words->BufferSize > 0;
    out.Text = text ? words->Chars() : "";
    // An empty or NULL text gives length 0 but still counts as a match, so the evaluation decides
    // what searching nothing means.
    out.Length = text ? int32_t(strnlen(words->Chars(), size_t(words->BufferSize))) : 0;
    return true;
}

// One key range of the full-text index per searched word that is not a stop
// word: the word itself, or with a trailing '*' every word it starts.
std::vector<TKeyRange> TextSearchRanges(TDataCursor& cursor, int32_t fieldNumber, const std::string& columnName,
                                        int32_t length, const char* text) {
    TLocaleStringList words;
    cursor.SplitTextIndexWords(cursor.GetTableName(), columnName,
                               std::string_view(text, size_t(std::max(length, 0))), words, false, true);
    const TLocaleStringList& stopWords = cursor.GetTextIndexStopWords();
    // The key number tells apart the fields that share the full-text index, so a word is looked up
    // for this field alone.
    const int32_t keyNumber = cursor.TextIndexKeyNumber(fieldNumber);
    std::vector<TKeyRange> ranges;
    for (int i = 0; i < words.Count(); ++i) {
        std::string word = words[i];
        const bool prefix = word.back() == '*';
        int index = 0;
        // Stop words are dropped only when written without '*': a stop word followed by '*' still
        // searches for the words it starts. A text made up of plain stop words therefore yields no
        // ranges.
        if (!prefix && stopWords.Find(word, index)) continue;
        if (prefix) word.pop_back();
        TKeyRange range;
        cursor.BuildTextIndexKey(keyNumber, word, 0, range.Low.data());
        // The length decides what matches. For "cat*" the star is removed and the compared bytes
        // end 3 past `TextKeyWordOffset`, so longer words beginning with "cat" fall in. A full
        // word is compared up to the record id, which keeps longer words out and leaves the id
        // open.
        range.LowLength = prefix ? TextKeyWordOffset + int32_t(std::min(word.size(), size_t(TextKeyWordSize - 1)))
                                 : TextKeyRecordIdOffset;
        // Both bounds hold the same bytes at the same length, so the range is the run of keys that
        // begin with them.
        range.High = range.Low;
        range.HighLength = range.LowLength;
        ranges.push_back(range);
    }
    return ranges;
}

// The constant as a key field of the walk index laid out as `field` (its
// NULL byte and value bytes at `key`); true when it is NULL (the key is then
// the NULL key).
bool EncodeConstantAs(TDataCursor& cursor, const TFieldDescriptor& field, const TExpToken* constant, uint8_t* key) {
    // The selected index supplies the text case, so it must be the index the key is meant for.
    // `key` must have room for one NULL byte plus the field's compare size.
    const TFilterIndexView& view = cursor.GetFilterIndex();
    const size_t width = GetFieldCompareSize(field);
    // The range bounds read the NULL byte and the field's key bytes only.
    std::fill_n(key, 1 + width, uint8_t(0));
    // The zeros just written are the NULL key, so nothing more needs encoding.
    if (constant == nullptr || constant->IsNull) return true;
    // A zero-padded copy of the value: on the stack for the common small one.
    const size_t size = std::max<size_t>(size_t(std::max(constant->DataSize, 0)), field.PhysicalSize() + 1u);
    // Sizes up to 256 stay on the stack. A field of 20 bytes needs 21 and uses `small`; one of 300
    // needs 301 and uses `large`, which is otherwise left empty.
    std::array<uint8_t, 256> small{};
    std::vector<uint8_t> large(size > small.size() ? size : 0);
    const std::span<uint8_t> value = size > small.size() ? std::span<uint8_t>(large) : std::span(small.data(), size);
    // Copies no more than the constant's buffer holds and no more than the copy has room for; a
    // negative buffer size copies nothing.
    std::memcpy(value.data(), constant->Value, std::min(size, size_t(std::max(constant->BufferSize, 0))));
    EncodeFieldKey(field, value, std::span<uint8_t>(key, 1 + width),
                   view.CaseInsensitive ? TextCase::Insensitive : TextCase::Sensitive, cursor.GetLocaleId());
    return false;
}

// The constant as the walk index's first key field.
bool EncodeConstant(TDataCursor& cursor, const TExpToken* constant, TKeyBuffer& key) {
    // Requires a selected filter index, since its first field is dereferenced without a check.
    return EncodeConstantAs(cursor, *cursor.GetFilterIndex().FirstField, constant, key.data());
}

// Leaves out the NULL byte: a full key field is one byte longer than this.
int32_t FieldKeySize(TDataCursor& cursor) { return GetFieldCompareSize(*cursor.GetFilterIndex().FirstField); }

// Bytes an index answer for `count` records reads.
int64_t IndexCost(TDataCursor& cursor, int32_t count) {
    const TFilterIndexView& view = cursor.GetFilterIndex();
    const double factor = view.Compressed ? 0.3 : 0.4;
    // Multiplied in 64 bits because records times key size can pass 32 bits. With 1000 records and
    // a key size of 20 this is 20000; an uncompressed index adds 0.4 of that, giving 28000.
    const int64_t bytes = int64_t(count) * view.KeySize;
    return bytes + int64_t(std::trunc(double(bytes) * factor));
}

// Starts a node at the price of a full scan: 1000 records of 100 bytes cost 100000. Grading
// replaces this where an index can answer, so a node left ungraded keeps the full price in
// comparisons with its siblings.
void SetDefaultEstimates(TDataCursor& cursor, TExpToken* node) {
    const int32_t count = cursor.GetPhysicalRecordCount();
    node->EstimatedCount = count;
    node->EstimatedCost = int64_t(cursor.GetRecordSize()) * count;
}

}  // namespace

// Finds the column whose keys could answer for `node`, or null. A case function of a column
// qualifies only when the comparison ignores case. Column numbers of 0 and below are refused.
const TExpToken* IndexableColumn(const TExpToken* node, bool caseInsensitive) {
    if (node == nullptr) return nullptr;
    if (node->TokenClass == tcColumnName) return node->ColumnNumber > 0 ? node : nullptr;
    if (caseInsensitive && TExpressionVerifier::IsCaseFunctionOfColumn(node)) {
        const TExpToken* column = node->GetArgument(0);
        return column->ColumnNumber > 0 ? column : nullptr;
    }
    return nullptr;
}

// One usable side is enough for AND, because its records can be found through the index and the
// other condition tested on them. Optimized with unoptimized therefore gives partially optimized.
uint8_t CombineAndLevels(uint8_t a, uint8_t b) {
    if (a == olOptimized && b == olOptimized) return olOptimized;
    if (a != olUnoptimized || b != olUnoptimized) return olPartiallyOptimized;
    return olUnoptimized;
}

// OR needs both sides usable, because a record matching only the ungraded side could be anywhere
// in the table. Optimized with unoptimized therefore gives unoptimized, where AND would still
// gain.
uint8_t TDataCursor::CombineOrLevels(uint8_t a, uint8_t b) const {
    if (a == olOptimized && b == olOptimized) return olOptimized;
    if (a != olUnoptimized && b != olUnoptimized) return olPartiallyOptimized;
    return olUnoptimized;
}

// --- Grading ------------------------------------------------------------------------------

int32_t TDataCursor::EstimateComparisonCount(uint8_t code, TExpToken* column, int32_t partialLength,
                                             TExpToken* constant) {
    // The caller must already have selected the column's index, as `OptimizeFilter` does right
    // before it asks for an estimate.
    const TFieldDescriptor& field = *GetFilterIndex().FirstField;
    const bool text = field.Type() == dtString;
    TKeyBuffer key;
    const bool isNull = EncodeConstant(*this, constant, key);
    // These comparisons with NULL match nothing, so no range is built. `EvaluateComparisonRange`
    // clears the bitmap in the same cases, and the two tests must stay alike.
    if (isNull && ((!text && (code == ocGreater || code == ocLess)) || (text && code == ocLess))) return 0;
    const int32_t width = FieldKeySize(*this);
    TKeyRange range;
    // Apart from an inequality with a real value, the matches form one run of keys that can be
    // counted directly.
    if (code != ocNotEqual || isNull) {
        BuildRangeKeys(code, field.Type(), false, isNull, nullptr, key.data(), partialLength, width, range);
        return CountKeysInRange(range);
    }
    // For an inequality on a prefix, the records that do match the prefix are counted and taken
    // from the total. The result is held at zero in case the index counts more keys than there are
    // records.
    if (partialLength > 0) {
        BuildRangeKeys(ocEqual, field.Type(), false, false, nullptr, key.data(), partialLength, width, range);
        return std::max(GetPhysicalRecordCount() - CountKeysInRange(range), 0);
    }
    // An inequality with a whole value leaves two runs, below and above it, whose counts are
    // added.
    BuildRangeKeys(ocLess, field.Type(), true, false, nullptr, key.data(), 0, width, range);
    int32_t count = CountKeysInRange(range);
    BuildRangeKeys(ocGreater, field.Type(), true, false, nullptr, key.data(), 0, width, range);
    return count + CountKeysInRange(range);
}

// A record must contain all the searched words, so it cannot match more often than the rarest of
// them: words found 500 and 12 times give 12. No ranges gives 0.
int32_t TDataCursor::EstimateTextSearchCount(int32_t fieldNumber, const std::string& columnName, int32_t length,
                                             const char* text) {
    const std::vector<TKeyRange> ranges = TextSearchRanges(*this, fieldNumber, columnName, length, text);
    if (ranges.empty()) return 0;
    // Counting reads the selected index, so the full-text index must be chosen before the loop.
    SelectTextIndexForFilter();
    int32_t fewest = INT32_MAX;
    for (const TKeyRange& range : ranges) fewest = std::min(fewest, CountKeysInRange(range));
    return fewest;
}

// Grades the operands first, then the node, and stores the result in `OptimizationLevel`. With
// `costed` it also fills the estimated count and cost. Index-answerable conditions select their
// index on the way, so the cursor's filter index may differ after the call. A null node counts as
// unoptimized.
uint8_t TDataCursor::OptimizeFilter(TExpToken* node, bool costed) {
    if (node == nullptr) return olUnoptimized;
    if (costed) SetDefaultEstimates(*this, node);
    uint8_t level = olUnoptimized;
    const int32_t recordSize = RecordSize;
    TIndexedCondition condition;
    TTextSearchCondition search;
    // Without a column the value is the same for each record, so one evaluation settles it and no
    // index is needed. The operands below are not graded.
    if (!ExpressionHasColumn(node)) {
        level = olOptimized;
    } else if (node->TokenClass == tcUnaryOperator) {
        const uint8_t operand = OptimizeFilter(node->Left, costed);
        if (node->Code == ocNot) {
            // NOT is at best partial, even over a fully optimized operand, and its cost below adds
            // reading the operand's records.
            level = operand != olUnoptimized ? olPartiallyOptimized : olUnoptimized;
            if (costed && level != olUnoptimized) {
                node->EstimatedCount = node->Left->EstimatedCount;
                node->EstimatedCost = node->Left->EstimatedCost + int64_t(node->EstimatedCount) * recordSize;
            }
        } else {
            // Other unary operators take over the operand's level and estimates unchanged.
            level = operand;
            if (costed) {
                node->EstimatedCount = node->Left->EstimatedCount;
                node->EstimatedCost = node->Left->EstimatedCost;
            }
        }
    } else if (node->TokenClass == tcBinaryOperator && (node->Code == ocAnd || node->Code == ocOr)) {
        uint8_t left = OptimizeFilter(node->Left, costed);
        uint8_t right = OptimizeFilter(node->Right, costed);
        if (node->Code == ocOr) {
            level = CombineOrLevels(left, right);
            if (costed && level != olUnoptimized) {
                // A record matching both sides is counted twice, so the sum is an upper estimate.
                node->EstimatedCount = node->Left->EstimatedCount + node->Right->EstimatedCount;
                node->EstimatedCost = node->Left->EstimatedCost + node->Right->EstimatedCost;
            }
        } else {
            // Estimates for AND are settled before the levels are combined, because a side may
            // lose its level here. Say records take 100 bytes, one side yields 10 records at cost
            // 280 and the other costs 28000. Reading 10 records costs 1000, so the dear side is
            // demoted to that and the node ends with count 10 and cost 1280.
            if (costed) {
                TExpToken* a = node->Left;
                TExpToken* b = node->Right;
                // Reading the records the cheaper side yields may cost less
                // than answering the other side: that side is then tested on them.
                auto demote = [&](TExpToken* cheap, TExpToken* other, uint8_t& otherLevel) {
                    // Marking the top node is enough: `EvaluateFilterTree` looks at its level
                    // before going deeper, so the levels below it no longer matter.
                    other->OptimizationLevel = olUnoptimized;
                    // Updates the caller's local copy too, so that `CombineAndLevels` sees the
                    // demotion and grades the AND as partial.
                    otherLevel = olUnoptimized;
                    other->EstimatedCount = cheap->EstimatedCount;
                    other->EstimatedCost = int64_t(cheap->EstimatedCount) * recordSize;
                };
                // Taken before any demotion, which rewrites one of the two costs and could make
                // them equal by chance.
                const bool equal = a->EstimatedCost == b->EstimatedCost;
                if (a->EstimatedCost < b->EstimatedCost && int64_t(a->EstimatedCount) * recordSize < b->EstimatedCost)
                    demote(a, b, right);
                else if (b->EstimatedCost < a->EstimatedCost &&
                         int64_t(b->EstimatedCount) * recordSize < a->EstimatedCost)
                    demote(b, a, left);
                node->EstimatedCount = std::min(a->EstimatedCount, b->EstimatedCount);
                node->EstimatedCost = equal ? a->EstimatedCost : a->EstimatedCost + b->EstimatedCost;
            }
            level = CombineAndLevels(left, right);
        }
    } else if (TextSearchCondition(*this, node, search)) {
        level = olOptimized;
        if (costed) {
            // Branches of the full-text index normally carry no key counts to
            // estimate from.
            const bool counted = !GetIndexDescriptor(TextIndexSlot).NoKeyCounts();
            const int32_t count = counted ? EstimateTextSearchCount(search.Column->ColumnNumber, search.Column->Name,
                                                                    search.Length, search.Text)
                                          : 0;
            // Selected here as well because the estimate may have been skipped or may have
            // returned early, and `IndexCost` reads the key size of the selected index.
            SelectTextIndexForFilter();
            node->EstimatedCount = count;
            node->EstimatedCost = IndexCost(*this, count);
        }
    } else if (ComparisonCondition(*this, node, condition) &&
               SelectIndexForField(condition.Column->ColumnNumber, condition.CaseInsensitive, false)) {
        const int32_t partial = node->TokenClass == tcCompareOperator ? node->PartialLength : 0;
        // Inequality on a prefix is graded partial, and its cost below includes reading the
        // counted records.
        level = node->Code == ocNotEqual && partial > 0 ? olPartiallyOptimized : olOptimized;
        if (costed) {
            const int32_t count = EstimateComparisonCount(node->Code, const_cast<TExpToken*>(condition.Column),
                                                          partial, node->Right);
            node->EstimatedCount = count;
            node->EstimatedCost = IndexCost(*this, count);
            if (level == olPartiallyOptimized) node->EstimatedCost += int64_t(count) * recordSize;
        }
    } else if (ListCondition(*this, node, condition) &&
               SelectIndexForField(condition.Column->ColumnNumber, condition.CaseInsensitive, false)) {
        level = olOptimized;
        if (costed) {
            auto* column = const_cast<TExpToken*>(condition.Column);
            int64_t count = 0;
            if (node->Code == ocBetween || node->Code == ocNotBetween) {
                // Two open ranges stand in for the closed one, and the smaller count is kept. For
                // values 1 to 100, BETWEEN 40 AND 50 compares 61 with 50 and takes 50, though 11
                // match: an upper bound, not an exact count.
                count = std::min(EstimateComparisonCount(ocGreaterEqual, column, 0, node->GetArgument(1)),
                                 EstimateComparisonCount(ocLessEqual, column, 0, node->GetArgument(2)));
            } else {
                const uint8_t code = node->Code == ocIn ? ocEqual : ocNotEqual;
                for (int32_t i = 1; i < node->ArgumentCount(); ++i)
                    count += EstimateComparisonCount(code, column, 0, node->GetArgument(i));
            }
            // Summed in 64 bits and cut to the 32-bit field, since a long list can add up to more
            // than the table holds.
            node->EstimatedCount = int32_t(std::min<int64_t>(count, INT32_MAX));
            node->EstimatedCost = IndexCost(*this, node->EstimatedCount);
        }
    }
    node->OptimizationLevel = level;
    return level;
}

// Expresses a comparison or BETWEEN as one key range of its column's index. False means it cannot
// be done; true with `range.Empty` set means it can and nothing matches. Pass a negative `known`
// to have the index looked up.
bool TDataCursor::ComparisonKeyRange(TExpToken* node, TKeyRange& range, int32_t known) {
    TIndexedCondition condition;
    // Inequality is left out because its matches lie on both sides of the value and do not form
    // one run. NOT BETWEEN and the IN forms are refused for the same reason by the line below.
    const bool comparison = ComparisonCondition(*this, node, condition) && node->Code != ocNotEqual;
    const bool between = !comparison && ListCondition(*this, node, condition) && node->Code == ocBetween;
    if (!(comparison || between)) return false;
    // A join edge re-bound for every driver row keeps its column, so its
    // index: selecting it again would rebuild the walk index's view each time.
    if (known >= 0) {
        if (GetFilterIndex().Slot != known) SelectFilterIndex(known);
    } else if (!SelectIndexForField(condition.Column->ColumnNumber, condition.CaseInsensitive, false)) {
        return false;
    }
    const TFieldDescriptor& field = *GetFilterIndex().FirstField;
    const bool text = field.Type() == dtString;
    const int32_t width = FieldKeySize(*this);
    // The range may be reused from an earlier call, so old bounds and an old `Empty` mark must go
    // first.
    range.Clear();
    if (between) {
        // As `TFilter::EvaluateBetweenRange` marks it.
        TKeyBuffer lowKey;
        TKeyBuffer highKey;
        const bool lowNull = EncodeConstant(*this, node->GetArgument(1), lowKey);
        const bool highNull = EncodeConstant(*this, node->GetArgument(2), highKey);
        // For other types than text, one NULL bound and one real bound enclose nothing. For text
        // such a pair still goes on to `BuildRangeKeys`, which takes the high key before the low
        // one.
        if (!text && lowNull != highNull)
            range.Empty = true;
        else
            BuildRangeKeys(ocBetween, field.Type(), false, false, highKey.data(), lowKey.data(), 0, width, range);
        return true;
    }
    // As `TFilter::EvaluateComparisonRange` marks it.
    TKeyBuffer key;
    const bool isNull = EncodeConstant(*this, node->Right, key);
    const uint8_t code = node->Code;
    if (isNull && ((!text && (code == ocGreater || code == ocLess)) || (text && code == ocLess))) {
        range.Empty = true;
        return true;
    }
    const int32_t partial = node->TokenClass == tcCompareOperator ? node->PartialLength : 0;
    // `isNull` is passed along because equality with NULL is still a valid range here: the run of
    // NULL keys.
    BuildRangeKeys(code, field.Type(), false, isNull, nullptr, key.data(), partial, width, range);
    return true;
}

// --- Ranges over leading fields ---------------------------------------------------------

namespace {

// An operand of a compound range: a comparison (or BETWEEN) of a column with
// constants that fit its key.
struct TCompoundOperand {
    TExpToken* Node;
    int32_t FieldNumber;
    // Must agree with the index's own case setting when the field is text.
    bool CaseInsensitive;
    // Tells where the constants are: arguments 1 and 2 when set, `Right` otherwise.
    bool Between;
};

// Matches the operands that can narrow one field of a longer key, and fills `out` only on success.
bool CompoundOperand(const TDataCursor& cursor, TExpToken* node, TCompoundOperand& out) {
    TIndexedCondition condition;
    bool between = false;
    if (ComparisonCondition(cursor, node, condition)) {
        // Inequality gives two runs, and a prefix comparison does not pin down the full field
        // value, so neither can be followed by further key fields.
        if (node->Code == ocNotEqual || (node->TokenClass == tcCompareOperator && node->PartialLength > 0))
            return false;
    } else if (ListCondition(cursor, node, condition) && node->Code == ocBetween) {
        between = true;
    } else {
        return false;
    }
    out = {node, condition.Column->ColumnNumber, condition.CaseInsensitive, between};
    return true;
}

// The sub-range of one key field (its NULL byte and value bytes) where
// `operand` holds; false when a NULL constant or a text ordering leaves it to
// the first-field ranges. `descending`: the field's keys run downwards.
bool FieldRange(TDataCursor& cursor, const TFieldDescriptor& field, bool descending,
                const TCompoundOperand& operand, TKeyRange& range) {
    range.Clear();
    const bool text = field.Type() == dtString;
    // Counts the NULL byte, so that a copied bound covers the complete key field.
    const int32_t length = 1 + GetFieldCompareSize(field);
    const TExpToken& node = *operand.Node;
    auto setLow = [&](const uint8_t* key, bool inclusive) {
        std::copy_n(key, length, range.Low.data());
        range.LowLength = length;
        range.LowInclusive = inclusive;
    };
    auto setHigh = [&](const uint8_t* key, bool inclusive) {
        std::copy_n(key, length, range.High.data());
        range.HighLength = length;
        range.HighInclusive = inclusive;
    };
    TKeyBuffer key;
    if (operand.Between) {
        TKeyBuffer other;
        // Besides text, a NULL at either end is refused here, even where the single-field range
        // code could handle it.
        if (text || EncodeConstantAs(cursor, field, node.GetArgument(1), key.data()) ||
            EncodeConstantAs(cursor, field, node.GetArgument(2), other.data()))
            return false;
        // On a descending field the larger value comes first in key order, so for BETWEEN 10 AND
        // 20 the low bound is the key of 20.
        setLow(descending ? other.data() : key.data(), true);
        setHigh(descending ? key.data() : other.data(), true);
        return true;
    }
    if (EncodeConstantAs(cursor, field, node.Right, key.data())) return false;
    uint8_t code = node.Code;
    // For text, equality alone is taken; orderings are refused.
    if (text && code != ocEqual) return false;
    // Turns the comparison around to match key order. With keys running 9, 8, 7 and so on, the
    // values greater than 5 come before 5, so the key of 5 has to be the upper bound.
    if (descending) {
        switch (code) {
            case ocGreater: code = ocLess; break;
            case ocLess: code = ocGreater; break;
            case ocGreaterEqual: code = ocLessEqual; break;
            case ocLessEqual: code = ocGreaterEqual; break;
            default: break;
        }
    }
    switch (code) {
        case ocEqual:
            setLow(key.data(), true);
            setHigh(key.data(), true);
            return true;
        // An ordering comparison sets one bound and leaves the other at length 0, which the code
        // after the switch looks for.
        case ocGreater: setLow(key.data(), false); break;
        case ocGreaterEqual: setLow(key.data(), true); break;
        case ocLess: setHigh(key.data(), false); break;
        case ocLessEqual: setHigh(key.data(), true); break;
        default: return false;
    }
    // NULL is no value of an ordering comparison: the open end stops at the
    // field's NULL byte.
    if (range.LowLength == 0) {
        // One byte is the whole bound: it matches the fields that hold a value, whose NULL byte is
        // 1, while NULL fields have 0 there.
        range.Low[0] = 1;
        range.LowLength = 1;
    }
    if (range.HighLength == 0) {
        range.High[0] = 1;
        range.HighLength = 1;
    }
    return true;
}

// How far the operands take part in the fields of `index`: the position of
// the last field they read (every field before it read by one equality
// alone); -1 when some operand finds no place.
int32_t CompoundDepth(TDataCursor& cursor, const TIndexDescriptor& index,
                      const std::vector<TCompoundOperand>& operands) {
    const int32_t fields = std::min<int32_t>(index.FieldCount(), MaxIndexKeyFields);
    // Holds for each operand the index field it reads, so that the second pass can count operands
    // per field.
    std::vector<int32_t> position(operands.size(), -1);
    int32_t last = -1;
    for (size_t i = 0; i < operands.size(); ++i) {
        for (int32_t f = 0; f < fields; ++f)
            if (index.FieldNumber(f) == operands[i].FieldNumber) {
                position[i] = f;
                break;
            }
        // An operand on a field the index lacks would be lost from the answer, so the index is
        // refused.
        if (position[i] < 0) return -1;
        const TFieldDescriptor* field = cursor.ExpressionField(operands[i].FieldNumber);
        if (field == nullptr) return -1;
        // A text compares through the index only in the index's own case.
        if (field->Type() == dtString && index.CaseInsensitive() != operands[i].CaseInsensitive) return -1;
        last = std::max(last, position[i]);
    }
    // Keys form one run only if the fields before the last are fixed. On fields A, B, C the chain
    // A = 1 AND B = 2 AND C > 3 gives 2, while A = 1 AND C > 3 fails because B is open. The last
    // field itself may have several operands.
    for (int32_t f = 0; f < last; ++f) {
        int32_t count = 0;
        for (size_t i = 0; i < operands.size(); ++i) {
            if (position[i] != f) continue;
            ++count;
            if (operands[i].Between || operands[i].Node->Code != ocEqual) return -1;
        }
        if (count != 1) return -1;
    }
    return last;
}

}  // namespace

TCompoundRange CompoundKeyRange(TDataCursor& cursor, std::span<TExpToken* const> operands, TKeyRange& range,
                                int32_t& slot, int32_t known) {
    // With a known slot, this test comes before the operands are examined, so it does not depend
    // on whether their current constants fit a key.
    if (known >= 0) {
        // The known index answered through its first field when every operand
        // reads that field, whatever values the operands now hold.
        const int16_t firstField = cursor.GetIndexDescriptor(known).FieldNumber(0);
        const bool firstOnly = std::all_of(operands.begin(), operands.end(), [&](const TExpToken* node) {
            const TExpToken* tested = IsListNode(node) ? node->GetArgument(0) : IsComparisonNode(node) ? node->Left
                                                                                                       : nullptr;
            // Case is ignored here because only the column's identity is in question, not whether
            // the index can answer.
            const TExpToken* column = IndexableColumn(tested, true);
            return column != nullptr && column->ColumnNumber == firstField;
        });
        // `range` and `slot` are not touched; the caller has to build the range from the first
        // field by itself.
        if (firstOnly) return TCompoundRange::FirstField;
    }
    std::vector<TCompoundOperand> parts(operands.size());
    // The range must answer for the complete chain, so one unsuitable operand refuses it.
    for (size_t i = 0; i < operands.size(); ++i)
        if (!CompoundOperand(cursor, operands[i], parts[i])) return TCompoundRange::Refused;
    int32_t best = -1;
    int32_t bestDepth = 0;
    int32_t bestSize = 0;
    // Runs once when the index is known; otherwise it tries the slots before the full-text index,
    // whose keys are words.
    for (int32_t candidate = known >= 0 ? known : 0; candidate < (known >= 0 ? known + 1 : TextIndexSlot);
         ++candidate) {
        const TIndexDescriptor& index = cursor.GetIndexDescriptor(candidate);
        if (index.FieldCount() == 0 || index.KeySize() == 0 || index.RemoveIndex()) continue;
        const int32_t depth = CompoundDepth(cursor, index, parts);
        // Depth 0 means just the first field is used, which is no compound range.
        if (depth < 1) continue;
        // Prefers the index whose deeper fields are used, and among equals the one with shorter
        // keys. Full ties keep the earlier slot.
        if (best < 0 || depth > bestDepth || (depth == bestDepth && index.KeySize() < bestSize)) {
            best = candidate;
            bestDepth = depth;
            bestSize = index.KeySize();
        }
    }
    if (best < 0) return TCompoundRange::Refused;
    // Must precede the encoding below, which takes its text case and field positions from the
    // selected index. The selection stays in place even if the range is refused later.
    if (cursor.GetFilterIndex().Slot != best) cursor.SelectFilterIndex(best);
    const TFilterIndexView& view = cursor.GetFilterIndex();
    const TIndexDescriptor& index = cursor.GetIndexDescriptor(best);
    if (int32_t(view.Fields.size()) <= bestDepth) return TCompoundRange::Refused;
    // The equal values, each at its field's place in the key.
    TKeyBuffer prefix;
    // Places the equality values of the leading fields. The search for `f` ends because
    // `CompoundDepth` found this field in the chosen index.
    for (const TCompoundOperand& part : parts) {
        int32_t f = 0;
        while (index.FieldNumber(f) != part.FieldNumber) ++f;
        // Operands on the last field may be orderings, so they are left to the loop that builds
        // ranges.
        if (f == bestDepth) continue;
        if (EncodeConstantAs(cursor, *cursor.ExpressionField(part.FieldNumber), part.Node->Right,
                             prefix.data() + view.Fields[size_t(f)].Start))
            return TCompoundRange::Refused;
    }
    const int32_t start = view.Fields[size_t(bestDepth)].Start;
    const TFieldDescriptor& last = *cursor.ExpressionField(index.FieldNumber(bestDepth));
    // The assembled bound is the prefix plus a full last field, and it has to fit the fixed key
    // buffer before anything is copied.
    if (start + 1 + GetFieldCompareSize(last) > int32_t(prefix.size())) return TCompoundRange::Refused;
    // From here on a refusal leaves `range` cleared or partly built, so it may be used only when
    // the result is `Built`.
    range.Clear();
    bool first = true;
    for (const TCompoundOperand& part : parts) {
        if (part.FieldNumber != index.FieldNumber(bestDepth)) continue;
        TKeyRange field;
        if (!FieldRange(cursor, last, view.Fields[size_t(bestDepth)].Descending, part, field))
            return TCompoundRange::Refused;
        // Each bound is the shared equality prefix followed by the bound of the last field. For A
        // = 1 AND B >= 2 AND B < 5, the first operand gives keys from (1, 2) and the second keys
        // up to (1, 5).
        TKeyRange whole;
        std::copy_n(prefix.data(), start, whole.Low.data());
        std::copy_n(field.Low.data(), field.LowLength, whole.Low.data() + start);
        whole.LowLength = start + field.LowLength;
        whole.LowInclusive = field.LowInclusive;
        std::copy_n(prefix.data(), start, whole.High.data());
        std::copy_n(field.High.data(), field.HighLength, whole.High.data() + start);
        whole.HighLength = start + field.HighLength;
        whole.HighInclusive = field.HighInclusive;
        if (first) {
            range = whole;
            first = false;
        } else {
            // Further operands on the last field cut the range down, so the example ends as (1, 2)
            // up to but not including (1, 5).
            NarrowKeyRange(view.Comparator, range, whole);
        }
    }
    // Set on success alone, so a refused call leaves the caller's slot as it was.
    slot = best;
    return TCompoundRange::Built;
}

// --- Reordering AND chains ------------------------------------------------------------------

namespace {

bool IsAnd(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code == ocAnd;
}

// `b` is strictly the better condition to evaluate first.
bool Better(TExpToken* a, TExpToken* b, bool costed) { return BetterCondition(a, b, costed) == b && a != b; }

}  // namespace

// Picks which of two conditions should be evaluated first. The arguments are not symmetric: ties
// keep `a`, and by cost `b` has to earn its place. This is why `Better` also checks that the
// winner is the second argument.
TExpToken* BetterCondition(TExpToken* a, TExpToken* b, bool costed) {
    if (costed && a->EstimatedCost != b->EstimatedCost) {
        const bool bOptimised = b->OptimizationLevel != olUnoptimized;
        const bool neither = a->OptimizationLevel == olUnoptimized && !bOptimised;
        // A cheaper `b` wins only if it can use an index or `a` cannot either. An unoptimized `b`
        // at cost 100 does not displace an optimized `a` at cost 5000.
        return b->EstimatedCost < a->EstimatedCost && (bOptimised || neither) ? b : a;
    }
    // Reached when costs are equal or not asked for, and then the level alone decides: optimized
    // before partial before unoptimized.
    if ((a->OptimizationLevel == olUnoptimized && b->OptimizationLevel != olUnoptimized) ||
        (a->OptimizationLevel == olPartiallyOptimized && b->OptimizationLevel == olOptimized))
        return b;
    return a;
}

// Walks down through nested ANDs and returns the best operand that is not itself an AND. On the
// way it sets `Parent` and `AndDepth`, which the reordering needs. Both operands of an AND must be
// present.
TExpToken* FindBestAndOperand(TExpToken* node, bool costed) {
    if (!IsAnd(node)) return node;
    node->Left->Parent = node;
    node->Right->Parent = node;
    node->Left->AndDepth = node->AndDepth + 1;
    node->Right->AndDepth = node->AndDepth + 1;
    TExpToken* left = FindBestAndOperand(node->Left, costed);
    TExpToken* right = FindBestAndOperand(node->Right, costed);
    return BetterCondition(left, right, costed);
}

// Brings the best condition of the chain to the left and as high as the tree's shape allows, then
// repeats this for both subtrees. It returns whether anything moved. The conditions stay the same,
// only their places change, which AND permits.
bool ReorderAndConditions(TDataCursor& cursor, TExpToken* tree, bool costed) {
    if (tree == nullptr) return false;
    // Depth is counted anew from each subtree the recursion enters, so values left from an outer
    // pass are overwritten before they are compared.
    tree->AndDepth = 1;
    if (!IsAnd(tree) || tree->Left == nullptr || tree->Right == nullptr) return false;
    bool moved = false;
    tree->Left->Parent = tree;
    tree->Right->Parent = tree;
    tree->Left->AndDepth = 2;
    tree->Right->AndDepth = 2;
    TExpToken* left = FindBestAndOperand(tree->Left, costed);
    TExpToken* right = FindBestAndOperand(tree->Right, costed);
    // `Better` favours its second argument, so this branch means the best condition is already on
    // the left. It moves only if the right one sits higher: in (A AND B) AND C with B best, B and
    // C trade places and the sides swap, giving B AND (A AND C).
    if (Better(right, left, costed)) {
        if (right->AndDepth < left->AndDepth) {
            ExchangeTokens(left, right);
            SwapOperands(tree);
            moved = true;
        }
    } else if (Better(left, right, costed)) {
        // The best condition is on the right. In A AND (B AND C) with C best, trading A and C is
        // enough. In (A AND B) AND C with C best, C is already the higher one, so swapping the
        // sides brings it to the front.
        if (left->AndDepth < right->AndDepth) {
            ExchangeTokens(left, right);
        } else {
            SwapOperands(tree);
        }
        moved = true;
    }
    // The call stands before `|| moved` so that it runs even when something has already moved.
    moved = ReorderAndConditions(cursor, tree->Left, costed) || moved;
    moved = ReorderAndConditions(cursor, tree->Right, costed) || moved;
    return moved;
}

// --- Evaluation -----------------------------------------------------------------------------

void TFilter::EvaluateFilterTree(TRecordsBitmap& bitmap, TExpToken* node, uint8_t mode) {
    // `bitmap` carries candidates in and matches out; with an unsized bitmap or no node it stays
    // as it is. In AND mode the incoming bits are the records still in question. An index answer
    // is not confined to them, so the AND branch intersects each result with its candidates.
    if (bitmap.GetSize() == 0 || node == nullptr) return;
    TDataCursor& cursor = Cursor;
    const bool andMode = mode == ocAnd;
    auto recordByRecord = [&] { cursor.EvaluateRecordByRecord(bitmap, node, nullptr, andMode); };
    const int32_t size = bitmap.GetSize();

    // Comes before the level check, so a constant condition is evaluated once whatever its grade.
    if (!ExpressionHasColumn(node)) {
        EvaluateExpression(node, nullptr, &cursor, TDataCursor::ReadFilterColumn, cursor.GetLocaleId());
        int16_t verdict = 0;
        std::memcpy(&verdict, node->Value, sizeof verdict);
        // A false constant clears the bitmap. A true one in AND mode leaves the candidates
        // untouched, and otherwise selects the records that are not deleted.
        if (verdict == 0) {
            bitmap.ClearAll();
        } else if (!andMode) {
            bitmap.SetAll();
            cursor.DropDeletedRecords(bitmap);
        }
        return;
    }
    const uint8_t level = node->OptimizationLevel;
    if (level == olUnoptimized) return recordByRecord();

    TIndexedCondition condition;
    if (node->TokenClass == tcUnaryOperator) {
        TRecordsBitmap work;
        work.Assign(bitmap);
        // The unary operator's own code is passed as mode, so the operand is not evaluated in AND
        // mode even beneath an AND. For NOT this matters because the result is inverted over the
        // whole table.
        EvaluateFilterTree(work, node->Left, node->Code);
        bitmap.Assign(work);
        if (node->Code == ocNot) {
            bitmap.Invert();
            // Inverting also turns on the bits of deleted records, which the operand had not
            // matched.
            cursor.DropDeletedRecords(bitmap);
        }
        return;
    }
    if (node->TokenClass == tcBinaryOperator && node->Code == ocAnd) {
        // Without candidates every record is one.
        if (!andMode) bitmap.SetAll();
        // Equalities on the leading fields of an index and a range on the
        // next one: the run of that index's keys answers the whole chain.
        TKeyRange compound;
        int32_t slot = -1;
        // Tried before the operands are evaluated one by one; a failure costs nothing but the
        // attempt, and the general path below takes over.
        if (CompoundConditionKeyRange(cursor, node, compound, slot)) {
            TRecordsBitmap work;
            work.SetSize(size);
            cursor.MarkKeyRange(compound, work);
            // Intersecting and not assigning keeps the candidates an enclosing AND has already
            // narrowed.
            bitmap.AndBitmap(work);
            return;
        }
        TRecordsBitmap left;
        left.Assign(bitmap);
        EvaluateFilterTree(left, node->Left, ocAnd);
        left.AndBitmap(bitmap);
        TRecordsBitmap right;
        // The right side starts from the survivors of the left, so a right side that has to be
        // tested by reading records gets fewer of them. This is what putting the better condition
        // first gains.
        right.Assign(left);
        EvaluateFilterTree(right, node->Right, ocAnd);
        right.AndBitmap(left);
        bitmap.Assign(right);
        return;
    }
    if (node->TokenClass == tcBinaryOperator && node->Code == ocOr) {
        // A partial OR would have to read records for its sides anyway, so the whole node is
        // tested in one pass.
        if (level != olOptimized) return recordByRecord();
        TRecordsBitmap left;
        left.Assign(bitmap);
        EvaluateFilterTree(left, node->Left, ocOr);
        // The right side gets its own full bitmap and not the left result, because records that
        // failed on the left may still match on the right.
        TRecordsBitmap right;
        right.SetSize(size);
        right.SetAll();
        EvaluateFilterTree(right, node->Right, ocOr);
        left.OrBitmap(right);
        bitmap.Assign(left);
        return;
    }
    TTextSearchCondition search;
    if (TextSearchCondition(cursor, node, search)) {
        EvaluateTextSearch(bitmap, search.Column->ColumnNumber, search.Length, search.Text, search.Column->Name);
        return;
    }
    // A bound parameter may since have taken a value the index cannot answer for.
    if (ComparisonCondition(cursor, node, condition)) {
        // Selection is repeated at evaluation because other conditions evaluated in between may
        // have selected another index.
        if (!cursor.SelectIndexForField(condition.Column->ColumnNumber, condition.CaseInsensitive, false))
            return recordByRecord();
        const int32_t partial = node->TokenClass == tcCompareOperator ? node->PartialLength : 0;
        EvaluateComparisonRange(bitmap, node->Code, partial, node->Right, condition.Column);
        return;
    }
    if (ListCondition(cursor, node, condition)) {
        if (!cursor.SelectIndexForField(condition.Column->ColumnNumber, condition.CaseInsensitive, false))
            return recordByRecord();
        if (node->Code == ocBetween || node->Code == ocNotBetween) {
            EvaluateBetweenRange(bitmap, node->Code, node->GetArgument(2), node->GetArgument(1), condition.Column);
            return;
        }
        const bool in = node->Code == ocIn;
        TRecordsBitmap work;
        work.SetSize(size);
        // IN unites the matches of its values, while NOT IN intersects the inequalities. For NOT
        // IN (1, 2), uniting "not 1" with "not 2" would let both values back in. The first entry
        // replaces the bitmap, so incoming candidates do not mix with the answer.
        for (int32_t i = 1; i < node->ArgumentCount(); ++i) {
            EvaluateComparisonRange(work, in ? ocEqual : ocNotEqual, 0, node->GetArgument(i), condition.Column);
            if (i == 1) {
                bitmap.Assign(work);
            } else if (in) {
                bitmap.OrBitmap(work);
            } else {
                bitmap.AndBitmap(work);
            }
        }
        return;
    }
    // Reached when a graded node no longer fits an index form, so the level alone never decides
    // the answer.
    recordByRecord();
}

void TFilter::EvaluateComparisonRange(TRecordsBitmap& bitmap, uint8_t code, int32_t partialLength,
                                      const TExpToken* constant, const TExpToken* column) {
    (void)column;
    TDataCursor& cursor = Cursor;
    // The caller has to select the column's index first; the range is built for that index's first
    // field.
    const TFieldDescriptor& field = *cursor.GetFilterIndex().FirstField;
    const bool text = field.Type() == dtString;
    TKeyBuffer key;
    const bool isNull = EncodeConstant(cursor, constant, key);
    // An ordering comparison that NULL cannot satisfy ends here, with the bitmap cleared so that
    // no incoming bits remain.
    if (isNull && ((!text && (code == ocGreater || code == ocLess)) || (text && code == ocLess))) {
        bitmap.ClearAll();
        return;
    }
    const int32_t width = FieldKeySize(cursor);
    TKeyRange range;
    if (code != ocNotEqual || isNull) {
        cursor.BuildRangeKeys(code, field.Type(), false, isNull, nullptr, key.data(), partialLength, width, range);
        cursor.MarkKeyRange(range, bitmap);
        return;
    }
    // Values without the prefix are found by marking those with it and inverting. The inversion
    // also sets bits of deleted records, so they are dropped afterwards.
    if (partialLength > 0) {
        cursor.BuildRangeKeys(ocEqual, field.Type(), false, false, nullptr, key.data(), partialLength, width, range);
        cursor.MarkKeyRange(range, bitmap);
        bitmap.Invert();
        cursor.DropDeletedRecords(bitmap);
        return;
    }
    // Both sides of the value, NULL values included.
    cursor.BuildRangeKeys(ocLess, field.Type(), true, false, nullptr, key.data(), 0, width, range);
    cursor.MarkKeyRange(range, bitmap);
    // The keys above the value are marked in a separate bitmap of the same size and then united
    // with those below: for <> 5, the keys under 5 and the keys over 5.
    TRecordsBitmap above;
    above.SetSize(bitmap.GetSize());
    cursor.BuildRangeKeys(ocGreater, field.Type(), true, false, nullptr, key.data(), 0, width, range);
    cursor.MarkKeyRange(range, above);
    bitmap.OrBitmap(above);
}

void TFilter::EvaluateBetweenRange(TRecordsBitmap& bitmap, uint8_t code, const TExpToken* high,
                                   const TExpToken* low, const TExpToken* column) {
    (void)column;
    TDataCursor& cursor = Cursor;
    const TFieldDescriptor& field = *cursor.GetFilterIndex().FirstField;
    const bool text = field.Type() == dtString;
    TKeyBuffer lowKey;
    TKeyBuffer highKey;
    const bool lowNull = EncodeConstant(cursor, low, lowKey);
    const bool highNull = EncodeConstant(cursor, high, highKey);
    const int32_t width = FieldKeySize(cursor);
    TKeyRange range;
    // Applies to types other than text; a text range with one NULL bound is still built from its
    // keys.
    if (!text && lowNull != highNull) {
        // No value lies between a value and NULL.
        bitmap.ClearAll();
    } else {
        cursor.BuildRangeKeys(ocBetween, field.Type(), false, false, highKey.data(), lowKey.data(), 0, width, range);
        cursor.MarkKeyRange(range, bitmap);
    }
    // Works on whatever was marked above, including the cleared case: for a number, NOT BETWEEN 5
    // AND NULL inverts an empty bitmap and holds for each record that is not deleted.
    if (code == ocNotBetween) {
        // NOT BETWEEN holds exactly where BETWEEN does not, NULL values included.
        bitmap.Invert();
        cursor.DropDeletedRecords(bitmap);
    }
}

void TFilter::EvaluateTextSearch(TRecordsBitmap& bitmap, int32_t fieldNumber, int32_t length, const char* text,
                                 const std::string& columnName) {
    TDataCursor& cursor = Cursor;
    // The ranges are built first, because an empty list needs no index at all.
    const std::vector<TKeyRange> ranges = TextSearchRanges(cursor, fieldNumber, columnName, length, text);
    if (ranges.empty()) {
        // Nothing to search for holds for every record, as when tested one by one.
        bitmap.SetAll();
        cursor.DropDeletedRecords(bitmap);
        return;
    }
    cursor.SelectTextIndexForFilter();
    // The first word fills the bitmap and each further word is marked separately and intersected,
    // so a record stays only if it contains all of them. Incoming candidates are not consulted; an
    // enclosing AND applies them afterwards.
    cursor.MarkKeyRange(ranges.front(), bitmap);
    TRecordsBitmap work;
    for (size_t i = 1; i < ranges.size(); ++i) {
        work.SetSize(bitmap.GetSize());
        cursor.MarkKeyRange(ranges[i], work);
        bitmap.AndBitmap(work);
    }
}

}  // namespace varnok4
