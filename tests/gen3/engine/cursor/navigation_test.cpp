// Navigation of the generation-3 cursor: every order walked against a model of
// the table (a sorted list of its rows), ranges and their ordinals, seeks,
// record numbers and counts, bookmarks, and a second cursor or a second
// program changing the table under the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_session.h"

namespace varnok3::testing {
namespace {

// One row of the model: its physical record number and values (N NULL when
// `NoN`).
struct TRow {
    int32_t Physical = 0;
    int32_t Id = 0;
    int32_t N = 0;
    std::string Name;
    bool NoN = false;
};

// NAV: ID autoinc, N integer, NAME string[100]; a primary index on ID, BYN on N
// (not unique: keys end with the RecordID), BYNAME on NAME (unique; its wide
// keys make a tree of three levels from about a thousand rows), BYNNAME on N and
// NAME, and DOWN on N descending.
TCreateTableParams NavigationTable(bool primary = true) {
    TCreateTableParams params;
    params.FieldDefs = {Def(1, "ID", ftInteger, 0, fstAutoInc), Def(2, "N", ftInteger), Def(3, "NAME", ftString, 100)};
    if (primary) params.IndexDefs[0] = IndexDef("", {1}, true);
    params.IndexDefs[1] = IndexDef("BYN", {2});
    params.IndexDefs[2] = IndexDef("BYNAME", {3}, true);
    params.IndexDefs[3] = IndexDef("BYNNAME", {2, 3}, true);
    params.IndexDefs[4] = IndexDef("DOWN", {2});
    params.IndexDefs[4].Descending = true;
    params.IndexCount = 4;
    return params;
}

class TNavigationTest : public TCursorTest {
public:
    std::unique_ptr<TDataCursor> Make(const std::string& name, bool primary = true, bool exclusive = true) {
        TCreateTableParams params = NavigationTable(primary);
        CreateTable(Target(name), params);
        return OpenCursor(name, exclusive);
    }
    std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive, TDataDirectory* dir = nullptr) {
        auto cursor = std::make_unique<TDataCursor>(dir ? *dir : *Dir);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        cursor->OpenCursor();
        return cursor;
    }
    // A record image with N (or NULL) and NAME.
    static std::vector<uint8_t> Image(TDataCursor& cursor, const TRow& row) {
        std::vector<uint8_t> image(size_t(cursor.GetRecordSize()), 0);
        cursor.InitRecordBuffer(image.data());
        uint8_t n[4];
        PutInt32(n, row.N);
        cursor.PutField(2, image.data(), false, false, row.NoN ? nullptr : n);
        std::string name = row.Name;
        name.push_back('\0');
        cursor.PutField(3, image.data(), false, false, reinterpret_cast<const uint8_t*>(name.data()));
        return image;
    }
    // Appends the row; its physical number and RecordID come back in it.
    static void Append(TDataCursor& cursor, TRow& row) {
        std::vector<uint8_t> image = Image(cursor, row);
        cursor.AppendRecord(image.data(), true);
        row.Physical = cursor.GetPhysicalRecNo();
        row.Id = TDataCursor::GetRecordID(cursor.GetCurrentRecordData());
    }
    // Rows with N = (i * 7) mod `spread` and distinct names in another order.
    static std::vector<TRow> Fill(TDataCursor& cursor, int32_t count, int32_t spread = 50) {
        std::vector<TRow> rows;
        for (int32_t i = 0; i < count; ++i) {
            TRow row;
            row.N = (i * 7) % spread;
            row.Name = "K" + std::to_string(100000 + (i * 7919) % 100003);
            Append(cursor, row);
            rows.push_back(row);
        }
        return rows;
    }
    // The rows in the order of an index (record order: physical order).
    static std::vector<TRow> Ordered(std::vector<TRow> rows, const std::string& index) {
        auto byN = [](const TRow& a, const TRow& b) {
            return std::make_tuple(!a.NoN, a.N, a.Id) < std::make_tuple(!b.NoN, b.N, b.Id);
        };
        if (index == "BYN") {
            std::sort(rows.begin(), rows.end(), byN);
        } else if (index == "DOWN") {
            std::sort(rows.begin(), rows.end(), byN);
            std::reverse(rows.begin(), rows.end());
        } else if (index == "BYNAME") {
            std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Name < b.Name; });
        } else if (index == "BYNNAME") {
            std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) {
                return std::make_tuple(!a.NoN, a.N, a.Name) < std::make_tuple(!b.NoN, b.N, b.Name);
            });
        } else if (index == "") {
            std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Id < b.Id; });
        } else {
            std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Physical < b.Physical; });
        }
        return rows;
    }
    static void Select(TDataCursor& cursor, const std::string& index) {
        if (index == "record order") {
            cursor.SwitchToIndex(255);
        } else {
            cursor.SetIndexName(index);
        }
    }
};

