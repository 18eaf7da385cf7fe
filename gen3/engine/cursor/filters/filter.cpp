// One filter: its life, its bitmap's upkeep and the evaluation of its tree into
// the bitmap, through indexes where they answer and record by record elsewhere.
#include "gen3/engine/cursor/filters/filter.h"

#include <cstring>
#include <vector>

#include "gen3/engine/cursor/filters/filter_optimizer.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/expr_evaluate.h"
#include "gen3/support/expr_parser.h"

namespace varnok3 {

namespace {

// A copy of a bitmap from the pool, given back at the end of the scope.
class TBitmapCopy {
public:
    // The copy starts with the source's bits, so a branch can be evaluated on it while the
    // original keeps its candidates.
    explicit TBitmapCopy(const TRecordsBitmap& source) : Bitmap(AcquireRecordsBitmap()) { Bitmap->Assign(source); }
    ~TBitmapCopy() { ReleaseRecordsBitmap(Bitmap); }
    // Copying is barred because two holders of one pooled bitmap would each release it.
    TBitmapCopy(const TBitmapCopy&) = delete;
    TBitmapCopy& operator=(const TBitmapCopy&) = delete;
    TRecordsBitmap& operator*() { return *Bitmap; }
    TRecordsBitmap* operator->() { return Bitmap; }

private:
    TRecordsBitmap* Bitmap;
};

// A tree that refers to no column gives the same answer whatever record is tested, which lets
// EvaluateFilterTree evaluate it once.
bool HasColumns(TExpToken* node) { return FirstColumnToken(node) != nullptr; }

// Comparisons of stored integer, date and time columns with constants of the
// column's own type, joined by AND, OR and NOT, decided straight from a record
// image: no pool node, no copy of the value. The verdicts are the evaluator's
// (a NULL equals only NULL, orders against nothing); any other tree is left to
// the evaluator (`Usable` false).
class TDirectCondition {
public:
    TDirectCondition(TDataCursor& cursor, const TExpToken* node) : Cursor(cursor) {
        // A failed compile can leave finished parts of a subtree behind. They are cleared because
        // Usable judges by whether the list is empty.
        Top = Compile(node);
        if (Top < 0) Parts.clear();
    }
    bool Usable() const { return !Parts.empty(); }
    bool Passes(const uint8_t* image) const { return Decide(Top, image); }

private:
    // One node of the compiled condition. Left and Right are indexes into Parts, and children are
    // stored before their parent. For `A > 5 AND NOT B = 2` the list is 0: A > 5, 1: B = 2, 2: NOT
    // with Left 1, 3: AND with Left 0 and Right 2, so Top is 3.
    struct TPart {
        uint8_t Code = 0;
        int32_t Left = -1;
        int32_t Right = -1;
        uint8_t Type = 0;
        int32_t Offset = 0;
        bool AutoInc = false;
        bool ConstantNull = false;
        int64_t Constant = 0;
    };

