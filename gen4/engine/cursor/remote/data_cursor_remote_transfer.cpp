// Operations on an open table that the server runs on its own files: empty,
// copy, import and export, table streams and index changes.
//
// The server reports progress, data-lost questions and record errors while it
// works; the request's reply loop hands them to this cursor's callbacks
// (data_cursor_remote.cpp). The reply ends with the server cursor's state. An
// index change is made on the client's table object too, once the server
// made it, so that key sizes and index descriptions follow the server's.
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire_transfer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/data_cursor_remote.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/data_table.h"

namespace varnok4 {

namespace {

// A server older than 4.17 reads no stream mode and would apply any stream as
// plain records: a mode it cannot honour is refused before anything is sent.
void RequireStreamMode(TDataSession& session, uint8_t streamMode) {
    if (streamMode != smPlain && session.GetServerVersion() < StreamModeVersion)
        session.Engine().RaiseEngineError(VARNOK_REMOTEVERSION, {.RemoteAddress = session.GetServerAddress()});
}

}  // namespace

void TDataCursor::RemoteEmptyTable() {
    TCursorRequest request(*this, REQUEST_EMPTYTABLE);
    request.Run();
    // The server freed its buffers of the old values.
    FreeAllBlobs(true, true);
    request.ReadState();
}

void TDataCursor::RemoteCopyTable(const std::string& databaseName, const std::string& newTableName,
                                  bool copyIndexes, bool progressWanted) {
    TCursorRequest request(*this, REQUEST_COPYTABLE);
    WriteCopyRequest(request, {.DestinationDatabase = databaseName,
                               .DestinationTable = newTableName,
                               .CopyIndexes = copyIndexes,
                               .WantProgress = progressWanted});
    request.Run();
    request.ReadState();
}

void TDataCursor::RemoteTextTransfer(uint16_t code, const std::string& fileName, char delimiter,
                                     std::span<const TFieldDescriptor> fields, const std::string& dateFormat,
                                     const std::string& timeFormat, char decimalSeparator, bool headers,
                                     bool progressWanted) {
    TCursorRequest request(*this, code, true);
    WriteTransferOptions(request, {.FileName = fileName,
                                   .Delimiter = delimiter,
                                   .Fields = {fields.begin(), fields.end()},
                                   .DateFormat = dateFormat,
                                   .TimeFormat = timeFormat,
                                   .DecimalSeparator = decimalSeparator,
                                   .Headers = headers,
                                   .WantProgress = progressWanted});
    request.Run();
    request.ReadState();
}

std::vector<uint8_t> TDataCursor::RemoteSaveToStream(uint8_t streamMode, bool progressWanted) {
    RequireStreamMode(GetSession(), streamMode);
    TCursorRequest request(*this, REQUEST_SAVETOSTREAM, true);
    WriteStreamSave(request, {.Mode = streamMode, .WantProgress = progressWanted}, GetSession().GetServerVersion());
    request.Run();
    std::vector<uint8_t> stream = ReadStreamBytes(request);
    request.ReadState();
    return stream;
}

void TDataCursor::RemoteLoadFromStream(std::span<const uint8_t> buffer, uint8_t streamMode, bool progressWanted,
                                       bool recordErrorWanted) {
    RequireStreamMode(GetSession(), streamMode);
    TCursorRequest request(*this, REQUEST_LOADFROMSTREAM, true);
    WriteStreamLoad(request, buffer,
                    {.Mode = streamMode, .WantProgress = progressWanted, .WantRecordErrors = recordErrorWanted},
                    GetSession().GetServerVersion());
    request.Run();
    request.ReadState();
}

void TDataCursor::RemoteAddIndex(TIndexDescriptor& descriptor, bool primary, bool progressWanted,
                                 bool dataLostWanted) {
    const int32_t previous = Position.IndexNumber;
    TCursorRequest request(*this, primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX, true);
    WriteIndexAddition(request,
                       {.Descriptor = descriptor, .WantProgress = progressWanted, .WantDataLost = dataLostWanted},
                       GetSession().GetServerVersion());
    request.Run();
    if (primary) {
        Table->AddPrimaryIndex(descriptor);
    } else {
        Table->AddSecondaryIndex(descriptor);
    }
    // As on the server: no range, the previous index again (its definition
    // may be the new one), positioned as the reply says.
    ClearRange();
    Position.IndexNumber = NoIndexLoaded;
    SetIndexNumber(previous == NoIndexLoaded ? PrimaryIndexSlot : previous);
    UpdateFilterState();
    request.ReadState();
}

void TDataCursor::RemoteDeleteIndex(const std::string& name, int32_t slot) {
    TCursorRequest request(*this, REQUEST_DELETEINDEX, true);
    WriteTextField(request, name);
    request.Run();
    ClearRange();
    DropIndex(slot, true, true);
    Position.IndexNumber = NoIndexLoaded;
    SetIndexNumber(PrimaryIndexSlot);
    UpdateFilterState();
    request.ReadState();
}

void TDataCursor::RemoteDeleteAllIndexes() {
    TCursorRequest request(*this, REQUEST_DELETEALLINDEXES, true);
    request.Run();
    ClearRange();
    for (int32_t n = GetIndexCount(); n >= 0; --n) DropIndex(n, true, true);
    Position.IndexNumber = NoIndexLoaded;
    SetIndexNumber(PrimaryIndexSlot);
    UpdateFilterState();
    request.ReadState();
}

}  // namespace varnok4
