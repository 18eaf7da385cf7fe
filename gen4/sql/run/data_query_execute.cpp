// Execution: ExecuteQuery, the SELECT steps, plan text, evaluation wrappers
// and row navigation.
//
// A prepared query runs any number of times. Every execution starts from the
// same state: the filters of the last run are dropped from every source
// cursor and the row residual is built anew from WHERE, so parameter values
// bound since then take effect and no filter outlives its execution. A canned
// result table is emptied and refilled; a live result is the first table's
// cursor with this execution's filters on it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/os.h"
#include "platform/numtext.h"

namespace varnok4 {

namespace {

constexpr int32_t PhysicalOrderIndex = 255;
constexpr int32_t PrimaryIndex = 0;
constexpr int32_t GroupByIndex = 1;

// The index text is built as the fixed-size strings of the plan were: the
// index name cut so that the text holds at most 110 characters before the
// table part, and at most 125 before the table name.
constexpr size_t IndexTextNameLimit = 110;
constexpr size_t IndexTextTableLimit = 125;

std::string Rule(char c, size_t width) { return std::string(width, c); }

std::string TrimmedRight(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && uint8_t(text[end - 1]) <= ' ') --end;
    return text.substr(0, end);
}

bool BooleanResult(const TExpToken& tree) {
    int16_t value = 0;
    std::memcpy(&value, tree.Value, sizeof value);
    return value != 0;
}

// How a table's index orders the result.
std::string IndexOrderText(TSourceTable& table, int32_t index) {
    if (index == PhysicalOrderIndex)
        return "Result set will be in physical record order for the table " + table.TableName;
    if (index == PrimaryIndex)
        return "Result set will be ordered by the primary index for the table " + table.TableName;
    std::string text = "Result set will be ordered by the secondary index " +
                       table.Cursor->GetIndexDescriptor(index).Name();
    if (text.size() > IndexTextNameLimit) text.resize(IndexTextNameLimit);
    text += " for the table ";
    if (text.size() > IndexTextTableLimit) text.resize(IndexTextTableLimit);
    return text + table.TableName;
}

// While a canned result is made, nothing changes an exclusive source table:
// its cursor takes the rows its filters' bitmaps hold without testing each
// record again (TDataCursor::SkipFilterRetest). Undone however generation ends.
class TFilterRetestSkip {
public:
    TFilterRetestSkip(std::vector<std::unique_ptr<TSourceTable>>& tables, bool on) {
        if (!on) return;
        for (auto& table : tables) {
            TDataCursor* cursor = table->Cursor;
            if (cursor == nullptr || !cursor->Exclusive || cursor->IsRemote()) continue;
            cursor->SkipFilterRetest = true;
            Marked.push_back(cursor);
        }
    }
    ~TFilterRetestSkip() {
        for (TDataCursor* cursor : Marked) cursor->SkipFilterRetest = false;
    }
    TFilterRetestSkip(const TFilterRetestSkip&) = delete;
    TFilterRetestSkip& operator=(const TFilterRetestSkip&) = delete;

private:
    std::vector<TDataCursor*> Marked;
};

// A kept filter whose part this execution did not apply answers for nothing
// now.
void DropUnappliedKeptFilters(std::vector<std::unique_ptr<TSourceTable>>& tables) {
    for (auto& table : tables) {
        if (table->PendingLiveFilter == nullptr || table->Cursor == nullptr) {
            table->PendingLiveFilter = nullptr;
            continue;
        }
        for (const auto& filter : table->Cursor->GetFilters()) {
            if (filter.get() != table->PendingLiveFilter) continue;
            table->Cursor->DropFilter(filter.get());
            break;
        }
        table->PendingLiveFilter = nullptr;
    }
}


// SetIndexName("") then RefreshToBegin: a result's primary index has no
// name. Switching leaves finding a place to the refresh, rather than finding
// first the record the cursor stood on in the new index.
void RefreshToBeginInPrimaryIndex(TDataCursor& result) {
    const bool switching = result.GetIndexNumber() != PrimaryIndex;
    if (switching && (result.IsRemote() || !result.GetIndexDescriptor(PrimaryIndex).Name().empty())) {
        result.SetIndexName("");
    } else if (switching) {
        // SwitchToIndex's steps up to the view, which the refresh builds.
        result.BeginRead();
        try {
            result.ClearRange();
            result.SetIndexNumber(PrimaryIndex);
            result.UpdateFilterState();
        } catch (...) {
            result.EndRead();
            throw;
        }
        result.EndRead();
    }
    result.RefreshToBegin();
}

bool IsParameterToken(const TExpToken* node, const std::vector<TExpToken*>& parameters) {
    return std::find(parameters.begin(), parameters.end(), node) != parameters.end();
}

// True when checking `node` again reads nothing of the parameter values but
// what TParameterShape keeps (type, subtype, size, scale, NULL): comparisons,
// IN lists and BETWEEN bounds joined by AND, OR and NOT, over this query's
// own columns of a fixed size and over constants, no parameter holding text.
// Anything else (a function, arithmetic, which sizes its value from its
// operands, text, which may be read as a date, a column of another query, a
// parameter marker the check turned into a comparison) is checked at every
// execution.
bool ChecksOnlyShapes(const TDataQuery& query, const TExpToken* node, const std::vector<TExpToken*>& parameters) {
    if (node == nullptr) return true;
    const bool parameter = IsParameterToken(node, parameters);
    switch (node->TokenClass) {
        case tcConstantValue:
            return !parameter || exprvalue::IsFixedSizeType(node->DataType);
        case tcColumnName: {
            if (parameter || node->Name == "*" || node->ColumnNumber <= 0 || !exprvalue::IsFixedSizeType(node->DataType))
                return false;
            if (node->Query != nullptr && node->Query != &query) return false;
            return std::any_of(query.SourceTables.begin(), query.SourceTables.end(),
                               [&](const auto& table) { return table.get() == node->Reference; });
        }
        case tcBinaryOperator:
            if (parameter) return false;
            if (!(node->Code >= ocEqual && node->Code <= ocLessEqual) && node->Code != ocAnd && node->Code != ocOr)
                return false;
            return ChecksOnlyShapes(query, node->Left, parameters) && ChecksOnlyShapes(query, node->Right, parameters);
        case tcUnaryOperator:
            return !parameter && node->Code == ocNot && ChecksOnlyShapes(query, node->Left, parameters);
        case tcExtendedOperator:
            if (parameter) return false;
            if (node->Code != ocIn && node->Code != ocNotIn && node->Code != ocBetween && node->Code != ocNotBetween)
                return false;
            return std::all_of(node->Arguments.begin(), node->Arguments.end(), [&](const TExpToken* argument) {
                return ChecksOnlyShapes(query, argument, parameters);
            });
        default:
            return false;
    }
}

// The trees StartExecution checks, in the order it checks them.
template <class TVisit>
void ForEachCheckedCondition(TDataQuery& query, const TVisit& visit) {
    if (query.HasWhere && query.WhereCondition != nullptr) visit(query.WhereCondition.get());
    if (query.JoinResidual != nullptr) visit(query.JoinResidual.get());
    if (query.HasJoin)
        for (const auto& table : query.SourceTables)
            for (const auto& edge : table->Joins) visit(edge->GetCondition());
}

TDataQuery::TParameterShape ShapeOf(const TExpToken& token) {
    return {token.DataType, token.SubType, token.Scale, token.IsNull, token.DataSize};
}

}  // namespace

