// Canned results: re-executing a prepared SELECT empties a temporary result
// in memory instead of truncating its files, and it must then read exactly as
// a fresh statement's result, RecordIDs included, whatever size the result
// had before; results of many rows with BLOB values.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/files/buffered_file.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/differential_support.h"
#include "gen4/support/locale_string_list.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

constexpr ColumnInfo ReuseColumns[] = {
    {"Id", Kind::Int, dtInteger, 0},
    {"G", Kind::Int, dtInteger, 0},
    {"V", Kind::Int, dtInteger, 0},
};

void MakeReuseTable(SqlProgram& program) {
    std::vector<std::vector<Value>> rows;
    for (int id = 1; id <= 200; ++id) {
        std::vector<Value> row(3);
        row[0].Number = id;
        row[1].Number = id % 7;
        if (id % 11 != 0) row[2].Number = (id * 37) % 23;
        rows.push_back(std::move(row));
    }
    FillTable(program, "Reused", ReuseColumns,
              [](const std::vector<TFieldDescriptor>& laidOut) {
                  return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{1}}, true)};
              },
              rows);
}

TDataCursor* Execute(TQueryStatement& statement, int32_t value) {
    return ExecuteWithIntegers(statement, {std::optional<int32_t>(value)});
}

TEST(ResultReuse, ReExecutionReadsAsAFreshStatement) {
    SqlProgram program;
    MakeReuseTable(program);
    // Ties of the ORDER BY fall to the RecordIDs; TOP deletes rows of the
    // result while it is made; the parameter sizes results from none to
    // more rows than are emptied one by one.
    const char* const texts[] = {
        "SELECT Id, V FROM Reused WHERE Id < ? ORDER BY V",
        "SELECT DISTINCT V FROM Reused WHERE Id < ?",
        "SELECT G, COUNT(*), SUM(V) FROM Reused WHERE Id < ? GROUP BY G",
        "SELECT Id, V FROM Reused WHERE Id < ? ORDER BY V DESC TOP 5",
        "SELECT V, G FROM Reused WHERE Id < ?",
        "SELECT COUNT(*) FROM Reused WHERE Id < ?",
    };
    const int32_t values[] = {10, 3, 150, 40, 1, 0, 66, 66, 201, 12, 12};
    for (const char* text : texts) {
        auto reused = program.Prepare(text);
        for (int32_t value : values) {
            TDataCursor* again = Execute(*reused, value);
            ASSERT_NE(again, nullptr);
            const Rows answer = RowsWithIds(*again, false);
            auto fresh = program.Prepare(text);
            TDataCursor* first = Execute(*fresh, value);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(answer, RowsWithIds(*first, false)) << text << " with " << value;
        }
    }
}

// An emptied result holds its cache's buffers past its end for the units its
// next run adds: a held buffer is never written, nor read before its unit is
// added again, and is readied as a new one then. Runs of more units, fewer,
// none and more again each read as a fresh statement's result.
TEST(ResultReuse, BuffersHeldPastTheEmptiedEndAreNeitherWrittenNorRead) {
    SqlProgram program;
    MakeReuseTable(program);
    const char* const text = "SELECT Id, G, V FROM Reused WHERE Id < ? ORDER BY V";
    auto reused = program.Prepare(text);
    // The first data unit as written: the slots past the run's last row are
    // as clear as a new unit's.
    auto firstUnit = [](TDataCursor& result) {
        TDataTable& table = *result.GetTable();
        table.FlushBuffers(false, false, false, false, false);
        auto* file = dynamic_cast<TBufferedFile*>(table.GetTableFile(tfData));
        std::vector<uint8_t> bytes(size_t(file->GetRecordSize()));
        if (file->GetBufferCount() > 0) file->ReadAt(file->GetDataOffset(), bytes.data(), int32_t(bytes.size()), false);
        return bytes;
    };
    // Runs whose result is written out before the next run are checked
    // unit by unit; the others leave their changes to the next run's emptying.
    const std::pair<int32_t, bool> runs[] = {{201, false}, {5, true}, {120, false}, {0, false}, {201, true}, {30, true}};
    bool held = false;
    for (const auto& [value, written] : runs) {
        SCOPED_TRACE(value);
        TDataCursor* again = Execute(*reused, value);
        ASSERT_NE(again, nullptr);
        for (TTableFileKind kind : {tfData, tfIndex}) {
            auto* file = dynamic_cast<TBufferedFile*>(again->GetTable()->GetTableFile(kind));
            ASSERT_NE(file, nullptr);
            EXPECT_TRUE(file->CacheIsConsistent()) << kind;
            const int32_t count = file->GetBufferCount();
            for (int32_t number : file->RecentNumbers(true)) EXPECT_LE(number, count) << kind;
            held = held || file->SpareCount() > 0;
        }
        auto fresh = program.Prepare(text);
        TDataCursor* first = Execute(*fresh, value);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(RowsWithIds(*again, false), RowsWithIds(*first, false));
        if (written) {
            EXPECT_TRUE(firstUnit(*again) == firstUnit(*first));
        }
        again->SwitchToIndex(NaturalOrderIndex);
        first->SwitchToIndex(NaturalOrderIndex);
        EXPECT_EQ(RowsWithIds(*again, false), RowsWithIds(*first, false)) << "in natural order";
    }
    EXPECT_TRUE(held);
}

