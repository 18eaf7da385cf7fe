// Building and taking apart remote messages.
#include "gen4/server/wire_format.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// Payloads up to these sizes go at level 0 and 1 to peers that know the rule.
constexpr size_t UncompressedPayloadLimit = 16;
constexpr size_t LowLevelPayloadLimit = 1024;
// One decimal digit, because `CompressionByte` packs two levels into a byte as tens and units.
constexpr uint8_t MaxWireCompressionLevel = 9;

// Rounds up to a multiple of `m`: 45 with `m` 8 gives 52 / 8 * 8 = 48, and 48 stays 48. The sum is
// made in 64 bits; the result must fit a u32.
uint32_t RoundUp(uint64_t n, uint64_t m) { return uint32_t((n + m - 1) / m * m); }

// A budget wait looks at its keep-going test at least this often.
constexpr auto BudgetWaitSlice = std::chrono::milliseconds(50);

}  // namespace

// Writing each field at its own offset keeps struct padding and the machine's byte order off the
// wire. `DecodeMessageHeader` must mirror any change.
void EncodeMessageHeader(const TMessageHeader& header, std::span<uint8_t, MessageHeaderSize> bytes) {
    std::memcpy(bytes.data() + SignatureDigestOffset, header.SignatureDigest.data(), header.SignatureDigest.size());
    PutUInt32LE(bytes.data() + TotalLengthOffset, header.TotalLength);
    bytes[CompressionOffset] = header.Compression;
    PutUInt16LE(bytes.data() + CodeOffset, header.Code);
    PutUInt32LE(bytes.data() + PayloadLengthOffset, header.PayloadLength);
}

// Checks nothing: the lengths come back as sent, and `Decode` compares the payload length with the
// frame before using it.
TMessageHeader DecodeMessageHeader(std::span<const uint8_t, MessageHeaderSize> bytes) {
    TMessageHeader header;
    std::memcpy(header.SignatureDigest.data(), bytes.data() + SignatureDigestOffset, header.SignatureDigest.size());
    header.TotalLength = GetUInt32LE(bytes.data() + TotalLengthOffset);
    header.Compression = bytes[CompressionOffset];
    header.Code = GetUInt16LE(bytes.data() + CodeOffset);
    header.PayloadLength = GetUInt32LE(bytes.data() + PayloadLengthOffset);
    return header;
}

// Both limits are inclusive. With level 6 requested and a peer that knows the rule, 16 bytes go at
// level 0, 17 to 1024 at level 1, and 1025 at level 6. An older peer gets the requested level for
// any size.
uint8_t ChooseCompressionLevel(uint8_t requested, int64_t peerVersion, size_t payloadLength) {
    if (requested == 0 || peerVersion < SmallPayloadVersion) return requested;
    if (payloadLength <= UncompressedPayloadLimit) return 0;
    if (payloadLength <= LowLevelPayloadLimit) return 1;
    return requested;
}

// A single digit means both levels are equal. Otherwise the tens hold the requested level and the
// units the used one: requested 6 and used 1 give 61, requested 6 and used 0 give 60.
uint8_t CompressionByte(uint8_t used, uint8_t requested) {
    return used == requested ? used : uint8_t(used + 10 * requested);
}

// 61 gives 1 and 60 gives 0, so a payload sent plain under a requested level is not unpacked.
uint8_t UsedCompressionLevel(uint8_t compressionByte) {
    return compressionByte < 10 ? compressionByte : compressionByte % 10;
}

uint8_t RequestedCompressionLevel(uint8_t compressionByte) {
    return compressionByte < 10 ? compressionByte : compressionByte / 10;
}

const TMD5Digest& DefaultSignatureDigest() {
    // A local static is initialised once even when several threads arrive together, so the
    // returned reference can be shared without a lock.
    static const TMD5Digest digest = [] {
        TMD5Digest d{};
        MD5DigestOfText(DefaultEngineSignature, d);
        return d;
    }();
    return digest;
}

