// Navigation of a remote cursor: each move is one request that hands the server
// this cursor's position first (its twin may stand elsewhere after a block of
// read-ahead records), then the move; the reply ends with the new position,
// record number and count, which the cursor keeps as the server's.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/engine/tables/remote_message.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/expr_token.h"

namespace varnok3 {

// ---- Request heads ----------------------------------------------------------------------------

void TDataCursor::BeginHandleRequest(uint16_t code) {
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    RemoteSession().WriteRequestValue<int32_t>(ServerHandle);
}

// Writes the head shared by requests whose outcome depends on where the cursor stands: the handle,
// the current key, then the Bof and Eof flags. The caller adds its own fields after these and ends
// with SendPositionRequest.
void TDataCursor::BeginPositionRequest(uint16_t code) {
    BeginHandleRequest(code);
    TDataSession& session = RemoteSession();
    // The key size is held within the RemoteKey array: a negative size sends an empty field, and a
    // size above the array's sends the whole array and no byte beyond it.
    WriteRequestField(RemoteKey.data(), std::clamp(GetCurrentKeySize(), 0, int32_t(RemoteKey.size())));
    session.WriteRequestValue<uint8_t>(Bof ? 1 : 0);
    session.WriteRequestValue<uint8_t>(Eof ? 1 : 0);
}

// Completes the request begun by one of the two heads above and waits for its answer. On return
// the reply's own fields are still unread, and the caller takes them in the order the server wrote
// them.
void TDataCursor::SendPositionRequest() {
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

// ---- Index, ends, record numbers ---------------------------------------------------------------

void TDataCursor::SetIndexNameRemote(const std::string& name) {
    // A name that is already active costs no request. While ActiveIndex is 255 a match does not
    // count, and the request goes out whatever IndexName holds.
    if (ActiveIndex != 255 && varnok4::CompareNamesNoCase(name, IndexName) == 0) return;
    SendIndexName(name);
}

void TDataCursor::SendIndexName(const std::string& name) {
    BeginPositionRequest(REQUEST_SETINDEXNAME);
    RemoteSession().WriteRequestText(name);
    SendPositionRequest();
    // The slot number stands ahead of the cursor state in this reply, so it is read first, but it
    // is set only after the state has been read. If the request raises, the range flag and index
    // number are not changed here.
    const uint8_t index = RemoteSession().ReadReplyValue<uint8_t>();
    ReadCursorState();
    RangeActive = false;
    SetIndexNumber(index);
    UpdateFilterState();
}

// The server selects an index by its name: a number is sent as the name of
// its slot. Record order has a name only where it is slot 0, on a table
// without a primary index (the empty name); the internal slots have none.
void TDataCursor::SwitchToIndexRemote(uint8_t index) {
    const TIndexFile& indexes = Table->IndexFile();
    if (index == 255) {
        // Number 255 asks for record order, which a table with a primary index cannot give through
        // slot 0; the call is refused before anything is sent.
        if (!HasNoPrimaryKey()) RaiseError(VARNOK_INVALIDINDEXNAME, {}, std::to_string(index));
        if (!IsNaturalOrder()) SendIndexName(indexes.GetIndexDescriptor(0).Name);
        // The server stands in slot 0, which is record order here; the number
        // is the one asked for, as a local cursor keeps it.
        SetIndexNumber(255);
        return;
    }
    // Slot 0 needs no further test. For other slots the bounds are tested before the descriptor is
    // read: with 3 indexes, number 4 fails on the count and its descriptor is never looked at. A
    // slot within the count still needs a key size above 0.
    const bool named = index == 0 || (index < DeletedIndexSlot && index <= indexes.GetIndexCount() &&
                                      indexes.GetIndexDescriptor(index).KeySize > 0);
    if (!named) RaiseError(VARNOK_INVALIDINDEXNAME, {}, std::to_string(index));
    SendIndexName(indexes.GetIndexDescriptor(index).Name);
}

// The request code alone selects the move. The starting position has no bearing on it, so only the
// handle is sent, without key or flags.
void TDataCursor::MoveToEndRemote(uint16_t code) {
    BeginHandleRequest(code);
    SendPositionRequest();
    ReadCursorState();
}

// The reply carries no found flag, only the new state, so the result is true whenever the method
// returns; a failure can reach the caller only as an exception.
bool TDataCursor::SetToRecNoRemote(int32_t n) {
    BeginHandleRequest(REQUEST_SETTORECNO);
    RemoteSession().WriteRequestValue<int32_t>(n);
    SendPositionRequest();
    ReadCursorState();
    return true;
}

int16_t TDataCursor::SetToCursorRemote(TDataCursor& other) {
    // The server is given the other cursor's handle, so that cursor must be open, remote and on
    // the same table. Otherwise the answer is "not found", with no request made and this cursor
    // left where it was.
    if (!other.IsOpen || !other.IsRemote() || other.Table != Table) return VARNOK_RECNOTFOUND;
    TDataSession& session = RemoteSession();
    BeginPositionRequest(REQUEST_SETTOCURSOR);
    session.WriteRequestValue<int32_t>(other.ServerHandle);
    // The other cursor's position follows its handle in the same form as this cursor's own: key,
    // Bof, Eof. The length comes from the other cursor's current key size, not from this one's.
    WriteRequestField(other.RemoteKey.data(), std::clamp(other.GetCurrentKeySize(), 0, int32_t(other.RemoteKey.size())));
    session.WriteRequestValue<uint8_t>(other.Bof ? 1 : 0);
    session.WriteRequestValue<uint8_t>(other.Eof ? 1 : 0);
    SendPositionRequest();
    const int16_t result = session.ReadReplyValue<int16_t>();
    // The state is read whatever the result says, because it is part of the reply in both cases.
    ReadCursorState();
    return result;
}

// ---- Bookmarks, seeks, ranges ------------------------------------------------------------------

bool TDataCursor::SetToBookmarkRemote(const uint8_t* bookmark, bool keepFlags, bool noLock) {
    TDataSession& session = RemoteSession();
    BeginHandleRequest(REQUEST_SETTOBOOKMARK);
    // The bookmark takes the place of the current position, so only the handle goes before it. The
    // caller's buffer must hold at least as many bytes as the current key size.
    WriteRequestField(bookmark, std::clamp(GetCurrentKeySize(), 0, int32_t(MaxKeySize)));
    session.WriteRequestValue<uint8_t>(keepFlags ? 1 : 0);
    session.WriteRequestValue<uint8_t>(noLock ? 1 : 0);
    SendPositionRequest();
    const bool found = session.ReadReplyValue<uint8_t>() != 0;
    ReadCursorState();
    return found;
}

bool TDataCursor::FindRemote(bool keyIsBuilt, const uint8_t* keyOrRecord, int32_t fieldCount, bool nearest,
                             int32_t partialLength, uint8_t* output) {
    // Record order has no key to search by, so the seek reports "not found" without asking the
    // server.
    if (IsNaturalOrder()) return false;
    TDataSession& session = RemoteSession();
    TKeyBuffer key{};
    // The key is built before the request is begun, so an error while building it leaves no
    // half-written request behind.
    MakeKey(keyIsBuilt, keyOrRecord, key.data());
    BeginPositionRequest(REQUEST_FIND);
    WriteRequestField(key.data(), Position.Index.KeySize);
    session.WriteRequestValue<int32_t>(fieldCount);
    session.WriteRequestValue<uint8_t>(nearest ? 1 : 0);
    // The length travels as one byte, so it is clamped first: 300 is sent as 255 and -1 as 0,
    // where a plain cast would turn 300 into 44.
    session.WriteRequestValue<uint8_t>(uint8_t(std::clamp(partialLength, 0, 255)));
    session.WriteRequestValue<uint8_t>(output != nullptr ? 1 : 0);
    SendPositionRequest();
    const bool found = session.ReadReplyValue<uint8_t>() != 0;
    ReadCursorState();
    // Whether a record follows depends on the flag sent with the request, not on `found`, so it is
    // read after a failed seek as well.
    if (output != nullptr) ReadReplyRecord(output);
    return found;
}

void TDataCursor::SetRangeRemote(bool keyIsBuilt, const uint8_t* start, int32_t startFieldCount,
                                 const uint8_t* end, int32_t endFieldCount) {
    if (IsNaturalOrder()) return;
    TDataSession& session = RemoteSession();
    TKeyBuffer low{};
    TKeyBuffer high{};
    // Both bounds are built from the same kind of input: `keyIsBuilt` applies to start and end
    // alike. Each key is then sent at full key size, followed by its own field count.
    MakeKey(keyIsBuilt, start, low.data());
    MakeKey(keyIsBuilt, end, high.data());
    BeginPositionRequest(REQUEST_SETRANGE);
    WriteRequestField(low.data(), Position.Index.KeySize);
    session.WriteRequestValue<int32_t>(startFieldCount);
    WriteRequestField(high.data(), Position.Index.KeySize);
    session.WriteRequestValue<int32_t>(endFieldCount);
    SendPositionRequest();
    ReadCursorState();
    // Set only once the server has accepted the range and the new state is read; an exception
    // before this line leaves the flag as it was.
    RangeActive = true;
}

void TDataCursor::ResetRangeRemote() {
    if (IsNaturalOrder()) return;
    BeginPositionRequest(REQUEST_RESETRANGE);
    SendPositionRequest();
    ReadCursorState();
    RangeActive = false;
}

// ---- Query results ------------------------------------------------------------------------------

void TDataCursor::ReadRemoteCursorInfo() {
    TDataSession& session = RemoteSession();
    // The reads must keep this order, since each one takes the next field of the reply; a field
    // moved or left out would shift all those after it.
    ServerHandle = session.ReadReplyValue<int32_t>();
    TableName = session.ReadReplyText();
    Exclusive = session.ReadReplyValue<uint8_t>() != 0;
    InMemory = session.ReadReplyValue<uint8_t>() != 0;
    DiscardOnClose = session.ReadReplyValue<uint8_t>() != 0;
    QueryResult = session.ReadReplyValue<uint8_t>() != 0;
    SourceCursor = session.ReadReplyValue<uint8_t>() != 0;
}

void TDataCursor::ReadRemoteFieldDescriptors() {
    TDataSession& session = RemoteSession();
    const int16_t count = session.ReadReplyValue<int16_t>();
    // A negative count can only come from a damaged reply and is raised as such, like each short
    // or oversized field below.
    if (count < 0) RaiseEngineError(VARNOK_UNCOMPRESS);
    const bool withExpressions = session.GetServerVersion() >= ServerVersion308;
    std::vector<TFieldDescriptor> fields;
    std::vector<TExpToken*> trees;
    // Owns the decoded trees while the loop runs, so that they are freed on the normal way out as
    // well as when a later field raises.
    struct TTreesGuard {
        std::vector<TExpToken*>& Trees;
        ~TTreesGuard() {
            for (TExpToken*& tree : Trees) FreeExpression(tree);
        }
    } guard{trees};
    uint8_t image[FieldDescriptorSize];
    for (int16_t n = 0; n < count; ++n) {
        if (session.ReadReplyField(image, FieldDescriptorSize) != FieldDescriptorSize)
            RaiseEngineError(VARNOK_UNCOMPRESS);
        TFieldDescriptor field = DecodeFieldDescriptor(image);
        // The value in the image is dropped: on this side Expression is a position in `trees`, set
        // below, and 0 means that the field has no tree.
        field.Expression = 0;
        // A server older than ServerVersion308 sends no expression stream. Reading a length from
        // it would consume the start of the next descriptor.
        if (field.Calculated && withExpressions) {
            const int32_t length = session.ReadReplyValue<int32_t>();
            // The stream's length is checked against what the reply holds before
            // anything is allocated for it.
            if (length < 0 || length > session.ReplyBytesLeft()) RaiseEngineError(VARNOK_UNCOMPRESS);
            std::vector<uint8_t> stream(static_cast<size_t>(length));
            if (session.ReadReplyField(stream.data(), length) != length) RaiseEngineError(VARNOK_UNCOMPRESS);
            if (length > 0) {
                TExpToken* tree = nullptr;
                if (!ReadExpression(stream, tree)) RaiseEngineError(VARNOK_UNCOMPRESS);
                trees.push_back(tree);
                // Positions count from 1, as 0 stands for none: the first tree read gives its
                // field 1, the second gives 2, whatever the numbers of the fields.
                field.Expression = uint32_t(trees.size());
            }
        }
        fields.push_back(field);
    }
    // The cursor keeps copies of the trees; the guard frees these.
    SetFieldDescriptors(fields, std::vector<const TExpToken*>(trees.begin(), trees.end()));
}

}  // namespace varnok3
