// A pass over every record slot of a table in order.
#pragma once

#include <cstdint>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/support/records_bitmap.h"

namespace varnok4 {

// While it runs, the data file's cache reads ahead the slots that follow the
// one read (the reads ask for read-ahead and set `ScanRecord`).
class TSlotScan {
public:
    TSlotScan(TDataCursor& cursor, int32_t slots) : Cursor(cursor) {
        Every.SetSize(slots);
        Every.SetAll();
        Cursor.ScanBitmap = &Every;
    }
    ~TSlotScan() {
        Cursor.ScanBitmap = nullptr;
        Cursor.ScanRecord = 0;
    }
    TSlotScan(const TSlotScan&) = delete;
    TSlotScan& operator=(const TSlotScan&) = delete;

private:
    TDataCursor& Cursor;
    TRecordsBitmap Every;
};

}  // namespace varnok4
