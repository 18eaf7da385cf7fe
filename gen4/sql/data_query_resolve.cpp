// Name resolution: source columns and tables, result columns, table sets, the
// column resolvers and readers, the live field map, source tables at open and refresh.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Answers each name lookup of a query with its neutral result: the finders return null, the
// predicates and column resolvers return false, and the readers, the field map and the open and
// refresh steps return at once. No method reads or changes the query, and none hands data to
// another. Output references such as `fieldNumber` and `position` keep what the caller put in
// them, so a caller has to test the returned pointer before using them.
TSourceTable* TDataQuery::FindSourceColumn(const std::string& correlationName, const std::string& columnName, int32_t& fieldNumber, bool allowEmpty) { return nullptr; }

TSourceTable* TDataQuery::FindSourceTable(const std::string& correlationName) const { return nullptr; }

TResultField* TDataQuery::FindResultField(bool anyKind, const std::string& name, int32_t& position, const std::string& correlationName) const { return nullptr; }

TResultField* TDataQuery::FindResultFieldByExpression(const TExpToken* tree) const { return nullptr; }

bool TDataQuery::ReferencedTables(std::string& tableSet, size_t maxLength, TExpToken* tree) { return false; }

// `merged` is left as passed in, so after false it may still hold the text of an earlier call.
bool TDataQuery::MergeTableSets(const std::string& left, const std::string& right, std::string& merged) { return false; }

bool TDataQuery::HasCrossTableComparison(TExpToken* tree) { return false; }

bool TDataQuery::ResolveSourceColumn(void* data, TExpToken* node) { return false; }

bool TDataQuery::ResolveConditionColumn(void* data, TExpToken* node) { return false; }

bool TDataQuery::ResolveAggregateColumn(void* data, TExpToken* node) { return false; }

bool TDataQuery::ResolveResultColumn(void* data, TExpToken* node) { return false; }

void TDataQuery::SetColumnResolver(ColumnResolverRoutine routine) {}

void* TDataQuery::CreateExpressionSourceTable(const std::string& tableName) { return nullptr; }

void TDataQuery::ReadSourceColumn(void* owner, uint8_t* recordBuffer, TExpToken* node) {}

void TDataQuery::ReadResultColumn(void* owner, uint8_t* recordBuffer, TExpToken* node) {}

void TDataQuery::SetLiveFieldMap() {}

void TDataQuery::OpenSourceTables() {}

void TDataQuery::OpenFunctionTables() {}

void TDataQuery::RefreshSourceTables() {}

void TDataQuery::RefreshFunctionTables() {}

}  // namespace varnok4
