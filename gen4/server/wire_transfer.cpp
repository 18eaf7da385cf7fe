// Chunked sending and receiving of whole messages.
#include "gen4/server/wire_transfer.h"

#include <algorithm>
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

// Reads exactly `length` bytes of the frame prefix; a wait that times out gives
// the time-out result, a close or short read a failure.
TReceiveResult ReadPrefixPart(platform::TSocketConnection& connection, uint8_t* into, uint32_t length,
                              uint32_t timeoutMs, TTransferMonitor& monitor) {
    uint32_t got = 0;
    while (got < length) {
        if (!Going(connection, monitor)) return rrFailed;
        if (!connection.WaitReadable(timeoutMs)) return connection.Connected() ? rrTimedOut : rrFailed;
        const int64_t n = connection.ReceiveBuf(into + got, length - got);
        if (n <= 0) return rrFailed;
        got += uint32_t(n);
    }
    return rrReceived;
}

TReceiveResult Receive(platform::TSocketConnection& connection, TMessageReader& reader,
                       const TReceiveLimits& limits, TTransferMonitor& monitor) {
    if (!connection.WaitReadable(limits.TimeoutMs)) return connection.Connected() ? rrTimedOut : rrFailed;
    monitor.Started();
    uint8_t prefix[FramePrefixSize];
    TReceiveResult result = ReadPrefixPart(connection, prefix, sizeof(TMD5Digest), limits.TimeoutMs, monitor);
    if (result != rrReceived) return result == rrTimedOut ? rrFailed : result;
    TMD5Digest digest;
    std::memcpy(digest.data(), prefix + SignatureDigestOffset, digest.size());
    if (!AcceptedDigest(digest, limits.OwnDigest)) return rrFailed;
    result = ReadPrefixPart(connection, prefix + TotalLengthOffset, 4, limits.TimeoutMs, monitor);
    if (result != rrReceived) return result;
    const uint32_t total = GetUInt32LE(prefix + TotalLengthOffset);
    // Refused before anything is allocated for it.
    if (!AcceptedTotalLength(total, limits.Ceiling)) return rrFailed;

    uint8_t* frame = reader.PrepareFrame(total);
    std::memcpy(frame, prefix, FramePrefixSize);
    uint32_t got = FramePrefixSize;
    monitor.Progress(got, total);
    while (got < total) {
        if (!Going(connection, monitor)) return rrFailed;
        if (!connection.WaitReadable(limits.TimeoutMs)) continue;
        const int64_t n = connection.ReceiveBuf(frame + got, std::min<uint32_t>(total - got, platform::SocketChunkSize));
        if (n <= 0) return rrFailed;
        got += uint32_t(n);
        monitor.Progress(got, total);
    }
    monitor.Finished(total);
    return rrReceived;
}

}  // namespace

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
                            const TReceiveLimits& limits, TTransferMonitor* monitor) {
    try {
        return Receive(connection, reader, limits, monitor ? *monitor : QuietMonitor);
    } catch (const std::exception&) {
        return rrFailed;
    }
}

}  // namespace varnok4
