// Index keys of a result filled from empty, written in bulk.
//
// A result that takes many rows in one go from empty gives each row's index
// keys to a sorted bulk build per index instead of inserting them, and has
// the indexes written after the last row. The indexes are written also when
// the rows end in a failure, so that the rows taken so far stay reachable.
#pragma once

#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

class TDeferredResultKeys {
public:
    // Defers when `wanted` and the result holds no row yet.
    TDeferredResultKeys(TDataCursor& result, bool wanted) : Result(result) {
        Deferring = wanted && result.GetTableRecordCount() == 0 && !result.DefersIndexKeys() && result.DeferIndexKeys();
    }
    ~TDeferredResultKeys() {
        if (!Deferring) return;
        try {
            Result.BuildDeferredIndexKeys();
        } catch (...) {
            // Only a failure leaves the keys unwritten here: its own error counts.
        }
    }
    TDeferredResultKeys(const TDeferredResultKeys&) = delete;
    TDeferredResultKeys& operator=(const TDeferredResultKeys&) = delete;

    bool Deferring = false;

    // Writes the indexes. Rows appended without repositioning are counted by
    // the view once `updateView` brings it up to date, before the cursor is
    // read or searched again.
    void Finish(bool updateView) {
        if (!Deferring) return;
        Deferring = false;
        Result.BuildDeferredIndexKeys();
        if (updateView) Result.UpdateViewState();
    }

private:
    TDataCursor& Result;
};

}  // namespace varnok4
