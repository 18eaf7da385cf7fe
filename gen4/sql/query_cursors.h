// The cursors a statement makes for its source tables and its result.
//
// A small statement makes and frees two or three cursors, each a large
// object: its block comes from the allocator's slow path, which also gathers
// its small free blocks on the way, every time. A cursor made here takes a
// block an earlier statement's cursor of this thread gave back, and freeing it
// gives the block back; the cursor itself is always made and destroyed in
// full, so that nothing of one statement's cursor reaches the next. A cursor
// made here may also be freed with `delete`: its block then goes to the
// allocator.
#pragma once

namespace varnok4 {

class TDataCursor;
class TDataDirectory;

TDataCursor* NewQueryCursor(TDataDirectory& directory);
// Destroys the cursor (nil: nothing) and keeps its block for the next one.
void FreeQueryCursor(TDataCursor* cursor) noexcept;

struct TQueryCursorDeleter {
    void operator()(TDataCursor* cursor) const noexcept { FreeQueryCursor(cursor); }
};

}  // namespace varnok4
