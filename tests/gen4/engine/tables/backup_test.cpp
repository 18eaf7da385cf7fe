// Backup and restore of a database: the file's bytes, what a restore replaces
// and what it refuses, the old table left whole by every failure, progress and
// log reports, and second programs that hold a table or the database.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gen4/engine/tables/directory_test_support.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/formats/backup_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/md5.h"
#include "platform/datetime.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

using Steps = std::vector<std::string>;

// Collects what a directory reports, in the order it arrives. The hooks are static functions that
// get a context pointer, so the pointer registered with them must be that of a Reports object:
// both cast it back without a check.
struct Reports {
    Steps Log;
    std::vector<std::pair<std::string, uint16_t>> Progress;
    static void OnLog(void* context, const std::string& text) { static_cast<Reports*>(context)->Log.push_back(text); }
    static void OnProgress(void* context, const std::string& text, uint16_t percent) {
        static_cast<Reports*>(context)->Progress.emplace_back(text, percent);
    }
    // Text and percentage must both match one report exactly; the order and number of the reports
    // play no part.
    bool Reported(const std::string& text, uint16_t percent) const {
        return std::find(Progress.begin(), Progress.end(), std::make_pair(text, percent)) != Progress.end();
    }
};

// Reads a backup's bytes item by item.
class Bytes {
public:
    explicit Bytes(std::string data) : Data(std::move(data)) {}
    // A read past the end fails the test but does not stop it: substr returns the bytes that are
    // left, while At still moves on by n. AtEnd is then false, and a further Take makes substr
    // throw std::out_of_range.
    std::string Take(size_t n) {
        EXPECT_LE(At + n, Data.size());
        std::string part = Data.substr(At, n);
        At += n;
        return part;
    }
    // Puts the number together with the least significant byte first: the bytes 2C 01 give 0x2C +
    // (0x01 << 8) = 300. The cast to uint8_t comes first because a char of 0x80 or more may be
    // negative and would set all the higher bits. n may be 8 at most, the width of the result.
    uint64_t Number(size_t n) {
        std::string part = Take(n);
        uint64_t value = 0;
        for (size_t i = 0; i < part.size(); ++i) value |= uint64_t(uint8_t(part[i])) << (8 * i);
        return value;
    }
    // Reads a text stored as one length byte and then its characters. The length is taken as
    // unsigned, so texts of 128 to 255 characters are read in full too.
    std::string Counted() { return Take(size_t(uint8_t(Take(1)[0]))); }
    bool AtEnd() const { return At == Data.size(); }

private:
    std::string Data;
    size_t At = 0;
};

// Runs backups and restores on three tables whose files hold short texts, so that a test can
// compare whole files as strings. The order of the members matters: Session is built on
// Prog.Engine, so Prog must be declared before it, and on destruction the session goes before its
// engine.
class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeTable("Customer", true);
        MakeTable("Orders");
        MakeTable("Items");
        Dir = Session.OpenDatabase("db", Folder.Engine(), false, false, false);
        Dir->SetBackupLogHook(&Seen, &Reports::OnLog);
        Dir->SetBackupProgressHook(&Seen, &Reports::OnProgress);
    }
    // Writes a table's files, replacing those already there. The tag makes the contents differ
    // from an earlier call, which is how a test tells restored files from current ones. Without
    // withBlobs an existing .blb file is left as it is.
    void MakeTable(const std::string& name, bool withBlobs = false, const std::string& tag = "") {
        Folder.WriteFile(name + ".dat", name + " data" + tag);
        Folder.WriteFile(name + ".idx", name + " index" + tag);
        if (withBlobs) Folder.WriteFile(name + ".blb", name + " blobs" + tag);
    }
    // Joins the table's files into one string, so a single comparison shows a change in any of
    // them. A table without a BLOB file ends in a bare bar, as in "Items data|Items index|". The
    // data and index files are read without asking whether they exist.
    std::string Contents(const std::string& name) {
        return Folder.ReadFile(name + ".dat") + "|" + Folder.ReadFile(name + ".idx") + "|" +
               (Folder.Exists(name + ".blb") ? Folder.ReadFile(name + ".blb") : "");
    }
    bool BackupAll(const std::string& file, uint8_t level) {
        // "Orders.dat" is given with its extension on purpose: the backup has to store and report
        // the table as plain "Orders".
        return Dir->Backup(Folder.Path(file), "Nightly", level, {"Customer", "Orders.dat", "Items"}, true, true);
    }
    // Files the restore left behind besides the tables and the lock file.
    Steps Leftovers() {
        Steps found;
        for (const auto& entry : std::filesystem::directory_iterator(Folder.Os)) {
            std::string name = entry.path().filename().string();
            if (name.ends_with(".tmp")) found.push_back(name);
        }
        return found;
    }
    // The log names the database by its folder without the closing backslash, so the expected
    // texts need the same form.
    std::string Display() const { return RemoveTrailingBackslash(Folder.Engine()); }

    TempFolder Folder;
    StandInTablesScope Tables;
    Program Prog;
    TDataSession Session{Prog.Engine};
    TDataDirectory* Dir = nullptr;
    Reports Seen;
};

}  // namespace

