// The connection steps of one request exchange over a remote session: what
// the cursor's and the SQL statement's exchanges share. Each supplies its own
// reply loop (`Wait`), which serves the callbacks it answers, and its own
// resend rule.
#pragma once

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_exchange.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

class TSessionExchange : public TRequestExchange {
public:
    explicit TSessionExchange(TDataSession& session) : Session(session) {}
    uint16_t RequestCode() const override { return Session.GetRequestCode(); }
    void Send() override { Session.SendRequest(); }
    bool Connected() const override { return Session.IsConnected(); }
    void Disconnect() override { Session.Disconnect(); }
    void Reconnect() override { Session.Reconnect(); }
    [[noreturn]] void RaiseLost() override {
        Session.Engine().RaiseEngineError(VARNOK_REMOTECOMMLOST, {.RemoteAddress = Session.GetServerAddress()});
    }

protected:
    TDataSession& Session;
};

}  // namespace varnok4
