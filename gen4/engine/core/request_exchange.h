// One request and its reply after a lost connection: whether the request may be
// sent again, and the one send loop every remote caller runs.
//
// A reply that never arrived says nothing about whether the request ran. Sending
// it again after a reconnect is safe only when it cannot have run (its send
// failed, so the server never had the whole message) or when running it twice
// changes nothing (absolute positioning, reads, ping). Anything else, an append,
// an INSERT, a password added, fails with 11276 instead of perhaps running twice.
// A relative move (next or prior record or block) is not repeated either: run
// twice it would skip a record. Nor is a read that takes a record lock: run
// twice, the second is refused the lock the first one took for this session.
#pragma once

#include <cstdint>

namespace varnok4 {

// True when a request with `code` may be sent again after a reconnect; `sendFailed`
// says that its send did not finish.
bool RequestMayBeResent(uint16_t code, bool sendFailed);

// The steps of one exchange, supplied by whoever owns the connection.
class TRequestExchange {
public:
    virtual ~TRequestExchange() = default;
    virtual uint16_t RequestCode() const = 0;
    // Whether the request may be sent again; by its code unless the caller
    // knows the fields make it unsafe.
    virtual bool MayBeResent(bool sendFailed) const { return RequestMayBeResent(RequestCode(), sendFailed); }
    // Sends the finished request; raises when the send fails.
    virtual void Send() = 0;
    // Waits for the reply (answering callbacks); raises when it is lost.
    virtual void Wait() = 0;
    virtual bool Connected() const = 0;
    virtual void Disconnect() = 0;
    // Reopens the connection (may raise, a declined reconnect the silent abort).
    virtual void Reconnect() = 0;
    // Raises 11276 with the server's name.
    [[noreturn]] virtual void RaiseLost() = 0;
};

// Send, then Wait. A failure of either (any platform exception) with the
// connection lost reconnects once and runs both again when `MayBeResent`
// allows; a second failure propagates, and a request that may not be resent
// raises 11276. A failure that left the connection standing (a hook that raised
// while a callback was answered) is no lost connection: the half-finished
// exchange is cut off by disconnecting and the exception propagates.
void RunRequestExchange(TRequestExchange& exchange);

}  // namespace varnok4
