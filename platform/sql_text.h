// What a provider reads off an SQL text without running it: the table it
// reads and the order it asks for.
#pragma once

#include <memory>
#include <string>

namespace platform {

class TDataSet;
class TIndexDef;

// The name of the one table a SELECT reads (the name after FROM, without
// quotes or brackets); "" when the text reads no table, several tables, a
// join or a sub-select.
std::string GetTableNameFromSQL(const std::string& SQL);
// An index definition of the ORDER BY columns of SQL (descending ones in its
// descending fields), the columns named as DataSet's fields when a position
// number stands for one; nullptr without ORDER BY.
std::unique_ptr<TIndexDef> GetIndexForOrderBy(const std::string& SQL, TDataSet* DataSet);

}  // namespace platform
