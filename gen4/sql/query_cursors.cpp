#include "gen4/sql/query_cursors.h"

#include <cstddef>
#include <new>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/support/kept_blocks.h"

namespace varnok4 {

namespace {

// Blocks of freed cursors, for the next cursors this thread makes: as many as
// a join of a few tables and its result use. A block is one `delete` frees.
constinit thread_local TKeptBlocks CursorBlocks(sizeof(TDataCursor), 4, false,
                                                [](void* block) noexcept { ::operator delete(block); });
thread_local TKeptBlocksRelease CursorBlockRelease(CursorBlocks);

}  // namespace

TDataCursor* NewQueryCursor(TDataDirectory& directory) {
    void* block = CursorBlocks.Take();
    if (block == nullptr) block = ::operator new(sizeof(TDataCursor));
    try {
        return new (block) TDataCursor(directory);
    } catch (...) {
        ::operator delete(block);
        throw;
    }
}

void FreeQueryCursor(TDataCursor* cursor) noexcept {
    if (cursor == nullptr) return;
    cursor->~TDataCursor();
    static_cast<void>(&CursorBlockRelease);
    if (!CursorBlocks.Keep(cursor)) ::operator delete(static_cast<void*>(cursor));
}

}  // namespace varnok4
