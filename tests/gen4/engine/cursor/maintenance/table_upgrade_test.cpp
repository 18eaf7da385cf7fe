// Upgrading tables of older table versions: tables written by the test-only
// writer of the old layouts become current tables whose records, BLOB values,
// counters, money values and index definitions read back; the log lines and
// stepped progress of a run; the old files kept aside; the default texts of
// the old locale forms; tables left alone; and the old header's password.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/locales.h"
#include "gen4/engine/cursor/maintenance/old_table_header.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/support/bcd.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/engine/cursor/maintenance/old_table_writer.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using O = TOldTableLayout;

// Turns the engine error an action throws into its code so a test can compare it. A normal return
// gives 0, so expecting a specific code also fails when nothing was thrown. Exceptions of other
// types pass through to the test.
int ErrorCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// What a run reports: log lines and stepped progress.
struct RunReport {
    std::vector<std::string> Lines;
    std::vector<std::pair<std::string, uint16_t>> Steps;

    // Static, because the cursor calls back through a plain function with a context pointer. The
    // context must be the RunReport given at registration, since the cast has no check.
    static void Log(void* context, const std::string& text) { static_cast<RunReport*>(context)->Lines.push_back(text); }
    static void Step(void* context, const std::string& step, uint16_t percent) {
        static_cast<RunReport*>(context)->Steps.emplace_back(step, percent);
    }
    // Matches a whole line, so the expected text must be complete; for lines with an open end
    // there is HasLineStarting.
    bool HasLine(const std::string& text) const {
        return std::find(Lines.begin(), Lines.end(), text) != Lines.end();
    }
    // rfind with position 0 can match at the start of the line and nowhere else, so this tests a
    // prefix, not a substring.
    bool HasLineStarting(const std::string& text) const {
        return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.rfind(text, 0) == 0; });
    }
    // Keeps the order of arrival and any repeats; the progress test relies on both when it checks
    // sorting and counts how often 100 came.
    std::vector<uint16_t> PercentsOf(const std::string& step) const {
        std::vector<uint16_t> percents;
        for (const auto& [text, percent] : Steps)
            if (text == step) percents.push_back(percent);
        return percents;
    }
};

// Answers the session's password request. An empty Password declines by returning false; otherwise
// the password is added to the session, where the engine can find it, and true is returned.
// Session must be set before the hook is called.
struct PasswordAnswer {
    TDataSession* Session = nullptr;
    std::string Password;
    int Asked = 0;
    static bool Ask(void* context) {
        auto& self = *static_cast<PasswordAnswer*>(context);
        // Counted before the decision, so a declined request counts as well.
        ++self.Asked;
        if (self.Password.empty()) return false;
        self.Session->AddPassword(self.Password);
        return true;
    }
};

// Field positions of the fixture's table.
constexpr int32_t NameField = 1, AmountField = 2, CounterField = 3, NotesField = 4, PriceField = 5, IdField = 6;