// A peer that kept the default signature is accepted beside one that uses this engine's own;
// `Finish` stamps only the engine's own digest.
bool AcceptedDigest(const TMD5Digest& digest, const TMD5Digest& own) {
    return SameDigest(digest, own) || SameDigest(digest, DefaultSignatureDigest());
}

// The lower bound lets later code subtract the header size from the length without wrapping.
bool AcceptedTotalLength(uint32_t totalLength, uint32_t ceiling) {
    return totalLength >= MessageHeaderSize && totalLength <= ceiling;
}

// ---------------------------------------------------------------------------
// TFrameBudget

bool TFrameBudget::Take(uint64_t bytes, uint32_t waitMs, const std::function<bool()>& keepGoing) {
    // More than the whole bound could never be granted, so waiting would be pointless. The test
    // also keeps `Bound - bytes` below from wrapping.
    if (bytes > Bound) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(Lock);
            // Tested before the clock, so a `waitMs` of 0 still gets one try. With a bound of 100
            // and 70 used, 30 fits and 31 waits.
            if (Used <= Bound - bytes) {
                Used += bytes;
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            // Wakes on returned bytes, at the deadline or after a slice, whichever comes first.
            // The loop then tests again, so a spurious wake-up does no harm.
            Returned.wait_until(guard, std::min(end, now + BudgetWaitSlice));
        }
        // Asked outside the lock: the test may look at a socket.
        if (keepGoing && !keepGoing()) return false;
    }
}

void TFrameBudget::Give(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        // Giving back more than is taken stops at 0; a wrapped count would look like a full budget
        // to later takers.
        Used -= std::min(bytes, Used);
    }
    // Wakes all waiters because they want different amounts: a single one might need more than was
    // returned while another would fit.
    Returned.notify_all();
}

uint64_t TFrameBudget::Taken() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Used;
}

// ---------------------------------------------------------------------------
// TMessageBuffer

TMessageBuffer::~TMessageBuffer() { std::free(Block); }

// The source is left with no block and 0 allocated, so its destructor frees nothing and it can be
// resized again.
TMessageBuffer::TMessageBuffer(TMessageBuffer&& other) noexcept
    : Block(std::exchange(other.Block, nullptr)), Allocated(std::exchange(other.Allocated, 0)) {}

TMessageBuffer& TMessageBuffer::operator=(TMessageBuffer&& other) noexcept {
    // Without this test, a move onto itself would free the block and go on pointing at it.
    if (this != &other) {
        std::free(Block);
        Block = std::exchange(other.Block, nullptr);
        Allocated = std::exchange(other.Allocated, 0);
    }
    return *this;
}

// Capacity changes in whole steps and goes down only with `shrink`. Contents that still fit are
// kept, but the block may move, so pointers taken earlier are stale. If memory runs out, the old
// block and its size stay as they were.
void TMessageBuffer::Resize(uint32_t size, bool shrink) {
    const uint64_t rounded = (uint64_t(size) + RemoteBufferStep - 1) / RemoteBufferStep * RemoteBufferStep;
    if (rounded > UINT32_MAX) throw platform::EOutOfMemory();
    const uint32_t wanted = uint32_t(rounded);
    if (wanted == Allocated || (wanted < Allocated && !shrink)) return;
    // Handled apart, because the result of `realloc` with size 0 depends on the C library.
    if (wanted == 0) {
        std::free(Block);
        Block = nullptr;
        Allocated = 0;
        return;
    }
    // Kept in a local first: a failed `realloc` returns null and leaves the old block allocated,
    // still owned by `Block`.
    void* moved = std::realloc(Block, wanted);
    if (!moved) throw platform::EOutOfMemory();
    Block = static_cast<uint8_t*>(moved);
    if (wanted > Allocated) std::memset(Block + Allocated, 0, wanted - Allocated);
    Allocated = wanted;
}

// ---------------------------------------------------------------------------
// TMessageWriter

void TMessageWriter::Begin() {
    // Fields start behind the space for the header, which `Finish` fills in once the lengths are
    // known. A block grown for an earlier message is reused.
    Position = MessageHeaderSize;
    Header.PayloadLength = 0;
    Header.TotalLength = 0;
    Storage.Resize(MessageHeaderSize, false);
}

