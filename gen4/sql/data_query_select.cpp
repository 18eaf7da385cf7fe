// SELECT: its clauses in their fixed order, FROM with joins, the options, set
// operations, and the option clauses INSERT, UPDATE and DELETE share.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::ParseSelect() {}
void TDataQuery::ParseInto() {}
void TDataQuery::ParseFrom() {}
void TDataQuery::ParseJoins(int32_t) {}
int32_t TDataQuery::CountOpenParentheses() { return 0; }
void TDataQuery::ParseWhere() {}
void TDataQuery::ParseGroupBy() {}
void TDataQuery::ParseHaving() {}
void TDataQuery::ParseOrderBy() {}
void TDataQuery::ParseSelectOptions() {}
void TDataQuery::ParseTop() {}
void TDataQuery::ParseLocale() {}
void TDataQuery::ParseEncryption() {}
void TDataQuery::ParseNoJoinOptimize() {}
void TDataQuery::ParseJoinOptimizeCosts() {}
void TDataQuery::ParseSetOperations() {}
void TDataQuery::ParseCommitClause() {}
void TDataQuery::ParseInsertOptions() {}
void TDataQuery::ParseUpdateOptions() {}
void TDataQuery::ParseDeleteOptions() {}
void TDataQuery::CheckDuplicateCorrelation(const std::string&, TSourceTable*) {}

}  // namespace varnok4
