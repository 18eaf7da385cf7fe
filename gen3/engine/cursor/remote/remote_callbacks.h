// The wait for a reply during which the server may call back: the loop the
// remote cursor and the remote statement share, each with its own kinds.
//
// While it serves a request the server may send any number of callback
// replies (code 11284, first field the kind) before the reply that carries the
// request's own result; for a kind that asks for an answer it waits for one
// (CALLBACKRESPONSE) before it goes on. The loop keeps the connection in step
// whatever a callback meets: a callback this side cannot serve (malformed, or a
// hook that fails) is still answered, with the kind's refusal, later callbacks
// of the same request get their refusal without the hooks being asked again,
// and the first failure is raised only once the request's own reply has
// arrived, so that no reply of this request is left for the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace varnok3 {

class TDataSession;

// The fields of a callback's answer; none when the kind asks for no answer.
using TCallbackAnswer = std::vector<uint8_t>;
// Serves a callback of a kind (its fields follow the kind in the reply).
using TCallbackServer = std::function<TCallbackAnswer(uint16_t kind)>;
// The answer to a callback of a kind that could not be served.
using TCallbackRefusal = TCallbackAnswer (*)(uint16_t kind);

// Receives the session's replies until one that is not a server callback and
// returns its code, serving and answering the callbacks before it.
uint16_t WaitForRemoteReply(TDataSession& session, const TCallbackServer& serve, TCallbackRefusal refusal);

}  // namespace varnok3
