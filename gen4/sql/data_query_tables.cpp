// The table, index and transaction statements: their grammar, the clause
// parsers they share, column and index definitions, constant texts.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Supplies the grammar entries that ParseQuery dispatches to, none of which consumes a token: the
// parser still stands on the token after the statement's keywords when they return. The column and
// index parsers leave their reference arguments as they were. The constant parsers return empty
// values or a zero character, except for the decimal character, which is a point.
void TDataQuery::ParseCreateTable() {}
void TDataQuery::ParseAlterTable() {}
void TDataQuery::ParseCreateIndex() {}
void TDataQuery::ParseEmptyTable() {}
void TDataQuery::ParseOptimizeTable() {}
void TDataQuery::ParseExportTable() {}
void TDataQuery::ParseImportTable() {}
void TDataQuery::ParseVerifyTable() {}
void TDataQuery::ParseRepairTable() {}
void TDataQuery::ParseUpgradeTable() {}
void TDataQuery::ParseDropTable() {}
void TDataQuery::ParseRenameTable() {}
void TDataQuery::ParseDropIndex() {}
void TDataQuery::ParseStartTransaction() {}
void TDataQuery::ParseRollback() {}
void TDataQuery::ParseCommit() {}
void TDataQuery::ParseColumnDefinition(TCreateField&, bool) {}
void TDataQuery::ParseColumnOptions(TCreateField&) {}
void TDataQuery::ParseIndexColumn(TCreateIndexField&) {}
std::string TDataQuery::ParseConstantText() { return {}; }
TCharSet TDataQuery::ParseConstantCharSet() { return {}; }
char TDataQuery::ParseDelimiterChar() { return 0; }
char TDataQuery::ParseDecimalChar() { return '.'; }
void TDataQuery::ParseDefaultLiteral(const std::string&, std::string&) {}

}  // namespace varnok4
