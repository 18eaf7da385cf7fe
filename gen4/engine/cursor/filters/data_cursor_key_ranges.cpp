// Whole conditions answered by one key range: an AND chain of comparisons that
// one index answers, each by a run of its keys (`ComparisonKeyRange`), holds
// exactly on the keys where the runs overlap, which is one run again. Its keys
// can be counted from the subtree counts or listed without a bitmap over the
// table.
//
// Two bounds of one side are compared over the bytes both compare. Where those
// are equal, a shorter bound that is exclusive admits no key the longer one
// shares its bytes with, so it is the finer one; otherwise the longer bound is:
// it admits only keys whose shorter prefix already passes the shorter bound.
// Bounds of different lengths meet only where prefixes order as their wholes
// do (a NULL byte alone, or a prefix of a text in byte order).
#include <algorithm>
#include <span>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter_optimizer.h"

namespace varnok4 {

namespace {

bool IsAnd(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code == ocAnd;
}

void CollectAndOperands(TExpToken* node, std::vector<TExpToken*>& operands) {
    if (IsAnd(node) && node->Left != nullptr && node->Right != nullptr) {
        CollectAndOperands(node->Left, operands);
        CollectAndOperands(node->Right, operands);
        return;
    }
    operands.push_back(node);
}

// One side of a range: the bytes compared, how many, whether equal keys belong.
struct TBound {
    uint8_t* Key;
    int32_t& Length;
    bool& Inclusive;
};
struct TOtherBound {
    const uint8_t* Key;
    int32_t Length;
    bool Inclusive;
};

// Narrows `bound` to `other` where `other` admits fewer keys; `direction` is 1
// for low bounds (the higher one is finer) and -1 for high bounds.
void Narrow(const TKeyComparator& comparator, TBound bound, TOtherBound other, int direction) {
    if (other.Length == 0) return;
    bool takeOther = bound.Length == 0;
    if (!takeOther) {
        const int32_t common = std::min(bound.Length, other.Length);
        const int order = comparator.CompareKeys(other.Key, bound.Key, common) * direction;
        if (order != 0)
            takeOther = order > 0;
        else if (bound.Length == other.Length)
            takeOther = bound.Inclusive && !other.Inclusive;
        else if (bound.Length < other.Length)
            takeOther = bound.Inclusive;
        else
            takeOther = !other.Inclusive;
    }
    if (!takeOther) return;
    std::copy_n(other.Key, other.Length, bound.Key);
    bound.Length = other.Length;
    bound.Inclusive = other.Inclusive;
}

// Each operand a range of the first field of one and the same index.
bool FirstFieldKeyRange(TDataCursor& cursor, std::span<TExpToken* const> operands, TKeyRange& range,
                        int32_t& slot, int32_t known) {
    TKeyRange part;
    for (size_t i = 0; i < operands.size(); ++i) {
        TKeyRange& target = i == 0 ? range : part;
        if (!cursor.ComparisonKeyRange(operands[i], target, known)) return false;
        const int32_t selected = cursor.GetFilterIndex().Slot;
        if (i == 0) {
            slot = selected;
            continue;
        }
        if (selected != slot) return false;
        if (part.Empty) range.Empty = true;
        if (range.Empty) continue;
        NarrowKeyRange(cursor.GetFilterIndex().Comparator, range, part);
    }
    return true;
}

}  // namespace

void NarrowKeyRange(const TKeyComparator& comparator, TKeyRange& range, const TKeyRange& part) {
    Narrow(comparator, {range.Low.data(), range.LowLength, range.LowInclusive},
           {part.Low.data(), part.LowLength, part.LowInclusive}, 1);
    Narrow(comparator, {range.High.data(), range.HighLength, range.HighInclusive},
           {part.High.data(), part.HighLength, part.HighInclusive}, -1);
}

bool CompoundConditionKeyRange(TDataCursor& cursor, TExpToken* tree, TKeyRange& range, int32_t& slot) {
    if (!IsAnd(tree)) return false;
    std::vector<TExpToken*> operands;
    CollectAndOperands(tree, operands);
    return CompoundKeyRange(cursor, operands, range, slot, -1) == TCompoundRange::Built;
}

bool TDataCursor::ConditionKeyRange(TExpToken* tree, TKeyRange& range, int32_t& slot, bool slotKnown) {
    const int32_t known = slotKnown ? slot : -1;
    // One comparison (a join edge's key, made again for every driver row)
    // needs no list of operands.
    std::vector<TExpToken*> many;
    TExpToken* one[] = {tree};
    std::span<TExpToken* const> operands(one);
    if (IsAnd(tree)) {
        CollectAndOperands(tree, many);
        operands = many;
    }
    // A known index answers as it did when it was found: through its leading
    // fields, or through its first field alone.
    if (slotKnown) {
        const TCompoundRange compound = CompoundKeyRange(*this, operands, range, slot, known);
        if (compound == TCompoundRange::Built) return true;
        if (compound == TCompoundRange::Refused) return false;
    }
    if (FirstFieldKeyRange(*this, operands, range, slot, known)) return true;
    return !slotKnown && CompoundKeyRange(*this, operands, range, slot, -1) == TCompoundRange::Built;
}

}  // namespace varnok4
