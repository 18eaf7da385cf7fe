// Index selection, positioning, ranges, record numbers and counts, bookmarks of the table cursor.
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3 {}  // namespace varnok3