// Where a cursor stands: record number, physical record and flags.
struct TStand {
    int32_t RecNo;
    int32_t Physical;
    bool Bof;
    bool Eof;
    bool operator==(const TStand&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TStand& s) {
    return out << "{recno " << s.RecNo << ", record " << s.Physical << (s.Bof ? ", BOF" : "") << (s.Eof ? ", EOF" : "")
               << "}";
}
TStand At(TDataCursor& cursor) {
    return {cursor.GetRecNo(), cursor.GetPhysicalRecNo(), cursor.IsBof(), cursor.IsEof()};
}
constexpr TStand Nowhere{0, 0, true, true};

const std::vector<std::string> AllOrders = {"", "BYN", "BYNAME", "BYNNAME", "DOWN", "record order"};

TEST_F(TNavigationTest, EmptyTableAndOneRecordInEveryOrder) {
    auto cursor = Make("NAV");
    for (const std::string& order : AllOrders) {
        SCOPED_TRACE(order);
        Select(*cursor, order);
        cursor->SetToBegin();
        EXPECT_EQ(At(*cursor), Nowhere);
        EXPECT_EQ(cursor->GetRecordCount(), 0);
        cursor->MoveBy(1);
        EXPECT_EQ(At(*cursor), Nowhere);
        EXPECT_FALSE(cursor->SetToRecNo(1));
        EXPECT_EQ(At(*cursor), Nowhere);
        cursor->SetToEnd();
        EXPECT_EQ(At(*cursor), Nowhere);
    }
    cursor->SetIndexName("");
    TRow row{0, 0, 5, "ONLY"};
    Append(*cursor, row);
    for (const std::string& order : AllOrders) {
        SCOPED_TRACE(order);
        Select(*cursor, order);
        EXPECT_EQ(cursor->GetRecordCount(), 1);
        cursor->SetToBegin();
        EXPECT_EQ(At(*cursor), (TStand{1, row.Physical, true, false}));
        cursor->MoveBy(1);
        EXPECT_EQ(At(*cursor), (TStand{1, row.Physical, false, true}));
        cursor->MoveBy(-1);
        EXPECT_EQ(At(*cursor), (TStand{1, row.Physical, true, false}));
        cursor->SetToEnd();
        EXPECT_EQ(At(*cursor), (TStand{1, row.Physical, false, true}));
        EXPECT_TRUE(cursor->SetToRecNo(1));
        EXPECT_EQ(At(*cursor), (TStand{1, row.Physical, false, false}));
        EXPECT_FALSE(cursor->SetToRecNo(2));
        EXPECT_EQ(At(*cursor), (TStand{1, row.Physical, false, true}));
        EXPECT_FALSE(cursor->SetToRecNo(0));
        EXPECT_EQ(At(*cursor), (TStand{1, row.Physical, true, false}));
    }
}

TEST_F(TNavigationTest, WalksMatchTheModelInEveryOrder) {
    auto cursor = Make("NAV");
    const std::vector<TRow> rows = Fill(*cursor, 1200);
    const int32_t count = int32_t(rows.size());
    for (const std::string& order : AllOrders) {
        SCOPED_TRACE(order);
        Select(*cursor, order);
        const std::vector<TRow> model = Ordered(rows, order);
        ASSERT_EQ(cursor->GetRecordCount(), count);

        // One step at a time, forwards from the first record and backwards
        // from the last.
        cursor->SetToBegin();
        EXPECT_EQ(At(*cursor), (TStand{1, model.front().Physical, true, false}));
        for (int32_t i = 1; i < count; ++i) {
            cursor->MoveBy(1);
            ASSERT_EQ(At(*cursor), (TStand{i + 1, model[size_t(i)].Physical, false, false})) << i;
        }
        cursor->MoveBy(1);
        EXPECT_EQ(At(*cursor), (TStand{count, model.back().Physical, false, true}));
        cursor->SetToEnd();
        EXPECT_EQ(At(*cursor), (TStand{count, model.back().Physical, false, true}));
        for (int32_t i = count - 2; i >= 0; --i) {
            cursor->MoveBy(-1);
            ASSERT_EQ(At(*cursor), (TStand{i + 1, model[size_t(i)].Physical, false, false})) << i;
        }
        cursor->MoveBy(-1);
        EXPECT_EQ(At(*cursor), (TStand{1, model.front().Physical, true, false}));

        // Jumps across leaves, and beyond either end.
        int32_t at = 1;
        for (int32_t jump : {37, 400, -211, 700, -925, 3}) {
            cursor->MoveBy(jump);
            at += jump;
            ASSERT_EQ(At(*cursor), (TStand{at, model[size_t(at - 1)].Physical, false, false})) << jump;
        }
        cursor->MoveBy(5000);
        EXPECT_EQ(At(*cursor), (TStand{count, model.back().Physical, false, true}));
        cursor->MoveBy(-5000);
        EXPECT_EQ(At(*cursor), (TStand{1, model.front().Physical, true, false}));

        for (int32_t n : {1, 2, 29, 30, 31, 599, 1000, count - 1, count}) {
            ASSERT_TRUE(cursor->SetToRecNo(n)) << n;
            ASSERT_EQ(At(*cursor), (TStand{n, model[size_t(n - 1)].Physical, false, false})) << n;
        }
    }
}

TEST_F(TNavigationTest, RangesAndTheirOrdinals) {
    auto cursor = Make("NAV");
    std::vector<TRow> rows = Fill(*cursor, 300, 50);  // every N of 0..49 six times
    cursor->SetIndexName("BYNNAME");
    const std::vector<TRow> model = Ordered(rows, "BYNNAME");
    struct TCase {
        int32_t Low;
        int32_t High;
        int32_t Fields;  // key fields given: the rest of each key is open
        int32_t Count;
        int32_t FirstOrdinal;  // 1-based place of the range's first key in the index
    };
    const TCase cases[] = {
        {10, 12, 1, 18, 61},   // three values of N
        {0, 0, 1, 6, 1},       // at the start of the index
        {49, 49, 1, 6, 295},   // at its end
        {-5, 100, 1, 300, 1},  // wider than the table
        {20, 10, 1, 0, 0},     // start above end
        {50, 60, 1, 0, 0},     // beyond the last key
        {-9, -1, 1, 0, 0},     // before the first key
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Low << ".." << c.High);
        TRow low{0, 0, c.Low, ""};
        TRow high{0, 0, c.High, ""};
        cursor->SetRange(false, Image(*cursor, low).data(), c.Fields, Image(*cursor, high).data(), c.Fields);
        EXPECT_TRUE(cursor->IsRangeActive());
        ASSERT_EQ(cursor->GetRecordCount(), c.Count);
        cursor->SetToBegin();
        if (c.Count == 0) {
            EXPECT_EQ(At(*cursor), Nowhere);
            cursor->MoveBy(1);
            EXPECT_EQ(At(*cursor), Nowhere);
            EXPECT_FALSE(cursor->SetToRecNo(1));
            continue;
        }
        const TRow& first = model[size_t(c.FirstOrdinal - 1)];
        const TRow& last = model[size_t(c.FirstOrdinal + c.Count - 2)];
        EXPECT_EQ(At(*cursor), (TStand{1, first.Physical, true, false}));
        cursor->MoveBy(-1);
        EXPECT_EQ(At(*cursor), (TStand{1, first.Physical, true, false}));
        cursor->MoveBy(c.Count + 10);
        EXPECT_EQ(At(*cursor), (TStand{c.Count, last.Physical, false, true}));
        cursor->SetToEnd();
        EXPECT_EQ(At(*cursor), (TStand{c.Count, last.Physical, false, true}));
        for (int32_t n = 1; n <= c.Count; n += 5) {
            ASSERT_TRUE(cursor->SetToRecNo(n));
            EXPECT_EQ(At(*cursor), (TStand{n, model[size_t(c.FirstOrdinal + n - 2)].Physical, false, false}));
        }
        EXPECT_FALSE(cursor->SetToRecNo(c.Count + 1));
        EXPECT_EQ(At(*cursor), (TStand{c.Count, last.Physical, false, true}));
        // A seek outside the range lands on the range's nearer end.
        TRow beyond{0, 0, 1000, ""};
        EXPECT_FALSE(cursor->Find(false, Image(*cursor, beyond).data(), 1, true, 0, nullptr));
        EXPECT_EQ(cursor->GetPhysicalRecNo(), last.Physical);
    }
    // On a descending index the range starts at the higher value.
    cursor->SetIndexName("DOWN");
    TRow twelve{0, 0, 12, ""};
    TRow ten{0, 0, 10, ""};
    cursor->SetRange(false, Image(*cursor, twelve).data(), 0, Image(*cursor, ten).data(), 0);
    EXPECT_EQ(cursor->GetRecordCount(), 18);
    cursor->SetToBegin();
    const std::vector<TRow> down = Ordered(rows, "DOWN");
    EXPECT_EQ(At(*cursor), (TStand{1, down[(49 - 12) * 6].Physical, true, false}));
    cursor->SetToEnd();
    EXPECT_EQ(At(*cursor), (TStand{18, down[(49 - 10) * 6 + 5].Physical, false, true}));
    cursor->SetIndexName("BYNNAME");
    // The record the cursor stands on keeps its place when the range goes.
    TRow low{0, 0, 30, ""};
    cursor->SetRange(false, Image(*cursor, low).data(), 1, Image(*cursor, low).data(), 1);
    ASSERT_TRUE(cursor->SetToRecNo(2));
    const int32_t physical = cursor->GetPhysicalRecNo();
    cursor->ResetRange();
    EXPECT_FALSE(cursor->IsRangeActive());
    EXPECT_EQ(cursor->GetRecordCount(), 300);
    EXPECT_EQ(At(*cursor), (TStand{30 * 6 + 2, physical, false, false}));
}

