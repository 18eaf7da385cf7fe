// What the evaluator asks of the SQL engine: the cursor of a source table, and
// an IN with a sub-select run against the sub-query's prepared result.
//
// The evaluator hands over `outer value = sub-select column`. The condition
// is copied with its sides turned around (the column on the left, the outer
// value folded once into the column's type on the right), so that it reads
// as a filter of the sub-query's result cursor; the first call adds that
// filter and later calls give it the new condition.
#include <algorithm>
#include <cstring>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/sql/data_query.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_evaluate.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/expr_prepare.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

namespace {

bool IsComparisonNode(const TExpToken& node) {
    return node.TokenClass == tcBinaryOperator && node.Code >= ocEqual && node.Code <= ocLessEqual;
}

// A copy of the node alone, without links or arguments.
TExpToken* CopyNode(const TExpToken& node) {
    TExpToken* copy = AcquireExpToken();
    copy->Assign(node);
    copy->Left = copy->Right = copy->Parent = nullptr;
    copy->Arguments.clear();
    return copy;
}

class TSqlQueryLink final : public TExpressionQueryLink {
public:
    TExpressionCursor* SourceTableCursor(TSourceTable* table) override {
        return table == nullptr ? nullptr : table->Cursor.get();
    }
    TExpressionCursor* ExecuteSubQuery(TDataQuery* query, TExpToken& condition) override {
        return query == nullptr ? nullptr : query->RunSubQuery(condition);
    }
};

}  // namespace

void InstallSqlQueryLink() {
    static TSqlQueryLink link;
    SetExpressionQueryLink(&link);
}

void TDataQuery::ReadOuterBlob(TDataCursor& cursor, uint8_t* record, const TFieldDescriptor& field, TExpToken& node) {
    // The whole value, a memo's text with a terminator; the value is opened for
    // the read and closed again whatever the read met.
    const auto raise = [&](int16_t code) {
        if (code != 0) RaiseEngineError(uint16_t(code), {.TableName = cursor.GetTableName()});
    };
    node.IsNull = 1;
    node.SetDataSize(0);
    if (record[field.RecordOffset] == 0) return;
    const bool memo = field.Subtype == subMemo;
    int32_t size = 0;
    raise(cursor.OpenBlob(field.FieldNumber, record, bmRead, true, false, size));
    int16_t result = 0;
    try {
        const int32_t length = size + (memo ? 1 : 0);
        if (node.ValueCapacity < std::max(length, 1)) node.SetBufferSize(std::max(length, 1));
        int32_t read = 0;
        if (size > 0) result = cursor.GetBlob(field.FieldNumber, record, 0, node.Value(), size, read, true);
        if (result == 0 && read != size) result = VARNOK_ENDOFBLOB;
        if (memo) node.Value()[read] = 0;
        node.DataSize = read + (memo ? 1 : 0);
    } catch (...) {
        cursor.FreeBlob(field.FieldNumber, record, true, false);
        throw;
    }
    const int16_t closed = cursor.FreeBlob(field.FieldNumber, record, true, false);
    raise(result != 0 ? result : closed);
    node.IsNull = 0;
}

void TDataQuery::ReadOuterColumn(TExpressionCursor* cursor, uint8_t* record, TExpToken& node) {
    auto* result = dynamic_cast<TDataCursor*>(cursor);
    if (result == nullptr || record == nullptr || node.FieldNumber == 0) {
        node.IsNull = 1;
        return;
    }
    const TFieldDescriptor& field = result->Fields().GetPhysicalFieldDescriptor(node.FieldNumber);
    if (field.Type == ftBlob) {
        ReadOuterBlob(*result, record, field, node);
        return;
    }
    node.SetDataSize(std::max<int32_t>(field.StoredSize, TExpToken::DefaultValueSize));
    bool isNull = false;
    result->GetPhysicalField(node.FieldNumber, record, isNull, node.Value());
    node.IsNull = isNull ? 1 : 0;
    if (field.Type == ftString && !isNull)
        node.SetDataSize(int32_t(strnlen(reinterpret_cast<const char*>(node.Value()), field.StoredSize)) + 1);
    else
        node.SetDataSize(field.StoredSize);
}

TExpToken* TDataQuery::CopyOuterCondition(const TExpToken& node, int32_t depth) {
    if (depth > MaxExpressionDepth) Raise("Internal error: sub-select condition too deep");
    TExpressionCursor* cursor = ResultCursor;
    if (IsComparisonNode(node) && node.Left != nullptr && node.Right != nullptr) {
        TExpToken* copy = CopyNode(node);
        copy->Left = CopyExpression(node.Right);
        copy->Right = FoldConstantSubtree(*node.Right, *node.Left, cursor, SortId, LanguageId, &ReadOuterColumn)
                          .release();
        copy->Left->Parent = copy->Right->Parent = copy;
        if (IsCaseFunctionOfColumn(node.Left) && IsUpperFunction(node.Right) && node.Left->Code == node.Right->Code)
            copy->CaseInsensitive = 1;
        return copy;
    }
    if (node.TokenClass == tcUnaryOperator || node.TokenClass == tcBinaryOperator) {
        TExpToken* copy = CopyNode(node);
        if (node.Left != nullptr) copy->Left = CopyOuterCondition(*node.Left, depth + 1);
        if (node.Right != nullptr) copy->Right = CopyOuterCondition(*node.Right, depth + 1);
        return copy;
    }
    if (node.TokenClass == tcFunctionName) {
        TExpToken* copy = CopyNode(node);
        for (size_t i = 0; i < node.Arguments.size(); ++i) {
            const TExpToken* argument = node.Arguments[i];
            if (argument == nullptr) continue;
            copy->SetArgument(i, ExpressionHasColumn(argument)
                                     ? CopyExpression(argument)
                                     : FoldConstantSubtree(*argument, *argument, cursor, SortId, LanguageId,
                                                           &ReadOuterColumn)
                                           .release());
        }
        return copy;
    }
    return CopyExpression(&node);
}

TExpressionCursor* TDataQuery::RunSubQuery(TExpToken& condition) {
    if (ResultCursor == nullptr || !ResultCursor->GetIsOpen()) return nullptr;
    TExpTree copy(CopyOuterCondition(condition, 1));
    if (SubQueryFilter == nullptr) {
        const bool caseInsensitive = copy->CaseInsensitive != 0;
        SubQueryFilter = ResultCursor->AddFilter(this, nullptr, copy.release(), true, nullptr, false, false, false,
                                                 caseInsensitive, false);
        ResultCursor->ActivateFilter(SubQueryFilter);
    } else {
        ResultCursor->ReplaceFilterExpression(copy.release(), SubQueryFilter);
    }
    return ResultCursor;
}

}  // namespace varnok3
