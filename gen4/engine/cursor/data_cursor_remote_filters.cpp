// Filters of a remote cursor: the server evaluates them on its own copy of
// the table and answers callback filters through the client.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/data_cursor_remote.h"

namespace varnok4 {

}  // namespace varnok4
