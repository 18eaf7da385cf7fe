// Answering filter conditions through indexes.
//
// A filter condition on the first field of an index is answered by marking the
// records of a key range in a bitmap instead of reading every record. The
// optimiser grades each node of a prepared filter tree (`OptimizationLevel`: 0
// record by record, 1 an index narrows the set, 2 the indexes answer alone),
// estimates in costed mode how many records a node yields and how many bytes
// answering it reads, and moves the best condition of an AND chain to the front,
// because an AND evaluates its right side only on what its left side left.
//
// The walks run on a private view of an index (`TFilterIndexView`): its pages,
// its key comparison and its first field. The cursor's own current index and
// position are never touched, so optimising or evaluating a filter never moves
// the cursor.
//
// A key range is bounded on each side by a key, the number of leading bytes
// compared and whether keys equal over those bytes belong to it. Every
// condition compares only the first key field, and keys are ordered by that
// field first, so a range is one run of keys in index order whatever the
// collation. Keys ordered by plain bytes get inclusive bounds stepped to the
// neighbouring key (`MakeKeyAbove`); text ordered by a linguistic collation gets
// the constant itself as an exclusive bound, because stepping one character
// can jump over keys that sort between (under a case-sensitive collation "ev "
// sorts above "EV" yet below "EV" followed by the lowest character).
//
// A node the indexes answer must compare a column of a type whose key order is
// the order the comparison uses, with a constant of exactly the column's type:
// the preparation of a filter folds constants so that this holds exactly where
// converting the constant keeps every answer (expr_fold.h); anything else is
// answered record by record.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/btree/btree_position.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/btree/key_compare.h"
#include "gen4/support/expr_tree.h"

namespace varnok4 {

class TDataCursor;
class TIndexFile;
class TPage;

// A run of keys of the walk index. A key belongs to it when its first
// `LowLength` bytes compare at or above `Low` (strictly above when not
// `LowInclusive`) and its first `HighLength` bytes at or below `High`. A
// length of 0 leaves that side open.
// Only the first LowLength and HighLength bytes of the bounds count: a range
// is rebuilt for every re-bound join or sub-select filter, so the buffers are
// left uninitialised rather than cleared whole each time.
struct TKeyRange {
    TKeyBuffer Low;
    int32_t LowLength = 0;
    bool LowInclusive = true;
    TKeyBuffer High;
    int32_t HighLength = 0;
    bool HighInclusive = true;
    bool Empty = false;  // no key can lie in it

    // Both bounds open, nothing excluded.
    void Clear() {
        LowLength = HighLength = 0;
        LowInclusive = HighInclusive = true;
        Empty = false;
    }
};

// One index as the filter walks see it.
class TFilterIndexView {
public:
    TFilterIndexView(TIndexFile& file, TDataCursor* cursor);
    TFilterIndexView(const TFilterIndexView&) = delete;
    TFilterIndexView& operator=(const TFilterIndexView&) = delete;

    // Takes slot `slot`'s definition and key comparison.
    void Select(int32_t slot, const TIndexDescriptor& index, uint32_t localeId, const TFieldLookup& findField);

    int32_t Slot = -1;
    int32_t KeySize = 0;
    bool Compressed = false;
    bool CaseInsensitive = false;
    bool FirstDescending = false;
    const TFieldDescriptor* FirstField = nullptr;
    // Per key field: the byte where its NULL byte stands, its type, width and direction.
    struct TField {
        int32_t Start = 0;
        int32_t Width = 0;  // value bytes after the NULL byte
        uint8_t Type = 0;
        bool Descending = false;
    };
    std::vector<TField> Fields;
    TKeyComparator Comparator;
    TIndexPages Pages;
};

// 2 when both are 2; 1 when at least one is 1 or 2; else 0.
uint8_t CombineAndLevels(uint8_t a, uint8_t b);

// Grades `tree` and moves the best condition of each AND chain to its left;
// true when something moved.
bool ReorderAndConditions(TDataCursor& cursor, TExpToken* tree, bool costed);
// The best condition below `node` through nested ANDs, setting depths and parents.
TExpToken* FindBestAndOperand(TExpToken* node, bool costed);
// The better of two conditions to evaluate first.
TExpToken* BetterCondition(TExpToken* a, TExpToken* b, bool costed);

// Narrows `range` to where `part` overlaps it, both of the walk index.
void NarrowKeyRange(const TKeyComparator& comparator, TKeyRange& range, const TKeyRange& part);

// How an AND chain of comparisons stands to the leading fields of an index
// (`CompoundKeyRange`).
enum class TCompoundRange : uint8_t {
    Built,       // equalities on leading fields and a range on the next: `range` holds it
    FirstField,  // every operand reads the index's first field: one field's range answers
    Refused,     // no index (or not the known one) answers the chain as one run of keys
};

// Equalities with constants on the first fields of an index, then
// comparisons (or BETWEEN) on the next field, hold on one run of the
// index's keys: the equal values' bytes, followed by the next field's range.
// Every operand must take part. With `known` >= 0 only that index is tried;
// otherwise the index whose fields take part the furthest, the shorter key
// on a tie. Selects the index as the walk index when it builds the range.
TCompoundRange CompoundKeyRange(TDataCursor& cursor, std::span<TExpToken* const> operands, TKeyRange& range,
                                int32_t& slot, int32_t known);

// An AND chain (`tree`) as a compound range of one index, as `CompoundKeyRange`
// builds it; false when it is none (a range of first fields alone included).
bool CompoundConditionKeyRange(TDataCursor& cursor, TExpToken* tree, TKeyRange& range, int32_t& slot);

// The column an index can answer for, when `node` is one: a column, or with
// `caseInsensitive` UPPER or LOWER of one column (nullptr otherwise).
const TExpToken* IndexableColumn(const TExpToken* node, bool caseInsensitive);

}  // namespace varnok4
