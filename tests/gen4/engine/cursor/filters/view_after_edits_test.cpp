// A cursor that appends, modifies or deletes without Reposition stays where it
// stood, yet its own counts, searches and walks see the table as it now is:
// on an empty or a filled table, exclusive or shared, with or without a range
// or a filter, whichever of them is asked first.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/editing_test_support.h"
#include "gen4/engine/cursor/filters/filter.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::editing;

// A run builds a table, opens a cursor through OpenCase with the index, range and filter of its
// case, and puts it at the start before anything is edited. EditWithoutReposition then changes the
// table through that same cursor, and the count, find and walk checks compare what it reports with
// the codes the case expects. The checks share the cursor, so a later one may see state an earlier
// one refreshed; three rotated orders put each check first once. A second test deletes records in
// the middle of a scan.
enum class Edit { Append, Modify, Delete };

struct EditCase {
    const char* Name;
    bool Seeded;     // "B", "D" and "F" are stored before the cursor opens
    bool Exclusive;
    int32_t Index;   // ByCodeIndex or NaturalOrderIndex
    bool Ranged;     // the range "C".."M" of ByCode
    bool Filtered;   // a filter hides the code "Z"
    Edit What;       // append "E" and "G"; or "D" becomes "Z"; or "D" goes
    // Also gives the expected count and the number of the last record, so it must list every code
    // in the view, not just the edited ones.
    std::vector<std::string> Expected;  // the view's codes afterwards, sorted
};

// `data` is the cursor OpenCase hands to AddFilter, needed here to read the code out of the
// record.
bool NotZ(void* data, int32_t, const uint8_t* record, int32_t) {
    return CodeOf(*static_cast<TDataCursor*>(data), record) != "Z";
}

std::unique_ptr<TDataCursor> OpenCase(CursorProgram& program, const EditCase& c) {
    auto cursor = program.Open("Stock", c.Exclusive);
    cursor->SwitchToIndex(c.Index);
    if (c.Ranged) {
        const std::vector<uint8_t> low = StockRow(*cursor, "C", 0);
        const std::vector<uint8_t> high = StockRow(*cursor, "M", 0);
        // One key field is bounded, so the code alone decides: B lies below the range, and a D
        // changed to Z ends up above it.
        cursor->SetRange(false, low.data(), 1, high.data(), 1);
    }
    if (c.Filtered) {
        TFilter* filter = cursor->AddFilter(cursor.get(), "", nullptr, false, NotZ, false, false, false, false);
        cursor->ActivateFilter(filter);
    }
    // Placed before the edit, so that whatever the cursor already holds about its view comes from
    // the table as it was.
    cursor->SetToBegin();
    return cursor;
}

// Appending starts from wherever the cursor stands, while modifying and deleting first go to D. A
// failed ASSERT here leaves only this function; the caller's checks still run.
void EditWithoutReposition(TDataCursor& cursor, Edit what) {
    if (what == Edit::Append) {
        for (const char* code : {"E", "G"}) {
            std::vector<uint8_t> record = StockRow(cursor, code, 1);
            cursor.AppendRecord(record.data(), /*reposition=*/false);
        }
        return;
    }
    ASSERT_TRUE(GoToCode(cursor, "D"));
    std::vector<uint8_t> record = CurrentRow(cursor);
    if (what == Edit::Modify) {
        cursor.PutField(CodeField, record.data(), "Z");
        cursor.ModifyRecord(record.data(), /*unlock=*/true, /*reposition=*/false);
    } else {
        cursor.DeleteRecord(record.data(), /*reposition=*/false);
    }
}

// The codes a walk from the first record reads, sorted.
std::vector<std::string> WalkedCodes(TDataCursor& cursor) {
    std::vector<std::string> codes;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == FetchOk) codes.push_back(CodeOf(cursor, record.data()));
    // Natural order need not follow the codes: with D changed to Z, the walk may well read B, Z,
    // F. Sorting lets one expected list serve both kinds of view, so this tells which codes are
    // read, not in which order.
    std::sort(codes.begin(), codes.end());
    return codes;
}

void CheckCount(TDataCursor& cursor, const EditCase& c) {
    EXPECT_EQ(cursor.GetRecordCount(), int32_t(c.Expected.size()));
}

void CheckFind(TDataCursor& cursor, const EditCase& c) {
    // Find searches by the key of the current index, and natural order has none.
    if (c.Index == NaturalOrderIndex) return;
    std::vector<uint8_t> found(size_t(cursor.GetRecordSize()));
    for (const std::string& code : c.Expected) {
        // The stored rows were made with 1 where this one has 0. That makes no difference, as the
        // search compares one key field, the code.
        const std::vector<uint8_t> search = StockRow(cursor, code, 0);
        EXPECT_TRUE(cursor.Find(false, search.data(), 1, false, 0, found.data())) << code;
        EXPECT_EQ(CodeOf(cursor, found.data()), code);
    }
    // Modify and Delete both take D out of the table, so its old key must no longer be found; an
    // append takes nothing away.
    if (c.What != Edit::Append) {
        const std::vector<uint8_t> gone = StockRow(cursor, "D", 0);
        EXPECT_FALSE(cursor.Find(false, gone.data(), 1, false, 0, nullptr));
    }
}

void CheckWalk(TDataCursor& cursor, const EditCase& c) {
    EXPECT_EQ(WalkedCodes(cursor), c.Expected);
    if (c.Index == NaturalOrderIndex) return;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    // The end lies behind the last record, so one step back reads it. With D, E, F and G in view,
    // its number must be 4.
    cursor.SetToEnd();
    ASSERT_EQ(cursor.GetPriorRecord(record.data()), FetchOk);
    EXPECT_EQ(cursor.GetRecNo(), int32_t(c.Expected.size())) << "the last record's number is the count";
}

