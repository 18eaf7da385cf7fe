// Navigation of a cursor: walks, moves, record numbers and counts in every mode
// (index walk, natural order, filters, the sorted key list, ranges), empty
// views, other users' changes, read-ahead counts and the server's record blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/navigation_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

constexpr char kTable[] = "varnok4table";

// A view of a table whose records 1..Records were appended in order, so that
// RecordID and physical number agree: deleted records, natural order, a range
// over RecordIDs, a callback filter on the RecordID.
struct ViewCase {
    const char* Name;
    int32_t Records = 20;
    std::vector<int32_t> Deleted = {};
    bool Natural = false;
    int32_t RangeFrom = 0;  // 0: no range
    int32_t RangeTo = 0;
    bool (*Visible)(int32_t id) = nullptr;
    bool KeyList = false;  // the view is small enough for the sorted key list

    bool Live(int32_t id) const { return std::find(Deleted.begin(), Deleted.end(), id) == Deleted.end(); }
    bool InRange(int32_t id) const { return RangeFrom == 0 || (id >= RangeFrom && id <= RangeTo); }
    std::vector<int32_t> VisibleIds() const {
        std::vector<int32_t> ids;
        for (int32_t id = 1; id <= Records; ++id) {
            if (Live(id) && InRange(id) && (Visible == nullptr || Visible(id))) ids.push_back(id);
        }
        return ids;
    }
    // The ordinal of the record's key among the keys of the range; natural
    // order has no record numbers.
    int32_t RecNo(int32_t id) const {
        if (Natural) return 0;
        int32_t n = 0;
        for (int32_t k = RangeFrom == 0 ? 1 : RangeFrom; k <= id; ++k) n += Live(k) ? 1 : 0;
        return n;
    }
};

bool PassesCase(void* data, int32_t, const uint8_t* record, int32_t) {
    return static_cast<const ViewCase*>(data)->Visible(TDataCursor::GetRecordID(record));
}

// A callback filter on the text of field 1.
struct TextFilter {
    TDataCursor* Cursor;
    std::string Text;
};

bool TextMatches(void* data, int32_t, const uint8_t* record, int32_t) {
    auto* filter = static_cast<TextFilter*>(data);
    return TextOf(*filter->Cursor, record) == filter->Text;
}

bool Even(int32_t id) { return id % 2 == 0; }
bool NoneVisible(int32_t) { return false; }
bool FourOfFiveHundred(int32_t id) { return id == 5 || id == 150 || id == 151 || id == 499; }

class NavigationTest : public ::testing::Test {
protected:
    // The table with records 1..`records` ("ODD", "EVEN", ...), then `deleted`
    // deleted again; closed afterwards.
    void MakeTable(int32_t records, const std::vector<int32_t>& deleted = {}) {
        CursorTableDefinition definition(EvenOddFields());
        Program.MakeTable(kTable, definition);
        auto writer = Program.Open(kTable);
        WriteFramed(*writer, [&] {
            for (int32_t i = 1; i <= records; ++i) AppendDirect(*writer, i % 2 == 0 ? "EVEN" : "ODD");
            for (int32_t id : deleted) DeleteDirect(*writer, id);
        });
    }

    std::unique_ptr<TDataCursor> OpenView(const ViewCase& view) {
        auto cursor = Program.Open(kTable);
        if (view.Natural) cursor->SwitchToIndex(NaturalOrderIndex);
        if (view.RangeFrom != 0) SetIdRange(*cursor, view.RangeFrom, view.RangeTo);
        if (view.Visible != nullptr) {
            TFilter* filter = cursor->AddFilter(const_cast<ViewCase*>(&view), "", nullptr, false, PassesCase, false,
                                                false, false, false);
            cursor->ActivateFilter(filter);
        }
        return cursor;
    }

    static void SetIdRange(TDataCursor& cursor, int32_t from, int32_t to) {
        std::vector<uint8_t> start(size_t(cursor.GetRecordSize()));
        std::vector<uint8_t> end(start.size());
        TDataCursor::SetRecordID(start.data(), from);
        TDataCursor::SetRecordID(end.data(), to);
        cursor.SetRange(false, start.data(), 0, end.data(), 0);
    }

    // The RecordID of the record the cursor last read.
    static int32_t CurrentId(TDataCursor& cursor) { return TDataCursor::GetRecordID(cursor.GetCurrentRecordData()); }

    // Stands on visible record `index` (0-based) with both flags off.
    static void StandOn(TDataCursor& cursor, size_t index) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        for (size_t i = 0; i <= index; ++i) ASSERT_EQ(cursor.GetNextRecord(record.data()), FetchOk);
    }

    // Stands on the record with RecordID `id`, both flags off.
    static void StandOnId(TDataCursor& cursor, int32_t id) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == FetchOk) {
            if (TDataCursor::GetRecordID(record.data()) == id) return;
        }
        FAIL() << "no record " << id;
    }

    static bool AllZero(const std::vector<uint8_t>& bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }

    CursorProgram Program;
};

// ---- Every mode ------------------------------------------------------------------