// The step of 7 shares no factor with 26, so the text runs through the whole alphabet (a, h, o, v,
// c, ...) before it repeats. At 1500 characters it is longer than the 250 and 256 byte block sizes
// used here, so it has to span several BLOB blocks.
std::string LongMemo() {
    std::string value(1500, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = char('a' + (i * 7) % 26);
    return value;
}

// The fixture's old table: a name, money, an auto-increment counter, a memo,
// a float and a field named like the RecordID; four records, the third deleted.
OldTable MakeOldTable(uint8_t version, bool encrypted, int32_t blockSize = 256) {
    OldTable t;
    t.Version = version;
    t.Password = encrypted ? "oldsecret" : "";
    t.Description = "Customers of old";
    t.BlobBlockSize = blockSize;
    // Equals the highest id in Records below, and is the value the converted header is expected to
    // report.
    t.LastRecordId = 4;
    // The order here fixes the field constants above: Name is 1 and recordid is 6. Price's texts
    // carry trailing zeros so that a change to canonical form is visible.
    t.Fields = {{"Name", dtString, 0, 20},
                {"Amount", dtBCD, 0, 0, 2, "", "", ""},
                {"Counter", dtInteger, dstAutoInc},
                {"Notes", dtBlob, dstMemo},
                {"Price", dtFloat, 0, 0, 0, "1.50", "0.0", "99.990"},
                {"recordid", dtInteger}};
    // Before 3.00 a money field holds a 64-bit currency integer; 3.00 holds the raw bytes of a
    // TBcd with two decimals. The string is built with an explicit length because those bytes may
    // contain zeros. Both forms must read back as the same currency number, for example 123400.
    auto money = [&](int64_t currency) -> OldValue {
        if (version < O::Version300) return OldTable::Int64(currency);
        TBcd bcd = CurrencyToBCD(currency, TDecimalScale{2});
        return std::string(reinterpret_cast<const char*>(&bcd), sizeof bcd);
    };
    auto text = [](const std::string& s) -> OldValue { return s; };
    // Each row is the RecordID, the deleted flag and the values in field order, where {} is NULL.
    // The deleted row holds counter 3, so the live rows show 1, 2 and 4: three records to a
    // reader, but four to the conversion.
    t.Records = {
        {1, false, {text("alpha"), money(123400), OldTable::Int32(1), text("first memo"), OldTable::Double(1.5), OldTable::Int32(7)}},
        {2, false, {text("beta"), money(-5000), OldTable::Int32(2), LongMemo(), OldTable::Double(2.25), {}}},
        {3, true, {text("gone"), {}, OldTable::Int32(3), {}, {}, {}}},
        {4, false, {text("gamma"), {}, OldTable::Int32(4), {}, {}, {}}},
    };
    // The primary index has no name and is keyed on Name. ByPrice's last flag makes it
    // case-insensitive; ByCounter sets the unique and descending flags. The conversion test reads
    // these settings back.
    t.Primary = {"", {NameField}, true};
    t.Secondary = {{"ByCounter", {CounterField}, true, true}, {"ByPrice", {PriceField, NameField}, false, false, true}};
    // Other versions get no full-text fields, and the conversion test then expects an empty
    // full-text index.
    if (version == O::Version300) {
        t.TextFields = {NameField, NotesField};
        // Enough words to fill more than one parameter page.
        for (int i = 0; i < 500; ++i) t.StopWords.push_back("stopword" + std::to_string(i));
    }
    // Builds the Data, Index and Blob bytes from the settings above. A test that changes a setting
    // afterwards must call Write again; one that wants damaged files edits the bytes after this
    // point.
    t.Write();
    return t;
}

class TableUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registration is not tied to the fixture, so the reader it replaces is kept and
        // TearDown puts it back; otherwise it would stay in force for later tests.
        Previous = RegisterOldDataHeaderReader(&OldTableHeaderReader());
        Session().SetPasswordHook(&Answer, &PasswordAnswer::Ask);
        Answer.Session = &Session();
    }
    void TearDown() override { RegisterOldDataHeaderReader(Previous); }

    TDataSession& Session() { return Program.Directory->GetSession(); }

    // Writes the table's files under the given name. A table without BLOB bytes gets no .blb file.
    void Place(const std::string& name, const OldTable& t) {
        Program.Folder.WriteFile(name + ".dat", t.Data);
        Program.Folder.WriteFile(name + ".idx", t.Index);
        if (!t.Blob.empty()) Program.Folder.WriteFile(name + ".blb", t.Blob);
    }

    // Names the table but does not open it: upgrading and reading the header both start from a
    // closed cursor.
    std::unique_ptr<TDataCursor> Closed(const std::string& name) {
        auto cursor = std::make_unique<TDataCursor>(*Program.Directory);
        cursor->SetTableName(name);
        cursor->Exclusive = true;
        return cursor;
    }

    // Upgrades with the report's callbacks installed.
    void Upgrade(const std::string& name, RunReport& report) {
        // A new cursor for each run, destroyed on return, so it cannot hold the report's address
        // any longer than this call. When the upgrade throws, the lines logged up to then stay in
        // the report.
        auto cursor = Closed(name);
        cursor->SetLogCallback(&report, &RunReport::Log);
        cursor->SetSteppedProgressCallback(&report, &RunReport::Step);
        cursor->UpgradeTable(true, true);
    }

    // Opens the BLOB for the record in the buffer, copies it out and frees it again before the
    // buffer is used for another record. NULL and empty values both come back as an empty string.
    std::string ReadMemo(TDataCursor& cursor, std::vector<uint8_t>& record) {
        int32_t size = -1;
        cursor.OpenBlob(NotesField, record.data(), bomRead, false, false, size);
        // Clamped because a size still at -1 would turn into a huge length when cast to size_t.
        std::string value(size_t(std::max(size, 0)), '\0');
        if (size > 0) cursor.GetBlob(NotesField, record.data(), false, size, reinterpret_cast<uint8_t*>(value.data()), 0);
        cursor.FreeBlob(NotesField, record.data(), false);
        return value;
    }

    CursorProgram Program;
    PasswordAnswer Answer;
    TOldDataHeaderReader* Previous = nullptr;
};

