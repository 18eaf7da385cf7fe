// Field data and editing of the table dataset: appends as the test program makes
// them, edit, post, cancel and delete as the table sees them, where a field may
// be written, calculated fields, new records copied from the current one, BLOBs
// released by a cancel, and the provider-update path with update objects.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "editing_test_support.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "platform/exceptions.h"

namespace varnok4_test {
namespace {

using namespace editing;

using Editing = EditingUnit;

// The tests expect this one text in several situations: a data field written while browsing or
// calculating, a calculated field written while browsing, and a state that has no record buffer.
constexpr const char* NotEditing = "Table is not in edit or insert mode";

TEST_F(Editing, AppendedRecordsAreStoredAndTheDatasetStandsOnEachNewOne) {
    MakeEvenOddTable();
    TableDataSet* ds = NewDataSet("EvenOdd");
    ds->Open();
    EXPECT_EQ(ds->RecordCount(), 0);
    for (int i = 1; i <= 20; ++i) {
        ds->Append();
        ds->FieldByName("EvenOrOdd")->SetAsString(i % 2 == 1 ? "ODD" : "EVEN");
        ds->Post();
        ASSERT_EQ(ds->State(), dsBrowse);
        EXPECT_EQ(ds->FieldByName("EvenOrOdd")->AsString(), i % 2 == 1 ? "ODD" : "EVEN");
        EXPECT_EQ(ds->RecordCount(), i);
        // The records are kept in the order they were added, so the newest is also the last and
        // its number equals the count. That holds after each Post, without moving or reopening.
        EXPECT_EQ(ds->RecNo(), ds->RecordCount());
    }
    // The rows are read back by table name and not through ds, so values that lived only in the
    // dataset's buffers would be missed here. Each row joins the requested fields with '|'.
    const std::vector<std::string> rows = Stored("EvenOdd", {1});
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.front(), "ODD");
    EXPECT_EQ(rows.back(), "EVEN");
}

TEST_F(Editing, EditPostCancelAndDeleteReachTheTable) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    ds->Open();
    AddPart(*ds, 1, "Bolt", "");
    AddPart(*ds, 2, "Nut", "");
    // The field object always reads the dataset's current record, so this one pointer serves the
    // whole test across moves, edits and the delete.
    TField* name = ds->FieldByName("Name");

    ds->First();
    ds->Edit();
    name->SetAsString("Bolt M6");
    EXPECT_EQ(name->OldValue(), Variant("Bolt"));  // the record as the edit found it
    EXPECT_TRUE(ds->Modified());
    ds->Post();
    EXPECT_EQ(Stored("Parts", {1, 2}), (std::vector<std::string>{"1|Bolt M6", "2|Nut"}));

    // Post left the dataset on the same record, so this second edit starts from "Bolt M6", and
    // that is the value Cancel must bring back.
    ds->Edit();
    name->SetAsString("Lost");
    ds->Cancel();
    EXPECT_EQ(name->AsString(), "Bolt M6");
    EXPECT_EQ(Stored("Parts", {1, 2}), (std::vector<std::string>{"1|Bolt M6", "2|Nut"}));

    // The dataset stands on record 1. After the delete it shows the record that followed, "Nut",
    // without a call to Next.
    ds->Delete();
    EXPECT_EQ(ds->RecordCount(), 1);
    EXPECT_EQ(name->AsString(), "Nut");
    EXPECT_EQ(Stored("Parts", {1, 2}), (std::vector<std::string>{"2|Nut"}));

    // A record given whole is posted at once.
    ds->InsertRecord({Variant(int32_t{3}), Variant("Washer")});
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Stored("Parts", {1, 2}), (std::vector<std::string>{"2|Nut", "3|Washer"}));
}

TEST_F(Editing, EngineErrorsOfPostingPropagateAndKeepTheInsert) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    ds->Open();
    AddPart(*ds, 1, "Bolt", "");
    // The second AddPart fails in its Post because Id 1 is taken. The dataset stays in dsInsert
    // with the entered values, so a caller can correct them and post again, or must cancel before
    // going on.
    EXPECT_EQ(EngineCodeOf([&] { AddPart(*ds, 1, "Twin", ""); }), VARNOK_KEYVIOL);
    EXPECT_EQ(ds->State(), dsInsert);
    ds->Cancel();
    EXPECT_EQ(Stored("Parts", {1, 2}), (std::vector<std::string>{"1|Bolt"}));
}

