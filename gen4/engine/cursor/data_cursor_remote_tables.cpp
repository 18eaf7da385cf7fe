// Table operations on a closed table, run by the server on its own files:
// create, alter, verify and repair, upgrade, delete, rename, optimize, and the
// full-text parameters of a table.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/data_cursor_remote.h"

namespace varnok4 {

}  // namespace varnok4
