// One request of a remote cursor (internal to the cursor's remote files).
//
// Every remote cursor operation runs the same steps: the session's request lock
// for the whole exchange, a reconnect when the connection was lost, the request
// code, the server handle as the first field and, for operations that depend on
// the position, the client's bookmark, BOF and EOF; then the operation's own
// fields, one exchange under the resend rule of `RequestMayBeResent`, the reply's
// error raised with the server's address, and the reply's fields through the
// shared wire readers, which bound every size by the reply in hand.
#pragma once

#include <cstdint>
#include <span>

#include <vector>

#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

class TDataCursor;

struct TRemoteCursorState::TReadAheadEntry {
    uint16_t Result = 0;          // 0, or the end reached (8705, 8706)
    TWireCursorState State;       // the position after the move
    std::vector<uint8_t> Record;  // the record image
};

class TCursorRequest final : public TWireFieldWriter, public TWireFieldReader {
public:
    // Begins request `code` with `handle` as its first field (the cursor's server
    // handle, or its database's for the create); `withPosition` adds the
    // client's position.
    TCursorRequest(TDataCursor& cursor, uint16_t code, uint32_t handle, bool withPosition);
    // A request of the cursor's own server handle.
    TCursorRequest(TDataCursor& cursor, uint16_t code, bool withPosition = false);
    // No request: the reply in hand, which the caller received under the
    // request lock it still holds, read from its current field on.
    struct TReplyInHand {};
    TCursorRequest(TDataCursor& cursor, TReplyInHand);
    TCursorRequest(const TCursorRequest&) = delete;
    TCursorRequest& operator=(const TCursorRequest&) = delete;

    void WriteField(std::span<const uint8_t> bytes) override;
    uint32_t ReadField(std::span<uint8_t> destination) override;
    uint32_t Remaining() const override;
    [[noreturn]] void RaiseMalformed() override;
    std::span<const uint8_t> UnreadFields() const override { return Session.UnreadReply(); }
    void SkipFields(uint32_t length) override {
        Session.SkipReplyBytes(length);
        Consumed += length;
    }

    // Finishes and sends the request, waits for its reply (reporting progress and
    // log callbacks to the cursor) and raises the reply's error.
    void Run();
    // A request whose fields make running it twice unsafe (a read that locks):
    // after a lost reply it fails with 11276 whatever its code allows.
    void RunOnceOnly() { OnceOnly = true; }
    // Reads a cursor state and copies it into the cursor.
    void ReadState();
    int64_t ReadI64();

private:
    TDataCursor& Cursor;
    TDataSession& Session;
    TRequestScope Scope;
    uint32_t Consumed = 0;  // reply bytes read through this request
    bool OnceOnly = false;
};

}  // namespace varnok4