// An emptied result keeps its cache's buffers as spares and readies them for
// the rows and index pages of its next run: whatever the earlier runs left in
// them (longer words, more rows, other keys), every run reads exactly as a
// fresh statement's result, in the order of each index.
TEST(ResultReuse, RefilledBuffersReadAsNewOnes) {
    SqlProgram program;
    constexpr ColumnInfo columns[] = {
        {"Id", Kind::Int, dtInteger, 0},
        {"W", Kind::Text, dtString, 40},
    };
    std::vector<std::vector<Value>> rows;
    for (int id = 1; id <= 300; ++id) {
        std::vector<Value> row(2);
        row[0].Number = id;
        // Words of every length from none to 40, in no order of the Ids.
        if (id % 13 != 0) row[1].Text = std::string(size_t((id * 17) % 41), char('a' + (id * 7) % 26));
        rows.push_back(std::move(row));
    }
    FillTable(program, "Words", columns,
              [](const std::vector<TFieldDescriptor>& laidOut) {
                  return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{1}}, true)};
              },
              rows);
    const char* const texts[] = {
        "SELECT Id, W FROM Words WHERE Id < ? ORDER BY W DESC, Id",
        "SELECT W, COUNT(*) FROM Words WHERE Id < ? GROUP BY W",
        "SELECT DISTINCT W FROM Words WHERE Id > 300 - ?",
    };
    const int32_t values[] = {301, 2, 0, 150, 301, 1, 90, 7, 301, 40};
    for (const char* text : texts) {
        auto reused = program.Prepare(text);
        bool spared = false;
        for (int32_t value : values) {
            TDataCursor* again = Execute(*reused, value);
            ASSERT_NE(again, nullptr);
            auto* data = dynamic_cast<TBufferedFile*>(again->GetTable()->GetTableFile(tfData));
            ASSERT_NE(data, nullptr);
            spared = spared || data->SpareCount() > 0;
            auto fresh = program.Prepare(text);
            TDataCursor* first = Execute(*fresh, value);
            ASSERT_NE(first, nullptr);
            for (const char* index : {"", "GroupBy", "Distinct"}) {
                if (*index != '\0' && !again->IndexExists(index)) continue;
                again->SetIndexName(index);
                first->SetIndexName(index);
                EXPECT_EQ(RowsWithIds(*again, false), RowsWithIds(*first, false)) << text << " with " << value
                                                                                   << " in index '" << index << "'";
            }
        }
        // A run after a larger one had buffers to spare.
        EXPECT_TRUE(spared) << text;
    }
}

