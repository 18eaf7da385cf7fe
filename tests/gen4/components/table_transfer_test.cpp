// The table component's transfers: table streams and text files through its
// own cursor or a temporary one, the progress events, and the dataset's
// position afterwards; the bridges of every report event.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gen4/engine/formats/table_stream_format.h"
#include "platform/stream.h"
#include "table_test_support.h"

namespace varnok4_test {
namespace {

using TransferTest = TableComponents;

// Reads the field from the first record to the end of the view, so index order and filter both
// apply. It needs an open table and leaves it positioned at the end.
std::vector<std::string> Column(TVARNOKTable& table, const std::string& field) {
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName(field)->AsString());
    return values;
}

// Progress reports of one event, with the Sender of each.
struct Reports {
    // The handler keeps a pointer to this object, so the object must stay alive and in place for
    // as long as the event can fire.
    TProgressEvent Event() {
        return [this](TObject* sender, uint16_t percent) {
            Senders.push_back(sender);
            Percents.push_back(percent);
        };
    }
    // Filled in step with Percents: the same position in both belongs to one report.
    std::vector<TObject*> Senders;
    std::vector<uint16_t> Percents;
};

TEST_F(TransferTest, ASavedStreamReplacesTheContentAndLoadsIntoAnEmptyTableAlike) {
    TVARNOKTable* source = EvenOddTable(5);
    Reports saved;
    source->OnSaveToStreamProgress = saved.Event();
    TMemoryStream stream;
    // Old content longer than the saved table: if SaveToStream only overwrote the beginning, the
    // size would stay at 500 and the check for less than 200 would fail.
    const std::string old(500, 'x');
    stream.WriteBuffer(old.data(), int32_t(old.size()));
    source->SaveToStream(stream);
    // Closed, the table was reached through a temporary cursor and stays closed.
    EXPECT_FALSE(source->Active());
    EXPECT_EQ(source->InUse(), 0);
    EXPECT_LT(stream.Size(), 200);
    // Comparing with a list of equal length filled with the table checks every sender at once,
    // however many reports came.
    EXPECT_EQ(std::vector<TObject*>(saved.Senders.size(), source), saved.Senders);
    EXPECT_EQ(saved.Percents.back(), 100);

    TVARNOKTable* target = NewTable("copy");
    // The stream is loaded into a table that already exists, so the copy gets the same definitions
    // as the source before it is created.
    DefineEvenOdd(*target);
    target->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    Reports loaded;
    target->OnLoadFromStreamProgress = loaded.Event();
    stream.SetPosition(stream.Size());  // loads from the start whatever the position
    target->LoadFromStream(stream);
    EXPECT_FALSE(target->Active());
    EXPECT_EQ(target->InUse(), 0);
    EXPECT_EQ(std::vector<TObject*>(loaded.Senders.size(), target), loaded.Senders);
    EXPECT_EQ(loaded.Percents.back(), 100);

    source->Open();
    target->Open();
    EXPECT_EQ(Column(*target, "EvenOrOdd"), Column(*source, "EvenOrOdd"));
}

// Loading into an open table adds to its records, and the dataset must show the outcome whether
// the load succeeds or breaks off.
TEST_F(TransferTest, AnActiveTableShowsTheLoadedRecordsAlsoAfterAFailure) {
    // Named differently from the table loaded below, because both are created in the same folder.
    TVARNOKTable* source = EvenOddTable(4, "source");
    TMemoryStream stream;
    source->SaveToStream(stream);

    TVARNOKTable* table = EvenOddTable(2);
    table->Open();
    // A pending edit is posted before the load.
    table->Edit();
    // The table has just been opened and stands on its first record, so the pending edit replaces
    // "ODD" there. If it were dropped instead, the list below would start with "ODD".
    table->FieldByName("EvenOrOdd")->SetAsString("EDIT");
    table->LoadFromStream(stream);
    EXPECT_EQ(table->State(), dsBrowse);
    // Two records of its own and four from the stream.
    EXPECT_EQ(table->RecordCount(), 6);
    EXPECT_EQ(Column(*table, "EvenOrOdd"), (std::vector<std::string>{"EDIT", "EVEN", "ODD", "EVEN", "ODD", "EVEN"}));

    // Cut inside the last record: the records before it stay, and show.
    stream.SetSize(stream.Size() - 1);
    table->First();
    EXPECT_EQ(EngineErrorOf([&] { table->LoadFromStream(stream); }), VARNOK_LOADSTREAMERROR);
    EXPECT_EQ(table->RecordCount(), 9);
    EXPECT_EQ(Column(*table, "EvenOrOdd").back(), "ODD");
}

// A stream that says it is larger than a stream may be.
class OversizedStream : public TStream {
public:
    // Delivers no data, so the refusal can only come from the reported size.
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t Count) override { return Count; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    void SetSize(int64_t) override {}
    // Widened to 64 bits before adding one, so the sum cannot overflow a narrower constant.
    int64_t Size() override { return int64_t(MaxStreamSize) + 1; }
};

// The catch is written out here because EngineErrorOf returns only the code, and the message text
// matters too.
TEST_F(TransferTest, AStreamBeyondTheLargestIsRefusedBeforeItIsRead) {
    TVARNOKTable* table = EvenOddTable(1);
    OversizedStream stream;
    try {
        table->LoadFromStream(stream);
        // Reached only when no exception was thrown; without it a load that went through would
        // pass unnoticed.
        ADD_FAILURE() << "loaded";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_LOADSTREAMERROR);
        EXPECT_EQ(error.MessageText, "Stream data is too large");
    }
    EXPECT_EQ(table->InUse(), 0);
}

