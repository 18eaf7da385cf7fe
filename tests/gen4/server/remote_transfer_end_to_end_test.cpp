// Operations on an open table that the server runs on its own files, through a
// remote session's cursor against the server in this process: empty, copy,
// index additions and deletions, import and export of delimited text, and
// table streams, with the progress, data-lost and record-error callbacks the
// server relays while they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/server/main_thread.h"
#include "gen4/server/wire_messages.h"
#include "gen4/support/os.h"
#include "remote_session_fixture.h"

namespace varnok4 {
namespace {

using varnok4_test::ExpectEngineError;

// What the client's callbacks saw, and how the data-lost ones answer.
struct Seen {
    std::vector<uint16_t> Percents;
    std::vector<TDataLossCause> Causes;
    // Answers of the data-lost questions in turn; the last one repeats.
    std::vector<bool> Continue{true};
    bool StopAsking = false;
    // Run inside the data-lost callback, while the server waits for its answer.
    std::function<void()> WhileAsked;

    static void Progress(void* context, uint16_t percent) { static_cast<Seen*>(context)->Percents.push_back(percent); }
    static void DataLost(void* context, TDataLossCause cause, const std::string&, bool& go, bool& stopAsking) {
        auto* seen = static_cast<Seen*>(context);
        seen->Causes.push_back(cause);
        go = seen->Continue[std::min(seen->Causes.size(), seen->Continue.size()) - 1];
        stopAsking = seen->StopAsking;
        if (seen->WhileAsked) seen->WhileAsked();
    }
};

class RemoteTransfer : public varnok4_test::RemoteSessionFixture {
protected:
    std::unique_ptr<TDataCursor> OpenExclusive(const std::string& table) {
        auto cursor = std::make_unique<TDataCursor>(*Database);
        cursor->SetTableName(table);
        cursor->Exclusive = true;
        cursor->OpenCursor();
        return cursor;
    }
    // A second database the server knows, with Ann's rights on it.
    std::string AddDatabase(const std::string& name, TDatabaseRights rights) {
        std::filesystem::create_directory(Folder.Os(name));
        TConfiguration& config = Server->Configuration();
        EXPECT_TRUE(config.AddDatabase(name, "", Folder.Name(name), BadDirectory));
        EXPECT_TRUE(config.AddDatabaseUser(name, "Ann", rights));
        return Folder.Os(name);
    }
    bool TableFileExists(const std::string& osFolder, const std::string& table) {
        return std::filesystem::exists(osFolder + "/" + table + Installed.Engine.TableDataExtension());
    }
    // Id and Name; names repeat every four records: N0, N1, N2, N3, N0, ...
    void MakeRepeatingNames(const std::string& table, int count) {
        WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
            MakeParts(directory, table, count);
            TDataCursor cursor(directory);
            cursor.SetTableName(table);
            cursor.Exclusive = true;
            cursor.OpenCursor();
            std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
            cursor.SetToBegin();
            while (cursor.GetNextRecord(record.data()) == 0) {
                ASSERT_EQ(cursor.GetCurRecord(record.data(), true), 0);
                const std::string name = "N" + std::to_string((IdOf(cursor, record.data()) - 1) % 4);
                cursor.PutField(2, record.data(), name.c_str());
                cursor.ModifyRecord(record.data(), true, false);
            }
            cursor.CloseCursor();
        });
    }
    static std::vector<TFieldDescriptor> AllFields(TDataCursor& cursor) {
        std::vector<TFieldDescriptor> fields;
        for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) fields.push_back(*cursor.GetFieldDescriptorAt(n));
        return fields;
    }
    static std::vector<int32_t> RecordIds(TDataCursor& cursor) {
        std::vector<int32_t> ids;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) ids.push_back(TDataCursor::GetRecordID(record.data()));
        return ids;
    }
    std::string ReadServerFile(const std::string& name) {
        std::ifstream in(Folder.Os("stock") + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void WriteServerFile(const std::string& name, const std::string& text) {
        std::ofstream(Folder.Os("stock") + "/" + name, std::ios::binary) << text;
    }
};

TEST_F(RemoteTransfer, CopiesIntoTheDatabasesTheUserMayCreateInAndEmptiesTheTable) {
    auto cursor = OpenExclusive("Parts");
    Seen seen;
    cursor->SetProgressCallback(&seen, &Seen::Progress);

    // Into its own database, relaying progress; the copy has every record.
    cursor->CopyTable("", "PartsCopy", true, true);
    ASSERT_FALSE(seen.Percents.empty());
    EXPECT_EQ(seen.Percents.back(), 100);
    EXPECT_EQ(Walk(*Open("PartsCopy")), Walk(*cursor));

    // Into another database where the user may create tables, and into the
    // session's own in-memory database.
    // A copy that does not ask for progress takes the server's relay off.
    const std::string other = AddDatabase("other", TConfiguration::AllRights());
    seen.Percents.clear();
    cursor->CopyTable("other", "Moved", false, false);
    EXPECT_TRUE(TableFileExists(other, "Moved"));
    EXPECT_TRUE(seen.Percents.empty());
    const std::string clientName = ConnectClientName(LocalComputerName(), CurrentProcessId());
    cursor->CopyTable(MemoryDatabaseName, "Scratch", false, false);
    EXPECT_TRUE(MemoryTableExists(MemoryDatabaseFolder("Ann", clientName), "Scratch"));

    // Not where the user may only read; never under a name with a folder.
    const std::string readOnly = AddDatabase("readonly", TDatabaseRights(1) << drRead);
    ExpectEngineError(VARNOK_REMOTENOTAUTH, [&] { cursor->CopyTable("readonly", "Moved", false, false); });
    EXPECT_FALSE(TableFileExists(readOnly, "Moved"));
    for (const std::string name : {"..\\Escaped", "sub\\Escaped", "/tmp/Escaped", "C:Escaped"})
        ExpectEngineError(VARNOK_OSEACCES, [&] { cursor->CopyTable("", name, false, false); });
    EXPECT_FALSE(std::filesystem::exists(Folder.Os("Escaped") + Installed.Engine.TableDataExtension()));
    // A destination database is a name the server resolves, never a folder.
    for (const std::string database : {"..\\other", "/tmp", "unknown"})
        ExpectEngineError(VARNOK_REMOTENODB, [&] { cursor->CopyTable(database, "Stray", false, false); });

    // Emptying keeps the table and its copy apart.
    cursor->EmptyTable();
    EXPECT_EQ(cursor->GetRecordCount(), 0);
    EXPECT_TRUE(Walk(*cursor).empty());
    cursor.reset();
    EXPECT_EQ(Open("Parts")->GetRecordCount(), 0);
    EXPECT_EQ(Open("PartsCopy")->GetRecordCount(), PartCount);

    // A user who may not delete cannot empty the table.
    GrantAnn(TConfiguration::AllRights() & ~(TDatabaseRights(1) << drDelete));
    TDataSession* limited = NewClient();
    TDataDirectory* database = limited->OpenDatabase("Stock", "", false, false, false);
    {
        TDataCursor copy(*database);
        copy.SetTableName("PartsCopy");
        copy.Exclusive = true;
        copy.OpenCursor();
        ExpectEngineError(VARNOK_REMOTENOTAUTH, [&] { copy.EmptyTable(); });
        EXPECT_EQ(copy.GetRecordCount(), PartCount);
    }
    Installed.Engine.FreeSession(limited);
}

TEST_F(RemoteTransfer, IndexAdditionsRelayProgressAndAskBeforeRecordsAreLost) {
    MakeRepeatingNames("Names", 12);
    auto cursor = OpenExclusive("Names");
    Seen seen;
    cursor->SetProgressCallback(&seen, &Seen::Progress);
    cursor->SetDataLostCallback(&seen, &Seen::DataLost);
    using varnok4_test::IndexOn;

    // Stopped at the first question: an error, and neither side has the index.
    seen.Continue = {false};
    TIndexDescriptor byName = IndexOn("ByName", {2}, true);
    ExpectEngineError(VARNOK_KEYVIOL, [&] { cursor->AddSecondaryIndex(byName, false, true, true); });
    EXPECT_EQ(seen.Causes, std::vector<TDataLossCause>{dlKeyViolation});
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    ExpectEngineError(VARNOK_INVALIDINDEXNAME, [&] { cursor->SetIndexName("ByName"); });
    EXPECT_EQ(Walk(*cursor).size(), 12u);

    // Going on loses the eight records that repeat a name, each asked about.
    seen = {};
    cursor->SetProgressCallback(&seen, &Seen::Progress);
    cursor->SetDataLostCallback(&seen, &Seen::DataLost);
    byName = IndexOn("ByName", {2}, true);
    cursor->AddSecondaryIndex(byName, false, true, true);
    EXPECT_EQ(seen.Causes.size(), 8u);
    EXPECT_EQ(seen.Percents.back(), 100);
    EXPECT_EQ(cursor->GetIndexCount(), 1);
    cursor->SetIndexName("ByName");
    EXPECT_EQ(Walk(*cursor), (std::vector<int32_t>{1, 2, 3, 4}));

    // A build that does not ask takes the server's question off again: the
    // duplicates go without the client being asked.
    seen = {};
    cursor->SetDataLostCallback(&seen, &Seen::DataLost);
    TIndexDescriptor byId = IndexOn("", {1}, true);
    cursor->AddPrimaryIndex(byId, false, false, false);
    EXPECT_TRUE(seen.Causes.empty());
    cursor->SetIndexName("");
    EXPECT_EQ(cursor->KeyFieldCount, 1);
    EXPECT_EQ(cursor->KeyFields[0], 1);
    EXPECT_FALSE(cursor->HasNoPrimaryKey());

    // Deletions: the client's table follows, and so does a fresh look at the server's.
    cursor->DeleteIndex("byname");
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    EXPECT_EQ(cursor->GetIndexNumber(), 0);
    ExpectEngineError(VARNOK_INVALIDINDEXNAME, [&] { cursor->DeleteIndex("ByName"); });
    TIndexDescriptor again = IndexOn("Again", {2}, false);
    cursor->AddSecondaryIndex(again, false);
    cursor->DeleteAllIndexes();
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    EXPECT_TRUE(cursor->HasNoPrimaryKey());
    EXPECT_EQ(Walk(*cursor), (std::vector<int32_t>{1, 2, 3, 4}));
    cursor.reset();
    auto fresh = Open("Names");
    EXPECT_EQ(fresh->GetIndexCount(), 0);
    EXPECT_TRUE(fresh->HasNoPrimaryKey());
    EXPECT_EQ(fresh->GetRecordCount(), 4);

    // "Stop asking" after the first question: the other duplicates go unasked.
    fresh.reset();
    MakeRepeatingNames("Others", 12);
    auto others = OpenExclusive("Others");
    seen = {};
    seen.StopAsking = true;
    others->SetDataLostCallback(&seen, &Seen::DataLost);
    TIndexDescriptor unique = IndexOn("ByName", {2}, true);
    others->AddSecondaryIndex(unique, false, false, true);
    EXPECT_EQ(seen.Causes.size(), 1u);
    EXPECT_EQ(others->GetRecordCount(), 4);
}

TEST_F(RemoteTransfer, WhileABuildWaitsForAnAnswerItsCursorIsRefusedToNestedRequests) {
    MakeRepeatingNames("Names", 8);
    auto cursor = OpenExclusive("Names");
    auto other = Open("Parts");
    Seen seen;
    int otherRecords = -1;
    seen.WhileAsked = [&] {
        if (otherRecords >= 0) return;
        ExpectEngineError(VARNOK_REMOTEINVREQUEST, [&] { cursor->SetToEnd(); });
        otherRecords = int(Walk(*other).size());
    };
    cursor->SetDataLostCallback(&seen, &Seen::DataLost);
    TIndexDescriptor byName = varnok4_test::IndexOn("ByName", {2}, true);
    cursor->AddSecondaryIndex(byName, false, false, true);
    EXPECT_EQ(otherRecords, PartCount);
    EXPECT_EQ(cursor->GetIndexCount(), 1);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
}

TEST_F(RemoteTransfer, ImportsAndExportsFilesInTheDatabasesFolderOnly) {
    auto parts = Open("Parts");
    const std::vector<TFieldDescriptor> fields = AllFields(*parts);
    Seen seen;
    parts->SetProgressCallback(&seen, &Seen::Progress);
    parts->ExportTable("parts.txt", ',', fields, "yyyy-mm-dd", "hh:nn:ss", '.', true, true);
    EXPECT_EQ(seen.Percents.back(), 100);
    const std::string text = ReadServerFile("parts.txt");
    EXPECT_EQ(text.substr(0, text.find("\r\n", text.find("\r\n") + 2)), "\"Id\",\"Name\"\r\n1,\"Part01\"");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), PartCount + 1);

    // Back into an emptied copy: the same records.
    parts->CopyTable("", "Imported", false, false);
    auto imported = OpenExclusive("Imported");
    imported->EmptyTable();
    imported->ImportTable("parts.txt", ',', {}, "yyyy-mm-dd", "hh:nn:ss", '.', true, false);
    EXPECT_EQ(Walk(*imported), Walk(*parts));

    // Files outside the folder, the engine's own files and the lock file are
    // refused before anything is read or written.
    const TDataEngine& engine = Installed.Engine;
    const std::string data = "Parts" + engine.TableDataExtension();
    std::string indexBackup = "parts" + engine.TableIndexBackupExtension();
    for (char& c : indexBackup) c = char(std::toupper(uint8_t(c)));
    for (const std::string& name : {std::string("..\\out.txt"), std::string("/tmp/out.txt"), std::string("sub\\out.txt"),
                                    std::string("C:out.txt"), data, indexBackup, data + "  ", engine.LockFileName()}) {
        ExpectEngineError(VARNOK_OSEACCES, [&] { parts->ExportTable(name, ',', fields, "", "", '.', false, false); });
    }
    ExpectEngineError(VARNOK_OSEACCES, [&] { imported->ImportTable("..\\parts.txt", ',', fields, "", "", '.', false, false); });
    EXPECT_EQ(Open("Parts")->GetRecordCount(), PartCount);
    EXPECT_FALSE(std::filesystem::exists(Folder.Os("out.txt")));

    // The operations' own errors arrive with their texts.
    WriteServerFile("bad.txt", "1,\"Part01\"\r\nnot a number,\"x\"\r\n");
    const EVARNOKEngineError bad =
        ExpectEngineError(VARNOK_IMPORTERROR, [&] { imported->ImportTable("bad.txt", ',', fields, "", "", '.', false, false); });
    EXPECT_FALSE(bad.MessageText.empty());
    EXPECT_EQ(bad.TableName, "Imported");
    ExpectEngineError(VARNOK_EXPORTERROR, [&] { parts->ExportTable("none.txt", ',', {}, "", "", '.', false, false); });

    // Export needs only the right to read; import the right to insert.
    imported.reset();
    GrantAnn(TDatabaseRights(1) << drRead);
    TDataSession* reader = NewClient();
    TDataDirectory* database = reader->OpenDatabase("Stock", "", false, false, false);
    {
        TDataCursor readOnly(*database);
        readOnly.SetTableName("Imported");
        readOnly.OpenCursor();
        readOnly.ExportTable("again.txt", ',', fields, "", "", '.', false, false);
        const std::string again = ReadServerFile("again.txt");
        // The good line before the bad one stayed.
        EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), PartCount + 1);
        ExpectEngineError(VARNOK_REMOTENOTAUTH,
                          [&] { readOnly.ImportTable("parts.txt", ',', fields, "", "", '.', true, false); });
    }
    Installed.Engine.FreeSession(reader);
}

