// The table component over a remote session: a session component of type
// stRemote logs in to a server in the same process, a database component names
// the configured database Stock by RemoteDatabase, and table components work
// on its tables through the server as they would on local ones. The tables are
// made by a local session of the same components first, then served.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/database_component.h"
#include "gen4/components/engine_component.h"
#include "gen4/components/session_component.h"
#include "gen4/components/table.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/main_thread.h"
#include "gen4/server/remote_session.h"
#include "gen4/server/wire_messages.h"
#include "gen4/support/os.h"
#include "gen4/server/main_requests_test_support.h"
#include "platform/dataset.h"
#include "platform/fields.h"
#include "remote_components_support.h"
#include "platform/stream.h"
#include "table_test_support.h"

namespace varnok4 {
namespace {

using namespace platform;

constexpr const char* SecretPassword = "open sesame";

using varnok4_test::EngineErrorOf;
using varnok4_test::ErrorOf;

class RemoteTable : public varnok4_test::RemoteComponents {
protected:
    void SetUp() override {
        RemoteComponents::SetUp();
        CreateDefaultSession();
        MakeTables();
        Remote = NewRemoteSession("Remote");
        Database = NewDatabase(*Remote, "StockDb");
    }

    // The tables of the tests, made in the database's folder by a local session
    // that lets go of them afterwards.
    void MakeTables() {
        const std::string folder = Folder.Name("stock") + "\\";
        // The test program's table, and one keyed by a number of its own with
        // a second index on EvenOrOdd.
        for (const bool indexed : {false, true}) {
            ComponentPtr<TVARNOKTable> table = CreateComponent<TVARNOKTable>();
            table->SetTableName(folder + (indexed ? "indexed" : "varnok4table"));
            table->TableFieldDefs().Add("EvenOrOdd", ftString, 4);
            if (indexed) {
                table->TableFieldDefs().Add("Number", ftInteger);
                table->IndexDefs().Add("", "Number", {ixPrimary, ixUnique});
                table->IndexDefs().Add("ByEvenOrOdd", "EvenOrOdd", {});
            } else {
                table->IndexDefs().Add("", "RecordID", {ixPrimary, ixUnique});
            }
            table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
            table->Open();
            for (int i = 1; i <= 20; ++i) {
                table->Append();
                table->FieldByName("EvenOrOdd")->SetAsString(i % 2 == 1 ? "ODD" : "EVEN");
                if (indexed) table->FieldByName("Number")->SetAsInteger(i);
                table->Post();
            }
            table->Close();
        }
        // A memo per record: short, NULL, larger than 1 MiB.
        ComponentPtr<TVARNOKTable> notes = CreateComponent<TVARNOKTable>();
        notes->SetTableName(folder + "notes");
        notes->TableFieldDefs().Add("Title", ftString, 10);
        notes->TableFieldDefs().Add("Memo", ftMemo);
        notes->IndexDefs().Add("", "RecordID", {ixPrimary, ixUnique});
        notes->CreateTable();
        notes->Open();
        for (const std::string& memo : {std::string("short"), std::string(), Large}) {
            notes->Append();
            notes->FieldByName("Title")->SetAsString("n" + std::to_string(notes->RecordCount() + 1));
            if (!memo.empty()) notes->FieldByName("Memo")->SetAsString(memo);
            notes->Post();
        }
        notes->Close();
        // An encrypted table.
        GetDefaultSession()->AddPassword(SecretPassword);
        ComponentPtr<TVARNOKTable> secret = CreateComponent<TVARNOKTable>();
        secret->SetTableName(folder + "secret");
        secret->TableFieldDefs().Add("Word", ftString, 10);
        secret->IndexDefs().Add("", "RecordID", {ixPrimary, ixUnique});
        secret->CreateTable(0, 1, 0, true, SecretPassword);
        secret->Open();
        secret->Append();
        secret->FieldByName("Word")->SetAsString("hidden");
        secret->Post();
        secret->Close();
        GetDefaultSession()->SetActive(false);
    }

