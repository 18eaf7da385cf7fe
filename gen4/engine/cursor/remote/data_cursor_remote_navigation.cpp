// The remote half of navigation: moves, record reads with read-ahead, record
// numbers, bookmarks and index switching.
#include <algorithm>
#include <cstring>

#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/data_cursor_remote.h"
#include "gen4/engine/tables/data_table.h"

namespace varnok4 {

namespace {

// Takes a reply entry's record when it is a record (Result 0).
uint16_t TakeEntry(const TRemoteCursorState::TReadAheadEntry& entry, uint8_t* buffer) {
    if (entry.Result == 0 && buffer != nullptr) std::memcpy(buffer, entry.Record.data(), entry.Record.size());
    return entry.Result;
}

}  // namespace

uint16_t TDataCursor::RemoteFetch(uint16_t code, uint8_t* buffer) {
    // Records read ahead by the last request of the same direction stay valid
    // while no other request moved the cursor; the server stands ahead of them
    // and returns to the client's position with the next positioned request.
    if (Remote.LastRequestCode == code && Remote.ReadAheadNext < Remote.ReadAheadCount) {
        const TRemoteCursorState::TReadAheadEntry& entry = Remote.ReadAhead[Remote.ReadAheadNext++];
        ApplyRemoteState(entry.State);
        return TakeEntry(entry, buffer);
    }
    const int32_t count = std::max<int32_t>(Remote.RemoteReadCount, 1);
    TCursorRequest request(*this, code, true);
    WriteI32Field(request, count);
    request.Run();
    // The reply is read into the entries of the earlier ones, whose buffers
    // are kept; none of them counts until the whole reply has been read.
    std::vector<TRemoteCursorState::TReadAheadEntry>& entries = Remote.ReadAhead;
    const uint32_t keySize = uint32_t(GetBookmarkSize());
    size_t filled = 0;
    bool ended = false;
    // Entries whose items all have their widths are taken from the reply where
    // it lies; the first that does not is read item by item below.
    const std::span<const uint8_t> unread = request.UnreadFields();
    uint32_t taken = 0;
    while (int32_t(filled) < count && !ended && taken < unread.size()) {
        if (filled == entries.size()) entries.emplace_back();
        TRemoteCursorState::TReadAheadEntry& entry = entries[filled];
        entry.Record.resize(size_t(RecordSize));
        const uint32_t length = TakeStepEntry(unread.subspan(taken), keySize, entry.Result, entry.State, entry.Record);
        if (length == 0) break;
        taken += length;
        ++filled;
        ended = entry.Result != 0;
    }
    request.SkipFields(taken);
    // Each entry holds a result, a state and a record: the reply bounds how many
    // there can be before any is kept.
    while (int32_t(filled) < count && !ended && (filled == 0 || request.Remaining() > 0)) {
        if (filled == entries.size()) entries.emplace_back();
        TRemoteCursorState::TReadAheadEntry& entry = entries[filled++];
        entry.Result = ReadU16Field(request);
        ReadCursorState(request, keySize, entry.State);
        if (uint64_t(RecordSize) + WireFieldPrefixSize > request.Remaining()) request.RaiseMalformed();
        entry.Record.resize(size_t(RecordSize));
        ReadExactField(request, entry.Record);
        ended = entry.Result != 0;
    }
    ApplyRemoteState(entries.front().State);
    const uint16_t result = TakeEntry(entries.front(), buffer);
    Remote.ReadAheadCount = filled;
    Remote.ReadAheadNext = 1;
    return result;
}

void TDataCursor::RemoteSetToBegin() {
    TDataSession& session = GetSession();
    TRequestScope scope(session);
    if (Remote.AtExecutedBegin && Remote.ExecutedBeginRequests == session.RequestsBegun()) {
        // What the request would do with its reply.
        Remote.LastRequestCode = REQUEST_SETTOBEGIN;
        Remote.DropReadAhead();
        ApplyRemoteState(*Remote.ExecutedBegin);
        return;
    }
    RemotePositionRequest(REQUEST_SETTOBEGIN, false);
}

uint16_t TDataCursor::RemoteGetCurRecord(uint8_t* buffer, bool lock) {
    TCursorRequest request(*this, REQUEST_GETCURRECORD, true);
    std::vector<uint8_t> image(size_t(RecordSize), 0);
    if (buffer != nullptr) std::memcpy(image.data(), buffer, image.size());
    request.WriteField(image);
    WriteBoolField(request, lock);
    // Sent again after a lost reply, a lock the first one took would be refused
    // to this very session.
    if (lock) request.RunOnceOnly();
    request.Run();
    const uint16_t result = ReadU16Field(request);
    request.ReadState();
    ReadExactField(request, image);
    if (result == 0 && buffer != nullptr) std::memcpy(buffer, image.data(), image.size());
    // The server holds the lock; the table notes it.
    if (result == 0 && lock) LockRecord(0);
    return result;
}

void TDataCursor::RemoteSetToRecNo(int32_t n) {
    TCursorRequest request(*this, REQUEST_SETTORECNO);
    WriteI32Field(request, n);
    request.Run();
    request.ReadState();
}

void TDataCursor::RemoteSetToCursor(TDataCursor& other) {
    // Both cursors travel with their positions: the server brings each of its
    // cursors to where its client stands before it moves this one.
    TCursorRequest request(*this, REQUEST_SETTOCURSOR, true);
    WriteU32Field(request, other.Remote.ServerHandle);
    WriteClientPosition(request, {other.CurrentKey.data(), size_t(other.GetBookmarkSize())}, other.Position.Bof,
                        other.Position.Eof);
    request.Run();
    request.ReadState();
}

bool TDataCursor::RemoteSetToBookmark(const uint8_t* bookmark, bool nearest, bool inRead) {
    TCursorRequest request(*this, REQUEST_SETTOBOOKMARK);
    request.WriteField({bookmark, size_t(GetBookmarkSize())});
    WriteBoolField(request, nearest);
    WriteBoolField(request, inRead);
    request.Run();
    const bool found = ReadBoolField(request);
    request.ReadState();
    return found;
}

void TDataCursor::RemoteSwitchToIndex(int32_t n) {
    TWireIndexRequest index;
    index.NaturalOrder = n == NaturalOrderIndex;
    uint32_t keySize = NaturalOrderKeySize;
    if (!index.NaturalOrder) {
        const TIndexDescriptor& descriptor = Table->GetIndexDescriptor(n);
        index.Name = descriptor.Name();
        keySize = descriptor.KeySize();
    }
    TCursorRequest request(*this, REQUEST_SETINDEXNAME, true);
    WriteIndexRequest(request, index);
    request.Run();
    // The server switches before it writes the state, so the reply's key has
    // the new order's width; the client takes the new order only with a reply
    // that fits.
    TWireCursorState state;
    ReadCursorState(request, keySize, state);
    ClearRange();
    SetIndexNumber(n);
    UpdateFilterState();
    ApplyRemoteState(state);
}

}  // namespace varnok4
