// The SQL library's answers to the expression language.
#include "gen4/sql/sql_services.h"

namespace varnok4 {

void InstallSqlExpressionServices() {}

}  // namespace varnok4
