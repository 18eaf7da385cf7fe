// The sorted key list of a small filtered view is owed by the activation and
// built when navigation first needs the list order. That must not show: each
// case runs twice on a fresh table, once with the list built right after the
// activation (the reference, as an immediate build behaves) and once owed, and
// every answer of the cursor must agree, also when the cursor itself or
// another program changes the table before the first move.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/cursor/navigation_test_support.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

constexpr char kTable[] = "Owed";
constexpr int32_t NField = 1;  // integer, index ByN
constexpr int32_t ByNIndex = 1;
constexpr int32_t Rows = 1000;

// N of row i: the small values lie far apart and out of RecordID order; each
// N of 0..999 once.
int32_t NOfRow(int32_t id) { return int32_t(int64_t(id) * 7919 % Rows); }

int32_t IdOfN(int32_t n) {
    for (int32_t id = 1; id <= Rows; ++id)
        if (NOfRow(id) == n) return id;
    return 0;
}

void MakeOwedTable(CursorProgram& program, int32_t rows = Rows) {
    std::vector<TFieldDescriptor> fields = LayOut({MakeField(NField, "N", dtInteger)});
    program.MakeTable(kTable, CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                             MakeFilterIndex(fields, "ByN", {{NField}}, false)}));
    auto filler = program.Open(kTable, true);
    for (int32_t id = 1; id <= rows; ++id) AppendRow(*filler, {{NOfRow(id), std::nullopt}});
}

int32_t NOf(TDataCursor& cursor, const uint8_t* record) {
    int32_t value = 0;
    bool isNull = true;
    cursor.GetField(NField, record, &value, isNull);
    return value;
}

// Activates the filter; `eager` builds the list inside the activation, before
// the cursor is placed, as an activation always did before lists were owed (a
// cursor that does not follow other programs' changes still builds it there).
void Activate(TDataCursor& cursor, TFilter* filter, bool eager) {
    cursor.SuppressRefresh = eager;
    cursor.ActivateFilter(filter);
    cursor.SuppressRefresh = false;
    EXPECT_EQ(cursor.Position.FilteredKeyList.Owed(), !eager);
}

// What the cursor answers after one step.
struct Seen {
    uint16_t Code;
    int32_t Id;
    int32_t RecNo;
    int32_t Count;
    bool Bof;
    bool Eof;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* out) {
    *out << "code " << s.Code << " id " << s.Id << " recno " << s.RecNo << " count " << s.Count
         << (s.Bof ? " BOF" : "") << (s.Eof ? " EOF" : "");
}

Seen Look(TDataCursor& cursor, uint16_t code) {
    return {code, TDataCursor::GetRecordID(cursor.GetCurrentRecordData()), cursor.GetRecNo(),
            cursor.GetRecordCount(), cursor.Position.Bof, cursor.Position.Eof};
}

// The moves every case makes after the change: steps both ways, record
// numbers inside, between and outside the visible ones, both ends, a whole
// walk each way.
std::vector<Seen> Navigate(TDataCursor& cursor) {
    std::vector<Seen> seen;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    seen.push_back(Look(cursor, cursor.GetCurRecord(record.data())));
    for (int i = 0; i < 3; ++i) seen.push_back(Look(cursor, cursor.GetNextRecord(record.data())));
    for (int i = 0; i < 2; ++i) seen.push_back(Look(cursor, cursor.GetPriorRecord(record.data())));
    for (int32_t n : {0, 1, 2, 500, 999, 1000, 5000}) {
        cursor.SetToRecNo(n);
        seen.push_back(Look(cursor, 0));
    }
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(record.data()) == FetchOk) seen.push_back(Look(cursor, FetchOk));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == FetchOk) seen.push_back(Look(cursor, FetchOk));
    return seen;
}

// --- The cursor's own changes before the first move ----------------------------

struct OwnChange {
    const char* Name;
    // Made through the cursor, which stands on the first visible record from
    // where it stood before the activation.
    std::function<void(TDataCursor&)> Make;
};

// A cursor that stands after the last visible record changes nothing.
void SetCurrentN(TDataCursor& cursor, int32_t n) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    if (cursor.GetCurRecord(record.data(), true) != FetchOk) return;
    cursor.PutField(NField, record.data(), &n);
    cursor.ModifyRecord(record.data());
}

