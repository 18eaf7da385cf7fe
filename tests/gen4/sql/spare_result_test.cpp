// Spare results: a temporary result whose statement is freed stays, emptied,
// in the session's private folder for the next result of the same
// definition. Whatever the spare held and whatever the next statement asks
// for, a result must read exactly as one made afresh (rows with their
// RecordIDs and BLOBs, columns with their names, types and sizes, indexes);
// nobody sees a spare, it goes when its name is asked for again, and it goes
// with the session.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/differential_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

constexpr int32_t SourceRows = 60;

// The session's private folder as the SQL engine opens it for its results.
class ResultFolder {
public:
    explicit ResultFolder(TDataSession& session) : Session(session), Database(session.OpenResultDatabase()) {}
    ~ResultFolder() { Session.CloseDatabase(Database, true); }
    ResultFolder(const ResultFolder&) = delete;
    ResultFolder& operator=(const ResultFolder&) = delete;

    TDataSession& Session;
    TDataDirectory* const Database;
};

// `t`: Id (primary key), G = Id mod 5, V = Id * 3 mod 17 (NULL for every
// eleventh), Name "n" + Id, Memo "memo" + Id for even Ids.
class SpareResultTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "G", dtInteger), MakeField(3, "V", dtInteger),
                    MakeField(4, "Name", dtString, 12), MakeField(5, "Memo", dtBlob, 0, dstMemo)});
        Program.MakeTable("t", CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1}}, true)}));
        auto cursor = Program.Open("t");
        std::vector<uint8_t> record(size_t(cursor->RecordSize));
        for (int32_t id = 1; id <= SourceRows; ++id) {
            cursor->InitRecordBuffer(record.data());
            const int32_t group = id % 5;
            const int32_t value = id * 3 % 17;
            const std::string name = "n" + std::to_string(id);
            cursor->PutField(1, record.data(), &id);
            cursor->PutField(2, record.data(), &group);
            if (id % 11 != 0) cursor->PutField(3, record.data(), &value);
            cursor->PutField(4, record.data(), name.c_str());
            if (id % 2 == 0) {
                const std::string memo = "memo" + std::to_string(id);
                int32_t size = 0;
                cursor->OpenBlob(5, record.data(), bomReadWrite, false, false, size);
                cursor->PutBlob(5, record.data(), false, int32_t(memo.size()),
                                reinterpret_cast<const uint8_t*>(memo.data()), 0);
            }
            cursor->AppendRecord(record.data());
        }
    }

    TDataSession& Session() { return *Program.Program.Session; }

    // Closes every spare, so that the next result is made afresh.
    void DropSpares() {
        ResultFolder folder(Session());
        folder.Database->FreeUnusedTables();
    }

    // What a caller can tell of a result: each column's name, type, size and
    // visibility, the indexes with their key fields, then the rows with their
    // RecordIDs, BLOBs included, in each index's order.
    static Rows Answer(TDataCursor& result) {
        Rows answer;
        std::vector<std::string> columns{std::to_string(result.FieldCount), std::to_string(result.RecordSize)};
        for (int32_t n = 1; n <= result.FieldCount; ++n) {
            const TFieldDescriptor& field = *result.GetFieldDescriptor(n);
            columns.push_back(field.Name() + ":" + std::to_string(field.Type()) + ":" +
                              std::to_string(field.Subtype()) + ":" + std::to_string(field.PhysicalSize()) +
                              (field.Hidden() ? ":hidden" : "") + ":" + OwnName(result, field.QualifiedName()) + ":" +
                              field.SourceDatabase());
        }
        answer.push_back(columns);
        std::vector<std::string> indexes;
        for (int32_t slot = 0; slot <= result.GetIndexCount(); ++slot) {
            const TIndexDescriptor& index = result.GetIndexDescriptor(slot);
            std::string text = index.Name() + ":";
            for (int32_t k = 0; k < index.FieldCount(); ++k) text += std::to_string(index.FieldNumber(k)) + ",";
            indexes.push_back(text);
        }
        answer.push_back(indexes);
        answer.push_back({std::to_string(result.GetRecordCount())});
        for (int32_t slot = 0; slot <= result.GetIndexCount(); ++slot) {
            result.SetIndexName(result.GetIndexDescriptor(slot).Name());
            for (std::vector<std::string>& row : RowsWithIds(result, false)) answer.push_back(std::move(row));
        }
        result.SetIndexName("");
        return answer;
    }

    // An expression column is named after its own result table, whose name
    // is any free one: shown as "result".
    static std::string OwnName(TDataCursor& result, const std::string& qualified) {
        const std::string own = result.GetTableName() + ".";
        return qualified.compare(0, own.size(), own) == 0 ? "result." + qualified.substr(own.size()) : qualified;
    }

    struct Step {
        const char* Text;
        std::optional<int32_t> Value;
    };

    // Prepares and executes a step on a new handle, which stays in `Held`
    // until the next step; its answer and its result table's name.
    Rows Run(const Step& step, std::string* name = nullptr) {
        Held.reset();
        Held = Program.Prepare(step.Text);
        TDataCursor* result = step.Value ? ExecuteWithIntegers(*Held, {step.Value}) : ExecuteWithIntegers(*Held, {});
        EXPECT_NE(result, nullptr) << step.Text;
        if (result == nullptr) return {};
        if (name != nullptr) *name = result->GetTableName();
        EXPECT_EQ(result->GetDisplayName(), "query (" + result->GetTableName() + ")");
        return Answer(*result);
    }

    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Held;
};

