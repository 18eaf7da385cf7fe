// Moving whole messages over a connection in chunks of at most 64 KiB.
//
// Sending writes the finished message chunk by chunk until every byte went out
// or the connection ends. Receiving waits for the first bytes at most the
// receiver's time-out, takes the 20-byte frame prefix (digest and TotalLength),
// refuses it before allocating anything when the digest is not accepted or the
// length is below 27 or above the receiver's ceiling, then reads the rest. The
// buffer grows as the rest arrives, doubling from the 64 KiB floor up to the
// announced length, so a peer that announces much and sends little holds little;
// with a shared `TFrameBudget` each growth beyond the floor is taken from it
// first, waiting briefly for room, and refused when none comes. A wait that
// times out inside the rest ends the receive when the limits say so (a server
// drops a peer that stalls in mid-frame), else it is repeated as long as the
// connection stands and the monitor lets it go on. Both turn every exception
// into a failed result, so that callers see one road for a lost connection.
//
// A receiver that keeps a `TReceiveCarry` for its connection reads a frame with
// one receive when it fits the carry: the receive asks for as much as the carry
// holds, so the prefix and the body arrive together, and bytes that belong to
// the next frame (frames that TCP put together) wait in the carry for it. A
// frame larger than the carry takes its rest straight into the reader's buffer,
// exactly as many bytes as it lacks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "gen4/server/wire_format.h"

namespace platform {
class TSocketConnection;
}

namespace varnok4 {

// What a transfer reports while it runs; the default reports nothing and never stops.
class TTransferMonitor {
public:
    virtual ~TTransferMonitor() = default;
    // False stops the transfer (a server thread that was terminated).
    virtual bool KeepGoing() { return true; }
    // The transfer began (a receive: after the first readiness wait).
    virtual void Started() {}
    // `done` of `total` bytes moved.
    virtual void Progress(uint32_t done, uint32_t total) {}
    // All `total` bytes moved.
    virtual void Finished(uint32_t total) {}
};

// True when every byte of the message went out.
bool SendMessage(platform::TSocketConnection& connection, std::span<const uint8_t> message,
                 TTransferMonitor* monitor = nullptr);

enum TReceiveResult : uint8_t {
    rrTimedOut = 0,  // nothing arrived within the time-out
    rrReceived = 1,  // a whole frame is in the reader, not yet decoded
    rrFailed = 2,    // refused prefix, short read, lost connection or any exception
    rrRefused = 3,   // the rest of the frame found no room in the budget
    rrStalled = 4,   // nothing arrived within the time-out in mid-frame (`StallEndsFrame`)
};

// Longest a receive waits for room in its budget (and never longer than its time-out).
constexpr uint32_t FrameBudgetWaitMs = 2000;

struct TReceiveLimits {
    uint32_t TimeoutMs = 0;   // each readiness wait
    uint32_t Ceiling = MaxFrameBeforeLogin;  // largest TotalLength taken
    TMD5Digest OwnDigest{};   // the receiver engine's signature digest
    // Shared by the receivers whose frames in progress it bounds together; none:
    // a frame is bounded by the ceiling alone.
    TFrameBudget* Budget = nullptr;
    // A time-out in the middle of the frame ends the receive (rrStalled) rather
    // than waiting again.
    bool StallEndsFrame = false;
};

// Bytes received on one connection and not yet taken by a frame. Belongs to
// that connection alone: a new connection starts with an empty one.
class TReceiveCarry {
public:
    // Small enough to fit the reader's first room (the 64 KiB floor), large
    // enough for the requests of a session's ordinary work.
    static constexpr uint32_t Capacity = 16 * 1024;

    TReceiveCarry() = default;
    TReceiveCarry(const TReceiveCarry&) = delete;
    TReceiveCarry& operator=(const TReceiveCarry&) = delete;

    uint32_t Size() const { return End - Start; }
    const uint8_t* Data() const { return Bytes.data() + Start; }
    void Consume(uint32_t count);
    // Moves what is held to the front; returns the free room after it.
    std::span<uint8_t> Room();
    // `count` bytes were received into the room.
    void Added(uint32_t count);
    void Clear() { Start = End = 0; }

private:
    static_assert(Capacity <= RemoteBufferStep, "a carry's bytes fit a frame's first room");
    std::array<uint8_t, Capacity> Bytes{};
    uint32_t Start = 0;  // first byte not yet taken
    uint32_t End = 0;    // one past the last byte received
};

// Receives one frame into `reader` (then `TMessageReader::Decode`). What the
// reader took from the budget stays charged to it until `TMessageReader::Release`.
// With a carry, bytes read past the frame stay in it for the next call; after a
// failed receive the connection is to be dropped, as the carry's bytes may be
// those of a broken frame.
TReceiveResult ReceiveFrame(platform::TSocketConnection& connection, TMessageReader& reader,
                            const TReceiveLimits& limits, TTransferMonitor* monitor = nullptr,
                            TReceiveCarry* carry = nullptr);

}  // namespace varnok4