class ViewModeTest : public NavigationTest, public ::testing::WithParamInterface<ViewCase> {
protected:
    void SetUp() override {
        const ViewCase& view = GetParam();
        MakeTable(view.Records, view.Deleted);
        Cursor = OpenView(view);
        Ids = view.VisibleIds();
        ASSERT_GE(Ids.size(), 4u);
        ASSERT_EQ(Cursor->Position.UsesKeyList(), view.KeyList);
    }

    std::unique_ptr<TDataCursor> Cursor;
    std::vector<int32_t> Ids;
};

TEST_P(ViewModeTest, WalksTheViewBothWaysAndReportsItsEnds) {
    const ViewCase& view = GetParam();
    TDataCursor& cursor = *Cursor;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    EXPECT_EQ(cursor.GetRecordCount(), int32_t(Ids.size()));

    cursor.SetToBegin();
    EXPECT_TRUE(cursor.Position.Bof);
    EXPECT_FALSE(cursor.Position.Eof);
    EXPECT_EQ(cursor.GetRecNo(), view.RecNo(Ids.front()));
    EXPECT_EQ(cursor.GetCurRecord(record.data()), VARNOK_BOF);
    EXPECT_TRUE(AllZero(record));

    std::vector<int32_t> seen;
    for (int32_t id : Ids) {
        ASSERT_EQ(cursor.GetNextRecord(record.data()), FetchOk);
        seen.push_back(TDataCursor::GetRecordID(record.data()));
        EXPECT_EQ(cursor.GetRecNo(), view.RecNo(id)) << "record " << id;
        EXPECT_EQ(cursor.GetPhysicalRecNo(), id);
        EXPECT_EQ(TextOf(cursor, record.data()), id % 2 == 0 ? "EVEN" : "ODD");
    }
    EXPECT_EQ(seen, Ids);
    EXPECT_EQ(cursor.GetNextRecord(record.data()), VARNOK_EOF);
    EXPECT_TRUE(AllZero(record));
    EXPECT_EQ(cursor.GetCurRecord(record.data()), VARNOK_EOF);
    // After the end, prior gives the last record again.
    ASSERT_EQ(cursor.GetPriorRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), Ids.back());
    EXPECT_EQ(cursor.GetCurRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), Ids.back());

    cursor.SetToEnd();
    EXPECT_TRUE(cursor.Position.Eof);
    EXPECT_FALSE(cursor.Position.Bof);
    EXPECT_EQ(cursor.GetRecNo(), view.RecNo(Ids.back()));
    seen.clear();
    while (cursor.GetPriorRecord(record.data()) == FetchOk) seen.push_back(TDataCursor::GetRecordID(record.data()));
    EXPECT_TRUE(AllZero(record));
    EXPECT_EQ(seen, std::vector<int32_t>(Ids.rbegin(), Ids.rend()));
    ASSERT_EQ(cursor.GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), Ids.front());
}

// SetToBegin may end before the first record without stepping back from it;
// wherever it ends, it must be where the step back from the first record
// leaves the cursor: the same place, flags and record.
TEST_P(ViewModeTest, SetToBeginStandsWhereTheStepBackFromTheFirstRecordDoes) {
    TDataCursor& cursor = *Cursor;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    struct Place {
        bool Bof, Eof;
        int32_t Physical, Ordinal, Slot, Page, KeyListPosition;
        std::vector<uint8_t> Current;
        bool operator==(const Place&) const = default;
    };
    auto place = [&] {
        const TBTreePosition& p = cursor.Position;
        const uint8_t* current = cursor.GetCurrentRecordData();
        return Place{p.Bof, p.Eof, cursor.GetPhysicalRecNo(), p.Ordinal, p.WorkSlot,
                     p.WorkPage ? p.WorkPage->Number : 0, p.KeyListPosition,
                     std::vector<uint8_t>(current, current + cursor.GetRecordSize())};
    };
    // Placed twice: from the middle of the view, then from the beginning.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 0) StandOn(cursor, 2);
        cursor.SetToBegin();
        const Place begin = place();
        EXPECT_TRUE(begin.Bof);
        ASSERT_EQ(cursor.GetNextRecord(record.data()), FetchOk);
        EXPECT_EQ(TDataCursor::GetRecordID(record.data()), Ids.front());
        EXPECT_EQ(cursor.GetPriorRecord(record.data()), VARNOK_BOF);
        EXPECT_TRUE(place() == begin);
    }
}

TEST_P(ViewModeTest, MoveByStopsOnTheLastVisibleRecordAndFlagsTheEnd) {
    struct Move {
        size_t From;   // index into the visible records...
        bool FromEnd;  // ...counted from the last one
        int32_t By;
        size_t To;
        bool ToEnd;
        bool Bof;
        bool Eof;
    };
    const std::vector<Move> moves = {
        {3, true, 5, 0, true, false, true},     // three visible ahead: stops on the last, at the end
        {1, false, -5, 0, false, true, false},  // from the second: the first, at the beginning
        {1, false, 0, 1, false, false, false},  // nothing changes
        {0, false, 2, 2, false, false, false},
        {0, true, -2, 2, true, false, false},
        {0, true, 1, 0, true, false, true},
        {0, false, -1, 0, false, true, false},
    };
    TDataCursor& cursor = *Cursor;
    for (const Move& move : moves) {
        const size_t from = move.FromEnd ? Ids.size() - 1 - move.From : move.From;
        const size_t to = move.ToEnd ? Ids.size() - 1 - move.To : move.To;
        StandOn(cursor, from);
        cursor.MoveBy(move.By);
        EXPECT_EQ(cursor.GetPhysicalRecNo(), Ids[to]) << "from " << Ids[from] << " by " << move.By;
        EXPECT_EQ(cursor.Position.Bof, move.Bof) << "from " << Ids[from] << " by " << move.By;
        EXPECT_EQ(cursor.Position.Eof, move.Eof) << "from " << Ids[from] << " by " << move.By;
        EXPECT_EQ(cursor.GetRecNo(), GetParam().RecNo(Ids[to]));
    }
}

