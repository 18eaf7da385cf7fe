// Trigger and error events through the engine component: what handlers see,
// what their changes do to the record the engine writes, how their failures
// reach the caller, and the fail, abort and retry answers of error events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "gen4/components/database_component.h"
#include "gen4/components/engine_bridges.h"
#include "gen4/components/session_component.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace platform;

// Each test gets its own program with a Parts table that starts empty and one cursor open on it.
// The tests assign handlers to the engine component's events and then write through the cursor, so
// an event fires from the engine's own insert, modify or delete rather than from a dataset
// component's call. PartsDefinition, AppendPart, Ids and CursorRecord come from the test support
// header.
class TriggerBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table has to exist before the cursor can be opened on it, hence the order of Create
        // and Open.
        TTableDefinition definition = PartsDefinition();
        Program.Create("Parts", definition);
        Cursor = Program.Open("Parts");
    }
    TVARNOKEngine& Engine() { return *Program.Engine; }
    // Handlers reach the values through the record's dataset, by field name. The result is
    // dereferenced unchecked, so the name has to be a field of the table.
    static TField& Field(TVARNOKRecord& record, const std::string& name) {
        return *record.DataSet().FieldByName(name);
    }
    // Positions on the record with `id` and reads it with its lock, ready to
    // be changed or deleted.
    std::vector<uint8_t> EditRecord(int32_t id) {
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        // The cursor is shared by the whole test and may stand anywhere after earlier writes, so
        // the search starts over from the beginning.
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == 0)
            if (IntegerField(*Cursor, record.data()) == id) break;
        // The loop has read the record without asking for its lock; this second read of the
        // current record passes true to take it. The loop reports no id it failed to find, so this
        // expectation is the only check on the position.
        EXPECT_EQ(Cursor->GetCurRecord(record.data(), true), 0);
        return record;
    }
    // Scans from the start in the cursor's order and so moves the shared cursor. An absent id
    // gives "(none)", which makes a failed comparison readable instead of raising.
    std::string NameOf(int32_t id) {
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == 0)
            if (IntegerField(*Cursor, record.data()) == id) return TextField(*Cursor, record.data());
        return "(none)";
    }

    // Members are destroyed in reverse order, so the cursor declared after the program goes before
    // the program that opened it.
    DatasetProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(TriggerBridgeTest, ABeforeInsertTriggerChangesTheRecordTheEngineWrites) {
    std::vector<TVARNOKSession*> sessions;
    std::vector<TVARNOKDatabase*> databases;
    std::vector<TVARNOKRecord*> records;
    Engine().BeforeInsertTrigger = [&](TObject* sender, TVARNOKSession& session, TVARNOKDatabase& database,
                                       const std::string& table, TVARNOKRecord& record) {
        // The sender is the engine component itself, not the session or database that is handed
        // over next to it.
        EXPECT_EQ(sender, &Engine());
        EXPECT_EQ(table, "Parts");
        EXPECT_TRUE(record.IsEditing());
        EXPECT_EQ(record.DataSet().RecNo(), -1);  // not stored yet
        sessions.push_back(&session);
        databases.push_back(&database);
        records.push_back(&record);
        // The change is made on the field's current value, so "bolt" reaches the table as "bolt+".
        // NameOf reads it back through the cursor, which proves that the change went into the
        // stored record and not just into the wrapper.
        Field(record, "Name").SetAsString(Field(record, "Name").AsString() + "+");
    };
    // Two inserts are needed: the second shows whether the wrappers of the first event are used
    // again.
    AppendPart(*Cursor, 1, "bolt");
    AppendPart(*Cursor, 2, "nut");
    EXPECT_EQ(NameOf(1), "bolt+");
    EXPECT_EQ(NameOf(2), "nut+");

    // The same wrappers serve every event of the session, database and cursor.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0], sessions[1]);
    EXPECT_EQ(databases[0], databases[1]);
    EXPECT_EQ(records[0], records[1]);
    // The wrappers are looked at after both writes are over, so they have to outlive the events
    // they were passed to. That is also why keeping their addresses in the vectors works here.
    EXPECT_TRUE(sessions[0]->Attached());
    EXPECT_TRUE(databases[0]->Attached());
    EXPECT_EQ(databases[0]->DatabaseName(), "Stock");
    EXPECT_EQ(databases[0]->Session(), sessions[0]);
    // The engine's session and directory lead to the same wrapper objects that the handlers were
    // given.
    EXPECT_EQ(Program.Session->ComponentSession(), sessions[0]);
    EXPECT_EQ(Program.Directory->TriggerDatabase(), databases[0]);
}

