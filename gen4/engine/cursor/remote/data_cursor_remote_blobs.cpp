// The remote half of BLOB access: a value is opened on the server and comes
// whole with the reply; changed values go back with the record that stores them
// (the modified-BLOB list of an append or modify).
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/data_cursor_remote.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/blob_file_format.h"

namespace varnok4 {

void TDataCursor::RemoteOpenBlob(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool temporary,
                                 std::vector<uint8_t>& value) {
    TCursorRequest request(*this, REQUEST_OPENBLOB);
    WriteU16Field(request, uint16_t(n));
    request.WriteField({record, size_t(RecordSize)});
    WriteU8Field(request, mode);
    WriteBoolField(request, physical);
    WriteBoolField(request, temporary);
    request.Run();
    std::vector<uint8_t> image(static_cast<size_t>(RecordSize));
    ReadExactField(request, image);
    const int32_t size = ReadI32Field(request);
    // The value's size is checked against the reply before its buffer grows.
    if (size < 0 || uint64_t(size) + WireFieldPrefixSize > request.Remaining()) request.RaiseMalformed();
    value.resize(size_t(size));
    ReadExactField(request, value);
    std::copy(image.begin(), image.end(), record);
}

void TDataCursor::RemoteFreeBlob(int32_t n, const uint8_t* record, bool physical, bool flag) {
    TCursorRequest request(*this, REQUEST_FREEBLOB);
    WriteU16Field(request, uint16_t(n));
    request.WriteField({record, size_t(RecordSize)});
    WriteBoolField(request, physical);
    WriteBoolField(request, flag);
    request.Run();
}

void TDataCursor::RemoteFreeAllBlobs(bool all) {
    TCursorRequest request(*this, REQUEST_FREEALLBLOBS);
    WriteBoolField(request, all);
    request.Run();
}

void TDataCursor::RemoteCloneCurRecord(uint8_t* buffer) {
    TCursorRequest request(*this, REQUEST_CLONECURRECORD, true);
    request.Run();
    const uint16_t result = ReadU16Field(request);
    request.ReadState();
    std::vector<uint8_t> image(static_cast<size_t>(RecordSize));
    ReadExactField(request, image);
    // The value of every buffer the server cursor holds, in its order: the
    // client's own buffers first (each open made one on both sides), then the
    // clone's, one per BLOB field it opened, in field order.
    std::vector<std::vector<uint8_t>> values;
    while (request.Remaining() > 0) {
        const int32_t size = ReadI32Field(request);
        if (size < 0 || (size > 0 && uint64_t(size) + WireFieldPrefixSize > request.Remaining())) RemoteMalformedReply();
        std::vector<uint8_t>& value = values.emplace_back(static_cast<size_t>(size));
        if (size > 0) ReadExactField(request, value);
    }
    if (result != 0) RaiseError(result);
    size_t next = BlobBuffers.size();
    if (values.size() < next) RemoteMalformedReply();
    for (int32_t n = 1; n <= FieldCount; ++n) {
        const TFieldDescriptor& field = *GetFieldDescriptor(n);
        if (field.Type() != dtBlob) continue;
        // Fields the clone left NULL name no buffer.
        const int32_t serverReference =
            GetInt32LE(image.data() + field.NullOffset() + 1 + TBlobFieldLayout::FirstBlockOffset);
        if (serverReference >= 0) continue;
        if (next >= values.size()) RemoteMalformedReply();
        if (int32_t(BlobBuffers.size()) >= MaxOpenBlobs) RaiseError(VARNOK_OPENBLOBLIMIT);
        auto opened = std::make_unique<TBlobBuffer>(this);
        opened->Field = field;
        opened->OpenMode = bomReadWrite;
        opened->ServerHandle = -serverReference;
        opened->Data = std::move(values[next++]);
        // As a local clone: the copy is a new value, stored with the record.
        opened->Modified = true;
        opened->IncOpenCount();
        int32_t handle = opened->GetBlobHandle();
        const bool empty = opened->Data.empty();
        BlobBuffers.push_back(std::move(opened));
        PutField(n, image.data(), &handle, false, empty);
    }
    if (next != values.size()) RemoteMalformedReply();
    std::copy(image.begin(), image.end(), buffer);
}

void TDataCursor::RemoteMalformedReply() {
    TDataSession& session = GetSession();
    session.Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {.RemoteAddress = session.GetServerAddress()});
}

}  // namespace varnok4
