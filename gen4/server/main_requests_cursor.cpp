// The main server's cursor requests: open and close, positioning, searching,
// ranges, locks and headers. Every reply that moves or may move the cursor
// carries its state, so the client never asks for its position.
#include <array>
#include <memory>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/main_thread.h"

namespace varnok4 {

namespace {

// Clients from this version on read the table password in the header block.
constexpr int64_t HeaderPasswordClientVersion = 41600;

// `right` is a bit number, not a mask: right 3 tests the bit 1 << 3, which is 8.
bool Holds(TDatabaseRights rights, TDatabaseRight right) { return (rights & (TDatabaseRights(1) << right)) != 0; }

}  // namespace

// The second link of the lookup that RouteOf starts; codes unknown here go on to the record
// requests.
TServerThread::THandler TServerThread::RouteOfCursorRequest(uint16_t code) {
    switch (code) {
        case REQUEST_OPENCURSOR: return &TServerThread::HandleOpenCursor;
        case REQUEST_CLOSECURSOR: return &TServerThread::HandleCloseCursor;
        case REQUEST_FREECURSOR: return &TServerThread::HandleFreeCursor;
        case REQUEST_SETINDEXNAME: return &TServerThread::HandleSetIndexName;
        case REQUEST_SETTOBEGIN: return &TServerThread::HandleSetToBegin;
        case REQUEST_SETTOEND: return &TServerThread::HandleSetToEnd;
        case REQUEST_SETTORECNO: return &TServerThread::HandleSetToRecNo;
        case REQUEST_SETTOCURSOR: return &TServerThread::HandleSetToCursor;
        case REQUEST_REFRESH: return &TServerThread::HandleRefresh;
        case REQUEST_SETTOBOOKMARK: return &TServerThread::HandleSetToBookmark;
        case REQUEST_FIND: return &TServerThread::HandleFind;
        case REQUEST_LOCATE: return &TServerThread::HandleLocate;
        case REQUEST_SETRANGE: return &TServerThread::HandleSetRange;
        case REQUEST_RESETRANGE: return &TServerThread::HandleResetRange;
        case REQUEST_LOCKTABLE: return &TServerThread::HandleLockTable;
        case REQUEST_UNLOCKTABLE: return &TServerThread::HandleUnlockTable;
        case REQUEST_UNLOCKRECORD: return &TServerThread::HandleUnlockRecord;
        case REQUEST_LOCKSEMAPHORE: return &TServerThread::HandleLockSemaphore;
        case REQUEST_UNLOCKSEMAPHORE: return &TServerThread::HandleUnlockSemaphore;
        case REQUEST_GETDATAHEADER: return &TServerThread::HandleGetDataHeader;
        case REQUEST_TABLEEXISTS: return &TServerThread::HandleTableExists;
        case REQUEST_TABLESIZE: return &TServerThread::HandleTableSize;
        default: return RouteOfRecordRequest(code);
    }
}

// The whole reply of handlers that return nothing but the cursor's new state. They call it after
// the operation, so an operation that throws has not begun a success reply and Serve sends the
// error instead.
void TServerThread::ReplyState(TDataCursor& cursor) {
    BeginReply(0);
    TReplyFields out(Reply());
    WriteCursorStateOf(out, cursor);
    FinishReply();
}

// ---- Open and close ---------------------------------------------------------------------

void TServerThread::HandleOpenCursor() {
    TDataCursor& cursor = ReadCursorHandle();
    TDataDirectory& directory = cursor.Directory;
    // The right is checked before the table name is looked at, so a user without it learns nothing
    // about the name.
    CheckRight(directory, drRead);
    // Name and modes are read before the cursor is changed: a refused name leaves it with its old
    // table and modes.
    const std::string name = ReadTableName(directory);
    const bool exclusive = Request().ReadBool();
    const bool readOnly = Request().ReadBool();
    // The name and both modes have to be set before OpenCursor, which gets no arguments.
    cursor.SetTableName(name);
    cursor.Exclusive = exclusive;
    cursor.ReadOnly = readOnly;
    cursor.OpenCursor();
    BeginReply(0);
    TReplyFields out(Reply());
    if (HeaderBlockDue(cursor, false)) WriteHeaderBlock(out, cursor);
    WriteCursorStateOf(out, cursor);
    // The index travels in one byte, and natural order has a reserved value there instead of its
    // index number.
    WriteU8Field(out, cursor.IsNaturalOrder() ? WireNaturalOrderIndex : uint8_t(cursor.GetIndexNumber()));
    FinishReply();
}

// A canned result always gets the block. Otherwise it is due only while the table counts a single
// cursor. HandleOpenCursor asks after opening, so the first cursor on a table gets the block and a
// second one, at a count of 2, does not.
bool TServerThread::HeaderBlockDue(TDataCursor& cursor, bool cannedResult) {
    return cannedResult || cursor.GetTable()->CursorCount == 1;
}

// Collects the three file headers and the field and index descriptors, then writes them in one
// call. The cursor must be open, since its table is followed at once. The counts in the data and
// index headers tell how many descriptors to fetch, so those headers are read first.
void TServerThread::WriteHeaderBlock(TWireFieldWriter& out, TDataCursor& cursor) {
    TDataTable& table = *cursor.GetTable();
    const TDatabaseRights rights = cursor.Directory.GetRights();
    std::array<uint8_t, TDataFileLayout::HeaderSize> dataHeader{};
    std::string password;
    cursor.GetDataHeader(dataHeader, password);
    std::array<uint8_t, 512> indexHeader{};
    std::array<uint8_t, 512> blobHeader{};
    cursor.GetIndexHeader(indexHeader);
    cursor.GetBlobHeader(blobHeader);

    TWireTableHeaders headers;
    // The client sees the table as read-only if the user has none of the three write rights or the
    // table itself is read-only. Any one right, such as drDelete alone, is enough to leave it
    // writable.
    headers.ReadOnly = !(Holds(rights, drInsert) || Holds(rights, drUpdate) || Holds(rights, drDelete)) ||
                       table.ReadOnly;
    headers.ReadOnlyFiles = table.ReadOnlyAttribute;
    headers.DataHeader = dataHeader;
    // Decides whether the block has the password at all: client version 41600 gets it, 41599 does
    // not.
    headers.WithPassword = ClientVersion >= HeaderPasswordClientVersion;
    headers.Password = password;
    // The field count is stored low byte first: the bytes 0x2C and 0x01 give 44 + 256 = 300.
    const int32_t fieldCount = int32_t(dataHeader[TDataFileLayout::FieldCountOffset] |
                                       dataHeader[TDataFileLayout::FieldCountOffset + 1] << 8);
    // Physical field numbers start at 1, so the last one equals the count.
    for (int32_t n = 1; n <= fieldCount; ++n)
        headers.FieldDescriptors.push_back(cursor.GetPhysicalFieldDescriptorAt(n)->Bytes);
    headers.IndexHeader = indexHeader;
    // The header counts the secondary indexes only. Descriptor 0 comes on top of them, hence the
    // inclusive loop: a count of 2 sends descriptors 0, 1 and 2.
    const int32_t secondary = indexHeader[TIndexFileHeader::OffsetIndexCount];
    for (int32_t n = 0; n <= secondary; ++n) headers.IndexDescriptors.push_back(cursor.GetIndexDescriptor(n).Bytes);
    // The text index has a slot of its own that the count does not cover, so it is fetched
    // separately.
    headers.TextIndexDescriptor = cursor.GetIndexDescriptor(TextIndexSlot).Bytes;
    headers.BlobHeader = blobHeader;
    WriteTableHeaders(out, headers);
}

void TServerThread::HandleCloseCursor() {
    // The number is read here instead of through ReadCursorHandle because RefuseStatementResult
    // needs it too.
    const uint32_t handle = Request().ReadU32();
    TDataCursor& cursor = ResolveCursor(handle);
    // Has to come before the close, so that a refusal leaves the cursor as it was.
    RefuseStatementResult(handle);
    // Only the table is closed. The cursor and its handle stay registered, and the client can open
    // another table with the same handle.
    cursor.CloseCursor();
    ReplyResult(0);
}

void TServerThread::HandleFreeCursor() {
    const uint32_t handle = Request().ReadU32();
    // Besides finding the cursor, this refuses one that an outer request is using during a
    // callback wait, so the delete below cannot pull it from under a running operation.
    TDataCursor& cursor = ResolveCursor(handle);
    RefuseStatementResult(handle);
    // Removed before the delete so that the registry does not hold a pointer to a freed cursor.
    // The entry in UsedObjects may stay: it keeps the handle and the directory, not the cursor.
    ServerSession()->Objects.Remove(handle);
    delete &cursor;  // its database lets go of it
    ReplyResult(0);
}

// ---- Positioning ---------------------------------------------------------------------------

void TServerThread::HandleSetIndexName() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    // Takes its fields from the request, so it must run between reading the handle and reading the
    // index fields. The switch then starts from the client's position.
    RestoreClientPosition(in, cursor);
    TWireIndexRequest index;
    ReadIndexRequest(in, MaxWireTextLength, index);
    // The empty name is the primary index's: natural order has only the flag.
    if (index.NaturalOrder) {
        cursor.SwitchToIndex(NaturalOrderIndex);
    } else {
        cursor.SetIndexName(index.Name);
    }
    ReplyState(cursor);
}