    TVARNOKTable* NewTable(const std::string& tableName, const TVARNOKSession& session, const TVARNOKDatabase& database) {
        auto* table = CreateOwned<TVARNOKTable>(*Form);
        table->SetSessionName(session.SessionName());
        table->SetDatabaseName(database.DatabaseName());
        table->SetTableName(tableName);
        return table;
    }
    TVARNOKTable* OpenTable(const std::string& tableName) {
        TVARNOKTable* table = NewTable(tableName, *Remote, *Database);
        table->Open();
        return table;
    }
    static std::string Text(TVARNOKTable& table, const char* field = "EvenOrOdd") {
        return table.FieldByName(field)->AsString();
    }
    static int32_t Number(TVARNOKTable& table) { return table.FieldByName("Number")->AsInteger(); }

    const std::string Large = std::string(1100 * 1024, 'L') + "end";
    TVARNOKSession* Remote = nullptr;
    TVARNOKDatabase* Database = nullptr;
};

TEST_F(RemoteTable, BrowsesWithTheNumbersAndCountsOfALocalTable) {
    TVARNOKTable* table = NewTable("varnok4table", *Remote, *Database);
    for (int readAhead : {1, 7, 50}) {
        table->SetReadAheadCount(readAhead);
        table->Open();
        EXPECT_EQ(table->Cursor()->Remote.RemoteReadCount, readAhead);
        EXPECT_EQ(table->RecordCount(), 20);
        std::vector<int> numbers;
        std::vector<std::string> texts;
        for (table->First(); !table->Eof(); table->Next()) {
            numbers.push_back(table->RecNo());
            texts.push_back(Text(*table));
        }
        ASSERT_EQ(numbers.size(), 20u) << readAhead;
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(numbers[size_t(i)], i + 1) << readAhead;
            EXPECT_EQ(texts[size_t(i)], i % 2 == 0 ? "ODD" : "EVEN") << readAhead;
        }
        // Backwards from the end.
        table->Last();
        EXPECT_EQ(table->RecNo(), 20);
        EXPECT_EQ(table->MoveBy(-3), -3);
        EXPECT_EQ(table->RecNo(), 17);
        table->Close();
    }
    table->Open();
    table->SetRecNo(10);
    EXPECT_EQ(table->RecNo(), 10);
    EXPECT_EQ(Text(*table), "EVEN");
    const TBookmark mark = table->GetBookmark();
    table->First();
    table->GotoBookmark(mark);
    EXPECT_EQ(table->RecNo(), 10);
    EXPECT_EQ(Text(*table), "EVEN");
}

TEST_F(RemoteTable, SearchesRangesAndSwitchesIndexesThroughTheServer) {
    TVARNOKTable* table = OpenTable("indexed");
    table->Last();
    EXPECT_TRUE(table->Locate("EvenOrOdd", "even", {loCaseInsensitive}));
    EXPECT_EQ(table->RecNo(), 2);
    EXPECT_FALSE(table->Locate("EvenOrOdd", "none", {}));

    table->SetRangeStart();
    table->FieldByName("Number")->SetAsInteger(5);
    table->SetRangeEnd();
    table->FieldByName("Number")->SetAsInteger(8);
    table->ApplyRange();
    EXPECT_EQ(table->RecordCount(), 4);
    EXPECT_EQ(table->RecNo(), 1);
    EXPECT_EQ(Number(*table), 5);
    table->Last();
    EXPECT_EQ(table->RecNo(), 4);
    EXPECT_EQ(Number(*table), 8);
    table->CancelRange();
    EXPECT_EQ(table->RecordCount(), 20);

    // The second index puts the ten EVEN records first, in record order.
    table->SetRecNo(3);
    table->SetIndexName("ByEvenOrOdd");
    table->First();
    EXPECT_EQ(Text(*table), "EVEN");
    EXPECT_EQ(Number(*table), 2);
    table->SetRecNo(11);
    EXPECT_EQ(Text(*table), "ODD");
    EXPECT_EQ(Number(*table), 1);
    table->SetRangeStart();
    table->FieldByName("EvenOrOdd")->SetAsString("ODD");
    table->SetRangeEnd();
    table->FieldByName("EvenOrOdd")->SetAsString("ODD");
    table->ApplyRange();
    EXPECT_EQ(table->RecordCount(), 10);
    table->CancelRange();
    table->SetIndexFieldNames("Number");
    table->First();
    EXPECT_EQ(Number(*table), 1);
    EXPECT_EQ(EngineErrorOf([&] { table->SetIndexName("NoSuchIndex"); }), VARNOK_INVALIDINDEXNAME);
}

TEST_F(RemoteTable, EditsUnderRecordLocksAgainstASecondClient) {
    TVARNOKTable* table = OpenTable("varnok4table");
    TVARNOKSession* other = NewRemoteSession("Other");
    TVARNOKTable* second = NewTable("varnok4table", *other, *NewDatabase(*other, "OtherStockDb"));
    second->Open();

    // A pessimistic edit holds the record: the second client is refused.
    table->SetRecNo(4);
    table->Edit();
    second->SetRecNo(4);
    EXPECT_EQ(EngineErrorOf([&] { second->Edit(); }), VARNOK_RECLOCKFAILED);
    EXPECT_EQ(second->State(), dsBrowse);
    table->FieldByName("EvenOrOdd")->SetAsString("FOUR");
    table->Post();
    second->Refresh();
    EXPECT_EQ(Text(*second), "FOUR");

    // A cancelled edit leaves the record as it was and lets it go.
    table->Edit();
    table->FieldByName("EvenOrOdd")->SetAsString("XXXX");
    table->Cancel();
    EXPECT_EQ(Text(*table), "FOUR");
    second->Edit();
    second->FieldByName("EvenOrOdd")->SetAsString("4");
    second->Post();

    // Append and delete, seen by the other client.
    table->Append();
    table->FieldByName("EvenOrOdd")->SetAsString("NEW");
    table->Post();
    EXPECT_EQ(table->RecordCount(), 21);
    second->Refresh();
    EXPECT_EQ(second->RecordCount(), 21);
    second->Last();
    EXPECT_EQ(Text(*second), "NEW");
    table->First();
    table->Delete();
    EXPECT_EQ(table->RecordCount(), 20);
    second->Refresh();
    second->First();
    EXPECT_EQ(Text(*second), "EVEN");
    second->SetRecNo(3);
    EXPECT_EQ(Text(*second), "4");
}

TEST_F(RemoteTable, AnOptimisticEditFindsTheRecordChangedByAnotherClient) {
    TVARNOKSession* optimist = NewRemoteSession("Optimist", lpOptimistic);
    TVARNOKTable* second = NewTable("varnok4table", *optimist, *NewDatabase(*optimist, "OptimistDb"));
    second->Open();
    TVARNOKTable* table = OpenTable("varnok4table");

    second->SetRecNo(6);
    second->Edit();  // no lock yet
    table->SetRecNo(6);
    table->Edit();
    table->FieldByName("EvenOrOdd")->SetAsString("SIX");
    table->Post();
    second->FieldByName("EvenOrOdd")->SetAsString("6");
    EXPECT_EQ(EngineErrorOf([&] { second->Post(); }), VARNOK_KEYORRECDELETED);
    second->Cancel();
    second->Refresh();
    EXPECT_EQ(Text(*second), "SIX");
}

TEST_F(RemoteTable, MemoFieldsTravelWholeLargeAndNull) {
    TVARNOKTable* notes = OpenTable("notes");
    notes->SetReadAheadCount(3);
    ASSERT_EQ(notes->RecordCount(), 3);
    notes->First();
    EXPECT_EQ(Text(*notes, "Memo"), "short");
    notes->Next();
    EXPECT_TRUE(notes->FieldByName("Memo")->IsNull());
    notes->Next();
    EXPECT_EQ(Text(*notes, "Memo"), Large);

    // Written remotely: the NULL one gets a value larger than 1 MiB, the large one is cleared.
    const std::string written = std::string(1200 * 1024, 'w') + "tail";
    notes->SetRecNo(2);
    notes->Edit();
    notes->FieldByName("Memo")->SetAsString(written);
    notes->Post();
    notes->SetRecNo(3);
    notes->Edit();
    notes->FieldByName("Memo")->Clear();
    notes->Post();

    // Another client reads what the server stored.
    TVARNOKSession* other = NewRemoteSession("Reader");
    TVARNOKTable* reader = NewTable("notes", *other, *NewDatabase(*other, "ReaderDb"));
    reader->Open();
    reader->SetRecNo(2);
    EXPECT_EQ(Text(*reader, "Memo"), written);
    reader->SetRecNo(3);
    EXPECT_TRUE(reader->FieldByName("Memo")->IsNull());
    reader->SetRecNo(1);
    EXPECT_EQ(Text(*reader, "Memo"), "short");
}

TEST_F(RemoteTable, AnEncryptedTableAsksOnPasswordAndOpensWithTheAddedPassword) {
    int asked = 0;
    Remote->OnPassword = [&](TObject* sender, bool& retry) {
        EXPECT_EQ(sender, Remote);
        retry = ++asked == 1;
        if (retry) Remote->AddPassword(SecretPassword);
    };
    TVARNOKTable* table = OpenTable("secret");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Text(*table, "Word"), "hidden");
    table->Close();

