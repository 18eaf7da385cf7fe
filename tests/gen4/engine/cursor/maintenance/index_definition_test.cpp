// Index selection and index definitions: selecting by name, adding primary and
// secondary indexes with their builds, data-lost answers and progress, deleting
// indexes, and the primary index made again for a lost index file.
#include <filesystem>

#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/formats/index_page.h"

namespace varnok4_test {
namespace {

using varnok4::TDataCursor;
using varnok4::TIndexDescriptor;

// Runs index definition changes on a small real table and checks the outcome from several sides. A
// test builds a descriptor with IndexOn, passes it to the cursor, then compares the records by
// physical slot (Names), the table's record count and the key count of each index slot. Slot 0 is
// the primary index and secondary indexes follow from 1. Cursor is the shared state: it holds the
// table exclusively, so a test that opens the table again or removes its index file must reset it
// first.
class IndexDefinitionTest : public ::testing::Test {
protected:
    // Table "items" with records a, b, a, c (Codes 1..4) and no index but the
    // default primary one; the cursor holds it exclusively.
    void SetUp() override {
        Program.MakeTable("items", Definition);
        Cursor = Program.Open("items", true);
        int32_t code = 0;
        // Records 1 and 3 share the name "a" while the codes stay distinct, so a unique index on
        // field 1 meets one duplicate and an index on field 2 meets none.
        for (const char* name : {"a", "b", "a", "c"}) WriteRecord(*Cursor, name, ++code);
    }

    // Goes by physical record number, not through an index, so the result doesn't depend on the
    // selected index and a dropped record still shows in its place as "<deleted>".
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (int32_t n = 1; n <= Cursor->GetPhysicalRecordCount(); ++n) names.push_back(NameOf(*Cursor, n));
        return names;
    }

    // Looks for the copy of the index file beside the table; it must be gone both after a finished
    // build and after one that was stopped.
    bool IndexBackupExists() {
        const auto& engine = Program.Program.Engine;
        return std::filesystem::exists(Program.Folder.Os + "/items" + engine.TableIndexBackupExtension());
    }

    CursorProgram Program;
    CursorTableDefinition Definition{ItemFields()};
    // Declared after Program, so it is destroyed first, while the engine and folder it works on
    // still exist.
    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(IndexDefinitionTest, IndexesAreSelectedByNameAndTheEmptyNameIsThePrimaryIndex) {
    TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    Cursor->AddSecondaryIndex(byName, false);
    // Lookup ignores case, but GetIndexName returns the spelling of the definition.
    Cursor->SetIndexName("byname");
    EXPECT_EQ(Cursor->GetIndexNumber(), 1);
    EXPECT_EQ(Cursor->GetIndexName(), "ByName");
    EXPECT_EQ(Cursor->KeyFieldCount, 1);
    EXPECT_EQ(Cursor->KeyFields[0], 1);
    EXPECT_EQ(Cursor->KeyFieldDescriptors[0], Cursor->GetTable()->GetFieldDescriptor(1));
    // The last 4 bytes are the record id that ends the keys of a non-unique index; the field
    // itself takes the other 12.
    EXPECT_EQ(Cursor->Position.KeySize, 11 + 1 + 4);
    Cursor->SetIndexName("");
    EXPECT_EQ(Cursor->GetIndexNumber(), 0);
    EXPECT_EQ(ExpectEngineError(varnok4::VARNOK_INVALIDINDEXNAME, [&] { Cursor->SetIndexName("ByCode"); }).IndexName,
              "ByCode");
    // A name that isn't found leaves the current selection alone.
    EXPECT_EQ(Cursor->GetIndexNumber(), 0);

    Cursor->SetIndexNumber(varnok4::NaturalOrderIndex);
    EXPECT_TRUE(Cursor->Position.Filtered);
    EXPECT_EQ(Cursor->GetIndexName(), "");
    EXPECT_EQ(Cursor->KeyFieldCount, 0);
    Cursor->SetIndexName("");  // natural order is left even for the index of the same name
    EXPECT_EQ(Cursor->GetIndexNumber(), 0);
}

// With no data-lost callback set, the build goes ahead and the first record with a key wins:
// record 3 repeats the "a" of record 1 and is deleted from the table, not just left out of the
// index.
TEST_F(IndexDefinitionTest, AUniqueIndexDropsTheLaterDuplicatesWhenNobodyObjects) {
    TIndexDescriptor byName = IndexOn("ByName", {1}, true);
    Cursor->AddSecondaryIndex(byName, false);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "<deleted>", "c"}));
    EXPECT_EQ(Cursor->GetTable()->GetRecordCount(), 3);
    EXPECT_EQ(IndexKeyCount(*Cursor, 1), 3);
    EXPECT_EQ(IndexKeyCount(*Cursor, 0), 3);  // the dropped record left the other indexes
    // The slot of the dropped record now heads the free list.
    EXPECT_EQ(Cursor->GetFreeRecord(), 3);
    EXPECT_EQ(Cursor->GetIndexNumber(), 0);  // back in the index it had
    EXPECT_FALSE(IndexBackupExists());
}