void TServerThread::HandleSetToBegin() {
    TDataCursor& cursor = ReadCursorHandle();
    // No position is restored first, as the target does not depend on where the cursor stands. The
    // same goes for the end and for a record number.
    cursor.SetToBegin();
    ReplyState(cursor);
}

void TServerThread::HandleSetToEnd() {
    TDataCursor& cursor = ReadCursorHandle();
    cursor.SetToEnd();
    ReplyState(cursor);
}

void TServerThread::HandleSetToRecNo() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    cursor.SetToRecNo(ReadI32Field(in));
    ReplyState(cursor);
}

void TServerThread::HandleSetToCursor() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    // The request holds handle, position, handle, position. Request() and `in` read from the same
    // stream, so these four steps must keep this order.
    TDataCursor& other = ReadCursorHandle();
    RestoreClientPosition(in, other);
    // Both cursors stand where the client has them by now. Only the first one moves, so only its
    // state is sent.
    cursor.SetToCursor(other);
    ReplyState(cursor);
}

void TServerThread::HandleRefresh() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    // Comes before the refresh, which would otherwise start from the position the server last had.
    RestoreClientPosition(in, cursor);
    cursor.Refresh();
    ReplyState(cursor);
}

void TServerThread::HandleSetToBookmark() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    TWireBookmarkRequest request;
    // SetToBookmark receives a bare pointer without a length, so the size has to come from the
    // cursor and not from the client.
    ReadBookmarkRequest(in, uint32_t(cursor.GetBookmarkSize()), request);
    const bool found = cursor.SetToBookmark(request.Bookmark.data(), request.Nearest, request.InRead);
    BeginReply(0);
    TReplyFields out(Reply());
    // The state follows whether or not the bookmark was found, and the flag tells the two cases
    // apart.
    WriteBoolField(out, found);
    WriteCursorStateOf(out, cursor);
    FinishReply();
}

