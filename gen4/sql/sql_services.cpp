// The SQL library's answers to the expression language: which references are
// source tables, their cursors, the names of custom-function arguments, and
// sub-selects.
#include "gen4/sql/sql_services.h"

#include <mutex>

#include "gen4/engine/core/engine_expression_link.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/source_table.h"
#include "gen4/support/expr_cursor_link.h"

namespace varnok4 {

namespace {

TLiveReferences& LiveSourceTables() {
    static TLiveReferences tables;
    return tables;
}

class TSqlServices final : public TSqlExpressionServices {
public:
    bool IsSourceTable(void* reference) override {
        return reference != nullptr && LiveSourceTables().Holds(reference);
    }
    void* SourceTableCursor(void* sourceTable) override {
        if (!IsSourceTable(sourceTable)) return nullptr;
        return static_cast<TSourceTable*>(sourceTable)->Cursor;
    }
    // A column argument is named after the table it is read from; the
    // function's own reference stands in for an argument bound to none.
    bool CustomFunctionArgumentTable(void* functionReference, const TExpToken& argument,
                                     std::string& tableName) override {
        if (!IsSourceTable(functionReference)) return false;
        void* table = IsSourceTable(argument.Reference) ? argument.Reference : functionReference;
        tableName = static_cast<TSourceTable*>(table)->TableName;
        return true;
    }
    // The parser gave the sub-select token its query; a token without one
    // never reaches here.
    int32_t ExecuteSubQuery(void* subQuery, TExpToken* inNode) override {
        return static_cast<TDataQuery*>(subQuery)->ExecuteSubQuery(inNode);
    }
};

}  // namespace

void InstallSqlExpressionServices() {
    static TSqlServices services;
    static std::once_flag installed;
    std::call_once(installed, [] { SetSqlExpressionServices(&services); });
}

void RegisterSourceTable(const TSourceTable* table) { LiveSourceTables().Add(table); }

void UnregisterSourceTable(const TSourceTable* table) { LiveSourceTables().Remove(table); }

}  // namespace varnok4
