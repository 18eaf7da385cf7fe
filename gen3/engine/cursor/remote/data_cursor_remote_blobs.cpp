// BLOBs of a remote cursor.
//
// A server before 31100 keeps the values: every operation is one request, this
// cursor keeps no buffer, and the record buffer holds the server's handle of an
// open value. Each reply carries the operation's result code (0 or the engine
// error the caller raises) and, for the operations that change the record's
// field, the record as the server left it, which replaces the caller's.
//
// From 31100 the cursor keeps each open value in a buffer as a local cursor
// does (data_cursor_blobs.cpp): the server is asked only to open and free its
// side, the value arrives in the open's reply, and changed values travel with
// the record that is posted.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/remote_message.h"
#include "gen3/support/engine_error_codes.h"

namespace varnok3 {

bool TDataCursor::RemoteBlobsOnServer() const { return IsRemote() && GetServerVersion() < ServerVersion311; }

void TDataCursor::BeginBlobRequest(uint16_t code, int32_t n, const uint8_t* record) {
    TDataSession& session = RemoteSession();
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    session.WriteRequestValue<int32_t>(ServerHandle);
    session.WriteRequestValue<int16_t>(int16_t(n));
    WriteRequestField(record, GetRecordSize());
}

int16_t TDataCursor::ReadBlobResult(uint8_t* record) {
    TDataSession& session = RemoteSession();
    const int16_t result = session.ReadReplyValue<int16_t>();
    // The whole record or nothing: a short image would leave a mixed record.
    std::vector<uint8_t> image(size_t(std::max(GetRecordSize(), 0)));
    if (session.ReadReplyField(image.data(), int32_t(image.size())) != int32_t(image.size()))
        RaiseEngineError(VARNOK_UNCOMPRESS);
    if (!image.empty()) std::memcpy(record, image.data(), image.size());
    return result;
}

int16_t TDataCursor::OpenBlobOnServer(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree) {
    TDataSession& session = RemoteSession();
    BeginPositionRequest(REQUEST_OPENBLOB);
    session.WriteRequestValue<int16_t>(int16_t(n));
    WriteRequestField(record, GetRecordSize());
    session.WriteRequestValue<uint8_t>(mode);
    session.WriteRequestValue<uint8_t>(physical ? 1 : 0);
    session.WriteRequestValue<uint8_t>(autoFree ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    const int16_t result = ReadBlobResult(record);
    ReadCursorState();
    return result;
}

int16_t TDataCursor::FreeBlobOnServer(int32_t n, uint8_t* record, bool physical, bool autoFree) {
    TDataSession& session = RemoteSession();
    BeginBlobRequest(REQUEST_FREEBLOB, n, record);
    session.WriteRequestValue<uint8_t>(physical ? 1 : 0);
    session.WriteRequestValue<uint8_t>(autoFree ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    return ReadBlobResult(record);
}

int16_t TDataCursor::GetBlobOnServer(int32_t n, uint8_t* record, int32_t offset, uint8_t* destination, int32_t count,
                                     int32_t& countRead, bool physical) {
    TDataSession& session = RemoteSession();
    countRead = 0;
    if (count < 0) return VARNOK_INVALIDBLOBLEN;
    if (count > 0 && destination == nullptr) return VARNOK_INVALIDBLOBLEN;
    BeginBlobRequest(REQUEST_GETBLOB, n, record);
    session.WriteRequestValue<int32_t>(offset);
    session.WriteRequestValue<int32_t>(count);
    session.WriteRequestValue<uint8_t>(physical ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    const int16_t result = session.ReadReplyValue<int16_t>();
    const int32_t delivered = session.ReadReplyValue<int32_t>();
    // The bytes must be the count the server reports, and no more than asked for.
    if (delivered < 0 || delivered > count) RaiseEngineError(VARNOK_UNCOMPRESS);
    if (session.ReadReplyField(destination, delivered) != delivered) RaiseEngineError(VARNOK_UNCOMPRESS);
    countRead = delivered;
    return result;
}

int16_t TDataCursor::PutBlobOnServer(int32_t n, uint8_t* record, int32_t offset, const uint8_t* source, int32_t count,
                                     bool physical) {
    TDataSession& session = RemoteSession();
    if (count < 0 || (count > 0 && source == nullptr)) return VARNOK_INVALIDBLOBLEN;
    BeginBlobRequest(REQUEST_PUTBLOB, n, record);
    session.WriteRequestValue<int32_t>(offset);
    session.WriteRequestValue<int32_t>(count);
    WriteRequestField(source, count);
    session.WriteRequestValue<uint8_t>(physical ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    return ReadBlobResult(record);
}

int16_t TDataCursor::TruncateBlobOnServer(int32_t n, uint8_t* record, int32_t newSize, bool physical) {
    TDataSession& session = RemoteSession();
    BeginBlobRequest(REQUEST_TRUNCATEBLOB, n, record);
    session.WriteRequestValue<int32_t>(newSize);
    session.WriteRequestValue<uint8_t>(physical ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    return ReadBlobResult(record);
}

int16_t TDataCursor::GetBlobSizeOnServer(int32_t n, uint8_t* record, int32_t& size, bool physical) {
    TDataSession& session = RemoteSession();
    size = 0;
    BeginBlobRequest(REQUEST_GETBLOBSIZE, n, record);
    session.WriteRequestValue<uint8_t>(physical ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    const int16_t result = session.ReadReplyValue<int16_t>();
    size = session.ReadReplyValue<int32_t>();
    return result;
}

void TDataCursor::FreeAllBlobsOnServer(bool all) {
    TDataSession& session = RemoteSession();
    EnsureConnected();
    SetRequestCode(REQUEST_FREEALLBLOBS);
    BeginRequest();
    session.WriteRequestValue<int32_t>(ServerHandle);
    session.WriteRequestValue<uint8_t>(all ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

// ---- Client-side values (servers from 31100) -------------------------------------------------

int16_t TDataCursor::RequestBlobOpen(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree) {
    TDataSession& session = RemoteSession();
    const TFieldDescriptor* field = BlobField(n, physical);
    const bool stored = field != nullptr && GetInt32(record + field->RecordOffset + 1) != 0;
    BeginBlobRequest(REQUEST_OPENBLOB, n, record);
    session.WriteRequestValue<uint8_t>(mode);
    session.WriteRequestValue<uint8_t>(physical ? 1 : 0);
    session.WriteRequestValue<uint8_t>(autoFree ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    const int16_t result = session.ReadReplyValue<int16_t>();
    std::vector<uint8_t> image(size_t(std::max(GetRecordSize(), 0)));
    if (session.ReadReplyField(image.data(), int32_t(image.size())) != int32_t(image.size()))
        RaiseEngineError(VARNOK_UNCOMPRESS);
    // The record takes the server's handle only with a value that can be read
    // after it: a caller's record never names a value this cursor did not open.
    if (result == 0 && stored) CheckRemoteBlobValue();
    if (!image.empty()) std::memcpy(record, image.data(), image.size());
    return result;
}

void TDataCursor::CheckRemoteBlobValue() {
    TDataSession& session = RemoteSession();
    const int32_t end = session.GetReplyLength();
    int32_t position = end - session.ReplyBytesLeft();
    int32_t length = -1;
    if (ReadMessageField(session.GetReplyBuffer(), end, position, reinterpret_cast<uint8_t*>(&length), 4) != 4 ||
        length < 0 ||
        (length > 0 && ReadMessageField(session.GetReplyBuffer(), end, position, nullptr, length) != length))
        RaiseEngineError(VARNOK_UNCOMPRESS);
}

int16_t TDataCursor::RequestBlobFree(int32_t n, uint8_t* record, bool physical, bool autoFree) {
    // The record holds the server's handle for the request; a failed request
    // gives it back the handle of the buffer that stays open here.
    const TFieldDescriptor* field = BlobField(n, physical);
    TBlobBuffer* buffer = nullptr;
    if (field != nullptr) {
        const uint32_t remote = uint32_t(-int64_t(GetInt32(record + field->RecordOffset + 1)));
        for (const std::unique_ptr<TBlobBuffer>& open : BlobList)
            if (open->RemoteHandle == remote) buffer = open.get();
    }
    try {
        return FreeBlobOnServer(n, record, physical, autoFree);
    } catch (...) {
        if (buffer != nullptr) PutBlobReference(*field, record, buffer->GetBlobHandle(), buffer->GetSize() == 0);
        throw;
    }
}

void TDataCursor::ReadRemoteBlobValue(TBlobBuffer& buffer) {
    TDataSession& session = RemoteSession();
    const int32_t length = session.ReadReplyValue<int32_t>();
    // Checked against the reply before anything is allocated for it.
    if (length < 0 || length > session.ReplyBytesLeft()) RaiseEngineError(VARNOK_UNCOMPRESS);
    buffer.Value.assign(size_t(length), 0);
    if (length > 0 && session.ReadReplyField(buffer.Value.data(), length) != length)
        RaiseEngineError(VARNOK_UNCOMPRESS);
    buffer.Modified = false;
}

void TDataCursor::WriteRemoteBlobValue(const TBlobBuffer& buffer, bool withBytes) {
    TDataSession& session = RemoteSession();
    session.WriteRequestValue<uint32_t>(buffer.RemoteHandle);
    session.WriteRequestValue<uint8_t>(buffer.RemotePhysical ? 1 : 0);
    session.WriteRequestValue<int32_t>(buffer.GetSize());
    if (withBytes) WriteRequestField(buffer.GetData(), buffer.GetSize());
}

}  // namespace varnok3
