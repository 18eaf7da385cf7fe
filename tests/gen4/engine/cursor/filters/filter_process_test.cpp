// Filters kept current while another program changes the shared table: a forked
// child appends, modifies and deletes records through its own cursor, round by
// round. After each round this program's filtered cursor goes on with its walk
// from the record it stood on, then must count and walk exactly the records a
// plain model of the table says pass its filter. With strict change detection
// the next read sees the change by itself; without it the cursor is refreshed
// explicitly, or the next read finds out when it misses the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/cursor/navigation_test_support.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/tables/session.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

constexpr char kTable[] = "Shared";
constexpr int32_t NField = 1;    // integer, index ByN
constexpr int32_t TagField = 2;  // string 8, no index
constexpr int32_t ByNIndex = 1;
constexpr int32_t InitialRows = 1000;

// A row of the model: the values of N and Tag.
struct Row {
    int32_t N;
    std::string Tag;
};
// The table as it should be: rows by RecordID, and the RecordID the next
// append gets.
struct Model {
    std::map<int32_t, Row> Rows;
    int32_t NextId = 1;
};

// Row i of the filled table: N = i, every fourth row RED.
Row InitialRow(int32_t id) { return {id, id % 4 == 0 ? "RED" : "BLUE"}; }

// One change the other program makes.
struct Change {
    enum Kind { Append, Modify, Delete } What;
    int32_t Id = 0;  // modified or deleted record
    Row Values = {};
};

// A round of changes, and the record this program stands on before it.
struct Round {
    int32_t StandOn;
    std::vector<Change> Changes;
};

// The rounds cover every way a record enters or leaves a view: a passing record
// changed to fail (and moved in the index), a failing one changed to pass,
// deletions, appends into the freed slots and past them, and a change to the
// record the cursor stands on, or its deletion while a new record takes its
// slot.
const std::vector<Round>& Rounds() {
    static const std::vector<Round> rounds = {
        {4,
         {{Change::Modify, 4, {500, "BLUE"}},
          {Change::Modify, 10, {-1, "RED"}},
          {Change::Delete, 8},
          {Change::Modify, 12, {8, "RED"}},
          {Change::Append, 0, {0, "RED"}},
          {Change::Append, 0, {-5, "RED"}}}},
        {1002,
         {{Change::Modify, 1002, {4, "RED"}},
          {Change::Delete, 1001},
          {Change::Modify, 3, {9, "BLUE"}},
          {Change::Modify, 7, {-9, "BLUE"}},
          {Change::Modify, 5, {5, "RED"}},
          {Change::Append, 0, {2000, "RED"}}}},
        {10, {{Change::Delete, 10}, {Change::Append, 0, {3, "RED"}}, {Change::Modify, 2, {2, "RED"}}}},
    };
    return rounds;
}

void Apply(Model& model, const Change& change) {
    switch (change.What) {
        case Change::Append:
            model.Rows[model.NextId++] = change.Values;
            break;
        case Change::Modify:
            model.Rows[change.Id] = change.Values;
            break;
        case Change::Delete:
            model.Rows.erase(change.Id);
            break;
    }
}

// The order a view is walked in.
enum class Order { RecordId, ByN, Natural };

struct FilterCase {
    const char* Name;
    const char* Text;  // nullptr: a callback filter passing rows whose N is at most 8
    Order WalkOrder;
    uint8_t Level;      // of an expression filter
    bool KeyList;       // the view is small enough for the sorted key list
    bool (*Passes)(const Row&);
    bool Range = false;  // a range of N from RangeLow to RangeHigh on ByN
};

constexpr int32_t RangeLow = -10;
constexpr int32_t RangeHigh = 8;

bool SmallN(const Row& row) { return row.N <= 8; }
bool Red(const Row& row) { return row.Tag == "RED"; }
bool SmallRed(const Row& row) { return SmallN(row) && Red(row); }

const FilterCase FilterCases[] = {
    {"IndexedInItsIndexOrder", "N <= 8", Order::ByN, olOptimized, true, SmallN},
    {"IndexedInRecordIdOrder", "N <= 8", Order::RecordId, olOptimized, true, SmallN},
    {"UnindexedInRecordIdOrder", "Tag = 'RED'", Order::RecordId, olUnoptimized, false, Red},
    {"UnindexedInNaturalOrder", "Tag = 'RED'", Order::Natural, olUnoptimized, false, Red},
    {"PartlyIndexed", "N <= 8 AND Tag = 'RED'", Order::ByN, olPartiallyOptimized, true, SmallRed},
    // Under strict detection a callback filter is tested anew on every record at
    // every read, so its walk is kept short.
    {"Callback", nullptr, Order::RecordId, olUnoptimized, true, SmallN},
    // Every N of the rounds lies above RangeLow.
    {"UnindexedInARange", "Tag = 'RED'", Order::ByN, olUnoptimized, false, SmallRed, true},
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.Name; }

int32_t NOf(TDataCursor& cursor, const uint8_t* record) {
    int32_t value = 0;
    bool isNull = true;
    cursor.GetField(NField, record, &value, isNull);
    return value;
}