TEST_P(ViewModeTest, SetToRecNoFindsTheRecordOrStopsAtAnEnd) {
    const ViewCase& view = GetParam();
    TDataCursor& cursor = *Cursor;
    const int32_t firstRecNo = view.Natural ? 1 : view.RecNo(Ids.front());
    const int32_t lastRecNo = view.Natural ? int32_t(Ids.size()) : view.RecNo(Ids.back());
    // The record a number leads to: natural order counts the visible records,
    // an index the keys of the range (the first visible one from there on).
    auto target = [&](int32_t n) -> size_t {
        if (view.Natural) return size_t(n - 1);
        for (size_t i = 0; i < Ids.size(); ++i) {
            if (view.RecNo(Ids[i]) >= n) return i;
        }
        return Ids.size() - 1;
    };
    std::vector<int32_t> numbers = {0, firstRecNo, lastRecNo, lastRecNo + 50, -3};
    const int32_t stride = std::max(1, (lastRecNo - firstRecNo) / 7);
    for (int32_t n = firstRecNo + 1; n < lastRecNo; n += stride) numbers.push_back(n);
    for (int32_t n : numbers) {
        cursor.SetToRecNo(n);
        size_t index = 0;
        bool bof = false;
        bool eof = false;
        if (n < firstRecNo) {
            bof = true;
        } else if (n > lastRecNo) {
            index = Ids.size() - 1;
            eof = true;
        } else {
            index = target(n);
        }
        EXPECT_EQ(CurrentId(cursor), Ids[index]) << "record number " << n;
        EXPECT_EQ(cursor.Position.Bof, bof) << "record number " << n;
        EXPECT_EQ(cursor.Position.Eof, eof) << "record number " << n;
        if (!view.Natural && !bof && !eof && view.RecNo(Ids[index]) == n) {
            EXPECT_EQ(cursor.GetRecNo(), n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ViewModeTest,
    ::testing::Values(ViewCase{.Name = "Index"}, ViewCase{.Name = "IndexAfterDeletes", .Deleted = {1, 7, 20}},
                      ViewCase{.Name = "Natural", .Natural = true},
                      ViewCase{.Name = "NaturalSkipsDeletedSlots", .Deleted = {1, 3, 10, 20}, .Natural = true},
                      ViewCase{.Name = "NaturalFiltered", .Deleted = {4}, .Natural = true, .Visible = Even},
                      ViewCase{.Name = "Filtered", .Visible = Even},
                      ViewCase{.Name = "KeyList", .Records = 500, .Visible = FourOfFiveHundred, .KeyList = true},
                      ViewCase{.Name = "Range", .RangeFrom = 5, .RangeTo = 8},
                      ViewCase{.Name = "RangeAfterDeletes", .Deleted = {2, 6}, .RangeFrom = 3, .RangeTo = 10},
                      ViewCase{.Name = "RangeFiltered", .RangeFrom = 5, .RangeTo = 12, .Visible = Even}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.Name); });

// ---- Empty views -------------------------------------------------------------------

TEST_F(NavigationTest, AnEmptyViewStandsNowhere) {
    MakeTable(20);
    const std::vector<ViewCase> views = {
        {.Name = "range beyond the keys", .RangeFrom = 30, .RangeTo = 40},
        {.Name = "range start above its end", .RangeFrom = 9, .RangeTo = 4},
        {.Name = "filter passing nothing", .Visible = NoneVisible},
        {.Name = "natural order, filter passing nothing", .Natural = true, .Visible = NoneVisible},
    };
    for (const ViewCase& view : views) {
        auto cursor = OpenView(view);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()), 0xAB);
        for (int step = 0; step < 4; ++step) {
            switch (step) {
                case 0: cursor->SetToBegin(); break;
                case 1: cursor->SetToEnd(); break;
                case 2: cursor->SetToRecNo(1); break;
                case 3: cursor->MoveBy(1); break;
            }
            EXPECT_TRUE(cursor->Position.Bof && cursor->Position.Eof) << view.Name << ", step " << step;
            EXPECT_EQ(cursor->GetRecordCount(), 0) << view.Name;
            EXPECT_EQ(cursor->GetRecNo(), 0) << view.Name;
            EXPECT_EQ(cursor->GetPhysicalRecNo(), 0) << view.Name;
            EXPECT_EQ(cursor->GetCurRecord(record.data()), VARNOK_NOCURRREC) << view.Name;
        }
        EXPECT_TRUE(AllZero(record));
        record.assign(record.size(), 0xAB);
        EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF) << view.Name;
        EXPECT_TRUE(AllZero(record));
        EXPECT_EQ(cursor->GetPriorRecord(record.data()), VARNOK_BOF) << view.Name;
    }
}

