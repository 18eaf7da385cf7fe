// Restructuring a table: the three ways (header update, index rebuild, full
// rebuild), what is lost on the way and what the hook answers, progress, the
// record IDs and the files left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/value_types.h"
#include "tests/gen3/engine/cursor/cursor_fixture.h"

namespace varnok3::testing {
namespace {

constexpr int32_t NField = 2;
constexpr int32_t NameField = 3;

struct TLoss {
    uint8_t Cause;
    std::string Context;
};

class TRestructureTest : public TCursorTest {
public:
    // ID (autoinc, primary), N integer, NAME string[10]; the full text over NAME.
    static TAlterTableParams Definition() {
        TAlterTableParams params;
        static_cast<TCreateTableParams&>(params) = ThreeFields();
        params.IndexDefs[TextIndexSlot] = IndexDef("", {3});
        return params;
    }
    // One record per entry: N and NAME.
    void Make(const std::vector<std::pair<int32_t, std::string>>& rows, bool inMemory = false) {
        TCreateTableParams params = Definition();
        params.Overwrite = true;
        TDataCursor creator(*Dir);
        creator.SetTableName("T");
        creator.SetExclusive(true);
        creator.SetInMemory(inMemory);
        creator.CreateTable(params);
        auto cursor = Open(inMemory);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (const auto& [n, name] : rows) {
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
            cursor->PutField(NameField, record.data(), false, false, reinterpret_cast<const uint8_t*>(name.c_str()));
            cursor->AppendRecord(record.data(), false);
        }
    }
    std::unique_ptr<TDataCursor> Open(bool inMemory = false) {
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName("T");
        cursor->SetExclusive(true);
        cursor->SetInMemory(inMemory);
        cursor->OpenCursor();
        return cursor;
    }
    // Restructures T; the hook answers `Continue` false at the loss numbered
    // `stopAt` (from 1), `StopAsking` at `quietAt`.
    void Alter(TAlterTableParams& params, int stopAt = 0, int quietAt = 0, bool inMemory = false) {
        TDataCursor cursor(*Dir);
        cursor.SetTableName("T");
        cursor.SetExclusive(true);
        cursor.SetInMemory(inMemory);
        cursor.SetRestructureProgressCallback([&](TDataCursor&, uint16_t percent) { Progress.push_back(percent); });
        cursor.SetDataLostCallback([&, stopAt, quietAt](TDataCursor&, uint8_t cause, const std::string& context,
                                                        bool& go, bool& stop) {
            Losses.push_back({cause, context});
            if (int(Losses.size()) == stopAt) go = false;
            if (int(Losses.size()) == quietAt) stop = true;
        });
        cursor.AlterTable(params);
    }
    // (RecordID, N, NAME) of every record in record order; N -1 for NULL.
    std::vector<std::tuple<int32_t, int32_t, std::string>> Rows(int32_t nField = NField, int32_t nameField = NameField,
                                                                 bool inMemory = false) {
        auto cursor = Open(inMemory);
        cursor->SwitchToIndex(255);
        std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == 0) {
            int32_t n = -1;
            char name[64] = {};
            bool isNull = true;
            if (nField > 0) cursor->GetField(nField, record.data(), isNull, reinterpret_cast<uint8_t*>(&n));
            if (nField > 0 && isNull) n = -1;
            cursor->GetField(nameField, record.data(), isNull, reinterpret_cast<uint8_t*>(name));
            if (record[RecordLayout::Status] != RecordLive) ADD_FAILURE() << "a record the table lists was freed";
            rows.emplace_back(TDataCursor::GetRecordID(record.data()), n, name);
        }
        return rows;
    }
    bool Has(const std::string& file) { return Folder.Has(file); }
    bool PrivateFolderEmpty() {
        const std::string folder = Private.Os("");
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
    }

