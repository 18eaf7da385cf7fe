// The fields of the copy, transfer, stream and index-addition requests.
#include "gen4/engine/cursor/remote/cursor_wire_transfer.h"

#include "gen4/engine/cursor/remote/cursor_wire.h"

namespace varnok4 {

namespace {

// Names, file names and format texts are at most 255 characters.
constexpr size_t MaxNameText = 255;

// Going through `uint8_t` keeps characters above 127 intact: 0xE9 travels as 233 and
// `ReadCharField` turns it back into the same char, whether or not char is signed.
void WriteCharField(TWireFieldWriter& writer, char c) { WriteU8Field(writer, uint8_t(c)); }
char ReadCharField(TWireFieldReader& reader) { return char(ReadU8Field(reader)); }

}  // namespace

// ---- Copy ---------------------------------------------------------------------------

void WriteCopyRequest(TWireFieldWriter& writer, const TWireCopyRequest& request) {
    // Nothing on the wire names a field, so this order is the contract with `ReadCopyRequest`; a
    // change here needs the same change there.
    WriteTextField(writer, request.DestinationDatabase);
    WriteTextField(writer, request.DestinationTable);
    WriteBoolField(writer, request.CopyIndexes);
    WriteBoolField(writer, request.WantProgress);
}

TWireCopyRequest ReadCopyRequest(TWireFieldReader& reader) {
    TWireCopyRequest request;
    request.DestinationDatabase = ReadTextField(reader, MaxNameText);
    request.DestinationTable = ReadTextField(reader, MaxNameText);
    request.CopyIndexes = ReadBoolField(reader);
    request.WantProgress = ReadBoolField(reader);
    return request;
}

// ---- Delimited text -----------------------------------------------------------------

void WriteTransferOptions(TWireFieldWriter& writer, const TWireTransferOptions& options) {
    WriteTextField(writer, options.FileName);
    WriteCharField(writer, options.Delimiter);
    WriteU16Field(writer, uint16_t(options.Fields.size()));
    // Each column goes out as its whole descriptor, not just its name, and the count before it
    // tells the reader how many to take.
    for (const TFieldDescriptor& field : options.Fields) writer.WriteField(field.Bytes);
    WriteTextField(writer, options.DateFormat);
    WriteTextField(writer, options.TimeFormat);
    WriteCharField(writer, options.DecimalSeparator);
    WriteBoolField(writer, options.Headers);
    WriteBoolField(writer, options.WantProgress);
}

TWireTransferOptions ReadTransferOptions(TWireFieldReader& reader) {
    TWireTransferOptions options;
    options.FileName = ReadTextField(reader, MaxNameText);
    options.Delimiter = ReadCharField(reader);
    const uint16_t count = ReadU16Field(reader);
    // Zero columns pass and give an empty list, unlike a table definition, which needs at least
    // one field.
    if (count > MaxTransferColumns) reader.RaiseMalformed();
    // This must come before the `resize`: a count of 1000 is accepted only if the message can
    // still hold 1000 descriptors with their prefixes.
    CheckWireCount(reader, count, WireFieldPrefixSize + TFieldDescriptor::Size);
    options.Fields.resize(count);
    for (TFieldDescriptor& field : options.Fields) ReadExactField(reader, field.Bytes);
    options.DateFormat = ReadTextField(reader, MaxNameText);
    options.TimeFormat = ReadTextField(reader, MaxNameText);
    options.DecimalSeparator = ReadCharField(reader);
    options.Headers = ReadBoolField(reader);
    options.WantProgress = ReadBoolField(reader);
    return options;
}

// ---- Table streams ------------------------------------------------------------------

void WriteStreamBytes(TWireFieldWriter& writer, std::span<const uint8_t> stream) {
    // The length travels twice, here and in the prefix of the field that follows, and the reader
    // requires the two to agree. As an i32 it can describe at most 2147483647 bytes.
    WriteI32Field(writer, int32_t(stream.size()));
    writer.WriteField(stream);
}

std::vector<uint8_t> ReadStreamBytes(TWireFieldReader& reader) {
    const int32_t size = ReadI32Field(reader);
    // The size announces the field that follows: anything else is malformed,
    // and nothing is allocated beyond what the message holds.
    if (size < 0 || uint64_t(size) + WireFieldPrefixSize > reader.Remaining()) reader.RaiseMalformed();
    // The size is known not to be negative here, so the cast keeps its value. A size of 0 gives an
    // empty vector, and its empty field is still read so that the next read starts at the right
    // place.
    std::vector<uint8_t> stream(static_cast<size_t>(size));
    ReadExactField(reader, stream);
    return stream;
}

void WriteStreamLoad(TWireFieldWriter& writer, std::span<const uint8_t> stream, const TWireStreamLoad& load,
                     int64_t peerVersion) {
    WriteStreamBytes(writer, stream);
    // The two newer fields sit on either side of `WantProgress`. A peer at 41600 gets the stream
    // and `WantProgress` alone; one at 41700 gets all four parts.
    if (peerVersion >= StreamModeVersion) WriteU8Field(writer, load.Mode);
    WriteBoolField(writer, load.WantProgress);
    if (peerVersion >= StreamModeVersion) WriteBoolField(writer, load.WantRecordErrors);
}

// The bytes come back through `stream` and the options as the result. For a peer before 41700,
// `Mode` stays 0 and `WantRecordErrors` stays false.
TWireStreamLoad ReadStreamLoad(TWireFieldReader& reader, std::vector<uint8_t>& stream, int64_t peerVersion) {
    TWireStreamLoad load;
    // The caller's vector is replaced only once the whole stream has been read; a failure in a
    // later field leaves it already replaced.
    stream = ReadStreamBytes(reader);
    if (peerVersion >= StreamModeVersion) load.Mode = ReadU8Field(reader);
    load.WantProgress = ReadBoolField(reader);
    if (peerVersion >= StreamModeVersion) load.WantRecordErrors = ReadBoolField(reader);
    return load;
}

void WriteStreamSave(TWireFieldWriter& writer, const TWireStreamSave& save, int64_t peerVersion) {
    // The version test must match the one in `ReadStreamSave`; otherwise the reader would take
    // `Mode` for `WantProgress`.
    if (peerVersion >= StreamModeVersion) WriteU8Field(writer, save.Mode);
    WriteBoolField(writer, save.WantProgress);
}

// The request carries options only. The saved bytes travel in the reply, in the form that
// `ReadStreamBytes` takes.
TWireStreamSave ReadStreamSave(TWireFieldReader& reader, int64_t peerVersion) {
    TWireStreamSave save;
    if (peerVersion >= StreamModeVersion) save.Mode = ReadU8Field(reader);
    save.WantProgress = ReadBoolField(reader);
    return save;
}

// ---- Index additions ----------------------------------------------------------------

void WriteIndexAddition(TWireFieldWriter& writer, const TWireIndexAddition& addition, int64_t peerVersion) {
    writer.WriteField(addition.Descriptor.Bytes);
    WriteBoolField(writer, addition.WantProgress);
    // This flag has a later threshold than the stream fields: a peer at 41700 knows stream modes
    // but is sent only the descriptor and `WantProgress` here.
    if (peerVersion >= IndexDataLostVersion) WriteBoolField(writer, addition.WantDataLost);
}

TWireIndexAddition ReadIndexAddition(TWireFieldReader& reader, int64_t peerVersion) {
    TWireIndexAddition addition;
    ReadExactField(reader, addition.Descriptor.Bytes);
    addition.WantProgress = ReadBoolField(reader);
    // For an older peer the flag keeps its default of false, so the request counts as not asking
    // for data-loss callbacks.
    if (peerVersion >= IndexDataLostVersion) addition.WantDataLost = ReadBoolField(reader);
    return addition;
}

}  // namespace varnok4