TEST_F(NavigationTest, ATableWithoutRecordsIsAnEmptyViewInBothOrders) {
    MakeTable(0);
    for (bool natural : {false, true}) {
        ViewCase view{.Name = "empty", .Natural = natural};
        auto cursor = OpenView(view);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        EXPECT_TRUE(cursor->Position.Bof && cursor->Position.Eof);
        EXPECT_EQ(cursor->GetRecordCount(), 0);
        EXPECT_EQ(cursor->GetCurRecord(record.data()), VARNOK_NOCURRREC);
        EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);
        EXPECT_EQ(cursor->GetPriorRecord(record.data()), VARNOK_BOF);
    }
}

// ---- Other users' changes ------------------------------------------------------------

// A record another user deleted, or changed so that it no longer passes the
// filter, after this cursor's view was built drops out of the view the moment
// the cursor lands on it (in natural order, walking the index, and in the sorted
// key list), and the count drops by one.
TEST_F(NavigationTest, ARecordChangedOrDeletedAfterTheViewWasBuiltIsPassedOver) {
    struct Case {
        const char* Name;
        int32_t Records;
        bool Natural;
        std::string Passing;           // the text the filter passes; empty: no filter
        std::vector<int32_t> Marked;   // records given that text first
        int32_t Start;                 // the walk stands here
        int32_t Changed;               // deleted in natural order, else changed to fail
        std::vector<int32_t> Walk;     // two records forwards, then two back
        bool KeyList;
    };
    const std::vector<Case> cases = {
        {"natural order, deleted", 20, true, "", {}, 4, 6, {5, 7, 5, 4}, false},
        {"filtered, changed", 20, false, "EVEN", {}, 4, 6, {8, 10, 8, 4}, false},
        {"key list, changed", 500, false, "KEY", {5, 150, 151, 499}, 5, 150, {151, 499, 151, 5}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeTable(c.Records);
        auto writer = Program.Open(kTable);
        WriteFramed(*writer, [&] {
            for (int32_t id : c.Marked) ChangeDirect(*writer, id, c.Passing);
        });
        auto reader = Program.Open(kTable);
        if (c.Natural) reader->SwitchToIndex(NaturalOrderIndex);
        TextFilter filter{reader.get(), c.Passing};
        if (!c.Passing.empty()) {
            reader->ActivateFilter(
                reader->AddFilter(&filter, "", nullptr, false, TextMatches, false, false, false, false));
        }
        ASSERT_EQ(reader->Position.UsesKeyList(), c.KeyList);
        reader->SuppressRefresh = true;  // the view stays as it was built
        const int32_t count = reader->GetRecordCount();
        StandOnId(*reader, c.Start);

        WriteFramed(*writer, [&] {
            if (c.Natural) {
                DeleteDirect(*writer, c.Changed);
            } else {
                ChangeDirect(*writer, c.Changed, "ODD");
            }
        });

        std::vector<uint8_t> record(size_t(reader->GetRecordSize()));
        std::vector<int32_t> seen;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(i < 2 ? reader->GetNextRecord(record.data()) : reader->GetPriorRecord(record.data()), FetchOk);
            seen.push_back(TDataCursor::GetRecordID(record.data()));
        }
        EXPECT_EQ(seen, c.Walk);
        EXPECT_EQ(reader->GetRecordCount(), count - 1);
        reader.reset();
        writer.reset();
        Program.Directory->DeleteTable(kTable);
    }
}

// A refresh finds the cursor's record again; a cursor before the first or after
// the last record stays there, so that the next fetch takes the first (last)
// record of the view as it is now.
TEST_F(NavigationTest, ARefreshKeepsACursorAtEitherEndOfTheView) {
    MakeTable(20);
    auto reader = Program.Open(kTable);
    auto writer = Program.Open(kTable);
    std::vector<uint8_t> record(size_t(reader->GetRecordSize()));

    // Opened: before the first record.
    WriteFramed(*writer, [&] { AppendDirect(*writer, "ODD"); });
    ASSERT_EQ(reader->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 1);
    EXPECT_EQ(reader->GetRecordCount(), 21);

    // After the last record: prior gives the record appended meanwhile.
    reader->SetToEnd();
    WriteFramed(*writer, [&] { AppendDirect(*writer, "EVEN"); });
    ASSERT_EQ(reader->GetPriorRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 22);
    EXPECT_EQ(reader->GetRecNo(), 22);

    // The first record deleted while the cursor stands before it.
    reader->SetToBegin();
    WriteFramed(*writer, [&] { DeleteDirect(*writer, 1); });
    ASSERT_EQ(reader->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 2);
    EXPECT_EQ(reader->GetRecNo(), 1);

    // On a record in the middle: the refresh keeps the cursor on it.
    StandOn(*reader, 4);
    ASSERT_EQ(CurrentId(*reader), 6);
    WriteFramed(*writer, [&] { DeleteDirect(*writer, 3); });
    ASSERT_EQ(reader->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 7);
    EXPECT_EQ(reader->GetRecNo(), 5);
    EXPECT_EQ(reader->GetRecordCount(), 20);
}

// ---- Another program ---------------------------------------------------------------------

