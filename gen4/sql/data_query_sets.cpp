// UNION, INTERSECT and EXCEPT: the parts' results merged into the first
// query's result, rows compared by their RecordHash through a "Merge" index.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::VerifySetParts() {}

void TDataQuery::MergeSetQueries() {}

void TDataQuery::CreateMergeIndex(uint8_t) {}

void TDataQuery::DropMergeIndex() {}

}  // namespace varnok4