TEST_F(TNavigationTest, NilRangeEndsAreKeysOfZeros) {
    auto cursor = Make("NAV");
    std::vector<TRow> rows = Fill(*cursor, 20);
    TRow blank{0, 0, 0, "NULL N", true};
    Append(*cursor, blank);
    cursor->SetIndexName("BYN");
    // Both ends nil: only the keys whose N is NULL are between them.
    cursor->SetRange(false, nullptr, 0, nullptr, 0);
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    cursor->SetToBegin();
    EXPECT_EQ(At(*cursor), (TStand{1, blank.Physical, true, false}));
    // A nil end with a real start holds nothing.
    TRow low{0, 0, 3, ""};
    cursor->SetRange(false, Image(*cursor, low).data(), 0, nullptr, 0);
    EXPECT_EQ(cursor->GetRecordCount(), 0);
    cursor->SetToBegin();
    EXPECT_EQ(At(*cursor), Nowhere);
}

TEST_F(TNavigationTest, FindExactNearestAndPartial) {
    auto cursor = Make("NAV");
    std::vector<TRow> rows = Fill(*cursor, 200, 40);  // N 0..39, five rows each
    const std::vector<TRow> byN = Ordered(rows, "BYN");
    const std::vector<TRow> byName = Ordered(rows, "BYNAME");
    auto find = [&](const std::string& index, int32_t n, const std::string& name, int32_t fields, bool nearest,
                    int32_t partial) {
        cursor->SetIndexName(index);
        TRow key{0, 0, n, name};
        std::vector<uint8_t> output(size_t(cursor->GetRecordSize()), 0xEE);
        const bool found = cursor->Find(false, Image(*cursor, key).data(), fields, nearest, partial, output.data());
        // The output buffer holds the record the cursor now stands on.
        bool isNull = false;
        uint8_t bytes[4] = {};
        cursor->GetField(2, output.data(), isNull, bytes);
        EXPECT_EQ(GetInt32(bytes), rows[size_t(cursor->GetPhysicalRecNo() - 1)].N);
        return found;
    };
    // A complete key of an index that is not unique finds the first equal key.
    EXPECT_TRUE(find("BYN", 17, "", 0, false, 0));
    EXPECT_EQ(cursor->GetRecNo(), 17 * 5 + 1);
    EXPECT_EQ(cursor->GetPhysicalRecNo(), byN[17 * 5].Physical);
    // Missing: false, and nearest stands on the next key.
    EXPECT_FALSE(find("BYN", 100, "", 0, false, 0));
    EXPECT_FALSE(find("BYN", -3, "", 0, true, 0));
    EXPECT_EQ(cursor->GetRecNo(), 1);
    // Exact on a unique index; a miss without nearest leaves the cursor.
    const TRow& middle = byName[77];
    EXPECT_TRUE(find("BYNAME", 0, middle.Name, 0, false, 0));
    EXPECT_EQ(At(*cursor), (TStand{78, middle.Physical, false, false}));
    EXPECT_FALSE(find("BYNAME", 0, middle.Name + "0", 0, false, 0));
    EXPECT_EQ(At(*cursor), (TStand{78, middle.Physical, false, false}));
    EXPECT_FALSE(find("BYNAME", 0, middle.Name + "0", 0, true, 0));
    EXPECT_EQ(At(*cursor), (TStand{79, byName[78].Physical, false, false}));
    // Beyond the last key: the cursor goes to the last record.
    EXPECT_FALSE(find("BYNAME", 0, "Z", 0, true, 0));
    EXPECT_EQ(At(*cursor), (TStand{200, byName.back().Physical, false, false}));
    // Partial: the first of two key fields, and the first characters of a string.
    EXPECT_TRUE(find("BYNNAME", 21, "", 1, false, 0));
    EXPECT_EQ(cursor->GetRecNo(), 21 * 5 + 1);
    const std::string prefix = byName[120].Name.substr(0, 4);
    EXPECT_TRUE(find("BYNAME", 0, prefix, 0, false, 4));
    const auto firstWithPrefix = std::find_if(byName.begin(), byName.end(), [&](const TRow& r) {
        return r.Name.compare(0, 4, prefix) == 0;
    });
    EXPECT_EQ(cursor->GetPhysicalRecNo(), firstWithPrefix->Physical);
    EXPECT_FALSE(find("BYNAME", 0, "K0", 0, false, 2));
    // A descending index fills the rest of a partial key with its highest bytes.
    EXPECT_TRUE(find("DOWN", 5, "", 0, false, 0));
    EXPECT_EQ(cursor->GetRecNo(), (39 - 5) * 5 + 1);
    // In record order a key means nothing.
    cursor->SwitchToIndex(255);
    ASSERT_TRUE(cursor->SetToRecNo(3));
    TRow key{0, 0, 17, ""};
    EXPECT_FALSE(cursor->Find(false, Image(*cursor, key).data(), 0, true, 0, nullptr));
    EXPECT_EQ(cursor->GetRecNo(), 3);
}

