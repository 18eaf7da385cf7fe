/*
 * Tests how database components, their session and the engine's data directories keep one another
 * alive, find one another by name and let go. Each test runs between ComponentsStartup and
 * ComponentsShutdown and works mainly on the default session. Databases come about in two ways: a
 * test declares one, or the session makes a temporary one when OpenDatabase finds no match. Much
 * of the checking concerns lifetime, so several tests hold raw pointers to objects that a later
 * step frees and from then on look only at counts or addresses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gen3/components/database_component.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen4/support/os_test_support.h"
#include "platform/exceptions.h"

namespace varnok3 {
namespace {

using platform::ComponentPtr;
using platform::CreateComponent;
using platform::CreateOwned;
using platform::FreeComponent;
using varnok4::testing::TempFolder;

// Runs the action and returns the message of the database error it throws, or "no error", so that
// a refusal can be checked by its text in one line. Exceptions of other types pass through and
// fail the test.
template <class Action>
std::string ErrorOf(Action action) {
    try {
        action();
    } catch (const platform::EDatabaseError& e) {
        return e.Message;
    }
    return "no error";
}

// A dataset that records its closing and leaves the database's list, as a
// bound dataset does.
class FakeDataSet : public TDatabaseDataSet {
public:
    // Registers itself on construction, but its destructor does not take it off the list. The
    // database must therefore be closed before the dataset goes out of scope.
    FakeDataSet(TVARNOKDatabase& database, std::vector<int>& closed, int id)
        : Database(database), Closed(closed), Id(id) {
        Database.RegisterDataSet(this);
    }
    void CloseDataSet() override {
        Closed.push_back(Id);
        Database.UnregisterDataSet(this);
    }
    TVARNOKDatabase& Database;
    // Shared by the datasets of a test, so that it shows their order of closing.
    std::vector<int>& Closed;
    int Id;
};

class DatabaseTest : public ::testing::Test {
protected:
    // Startup provides the default session that Default() dereferences.
    void SetUp() override { ComponentsStartup(); }
    void TearDown() override { ComponentsShutdown(); }

    static TVARNOKSession& Default() { return *DefaultSessionComponent(); }
    // A declared database of the default session (freed with the test's list).
    TVARNOKDatabase* Declare(const std::string& name, bool shared = false) {
        // The list owns the component before its name is set, so a name that is refused with an
        // exception leaks nothing; the nameless component stays until the test ends.
        Declared.push_back(CreateComponent<TVARNOKDatabase>());
        TVARNOKDatabase* database = Declared.back().get();
        // Must come before the name, since the check for duplicate names depends on whether both
        // databases share their handles.
        database->SetHandleShared(shared);
        database->SetDatabaseName(name);
        database->SetDirectory(Folder.Name(""));
        return database;
    }
    // Compares addresses only and never follows `directory`, so it may be asked about a directory
    // that has been freed.
    static bool Holds(TDataSession& session, TDataDirectory* directory) {
        for (const auto& held : session.Databases())
            if (held.get() == directory) return true;
        return false;
    }

    TempFolder Folder;
    // Members are destroyed after TearDown, so these databases outlive ComponentsShutdown. Being
    // declared last, they go before the folder does.
    std::vector<ComponentPtr<TVARNOKDatabase>> Declared;
};

TEST_F(DatabaseTest, ADatasetNamingAFolderGetsATemporaryDatabase) {
    const std::string folder = Folder.Name("");
    TVARNOKDatabase* database = Default().OpenDatabase(folder);
    ASSERT_TRUE(database->Connected());
    EXPECT_TRUE(database->Temporary());
    EXPECT_EQ(database->Directory(), folder);
    EXPECT_EQ(database->DataDirectory()->Name(), "");  // a path passes no name
    EXPECT_EQ(database->DataDirectory()->Path(), folder);
    EXPECT_EQ(database->UseCount(), 1);
    // The second opening finds the temporary database by its folder and counts one more use
    // instead of creating another.
    EXPECT_EQ(Default().OpenDatabase(folder), database);
    EXPECT_EQ(database->UseCount(), 2);
    // KeepConnections (the default) keeps it connected after the last use.
    Default().CloseDatabase(database);
    // The second close brings the uses to zero, yet the database stays connected and listed.
    Default().CloseDatabase(database);
    EXPECT_TRUE(database->Connected());
    EXPECT_EQ(Default().DatabaseCount(), 1);
}

TEST_F(DatabaseTest, WithoutKeepConnectionTheLastUseFreesATemporaryAndClosesADeclaredOne) {
    // Set before the opening, because the temporary database takes its KeepConnection from the
    // session, as the next check shows.
    Default().SetKeepConnections(false);
    TVARNOKDatabase* temporary = Default().OpenDatabase(Folder.Name(""));
    EXPECT_FALSE(temporary->KeepConnection());
    // Frees the database, so `temporary` must not be used after this.
    Default().CloseDatabase(temporary);
    EXPECT_EQ(Default().DatabaseCount(), 0);

    TVARNOKDatabase* declared = Declare("Sales");
    declared->SetKeepConnection(false);
    EXPECT_EQ(Default().OpenDatabase("SALES"), declared);  // found in another case
    Default().CloseDatabase(declared);
    EXPECT_FALSE(declared->Connected());
    // The declared database is closed but stays in the session's list; only temporary ones are
    // removed.
    EXPECT_EQ(Default().DatabaseCount(), 1);
}

TEST_F(DatabaseTest, MemoryGetsNoFolder) {
    // The name is matched as a word and not as a path, so neither the component nor its directory
    // gets a folder.
    TVARNOKDatabase* database = Default().OpenDatabase("memory");
    EXPECT_EQ(database->Directory(), "");
    EXPECT_EQ(database->DataDirectory()->Path(), "");
}

TEST_F(DatabaseTest, NamesAreCheckedAgainstTheSessionsOtherDatabases) {
    TVARNOKDatabase* sales = Declare("Sales");
    EXPECT_EQ(ErrorOf([&] { sales->SetDatabaseName("C:\\data"); }), "Database name C:\\data is not valid.");
    // The slash is turned into a backslash before the check, so the message shows the name in its
    // converted form.
    EXPECT_EQ(ErrorOf([&] { sales->SetDatabaseName("data/sales"); }), "Database name data\\sales is not valid.");
    EXPECT_EQ(ErrorOf([&] { Declare("SALES"); }), "Database name SALES already exists.");
    // Both sharing: allowed.
    sales->SetHandleShared(true);
    EXPECT_EQ(ErrorOf([&] { Declare("Sales", true); }), "no error");
    // A temporary unused database gives way to a declared one.
    TVARNOKDatabase* temporary = Default().OpenDatabase("Stock");
    Default().CloseDatabase(temporary);
    // Counted relative to this point because earlier steps have left databases in the session. One
    // goes and one comes, so the number stays the same.
    const int before = Default().DatabaseCount();
    Declare("Stock");
    EXPECT_EQ(Default().DatabaseCount(), before);  // the temporary one was freed
    EXPECT_FALSE(Default().FindDatabase("Stock")->Temporary());
    // In use, it does not.
    TVARNOKDatabase* used = Default().OpenDatabase("Orders");
    EXPECT_EQ(ErrorOf([&] { Declare("Orders"); }), "Database name Orders already exists.");
    EXPECT_TRUE(used->Temporary());
}

TEST_F(DatabaseTest, OpenDatabaseChecksAndSettersRefuseAnOpenDatabase) {
    ComponentPtr<TVARNOKDatabase> unnamed = CreateComponent<TVARNOKDatabase>();
    EXPECT_EQ(ErrorOf([&] { unnamed->Open(); }), "Database name is missing.");
    TVARNOKDatabase* sales = Declare("Sales");
    sales->SetSessionName("Nowhere");
    EXPECT_EQ(sales->Session(), &Default());  // no such session: still bound
    // The unknown session name is accepted when set and refused only on opening.
    EXPECT_EQ(ErrorOf([&] { sales->Open(); }), "Session name Nowhere is not valid.");
    sales->SetSessionName("");
    int before = 0;
    // Adds 1 only when the sender is this database, so the count checks the number of calls and
    // the sender together.
    sales->BeforeConnect = [&](platform::TObject* sender) { before += sender == sales; };
    sales->SetConnected(true);
    EXPECT_EQ(before, 1);
    // Connecting the database has activated its session as well.
    EXPECT_TRUE(Default().Active());
    const std::string refused = "Cannot perform this operation on an open database.";
    EXPECT_EQ(ErrorOf([&] { sales->SetDirectory("\\x"); }), refused);
    EXPECT_EQ(ErrorOf([&] { sales->SetRemoteDatabase("x"); }), refused);
    EXPECT_EQ(ErrorOf([&] { sales->SetDatabaseName("x"); }), refused);
    EXPECT_EQ(ErrorOf([&] { sales->SetSessionName("x"); }), refused);
    sales->SetConnected(false);
    // Accepted now that the database is closed. The outer slashes are dropped and the inner one
    // becomes a backslash.
    sales->SetRemoteDatabase("/remote/db/");
    EXPECT_EQ(sales->RemoteDatabase(), "remote\\db");
    EXPECT_EQ(sales->EngineVersion(), "3.27");
}

TEST_F(DatabaseTest, ClosingClosesTheDatasetsLastFirstAndNotifiesTheSession) {
    std::vector<std::pair<int, TVARNOKDatabase*>> notes;
    // Installed before Declare, so the list covers declaring, opening and closing. The three
    // expected entries also show that the datasets cause no notes of their own.
    Default().OnDatabaseNotify = [&](int code, TVARNOKDatabase* database) { notes.emplace_back(code, database); };
    TVARNOKDatabase* sales = Declare("Sales");
    sales->Open();
    std::vector<int> closed;
    FakeDataSet one(*sales, closed, 1);
    FakeDataSet two(*sales, closed, 2);
    sales->Close();
    EXPECT_EQ(closed, (std::vector<int>{2, 1}));
    EXPECT_EQ(sales->DataSetCount(), 0);
    const std::vector<std::pair<int, TVARNOKDatabase*>> expected{{2, sales}, {0, sales}, {1, sales}};
    EXPECT_EQ(notes, expected);
    // The handler refers to the local `notes`, while the session lives on into TearDown.
    Default().OnDatabaseNotify = nullptr;
}

TEST_F(DatabaseTest, ASharedDirectoryLivesUntilBothDatabasesLetGo) {
    TVARNOKDatabase* owner = Declare("Sales", true);
    ComponentPtr<platform::TComponent> form = CreateComponent<platform::TComponent>();
    // Owned by the form and not by the fixture's list, which matters for the last check.
    TVARNOKDatabase* borrower = CreateOwned<TVARNOKDatabase>(*form);
    borrower->SetHandleShared(true);
    borrower->SetDatabaseName("Sales");
    owner->Open();
    borrower->Open();
    EXPECT_TRUE(borrower->Borrowed());
    TDataDirectory* directory = owner->DataDirectory();
    ASSERT_EQ(borrower->DataDirectory(), directory);
    TDataSession& engine = *Default().DataSession();
    EXPECT_EQ(directory->ReferenceCount(), 2);
    owner->Close();
    // The borrower keeps working on a directory that is still open.
    ASSERT_TRUE(Holds(engine, directory));
    EXPECT_EQ(directory->ReferenceCount(), 1);
    EXPECT_EQ(directory->Path(), Folder.Name(""));
    borrower->Close();
    // The last reference is gone and so is the directory; from here `directory` serves only as an
    // address to search for.
    EXPECT_FALSE(Holds(engine, directory));
    // With the owner found first for the form, a dataset of that form borrows.
    owner->Open();
    // Both databases are called "Sales" and `owner` was declared first, but the form passed in
    // makes the session prefer the one that form owns.
    EXPECT_EQ(Default().OpenDatabase("Sales", form.get()), borrower);
}

TEST_F(DatabaseTest, TransactionsPassToTheDirectory) {
    TVARNOKDatabase* sales = Declare("Sales");
    // A closed database is refused before its transaction state is looked at; once open, the same
    // calls fail for want of a transaction.
    EXPECT_EQ(ErrorOf([&] { sales->StartTransaction(); }), "Cannot perform this operation on a closed database.");
    EXPECT_EQ(ErrorOf([&] { sales->Commit(false); }), "Cannot perform this operation on a closed database.");
    sales->Open();
    EXPECT_EQ(ErrorOf([&] { sales->Commit(false); }), "Database Sales has no active transaction.");
    EXPECT_EQ(ErrorOf([&] { sales->Rollback(); }), "Database Sales has no active transaction.");
    sales->StartTransaction();
    EXPECT_TRUE(sales->InTransaction());
    // Transactions do not nest, and the refused start leaves the running one to be rolled back
    // below.
    EXPECT_EQ(ErrorOf([&] { sales->StartTransaction(); }), "Database Sales already has an active transaction.");
    sales->Rollback();
    EXPECT_FALSE(sales->InTransaction());
    sales->StartTransaction();
    sales->Commit(true);
    EXPECT_FALSE(sales->InTransaction());
}

TEST_F(DatabaseTest, FreeingASessionRebindsItsDatabasesToTheDefaultSession) {
    // Released from its smart pointer because the test frees the session itself, halfway through.
    TVARNOKSession* other = CreateComponent<TVARNOKSession>().release();
    other->SetSessionName("Other");
    TVARNOKDatabase* sales = Declare("Sales");
    // Finds the session "Other", so session names are matched without regard to case.
    sales->SetSessionName("other");
    EXPECT_EQ(sales->Session(), other);
    sales->Open();
    EXPECT_TRUE(other->Active());
    EXPECT_EQ(sales->DataDirectory()->Session().SessionId(), 0);
    FreeComponent(other);
    EXPECT_FALSE(sales->Connected());
    EXPECT_EQ(sales->Session(), &Default());
    // The name must be cleared along with the rebinding: a leftover "other" would make the next
    // Open fail as an invalid session name.
    EXPECT_EQ(sales->SessionName(), "");
    sales->Open();
    EXPECT_TRUE(Holds(*Default().DataSession(), sales->DataDirectory()));
}

TEST_F(DatabaseTest, DeactivatingASessionFreesItsTemporaryDatabasesAndClosesTheOthers) {
    TVARNOKDatabase* sales = Declare("Sales");
    sales->Open();
    // Never closed, so deactivating the session has to free it although it is still in use.
    Default().OpenDatabase(Folder.Name(""));
    EXPECT_EQ(Default().DatabaseCount(), 2);
    Default().SetActive(false);
    EXPECT_EQ(Default().DatabaseCount(), 1);
    EXPECT_FALSE(sales->Connected());
    // No active session is left, and the engine has been shut down with it.
    EXPECT_FALSE(EngineStarted());
}

TEST_F(DatabaseTest, AnAutomaticSessionNamesTheDatabasesOfItsForm) {
    ComponentPtr<platform::TComponent> form = CreateComponent<platform::TComponent>();
    TVARNOKSession* session = CreateOwned<TVARNOKSession>(*form);
    session->SetName("Session1");
    TVARNOKDatabase* before = CreateOwned<TVARNOKDatabase>(*form);
    // Placed between the two databases on purpose: `before` is renamed by this call, while `after`
    // has to pick up the name when it is created.
    session->SetAutoSessionName(true);
    EXPECT_EQ(before->SessionName(), "Session1_1");
    EXPECT_EQ(before->Session(), session);
    TVARNOKDatabase* after = CreateOwned<TVARNOKDatabase>(*form);
    EXPECT_EQ(after->SessionName(), "Session1_1");
    EXPECT_EQ(after->Session(), session);
    // Frees the session and both databases through their owner, before TearDown shuts the
    // components down.
    form.reset();
}

}  // namespace
}  // namespace varnok3
