// The record images of a scan over the set bits of a bitmap, read past the
// cache (uncached_records.h): a window holds the run of records the scan
// visits next.
#pragma once

#include <cstdint>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/uncached_records.h"

namespace varnok4 {

class TUncachedScan {
public:
    TUncachedScan(TDataCursor& cursor, int32_t visits, bool passOverAll = false)
        : Cursor(cursor), Records(cursor, visits, passOverAll) {}

    // The image of record `n` of the scan over `bitmap`, or nullptr when the
    // cache is to read it.
    const uint8_t* Image(const TRecordsBitmap& bitmap, int32_t n) {
        return Records.Image(n, [&] {
            Cursor.ScanBitmap = &bitmap;
            Cursor.ScanRecord = n;
            return Cursor.GetReadAheadCount(Records.WindowRecords(), rdForward);
        });
    }

    // The image of record `n` when the window read last holds it: a look
    // ahead that reads nothing.
    const uint8_t* HeldImage(int32_t n) const { return Records.HeldImage(n); }

    // Another program may have changed the table: the window is read again.
    void Forget() { Records.Forget(); }

private:
    TDataCursor& Cursor;
    TUncachedRecords Records;
};

}  // namespace varnok4