// An emptied table stands nowhere, wherever its cursor stood before: no
// current record, nothing either way, and the rows appended next read from
// the beginning. The same for a result emptied in memory and a table cut.
TEST(ResultReuse, EmptiedTableStandsNowhere) {
    SqlProgram program;
    MakeReuseTable(program);
    auto statement = program.Prepare("SELECT Id, G FROM Reused WHERE Id < ?");
    program.Rows("CREATE TABLE Cut (Id INTEGER, G INTEGER, PRIMARY KEY (Id))");
    for (int id = 1; id <= 9; ++id) program.Rows("INSERT INTO Cut (Id, G) VALUES (" + std::to_string(id) + ", 1)");
    auto table = program.Open("Cut", true);
    struct Case {
        const char* Name;
        TDataCursor* Cursor;
        std::function<void(TDataCursor&)> Empty;
    };
    const Case cases[] = {
        {"result", Execute(*statement, 50), [](TDataCursor& c) { c.ResetTemporaryTable(); }},
        {"table", table.get(), [](TDataCursor& c) { c.EmptyTable(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TDataCursor& cursor = *c.Cursor;
        std::vector<uint8_t> record(size_t(cursor.RecordSize), 0);
        cursor.SetToBegin();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
        c.Empty(cursor);
        // Before the first and after the last at once, holding no record.
        EXPECT_TRUE(cursor.Position.Bof && cursor.Position.Eof);
        std::vector<uint8_t> none(cursor.CurrentRecord.size(), 0xEE);
        cursor.ClearRecordBuffer(none.data());
        EXPECT_EQ(cursor.CurrentRecord, none);
        EXPECT_EQ(cursor.GetPhysicalRecNo(), 0);
        EXPECT_EQ(cursor.GetRecordCount(), 0);
        EXPECT_EQ(cursor.GetCurRecord(record.data()), VARNOK_NOCURRREC);
        EXPECT_EQ(cursor.GetNextRecord(record.data()), VARNOK_EOF);
        EXPECT_EQ(cursor.GetPriorRecord(record.data()), VARNOK_BOF);
        // Rows appended without moving the cursor are read from the beginning,
        // where the cursor still stands.
        for (int32_t id : {7, 3, 5}) {
            cursor.InitRecordBuffer(record.data());
            cursor.PutField(1, record.data(), &id);
            cursor.AppendRecord(record.data(), false);
        }
        auto readOn = [&] {
            std::vector<int32_t> ids;
            while (cursor.GetNextRecord(record.data()) == 0) {
                int32_t id = 0;
                bool isNull = false;
                cursor.GetField(1, record.data(), &id, isNull);
                ids.push_back(id);
            }
            return ids;
        };
        const std::vector<int32_t> stood = readOn();
        cursor.SetToBegin();
        const std::vector<int32_t> placed = readOn();
        EXPECT_EQ(stood, placed);
        std::vector<int32_t> sorted = placed;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int32_t>{3, 5, 7}));
    }
}

// A temporary result is emptied in memory: its files are never cut, however
// far the result shrinks, while it counts only the rows of its own run.
TEST(ResultReuse, ResultFilesAreNeverCut) {
    SqlProgram program;
    MakeReuseTable(program);
    auto statement = program.Prepare("SELECT Id, G FROM Reused WHERE Id < ?");
    auto diskSize = [](TDataCursor& result) {
        TDataTable& table = *result.GetTable();
        table.FlushBuffers(false, false, false, false, false);
        return std::pair{table.GetTableFile(tfData)->GetSize(), table.GetTableFile(tfIndex)->GetSize()};
    };
    const auto largest = diskSize(*Execute(*statement, 150));
    for (int32_t value : {2, 0, 30, 20}) {
        TDataCursor* result = Execute(*statement, value);
        EXPECT_EQ(diskSize(*result), largest) << value;
        EXPECT_EQ(result->GetRecordCount(), std::max(value - 1, 0));
    }
}

// A temporary result lives in memory until it outgrows the scratch files'
// bound, then on disk: both read as a fresh statement's result does, a small
// result never reaches the disk, and a result that moved there and is emptied
// for the next run reads only the rows of that run.
TEST(ResultReuse, ResultsInMemoryAndPastTheBoundReadAlike) {
    SqlProgram program;
    MakeReuseTable(program);
    // 200 x 200 rows of four integers pass the bound; 3 x 200 stay below it.
    const char* text = "SELECT a.Id, a.V, b.Id, b.G FROM Reused a, Reused b WHERE a.Id < ?";
    auto onDisk = [](TDataCursor& result) {
        auto* scratch = dynamic_cast<TScratchFile*>(result.GetTable()->GetTableFile(tfData)->File);
        EXPECT_NE(scratch, nullptr) << "a temporary result's file is a scratch file";
        return scratch != nullptr && scratch->OnDisk();
    };
    auto reused = program.Prepare(text);
    for (int32_t value : {4, 201, 3, 201, 0}) {
        TDataCursor* again = Execute(*reused, value);
        ASSERT_NE(again, nullptr);
        const Rows answer = RowsWithIds(*again, false);
        auto fresh = program.Prepare(text);
        TDataCursor* first = Execute(*fresh, value);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(answer, RowsWithIds(*first, false)) << value;
        EXPECT_EQ(int64_t(answer.size()), int64_t(std::max(value - 1, 0)) * 200) << value;
        EXPECT_EQ(onDisk(*first), value == 201) << value;
    }
}

// A SELECT over an exclusive table takes the rows its filters' bitmaps hold
// without testing each record again while it fills a canned result: the
// answers of every optimisation level, re-executed with new values, are those
// of the same statement over the table opened shared, and the source cursor
// tests its records again once the result is made.
TEST(ResultReuse, ExclusiveSourceAnswersAsASharedOne) {
    SqlProgram program;
    MakeReuseTable(program);
    const char* const wheres[] = {
        "Id < ?",                      // from the index alone
        "Id < ? AND V > 5",            // partly from the records
        "V + G < ? OR V IS NULL",      // every record tested
        "G = 3 AND Id > ? ORDER BY V DESC TOP 4",
    };
    const int32_t values[] = {60, 12, 0, 201};
    for (const char* where : wheres) {
        std::vector<Rows> expected;
        {
            auto shared = program.Prepare(std::string("SELECT Id, V FROM Reused WHERE ") + where);
            for (int32_t value : values) expected.push_back(RowsWithIds(*Execute(*shared, value), false));
        }
        auto exclusive = program.Prepare(std::string("SELECT Id, V FROM Reused EXCLUSIVE WHERE ") + where);
        for (size_t i = 0; i < std::size(values); ++i) {
            EXPECT_EQ(RowsWithIds(*Execute(*exclusive, values[i]), false), expected[i]) << where << " " << values[i];
            EXPECT_FALSE(exclusive->RootQuery->FirstSourceTable()->Cursor->SkipFilterRetest) << where;
        }
    }
}

// A temporary result is made and kept open rather than closed and opened
// again: what it holds in memory of its own layout (columns, indexes, counts)
// must be what its files say when read back, its rows must read the same in
// every index afterwards, and its files go with its statement.
TEST(ResultReuse, ResultKeptOpenReadsAsItsFiles) {
    SqlProgram program;
    MakeReuseTable(program);
    program.Rows("CREATE TABLE Memos (Id INTEGER, M MEMO)");
    program.Rows("INSERT INTO Memos VALUES (3, 'three')");
    program.Rows("INSERT INTO Memos VALUES (5, 'five')");
    // Each shape of result table: ordered, grouped with hidden AVG and
    // STDDEV columns, DISTINCT, joined, with BLOB values.
    const char* const texts[] = {
        "SELECT Id, V FROM Reused WHERE Id < 30",
        "SELECT Id, V FROM Reused WHERE Id < 50 ORDER BY V DESC, Id",
        "SELECT G, COUNT(*), AVG(V), STDDEV(V) FROM Reused GROUP BY G",
        "SELECT DISTINCT V FROM Reused WHERE Id > 120",
        "SELECT r.Id, r.G, m.M FROM Reused r, Memos m WHERE r.Id = m.Id",
    };
    struct Layout {
        std::vector<std::vector<uint8_t>> Fields;  // the stored bytes of each
        std::vector<std::vector<uint8_t>> Indexes;
        int32_t RecordSize = 0;
        int64_t Records = 0;
        std::vector<Rows> RowsByIndex;
    };
    const auto layoutOf = [](TDataCursor& result) {
        TDataTable& table = *result.GetTable();
        Layout layout;
        for (int32_t n = 1; n <= result.FieldCount; ++n) {
            const auto& bytes = table.GetFieldDescriptor(n)->Bytes;
            layout.Fields.emplace_back(bytes.begin(), bytes.begin() + TFieldDescriptor::OffsetMemoryOnly);
        }
        for (int32_t slot = 0; slot < IndexSlotCount; ++slot)
            layout.Indexes.emplace_back(table.GetIndexDescriptor(slot).Bytes.begin(),
                                        table.GetIndexDescriptor(slot).Bytes.end());
        layout.RecordSize = table.GetRecordSize();
        layout.Records = table.GetRecordCount();
        for (int32_t index = 0; index <= result.GetIndexCount(); ++index) {
            result.SwitchToIndex(index);
            layout.RowsByIndex.push_back(RowsWithIds(result, false));
        }
        result.SwitchToIndex(0);
        return layout;
    };
    TDataEngine& engine = program.Program.Engine;
    for (const char* text : texts) {
        auto statement = program.Prepare(text);
        TDataCursor* result = Execute(*statement, 0);
        ASSERT_NE(result, nullptr) << text;
        const Layout kept = layoutOf(*result);
        EXPECT_FALSE(kept.RowsByIndex.front().empty()) << text;
        // The result stores no full-text parameters; asked for, they are the
        // defaults a table is made with.
        TLocaleStringList words;
        TCharSet spaceChars, includeChars;
        TDataEngine::GetDefaultTextIndexParams(words, spaceChars, includeChars);
        const TLocaleStringList& resultWords = result->GetTextIndexStopWords();
        ASSERT_EQ(resultWords.Count(), words.Count()) << text;
        for (int i = 0; i < words.Count(); ++i) EXPECT_EQ(resultWords[i], words[i]) << text;
        EXPECT_EQ(result->GetTextIndexSpaceChars(), spaceChars) << text;
        EXPECT_EQ(result->GetTextIndexIncludeChars(), includeChars) << text;
        TDataTable& table = *result->GetTable();
        table.FlushBuffers(false, false, false, false, false);
        table.ResetBuffers(false, true, true);
        table.DataFile->ReadFieldDescriptors();
        const Layout read = layoutOf(*result);
        EXPECT_EQ(read.Fields, kept.Fields) << text;
        EXPECT_EQ(read.Indexes, kept.Indexes) << text;
        EXPECT_EQ(read.RecordSize, kept.RecordSize) << text;
        EXPECT_EQ(read.Records, kept.Records) << text;
        EXPECT_EQ(read.RowsByIndex, kept.RowsByIndex) << text;

        std::vector<std::string> files;
        for (TTableFileKind kind : {tfData, tfIndex, tfBlob})
            if (TEngineFile* file = table.GetTableFile(kind); file != nullptr && file->IsOpen)
                files.push_back(file->FileName);
        EXPECT_GE(files.size(), 2u) << text;
        const std::string name = result->GetTableName();
        statement.reset();
        // The table is gone with its statement; its files stay only as a
        // spare nobody sees, and go with it.
        TDataSession& session = *program.Program.Session;
        TDataDirectory* folder = session.OpenResultDatabase();
        EXPECT_FALSE(folder->TableExists(name, false, true)) << text;
        folder->FreeUnusedTables();
        session.CloseDatabase(folder, true);
        for (const std::string& file : files) EXPECT_FALSE(engine.FileRegistry().FileRegistered(file, false)) << file;
    }
}

TEST(ResultBlobs, ManyRowsWithBlobValues) {
    // Each row's memo value waits in a BLOB buffer of the result until the
    // row is appended, left out by a TOP or merged into its group: more rows
    // than a cursor keeps BLOB values open, in every generator.
    SqlProgram program;
    program.Rows("CREATE TABLE Notes (Id INTEGER, V INTEGER, M MEMO)");
    auto insert = program.Prepare("INSERT INTO Notes VALUES (?, ?, 'note')");
    for (int32_t id = 1; id <= 300; ++id) {
        IntegerParameters parameters({id, (id * 37) % 101});
        TDataCursor* result = nullptr;
        std::string plan;
        insert->ExecuteStatement(result, 2, parameters.Pointers.data(), 2, parameters.Record.data(),
                                 int32_t(parameters.Record.size()), false, plan);
    }
    EXPECT_EQ(program.Rows("SELECT Id, V, M FROM Notes ORDER BY V DESC, Id TOP 3"),
              (Rows{{"30", "100", "note"}, {"131", "100", "note"}, {"232", "100", "note"}}));
    EXPECT_EQ(program.Rows("SELECT V, M FROM Notes ORDER BY V").size(), 300u);
    EXPECT_EQ(program.Rows("SELECT V, M FROM Notes").size(), 300u);
    EXPECT_EQ(program.Rows("SELECT V, M FROM Notes UNION ALL SELECT V, M FROM Notes WHERE Id > 100").size(), 500u);
    EXPECT_EQ(program.Rows("SELECT Id, M FROM Notes GROUP BY Id").size(), 300u);
    const auto groups = program.Rows("SELECT V, M, COUNT(*) FROM Notes GROUP BY V");
    ASSERT_EQ(groups.size(), 101u);
    EXPECT_EQ(groups[5], (std::vector<std::string>{"5", "note", "3"}));
    // A small result with BLOB values emptied row by row for the next execution.
    auto small = program.Prepare("SELECT Id, M FROM Notes WHERE Id < ?");
    for (int32_t value : {6, 3, 5}) {
        TDataCursor* result = Execute(*small, value);
        ASSERT_NE(result, nullptr);
        const Rows rows = ResultRows(*result);
        ASSERT_EQ(rows.size(), size_t(value - 1));
        EXPECT_EQ(rows.back(), (std::vector<std::string>{std::to_string(value - 1), "note"}));
    }
}

// A result refilled in memory kept from the run before must show this run's
// values only: BLOB values changed between runs, longer and shorter, and
// results that shrink to nothing and grow again past the rows emptied one by
// one.
TEST(ResultBlobs, ReExecutionShowsTheValuesOfItsOwnRun) {
    SqlProgram program;
    program.Rows("CREATE TABLE Notes (Id INTEGER, M MEMO)");
    auto insert = program.Prepare("INSERT INTO Notes VALUES (?, 'first')");
    for (int32_t id = 1; id <= 300; ++id) {
        IntegerParameters parameters({id});
        TDataCursor* result = nullptr;
        std::string plan;
        insert->ExecuteStatement(result, 1, parameters.Pointers.data(), 1, parameters.Record.data(),
                                 int32_t(parameters.Record.size()), false, plan);
    }
    auto select = program.Prepare("SELECT Id, M FROM Notes WHERE Id < ?");
    // Rows from Id 100 up hold `high`, the others `low`.
    auto check = [&](int32_t value, const std::string& low, const std::string& high) {
        TDataCursor* result = Execute(*select, value);
        ASSERT_NE(result, nullptr);
        const Rows rows = ResultRows(*result);
        ASSERT_EQ(rows.size(), size_t(std::max(value - 1, 0))) << value;
        for (size_t i = 0; i < rows.size(); ++i)
            ASSERT_EQ(rows[i], (std::vector<std::string>{std::to_string(i + 1), i + 1 < 100 ? low : high}))
                << value << " row " << i;
    };
    check(301, "first", "first");
    program.Rows("UPDATE Notes SET M = 'second, and longer than the first value' WHERE Id >= 100");
    check(0, "", "");
    check(250, "first", "second, and longer than the first value");
    program.Rows("UPDATE Notes SET M = 'third'");
    check(301, "third", "third");
    check(70, "third", "third");
    program.Rows("UPDATE Notes SET M = 'first' WHERE Id < 100");
    program.Rows("UPDATE Notes SET M = 'second, and longer than the first value' WHERE Id >= 100");
    check(70, "first", "second, and longer than the first value");
    check(301, "first", "second, and longer than the first value");
}


// A statement's unnamed result lives in the database of the session's private
// folder. The session keeps that database (and so its lock file) open between
// statements with one user of its own, and lets it go for the new folder when
// the program sets another.
TEST(ResultReuse, PrivateDatabaseKeptUntilTheFolderChanges) {
    SqlProgram program;
    MakeReuseTable(program);
    TDataSession& session = *program.Program.Session;
    // The users of the session's database on `folder`, 0 when it has none.
    auto users = [&](std::string folder) {
        auto plain = [](std::string path) {
            while (!path.empty() && path.back() == '\\') path.pop_back();
            return path;
        };
        for (const auto& database : session.Databases())
            if (plain(database->GetPath()) == plain(folder)) return int(database->GetReferenceCount());
        return 0;
    };
    const std::string first = session.GetPrivateDir();
    EXPECT_EQ(users(first), 0);
    EXPECT_EQ(program.Rows("SELECT COUNT(*) FROM Reused WHERE Id > 150"), Rows{{"50"}});
    EXPECT_EQ(users(first), 1);
    {
        auto open = program.Prepare("SELECT Id FROM Reused WHERE Id < ?");
        TDataCursor* result = Execute(*open, 4);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(ResultRows(*result), (Rows{{"1"}, {"2"}, {"3"}}));
        EXPECT_EQ(users(first), 2);
    }
    EXPECT_EQ(users(first), 1);

    TempFolder other;
    session.SetPrivateDir(other.Engine());
    const std::string second = session.GetPrivateDir();
    ASSERT_NE(second, first);
    EXPECT_EQ(program.Rows("SELECT COUNT(*) FROM Reused WHERE Id <= 7"), Rows{{"7"}});
    EXPECT_EQ(users(first), 0);
    EXPECT_EQ(users(second), 1);
    // And back to the folder it had before, whose database it let go.
    session.SetPrivateDir("");
    EXPECT_EQ(program.Rows("SELECT COUNT(*) FROM Reused WHERE Id <= 7"), Rows{{"7"}});
    EXPECT_EQ(users(first), 1);
    EXPECT_EQ(users(second), 0);
}

}  // namespace
