// The server's log records.
//
// Every event worth telling an administrator about (a listener started, a login
// refused, the configuration file unreadable, a scheduled event run) becomes one
// `TLogRecord`: 416 packed bytes that the engine hands to the program's
// `OnServerLogEvent` and that the admin protocol sends whole. There is no log
// file. `TLogFields` is the same record as named values; `EncodeLogRecord` and
// `DecodeLogRecord` are the one place where its bytes are laid out.
//
// Parts of the server that write records without owning the server (the
// configuration, for one) write through `TServerLog`, which the server object
// implements. Secrets never enter a record: no field is meant for them, and no
// writer puts a password or key into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gen4/engine/core/server_services.h"

namespace varnok4 {

enum TLogEventType : uint8_t { ltInformation = 0, ltWarning = 1, ltError = 2 };

enum TLogCategory : uint8_t {
    lcRequestError = 0,
    lcServerStart = 1,
    lcServerStop = 2,
    lcConnect = 3,
    lcReconnect = 4,
    lcDisconnect = 5,
    lcLogin = 6,
    lcLogout = 7,
    lcDeadSession = 8,
    lcSessionNotFound = 9,
    lcAddressBlocked = 10,
    lcConnectRejected = 11,
    lcInvalidLogin = 12,
    lcLoginDenied = 13,
    lcConfiguration = 14,
    lcScheduledEvent = 15,
};

// The server's own version with four decimals (4.26).
constexpr int64_t ServerVersionNumber = 42600;

// Byte layout of `TLogRecord` (little-endian; strings are a length byte and
// then the text, the rest of the field zero).
namespace LogRecordLayout {
constexpr size_t LogDateTime = 0;     // 8: local date-time (days since 1899-12-30)
constexpr size_t EventType = 8;       // 1: TLogEventType
constexpr size_t Category = 9;        // 1: TLogCategory
constexpr size_t Text = 10;           // 256: at most 255 characters
constexpr size_t ServerVersion = 266; // 8: int64, version x 10000
constexpr size_t ClientVersion = 274; // 8: int64, 0 when no client is involved
constexpr size_t ClientAddress = 282; // 61: at most 60 characters
constexpr size_t Encrypted = 343;     // 1: Boolean
constexpr size_t UserName = 344;      // 31: at most 30 characters
constexpr size_t RequestCode = 375;   // 2: u16
constexpr size_t RequestName = 377;   // 31: at most 30 characters
constexpr size_t ThreadId = 408;      // 4: u32, the connection thread (0 none)
constexpr size_t SessionId = 412;     // 4: u32, the session's handle (0 none)
constexpr size_t TextCapacity = 255;
constexpr size_t AddressCapacity = 60;
constexpr size_t NameCapacity = 30;
}  // namespace LogRecordLayout

// One log record as values. Strings longer than their field are cut when encoded.
struct TLogFields {
    double LogDateTime = 0;
    TLogEventType EventType = ltInformation;
    TLogCategory Category = lcRequestError;
    std::string Text{};
    int64_t ServerVersion = ServerVersionNumber;
    int64_t ClientVersion = 0;
    std::string ClientAddress{};
    bool Encrypted = false;
    std::string UserName{};
    uint16_t RequestCode = 0;
    // Empty: the request code's name when the code is not 0, else empty (records
    // that concern no request carry code 0 and no name).
    std::string RequestName{};
    uint32_t ThreadId = 0;
    uint32_t SessionId = 0;
};

// The record's bytes, every string cut to its field.
TLogRecord EncodeLogRecord(const TLogFields& fields);
// The values of a record; a length byte beyond its field reads as the field.
TLogFields DecodeLogRecord(const TLogRecord& record);

// Where the parts of the server write their records; the server object is one.
class TServerLog {
public:
    virtual ~TServerLog() = default;
    // Stamps nothing: the writer fills the date-time it means.
    virtual void WriteLogRecord(const TLogFields& fields) = 0;
};

}  // namespace varnok4
