/*
 * Turns a parameter list into one byte buffer and back by giving the shared wire code an in-memory
 * writer and reader, so the buffer follows the same field order and checks as a request.
 */
#include "gen4/engine/cursor/remote/param_list_data.h"

#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4 {

namespace {

class TDataWriter final : public TWireFieldWriter {
public:
    void WriteField(std::span<const uint8_t> bytes) override {
        uint8_t prefix[WireFieldPrefixSize];
        PutUInt32LE(prefix, uint32_t(bytes.size()));
        // The length goes in front of the bytes, so a three-byte field takes 4 + 3 = 7 bytes and
        // an empty one just its prefix.
        Data.insert(Data.end(), prefix, prefix + WireFieldPrefixSize);
        Data.insert(Data.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> Data;
};

class TDataReader final : public TWireFieldReader {
public:
    explicit TDataReader(std::span<const uint8_t> data) : Data(data) {}
    uint32_t ReadField(std::span<uint8_t> destination) override {
        if (Remaining() < WireFieldPrefixSize) RaiseMalformed();
        const uint32_t length = GetUInt32LE(Data.data() + Position);
        // The check above keeps this subtraction from wrapping below zero; a field longer than the
        // caller's room is refused, not cut short.
        if (length > Remaining() - WireFieldPrefixSize || length > destination.size()) RaiseMalformed();
        // An empty destination may have a null address, which memcpy must not get.
        if (length > 0) std::memcpy(destination.data(), Data.data() + Position + WireFieldPrefixSize, length);
        Position += WireFieldPrefixSize + length;
        return length;
    }
    uint32_t Remaining() const override { return uint32_t(Data.size() - Position); }
    [[noreturn]] void RaiseMalformed() override { GetDataEngine()->RaiseEngineError(VARNOK_UNCOMPRESS, {}); }

private:
    std::span<const uint8_t> Data;
    size_t Position = 0;
};

}  // namespace

std::vector<uint8_t> ParamListData(const TParamList& list) {
    TDataWriter writer;
    WriteParamValues(writer, list);
    // Data is a member, so without the move the return would copy it.
    return std::move(writer.Data);
}

TParamList ReadParamListData(std::span<const uint8_t> data) {
    TDataReader reader(data);
    TParamList list = ReadParamValues(reader);
    // Bytes left after the last value make the whole buffer malformed.
    if (reader.Remaining() != 0) reader.RaiseMalformed();
    return list;
}

}  // namespace varnok4
