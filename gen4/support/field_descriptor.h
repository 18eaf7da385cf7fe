// The field descriptor: 768 bytes that describe one field.
//
// The same bytes are used in the data file (after its 512-byte header), in memory
// and on the wire, so the layout is fixed here once. Multi-byte numbers are
// little-endian; names and texts are counted strings (a length byte, then the
// characters). Bytes from `OffsetMemoryOnly` on are not interpreted in the file;
// in-memory copies keep the qualified name, source field number, position,
// database name and hidden flag there.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "gen4/support/field_types.h"

namespace varnok4 {

struct TFieldDescriptor {
    static constexpr size_t Size = 768;

    // offset, width: meaning
    static constexpr size_t OffsetNumber = 0;            // int16: 1..count, -1 RecordID, -2 RecordHash
    static constexpr size_t OffsetName = 2;              // 61: counted name, up to 60 characters
    static constexpr size_t OffsetDescription = 63;      // 101: counted text, up to 100 characters
    static constexpr size_t OffsetType = 164;            // uint8: FieldTypeCode
    static constexpr size_t OffsetSubtype = 165;         // uint8: FieldSubtypeCode, 0 none
    static constexpr size_t OffsetSize = 166;            // uint16: declared size (0 for fixed-size types)
    static constexpr size_t OffsetDecimals = 168;        // uint8: declared decimals (BCD only)
    static constexpr size_t OffsetPhysicalSize = 169;    // uint16: bytes of the value in a record
    static constexpr size_t OffsetPhysicalDecimals = 171;// uint8: copy of the declared decimals
    static constexpr size_t OffsetNullOffset = 172;      // uint16: offset of the NULL byte in the record
    static constexpr size_t OffsetRequired = 174;        // uint8: required flag
    static constexpr size_t OffsetCharCase = 175;        // uint8: 0 no change, 1 lower, 2 upper
    static constexpr size_t OffsetMinimum = 176;         // 101: counted minimum value text
    static constexpr size_t OffsetMaximum = 277;         // 101: counted maximum value text
    static constexpr size_t OffsetDefault = 378;         // 101: counted default value text
    static constexpr size_t OffsetCompression = 479;     // uint8: BLOB compression level, 0 none
    static constexpr size_t OffsetComputed = 480;        // uint8: computed field, no place in the record
    static constexpr size_t OffsetMemoryOnly = 481;      // 287: in-memory data only
    // The in-memory part:
    static constexpr size_t OffsetQualifiedName = 481;   // 101: counted "table.field"
    static constexpr size_t OffsetSourceNumber = 582;    // int16: field number in the source table
    static constexpr size_t OffsetPosition = 584;        // int16: position among the table's fields
    static constexpr size_t OffsetSourceDatabase = 586;  // 101: counted database name
    static constexpr size_t OffsetHidden = 687;          // uint8: internal column of a result, never shown

    static constexpr size_t MaxNameLength = 60;
    static constexpr size_t MaxTextLength = 100;

    std::array<uint8_t, Size> Bytes{};

