// Chunked sending and receiving of whole messages.
#include "gen4/server/wire_transfer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>

#include "gen4/engine/core/byte_order.h"
#include "platform/sockets.h"

namespace varnok4 {

namespace {

TTransferMonitor QuietMonitor;

bool Going(platform::TSocketConnection& connection, TTransferMonitor& monitor) {
    return connection.Connected() && monitor.KeepGoing();
}

// Reads exactly `length` bytes, each read waiting at most `timeoutMs` through
// the socket's own time-out (no readiness wait before it). A read that times
// out gives `onTimeout(bytes so far)`, where rrReceived means: wait again.
// `step` hears of every read.
template <typename TOnTimeout, typename TStep>
TReceiveResult ReadExactly(platform::TSocketConnection& connection, uint8_t* into, uint32_t length,
                           uint32_t timeoutMs, TTransferMonitor& monitor, TOnTimeout onTimeout, TStep step) {
    uint32_t got = 0;
    while (got < length) {
        if (!Going(connection, monitor)) return rrFailed;
        const int64_t n = connection.ReceiveBufWithin(
            into + got, std::min<uint32_t>(length - got, platform::SocketChunkSize), timeoutMs);
        if (n == platform::SocketWouldBlock) {
            if (!connection.Connected()) return rrFailed;
            const TReceiveResult result = onTimeout(got);
            if (result != rrReceived) return result;
            continue;
        }
        if (n <= 0) return rrFailed;
        got += uint32_t(n);
        step(got);
    }
    return rrReceived;
}

// Takes from the budget what a buffer of `room` bytes holds beyond the floor and
// the reader has not taken yet; false when the budget has no room for it.
bool TakeRoom(platform::TSocketConnection& connection, TMessageReader& reader, uint32_t room,
              const TReceiveLimits& limits, TTransferMonitor& monitor) {
    if (!limits.Budget) return true;
    const uint64_t buffer = (uint64_t(room) + RemoteBufferStep - 1) / RemoteBufferStep * RemoteBufferStep;
    const uint64_t beyond = buffer > RemoteBufferStep ? buffer - RemoteBufferStep : 0;
    if (beyond <= reader.Charge()) return true;
    const uint64_t owed = beyond - reader.Charge();
    const uint32_t waitMs = std::min(limits.TimeoutMs, FrameBudgetWaitMs);
    if (!limits.Budget->Take(owed, waitMs, [&] { return Going(connection, monitor); })) return false;
    reader.AddCharge(*limits.Budget, owed);
    return true;
}

// Receives into the carry until it holds `length` bytes (at most its capacity),
// each receive asking for all the room the carry has. Time-outs and steps as
// `ReadExactly`, counting the bytes the carry holds.
template <typename TOnTimeout, typename TStep>
TReceiveResult FillCarry(platform::TSocketConnection& connection, TReceiveCarry& carry, uint32_t length,
                         uint32_t timeoutMs, TTransferMonitor& monitor, TOnTimeout onTimeout, TStep step) {
    assert(length <= TReceiveCarry::Capacity);
    while (carry.Size() < length) {
        if (!Going(connection, monitor)) return rrFailed;
        const std::span<uint8_t> room = carry.Room();
        const int64_t n = connection.ReceiveBufWithin(room.data(), room.size(), timeoutMs);
        if (n == platform::SocketWouldBlock) {
            if (!connection.Connected()) return rrFailed;
            const TReceiveResult result = onTimeout(carry.Size());
            if (result != rrReceived) return result;
            continue;
        }
        if (n <= 0) return rrFailed;
        carry.Added(uint32_t(n));
        step(carry.Size());
    }
    return rrReceived;
}

TReceiveResult Receive(platform::TSocketConnection& connection, TMessageReader& reader,
                       const TReceiveLimits& limits, TTransferMonitor& monitor, TReceiveCarry* carry) {
    uint8_t prefix[FramePrefixSize];
    // Where the prefix's bytes are as they arrive: the carry's front or `prefix`.
    auto prefixBytes = [&]() -> const uint8_t* { return carry ? carry->Data() : prefix; };
    bool started = false;
    auto digestAccepted = [&] {
        TMD5Digest digest;
        std::memcpy(digest.data(), prefixBytes() + SignatureDigestOffset, digest.size());
        return AcceptedDigest(digest, limits.OwnDigest);
    };
    // A digest cut short is a failure; a stall before the length, a time-out.
    auto prefixTimeout = [&](uint32_t got) {
        if (got == 0) return rrTimedOut;  // nothing of a frame arrived
        return got < sizeof(TMD5Digest) || !digestAccepted() ? rrFailed : rrTimedOut;
    };
    auto begun = [&](uint32_t) {
        if (!started) monitor.Started();
        started = true;
    };
    TReceiveResult result = rrReceived;
    if (carry) {
        if (carry->Size() > 0) begun(0);  // the frame came with the one before it
        result = FillCarry(connection, *carry, FramePrefixSize, limits.TimeoutMs, monitor, prefixTimeout, begun);
    } else {
        result = ReadExactly(connection, prefix, FramePrefixSize, limits.TimeoutMs, monitor, prefixTimeout, begun);
    }
    if (result != rrReceived) return result;
    if (!digestAccepted()) return rrFailed;
    const uint32_t total = GetUInt32LE(prefixBytes() + TotalLengthOffset);
    // Refused before anything is allocated for it.
    if (!AcceptedTotalLength(total, limits.Ceiling)) return rrFailed;

    uint8_t* const first = reader.PrepareFrame(total);
    uint32_t got = FramePrefixSize;
    if (carry) {
        // The first room holds at least the floor, more than the carry can.
        got = std::min(carry->Size(), total);
        assert(got <= reader.FrameRoom());
        std::memcpy(first, carry->Data(), got);
        carry->Consume(got);
    } else {
        std::memcpy(first, prefix, FramePrefixSize);
    }
    monitor.Progress(got, total);
    while (got < total) {
        if (got == reader.FrameRoom()) {
            const uint32_t room = uint32_t(std::min<uint64_t>(total, uint64_t(got) * 2));
            if (!TakeRoom(connection, reader, room, limits, monitor)) return rrRefused;
            reader.GrowFrame(room);
        }
        const uint32_t end = reader.FrameRoom();
        // Inside the message a wait that times out is repeated unless a stall ends it.
        const TReceiveResult part = ReadExactly(
            connection, reader.Buffer().Data() + got, end - got, limits.TimeoutMs, monitor,
            [&](uint32_t) { return limits.StallEndsFrame ? rrStalled : rrReceived; },
            [&, from = got](uint32_t n) { monitor.Progress(from + n, total); });
        if (part != rrReceived) return part;
        got = end;
    }
    monitor.Finished(total);
    return rrReceived;
}

}  // namespace

void TReceiveCarry::Consume(uint32_t count) {
    assert(count <= Size());
    Start += count;
    if (Start == End) Start = End = 0;
}

std::span<uint8_t> TReceiveCarry::Room() {
    if (Start > 0) {
        std::memmove(Bytes.data(), Bytes.data() + Start, Size());
        End -= Start;
        Start = 0;
    }
    return {Bytes.data() + End, Capacity - End};
}

void TReceiveCarry::Added(uint32_t count) {
    assert(count <= Capacity - End);
    End += count;
}

bool SendMessage(platform::TSocketConnection& connection, std::span<const uint8_t> message,
                 TTransferMonitor* monitor) {
    TTransferMonitor& watch = monitor ? *monitor : QuietMonitor;
    try {
        watch.Started();
        const uint32_t total = uint32_t(message.size());
        uint32_t sent = 0;
        while (sent < total && Going(connection, watch)) {
            const int64_t n =
                connection.SendBuf(message.data() + sent, std::min<uint32_t>(total - sent, platform::SocketChunkSize));
            if (n <= 0) break;
            sent += uint32_t(n);
            watch.Progress(sent, total);
        }
        if (sent != total) return false;
        watch.Finished(total);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TReceiveResult ReceiveFrame(platform::TSocketConnection& connection, TMessageReader& reader,
                            const TReceiveLimits& limits, TTransferMonitor* monitor, TReceiveCarry* carry) {
    try {
        return Receive(connection, reader, limits, monitor ? *monitor : QuietMonitor, carry);
    } catch (const std::exception&) {
        return rrFailed;
    }
}

}  // namespace varnok4