// ---- Conversion of every old version -------------------------------------------------

struct VersionCase {
    uint8_t Version;
    bool Encrypted;
    int32_t BlockSize;
};

// Takes each case from placed old files through the upgrade and its log to a freshly opened
// cursor, then compares header, records, index definitions and field texts, and finally the files
// kept aside.
TEST_F(TableUpgradeTest, EveryOldVersionBecomesACurrentTableWhoseDataReadsBack) {
    const std::vector<VersionCase> cases = {
        {O::Version100, false, 256}, {O::Version102, true, 256}, {O::Version104, false, 256},
        {O::Version108, true, 256},  {O::Version200, false, 256}, {O::Version300, true, 256},
        {O::Version100, true, 250},  {O::Version200, false, 250}, {O::Version300, false, 250},
    };
    for (const VersionCase& c : cases) {
        // Version, encryption and block size together make each name unique, so one case's files
        // do not meet another's.
        const std::string name = "v" + std::to_string(c.Version) + (c.Encrypted ? "e" : "p") + std::to_string(c.BlockSize);
        SCOPED_TRACE(name);
        const OldTable old = MakeOldTable(c.Version, c.Encrypted, c.BlockSize);
        Place(name, old);
        Answer.Password = c.Encrypted ? "oldsecret" : "";
        RunReport report;
        Upgrade(name, report);
        // The closing repair finds nothing but the record count the new
        // header starts with: RecordIDs, hashes, BLOB chains and counters
        // came over sound.
        const auto started = std::find_if(report.Lines.begin(), report.Lines.end(), [](const std::string& l) {
            return l.rfind("Repair of table ", 0) == 0;
        });
        // These two must be assertions that stop the test: the lines below index started[1] and
        // started[2], which would run past the end if the repair had logged less.
        ASSERT_NE(started, report.Lines.end());
        ASSERT_GE(report.Lines.end() - started, 3);
        EXPECT_EQ(started[1], "Invalid total record count of 0, error fixed");
        EXPECT_EQ(started[2].rfind("Repair of table " + name + " completed at ", 0), 0u) << started[2];

        auto cursor = Program.Open(name);
        // The fourth record was deleted in the old table and is not counted.
        EXPECT_EQ(cursor->GetRecordCount(), 3);
        EXPECT_EQ(cursor->GetLastAutoIncValue(), 4);
        // The old description, and the table's files are enciphered when the old one was scrambled.
        std::array<uint8_t, TDataFileLayout::HeaderSize> header{};
        std::string password;
        cursor->GetDataHeader(header, password);
        TDataFileHeader values;
        DecodeDataFileHeader(header, values);
        EXPECT_EQ(values.Description, "Customers of old");
        EXPECT_EQ(values.Encrypted, c.Encrypted ? 1 : 0);
        // The block size is rounded up to a multiple of 8. For 250 that is 257 / 8 = 32, times 8 =
        // 256; 256 gives 263 / 8 = 32 and stays 256.
        EXPECT_EQ(values.BlobBlockSize, (c.BlockSize + 7) / 8 * 8);
        EXPECT_EQ(password, c.Encrypted ? "oldsecret" : "");

        struct Expected {
            std::string Name;
            int64_t Amount;  // currency; 0 for NULL
            bool AmountNull;
            int32_t Counter;
            std::string Notes;
            double Price;
        };
        // In the order of the primary index on Name, which is how the cursor walks from the
        // beginning. The deleted "gone" is absent.
        const std::vector<Expected> expected = {
            {"alpha", 123400, false, 1, "first memo", 1.5},
            {"beta", -5000, false, 2, LongMemo(), 2.25},
            {"gamma", 0, true, 4, "", 0},
        };
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        for (const Expected& e : expected) {
            ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
            // Zeroed and larger than the 20 characters of Name, so the text is terminated when it
            // is made into a string.
            std::array<char, 32> text{};
            bool isNull = true;
            cursor->GetField(NameField, record.data(), text.data(), isNull);
            EXPECT_EQ(std::string(text.data()), e.Name);
            TBcd bcd{};
            cursor->GetField(AmountField, record.data(), &bcd, isNull);
            EXPECT_EQ(isNull, e.AmountNull) << e.Name;
            if (!e.AmountNull) { EXPECT_EQ(BCDToCurrency(bcd), e.Amount) << e.Name; }
            int32_t counter = 0;
            cursor->GetField(CounterField, record.data(), &counter, isNull);
            EXPECT_FALSE(isNull);
            EXPECT_EQ(counter, e.Counter);
            // Compared inside EXPECT_TRUE, so a failure names the record without printing the
            // 1500-character memo.
            EXPECT_TRUE(ReadMemo(*cursor, record) == e.Notes) << e.Name;
            double price = 0;
            cursor->GetField(PriceField, record.data(), &price, isNull);
            // An expected price of 0 stands for gamma's NULL, for which no value is compared.
            if (e.Price != 0) { EXPECT_EQ(price, e.Price); }
        }
        // A fourth fetch must fail; success would mean the deleted record had come back.
        EXPECT_NE(cursor->GetNextRecord(record.data()), FetchOk);

        // Index definitions: the old primary on Name, two secondaries, the
        // full-text slot with the 3.00 fields.
        ASSERT_EQ(cursor->GetIndexCount(), 2);
        // Slot 0 is the primary index and is not part of the count of 2; slots 1 and 2 are the
        // secondaries in their old order.
        EXPECT_EQ(cursor->GetIndexDescriptor(0).FieldNumber(0), NameField);
        const TIndexDescriptor& byCounter = cursor->GetIndexDescriptor(1);
        EXPECT_EQ(byCounter.Name(), "ByCounter");
        EXPECT_TRUE(byCounter.Unique());
        EXPECT_TRUE(byCounter.Descending());
        const TIndexDescriptor& byPrice = cursor->GetIndexDescriptor(2);
        EXPECT_EQ(byPrice.FieldCount(), 2);
        EXPECT_EQ(byPrice.FieldNumber(1), NameField);
        EXPECT_EQ(byPrice.CaseInsensitive(), true);
        // The full-text slot carries its name for every old version; without full-text fields its
        // field count is 0.
        const TIndexDescriptor& text = cursor->GetIndexDescriptor(TextIndexSlot);
        EXPECT_EQ(text.Name(), "Sys Text");
        EXPECT_EQ(text.FieldCount(), c.Version == O::Version300 ? 2 : 0);
        if (c.Version == O::Version300) {
            const TLocaleStringList& words = cursor->GetTextIndexStopWords();
            EXPECT_EQ(words.Count(), 500);
        }
        // The field named like the RecordID got a new name; the float's
        // texts are canonical from before 3.00.
        EXPECT_EQ(cursor->GetFieldDescriptor(IdField)->Name(), "_recordid");
        // A 3.00 table's texts pass through unchanged with their trailing zeros, while an older
        // table's "1.50" becomes "1.5" and "99.990" becomes "99.99".
        EXPECT_EQ(cursor->GetFieldDescriptor(PriceField)->DefaultText(), c.Version < O::Version300 ? "1.5" : "1.50");
        EXPECT_EQ(cursor->GetFieldDescriptor(PriceField)->MaximumText(), c.Version < O::Version300 ? "99.99" : "99.990");
        cursor->CloseCursor();

        for (const char* extension : {".dup", ".iup", ".bup"})
            EXPECT_TRUE(Program.Folder.Exists(name + extension)) << extension;
        // The kept data and BLOB files must equal the old ones byte for byte, encrypted tables
        // included.
        EXPECT_EQ(Program.Folder.ReadFile(name + ".dup"), old.Data);
        EXPECT_EQ(Program.Folder.ReadFile(name + ".bup"), old.Blob);
    }
}

