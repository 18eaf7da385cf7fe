// The transaction of a data-change statement and its interval commits.
#include "gen4/sql/statement_transaction.h"

#include "gen4/sql/data_query.h"

namespace varnok4 {

TStatementTransaction::TStatementTransaction(TDataQuery& query, TSourceTable& target) : Query(query), Target(target) {}

void TStatementTransaction::Begin() {}
void TStatementTransaction::RowWritten() { ++RowCount; }
void TStatementTransaction::Finish(bool) {}
void TStatementTransaction::Fail() noexcept {}
int32_t TStatementTransaction::DefaultInterval(int32_t, int32_t, int32_t) { return 0; }

}  // namespace varnok4