// Another program deletes the record after the cursor's and puts a new record
// into its slot. The walk meets the reloaded table on a read (a record, or the
// leaf page when the cache let it go) and starts that step again from the key
// it stood on: nothing is passed over, nothing comes twice, and the new record
// comes in its place in index order.
TEST_F(NavigationTest, AWalkThatFindsTheTableReloadedStartsItsStepAgain) {
    struct Case {
        const char* Read;  // the read that meets the reload
        bool Pages;        // the leaf page, else the record
    };
    for (const Case& c : {Case{"record", false}, Case{"page", true}}) {
        SCOPED_TRACE(c.Read);
        MakeTable(60);
        auto reader = Program.Open(kTable);
        std::vector<uint8_t> record(size_t(reader->GetRecordSize()));
        std::vector<int32_t> seen;
        reader->SetToBegin();
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(reader->GetNextRecord(record.data()), FetchOk);
            seen.push_back(TDataCursor::GetRecordID(record.data()));
        }
        const std::string folder = Program.Folder.Engine();
        ChildProgram child([&](ChildProgram&) {
            OtherProgram other(folder);
            auto writer = other.Open(kTable);
            int32_t slot = 0;
            WriteFramed(*writer, [&] {
                DeleteDirect(*writer, 41);
                slot = AppendDirect(*writer, "NEW");
            });
            writer.reset();
            return slot == 41 ? 0 : 1;
        });
        ASSERT_EQ(child.Finish(), 0);
        // What a busy cache would have let go meanwhile.
        if (c.Pages) {
            reader->GetTable()->IndexFile->FreeBuffers();
        } else {
            reader->GetTable()->DataFile->FreeBuffers();
        }
        while (reader->GetNextRecord(record.data()) == FetchOk) seen.push_back(TDataCursor::GetRecordID(record.data()));
        std::vector<int32_t> expected;
        for (int32_t id = 1; id <= 61; ++id) {
            if (id != 41) expected.push_back(id);
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(reader->GetRecordCount(), 60);
        EXPECT_EQ(reader->GetRecNo(), 60);
        reader.reset();
        Program.Directory->DeleteTable(kTable);
    }
}

// With strict change detection every operation sees the other program's last
// change; a cursor before the first or after the last record stays there.
TEST_F(NavigationTest, AnotherProgramsChangeIsSeenAtTheNextFetch) {
    MakeTable(20);
    Program.Program.Session->SetStrictChangeDetection(true);
    auto reader = Program.Open(kTable);
    std::vector<uint8_t> record(size_t(reader->GetRecordSize()));
    const std::string folder = Program.Folder.Engine();
    auto change = [&](bool append) {
        ChildProgram child([&](ChildProgram&) {
            OtherProgram other(folder);
            auto writer = other.Open(kTable);
            WriteFramed(*writer, [&] {
                if (append) {
                    AppendDirect(*writer, "ODD");
                } else {
                    DeleteDirect(*writer, 1);
                }
            });
            writer.reset();
            return 0;
        });
        ASSERT_EQ(child.Finish(), 0);
    };

    reader->SetToEnd();
    change(true);
    ASSERT_EQ(reader->GetPriorRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 21);
    EXPECT_EQ(reader->GetRecordCount(), 21);

    reader->SetToBegin();
    change(false);
    ASSERT_EQ(reader->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 2);
    EXPECT_EQ(reader->GetRecNo(), 1);
    EXPECT_EQ(reader->GetRecordCount(), 20);
}

// With strict change detection the refresh at the start of a move may find the
// record the cursor stands on deleted by another program, and stand on its
// neighbour instead. A move that goes on from there takes that neighbour as its
// first step when it lies in the move's direction: nothing is passed over.
TEST_F(NavigationTest, AMoveFromARecordAnotherProgramDeletedPassesOverNothing) {
    using Move = std::function<int32_t(TDataCursor&)>;  // the RecordID reached, 0 at an end
    auto record = [](TDataCursor& cursor) { return std::vector<uint8_t>(size_t(cursor.GetRecordSize())); };
    const Move next = [&](TDataCursor& c) {
        auto r = record(c);
        return c.GetNextRecord(r.data()) == FetchOk ? TDataCursor::GetRecordID(r.data()) : 0;
    };
    const Move prior = [&](TDataCursor& c) {
        auto r = record(c);
        return c.GetPriorRecord(r.data()) == FetchOk ? TDataCursor::GetRecordID(r.data()) : 0;
    };
    // Blocks of two: the entry nearest to the position.
    auto block = [](TDataCursor& c, bool forward) {
        std::vector<uint8_t> records(size_t(c.GetRecordSize()) * 2), bookmarks(size_t(c.GetBookmarkSize()) * 2);
        int32_t filled = 0;
        if (forward) {
            c.ReadNextRecordBlock(2, records.data(), bookmarks.data(), filled);
        } else {
            c.ReadPriorRecordBlock(2, records.data(), bookmarks.data(), filled);
        }
        if (filled == 0) return 0;
        return TDataCursor::GetRecordID(records.data() + (forward ? 0 : size_t(filled - 1) * size_t(c.GetRecordSize())));
    };
    const Move nextBlock = [&](TDataCursor& c) { return block(c, true); };
    const Move priorBlock = [&](TDataCursor& c) { return block(c, false); };
    struct Case {
        const char* Name;
        bool Natural;
        int32_t Deleted;  // the record the cursor stands on
        Move Step;
        int32_t Expected;
    };
    const Case cases[] = {
        {"next", false, 6, next, 7},
        {"prior", false, 6, prior, 5},
        {"next block", false, 6, nextBlock, 7},
        {"prior block", false, 6, priorBlock, 5},
        {"next from the last record", false, 20, next, 0},
        {"prior from the last record", false, 20, prior, 19},
        {"next in natural order", true, 6, next, 7},
        {"prior from the last record in natural order", true, 20, prior, 19},
    };
    const std::string folder = Program.Folder.Engine();
    Program.Program.Session->SetStrictChangeDetection(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeTable(20);
        auto reader = Program.Open(kTable);
        if (c.Natural) reader->SwitchToIndex(NaturalOrderIndex);
        StandOnId(*reader, c.Deleted);
        ChildProgram child([&](ChildProgram&) {
            OtherProgram other(folder);
            auto writer = other.Open(kTable);
            WriteFramed(*writer, [&] { DeleteDirect(*writer, c.Deleted); });
            writer.reset();
            return 0;
        });
        ASSERT_EQ(child.Finish(), 0);
        EXPECT_EQ(c.Step(*reader), c.Expected);
        reader.reset();
        Program.Directory->DeleteTable(kTable);
    }
}