TEST_F(TNavigationTest, IndexSelection) {
    auto cursor = Make("NAV");
    std::vector<TRow> rows = Fill(*cursor, 60);
    cursor->SetIndexName("BYNAME");
    ASSERT_TRUE(cursor->SetToRecNo(40));
    const int32_t physical = cursor->GetPhysicalRecNo();
    TRow low{0, 0, 0, "K"};
    TRow high{0, 0, 0, "K5"};
    cursor->SetRange(false, Image(*cursor, low).data(), 0, Image(*cursor, high).data(), 0);
    const int32_t ranged = cursor->GetRecordCount();
    // The current index named in another case changes nothing, the range included.
    cursor->SetIndexName("byName");
    EXPECT_TRUE(cursor->IsRangeActive());
    EXPECT_EQ(cursor->GetRecordCount(), ranged);
    // An unknown name raises 10022 naming it.
    try {
        cursor->SetIndexName("NOSUCH");
        FAIL() << "no error";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_INVALIDINDEXNAME);
        EXPECT_NE(std::string(error.what()).find("NOSUCH"), std::string::npos);
    }
    // Another index clears the range and keeps the record.
    cursor->ResetRange();
    ASSERT_TRUE(cursor->SetToRecNo(40));
    for (const std::string& order : AllOrders) {
        SCOPED_TRACE(order);
        Select(*cursor, order);
        EXPECT_FALSE(cursor->IsRangeActive());
        EXPECT_EQ(cursor->GetPhysicalRecNo(), physical);
        const std::vector<TRow> model = Ordered(rows, order);
        const auto at = std::find_if(model.begin(), model.end(), [&](const TRow& r) { return r.Physical == physical; });
        EXPECT_EQ(cursor->GetRecNo(), int32_t(at - model.begin()) + 1);
    }
    // BOF stays only while the record is still the first.
    cursor->SetIndexName("DOWN");
    cursor->SetToBegin();
    const int32_t firstDown = cursor->GetPhysicalRecNo();
    ASSERT_NE(firstDown, 1);
    cursor->SwitchToIndex(255);
    EXPECT_EQ(At(*cursor), (TStand{firstDown, firstDown, false, false}));
    cursor->SetToBegin();
    cursor->SetIndexName("");
    EXPECT_EQ(At(*cursor), (TStand{1, 1, true, false}));
    // A slot without an index is refused.
    for (uint8_t slot : {uint8_t(7), uint8_t(33), uint8_t(200)}) {
        EXPECT_EQ(ErrorOf([&] { cursor->SwitchToIndex(slot); }), VARNOK_INVALIDINDEXNAME) << int(slot);
    }
    // The empty name is slot 0: the primary index here, record order on a table
    // without one.
    cursor->SetIndexName("BYN");
    cursor->SetIndexName("");
    EXPECT_EQ(cursor->GetActiveIndex(), 0);
    EXPECT_FALSE(cursor->IsNaturalOrder());
    auto plain = Make("PLAIN", false);
    EXPECT_TRUE(plain->IsNaturalOrder());
    plain->SetIndexName("BYN");
    EXPECT_FALSE(plain->IsNaturalOrder());
    plain->SetIndexName("");
    EXPECT_TRUE(plain->IsNaturalOrder());
    EXPECT_EQ(plain->GetCurrentKeySize(), 4);
}