    std::vector<uint16_t> Progress;
    std::vector<TLoss> Losses;
};

using TRows = std::vector<std::tuple<int32_t, int32_t, std::string>>;

TEST_F(TRestructureTest, RenamingAFieldOnlyUpdatesTheHeaders) {
    Make({{1, "cat"}, {2, "dog"}});
    TAlterTableParams params = Definition();
    params.FieldDefs[2].Name = "TITLE";
    params.Description = "renamed";
    Alter(params);
    EXPECT_FALSE(Has("T.IBK"));
    EXPECT_FALSE(Has("T.DBK"));
    EXPECT_TRUE(Progress.empty());
    EXPECT_EQ(Open()->Fields().GetPhysicalFieldDescriptor(3).Name, "TITLE");
    EXPECT_EQ(Rows(), (TRows{{1, 1, "cat"}, {2, 2, "dog"}}));
}

TEST_F(TRestructureTest, ANewUniqueIndexDropsDuplicatesOnlyOnceTheRebuildCompleted) {
    const std::vector<std::pair<int32_t, std::string>> rows{{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}, {2, "e"}};
    TAlterTableParams params = Definition();
    params.IndexCount = 1;
    params.IndexDefs[1] = IndexDef("ByN", {2}, true);

    // Continued: each duplicate after the first is reported and deleted.
    Make(rows);
    Alter(params);
    ASSERT_EQ(Losses.size(), 2u);
    EXPECT_EQ(Losses[0].Cause, dlKeyViolation);
    EXPECT_EQ(Losses[0].Context, "ByN");
    EXPECT_EQ(Rows(), (TRows{{1, 1, "a"}, {2, 2, "b"}, {4, 3, "d"}}));
    EXPECT_TRUE(Has("T.IBK"));
    EXPECT_FALSE(Has("T.DBK"));
    EXPECT_EQ(Progress.back(), 100);
    {
        auto cursor = Open();
        EXPECT_EQ(cursor->GetTableRecordCount(), 3);
        cursor->SetIndexName("ByN");
        EXPECT_EQ(cursor->GetRecordCount(), 3);
    }

    // Stopped after a duplicate was continued: nothing is lost, the index file
    // is the old one and its backup gone.
    Make(rows);
    Losses.clear();
    Alter(params, 2);
    EXPECT_EQ(Rows(), (TRows{{1, 1, "a"}, {2, 2, "b"}, {3, 2, "c"}, {4, 3, "d"}, {5, 2, "e"}}));
    EXPECT_FALSE(Has("T.IBK"));
    auto cursor = Open();
    EXPECT_EQ(cursor->GetTable()->IndexFile().GetIndexCount(), 0);
    EXPECT_EQ(cursor->GetTableRecordCount(), 5);
}

// Records a rebuild would drop for key violations stay when it is stopped,
// also when the table's pages were written to the disk before the stop.
TEST_F(TRestructureTest, AStoppedIndexRebuildDeletesNothingEvenAfterAFlush) {
    const std::vector<std::pair<int32_t, std::string>> rows{{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}, {2, "e"}};
    Make(rows);
    TAlterTableParams params = Definition();
    params.IndexCount = 1;
    params.IndexDefs[1] = IndexDef("ByN", {2}, true);
    int losses = 0;
    {
        TDataCursor cursor(*Dir);
        cursor.SetTableName("T");
        cursor.SetExclusive(true);
        cursor.SetDataLostCallback([&](TDataCursor& restructured, uint8_t, const std::string&, bool& go, bool&) {
            // The first duplicate is continued; at the second everything cached
            // goes to the disk, then the rebuild is stopped.
            if (++losses < 2) return;
            restructured.FlushBuffers(true, false, true, true, true);
            go = false;
        });
        cursor.AlterTable(params);
    }
    EXPECT_EQ(losses, 2);
    EXPECT_EQ(Rows(), (TRows{{1, 1, "a"}, {2, 2, "b"}, {3, 2, "c"}, {4, 3, "d"}, {5, 2, "e"}}));
    auto cursor = Open();
    EXPECT_EQ(cursor->GetTableRecordCount(), 5);
    EXPECT_EQ(cursor->GetTable()->IndexFile().GetIndexCount(), 0);
    // Every record is found through the primary index as well.
    EXPECT_EQ(cursor->GetRecordCount(), 5);
}

TEST_F(TRestructureTest, ChangingOnlyTheStopWordsRebuildsTheFullText) {
    Make({{1, "cat dog"}});
    TAlterTableParams params = Definition();
    params.StopWords = {"cat"};
    params.DeleteBackups = true;
    Alter(params);
    EXPECT_FALSE(Has("T.IBK"));
    EXPECT_FALSE(Has("T.DBK"));
    auto cursor = Open();
    cursor->LoadTextIndexParams();
    ASSERT_EQ(cursor->GetStopWords().Count(), 1);
    cursor->SwitchToIndex(TextIndexSlot);
    EXPECT_EQ(cursor->GetRecordCount(), 1);  // DOG alone
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cursor->GetCurrentKey()) + 3), "DOG");
}

