// Source tables: stepping through their own records and joined rows.
//
// A table steps its cursor's view record by record into its own record
// buffer, so that every table of a joined row keeps its current values while
// the others move. The ends of the view are flags here, not errors: the
// cursor's end-of-file and beginning-of-file answers set AtEnd and AtBegin,
// and the cursor zero-fills the buffer there, so a table standing at its end
// reads as NULL.
//
// The joined-row steps step the table alone while it has no join edges; an
// edge positions its target after each move of the table above it.
#include "gen4/sql/source_table.h"

#include <cstring>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/expr_evaluator.h"

namespace varnok4 {

namespace {

// A record the view hands out whose status is not that of a live record is
// passed over.
bool IsLiveRecord(const uint8_t* record) { return TDataCursor::GetRecordStatus(record) == 0; }

}  // namespace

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
        if (Cursor->GetNextRecord(RecordBuffer()) == VARNOK_EOF) {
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
        if (Cursor->GetPriorRecord(RecordBuffer()) == VARNOK_BOF) {
            AtBegin = true;
            return;
        }
        if (IsLiveRecord(RecordBuffer()) && RowConditionTrue()) return;
    }
}

void TSourceTable::FirstMatchingRecord() {
    Cursor->SetToBegin();
    NextMatchingRecord();
}

void TSourceTable::LastMatchingRecord() {
    Cursor->SetToEnd();
    PriorMatchingRecord();
}

bool TSourceTable::FirstJoinedRow() {
    FirstMatchingRecord();
    return !AtEnd;
}

bool TSourceTable::LastJoinedRow() {
    LastMatchingRecord();
    return !AtBegin;
}

bool TSourceTable::NextJoinedRow() {
    NextMatchingRecord();
    return !AtEnd;
}

bool TSourceTable::PriorJoinedRow() {
    PriorMatchingRecord();
    return !AtBegin;
}

bool TSourceTable::NextDriverRow() {
    NextMatchingRecord();
    return !AtEnd;
}

}  // namespace varnok4
