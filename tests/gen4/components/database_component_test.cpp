// The database component: name and path rules, binding to sessions and the
// duplicate check, connecting folders and "Memory", transactions, the
// session's OpenDatabase and CloseDatabase, datasets closed on disconnect, a
// session that goes away, and reading from a form.
#include <gtest/gtest.h>

#include "gen4/engine/tables/data_directory.h"
#include "platform/mem_dataset.h"
#include "session_test_support.h"

namespace varnok4_test {
namespace {

using Databases = ComponentsUnit;

// Looks in the engine session's own list of open databases, not among the components. An index
// outside that list throws, because at() checks it.
TDataDirectory* OpenOf(TVARNOKSession* session, size_t index) {
    return session->DataSession()->Databases().at(index)->Directory();
}

TEST_F(Databases, NamesAndPathsFollowTheirRules) {
    TVARNOKDatabase* db = CreateOwned<TVARNOKDatabase>(*form);
    EXPECT_EQ(db->EngineVersion(), "4.26 Build 3");
    EXPECT_TRUE(db->KeepConnection());
    EXPECT_FALSE(db->KeepTablesOpen());
    EXPECT_EQ(ErrorOf([&] { db->SetDatabaseName("C:\\Data"); }), "Database name 'C:\\Data' is not valid");
    // Slashes are turned into backslashes before the name is checked, which is why the message
    // shows the changed form. Both refused names leave the property empty.
    EXPECT_EQ(ErrorOf([&] { db->SetDatabaseName("a/b"); }), "Database name 'a\\b' is not valid");
    EXPECT_EQ(db->DatabaseName(), "");
    db->SetDatabaseName("Sales");
    // A name that is too long is cut to 255 characters without an error.
    db->SetDatabaseName(std::string(300, 'n'));
    EXPECT_EQ(db->DatabaseName(), std::string(255, 'n'));
    // A directory gets backslashes and loses the one at its end. A remote name loses its
    // separators at both ends.
    db->SetDirectory("C:/Data/");
    EXPECT_EQ(db->Directory(), "C:\\Data");
    db->SetRemoteDatabase("/Sales/");
    EXPECT_EQ(db->RemoteDatabase(), "Sales");
}

TEST_F(Databases, ADatabaseBindsToItsSessionAndItsNameIsUniqueThere) {
    TVARNOKSession* reports = NewSession("Reports");
    // The owner decides the first binding: a database owned by a session belongs to that session,
    // one owned by the form goes to the default session.
    TVARNOKDatabase* inSession = CreateOwned<TVARNOKDatabase>(*reports);
    EXPECT_EQ(inSession->Session(), reports);
    EXPECT_EQ(inSession->SessionName(), "Reports");
    TVARNOKDatabase* onForm = CreateOwned<TVARNOKDatabase>(*form);
    EXPECT_EQ(onForm->Session(), defaultSession);

    // Session names are matched without regard to case. Rebinding moves the database from one
    // session's list to the other, so the counts become 2 and 0.
    onForm->SetSessionName("reports");
    EXPECT_EQ(onForm->Session(), reports);
    EXPECT_EQ(reports->DatabaseCount(), 2);
    EXPECT_EQ(defaultSession->DatabaseCount(), 0);
    onForm->SetSessionName("nobody");  // no such session: the binding stays
    EXPECT_EQ(onForm->Session(), reports);

    inSession->SetDatabaseName("Sales");
    EXPECT_EQ(reports->FindDatabase("SALES"), inSession);
    EXPECT_EQ(ErrorOf([&] { onForm->SetDatabaseName("sales"); }), "Database name 'sales' already exists");

    // An unused temporary database of that name gives way and is freed.
    reports->SetKeepConnections(true);
    // Opening by a name that no component has creates a temporary database with one user. While
    // that user remains, the name is taken and the rename below is refused.
    TVARNOKDatabase* temporary = reports->OpenDatabase("Memory");
    EXPECT_TRUE(temporary->Temporary());
    EXPECT_EQ(ErrorOf([&] { onForm->SetDatabaseName("MEMORY"); }), "Database name 'MEMORY' already exists");
    reports->CloseDatabase(temporary);
    EXPECT_TRUE(temporary->Connected());  // the session keeps connections
    // After CloseDatabase the temporary one is still connected but has no user, so it yields the
    // name. The count of 2 at the end is the two components without it.
    onForm->SetDatabaseName("MEMORY");
    EXPECT_EQ(reports->FindDatabase("Memory"), onForm);
    EXPECT_EQ(reports->DatabaseCount(), 2);
}

TEST_F(Databases, ConnectingOpensTheFolderThroughTheActivatedSession) {
    TVARNOKDatabase* db = CreateOwned<TVARNOKDatabase>(*form);
    // A missing name is reported before a connection is attempted, so this failure needs no
    // cleanup.
    EXPECT_EQ(ErrorOf([&] { db->Open(); }), "Database name is missing");
    db->SetDatabaseName("Sales");
    // The extra slash checks that the engine's path still ends in exactly one separator.
    db->SetDirectory(EngineFolder() + "/");
    std::vector<std::string> events;
    db->BeforeConnect = [&](TObject*) { events.push_back("before"); };
    db->AfterConnect = [&](TObject*) { events.push_back("after"); };
    db->Open();
    EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
    ASSERT_TRUE(db->Connected());
    // Nothing above activated the session or the engine. Opening the database did both on the way.
    EXPECT_TRUE(defaultSession->Active());
    EXPECT_TRUE(engine->Active());
    TDataDirectory* directory = db->DataDirectory();
    EXPECT_EQ(directory, OpenOf(defaultSession, 0));
    EXPECT_EQ(directory->GetPath(), EngineFolder() + "\\");
    EXPECT_EQ(directory->GetDatabaseName(), "Sales");
    EXPECT_FALSE(directory->IsInMemory());

    // These settings describe the open connection, so changing one while connected is refused. The
    // index in the failure output tells which setter broke the rule.
    const std::vector<std::function<void()>> refused = {
        [&] { db->SetDatabaseName("Other"); },   [&] { db->SetDirectory("x"); },
        [&] { db->SetRemoteDatabase("r"); },     [&] { db->SetKeepTablesOpen(true); },
        [&] { db->SetSessionName("Default2"); },
    };
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ(ErrorOf(refused[i]), "Cannot perform this operation on an open database") << i;

    // Closing also removes the entry from the engine session's list, and the setters refused above
    // work again, as the next steps rely on.
    db->Close();
    EXPECT_FALSE(db->Connected());
    EXPECT_TRUE(defaultSession->DataSession()->Databases().empty());

    // "Memory", in any case, is the in-memory database.
    db->SetDatabaseName("memory");
    db->SetKeepTablesOpen(true);
    db->Open();
    EXPECT_TRUE(db->DataDirectory()->IsInMemory());
    EXPECT_EQ(db->DataDirectory()->GetPath(), "");
    EXPECT_TRUE(db->DataDirectory()->GetKeepTablesOpen());
    db->Close();

    // A session that cannot be found leaves the database closed.
    db->SetSessionName("Missing");
    EXPECT_EQ(ErrorOf([&] { db->Open(); }), "Session name 'Missing' is not valid");
    EXPECT_FALSE(db->Connected());
}

TEST_F(Databases, TransactionsNeedAnOpenDatabaseAndFollowItsState) {
    TVARNOKDatabase* db = CreateOwned<TVARNOKDatabase>(*form);
    db->SetDatabaseName("Sales");
    db->SetDirectory(EngineFolder());
    // The closed check comes before the transaction check: Commit and Rollback complain here about
    // the database, and after Open about the missing transaction.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { db->StartTransaction(); }, [&] { db->Commit(false); }, [&] { db->Rollback(); }})
        EXPECT_EQ(ErrorOf(call), "Cannot perform this operation on a closed database");

    db->Open();
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(ErrorOf([&] { db->Commit(true); }), "Database 'Sales' has no active transaction");
    EXPECT_EQ(ErrorOf([&] { db->Rollback(); }), "Database 'Sales' has no active transaction");
    // Transactions do not nest. The refused second start leaves the first one running, and the
    // Commit below ends it.
    db->StartTransaction();
    EXPECT_TRUE(db->InTransaction());
    EXPECT_EQ(ErrorOf([&] { db->StartTransaction(); }), "Database 'Sales' already has an active transaction");
    db->Commit(true);
    EXPECT_FALSE(db->InTransaction());
    db->StartTransaction();
    db->Rollback();
    EXPECT_FALSE(db->InTransaction());
}

TEST_F(Databases, TheSessionOpensDatabasesForDatasetsAndFreesTemporaryOnes) {
    TVARNOKSession* s = NewSession("Work");
    // The temporary database takes this setting over from the session, which is why it is freed
    // once its last user closes it.
    s->SetKeepConnections(false);
    // The separators around the name are dropped and case is ignored, so both spellings reach the
    // same component. The second call merely raises its use count to 2.
    TVARNOKDatabase* memory = s->OpenDatabase("\\Memory\\");
    EXPECT_TRUE(s->Active());
    EXPECT_TRUE(memory->Temporary());
    EXPECT_EQ(memory->Owner(), s);
    EXPECT_FALSE(memory->KeepConnection());
    EXPECT_TRUE(memory->DataDirectory()->IsInMemory());
    EXPECT_EQ(memory->Directory(), "");
    EXPECT_EQ(s->OpenDatabase("\\MEMORY\\"), memory);
    EXPECT_EQ(memory->UseCount(), 2);
    s->CloseDatabase(memory);
    EXPECT_TRUE(memory->Connected());
    s->CloseDatabase(memory);  // the last user frees it
    EXPECT_EQ(s->DatabaseCount(), 0);
    EXPECT_EQ(s->FindDatabase("Memory"), nullptr);

    // A path names the folder; a component of the session is used as it is.
    TVARNOKDatabase* byPath = s->OpenDatabase(EngineFolder());
    EXPECT_EQ(byPath->Directory(), EngineFolder());
    EXPECT_EQ(byPath->DataDirectory()->GetPath(), EngineFolder() + "\\");
    TVARNOKDatabase* named = CreateOwned<TVARNOKDatabase>(*s);
    named->SetDatabaseName("Named");
    // The folder is created through the host's path, while the component is given the engine's
    // form of it with a backslash.
    std::filesystem::create_directory(folder + "/named");
    named->SetDirectory(EngineFolder() + "\\named");
    // With this off, the last CloseDatabase disconnects the component. It was not created by the
    // session, so it stays findable by name.
    named->SetKeepConnection(false);
    EXPECT_EQ(s->OpenDatabase("named"), named);
    s->CloseDatabase(named);
    EXPECT_FALSE(named->Connected());  // closed, not freed
    EXPECT_EQ(s->FindDatabase("Named"), named);

    // Deactivation frees the temporary one and closes the others.
    s->OpenDatabase("Named");
    s->SetActive(false);
    EXPECT_EQ(s->FindDatabase(EngineFolder()), nullptr);
    EXPECT_FALSE(named->Connected());
    EXPECT_EQ(named->UseCount(), 0);

    // A database made for a name that fails to open is freed again.
    s->SetActive(true);
    // The hook throws while the name is being resolved, which makes the open fail partway. The one
    // database left afterwards is the named component.
    s->DataSession()->SetResolveDatabaseHook(
        nullptr, [](void*, const std::string&, std::string&, size_t) { throw EDatabaseError("no folder"); });
    EXPECT_EQ(ErrorOf([&] { s->OpenDatabase("Memory"); }), "no folder");
    EXPECT_EQ(s->FindDatabase("Memory"), nullptr);
    EXPECT_EQ(s->DatabaseCount(), 1);
}

TEST_F(Databases, KeepConnectionFalseClosesADatabaseNobodyUses) {
    TVARNOKDatabase* db = CreateOwned<TVARNOKDatabase>(*form);
    db->SetDatabaseName("Memory");
    // Open does not register a user, unlike the session's OpenDatabase. The database is therefore
    // unused, and turning KeepConnection off closes it at once.
    db->Open();
    db->SetKeepConnection(false);
    EXPECT_FALSE(db->Connected());
}

TEST_F(Databases, DisconnectingClosesTheBoundDatasetsLastFirst) {
    TVARNOKDatabase* db = CreateOwned<TVARNOKDatabase>(*form);
    db->SetDatabaseName("Memory");
    db->Open();
    std::vector<std::string> closed;
    std::vector<memds::TMemDataSet*> datasets;
    for (const char* name : {"first", "second"}) {
        auto* ds = CreateOwned<memds::TMemDataSet>(*form, std::vector<memds::ColumnDef>{{"A", ftInteger}});
        ds->Open();
        // The name is captured by value because the loop variable is gone by the time the handler
        // runs. The list is captured by reference so that both handlers append to the same one.
        ds->AfterClose = [&closed, name](TDataSet&) { closed.push_back(name); };
        db->RegisterClient(ds);
        datasets.push_back(ds);
    }
    EXPECT_EQ(db->DataSetCount(), 2);
    // Registration order was first, second, and the datasets close in reverse.
    db->Close();
    EXPECT_EQ(closed, (std::vector<std::string>{"second", "first"}));
    EXPECT_FALSE(datasets[0]->Active());
    // Undoes the RegisterClient calls made by hand above, while the database and the datasets
    // still exist.
    for (auto* ds : datasets) db->UnRegisterClient(ds);
}

TEST_F(Databases, ADatabaseWhoseSessionGoesIsClosedAndBoundToTheDefaultSession) {
    TVARNOKSession* s = CreateOwned<TVARNOKSession>(*form);
    s->SetSessionName("Gone");
    TVARNOKDatabase* db = CreateOwned<TVARNOKDatabase>(*form);
    db->SetSessionName("Gone");
    db->SetDatabaseName("Memory");
    db->Open();
    EXPECT_EQ(db->Session(), s);
    // The session is freed while the database is still connected through it. The database must
    // close before it moves to the default session, or it would keep a directory of a session that
    // is gone.
    FreeComponent(s);
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(db->SessionName(), "");
    EXPECT_EQ(db->Session(), defaultSession);
    // Opening again shows that the new binding works: the directory is now the first one in the
    // default session's list.
    db->Open();
    EXPECT_EQ(db->DataDirectory(), OpenOf(defaultSession, 0));

    // When the default session goes, the database is bound to none.
    FreeComponent(defaultSession);
    // There is no further session to fall back to, so the binding becomes null and a later Open
    // fails with an error that names the empty session name.
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(db->Session(), nullptr);
    EXPECT_EQ(GetDefaultSession(), nullptr);
    EXPECT_EQ(ErrorOf([&] { db->Open(); }), "Session name '' is not valid");
}

TEST_F(Databases, SettingsReadFromAFormApplyWhenLoadingEnds) {
    TVARNOKSession* s = CreateOwned<TVARNOKSession>(*form);
    s->SetSessionName("Loaded");
    TVARNOKDatabase* db = CreateOwned<TVARNOKDatabase>(*form);
    TVARNOKDatabase* connected = CreateOwned<TVARNOKDatabase>(*form);
    // Until EndLoading the setters store their values without acting on them, so a form may list
    // properties in any order. The path-like name below would be refused at another time.
    form->BeginLoading();
    db->SetDatabaseName("C:\\Stored");  // checked by nobody while reading
    db->SetSessionName("Loaded");
    connected->SetSessionName("Loaded");
    connected->SetDatabaseName("Memory");
    // Connecting is put off as well, since the session binding is not applied yet. EndLoading
    // binds first and then connects, which activates the session.
    connected->SetConnected(true);
    EXPECT_FALSE(connected->Connected());
    EXPECT_EQ(db->Session(), defaultSession);
    form->EndLoading();
    EXPECT_EQ(db->DatabaseName(), "C:\\Stored");
    EXPECT_EQ(db->Session(), s);
    EXPECT_TRUE(connected->Connected());
    EXPECT_TRUE(s->Active());
}

TEST_F(Databases, AnAttachedDatabaseLeavesItsDirectoryOpen) {
    TVARNOKSession* s = NewSession("Owner");
    s->SetActive(true);
    // The directory is opened directly on the engine session, so it exists before the component
    // and has one reference of its own.
    TDataDirectory* directory = s->DataSession()->OpenDatabase("Shared", EngineFolder(), false, false, false);
    TVARNOKDatabase* wrapper = CreateOwned<TVARNOKDatabase>(*s);
    // Attaching takes over the name and the folder from the directory and counts as connected, so
    // a second attach is refused like any other change to an open database.
    wrapper->AttachDirectory(directory);
    EXPECT_TRUE(wrapper->Connected());
    EXPECT_TRUE(wrapper->Attached());
    EXPECT_EQ(wrapper->DatabaseName(), "Shared");
    EXPECT_EQ(wrapper->Directory(), EngineFolder());
    EXPECT_EQ(ErrorOf([&] { wrapper->AttachDirectory(directory); }),
              "Cannot perform this operation on an open database");
    // Close merely detaches the component here. The reference count is still 1 and the directory
    // is still in the session's list.
    wrapper->Close();
    EXPECT_FALSE(wrapper->Attached());
    EXPECT_EQ(directory->GetReferenceCount(), 1);
    EXPECT_EQ(OpenOf(s, 0), directory);
}

}  // namespace
}  // namespace varnok4_test