// One valid name comes before the missing one, so the failure arises from the list's second entry.
// The temporary cursor must still be released, which the closed state and the zero use count
// confirm.
TEST_F(TransferTest, AnExportOfAFieldTheTableLacksFailsAndLeavesTheTableClosed) {
    TVARNOKTable* table = EvenOddTable(2);
    const std::vector<std::string> fields = {"EvenOrOdd", "Missing"};
    EXPECT_EQ(EngineErrorOf([&] {
                  table->ExportTable(folder + "/out.txt", ',', true, &fields, "yyyy-mm-dd", "hh:nn:ss", '.');
              }),
              VARNOK_OUTOFRANGE);
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->InUse(), 0);
}

TEST_F(TransferTest, EveryBridgeCallsItsEventWithTheDataSetAsSender) {
    TVARNOKTable* table = NewTable();
    std::vector<std::string> calls;
    // Makes a handler that logs its event's name. The name is captured by value because the
    // handler outlives this call, while the log is shared by reference.
    const auto note = [&](const std::string& event) {
        return [&calls, table, event](TObject* sender, uint16_t percent) {
            EXPECT_EQ(sender, table);
            calls.push_back(event + " " + std::to_string(percent));
        };
    };
    // The same for events that also report a step, as verify, repair and upgrade do.
    const auto noteStep = [&](const std::string& event) {
        return [&calls, table, event](TObject* sender, const std::string& step, uint16_t percent) {
            EXPECT_EQ(sender, table);
            calls.push_back(event + " " + step + " " + std::to_string(percent));
        };
    };
    const auto noteLog = [&](const std::string& event) {
        return [&calls, table, event](TObject* sender, const std::string& text) {
            EXPECT_EQ(sender, table);
            calls.push_back(event + " " + text);
        };
    };
    // Nothing assigned: every bridge does nothing.
    bool continueOperation = true;
    bool stopAsking = false;
    // Each bridge gets a number or text of its own, so a bridge wired to the wrong event shows up
    // in the log as a mismatched pair.
    const auto callAll = [&] {
        TVARNOKDataSet::VerifyProgressBridge(table, "v", 1);
        TVARNOKDataSet::RepairProgressBridge(table, "r", 2);
        TVARNOKDataSet::UpgradeProgressBridge(table, "u", 3);
        TVARNOKDataSet::VerifyLogBridge(table, "vl");
        TVARNOKDataSet::RepairLogBridge(table, "rl");
        TVARNOKDataSet::UpgradeLogBridge(table, "ul");
        TVARNOKDataSet::IndexProgressBridge(table, 4);
        TVARNOKDataSet::OptimizeProgressBridge(table, 5);
        TVARNOKDataSet::AlterProgressBridge(table, 6);
        TVARNOKDataSet::DataLostBridge(table, dlKeyViolation, "key", continueOperation, stopAsking);
        TVARNOKDataSet::ImportProgressBridge(table, 7);
        TVARNOKDataSet::ExportProgressBridge(table, 8);
        TVARNOKDataSet::LoadFromStreamProgressBridge(table, 9);
        TVARNOKDataSet::SaveToStreamProgressBridge(table, 10);
    };
    // First round with no handlers: nothing is logged, and the flag passed to the data-lost bridge
    // keeps its starting value.
    callAll();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(continueOperation);

    table->OnVerifyProgress = noteStep("verify");
    table->OnRepairProgress = noteStep("repair");
    table->OnUpgradeProgress = noteStep("upgrade");
    table->OnVerifyLog = noteLog("verify log");
    table->OnRepairLog = noteLog("repair log");
    table->OnUpgradeLog = noteLog("upgrade log");
    table->OnIndexProgress = note("index");
    table->OnCopyProgress = note("copy");  // no bridge calls it
    table->OnOptimizeProgress = note("optimize");
    table->OnAlterProgress = note("alter");
    // Takes its two flags by reference and reverses both starting values, so the checks at the end
    // can tell that the answers travelled back through the bridge.
    table->OnDataLost = [&](TObject* sender, TDataLossCause cause, const std::string& context, bool& go,
                            bool& stop) {
        EXPECT_EQ(sender, table);
        calls.push_back("data lost " + std::to_string(int(cause)) + " " + context);
        go = false;
        stop = true;
    };
    table->OnImportProgress = note("import");
    table->OnExportProgress = note("export");
    table->OnLoadFromStreamProgress = note("load");
    table->OnSaveToStreamProgress = note("save");
    callAll();
    // The order is that of callAll, and "copy" is absent although its event is assigned. The 1
    // after "data lost" is the numeric value of dlKeyViolation.
    EXPECT_EQ(calls, (std::vector<std::string>{"verify v 1", "repair r 2", "upgrade u 3", "verify log vl",
                                               "repair log rl", "upgrade log ul", "index 4", "optimize 5", "alter 6",
                                               "data lost 1 key", "import 7", "export 8", "load 9", "save 10"}));
    // The data-lost event answers for the operation.
    EXPECT_FALSE(continueOperation);
    EXPECT_TRUE(stopAsking);
}