TEST_F(TableUpgradeTest, ATableWithoutAPrimaryIndexGetsTheRecordIdPrimary) {
    OldTable old = MakeOldTable(O::Version200, false);
    old.NoPrimary = true;
    // MakeOldTable has already written the bytes with a primary index, so they must be built again
    // for NoPrimary to count.
    old.Write();
    Place("noprimary", old);
    RunReport report;
    Upgrade("noprimary", report);

    auto cursor = Program.Open("noprimary");
    EXPECT_EQ(cursor->GetIndexDescriptor(0).FieldNumber(0), RecordIdFieldNumber);
    EXPECT_EQ(cursor->GetRecordCount(), 3);
}

TEST_F(TableUpgradeTest, ARunLogsItsStepsAndReportsSteppedProgress) {
    Place("logged", MakeOldTable(O::Version104, false));
    RunReport report;
    Upgrade("logged", report);

    const std::string tail = " upgraded to latest table version 4.00";
    EXPECT_TRUE(report.HasLineStarting("Upgrade of table logged to version 4.00 started at "));
    EXPECT_TRUE(report.HasLine("Field name 'recordid' is a reserved field name and has been changed to '_recordid'"));
    EXPECT_TRUE(report.HasLine("Field definitions of logged" + tail));
    // Four, not three: the deleted record is included in the number of records converted.
    EXPECT_TRUE(report.HasLine("4 records of logged" + tail));
    EXPECT_TRUE(report.HasLine("Index definitions of logged" + tail));
    EXPECT_TRUE(report.HasLine("BLOB header of logged" + tail));
    EXPECT_TRUE(report.HasLineStarting("Upgrade of table logged to version 4.00 completed at "));
    // Completion must be the very last line, after anything the closing repair logs.
    EXPECT_EQ(report.Lines.back().rfind("Upgrade of table logged to version 4.00 completed at ", 0), 0u);
    for (const char* step : {"Upgrading field definitions for logged", "Upgrading records for logged",
                                    "Upgrading index definitions for logged", "Upgrading BLOB blocks for logged"}) {
        const std::vector<uint16_t> percents = report.PercentsOf(step);
        // Stops here when a step reported nothing, because back() on an empty vector is undefined.
        ASSERT_FALSE(percents.empty()) << step;
        EXPECT_EQ(percents.back(), 100) << step;
        // Progress may repeat a value but not fall back, and 100 must arrive exactly once, as the
        // last value.
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << step;
        EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 1) << step;
    }

    // The callbacks are cleared at the end.
    RunReport later;
    auto cursor = Closed("logged");
    cursor->SetLogCallback(&later, &RunReport::Log);
    cursor->UpgradeTable(true, true);
    // The table is current by now, so the first call logs the single "already at the highest"
    // line. The second call would log it again if the callback were still installed; the count
    // staying at 1 shows it was cleared.
    EXPECT_EQ(later.Lines.size(), 1u);
    cursor->UpgradeTable(true, true);
    EXPECT_EQ(later.Lines.size(), 1u);
}

