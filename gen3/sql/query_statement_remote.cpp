// The remote half of the statement handle: the server's statement made,
// prepared and freed, the server's callbacks answered while it prepares, and
// the server's result opened as an attached remote cursor.
//
// Requests (all fields little-endian, each a field of its own):
//   CREATESTMT   the database's server handle (4)          -> statement handle (4)
//   PREPARESTMT  statement handle (4), text length (4), text, request-live flag (1),
//                maximum row count (4)                      -> kind (1), live (1),
//                result-not-owned (1), select-all (1, from 3.06), and from 3.09 for
//                a SELECT the result's description (OpenRemoteResult)
//   FREESTMT     statement handle (4)                       -> nothing
// Callbacks during a prepare: a reply of code 11284 whose first field is the
// kind (2 bytes): 11 password and 12 progress are answered with CALLBACKRESPONSE,
// 13 statement information and 14 value are not; any other kind is skipped. A
// callback this side cannot serve is still answered, with 0 (no password, stop),
// and its failure raised once the prepare's own reply has arrived.
#include <exception>
#include <utility>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/remote_callbacks.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"

namespace varnok3 {

namespace {

// Server callback kinds of a statement request.
enum TStatementCallbackKind : uint16_t {
    scbPassword = 11,
    scbProgress = 12,
    scbStatementInfo = 13,
    scbValue = 14,
};

// The database name under which a canned server result is attached.
constexpr const char* RemoteQueryDatabase = "Remote_Query";

}  // namespace

// ---- The session's request steps -------------------------------------------------------------

void TQueryStatement::EnsureConnected() { Session.EnsureConnected(); }
void TQueryStatement::SetRequestCode(uint16_t code) { Session.SetRequestCode(code); }
void TQueryStatement::BeginRequest() { Session.BeginRequest(); }
void TQueryStatement::WriteRequestField(const void* data, int32_t length) { Session.WriteRequestField(data, length); }
void TQueryStatement::FinishRequest() { Session.FinishRequest(); }
void TQueryStatement::SendRequest() { Session.SendRequest(); }
void TQueryStatement::ReceiveReplyFrame() { Session.ReceiveReplyFrame(); }
uint16_t TQueryStatement::GetReplyCode() const { return Session.GetReplyCode(); }
int32_t TQueryStatement::ReadReplyField(void* buffer, int32_t capacity) {
    return Session.ReadReplyField(buffer, capacity);
}
void TQueryStatement::CheckReplyError() { Session.CheckReplyError(); }

void TQueryStatement::SendAndWait() {
    // The session sends a request again only when it cannot have changed
    // anything; an answered callback or a prepare never is.
    Session.SendAndWait([this] { WaitForReply(); });
}

// ---- Life on the server ------------------------------------------------------------------------

void TQueryStatement::CreateRemote() {
    EnsureConnected();
    SetRequestCode(REQUEST_CREATESTMT);
    BeginRequest();
    Session.WriteRequestValue<uint32_t>(Directory->ServerHandle());
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    ServerStatementHandle = Session.ReadReplyValue<uint32_t>();
}

void TQueryStatement::DestroyRemote() noexcept {
    // The statement goes whatever the server answers; the server frees its
    // statements with the session in any case.
    try {
        EnsureConnected();
        SetRequestCode(REQUEST_FREESTMT);
        BeginRequest();
        Session.WriteRequestValue<uint32_t>(ServerStatementHandle);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
    } catch (...) {
        // Nothing of the server's answer changes what is freed here.
    }
    try {
        CloseRemoteResult();
    } catch (...) {
        // Its references are cleared already.
    }
}

void TQueryStatement::PrepareRemote(std::string_view text) {
    Database();
    // The result of the last text lives until the next prepare.
    CloseRemoteResult();
    StatementKind = skUnknown;
    Live = ResultNotOwned = SelectAll = false;
    EnsureConnected();
    SetRequestCode(REQUEST_PREPARESTMT);
    BeginRequest();
    Session.WriteRequestValue<uint32_t>(ServerStatementHandle);
    Session.WriteRequestValue<int32_t>(int32_t(text.size()));
    Session.WriteRequestText(text);
    Session.WriteRequestValue<uint8_t>(RequestLive ? 1 : 0);
    Session.WriteRequestValue<int32_t>(MaxRowCount);
    FinishRequest();
    try {
        SendAndWait();
        CheckReplyError();
        ReadStatementInfo();
    } catch (...) {
        // A failed prepare describes nothing, not even a result one of its
        // callbacks had opened.
        StatementKind = skUnknown;
        Live = ResultNotOwned = SelectAll = false;
        try {
            CloseRemoteResult();
        } catch (...) {
            // The prepare's failure is the one passed on.
        }
        throw;
    }
}

void TQueryStatement::ReadStatementInfo() {
    StatementKind = Session.ReadReplyValue<uint8_t>();
    Live = Session.ReadReplyValue<uint8_t>() != 0;
    ResultNotOwned = Session.ReadReplyValue<uint8_t>() != 0;
    if (Session.GetServerVersion() >= ServerVersion306) SelectAll = Session.ReadReplyValue<uint8_t>() != 0;
    // Older servers leave the result to be opened by other means.
    if (Session.GetServerVersion() >= ServerVersion309 && StatementKind == skSelect) {
        CloseRemoteResult();
        OpenRemoteResult();
    }
}

// ---- Callbacks -------------------------------------------------------------------------------------

namespace {

// The answer to a callback of `kind` that could not be served: the password is
// not tried again, the operation does not go on. Kinds that ask for no answer
// get none.
TCallbackAnswer RefusalOf(uint16_t kind) {
    switch (kind) {
        case scbPassword:
        case scbProgress:
            return {0};
        default:
            return {};
    }
}

}  // namespace

uint16_t TQueryStatement::WaitForReply() {
    return WaitForRemoteReply(Session, [this](uint16_t kind) { return ServeCallback(kind); }, RefusalOf);
}

TCallbackAnswer TQueryStatement::ServeCallback(uint16_t kind) {
    switch (kind) {
        case scbPassword:
            return {uint8_t(DoPassword() ? 1 : 0)};
        case scbProgress: {
            const int16_t number = Session.ReadReplyValue<int16_t>();
            uint8_t answer = Session.ReadReplyValue<uint8_t>();
            DoStatus(number, &answer);
            return {answer};
        }
        case scbStatementInfo: {
            ReadStatementInfo();
            // The server has taken the transaction step already: the database
            // here follows without a request of its own.
            TDataDirectory& database = Database();
            if (StatementKind == skStartTransaction)
                database.StartTransaction(true);
            else if (StatementKind == skRollback)
                database.Rollback(true);
            else if (StatementKind == skCommit)
                database.Commit(true, false, true);
            return {};
        }
        case scbValue:
            DoValueCallback(Session.ReadReplyValue<int16_t>());
            return {};
        default:
            // A kind this client does not know needs no answer.
            return {};
    }
}

// ---- The server's result ------------------------------------------------------------------------

void TQueryStatement::OpenRemoteResult() {
    ResultDatabaseName = Live ? Session.ReadReplyText() : std::string(RemoteQueryDatabase);
    ResultDatabase = &Session.OpenDatabase(ResultDatabaseName, std::string(), true);
    try {
        RemoteResult = std::make_unique<TDataCursor>(*ResultDatabase, true);
        // The server's cursor belongs to the server's statement: a description
        // cut short leaves nothing for this client to close or free there.
        RemoteResult->SetQueryResult(true);
        RemoteResult->ReadRemoteCursorInfo();
        RemoteResult->OpenCursor(true);
        if (Live) {
            if (SelectAll)
                RemoteResult->PrepareCalculatedFields();
            else
                RemoteResult->ReadRemoteFieldDescriptors();
        }
    } catch (...) {
        // A result described only in part is not kept.
        try {
            CloseRemoteResult();
        } catch (...) {
            // The failure of the open is the one passed on.
        }
        throw;
    }
}

void TQueryStatement::CloseRemoteResult() {
    // Both references are cleared whatever closing meets.
    std::unique_ptr<TDataCursor> cursor = std::move(RemoteResult);
    TDataDirectory* database = std::exchange(ResultDatabase, nullptr);
    std::exception_ptr error;
    if (cursor) {
        try {
            cursor->CloseCursor();
        } catch (...) {
            error = std::current_exception();
        }
        cursor.reset();
    }
    // The server keeps its database: the reference here is released alone.
    if (database != nullptr) Session.CloseDatabase(database, true);
    if (error) std::rethrow_exception(error);
}

}  // namespace varnok3