TEST_F(TNavigationTest, RecordOrderRanksTheLiveRecords) {
    auto cursor = Make("PLAIN", false);
    ASSERT_TRUE(cursor->IsNaturalOrder());
    std::vector<TRow> rows = Fill(*cursor, 40);
    // Deleted records leave gaps in the physical numbers, never in the ranks.
    for (int32_t physical : {1, 2, 17, 40}) {
        uint8_t bookmark[4];
        PutInt32(bookmark, physical);
        ASSERT_TRUE(cursor->SetToBookmark(bookmark, false, false));
        cursor->DeleteRecord(cursor->GetCurrentRecordData(), true);
    }
    EXPECT_EQ(cursor->GetRecordCount(), 36);
    cursor->SetToBegin();
    EXPECT_EQ(At(*cursor), (TStand{1, 3, true, false}));
    cursor->SetToEnd();
    EXPECT_EQ(At(*cursor), (TStand{36, 39, false, true}));
    ASSERT_TRUE(cursor->SetToRecNo(15));
    EXPECT_EQ(At(*cursor), (TStand{15, 18, false, false}));
    EXPECT_FALSE(cursor->SetToRecNo(37));
    EXPECT_EQ(At(*cursor), (TStand{36, 39, false, true}));
    // A bookmark of a deleted record finds the next live one, and says so.
    uint8_t bookmark[4];
    PutInt32(bookmark, 17);
    EXPECT_FALSE(cursor->SetToBookmark(bookmark, false, false));
    EXPECT_EQ(At(*cursor), (TStand{15, 18, false, false}));
    PutInt32(bookmark, 400);
    EXPECT_FALSE(cursor->SetToBookmark(bookmark, false, false));
    EXPECT_EQ(At(*cursor), (TStand{36, 39, false, false}));
}