// ---- Searching and ranges ------------------------------------------------------------------------

uint32_t TServerThread::SearchKeySize(TDataCursor& cursor) { return uint32_t(cursor.GetCurrentKeySize()); }

void TServerThread::HandleFind() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    TThreadSpare<TWireFindRequest> spare;
    TWireFindRequest& find = spare.Value;
    // Find gets the key as a bare pointer, so the reader is given the key size of the cursor's
    // current index.
    ReadFindRequest(in, SearchKeySize(cursor), find);
    // Holds one record. Find gets the buffer only if the client asked for the record, and null
    // otherwise.
    TSpareRecord record(size_t(cursor.GetRecordSize()));
    const bool found = cursor.Find(true, find.SearchKey.data(), find.FieldCount, find.Nearest, find.PartialLength,
                                   find.WantRecord ? record.Data() : nullptr);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteBoolField(out, found);
    WriteCursorStateOf(out, cursor);
    // Depends on the request alone, not on `found`: a client that asked for the record gets an
    // image even after a failed search and must look at the flag first.
    if (find.WantRecord) WriteRecordImage(out, cursor, record.Data());
    FinishReply();
}

void TServerThread::HandleLocate() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    TWireLocateRequest locate;
    ReadLocateRequest(in, uint32_t(cursor.GetRecordSize()), locate);
    // The vector starts zeroed, so if Locate finds nothing and leaves it alone, the image in the
    // reply is built from zeros.
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    // Field numbers and values are passed as bare pointers; FieldCount says how many of them
    // count.
    const bool found = cursor.Locate(locate.FieldCount, locate.FieldNumbers.data(), locate.Values.data(),
                                     locate.CaseInsensitive, locate.PartialLength,
                                     locate.WantRecord ? record.data() : nullptr);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteBoolField(out, found);
    WriteCursorStateOf(out, cursor);
    if (locate.WantRecord) WriteRecordImage(out, cursor, record.data());
    FinishReply();
}