// ---- Other cursors ------------------------------------------------------------------------

TEST_F(NavigationTest, SetToCursorTakesTheOtherCursorsRecordWhenItIsInTheView) {
    MakeTable(20);
    auto natural = OpenView({.Name = "natural", .Natural = true});
    auto indexed = OpenView({.Name = "index"});
    auto ranged = OpenView({.Name = "range", .RangeFrom = 1, .RangeTo = 5});
    natural->SetToRecNo(7);
    indexed->SetToCursor(*natural);
    EXPECT_EQ(CurrentId(*indexed), 7);
    EXPECT_EQ(indexed->GetRecNo(), 7);
    EXPECT_FALSE(indexed->Position.Bof || indexed->Position.Eof);

    indexed->SetToRecNo(12);
    natural->SetToCursor(*indexed);
    EXPECT_EQ(natural->GetPhysicalRecNo(), 12);
    EXPECT_EQ(CurrentId(*natural), 12);

    ExpectEngineError(VARNOK_RECNOTFOUND, [&] { ranged->SetToCursor(*indexed); });
    ranged->SetToRecNo(3);
    indexed->SetToCursor(*ranged);
    EXPECT_EQ(CurrentId(*indexed), 3);
}

// ---- Reading -------------------------------------------------------------------------------

TEST_F(NavigationTest, ReadPhysicalRecordTakesAnySlotAndZeroesOutsideThem) {
    MakeTable(5, {2});
    auto cursor = Program.Open(kTable);
    struct Case {
        int32_t Number;
        int32_t Id;  // 0: zeroed
        uint8_t Status;
    };
    for (const Case& c : {Case{3, 3, 0}, Case{2, 2, 1}, Case{0, 0, 0}, Case{6, 0, 0}, Case{-1, 0, 0}}) {
        cursor->Position.Bof = true;
        cursor->ReadPhysicalRecord(c.Number);
        EXPECT_EQ(cursor->Position.PhysicalRecNo, c.Number);
        EXPECT_FALSE(cursor->Position.Bof || cursor->Position.Eof);
        EXPECT_EQ(CurrentId(*cursor), c.Id) << "record " << c.Number;
        EXPECT_EQ(TDataCursor::GetRecordStatus(cursor->GetCurrentRecordData()), c.Status);
    }
}

// ---- Read-ahead -------------------------------------------------------------------------------

TEST_F(NavigationTest, ReadAheadFollowsTheRunOfNeighbouringRecords) {
    MakeTable(20, {3, 4, 10, 11, 12, 13, 14, 15});
    auto indexed = Program.Open(kTable);
    auto natural = OpenView({.Name = "natural", .Natural = true});
    struct Case {
        bool Natural;
        int32_t On;  // RecordID (= physical number) the cursor stands on
        int32_t Count;
        TReadDirection Direction;
        int32_t Expected;
    };
    const std::vector<Case> cases = {
        // Index order: the keys' records running on one by one from the slot.
        {false, 1, 8, rdForward, 2},
        {false, 5, 8, rdForward, 5},   // 5..9, then 16
        {false, 5, 3, rdForward, 3},   // at most the count
        {false, 9, 8, rdBackward, 5},  // 9..5
        {false, 5, 8, rdNone, 1},
        // Natural order: visible records, passing over gaps of at most count div 4 + 2.
        {true, 1, 8, rdForward, 7},    // 1, 2, (3, 4), 5..9, then a gap of 6
        {true, 1, 40, rdForward, 12},  // the gap of 6 is short enough now
        {true, 20, 8, rdBackward, 5},  // 20..16
        {true, 20, 40, rdBackward, 12},
        {true, 18, 8, rdForward, 3},   // the end of the file ends the count
        {true, 9, 1, rdForward, 1},
    };
    for (const Case& c : cases) {
        TDataCursor& cursor = c.Natural ? *natural : *indexed;
        StandOnId(cursor, c.On);
        EXPECT_EQ(cursor.GetReadAheadCount(c.Count, c.Direction), c.Expected)
            << (c.Natural ? "natural" : "index") << " from " << c.On << ", count " << c.Count;
    }
}