TEST_F(TNavigationTest, BookmarksAndOtherCursors) {
    auto cursor = Make("NAV", true, false);
    std::vector<TRow> rows = Fill(*cursor, 150);
    auto other = OpenCursor("NAV", false);
    for (const std::string& order : AllOrders) {
        SCOPED_TRACE(order);
        Select(*cursor, order);
        ASSERT_TRUE(cursor->SetToRecNo(90));
        const TStand stand = At(*cursor);
        std::vector<uint8_t> mark(size_t(cursor->GetCurrentKeySize()));
        cursor->GetBookmark(mark.data());
        cursor->SetToBegin();
        EXPECT_TRUE(cursor->SetToBookmark(mark.data(), false, false));
        EXPECT_EQ(At(*cursor), stand);
        std::vector<uint8_t> before(mark.size());
        ASSERT_TRUE(cursor->SetToRecNo(89));
        cursor->GetBookmark(before.data());
        EXPECT_EQ(cursor->CompareBookmarks(before.data(), mark.data()), -1);
        EXPECT_EQ(cursor->CompareBookmarks(mark.data(), before.data()), 1);
        EXPECT_EQ(cursor->CompareBookmarks(mark.data(), mark.data()), 0);

        // The other cursor, in another order, goes to the same record.
        Select(*other, order == "BYN" ? "BYNAME" : "BYN");
        EXPECT_EQ(other->SetToCursor(*cursor), 0);
        EXPECT_EQ(other->GetPhysicalRecNo(), cursor->GetPhysicalRecNo());
    }
    // A record outside the other's range is not found there.
    cursor->SetIndexName("BYN");
    ASSERT_TRUE(cursor->SetToRecNo(1));  // N = 0
    other->SetIndexName("BYN");
    TRow low{0, 0, 10, ""};
    other->SetRange(false, Image(*other, low).data(), 1, Image(*other, low).data(), 1);
    other->SetToBegin();
    const TStand kept = At(*other);
    EXPECT_EQ(other->SetToCursor(*cursor), VARNOK_RECNOTFOUND);
    EXPECT_EQ(At(*other), kept);
    // Nor is the record of a cursor that stands nowhere.
    cursor->SetRange(false, Image(*cursor, low).data(), 1, Image(*cursor, TRow{0, 0, 9, ""}).data(), 1);
    EXPECT_EQ(other->SetToCursor(*cursor), VARNOK_RECNOTFOUND);
}

TEST_F(TNavigationTest, ClosedCursorsAndCursorsOfOtherTablesAreRefused) {
    auto cursor = Make("NAV");
    Fill(*cursor, 3);
    auto other = Make("OTHER");
    Fill(*other, 3);
    ASSERT_TRUE(other->SetToRecNo(2));
    EXPECT_EQ(cursor->SetToCursor(*other), VARNOK_RECNOTFOUND);
    other->CloseCursor();
    EXPECT_EQ(cursor->SetToCursor(*other), VARNOK_RECNOTFOUND);
    // A closed cursor has no position to move.
    uint8_t key[MaxKeySize] = {};
    other->SetIndexName("BYN");
    other->SwitchToIndex(255);
    other->SetToBegin();
    other->SetToEnd();
    EXPECT_FALSE(other->SetToRecNo(1));
    EXPECT_FALSE(other->SetToBookmark(key, false, false));
    EXPECT_FALSE(other->Find(true, key, 0, true, 0, nullptr));
    other->SetRange(true, key, 0, key, 0);
    other->ResetRange();
    EXPECT_EQ(other->SetToCursor(*cursor), VARNOK_RECNOTFOUND);
    EXPECT_EQ(other->GetRecNo(), 0);
    EXPECT_EQ(other->GetRecordCount(), 0);
}

TEST_F(TNavigationTest, KeepFlagsOnABookmark) {
    auto cursor = Make("NAV", true, false);
    std::vector<TRow> rows = Fill(*cursor, 10);
    auto writer = OpenCursor("NAV", false);
    cursor->SetIndexName("BYNAME");
    cursor->SetToBegin();
    ASSERT_TRUE(cursor->IsBof());
    std::vector<uint8_t> mark(size_t(cursor->GetCurrentKeySize()));
    cursor->GetBookmark(mark.data());
    // Still the first: BOF stays.
    EXPECT_TRUE(cursor->SetToBookmark(mark.data(), true, false));
    EXPECT_TRUE(cursor->IsBof());
    // No longer the first: BOF goes.
    TRow before{0, 0, 1, "A"};
    Append(*writer, before);
    EXPECT_TRUE(cursor->SetToBookmark(mark.data(), true, false));
    EXPECT_EQ(At(*cursor), (TStand{2, Ordered(rows, "BYNAME").front().Physical, false, false}));
    // In record order a refresh keeps BOF and EOF as well.
    cursor->SwitchToIndex(255);
    for (bool atEnd : {false, true}) {
        if (atEnd) {
            cursor->SetToEnd();
        } else {
            cursor->SetToBegin();
        }
        const TStand stand = At(*cursor);
        TRow more{0, 0, 2, "B" + std::to_string(atEnd)};
        Append(*writer, more);
        cursor->Refresh();
        EXPECT_EQ(At(*cursor).Bof, stand.Bof);
        EXPECT_EQ(At(*cursor).Eof, atEnd ? false : stand.Eof);  // EOF stays only on the last record
    }
}