const OwnChange OwnChanges[] = {
    {"Nothing", [](TDataCursor&) {}},
    {"TheCurrentRecordLeavesTheView", [](TDataCursor& c) { SetCurrentN(c, 500); }},
    {"TheCurrentRecordMovesInTheView", [](TDataCursor& c) { SetCurrentN(c, -3); }},
    {"AMatchingRecordIsAppended", [](TDataCursor& c) { AppendRow(c, {{4, std::nullopt}}); }},
    {"ARecordOutsideIsAppended", [](TDataCursor& c) { AppendRow(c, {{700, std::nullopt}}); }},
    {"TheCurrentRecordIsDeleted",
     [](TDataCursor& c) {
         std::vector<uint8_t> record(size_t(c.GetRecordSize()));
         if (c.GetCurRecord(record.data()) == FetchOk) c.DeleteRecord(record.data());
     }},
};

void PrintTo(const OwnChange& c, std::ostream* out) { *out << c.Name; }

class OwedKeyListTest : public ::testing::TestWithParam<std::tuple<OwnChange, int32_t, int32_t>> {
protected:
    // The answers of one run; `eager` builds the list right after activating.
    std::vector<Seen> Run(bool eager) {
        CursorProgram program;
        MakeOwedTable(program);
        auto cursor = program.Open(kTable, true);
        cursor->SwitchToIndex(std::get<1>(GetParam()));
        cursor->SetToRecNo(std::get<2>(GetParam()));
        TFilter* filter = cursor->AddFilter(nullptr, "N < 10", nullptr, false, nullptr, false, false, false, true);
        Activate(*cursor, filter, eager);
        EXPECT_TRUE(cursor->Position.UsesKeyList());
        std::vector<Seen> seen{Look(*cursor, 0)};
        std::get<0>(GetParam()).Make(*cursor);
        for (const Seen& s : Navigate(*cursor)) seen.push_back(s);
        EXPECT_FALSE(cursor->Position.FilteredKeyList.Owed());
        return seen;
    }
};

TEST_P(OwedKeyListTest, AnOwedListAnswersAsOneBuiltAtTheActivation) {
    const std::vector<Seen> reference = Run(true);
    ASSERT_GT(reference.size(), 20u);
    EXPECT_EQ(Run(false), reference);
}

std::string OwnCaseName(const ::testing::TestParamInfo<std::tuple<OwnChange, int32_t, int32_t>>& info) {
    return std::string(std::get<0>(info.param).Name) + (std::get<1>(info.param) == ByNIndex ? "ByN" : "ByRecordID") +
           "From" + std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(CursorChanges, OwedKeyListTest,
                         ::testing::Combine(::testing::ValuesIn(OwnChanges),
                                            ::testing::Values(PrimaryIndexSlot, ByNIndex),
                                            ::testing::Values(1, 5, 500)),
                         OwnCaseName);

// Record numbers, the count and the jumps to record numbers need no list: the
// first answers come from the walk's ordinals and the bitmap's count, and
// equal those of a list built at once.
TEST(OwedKeyListNumbers, RecordNumbersAndCountsBeforeTheListExistEqualTheBuiltOnes) {
    const struct {
        const char* Filter;
        int32_t Index;
        int32_t Count;
    } cases[] = {{"N < 10", PrimaryIndexSlot, 10}, {"N < 10", ByNIndex, 10}, {"N >= 995", ByNIndex, 5},
                 {"N = 7 OR N = 993", PrimaryIndexSlot, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Filter) + (c.Index == ByNIndex ? " by N" : " by RecordID"));
        std::vector<std::vector<Seen>> answers;
        for (bool eager : {true, false}) {
            CursorProgram program;
            MakeOwedTable(program);
            auto cursor = program.Open(kTable, true);
            cursor->SwitchToIndex(c.Index);
            TFilter* filter = cursor->AddFilter(nullptr, c.Filter, nullptr, false, nullptr, false, false, false, true);
            Activate(*cursor, filter, eager);
            std::vector<Seen> seen{Look(*cursor, 0)};
            EXPECT_EQ(cursor->GetRecordCount(), c.Count);
            EXPECT_EQ(cursor->Position.FilteredKeyList.Owed(), !eager) << "numbers and counts read no list";
            for (int32_t n = -1; n <= Rows + 1; n += 37) {
                cursor->SetToRecNo(n);
                seen.push_back(Look(*cursor, 0));
            }
            answers.push_back(seen);
        }
        EXPECT_EQ(answers[1], answers[0]);
    }
}

