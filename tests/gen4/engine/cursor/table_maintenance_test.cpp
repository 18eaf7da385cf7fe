// Deleting a closed table and reading a table's data header: the files that go,
// the refusals (open cursor, table in use, missing table), the header checks of
// a closed table, and the password an encrypted table asks for.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "gen4/engine/cursor/old_table_header.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using L = TDataFileLayout;
using Header = std::array<uint8_t, L::HeaderSize>;

// The engine error code `action` raises; 0 when none.
int ErrorCode(const std::function<void()>& action) {
    // Only engine errors become a code. Any other exception passes through and fails the test.
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// Answers the session's password hook: adds `Password` (when set) and says
// whether to look again.
struct PasswordAnswer {
    TDataSession* Session = nullptr;
    std::string Password;
    bool Retry = false;
    // Counts over the whole life of the object and is not reset between calls, so tests compare
    // running totals.
    int Asked = 0;

    // Static, because the hook is a plain function that gets its object through `context`.
    // Returning true makes the engine look for the password again, so Retry is set only together
    // with a fitting password; otherwise the asking would not end.
    static bool Ask(void* context) {
        auto& self = *static_cast<PasswordAnswer*>(context);
        ++self.Asked;
        if (!self.Password.empty()) self.Session->AddPassword(self.Password);
        return self.Retry;
    }
};

// Converts an old header by a fixed rule: the old version byte moves into the
// new layout's version, and `Password` is what the old header stores.
class FakeOldHeaderReader : public TOldDataHeaderReader {
public:
    // Registering hands back the reader that was in place, and the destructor puts it back. The
    // fake therefore applies only within its own scope, and a test without one still sees older
    // tables refused.
    FakeOldHeaderReader() { Previous = RegisterOldDataHeaderReader(this); }
    ~FakeOldHeaderReader() override { RegisterOldDataHeaderReader(Previous); }
    // A copy would restore the previous reader a second time, while the original is still in use.
    FakeOldHeaderReader(const FakeOldHeaderReader&) = delete;
    FakeOldHeaderReader& operator=(const FakeOldHeaderReader&) = delete;

    void Convert(TDataCursor&, std::span<const uint8_t> image, Header& header, std::string& password) override {
        ImageSize = image.size();
        // Everything but the version byte is zero, so a caller that gets such a header can tell
        // that it came through this conversion and not straight from the file.
        header.fill(0);
        header[L::VersionOffset] = image[L::VersionOffset];
        password = Password;
    }

    std::string Password;
    size_t ImageSize = 0;

private:
    TOldDataHeaderReader* Previous = nullptr;
};

class TableMaintenanceTest : public ::testing::Test {
protected:
    // Gives a cursor that names a table but has not opened it. Tests take a new one for each call,
    // so no state carries over from an earlier refusal.
    std::unique_ptr<TDataCursor> Closed(const std::string& name = "EvenOdd") {
        auto cursor = std::make_unique<TDataCursor>(*Program.Directory);
        cursor->SetTableName(name);
        return cursor;
    }
    // The cursor used for creating ends with this method, so the table is left closed. With
    // `blobs` a memo field is added, which gives the table a .blb file; with `encrypted` the
    // password is "secret".
    void Create(const std::string& name, bool encrypted = false, bool blobs = false) {
        TTableDefinition definition;
        definition.Fields = EvenOddFields();
        if (blobs) definition.Fields.push_back(MakeField(2, "Notes", dtBlob, 0, dstMemo));
        definition.Encrypted = encrypted;
        if (encrypted) definition.Password = "secret";
        auto cursor = Closed(name);
        cursor->Exclusive = true;
        cursor->CreateTable(definition);
    }
    // Patches bytes of a table's data file.
    void PatchDataFile(const std::string& name, size_t offset, const std::string& bytes) {
        std::string image = Program.Folder.ReadFile(name + ".dat");
        // Replaces as many bytes as it inserts, so the file keeps its length and nothing behind
        // the patch moves. The offset must lie within the file, or replace throws.
        image.replace(offset, bytes.size(), bytes);
        Program.Folder.WriteFile(name + ".dat", image);
    }
    // The hook holds the address of `answer`, so fields changed later take effect at the next
    // asking without installing it again. `answer` must live as long as the hook can be called.
    void InstallPasswordHook(PasswordAnswer& answer) {
        answer.Session = &Program.Directory->GetSession();
        answer.Session->SetPasswordHook(&answer, &PasswordAnswer::Ask);
    }

    CursorProgram Program;
};

TEST_F(TableMaintenanceTest, DeletingRemovesEveryFileOfTheTable) {
    Create("EvenOdd");
    Create("Notes", false, true);
    // Without this check the missing .blb file at the end would prove nothing.
    ASSERT_TRUE(Program.Folder.Exists("Notes.blb"));

    Closed("EvenOdd")->DeleteTable();
    Closed("Notes")->DeleteTable();

    for (const char* file : {"EvenOdd.dat", "EvenOdd.idx", "Notes.dat", "Notes.idx", "Notes.blb"})
        EXPECT_FALSE(Program.Folder.Exists(file)) << file;
    EXPECT_FALSE(Program.Directory->TableExists("EvenOdd", false, false));
}

TEST_F(TableMaintenanceTest, DeletingIsRefusedForAnOpenCursorATableInUseAndAMissingTable) {
    Create("EvenOdd");
    auto open = Program.Open("EvenOdd");
    // Two different refusals: this cursor is open itself, while the next one is closed but finds
    // the table held by the first.
    EXPECT_EQ(ErrorCode([&] { open->DeleteTable(); }), VARNOK_TABLEOPEN);
    EXPECT_EQ(ErrorCode([&] { Closed()->DeleteTable(); }), VARNOK_OSEACCES);
    EXPECT_TRUE(Program.Folder.Exists("EvenOdd.dat"));

    open->CloseCursor();
    EXPECT_EQ(ErrorCode([&] { Closed("Missing")->DeleteTable(); }), VARNOK_OSENOENT);
}

TEST_F(TableMaintenanceTest, TheHeaderOfAClosedTableIsTheFilesFirstBlock) {
    Create("EvenOdd");
    Header header{};
    // Starts with a wrong value to show that the call overwrites it with an empty password for a
    // table that is not encrypted.
    std::string password = "stale";
    Closed()->GetDataHeader(header, password);

    const std::string image = Program.Folder.ReadFile("EvenOdd.dat");
    ASSERT_GE(image.size(), size_t(L::HeaderSize));
    EXPECT_EQ(std::string(header.begin(), header.end()), image.substr(0, L::HeaderSize));
    EXPECT_EQ(header[L::VersionOffset], L::CurrentVersion);
    EXPECT_EQ(password, "");

    // An open cursor answers from its table, which holds the same header.
    auto open = Program.Open("EvenOdd");
    Header fromTable{};
    open->GetDataHeader(fromTable, password);
    TDataFileHeader closedValues, openValues;
    DecodeDataFileHeader(header, closedValues);
    DecodeDataFileHeader(fromTable, openValues);
    EXPECT_EQ(openValues.FieldCount, closedValues.FieldCount);
    EXPECT_EQ(openValues.RecordSize, closedValues.RecordSize);
    EXPECT_EQ(openValues.Version, L::CurrentVersion);
}

TEST_F(TableMaintenanceTest, AClosedTablesHeaderIsChecked) {
    struct Case {
        const char* What;
        size_t Offset;
        std::string Bytes;
        int Code;
    };
    // A version above the engine's is reported like a foreign signature, while a lower one gets
    // its own code because this test registers no reader for it.
    const std::vector<Case> cases = {
        {"foreign signature", L::SignatureOffset, std::string(16, 'x'), VARNOK_BADSIGNATURE},
        {"version beyond the engine's", L::VersionOffset, std::string(1, '\x07'), VARNOK_BADSIGNATURE},
        {"older version without a reader", L::VersionOffset, std::string(1, '\x05'), VARNOK_OLDVERSION},
    };
    for (const Case& c : cases) {
        Create("Damaged");
        PatchDataFile("Damaged", c.Offset, c.Bytes);
        Header header{};
        std::string password;
        EXPECT_EQ(ErrorCode([&] { Closed("Damaged")->GetDataHeader(header, password); }), c.Code) << c.What;
        // Deleting checks the header too, so it fails with the same code and must leave the data
        // file in place.
        EXPECT_EQ(ErrorCode([&] { Closed("Damaged")->DeleteTable(); }), c.Code) << c.What;
        EXPECT_TRUE(Program.Folder.Exists("Damaged.dat")) << c.What;
        // DeleteTable refuses these tables, so the files are removed directly to let the next case
        // create the same name again.
        std::filesystem::remove(Program.Folder.OsPath("Damaged.dat"));
        std::filesystem::remove(Program.Folder.OsPath("Damaged.idx"));
    }

    // Eight bytes cannot hold a header, so the read fails on length before any field could count.
    Program.Folder.WriteFile("Short.dat", std::string(8, '\0'));
    Header header{};
    std::string password;
    EXPECT_EQ(ErrorCode([&] { Closed("Short")->GetDataHeader(header, password); }), VARNOK_HEADERCORRUPT);
}

TEST_F(TableMaintenanceTest, AnOlderTablesHeaderComesThroughTheUpgradesReader) {
    Create("Old");
    PatchDataFile("Old", L::VersionOffset, std::string(1, '\x04'));
    FakeOldHeaderReader reader;
    Header header{};
    std::string password;
    Closed("Old")->GetDataHeader(header, password);
    // The patched 4 arrives through Convert, which was handed exactly one header's worth of bytes.
    EXPECT_EQ(header[L::VersionOffset], 4);
    EXPECT_EQ(reader.ImageSize, size_t(L::HeaderSize));
    EXPECT_EQ(password, "");

    // The password an old header stores must be one the session knows.
    reader.Password = "oldword";
    PasswordAnswer answer;
    InstallPasswordHook(answer);
    // The answer adds no password and does not ask for another look, so the hook runs once and the
    // header is refused.
    EXPECT_EQ(ErrorCode([&] { Closed("Old")->GetDataHeader(header, password); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(answer.Asked, 1);
    answer.Password = "oldword";
    answer.Retry = true;
    Closed("Old")->GetDataHeader(header, password);
    EXPECT_EQ(password, "oldword");
    // One more asking was enough: it added "oldword" and returned true, and the second look found
    // it.
    EXPECT_EQ(answer.Asked, 2);
}

TEST_F(TableMaintenanceTest, AnEncryptedTableGivesItsHeaderAndDeletesOnlyWithItsPassword) {
    Create("Secret", true);
    TDataSession& session = Program.Directory->GetSession();
    // Leaves the hook as the only source of the table's password.
    session.RemoveAllPasswords();
    PasswordAnswer answer;
    InstallPasswordHook(answer);

    // Declined: nothing is deleted.
    EXPECT_EQ(ErrorCode([&] { Closed("Secret")->DeleteTable(); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(answer.Asked, 1);
    EXPECT_TRUE(Program.Folder.Exists("Secret.dat"));

    // The hook is asked again for as long as it says to look again.
    int rounds = 0;
    // Returns true at calls 1 and 2 and false at call 3, so the count ends at 3. It adds no
    // password, so the delete is still refused.
    session.SetPasswordHook(&rounds, [](void* context) {
        int& n = *static_cast<int*>(context);
        ++n;
        return n < 3;
    });
    EXPECT_EQ(ErrorCode([&] { Closed("Secret")->DeleteTable(); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(rounds, 3);

    // The counting hook replaced the earlier one, so `answer` has to be installed again before its
    // new fields can matter.
    InstallPasswordHook(answer);
    answer.Password = "secret";
    answer.Retry = true;
    Header header{};
    std::string password;
    Closed("Secret")->GetDataHeader(header, password);
    EXPECT_EQ(password, "secret");
    EXPECT_NE(header[L::EncryptedOffset], 0);

    auto open = Program.Open("Secret");
    // Cleared so that "secret" must come from the open cursor and not from the call before.
    password.clear();
    open->GetDataHeader(header, password);
    EXPECT_EQ(password, "secret");
    // An open cursor would make the delete below fail as a table in use.
    open->CloseCursor();

    Closed("Secret")->DeleteTable();
    EXPECT_FALSE(Program.Folder.Exists("Secret.dat"));
}

}  // namespace
}  // namespace varnok4_test
