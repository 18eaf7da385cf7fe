// Source tables: naming. Opening, joins and record buffers come with the
// statements that read tables.
#include "gen4/sql/source_table.h"

#include "gen4/sql/data_query.h"

namespace varnok4 {

TSourceTable::TSourceTable(TDataQuery& query) : Query(query) {}

TSourceTable::~TSourceTable() = default;

void TSourceTable::SetTableName(const std::string& name) {
    if (TableName == name) return;
    TableName = name;
}

void TSourceTable::SetCorrelationName(const std::string& name) {
    if (Cursor != nullptr || CorrelationName == name) return;
    CorrelationName = name;
}

}  // namespace varnok4