// A callback filter may answer differently later: the record a move lands on
// then fails its test and leaves the view (and the list) on the way.
std::vector<int32_t>* Passing = nullptr;

bool PassingRecord(void* cursor, int32_t, const uint8_t* record, int32_t) {
    const int32_t n = NOf(*static_cast<TDataCursor*>(cursor), record);
    return std::find(Passing->begin(), Passing->end(), n) != Passing->end();
}

TEST(OwedKeyListCallback, RecordsThatFailTheirTestOnTheWayLeaveTheViewAsFromABuiltList) {
    for (int32_t index : {PrimaryIndexSlot, ByNIndex}) {
        SCOPED_TRACE(index);
        std::vector<std::vector<Seen>> answers;
        for (bool eager : {true, false}) {
            std::vector<int32_t> passing = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
            Passing = &passing;
            CursorProgram program;
            MakeOwedTable(program);
            auto cursor = program.Open(kTable, true);
            cursor->SwitchToIndex(index);
            cursor->SetToRecNo(5);
            TFilter* filter =
                cursor->AddFilter(cursor.get(), "", nullptr, false, PassingRecord, false, false, false, false);
            Activate(*cursor, filter, eager);
            std::vector<Seen> seen{Look(*cursor, 0)};
            // The record the cursor stands on, the ones next to it both ways
            // and the last one now fail.
            const int32_t standing = NOf(*cursor, cursor->GetCurrentRecordData());
            std::erase_if(passing, [&](int32_t n) { return n == standing || n == 0 || n == 9 || n == 4; });
            std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
            // The current record goes first, before any move built the list.
            seen.push_back(Look(*cursor, cursor->GetCurRecord(record.data())));
            seen.push_back(Look(*cursor, cursor->GetNextRecord(record.data())));
            seen.push_back(Look(*cursor, cursor->GetPriorRecord(record.data())));
            seen.push_back(Look(*cursor, cursor->GetPriorRecord(record.data())));
            for (const Seen& s : Navigate(*cursor)) seen.push_back(s);
            answers.push_back(seen);
            Passing = nullptr;
        }
        EXPECT_EQ(answers[1], answers[0]);
    }
}

// Visible keys far from where the cursor stands: the placement after the
// activation would pass over many hidden keys, so it builds the list instead,
// and lands where the list says. Thousands of keys away always; a few hundred
// when the visible keys of the large index are few (one key of a point query).
TEST(OwedKeyListFar, APlacementFarFromTheVisibleKeysBuildsTheList) {
    constexpr int32_t many = 6000;
    const struct {
        const char* Filter;
        int32_t StandOn;  // record number before the activation; 0 before the first
        int32_t Landing;
    } cases[] = {{"N > 5950", 0, 5951}, {"N = 700", 200, 700}, {"N >= 700 AND N < 705", 200, 700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Filter);
        std::vector<std::vector<Seen>> answers;
        for (bool eager : {true, false}) {
            CursorProgram program;
            std::vector<TFieldDescriptor> fields = LayOut({MakeField(NField, "N", dtInteger)});
            program.MakeTable(kTable, CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary()}));
            auto cursor = program.Open(kTable, true);
            for (int32_t id = 1; id <= many; ++id) AppendRow(*cursor, {{id, std::nullopt}});
            if (c.StandOn > 0)
                cursor->SetToRecNo(c.StandOn);
            else
                cursor->SetToBegin();
            TFilter* filter =
                cursor->AddFilter(nullptr, c.Filter, nullptr, false, nullptr, false, false, false, true);
            cursor->SuppressRefresh = eager;
            cursor->ActivateFilter(filter);
            cursor->SuppressRefresh = false;
            EXPECT_FALSE(cursor->Position.FilteredKeyList.Owed()) << "the placement built the list";
            std::vector<Seen> seen{Look(*cursor, 0)};
            EXPECT_EQ(NOf(*cursor, cursor->GetCurrentRecordData()), c.Landing);
            std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
            seen.push_back(Look(*cursor, cursor->GetNextRecord(record.data())));
            answers.push_back(seen);
        }
        EXPECT_EQ(answers[1], answers[0]);
    }
}