bool TDataQuery::ExecuteQuery(TDataCursor*& resultCursor) {
    const uint32_t start = TickCount();
    const bool plan = WantPlan();
    if (plan) {
        if (SubQueryRole != sqStatement || SetOperation != soNone) {
            AddPlanLine(Rule('-', 80));
            AddPlanLine(SubQueryRole != sqStatement ? "Sub-query" : SetOperationText(SetOperation) + " query");
            AddPlanLine(Rule('-', 80));
        } else {
            AddPlanLine(Rule('=', 80));
            AddPlanLine("SQL statement (Executed with 4.26 Build 3)");
            AddPlanLine(Rule('=', 80));
        }
        AddPlanLine("");
        AddPlanLine(TrimmedRight(DisplayText));
        AddPlanLine("");
    }
    for (auto* children : {&SubQueries, &SetQueries})
        for (auto& child : *children) {
            TDataCursor* childCursor = nullptr;
            if (!child->ExecuteQuery(childCursor)) return false;
        }

    resultCursor = nullptr;
    bool completed = true;
    switch (StatementKind) {
        case skSelect:
            completed = ExecuteSelect();
            resultCursor = ResultCursor;
            break;
        case skInsert:
        case skUpdate:
        case skDelete: ExecuteDataChange(); break;
        case skStartTransaction: ExecuteStartTransaction(); break;
        case skRollback: ExecuteRollback(); break;
        case skCommit: ExecuteCommit(); break;
        default:
            if (StatementKind >= skCreateTable && StatementKind <= skDropIndex) ExecuteTableStatement();
            break;
    }

    const uint32_t end = TickCount();
    ExecutionTime = end > start ? TicksElapsed(start, end) / 1000.0 : 0;
    if (plan) {
        if (SubQueryRole != sqStatement || SetOperation != soNone) {
            AddPlanLine(Rule('-', 80));
            AddPlanLine("");
        } else {
            AddPlanLine(Rule('=', 80));
            AddPlanLine(">>>>> " + std::to_string(RowsAffected) + " rows affected in " +
                        platform::FloatToText(ExecutionTime, '.') + " seconds");
            AddPlanLine(Rule('=', 80));
        }
    }
    return completed;
}