bool SmallNRecord(void* cursor, int32_t, const uint8_t* record, int32_t) {
    return NOf(*static_cast<TDataCursor*>(cursor), record) <= 8;
}

void PutValues(TDataCursor& cursor, uint8_t* record, const Row& row) {
    cursor.PutField(NField, record, &row.N);
    cursor.PutField(TagField, record, row.Tag.c_str());
}

// The other program's side of a change, through its own cursor in RecordID
// order.
void MakeChange(TDataCursor& cursor, const Change& change) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    if (change.What == Change::Append) {
        cursor.InitRecordBuffer(record.data());
        PutValues(cursor, record.data(), change.Values);
        cursor.AppendRecord(record.data());
        return;
    }
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == FetchOk) {
        if (TDataCursor::GetRecordID(record.data()) != change.Id) continue;
        if (change.What == Change::Delete) {
            cursor.DeleteRecord(record.data());
        } else {
            if (cursor.GetCurRecord(record.data(), true) != FetchOk) throw std::runtime_error("record gone");
            PutValues(cursor, record.data(), change.Values);
            cursor.ModifyRecord(record.data());
        }
        return;
    }
    throw std::runtime_error("no record " + std::to_string(change.Id));
}

// A record of the view as the walk met it.
struct Seen {
    int32_t Id;
    int32_t Slot;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) { *out << "record " << seen.Id << " in slot " << seen.Slot; }

// How this program comes to see the other program's round.
enum class Detection {
    Refresh,    // an explicit refresh
    CacheMiss,  // the next read, which misses the cache
    Strict,     // the next read, under strict change detection
};

const char* const DetectionNames[] = {"Refreshed", "OnACacheMiss", "Strict"};

void PrintTo(Detection detection, std::ostream* out) { *out << DetectionNames[int(detection)]; }

class FilterProcessTest : public ::testing::TestWithParam<std::tuple<FilterCase, Detection>> {
protected:
    void SetUp() override {
        std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(NField, "N", dtInteger), MakeField(TagField, "Tag", dtString, 8)});
        Program.MakeTable(kTable, CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                                 MakeFilterIndex(fields, "ByN", {{NField}}, false)}));
        {
            auto filler = Program.Open(kTable, true);
            for (int32_t id = 1; id <= InitialRows; ++id) {
                const Row row = InitialRow(id);
                AppendRow(*filler, {{row.N, std::nullopt}, {std::nullopt, row.Tag}});
                Table.Rows[id] = row;
            }
            Table.NextId = InitialRows + 1;
        }
        Program.Program.Session->SetStrictChangeDetection(HowSeen() == Detection::Strict);
        Cursor = Program.Open(kTable);
        if (Case().WalkOrder == Order::ByN) Cursor->SwitchToIndex(ByNIndex);
        if (Case().WalkOrder == Order::Natural) Cursor->SwitchToIndex(NaturalOrderIndex);
        if (Case().Range) {
            std::vector<uint8_t> low(size_t(Cursor->GetRecordSize())), high(low.size());
            Cursor->InitRecordBuffer(low.data());
            Cursor->PutField(NField, low.data(), &RangeLow);
            Cursor->InitRecordBuffer(high.data());
            Cursor->PutField(NField, high.data(), &RangeHigh);
            Cursor->SetRange(false, low.data(), 1, high.data(), 1);
        }
        TFilter* filter =
            Case().Text != nullptr
                ? Cursor->AddFilter(nullptr, Case().Text, nullptr, false, nullptr, false, false, false, true)
                : Cursor->AddFilter(Cursor.get(), "", nullptr, false, SmallNRecord, false, false, false, false);
        ASSERT_EQ(filter->OptimizationLevel, Case().Level);
        Cursor->ActivateFilter(filter);
    }

    const FilterCase& Case() const { return std::get<0>(GetParam()); }
    Detection HowSeen() const { return std::get<1>(GetParam()); }

    // The key a record has in the walk's order; natural order goes by slot.
    int64_t ViewKey(int32_t id, const Row& row, int32_t slot) const {
        switch (Case().WalkOrder) {
            case Order::RecordId:
                return id;
            case Order::ByN:
                return row.N;
            case Order::Natural:
                return slot;
        }
        return 0;
    }

    // The model's view in index order (natural order: by RecordID).
    std::vector<int32_t> ExpectedIds() const {
        std::vector<std::pair<int64_t, int32_t>> keyed;
        for (const auto& [id, row] : Table.Rows)
            if (Case().Passes(row)) keyed.emplace_back(Case().WalkOrder == Order::Natural ? id : ViewKey(id, row, 0), id);
        std::sort(keyed.begin(), keyed.end());
        std::vector<int32_t> ids;
        for (const auto& entry : keyed) ids.push_back(entry.second);
        return ids;
    }

    std::vector<Seen> WalkForwards() {
        std::vector<Seen> seen;
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == FetchOk)
            seen.push_back({TDataCursor::GetRecordID(record.data()), Cursor->GetPhysicalRecNo()});
        return seen;
    }

    std::vector<Seen> WalkBackwards() {
        std::vector<Seen> seen;
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToEnd();
        while (Cursor->GetPriorRecord(record.data()) == FetchOk)
            seen.insert(seen.begin(), {TDataCursor::GetRecordID(record.data()), Cursor->GetPhysicalRecNo()});
        return seen;
    }

    // Stands on the record with RecordID `id`, which must be in the view.
    void StandOn(int32_t id) {
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == FetchOk)
            if (TDataCursor::GetRecordID(record.data()) == id) return;
        FAIL() << "record " << id << " is not in the view";
    }

    CursorProgram Program;
    Model Table;
    std::unique_ptr<TDataCursor> Cursor;
};