TEST_F(BackupTest, TheFileHoldsEachTableAsTheSizesItsHeaderImplies) {
    // The headers of two files disagree with the files' lengths: the image is cut
    // to the smaller size and padded to the larger.
    Script().HeaderSize["Orders.dat"] = 5;
    // Both files really hold 11 bytes. Orders.dat is therefore stored as its first 5, "Order", and
    // Items.idx as "Items index" followed by nine zero bytes.
    Script().HeaderSize["Items.idx"] = 20;
    const double before = platform::Now();
    ASSERT_TRUE(BackupAll("b.bkp", 0)) << Seen.Log.back();
    // The backup has to close the tables it opened, so none may be left in the directory's list.
    EXPECT_TRUE(Dir->GetTables().empty());

    Bytes b(Folder.ReadFile("b.bkp"));
    const TMD5Digest& digest = Prog.Engine.EngineSignatureDigest();
    EXPECT_EQ(b.Take(16), std::string(digest.begin(), digest.end()));
    EXPECT_EQ(b.Number(8), 42600u);
    // The time is stored as the eight bytes of a double. They are first put together as an
    // integer, and memcpy then carries the bits over; a plain conversion would turn the integer's
    // value into a double instead.
    uint64_t stamp = b.Number(8);
    double when;
    std::memcpy(&when, &stamp, 8);
    // Times count in days, so 1.0 / 86400 is one second; the stored time may lie that far outside
    // the span of the call.
    EXPECT_GE(when, before - 1.0 / 86400);
    EXPECT_LE(when, platform::Now() + 1.0 / 86400);
    EXPECT_EQ(b.Counted(), "Nightly");
    EXPECT_EQ(b.Number(4), 3u);
    EXPECT_EQ(b.Counted(), "Customer");
    EXPECT_EQ(b.Counted(), "Orders");
    EXPECT_EQ(b.Counted(), "Items");
    struct Entry {
        std::string Name;
        int BlobFields;  // -1: no count (index and BLOB files)
        std::string Image;
    };
    // Each table's files follow one another as data, index and BLOBs, and the tables keep the
    // order of the request. Only a data file's entry carries the 4-byte count of BLOB fields
    // between its name and its size.
    const Entry entries[] = {
        {"Customer.dat", 1, "Customer data"}, {"Customer.idx", -1, "Customer index"},
        {"Customer.blb", -1, "Customer blobs"}, {"Orders.dat", 0, "Order"},
        {"Orders.idx", -1, "Orders index"},     {"Items.dat", 0, "Items data"},
        {"Items.idx", -1, std::string("Items index") + std::string(9, '\0')},
    };
    for (const Entry& e : entries) {
        EXPECT_EQ(b.Counted(), e.Name);
        if (e.BlobFields >= 0) {
            EXPECT_EQ(b.Number(4), uint64_t(e.BlobFields));
        }
        EXPECT_EQ(b.Number(8), e.Image.size()) << e.Name;
        EXPECT_EQ(b.Take(e.Image.size()), e.Image);
    }
    // Nothing may follow the last image; leftover bytes would mean that a stored size and its
    // image disagree.
    EXPECT_TRUE(b.AtEnd());

    const std::string file = Folder.Path("b.bkp");
    // One line for the start, 14 in between and one for the end. This has to be an ASSERT because
    // the lines below index the log and build a range from it.
    ASSERT_EQ(Seen.Log.size(), 16u);
    EXPECT_TRUE(Seen.Log[0].starts_with("Backup of database " + Display() + " started at "));
    // The first and last lines end in a time that differs from run to run, so only their
    // beginnings are compared; the lines between must match in full.
    const Steps middle(Seen.Log.begin() + 1, Seen.Log.end() - 1);
    EXPECT_EQ(middle, (Steps{"Backup file " + file + " created", "Starting backup of table Customer",
                             "Backing up table Customer (data) 13 bytes", "Backing up table Customer (index) 14 bytes",
                             "Backing up table Customer (BLOBs) 14 bytes", "Backup of table Customer completed",
                             "Starting backup of table Orders", "Backing up table Orders (data) 5 bytes",
                             "Backing up table Orders (index) 12 bytes", "Backup of table Orders completed",
                             "Starting backup of table Items", "Backing up table Items (data) 10 bytes",
                             "Backing up table Items (index) 20 bytes", "Backup of table Items completed"}));
    EXPECT_TRUE(Seen.Log.back().starts_with("Backup of database " + Display() + " completed at "));
    // Progress calls the index file "(indexes)" where the backup log says "(index)", so the two
    // texts cannot be shared.
    for (const char* label : {" (data)", " (indexes)", " (BLOBs)"}) {
        EXPECT_TRUE(Seen.Reported(Folder.Path("Customer") + label, 0)) << label;
        EXPECT_TRUE(Seen.Reported(Folder.Path("Customer") + label, 100)) << label;
    }

    std::string description;
    Steps names;
    double dateTime = 0;
    ASSERT_TRUE(Dir->GetBackupInfo(file, description, names, dateTime));
    EXPECT_EQ(description, "Nightly");
    EXPECT_EQ(names, (Steps{"Customer", "Orders", "Items"}));
    // Exact equality of doubles is right here, since both values come from the same eight bytes of
    // the file.
    EXPECT_EQ(dateTime, when);
}