TEST_F(TriggerBridgeTest, AfterTriggersSeeTheStoredRecordOutsideAnEdit) {
    Engine().BeforeInsertTrigger = [](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                      TVARNOKRecord& record) { Field(record, "Name").SetAsString("changed"); };
    std::string seen;
    int32_t number = 0;
    // These start with values the handler must overwrite: if the after-trigger did not run, seen
    // would be empty, number 0 and editing still true, and the expectations below would fail.
    bool editing = true;
    Engine().AfterInsertTrigger = [&](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                      TVARNOKRecord& record) {
        seen = Field(record, "Name").AsString();
        number = record.DataSet().RecNo();
        editing = record.IsEditing();
    };
    AppendPart(*Cursor, 1, "bolt");
    // The name set by the before-trigger, not the "bolt" that was passed in, is what the
    // after-trigger reads.
    EXPECT_EQ(seen, "changed");
    EXPECT_EQ(number, 1);  // the stored record's physical number
    EXPECT_FALSE(editing);
}

TEST_F(TriggerBridgeTest, UpdateTriggersSeeTheOldRecordAndChangeTheNewOne) {
    AppendPart(*Cursor, 1, "bolt");
    std::string oldName, newName;
    Engine().BeforeUpdateTrigger = [&](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                       TVARNOKRecord& record) {
        // During an update one field gives both sides: OldValue is the stored "bolt", AsString the
        // "screw" that the caller put into its buffer. Setting Id here changes the record once
        // more before it is written.
        oldName = Field(record, "Name").OldValue().ToString();
        newName = Field(record, "Name").AsString();
        Field(record, "Id").SetAsInteger(5);
    };
    // The record is read with its lock first, then changed in the caller's buffer, then handed to
    // ModifyRecord.
    std::vector<uint8_t> record = EditRecord(1);
    Cursor->PutField(PartName, record.data(), "screw");
    Cursor->ModifyRecord(record.data());
    EXPECT_EQ(oldName, "bolt");
    EXPECT_EQ(newName, "screw");
    // The list holds 5 alone: the handler's key replaced key 1 in the same record instead of
    // adding a second one.
    EXPECT_EQ(Ids(*Cursor), std::vector<int32_t>{5});
    EXPECT_EQ(NameOf(5), "screw");
}

TEST_F(TriggerBridgeTest, ADeleteTriggerReadsTheDeletedRecordsBlob) {
    AppendPart(*Cursor, 1, "bolt", "notes on bolts");
    std::string notes;
    Engine().BeforeDeleteTrigger = [&](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                       TVARNOKRecord& record) { notes = Field(record, "Notes").AsString(); };
    std::vector<uint8_t> record = EditRecord(1);
    // Reading Notes in the handler may open a blob buffer on this cursor. The count is taken after
    // the record is read and before the delete, so the comparison at the end shows that the delete
    // leaves none of them behind.
    const size_t open = Cursor->BlobBuffers.size();
    Cursor->DeleteRecord(record.data());
    EXPECT_EQ(notes, "notes on bolts");
    EXPECT_TRUE(Ids(*Cursor).empty());
    EXPECT_EQ(Cursor->BlobBuffers.size(), open);
}

TEST_F(TriggerBridgeTest, AHandlersFailureBecomesATriggerError) {
    Engine().BeforeInsertTrigger = [](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                      TVARNOKRecord& record) {
        // The record is changed before the failure so that the empty table below also shows that a
        // half-done change is not written.
        Field(record, "Name").SetAsString("half done");
        throw Exception("boom");
    };
    try {
        AppendPart(*Cursor, 1, "bolt");
        // Without this line an insert that raised nothing would skip the catch block and pass
        // unnoticed.
        ADD_FAILURE() << "inserted";
    } catch (const EVARNOKEngineError& e) {
        // A plain exception is wrapped: its own text goes to MessageText, while Message holds the
        // full sentence with the table's name.
        EXPECT_EQ(e.ErrorCode, VARNOK_TRIGGERERROR);
        EXPECT_EQ(e.TableName, "Parts");
        EXPECT_EQ(e.MessageText, "boom");
        EXPECT_NE(e.Message.find("An error occurred during a trigger on the table 'Parts' - boom"),
                  std::string::npos);
    }
    EXPECT_TRUE(Ids(*Cursor).empty());
    // The failed trigger also ends the edit it was given, so the next event does not start on a
    // record still being edited.
    EXPECT_FALSE(CursorRecord(*Cursor).IsEditing());

    // An engine error keeps its own code.
    Engine().BeforeInsertTrigger = [this](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                          TVARNOKRecord&) {
        // The table name differs from "Parts" on purpose: finding "Other" in the caught error
        // shows that it was passed on whole and not wrapped again as a trigger error.
        Engine().DataEngine().RaiseEngineError(VARNOK_RECNOTFOUND, {.TableName = "Other"});
    };
    try {
        AppendPart(*Cursor, 1, "bolt");
        ADD_FAILURE() << "inserted";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_RECNOTFOUND);
        EXPECT_EQ(e.TableName, "Other");
    }
}

