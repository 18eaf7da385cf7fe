// The SQL library's answers to the expression language (source tables as
// references, custom-function argument names, sub-selects), registered with
// the engine once per process.
#pragma once

namespace varnok4 {

class TSourceTable;

// Registers the services (once; later calls do nothing). Every statement
// calls it when it is made.
void InstallSqlExpressionServices();

// Source tables enter the registry when they are made and leave it when they
// are freed: a reference is taken for a source table only while one lives at
// that address.
void RegisterSourceTable(const TSourceTable* table);
void UnregisterSourceTable(const TSourceTable* table);

}  // namespace varnok4