// Results of one shape from many rows to none, other shapes between them
// (other columns, other names of the same columns, other types, hidden
// columns, other indexes), each read as the same statement made afresh.
TEST_F(SpareResultTest, ResultsMadeOfSparesReadAsFreshOnes) {
    const Step steps[] = {
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 61},
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 5},
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 1},
        {"SELECT Id, V, Memo FROM t WHERE Id > ?", 40},
        {"SELECT Id AS V, V AS Id, Memo FROM t WHERE Id < ?", 7},
        {"SELECT Id, G, Memo FROM t WHERE Id < ?", 9},
        {"SELECT Id, Name, Memo FROM t WHERE Id < ?", 12},
        {"SELECT G, AVG(V), COUNT(*) FROM t WHERE Id < ? GROUP BY G", 61},
        {"SELECT G, AVG(V), COUNT(*) FROM t WHERE Id < ? GROUP BY G", 3},
        {"SELECT DISTINCT V FROM t WHERE Id < ?", 61},
        {"SELECT DISTINCT V FROM t WHERE Id < ?", 8},
        {"SELECT Id, V, Memo FROM t WHERE Id < ? ORDER BY V DESC", 30},
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 20},
        {"SELECT Id, V, Memo FROM t WHERE Id < ? ORDER BY V DESC", 4},
        {"SELECT COUNT(*) FROM t WHERE Id < ?", 10},
        {"SELECT COUNT(*) FROM t WHERE Id < ?", 0},
    };
    std::vector<Rows> fresh;
    for (const Step& step : steps) {
        DropSpares();
        fresh.push_back(Run(step));
        Held.reset();
    }
    DropSpares();
    std::set<std::string> names;
    int reused = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        std::string name;
        EXPECT_EQ(Run(steps[i], &name), fresh[i]) << steps[i].Text << " with " << *steps[i].Value;
        reused += names.count(name) != 0 ? 1 : 0;
        names.insert(name);
    }
    // Most steps found a spare of their definition.
    EXPECT_GE(reused, 8);
}

// A thread's results are made in the descriptors' room its last result
// left: each must read as on a thread that made none before, whatever
// shape came before it (more columns, hidden ones, a list too wide to keep,
// none from a source table).
TEST_F(SpareResultTest, ResultsReadAsOnAThreadThatMadeNoneBefore) {
    std::string wide = "SELECT Id AS C1";
    for (int column = 2; column <= 40; ++column) wide += ", Id + " + std::to_string(column) + " AS C" + std::to_string(column);
    wide += " FROM t WHERE Id < ?";
    const Step steps[] = {
        {"SELECT G, AVG(V), STDDEV(V), COUNT(*) FROM t WHERE Id < ? GROUP BY G", 61},
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 9},
        {wide.c_str(), 4},
        {"SELECT Name FROM t WHERE Id < ?", 6},
        {"SELECT COUNT(*) FROM t WHERE Id < ?", 10},
        {"SELECT a.Id, b.Name FROM t a INNER JOIN t b ON a.G = b.Id WHERE a.Id < ?", 12},
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 3},
    };
    for (const Step& step : steps) {
        DropSpares();
        Rows alone;
        std::thread([&] {
            alone = Run(step);
            Held.reset();
        }).join();
        DropSpares();
        EXPECT_EQ(Run(step), alone) << step.Text;
    }
    // A renamed column still names the source field it came from.
    Run({"SELECT V AS Id, Id AS V FROM t WHERE Id < ?", 3});
    TDataCursor& result = *Held->RootQuery->ResultCursor;
    EXPECT_EQ(result.GetFieldDescriptor(1)->Name(), "Id");
    EXPECT_EQ(result.GetFieldDescriptor(1)->QualifiedName(), "t.V");
    EXPECT_EQ(result.GetFieldDescriptor(2)->QualifiedName(), "t.Id");
    EXPECT_EQ(result.GetFieldDescriptor(2)->SourceDatabase(), Program.Directory->GetPath());
}