// The returned pointer holds only until the next call, which may move the block.
uint8_t* TMessageWriter::Reserve(uint32_t length) {
    // A message larger than a u32 can announce cannot be sent at all.
    const uint64_t end = uint64_t(Position) + length;
    // The margin of one alignment leaves room for the padding `Finish` adds, so the rounded total
    // still fits a u32.
    if (end + MessageAlignment > UINT32_MAX) Engine->RaiseEngineError(VARNOK_COMPRESS);
    if (end > Storage.Capacity()) Storage.Resize(uint32_t(end), false);
    uint8_t* at = Storage.Data() + Position;
    Position = uint32_t(end);
    return at;
}

// A field is a u32 byte count and then the bytes: the u16 0x1234 goes out as 02 00 00 00 34 12. An
// empty field is the count 0 alone.
void TMessageWriter::WriteField(std::span<const uint8_t> bytes) {
    if (bytes.size() > UINT32_MAX - FieldLengthSize) Engine->RaiseEngineError(VARNOK_COMPRESS);
    uint8_t* at = Reserve(uint32_t(FieldLengthSize + bytes.size()));
    PutUInt32LE(at, uint32_t(bytes.size()));
    if (!bytes.empty()) std::memcpy(at + FieldLengthSize, bytes.data(), bytes.size());
}

void TMessageWriter::WriteU8(uint8_t value) { WriteField({&value, 1}); }

void TMessageWriter::WriteU16(uint16_t value) {
    uint8_t bytes[2];
    PutUInt16LE(bytes, value);
    WriteField(bytes);
}

void TMessageWriter::WriteU32(uint32_t value) {
    uint8_t bytes[4];
    PutUInt32LE(bytes, value);
    WriteField(bytes);
}

void TMessageWriter::WriteI32(int32_t value) { WriteU32(uint32_t(value)); }

void TMessageWriter::WriteI64(int64_t value) {
    uint8_t bytes[8];
    PutUInt64LE(bytes, uint64_t(value));
    WriteField(bytes);
}

void TMessageWriter::WriteDouble(double value) {
    uint8_t bytes[8];
    PutDoubleLE(bytes, value);
    WriteField(bytes);
}