    // Declined: the open fails with the server's error and no table is left open.
    Remote->RemoveAllPasswords();
    asked = 1;
    EXPECT_EQ(EngineErrorOf([&] { table->Open(); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(table->Active());
}

TEST_F(RemoteTable, TheDatabaseComponentsTransactionsRunOnTheServer) {
    TVARNOKTable* table = OpenTable("varnok4table");
    TVARNOKSession* other = NewRemoteSession("Other");
    TVARNOKTable* second = NewTable("varnok4table", *other, *NewDatabase(*other, "OtherStockDb"));
    second->Open();
    auto appendOne = [&](const char* text) {
        table->Append();
        table->FieldByName("EvenOrOdd")->SetAsString(text);
        table->Post();
    };

    // A listed table: a rollback takes the appended record back.
    Database->StartTransaction({"varnok4table"});
    EXPECT_TRUE(Database->InTransaction());
    EXPECT_EQ(ErrorOf([&] { Database->StartTransaction({}); }),
              "Database 'StockDb' already has an active transaction");
    appendOne("GONE");
    EXPECT_EQ(table->RecordCount(), 21);
    Database->Rollback();
    EXPECT_FALSE(Database->InTransaction());
    table->Refresh();
    EXPECT_EQ(table->RecordCount(), 20);
    table->Last();
    EXPECT_EQ(Text(*table), "EVEN");

    // Every table: a commit keeps it, and the other client sees it.
    Database->StartTransaction({});
    appendOne("KEPT");
    Database->Commit(true);
    EXPECT_FALSE(Database->InTransaction());
    EXPECT_EQ(ErrorOf([&] { Database->Commit(false); }), "Database 'StockDb' has no active transaction");
    second->Refresh();
    EXPECT_EQ(second->RecordCount(), 21);
    second->Last();
    EXPECT_EQ(Text(*second), "KEPT");
}

TEST_F(RemoteTable, TheUsersRightsOnTheDatabaseReachTheComponents) {
    // A user who may only read gets a read-only table.
    GrantAnn(1u << drRead);
    TVARNOKTable* table = OpenTable("varnok4table");
    EXPECT_TRUE(table->ReadOnly());
    EXPECT_FALSE(table->CanModify());
    EXPECT_EQ(table->RecordCount(), 20);

    // A user without rights on the database cannot open it; the database stays closed.
    TVARNOKSession* bob = NewRemoteSession("Bob");
    bob->SetRemoteUser("Bob");
    TVARNOKDatabase* database = NewDatabase(*bob, "BobsStock");
    EXPECT_EQ(EngineErrorOf([&] { database->Open(); }), VARNOK_REMOTENODB);
    EXPECT_FALSE(database->Connected());
}

TEST_F(RemoteTable, TheSessionsInMemoryDatabaseIsItsOwnOnTheServer) {
    const std::string clientName = ConnectClientName(LocalComputerName(), CurrentProcessId());
    MakeMemoryTable(MemoryDatabaseFolder("Ann", clientName), "Scratch");
    // A table naming "Memory" gets a database component of the session for it.
    TVARNOKTable* table = CreateOwned<TVARNOKTable>(*Form);
    table->SetSessionName("Remote");
    table->SetDatabaseName(MemoryDatabaseName);
    table->SetTableName("Scratch");
    table->Open();
    EXPECT_EQ(table->RecordCount(), 1);
    EXPECT_EQ(table->FieldByName("Name")->AsString(), "Part01");

    // Another user of the same program has another in-memory database.
    TVARNOKSession* bob = NewRemoteSession("Bob");
    bob->SetRemoteUser("Bob");
    TVARNOKTable* bobs = CreateOwned<TVARNOKTable>(*Form);
    bobs->SetSessionName("Bob");
    bobs->SetDatabaseName(MemoryDatabaseName);
    bobs->SetTableName("Scratch");
    EXPECT_EQ(EngineErrorOf([&] { bobs->Open(); }), VARNOK_OSENOENT);
}

TEST_F(RemoteTable, CreatesAndDeletesTablesOnTheServer) {
    TVARNOKTable* table = NewTable("made", *Remote, *Database);
    table->TableFieldDefs().Add("Code", ftString, 10);
    table->TableFieldDefs().Add("Notes", ftMemo);
    table->IndexDefs().Add("", "RecordID", {ixPrimary, ixUnique});
    table->IndexDefs().Add("ByCode", "Code", {});
    EXPECT_FALSE(table->Exists());
    table->CreateTable(0, 1, 0, false, "", "made remotely", 4096, 512, 0, "Notes");
    EXPECT_TRUE(table->Exists());
    EXPECT_TRUE(Installed.Engine.FileExists(Folder.Name("stock") + "\\made.dat", false));

    table->Open();
    table->Append();
    table->FieldByName("Code")->SetAsString("A1");
    table->FieldByName("Notes")->SetAsString("words to index");
    table->Post();
    EXPECT_EQ(table->RecordCount(), 1);
    table->SetIndexName("ByCode");
    EXPECT_EQ(Text(*table, "Code"), "A1");
    table->Close();

    // A table of that name is there: made again only when deleted first.
    EXPECT_EQ(EngineErrorOf([&] { table->CreateTable(); }), VARNOK_TABLEEXISTS);
    table->DeleteTable();
    EXPECT_FALSE(table->Exists());
    EXPECT_FALSE(Installed.Engine.FileExists(Folder.Name("stock") + "\\made.dat", false));
    // Gone tables cannot be deleted twice.
    EXPECT_NE(EngineErrorOf([&] { table->DeleteTable(); }), 0);
}

TEST_F(RemoteTable, StreamsAndTextFilesTravelThroughTheServersFiles) {
    // A table to load into: an emptied copy made by the server.
    TVARNOKTable* source = OpenTable("varnok4table");
    source->Cursor()->CopyTable("", "copy", false, false);
    source->Close();
    TVARNOKTable* target = NewTable("copy", *Remote, *Database);
    target->SetExclusive(true);
    target->Open();
    target->Cursor()->EmptyTable();
    target->Close();

    // A stream saved through a temporary cursor, loaded into the empty copy,
    // with the progress of both relayed.
    std::vector<uint16_t> saved, loaded, exported;
    source->OnSaveToStreamProgress = [&](TObject*, uint16_t percent) { saved.push_back(percent); };
    target->OnLoadFromStreamProgress = [&](TObject*, uint16_t percent) { loaded.push_back(percent); };
    source->OnExportProgress = [&](TObject*, uint16_t percent) { exported.push_back(percent); };
    TMemoryStream stream;
    source->SaveToStream(stream);
    target->LoadFromStream(stream);
    ASSERT_FALSE(saved.empty());
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(saved.back(), 100);
    EXPECT_EQ(loaded.back(), 100);
    target->Open();
    EXPECT_EQ(target->RecordCount(), 20);
    target->Last();
    EXPECT_EQ(Text(*target), "EVEN");

    // Exported by the server into the database's folder and imported again,
    // into the open table.
    source->ExportTable("evenodd.txt", ';', true, nullptr, "yyyy-mm-dd", "hh:nn:ss", '.');
    ASSERT_FALSE(exported.empty());
    EXPECT_EQ(exported.back(), 100);
    EXPECT_TRUE(std::filesystem::exists(Folder.Os("stock") + "/evenodd.txt"));
    target->ImportTable("evenodd.txt", ';', true, nullptr, "yyyy-mm-dd", "hh:nn:ss", '.');
    EXPECT_EQ(target->RecordCount(), 40);
    target->Last();
    EXPECT_EQ(Text(*target), "EVEN");

    // Files outside the folder, and the table's own files, are refused.
    for (const std::string& name : {std::string("..\\evenodd.txt"), std::string("sub\\evenodd.txt"),
                                    "varnok4table" + Installed.Engine.TableDataExtension()})
        EXPECT_EQ(EngineErrorOf([&] { source->ExportTable(name, ';', true, nullptr, "", "", '.'); }), VARNOK_OSEACCES)
            << name;
    EXPECT_EQ(EngineErrorOf([&] { target->ImportTable("..\\evenodd.txt", ';', true, nullptr, "", "", '.'); }),
              VARNOK_OSEACCES);
    EXPECT_EQ(target->RecordCount(), 40);
}

}  // namespace
}  // namespace varnok4