// The cursors of a freed statement make room for the next statement's: each
// is made whole, with nothing of the caller's filter or index on the last
// result, and a freed statement leaves no cursor behind in either database,
// a live one and one whose table is missing alike.
TEST_F(SpareResultTest, CursorsOfFreedStatementsLeaveNothingToTheNext) {
    const Step steps[] = {
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 9},
        {"SELECT a.Id, b.Name FROM t a INNER JOIN t b ON a.G = b.Id WHERE a.Id < ?", 12},
        {"SELECT G, COUNT(*) FROM t WHERE Id > ? GROUP BY G", 3},
        {"SELECT Id, V, Memo FROM t WHERE Id < ?", 4},
    };
    std::vector<Rows> fresh;
    for (const Step& step : steps) fresh.push_back(Run(step));
    Held.reset();
    ResultFolder folder(Session());
    const size_t sourceCursors = Program.Directory->GetCursors().size();
    const size_t resultCursors = folder.Database->GetCursors().size();
    const auto nothingLeft = [&](const char* after) {
        EXPECT_EQ(Program.Directory->GetCursors().size(), sourceCursors) << after;
        EXPECT_EQ(folder.Database->GetCursors().size(), resultCursors) << after;
    };
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(steps); ++i) {
            EXPECT_EQ(Run(steps[i]), fresh[i]) << steps[i].Text << " in round " << round;
            // What the caller leaves on the result goes with it.
            TDataCursor& result = *Held->RootQuery->ResultCursor;
            TFilter* none = result.AddFilter(nullptr, "1 = 0", nullptr, false, nullptr, false, false, true, true);
            result.ActivateFilter(none);
            result.SetIndexName(result.GetIndexDescriptor(result.GetIndexCount()).Name());
            Held.reset();
            nothingLeft(steps[i].Text);
        }
        {
            auto live = Program.NewStatement();
            live->RequestLive = true;
            live->PrepareStatement("SELECT Id, G FROM t WHERE Id < 5");
            ASSERT_NE(ExecuteWithIntegers(*live, {}), nullptr);
        }
        nothingLeft("a live result");
        EXPECT_ANY_THROW(Program.Prepare("SELECT Id FROM missing WHERE Id < 3"));
        nothingLeft("a missing table");
    }
}

// A result still held when the next statement of its definition comes is
// nobody's spare: both read as they should, each from its own table; a
// statement that fails after its result was made leaves a spare that the
// next one reads as new.
TEST_F(SpareResultTest, HeldResultsAndFailedStatementsLeaveNoRowsBehind) {
    const std::string text = "SELECT Id, V, Memo FROM t WHERE Id < ?";
    DropSpares();
    const Rows few = Run({text.c_str(), 4});
    const Rows many = Run({text.c_str(), 50});
    Held.reset();

    auto first = Program.Prepare(text);
    TDataCursor* firstResult = ExecuteWithIntegers(*first, {50});
    ASSERT_NE(firstResult, nullptr);
    auto second = Program.Prepare(text);
    TDataCursor* secondResult = ExecuteWithIntegers(*second, {4});
    ASSERT_NE(secondResult, nullptr);
    EXPECT_NE(firstResult->GetTableName(), secondResult->GetTableName());
    EXPECT_EQ(Answer(*firstResult), many);
    EXPECT_EQ(Answer(*secondResult), few);
    first.reset();
    EXPECT_EQ(Answer(*secondResult), few);
    second.reset();

    // A statement stopped by a failure once its result holds rows.
    Session().SetProgressSteps(100);
    auto failed = Program.NewStatement();
    int reports = 0;
    failed->SetOnQueryProgress(&reports, [](void* context, uint16_t, bool&) {
        if (++*static_cast<int*>(context) == 10) throw std::runtime_error("stopped");
    });
    failed->PrepareStatement(text);
    EXPECT_THROW(ExecuteWithIntegers(*failed, {50}), std::runtime_error);
    ASSERT_GT(failed->RootQuery->ResultCursor->GetRecordCount(), 0);
    failed.reset();
    EXPECT_EQ(Run({text.c_str(), 4}), few);
}