TEST_F(IndexDefinitionTest, DropDuplicatesRemovesThemWithoutAsking) {
    int asked = 0;
    // The answer is to stop, so if the build did ask, both the counter and the surviving record 3
    // would show it. The counter reaches the lambda through the context pointer, as the lambda
    // captures nothing.
    Cursor->SetDataLostCallback(&asked, [](void* c, varnok4::TDataLossCause, const std::string&, bool& go, bool&) {
        ++*static_cast<int*>(c);
        go = false;
    });
    TIndexDescriptor byName = IndexOn("ByName", {1}, true);
    Cursor->AddSecondaryIndex(byName, true);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "<deleted>", "c"}));
}

TEST_F(IndexDefinitionTest, AnAnswerToStopPutsTheTableBackAsItWas) {
    struct Asked {
        // Starts at a cause the test doesn't expect, so a callback that is never called fails the
        // check below.
        varnok4::TDataLossCause Cause = varnok4::dlUnknown;
        std::string Info;
    } asked;
    Cursor->SetDataLostCallback(&asked, [](void* c, varnok4::TDataLossCause cause, const std::string& info,
                                           bool& go, bool&) {
        static_cast<Asked*>(c)->Cause = cause;
        static_cast<Asked*>(c)->Info = info;
        go = false;
    });
    TIndexDescriptor byName = IndexOn("ByName", {1}, true);
    Cursor->AddSecondaryIndex(byName, false);
    EXPECT_EQ(asked.Cause, varnok4::dlKeyViolation);
    EXPECT_NE(asked.Info.find("ByName"), std::string::npos) << asked.Info;
    EXPECT_EQ(Cursor->GetIndexCount(), 0);
    EXPECT_FALSE(Cursor->IndexExists("ByName"));
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "a", "c"}));
    EXPECT_EQ(Cursor->GetTable()->GetRecordCount(), 4);
    // The duplicate must be back in the primary index as well as in the table, otherwise the table
    // would hold four records and the index three keys.
    EXPECT_EQ(IndexKeyCount(*Cursor, 0), 4);
    EXPECT_FALSE(IndexBackupExists());
}

TEST_F(IndexDefinitionTest, OnceToldNotToAskAgainTheBuildDropsEveryDuplicate) {
    // Adds a second conflict: record 3 repeats "a" and record 5 repeats "b". Both are dropped, yet
    // only the first may raise the question.
    WriteRecord(*Cursor, "b", 5);
    int asked = 0;
    Cursor->SetDataLostCallback(&asked, [](void* c, varnok4::TDataLossCause, const std::string&, bool& go,
                                           bool& never) {
        ++*static_cast<int*>(c);
        go = true;
        never = true;
    });
    TIndexDescriptor byName = IndexOn("ByName", {1}, true);
    Cursor->AddSecondaryIndex(byName, false);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "<deleted>", "c", "<deleted>"}));
    EXPECT_EQ(IndexKeyCount(*Cursor, 1), 3);
}

