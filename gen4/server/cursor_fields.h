// The main server's side of the cursor blocks: the request being served and
// the reply being built as the field reader and writer of the cursor's wire
// blocks (cursor_wire.h), and the steps every cursor request shares.
#pragma once

#include <cstdint>
#include <span>

#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/server/wire_format.h"

namespace varnok4 {

class TDataCursor;

class TRequestFields final : public TWireFieldReader {
public:
    explicit TRequestFields(TMessageReader& request) : Request(request) {}
    uint32_t ReadField(std::span<uint8_t> destination) override { return Request.ReadField(destination); }
    uint32_t Remaining() const override { return Request.Remaining(); }
    [[noreturn]] void RaiseMalformed() override;
    std::span<const uint8_t> UnreadFields() const override { return Request.Unread(); }
    void SkipFields(uint32_t length) override { Request.Skip(length); }

private:
    TMessageReader& Request;
};

class TReplyFields final : public TWireFieldWriter {
public:
    explicit TReplyFields(TMessageWriter& reply) : Reply(reply) {}
    void WriteField(std::span<const uint8_t> bytes) override { Reply.WriteField(bytes); }
    uint8_t* ReserveFields(uint32_t length) override { return Reply.ReserveFields(length); }

private:
    TMessageWriter& Reply;
};

// The cursor's position and counts as a reply carries them.
void WriteCursorStateOf(TWireFieldWriter& writer, TDataCursor& cursor);
// The same through `state`, whose key buffer a reply of many states reuses.
void WriteCursorStateOf(TWireFieldWriter& writer, TDataCursor& cursor, TWireCursorState& state);
// Reads the client's position (a key of the cursor's current key size) and
// takes the cursor there unless it is in step; in step afterwards, also when
// going there failed.
void RestoreClientPosition(TWireFieldReader& reader, TDataCursor& cursor);
// A record image of exactly the cursor's record buffer size.
void WriteRecordImage(TWireFieldWriter& writer, TDataCursor& cursor, const uint8_t* record);

}  // namespace varnok4
