// Server procedures the server program answers, and the small requests that
// report the server's name, description and clock.
//
// A procedure runs only when the configuration lets the session's user run it
// (an administrator, or the procedure's run right); a missing procedure and a
// refused one get the same 11300, so a client learns nothing of procedures it
// may not run. The parameter list is read and checked before the program's
// handler sees it (param_list_wire.h), and the handler's own list is checked
// again before it is sent.
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/param_list_data.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/data_server.h"
#include "gen4/server/main_thread.h"
#include "platform/datetime.h"

namespace varnok4 {

namespace {

// The error of a procedure the user may not run, or that does not exist.
constexpr uint16_t ProcedureNotFoundCode = 11300;

}  // namespace

TServerThread::THandler TServerThread::RouteOfProcedureRequest(uint16_t code) {
    switch (code) {
        case REQUEST_PROCEDURE: return &TServerThread::HandleProcedure;
        case REQUEST_GETSERVERNAME: return &TServerThread::HandleGetServerName;
        case REQUEST_GETSERVERDESC: return &TServerThread::HandleGetServerDesc;
        case REQUEST_GETDATETIME: return &TServerThread::HandleGetDateTime;
        case REQUEST_GETUTCDATETIME: return &TServerThread::HandleGetUtcDateTime;
        default: return RouteOfStatementRequest(code);
    }
}

void TServerThread::HandleProcedure() {
    const std::string name = Request().ReadText();
    if (!Server().Configuration().CanRunProcedure(GetUserName(), name))
        Engine().RaiseEngineError(ProcedureNotFoundCode, {.ProcedureName = name});
    TRequestFields in(Request());
    const TParamList input = ReadParamValues(in);
    uint16_t resultCode = 0;
    std::vector<uint8_t> output;
    ServerSession()->EngineSession().CallServerProcedure(name, ParamListData(input), resultCode, output);
    if (resultCode != 0) Engine().RaiseEngineError(resultCode, {.ProcedureName = name});
    // A procedure without a handler answers no parameters.
    const TParamList results = output.empty() ? TParamList{} : ReadParamListData(output);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteParamValues(out, results);
    FinishReply();
}

void TServerThread::HandleGetServerName() {
    BeginReply(0);
    Reply().WriteText(Server().ServerName());
    FinishReply();
}

void TServerThread::HandleGetServerDesc() {
    BeginReply(0);
    Reply().WriteText(Server().ServerDescription());
    FinishReply();
}

void TServerThread::HandleGetDateTime() {
    BeginReply(0);
    Reply().WriteDouble(platform::Now());
    FinishReply();
}

void TServerThread::HandleGetUtcDateTime() {
    BeginReply(0);
    Reply().WriteDouble(TDataServerObject::GetServerUtcDateTime());
    FinishReply();
}

}  // namespace varnok4
