// Closed-table operations of a remote session, run by the server on its own
// files: create with full-text parameters, alter with its data-lost answers,
// verify and repair, upgrade, rename, delete and optimize, with the callbacks
// and errors the client sees; and the server's checks of raw requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/remote/cursor_wire_tables.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/maintenance/old_table_writer.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/text_utils.h"
#include "remote_session_fixture.h"

namespace varnok4 {
namespace {

using varnok4_test::FrameClient;

// What a cursor's callbacks were told; data-lost questions get `Continue` and
// `StopAsking`.
struct Reports {
    std::vector<uint16_t> Percents;
    std::vector<std::string> Steps;
    std::vector<std::string> Lines;
    std::vector<TDataLossCause> Losses;
    // The defaults go on and keep asking, so a test sets just the answer it wants to differ.
    bool Continue = true;
    bool StopAsking = false;
    std::function<void(uint16_t)> OnProgress;
    // Runs inside the data-lost callback, after the cause is noted and before the answer is given,
    // so a test can hold the operation at that point.
    std::function<void()> OnDataLost;

    // The cursor is given the address of this object as context, so the object must stay in place
    // for as long as the cursor may report. Installing another Reports on the same cursor
    // redirects later callbacks to that one.
    void Install(TDataCursor& cursor) {
        cursor.SetProgressCallback(this, [](void* context, uint16_t percent) {
            auto* self = static_cast<Reports*>(context);
            self->Percents.push_back(percent);
            if (self->OnProgress) self->OnProgress(percent);
        });
        // Keeps the step's text and drops its percentage, because the tests check which steps were
        // named, not how far each got.
        cursor.SetSteppedProgressCallback(this, [](void* context, const std::string& step, uint16_t) {
            static_cast<Reports*>(context)->Steps.push_back(step);
        });
        cursor.SetLogCallback(this, [](void* context, const std::string& line) {
            static_cast<Reports*>(context)->Lines.push_back(line);
        });
        cursor.SetDataLostCallback(this, [](void* context, TDataLossCause cause, const std::string&,
                                            bool& continueOperation, bool& stopAsking) {
            auto* self = static_cast<Reports*>(context);
            self->Losses.push_back(cause);
            if (self->OnDataLost) self->OnDataLost();
            // The answers go back through the reference parameters. They are read after the hook,
            // so a hook may still change them.
            continueOperation = self->Continue;
            stopAsking = self->StopAsking;
        });
    }
    // Compares beginnings, as the log lines go on after "at " with text that a test cannot
    // predict. With position 0, rfind tries no later place in the string.
    static bool Starts(const std::vector<std::string>& list, const std::string& start) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.rfind(start, 0) == 0; });
    }
};

// Turns an engine error into its code and gives 0 when nothing was thrown. Exceptions of other
// types pass through and fail the test.
uint16_t CodeOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

TIndexDescriptor TextIndexOn(int16_t field) {
    TIndexDescriptor index;
    index.SetFieldCount(1);
    index.SetFieldNumber(0, field);
    return index;
}

// Id and Title, the full-text index on Title.
TTableDefinition ArticleDefinition() {
    TTableDefinition definition;
    definition.Fields = {varnok4_test::MakeField(1, "Id", dtInteger),
                         varnok4_test::MakeField(2, "Title", dtString, 40)};
    // The full-text index has a slot of its own, apart from the slots that IndexCount covers, so
    // the count is not touched here.
    definition.Indexes[size_t(TextIndexSlot)] = TextIndexOn(2);
    return definition;
}

// Runs the operations through cursors of the remote session and checks the outcome both by opening
// the table again and by looking at the files in the server's stock folder.
class RemoteTableOperations : public varnok4_test::RemoteSessionFixture {
protected:
    // A closed cursor of the remote session, exclusive: what the closed-table
    // operations need.
    std::unique_ptr<TDataCursor> Closed(const std::string& name) {
        auto cursor = std::make_unique<TDataCursor>(*Database);
        cursor->SetTableName(name);
        cursor->Exclusive = true;
        return cursor;
    }
    // The table's definition as it stands, which an alter starts from.
    TTableDefinition DefinitionOf(const std::string& name) {
        // The cursor is released on return, so the table is free again for the exclusive operation
        // that a test runs next.
        auto cursor = Open(name);
        TTableDefinition definition;
        for (int32_t n = 1; n <= cursor->GetFieldCount(); ++n) definition.Fields.push_back(*cursor->GetFieldDescriptor(n));
        definition.IndexCount = uint8_t(cursor->GetIndexCount());
        // Slot 0 is not part of the count, hence the inclusive bound: a count of 2 copies slots 0,
        // 1 and 2, and a count of 0 still copies slot 0.
        for (int32_t slot = 0; slot <= definition.IndexCount; ++slot)
            definition.Indexes[size_t(slot)] = cursor->GetIndexDescriptor(slot);
        // Copied separately because the loop over the counted slots does not reach it; left out,
        // the altered table would be defined without its full-text index.
        definition.Indexes[size_t(TextIndexSlot)] = cursor->GetIndexDescriptor(TextIndexSlot);
        return definition;
    }
    // Makes the table in the stock folder by its path, not through the session's Database, so that
    // the remote session meets it as an existing table.
    void MakeStockParts(const std::string& name, int count = PartCount) {
        WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) { MakeParts(directory, name, count); });
    }
    bool StockFile(const std::string& name) { return std::filesystem::exists(Folder.Os("stock/" + name)); }
};