// --- Another program's changes before the first move ----------------------------

// How this program comes to see the other program's changes.
enum class Detection { CacheMiss, Strict };

class OwedKeyListProcessTest : public ::testing::TestWithParam<std::tuple<int32_t, Detection>> {
protected:
    std::vector<Seen> Run(bool eager) {
        CursorProgram program;
        MakeOwedTable(program);
        program.Program.Session->SetStrictChangeDetection(std::get<1>(GetParam()) == Detection::Strict);
        auto cursor = program.Open(kTable);
        cursor->SwitchToIndex(std::get<0>(GetParam()));
        cursor->SetToRecNo(500);
        TFilter* filter = cursor->AddFilter(nullptr, "N < 10", nullptr, false, nullptr, false, false, false, true);
        Activate(*cursor, filter, eager);
        std::vector<Seen> seen{Look(*cursor, 0)};
        const int32_t standing = TDataCursor::GetRecordID(cursor->GetCurrentRecordData());
        EXPECT_TRUE(standing != IdOfN(3) && standing != IdOfN(6)) << "the cases below expect another record";

        // The record this program stands on leaves the view, another visible
        // one goes, one joins, one moves in the view and a new one comes.
        struct Change {
            int32_t Id;
            int32_t NewN;  // ignored for a deletion
            bool Delete;
        };
        const std::vector<Change> changes = {
            {standing, 600, false}, {IdOfN(3), 0, true}, {IdOfN(800), 5, false}, {IdOfN(6), -6, false}};
        const std::string folder = program.Folder.Engine();
        ChildProgram child([&](ChildProgram& self) {
            OtherProgram other(folder);
            auto writer = other.Open(kTable);
            std::vector<uint8_t> record(size_t(writer->GetRecordSize()));
            for (const Change& change : changes) {
                writer->SetToBegin();
                while (writer->GetNextRecord(record.data()) == FetchOk &&
                       TDataCursor::GetRecordID(record.data()) != change.Id) {
                }
                if (TDataCursor::GetRecordID(record.data()) != change.Id) return 3;
                if (change.Delete) {
                    writer->DeleteRecord(record.data());
                    continue;
                }
                if (writer->GetCurRecord(record.data(), true) != FetchOk) return 4;
                writer->PutField(NField, record.data(), &change.NewN);
                writer->ModifyRecord(record.data());
            }
            AppendRow(*writer, {{1, std::nullopt}});
            writer.reset();
            self.Signal();
            return 0;
        });
        EXPECT_TRUE(child.Wait()) << "the other program did not make its changes";
        EXPECT_EQ(child.Finish(), 0);
        if (std::get<1>(GetParam()) == Detection::CacheMiss) {
            cursor->GetTable()->DataFile->FreeBuffers();
            cursor->GetTable()->IndexFile->FreeBuffers();
        }
        for (const Seen& s : Navigate(*cursor)) seen.push_back(s);
        EXPECT_EQ(cursor->GetRecordCount(), 10) << "10, one changed away, one deleted, one changed in, one new";
        return seen;
    }
};

TEST_P(OwedKeyListProcessTest, AnOwedListAnswersAsOneBuiltAtTheActivation) {
    const std::vector<Seen> reference = Run(true);
    EXPECT_EQ(Run(false), reference);
}

std::string ProcessCaseName(const ::testing::TestParamInfo<std::tuple<int32_t, Detection>>& info) {
    return std::string(std::get<0>(info.param) == ByNIndex ? "ByN" : "ByRecordID") +
           (std::get<1>(info.param) == Detection::Strict ? "Strict" : "OnACacheMiss");
}

INSTANTIATE_TEST_SUITE_P(OtherProgram, OwedKeyListProcessTest,
                         ::testing::Combine(::testing::Values(PrimaryIndexSlot, ByNIndex),
                                            ::testing::Values(Detection::CacheMiss, Detection::Strict)),
                         ProcessCaseName);

}  // namespace
}  // namespace varnok4_test