TEST_F(TRestructureTest, AFullRebuildCarriesValuesByFieldNumber) {
    Make({{1, "cat"}, {2, "12"}, {3, "dog"}});
    {
        auto cursor = Open();  // a gap in the RecordIDs, and a later counter
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
        cursor->DeleteRecord(record.data(), true);
    }
    // NAME becomes an integer field placed first, N is dropped, TEXT is new.
    TAlterTableParams params = Definition();
    params.FieldDefs = {Def(3, "NUM", ftInteger), Def(1, "ID", ftInteger, 0, fstAutoInc), Def(9, "TEXT", ftString, 5)};
    params.IndexDefs[0] = IndexDef("", {1}, true);
    params.IndexDefs[TextIndexSlot] = IndexDef("", {9});
    Alter(params, 0, 3);
    // N dropped (cause 3) for each record until the hook stops asking; "dog" is
    // no number (cause 4) but asked no more.
    ASSERT_EQ(Losses.size(), 3u);
    EXPECT_EQ(Losses[0].Cause, dlFieldDropped);
    EXPECT_EQ(Losses[0].Context, "N");
    EXPECT_EQ(Progress.back(), 100);
    EXPECT_TRUE(Has("T.DBK"));
    EXPECT_TRUE(PrivateFolderEmpty());
    EXPECT_EQ(Rows(1, 3), (TRows{{2, 12, ""}, {3, -1, ""}}));
    auto cursor = Open();
    EXPECT_EQ(cursor->Fields().GetPhysicalFieldDescriptor(2).Name, "ID");
    EXPECT_EQ(cursor->GetTable()->IndexFile().GetIndexDescriptor(0).FieldNumbers[0], 2);
    // The counter is kept: the next record continues after 3.
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->InitRecordBuffer(record.data());
    cursor->AppendRecord(record.data(), true);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 4);
}