TEST_F(Editing, AnEditOfARecordAnotherCursorDeletedFailsWithTheEngineError) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    ds->Open();
    AddPart(*ds, 1, "Bolt", "");
    {
        // The block ends the second cursor before the edit, so the failure below comes from the
        // missing record and not from anything that cursor still holds.
        TDataCursor other(Directory());
        other.SetTableName("Parts");
        other.OpenCursor();
        other.SetToBegin();
        ASSERT_EQ(other.GetNextRecord(nullptr), 0);
        other.DeleteRecord(other.GetCurrentRecordData(), true);
        other.CloseCursor();
    }
    // Gone from the table: the re-read under the lock finds no record to edit.
    const uint16_t code = EngineCodeOf([&] { ds->Edit(); });
    // Either code is a correct answer to an edit of a vanished record, so the test does not fix
    // which one is raised. The failed Edit must not leave the dataset in dsEdit.
    EXPECT_TRUE(code == VARNOK_NOCURRREC || code == VARNOK_KEYORRECDELETED) << code;
    EXPECT_EQ(ds->State(), dsBrowse);
}

TEST_F(Editing, FieldsAreWrittenOnlyWhereTheStateAllowsIt) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    ds->Open();
    AddPart(*ds, 1, "Bolt", "");
    TField* name = ds->FieldByName("Name");
    TField* id = ds->FieldByName("Id");

    EXPECT_EQ(ErrorOf([&] { name->SetAsString("Nut"); }), NotEditing);  // browsing
    // Old values are refused with a different message, since no state makes them writable.
    EXPECT_EQ(ErrorOf([&] { ds->SetStateFieldValue(dsOldValue, name, Variant("Nut")); }),
              "Field 'Name' cannot be modified");

    // The read-only flag is tested inside an edit. While browsing, the state check would refuse
    // the write first and hide what the flag does.
    name->SetReadOnly(true);
    ds->Edit();
    EXPECT_EQ(ErrorOf([&] { name->SetAsString("Nut"); }), "Field 'Name' cannot be modified");
    ds->Cancel();
    name->SetReadOnly(false);

    // Key values go to the key buffer, and only for the fields of the index.
    ds->SwitchToIndex("ById");
    ds->First();
    ds->SetKeyBuffer(TVARNOKDataSet::kiLookup, true);
    EXPECT_EQ(ErrorOf([&] { name->SetAsString("Nut"); }), "Field 'Name' is not in the current index");
    id->SetAsInteger(1);
    // In the key state Post keeps the key and writes no record.
    ds->Post();
    EXPECT_EQ(ds->State(), dsBrowse);
    // Passing false reopens the key without clearing it. The 7 goes to the key buffer, and Cancel
    // drops it again.
    ds->SetKeyBuffer(TVARNOKDataSet::kiLookup, false);
    id->SetAsInteger(7);
    ds->Cancel();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(name->AsString(), "Bolt");  // the record itself was never touched

    // A state without a record buffer refuses the value instead of writing
    // through a missing buffer.
    ds->EnterTempState(dsInternalCalc);
    EXPECT_EQ(ErrorOf([&] { name->SetAsString("Nut"); }), NotEditing);
    // The temporary state must be left again, or the dataset would remain in it after the test's
    // last check.
    ds->LeaveTempState();
}

TEST_F(Editing, CalculatedFieldsLiveBesideTheRecordImage) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    // These fields are made by hand before Open, so the dataset uses them instead of building its
    // own from the table. Label has no column behind it, and Notes has no field object at all.
    auto* id = CreateOwned<TIntegerField>(*ds);
    id->SetFieldName("Id");
    id->SetDataSet(ds);
    auto* name = CreateOwned<TStringField>(*ds);
    name->SetFieldName("Name");
    name->SetSize(20);
    name->SetDataSet(ds);
    auto* label = CreateOwned<TStringField>(*ds);
    label->SetFieldName("Label");
    label->SetSize(30);
    label->SetFieldKind(fkCalculated);
    label->SetDataSet(ds);
    std::string dataWriteInCalc;
    // The handler also runs for a record that has no name yet, hence the early return. The refused
    // write to Name is caught and kept as text, so it can be checked outside the handler.
    ds->OnCalcFields = [&](TDataSet& d) {
        if (name->IsNull()) return;
        label->SetAsString(name->AsString() + "#" + id->AsString());
        dataWriteInCalc = ErrorOf([&] { name->SetAsString("changed"); });
    };
    ds->Open();
    AddPart(*ds, 1, "Bolt", "");
    EXPECT_EQ(label->AsString(), "Bolt#1");
    EXPECT_EQ(dataWriteInCalc, NotEditing);

    ds->Edit();
    name->SetAsString("Nut");
    EXPECT_EQ(label->AsString(), "Nut#1");  // recalculated at once
    ds->Post();
    EXPECT_EQ(label->AsString(), "Nut#1");
    // The calculated text is never stored: the table holds the plain "Nut", although the dataset
    // shows "Nut#1".
    EXPECT_EQ(Stored("Parts", {2}), (std::vector<std::string>{"Nut"}));
    EXPECT_EQ(ErrorOf([&] { label->SetAsString("x"); }), NotEditing);
}

