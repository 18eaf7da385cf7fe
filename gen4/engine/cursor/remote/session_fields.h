// The request a remote session is building and the reply it holds, as the
// wire blocks' field writer and reader: what a remote statement's exchange
// and a raw request (a server procedure's) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

class TSessionFields final : public TWireFieldWriter, public TWireFieldReader {
public:
    explicit TSessionFields(TDataSession& session) : Session(session) {}
    TSessionFields(const TSessionFields&) = delete;
    TSessionFields& operator=(const TSessionFields&) = delete;

    void WriteField(std::span<const uint8_t> bytes) override { Session.WriteRequestField(bytes); }
    uint32_t ReadField(std::span<uint8_t> destination) override {
        const uint32_t length = Session.ReadReplyField(destination);
        Consumed += WireFieldPrefixSize + length;
        return length;
    }
    uint32_t Remaining() const override {
        const size_t size = Session.GetReplyBuffer().size();
        const size_t used = size_t(ReplyHeaderSize) + Consumed;
        return size > used ? uint32_t(size - used) : 0;
    }
    std::span<const uint8_t> UnreadFields() const override { return Session.UnreadReply(); }
    void SkipFields(uint32_t length) override {
        Session.SkipReplyBytes(length);
        Consumed += length;
    }
    [[noreturn]] void RaiseMalformed() override {
        Session.Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {.RemoteAddress = Session.GetServerAddress()});
    }

private:
    // The reply's message header, which the reply buffer begins with.
    static constexpr uint32_t ReplyHeaderSize = 27;

    TDataSession& Session;
    uint64_t Consumed = 0;  // reply bytes read, length prefixes included
};

}  // namespace varnok4