TEST_F(IndexDefinitionTest, ANonUniqueIndexTakesEveryRecordAlsoWhenTheViewHidesThem) {
    // A view emptied by a filter must not keep records out of a new index.
    Cursor->Position.Filtered = true;
    Cursor->Position.FilterBitmap.SetSize(4);
    // Set by hand to agree with the bitmap, since no real filter runs here.
    Cursor->Position.FilteredCount = 0;
    TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    Cursor->AddSecondaryIndex(byName, false);
    EXPECT_EQ(byName.KeySize(), 11 + 1 + 4);
    EXPECT_EQ(byName.FieldCount(), 1);
    EXPECT_EQ(IndexKeyCount(*Cursor, 1), 4);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "a", "c"}));
}

TEST_F(IndexDefinitionTest, KeySizesAreCheckedBeforeAnythingIsWritten) {
    // Key bytes: 514 + 514 + 333 = 1361, the most a third of a page's 4083 bytes
    // holds; Tag adds 12.
    CursorTableDefinition wide({MakeField(1, "Text", varnok4::dtString, 512), MakeField(2, "More", varnok4::dtString, 512),
                                MakeField(3, "Small", varnok4::dtString, 331), MakeField(4, "Tag", varnok4::dtString, 10)});
    Program.MakeTable("wide", wide);
    auto cursor = Program.Open("wide", true);
    struct {
        std::vector<int16_t> Fields;
        bool Unique;
        // The expected error code, with 0 for a definition that must succeed.
        uint16_t Code;
    } cases[] = {
        {{}, false, varnok4::VARNOK_INVALIDKEY},           // no key at all
        {{1, 2, 3, 4}, true, varnok4::VARNOK_INVALIDKEY},  // 1373
        {{1, 2, 3}, true, 0},                              // 1361
        {{1, 2, 3}, false, varnok4::VARNOK_INVALIDKEY},    // 1361 + 4 with the record id
        {{1, 2}, false, 0},                                // 1028 + 4
        {{7}, true, varnok4::VARNOK_INVALIDIDXDESC},       // no such field
    };
    int32_t made = 0;
    for (auto& c : cases) {
        // The number moves on only after a success, so a refused name is used again: Key1 is
        // refused twice and then made, which also shows that a refusal leaves no definition
        // behind.
        TIndexDescriptor index = IndexOn("Key" + std::to_string(made + 1), c.Fields, c.Unique);
        const int64_t size = cursor->GetIndexFileSize();
        if (c.Code == 0) {
            cursor->AddSecondaryIndex(index, false);
            ++made;
        } else {
            auto error = ExpectEngineError(c.Code, [&] { cursor->AddSecondaryIndex(index, false); });
            EXPECT_EQ(error.IndexName, index.Name());
            // An unchanged file size shows that the refusal came before the index file grew.
            EXPECT_EQ(cursor->GetIndexFileSize(), size);
        }
        EXPECT_EQ(cursor->GetIndexCount(), made);
    }
}

TEST_F(IndexDefinitionTest, DefinitionsNeedExclusiveWritableAccess) {
    Cursor.reset();
    auto shared = Program.Open("items", false);
    TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    ExpectEngineError(varnok4::VARNOK_NEEDEXCLACCESS, [&] { shared->AddSecondaryIndex(byName, false); });
    ExpectEngineError(varnok4::VARNOK_NEEDEXCLACCESS, [&] { shared->DeleteAllIndexes(); });
    // The access mode is changed while the cursor is closed and applies from the next open.
    // Exclusive is set too, so that the refusal below comes from ReadOnly and not from missing
    // exclusive access.
    shared->CloseCursor();
    shared->Exclusive = true;
    shared->ReadOnly = true;
    shared->OpenCursor();
    ExpectEngineError(varnok4::VARNOK_OSEACCES, [&] { shared->DeleteIndex("ByName"); });
}

