// The one-record dataset of trigger and error events, bound to record buffers
// of a cursor: its navigation, field writes that reach the buffer at once, the
// old record, index fields, BLOB values, and the base dataset's definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "gen4/components/engine_bridges.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace platform;

class RecordDataset : public ::testing::Test {
protected:
    void SetUp() override {
        TTableDefinition definition = PartsDefinition();
        Program.Create("Parts", definition);
        Cursor = Program.Open("Parts");
        AppendPart(*Cursor, 7, "bolt", "a long note about bolts");
        Cursor->SetToBegin();
        Current.resize(size_t(Cursor->GetRecordSize()));
        ASSERT_EQ(Cursor->GetNextRecord(Current.data()), 0);
        Old = Current;
        Cursor->PutField(PartName, Old.data(), "old bolt");
    }
    TVARNOKRecordDataSet& Bound(int recordNumber = 5) {
        Record.BindRecord(Cursor.get(), recordNumber, Current.data(), Old.data(), true);
        return Record.DataSet();
    }
    static int CountByIteration(TDataSet& dataSet) {
        int count = 0;
        dataSet.First();
        EXPECT_TRUE(dataSet.Bof());
        while (!dataSet.Eof()) {
            ++count;
            dataSet.Next();
        }
        return count;
    }

    DatasetProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
    std::vector<uint8_t> Current;
    std::vector<uint8_t> Old;
    TVARNOKRecord Record;
};

TEST_F(RecordDataset, ABoundRecordIsExactlyOneRecord) {
    TVARNOKRecordDataSet& dataSet = Bound(5);
    EXPECT_TRUE(dataSet.Active());
    EXPECT_EQ(dataSet.RecordCount(), 1);
    EXPECT_EQ(dataSet.RecNo(), 5);
    EXPECT_EQ(CountByIteration(dataSet), 1);
    // Bound again (refreshed, not reopened) after a walk to the end.
    Bound(9);
    EXPECT_EQ(dataSet.RecNo(), 9);
    EXPECT_EQ(dataSet.FieldByName("Name")->AsString(), "bolt");
    EXPECT_EQ(CountByIteration(dataSet), 1);
    dataSet.Last();
    EXPECT_TRUE(dataSet.Eof());
    EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 7);
    dataSet.Prior();
    EXPECT_TRUE(dataSet.Bof());
    EXPECT_EQ(dataSet.FieldByName("Id")->AsInteger(), 7);
}

TEST_F(RecordDataset, FieldWritesReachTheCurrentBufferAtOnce) {
    TVARNOKRecordDataSet& dataSet = Bound();
    TField* name = dataSet.FieldByName("Name");
    // Outside an edit a write changes nothing.
    name->SetAsString("ignored");
    EXPECT_EQ(TextField(*Cursor, Current.data()), "bolt");

    Record.BeginEdit();
    EXPECT_TRUE(Record.IsEditing());
    name->SetAsString("nut");
    EXPECT_EQ(TextField(*Cursor, Current.data()), "nut");
    EXPECT_EQ(name->OldValue().ToString(), "old bolt");
    // The old record is the engine's and stays as it is.
    dataSet.SetStateFieldValue(dsOldValue, name, Variant(std::string("changed")));
    EXPECT_EQ(TextField(*Cursor, Old.data()), "old bolt");
    Record.EndEdit();
    EXPECT_FALSE(Record.IsEditing());
    EXPECT_EQ(TextField(*Cursor, Current.data()), "nut");

    // An edit without changes is cancelled, and the buffer keeps what it holds.
    Record.BeginEdit();
    Record.EndEdit();
    EXPECT_EQ(TextField(*Cursor, Current.data()), "nut");
}

TEST_F(RecordDataset, IndexFieldsAreThoseOfTheCurrentIndex) {
    TVARNOKRecordDataSet& dataSet = Bound();
    EXPECT_TRUE(dataSet.FieldByName("Id")->IsIndexField());
    EXPECT_FALSE(dataSet.FieldByName("Name")->IsIndexField());
    EXPECT_FALSE(dataSet.FieldByName("Notes")->IsIndexField());
}

TEST_F(RecordDataset, ABlobIsReadWholeAndLeftClosed) {
    TVARNOKRecordDataSet& dataSet = Bound();
    const size_t open = Cursor->BlobBuffers.size();
    std::vector<uint8_t> bytes(3);
    const int size = dataSet.GetBlobFieldData(PartNotes, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + size), "a long note about bolts");
    EXPECT_EQ(Cursor->BlobBuffers.size(), open);
    EXPECT_EQ(dataSet.FieldByName("Notes")->AsString(), "a long note about bolts");
    EXPECT_EQ(Cursor->BlobBuffers.size(), open);
}

TEST_F(RecordDataset, DefinitionsFromTheTablesFields) {
    TVARNOKRecordDataSet& dataSet = Bound();
    ASSERT_EQ(dataSet.FieldDefs().Count(), 3);
    EXPECT_EQ(dataSet.FieldDefs().Items(1)->Name(), "Name");
    EXPECT_EQ(dataSet.FieldDefs().Items(1)->FieldNo(), 2);

    // The base adds nothing for an unknown type, and never requires an
    // auto-increment value.
    auto bare = CreateComponent<TVARNOKRecordDataSet>();
    bare->AddFieldDesc(1, "A", ftUnknown, 0, true, "", "", "", "", 0, 0);
    bare->AddFieldDesc(4, "B", ftAutoInc, 0, true, "", "", "", "", 0, 0);
    bare->AddFieldDesc(6, "C", ftString, 10, true, "", "", "", "", 0, 0);
    ASSERT_EQ(bare->FieldDefs().Count(), 2);
    EXPECT_FALSE(bare->FieldDefs().Items(0)->Required());
    EXPECT_EQ(bare->FieldDefs().Items(0)->FieldNo(), 4);
    EXPECT_TRUE(bare->FieldDefs().Items(1)->Required());
    EXPECT_EQ(bare->FieldDefs().Items(1)->Size(), 10);
}

TEST_F(RecordDataset, ItGoesWithTheCursorThatKeepsIt) {
    TVARNOKRecord& kept = CursorRecord(*Cursor);
    EXPECT_EQ(&CursorRecord(*Cursor), &kept);
    kept.BindRecord(Cursor.get(), 1, Current.data(), Old.data(), true);
    Cursor->CloseCursor();
    EXPECT_EQ(Cursor->TriggerRecord, nullptr);
}

}  // namespace
}  // namespace varnok4_test