// ---- Create and the full-text parameters ------------------------------------------------

TEST_F(RemoteTableOperations, CreatesTablesWhoseFullTextParametersReadBack) {
    TLocaleStringList defaultWords;
    TCharSet defaultSpace, defaultInclude;
    // The defaults are taken from the engine in this process and later compared with what a table
    // made by the server reads back.
    TDataEngine::GetDefaultTextIndexParams(defaultWords, defaultSpace, defaultInclude);
    std::vector<std::string> defaults;
    for (int i = 0; i < defaultWords.Count(); ++i) defaults.push_back(defaultWords[i]);
    // With an empty default list the cases Defaults and NoWords would expect the same words and
    // could not be told apart.
    ASSERT_FALSE(defaults.empty());

    struct Case {
        const char* Name;
        std::optional<std::vector<std::string>> Words;
        std::string Space, Include;
        // Kept apart from Words because the list reads back sorted: beta, alpha is sent and alpha,
        // beta is expected.
        std::vector<std::string> ExpectedWords;
        TCharSet ExpectedSpace, ExpectedInclude;
    };
    const std::vector<Case> cases = {
        // No list (count -1) and empty sets: the engine's defaults.
        {"Defaults", std::nullopt, "", "", defaults, defaultSpace, defaultInclude},
        // An empty list is a list: no stop words at all.
        {"NoWords", std::vector<std::string>{}, " ;", "", {}, TextToCharSet(" ;"), defaultInclude},
        {"OwnWords", std::vector<std::string>{"beta", "alpha"}, "", "#_", {"alpha", "beta"}, defaultSpace,
         TextToCharSet("#_")},
    };
    // Fetches the parameters of the open table first, then copies the list. The checks of the
    // character sets below come after a call of this lambda for the same reason.
    auto readWords = [](TDataCursor& cursor) {
        cursor.GetTextIndexParams();
        const TLocaleStringList& words = cursor.GetTextIndexStopWords();
        std::vector<std::string> read;
        for (int i = 0; i < words.Count(); ++i) read.push_back(words[i]);
        return read;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTableDefinition definition = ArticleDefinition();
        definition.TextIndexStopWords = c.Words;
        definition.TextIndexSpaceChars = TextToCharSet(c.Space);
        definition.TextIndexIncludeChars = TextToCharSet(c.Include);
        // The exclusive cursor is a temporary and is gone at the end of this statement, before the
        // table is opened below.
        Closed(c.Name)->CreateTable(definition);
        EXPECT_TRUE(StockFile(std::string(c.Name) + ".dat"));

        auto cursor = Open(c.Name);
        EXPECT_EQ(cursor->GetFieldCount(), 2);
        // The full-text index must still stand on field 2, Title, after its descriptor has
        // travelled to the server and back.
        EXPECT_EQ(cursor->GetIndexDescriptor(TextIndexSlot).FieldNumber(0), 2);
        EXPECT_EQ(readWords(*cursor), c.ExpectedWords);
        EXPECT_EQ(cursor->GetTextIndexSpaceChars(), c.ExpectedSpace);
        EXPECT_EQ(cursor->GetTextIndexIncludeChars(), c.ExpectedInclude);
    }

    // One cursor on each table in turn reads each table's own parameters.
    TDataCursor reused(*Database);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        reused.SetTableName(c.Name);
        reused.OpenCursor();
        // Parameters left over from the table before would show here: NoWords comes after Defaults
        // and must read as an empty list.
        EXPECT_EQ(readWords(reused), c.ExpectedWords);
        EXPECT_EQ(reused.GetTextIndexSpaceChars(), c.ExpectedSpace);
        reused.CloseCursor();
    }

    // Once there, the table is made again only when the definition says so.
    TTableDefinition again = ArticleDefinition();
    // Overwrite is not set yet, so the existing table is refused and the client sees the server's
    // error code as an exception.
    EXPECT_EQ(CodeOf([&] { Closed("Defaults")->CreateTable(again); }), VARNOK_TABLEEXISTS);
    again.Overwrite = true;
    again.Description = "made again";
    Closed("Defaults")->CreateTable(again);
    EXPECT_EQ(Open("Defaults")->GetRecordCount(), 0);
}