// BLOB values cross a full rebuild whole, in the new block size, with the
// full-text words of the memo; a BLOB field turned into another type and a
// field turned into a BLOB lose their values (cause 4), NULLs stay NULL.
TEST_F(TRestructureTest, AFullRebuildCopiesBlobValues) {
    constexpr int32_t MemoField = 3;
    constexpr int32_t DataField = 4;
    using Bytes = std::vector<uint8_t>;
    const auto pattern = [](size_t size, uint8_t seed) {
        Bytes value(size);
        for (size_t i = 0; i < size; ++i) value[i] = uint8_t(seed + i * 7);
        return value;
    };
    std::string words = "alpha beta";
    while (words.size() < 70000) words += " lorem";
    words += " omega";
    const Bytes memo(words.begin(), words.end());
    // (MEMO, DATA) per record; empty for NULL. 64-byte blocks hold 64 - 17 bytes.
    const std::vector<std::pair<Bytes, Bytes>> values{
        {memo, pattern(1, 1)}, {{}, pattern(3 * 47 + 5, 2)}, {{'h', 'i'}, {}}, {{}, {}}, {{}, pattern(47, 3)}};
    TAlterTableParams params;
    static_cast<TCreateTableParams&>(params) = ThreeFields();
    params.FieldDefs = {Def(1, "ID", ftInteger, 0, fstAutoInc), Def(2, "N", ftInteger),
                        Def(3, "MEMO", ftBlob, 0, subMemo), Def(4, "DATA", ftBlob)};
    params.BlobBlockSize = 64;
    {
        TCreateTableParams create = params;
        create.Overwrite = true;
        TDataCursor creator(*Dir);
        creator.SetTableName("T");
        creator.SetExclusive(true);
        creator.CreateTable(create);
        auto cursor = Open();
        int32_t n = 0;
        for (const auto& [memoValue, dataValue] : values) {
            Bytes record(size_t(cursor->GetRecordSize()));
            cursor->InitRecordBuffer(record.data());
            ++n;
            cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
            for (const auto& [field, value] : {std::pair{MemoField, &memoValue}, std::pair{DataField, &dataValue}}) {
                if (value->empty()) continue;
                int32_t size = 0;
                ASSERT_EQ(cursor->OpenBlob(field, record.data(), bmReadWrite, false, true, size), 0);
                ASSERT_EQ(cursor->PutBlob(field, record.data(), 0, value->data(), int32_t(value->size()), false), 0);
            }
            cursor->AppendRecord(record.data(), false);
        }
    }
    const auto read = [&](TDataCursor& cursor, Bytes record, int32_t field) {
        int32_t size = 0;
        EXPECT_EQ(cursor.OpenBlob(field, record.data(), bmRead, false, false, size), 0);
        Bytes value(size_t(size), 0);
        int32_t got = 0;
        EXPECT_EQ(cursor.GetBlob(field, record.data(), 0, value.data(), size, got, false), 0);
        EXPECT_EQ(cursor.FreeBlob(field, record.data(), false, false), 0);
        return value;
    };
    const auto records = [&](TDataCursor& cursor) {
        std::vector<Bytes> all;
        Bytes record(size_t(cursor.GetRecordSize()));
        cursor.SwitchToIndex(255);
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) all.push_back(record);
        return all;
    };

    // A new block size and a full-text index over the memo.
    params.BlobBlockSize = 128;
    params.IndexDefs[TextIndexSlot] = IndexDef("", {3});
    Alter(params);
    EXPECT_TRUE(Losses.empty());
    {
        auto cursor = Open();
        EXPECT_EQ(cursor->GetBlobBlockSize(), 128);
        const std::vector<Bytes> rows = records(*cursor);
        ASSERT_EQ(rows.size(), values.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(read(*cursor, rows[i], MemoField), values[i].first) << i;
            EXPECT_EQ(read(*cursor, rows[i], DataField), values[i].second) << i;
        }
        cursor->SwitchToIndex(TextIndexSlot);
        Bytes record(size_t(cursor->GetRecordSize()));
        int32_t keys = 0;
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == 0) ++keys;
        EXPECT_EQ(keys, 5);  // ALPHA, BETA, LOREM, OMEGA, HI
    }
    // New stop words rebuild only the full-text index, reading the memos from
    // the BLOB file.
    const auto textKeys = [&] {
        auto cursor = Open();
        cursor->SwitchToIndex(TextIndexSlot);
        Bytes record(size_t(cursor->GetRecordSize()));
        int32_t keys = 0;
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == 0) ++keys;
        return keys;
    };
    params.StopWords = {"lorem"};
    Alter(params);
    EXPECT_TRUE(Has("T.IBK"));
    EXPECT_EQ(textKeys(), 4);  // ALPHA, BETA, OMEGA, HI

    // DATA becomes a string, N a BLOB: every value of either is lost.
    params.FieldDefs[1] = Def(2, "N", ftBlob);
    params.FieldDefs[3] = Def(4, "DATA", ftString, 10);
    Alter(params);
    ASSERT_EQ(Losses.size(), 8u);  // N of each record, DATA of three
    int32_t data = 0;
    for (const TLoss& loss : Losses) {
        EXPECT_EQ(loss.Cause, dlConversionFailed);
        data += loss.Context == "DATA" ? 1 : 0;
    }
    EXPECT_EQ(data, 3);
    auto cursor = Open();
    const std::vector<Bytes> rows = records(*cursor);
    ASSERT_EQ(rows.size(), values.size());
    EXPECT_EQ(read(*cursor, rows[0], MemoField), memo);
}

