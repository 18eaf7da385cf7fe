// Operations on an open table that the server runs on its own files: empty,
// copy, import and export, table streams and index changes.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/data_cursor_remote.h"

namespace varnok4 {

}  // namespace varnok4
