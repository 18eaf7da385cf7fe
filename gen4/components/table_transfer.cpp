// The table component's transfers: text import and export and table streams,
// on the table's own cursor while it is open, else on a temporary cursor that
// opens the table shared for the operation alone.
#include "gen4/components/table.h"
#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

void TVARNOKTable::WithTableCursor(const std::function<void(TDataCursor&)>& Transfer) {
    TInUseScope scope(*this, iuTableFiles);
    TDataCursor* cursor = FCursor != nullptr ? FCursor : CreateTempCursor(true, false);
    try {
        Transfer(*cursor);
    } catch (...) {
        try {
            FreeTempCursor(cursor);
        } catch (...) {
            // The transfer's own failure is the one to report.
        }
        throw;
    }
    FreeTempCursor(cursor);
}

void TVARNOKTable::ImportTable(const std::string& FileName, char Delimiter, bool ReadHeaders,
                               const std::vector<std::string>* Fields, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecimalSeparator) {
    WithTableCursor([&](TDataCursor& cursor) {
        ImportFromCursor(cursor, FileName, Delimiter, ReadHeaders, Fields, DateFormat, TimeFormat, DecimalSeparator);
    });
}

void TVARNOKTable::ExportTable(const std::string& FileName, char Delimiter, bool WriteHeaders,
                               const std::vector<std::string>* Fields, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecimalSeparator) {
    WithTableCursor([&](TDataCursor& cursor) {
        ExportFromCursor(cursor, FileName, Delimiter, WriteHeaders, Fields, DateFormat, TimeFormat, DecimalSeparator);
    });
}

void TVARNOKTable::LoadFromStream(platform::TStream& Stream) {
    WithTableCursor([&](TDataCursor& cursor) { LoadFromStreamCursor(cursor, Stream); });
}

void TVARNOKTable::SaveToStream(platform::TStream& Stream) {
    WithTableCursor([&](TDataCursor& cursor) { SaveToStreamCursor(cursor, Stream); });
}

}  // namespace varnok4