TEST_F(TRestructureTest, AStoppedFullRebuildLeavesTheTableAsItWas) {
    Make({{1, "cat"}, {2, "dog"}});
    TAlterTableParams params = Definition();
    params.FieldDefs[2] = Def(3, "NAME", ftString, 20);
    params.FieldDefs.push_back(Def(4, "X", ftInteger));
    params.FieldDefs.erase(params.FieldDefs.begin() + 1);  // N dropped
    Alter(params, 1);
    EXPECT_EQ(Rows(), (TRows{{1, 1, "cat"}, {2, 2, "dog"}}));
    EXPECT_FALSE(Has("T.DBK"));
    EXPECT_TRUE(PrivateFolderEmpty());

    // Without a hook the losses pass; DeleteBackups keeps no old files.
    params.DeleteBackups = true;
    TDataCursor cursor(*Dir);
    cursor.SetTableName("T");
    cursor.SetExclusive(true);
    cursor.AlterTable(params);
    EXPECT_FALSE(Has("T.DBK"));
    EXPECT_EQ(Rows(0, 2), (TRows{{1, -1, "cat"}, {2, -1, "dog"}}));
}

TEST_F(TRestructureTest, AnInMemoryTableIsRebuiltInMemoryAndNeverBackedUp) {
    Make({{1, "cat"}}, true);
    TAlterTableParams params = Definition();
    params.FieldDefs[2] = Def(3, "NAME", ftString, 20);
    Alter(params, 0, 0, true);
    EXPECT_FALSE(Has("T.DAT"));
    EXPECT_FALSE(Has("T.DBK"));
    EXPECT_TRUE(PrivateFolderEmpty());
    EXPECT_EQ(Rows(NField, NameField, true), (TRows{{1, 1, "cat"}}));
    EXPECT_FALSE(FileList()->FileExists(Dir->Path() + "T.DBK", true));
}

TEST_F(TRestructureTest, RefusedRestructuresChangeNothing) {
    Make({{1, "cat"}});
    const struct {
        const char* Name;
        std::function<void(TDataCursor&, TAlterTableParams&)> Prepare;
        uint16_t Code;
    } cases[] = {
        {"counter below -1", [](TDataCursor&, TAlterTableParams& p) { p.LastAutoIncValue = -2; }, VARNOK_FLDLIMIT},
        {"open cursor", [](TDataCursor& c, TAlterTableParams&) { c.OpenCursor(); }, VARNOK_TABLEOPEN},
        {"shared cursor", [](TDataCursor& c, TAlterTableParams&) { c.SetExclusive(false); }, VARNOK_NEEDEXCLACCESS},
        {"unknown index field",
         [](TDataCursor&, TAlterTableParams& p) {
             p.IndexCount = 1;
             p.IndexDefs[1] = IndexDef("X", {7});
         },
         VARNOK_INVALIDIDXDESC},
    };
    for (const auto& c : cases) {
        TDataCursor cursor(*Dir);
        cursor.SetTableName("T");
        cursor.SetExclusive(true);
        TAlterTableParams params = Definition();
        params.FieldDefs[2].Name = "OTHER";
        c.Prepare(cursor, params);
        try {
            cursor.AlterTable(params);
            ADD_FAILURE() << c.Name;
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, c.Code) << c.Name;
        }
        cursor.CloseCursor();
    }
    auto cursor = Open();
    EXPECT_EQ(cursor->Fields().GetPhysicalFieldDescriptor(3).Name, "NAME");
}

}  // namespace
}  // namespace varnok3::testing
