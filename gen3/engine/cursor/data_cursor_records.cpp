// Record access and editing of the table cursor: reads, appends, changes, deletes, record locks, flushes.
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3 {}  // namespace varnok3
