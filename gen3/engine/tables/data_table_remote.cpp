// The remote half of a shared table. A remote table's files stay on the server,
// which opens and locks them; the table here only counts its users and keeps
// the record bitmaps. The remote client fills in reading the server's state
// (flags, headers and counters of the open reply); until it arrives no session
// can be remote, so these steps are never reached.
#include "gen3/engine/tables/data_table.h"

namespace varnok3 {

void TDataTable::OpenRemote() { OpenFlag = true; }

void TDataTable::CloseRemote() {
    UnlockAllRecords(false);
    CursorLocked.ClearAll();
}

}  // namespace varnok3
