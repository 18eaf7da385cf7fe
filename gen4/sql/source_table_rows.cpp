// Source tables: stepping through their own records and joined rows.
#include "gen4/sql/source_table.h"

namespace varnok4 {

bool TSourceTable::RowConditionTrue() { return true; }

void TSourceTable::NextMatchingRecord() {}

void TSourceTable::PriorMatchingRecord() {}

void TSourceTable::FirstMatchingRecord() {}

void TSourceTable::LastMatchingRecord() {}

bool TSourceTable::FirstJoinedRow() { return false; }

bool TSourceTable::LastJoinedRow() { return false; }

bool TSourceTable::NextJoinedRow() { return false; }

bool TSourceTable::PriorJoinedRow() { return false; }

bool TSourceTable::NextDriverRow() { return false; }

}  // namespace varnok4