void TMessageWriter::WriteText(std::string_view text) {
    // Longer text is cut without an error, to the most that `ReadText` accepts.
    text = text.substr(0, MaxWireTextLength);
    WriteField({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The order matters: compress, pad, write the header with the final lengths, then encipher.
void TMessageWriter::Finish(const TMessageEncoding& encoding) {
    const uint8_t requested = std::min(encoding.RequestedLevel, MaxWireCompressionLevel);
    uint32_t payload = PayloadLength();
    const uint8_t used = ChooseCompressionLevel(requested, encoding.PeerVersion, payload);
    if (used > 0) {
        // The packed bytes come in a block of their own, so the plain payload can be overwritten
        // from the header's end on.
        const THeapBlock packed =
            CompressBuffer({Storage.Data() + MessageHeaderSize, payload}, int32_t(used));
        payload = uint32_t(packed.Length);
        Position = MessageHeaderSize;
        std::memcpy(Reserve(payload), packed.Data.get(), payload);
    }
    const uint32_t total = RoundUp(uint64_t(MessageHeaderSize) + payload, MessageAlignment);
    if (total > Storage.Capacity()) Storage.Resize(total, false);
    // Padding carries nothing, not even bytes of an earlier message.
    std::memset(Storage.Data() + MessageHeaderSize + payload, 0, total - MessageHeaderSize - payload);

    Header.SignatureDigest = Engine->EngineSignatureDigest();
    Header.TotalLength = total;
    Header.Compression = CompressionByte(used, requested);
    Header.PayloadLength = payload;
    EncodeMessageHeader(Header, std::span<uint8_t, MessageHeaderSize>(Storage.Data(), MessageHeaderSize));
    // Comes last because it covers the padding and whatever part of the header lies from
    // `EncipheredOffset` on. `Decode` undoes it before it reads the header.
    if (encoding.Cipher)
        Engine->EncryptBuffer(*encoding.Cipher, {Storage.Data() + EncipheredOffset, total - EncipheredOffset});
}

// ---------------------------------------------------------------------------
// TMessageReader

TMessageReader::~TMessageReader() {
    // Returns the charge of a reader that is dropped without `Release`, which clears the pointer
    // so that nothing is given back twice.
    if (ChargedBudget) ChargedBudget->Give(Charged);
}

// Starts a new frame. The receiver fills up to `FrameRoom` bytes, calls `GrowFrame` for more, and
// calls `Decode` when all have come. Growing may move the block, so the pointer returned here must
// then be fetched again.
uint8_t* TMessageReader::PrepareFrame(uint32_t totalLength) {
    // The announced length is only a promise: the buffer grows as bytes come.
    Storage.Resize(std::min(totalLength, RemoteBufferStep), false);
    FrameLength = totalLength;
    Decoded = {};
    ReadPosition = MessageHeaderSize;
    End = 0;
    return Storage.Data();
}

// Capacity is rounded up to a step, so the frame's length limits it; otherwise a receiver could
// read into the next message. With a step of 1000 and a frame of 2500, the room is 1000 at first
// and 2500 once grown to 3000.
uint32_t TMessageReader::FrameRoom() const { return std::min(Storage.Capacity(), FrameLength); }

void TMessageReader::GrowFrame(uint32_t size) { Storage.Resize(std::min(size, FrameLength), false); }

// Only notes bytes the caller has already taken from the budget. Charges add up until `Release`,
// and all must come from the same budget.
void TMessageReader::AddCharge(TFrameBudget& budget, uint64_t bytes) {
    assert(!ChargedBudget || ChargedBudget == &budget);
    ChargedBudget = &budget;
    Charged += bytes;
}

void TMessageReader::Release() {
    // Shrinks the block before giving the charge back, so the budget does not count memory as free
    // while it is still held.
    Storage.Resize(RemoteBufferStep, true);
    if (ChargedBudget) ChargedBudget->Give(Charged);
    ChargedBudget = nullptr;
    Charged = 0;
}

// Takes a frame that is already complete in memory. Every test comes before `PrepareFrame`, so a
// refused frame leaves the reader unchanged. The bytes are copied as they are; `Decode` must
// follow.
bool TMessageReader::SetFrame(std::span<const uint8_t> frame, uint32_t ceiling, const TMD5Digest& ownDigest) {
    if (frame.size() < FramePrefixSize) return false;
    TMD5Digest digest;
    std::memcpy(digest.data(), frame.data() + SignatureDigestOffset, digest.size());
    const uint32_t total = GetUInt32LE(frame.data() + TotalLengthOffset);
    if (!AcceptedDigest(digest, ownDigest) || !AcceptedTotalLength(total, ceiling) || frame.size() != total)
        return false;
    PrepareFrame(total);
    GrowFrame(total);
    std::memcpy(Storage.Data(), frame.data(), total);
    return true;
}

// Works in place, so it may run only once per frame, and only when all `FrameLength` bytes are in
// the buffer.
bool TMessageReader::Decode(TCipherContext* cipher, uint32_t ceiling) {
    End = 0;
    ReadPosition = MessageHeaderSize;
    if (FrameLength < MessageHeaderSize) return false;
    if (cipher) Engine->DecryptBuffer(*cipher, {Storage.Data() + EncipheredOffset, FrameLength - EncipheredOffset});
    Decoded = DecodeMessageHeader(std::span<const uint8_t, MessageHeaderSize>(Storage.Data(), MessageHeaderSize));
    // A payload shorter than the rest of the frame is normal, since padding follows it.
    if (Decoded.PayloadLength > FrameLength - MessageHeaderSize) return false;
    if (UsedCompressionLevel(Decoded.Compression) > 0) {
        // The ceiling counts the header too, so the unpacked payload may take only what is left of
        // it.
        const uint32_t room = ceiling > MessageHeaderSize ? ceiling - MessageHeaderSize : 0;
        const THeapBlock plain = DecompressBuffer({Storage.Data() + MessageHeaderSize, Decoded.PayloadLength},
                                                  int32_t(std::min<uint32_t>(room, INT32_MAX)));
        const uint32_t length = uint32_t(plain.Length);
        Storage.Resize(MessageHeaderSize + length, false);
        if (length > 0) std::memcpy(Storage.Data() + MessageHeaderSize, plain.Data.get(), length);
        // From here on the length is that of the plain bytes, while `Compression` keeps the value
        // sent.
        Decoded.PayloadLength = length;
    }
    End = MessageHeaderSize + Decoded.PayloadLength;
    return true;
}

// Must not return: the copy in `ReadField` relies on it to stop after a failed bounds check.
void TMessageReader::FieldError() { Engine->RaiseEngineError(VARNOK_UNCOMPRESS); }

uint32_t TMessageReader::ReadField(std::span<uint8_t> destination) {
    if (Remaining() < FieldLengthSize) FieldError();
    const uint32_t length = GetUInt32LE(Storage.Data() + ReadPosition);
    // The first test above keeps this subtraction from wrapping. A field longer than its
    // destination is an error, not cut.
    if (length > Remaining() - FieldLengthSize || length > destination.size()) FieldError();
    if (length > 0) std::memcpy(destination.data(), Storage.Data() + ReadPosition + FieldLengthSize, length);
    ReadPosition += FieldLengthSize + length;
    return length;
}

uint8_t TMessageReader::ReadU8() {
    // Here and in the other number readers the zero start value matters: a field shorter than the
    // type leaves the upper bytes 0, and an empty one reads as 0.
    uint8_t value = 0;
    ReadField({&value, 1});
    return value;
}

uint16_t TMessageReader::ReadU16() {
    uint8_t bytes[2] = {};
    ReadField(bytes);
    return GetUInt16LE(bytes);
}

uint32_t TMessageReader::ReadU32() {
    uint8_t bytes[4] = {};
    ReadField(bytes);
    return GetUInt32LE(bytes);
}

// Short fields are filled with zeros, not sign-extended: the two bytes FF FF read as 65535, not
// -1.
int32_t TMessageReader::ReadI32() { return int32_t(ReadU32()); }

int64_t TMessageReader::ReadI64() {
    uint8_t bytes[8] = {};
    ReadField(bytes);
    return int64_t(GetUInt64LE(bytes));
}

double TMessageReader::ReadDouble() {
    uint8_t bytes[8] = {};
    ReadField(bytes);
    return GetDoubleLE(bytes);
}

std::string TMessageReader::ReadText(size_t capacity) {
    // Sized to the most that is allowed, which makes `ReadField` refuse longer text, then cut to
    // the length received.
    std::string text(std::min(capacity, MaxWireTextLength), '\0');
    text.resize(ReadField({reinterpret_cast<uint8_t*>(text.data()), text.size()}));
    return text;
}

// ---------------------------------------------------------------------------
// Error body

void WriteErrorBody(TMessageWriter& writer, const TErrorInfo& error, int64_t peerVersion) {
    // The fields carry no names, so this order is the format; `ReadErrorBody` must list the same
    // members in the same order.
    for (const std::string* name : {&error.UserName, &error.DatabaseName, &error.TableName, &error.FieldName,
                                    &error.IndexName, &error.MessageText, &error.ProcedureName, &error.EventName})
        writer.WriteText(*name);
    if (peerVersion >= ErrorPositionVersion) {
        writer.WriteI32(error.Line);
        writer.WriteI32(error.Column);
    }
}

TErrorInfo ReadErrorBody(TMessageReader& reader, int64_t peerVersion) {
    TErrorInfo error;
    for (std::string* name : {&error.UserName, &error.DatabaseName, &error.TableName, &error.FieldName,
                              &error.IndexName, &error.MessageText, &error.ProcedureName, &error.EventName})
        *name = reader.ReadText();
    // An older peer sends no position, and reading one would take whatever follows as line and
    // column; both then keep their defaults.
    if (peerVersion >= ErrorPositionVersion) {
        error.Line = reader.ReadI32();
        error.Column = reader.ReadI32();
    }
    return error;
}

}  // namespace varnok4