// Another cursor of this program changes the table: the first finds its record
// again at its next operation.
TEST_F(TNavigationTest, ASecondCursorChangesTheTable) {
    auto cursor = Make("NAV", true, false);
    std::vector<TRow> rows = Fill(*cursor, 100);
    auto writer = OpenCursor("NAV", false);
    cursor->SetIndexName("BYNAME");
    ASSERT_TRUE(cursor->SetToRecNo(50));
    const int32_t physical = cursor->GetPhysicalRecNo();
    // Ten names before every other: the record's number moves up by ten.
    for (int i = 0; i < 10; ++i) {
        TRow row{0, 0, i, "A" + std::to_string(i)};
        Append(*writer, row);
    }
    cursor->Refresh();
    EXPECT_EQ(cursor->GetRecordCount(), 110);
    EXPECT_EQ(At(*cursor), (TStand{60, physical, false, false}));
    cursor->MoveBy(1);
    EXPECT_EQ(cursor->GetRecNo(), 61);
    // The record itself goes: the cursor stands on the one after it.
    ASSERT_TRUE(cursor->SetToRecNo(60));
    writer->SetIndexName("BYNAME");
    ASSERT_EQ(writer->SetToCursor(*cursor), 0);
    writer->DeleteRecord(writer->GetCurrentRecordData(), true);
    const std::vector<TRow> model = Ordered(rows, "BYNAME");
    cursor->Refresh();
    EXPECT_EQ(cursor->GetRecordCount(), 109);
    EXPECT_EQ(At(*cursor), (TStand{60, model[50].Physical, false, false}));
    // In record order the rank follows the live records.
    cursor->SwitchToIndex(255);
    const int32_t rank = cursor->GetRecNo();
    ASSERT_GT(rank, 1);
    writer->SwitchToIndex(255);
    ASSERT_TRUE(writer->SetToRecNo(1));
    writer->DeleteRecord(writer->GetCurrentRecordData(), true);
    cursor->Refresh();
    EXPECT_EQ(cursor->GetRecNo(), rank - 1);
    EXPECT_EQ(cursor->GetRecordCount(), 108);
}

// Another cursor changes the record this one stands on, then this one moves
// without a read of its own first: the move starts from the record found again
// by its old key (the first key not below it), so -1 gives the record before
// the old place in the new order, and +1 the one after the record found.
TEST_F(TNavigationTest, AMoveAfterAnotherCursorChangedTheCurrentRecord) {
    // The table's names sort as "K100000".."K1xxxxx"; the cursor stands on the
    // 51st of 200, in a middle leaf.
    struct TCase {
        const char* Change;
        std::string NewName;  // empty: the record is deleted
        int32_t Neighbour;    // >= 0: the new name is this record's (0-based, old order) with "0" added
        int32_t Step;
        int32_t Expected;  // place in the new order of the record reached
    };
    const TCase cases[] = {
        {"a longer key that keeps its place", "", 50, -1, 50},
        {"a longer key that keeps its place, forwards", "", 50, 1, 52},
        {"a key that moves before its neighbour in the leaf", "", 48, -1, 51},
        {"a key that moves before its neighbour in the leaf, forwards", "", 48, 1, 53},
        {"a key that moves to the last leaf", "ZZZ", -1, -1, 50},
        {"a key that moves to the last leaf, forwards", "ZZZ", -1, 1, 52},
        {"a key that moves to the first leaf", "A", -1, -1, 51},
        {"a key that moves to the first leaf, forwards", "A", -1, 1, 53},
        {"deleted", "", -1, -1, 50},
        {"deleted, forwards", "", -1, 1, 52},
    };
    int32_t table = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Change);
        const std::string name = "MOVE" + std::to_string(table++);
        auto cursor = Make(name, true, false);
        std::vector<TRow> rows = Fill(*cursor, 200);
        auto writer = OpenCursor(name, false);
        cursor->SetIndexName("BYNAME");
        writer->SetIndexName("BYNAME");
        ASSERT_TRUE(cursor->SetToRecNo(51));
        const std::vector<TRow> before = Ordered(rows, "BYNAME");
        const int32_t physical = cursor->GetPhysicalRecNo();
        ASSERT_EQ(physical, before[50].Physical);
        ASSERT_EQ(writer->SetToCursor(*cursor), 0);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const TRow& r) { return r.Physical == physical; });
        const std::string newName = c.Neighbour >= 0 ? before[size_t(c.Neighbour)].Name + "0" : c.NewName;
        if (newName.empty()) {
            writer->DeleteRecord(writer->GetCurrentRecordData(), true);
            rows.erase(row);
        } else {
            row->Name = newName;
            std::vector<uint8_t> image = Image(*writer, *row);
            writer->ModifyRecord(image.data(), true, true);
        }
        const std::vector<TRow> after = Ordered(rows, "BYNAME");
        cursor->MoveBy(c.Step);
        EXPECT_EQ(cursor->GetRecordCount(), int32_t(after.size()));
        EXPECT_EQ(At(*cursor), (TStand{c.Expected, after[size_t(c.Expected - 1)].Physical, false, false}));
        // The position is whole: a step back reaches the neighbour in the new order.
        const int32_t back = c.Expected - c.Step;
        cursor->MoveBy(-c.Step);
        EXPECT_EQ(At(*cursor), (TStand{back, after[size_t(back - 1)].Physical, false, false}));
    }
}

