// The statement handle's ties to its database: registration, a database that
// goes away first, the rights a serving session records and checks, and BLOB
// columns read for a sub-select's outer value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/value_types.h"

namespace varnok3::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class Gen3StatementHandle : public TCursorTest {
public:
    void SetUp() override {
        TCursorTest::SetUp();
        TCreateTableParams params;
        params.FieldDefs = {Def(1, "id", ftInteger), Def(2, "memo", ftBlob, 0, subMemo), Def(3, "data", ftBlob)};
        params.IndexDefs[0] = IndexDef("", {1}, true);
        CreateTable(Target("b"), params);
        TDataCursor cursor(*Dir);
        cursor.SetTableName("b");
        cursor.OpenCursor();
        // Record 1 holds both values, record 2 neither.
        AppendRecord(cursor, 1, {{2, Text("hello")}, {3, Bytes{0, 1, 0, 255}}});
        AppendRecord(cursor, 2, {});
        cursor.CloseCursor();
    }

    static Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

    static void AppendRecord(TDataCursor& cursor, int32_t id, const std::vector<std::pair<int32_t, Bytes>>& blobs) {
        Bytes record(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(1, record.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
        for (const auto& [field, value] : blobs) {
            int32_t size = 0;
            ASSERT_EQ(cursor.OpenBlob(field, record.data(), bmReadWrite, false, true, size), 0);
            ASSERT_EQ(cursor.PutBlob(field, record.data(), 0, value.data(), int32_t(value.size()), false), 0);
        }
        cursor.AppendRecord(record.data(), true);
    }
};

TEST_F(Gen3StatementHandle, AStatementIsRegisteredWithItsDatabaseForItsLife) {
    {
        TQueryStatement first(*Dir);
        TQueryStatement second(*Dir);
        ASSERT_EQ(Dir->GetStatements().size(), 2u);
        EXPECT_EQ(Dir->GetStatements()[0], &first);
        EXPECT_EQ(Dir->GetStatements()[1], &second);
    }
    EXPECT_TRUE(Dir->GetStatements().empty());
}

TEST_F(Gen3StatementHandle, ADatabaseThatGoesFirstLeavesAStatementThatRefusesToPrepare) {
    TQueryStatement statement(*Dir);
    statement.RequestLive = true;
    statement.PrepareStatement("SELECT * FROM b");
    ASSERT_TRUE(statement.Live);
    // The session ends its databases while the statement still holds a live
    // result on one of them.
    Session->FreeDatabases();
    EXPECT_FALSE(statement.HasDatabase());
    EXPECT_EQ(statement.StatementKind, skUnknown);
    EXPECT_TRUE(statement.Queries().empty());
    EXPECT_EQ(EngineFailure([&] { statement.PrepareStatement("SELECT * FROM b"); }).ErrorCode, VARNOK_NOTINITIALIZED);
}

TEST_F(Gen3StatementHandle, ABlobColumnOfTheResultIsReadWhole) {
    TQueryStatement statement(*Dir);
    statement.RequestLive = true;
    statement.PrepareStatement("SELECT id, memo, data FROM b");
    TDataCursor& result = *statement.TopQuery()->ResultCursor;
    struct TCase {
        int32_t Record;
        int32_t Field;
        bool IsNull;
        Bytes Value;  // as the node holds it
    } cases[] = {
        {1, 2, false, Text(std::string("hello") + '\0')},  // a memo ends in a terminator
        {1, 3, false, Bytes{0, 1, 0, 255}},
        {2, 2, true, {}},
        {2, 3, true, {}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(std::to_string(test.Record) + "/" + std::to_string(test.Field));
        ASSERT_TRUE(result.SetToRecNo(test.Record));
        Bytes record(size_t(result.GetRecordSize()));
        ASSERT_EQ(result.GetCurRecord(record.data(), false), 0);
        const Bytes before = record;
        TPooledExpToken node(AcquireExpToken());
        node->TokenClass = tcColumnName;
        node->FieldNumber = uint16_t(test.Field);
        TDataQuery::ReadOuterColumn(&result, record.data(), *node);
        EXPECT_EQ(node->IsNull != 0, test.IsNull);
        if (!test.IsNull) {
            ASSERT_EQ(node->DataSize, int32_t(test.Value.size()));
            EXPECT_EQ(Bytes(node->Value(), node->Value() + node->DataSize), test.Value);
        }
        // The value was closed again: the record and the cursor are as they were.
        EXPECT_EQ(record, before);
        EXPECT_TRUE(result.GetBlobList().empty());
    }
}

// A session that serves a server: its databases are resolved by name, the
// user's rights recorded on them, and every check asked of its owner.
class Gen3ServingRights : public Gen3StatementHandle {
public:
    void SetUp() override {
        Gen3StatementHandle::SetUp();
        Served = std::make_unique<TDataSession>(1);
        Served->SetPrivateDir(Private.Name(""));
        Served->OnResolveDatabase = [this](std::string_view name, std::string& directory) {
            directory = std::string(name) == "Other" ? Other.Name("") : Folder.Name("");
        };
        Served->OnResolveMemoryDatabase = [](std::string& directory) { directory.clear(); };
        Served->OnGetDatabaseRights = [](std::string_view name, uint32_t& rights) {
            rights = std::string(name) == "Other" ? 0x11 : (std::string(name) == "Memory" ? 0x7F : 0x0F);
        };
        Served->OnCheckRights = [this](std::string_view directory, uint8_t access) {
            Checks.emplace_back(std::string(directory), access);
        };
        Database = &Served->OpenDatabase("Sales", Folder.Name(""));
    }
    void TearDown() override {
        Served.reset();
        Gen3StatementHandle::TearDown();
    }

    // The database of that name the served session has open.
    TDataDirectory* Opened(const std::string& name) const {
        for (const auto& database : Served->Databases())
            if (database->Name() == name) return database.get();
        return nullptr;
    }

    TempFolder Other;
    std::unique_ptr<TDataSession> Served;
    TDataDirectory* Database = nullptr;
    std::vector<std::pair<std::string, uint8_t>> Checks;
};

TEST_F(Gen3ServingRights, RightsAreRecordedOnOpenedDatabasesAndTargetsChecked) {
    struct TCase {
        const char* Text;
        const char* Database;  // where the rights were recorded
        uint32_t Rights;
        std::vector<std::pair<std::string, uint8_t>> Checks;
    };
    const std::string sales = Folder.Name(""), other = Other.Name("");
    const std::vector<TCase> cases = {
        {"SELECT id FROM b", "Sales", 0x0F, {}},
        {"INSERT INTO b (id) VALUES (9)", "Sales", 0x0F, {{sales, 1}}},
        {"DELETE FROM b", "Sales", 0x0F, {{sales, 3}}},
        // A result table written into another database needs the right to create.
        {"SELECT id INTO Other\\r FROM b", "Other", 0x11, {{other, 4}}},
        {"SELECT id INTO MEMORY r FROM b", "Memory", 0x7F, {{"", 4}}},
        // A data-definition target is checked for its own kind's right.
        {"DROP TABLE Other\\b", "Other", 0x11, {{other, 6}}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Text);
        Checks.clear();
        TQueryStatement statement(*Database);
        statement.PrepareStatement(test.Text);
        TDataDirectory* recorded = Opened(test.Database);
        ASSERT_NE(recorded, nullptr);
        EXPECT_EQ(recorded->DatabaseRights(), test.Rights);
        EXPECT_EQ(Checks, test.Checks);
    }
}

}  // namespace
}  // namespace varnok3::testing