TEST_F(Editing, CopyOnAppendStartsTheNewRecordFromTheCurrentOne) {
    std::vector<TFieldDescriptor> fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 20),
                                            MakeField(3, "Notes", dtBlob, 0, dstMemo)};
    // The vector counts from 0, so entry 1 is field number 2, Name. Its default "New" tells a
    // record started from defaults apart from a copied one.
    fields[1].SetDefaultText("New");
    MakeTable("Parts", fields);
    TableDataSet* ds = NewDataSet("Parts");
    ds->SetCopyOnAppend(true);
    ds->Open();

    // An empty table has no record to copy: the first one starts from the defaults.
    ds->Append();
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "New");
    EXPECT_TRUE(ds->FieldByName("Id")->IsNull());
    ds->FieldByName("Id")->SetAsInteger(1);
    ds->FieldByName("Name")->SetAsString("Bolt");
    ds->FieldByName("Notes")->SetAsString("zinc plated");
    ds->Post();

    // The copy is taken from the record the dataset stands on, so the test moves there first.
    ds->Last();
    ds->Append();
    // The copy includes Id as well, so the new record starts with the number of its source and is
    // given 2 before it is posted.
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "Bolt");
    EXPECT_EQ(ds->FieldByName("Notes")->AsString(), "zinc plated");
    EXPECT_EQ(ds->FieldByName("Name")->OldValue(), Variant("Bolt"));
    ds->FieldByName("Id")->SetAsInteger(2);
    ds->Post();
    EXPECT_EQ(Stored("Parts", {1, 2, 3}), (std::vector<std::string>{"1|Bolt|zinc plated", "2|Bolt|zinc plated"}));

    ds->SetCopyOnAppend(false);
    ds->Append();
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "New");
    EXPECT_TRUE(ds->FieldByName("Notes")->IsNull());
    // Without copying, the new record has no old value. With copying, the old value above was the
    // copied "Bolt".
    EXPECT_TRUE(ds->FieldByName("Name")->OldValue().IsNull());
    ds->Cancel();
}

TEST_F(Editing, CancelReleasesEveryBlobTheEditOpened) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    ds->Open();
    AddPart(*ds, 1, "Bolt", "old notes");
    TField* notes = ds->FieldByName("Notes");
    EXPECT_EQ(ds->OpenBlobs(), 0u);

    ds->Edit();
    // Writing the field opens one BLOB for the edit. Cancel has to close it, and the next read
    // must fetch the stored notes and not the discarded text.
    notes->SetAsString("new notes");
    EXPECT_EQ(ds->OpenBlobs(), 1u);
    ds->Cancel();
    EXPECT_EQ(ds->OpenBlobs(), 0u);
    EXPECT_EQ(notes->AsString(), "old notes");

    // A copied record holds the copy open, and a write opens it once more.
    ds->SetCopyOnAppend(true);
    // The append opens the copied BLOB and the write opens the field once more. A cancel that
    // released just the latest one would leave a count above 0.
    ds->Append();
    notes->SetAsString("copied, then written");
    ds->Cancel();
    EXPECT_EQ(ds->OpenBlobs(), 0u);

    ds->Edit();
    notes->SetAsString("posted notes");
    // Post must release the BLOB too, but after its content has reached the table.
    ds->Post();
    EXPECT_EQ(ds->OpenBlobs(), 0u);
    EXPECT_EQ(Stored("Parts", {3}), (std::vector<std::string>{"posted notes"}));
}

TEST_F(Editing, BlobFieldDataIsReadWholeAndLeavesNothingOpen) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    ds->Open();
    AddPart(*ds, 1, "Bolt", "zinc plated");
    // The returned number is the length of the data, not of the buffer. The 100-byte buffer gets
    // "zinc plated" in its first 11 bytes; the 2-byte buffer below is too small and grows to
    // exactly 11.
    std::vector<uint8_t> large(100, 0xEE);
    EXPECT_EQ(ds->GetBlobFieldData(3, large), 11);
    EXPECT_EQ(large.size(), 100u);  // never shrunk
    EXPECT_EQ(std::string(large.begin(), large.begin() + 11), "zinc plated");
    std::vector<uint8_t> small(2);
    EXPECT_EQ(ds->GetBlobFieldData(3, small), 11);
    EXPECT_EQ(std::string(small.begin(), small.end()), "zinc plated");
    EXPECT_EQ(ds->OpenBlobs(), 0u);
}

// An update object that only remembers its dataset.
class BindingUpdateObject : public TVARNOKDataSetUpdateObject {
public:
    explicit BindingUpdateObject(TComponent* AOwner) : TVARNOKDataSetUpdateObject(AOwner) {}
    TVARNOKDataSet* GetDataSet() const override { return FBound; }
    void SetDataSet(TVARNOKDataSet* Value) override { FBound = Value; }
    void Apply(TUpdateKind) override {}

private:
    // A plain reference that does not own the dataset. SetDataSet overwrites it, and null means
    // that the object is unbound.
    TVARNOKDataSet* FBound = nullptr;
};

