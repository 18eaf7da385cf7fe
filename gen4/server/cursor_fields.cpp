#include "gen4/server/cursor_fields.h"

#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

void TRequestFields::RaiseMalformed() { Request.DataEngine().RaiseEngineError(VARNOK_UNCOMPRESS); }

void WriteCursorStateOf(TWireFieldWriter& writer, TDataCursor& cursor) {
    TThreadSpare<TWireCursorState> spare;
    TWireCursorState& state = spare.Value;
    state.RecNo = cursor.GetRecNo();
    state.PhysicalRecNo = cursor.GetPhysicalRecNo();
    state.RecordCount = cursor.GetRecordCount();
    state.PhysicalRecordCount = cursor.GetPhysicalRecordCount();
    state.LastAutoIncValue = cursor.GetLastAutoIncValue();
    state.LastUpdated = cursor.GetLastUpdated();
    state.TableRecordCount = cursor.GetTableRecordCount();
    state.Key.resize(size_t(cursor.GetBookmarkSize()));
    cursor.GetBookmark(state.Key.data());
    state.Bof = cursor.Position.Bof;
    state.Eof = cursor.Position.Eof;
    WriteCursorState(writer, state);
}

void RestoreClientPosition(TWireFieldReader& reader, TDataCursor& cursor) {
    TThreadSpare<TWireClientPosition> spare;
    TWireClientPosition& position = spare.Value;
    ReadClientPosition(reader, uint32_t(cursor.GetBookmarkSize()), position);
    try {
        cursor.RestoreClientPosition(position.Key.data(), position.Bof, position.Eof);
    } catch (...) {
        cursor.InSync = true;
        throw;
    }
}

void WriteRecordImage(TWireFieldWriter& writer, TDataCursor& cursor, const uint8_t* record) {
    writer.WriteField({record, size_t(cursor.GetRecordSize())});
}

}  // namespace varnok4
