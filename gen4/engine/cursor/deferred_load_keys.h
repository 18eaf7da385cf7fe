// Index keys of a load into an empty table, written from sorted keys.
//
// An import, a stream load or a copy that fills an empty table hands each
// record's keys to a bulk build per index (bulk_build.h) instead of inserting
// them, and has every tree written after the last record. Each append still
// makes its unique checks, against the keys taken so far, so the record that
// repeats a key fails with the error and at the place an insert gives.
//
// Only a load nobody else sees while it runs defers (`MayDeferLoadKeys`): the
// table's files hold records without their keys until the trees are written.
// A load that fails part way keeps the records appended before the failure,
// so the trees are written then as well. A load whose records a rollback
// takes back drops the keys instead. A load that commits part way has the
// keys so far written before each commit and goes on deferring; so does a
// load into a table that holds records already, where its caller allows it
// (a rollback must cover a failure): its keys go into the filled trees in key
// order, and its unique checks search the trees as well.
#pragma once

#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

class TDeferredLoadKeys {
public:
    // Defers when `wanted`, the cursor may defer a load's keys and every index
    // of its table is empty, or `intoFilled`.
    TDeferredLoadKeys(TDataCursor& cursor, bool wanted, bool intoFilled = false) : Cursor(cursor) {
        Deferring = wanted && !cursor.DefersIndexKeys() && cursor.MayDeferLoadKeys() &&
                    cursor.DeferIndexKeys(true, intoFilled);
    }
    ~TDeferredLoadKeys() {
        if (!Deferring || !Cursor.DefersIndexKeys()) return;
        try {
            Cursor.BuildDeferredIndexKeys();
        } catch (...) {
            // Only a failure of the load leaves the keys unwritten here: its
            // own error counts.
        }
    }
    TDeferredLoadKeys(const TDeferredLoadKeys&) = delete;
    TDeferredLoadKeys& operator=(const TDeferredLoadKeys&) = delete;

    // Writes the trees (once the keys' memory filled they were written already).
    void Finish() {
        if (!Deferring) return;
        Deferring = false;
        if (Cursor.DefersIndexKeys()) Cursor.BuildDeferredIndexKeys();
    }
    // Writes the keys so far, before a commit, and goes on deferring.
    void Flush() {
        if (Deferring && Cursor.DefersIndexKeys()) Cursor.FlushDeferredIndexKeys();
    }
    // The records went back with a rollback: their keys go too.
    void Drop() {
        if (!Deferring) return;
        Deferring = false;
        Cursor.DropDeferredIndexKeys();
    }

    bool Deferring = false;

private:
    TDataCursor& Cursor;
};

}  // namespace varnok4
