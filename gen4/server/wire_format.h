// The wire format of remote messages: one header layout, one way to build a
// message and one way to take a received one apart, for the client and the server.
//
// A message is a 27-byte `TMessageHeader`, a payload of fields and 0 to 7 bytes of
// padding that bring it to a multiple of 8:
//
//   offset  size  field
//        0    16  SignatureDigest  MD5 of the sender's engine signature text
//       16     4  TotalLength      u32: 27 + PayloadLength rounded up to 8
//       20     1  Compression      used level, or used + 10 x requested level
//       21     2  Code             u16: request code, or result code in a reply
//       23     4  PayloadLength    u32: payload bytes as sent (after compression)
//       27     -  payload          fields: u32 length, then that many bytes
//
// Integers are little-endian. On an encrypted connection bytes 20 to TotalLength - 1
// are enciphered in whole 8-byte blocks, the chain restarted per message, so the
// last 4 bytes stay plain; bytes 0 to 19 are always plain, so that a receiver can
// frame a message before it deciphers it. The first request of a connection and
// its reply are never enciphered (`MessageCipher`).
//
// Invariants the code keeps:
// - a buffer's capacity is a multiple of `RemoteBufferStep` (65536);
// - a received frame is accepted only with one of the two accepted digests and a
//   TotalLength between 27 and the receiver's ceiling, checked before anything is
//   allocated for it; a decoded PayloadLength fits between offset 27 and
//   TotalLength; inflating never produces more than the same ceiling allows;
// - a received frame's buffer grows with the bytes that arrived (doubling from
//   the 64 KiB floor, never past TotalLength), not with what the prefix announced;
//   what a reader holds beyond the floor is taken from its `TFrameBudget`, if it
//   has one, before the buffer grows, and given back when the buffer shrinks;
// - a field is read only when its length fits in what remains of the decoded data
//   and in the caller's destination; otherwise 15002, and nothing is copied.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "gen4/engine/core/engine_errors.h"
#include "gen4/engine/core/engine_services.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/support/md5.h"

namespace varnok4 {

class TDataEngine;

// --- Layout ------------------------------------------------------------------
constexpr uint32_t MessageHeaderSize = 27;
constexpr uint32_t SignatureDigestOffset = 0;  // 16 bytes
constexpr uint32_t TotalLengthOffset = 16;     // u32
constexpr uint32_t CompressionOffset = 20;     // u8
constexpr uint32_t CodeOffset = 21;            // u16
constexpr uint32_t PayloadLengthOffset = 23;   // u32
// First enciphered byte; the bytes before it frame the message.
constexpr uint32_t EncipheredOffset = 20;
constexpr uint32_t FramePrefixSize = 20;
// A message's length is a multiple of this.
constexpr uint32_t MessageAlignment = 8;
// A field's length prefix.
constexpr uint32_t FieldLengthSize = 4;
// Longest counted string.
constexpr size_t MaxWireTextLength = 255;

struct TMessageHeader {
    TMD5Digest SignatureDigest{};
    uint32_t TotalLength = 0;
    uint8_t Compression = 0;
    uint16_t Code = 0;
    uint32_t PayloadLength = 0;
};

void EncodeMessageHeader(const TMessageHeader& header, std::span<uint8_t, MessageHeaderSize> bytes);
TMessageHeader DecodeMessageHeader(std::span<const uint8_t, MessageHeaderSize> bytes);

// --- Versions ----------------------------------------------------------------
// Versions travel as int64 version x 10000.
constexpr int64_t WireVersion = 42600;  // this engine, client and server
constexpr uint32_t WireServerBuild = 3;
inline constexpr const char* WireEditionIdentifier = "VARNOKCLIENT";
// A peer of at least this version ...
constexpr int64_t StartTransTableListVersion = 40600;  // sends STARTTRANS with a table list
constexpr int64_t ErrorPositionVersion = 40900;        // gets Line and Column in error bodies
constexpr int64_t SmallPayloadVersion = 41100;         // gets small payloads at low levels
constexpr int64_t KeepTablesOpenVersion = 41700;       // sends OPENDATADIR's keep-tables-open byte
// RecordErrorRetryingVersion (request_codes.h): gets cbRecordError's retrying flag
constexpr int64_t ServerBuildVersion = 42300;          // gets ServerBuild in the connect reply

// --- Compression byte ----------------------------------------------------------
// The level a payload of `payloadLength` bytes is sent at when `requested` was
// asked for and the peer has `peerVersion`.
uint8_t ChooseCompressionLevel(uint8_t requested, int64_t peerVersion, size_t payloadLength);
// used when it equals requested, else used + 10 x requested.
uint8_t CompressionByte(uint8_t used, uint8_t requested);
uint8_t UsedCompressionLevel(uint8_t compressionByte);
uint8_t RequestedCompressionLevel(uint8_t compressionByte);

// --- Receiving limits ----------------------------------------------------------
// Largest TotalLength a receiver takes before the session is logged in, and after;
// a larger announcement is refused before anything is allocated for it, and a
// compressed payload may not inflate past it either.
constexpr uint32_t MaxFrameBeforeLogin = 64 * 1024;
constexpr uint32_t MaxFrameAfterLogin = 256 * 1024 * 1024;

// The digest of the default signature text.
const TMD5Digest& DefaultSignatureDigest();
// A message is taken when its digest is the receiver's own or the default one.
bool AcceptedDigest(const TMD5Digest& digest, const TMD5Digest& own);
// True for an announced TotalLength a receiver with `ceiling` takes.
bool AcceptedTotalLength(uint32_t totalLength, uint32_t ceiling);

// Memory that the frames in progress of many receivers share (the connections of
// a server): a receiver takes from it what a frame needs beyond the 64 KiB floor
// that every connection keeps anyway, before its buffer grows, and gives it back
// when the buffer shrinks again. Thread-safe.
class TFrameBudget {
public:
    explicit TFrameBudget(uint64_t limit) : Bound(limit) {}
    TFrameBudget(const TFrameBudget&) = delete;
    TFrameBudget& operator=(const TFrameBudget&) = delete;

