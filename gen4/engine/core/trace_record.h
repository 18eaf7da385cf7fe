// The record a remote session hands to its trace hook for each connection step,
// request and reply: 1567 bytes, packed, texts as counted strings of at most 255
// characters (length byte first). It never holds a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnok4 {

enum TTraceEventType : uint8_t {
    teConnect = 0,
    teReconnect = 1,
    teDisconnect = 2,
    teRequest = 3,
    teReply = 4,
};

// A counted string of at most 255 characters.
struct TTraceText {
    uint8_t Bytes[256] = {};

    void Assign(std::string_view text) {
        const size_t length = text.size() < 255 ? text.size() : 255;
        Bytes[0] = uint8_t(length);
        std::memcpy(Bytes + 1, text.data(), length);
        std::memset(Bytes + 1 + length, 0, 255 - length);
    }
    std::string Text() const { return std::string(reinterpret_cast<const char*>(Bytes + 1), Bytes[0]); }
};

#pragma pack(push, 1)
struct TTraceRecord {
    double EventDateTime = 0;  // local date-time of the event
    uint8_t EventType = teConnect;
    uint32_t Duration = 0;  // milliseconds the step took
    uint8_t Encrypted = 0;
    uint8_t CompressionLevel = 0;
    TTraceText Host;
    TTraceText Address;
    int32_t Port = 0;
    TTraceText Service;
    TTraceText User;
    uint16_t RequestCode = 0;  // request events only
    TTraceText RequestName;
    uint32_t RequestSize = 0;  // the request's TotalLength as sent
    uint16_t ReplyCode = 0;    // reply events only
    TTraceText ReplyName;
    uint32_t ReplySize = 0;  // 27 + the decoded payload length
};
#pragma pack(pop)

static_assert(sizeof(TTraceRecord) == 1567);
static_assert(offsetof(TTraceRecord, Port) == 527);
static_assert(offsetof(TTraceRecord, RequestCode) == 1043);
static_assert(offsetof(TTraceRecord, ReplyCode) == 1305);
static_assert(offsetof(TTraceRecord, ReplySize) == 1563);

}  // namespace varnok4
