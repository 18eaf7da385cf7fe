// The fields of the messages every connection exchanges: the handshake (connect
// and reconnect), login, session parameters, and the callback messages a running
// request sends with their answers. Each pair of routines writes and reads the
// fields of one message in their order; the caller sets the code, begins and
// finishes the message. Reading follows the field rules of `TMessageReader`
// (15002 for a field past the data or its destination).
//
//   REQUEST_CONNECTPARAMS (0): ClientVersion i64, Encrypted u8, ClientName text,
//       ClientThreadId u32.  Reply: SessionID u32, ServerVersion i64, ServerBuild
//       u32 (clients 4.23 and later), EditionIdentifier (12 characters).
//   REQUEST_RECONNECT (10): ClientVersion i64, SessionID u32, Encrypted u8,
//       ClientName text, ClientThreadId u32.  Reply: no fields.
//   REQUEST_LOGIN (20): block length u32, the login block, enciphered whole.
//   REQUEST_LOGOUT (30), REQUEST_PING (1): no fields and no reply.
//   REQUEST_SESSIONPARAMS (40): six fields, see `TSessionParams`.
//   Result 11284 (callback): kind u16, then the kind's fields.
//   REQUEST_CALLBACKRESPONSE (780): the answer fields of the pending kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/core/request_codes.h"
#include "gen4/server/wire_format.h"

namespace varnok4 {

// --- Handshake -----------------------------------------------------------------
struct TConnectRequest {
    int64_t ClientVersion = WireVersion;
    bool Encrypted = false;       // the client wants every later message enciphered
    std::string ClientName{};       // computer name and process id, at most 255 characters
    uint32_t ClientThreadId = 0;  // one value for the whole client program
};
void WriteConnectRequest(TMessageWriter& writer, const TConnectRequest& request);
TConnectRequest ReadConnectRequest(TMessageReader& reader);

struct TConnectReply {
    uint32_t SessionID = 0;  // handle of the new server session
    int64_t ServerVersion = WireVersion;
    uint32_t ServerBuild = WireServerBuild;  // 0 from servers before 4.23
};
// The build goes only to clients of 4.23 or later.
void WriteConnectReply(TMessageWriter& writer, const TConnectReply& reply, int64_t clientVersion);
// The build is read only from servers of 4.23 or later; the edition is read and dropped.
TConnectReply ReadConnectReply(TMessageReader& reader);

struct TReconnectRequest {
    int64_t ClientVersion = WireVersion;
    uint32_t SessionID = 0;
    bool Encrypted = false;
    std::string ClientName{};
    uint32_t ClientThreadId = 0;
};
void WriteReconnectRequest(TMessageWriter& writer, const TReconnectRequest& request);
TReconnectRequest ReadReconnectRequest(TMessageReader& reader);

// The client's name: the computer name (at most 15 characters) and at once the
// decimal process id, cut to 255 characters.
std::string ConnectClientName(std::string_view computerName, uint32_t processId);

// --- Login ---------------------------------------------------------------------
// Longest login block: two counted strings of 255 characters and their lengths.
constexpr uint32_t MaxLoginBlockLength = 512;

// [u8 n][user][u8 m][password], zero-filled to a multiple of 8, plain. Names
// are cut to 255 characters.
std::vector<uint8_t> MakeLoginBlock(std::string_view userName, std::string_view password);
// The block length and the block, enciphered with the connection's context
// whether or not the connection is encrypted.
void WriteLoginRequest(TMessageWriter& writer, TDataEngine& engine, TCipherContext& cipher,
                       std::string_view userName, std::string_view password);

struct TLoginCredentials {
    std::string UserName{};
    std::string Password{};  // secret: never logged or shown
};
// Reads and deciphers the block. False (an invalid login) when the block is not
// a multiple of 8, is longer than 512 bytes or differs from its announced length,
// or when its strings run past it.
bool ReadLoginRequest(TMessageReader& reader, TDataEngine& engine, TCipherContext& cipher,
                      TLoginCredentials& credentials);

// --- Session parameters --------------------------------------------------------
struct TSessionParams {
    bool ForceBufferFlush = false;
    bool StrictChangeDetection = false;
    uint8_t LockRetryCount = 0;
    uint16_t LockWaitTime = 0;  // ms
    uint8_t LockProtocol = 0;   // 0 pessimistic, 1 optimistic
    uint16_t ProgressSteps = 0;
};
void WriteSessionParams(TMessageWriter& writer, const TSessionParams& params);
TSessionParams ReadSessionParams(TMessageReader& reader);

// --- Callbacks -----------------------------------------------------------------
// Does a callback of this kind wait for an answer?
bool CallbackExpectsAnswer(TServerCallbackKind kind);

// The fields of one callback message; each kind uses its own.
struct TCallbackMessage {
    TServerCallbackKind Kind = cbPassword;
    uint16_t Percent = 0;            // progress kinds
    bool Abort = false;              // cbQueryProgress, cbProcedureProgress: current value
    std::string Text{};                // step, log, data-loss context or status text
    uint8_t Cause = 0;               // cbDataLost: the data-loss cause
    bool Continue = false;           // cbDataLost
    bool StopAsking = false;         // cbDataLost
    std::vector<uint8_t> Record{};     // cbFilterRecord, cbRecordError
    std::vector<uint8_t> OtherRecord{};  // cbRecordError: the second record image
    int32_t RecordNumber = 0;        // cbFilterRecord (physical), cbRecordError
    uint8_t UpdateType = 0;          // cbRecordError: 0 insert, 1 update, 2 delete
    bool Retrying = false;           // cbRecordError, to clients of 4.19 or later
    TErrorInfo Error{};                // cbRecordError
};
// Writes the kind and its fields; `clientVersion` gates the retrying flag and
// the error body's position.
void WriteCallbackMessage(TMessageWriter& writer, const TCallbackMessage& message, int64_t clientVersion);
// Reads a callback reply from its kind on; record images hold at most
// `recordSize` bytes (the cursor's record buffer). An unknown kind raises 11285.
TCallbackMessage ReadCallbackMessage(TMessageReader& reader, int64_t serverVersion, uint32_t recordSize);
// The fields after a kind already read (a reply loop reads the kind first and
// hands the kinds it does not answer itself to its caller).
void ReadCallbackFields(TMessageReader& reader, TCallbackMessage& message, int64_t serverVersion,
                        uint32_t recordSize);

// The answer fields of REQUEST_CALLBACKRESPONSE (`TCallbackAnswer`, request_codes.h).
// Notifications have no answer: nothing is written or read for them.
void WriteCallbackAnswer(TMessageWriter& writer, TServerCallbackKind kind, const TCallbackAnswer& answer);
TCallbackAnswer ReadCallbackAnswer(TMessageReader& reader, TServerCallbackKind kind);

}  // namespace varnok4
