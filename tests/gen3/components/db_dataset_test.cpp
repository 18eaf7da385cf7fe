/*
 * Checks how an open dataset finds, holds and gives back the database it reads through. The
 * fixture starts the components and creates a People table in a temporary folder; each test then
 * uses that folder as the database name, so opening a dataset makes the session supply a database
 * for it. The dataset gets its cursor from CreateHandle, which opens it on that database's
 * directory. What is left after the last Close depends on the session's KeepConnections setting,
 * so the first two tests cover both cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "gen3/components/db_dataset.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "platform/exceptions.h"

namespace varnok3 {
namespace {

using platform::ComponentPtr;
using platform::CreateComponent;
using platform::CreateOwned;
using varnok4::testing::TempFolder;

// A bound dataset over one table of its database, as the table component will be.
class BoundDataSet : public TVARNOKDBDataSet {
public:
    using TVARNOKDBDataSet::TVARNOKDBDataSet;
    // Database() is used without a check, so the base class must have attached a connected
    // database before it asks for the cursor. The unique_ptr frees the cursor if OpenCursor
    // throws; release() gives it up only once it is open.
    TDataCursor* CreateHandle() override {
        auto cursor = std::make_unique<TDataCursor>(*Database()->DataDirectory());
        cursor->SetTableName("People");
        cursor->OpenCursor();
        return cursor.release();
    }
};

class DBDataSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ComponentsStartup();
        TDataSession& engine = *[] {
            DefaultSessionComponent()->SetActive(true);
            return DefaultSessionComponent()->DataSession();
        }();
        TDataDirectory& directory = engine.OpenDatabase("", Folder.Name(""));
        TDataCursor creator(directory);
        creator.SetTableName("People");
        creator.SetExclusive(true);
        TCreateTableParams params = testing::ThreeFields();
        creator.CreateTable(params);
        engine.CloseDatabase(&directory);
    }
    void TearDown() override { ComponentsShutdown(); }

    TempFolder Folder;
};

TEST_F(DBDataSetTest, TheOpenCursorHoldsOneUseOfItsDatabase) {
    ComponentPtr<BoundDataSet> people = CreateComponent<BoundDataSet>();
    people->SetDatabaseName(Folder.Name(""));
    people->Open();
    TVARNOKDatabase* database = people->Database();
    ASSERT_NE(database, nullptr);
    EXPECT_TRUE(database->Temporary());
    EXPECT_EQ(database->UseCount(), 1);
    EXPECT_EQ(database->DataSetCount(), 1);
    try {
        people->SetDatabaseName("Other");
        FAIL() << "renamed while open";
    } catch (const platform::EDatabaseError&) {
    }
    people->Close();
    EXPECT_EQ(people->Database(), nullptr);
    // The pointer taken before Close is still valid here because the kept connection keeps the
    // temporary database alive, merely unused.
    EXPECT_EQ(database->UseCount(), 0);
    EXPECT_EQ(database->DataSetCount(), 0);
    EXPECT_TRUE(database->Connected());  // KeepConnections

    // Closing the database closes its datasets first.
    people->Open();
    database = people->Database();
    database->Close();
    EXPECT_FALSE(people->Active());
    EXPECT_EQ(people->Database(), nullptr);
}

TEST_F(DBDataSetTest, WithoutKeepConnectionTheLastDatasetFreesATemporaryDatabase) {
    DefaultSessionComponent()->SetKeepConnections(false);
    ComponentPtr<BoundDataSet> one = CreateComponent<BoundDataSet>();
    ComponentPtr<BoundDataSet> two = CreateComponent<BoundDataSet>();
    one->SetDatabaseName(Folder.Name(""));
    two->SetDatabaseName(Folder.Name(""));
    one->Open();
    two->Open();
    EXPECT_EQ(one->Database(), two->Database());
    EXPECT_EQ(one->Database()->UseCount(), 2);
    // Two opens gave a use count of 2, so this Close leaves 1 and the database stays; the second
    // Close reaches 0 and removes it from the session.
    one->Close();
    EXPECT_EQ(DefaultSessionComponent()->DatabaseCount(), 1);
    two->Close();
    EXPECT_EQ(DefaultSessionComponent()->DatabaseCount(), 0);

    // Deactivating the session closes the datasets of its temporary databases.
    one->Open();
    DefaultSessionComponent()->SetActive(false);
    EXPECT_FALSE(one->Active());
    EXPECT_EQ(DefaultSessionComponent()->DatabaseCount(), 0);
}

TEST_F(DBDataSetTest, AnAutomaticSessionNamesTheDatasetsOfItsForm) {
    ComponentPtr<platform::TComponent> form = CreateComponent<platform::TComponent>();
    TVARNOKSession* session = CreateOwned<TVARNOKSession>(*form);
    session->SetName("Session1");
    BoundDataSet* before = CreateOwned<BoundDataSet>(*form);
    // Switching this on also renames datasets already on the form; one created later takes the
    // same name on joining it.
    session->SetAutoSessionName(true);
    EXPECT_EQ(before->SessionName(), "Session1_1");
    BoundDataSet* after = CreateOwned<BoundDataSet>(*form);
    EXPECT_EQ(after->SessionName(), "Session1_1");
    after->SetDatabaseName(Folder.Name(""));
    after->Open();
    EXPECT_EQ(after->Database()->Session(), session);
    // Frees the session and both datasets, one of them still open, before TearDown shuts the
    // components down.
    form.reset();
}

}  // namespace
}  // namespace varnok3