void TServerThread::HandleSetRange() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    TWireRangeRequest range;
    ReadRangeRequest(in, SearchKeySize(cursor), range);
    // Each end of the range has its own field count, so one bound can fix more key fields than the
    // other, for example two at the start and one at the end.
    cursor.SetRange(true, range.StartKey.data(), range.StartFieldCount, range.EndKey.data(), range.EndFieldCount);
    ReplyState(cursor);
}

void TServerThread::HandleResetRange() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    // Restored first so that the cursor leaves the range from the record the client is on.
    RestoreClientPosition(in, cursor);
    cursor.ResetRange();
    ReplyState(cursor);
}

// ---- Locks ------------------------------------------------------------------------------------------

void TServerThread::HandleLockTable() {
    TDataCursor& cursor = ReadCursorHandle();
    cursor.LockTable();
    ReplyState(cursor);
}

void TServerThread::HandleUnlockTable() {
    // Unlocking answers with the result code alone; the client keeps the state it has.
    ReadCursorHandle().UnlockTable();
    ReplyResult(0);
}

void TServerThread::HandleUnlockRecord() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    // The record number comes after the position in the request, so it can be read only once the
    // position has been taken.
    cursor.UnlockRecord(ReadI32Field(in));
    ReplyResult(0);
}

void TServerThread::HandleLockSemaphore() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    // A semaphore that is not obtained is an ordinary answer: the reply has result 0 and the value
    // false. Only an exception leads to an error reply.
    const bool done = cursor.LockSemaphore(ReadI32Field(in));
    BeginReply(0);
    Reply().WriteBool(done);
    FinishReply();
}

void TServerThread::HandleUnlockSemaphore() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    // As with locking, false is a normal result here and not an error.
    const bool done = cursor.UnlockSemaphore(ReadI32Field(in));
    BeginReply(0);
    Reply().WriteBool(done);
    FinishReply();
}

// ---- Headers and closed tables -----------------------------------------------------------------------

void TServerThread::HandleGetDataHeader() {
    TDataCursor& cursor = ReadCursorHandle();
    // The cursor is not opened: naming the table is enough to read its header. The name stays set
    // on the cursor afterwards.
    cursor.SetTableName(ReadTableName(cursor.Directory));
    std::array<uint8_t, TDataFileLayout::HeaderSize> header{};
    std::string password;
    cursor.GetDataHeader(header, password);
    BeginReply(0);
    Reply().WriteField(header);
    Reply().WriteField({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
    FinishReply();
}

void TServerThread::HandleTableExists() {
    // Works on a database handle, so the client can ask before it has created any cursor.
    TDataDirectory& directory = ReadDatabaseHandle();
    const std::string name = ReadTableName(directory);
    const bool exists = directory.TableExists(name, false, false);
    BeginReply(0);
    Reply().WriteBool(exists);
    FinishReply();
}

void TServerThread::HandleTableSize() {
    TDataCursor& cursor = ReadCursorHandle();
    // Fetched before the reply is begun, so a failure here still ends in a plain error reply.
    const int64_t size = cursor.GetTableSize();
    BeginReply(0);
    Reply().WriteI64(size);
    FinishReply();
}

}  // namespace varnok4
