// The table definition and the full-text parameters on the wire.
#include "gen4/engine/cursor/remote/cursor_wire_tables.h"

#include <algorithm>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// A text item: the writer cuts it to what the reader takes.
void WriteText(TWireFieldWriter& writer, const std::string& text) {
    // The cut counts bytes: a 300-byte text goes out as its first 255 bytes, and a shorter one
    // goes out whole because `substr` stops at the end.
    WriteTextField(writer, std::string_view(text).substr(0, WireMaxTextLength));
}

// A text item of at most 255 bytes; a longer one is malformed, never cut.
std::string ReadText(TWireFieldReader& reader) {
    // The limit passed is 256, one above what is allowed, so that the size test can tell a text of
    // exactly 255 bytes from a longer one.
    std::string text = ReadTextField(reader, WireMaxTextLength + 1);
    if (text.size() > WireMaxTextLength) reader.RaiseMalformed();
    return text;
}

// `count` descriptors of 768 bytes each, checked against the message first.
template <typename TDescriptor>
void ReadDescriptors(TWireFieldReader& reader, std::span<TDescriptor> descriptors) {
    CheckWireCount(reader, int64_t(descriptors.size()), WireFieldPrefixSize + WireDescriptorSize);
    // Each field fills its descriptor in place, so the caller must have sized the storage behind
    // the span beforehand.
    for (TDescriptor& descriptor : descriptors) ReadExactField(reader, descriptor.Bytes);
}

}  // namespace

// ---- Full-text parameters -------------------------------------------------------------

void WriteTextIndexParams(TWireFieldWriter& writer, const TWireTextIndexParams& params) {
    // An absent list and an empty one differ on the wire: absent goes out as -1, empty as 0 with
    // no words after it.
    if (params.StopWords) {
        WriteI32Field(writer, int32_t(params.StopWords->size()));
        for (const std::string& word : *params.StopWords) WriteText(writer, word);
    } else {
        WriteI32Field(writer, WireDefaultStopWords);
    }
    // The sets need no cut: with member codes 1 to 255, each gives at most 255 bytes, which is
    // just what `ReadText` accepts.
    WriteTextField(writer, CharSetToText(params.SpaceChars));
    WriteTextField(writer, CharSetToText(params.IncludeChars));
}

TWireTextIndexParams ReadTextIndexParams(TWireFieldReader& reader) {
    TWireTextIndexParams params;
    const int32_t count = ReadI32Field(reader);
    // Only -1 skips the count check. Every other value, other negatives included, must pass it
    // before the cast to `size_t` sizes the reservation.
    if (count != WireDefaultStopWords) {
        // Each word is a field of at least its length prefix.
        CheckWireCount(reader, count, WireFieldPrefixSize);
        // Creating the list before the loop keeps a count of 0 as a present but empty list instead
        // of turning it into the default one.
        params.StopWords.emplace();
        params.StopWords->reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) params.StopWords->push_back(ReadText(reader));
    }
    params.SpaceChars = TextToCharSet(ReadText(reader));
    params.IncludeChars = TextToCharSet(ReadText(reader));
    return params;
}

// ---- Table definition ---------------------------------------------------------------------

