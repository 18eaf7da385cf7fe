// Table definition operations of a remote cursor on a closed table: the server
// checks the table (its header, its password) and deletes or renames it, or
// sends its data-file header.
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/support/engine_error_codes.h"

namespace varnok3 {

void TDataCursor::SendTableRequest(uint16_t code, const std::string* newName) {
    TDataSession& session = RemoteSession();
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    session.WriteRequestValue<int32_t>(ServerHandle);
    session.WriteRequestText(TableName);
    session.WriteRequestValue<uint8_t>(InMemory ? 1 : 0);
    if (newName != nullptr) session.WriteRequestText(*newName);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

void TDataCursor::DeleteTableRemote() {
    CheckClosed();
    SendTableRequest(REQUEST_DELETETABLE, nullptr);
}

void TDataCursor::RenameTableRemote(const std::string& newName) {
    CheckClosed();
    SendTableRequest(REQUEST_RENAMETABLE, &newName);
}

TDataHeaderImage TDataCursor::GetDataHeaderRemote() {
    SendTableRequest(REQUEST_GETDATAHEADER, nullptr);
    TDataHeaderImage header{};
    if (RemoteSession().ReadReplyField(header.data(), int32_t(header.size())) != int32_t(header.size()))
        RaiseEngineError(VARNOK_UNCOMPRESS);
    return header;
}

}  // namespace varnok3
