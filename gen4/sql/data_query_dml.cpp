// INSERT, UPDATE and DELETE: their grammar after the first keyword.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::ParseInsert() {}
void TDataQuery::ParseUpdate() {}
void TDataQuery::ParseDelete() {}

}  // namespace varnok4
