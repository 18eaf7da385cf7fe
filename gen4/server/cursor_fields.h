// The main server's side of the cursor blocks: the request being served and
// the reply being built as the field reader and writer of the cursor's wire
// blocks (cursor_wire.h), and the steps every cursor request shares.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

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

// A value the serving thread keeps from one request to the next, lent to one
// step for its length, so that the keys and record images of every request
// reuse their buffers instead of being allocated anew. A request served while
// a callback of an outer one waits finds it lent out and starts from an empty
// value; whoever returns it last keeps its buffers for the next request.
template <typename T>
class TThreadSpare {
public:
    TThreadSpare() : Value(std::move(Kept())) {}
    ~TThreadSpare() { Kept() = std::move(Value); }
    TThreadSpare(const TThreadSpare&) = delete;
    TThreadSpare& operator=(const TThreadSpare&) = delete;

    T Value;

private:
    static T& Kept() {
        thread_local T kept;
        return kept;
    }
};

// A record buffer of `size` bytes, all zero, lent from the serving thread.
struct TSpareRecord : TThreadSpare<std::vector<uint8_t>> {
    explicit TSpareRecord(size_t size) { Value.assign(size, 0); }
    uint8_t* Data() { return Value.data(); }
};

// The cursor's position and counts as a reply carries them.
void WriteCursorStateOf(TWireFieldWriter& writer, TDataCursor& cursor);
// Reads the client's position (a key of the cursor's current key size) and
// takes the cursor there unless it is in step; in step afterwards, also when
// going there failed.
void RestoreClientPosition(TWireFieldReader& reader, TDataCursor& cursor);
// A record image of exactly the cursor's record buffer size.
void WriteRecordImage(TWireFieldWriter& writer, TDataCursor& cursor, const uint8_t* record);

}  // namespace varnok4