TEST_F(BackupTest, RestoringOneTableReplacesOnlyItsFiles) {
    const std::string customer = Contents("Customer");
    ASSERT_TRUE(BackupAll("b.bkp", 6));
    // All three tables change after the backup. A restore that touched too many tables would bring
    // back the old text of Orders or Items and fail the comparison.
    MakeTable("Customer", true, " changed");
    MakeTable("Orders", false, " changed");
    MakeTable("Items", false, " changed");
    const std::string orders = Contents("Orders"), items = Contents("Items");
    // Drops the reports of the backup, so that the count of 8 and the search for ".tmp" below
    // concern the restore alone.
    Seen.Log.clear();
    Seen.Progress.clear();

    // The table is asked for in lower case and with an extension, yet it has to match the stored
    // name "Customer", which the log then uses.
    ASSERT_TRUE(Dir->Restore(Folder.Path("b.bkp"), {"customer.dat"}, true, true)) << Seen.Log.back();
    EXPECT_EQ(Contents("Customer"), customer);
    EXPECT_EQ(Contents("Orders"), orders);
    EXPECT_EQ(Contents("Items"), items);
    EXPECT_TRUE(Leftovers().empty());
    ASSERT_EQ(Seen.Log.size(), 8u);
    EXPECT_TRUE(Seen.Log[0].starts_with("Restore of database " + Display() + " started at "));
    EXPECT_EQ(Steps(Seen.Log.begin() + 1, Seen.Log.end() - 1),
              (Steps{"Backup file " + Folder.Path("b.bkp") + " read", "Starting restore of table Customer",
                     "Restoring table Customer (data) 13 bytes", "Restoring table Customer (indexes) 14 bytes",
                     "Restoring table Customer (BLOBs) 14 bytes", "Restore of table Customer completed"}));
    EXPECT_TRUE(Seen.Log.back().starts_with("Restore of database " + Display() + " completed at "));
    // Progress names the table's own files, not the temporary ones written first.
    EXPECT_TRUE(Seen.Reported(Folder.Path("Customer") + " (indexes)", 100));
    for (const auto& [text, percent] : Seen.Progress) EXPECT_EQ(text.find(".tmp"), std::string::npos);

    // A table that did not exist is restored as well.
    std::remove(Folder.OsPath("Items.dat").c_str());
    std::remove(Folder.OsPath("Items.idx").c_str());
    ASSERT_TRUE(Dir->Restore(Folder.Path("b.bkp"), {"Items"}, false, false));
    // The text without " changed" proves that the files come from the backup and not from the
    // versions just removed.
    EXPECT_EQ(Contents("Items"), "Items data|Items index|");
}

