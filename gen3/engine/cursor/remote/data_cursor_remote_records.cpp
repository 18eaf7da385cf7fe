// Record access and editing of a remote cursor. Reads of the next and prior
// record come in blocks of `RecordsPerBlock` entries (result, position,
// record) kept in the block buffer, so that a scan asks the server once per
// block. Record locks are the server's; the client keeps only its note of the
// record this cursor holds, as the table's mark.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/engine/tables/remote_message.h"
#include "gen3/support/engine_error_codes.h"

namespace varnok3 {

namespace {

// The client notes and drops record locks for reads, edits and cancels only under this protocol;
// the setting is looked up in the session of the cursor's table.
bool Pessimistic(const TDataCursor& cursor) {
    return cursor.GetTable()->Session().Settings().LockProtocol == lpPessimistic;
}

}  // namespace

// True when a new block has to be fetched: either the buffered entries are used up, or the last
// request had another code. Entries left from a scan in one direction are thus not handed out for
// a step in the other.
bool TDataCursor::HasReadAhead(uint16_t code) const {
    return GetBlockBytesLeft() <= 0 || LastRequestCode() != code;
}

void TDataCursor::ReadReplyRecord(uint8_t* buffer) {
    const int32_t size = GetRecordSize();
    if (buffer != nullptr) {
        // The server's record must have exactly the size this side computes; a shorter or longer
        // field is raised as a damaged reply.
        if (ReadReplyField(buffer, size) != size) RaiseEngineError(VARNOK_UNCOMPRESS);
        return;
    }
    // With no buffer the record is still read, into scratch space, so that the next read starts at
    // the field after it. The lower bound of 0 keeps a negative size from becoming a huge
    // allocation.
    std::vector<uint8_t> skipped(size_t(std::max(size, 0)));
    if (ReadReplyField(skipped.data(), size) != size) RaiseEngineError(VARNOK_UNCOMPRESS);
}

void TDataCursor::NoteRemoteLock(int32_t record) {
    // An exclusive cursor keeps no lock notes, and DropRemoteLock returns early for it in the same
    // way. Numbers below 1 name no record.
    if (Exclusive || record < 1) return;
    Table->MarkRecordLockedByCursor(record);
    LockedRecord = record;
}

void TDataCursor::DropRemoteLock(int32_t record) {
    if (Exclusive) return;
    if (record == 0) record = PhysicalRecNo;
    if (record > 0) Table->UnmarkRecordLockedByCursor(record);
    // The cursor's own note is cleared only for the record it names: dropping record 7 while
    // LockedRecord is 9 removes the mark of 7 and keeps 9.
    if (record == LockedRecord) LockedRecord = 0;
}

// ---- Reading ---------------------------------------------------------------------------------

int16_t TDataCursor::GetCurRecordRemote(uint8_t* buffer, bool lock) {
    TDataSession& session = RemoteSession();
    BeginPositionRequest(REQUEST_GETCURRECORD);
    // The buffer's present contents go out with the request; a null buffer is sent as an empty
    // field. The same buffer then receives the record from the reply.
    WriteRequestField(buffer, buffer != nullptr ? GetRecordSize() : 0);
    session.WriteRequestValue<uint8_t>(lock ? 1 : 0);
    SendPositionRequest();
    const int16_t result = session.ReadReplyValue<int16_t>();
    ReadCursorState();
    ReadReplyRecord(buffer);
    // PhysicalRecNo is the server's by now, since ReadCursorState has run, so the note goes to the
    // record that was read. A nonzero result means no lock is noted.
    if (result == 0 && lock && Pessimistic(*this)) NoteRemoteLock(PhysicalRecNo);
    return result;
}

int16_t TDataCursor::CloneCurRecordRemote(uint8_t* buffer) {
    TDataSession& session = RemoteSession();
    BeginPositionRequest(REQUEST_CLONECURRECORD);
    SendPositionRequest();
    const int16_t result = session.ReadReplyValue<int16_t>();
    ReadCursorState();
    ReadReplyRecord(buffer);
    return result;
}

int16_t TDataCursor::ReadStepRemote(uint16_t code, uint8_t* buffer) {
    if (HasReadAhead(code)) {
        // A failed request leaves no entries behind to be taken for its answer.
        BlockPos = BlockLength;
        BeginPositionRequest(code);
        // RecordsPerBlock is unsigned and the field is signed: a setting of 3000000000 is sent as
        // 2147483647 instead of turning negative.
        RemoteSession().WriteRequestValue<int32_t>(int32_t(std::min<uint32_t>(RecordsPerBlock, INT32_MAX)));
        SendPositionRequest();
        ReadRecordBlockReply();
    }
    int16_t result = 0;
    // Each entry is taken in the order result, cursor state, record. The state must be consumed
    // even for a failed entry, or the next step would start in the middle of this one.
    if (ReadBlockField(&result, 2) != 2) RaiseEngineError(VARNOK_UNCOMPRESS);
    ReadCursorStateFromBlock();
    const int32_t size = GetRecordSize();
    if (result != 0 || buffer == nullptr) {
        // The record of a failed entry is passed over whatever its size.
        const int32_t skipped = SkipBlockField();
        if (result == 0 && skipped != size) RaiseEngineError(VARNOK_UNCOMPRESS);
        // After a failed step the caller's buffer holds zeros, not the record of an earlier step.
        if (buffer != nullptr) std::memset(buffer, 0, size_t(size));
        return result;
    }
    if (ReadBlockField(buffer, size) != size) RaiseEngineError(VARNOK_UNCOMPRESS);
    return 0;
}

int16_t TDataCursor::ReadRecordBlockRemote(int32_t& count, uint8_t* buffer) {
    TDataSession& session = RemoteSession();
    // `count` goes in as the number of records wanted and comes out as the number delivered. A
    // negative request is sent as 0.
    const int32_t wanted = std::max(count, 0);
    BeginPositionRequest(REQUEST_READRECORDBLOCK);
    session.WriteRequestValue<int32_t>(wanted);
    SendPositionRequest();
    const int16_t result = session.ReadReplyValue<int16_t>();
    ReadCursorState();
    const int32_t delivered = session.ReadReplyValue<int32_t>();
    // The caller's buffer has room only for what was asked, so a larger count is refused before a
    // single record is copied.
    if (delivered < 0 || delivered > wanted) RaiseEngineError(VARNOK_UNCOMPRESS);
    const size_t size = size_t(GetRecordSize());
    // Records are packed without gaps: with 100-byte records the third one starts at byte 200.
    // Without a buffer they are read and dropped.
    for (int32_t i = 0; i < delivered; ++i) ReadReplyRecord(buffer != nullptr ? buffer + size_t(i) * size : nullptr);
    count = delivered;
    return result;
}

// ---- Editing ---------------------------------------------------------------------------------

void TDataCursor::AppendRecordRemote(uint8_t* buffer, bool reposition) {
    CheckNotReadOnly();
    TDataSession& session = RemoteSession();
    BeginPositionRequest(REQUEST_APPENDRECORD);
    WriteRequestField(buffer, GetRecordSize());
    session.WriteRequestValue<uint8_t>(reposition ? 1 : 0);
    // From 31100 the changed BLOB values travel with their record.
    if (GetServerVersion() >= ServerVersion311 && Table->HasBlobFile()) SaveBlobs();
    SendPositionRequest();
    ReadCursorState();
    if (Table->HasBlobFile()) FreeAllBlobs(false);
}

void TDataCursor::ModifyRecordRemote(uint8_t* buffer, bool unlock, bool reposition) {
    CheckNotReadOnly();
    TDataSession& session = RemoteSession();
    // Taken before the request, because ReadCursorState may move PhysicalRecNo. If record 12 is
    // edited and the cursor ends on 15, the lock to drop is still that of 12.
    const int32_t edited = PhysicalRecNo;
    BeginPositionRequest(REQUEST_MODIFYRECORD);
    WriteRequestField(buffer, GetRecordSize());
    session.WriteRequestValue<uint8_t>(unlock ? 1 : 0);
    session.WriteRequestValue<uint8_t>(reposition ? 1 : 0);
    if (GetServerVersion() >= ServerVersion311 && Table->HasBlobFile()) SaveBlobs();
    SendPositionRequest();
    ReadCursorState();
    if (unlock && Pessimistic(*this)) DropRemoteLock(edited);
}

void TDataCursor::DeleteRecordRemote(const uint8_t* buffer, bool reposition) {
    CheckNotReadOnly();
    TDataSession& session = RemoteSession();
    // Kept for the same reason as in ModifyRecordRemote: after the reply PhysicalRecNo may name
    // another record.
    const int32_t deleted = PhysicalRecNo;
    BeginPositionRequest(REQUEST_DELETERECORD);
    WriteRequestField(buffer, GetRecordSize());
    session.WriteRequestValue<uint8_t>(reposition ? 1 : 0);
    SendPositionRequest();
    ReadCursorState();
    if (GetServerVersion() >= ServerVersion311 && Table->HasBlobFile()) FreeAllBlobs(false);
    if (deleted != 0 && deleted == LockedRecord && Table->IsRecordLockedByOther(deleted)) DropRemoteLock(deleted);
}

void TDataCursor::CancelRecordRemote() {
    if (GetServerVersion() >= ServerVersion309) {
        BeginHandleRequest(REQUEST_CANCELRECORD);
        SendPositionRequest();
        // The cancel request has already gone to the server, hence `true` here, where the branch
        // for older servers passes `false`.
        if (Pessimistic(*this) && LockedRecord != 0) UnlockRecord(LockedRecord, true);
        return;
    }
    // An older server knows no cancel: the edit's lock is given back instead.
    if (!Pessimistic(*this)) {
        EditConflict = false;
        return;
    }
    if (LockedRecord != 0) UnlockRecord(LockedRecord, false);
}

void TDataCursor::UnlockRecordRemote(int32_t record, bool localOnly) {
    if (Exclusive) return;
    // Zero stands for the current record. It is resolved once, before the request, so that the
    // server and the local note are given the same number.
    const int32_t n = record == 0 ? PhysicalRecNo : record;
    if (!localOnly) {
        BeginPositionRequest(REQUEST_WRITEUNLOCKRECORD);
        RemoteSession().WriteRequestValue<int32_t>(n);
        SendPositionRequest();
    }
    DropRemoteLock(n);
}

}  // namespace varnok3