void WriteTableDefinition(TWireFieldWriter& writer, TDefinitionForm form, const TWireTableDefinition& wire) {
    const TTableDefinition& definition = wire.Definition;
    WriteU32Field(writer, definition.LocaleId);
    WriteU16Field(writer, definition.UserMajorVersion);
    WriteU16Field(writer, definition.UserMinorVersion);
    WriteBoolField(writer, definition.Encrypted);
    WriteText(writer, definition.Password);
    WriteText(writer, definition.Description);
    WriteI32Field(writer, definition.IndexPageSize);
    WriteI32Field(writer, definition.BlobBlockSize);
    WriteI32Field(writer, definition.LastAutoIncValue);
    WriteTextIndexParams(writer, {definition.TextIndexStopWords, definition.TextIndexSpaceChars,
                                  definition.TextIndexIncludeChars});
    // The form itself is not sent, so both sides must pass the same one. If the writer used create
    // and the reader alter, the reader would take the field count for `WantProgress`.
    if (form == TDefinitionForm::Create) {
        WriteBoolField(writer, definition.Overwrite);
    } else {
        WriteBoolField(writer, wire.NoBackup);
        WriteBoolField(writer, wire.WantProgress);
        WriteBoolField(writer, wire.WantDataLost);
    }
    WriteU16Field(writer, uint16_t(definition.Fields.size()));
    for (const TFieldDescriptor& field : definition.Fields) writer.WriteField(field.Bytes);
    WriteU8Field(writer, definition.IndexCount);
    // An `IndexCount` of 2 writes slots 0, 1 and 2. The cap keeps the loop short of the full-text
    // slot, which is written once, after it.
    const size_t slots = std::min<size_t>(size_t(definition.IndexCount) + 1, size_t(TextIndexSlot));
    for (size_t slot = 0; slot < slots; ++slot) writer.WriteField(definition.Indexes[slot].Bytes);
    // The full-text descriptor goes out whether or not such an index exists, because the reader
    // expects it every time.
    writer.WriteField(definition.Indexes[size_t(TextIndexSlot)].Bytes);
}

// Fills `wire` as it goes, so a failure midway leaves it partly changed. The option members of the
// other form keep the caller's values.
void ReadTableDefinition(TWireFieldReader& reader, TDefinitionForm form, TWireTableDefinition& wire,
                         const TLimitRaiser& raiseLimit) {
    TTableDefinition& definition = wire.Definition;
    definition.LocaleId = ReadU32Field(reader);
    definition.UserMajorVersion = ReadU16Field(reader);
    definition.UserMinorVersion = ReadU16Field(reader);
    definition.Encrypted = ReadBoolField(reader);
    definition.Password = ReadText(reader);
    definition.Description = ReadText(reader);
    definition.IndexPageSize = ReadI32Field(reader);
    definition.BlobBlockSize = ReadI32Field(reader);
    definition.LastAutoIncValue = ReadI32Field(reader);
    TWireTextIndexParams params = ReadTextIndexParams(reader);
    definition.TextIndexStopWords = std::move(params.StopWords);
    definition.TextIndexSpaceChars = params.SpaceChars;
    definition.TextIndexIncludeChars = params.IncludeChars;
    if (form == TDefinitionForm::Create) {
        definition.Overwrite = ReadBoolField(reader);
    } else {
        wire.NoBackup = ReadBoolField(reader);
        wire.WantProgress = ReadBoolField(reader);
        wire.WantDataLost = ReadBoolField(reader);
    }
    const int32_t fieldCount = ReadU16Field(reader);
    // A count of 0 is refused like one above 1024. The caller's limit error comes first, and the
    // malformed error only applies if that call returns.
    if (fieldCount < 1 || fieldCount > WireMaxDefinitionFields) {
        raiseLimit(VARNOK_FLDLIMIT);
        reader.RaiseMalformed();
    }
    // `ReadDescriptors` makes the same check, but only after the vector exists; this one has to
    // come before the allocation.
    CheckWireCount(reader, fieldCount, WireFieldPrefixSize + WireDescriptorSize);
    definition.Fields.assign(size_t(fieldCount), TFieldDescriptor{});
    ReadDescriptors(reader, std::span<TFieldDescriptor>(definition.Fields));
    const int32_t indexCount = ReadU8Field(reader);
    if (indexCount > WireMaxSecondaryIndexes) {
        raiseLimit(VARNOK_INDEXLIMIT);
        reader.RaiseMalformed();
    }
    definition.IndexCount = uint8_t(indexCount);
    // The count leaves out slot 0, hence the extra one: a count of 2 fills slots 0 to 2, and slots
    // 3 to 30 are not touched here.
    ReadDescriptors(reader, definition.Indexes.InUse(indexCount).first(size_t(indexCount) + 1));
    ReadExactField(reader, definition.Indexes[size_t(TextIndexSlot)].Bytes);
}

}  // namespace varnok4