TEST_F(BackupTest, ABackupOfAnotherEngineOrDamagedIsRefused) {
    ASSERT_TRUE(BackupAll("b.bkp", 6));
    const std::string good = Folder.ReadFile("b.bkp");
    const std::string customer = Contents("Customer");
    MakeTable("Customer", true, " changed");
    const std::string changed = Contents("Customer");

    // Another engine's signature.
    std::string wrong = good;
    // The file begins with the 16-byte signature digest, so byte 3 belongs to it. XOR with a value
    // other than zero is certain to change the byte.
    wrong[3] = char(wrong[3] ^ 0x55);
    Folder.WriteFile("wrong.bkp", wrong);
    std::string description;
    Steps names;
    double dateTime = 0;
    EXPECT_FALSE(Dir->GetBackupInfo(Folder.Path("wrong.bkp"), description, names, dateTime));
    // A file that does not exist gives false as well, not an exception.
    EXPECT_FALSE(Dir->GetBackupInfo(Folder.Path("none.bkp"), description, names, dateTime));
    Seen.Log.clear();
    EXPECT_FALSE(Dir->Restore(Folder.Path("wrong.bkp"), {"Customer"}, true, true));
    EXPECT_EQ(Seen.Log.back(), "Error during restore of database " + Display() +
                                   " - VARNOK Engine Error # 12036 The table or backup file '" + Folder.Path("wrong.bkp") +
                                   "' is not valid");
    EXPECT_EQ(Contents("Customer"), changed);

    // A backup cut inside the table's BLOB image: nothing of the table changes.
    std::string tail = good.substr(0, good.find("Orders.dat") - 1);
    // The header lists the table as "Orders", so the search for "Orders.dat" finds the entry of
    // that file. One byte less also drops the entry's length byte, and `tail` ends exactly where
    // Customer's last image does. Taking off three more bytes cuts into that BLOB image, after the
    // data and index images have been read whole.
    Folder.WriteFile("cut.bkp", tail.substr(0, tail.size() - 3));
    EXPECT_FALSE(Dir->Restore(Folder.Path("cut.bkp"), {"Customer"}, true, true));
    EXPECT_EQ(Contents("Customer"), changed);
    EXPECT_TRUE(Leftovers().empty());
    // The same table restores from the undamaged file straight afterwards, so the failed attempt
    // left nothing behind that blocks it.
    ASSERT_TRUE(Dir->Restore(Folder.Path("b.bkp"), {"Customer"}, true, true)) << Seen.Log.back();
    EXPECT_EQ(Contents("Customer"), customer);
}

TEST(BackupSignature, BackupsOfTheEnginesOwnOrTheDefaultSignatureAreAccepted) {
    TempFolder folder;
    StandInTablesScope tables;
    ProgramSettings settings;
    // The engine gets a signature of its own, so that its digest and the default one are two
    // different cases.
    settings.Signature = "OTHER_SIG";
    Program program(settings);
    TDataSession session(program.Engine);
    TDataDirectory* dir = session.OpenDatabase("db", folder.Engine(), false, false, false);
    TMD5Digest defaultDigest, thirdDigest;
    MD5DigestOfText(DefaultEngineSignature, defaultDigest);
    MD5DigestOfText("THIRD_SIG", thirdDigest);
    struct Case {
        const TMD5Digest* Digest;
        bool Accepted;
    };
    for (Case c : {Case{&program.Engine.EngineSignatureDigest(), true}, Case{&defaultDigest, true},
                   Case{&thirdDigest, false}}) {
        std::vector<uint8_t> out;
        TBackupHeader header;
        // The header names no tables and no file entries follow, so Restore has nothing to write
        // and its result depends on the digest alone.
        header.Digest = *c.Digest;
        header.Description = "d";
        EncodeBackupHeader(header, out);
        folder.WriteFile("s.bkp", std::string(out.begin(), out.end()));
        std::string description;
        std::vector<std::string> names;
        double dateTime = 1;
        EXPECT_EQ(dir->GetBackupInfo(folder.Path("s.bkp"), description, names, dateTime), c.Accepted);
        EXPECT_EQ(dir->Restore(folder.Path("s.bkp"), {}, false, false), c.Accepted);
    }
}

