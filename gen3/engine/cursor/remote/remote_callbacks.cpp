#include "gen3/engine/cursor/remote/remote_callbacks.h"

#include <exception>

#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/remote_message.h"

namespace varnok3 {

namespace {

// Reads one callback and answers it when it asks for an answer; a callback that
// cannot be served gets its refusal and its failure is kept in `failure` (the
// first one only).
void AnswerCallback(TDataSession& session, const TCallbackServer& serve, TCallbackRefusal refusal,
                    std::exception_ptr& failure) {
    uint16_t kind = 0;
    try {
        kind = session.ReadReplyValue<uint16_t>();
    } catch (...) {
        // Without its kind nobody knows whether the callback asks for an answer.
        if (!failure) failure = std::current_exception();
        return;
    }
    TCallbackAnswer answer = refusal(kind);
    if (!failure) {
        try {
            answer = serve(kind);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (answer.empty()) return;
    session.SetRequestCode(REQUEST_CALLBACKRESPONSE);
    session.BeginRequest();
    for (uint8_t field : answer) session.WriteRequestValue<uint8_t>(field);
    session.FinishRequest();
    session.SendRequest();
}

}  // namespace

uint16_t WaitForRemoteReply(TDataSession& session, const TCallbackServer& serve, TCallbackRefusal refusal) {
    std::exception_ptr failure;
    for (;;) {
        session.ReceiveReplyFrame();
        if (session.GetReplyCode() != RemoteCallbackCode) {
            if (failure) std::rethrow_exception(failure);
            return session.GetReplyCode();
        }
        AnswerCallback(session, serve, refusal, failure);
    }
}

}  // namespace varnok3