// The record-error answers of a change set: the error raised, the load ended,
// the record tried again, the record skipped.
struct ErrorAnswers {
    std::vector<int32_t> Answers;
    std::vector<bool> Retries;
    std::vector<int32_t> Positions;
    std::vector<int32_t> Sizes;
    static void Answer(void* context, int32_t recordSize, const uint8_t*, const uint8_t*, int32_t position,
                       TStreamUpdateKind kind, bool retry, const std::exception&, int32_t& answer) {
        auto* self = static_cast<ErrorAnswers*>(context);
        EXPECT_EQ(kind, sukUpdate);
        EXPECT_EQ(answer, raFail);
        self->Retries.push_back(retry);
        self->Positions.push_back(position);
        self->Sizes.push_back(recordSize);
        answer = self->Answers[std::min(self->Retries.size(), self->Answers.size()) - 1];
    }
};

TEST_F(RemoteTransfer, StreamsTravelInEveryModeAndRecordErrorsAskTheClient) {
    auto parts = Open("Parts");
    // The server's stream is the one a local cursor makes.
    std::vector<uint8_t> local;
    WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
        TDataCursor cursor(directory);
        cursor.SetTableName("Parts");
        cursor.OpenCursor();
        local = cursor.SaveToStream(smPlain, false);
        cursor.CloseCursor();
    });
    Seen seen;
    parts->SetProgressCallback(&seen, &Seen::Progress);
    const std::vector<uint8_t> plain = parts->SaveToStream(smPlain, true);
    EXPECT_EQ(plain, local);
    EXPECT_EQ(seen.Percents.back(), 100);

    // Mode 0 appends new records, mode 1 restores the records with their ids.
    parts->CopyTable("", "Loaded", false, false);
    auto loaded = OpenExclusive("Loaded");
    loaded->EmptyTable();
    loaded->LoadFromStream(plain, smPlain, false);
    EXPECT_EQ(Walk(*loaded), Walk(*parts));
    const std::vector<uint8_t> records = parts->SaveToStream(smRecords, false);
    loaded->EmptyTable();
    loaded->LoadFromStream(records, smRecords, false);
    EXPECT_EQ(RecordIds(*loaded), RecordIds(*parts));

    // Mode 2 applies the records by position: the one deleted meanwhile fails
    // and the client's answer decides.
    std::vector<uint8_t> record(size_t(loaded->GetRecordSize()));
    loaded->SetToRecNo(5);
    ASSERT_EQ(loaded->GetCurRecord(record.data(), false), 0);
    loaded->DeleteRecord(record.data(), true);
    struct Case {
        const char* Name;
        std::vector<int32_t> Answers;
        uint16_t Raised;
        std::vector<bool> Retries;
    };
    for (const Case& c : std::vector<Case>{{"fail", {raFail}, VARNOK_KEYORRECDELETED, {false}},
                                           {"abort", {raAbort}, 0, {false}},
                                           {"retry then skip", {raRetry, 7}, 0, {false, true}},
                                           {"skip", {3}, 0, {false}}}) {
        SCOPED_TRACE(c.Name);
        ErrorAnswers answers;
        answers.Answers = c.Answers;
        loaded->SetRecordErrorCallback(&answers, &ErrorAnswers::Answer);
        if (c.Raised != 0) {
            ExpectEngineError(c.Raised, [&] { loaded->LoadFromStream(records, smChanges, false, true); });
        } else {
            loaded->LoadFromStream(records, smChanges, false, true);
        }
        EXPECT_EQ(answers.Retries, c.Retries);
        EXPECT_EQ(answers.Positions, std::vector<int32_t>(c.Retries.size(), 5));
        EXPECT_EQ(answers.Sizes, std::vector<int32_t>(c.Retries.size(), loaded->GetRecordSize()));
        EXPECT_EQ(loaded->GetRecordCount(), PartCount - 1);
    }
    // Not asked for, a failed record fails the load.
    ErrorAnswers unasked;
    unasked.Answers = {raAbort};
    loaded->SetRecordErrorCallback(&unasked, &ErrorAnswers::Answer);
    ExpectEngineError(VARNOK_KEYORRECDELETED, [&] { loaded->LoadFromStream(records, smChanges, false, false); });
    EXPECT_TRUE(unasked.Retries.empty());

    // A stream the reader refuses.
    const std::vector<uint8_t> cut(plain.begin(), plain.begin() + 15);
    EXPECT_EQ(ExpectEngineError(VARNOK_LOADSTREAMERROR, [&] { loaded->LoadFromStream(cut, smPlain, false); }).MessageText,
              "Invalid signature in stream data");
}

}  // namespace
}  // namespace varnok4