    static bool Integral(uint8_t type) {
        return type == ftInteger || type == ftSmallInt || type == ftWord || type == ftLargeInt || type == ftDate ||
               type == ftTime;
    }
    // Widens the stored value to 64 bits so that one signed comparison serves each type; a word of
    // 65535 stays positive. Bytes are copied out because a field's offset in the record need not
    // be aligned. Integer, date and time take the four-byte default.
    static int64_t Read(uint8_t type, const uint8_t* at) {
        switch (type) {
        case ftSmallInt: {
            int16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        case ftWord: {
            uint16_t v;
            std::memcpy(&v, at, 2);
            return v;
        }
        case ftLargeInt: {
            int64_t v;
            std::memcpy(&v, at, 8);
            return v;
        }
        default: {
            int32_t v;
            std::memcpy(&v, at, 4);
            return v;
        }
        }
    }

    // Returns the index of the node's part, or -1 when the tree holds anything the direct test
    // cannot decide; a -1 from a child fails the whole tree.
    int32_t Compile(const TExpToken* node) {
        // The limit is tested on entry, before the node's own part is stored. A left-leaning chain
        // of 33 comparisons ends with 65 parts and compiles; the 34th comparison meets those 65
        // and is refused.
        if (node == nullptr || Parts.size() > 64) return -1;
        TPart part;
        part.Code = node->Code;
        if (node->TokenClass == tcBinaryOperator && (node->Code == ocAnd || node->Code == ocOr)) {
            part.Left = Compile(node->Left);
            part.Right = Compile(node->Right);
            if (part.Left < 0 || part.Right < 0) return -1;
        } else if (node->TokenClass == tcUnaryOperator && node->Code == ocNot) {
            part.Left = Compile(node->Left);
            if (part.Left < 0) return -1;
        } else if (node->TokenClass == tcBinaryOperator && node->Code >= ocEqual && node->Code <= ocLessEqual) {
            // The column is looked for on the left only, which is where PutColumnsLeft places it
            // when a single comparison was written the other way round.
            const TExpToken* column = node->Left;
            const TExpToken* constant = node->Right;
            if (column == nullptr || constant == nullptr || column->TokenClass != tcColumnName ||
                column->FieldNumber == 0 || constant->TokenClass != tcConstantValue)
                return -1;
            const TFieldDescriptor& field = Cursor.Fields().GetPhysicalFieldDescriptor(column->FieldNumber);
            if (!Integral(field.Type) || field.Calculated) return -1;
            part.Type = field.Type;
            part.AutoInc = field.IsAutoInc();
            part.Offset = field.RecordOffset;
            part.ConstantNull = constant->IsNull != 0 || constant->DataType == 0;
            if (part.ConstantNull) {
                // Ordering against a NULL constant has rules of its own.
                if (node->Code != ocEqual && node->Code != ocNotEqual) return -1;
            } else {
                // Read takes up to eight bytes from the constant, so a smaller buffer is refused.
                // The types must match because the constant is decoded with the field's own type.
                if (constant->DataType != field.Type || constant->ValueCapacity < 8) return -1;
                part.Constant = Read(field.Type, constant->Value());
            }
        } else {
            return -1;
        }
        Parts.push_back(part);
        return int32_t(Parts.size() - 1);
    }

    // Each part answers plain true or false, so AND and OR may stop at the first side that settles
    // them. An unknown verdict does not exist here: with N NULL, `N > 5` is false and `NOT N > 5`
    // is true.
    bool Decide(int32_t index, const uint8_t* image) const {
        const TPart& part = Parts[size_t(index)];
        switch (part.Code) {
        case ocAnd: return Decide(part.Right, image) && Decide(part.Left, image);
        case ocOr: return Decide(part.Right, image) || Decide(part.Left, image);
        case ocNot: return !Decide(part.Left, image);
        default: break;
        }
        const uint8_t* at = image + part.Offset;
        // A stored value follows a presence byte that is zero for NULL. An auto-increment field
        // has no such byte, so it is never NULL and its value starts at the offset itself.
        const bool isNull = !part.AutoInc && at[0] == 0;
        if (isNull || part.ConstantNull) {
            // Reached when at least one side is NULL. With N NULL, `N = NULL` is true, `N = 5` is
            // false and `N <> 5` is true; an ordering comparison fails.
            if (part.Code == ocEqual) return isNull == part.ConstantNull;
            if (part.Code == ocNotEqual) return isNull != part.ConstantNull;
            return false;
        }
        const int64_t value = Read(part.Type, part.AutoInc ? at : at + 1);
        switch (part.Code) {
        case ocEqual: return value == part.Constant;
        case ocNotEqual: return value != part.Constant;
        case ocGreater: return value > part.Constant;
        case ocLess: return value < part.Constant;
        case ocGreaterEqual: return value >= part.Constant;
        default: return value <= part.Constant;
        }
    }

    TDataCursor& Cursor;
    std::vector<TPart> Parts;
    int32_t Top = -1;
};

}  // namespace

// A null tree makes this a callback filter. A tree passed without ownership is borrowed and has to
// outlive the filter, since evaluation goes on reading it.
TFilter::TFilter(TDataCursor& cursor, TExpToken* tree, bool owns, TDataCursor::TFilterCallback callback, void* owner,
                 bool afterOthers, bool estimateCosts, bool useCostRules)
    : Cursor(cursor),
      OwnsExpression(owns && tree != nullptr),
      Expression(tree),
      Callback(std::move(callback)),
      CallbackOwner(owner),
      IsCallback(tree == nullptr),
      AfterOthers(afterOthers),
      EstimateCosts(estimateCosts),
      UseCostRules(useCostRules) {
    // A remote cursor's filter takes no bitmap and is not optimised; Evaluate, IncludeRecord and
    // ExcludeRecord all return early without a bitmap.
    if (cursor.IsRemote()) return;
    if (Expression != nullptr) {
        // Cost rules asked for by the caller reach the optimiser only for a source cursor that is
        // not a query result.
        const bool costRules = UseCostRules && cursor.IsSourceCursor() && !cursor.IsQueryResult();
        try {
            OptimizeLevel = cursor.OptimizeFilter(Expression, EstimateCosts, costRules);
            cursor.OrderAndTerms(Expression);
        } catch (...) {
            if (OwnsExpression) FreeExpression(Expression);
            throw;
        }
    }
    Bitmap = AcquireRecordsBitmap();
}

TFilter::~TFilter() {
    if (OwnsExpression) FreeExpression(Expression);
    ReleaseRecordsBitmap(Bitmap);
}

// Takes ownership of the new tree, whoever owned the old one, so an owned current tree must not be
// passed in again: it is freed first. The bitmap still reflects the old condition until the filter
// is evaluated, as ReplaceFilterExpression does next.
void TFilter::SetExpression(TExpToken* tree) {
    if (OwnsExpression) FreeExpression(Expression);
    Expression = tree;
    OwnsExpression = tree != nullptr;
    IsCallback = false;
    OptimizeLevel = Cursor.IsRemote() ? 0 : Cursor.OptimizeFilter(Expression, false, false);
}

// Expects the bitmap to hold the candidates that StartFilterBitmap put there. When `restart` comes
// back true the bitmap is half done, and the cursor must rebuild its range and live bitmaps before
// trying again.
void TFilter::Evaluate(bool& restart) {
    restart = false;
    if (Bitmap == nullptr) return;
    if (IsCallback || Expression == nullptr) {
        OptimizeLevel = 0;
        EvaluatePlain(*Bitmap, nullptr, restart);
        return;
    }
    EvaluateFilterTree(*Bitmap, Expression, restart);
}

// Records are numbered from 1. The bit is set or cleared outright, so a changed record that no
// longer passes loses its old mark. The range is not looked at here, because CombineFilterBitmaps
// masks with it.
void TFilter::IncludeRecord(int32_t n, const uint8_t* image) {
    if (Bitmap == nullptr || n < 1) return;
    if (Bitmap->GetSize() < n) Bitmap->SetSize(n);
    if (TestRecord(IsCallback ? nullptr : Expression, image, n))
        Bitmap->SetBit(n);
    else
        Bitmap->ClearBit(n);
}

void TFilter::ExcludeRecord(int32_t n) {
    if (Bitmap != nullptr) Bitmap->ClearBit(n);
}

// A negative cost means there is nothing to weigh, and the index is used. Otherwise the cost must
// not exceed the bytes of reading all candidates: with 200-byte records and 50 candidates, a cost
// of 10000 still takes the index and 10001 does not. The product is formed in 64 bits so that it
// cannot overflow.
bool TFilter::UseIndexFor(uint8_t level, int32_t cost, int32_t candidates) const {
    return level != 0 && (cost < 0 || int64_t(cost) <= int64_t(Cursor.GetRecordSize()) * candidates);
}

// Without a tree the callback decides, and with neither the record passes. A NULL result counts as
// not passing.
bool TFilter::TestRecord(const TExpToken* node, const uint8_t* image, int32_t n) {
    if (node == nullptr) return Callback ? Callback(CallbackOwner, Cursor, image, n) : true;
    TPooledExpToken result(EvaluateExpression(*node, const_cast<uint8_t*>(image), &Cursor,
                                              &TDataCursor::ReadFilterColumn, Cursor.LanguageId, Cursor.SortId));
    return result->IsNull == 0 && ReadTruthValue(*result);
}

// Reads just the records whose bits are set and clears those that fail; it sets none, so a smaller
// candidate set means fewer reads. A null node leaves the direct condition unusable and sends each
// record to TestRecord, which asks the callback.
void TFilter::EvaluatePlain(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart) {
    restart = false;
    const TDirectCondition direct(Cursor, node);
    int32_t position = 0;
    int32_t counter = 0;
    while (bitmap.FindNext(position, 1, counter)) {
        TRecord* record = nullptr;
        // A failed read reports that the table changed, so the record numbers in the bitmap may be
        // stale and the whole build has to begin again.
        if (!Cursor.ReadRecord(position, record, true, 1)) {
            restart = true;
            return;
        }
        bool passes = false;
        try {
            passes = direct.Usable() ? direct.Passes(record->GetData()) : TestRecord(node, record->GetData(), position);
        } catch (...) {
            Cursor.ReleaseRecord(record);
            throw;
        }
        Cursor.ReleaseRecord(record);
        if (!passes) bitmap.ClearBit(position);
    }
}

// Narrows the bitmap to the candidates that satisfy the node. The index path may also set bits
// that were not candidates, so callers mask the result with what they passed in, or with the live
// and range bitmaps at the end.
void TFilter::EvaluateFilterTree(TRecordsBitmap& bitmap, TExpToken* node, bool& restart) {
    restart = false;
    if (bitmap.GetSize() == 0 || node == nullptr) return;
    // An IN over a subquery is kept out of the evaluate-once shortcut even when no column token is
    // found in it.
    if (!HasColumns(node) && !(node->TokenClass == tcExtendedOperator &&
                               (node->Code == ocInSubquery || node->Code == ocNotInSubquery))) {
        // The same answer for every record: evaluated once.
        TPooledExpToken result(EvaluateExpression(*node, nullptr, &Cursor, &TDataCursor::ReadFilterColumn,
                                                  Cursor.LanguageId, Cursor.SortId));
        if (result->IsNull != 0 || !ReadTruthValue(*result)) bitmap.ClearAll();
        return;
    }
    // The candidates are counted only when a cost has to be weighed against them.
    const bool throughIndex = node->OptimizationLevel != 0 &&
                              (node->Estimate2 < 0 || UseIndexFor(node->OptimizationLevel, node->Estimate2,
                                                                  bitmap.CountBits()));
    if (throughIndex && EvaluateThroughIndex(bitmap, node, restart))
        return;
    // False without `restart` means no index answers the node and the bitmap is still as it came
    // in, so the plain scan can start from all candidates. With `restart` set, a scan would be
    // wasted work.
    if (restart) return;
    EvaluatePlain(bitmap, node, restart);
}

// Returns true when the bitmap holds the answer. Branches work on copies, so giving up for want of
// an index leaves the caller's candidates untouched.
bool TFilter::EvaluateThroughIndex(TRecordsBitmap& bitmap, TExpToken* node, bool& restart) {
    if (node->TokenClass == tcBinaryOperator && node->Code == ocAnd) {
        TBitmapCopy left(bitmap);
        EvaluateFilterTree(*left, node->Left, restart);
        if (restart) return false;
        left->AndBitmap(bitmap);
        // The right side starts from the left side's survivors. With candidates 1 to 4 and a left
        // side that keeps 1 and 3, a plain scan on the right reads two records rather than four.
        TBitmapCopy right(*left);
        EvaluateFilterTree(*right, node->Right, restart);
        if (restart) return false;
        right->AndBitmap(*left);
        bitmap.Assign(*right);
        return true;
    }
    if (node->TokenClass == tcBinaryOperator && node->Code == ocOr) {
        // Below level 2 the OR is declined as a whole, so that one scan tests both sides together
        // instead of the sides being worked out separately.
        if (node->OptimizationLevel != 2) return false;
        TBitmapCopy left(bitmap);
        EvaluateFilterTree(*left, node->Left, restart);
        if (restart) return false;
        left->AndBitmap(bitmap);
        // Unlike AND, the right side starts from all candidates again, because a record the left
        // side rejected may still pass here.
        TBitmapCopy right(bitmap);
        EvaluateFilterTree(*right, node->Right, restart);
        if (restart) return false;
        right->AndBitmap(bitmap);
        bitmap.Assign(*left);
        bitmap.OrBitmap(*right);
        return true;
    }
    if (node->TokenClass == tcUnaryOperator && (node->Code == ocNot || node->Code == ocNegate ||
                                                node->Code == ocUnaryPlus)) {
        TBitmapCopy operand(bitmap);
        EvaluateFilterTree(*operand, node->Left, restart);
        if (restart) return false;
        if (node->Code == ocNot) {
            // Inverting also sets the bits of slots that were never candidates, and the AND
            // removes them. With candidates 1, 2, 3 and operand 2, the inverted copy holds 1, 3
            // and everything above 3, and the result is 1 and 3.
            operand->Invert();
            bitmap.AndBitmap(*operand);
        } else {
            bitmap.AndBitmap(*operand);
        }
        return true;
    }
    if (node->TokenClass == tcBinaryOperator && node->Code == ocEqual && IsTextSearchFunction(node->Left)) {
        const TExpToken* search = node->Left->GetArgument(0);
        const TExpToken* column = node->Left->GetArgument(1);
        if (search == nullptr || column == nullptr) return false;
        // The text is bounded by both its stated size and its buffer, so a missing terminator
        // cannot lead the length count beyond the value; a negative size becomes 0.
        const int32_t limit = std::max(0, std::min(search->DataSize, search->ValueCapacity));
        const char* text = reinterpret_cast<const char*>(search->Value());
        const int32_t length = text == nullptr ? 0 : int32_t(strnlen(text, size_t(limit)));
        EvaluateTextSearch(bitmap, column->FieldNumber, length, text, restart);
        return !restart;
    }
    TFilterIndexGuard guard(Cursor);
    TDataCursor::TConditionForm form;
    TDataCursor::TKeyRangePlan plan;
    // Selects the column's index, and tells whether it answers the node exactly.
    if (!TDataCursor::ReadConditionForm(*node, form) || !Cursor.BuildKeyRange(form, plan)) return false;
    switch (form.TokenClass) {
    // Marking reports success even when it was cut short, so `restart` is tested as well; a
    // half-marked bitmap must not pass for an answer.
    case tcUnaryOperator: return EvaluateComparison(bitmap, form.Code, restart, 0, nullptr, form) && !restart;
    case tcBinaryOperator:
    case tcCompareOperator:
        // The optimiser counted this very range: the count steers how it is marked.
        if (plan.Add.size() == 1 && plan.Remove.empty() && !plan.Invert && !plan.Nothing && node->Estimate1 >= 0) {
            MarkRange(bitmap, plan, node->Estimate1, restart);
            return !restart;
        }
        return EvaluateComparison(bitmap, form.Code, restart, form.Partial, form.Constants[0], form) && !restart;
    case tcExtendedOperator: {
        if (form.Code == ocBetween || form.Code == ocNotBetween)
            return EvaluateBetween(bitmap, form.Code, restart, form.Constants[1], form.Constants[0], form) && !restart;
        // IN: the records of each element's value, together.
        TBitmapCopy found(bitmap);
        TBitmapCopy element(bitmap);
        for (size_t i = 0; i < form.Constants.size(); ++i) {
            // For `N IN (2, 5)` the records with 2 go into `found`, those with 5 into `element`,
            // and the two are joined. If one element has no key range the whole list is given up,
            // since a partial union would miss records.
            if (!EvaluateComparison(i == 0 ? *found : *element, ocEqual, restart, 0, form.Constants[i], form) ||
                restart)
                return false;
            if (i > 0) found->OrBitmap(*element);
        }
        // The inverted set covers all slots, including deleted ones and others that were not
        // candidates; the masking by the callers takes those out.
        if (form.Code == ocNotIn) found->Invert();
        bitmap.Assign(*found);
        return true;
    }
    default: return false;
    }
}

// True says that a key range could be built, not that marking finished: the caller has to check
// `restart` too.
bool TFilter::EvaluateComparison(TRecordsBitmap& bitmap, uint8_t op, bool& restart, int32_t partial,
                                 const TExpToken* constant, const TDataCursor::TConditionForm& column) {
    restart = false;
    TDataCursor::TKeyRangePlan plan;
    if (!Cursor.BuildKeyRange(OperatorForm(column, op, partial, constant), plan)) return false;
    MarkRange(bitmap, plan, -1, restart);
    return true;
}

// The parameters take the upper bound first, whereas the form lists the lower bound first.
bool TFilter::EvaluateBetween(TRecordsBitmap& bitmap, uint8_t op, bool& restart, const TExpToken* upper,
                              const TExpToken* lower, const TDataCursor::TConditionForm& column) {
    restart = false;
    TDataCursor::TConditionForm form = column;
    form.TokenClass = tcExtendedOperator;
    form.Code = op;
    form.Partial = 0;
    form.Constants = {lower, upper};
    TDataCursor::TKeyRangePlan plan;
    if (!Cursor.BuildKeyRange(form, plan)) return false;
    MarkRange(bitmap, plan, -1, restart);
    return true;
}

// Marks the plan's records directly or, when the range covers more than half of the table, marks
// the rest and inverts. With 1000 records, a count of 600 leaves 400 outside and takes the
// complement; a count of 500 does not. A negative `knownCount` means the keys have yet to be
// counted.
void TFilter::MarkRange(TRecordsBitmap& bitmap, const TDataCursor::TKeyRangePlan& plan, int32_t knownCount,
                        bool& restart) {
    restart = false;
    // The complement needs a single range whose neighbouring keys can be found by stepping raw
    // bytes, hence language 0, and an index that can count its keys.
    if (UseCostRules && !plan.Nothing && plan.Add.size() == 1 && Cursor.LanguageId == 0 &&
        !Cursor.Position.Index.NoKeyCounts) {
        const auto& r = plan.Add[0];
        const int32_t count =
            knownCount >= 0 ? knownCount : Cursor.CountKeysInRange(r.Start.data(), r.End.data(), restart);
        if (restart) return;
        if (Cursor.GetTableRecordCount() - count < count) {
            EvaluateComplement(bitmap, plan, restart);
            return;
        }
    }
    Cursor.MarkPlan(plan, restart, bitmap);
}

namespace {

// The key just before (`up` false) or after the key in byte order over all
// its bytes; false when there is none.
bool StepRawKey(uint8_t* key, int32_t k, bool up) {
    // Works like a carry from the last byte: stepping up turns 01 FF into 02 00, and stepping down
    // turns 02 00 into 01 FF. When it returns false the key is unchanged.
    for (int32_t i = k - 1; i >= 0; --i) {
        if (up ? key[i] != 0xFF : key[i] != 0x00) {
            key[i] = uint8_t(up ? key[i] + 1 : key[i] - 1);
            for (int32_t j = i + 1; j < k; ++j) key[j] = up ? 0x00 : 0xFF;
            return true;
        }
    }
    return false;
}

}  // namespace

// Collects the records the range leaves out, in up to two end pieces plus the removed runs, then
// inverts. For an ascending two-byte range from 10 00 to 20 FF the ends are 00 00 to 0F FF and 21
// 00 to FF FF.
void TFilter::EvaluateComplement(TRecordsBitmap& bitmap, const TDataCursor::TKeyRangePlan& plan, bool& restart) {
    restart = false;
    bitmap.ClearAll();
    const auto& r = plan.Add[0];
    const int32_t k = Cursor.Position.Index.KeySize;
    const bool descending = Cursor.Position.Index.Descending;
    TKeyBuffer before = r.Start, after = r.End, lowest{}, highest{};
    // Lowest and highest are meant in index order, so a descending index starts at all FF and ends
    // at all 00; the steps below change direction for the same reason.
    std::memset(lowest.data(), descending ? 0xFF : 0x00, size_t(k));
    std::memset(highest.data(), descending ? 0x00 : 0xFF, size_t(k));
    // When the range already starts at the first possible key there is nothing before it, and this
    // piece is skipped.
    if (StepRawKey(before.data(), k, descending)) {
        Cursor.MarkKeyRangeInBitmap(lowest.data(), before.data(), restart, bitmap);
        if (restart) return;
    }
    TBitmapCopy part(bitmap);
    if (StepRawKey(after.data(), k, !descending)) {
        // The copy is reused for each further piece, so it is emptied before each marking.
        part->ClearAll();
        Cursor.MarkKeyRangeInBitmap(after.data(), highest.data(), restart, *part);
        if (restart) return;
        bitmap.OrBitmap(*part);
    }
    // The excluded runs lie inside the range: outside what it selects.
    for (const auto& removed : plan.Remove) {
        part->ClearAll();
        Cursor.MarkKeyRangeInBitmap(removed.Start.data(), removed.End.data(), restart, *part);
        if (restart) return;
        bitmap.OrBitmap(*part);
    }
    // At this point the bitmap holds what the range does not select. A plan that asks for the
    // inverse wants exactly that, so it is left as it is.
    if (!plan.Invert) bitmap.Invert();
}

}  // namespace varnok3