// Nobody sees a spare: its name is free (`TableExists`), a temporary table
// made under it is new, and the session's end deletes its files.
TEST_F(SpareResultTest, SparesAreSeenByNobodyAndGoWithTheSession) {
    std::string name;
    DropSpares();
    Run({"SELECT Id, V, Memo FROM t WHERE Id < ?", 30}, &name);
    const std::string path = Held->RootQuery->ResultCursor->GetTable()->GetTableFile(tfData)->FileName;
    Held.reset();
    TDataEngine& engine = Session().Engine();
    EXPECT_TRUE(engine.FileRegistry().FileRegistered(path, false)) << "the spare keeps its files";
    {
        ResultFolder folder(Session());
        EXPECT_FALSE(folder.Database->TableExists(name, false, true));
        EXPECT_FALSE(folder.Database->TableExists(name, true, true));
        // A new name is not the spare's.
        EXPECT_NE(StripFileExtension(folder.Database->MakeTempTableName(), engine.TableDataExtension()), name);
    }
    // The spare serves a statement of its definition.
    const std::string text = "SELECT Id, V, Memo FROM t WHERE Id < ?";
    const Rows few = Run({text.c_str(), 3}, &name);
    const std::string spareName = name;
    Held.reset();
    // A temporary table made under the spare's name is one of its own.
    {
        ResultFolder folder(Session());
        TTableDefinition other;
        other.Fields = LayOut({MakeField(1, "Other", dtFloat)});
        other.Indexes[PrimaryIndexSlot] = MakeFilterIndex(other.Fields, "", {{1}}, true);
        other.IndexPageSize = 4096;
        other.BlobBlockSize = 512;
        other.Overwrite = true;
        TDataCursor cursor(*folder.Database);
        cursor.SetTableName(spareName);
        cursor.Temporary = true;
        cursor.Exclusive = true;
        cursor.CreateOpenTable(other);
        EXPECT_EQ(cursor.GetTableName(), spareName);
        EXPECT_EQ(cursor.FieldCount, 1);
        EXPECT_EQ(cursor.GetRecordCount(), 0);
        cursor.CloseCursor();
    }
    EXPECT_EQ(Run({text.c_str(), 3}, &name), few);
    EXPECT_NE(name, spareName);
    Held.reset();
    // The spares go with the session's databases.
    EXPECT_TRUE(engine.FileRegistry().FileRegistered(path, false));
    Program.Directory.reset();
    Program.Program.Session->FreeDatabases();
    EXPECT_FALSE(engine.FileRegistry().FileRegistered(path, false));
}