TEST_F(TriggerBridgeTest, ErrorEventAnswersFailAbortAndRetry) {
    AppendPart(*Cursor, 1, "bolt");
    struct Case {
        TDataAction Answer;
        // The ids left in the table once the write is over.
        std::vector<int32_t> Ids;
        std::string Raised;  // "key", "abort" or "" for none
    };
    const std::vector<Case> cases = {
        {daFail, {1}, "key"},
        {daAbort, {1}, "abort"},
        {daRetry, {1, 2}, ""},
    };
    // The order of the cases matters because they share one table. Fail and abort leave it at {1};
    // retry adds record 2, after which a further case could neither expect {1} nor change its key
    // to a free 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.Answer));
        uint16_t code = 0;
        Engine().OnInsertError = [&](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string& table,
                                     TVARNOKRecord& record, const std::exception& e, TDataAction& action) {
            EXPECT_EQ(table, "Parts");
            // The action arrives as daFail, so a handler that leaves it alone lets the write fail.
            EXPECT_EQ(action, daFail);
            code = TDataEngine::GetErrorCode(e);
            // A retry writes what the handler changed.
            Field(record, "Id").SetAsInteger(2);
            action = c.Answer;
        };
        std::string raised;
        try {
            AppendPart(*Cursor, 1, "nut");
        } catch (const EAbort&) {
            raised = "abort";
        } catch (const EVARNOKEngineError& e) {
            // An unexpected code is kept as its number, so that a wrong error shows up in the
            // comparison instead of passing for "key".
            raised = e.ErrorCode == VARNOK_KEYVIOL ? "key" : std::to_string(e.ErrorCode);
        }
        // Code was reset to 0 for this case, so this also proves that the event ran.
        EXPECT_EQ(code, VARNOK_KEYVIOL);
        EXPECT_EQ(raised, c.Raised);
        EXPECT_EQ(Ids(*Cursor), c.Ids);
        EXPECT_FALSE(CursorRecord(*Cursor).IsEditing());
    }
}

TEST_F(TriggerBridgeTest, EachWriteAsksItsOwnErrorEvent) {
    AppendPart(*Cursor, 1, "bolt");
    AppendPart(*Cursor, 2, "nut");
    std::vector<std::string> asked;
    // Makes a handler that notes its name and leaves the action as it came, so the writes below
    // still raise. The name is kept as a pointer, which holds because the callers pass string
    // literals.
    auto recorder = [&asked](const char* name) {
        return [&asked, name](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&, TVARNOKRecord&,
                              const std::exception&, TDataAction&) { asked.push_back(name); };
    };
    Engine().OnInsertError = recorder("insert");
    Engine().OnUpdateError = recorder("update");
    Engine().OnDeleteError = recorder("delete");
    EXPECT_THROW(AppendPart(*Cursor, 2, "again"), EVARNOKEngineError);
    std::vector<uint8_t> record = EditRecord(1);
    // Record 1 takes the key of record 2, so the modify fails on a duplicate just as the insert
    // before it did, yet it has to ask the update event.
    int32_t taken = 2;
    Cursor->PutField(PartId, record.data(), &taken);
    EXPECT_THROW(Cursor->ModifyRecord(record.data()), EVARNOKEngineError);
    EXPECT_EQ(asked, (std::vector<std::string>{"insert", "update"}));
}

// A write that fails for good (no error event answers) ends the edit its
// before-trigger opened: the next trigger shows the next write's record, not
// buffers of the write that is over.
TEST_F(TriggerBridgeTest, AFailedWriteEndsTheEditOfItsTrigger) {
    AppendPart(*Cursor, 1, "bolt");
    Engine().BeforeInsertTrigger = [](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                      TVARNOKRecord&) {};
    EXPECT_THROW(AppendPart(*Cursor, 1, "duplicate"), EVARNOKEngineError);
    EXPECT_FALSE(CursorRecord(*Cursor).IsEditing());

    std::string deleting;
    // Had the failed insert's edit stayed open, the name read here could be "duplicate" instead of
    // that of the record being deleted.
    Engine().BeforeDeleteTrigger = [&](TObject*, TVARNOKSession&, TVARNOKDatabase&, const std::string&,
                                       TVARNOKRecord& record) { deleting = Field(record, "Name").AsString(); };
    std::vector<uint8_t> record = EditRecord(1);
    Cursor->DeleteRecord(record.data());
    EXPECT_EQ(deleting, "bolt");
}

}  // namespace
}  // namespace varnok4_test
