// The server side of the remote message format, for the test peers: written
// apart from the client's own code (zlib called directly, the header packed by
// hand), so that a test of the client checks its bytes against a second reading.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"

namespace varnok3::testing {

using TBytes = std::vector<uint8_t>;

// Handshake requests and their replies are never compressed.
inline bool IsHandshakeCode(uint16_t code) { return code == 0 || code == 82; }

inline void PutLE(TBytes& out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
inline uint64_t GetLE(const uint8_t* in, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= uint64_t(in[i]) << (8 * i);
    return value;
}

// Payload fields: a 4-byte length and the bytes.
class TFieldWriter {
public:
    TFieldWriter& Bytes(const void* data, size_t length) {
        PutLE(Payload, length, 4);
        const auto* bytes = static_cast<const uint8_t*>(data);
        Payload.insert(Payload.end(), bytes, bytes + length);
        return *this;
    }
    TFieldWriter& Bytes(const TBytes& data) { return Bytes(data.data(), data.size()); }
    TFieldWriter& Text(std::string_view text) { return Bytes(text.data(), text.size()); }
    TFieldWriter& U8(uint8_t value) { return Bytes(&value, 1); }
    TFieldWriter& U16(uint16_t value) { return Number(value, 2); }
    TFieldWriter& U32(uint32_t value) { return Number(value, 4); }
    TFieldWriter& I64(int64_t value) { return Number(uint64_t(value), 8); }
    // The six context texts of an error reply.
    TFieldWriter& ErrorTexts(std::string_view user = "", std::string_view database = "", std::string_view table = "",
                             std::string_view field = "", std::string_view index = "", std::string_view message = "") {
        return Text(user).Text(database).Text(table).Text(field).Text(index).Text(message);
    }
    TBytes Payload;

private:
    TFieldWriter& Number(uint64_t value, int size) {
        TBytes bytes;
        PutLE(bytes, value, size);
        return Bytes(bytes);
    }
};

class TFieldReader {
public:
    explicit TFieldReader(const TBytes& payload) : Payload(payload) {}
    TBytes Bytes() {
        if (Payload.size() - Position < 4) throw std::runtime_error("request field missing");
        const size_t length = size_t(GetLE(&Payload[Position], 4));
        if (Payload.size() - Position - 4 < length) throw std::runtime_error("request field cut");
        TBytes field(Payload.begin() + ptrdiff_t(Position + 4), Payload.begin() + ptrdiff_t(Position + 4 + length));
        Position += 4 + length;
        return field;
    }
    std::string Text() {
        const TBytes field = Bytes();
        return std::string(field.begin(), field.end());
    }
    uint64_t Number(size_t size) {
        const TBytes field = Bytes();
        if (field.size() != size) throw std::runtime_error("number field of the wrong size");
        return GetLE(field.data(), int(size));
    }
    uint8_t U8() { return uint8_t(Number(1)); }
    uint16_t U16() { return uint16_t(Number(2)); }
    uint32_t U32() { return uint32_t(Number(4)); }
    int64_t I64() { return int64_t(Number(8)); }
    bool AtEnd() const { return Position == Payload.size(); }
    std::vector<TBytes> Rest() {
        std::vector<TBytes> fields;
        while (!AtEnd()) fields.push_back(Bytes());
        return fields;
    }

private:
    const TBytes& Payload;
    size_t Position = 0;
};

inline TBytes Deflate(const TBytes& plain) {
    uLongf size = compressBound(uLong(plain.size()));
    TBytes packed(size);
    if (compress2(packed.data(), &size, plain.data(), uLong(plain.size()), 9) != Z_OK)
        throw std::runtime_error("deflate failed");
    packed.resize(size);
    return packed;
}

inline TBytes Inflate(const TBytes& packed) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("inflate init failed");
    TBytes plain;
    uint8_t chunk[16384];
    stream.next_in = const_cast<uint8_t*>(packed.data());
    stream.avail_in = uInt(packed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        plain.insert(plain.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("inflate failed");
    return plain;
}

// One message as it travelled.
struct TPeerMessage {
    int32_t TotalLength = 0;
    uint16_t Code = 0;
    int32_t PayloadLength = 0;
    TBytes Raw;    // the whole frame as received
    TBytes Plain;  // the payload, inflated when it was compressed
};

// A reply before framing: its code and plain fields.
struct TScriptReply {
    uint16_t Code = 0;
    TBytes Payload;
};

// The frame of a message: header, then payload (deflated when `compress`).
inline TBytes Frame(uint16_t code, const TBytes& plain, bool compress) {
    const TBytes payload = compress ? Deflate(plain) : plain;
    TBytes frame;
    PutLE(frame, payload.size() + 10, 4);
    PutLE(frame, code, 2);
    PutLE(frame, payload.size(), 4);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Reads exactly `length` bytes; false when the connection ends first.
inline bool ReadExactly(platform::TSocketConnection& socket, uint8_t* into, size_t length) {
    while (length > 0) {
        const int64_t received = socket.ReceiveBuf(into, length);
        if (received <= 0) return false;
        into += received;
        length -= size_t(received);
    }
    return true;
}

inline bool SendAll(platform::TSocketConnection& socket, const uint8_t* data, size_t length) {
    while (length > 0) {
        const int64_t sent = socket.SendBuf(data, length);
        if (sent <= 0) return false;
        data += sent;
        length -= size_t(sent);
    }
    return true;
}

// Reads one request; false when the connection ended. `compressed`: whether the
// session compresses (handshake requests never are).
inline bool ReadMessage(platform::TSocketConnection& socket, bool compressed, TPeerMessage& message) {
    uint8_t header[10];
    if (!ReadExactly(socket, header, 10)) return false;
    message.TotalLength = int32_t(GetLE(header, 4));
    message.Code = uint16_t(GetLE(header + 4, 2));
    message.PayloadLength = int32_t(GetLE(header + 6, 4));
    if (message.TotalLength < 10 || message.TotalLength > (64 << 20)) throw std::runtime_error("bad request frame");
    message.Raw.assign(header, header + 10);
    message.Raw.resize(size_t(message.TotalLength));
    if (!ReadExactly(socket, message.Raw.data() + 10, size_t(message.TotalLength - 10))) return false;
    const TBytes payload(message.Raw.begin() + 10, message.Raw.end());
    message.Plain = compressed && !IsHandshakeCode(message.Code) ? Inflate(payload) : payload;
    return true;
}

}  // namespace varnok3::testing