// ---- Alter --------------------------------------------------------------------------------------

TEST_F(RemoteTableOperations, AlterRelaysProgressAndTakesTheClientsDataLostAnswers) {
    struct Case {
        const char* Name;
        bool Continue, StopAsking;
        size_t Asked;       // questions the client was asked
        bool Altered;       // the Name field is an integer afterwards
    };
    // No name converts to an integer. GoOn is therefore asked once per record, Stop ends at the
    // first question and leaves the table alone, and StopAsking answers once and lets the
    // remaining records be converted without questions.
    const Case cases[] = {
        {"GoOn", true, false, size_t(PartCount), true},
        {"Stop", false, false, 1, false},
        {"StopAsking", true, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeStockParts(c.Name);
        TTableDefinition definition = DefinitionOf(c.Name);
        // "Part01" and so on are no integers: each record asks.
        definition.Fields[1] = varnok4_test::MakeField(2, "Name", dtInteger);
        Reports reports;
        reports.Continue = c.Continue;
        reports.StopAsking = c.StopAsking;
        auto cursor = Closed(c.Name);
        reports.Install(*cursor);
        // The first argument drops the backup file; the other two are the client's wishes for
        // progress and for data-lost questions.
        cursor->AlterTable(definition, true, true, true);
        EXPECT_EQ(reports.Losses.size(), c.Asked);
        for (TDataLossCause cause : reports.Losses) EXPECT_EQ(cause, dlFieldConversion);
        // Progress is checked for a finished alter alone, since one stopped at its first question
        // need not reach 100.
        if (c.Altered) {
            ASSERT_FALSE(reports.Percents.empty());
            EXPECT_EQ(reports.Percents.back(), 100);
            // Sorted allows repeated values; a percentage that falls back would fail.
            EXPECT_TRUE(std::is_sorted(reports.Percents.begin(), reports.Percents.end()));
        }
        auto after = Open(c.Name);
        // The record count is the same in all three cases: a value lost in conversion does not
        // remove its record.
        EXPECT_EQ(after->GetRecordCount(), PartCount);
        EXPECT_EQ(after->GetFieldDescriptor(2)->Type(), c.Altered ? dtInteger : dtString);
    }

    // The wishes are the client's: without them the server asks nothing (and
    // so goes on), and no progress arrives.
    MakeStockParts("Quiet");
    TTableDefinition definition = DefinitionOf("Quiet");
    definition.Fields[1] = varnok4_test::MakeField(2, "Name", dtInteger);
    Reports reports;
    // If a question did arrive, this answer would stop the alter and leave the field a string. The
    // integer type checked below thus proves, together with the empty list, that none was put.
    reports.Continue = false;
    auto cursor = Closed("Quiet");
    reports.Install(*cursor);
    cursor->AlterTable(definition, true, false, false);
    EXPECT_TRUE(reports.Losses.empty());
    EXPECT_TRUE(reports.Percents.empty());
    EXPECT_EQ(Open("Quiet")->GetFieldDescriptor(2)->Type(), dtInteger);
}

TEST_F(RemoteTableOperations, AlterAndOptimizeKeepTheBackupFilesUnlessToldNot) {
    for (bool noBackup : {false, true}) {
        SCOPED_TRACE(noBackup);
        // Each pass and each operation has its own table, so a backup file left by one cannot
        // satisfy or spoil the check of another.
        const std::string altered = noBackup ? "AlterGone" : "AlterKept";
        MakeStockParts(altered);
        TTableDefinition definition = DefinitionOf(altered);
        // Adding a field converts no existing value, so this alter has nothing to ask about and
        // differs between the passes just in its backup file.
        definition.Fields.push_back(varnok4_test::MakeField(3, "Price", dtFloat));
        Closed(altered)->AlterTable(definition, noBackup, false, false);
        EXPECT_EQ(Open(altered)->GetFieldCount(), 3);
        EXPECT_EQ(StockFile(altered + ".dbk"), !noBackup);

        const std::string optimized = noBackup ? "OptimizeGone" : "OptimizeKept";
        MakeStockParts(optimized);
        Reports reports;
        auto cursor = Closed(optimized);
        reports.Install(*cursor);
        EXPECT_EQ(cursor->OptimizeTable("", noBackup, true), 0);  // the count stays on the server
        ASSERT_FALSE(reports.Percents.empty());
        EXPECT_EQ(reports.Percents.back(), 100);
        EXPECT_EQ(StockFile(optimized + ".dbk"), !noBackup);
        // Walking the table reads through all its records, which shows more than the stored count
        // that optimizing kept them.
        EXPECT_EQ(Walk(*Open(optimized)).size(), size_t(PartCount));
    }
    // An index that is not there fails before anything is written.
    EXPECT_NE(CodeOf([&] { Closed("Parts")->OptimizeTable("NoSuchIndex", true, false); }), 0);
    // The failed call must leave the table usable, with its full number of records.
    EXPECT_EQ(Open()->GetRecordCount(), PartCount);
}

// ---- Verify, repair, upgrade ---------------------------------------------------------------------

TEST_F(RemoteTableOperations, VerifyRepairAndUpgradeReportTheirStepsAndLines) {
    Reports verify;
    auto cursor = Closed("Parts");
    verify.Install(*cursor);
    // With the first argument true the table is verified and the lines speak of verification; the
    // later call passes false and gets the lines of a repair. The last two arguments are the
    // wishes for steps and lines.
    EXPECT_TRUE(cursor->RepairTable(true, false, false, true, true));
    EXPECT_TRUE(Reports::Starts(verify.Lines, "Verification of table Parts started at "));
    EXPECT_TRUE(Reports::Starts(verify.Lines, "Verification of table Parts completed at "));
    EXPECT_TRUE(Reports::Starts(verify.Steps, "Verifying headers"));

    // Without the wishes the server sends neither (a server cursor keeps
    // what an earlier request installed: this is a new one).
    Reports quiet;
    auto quietCursor = Closed("Parts");
    quiet.Install(*quietCursor);
    EXPECT_TRUE(quietCursor->RepairTable(true, false, false, false, false));
    EXPECT_TRUE(quiet.Lines.empty());
    EXPECT_TRUE(quiet.Steps.empty());

    Reports rebuild;
    // Replaces verify as the receiver on the same cursor, so the lines and steps of the repair are
    // collected apart from those of the verification.
    rebuild.Install(*cursor);
    cursor->RepairTable(false, false, true, true, true);
    EXPECT_TRUE(Reports::Starts(rebuild.Steps, "Rebuilding indexes"));
    EXPECT_TRUE(Reports::Starts(rebuild.Lines, "Repair of table Parts completed at "));
    EXPECT_EQ(Walk(*Open()).size(), size_t(PartCount));

    // A table of version 2.00 in the server's folder.
    varnok4_test::OldTable old;
    old.Version = TOldTableLayout::Version200;
    // Matches the highest id among the records below.
    old.LastRecordId = 2;
    old.Fields = {{"Name", dtString, 0, 20}, {"Counter", dtInteger}};
    old.Records = {{1, false, {std::string("alpha"), varnok4_test::OldTable::Int32(7)}},
                   {2, false, {std::string("beta"), varnok4_test::OldTable::Int32(8)}}};
    old.Primary = {"", {1}, true};
    // Fills the Data and Index buffers from the description above; nothing is on disk until the
    // loop below stores them.
    old.Write();
    const std::string folder = Folder.Os("stock/");
    for (const auto& [extension, bytes] : {std::pair{".dat", &old.Data}, std::pair{".idx", &old.Index}}) {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the server opens the table.
        std::ofstream(folder + "Old" + extension, std::ios::binary) << *bytes;
    }
    Reports upgrade;
    auto oldCursor = Closed("Old");
    upgrade.Install(*oldCursor);
    oldCursor->UpgradeTable(true, true);
    EXPECT_TRUE(Reports::Starts(upgrade.Lines, "Upgrade of table Old to version 4.00 completed at "));
    EXPECT_FALSE(upgrade.Steps.empty());
    auto upgraded = Open("Old");
    EXPECT_EQ(upgraded->GetRecordCount(), 2);
    // The upgrade leaves a file with this extension in the folder beside the upgraded table.
    EXPECT_TRUE(StockFile("Old.dup"));
}

// ---- Rename and delete ------------------------------------------------------------------------------

TEST_F(RemoteTableOperations, RenamesAndDeletesOnTheServersFiles) {
    Closed("Parts")->RenameTable("Inventory");
    // Asked through the remote database, so it is the server's view of its folder that must have
    // changed.
    EXPECT_FALSE(Database->TableExists("Parts", false, false));
    EXPECT_TRUE(Database->TableExists("Inventory", false, false));
    EXPECT_EQ(Walk(*Open("Inventory")).size(), size_t(PartCount));

    // A table in use by another cursor stays where it is.
    {
        // Held open until the end of the block; the exclusive delete fails because of it. Once it
        // is gone, the delete further down succeeds.
        auto user = Open("Inventory");
        EXPECT_EQ(CodeOf([&] { Closed("Inventory")->DeleteTable(); }), VARNOK_OSEACCES);
    }
    // A new name is a bare name in the database's folder.
    EXPECT_EQ(CodeOf([&] { Closed("Inventory")->RenameTable("..\\Escaped"); }), VARNOK_OSEACCES);
    // This is the folder above stock, where the refused name would have put the file.
    EXPECT_FALSE(std::filesystem::exists(Folder.Os("Escaped.dat")));

    Closed("Inventory")->DeleteTable();
    EXPECT_FALSE(Database->TableExists("Inventory", false, false));
    EXPECT_FALSE(StockFile("Inventory.dat"));
    // The table is gone by now. Just an error is required, not a particular code.
    EXPECT_NE(CodeOf([&] { Closed("Inventory")->DeleteTable(); }), 0);
}

// ---- Two clients at once --------------------------------------------------------------------------------

TEST_F(RemoteTableOperations, ASecondClientIsServedWhileAnAlterRunsWithProgress) {
    MakeStockParts("Big", 2000);
    // Fixes how many progress reports the alter sends: 100 steps give the 100 percentages counted
    // at the end.
    Session->SetProgressSteps(100);
    // The second thread works with a session and database of its own, while the main thread keeps
    // using the fixture's for the alter.
    TDataSession* reader = NewClient();
    TDataDirectory* readerDatabase = reader->OpenDatabase("Stock", "", false, false, false);

    // The counters are shared between the two threads: the reader increments them while the
    // data-lost hook watches reads from the other side.
    std::atomic<int> reads{0};
    std::atomic<int> wrongReads{0};
    std::atomic<bool> done{false};
    // Captures the locals by reference, so the thread has to be joined before they go out of scope
    // and before its session is freed.
    std::thread second([&] {
        while (!done) {
            auto cursor = Open("Parts", readerDatabase);
            const std::vector<int32_t> ids = Walk(*cursor);
            bool right = ids.size() == size_t(PartCount);
            // The ids must run from 1 without a gap: place 0 holds 1, place 1 holds 2. The first
            // mismatch ends the loop.
            for (size_t i = 0; right && i < ids.size(); ++i) right = ids[i] == int32_t(i) + 1;
            // Wrong reads are counted here and judged after the join, so a bad pass does not end
            // the thread and leave the hook waiting.
            if (!right) ++wrongReads;
            ++reads;
        }
    });

    TTableDefinition definition = DefinitionOf("Big");
    definition.Fields[1] = varnok4_test::MakeField(2, "Name", dtInteger);
    Reports reports;
    // Continue keeps its default of true, so the single answer lets the alter convert all 2000
    // records and the hook below runs once.
    reports.StopAsking = true;
    // The first question holds the alter inside the server until the other
    // client has read the whole table twice more: the server serves both
    // sessions at the same time.
    bool overlapped = false;
    reports.OnDataLost = [&] {
        // Two more reads are needed, not one: a read already under way at this moment may have
        // begun before the question, but the one after it starts and ends while the alter is held.
        const int before = reads;
        // The deadline keeps the test from hanging if the server serves one client at a time;
        // overlapped then stays false and the test fails.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reads < before + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        overlapped = reads >= before + 2;
    };
    auto cursor = Closed("Big");
    reports.Install(*cursor);
    cursor->AlterTable(definition, true, true, true);
    // AlterTable has returned, so the reader may finish its current pass and leave its loop.
    done = true;
    second.join();

    EXPECT_TRUE(overlapped);
    EXPECT_GT(reads, 2);
    EXPECT_EQ(wrongReads, 0);
    EXPECT_EQ(reports.Losses.size(), 1u);
    // One report per step set above, although the alter was held for a while at its first
    // question.
    EXPECT_EQ(reports.Percents.size(), 100u);
    EXPECT_EQ(reports.Percents.back(), 100);
    auto big = Open("Big");
    EXPECT_EQ(big->GetFieldDescriptor(2)->Type(), dtInteger);
    EXPECT_EQ(big->GetRecordCount(), 2000);
    big.reset();
    // Comes after the join, so no cursor of the reading thread is still using the session.
    Installed.Engine.FreeSession(reader);
}

// ---- Raw requests ------------------------------------------------------------------------------------

class TableRequests : public varnok4_test::MainServerFixture {
protected:
    void SetUp() override {
        MainServerFixture::SetUp();
        Connect("pc1");
    }
    // A new logged-in client with Stock open and a cursor on it; the rights
    // of a database are those its user had when it was opened.
    void Connect(const std::string& clientName) {
        // Replaces the earlier client, and with it both handles, which are valid just for the
        // session that received them.
        Client = LoggedIn(clientName);
        DatabaseHandle = OpenDatabase(*Client, "Stock");
        // Reads one boolean of the reply to the open request; its value is not needed.
        Client->Reply->ReadBool();
        ASSERT_EQ(Client->Ask(REQUEST_CREATECURSOR, varnok4_test::U32(DatabaseHandle)), 0);
        CursorHandle = Client->Reply->ReadU32();
    }
    // The fields of a definition, to be sent as they are or changed first.
    static std::vector<std::vector<uint8_t>> DefinitionFields(TDefinitionForm form, const TWireTableDefinition& wire) {
        // Collects the fields in memory instead of sending them. The definition goes through the
        // same WriteTableDefinition as a normal request, so a test can change one field and leave
        // the others as the client would send them.
        struct Capture : TWireFieldWriter {
            std::vector<std::vector<uint8_t>> Fields;
            void WriteField(std::span<const uint8_t> bytes) override { Fields.emplace_back(bytes.begin(), bytes.end()); }
        } capture;
        WriteTableDefinition(capture, form, wire);
        return capture.Fields;
    }
    // Sends the fields in the order handle, name, optional option byte, definition. Creating
    // passes the option byte; renaming leaves it out, because one field too many would shift the
    // fields after it.
    int AskTable(uint16_t code, const std::string& name, const std::vector<std::vector<uint8_t>>& fields,
                 std::optional<uint8_t> openOption = std::nullopt) {
        return Client->Ask(code, [&](TMessageWriter& w) {
            w.WriteU32(CursorHandle);
            w.WriteText(name);
            if (openOption) w.WriteU8(*openOption);
            for (const auto& field : fields) w.WriteField(field);
        });
    }
    int Create(const std::string& name, const std::vector<std::vector<uint8_t>>& fields) {
        return AskTable(REQUEST_CREATETABLE, name, fields, 0);
    }
    // Low byte first: 1025 becomes 1, 4.
    static std::vector<uint8_t> U16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }
    // Low byte first, with negative values in two's complement: 70000 becomes 112, 17, 1, 0 and -2
    // becomes 254, 255, 255, 255.
    static std::vector<uint8_t> I32(int32_t value) {
        return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(uint32_t(value) >> 24)};
    }

    std::unique_ptr<FrameClient> Client;
    uint32_t DatabaseHandle = 0;
    uint32_t CursorHandle = 0;
};