TEST_F(IndexDefinitionTest, APrimaryIndexOnAFieldReplacesTheOneOnRecordId) {
    const int32_t pages = Cursor->GetIndexPageCount();
    // Both the name and the non-unique flag are overridden: a primary index has the empty name and
    // is unique. Its key is therefore 5 bytes, without the 4 of a record id.
    TIndexDescriptor byCode = IndexOn("ignored", {2}, false);
    Cursor->AddPrimaryIndex(byCode, false);
    EXPECT_FALSE(Cursor->HasNoPrimaryKey());
    const TIndexDescriptor& primary = Cursor->GetIndexDescriptor(0);
    EXPECT_EQ(primary.Name(), "");
    EXPECT_TRUE(primary.Unique());
    EXPECT_EQ(primary.KeySize(), 5);
    EXPECT_EQ(IndexKeyCount(*Cursor, 0), 4);
    // The old index's page went back to the free list and was taken again.
    EXPECT_EQ(Cursor->GetIndexPageCount(), pages);

    TIndexDescriptor again = IndexOn("", {1}, true);
    auto error = ExpectEngineError(varnok4::VARNOK_PRIMARYKEYREDEFINE, [&] { Cursor->AddPrimaryIndex(again, false); });
    // Errors call the primary index "Primary", although its stored name is empty.
    EXPECT_EQ(error.IndexName, "Primary");
    EXPECT_EQ(Cursor->GetIndexDescriptor(0).FieldNumber(0), 2);
    // A unique index on field 1 would have dropped record 3, so four keys show that the refused
    // definition touched no data.
    EXPECT_EQ(IndexKeyCount(*Cursor, 0), 4);

    // An empty primary key would make every record but one a duplicate.
    Cursor->DeleteIndex("");
    TIndexDescriptor empty = IndexOn("", {}, true);
    // The primary index on field 2 was deleted just before, so this is refused for its empty key
    // and not as a redefinition.
    ExpectEngineError(varnok4::VARNOK_INVALIDKEY, [&] { Cursor->AddPrimaryIndex(empty, false); });
    EXPECT_EQ(Cursor->GetTable()->GetRecordCount(), 4);
}

TEST_F(IndexDefinitionTest, DeletingThePrimaryIndexRefillsTheOneOnRecordId) {
    TIndexDescriptor byCode = IndexOn("", {2}, false);
    Cursor->AddPrimaryIndex(byCode, false);
    TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    Cursor->AddSecondaryIndex(byName, false);
    Cursor->SetIndexName("ByName");
    const int32_t pages = Cursor->GetIndexPageCount();

    // Blanks around a name are trimmed, so this means the empty name, the primary index.
    Cursor->DeleteIndex("  ");
    EXPECT_TRUE(Cursor->HasNoPrimaryKey());
    // ByName was selected before; the delete leaves the cursor on the primary index even though
    // ByName still exists.
    EXPECT_EQ(Cursor->GetIndexNumber(), 0);
    EXPECT_EQ(IndexKeyCount(*Cursor, 0), 4);
    EXPECT_EQ(IndexKeyCount(*Cursor, 1), 4);
    EXPECT_EQ(Cursor->GetTable()->GetRecordCount(), 4);
    EXPECT_EQ(Cursor->GetIndexPageCount(), pages);  // freed pages are used again

    Cursor->DeleteIndex(" byname ");
    EXPECT_EQ(Cursor->GetIndexCount(), 0);
    ExpectEngineError(varnok4::VARNOK_INVALIDINDEXNAME, [&] { Cursor->DeleteIndex("ByName"); });
}