// A search reads the record it lands on alone; the first step on from there
// reads ahead in its direction.
TEST_F(NavigationTest, ASearchReadsItsRecordAloneAndTheNextStepReadsAhead) {
    MakeTable(60);
    auto cursor = Program.Open(kTable);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    std::vector<uint8_t> bookmark(size_t(cursor->GetBookmarkSize()));
    StandOnId(*cursor, 30);
    cursor->GetBookmark(bookmark.data());
    TDataFile& data = *cursor->GetTable()->DataFile;
    const std::vector<std::pair<const char*, std::function<void()>>> searches = {
        {"Find",
         [&] {
             cursor->InitRecordBuffer(record.data());
             TDataCursor::SetRecordID(record.data(), 30);
             ASSERT_TRUE(cursor->Find(false, record.data(), 0, false, 0, nullptr));
         }},
        {"SetToRecNo", [&] { cursor->SetToRecNo(30); }},
        {"SetToBookmark", [&] { ASSERT_TRUE(cursor->SetToBookmark(bookmark.data(), false)); }},
    };
    for (const auto& [name, search] : searches) {
        SCOPED_TRACE(name);
        data.FlushBuffers(false);
        data.FreeBuffers();
        search();
        EXPECT_EQ(CurrentId(*cursor), 30);
        EXPECT_EQ(data.BufferCount(), 1);
        ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
        EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 31);
        EXPECT_GT(data.BufferCount(), 2);
    }
}

// ---- Record blocks ----------------------------------------------------------------------------

class RecordBlockTest : public NavigationTest {
protected:
    void SetUp() override {
        MakeTable(20);
        Cursor = Program.Open(kTable);
    }