    // Takes `bytes` when they fit under the limit beside what is taken already;
    // else waits for others to give back, at most `waitMs` and only while
    // `keepGoing` (when given) answers true. False when they never fitted.
    bool Take(uint64_t bytes, uint32_t waitMs, const std::function<bool()>& keepGoing = {});
    void Give(uint64_t bytes);
    uint64_t Taken() const;
    uint64_t Limit() const { return Bound; }

private:
    mutable std::mutex Lock;
    std::condition_variable Returned;  // signalled by every Give
    const uint64_t Bound;
    uint64_t Used = 0;
};

// The cipher context a message of the connection uses: none for the first
// message (the handshake) or on a plain connection.
inline TCipherContext* MessageCipher(bool firstMessage, bool encrypted, TCipherContext& context) {
    return !firstMessage && encrypted ? &context : nullptr;
}

// --- Buffers -------------------------------------------------------------------
// A message buffer whose capacity is always a multiple of `RemoteBufferStep`.
class TMessageBuffer {
public:
    TMessageBuffer() = default;
    ~TMessageBuffer();
    TMessageBuffer(TMessageBuffer&& other) noexcept;
    TMessageBuffer& operator=(TMessageBuffer&& other) noexcept;
    TMessageBuffer(const TMessageBuffer&) = delete;
    TMessageBuffer& operator=(const TMessageBuffer&) = delete;

    uint8_t* Data() { return Block; }
    const uint8_t* Data() const { return Block; }
    uint32_t Capacity() const { return Allocated; }
    // Rounds `size` up to a multiple of the step; grows always (new bytes zero),
    // shrinks only when asked; 0 with `shrink` frees the block.
    void Resize(uint32_t size, bool shrink);

private:
    uint8_t* Block = nullptr;
    uint32_t Allocated = 0;
};

// How a message is finished: the requested level, what the peer understands and
// the cipher (none: sent plain).
struct TMessageEncoding {
    uint8_t RequestedLevel = 0;
    int64_t PeerVersion = WireVersion;
    TCipherContext* Cipher = nullptr;
};

// Builds one message: Begin, fields, Finish; the code may be set at any time
// before Finish and stays for the next message. Movable, so that a reply can be
// put aside while a callback message goes out.
class TMessageWriter {
public:
    explicit TMessageWriter(TDataEngine& engine) : Engine(&engine) {}

    void SetCode(uint16_t code) { Header.Code = code; }
    uint16_t Code() const { return Header.Code; }
    // An empty payload after room for the header.
    void Begin();
    // One field: its u32 length, then the bytes.
    void WriteField(std::span<const uint8_t> bytes);
    void WriteU8(uint8_t value);
    void WriteBool(bool value) { WriteU8(value ? 1 : 0); }
    void WriteU16(uint16_t value);
    void WriteU32(uint32_t value);
    void WriteI32(int32_t value);
    void WriteI64(int64_t value);
    void WriteDouble(double value);
    // A counted string: at most 255 characters, the rest cut.
    void WriteText(std::string_view text);
    // Room for `length` bytes of fields the caller lays out itself, lengths
    // included, exactly as WriteField would have put them.
    uint8_t* ReserveFields(uint32_t length) { return Reserve(length); }
    // Compresses the payload, fills the header, pads and enciphers; `Message` then
    // holds TotalLength bytes ready to send.
    void Finish(const TMessageEncoding& encoding);

