// The result cursor and the result table of a canned SELECT.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::CreateResultCursor() {}

void TDataQuery::CreateResultTable() {}

}  // namespace varnok4
