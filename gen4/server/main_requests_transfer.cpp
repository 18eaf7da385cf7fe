// The main server's requests on an open table that move many records: empty,
// copy, import and export of delimited text, table streams, and index changes.
//
// Each runs the client's cursor operation on the server's cursor and answers
// the cursor's state. The right is checked before any field after the handle
// is read. The callbacks a request asks for are installed on the cursor first
// and stay there for later requests; a copy and the index additions take off
// those they were not asked for, and a stream load installs or takes off the
// record-error callback as it asks. While an operation waits for a callback
// answer, the requests the client sends meanwhile may not name its cursor,
// close its database or log out (the handle steps refuse them).
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire_transfer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/main_thread.h"

namespace varnok4 {

namespace {

constexpr const char* IndexBuildStoppedText = "The index was not added: losing records was declined";

}  // namespace

TServerThread::THandler TServerThread::RouteOfTransferRequest(uint16_t code) {
    switch (code) {
        case REQUEST_EMPTYTABLE: return &TServerThread::HandleEmptyTable;
        case REQUEST_COPYTABLE: return &TServerThread::HandleCopyTable;
        case REQUEST_IMPORTTABLE: return &TServerThread::HandleImportTable;
        case REQUEST_EXPORTTABLE: return &TServerThread::HandleExportTable;
        case REQUEST_LOADFROMSTREAM: return &TServerThread::HandleLoadFromStream;
        case REQUEST_SAVETOSTREAM: return &TServerThread::HandleSaveToStream;
        case REQUEST_ADDPRIMARYINDEX: return &TServerThread::HandleAddPrimaryIndex;
        case REQUEST_ADDSECONDARYINDEX: return &TServerThread::HandleAddSecondaryIndex;
        case REQUEST_DELETEINDEX: return &TServerThread::HandleDeleteIndex;
        case REQUEST_DELETEALLINDEXES: return &TServerThread::HandleDeleteAllIndexes;
        default: return RouteOfFilterRequest(code);
    }
}

void TServerThread::HandleEmptyTable() {
    TDataCursor& cursor = ReadCursorHandle();
    CheckRight(cursor.Directory, drDelete);
    cursor.EmptyTable();
    ReplyState(cursor);
}

void TServerThread::HandleCopyTable() {
    TDataCursor& cursor = ReadCursorHandle();
    CheckRight(cursor.Directory, drCreate);
    TRequestFields in(Request());
    const TWireCopyRequest copy = ReadCopyRequest(in);
    // The new table is a bare name; its database is one the server resolves
    // for this user, who needs drCreate there too (checked by the copy).
    RequireBareTableName(cursor.Directory, copy.DestinationTable);
    SetCursorCallback(cursor, cbProgress, copy.WantProgress, true);
    cursor.CopyTable(copy.DestinationDatabase, copy.DestinationTable, copy.CopyIndexes, copy.WantProgress);
    ReplyState(cursor);
}

TDataCursor& TServerThread::ReadPositionedCursor(TRequestFields& in, std::optional<TDatabaseRight> right) {
    TDataCursor& cursor = ReadCursorHandle();
    if (right) CheckRight(cursor.Directory, *right);
    RestoreClientPosition(in, cursor);
    return cursor;
}

void TServerThread::HandleImportTable() { ServeTextTransfer(drInsert, false); }

// Reading the table is all an export needs: the read right opened the cursor.
void TServerThread::HandleExportTable() { ServeTextTransfer(std::nullopt, true); }

void TServerThread::ServeTextTransfer(std::optional<TDatabaseRight> right, bool exporting) {
    TRequestFields in(Request());
    TDataCursor& cursor = ReadPositionedCursor(in, right);
    const TWireTransferOptions options = ReadTransferOptions(in);
    const std::string path = ClientFilePath(cursor.Directory, options.FileName, exporting);
    SetCursorCallback(cursor, cbProgress, options.WantProgress);
    const auto transfer = exporting ? &TDataCursor::ExportTable : &TDataCursor::ImportTable;
    (cursor.*transfer)(path, options.Delimiter, options.Fields, options.DateFormat, options.TimeFormat,
                       options.DecimalSeparator, options.Headers, options.WantProgress);
    ReplyState(cursor);
}

void TServerThread::HandleLoadFromStream() {
    TRequestFields in(Request());
    TDataCursor& cursor = ReadPositionedCursor(in, drInsert);
    std::vector<uint8_t> stream;
    const TWireStreamLoad load = ReadStreamLoad(in, stream, ClientVersion);
    const bool recordErrors = load.Mode == smChanges && load.WantRecordErrors;
    SetCursorCallback(cursor, cbProgress, load.WantProgress);
    // Unlike the other callbacks, record errors follow each load: a client
    // that did not ask for them answers none, and its load fails at the first.
    SetCursorCallback(cursor, cbRecordError, recordErrors, true);
    cursor.LoadFromStream(stream, load.Mode, load.WantProgress, recordErrors);
    stream = {};
    ReplyState(cursor);
}

void TServerThread::HandleSaveToStream() {
    TRequestFields in(Request());
    TDataCursor& cursor = ReadPositionedCursor(in, std::nullopt);
    const TWireStreamSave save = ReadStreamSave(in, ClientVersion);
    SetCursorCallback(cursor, cbProgress, save.WantProgress);
    std::vector<uint8_t> stream = cursor.SaveToStream(save.Mode, save.WantProgress);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteStreamBytes(out, stream);
    stream = {};
    WriteCursorStateOf(out, cursor);
    FinishReply();
}

void TServerThread::HandleAddPrimaryIndex() { ServeIndexAddition(true); }

void TServerThread::HandleAddSecondaryIndex() { ServeIndexAddition(false); }

void TServerThread::ServeIndexAddition(bool primary) {
    TRequestFields in(Request());
    TDataCursor& cursor = ReadPositionedCursor(in, drCreate);
    TWireIndexAddition addition = ReadIndexAddition(in, ClientVersion);
    // A client that cannot ask for data-lost questions gets none, whatever an
    // earlier request installed.
    SetCursorCallback(cursor, cbProgress, addition.WantProgress, true);
    SetCursorCallback(cursor, cbDataLost, addition.WantDataLost, true);
    // Records that break a unique index go through the data-lost question,
    // never unasked (a cursor without the callback answers continue).
    const auto add = primary ? &TDataCursor::AddPrimaryIndex : &TDataCursor::AddSecondaryIndex;
    // A build the client stopped leaves the table as it was; answering it as
    // done would have the client take an index the table does not have.
    if (!(cursor.*add)(addition.Descriptor, false, addition.WantProgress, addition.WantDataLost)) {
        cursor.RaiseError(VARNOK_KEYVIOL, {.IndexName = primary ? std::string() : addition.Descriptor.Name(),
                                           .MessageText = IndexBuildStoppedText});
    }
    ReplyState(cursor);
}

void TServerThread::HandleDeleteIndex() {
    TRequestFields in(Request());
    TDataCursor& cursor = ReadPositionedCursor(in, drDrop);
    cursor.DeleteIndex(Request().ReadText());
    ReplyState(cursor);
}

void TServerThread::HandleDeleteAllIndexes() {
    TRequestFields in(Request());
    TDataCursor& cursor = ReadPositionedCursor(in, drDrop);
    cursor.DeleteAllIndexes();
    ReplyState(cursor);
}

}  // namespace varnok4