TEST_F(TableUpgradeTest, CurrentAndLaterVersionsAreLeftAlone) {
    Program.MakeTable("current", CursorTableDefinition(EvenOddFields()));
    const std::string before = Program.Folder.ReadFile("current.dat");
    RunReport report;
    Upgrade("current", report);
    // The whole list is compared, so the refusal must be the run's one line. Upgrade is not
    // wrapped in ErrorCode: leaving a table alone is not an error.
    EXPECT_EQ(report.Lines, std::vector<std::string>{"current is already at the highest table version of 4.00, upgrade aborted"});
    EXPECT_EQ(Program.Folder.ReadFile("current.dat"), before);
    EXPECT_FALSE(Program.Folder.Exists("current.dup"));

    std::string later = before;
    // Changes just the version byte of a current table. No index file is placed beside later.dat,
    // so the refusal has to come from the header.
    later[TDataFileLayout::VersionOffset] = 7;
    Program.Folder.WriteFile("later.dat", later);
    RunReport laterReport;
    Upgrade("later", laterReport);
    EXPECT_EQ(laterReport.Lines,
              std::vector<std::string>{
                  "later is already at a higher table version then the current engine version, upgrade aborted"});
    EXPECT_EQ(Program.Folder.ReadFile("later.dat"), later);
}