    std::span<const uint8_t> Message() const { return {Storage.Data(), Header.TotalLength}; }
    // The header of the finished message (PayloadLength as sent).
    const TMessageHeader& FinishedHeader() const { return Header; }
    // Payload bytes written since Begin.
    uint32_t PayloadLength() const { return Position - MessageHeaderSize; }
    TMessageBuffer& Buffer() { return Storage; }

private:
    uint8_t* Reserve(uint32_t length);

    TDataEngine* Engine;
    TMessageBuffer Storage;
    TMessageHeader Header;
    uint32_t Position = MessageHeaderSize;
};

// One received message: the frame goes into `Buffer`, `Decode` takes it apart,
// then the fields are read in order.
class TMessageReader {
public:
    explicit TMessageReader(TDataEngine& engine) : Engine(&engine) {}
    // Gives back what the buffer took from a budget.
    ~TMessageReader();
    TMessageReader(const TMessageReader&) = delete;
    TMessageReader& operator=(const TMessageReader&) = delete;

    TMessageBuffer& Buffer() { return Storage; }
    TDataEngine& DataEngine() const { return *Engine; }
    // Starts a received frame of `totalLength` bytes (already checked against the
    // ceiling): room for its first bytes only, at most the 64 KiB floor (or what
    // the buffer holds already). Returns where the frame goes.
    uint8_t* PrepareFrame(uint32_t totalLength);
    // The TotalLength of the frame being received (or last received).
    uint32_t FrameSize() const { return FrameLength; }
    // How many bytes of the frame being received the buffer holds room for.
    uint32_t FrameRoom() const;
    // Makes room for the first `size` bytes of the frame (at most its length);
    // the buffer may move.
    void GrowFrame(uint32_t size);
    // Records `bytes` taken from `budget` for this buffer (always the same
    // budget); given back by `Release` or when the reader ends.
    void AddCharge(TFrameBudget& budget, uint64_t bytes);
    uint64_t Charge() const { return Charged; }
    // Shrinks the buffer back to the 64 KiB floor and gives back the charge.
    void Release();
    // Takes a whole frame at once (tests and the fuzz target); false when its
    // prefix is refused (digest, length or ceiling).
    bool SetFrame(std::span<const uint8_t> frame, uint32_t ceiling, const TMD5Digest& ownDigest);

    // Deciphers (with a cipher), reads the header and inflates a compressed payload
    // within `ceiling`. False for a malformed message (PayloadLength does not fit
    // its TotalLength); a payload that does not inflate raises 15002.
    bool Decode(TCipherContext* cipher, uint32_t ceiling);

    const TMessageHeader& Header() const { return Decoded; }
    uint16_t Code() const { return Decoded.Code; }
    // The level the peer asked for: the level of the answer.
    uint8_t RequestedLevel() const { return RequestedCompressionLevel(Decoded.Compression); }
    // Header and decoded payload (padding excluded).
    std::span<const uint8_t> Data() const { return {Storage.Data(), End}; }
    uint32_t Position() const { return ReadPosition; }
    // Zero before a frame is decoded (End still 0), so a read then fails cleanly.
    uint32_t Remaining() const { return End > ReadPosition ? End - ReadPosition : 0; }
    // The bytes not read yet, length prefixes included, and passing `count` of
    // them (at most Remaining) that the caller checked and took from that view.
    std::span<const uint8_t> Unread() const {
        return Remaining() == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(Storage.Data() + ReadPosition, Remaining());
    }
    void Skip(uint32_t count) { ReadPosition += std::min(count, Remaining()); }

    // The next field into `destination`; returns its length. A field past the
    // end of the data or longer than the destination raises 15002.
    uint32_t ReadField(std::span<uint8_t> destination);
    // Fixed-width values: a field of at most the value's width (a shorter one
    // fills the low bytes).
    uint8_t ReadU8();
    bool ReadBool() { return ReadU8() != 0; }
    uint16_t ReadU16();
    uint32_t ReadU32();
    int32_t ReadI32();
    int64_t ReadI64();
    double ReadDouble();
    // A counted string of at most `capacity` (255) characters.
    std::string ReadText(size_t capacity = MaxWireTextLength);

private:
    [[noreturn]] void FieldError();

    TDataEngine* Engine;
    TMessageBuffer Storage;
    TMessageHeader Decoded;
    TFrameBudget* ChargedBudget = nullptr;  // where `Charged` came from
    uint64_t Charged = 0;      // bytes of the buffer taken from it
    uint32_t FrameLength = 0;  // TotalLength of the frame being received
    uint32_t ReadPosition = MessageHeaderSize;
    uint32_t End = 0;          // end of the readable data
};

// --- Error body ----------------------------------------------------------------
// The names of an error context (RemoteAddress is not sent: the client adds its
// own), Line and Column only to and from peers of 4.09 or later.
void WriteErrorBody(TMessageWriter& writer, const TErrorInfo& error, int64_t peerVersion);
TErrorInfo ReadErrorBody(TMessageReader& reader, int64_t peerVersion);

}  // namespace varnok4