void TDataQuery::StartExecution() {
    TotalFilterCost = 0;
    FilterCostAdded = false;
    UngradedRanges.clear();
    ResetExecutionState();
    RowResidual.reset();
    if (Statement.ParamCount == 0) return;
    if (ConditionsCheckedByShape && CheckedShapesUnchanged()) return;
    ConditionsCheckedByShape = false;
    // Checking the conditions may rebuild parts of them.
    WhereRoutes.clear();
    CheckedParameterShapes.clear();
    for (const TExpToken* token : Statement.ParamTokens) CheckedParameterShapes.push_back(ShapeOf(*token));
    CheckedConditions.clear();
    ForEachCheckedCondition(*this, [&](const TExpToken* tree) { CheckedConditions.push_back(tree); });
    if (HasWhere && WhereCondition != nullptr) VerifyWhere();
    if (JoinResidual != nullptr) VerifyJoinResidual();
    if (HasJoin) VerifyAllJoinConditions();
    bool shapesOnly = true;
    ForEachCheckedCondition(*this, [&](const TExpToken* tree) {
        shapesOnly = shapesOnly && ChecksOnlyShapes(*this, tree, Statement.ParamTokens);
    });
    // A parameter the check itself changed (a text read as a date) has its
    // value read by the check: it is checked again at every execution.
    for (size_t i = 0; shapesOnly && i < Statement.ParamTokens.size(); ++i)
        shapesOnly = ShapeOf(*Statement.ParamTokens[i]) == CheckedParameterShapes[i];
    ConditionsCheckedByShape = shapesOnly;
}

bool TDataQuery::CheckedShapesUnchanged() {
    const std::vector<TExpToken*>& tokens = Statement.ParamTokens;
    if (tokens.size() != CheckedParameterShapes.size()) return false;
    for (size_t i = 0; i < tokens.size(); ++i)
        if (!(ShapeOf(*tokens[i]) == CheckedParameterShapes[i])) return false;
    size_t at = 0;
    bool same = true;
    ForEachCheckedCondition(*this, [&](const TExpToken* tree) {
        same = same && at < CheckedConditions.size() && CheckedConditions[at] == tree;
        ++at;
    });
    return same && at == CheckedConditions.size();
}