// A temporary table asked for without a name takes a spare made of exactly
// the definition it gives, as given: under the spare's name, read as the
// table that creation made, the definition left as given. Any other
// definition finds no spare, changes nothing and leaves the spare in place.
TEST_F(SpareResultTest, OnlyTheGivenDefinitionOfASpareTakesIt) {
    const auto given = [] {
        TTableDefinition definition;
        definition.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 12)};
        definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, 1);
        definition.Indexes[PrimaryIndexSlot].SetUnique(true);
        definition.IndexPageSize = 4096;
        definition.BlobBlockSize = 512;
        definition.Description = "spare";
        definition.Overwrite = true;
        return definition;
    };
    const auto descriptors = [](TDataCursor& cursor) {
        std::vector<std::string> bytes;
        for (int32_t n = 1; n <= cursor.FieldCount; ++n) {
            const auto& field = cursor.GetFieldDescriptor(n)->Bytes;
            bytes.emplace_back(field.begin(), field.end());
        }
        for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
            const auto& index = cursor.GetIndexDescriptor(slot).Bytes;
            bytes.emplace_back(index.begin(), index.end());
        }
        bytes.push_back(std::to_string(cursor.RecordSize) + ":" + std::to_string(cursor.GetRecordCount()));
        return bytes;
    };
    DropSpares();
    ResultFolder folder(Session());
    const auto newCursor = [&] {
        auto cursor = std::make_unique<TDataCursor>(*folder.Database);
        cursor->Temporary = true;
        cursor->Exclusive = true;
        return cursor;
    };
    // The spare, with a row that must not come back.
    std::string spareName;
    std::vector<std::string> made;
    {
        auto cursor = newCursor();
        cursor->SetTableName(StripFileExtension(folder.Database->MakeTempTableName(),
                                                Session().Engine().TableDataExtension()));
        TTableDefinition definition = given();
        cursor->CreateOpenTable(definition);
        spareName = cursor->GetTableName();
        made = descriptors(*cursor);
        std::vector<uint8_t> record(size_t(cursor->RecordSize));
        cursor->InitRecordBuffer(record.data());
        const int32_t id = 7;
        cursor->PutField(1, record.data(), &id);
        cursor->AppendRecord(record.data());
    }

    struct Case {
        const char* Name;
        std::function<void(TTableDefinition&)> Change;
        bool Serves;
    };
    const Case cases[] = {
        {"other field type",
         [](TTableDefinition& d) {
             d.Fields[1].SetType(dtFloat);
             d.Fields[1].SetDeclaredSize(0);
         },
         false},
        {"other field name", [](TTableDefinition& d) { d.Fields[1].SetName("Other"); }, false},
        {"other string size", [](TTableDefinition& d) { d.Fields[1].SetDeclaredSize(13); }, false},
        {"one field more", [](TTableDefinition& d) { d.Fields.push_back(MakeField(3, "More", dtInteger)); }, false},
        {"other primary key", [](TTableDefinition& d) { d.Indexes[PrimaryIndexSlot].SetFieldNumber(0, 2); }, false},
        {"a secondary index",
         [](TTableDefinition& d) {
             d.IndexCount = 1;
             d.Indexes[1].SetName("ByName");
             d.Indexes[1].SetFieldNumber(0, 2);
         },
         false},
        {"more indexes than a table holds", [](TTableDefinition& d) { d.IndexCount = 40; }, false},
        {"other locale", [](TTableDefinition& d) { d.LocaleId = 1031; }, false},
        {"encrypted",
         [](TTableDefinition& d) {
             d.Encrypted = true;
             d.Password = "secret";
         },
         false},
        {"other description", [](TTableDefinition& d) { d.Description = "other"; }, false},
        {"other page size", [](TTableDefinition& d) { d.IndexPageSize = 8192; }, false},
        {"other BLOB block size", [](TTableDefinition& d) { d.BlobBlockSize = 1024; }, false},
        {"other version", [](TTableDefinition& d) { d.UserMajorVersion = 2; }, false},
        // Sizes are kept in multiples of 8: this one is the spare's.
        {"a page size that rounds to the same", [](TTableDefinition& d) { d.IndexPageSize = 4090; }, true},
        {"the same", [](TTableDefinition&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTableDefinition definition = given();
        c.Change(definition);
        const TTableDefinition asGiven = definition;
        auto cursor = newCursor();
        ASSERT_EQ(cursor->OpenSpareTable(definition), c.Serves);
        ASSERT_EQ(definition.Fields.size(), asGiven.Fields.size());
        for (size_t i = 0; i < definition.Fields.size(); ++i)
            EXPECT_EQ(definition.Fields[i].Bytes, asGiven.Fields[i].Bytes) << "field " << i;
        if (!c.Serves) {
            EXPECT_FALSE(cursor->Active);
            EXPECT_EQ(cursor->GetTableName(), "");
            continue;
        }
        EXPECT_TRUE(cursor->Active);
        EXPECT_EQ(cursor->GetTableName(), spareName);
        EXPECT_EQ(descriptors(*cursor), made);
        EXPECT_EQ(cursor->GetRecordCount(), 0);
        // Its close leaves it a spare again.
    }
}

}  // namespace
