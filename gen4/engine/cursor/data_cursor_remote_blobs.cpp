// The remote half of BLOB access: a value is opened on the server and comes
// whole with the reply; changed values go back with the record that stores them
// (the modified-BLOB list of an append or modify).
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/data_cursor_remote.h"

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

void TDataCursor::RemoteMalformedReply() {
    TDataSession& session = GetSession();
    session.Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {.RemoteAddress = session.GetServerAddress()});
}

}  // namespace varnok4
