// An in-memory field writer and reader for the cursor's wire blocks: the
// payload as the transport lays it out (u32 length, bytes), without a header.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "gen4/engine/cursor/remote/cursor_wire.h"

namespace varnok4::testing_wire {

struct MalformedMessage : std::runtime_error {
    MalformedMessage() : std::runtime_error("malformed") {}
};

class PayloadWriter : public TWireFieldWriter {
public:
    void WriteField(std::span<const uint8_t> bytes) override {
        const uint32_t length = uint32_t(bytes.size());
        for (int i = 0; i < 4; ++i) Payload.push_back(uint8_t(length >> (8 * i)));
        Payload.insert(Payload.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> Payload;
};

class PayloadReader : public TWireFieldReader {
public:
    explicit PayloadReader(std::span<const uint8_t> payload) : Payload(payload) {}
    uint32_t ReadField(std::span<uint8_t> destination) override {
        if (Remaining() < 4) RaiseMalformed();
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= uint32_t(Payload[Position + i]) << (8 * i);
        if (length > Remaining() - 4 || length > destination.size()) RaiseMalformed();
        if (length > 0) std::memcpy(destination.data(), Payload.data() + Position + 4, length);
        Position += 4 + length;
        return length;
    }
    uint32_t Remaining() const override { return uint32_t(Payload.size() - Position); }
    [[noreturn]] void RaiseMalformed() override { throw MalformedMessage(); }

protected:
    std::span<const uint8_t> Payload;
    size_t Position = 0;
};

// The same payload with room for whole fields and a view of the unread bytes,
// which the blocks' one-step paths take; the plain writer and reader above
// offer neither and get the field-by-field paths.
class RoomPayloadWriter : public PayloadWriter {
public:
    uint8_t* ReserveFields(uint32_t length) override {
        const size_t at = Payload.size();
        Payload.resize(at + length);
        return Payload.data() + at;
    }
};

class ViewPayloadReader : public PayloadReader {
public:
    using PayloadReader::PayloadReader;
    std::span<const uint8_t> UnreadFields() const override { return Payload.subspan(Position); }
    void SkipFields(uint32_t length) override { Position += length; }
};

// The fields of a payload, without their prefixes.
inline std::vector<std::vector<uint8_t>> SplitFields(std::span<const uint8_t> payload) {
    std::vector<std::vector<uint8_t>> fields;
    size_t at = 0;
    while (at + 4 <= payload.size()) {
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= uint32_t(payload[at + i]) << (8 * i);
        fields.emplace_back(payload.begin() + at + 4, payload.begin() + at + 4 + length);
        at += 4 + length;
    }
    return fields;
}

}  // namespace varnok4::testing_wire
