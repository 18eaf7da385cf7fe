// The fields of the handshake, login, session-parameter and callback messages.
#include "gen4/server/wire_messages.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/memory.h"

namespace varnok4 {

namespace {

// With a process id of at most 10 digits behind it, the client name stays at 25 characters or
// fewer, well under the 255 of a counted string.
constexpr size_t MaxComputerNameLength = 15;

// Wipes a copy of secret bytes whichever way the scope is left.
struct TWipedBytes {
    // Only the block held at the end of the scope is wiped, so the vector must not grow once it
    // holds secrets: a reallocation would leave the old copy in freed memory.
    std::vector<uint8_t> Bytes;
    ~TWipedBytes() { WipeMemory(Bytes.data(), Bytes.size()); }
};

void WriteRecordImage(TMessageWriter& writer, const std::vector<uint8_t>& record) { writer.WriteField(record); }

// `recordSize` is the most a record field may hold: a longer one raises 15002 inside ReadField, a
// shorter or empty one is accepted.
std::vector<uint8_t> ReadRecordImage(TMessageReader& reader, uint32_t recordSize) {
    std::vector<uint8_t> record(recordSize);
    // ReadField fills the full-size vector first, then its result trims it: with a `recordSize` of
    // 100 and an empty field, the record comes back empty.
    record.resize(reader.ReadField(record));
    return record;
}

}  // namespace

// --- Handshake -----------------------------------------------------------------

void WriteConnectRequest(TMessageWriter& writer, const TConnectRequest& request) {
    // Fields carry a length but no name or type, so this order is the format and
    // ReadConnectRequest has to follow it exactly.
    writer.WriteI64(request.ClientVersion);
    writer.WriteBool(request.Encrypted);
    writer.WriteText(request.ClientName);
    writer.WriteU32(request.ClientThreadId);
}

TConnectRequest ReadConnectRequest(TMessageReader& reader) {
    TConnectRequest request;
    request.ClientVersion = reader.ReadI64();
    request.Encrypted = reader.ReadBool();
    request.ClientName = reader.ReadText();
    request.ClientThreadId = reader.ReadU32();
    return request;
}

void WriteConnectReply(TMessageWriter& writer, const TConnectReply& reply, int64_t clientVersion) {
    writer.WriteU32(reply.SessionID);
    writer.WriteI64(reply.ServerVersion);
    // The build sits in the middle of the reply, so a client below 42300 must not get it: it would
    // take the 4 bytes for the edition text that follows.
    if (clientVersion >= ServerBuildVersion) writer.WriteU32(reply.ServerBuild);
    writer.WriteText(WireEditionIdentifier);
}

TConnectReply ReadConnectReply(TMessageReader& reader) {
    TConnectReply reply;
    reply.SessionID = reader.ReadU32();
    reply.ServerVersion = reader.ReadI64();
    // Mirrors the writer's condition from the other side: a server at 42200 sends no build, so
    // reading one here would hit the 12-character edition, too long for a u32, and raise 15002.
    reply.ServerBuild = reply.ServerVersion >= ServerBuildVersion ? reader.ReadU32() : 0;
    // Reading it still moves past the field and raises 15002 if it is cut short or over 255
    // characters.
    reader.ReadText();  // the edition: not used
    return reply;
}

void WriteReconnectRequest(TMessageWriter& writer, const TReconnectRequest& request) {
    writer.WriteI64(request.ClientVersion);
    // The session to resume comes second, between the version and the flag; apart from that the
    // fields match a connect request.
    writer.WriteU32(request.SessionID);
    writer.WriteBool(request.Encrypted);
    writer.WriteText(request.ClientName);
    writer.WriteU32(request.ClientThreadId);
}

TReconnectRequest ReadReconnectRequest(TMessageReader& reader) {
    TReconnectRequest request;
    request.ClientVersion = reader.ReadI64();
    request.SessionID = reader.ReadU32();
    request.Encrypted = reader.ReadBool();
    request.ClientName = reader.ReadText();
    request.ClientThreadId = reader.ReadU32();
    return request;
}

std::string ConnectClientName(std::string_view computerName, uint32_t processId) {
    // Cuts the name before the id is added, so that a long name can't push the id out:
    // WORKSTATION-ACCOUNTING with process 4120 gives WORKSTATION-ACC4120.
    std::string name(computerName.substr(0, MaxComputerNameLength));
    name += std::to_string(processId);
    return name.substr(0, MaxWireTextLength);
}

// --- Login ---------------------------------------------------------------------

std::vector<uint8_t> MakeLoginBlock(std::string_view userName, std::string_view password) {
    // Both texts are cut to 255 because each length is stored in a single byte.
    userName = userName.substr(0, MaxWireTextLength);
    password = password.substr(0, MaxWireTextLength);
    // Layout: name length, name, password length, password. For anna and secret that is 1 + 4 + 1
    // + 6 = 12 bytes, rounded up to 16 with 8-byte cipher blocks. Two empty texts still use 2
    // bytes, so the block is never empty, and the zero fill serves as padding.
    const size_t used = 1 + userName.size() + 1 + password.size();
    std::vector<uint8_t> block((used + CipherBlockSize - 1) / CipherBlockSize * CipherBlockSize, 0);
    block[0] = uint8_t(userName.size());
    std::memcpy(block.data() + 1, userName.data(), userName.size());
    block[1 + userName.size()] = uint8_t(password.size());
    std::memcpy(block.data() + 2 + userName.size(), password.data(), password.size());
    // The result holds the password in plain form; whoever calls this has to wipe it, as
    // WriteLoginRequest does through TWipedBytes.
    return block;
}

void WriteLoginRequest(TMessageWriter& writer, TDataEngine& engine, TCipherContext& cipher,
                       std::string_view userName, std::string_view password) {
    TWipedBytes block{MakeLoginBlock(userName, password)};
    // Enciphers in place before anything reaches the writer, so the message buffer never holds the
    // plain password, even on a connection whose messages go out plain.
    engine.EncryptBuffer(cipher, block.Bytes);
    // The length travels twice, here and as the prefix of the next field; ReadLoginRequest refuses
    // the login when the two differ.
    writer.WriteU32(uint32_t(block.Bytes.size()));
    writer.WriteField(block.Bytes);
}

bool ReadLoginRequest(TMessageReader& reader, TDataEngine& engine, TCipherContext& cipher,
                      TLoginCredentials& credentials) {
    const uint32_t announced = reader.ReadU32();
    // The vector's size is the limit for the field: a longer block raises 15002 instead of
    // returning false.
    TWipedBytes block{std::vector<uint8_t>(MaxLoginBlockLength)};
    const uint32_t length = reader.ReadField(block.Bytes);
    block.Bytes.resize(length);
    // Checked before deciphering, which works on whole blocks; refusing length 0 also makes the
    // read of the first byte below valid.
    if (length != announced || length == 0 || length % CipherBlockSize != 0) return false;
    engine.DecryptBuffer(cipher, block.Bytes);
    const size_t userLength = block.Bytes[0];
    // The deciphered lengths can be anything if the keys differ, so each is checked before it is
    // used as an index. In a 16-byte block a name of 14 puts the password length at index 15, the
    // last byte; a name of 15 is refused.
    if (1 + userLength + 1 > length) return false;
    const size_t passwordLength = block.Bytes[1 + userLength];
    if (2 + userLength + passwordLength > length) return false;
    const char* bytes = reinterpret_cast<const char*>(block.Bytes.data());
    // Credentials are touched only after both lengths have passed, so a refused block leaves the
    // caller's values as they were.
    credentials.UserName.assign(bytes + 1, userLength);
    // The old password is wiped first, since assigning a new one may move to other storage or
    // overwrite only part of the old text.
    WipeText(credentials.Password);
    credentials.Password.assign(bytes + 2 + userLength, passwordLength);
    return true;
}

// --- Session parameters --------------------------------------------------------

void WriteSessionParams(TMessageWriter& writer, const TSessionParams& params) {
    // Six fields with 8 bytes of values and a 4-byte length each: 32 payload bytes.
    // ReadSessionParams depends on the same order and widths.
    writer.WriteBool(params.ForceBufferFlush);
    writer.WriteBool(params.StrictChangeDetection);
    writer.WriteU8(params.LockRetryCount);
    writer.WriteU16(params.LockWaitTime);
    writer.WriteU8(params.LockProtocol);
    writer.WriteU16(params.ProgressSteps);
}

TSessionParams ReadSessionParams(TMessageReader& reader) {
    TSessionParams params;
    params.ForceBufferFlush = reader.ReadBool();
    params.StrictChangeDetection = reader.ReadBool();
    params.LockRetryCount = reader.ReadU8();
    params.LockWaitTime = reader.ReadU16();
    params.LockProtocol = reader.ReadU8();
    params.ProgressSteps = reader.ReadU16();
    return params;
}

// --- Callbacks -----------------------------------------------------------------

bool CallbackExpectsAnswer(TServerCallbackKind kind) {
    // The three kinds excluded here are the ones for which WriteCallbackAnswer and
    // ReadCallbackAnswer handle no field; a new kind has to be placed consistently in all three.
    return kind != cbProgress && kind != cbSteppedProgress && kind != cbLog;
}

void WriteCallbackMessage(TMessageWriter& writer, const TCallbackMessage& message, int64_t clientVersion) {
    // The kind goes first because it alone tells the receiver which fields follow.
    writer.WriteU16(message.Kind);
    switch (message.Kind) {
        case cbPassword:
            break;
        case cbFilterRecord:
            WriteRecordImage(writer, message.Record);
            writer.WriteI32(message.RecordNumber);
            break;
        case cbProgress:
            writer.WriteU16(message.Percent);
            break;
        case cbQueryProgress:
            writer.WriteU16(message.Percent);
            writer.WriteBool(message.Abort);
            break;
        case cbSteppedProgress:
            writer.WriteText(message.Text);
            writer.WriteU16(message.Percent);
            break;
        case cbLog:
            writer.WriteText(message.Text);
            break;
        case cbDataLost:
            writer.WriteU8(message.Cause);
            writer.WriteText(message.Text);
            writer.WriteBool(message.Continue);
            writer.WriteBool(message.StopAsking);
            break;
        case cbProcedureProgress:
            writer.WriteText(message.Text);
            writer.WriteU16(message.Percent);
            writer.WriteBool(message.Abort);
            break;
        case cbRecordError:
            WriteRecordImage(writer, message.Record);
            WriteRecordImage(writer, message.OtherRecord);
            writer.WriteI32(message.RecordNumber);
            writer.WriteU8(message.UpdateType);
            // Left out for older clients, which would otherwise read the flag as the start of the
            // error body.
            if (clientVersion >= RecordErrorRetryingVersion) writer.WriteBool(message.Retrying);
            // The version is passed on because the error body has a version-dependent part of its
            // own, Line and Column.
            WriteErrorBody(writer, message.Error, clientVersion);
            break;
    }
}

TCallbackMessage ReadCallbackMessage(TMessageReader& reader, int64_t serverVersion, uint32_t recordSize) {
    TCallbackMessage message;
    const uint16_t kind = reader.ReadU16();
    // The range is checked on the raw number, before it becomes an enum value that selects a
    // layout.
    if (kind >= ServerCallbackKindCount) reader.DataEngine().RaiseEngineError(VARNOK_REMOTECALLBACKERR);
    message.Kind = TServerCallbackKind(kind);
    ReadCallbackFields(reader, message, serverVersion, recordSize);
    return message;
}

void ReadCallbackFields(TMessageReader& reader, TCallbackMessage& message, int64_t serverVersion,
                        uint32_t recordSize) {
    // Expects `Kind` to be set already and the reader to stand just behind the kind field, as
    // ReadCallbackMessage leaves them.
    switch (message.Kind) {
        case cbPassword:
            break;
        case cbFilterRecord:
            message.Record = ReadRecordImage(reader, recordSize);
            message.RecordNumber = reader.ReadI32();
            break;
        case cbProgress:
            message.Percent = reader.ReadU16();
            break;
        case cbQueryProgress:
            message.Percent = reader.ReadU16();
            message.Abort = reader.ReadBool();
            break;
        case cbSteppedProgress:
            message.Text = reader.ReadText();
            message.Percent = reader.ReadU16();
            break;
        case cbLog:
            message.Text = reader.ReadText();
            break;
        case cbDataLost:
            message.Cause = reader.ReadU8();
            message.Text = reader.ReadText();
            message.Continue = reader.ReadBool();
            message.StopAsking = reader.ReadBool();
            break;
        case cbProcedureProgress:
            message.Text = reader.ReadText();
            message.Percent = reader.ReadU16();
            message.Abort = reader.ReadBool();
            break;
        case cbRecordError:
            message.Record = ReadRecordImage(reader, recordSize);
            message.OtherRecord = ReadRecordImage(reader, recordSize);
            message.RecordNumber = reader.ReadI32();
            message.UpdateType = reader.ReadU8();
            // Without the flag on the wire, `Retrying` keeps the value the message came in with.
            if (serverVersion >= RecordErrorRetryingVersion) message.Retrying = reader.ReadBool();
            message.Error = ReadErrorBody(reader, serverVersion);
            break;
        // Covers a `Kind` set by a direct caller that has no layout here; nothing has been read
        // from the message at this point.
        default:
            reader.DataEngine().RaiseEngineError(VARNOK_REMOTECALLBACKERR);
    }
}

void WriteCallbackAnswer(TMessageWriter& writer, TServerCallbackKind kind, const TCallbackAnswer& answer) {
    // The answer doesn't repeat the kind, so the side that sent the callback has to pass the same
    // kind to ReadCallbackAnswer.
    switch (kind) {
        case cbPassword: writer.WriteBool(answer.Retry); break;
        case cbFilterRecord: writer.WriteBool(answer.Accept); break;
        case cbQueryProgress:
        case cbProcedureProgress: writer.WriteBool(answer.Abort); break;
        case cbDataLost:
            writer.WriteBool(answer.Continue);
            writer.WriteBool(answer.StopAsking);
            break;
        case cbRecordError: writer.WriteU8(answer.Action); break;
        case cbProgress:
        case cbSteppedProgress:
        case cbLog: break;
    }
}

TCallbackAnswer ReadCallbackAnswer(TMessageReader& reader, TServerCallbackKind kind) {
    // Only the members belonging to `kind` are read; the others keep their initial values and say
    // nothing about the peer's decision.
    TCallbackAnswer answer;
    switch (kind) {
        case cbPassword: answer.Retry = reader.ReadBool(); break;
        case cbFilterRecord: answer.Accept = reader.ReadBool(); break;
        case cbQueryProgress:
        case cbProcedureProgress: answer.Abort = reader.ReadBool(); break;
        case cbDataLost:
            answer.Continue = reader.ReadBool();
            answer.StopAsking = reader.ReadBool();
            break;
        case cbRecordError: answer.Action = reader.ReadU8(); break;
        case cbProgress:
        case cbSteppedProgress:
        case cbLog: break;
    }
    return answer;
}

}  // namespace varnok4
