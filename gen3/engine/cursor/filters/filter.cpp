// One filter: its life, its bitmap's upkeep and the evaluation of its tree into
// the bitmap, through indexes where they answer and record by record elsewhere.
#include "gen3/engine/cursor/filters/filter.h"

#include <cstring>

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
    explicit TBitmapCopy(const TRecordsBitmap& source) : Bitmap(AcquireRecordsBitmap()) { Bitmap->Assign(source); }
    ~TBitmapCopy() { ReleaseRecordsBitmap(Bitmap); }
    TBitmapCopy(const TBitmapCopy&) = delete;
    TBitmapCopy& operator=(const TBitmapCopy&) = delete;
    TRecordsBitmap& operator*() { return *Bitmap; }
    TRecordsBitmap* operator->() { return Bitmap; }

private:
    TRecordsBitmap* Bitmap;
};

bool HasColumns(TExpToken* node) { return FirstColumnToken(node) != nullptr; }

}  // namespace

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
    if (cursor.IsRemote()) return;
    if (Expression != nullptr) {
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

void TFilter::SetExpression(TExpToken* tree) {
    if (OwnsExpression) FreeExpression(Expression);
    Expression = tree;
    OwnsExpression = tree != nullptr;
    IsCallback = false;
    OptimizeLevel = Cursor.IsRemote() ? 0 : Cursor.OptimizeFilter(Expression, false, false);
}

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

bool TFilter::UseIndexFor(uint8_t level, int32_t cost, int32_t candidates) const {
    return level != 0 && (cost < 0 || int64_t(cost) <= int64_t(Cursor.GetRecordSize()) * candidates);
}

bool TFilter::TestRecord(const TExpToken* node, const uint8_t* image, int32_t n) {
    if (node == nullptr) return Callback ? Callback(CallbackOwner, Cursor, image, n) : true;
    TPooledExpToken result(EvaluateExpression(*node, const_cast<uint8_t*>(image), &Cursor,
                                              &TDataCursor::ReadFilterColumn, Cursor.LanguageId, Cursor.SortId));
    return result->IsNull == 0 && ReadTruthValue(*result);
}

void TFilter::EvaluatePlain(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart) {
    restart = false;
    int32_t position = 0;
    int32_t counter = 0;
    while (bitmap.FindNext(position, 1, counter)) {
        TRecord* record = nullptr;
        if (!Cursor.ReadRecord(position, record)) {
            restart = true;
            return;
        }
        bool passes = false;
        try {
            passes = TestRecord(node, record->GetData(), position);
        } catch (...) {
            Cursor.ReleaseRecord(record);
            throw;
        }
        Cursor.ReleaseRecord(record);
        if (!passes) bitmap.ClearBit(position);
    }
}

void TFilter::EvaluateFilterTree(TRecordsBitmap& bitmap, TExpToken* node, bool& restart) {
    restart = false;
    if (bitmap.GetSize() == 0 || node == nullptr) return;
    if (!HasColumns(node) && !(node->TokenClass == tcExtendedOperator &&
                               (node->Code == ocInSubquery || node->Code == ocNotInSubquery))) {
        // The same answer for every record: evaluated once.
        TPooledExpToken result(EvaluateExpression(*node, nullptr, &Cursor, &TDataCursor::ReadFilterColumn,
                                                  Cursor.LanguageId, Cursor.SortId));
        if (result->IsNull != 0 || !ReadTruthValue(*result)) bitmap.ClearAll();
        return;
    }
    if (UseIndexFor(node->OptimizationLevel, node->Estimate2, bitmap.CountBits()) &&
        EvaluateThroughIndex(bitmap, node, restart))
        return;
    if (restart) return;
    EvaluatePlain(bitmap, node, restart);
}

bool TFilter::EvaluateThroughIndex(TRecordsBitmap& bitmap, TExpToken* node, bool& restart) {
    if (node->TokenClass == tcBinaryOperator && node->Code == ocAnd) {
        TBitmapCopy left(bitmap);
        EvaluateFilterTree(*left, node->Left, restart);
        if (restart) return false;
        left->AndBitmap(bitmap);
        TBitmapCopy right(*left);
        EvaluateFilterTree(*right, node->Right, restart);
        if (restart) return false;
        right->AndBitmap(*left);
        bitmap.Assign(*right);
        return true;
    }
    if (node->TokenClass == tcBinaryOperator && node->Code == ocOr) {
        if (node->OptimizationLevel != 2) return false;
        TBitmapCopy left(bitmap);
        EvaluateFilterTree(*left, node->Left, restart);
        if (restart) return false;
        left->AndBitmap(bitmap);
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
        const int32_t limit = std::max(0, std::min(search->DataSize, search->ValueCapacity));
        const char* text = reinterpret_cast<const char*>(search->Value());
        const int32_t length = text == nullptr ? 0 : int32_t(strnlen(text, size_t(limit)));
        Cursor.MarkTextSearch(bitmap, column->FieldNumber, text, length, restart);
        return !restart;
    }
    TFilterIndexGuard guard(Cursor);
    TDataCursor::TKeyRangePlan plan;
    if (!Cursor.PlanCondition(*node, plan)) return false;
    Cursor.MarkPlan(plan, UseCostRules, restart, bitmap);
    return !restart;
}

}  // namespace varnok3
