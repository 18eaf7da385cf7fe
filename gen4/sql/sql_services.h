// The SQL library's answers to the expression language (source tables as
// references, custom-function argument names, sub-selects), registered with
// the engine once per process.
#pragma once

namespace varnok4 {

// Registers the services (once; later calls do nothing). Every statement
// calls it when it is made.
void InstallSqlExpressionServices();

}  // namespace varnok4
