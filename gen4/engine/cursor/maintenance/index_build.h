// Building several empty indexes of a table in one pass over its records.
//
// Each index gathers the keys of the records given to it in a bulk build
// (bulk_build.h). Once every record was given, the records that break a
// unique index are found as a one-by-one build in record order finds them: a
// record whose key a unique index already holds for a record before it that
// stayed goes, and its keys go into none of the indexes. Then each index is
// written from its sorted keys without those records, which are answered to
// the caller, who removes them from the table or reports them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

// The words a rebuild gives the full-text index, gathered in the cursor's
// word build while it lives and written sorted by `Write`; dropped unwritten
// when the rebuild fails or stops.
class TGatheredWords {
public:
    // Gathers when `wanted` and the table indexes words.
    TGatheredWords(TDataCursor& cursor, bool wanted, int32_t shares = 1);
    ~TGatheredWords();
    TGatheredWords(const TGatheredWords&) = delete;
    TGatheredWords& operator=(const TGatheredWords&) = delete;

    void Write();

private:
    TDataCursor& Cursor;
};

class TIndexesBuild {
public:
    // The indexes `slots` (none of them the full-text slot, each empty) of the
    // cursor's table, for about `records` records. With `words` the words the
    // cursor's record upkeep gives the full-text index meanwhile are gathered
    // too and written with the indexes.
    TIndexesBuild(TDataCursor& cursor, std::vector<int32_t> slots, int64_t records, bool words = false);
    TIndexesBuild(const TIndexesBuild&) = delete;
    TIndexesBuild& operator=(const TIndexesBuild&) = delete;

    // Takes the keys of record `n` from its image; the current index stays.
    void AddRecord(const uint8_t* image, int32_t n);
    // Writes every index and answers the records left out, ascending, each with
    // the slot of the unique index that refused it. `progress` is told the keys
    // of all indexes written so far.
    std::vector<TBrokenRecord> Write(const TBulkProgress& progress = {});

private:
    TDataCursor& Cursor;
    std::vector<int32_t> Slots;
    std::vector<std::unique_ptr<TBulkIndexBuild>> Builds;  // one per slot
    std::vector<TDataCursor::TKeyLayout> Layouts;          // one per slot
    TGatheredWords Words;
};

}  // namespace varnok4