// ---- Text files (the cursor's import and export) ----------------------------------

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A table of Id (integer) and Name (string 10), closed and empty.
TVARNOKTable* IdNameTable(TVARNOKTable* table) {
    // No index is defined, so the table has none to order by; the tests expect the records in the
    // order they were imported.
    table->TableFieldDefs().Add("Id", ftInteger);
    table->TableFieldDefs().Add("Name", ftString, 10);
    table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    return table;
}

TEST_F(TransferTest, AnImportWithoutAListFillsEveryFieldInOrder) {
    TVARNOKTable* table = IdNameTable(NewTable("people"));
    // The first line ends in CR LF and the second in LF alone; both must count as the end of a
    // record, and the quotes must not reach the field.
    WriteFile(folder + "/people.txt", "1,\"alpha\"\r\n2,\"beta\"\n");
    Reports imported;
    table->OnImportProgress = imported.Event();
    // With no field list the columns go to the fields in their defined order: 1 to Id, alpha to
    // Name. The table is closed, so a temporary cursor does the work.
    table->ImportTable(folder + "/people.txt", ',', false, nullptr, "yyyy-mm-dd", "hh:nn:ss", '.');
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->InUse(), 0);
    // Stops the test if no report came, since front() on an empty vector is undefined.
    ASSERT_FALSE(imported.Percents.empty());
    EXPECT_EQ(imported.Senders.front(), table);
    table->Open();
    EXPECT_EQ(Column(*table, "Id"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Column(*table, "Name"), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(TransferTest, AListedNameTheTableLacksLeavesItsColumnUnused) {
    TVARNOKTable* table = IdNameTable(NewTable("people"));
    WriteFile(folder + "/people.txt", "\"alpha\",\"ignored\",1\r\n");
    table->Open();
    // The unknown name still takes up its column. "ignored" is skipped and 1 reaches Id; if the
    // name were simply removed from the list, Id would be given "ignored".
    const std::vector<std::string> fields = {"Name", "Nope", "Id"};
    table->ImportTable(folder + "/people.txt", ',', false, &fields, "yyyy-mm-dd", "hh:nn:ss", '.');
    // The open dataset shows the imported record.
    EXPECT_EQ(table->RecordCount(), 1);
    EXPECT_EQ(Column(*table, "Name"), std::vector<std::string>{"alpha"});
    EXPECT_EQ(Column(*table, "Id"), std::vector<std::string>{"1"});
}

// Of the five records, the second and fourth are "EVEN", so the file holds a heading line and two
// records.
TEST_F(TransferTest, AnExportOfAFilteredTableWritesTheRecordsOfTheFilter) {
    TVARNOKTable* table = EvenOddTable(5);
    table->Open();
    table->SetFilter("EvenOrOdd = 'EVEN'");
    // The filter text takes effect only once filtering is switched on.
    table->SetFiltered(true);
    Reports exported;
    table->OnExportProgress = exported.Event();
    table->ExportTable(folder + "/even.txt", ',', true, nullptr, "yyyy-mm-dd", "hh:nn:ss", '.');
    // Opened in binary mode so that the CR LF line ends are compared exactly as written.
    std::ifstream in(folder + "/even.txt", std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "\"EvenOrOdd\"\r\n\"EVEN\"\r\n\"EVEN\"\r\n");
    EXPECT_EQ(exported.Senders.front(), table);
    // The export ran on an open dataset, which must be back in its normal browsing state
    // afterwards.
    EXPECT_EQ(table->State(), dsBrowse);
}

}  // namespace
}  // namespace varnok4_test