TEST_P(FilterProcessTest, TheViewFollowsAnotherProgramsAppendsChangesAndDeletes) {
    const std::string folder = Program.Folder.Engine();
    ChildProgram child([&](ChildProgram& self) {
        OtherProgram other(folder);
        auto writer = other.Open(kTable);
        for (const Round& round : Rounds()) {
            if (!self.Wait()) return 2;
            for (const Change& change : round.Changes) MakeChange(*writer, change);
            self.Signal();
        }
        writer.reset();
        return 0;
    });

    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    for (size_t r = 0; r < Rounds().size(); ++r) {
        const Round& round = Rounds()[r];
        SCOPED_TRACE("round " + std::to_string(r + 1));
        StandOn(round.StandOn);
        ASSERT_EQ(TDataCursor::GetRecordID(Cursor->GetCurrentRecordData()), round.StandOn);
        const int64_t oldKey = ViewKey(round.StandOn, Table.Rows.at(round.StandOn), Cursor->GetPhysicalRecNo());

        child.Signal();
        ASSERT_TRUE(child.Wait()) << "the other program did not finish its round";
        for (const Change& change : round.Changes) Apply(Table, change);

        // An explicit refresh stands on the record again, or on the next visible
        // one where its old key was; the walk goes on from there. Otherwise
        // the walk goes on at once and meets the change on its way.
        Seen current{0, 0};
        if (HowSeen() == Detection::Refresh) {
            Cursor->Refresh();
            ASSERT_EQ(Cursor->GetCurRecord(record.data()), FetchOk);
            current = {TDataCursor::GetRecordID(record.data()), Cursor->GetPhysicalRecNo()};
        }
        if (HowSeen() == Detection::CacheMiss) {
            // What a busy cache would have let go meanwhile.
            Cursor->GetTable()->DataFile->FreeBuffers();
            Cursor->GetTable()->IndexFile->FreeBuffers();
        }
        const uint16_t fetched = Cursor->GetNextRecord(record.data());
        const Seen next{fetched == FetchOk ? TDataCursor::GetRecordID(record.data()) : 0,
                        fetched == FetchOk ? Cursor->GetPhysicalRecNo() : 0};
        if (fetched == FetchOk) {
            EXPECT_EQ(NOf(*Cursor, record.data()), Table.Rows.at(next.Id).N) << "the record is read afresh";
        }

        const std::vector<int32_t> expected = ExpectedIds();
        EXPECT_EQ(Cursor->GetRecordCount(), int32_t(expected.size()));
        EXPECT_EQ(Cursor->Position.UsesKeyList(), Case().KeyList);

        const std::vector<Seen> forwards = WalkForwards();
        std::vector<int32_t> walked;
        for (const Seen& s : forwards) walked.push_back(s.Id);
        if (Case().WalkOrder == Order::Natural) {
            EXPECT_TRUE(std::is_sorted(forwards.begin(), forwards.end(),
                                       [](const Seen& a, const Seen& b) { return a.Slot < b.Slot; }));
            std::sort(walked.begin(), walked.end());
        }
        EXPECT_EQ(walked, expected);
        EXPECT_EQ(WalkBackwards(), forwards);

        auto firstFrom = [&](bool pastOldKey) {
            return std::find_if(forwards.begin(), forwards.end(), [&](const Seen& s) {
                const int64_t key = ViewKey(s.Id, Table.Rows.at(s.Id), s.Slot);
                return pastOldKey ? key > oldKey : key >= oldKey;
            });
        };
        auto expectedNext = firstFrom(true);
        if (HowSeen() == Detection::Refresh) {
            const auto landing = firstFrom(false);
            ASSERT_NE(landing, forwards.end());
            EXPECT_EQ(current, *landing);
            expectedNext = landing + 1;
        }
        // Nothing is passed over and nothing comes twice.
        if (expectedNext == forwards.end()) {
            EXPECT_EQ(fetched, VARNOK_EOF);
        } else {
            EXPECT_EQ(fetched, FetchOk);
            EXPECT_EQ(next, *expectedNext);
        }
    }
    EXPECT_EQ(child.Finish(), 0);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<FilterCase, Detection>>& info) {
    return std::string(std::get<0>(info.param).Name) + DetectionNames[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterProcessTest,
    ::testing::Combine(::testing::ValuesIn(FilterCases),
                       ::testing::Values(Detection::Refresh, Detection::CacheMiss, Detection::Strict)),
    CaseName);

}  // namespace
}  // namespace varnok4_test