// Field positions of a create definition without stop words.
constexpr size_t PasswordAt = 4, BlobBlockAt = 7, StopCountAt = 9, FieldCountAt = 13;

TEST_F(TableRequests, DefinitionsAreCheckedBeforeAnythingIsMadeForThem) {
    const TWireTableDefinition valid{.Definition = ArticleDefinition()};
    const auto fields = DefinitionFields(TDefinitionForm::Create, valid);
    // The index count stands after the field descriptors.
    const size_t indexCountAt = FieldCountAt + 1 + valid.Definition.Fields.size();
    using Change = std::function<void(std::vector<std::vector<uint8_t>>&)>;
    struct Case {
        const char* Name;
        Change Edit;
        int Code;
    };
    // Each edit spoils one thing in a valid definition. The codes tell the reasons apart: 1025
    // fields exceed the limit, while 900 are within it and fail because the request ends before
    // that many descriptors. In the same way a stop-word count of 1 << 30 is refused as more than
    // the request holds.
    const std::vector<Case> cases = {
        {"no fields", [](auto& f) { f[FieldCountAt] = U16(0); }, VARNOK_FLDLIMIT},
        // Refused on the count: the 1025 descriptors are never read.
        {"1025 fields", [](auto& f) { f[FieldCountAt] = U16(1025); f.resize(FieldCountAt + 1); }, VARNOK_FLDLIMIT},
        {"more fields than sent", [](auto& f) { f[FieldCountAt] = U16(900); }, VARNOK_UNCOMPRESS},
        {"31 indexes", [&](auto& f) { f[indexCountAt] = {31}; f.resize(indexCountAt + 1); }, VARNOK_INDEXLIMIT},
        {"stop words beyond the request", [](auto& f) { f[StopCountAt] = I32(1 << 30); }, VARNOK_UNCOMPRESS},
        {"negative stop-word count", [](auto& f) { f[StopCountAt] = I32(-2); }, VARNOK_UNCOMPRESS},
        {"a password of 256 characters", [](auto& f) { f[PasswordAt].assign(256, 'x'); }, VARNOK_UNCOMPRESS},
        {"BLOB blocks of 70000", [](auto& f) { f[BlobBlockAt] = I32(70000); }, VARNOK_BLOBLIMIT},
        {"index pages of 16385", [](auto& f) { f[BlobBlockAt - 1] = I32(16385); }, VARNOK_INDEXLIMIT},
        {"a field cut short", [](auto& f) { f[FieldCountAt + 1].resize(700); }, VARNOK_UNCOMPRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh copy for each case, so that an earlier edit cannot be what causes the refusal.
        auto edited = fields;
        c.Edit(edited);
        EXPECT_EQ(Create("Refused", edited), c.Code);
        // The code alone would not show that the server stopped early enough: no data file may be
        // left behind either.
        EXPECT_FALSE(std::filesystem::exists(Folder.Os("stock/Refused.dat")));
    }
    // The same definition unchanged is made; made again only with Overwrite.
    EXPECT_EQ(Create("Made", fields), 0);
    EXPECT_EQ(Create("Made", fields), VARNOK_TABLEEXISTS);
    // The error body follows the code in the same reply, so it is read before the next request is
    // sent.
    EXPECT_EQ(ReadErrorBody(*Client->Reply, WireVersion).TableName, "Made");
    auto overwrite = valid;
    overwrite.Definition.Overwrite = true;
    EXPECT_EQ(Create("Made", DefinitionFields(TDefinitionForm::Create, overwrite)), 0);

    // New names are bare: no folders, no way out of the database's folder.
    for (const char* name : {"..\\Evil", "sub\\Evil", "/tmp/Evil"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Create(name, fields), VARNOK_OSEACCES);
        // The new name is sent as a plain field of its bytes, without a terminating zero. Renaming
        // has to apply the same rule as creating above.
        EXPECT_EQ(AskTable(REQUEST_RENAMETABLE, "Made", {std::vector<uint8_t>(name, name + strlen(name))}),
                  VARNOK_OSEACCES);
    }
    // None of the three refused renames may have moved the table.
    EXPECT_TRUE(std::filesystem::exists(Folder.Os("stock/Made.dat")));
}

TEST_F(TableRequests, ATablePasswordIsNeverShownOrLogged) {
    TWireTableDefinition wire{.Definition = ArticleDefinition()};
    // 146 characters, which is short of the 256 that the definition check refuses as a malformed
    // field. The request therefore gets as far as the password check, and the distinctive
    // beginning can be searched for in the texts afterwards.
    wire.Definition.Encrypted = true;
    // Too long once trimmed: refused with 10015.
    wire.Definition.Password = "Sesame" + std::string(140, 'q');
    ASSERT_EQ(Create("Secret", DefinitionFields(TDefinitionForm::Create, wire)), VARNOK_INVALIDPASSWORD);
    // The body of the refusal is what a client could show its user, so each of its texts is
    // searched.
    const TErrorInfo error = ReadErrorBody(*Client->Reply, WireVersion);
    for (const std::string& text : {error.MessageText, error.TableName, error.DatabaseName, error.FieldName})
        EXPECT_EQ(text.find("Sesame"), std::string::npos) << text;
    // The server's log entries are searched as well, because the refused request may have been
    // recorded there.
    for (const std::string& text : LogTexts()) EXPECT_EQ(text.find("Sesame"), std::string::npos) << text;
}

TEST_F(TableRequests, EachOperationNeedsItsRightBeforeItsFieldsAreRead) {
    const struct {
        uint16_t Code;
        TDatabaseRight Right;
    } cases[] = {
        {REQUEST_CREATETABLE, drCreate}, {REQUEST_ALTERTABLE, drAlter},   {REQUEST_REPAIRTABLE, drMaintain},
        {REQUEST_UPGRADETABLE, drMaintain}, {REQUEST_DELETETABLE, drDrop}, {REQUEST_RENAMETABLE, drRename},
        {REQUEST_OPTIMIZETABLE, drMaintain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        // Takes away exactly one right and leaves the others, so a refusal can be due to that one
        // alone. For a delete this clears the bit of drDrop.
        GrantAnn(AnnRights & ~(TDatabaseRights(1) << c.Right));
        // The new rights take effect with a newly opened database, so every case connects again
        // under a client name of its own.
        Connect("pc" + std::to_string(c.Code));
        // Only the handle: a right checked after reading a field would give 15002.
        EXPECT_EQ(Client->Ask(c.Code, varnok4_test::U32(CursorHandle)), VARNOK_REMOTENOTAUTH);
    }
    // The full-text parameters are read with the right that opened the cursor.
    GrantAnn(TDatabaseRights(1) << drRead);
    // Connecting with nothing but the read right must itself succeed, since it opens the database
    // and creates the cursor used below.
    Connect("reader");
    EXPECT_EQ(Client->Ask(REQUEST_TEXTINDEXPARAMS, varnok4_test::U32(CursorHandle)), 0);
}

// While an alter waits for the client's data-lost answer, the requests served
// meanwhile may not use its cursor, close its database or log out.
TEST_F(TableRequests, AnAlterWaitingForADataLostAnswerKeepsItsObjects) {
    // A second cursor on the same database in the same session, to show later that the alter
    // blocks its own cursor and not the whole session.
    ASSERT_EQ(Client->Ask(REQUEST_CREATECURSOR, varnok4_test::U32(DatabaseHandle)), 0);
    const uint32_t other = Client->Reply->ReadU32();
    TWireTableDefinition wire;
    // The current definition is read from the stock folder directly, which sends nothing over the
    // client's connection.
    WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
        TDataCursor cursor(directory);
        cursor.SetTableName("Parts");
        cursor.OpenCursor();
        for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) wire.Definition.Fields.push_back(*cursor.GetFieldDescriptor(n));
        wire.Definition.Indexes[0] = cursor.GetIndexDescriptor(0);
        // Closed before the alter is sent, as a table in use by another cursor cannot be taken
        // exclusively.
        cursor.CloseCursor();
    });
    wire.Definition.Fields[1] = varnok4_test::MakeField(2, "Name", dtInteger);
    // Without this wish the server would convert the names without a question, and there would be
    // no waiting alter to test.
    wire.WantDataLost = true;
    wire.NoBackup = true;
    // Sent without waiting for a final reply: the next message is expected to be the server's
    // question, which is received and checked step by step below.
    ASSERT_TRUE(Client->Send(REQUEST_ALTERTABLE, [&](TMessageWriter& w) {
        w.WriteU32(CursorHandle);
        w.WriteText("Parts");
        // Adapts the message writer to the field interface that WriteTableDefinition writes to.
        TReplyFields out(w);
        WriteTableDefinition(out, TDefinitionForm::Alter, wire);
    }));
    ASSERT_TRUE(Client->Receive());
    ASSERT_EQ(Client->Reply->Code(), VARNOK_REMOTECALLBACK);
    const TCallbackMessage question = ReadCallbackMessage(*Client->Reply, WireVersion, 0);
    EXPECT_EQ(question.Kind, cbDataLost);
    EXPECT_EQ(question.Cause, dlFieldConversion);
    // For a failed conversion the text names the field concerned.
    EXPECT_EQ(question.Text, "Name");

    // The alter still needs its cursor, database and session when the answer comes, so these four
    // requests are refused. They are refused as replies, and the connection stays usable for the
    // answer.
    EXPECT_EQ(Client->Ask(REQUEST_CLOSECURSOR, varnok4_test::U32(CursorHandle)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Client->Ask(REQUEST_TEXTINDEXPARAMS, varnok4_test::U32(CursorHandle)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Client->Ask(REQUEST_CLOSEDATADIR, varnok4_test::U32(DatabaseHandle)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Client->Ask(REQUEST_LOGOUT), VARNOK_REMOTEINVREQUEST);
    // Another cursor of the session is served as usual.
    EXPECT_EQ(Client->Ask(REQUEST_TEXTINDEXPARAMS, varnok4_test::U32(other)), 0);

    // Stop: the alter ends and the table is as it was.
    ASSERT_TRUE(Client->Send(REQUEST_CALLBACKRESPONSE, [&](TMessageWriter& w) {
        // The answer is written for the same kind as the question, cbDataLost.
        WriteCallbackAnswer(w, cbDataLost, TCallbackAnswer{.Continue = false, .StopAsking = false});
    }));
    // Collects the kinds of further callbacks until the final reply. It must stay empty, as an
    // alter told to stop has nothing more to ask.
    std::vector<uint16_t> kinds;
    ASSERT_TRUE(AnswerCallbacks(*Client, kinds));
    // Stopping on the client's word is a normal end, not an error.
    EXPECT_EQ(Client->Reply->Code(), 0);
    EXPECT_TRUE(kinds.empty());
    WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
        TDataCursor cursor(directory);
        cursor.SetTableName("Parts");
        cursor.OpenCursor();
        // The type is read from the table on disk: still a string, with all records in place,
        // although no backup was asked for.
        EXPECT_EQ(cursor.GetFieldDescriptor(2)->Type(), dtString);
        EXPECT_EQ(cursor.GetRecordCount(), PartCount);
        cursor.CloseCursor();
    });
}

}  // namespace
}  // namespace varnok4
