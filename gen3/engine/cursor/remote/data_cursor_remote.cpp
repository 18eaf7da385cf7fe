// The remote half of the table cursor: each operation of a cursor of a remote
// session becomes one request to the database server. No session can be remote
// until the remote client arrives, so none of these is reached yet; they keep
// the places the remote client fills without touching the local code.
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3 {

bool TDataCursor::IsRemote() const { return Directory != nullptr && Directory->IsRemote(); }

void TDataCursor::CreateRemote(bool /*attachOnly*/) {}

void TDataCursor::DestroyRemote() {}

void TDataCursor::OpenRemote(bool /*attach*/) {}

void TDataCursor::CloseRemote() {}

std::unique_ptr<TDataCursor> TDataCursor::CloneRemote() { return nullptr; }

void TDataCursor::RefreshRemote() {}

}  // namespace varnok3
