// Steps of the table cursor that belong to layers still to come. Each keeps the
// place its caller calls and does nothing until its layer arrives:
// the BLOB steps of a record: until the cursor reads and writes BLOBs, tables
// with BLOB fields are created, opened and edited with those fields NULL, so no
// record refers to a BLOB and there is nothing to number, save or free.
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3 {

// ---- BLOB steps of a record ----------------------------------------------------------------------

void TDataCursor::AssignBlobIds(uint8_t* /*image*/, bool /*physical*/) {}

bool TDataCursor::SaveBlobs() { return false; }

void TDataCursor::StoreBlobReferences(uint8_t* /*image*/, bool /*physical*/) {}

void TDataCursor::EmptyRecordBlobs(uint8_t* /*image*/) {}

void TDataCursor::FreeRecordBlobs(uint8_t* /*image*/) {}

void TDataCursor::FreeAllBlobs(bool /*all*/, bool /*noRequest*/) {}

}  // namespace varnok3
