// Type tables of the field definitions.
#include "gen4/components/field_type_map.h"

#include <array>

#include "gen4/support/field_descriptor.h"
#include "gen4/support/field_types.h"
#include "platform/component.h"

namespace varnok4 {

using namespace platform;

namespace {

// Translates field types between the framework and the engine through compile-time tables, and
// turns an engine descriptor into definition values. Several framework types share one engine
// type, so the subtype carries the difference and DescriptorToFieldDef uses it to refine the type
// that the code table gives. The mapping is not one to one: ftMemo and ftFmtMemo produce the same
// pair and cannot be told apart on the way back. Codes outside the tables yield a neutral answer,
// while a size that does not fit its type raises an error.
constexpr uint8_t dtCursor = 17;
constexpr uint8_t dtADT = 20;
constexpr uint8_t dtArray = 21;
constexpr uint8_t dtReference = 22;
constexpr uint8_t dtDataSet = 23;

// Indexed by TFieldType; types after ftGuid have no engine type.
constexpr std::array<TEngineFieldType, FieldTypeCount> EngineTypes = [] {
    // Value-initialised, so a type that gets no assignment below, such as ftUnknown, keeps
    // DataType 0 and reads as having no engine type.
    std::array<TEngineFieldType, FieldTypeCount> t{};
    t[ftString] = {dtString, dstNone};
    t[ftSmallint] = {dtSmallInt, dstNone};
    t[ftInteger] = {dtInteger, dstNone};
    t[ftWord] = {dtWord, dstNone};
    t[ftBoolean] = {dtBoolean, dstNone};
    t[ftFloat] = {dtFloat, dstNone};
    // Shares dtFloat with ftFloat; without the dstMoney subtype the way back would give a plain
    // ftFloat.
    t[ftCurrency] = {dtFloat, dstMoney};
    t[ftBCD] = {dtBCD, dstNone};
    t[ftDate] = {dtDate, dstNone};
    t[ftTime] = {dtTime, dstNone};
    t[ftDateTime] = {dtTimestamp, dstNone};
    t[ftBytes] = {dtBytes, dstNone};
    t[ftVarBytes] = {dtVarBytes, dstNone};
    t[ftAutoInc] = {dtInteger, dstAutoInc};
    t[ftBlob] = {dtBlob, dstNone};
    t[ftMemo] = {dtBlob, dstMemo};
    t[ftGraphic] = {dtBlob, dstGraphic};
    t[ftFmtMemo] = {dtBlob, dstMemo};
    t[ftParadoxOle] = {dtBlob, dstNone};
    t[ftDBaseOle] = {dtBlob, dstNone};
    t[ftTypedBinary] = {dtBlob, dstNone};
    t[ftCursor] = {dtCursor, dstNone};
    // Fixed, wide and GUID texts are stored as dtString like ftString, and the subtype alone keeps
    // them apart.
    t[ftFixedChar] = {dtString, dstFixedChar};
    t[ftWideString] = {dtString, dstWideChar};
    t[ftLargeint] = {dtLargeInt, dstNone};
    t[ftADT] = {dtADT, dstNone};
    t[ftArray] = {dtArray, dstNone};
    t[ftReference] = {dtReference, dstNone};
    t[ftDataSet] = {dtDataSet, dstNone};
    t[ftOraBlob] = {dtBlob, dstNone};
    t[ftOraClob] = {dtBlob, dstNone};
    t[ftGuid] = {dtString, dstGuid};
    return t;
}();

// Indexed by engine type code 0..23.
constexpr std::array<TFieldType, 24> FrameworkTypes = {
    ftUnknown, ftString,  ftDate,     ftBlob,    ftBoolean, ftSmallint, ftInteger, ftFloat,
    ftBCD,     ftBytes,   ftTime,     ftDateTime, ftWord,   ftInteger,  ftUnknown, ftVarBytes,
    ftUnknown, ftUnknown, ftLargeint, ftLargeint, ftADT,    ftArray,    ftReference, ftDataSet,
};

// Indexed by BLOB subtype - 22, for subtypes 22..36.
constexpr uint8_t FirstMappedBlobSubtype = 22;
// Counting from 22, the memo entries are subtypes 22, 24 and 33 and the graphic entry is 26; the
// rest are plain BLOBs.
constexpr std::array<TFieldType, 15> BlobTypes = {
    ftMemo, ftBlob, ftMemo, ftBlob, ftGraphic, ftBlob, ftBlob, ftBlob,
    ftBlob, ftBlob, ftBlob, ftMemo, ftBlob,    ftBlob, ftBlob,
};

// Longest text or byte field, and most decimals of a BCD field.
constexpr int MaxTextFieldSize = 512;
constexpr int MaxBcdFieldSize = 32;

}  // namespace

TEngineFieldType EngineFieldType(TFieldType type) {
    // The cast to an unsigned type makes a negative value huge, so one comparison covers both ends
    // of the table.
    return static_cast<size_t>(type) < EngineTypes.size() ? EngineTypes[type] : TEngineFieldType{};
}

TFieldType FieldTypeOfEngineType(uint8_t type) {
    return type < FrameworkTypes.size() ? FrameworkTypes[type] : ftUnknown;
}

TFieldType FieldTypeOfBlobSubtype(uint8_t subtype) {
    // The subtraction is done in int, so the bound is compared as int too. Subtype 36 gives index
    // 14, the last entry; 37 gives 15 and falls back to ftBlob.
    if (subtype < FirstMappedBlobSubtype || subtype - FirstMappedBlobSubtype >= int(BlobTypes.size()))
        return ftBlob;
    return BlobTypes[subtype - FirstMappedBlobSubtype];
}

int DefaultFieldSize(TFieldType type) {
    switch (type) {
        case ftString:
        case ftFixedChar:
        case ftWideString: return 20;
        // For BCD the size counts decimals, so this means four decimal places and not a width.
        case ftBCD: return 4;
        case ftBytes:
        case ftVarBytes: return 16;
        case ftArray: return 10;
        case ftGuid: return 38;
        default: return 0;
    }
}

void CheckFieldSize(TFieldType dataType, int size) {
    bool valid;
    switch (dataType) {
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftGuid:
        case ftBytes:
        // Zero is refused here, unlike for BCD, where a size of 0 means no decimals.
        case ftVarBytes: valid = size >= 1 && size <= MaxTextFieldSize; break;
        case ftBCD: valid = size >= 0 && size <= MaxBcdFieldSize; break;
        // A size left over from an earlier type is refused: changing a ftString of size 20 to
        // ftInteger needs the size set back to 0.
        default: valid = size == 0; break;
    }
    if (!valid) DatabaseError("Invalid field size");
}

TFieldDefValues DescriptorToFieldDef(const TFieldDescriptor& descriptor) {
    TFieldDefValues def;
    def.Name = descriptor.Name();
    def.FieldNo = descriptor.Number();
    // First guess from the type code alone; the switch below may replace it once the subtype is
    // known.
    def.DataType = FieldTypeOfEngineType(descriptor.Type());
    const uint8_t subtype = descriptor.Subtype();
    switch (descriptor.Type()) {
        case dtString:
        case dtBytes:
        case dtVarBytes:
            // Size is filled for text, byte and BCD fields. Other types keep 0, which is what
            // CheckFieldSize demands of them.
            def.Size = descriptor.DeclaredSize();
            if (subtype == dstFixedChar) def.DataType = ftFixedChar;
            else if (subtype == dstWideChar) def.DataType = ftWideString;
            else if (subtype == dstGuid) def.DataType = ftGuid;
            break;
        // The code table knows dtBlob just as ftBlob, so memo and graphic fields are recognised
        // here by subtype.
        case dtBlob: def.DataType = FieldTypeOfBlobSubtype(subtype); break;
        case dtInteger:
            if (subtype == dstAutoInc) def.DataType = ftAutoInc;
            break;
        case dtFloat:
            if (subtype == dstMoney) def.DataType = ftCurrency;
            break;
        case dtBCD: def.Size = descriptor.Decimals(); break;
        default: break;
    }
    def.Required = descriptor.Required();
    def.DefaultValue = descriptor.DefaultText();
    def.MinValue = descriptor.MinimumText();
    def.MaxValue = descriptor.MaximumText();
    def.Description = descriptor.Description();
    // The range check comes before the cast, so a stored value of 3 or more becomes fcNoChange
    // instead of an undeclared enumerator.
    def.CharCase = descriptor.CharCase() <= fcUpperCase ? TFieldCharCase(descriptor.CharCase()) : fcNoChange;
    def.Compression = descriptor.CompressionLevel();
    return def;
}

}  // namespace varnok4