TSourceTable* TDataQuery::OneKeyReadTable() const {
    // A progress callback may wait for its answer: never under the lock.
    if (LiveResult || WantPlan() || HasJoin || SourceTables.size() != 1 || !SubQueries.empty() ||
        !SetQueries.empty() || !ConditionsCheckedByShape || Statement.QueryProgressCallback.Installed())
        return nullptr;
    TSourceTable& table = *SourceTables.front();
    if (table.Cursor == nullptr || table.KeptRange == nullptr || !table.KeptRange->AtMostOneRow()) return nullptr;
    return &table;
}

bool TDataQuery::ExecuteSelect() {
    StartExecution();
    // A read of one row keeps the read lock its refresh takes until the row is
    // read: the row's pages, when not cached, are read under it rather than
    // under a lock taken again with the header read again. Any read of more
    // rows gives it back before it starts, so that other programs' writers
    // wait no longer than they do for one frame.
    struct TReadHold {
        TDataCursor* Cursor = nullptr;
        void Release() {
            if (Cursor != nullptr) std::exchange(Cursor, nullptr)->ReleaseReadHold();
        }
        ~TReadHold() {
            try {
                Release();
            } catch (const std::exception&) {
                // Only while the execution's own failure unwinds: that one is reported.
            }
        }
    } hold;
    if (TSourceTable* table = OneKeyReadTable()) {
        hold.Cursor = table->Cursor;
        hold.Cursor->HoldsReadLock = true;
    }
    RefreshSourceTables();
    RefreshFunctionTables();

    const bool plan = WantPlan();
    const bool where = HasWhere && WhereCondition != nullptr;
    TSourceTable* first = FirstSourceTable();
    bool completed = true;
    if (plan) {
        AddPlanLine("Result Set Generation");
        AddPlanLine(Rule('-', 21));
        AddPlanLine("");
    }
    if (LiveResult) {
        if (plan) {
            AddPlanLine("Result set will be live");
            AddPlanLine("");
            AddPlanLine("Result set will consist of one or more rows");
            AddPlanLine("");
            AddPlanLine(IndexOrderText(*first, OrderByIndexNumber));
            AddPlanLine("");
        }
        if (where) {
            ExplainWhereHeader();
            ApplyWhereConditions(0);
        }
        DropUnappliedKeptFilters(SourceTables);
    } else {
        TDataCursor& result = *ResultCursor;
        if (plan) ExplainCannedResult();
        if (!result.GetFilters().empty()) result.DropFilter(nullptr);
        EmptyResultTable();
        if (Distinct)
            result.SetIndexName("Distinct");
        else if (HasGroupBy)
            result.SetIndexName(SingleGroup ? "" : "GroupBy");
        else if (SubQueryRole == sqExpression || SetOperation != soNone)
            result.SwitchToIndex(PhysicalOrderIndex);
        else
            result.SetIndexName("");
        if (where) {
            ExplainWhereHeader();
            ApplyWhereConditions(1);
        }
        DropUnappliedKeptFilters(SourceTables);
        if (HasJoin && !OrderByIndexMatch) OptimizeJoinOrder();
        if (HasJoin) KeepWhereRangesOnTheDriver();
        if (where) ApplyWhereConditions(0);
        if (plan) ExplainJoinResidual();
        if (plan && HasJoin) {
            AddPlanLine("Join Execution");
            AddPlanLine(Rule('-', 14));
            AddPlanLine("");
            if (JoinOptimizeCosts) {
                AddPlanLine("Costs ARE being taken into account when executing this join");
                AddPlanLine("Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the "
                            "optimizer to stop considering costs when optimizing this join");
            } else {
                AddPlanLine("Costs ARE NOT being taken into account when executing this join");
                AddPlanLine("Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the "
                            "optimizer to consider costs when optimizing this join");
            }
            AddPlanLine("");
        }
        if (hold.Cursor != nullptr &&
            !(first->WhereRange != nullptr && first->RangeRows.get() == first->WhereRange &&
              first->WhereRange->AtMostOneRow()))
            hold.Release();
        // INSERT ... SELECT may write where it reads.
        TFilterRetestSkip skip(SourceTables, SubQueryRole != sqInsertSelect);
        if (HasGroupBy && SingleGroup)
            completed = GenerateSingleGroupRow();
        else if (HasGroupBy)
            completed = GenerateGroupedRows();
        else if (Distinct)
            completed = GenerateDistinctRows();
        else if (SelectIdentity)
            completed = GenerateIdentityRow();
        else
            completed = GenerateRows();
        if (completed) MergeSetQueries();
        hold.Release();
        RefreshToBeginInPrimaryIndex(result);
    }
    RowsAffected = ResultCursor->GetRecordCount();
    Executed = true;
    return completed;
}