    int16_t Number() const { return int16_t(Read16(OffsetNumber)); }
    void SetNumber(int16_t v) { Write16(OffsetNumber, uint16_t(v)); }
    std::string Name() const { return std::string(NameView()); }
    // The name where the descriptor holds it: a lookup by name compares
    // names without copying them.
    std::string_view NameView() const { return ViewCounted(OffsetName, MaxNameLength); }
    void SetName(const std::string& v) { WriteCounted(OffsetName, MaxNameLength, v); }
    std::string Description() const { return ReadCounted(OffsetDescription, MaxTextLength); }
    void SetDescription(const std::string& v) { WriteCounted(OffsetDescription, MaxTextLength, v); }
    uint8_t Type() const { return Bytes[OffsetType]; }
    void SetType(uint8_t v) { Bytes[OffsetType] = v; }
    uint8_t Subtype() const { return Bytes[OffsetSubtype]; }
    void SetSubtype(uint8_t v) { Bytes[OffsetSubtype] = v; }
    uint16_t DeclaredSize() const { return Read16(OffsetSize); }
    void SetDeclaredSize(uint16_t v) { Write16(OffsetSize, v); }
    uint8_t Decimals() const { return Bytes[OffsetDecimals]; }
    void SetDecimals(uint8_t v) { Bytes[OffsetDecimals] = v; }
    uint16_t PhysicalSize() const { return Read16(OffsetPhysicalSize); }
    void SetPhysicalSize(uint16_t v) { Write16(OffsetPhysicalSize, v); }
    uint8_t PhysicalDecimals() const { return Bytes[OffsetPhysicalDecimals]; }
    void SetPhysicalDecimals(uint8_t v) { Bytes[OffsetPhysicalDecimals] = v; }
    uint16_t NullOffset() const { return Read16(OffsetNullOffset); }
    void SetNullOffset(uint16_t v) { Write16(OffsetNullOffset, v); }
    bool Required() const { return Bytes[OffsetRequired] != 0; }
    void SetRequired(bool v) { Bytes[OffsetRequired] = v ? 1 : 0; }
    uint8_t CharCase() const { return Bytes[OffsetCharCase]; }
    void SetCharCase(uint8_t v) { Bytes[OffsetCharCase] = v; }
    std::string MinimumText() const { return ReadCounted(OffsetMinimum, MaxTextLength); }
    void SetMinimumText(const std::string& v) { WriteCounted(OffsetMinimum, MaxTextLength, v); }
    std::string MaximumText() const { return ReadCounted(OffsetMaximum, MaxTextLength); }
    void SetMaximumText(const std::string& v) { WriteCounted(OffsetMaximum, MaxTextLength, v); }
    std::string DefaultText() const { return ReadCounted(OffsetDefault, MaxTextLength); }
    void SetDefaultText(const std::string& v) { WriteCounted(OffsetDefault, MaxTextLength, v); }
    uint8_t CompressionLevel() const { return Bytes[OffsetCompression]; }
    void SetCompressionLevel(uint8_t v) { Bytes[OffsetCompression] = v; }
    bool Computed() const { return Bytes[OffsetComputed] != 0; }
    void SetComputed(bool v) { Bytes[OffsetComputed] = v ? 1 : 0; }
    std::string QualifiedName() const { return ReadCounted(OffsetQualifiedName, MaxTextLength); }
    void SetQualifiedName(const std::string& v) { WriteCounted(OffsetQualifiedName, MaxTextLength, v); }
    int16_t SourceFieldNumber() const { return int16_t(Read16(OffsetSourceNumber)); }
    void SetSourceFieldNumber(int16_t v) { Write16(OffsetSourceNumber, uint16_t(v)); }
    std::string SourceDatabase() const { return ReadCounted(OffsetSourceDatabase, MaxTextLength); }
    void SetSourceDatabase(const std::string& v) { WriteCounted(OffsetSourceDatabase, MaxTextLength, v); }
    bool Hidden() const { return Bytes[OffsetHidden] != 0; }
    void SetHidden(bool v) { Bytes[OffsetHidden] = v ? 1 : 0; }
    int16_t Position() const { return int16_t(Read16(OffsetPosition)); }
    void SetPosition(int16_t v) { Write16(OffsetPosition, uint16_t(v)); }

private:
    uint16_t Read16(size_t at) const { return uint16_t(Bytes[at] | (Bytes[at + 1] << 8)); }
    void Write16(size_t at, uint16_t v) {
        Bytes[at] = uint8_t(v);
        Bytes[at + 1] = uint8_t(v >> 8);
    }
    // A stored length beyond the field's capacity (a damaged file) is cut to it.
    std::string_view ViewCounted(size_t at, size_t capacity) const {
        const size_t n = std::min<size_t>(Bytes[at], capacity);
        return std::string_view(reinterpret_cast<const char*>(&Bytes[at + 1]), n);
    }
    std::string ReadCounted(size_t at, size_t capacity) const { return std::string(ViewCounted(at, capacity)); }
    void WriteCounted(size_t at, size_t capacity, const std::string& v) {
        size_t n = std::min(v.size(), capacity);
        Bytes[at] = uint8_t(n);
        std::memset(&Bytes[at + 1], 0, capacity);
        std::memcpy(&Bytes[at + 1], v.data(), n);
    }
};

static_assert(sizeof(TFieldDescriptor) == TFieldDescriptor::Size);

}  // namespace varnok4
