// TDataSet: the buffer window, navigation, bookmarks and editing.
#include <algorithm>
#include <cassert>

#include "platform/data_source.h"
#include "platform/dataset.h"

namespace platform {

namespace {

// UpdateRecord raises an error in a state outside this list, dsBrowse among them.
bool IsWriteMode(TDataSetState s) {
    switch (s) {
        case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue:
        case dsInternalCalc:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Debug builds check the window's rules here. FBuffers holds one buffer more than the window, and
// the one at index FRecordCount is the spare that the next fetch fills. FActiveRecord names a
// loaded record, or is 0 when there is none.
void TDataSet::CheckInvariants() const {
#ifndef NDEBUG
    if (!FBuffers.empty()) {
        assert(static_cast<int>(FBuffers.size()) == FBufferCount + 1);
        assert(FRecordCount >= 0 && FRecordCount <= FBufferCount);
        assert(FRecordCount == 0 ? FActiveRecord == 0 : FActiveRecord < FRecordCount);
    }
#endif
}

// ---------------------------------------------------------------- the buffer window

void TDataSet::SetBufListSize(int Value) {
    if (Value < 0) Value = 0;
    while (static_cast<int>(FBuffers.size()) > Value) {
        TRecordBuffer buffer = FBuffers.back();
        FBuffers.pop_back();
        // The calc buffer may be the one about to be freed, so the pointer is dropped before it
        // can dangle.
        if (FCalcBuffer == buffer) FCalcBuffer = nullptr;
        FreeRecordBuffer(buffer);
    }
    while (static_cast<int>(FBuffers.size()) < Value) FBuffers.push_back(AllocRecordBuffer());
    // Records beyond the new window are gone; the cursor's buffer may be among them.
    const int window = Value > 0 ? Value - 1 : 0;
    // One buffer is the spare, so a list of 6 buffers keeps at most 5 records.
    if (FRecordCount > window) FRecordCount = window;
    if (FActiveRecord >= FRecordCount) FActiveRecord = FRecordCount > 0 ? FRecordCount - 1 : 0;
    // With -1 no row matches the underlying cursor, so the next SetCurrentRecord has to position
    // it.
    if (FCurrentRecord >= FRecordCount) FCurrentRecord = -1;
}

// Both end flags set together with no records is the empty state. First and Last start from it,
// and it remains if they fetch nothing.
void TDataSet::ClearBuffers() {
    FRecordCount = 0;
    FActiveRecord = 0;
    FCurrentRecord = -1;
    FBOF = true;
    FEOF = true;
}

// Turns the record already read into FBuffers[0] into a window of one row. The caller must have
// put it there first.
void TDataSet::ActivateBuffers() {
    FRecordCount = 1;
    FActiveRecord = 0;
    FCurrentRecord = 0;
    FBOF = false;
    FEOF = false;
}

// To is the index in the finished list: MoveBuffer(0, 3) turns a, b, c, d into b, c, d, a. The
// record indexes are not adjusted, so the caller must correct those that change meaning.
void TDataSet::MoveBuffer(int From, int To) {
    if (From == To) return;
    TRecordBuffer buffer = FBuffers[From];
    FBuffers.erase(FBuffers.begin() + From);
    FBuffers.insert(FBuffers.begin() + To, buffer);
}

// Brings the underlying cursor to a row of the window, and does nothing if it is there already. A
// row flagged bfBOF or bfEOF was added at an end and has no position of its own, so the cursor
// goes to that end instead.
void TDataSet::SetCurrentRecord(int Index) {
    if (FCurrentRecord == Index) return;
    TRecordBuffer buffer = FBuffers[Index];
    switch (GetBookmarkFlag(buffer)) {
        case bfCurrent:
        case bfInserted: InternalSetToRecord(buffer); break;
        case bfBOF: InternalFirst(); break;
        case bfEOF: InternalLast(); break;
    }
    FCurrentRecord = Index;
}

void TDataSet::UpdateCursorPos() {
    if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

// An index outside the loaded records is ignored, which keeps FActiveRecord valid.
void TDataSet::SetActiveRecord(int Index) {
    if (Index >= 0 && Index < FRecordCount) FActiveRecord = Index;
}

// Each link's first visible row is a window index, so it has to move by the same distance as the
// records.
void TDataSet::ShiftLinks(int Distance) {
    if (Distance == 0) return;
    for (TDataSource* source : FDataSources)
        for (TDataLink* link : source->FDataLinks) link->FFirstRecord += Distance;
}

// Reads the record after the last row into the spare buffer. In a window with room the row count
// grows; in a full one the first row becomes the new spare. FActiveRecord is left alone, so after
// a scroll the same index names the following record.
bool TDataSet::GetNextRecord() {
    TGetMode mode = gmNext;
    if (FRecordCount > 0) {
        SetCurrentRecord(FRecordCount - 1);
        // The record an insert pushed out of a full window is fetched again, not skipped.
        if (FState == dsInsert && FCurrentRecord == FActiveRecord && GetBookmarkFlag(ActiveBuffer()) == bfInserted)
            mode = gmCurrent;
    }
    // The read goes to the spare, so a failed fetch leaves the loaded rows as they were.
    const bool ok = GetRecord(FBuffers[FRecordCount], mode, true) == grOK;
    if (ok) {
        if (FRecordCount == 0) {
            ActivateBuffers();
        } else if (FRecordCount < FBufferCount) {
            ++FRecordCount;
        } else {
            MoveBuffer(0, FRecordCount);
            ShiftLinks(-1);
        }
        FCurrentRecord = FRecordCount - 1;
    } else {
        CursorPosChanged();
    }
    return ok;
}

// Mirror of GetNextRecord at the top. The spare moves to index 0 and pushes the rows down by one;
// in a full window the last row becomes the spare.
bool TDataSet::GetPriorRecord() {
    if (FRecordCount > 0) SetCurrentRecord(0);
    const bool ok = GetRecord(FBuffers[FRecordCount], gmPrior, true) == grOK;
    if (ok) {
        if (FRecordCount == 0) {
            ActivateBuffers();
        } else {
            MoveBuffer(FRecordCount, 0);
            if (FRecordCount < FBufferCount) {
                ++FRecordCount;
                // The active record moved down one row, so its index follows. In a full window the
                // index stays and MoveBy sets it.
                ++FActiveRecord;
            }
            ShiftLinks(1);
        }
        FCurrentRecord = 0;
    } else {
        CursorPosChanged();
    }
    return ok;
}

// Stops when the window is full, so it adds rows without scrolling any out.
int TDataSet::GetNextRecords() {
    int n = 0;
    while (FRecordCount < FBufferCount && GetNextRecord()) ++n;
    return n;
}

int TDataSet::GetPriorRecords() {
    int n = 0;
    while (FRecordCount < FBufferCount && GetPriorRecord()) ++n;
    return n;
}

// The window must serve the largest request among the links: counts of 5 and 12 give 12. With no
// links it is 1, the least that can hold an active record.
void TDataSet::UpdateBufferCount() {
    int count = 1;
    for (TDataSource* source : FDataSources)
        for (TDataLink* link : source->FDataLinks) count = std::max(count, link->BufferCount());
    SetBufferCount(count);
}

void TDataSet::SetBufferCount(int Value) {
    if (!FInternalOpenComplete) {
        // Not open yet: the list is made for the first time.
        FBufferCount = Value;
        SetBufListSize(Value + 1);
        return;
    }
    if (Value == FBufferCount && static_cast<int>(FBuffers.size()) == Value + 1) return;
    // Shrinking from 5 rows to 3 with row 4 active gives a drop of 4 - 2 = 2. The two front
    // buffers go to the back, where SetBufListSize frees them, and the active row becomes 2. With
    // row 1 active nothing is dropped in front and the last two rows go.
    if (Value < FRecordCount) {
        // Keep the active record: drop records from the front first, then from the back.
        const int drop = std::max(0, FActiveRecord - (Value - 1));
        for (int i = 0; i < drop; ++i) MoveBuffer(0, static_cast<int>(FBuffers.size()) - 1);
        FActiveRecord -= drop;
        FCurrentRecord = FCurrentRecord >= drop ? FCurrentRecord - drop : -1;
        FRecordCount -= drop;
        ShiftLinks(-drop);
        if (FRecordCount > Value) FRecordCount = Value;
        if (FCurrentRecord >= FRecordCount) FCurrentRecord = -1;
    }
    SetBufListSize(Value + 1);
    FBufferCount = Value;
    // A larger window is filled after the last row first, then before the first. In other states,
    // such as dsEdit, no rows are fetched here.
    if (FRecordCount > 0 && (FState == dsBrowse || FState == dsBlockRead)) {
        GetNextRecords();
        GetPriorRecords();
    }
    CheckInvariants();
}

// ---------------------------------------------------------------- navigation

void TDataSet::First() {
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
    } catch (...) {
        FBOF = true;
        DataEvent(deDataSetChange);
        throw;
    }
    // Fetching the first record cleared both flags through ActivateBuffers, so the start has to be
    // marked again.
    FBOF = true;
    DataEvent(deDataSetChange);
    CheckInvariants();
    DoAfterScroll();
}

void TDataSet::Last() {
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalLast();
        GetPriorRecord();
        // Each row added in front also raises FActiveRecord, so the last record stays active at
        // the bottom of the window.
        GetPriorRecords();
    } catch (...) {
        FEOF = true;
        DataEvent(deDataSetChange);
        throw;
    }
    FEOF = true;
    DataEvent(deDataSetChange);
    CheckInvariants();
    DoAfterScroll();
}

// Walks within the window first and fetches only at its edges. The result is signed and may be
// shorter than asked. In a full window of 5 with row 3 active, MoveBy(3) steps to row 4 and
// fetches twice: scroll is -2 and the result 3.
int TDataSet::MoveBy(int Distance) {
    CheckBrowseMode();
    int moved = 0;
    DoBeforeScroll();
    if ((Distance > 0 && !FEOF) || (Distance < 0 && !FBOF)) {
        FBOF = false;
        FEOF = false;
        const int oldRecordCount = FRecordCount;
        int scroll = 0;  // how far the records moved within the window
        // If rows were added, a scroll distance cannot describe the change, so the links get a
        // full change event instead.
        auto report = [&] {
            if (FRecordCount != oldRecordCount) DataEvent(deDataSetChange);
            else DataEvent(deDataSetScroll, scroll);
        };
        try {
            while (Distance > 0) {
                if (FActiveRecord < FRecordCount - 1) {
                    ++FActiveRecord;
                } else {
                    // Taken before the fetch, because GetNextRecord may raise the count to full
                    // without having scrolled.
                    const bool full = FRecordCount >= FBufferCount;
                    if (!GetNextRecord()) {
                        FEOF = true;
                        break;
                    }
                    if (full) --scroll;
                    FActiveRecord = FRecordCount - 1;
                }
                --Distance;
                ++moved;
            }
            while (Distance < 0) {
                if (FActiveRecord > 0) {
                    --FActiveRecord;
                } else {
                    if (!GetPriorRecord()) {
                        FBOF = true;
                        break;
                    }
                    ++scroll;
                    FActiveRecord = 0;
                }
                ++Distance;
                --moved;
            }
        } catch (...) {
            report();
            throw;
        }
        report();
        CheckInvariants();
        DoAfterScroll();
    }
    return moved;
}

// Rebuilds the window around the underlying cursor. Without rmExact a missing record is replaced
// by the next one, or else the prior one, and the dataset counts as empty only if all three reads
// fail. With rmExact a missing record is an error.
void TDataSet::Resync(TResyncMode Mode) {
    if (Mode.Contains(rmExact)) {
        CursorPosChanged();
        if (GetRecord(FBuffers[FRecordCount], gmCurrent, true) != grOK) DatabaseError("Record not found", this);
    } else if (GetRecord(FBuffers[FRecordCount], gmCurrent, false) != grOK &&
               GetRecord(FBuffers[FRecordCount], gmNext, false) != grOK &&
               GetRecord(FBuffers[FRecordCount], gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange);
        return;
    }
    // The number of rows wanted above the record, read before ActivateBuffers resets
    // FActiveRecord. With rmCenter a window of 10 gives 4; otherwise the record keeps its row
    // where enough records precede it.
    int count = Mode.Contains(rmCenter) ? (FBufferCount - 1) / 2 : FActiveRecord;
    MoveBuffer(FRecordCount, 0);
    ActivateBuffers();
    try {
        while (count > 0 && GetPriorRecord()) --count;
        // Near the end of the data the rows below may not fill the window, so the rest is taken
        // from above.
        GetNextRecords();
        GetPriorRecords();
    } catch (...) {
        DataEvent(deDataSetChange);
        throw;
    }
    DataEvent(deDataSetChange);
    CheckInvariants();
}

void TDataSet::Refresh() {
    CheckBrowseMode();
    DoBeforeRefresh();
    // The cursor may stand on another fetched row, and Resync rebuilds around the cursor, so it is
    // first put on the active record.
    UpdateCursorPos();
    InternalRefresh();
    Resync({});
    DoAfterRefresh();
}

// ---------------------------------------------------------------- bookmarks

bool TDataSet::BookmarkAvailable() {
    // A row being inserted is flagged otherwise than bfCurrent, so it gives no bookmark.
    return (FState == dsBrowse || FState == dsEdit || FState == dsInsert) && !IsEmpty() && FBookmarkSize > 0 &&
           GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() {
    if (!BookmarkAvailable()) return {};
    TBookmark bookmark(static_cast<size_t>(FBookmarkSize));
    GetBookmarkData(ActiveBuffer(), bookmark.data());
    return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
    if (Bookmark.empty()) return;
    CheckBrowseMode();
    // A bookmark of another length (another index) names no record of this view.
    if (static_cast<int>(Bookmark.size()) != FBookmarkSize) DatabaseError("Record not found", this);
    DoBeforeScroll();
    InternalGotoBookmark(Bookmark.data());
    // rmExact makes a vanished record an error rather than a silent move to its neighbour.
    Resync({rmExact, rmCenter});
    DoAfterScroll();
}

// ---------------------------------------------------------------- editing

void TDataSet::CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode);
    switch (FState) {
        case dsEdit:
        case dsInsert:
            // This comes before the FModified test, so a change made while deUpdateRecord is
            // handled still leads to Post and not to Cancel.
            UpdateRecord();
            if (FModified) Post();
            else Cancel();
            break;
        case dsSetKey:
            Post();
            break;
        default:
            break;
    }
}

void TDataSet::UpdateRecord() {
    if (!IsWriteMode(FState)) DatabaseError("Dataset not in edit or insert mode", this);
    DataEvent(deUpdateRecord);
}

// Runs the operation until it succeeds or the handler gives up. With no handler the action stays
// daFail and the original error is rethrown; daAbort replaces it with EAbort. Exceptions of other
// types pass straight through.
void TDataSet::CheckOperation(const std::function<void()>& Operation, const TDataSetErrorEvent& ErrorEvent) {
    for (;;) {
        try {
            // Repeated on each try, since the failed attempt or the handler may have moved the
            // cursor.
            UpdateCursorPos();
            Operation();
            return;
        } catch (EDatabaseError& e) {
            TDataAction action = daFail;
            if (ErrorEvent) ErrorEvent(*this, e, action);
            if (action == daFail) throw;
            if (action == daAbort) throw EAbort();
            // daRetry: run the operation again
        }
    }
}

void TDataSet::InitRecord(TRecordBuffer Buffer) {
    InternalInitRecord(Buffer);
    ClearCalcFields(Buffer);
    // The default flag; callers replace it with bfBOF or bfEOF where the row belongs at an end.
    SetBookmarkFlag(Buffer, bfInserted);
}

void TDataSet::Edit() {
    if (FState == dsEdit || FState == dsInsert) return;
    if (FRecordCount == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeEdit();
    // Runs before SetState, so if it fails the dataset does not enter dsEdit.
    CheckOperation([this] { InternalEdit(); }, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange);
    DoAfterEdit();
}

void TDataSet::BeginInsertAppend() {
    CheckBrowseMode();
    CheckCanModify();
    DoBeforeInsert();
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        // A failing new-record handler undoes the insert: the window is read again without the new
        // row and the error goes on to the caller.
        UpdateCursorPos();
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync({});
        throw;
    }
    // Values set by the new-record handler do not count as changes, so CheckBrowseMode cancels a
    // row left untouched after that.
    FModified = false;
    DataEvent(deDataSetChange);
    CheckInvariants();
    DoAfterInsert();
    DoAfterScroll();
}

void TDataSet::Insert() {
    BeginInsertAppend();
    // Must be taken before the buffers move, while the active buffer is still the old record.
    const TBookmark oldCurrent = GetBookmark();
    // The spare goes in above the active row. In a full window a, b, c with b active, the rows
    // become a, new, b, and c turns into the spare.
    MoveBuffer(FRecordCount, FActiveRecord);
    TRecordBuffer buffer = ActiveBuffer();
    InitRecord(buffer);
    // The new record remembers where it was inserted, so the cursor can return there.
    if (FRecordCount == 0) SetBookmarkFlag(buffer, bfBOF);
    else if (!oldCurrent.empty()) SetBookmarkData(buffer, oldCurrent.data());
    if (FRecordCount < FBufferCount) ++FRecordCount;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Append() {
    BeginInsertAppend();
    ClearBuffers();
    TRecordBuffer buffer = FBuffers[0];
    InitRecord(buffer);
    SetBookmarkFlag(buffer, bfEOF);
    FRecordCount = 1;
    FBOF = false;
    // The cursor index is -1 and row 0 is flagged bfEOF, so the first fetch goes to the end and
    // reads backwards. The new row sinks to the bottom and stays active.
    GetPriorRecords();
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Post() {
    UpdateRecord();
    if (FState != dsEdit && FState != dsInsert) return;
    DataEvent(deCheckBrowseMode);
    DoBeforePost();
    // If this throws, the state is still dsEdit or dsInsert and the field buffers are kept, so the
    // user can correct the record and post again.
    CheckOperation([this] { InternalPost(); }, OnPostError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    DoAfterPost();
}

void TDataSet::Cancel() {
    if (FState != dsEdit && FState != dsInsert) return;
    DataEvent(deCheckBrowseMode);
    DoBeforeCancel();
    // Remembered now because SetState changes FState. Cancelling an insert removes the active row,
    // which counts as a scroll; cancelling an edit does not.
    const bool scrolls = FState == dsInsert;
    if (scrolls) DoBeforeScroll();
    UpdateCursorPos();
    InternalCancel();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    DoAfterCancel();
    if (scrolls) DoAfterScroll();
}

void TDataSet::Delete() {
    CheckActive();
    if (FState == dsInsert || FState == dsSetKey) {
        Cancel();
        return;
    }
    if (FRecordCount == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
    DataEvent(deCheckBrowseMode);
    DoBeforeDelete();
    DoBeforeScroll();
    CheckOperation([this] { InternalDelete(); }, OnDeleteError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    // The deleted record can no longer be read, so the window settles on the next record, or on
    // the prior one at the end.
    Resync({});
    DoAfterDelete();
    DoAfterScroll();
}

// Inserts and posts in one call, with the same window steps as Append and Insert but without the
// new-record event. Unlike Post, a failure here discards the row and returns to dsBrowse.
void TDataSet::AddRecord(const std::vector<Variant>& Values, bool Append) {
    BeginInsertAppend();
    if (Append) {
        ClearBuffers();
        InitRecord(FBuffers[0]);
        SetBookmarkFlag(FBuffers[0], bfEOF);
        FRecordCount = 1;
        FBOF = false;
        GetPriorRecords();
    } else {
        const TBookmark oldCurrent = GetBookmark();
        MoveBuffer(FRecordCount, FActiveRecord);
        InitRecord(ActiveBuffer());
        if (FRecordCount == 0) SetBookmarkFlag(ActiveBuffer(), bfBOF);
        else if (!oldCurrent.empty()) SetBookmarkData(ActiveBuffer(), oldCurrent.data());
        if (FRecordCount < FBufferCount) ++FRecordCount;
    }
    SetState(dsInsert);
    try {
        // Surplus values are ignored, and an empty value leaves its field as InitRecord set it.
        const int n = std::min(static_cast<int>(Values.size()), FFields->Count());
        for (int i = 0; i < n; ++i)
            if (!Values[i].IsEmpty()) (*FFields)[i]->SetValue(Values[i]);
        DoBeforePost();
        CheckOperation([this, Append] { InternalAddRecord(ActiveBuffer(), Append); }, OnPostError);
    } catch (...) {
        UpdateCursorPos();
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync({});
        throw;
    }
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    DoAfterPost();
    DoAfterScroll();
}

}  // namespace platform