void TDataQuery::ExplainCannedResult() {
    TDataCursor& result = *ResultCursor;
    AddPlanLine("Result set will be canned");
    AddPlanLine("");
    auto keyFieldNames = [&](int32_t index, bool withDirection) {
        const TIndexDescriptor& descriptor = result.GetIndexDescriptor(index);
        for (int32_t i = 0; i < descriptor.FieldCount(); ++i) {
            const int16_t number = descriptor.FieldNumber(i);
            // RecordID and RecordHash order rows among equals; the plan names
            // only the columns the statement ordered or grouped by.
            if (number <= 0) continue;
            std::string line = result.FindFieldDescriptor(number)->Name();
            if (withDirection) line += descriptor.FieldDescending(i) ? " DESC" : " ASC";
            AddPlanLine(line);
        }
    };
    if (HasGroupBy && SingleGroup) {
        AddPlanLine("Result set will consist of one grouped row");
    } else if (HasGroupBy) {
        AddPlanLine("Result set will consist of one or more grouped rows");
        AddPlanLine("");
        AddPlanLine("Result set will be grouped by the following column(s) using a temporary index:");
        AddPlanLine("");
        keyFieldNames(GroupByIndex, false);
        AddPlanLine("");
        if (HasHaving && HavingCondition != nullptr) {
            AddPlanLine("The expression:");
            AddPlanLine("");
            AddPlanLine(ExpressionToText(HavingCondition.get()));
            AddPlanLine("");
            AddPlanLine("will be applied to each grouped row in the result set after the result set is generated");
            AddPlanLine("");
        }
    } else if (Distinct) {
        AddPlanLine("Result set will consist of one or more distinct rows");
        AddPlanLine("");
        AddPlanLine("Duplicate result set rows will be removed using a temporary index on all of the result set "
                    "columns");
    } else {
        AddPlanLine("Result set will consist of one or more rows");
    }
    AddPlanLine("");
    if (HasOrderBy && OrderByIndexMatch) {
        AddPlanLine(IndexOrderText(*FirstSourceTable(), OrderByIndexNumber));
        AddPlanLine("");
    } else if (HasOrderBy) {
        AddPlanLine(OrderByNoCase
                        ? "Result set will be ordered by the following column(s) using a case-insensitive temporary "
                          "index:"
                        : "Result set will be ordered by the following column(s) using a case-sensitive temporary "
                          "index:");
        AddPlanLine("");
        keyFieldNames(PrimaryIndex, true);
        AddPlanLine("");
    } else if (HasGroupBy && !SingleGroup) {
        AddPlanLine("Result set will be ordered by the temporary index created for the grouping");
        AddPlanLine("");
    }
    if (!SetQueries.empty()) {
        AddPlanLine("Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT "
                    "operations, and any distinct merging will use a temporary index");
        AddPlanLine("");
    }
}

