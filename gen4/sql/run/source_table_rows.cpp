// Source tables: stepping through their own records and joined rows.
//
// A table steps its cursor's view record by record into its own record
// buffer, so that every table of a joined row keeps its current values while
// the others move. The ends of the view are flags here, not errors: the
// cursor's end-of-file and beginning-of-file answers set AtEnd and AtBegin,
// and the cursor zero-fills the buffer there, so a table standing at its end
// reads as NULL.
#include "gen4/sql/source_table.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/join.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/support/expr_evaluator.h"

namespace varnok4 {

namespace {

// A record the view hands out whose status is not that of a live record is
// passed over.
bool IsLiveRecord(const uint8_t* record) { return TDataCursor::GetRecordStatus(record) == 0; }

// Bytes of records one table keeps of a pass; a larger pass is read from the
// view every time.
constexpr size_t MaxKeptPassBytes = size_t(4) << 20;

// The table's change counters, read in a read frame of the cursor so that a
// change another program made is seen as the cursor's own steps would see it.
void ReadChangeCounters(TDataCursor& cursor, int32_t (&counters)[3]) {
    cursor.BeginRead();
    try {
        TDataTable& table = *cursor.GetTable();
        counters[0] = table.GetDataChangeCount();
        counters[1] = table.GetIndexChangeCount();
        counters[2] = table.GetBlobChangeCount();
    } catch (...) {
        cursor.EndRead();
        throw;
    }
    cursor.EndRead();
}

bool CountersUnmoved(TSourceTable& table) {
    int32_t now[3] = {};
    ReadChangeCounters(*table.Cursor, now);
    return std::equal(std::begin(now), std::end(now), std::begin(table.Kept.Counters));
}

// At a restart from the first row (the last one when `fromEnd`): true when
// the kept pass serves the steps that follow. Otherwise a forward pass starts
// to be kept, and the view answers.
bool StartPass(TSourceTable& table, bool fromEnd) {
    TSourceTable::TKeptPass& kept = table.Kept;
    if (!kept.On) return false;
    if (kept.Complete) {
        if (CountersUnmoved(table)) {
            kept.Current = fromEnd ? kept.Count() : -1;
            return true;
        }
        // The table changed: its view answers for the rest of the read.
        kept = TSourceTable::TKeptPass{};
        return false;
    }
    kept.Images.clear();
    kept.Recording = !fromEnd;
    if (kept.Recording) ReadChangeCounters(*table.Cursor, kept.Counters);
    return false;
}

// The step of the view just taken, `answer`, joins the pass being kept.
void KeepStep(TSourceTable& table, uint16_t answer) {
    TSourceTable::TKeptPass& kept = table.Kept;
    const size_t width = size_t(table.RecordBufferSize);
    if (answer == FetchOk) {
        if (kept.Images.size() + width > MaxKeptPassBytes) {
            kept = TSourceTable::TKeptPass{};
            return;
        }
        kept.Images.insert(kept.Images.end(), table.RecordBuffer(), table.RecordBuffer() + width);
        return;
    }
    kept.Recording = false;
    if (answer != VARNOK_EOF || !CountersUnmoved(table)) {
        kept = TSourceTable::TKeptPass{};
        return;
    }
    kept.Complete = true;
    kept.Width = width;
    kept.Current = kept.Count();
}

// One step through the kept pass, the buffer zeroed at either end as the
// view leaves it there.
uint16_t StepKept(TSourceTable& table, bool forwards) {
    TSourceTable::TKeptPass& kept = table.Kept;
    const int64_t count = kept.Count();
    kept.Current = forwards ? std::min(kept.Current + 1, count) : std::max<int64_t>(kept.Current - 1, -1);
    uint8_t* buffer = table.RecordBuffer();
    if (kept.Current < 0 || kept.Current >= count) {
        std::memset(buffer, 0, size_t(table.RecordBufferSize));
        return forwards ? VARNOK_EOF : VARNOK_BOF;
    }
    std::memcpy(buffer, kept.Images.data() + size_t(kept.Current) * kept.Width, kept.Width);
    return FetchOk;
}

}  // namespace

void TSourceTable::DropKeptPasses() {
    for (const auto& table : Query.SourceTables) table->Kept = TKeptPass{};
}

void TSourceTable::StartKeptPasses() {
    DropKeptPasses();
    // A live result steps its tables' cursors; a data change and INSERT ...
    // SELECT may write what they read.
    if (Query.LiveResult || Query.StatementKind != skSelect || Query.SubQueryRole == sqInsertSelect) return;
    for (const auto& owner : Query.SourceTables) {
        for (const auto& edge : owner->Joins) {
            TSourceTable& target = *edge->Target;
            if (edge->Kind != jkCartesian || edge->Condition != nullptr || target.RowCondition != nullptr) continue;
            TDataCursor* cursor = target.Cursor;
            // BLOB columns are read through the cursor's position. An
            // exclusive table keeps its changes in its caches, where its
            // change counters do not show them.
            if (cursor == nullptr || cursor->IsRemote() || cursor->Exclusive || cursor->GetTable() == nullptr ||
                cursor->GetBlobFieldCount() != 0)
                continue;
            // A filter that may answer otherwise on the same record (a
            // callback, a function of the moment) is asked on every pass.
            const auto& filters = cursor->GetFilters();
            if (std::any_of(filters.begin(), filters.end(), [](const auto& filter) {
                    return filter->Active && (!filter->Repeatable || filter->IsCallback);
                }))
                continue;
            target.Kept.On = true;
        }
    }
}

int32_t TSourceTable::RowCount() const {
    return RangeRows != nullptr ? RangeRows->Count() : Cursor->GetRecordCount();
}

uint16_t TSourceTable::ViewNextRecord() {
    if (Kept.Complete) return StepKept(*this, true);
    const uint16_t answer =
        RangeRows != nullptr ? RangeRows->GetNextRecord(RecordBuffer()) : Cursor->GetNextRecord(RecordBuffer());
    if (Kept.Recording) KeepStep(*this, answer);
    return answer;
}

uint16_t TSourceTable::ViewPriorRecord() {
    if (Kept.Complete) return StepKept(*this, false);
    // Only a pass forwards from the first row is kept.
    if (Kept.Recording) {
        Kept.Recording = false;
        Kept.Images.clear();
    }
    return RangeRows != nullptr ? RangeRows->GetPriorRecord(RecordBuffer()) : Cursor->GetPriorRecord(RecordBuffer());
}

bool TSourceTable::RowConditionTrue() {
    TExpToken* condition = RowCondition.get();
    if (condition == nullptr) return true;
    EvaluateExpression(condition, RecordBuffer(), &Query, TDataQuery::ReadSourceColumn, Query.LocaleId);
    int16_t verdict = 0;
    std::memcpy(&verdict, condition->Value, sizeof verdict);
    return verdict != 0;
}

void TSourceTable::NextMatchingRecord() {
    if (RecordBuffer() == nullptr) AllocRecordBuffer();
    AtEnd = false;
    for (;;) {
        if (ViewNextRecord() == VARNOK_EOF) {
            AtEnd = true;
            return;
        }
        if (IsLiveRecord(RecordBuffer()) && RowConditionTrue()) return;
    }
}

void TSourceTable::PriorMatchingRecord() {
    if (RecordBuffer() == nullptr) AllocRecordBuffer();
    AtBegin = false;
    for (;;) {
        if (ViewPriorRecord() == VARNOK_BOF) {
            AtBegin = true;
            return;
        }
        if (IsLiveRecord(RecordBuffer()) && RowConditionTrue()) return;
    }
}

void TSourceTable::FirstMatchingRecord() {
    if (RecordBuffer() == nullptr) AllocRecordBuffer();
    if (!StartPass(*this, false)) {
        if (RangeRows != nullptr)
            RangeRows->SetToBegin();
        else
            Cursor->SetToBegin();
    }
    NextMatchingRecord();
}

void TSourceTable::LastMatchingRecord() {
    if (RecordBuffer() == nullptr) AllocRecordBuffer();
    if (!StartPass(*this, true)) {
        if (RangeRows != nullptr)
            RangeRows->SetToEnd();
        else
            Cursor->SetToEnd();
    }
    PriorMatchingRecord();
}

// ---- Joined rows ------------------------------------------------------------------
//
// A joined row is one record of every table of the tree. The driver moves
// record by record; each move positions the targets of its edges again (the
// edge's filter re-bound to the new record, the target on its first joined
// row, or its last when stepping backwards). Between moves of a table its
// edges advance like an odometer: the last edge fastest, an edge whose target
// has run out restarting from its first row once the edge before it has
// advanced. An unmatched LEFT OUTER target counts as one row, read as NULL.

// A table that runs out of candidates positions its edges again, as a table
// without any does: the targets then stand where the NULL row of this table
// puts them (a cartesian target on its rows, so that an unmatched outer row
// still meets them), never where a candidate that a sibling edge rejected
// left them.
bool TSourceTable::FirstJoinedRow() {
    if (this == Query.FirstSourceTable()) StartKeptPasses();
    FirstMatchingRecord();
    while (!AtEnd) {
        if (Joins.empty() || PositionEveryJoin(false)) return true;
        NextMatchingRecord();
    }
    if (this != Query.FirstSourceTable()) PositionEveryJoin(false);
    return false;
}

bool TSourceTable::LastJoinedRow() {
    if (this == Query.FirstSourceTable()) StartKeptPasses();
    LastMatchingRecord();
    while (!AtBegin) {
        if (Joins.empty() || PositionEveryJoin(true)) return true;
        PriorMatchingRecord();
    }
    PositionEveryJoin(true);
    return false;
}

bool TSourceTable::NextJoinedRow() {
    if (Joins.empty()) {
        NextMatchingRecord();
        return !AtEnd;
    }
    bool found = AdvanceJoinsFrom(int32_t(Joins.size()) - 1);
    while (!found) {
        NextMatchingRecord();
        if (AtEnd) {
            // The read is over: what it kept goes.
            if (this == Query.FirstSourceTable()) DropKeptPasses();
            return false;
        }
        found = PositionJoinsInOrder(false);
    }
    return true;
}

bool TSourceTable::PriorJoinedRow() {
    if (Joins.empty()) {
        PriorMatchingRecord();
        return !AtBegin;
    }
    bool found = RetreatJoinsFrom(int32_t(Joins.size()) - 1);
    while (!found) {
        PriorMatchingRecord();
        if (AtBegin) return false;
        found = PositionJoinsInOrder(true);
    }
    return true;
}

bool TSourceTable::AdvanceJoinsFrom(int32_t edge) {
    if (edge < 0) return false;
    TJoin& join = LoopEdge(size_t(edge));
    if (join.Target->NextJoinedRow()) return true;
    for (;;) {
        if (!AdvanceJoinsFrom(edge - 1)) return false;
        // This table has not moved: the edge's filter still holds, unless it
        // reads a table of an earlier edge, which has just moved; then the
        // earlier edges go on until the edge finds a row.
        if (!join.ReadsSideTables) return join.Target->FirstJoinedRow() || join.Kind == jkLeftOuter;
        if (join.PositionTarget(false)) return true;
    }
}

bool TSourceTable::RetreatJoinsFrom(int32_t edge) {
    if (edge < 0) return false;
    TJoin& join = LoopEdge(size_t(edge));
    if (join.Target->PriorJoinedRow()) return true;
    for (;;) {
        if (!RetreatJoinsFrom(edge - 1)) return false;
        if (!join.ReadsSideTables) return join.Target->LastJoinedRow() || join.Kind == jkLeftOuter;
        if (join.PositionTarget(true)) return true;
    }
}

bool TSourceTable::NextDriverRow() {
    NextMatchingRecord();
    if (AtEnd) {
        PositionEveryJoin(false);
        return false;
    }
    if (Joins.empty()) return true;
    while (!AtEnd) {
        if (PositionJoinsInOrder(false)) return true;
        NextMatchingRecord();
    }
    return false;
}

bool TSourceTable::PositionJoinsFrom(size_t first, bool fromLast, bool positionRest) {
    for (size_t i = first; i < Joins.size();) {
        TJoin& join = LoopEdge(i);
        if (join.PositionTarget(fromLast)) {
            ++i;
            continue;
        }
        // An edge that reads the tables of earlier edges may find a row for
        // another combination of theirs; any other edge has none for this row.
        if (join.ReadsSideTables && i > 0 &&
            (fromLast ? RetreatJoinsFrom(int32_t(i) - 1) : AdvanceJoinsFrom(int32_t(i) - 1)))
            continue;
        if (positionRest)
            for (size_t rest = i + 1; rest < Joins.size(); ++rest) LoopEdge(rest).PositionTarget(fromLast);
        return false;
    }
    return true;
}

bool TSourceTable::PositionEveryJoin(bool fromLast) { return PositionJoinsFrom(0, fromLast, true); }

bool TSourceTable::PositionJoinsInOrder(bool fromLast) { return PositionJoinsFrom(0, fromLast, false); }

}  // namespace varnok4