TEST_F(TableUpgradeTest, AMissingPasswordAsksTheHookAndADeclineChangesNothing) {
    const OldTable old = MakeOldTable(O::Version200, true);
    Place("locked", old);
    // With no password to give, the hook declines, which must end the run with a rights error
    // after a single request.
    Answer.Password.clear();
    RunReport report;
    EXPECT_EQ(ErrorCode([&] { Upgrade("locked", report); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(Answer.Asked, 1);
    EXPECT_EQ(Program.Folder.ReadFile("locked.dat"), old.Data);
    EXPECT_EQ(Program.Folder.ReadFile("locked.idx"), old.Index);
    EXPECT_FALSE(Program.Folder.Exists("locked.dup"));
    for (const std::string& line : report.Lines) EXPECT_EQ(line.find("oldsecret"), std::string::npos) << line;

    // A session that holds it is not asked.
    Session().AddPassword("oldsecret");
    // The hook would still decline, so success here, with Asked staying at 1, shows that the
    // password came from the session.
    Upgrade("locked", report);
    EXPECT_EQ(Answer.Asked, 1);
    for (const std::string& line : report.Lines) EXPECT_EQ(line.find("oldsecret"), std::string::npos) << line;
}

TEST_F(TableUpgradeTest, AFailingConversionLeavesTheOldFilesInPlace) {
    OldTable old = MakeOldTable(O::Version200, false);
    // A BLOB file shorter than its header: the conversion fails after the
    // data file was converted.
    old.Blob.resize(100);
    Place("broken", old);
    RunReport report;
    EXPECT_EQ(ErrorCode([&] { Upgrade("broken", report); }), VARNOK_HEADERCORRUPT);
    // The old data file must still be there although its own conversion had succeeded before the
    // BLOB file failed, and no kept copies may appear under the new extensions.
    EXPECT_EQ(Program.Folder.ReadFile("broken.dat"), old.Data);
    EXPECT_EQ(Program.Folder.ReadFile("broken.blb"), old.Blob);
    for (const char* extension : {".dup", ".iup", ".bup"})
        EXPECT_FALSE(Program.Folder.Exists(std::string("broken") + extension)) << extension;
}

TEST_F(TableUpgradeTest, TheHeaderOfAClosedOldTableIsTheConvertedOne) {
    const OldTable old = MakeOldTable(O::Version108, true);
    Place("closed", old);
    Answer.Password = "oldsecret";
    std::array<uint8_t, TDataFileLayout::HeaderSize> header{};
    std::string password;
    // No upgrade takes place here: the cursor is closed, and the old header is translated to the
    // current layout in memory. The table is scrambled, so the hook is asked once for the
    // password.
    Closed("closed")->GetDataHeader(header, password);
    EXPECT_EQ(password, "oldsecret");
    EXPECT_EQ(Answer.Asked, 1);
    TDataFileHeader values;
    DecodeDataFileHeader(header, values);
    EXPECT_EQ(values.Version, TDataFileLayout::CurrentVersion);
    EXPECT_EQ(values.FieldCount, 6);
    EXPECT_EQ(values.BlobFieldCount, 1);
    // One past the four stored records, the deleted one included.
    EXPECT_EQ(values.NextRecord, 5);
    EXPECT_EQ(values.LastRecordId, 4);
    EXPECT_EQ(values.Description, "Customers of old");
    EXPECT_EQ(values.Encrypted, 1);
    EXPECT_TRUE(DataFileHeaderSizesInRange(values));
    // The stored digest is the one the session's password opens.
    EXPECT_NE(Session().FindTablePassword(values.PasswordDigest), nullptr);
    // Reading the header changes no file.
    EXPECT_EQ(Program.Folder.ReadFile("closed.dat"), old.Data);
}

TEST_F(TableUpgradeTest, DamagedOldHeadersAreRefused) {
    struct Case {
        const char* What;
        size_t Offset;
        std::string Bytes;
    };
    // The bytes are little-endian numbers: 65535 records where the file has four, 65535 fields, a
    // record size of 4, and one of 32. The last is too small because name, currency, counter,
    // float and integer alone need 20 + 8 + 4 + 8 + 4 = 44 bytes. Lengths are given explicitly
    // since a zero byte would otherwise end the string.
    const std::vector<Case> cases = {
        {"record count beyond the file", O::NextRecordOffset, std::string("\xff\xff\x00\x00", 4)},
        {"field count beyond the limit", O::FieldCountOffset, std::string("\xff\xff", 2)},
        {"record size below the record header", O::RecordSizeOffset, std::string("\x04\x00", 2)},
        {"field outside the record", O::RecordSizeOffset, std::string("\x20\x00", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Built anew for each case so that damage does not add up; the replacement has the same
        // length, which leaves every other offset where it was.
        OldTable old = MakeOldTable(O::Version200, false);
        old.Data.replace(c.Offset, c.Bytes.size(), c.Bytes);
        Place("damaged", old);
        RunReport report;
        EXPECT_EQ(ErrorCode([&] { Upgrade("damaged", report); }), VARNOK_HEADERCORRUPT);
        EXPECT_EQ(Program.Folder.ReadFile("damaged.dat"), old.Data);
    }
}

// ---- Default texts --------------------------------------------------------------------

TEST(UpgradeDefaultTextTest, OldLocaleTextsBecomeCanonicalLiterals) {
    // Decimal comma, and a dot for both thousands and dates, so texts must be read by these
    // settings and not by the canonical form.
    TLocaleFormatSettings german;
    german.DecimalSeparator = ',';
    german.ThousandSeparator = '.';
    german.DateSeparator = '.';
    german.ShortDateFormat = "dd.MM.yyyy";
    german.TimeSeparator = ':';
    struct Case {
        std::string Text;
        uint8_t Type;
        std::string Expected;
    };
    // Keywords match in any letter case but depend on the type: "now" is converted for a timestamp
    // and stays as it is for a date. Dates are reordered, so "24.12.2001" becomes "2001-12-24",
    // and numbers get a decimal point. Text that does not parse is kept, and a string field's
    // "1,5" is not touched.
    const std::vector<Case> cases = {
        {"", dtDate, ""},
        {"date", dtDate, "CURRENT_DATE"},
        {"24.12.2001", dtDate, "2001-12-24"},
        {"no date", dtDate, "no date"},
        {"Time", dtTime, "CURRENT_TIME"},
        {"13:45", dtTime, "13:45"},
        {"13:45:30", dtTime, "13:45:30"},
        {"now", dtTimestamp, "CURRENT_TIMESTAMP"},
        {"DATE", dtTimestamp, "CURRENT_DATE"},
        {"time", dtTimestamp, "CURRENT_TIME"},
        {"24.12.2001 13:45", dtTimestamp, "2001-12-24 13:45"},
        {"24.12.2001", dtTimestamp, "2001-12-24"},
        {"13:45", dtTimestamp, "13:45"},
        {"1,5", dtFloat, "1.5"},
        {"abc", dtFloat, "abc"},
        {"1234,5678", dtBCD, "1234.5678"},
        {"1,5", dtString, "1,5"},
        {"now", dtDate, "now"},
        {"12", dtInteger, "12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TDataCursor::UpgradeDefaultText(c.Text, c.Type, german), c.Expected) << c.Text;
}

}  // namespace
}  // namespace varnok4_test