TEST_F(BackupTest, StoredNamesOnlyEverNameTheTablesOwnFiles) {
    const std::string customer = Contents("Customer"), orders = Contents("Orders");
    // A backup made by hand: one table whose stored names are the case's.
    auto forge = [&](const std::string& table, const std::string& dataName, const std::string& indexName) {
        std::vector<uint8_t> out;
        TBackupHeader header;
        header.Digest = Prog.Engine.EngineSignatureDigest();
        header.TableNames = {table};
        EncodeBackupHeader(header, out);
        const uint32_t blobs = 0;
        // The pointer to a count marks a data file's entry, and the index entry below passes
        // nullptr for none. The sizes 4 and 5 must match the letters put in after each entry, or
        // the next entry would be read from the wrong place.
        EncodeBackupFileEntry(dataName, &blobs, 4, out);
        out.insert(out.end(), {'D', 'A', 'T', 'A'});
        EncodeBackupFileEntry(indexName, nullptr, 5, out);
        out.insert(out.end(), {'I', 'N', 'D', 'E', 'X'});
        Folder.WriteFile("forged.bkp", std::string(out.begin(), out.end()));
    };
    struct Case {
        const char* Table;
        const char* Data;
        const char* Index;
    };
    const Case cases[] = {
        {"..\\Evil", "..\\Evil.dat", "..\\Evil.idx"},   // a folder above
        {"sub/Evil", "sub/Evil.dat", "sub/Evil.idx"},   // a folder below
        {"..", "...dat", ".."},                          // the parent folder itself
        {"Customer", "Customer.dat", "Orders.idx"},     // another table's file
        {"Customer", "Customer.dat", "Customer.DAT"},   // the same file twice
        {"varnok", "varnok.dat", "varnok.lck"},         // the lock file
    };
    for (const Case& c : cases) {
        forge(c.Table, c.Data, c.Index);
        // The restore asks for the very name the backup stores, so the refusal cannot come from a
        // table that was not found. The log line is checked as well, because any other failure
        // would return false too.
        EXPECT_FALSE(Dir->Restore(Folder.Path("forged.bkp"), {c.Table}, true, true)) << c.Index;
        EXPECT_NE(Seen.Log.back().find("is not valid"), std::string::npos) << Seen.Log.back();
    }
    EXPECT_EQ(Contents("Customer"), customer);
    EXPECT_EQ(Contents("Orders"), orders);
    // The first case would have put its file in the parent of the test folder, so the search has
    // to look there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Folder.Os).parent_path() / "Evil.dat"));
    EXPECT_FALSE(Folder.Exists("sub"));
    EXPECT_FALSE(Folder.Exists("varnok.dat"));
    EXPECT_TRUE(Leftovers().empty());

    // The same names restore when they are the table's own.
    forge("Customer", "Customer.dat", "Customer.idx");
    ASSERT_TRUE(Dir->Restore(Folder.Path("forged.bkp"), {"Customer"}, true, true)) << Seen.Log.back();
    // The forged backup has no BLOB entry, so the data and index files are replaced while the
    // existing Customer.blb keeps its content.
    EXPECT_EQ(Contents("Customer"), "DATA|INDEX|Customer blobs");
}

TEST_F(BackupTest, ATableInUseIsNotRestoredAndStaysWhole) {
    ASSERT_TRUE(BackupAll("b.bkp", 0));
    MakeTable("Customer", true, " changed");
    const std::string changed = Contents("Customer");

    // Another program holds only the index file open: the data file has moved
    // aside when the index cannot, and must come back.
    const std::string index = Folder.Path("Customer.idx");
    // The function runs in a second process. The objects are static so that they outlive its
    // return: as locals they would be destroyed there, and the file would be closed before the
    // restore is tried.
    HeldByChild holder([index] {
        static std::unique_ptr<Program> program;
        static std::unique_ptr<TEngineFile> file;
        program = std::make_unique<Program>();
        file = std::make_unique<TEngineFile>();
        file->FileName = index;
        file->Open();
        return true;
    });
    // Without the child's hold on the file the restore could succeed, and the checks below would
    // mean nothing.
    ASSERT_TRUE(holder.Ready);
    EXPECT_FALSE(Dir->Restore(Folder.Path("b.bkp"), {"Customer"}, true, true));
    EXPECT_NE(Seen.Log.back().find("Access denied"), std::string::npos) << Seen.Log.back();
    EXPECT_EQ(Contents("Customer"), changed);
    EXPECT_TRUE(Leftovers().empty());

    // A cursor of this database on the table: refused before anything is written.
    TDirectoryTable* open = Dir->OpenTable("Customer", {}, false, false, false, false, false, true);
    EXPECT_FALSE(Dir->Restore(Folder.Path("b.bkp"), {"Customer"}, true, true));
    // The child still holds the index file here, so a false result alone would prove little. The
    // message tells the two refusals apart: this one names the table 'Customer', not one of its
    // files.
    EXPECT_EQ(Seen.Log.back(), "Error during restore of database " + Display() +
                                   " - VARNOK Engine Error # 11013 Access denied to table or backup file 'Customer'");
    Dir->CloseTable(open, false, false, false, false);
    EXPECT_EQ(Contents("Customer"), changed);
}