void TDataQuery::ResetExecutionState() {
    // The column copies stay planned: the result table and the source
    // cursors, whose layouts they read, live as long as the prepared query.
    for (auto& table : SourceTables)
        for (auto& edge : table->Joins) {
            edge->KeepOrDropFilter();
            edge->Explained = false;
        }
    for (auto& table : SourceTables) {
        // Without filters the view stays as it is: dropping none would only
        // count and position it again. A live result's one WHERE filter stays
        // for the next execution to give its new values.
        if (table->Cursor != nullptr && !table->Cursor->GetFilters().empty()) {
            const auto& filters = table->Cursor->GetFilters();
            const bool keep = KeepsWhereFilters() && table->KeptLiveFilter != nullptr &&
                              filters.size() == 1 &&
                              filters.front().get() == table->KeptLiveFilter;
            if (!keep) table->Cursor->DropFilter(nullptr);
            table->PendingLiveFilter = keep ? table->KeptLiveFilter : nullptr;
        } else {
            table->PendingLiveFilter = nullptr;
        }
        table->KeptLiveFilter = nullptr;
        if (table->WhereRange != nullptr && table->RangeRows.get() == table->WhereRange) {
            (void)table->RangeRows.release();
            table->KeptRange.reset(table->WhereRange);
        } else {
            table->RangeRows.reset();
            table->KeptRange.reset();
            table->WhereRangeSource = nullptr;
        }
        table->WhereRange = nullptr;
        table->AtEnd = false;
    }
    SubQueryFilter = nullptr;
}

bool TDataQuery::TestJoinResidual() {
    if (JoinResidual == nullptr) return true;
    EvaluateOnSourceRows(JoinResidual.get());
    return BooleanResult(*JoinResidual);
}

bool TDataQuery::TestRowResidual() {
    if (RowResidual == nullptr) return true;
    EvaluateOnSourceRows(RowResidual.get());
    return BooleanResult(*RowResidual);
}

bool TDataQuery::TestHavingCondition(uint8_t* recordBuffer) {
    if (HavingCondition == nullptr) return true;
    EvaluateOnResultRecord(*this, recordBuffer, HavingCondition.get());
    return BooleanResult(*HavingCondition);
}

void TDataQuery::EvaluateValue(TExpToken* tree) { EvaluateExpression(tree, nullptr, this, nullptr, LocaleId); }

void TDataQuery::EvaluateOnResultRecord(TDataQuery& owner, uint8_t* recordBuffer, TExpToken* tree) {
    EvaluateExpression(tree, recordBuffer, &owner, ReadResultColumn, LocaleId);
}

void TDataQuery::EvaluateOnSourceRows(TExpToken* tree) {
    EvaluateExpression(tree, nullptr, this, ReadSourceColumn, LocaleId);
}

bool TDataQuery::FirstRow() {
    // A residual that reads no column is the same for every row: when it is
    // false there is no row, and none is read to find that out.
    for (TExpToken* residual : {JoinResidual.get(), RowResidual.get()}) {
        if (residual == nullptr || ExpressionHasColumn(residual)) continue;
        EvaluateOnSourceRows(residual);
        if (!BooleanResult(*residual)) return false;
    }
    TSourceTable* driver = FirstSourceTable();
    return driver != nullptr && driver->FirstJoinedRow();
}

bool TDataQuery::NextRow() {
    TSourceTable* driver = FirstSourceTable();
    return driver != nullptr && driver->NextJoinedRow();
}

bool TDataQuery::LastRow() {
    TSourceTable* driver = FirstSourceTable();
    return driver != nullptr && driver->LastJoinedRow();
}

bool TDataQuery::PriorRow() {
    TSourceTable* driver = FirstSourceTable();
    return driver != nullptr && driver->PriorJoinedRow();
}

bool TDataQuery::ResyncRow() {
    // A deletion leaves the driver's cursor on the record that took the
    // deleted one's place, or on the one before when none follows (a record
    // the statement kept, read once more): one step back makes that record
    // the next one read, and the joins start over from it.
    TSourceTable* driver = FirstSourceTable();
    if (driver == nullptr) return false;
    // Rows read from an index go on from their own place.
    if (driver->RecordBuffer() == nullptr) driver->AllocRecordBuffer();
    if (driver->RangeRows == nullptr) driver->Cursor->GetPriorRecord(driver->RecordBuffer());
    return driver->NextDriverRow();
}

}  // namespace varnok4