using Check = void (*)(TDataCursor&, const EditCase&);

TEST(ViewAfterEditsTest, EditsWithoutRepositionAreSeenByCountsSearchesAndWalks) {
    // Expected already allows for range and filter. In "modify out of the range", B was below C
    // from the start and D turns into Z, above M, which leaves F alone.
    const std::vector<EditCase> cases = {
        {"empty exclusive", false, true, ByCodeIndex, false, false, Edit::Append, {"E", "G"}},
        {"empty shared", false, false, ByCodeIndex, false, false, Edit::Append, {"E", "G"}},
        {"empty ranged", false, true, ByCodeIndex, true, false, Edit::Append, {"E", "G"}},
        {"empty filtered", false, false, ByCodeIndex, false, true, Edit::Append, {"E", "G"}},
        {"empty natural exclusive", false, true, NaturalOrderIndex, false, false, Edit::Append, {"E", "G"}},
        {"empty natural shared", false, false, NaturalOrderIndex, false, false, Edit::Append, {"E", "G"}},
        {"filled exclusive", true, true, ByCodeIndex, false, false, Edit::Append, {"B", "D", "E", "F", "G"}},
        {"filled ranged shared", true, false, ByCodeIndex, true, false, Edit::Append, {"D", "E", "F", "G"}},
        {"filled natural", true, true, NaturalOrderIndex, false, false, Edit::Append, {"B", "D", "E", "F", "G"}},
        {"modify out of the range", true, true, ByCodeIndex, true, false, Edit::Modify, {"F"}},
        {"modify shared", true, false, ByCodeIndex, false, false, Edit::Modify, {"B", "F", "Z"}},
        {"modify natural", true, true, NaturalOrderIndex, false, false, Edit::Modify, {"B", "F", "Z"}},
        {"delete in the range", true, true, ByCodeIndex, true, false, Edit::Delete, {"F"}},
        {"delete shared", true, false, ByCodeIndex, false, false, Edit::Delete, {"B", "F"}},
        {"delete natural shared", true, false, NaturalOrderIndex, false, false, Edit::Delete, {"B", "F"}},
    };
    // The first check after the edit is the telling one, since nothing has read through the cursor
    // in between.
    const std::vector<std::pair<const char*, std::vector<Check>>> orders = {
        {"count first", {CheckCount, CheckFind, CheckWalk}},
        {"find first", {CheckFind, CheckWalk, CheckCount}},
        {"walk first", {CheckWalk, CheckCount, CheckFind}},
    };
    for (const EditCase& c : cases) {
        for (const auto& [orderName, checks] : orders) {
            SCOPED_TRACE(std::string(c.Name) + ", " + orderName);
            // Built anew for each of the 45 pairs of case and order, because the edit changes the
            // table and the checks move the cursor.
            CursorProgram program;
            StockDefinition stock;
            program.MakeTable("Stock", stock.Definition);
            if (c.Seeded) {
                auto writer = program.Open("Stock");
                for (const char* code : {"B", "D", "F"}) {
                    std::vector<uint8_t> record = StockRow(*writer, code, 1);
                    writer->AppendRecord(record.data());
                }
                // Closed before OpenCase runs, as some cases open the table exclusively.
                writer->CloseCursor();
            }
            auto cursor = OpenCase(program, c);
            EditWithoutReposition(*cursor, c.What);
            for (Check check : checks) check(*cursor, c);
        }
    }
}

// A scan that deletes as it goes, without Reposition, visits every record
// once and leaves an empty view that later appends fill again.
TEST(ViewAfterEditsTest, AScanThatDeletesEveryRecordLeavesAnEmptyViewThatAppendsRefill) {
    for (const int32_t index : {ByCodeIndex, NaturalOrderIndex}) {
        SCOPED_TRACE(index);
        CursorProgram program;
        StockDefinition stock;
        program.MakeTable("Stock", stock.Definition);
        auto cursor = program.Open("Stock", true);
        cursor->SwitchToIndex(index);
        for (const char* code : {"B", "D", "F"}) {
            std::vector<uint8_t> record = StockRow(*cursor, code, 1);
            cursor->AppendRecord(record.data());
        }
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        int32_t deleted = 0;
        cursor->SetToBegin();
        // Each pass deletes the record just read, and the next fetch has to go on from the place
        // it left: after B comes D, then F. Were a record skipped, `deleted` would end below 3.
        while (cursor->GetNextRecord(record.data()) == FetchOk) {
            cursor->DeleteRecord(record.data(), false);
            ++deleted;
        }
        EXPECT_EQ(deleted, 3);
        EXPECT_EQ(cursor->GetRecordCount(), 0);
        EXPECT_EQ(WalkedCodes(*cursor), std::vector<std::string>{});
        // With no record left there is nothing to stand on, and the fetch must say so instead of
        // handing out a deleted row.
        EXPECT_EQ(cursor->GetCurRecord(record.data()), VARNOK_NOCURRREC);

        std::vector<uint8_t> fresh = StockRow(*cursor, "K", 1);
        // Again without Reposition: the cursor that has just seen an empty view must find K, and K
        // alone, with none of the deleted rows coming back.
        cursor->AppendRecord(fresh.data(), false);
        EXPECT_EQ(WalkedCodes(*cursor), std::vector<std::string>{"K"});
        EXPECT_EQ(cursor->GetRecordCount(), 1);
    }
}

}  // namespace
}  // namespace varnok4_test