// In record order the cursor stands on a physical record: when another cursor
// deletes it, a move starts from the next live record.
TEST_F(TNavigationTest, AMoveInRecordOrderAfterAnotherCursorDeletedTheCurrentRecord) {
    for (int32_t step : {-1, 1}) {
        SCOPED_TRACE(step);
        const std::string name = "RECMOVE" + std::to_string(step + 1);
        auto cursor = Make(name, false, false);
        Fill(*cursor, 40);
        auto writer = OpenCursor(name, false);
        ASSERT_TRUE(cursor->SetToRecNo(20));
        ASSERT_EQ(cursor->GetPhysicalRecNo(), 20);
        ASSERT_EQ(writer->SetToCursor(*cursor), 0);
        writer->DeleteRecord(writer->GetCurrentRecordData(), true);
        cursor->MoveBy(step);
        EXPECT_EQ(cursor->GetRecordCount(), 39);
        // Found again on record 21 (rank 20), then one step: to 19 or 22.
        EXPECT_EQ(At(*cursor), (TStand{20 + step, step < 0 ? 19 : 22, false, false}));
    }
}

// A cursor keeps its own copy of the current leaf and renews it only when the
// cached leaf changed: a key another cursor puts into that very leaf must be
// the one a step lands on, and the one record numbers and bookmarks see.
TEST_F(TNavigationTest, AChangedLeafIsSeenThroughTheCursorsCopy) {
    auto cursor = Make("NAV", true, false);
    std::vector<TRow> rows;
    for (const char* name : {"B", "D", "F", "H"}) {
        TRow row{0, 0, 1, name};
        Append(*cursor, row);
        rows.push_back(row);
    }
    auto writer = OpenCursor("NAV", false);
    cursor->SetIndexName("BYNAME");
    ASSERT_TRUE(cursor->SetToRecNo(2));  // on D
    EXPECT_EQ(cursor->GetPhysicalRecNo(), rows[1].Physical);
    TRow inserted{0, 0, 1, "E"};
    Append(*writer, inserted);
    cursor->MoveBy(1);
    EXPECT_EQ(At(*cursor), (TStand{3, inserted.Physical, false, false}));
    std::vector<uint8_t> bookmark(size_t(cursor->GetCurrentKeySize()));
    cursor->GetBookmark(bookmark.data());
    EXPECT_EQ(bookmark[1], 'E');  // after the presence byte
}

// Another program changes the table while this one walks an index whose pages
// are not all cached: a page read finds the change and the walk starts again
// from the record it stood on, now at its new place.
TEST_F(TNavigationTest, AnotherProgramChangesTheTableUnderAWalk) {
    auto cursor = Make("NAV", true, false);
    std::vector<TRow> rows = Fill(*cursor, 1200);
    cursor->CloseCursor();
    TDataSession otherSession(0);
    TDataDirectory& otherDir = otherSession.OpenDatabase("Sales", Folder.Name(""));
    auto reader = OpenCursor("NAV", false);
    auto writer = OpenCursor("NAV", false, &otherDir);
    // Pages of other indexes in the cache too: the refresh drops them all,
    // and more than it keeps for reuse.
    reader->SetIndexName("BYN");
    reader->SetToEnd();
    reader->SetIndexName("BYNAME");
    const std::vector<TRow> model = Ordered(rows, "BYNAME");
    ASSERT_TRUE(reader->SetToRecNo(600));
    // The writer adds names that sort first; its flush reaches the files.
    for (int i = 0; i < 5; ++i) {
        TRow row{0, 0, i, "A" + std::to_string(i)};
        Append(*writer, row);
    }
    // A long move reads leaves the reader's small cache does not hold.
    reader->MoveBy(400);
    EXPECT_EQ(reader->GetRecordCount(), 1205);
    EXPECT_EQ(At(*reader), (TStand{1005, model[999].Physical, false, false}));
    reader->MoveBy(-999);
    EXPECT_EQ(reader->GetRecNo(), 6);
    EXPECT_EQ(reader->GetPhysicalRecNo(), model[0].Physical);
}

}  // namespace
}  // namespace varnok3::testing