TEST_F(Editing, AnUpdateObjectServesOneDatasetAtATime) {
    MakePartsTable();
    TableDataSet* first = NewDataSet("Parts");
    TableDataSet* second = NewDataSet("Parts");
    auto* update = CreateOwned<BindingUpdateObject>(*form);

    first->SetUpdateObject(update);
    EXPECT_EQ(update->GetDataSet(), first);
    // Taking over the object must clear the link on both sides: first forgets the object, and the
    // object points to second. Otherwise two datasets would believe they own the same updates.
    second->SetUpdateObject(update);
    EXPECT_EQ(first->UpdateObject(), nullptr);
    EXPECT_EQ(second->UpdateObject(), update);
    EXPECT_EQ(update->GetDataSet(), second);
    second->SetUpdateObject(nullptr);
    EXPECT_EQ(update->GetDataSet(), nullptr);

    // Freed before its dataset (the owner frees the newest first), the update
    // object leaves the dataset rather than a dangling reference.
    first->SetUpdateObject(update);
    FreeComponent(update);
    EXPECT_EQ(first->UpdateObject(), nullptr);
    // Freeing the dataset afterwards checks that it no longer reaches for the update object that
    // has gone.
    FreeComponent(first);
}

TEST_F(Editing, OnUpdateRecordDecidesWhetherAProviderUpdateWasApplied) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    TableDataSet* delta = NewDataSet("Parts");
    // No handler is set yet, so nobody can claim the update, and the answer is false: not applied.
    EXPECT_FALSE(ds->PSUpdateRecord(ukModify, delta));
    EXPECT_TRUE(ds->PSIsSQLSupported());

    struct Case {
        TUpdateAction answer;
        bool applied;
    };
    // The handler is called with uaFail preset, so one that does nothing reports a failure. Of the
    // four answers only uaApplied makes PSUpdateRecord return true.
    for (const Case& c : {Case{uaFail, false}, Case{uaSkip, false}, Case{uaAbort, false}, Case{uaApplied, true}}) {
        TDataSet* seen = nullptr;
        // The start value differs from the ukDelete passed below, so an event that was never
        // raised cannot look like a correct one. The event receives the delta dataset, not ds.
        TUpdateKind kind = ukModify;
        ds->OnUpdateRecord = [&](TDataSet& DataSet, TUpdateKind UpdateKind, TUpdateAction& UpdateAction) {
            seen = &DataSet;
            kind = UpdateKind;
            EXPECT_EQ(UpdateAction, uaFail);
            UpdateAction = c.answer;
        };
        EXPECT_EQ(ds->PSUpdateRecord(ukDelete, delta), c.applied);
        EXPECT_EQ(seen, delta);
        EXPECT_EQ(kind, ukDelete);
    }
}

TEST_F(Editing, UpdateExceptionsCarryTheEngineCodes) {
    MakePartsTable();
    TableDataSet* ds = NewDataSet("Parts");
    ds->Open();
    AddPart(*ds, 1, "Bolt", "");
    // The pointer keeps the exception alive after its catch block ends, so it can be handed on and
    // later rethrown to compare the messages.
    std::exception_ptr engineError;
    try {
        AddPart(*ds, 1, "Twin", "");
    } catch (const EVARNOKEngineError&) {
        engineError = std::current_exception();
    }
    ds->Cancel();
    ASSERT_TRUE(engineError);
    // The code 77 of this earlier error must come back as PreviousError of the new one. With no
    // earlier error, PreviousError is 0.
    const EUpdateError previous("earlier", "", 77, 0, nullptr);

    std::unique_ptr<EUpdateError> update = ds->PSGetUpdateException(engineError, &previous);
    EXPECT_EQ(update->ErrorCode, VARNOK_KEYVIOL);
    EXPECT_EQ(update->PreviousError, 77);
    EXPECT_EQ(update->Context, "");
    try {
        std::rethrow_exception(engineError);
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(update->Message, e.Message);
    }
    EXPECT_EQ(ds->PSGetUpdateException(engineError, nullptr)->PreviousError, 0);

    // Other failures get the framework's answer: no engine code.
    std::unique_ptr<EUpdateError> other =
        ds->PSGetUpdateException(std::make_exception_ptr(platform::EConvertError("bad value")), &previous);
    EXPECT_EQ(other->Message, "bad value");
    EXPECT_EQ(other->ErrorCode, 0);
    EXPECT_EQ(other->PreviousError, 77);
}

}  // namespace
}  // namespace varnok4_test
