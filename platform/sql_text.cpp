// What a provider reads off an SQL text.
#include "platform/sql_text.h"

#include "platform/field_defs.h"

namespace platform {

std::string GetTableNameFromSQL(const std::string& SQL) { return std::string(); }

std::unique_ptr<TIndexDef> GetIndexForOrderBy(const std::string& SQL, TDataSet* DataSet) { return nullptr; }

}  // namespace platform