TEST_F(BackupTest, AFailedBackupLeavesNoFileAndWaitsForNoWriter) {
    // Customer exists and comes first, so the failure strikes when a backup is already under way.
    // The unfinished file has to be removed and Customer closed again, as the checks below ask.
    EXPECT_FALSE(Dir->Backup(Folder.Path("b.bkp"), "", 0, {"Customer", "Nothing"}, true, true));
    EXPECT_TRUE(Seen.Log.back().starts_with("Error during backup of database " + Display() +
                                            " - VARNOK Engine Error # 11010 Table or backup file '"));
    // The message holds the full path, which depends on the temporary folder, so only its
    // beginning and end are compared.
    EXPECT_TRUE(Seen.Log.back().ends_with("Nothing.dat' does not exist")) << Seen.Log.back();
    EXPECT_FALSE(Folder.Exists("b.bkp"));
    EXPECT_TRUE(Dir->GetTables().empty());

    // Another program's transaction over the whole database holds writers and
    // backups alike.
    const std::string folder = Folder.Engine();
    // The child opens the same folder through an engine and session of its own. Both are static so
    // that the transaction stays open after the function returns, and the result tells the test
    // whether it really began.
    HeldByChild writer([folder] {
        static std::unique_ptr<Program> program;
        static std::unique_ptr<TDataSession> session;
        program = std::make_unique<Program>();
        session = std::make_unique<TDataSession>(program->Engine);
        TDataDirectory* dir = session->OpenDatabase("db", folder, false, false, false);
        dir->StartTransaction();
        return dir->InTransaction;
    });
    ASSERT_TRUE(writer.Ready);
    // The writer never ends its transaction during this call, so the backup can only return by
    // giving up with an error.
    EXPECT_FALSE(BackupAll("b.bkp", 0));
    EXPECT_NE(Seen.Log.back().find("Error during backup of database"), std::string::npos);
    EXPECT_FALSE(Folder.Exists("b.bkp"));
}

TEST_F(BackupTest, TheInMemoryDatabaseIsBackedUpToDiskAndRestoredInMemory) {
    TDataDirectory* memory = Session.OpenDatabase("Memory", "", false, false, false);
    TDirectoryTable* table = memory->CreateTable("Notes", NoDefinition(), false);
    // The table is closed again before the backup, so that no cursor of this database holds it.
    memory->CloseTable(table, false, false, false, false);
    ASSERT_TRUE(memory->Backup(Folder.Path("m.bkp"), "memory", 9, {"Notes"}, false, false));
    // With the table gone from memory, what is found after the restore can only come from the
    // backup file on disk.
    memory->DeleteTable("Notes");
    EXPECT_FALSE(Prog.Engine.FileExists("Notes.dat", true));

    ASSERT_TRUE(memory->Restore(Folder.Path("m.bkp"), {"Notes"}, false, false));
    EXPECT_TRUE(Prog.Engine.FileExists("Notes.dat", true));
    // The restored table has to go back into memory, so no file of that name may turn up in the
    // folder that holds the backup.
    EXPECT_FALSE(Folder.Exists("Notes.dat"));
    TDirectoryTable* restored = memory->OpenTable("Notes", {}, false, false, false, false, false, true);
    // An in-memory table has no file that the folder helpers could read, so its content is read
    // through the engine file of the opened table.
    TEngineFile* data = restored->GetTableFile(tfData);
    char bytes[5] = {};
    data->Seek(SeekFromStart, 0);
    EXPECT_EQ(data->Read(bytes, 5, true), 5);
    // The buffer has no room for a closing zero, so the length is passed along with it.
    EXPECT_EQ(std::string(bytes, 5), "Notes");
    memory->CloseTable(restored, false, false, false, false);
}
