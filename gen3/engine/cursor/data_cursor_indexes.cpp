// Rebuilding the deleted-records index and dropping indexes of the table cursor.
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3 {}  // namespace varnok3
