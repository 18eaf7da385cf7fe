// Steps of the cursor's index work shared by the key maintenance of the core and
// the index definitions of maintenance/: which index is current, and whether
// there is a table to hold any.
#pragma once

#include <cstdint>

#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

// Index definitions live in the open table: a closed cursor has none to work on.
inline void RequireOpenTable(TDataCursor& cursor) {
    if (cursor.GetTable() == nullptr) cursor.GetPages();  // raises
}

// Makes index `n` current even when it is current already: its definition may
// have changed underneath.
inline void SelectIndexAgain(TDataCursor& cursor, int32_t n) {
    cursor.Position.IndexNumber = NoIndexLoaded;
    cursor.SetIndexNumber(n);
}

// Gives the cursor back the index it had, also the "none yet" of an open.
inline void RestoreIndex(TDataCursor& cursor, int32_t n) {
    if (n == NoIndexLoaded) {
        cursor.Position.IndexNumber = NoIndexLoaded;
        return;
    }
    SelectIndexAgain(cursor, n);
}

}  // namespace varnok4