    // A block of `count` entries; the RecordIDs of the entries filled.
    struct Block {
        uint16_t Result = 0;
        int32_t Filled = 0;
        std::vector<uint8_t> Records;
        std::vector<uint8_t> Bookmarks;
        std::vector<int32_t> Ids;
    };
    Block Read(int32_t count, const std::function<uint16_t(uint8_t*, uint8_t*, int32_t&)>& read) {
        Block block;
        const size_t recordSize = size_t(Cursor->GetRecordSize());
        const size_t bookmarkSize = size_t(Cursor->GetBookmarkSize());
        block.Records.assign(recordSize * size_t(count), 0xAB);
        block.Bookmarks.assign(bookmarkSize * size_t(count), 0xAB);
        block.Result = read(block.Records.data(), block.Bookmarks.data(), block.Filled);
        for (int32_t i = 0; i < block.Filled; ++i) {
            const uint8_t* record = block.Records.data() + size_t(i) * recordSize;
            block.Ids.push_back(TDataCursor::GetRecordID(record));
            // Each bookmark finds its record.
            EXPECT_TRUE(Cursor->SetToBookmark(block.Bookmarks.data() + size_t(i) * bookmarkSize, false));
            EXPECT_EQ(CurrentId(*Cursor), block.Ids.back());
        }
        return block;
    }
    static std::vector<int32_t> Run(int32_t from, int32_t to) {
        std::vector<int32_t> ids;
        for (int32_t id = from; from <= to ? id <= to : id >= to; id += from <= to ? 1 : -1) ids.push_back(id);
        return ids;
    }

    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(RecordBlockTest, BlocksFillInViewOrderAndStopAtTheEnds) {
    TDataCursor& c = *Cursor;
    auto first = Read(5, [&](uint8_t* r, uint8_t* b, int32_t& n) { return c.ReadFirstRecordBlock(5, r, b, n); });
    EXPECT_EQ(first.Result, FetchOk);
    EXPECT_EQ(first.Ids, Run(1, 5));

    c.SetToRecNo(5);
    auto next = Read(20, [&](uint8_t* r, uint8_t* b, int32_t& n) { return c.ReadNextRecordBlock(20, r, b, n); });
    EXPECT_EQ(next.Result, VARNOK_EOF);
    EXPECT_EQ(next.Ids, Run(6, 20));
    // The entry that met the end is zeroed.
    const size_t recordSize = size_t(c.GetRecordSize());
    EXPECT_TRUE(std::all_of(next.Records.begin() + 15 * recordSize, next.Records.begin() + 16 * recordSize,
                            [](uint8_t b) { return b == 0; }));

    auto last = Read(3, [&](uint8_t* r, uint8_t* b, int32_t& n) { return c.ReadLastRecordBlock(3, r, b, n); });
    EXPECT_EQ(last.Result, FetchOk);
    EXPECT_EQ(last.Ids, Run(18, 20));

    c.SetToRecNo(18);
    auto prior = Read(30, [&](uint8_t* r, uint8_t* b, int32_t& n) { return c.ReadPriorRecordBlock(30, r, b, n); });
    EXPECT_EQ(prior.Result, VARNOK_BOF);
    EXPECT_EQ(prior.Ids, Run(1, 17));  // moved to the front, in view order
    EXPECT_TRUE(std::all_of(prior.Records.begin() + 17 * recordSize, prior.Records.end(),
                            [](uint8_t b) { return b == 0; }));

    auto absolute =
        Read(3, [&](uint8_t* r, uint8_t* b, int32_t& n) { return c.ReadAbsoluteRecordBlock(10, 3, r, b, n); });
    EXPECT_EQ(absolute.Result, FetchOk);
    EXPECT_EQ(absolute.Ids, Run(11, 13));  // the records after record 10

    // A live result counts from the nearer end of its view.
    Cursor = OpenView({.Name = "live result", .Natural = true});
    Cursor->LiveResult = true;
    Cursor->QuerySource = true;
    for (int32_t n : {3, 16}) {
        auto live = Read(2, [&](uint8_t* r, uint8_t* b, int32_t& filled) {
            return Cursor->ReadAbsoluteRecordBlock(n, 2, r, b, filled);
        });
        EXPECT_EQ(live.Ids, Run(n + 1, n + 2));
    }
}

TEST_F(RecordBlockTest, BookmarkBlocksStartOffsetPlacesAfterTheBookmark) {
    TDataCursor& c = *Cursor;
    c.SetToRecNo(5);
    std::vector<uint8_t> five(size_t(c.GetBookmarkSize()));
    c.GetBookmark(five.data());
    c.SetToRecNo(15);
    for (bool restore : {false, true}) {
        auto block = Read(4, [&](uint8_t* r, uint8_t* b, int32_t& n) {
            return c.ReadBookmarkRecordBlock(2, five.data(), restore, 4, r, b, n);
        });
        EXPECT_EQ(block.Result, FetchOk);
        EXPECT_EQ(block.Ids, Run(7, 10));
    }
    auto offsetZero = Read(2, [&](uint8_t* r, uint8_t* b, int32_t& n) {
        return c.ReadBookmarkRecordBlock(0, five.data(), false, 2, r, b, n);
    });
    EXPECT_EQ(offsetZero.Ids, Run(5, 6));

    // A bookmark that is gone: 8706 and nothing filled.
    auto writer = Program.Open(kTable);
    WriteFramed(*writer, [&] { DeleteDirect(*writer, 5); });
    auto gone = Read(2, [&](uint8_t* r, uint8_t* b, int32_t& n) {
        return c.ReadBookmarkRecordBlock(1, five.data(), false, 2, r, b, n);
    });
    EXPECT_EQ(gone.Result, VARNOK_EOF);
    EXPECT_EQ(gone.Filled, 0);
}

TEST_F(RecordBlockTest, RefreshingABlockReportsRecordsThatAreGone) {
    TDataCursor& c = *Cursor;
    const size_t recordSize = size_t(c.GetRecordSize());
    const size_t bookmarkSize = size_t(c.GetBookmarkSize());
    std::vector<uint8_t> records(recordSize * 2);
    std::vector<uint8_t> bookmarks(bookmarkSize * 2);
    c.SetToRecNo(3);
    c.GetBookmark(bookmarks.data());
    c.SetToRecNo(4);
    c.GetBookmark(bookmarks.data() + bookmarkSize);

    auto writer = Program.Open(kTable);
    WriteFramed(*writer, [&] { DeleteDirect(*writer, 4); });
    c.RefreshRecordBlock(2, records.data(), bookmarks.data());
    EXPECT_EQ(records[0], brsDone);
    EXPECT_EQ(TDataCursor::GetRecordID(records.data()), 3);
    EXPECT_EQ(records[recordSize], brsGone);
    uint32_t code = 0;
    std::memcpy(&code, records.data() + recordSize + 1, 4);
    EXPECT_EQ(code, VARNOK_KEYORRECDELETED);
}

// ---- The test program's table -------------------------------------------------------------

// Created and filled as the test program does, closed and opened again.
TEST_F(NavigationTest, TheTestProgramsTableCountsAndNumbersItsRecords) {
    TTableDefinition definition;
    definition.Fields = LayOut(EvenOddFields());
    definition.Indexes[0] = TIndexDescriptor::DefaultPrimary();
    {
        TDataCursor creator(*Program.Directory);
        creator.SetTableName(kTable);
        creator.Exclusive = true;
        creator.CreateTable(definition);
    }
    {
        auto cursor = Program.Open(kTable, true);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int i = 1; i <= 20; ++i) {
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(1, record.data(), i % 2 == 0 ? "EVEN" : "ODD");
            cursor->AppendRecord(record.data());
        }
    }
    auto cursor = Program.Open(kTable, true);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    EXPECT_EQ(cursor->GetRecordCount(), 20);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(cursor->GetRecNo(), 1);
    cursor->SetToEnd();
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), FetchOk);
    EXPECT_EQ(cursor->GetRecNo(), 20);
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);

    SetIdRange(*cursor, 5, 8);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(cursor->GetRecNo(), 1);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 5);
    cursor->ResetRange();

    TFilter* even = cursor->AddFilter(nullptr, "EvenOrOdd = 'Even'", nullptr, false, nullptr, false, false, true, true);
    cursor->ActivateFilter(even);
    EXPECT_EQ(cursor->GetRecordCount(), 10);
    std::vector<int32_t> recNos;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == FetchOk) recNos.push_back(cursor->GetRecNo());
    EXPECT_EQ(recNos, (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
}

}  // namespace
}  // namespace varnok4_test