TEST_F(IndexDefinitionTest, DeletingAllIndexesLeavesTheDefaultPrimaryIndexWithEveryRecord) {
    for (const char* name : {"One", "Two"}) {
        TIndexDescriptor index = IndexOn(name, {1, 2}, false);
        Cursor->AddSecondaryIndex(index, false);
    }
    Cursor->DeleteAllIndexes();
    EXPECT_EQ(Cursor->GetIndexCount(), 0);
    EXPECT_TRUE(Cursor->HasNoPrimaryKey());
    EXPECT_EQ(IndexKeyCount(*Cursor, 0), 4);
    EXPECT_EQ(Cursor->GetIndexNumber(), 0);
    // Every page of the secondary indexes is free again.
    int32_t free = 0;
    // Follows the free list from page to page. It ends at 0 or at the number just past the last
    // page, which is no page to read.
    for (int32_t page = Cursor->GetTable()->GetFreePage(); page != Cursor->GetIndexPageCount() + 1 && page != 0;) {
        varnok4::TPage* held = nullptr;
        ASSERT_TRUE(Cursor->ReadIndexPage(page, held));
        // The link must be taken before the page is released, as held may not be used afterwards.
        page = held->GetNextPage();
        Cursor->ReleasePage(held);
        ++free;
    }
    // Four keys fit on one page, so each of the two indexes gave back one.
    EXPECT_EQ(free, 2);
}

TEST_F(IndexDefinitionTest, ProgressIsReportedInStepsWithOneHundredOnce) {
    // Brings the table to 1000 records with codes 1 to 1000, so the unique index on field 2 drops
    // nothing.
    for (int32_t n = 5; n <= 1000; ++n) WriteRecord(*Cursor, "x" + std::to_string(n), n);
    Program.Program.Session->SetProgressSteps(20);
    std::vector<uint16_t> percents;
    Cursor->SetProgressCallback(&percents, [](void* c, uint16_t p) {
        static_cast<std::vector<uint16_t>*>(c)->push_back(p);
    });
    TIndexDescriptor byCode = IndexOn("ByCode", {2}, true);
    Cursor->AddSecondaryIndex(byCode, false);
    std::vector<uint16_t> expected;
    // 20 steps make 5 percent each, or 50 records: 5, 10, up to 100. Comparing the whole list also
    // rules out a leading 0 and a repeated 100.
    for (uint16_t p = 5; p <= 100; p = uint16_t(p + 5)) expected.push_back(p);
    EXPECT_EQ(percents, expected);
    EXPECT_EQ(IndexKeyCount(*Cursor, 1), 1000);
}

TEST_F(IndexDefinitionTest, ALostIndexFileIsMadeAgainWithThePrimaryIndexOnRecordId) {
    TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    Cursor->AddSecondaryIndex(byName, false);
    // Closes the table so that its index file can be removed and the next open has to deal with
    // the loss.
    Cursor.reset();
    const auto& engine = Program.Program.Engine;
    ASSERT_TRUE(std::filesystem::remove(Program.Folder.Os + "/items" + engine.TableIndexExtension()));

    auto cursor = Program.Open("items");
    EXPECT_FALSE(cursor->GetTable()->IndexRebuilt);
    // ByName was defined only in the lost file, so it can't be brought back; the records are all
    // still there.
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    EXPECT_TRUE(cursor->HasNoPrimaryKey());
    EXPECT_EQ(cursor->GetIndexDescriptor(varnok4::TextIndexSlot).Name(), varnok4::TextIndexName);
    EXPECT_EQ(cursor->GetTable()->GetRecordCount(), 4);
    EXPECT_EQ(IndexKeyCount(*cursor, 0), 4);
    // A second cursor finds the work done.
    auto second = Program.Open("items");
    EXPECT_EQ(IndexKeyCount(*second, 0), 4);
}

}  // namespace
}  // namespace varnok4_test
