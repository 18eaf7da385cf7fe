// The commit journal from outside: what a program that finds a journal does
// with it (hot, half made, damaged, naming files outside the folder, in use
// by a live program), its name among the engine's own files, and a commit
// whose write fails part way.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "gen4/engine/cursor/stress/hardening_support.h"
#include "gen4/engine/files/commit_journal.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/table_names.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// A journal image as a commit writes it (the format of commit_journal.h).
class JournalImage {
public:
    explicit JournalImage(const std::vector<std::pair<std::string, int64_t>>& files) {
        Bytes = "VNKJNL01";
        PutU32(uint32_t(files.size()));
        for (const auto& [name, length] : files) {
            Bytes += char(name.size() & 0xFF);
            Bytes += char(name.size() >> 8);
            Bytes += name;
            PutI64(length);
        }
        PutU32(Crc(0));
    }
    void Entry(uint32_t file, int64_t offset, const std::string& old, bool damaged = false) {
        const size_t start = Bytes.size();
        PutU32(file);
        PutI64(offset);
        PutU32(uint32_t(old.size()));
        Bytes += old;
        PutU32(Crc(start) ^ (damaged ? 1u : 0u));
    }
    std::string Bytes;

private:
    uint32_t Crc(size_t from) const {
        return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(Bytes.data() + from), uInt(Bytes.size() - from)));
    }
    void PutU32(uint32_t value) {
        for (int i = 0; i < 4; ++i) Bytes += char(value >> (8 * i));
    }
    void PutI64(int64_t value) {
        for (int i = 0; i < 8; ++i) Bytes += char(uint64_t(value) >> (8 * i));
    }
};

class CommitJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        PartsDefinition definition;
        Program.MakeTable(TableName, definition.Definition);
        auto cursor = Program.Open(TableName);
        for (int32_t id = 1; id <= 20; ++id) AppendPart(*cursor, id, MakePart(id, 0));
        cursor.reset();
        Program.Directory->FreeUnusedTables();
    }
    std::string Folder() { return Program.Folder.Engine(); }
    // The parts another program finds ("" when they are `expected`), or the
    // engine error it meets.
    std::string Opened(const std::map<int32_t, Part>& expected, const TableProgramSettings& settings = {}) {
        return RunForText([&] {
            PartsProgram other(Folder(), settings);
            return CheckParts(*other.Cursor, expected);
        });
    }
    static std::map<int32_t, Part> FirstParts() {
        std::map<int32_t, Part> parts;
        for (int32_t id = 1; id <= 20; ++id) parts[id] = MakePart(id, 0);
        return parts;
    }
    // The table's files by name and their bytes, the engine's own files left out.
    using Files = std::map<std::string, std::string>;
    Files TableFiles() {
        Files files;
        for (const auto& entry : std::filesystem::directory_iterator(Program.Folder.Os)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("varnok.", 0) != 0) files[name] = Program.Folder.ReadFile(name);
        }
        return files;
    }

    CursorProgram Program;
};

TEST_F(CommitJournalTest, AHotJournalIsPlayedBackAtTheNextOpenAndRemoved) {
    const std::string data = Program.Folder.ReadFile("Parts.dat");
    const std::string index = Program.Folder.ReadFile("Parts.idx");
    // A commit that overwrote the first 64 bytes of the data file and grew
    // the index file, then died.
    JournalImage journal({{"Parts.dat", int64_t(data.size())}, {"Parts.idx", int64_t(index.size())}});
    journal.Entry(0, 0, data.substr(0, 64));
    Program.Folder.WriteFile("varnok.jnl", journal.Bytes);
    std::string damaged = data;
    for (size_t i = 0; i < 64; ++i) damaged[i] = char(0xA5);
    Program.Folder.WriteFile("Parts.dat", damaged);
    Program.Folder.WriteFile("Parts.idx", index + std::string(4096, 'x'));

    EXPECT_EQ(Opened(FirstParts()), "");
    EXPECT_FALSE(Program.Folder.Exists("varnok.jnl"));
    EXPECT_EQ(Program.Folder.ReadFile("Parts.dat"), data);
    EXPECT_EQ(Program.Folder.ReadFile("Parts.idx"), index);
}

TEST_F(CommitJournalTest, PlayBackStopsAtTheFirstEntryCutShortOrDamaged) {
    const std::string data = Program.Folder.ReadFile("Parts.dat");
    struct Case {
        const char* Name;
        bool Damaged;
        size_t Cut;  // bytes cut off the journal's end
    } cases[] = {{"damaged", true, 0}, {"cut short", false, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        JournalImage journal({{"Parts.dat", int64_t(data.size())}});
        journal.Entry(0, 8, "AAAA");
        journal.Entry(0, 16, "BBBB", c.Damaged);
        Program.Folder.WriteFile("varnok.jnl", journal.Bytes.substr(0, journal.Bytes.size() - c.Cut));
        EXPECT_EQ(CheckCommitJournal(Folder(), "varnok.jnl", {}, 0), TJournalFound::PlayedBack);
        const std::string now = Program.Folder.ReadFile("Parts.dat");
        EXPECT_EQ(now.substr(8, 4), "AAAA");
        EXPECT_EQ(now.substr(16, 4), data.substr(16, 4));
        Program.Folder.WriteFile("Parts.dat", data);
    }
}

TEST_F(CommitJournalTest, AJournalWithoutAWholeHeaderOrNamingFilesOutsideTheFolderPutsNothingBack) {
    const std::string data = Program.Folder.ReadFile("Parts.dat");
    Program.Folder.WriteFile("victim", "untouched");
    JournalImage outside({{"../" + std::filesystem::path(Program.Folder.Os).filename().string() + "/victim", 9}});
    outside.Entry(0, 0, "overwrite");
    JournalImage absolute({{Program.Folder.OsPath("victim"), 9}});
    absolute.Entry(0, 0, "overwrite");
    const std::string images[] = {"", "VNKJNL01", JournalImage({{"Parts.dat", 10}}).Bytes.substr(0, 20),
                                  outside.Bytes, absolute.Bytes};
    for (const std::string& image : images) {
        Program.Folder.WriteFile("varnok.jnl", image);
        EXPECT_EQ(CheckCommitJournal(Folder(), "varnok.jnl", {}, 0), TJournalFound::Nothing);
        // An empty journal is the one a program keeps for its next commit.
        EXPECT_EQ(Program.Folder.Exists("varnok.jnl"), image.empty());
        EXPECT_EQ(Program.Folder.ReadFile("victim"), "untouched");
        EXPECT_EQ(Program.Folder.ReadFile("Parts.dat"), data);
    }
}

TEST_F(CommitJournalTest, AJournalInUseIsWaitedForOnlyWhenItNamesTheTable) {
    const std::string data = Program.Folder.ReadFile("Parts.dat");
    for (const bool namesTable : {false, true}) {
        SCOPED_TRACE(namesTable ? "names the table" : "names another table");
        JournalImage journal({{namesTable ? "Parts.dat" : "Other.dat", int64_t(data.size())}});
        Program.Folder.WriteFile("varnok.jnl", journal.Bytes);
        // Another program holds the journal as a live commit or play-back does.
        HeldByChild holder([&] {
            const int fd = open(Program.Folder.OsPath("varnok.jnl").c_str(), O_RDWR);
            return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        });
        ASSERT_TRUE(holder.Ready);
        TableProgramSettings impatient;
        impatient.TableLockRetries = 5;
        impatient.TableLockWait = 2;
        const std::string opened = Opened(FirstParts(), impatient);
        if (namesTable) {
            EXPECT_EQ(opened.substr(0, 18), "engine error 10225");
        } else {
            EXPECT_EQ(opened, "") << "a journal of another table held the open up";
        }
        EXPECT_TRUE(Program.Folder.Exists("varnok.jnl"));
    }
}

// A program keeps its journal file between commits, empty (no journal), and
// removes it when it closes the database. A journal name another program
// removed meanwhile is made again; a forked child that dies inside its commit
// leaves a journal its parent plays back, although the parent holds a journal
// file of its own open.
TEST_F(CommitJournalTest, TheJournalIsKeptEmptyBetweenCommitsAndGoesWithTheDatabase) {
    auto cursor = Program.Open(TableName);
    const auto commitOne = [&](int32_t id) {
        Program.Directory->StartTransaction({TableName});
        AppendPart(*cursor, id, MakePart(id, 0));
        Program.Directory->Commit(false, true);
    };
    commitOne(21);
    ASSERT_TRUE(Program.Folder.Exists("varnok.jnl"));
    EXPECT_EQ(Program.Folder.ReadFile("varnok.jnl"), "");
    std::filesystem::remove(Program.Folder.OsPath("varnok.jnl"));
    commitOne(22);
    EXPECT_EQ(Program.Folder.ReadFile("varnok.jnl"), "");

    std::map<int32_t, Part> expected = FirstParts();
    expected[21] = MakePart(21, 0);
    expected[22] = MakePart(22, 0);
    const int code = RunInChild([&] {
        PartsProgram child(Folder());
        child.Directory->StartTransaction({TableName});
        AppendPart(*child.Cursor, 23, MakePart(23, 0));
        TCommitJournal::StopAfterWrites(1);
        child.Directory->Commit(false, true);
        return 1;
    });
    EXPECT_EQ(code, 0) << "the child did not stop inside its commit";
    EXPECT_NE(Program.Folder.ReadFile("varnok.jnl"), "");
    TableProgramSettings impatient;
    impatient.TableLockRetries = 5;
    impatient.TableLockWait = 2;
    EXPECT_EQ(Opened(expected, impatient), "");
    cursor->Refresh();
    commitOne(24);
    expected[24] = MakePart(24, 0);
    EXPECT_EQ(Opened(expected), "");
    cursor.reset();
    Program.Directory.reset();
    EXPECT_FALSE(Program.Folder.Exists("varnok.jnl"));
}

// Every write lock looks for a journal, also after it has looked before: a
// commit that died after this program's last write left one (here before its
// first table write, so that no header moved and only the write lock looks),
// which this program's next write plays back and removes before it writes.
TEST_F(CommitJournalTest, AJournalLeftAfterAWriteLockIsPlayedBackAtTheNextOne) {
    auto cursor = Program.Open(TableName);
    std::vector<uint8_t> record;
    const auto modify = [&](int32_t id) {
        ASSERT_TRUE(FindPart(*cursor, id, record));
        ASSERT_EQ(cursor->GetCurRecord(record.data(), true), FetchOk);
        ModifyPart(*cursor, record, id, MakePart(id, 1));
    };
    modify(1);
    const int code = RunInChild([&] {
        PartsProgram child(Folder());
        child.Directory->StartTransaction({TableName});
        AppendPart(*child.Cursor, 21, MakePart(21, 0));
        TCommitJournal::StopAfterWrites(0);
        child.Directory->Commit(false, true);
        return 1;
    });
    ASSERT_EQ(code, 0) << "the child did not stop inside its commit";
    ASSERT_NE(Program.Folder.ReadFile("varnok.jnl"), "");
    modify(2);
    // Played back, the journal is gone or, kept open by this program's own
    // commit of the modify's moved keys, empty.
    EXPECT_EQ(Program.Folder.ReadFile("varnok.jnl"), "") << "the write did not play the journal back";
    std::map<int32_t, Part> expected = FirstParts();
    expected[1] = MakePart(1, 1);
    expected[2] = MakePart(2, 1);
    EXPECT_EQ(Opened(expected), "");
}

// A database's commits share one journal, renewed for each. Each commit's
// journal still names that commit's files at their lengths then and holds
// that commit's old bytes: a program that dies inside a commit (before its
// first table write, after one, after two) that follows other commits, a
// commit that failed, a reopening of the database, or the play-back of
// another program's journal, leaves the table as its last finished commit
// left it.
TEST_F(CommitJournalTest, EachCommitOfADatabaseIsGuardedByAJournalOfItsOwn) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Program.Folder.Os)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("varnok.", 0) != 0) files[name] = Program.Folder.ReadFile(name);
    }
    // One finished commit: part 1 (and `also`) at `version`, part `added`
    // appended at `version`.
    const auto commit = [](PartsProgram& program, int32_t version, int32_t added, int32_t also = 0) {
        program.Directory->StartTransaction({TableName});
        std::vector<uint8_t> record;
        for (const int32_t id : {1, also}) {
            if (id == 0) continue;
            if (!FindPart(*program.Cursor, id, record) || program.Cursor->GetCurRecord(record.data(), true) != FetchOk)
                throw std::runtime_error("part " + std::to_string(id) + " not found");
            ModifyPart(*program.Cursor, record, id, MakePart(id, version));
        }
        AppendPart(*program.Cursor, added, MakePart(added, version));
        program.Directory->Commit(false, true);
    };
    enum class Before { Commits, FailedCommit, Reopening, PlayBack };
    const std::pair<Before, const char*> befores[] = {{Before::Commits, "commits"},
                                                      {Before::FailedCommit, "a failed commit"},
                                                      {Before::Reopening, "a reopening"},
                                                      {Before::PlayBack, "another program's journal played back"}};
    for (const auto& [before, name] : befores)
        for (const int64_t writes : {0, 1, 2}) {
            SCOPED_TRACE(std::string("after ") + name + ", stopped after " + std::to_string(writes) + " writes");
            const int code = RunInChild([&, before = before] {
                std::signal(SIGXFSZ, SIG_IGN);
                auto program = std::make_unique<PartsProgram>(Folder());
                commit(*program, 1, 21);
                if (before == Before::Reopening) {
                    program.reset();
                    program = std::make_unique<PartsProgram>(Folder());
                }
                if (before == Before::PlayBack) {
                    // Another program dies inside its commit; this one's next
                    // write lock plays its journal back.
                    const int other = RunInChild([&] {
                        PartsProgram another(Folder());
                        TCommitJournal::StopAfterWrites(1);
                        commit(another, 7, 31, 3);
                        return 1;
                    });
                    if (other != 0 || Program.Folder.ReadFile("varnok.jnl").empty()) return 10;
                }
                commit(*program, 2, 22);
                if (before == Before::FailedCommit) {
                    // A commit whose files cannot grow fails and puts back
                    // what it wrote; the limit then goes again.
                    struct rlimit old {};
                    getrlimit(RLIMIT_FSIZE, &old);
                    uintmax_t largest = 0;
                    for (const auto& entry : std::filesystem::directory_iterator(Program.Folder.Os))
                        largest = std::max(largest, entry.file_size());
                    struct rlimit limit = old;
                    limit.rlim_cur = rlim_t(largest + 4096);
                    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
                    program->Directory->StartTransaction({TableName});
                    for (int32_t id = 100; id < 400; ++id) AppendPart(*program->Cursor, id, MakePart(id, 5));
                    try {
                        program->Directory->Commit(false, true);
                        return 12;
                    } catch (const EVARNOKEngineError& error) {
                        if (error.ErrorCode != VARNOK_WRITEERR) return 13;
                    }
                    if (setrlimit(RLIMIT_FSIZE, &old) != 0) return 14;
                    program->Cursor->Refresh();
                }
                TCommitJournal::StopAfterWrites(writes);
                commit(*program, 3, 23, 2);
                return 1;
            });
            EXPECT_EQ(code, 0) << "the program did not stop inside its commit";
            std::map<int32_t, Part> expected = FirstParts();
            expected[1] = MakePart(1, 2);
            expected[21] = MakePart(21, 1);
            expected[22] = MakePart(22, 2);
            EXPECT_EQ(Opened(expected), "");
            EXPECT_FALSE(Program.Folder.Exists("varnok.jnl"));
            std::filesystem::remove(Program.Folder.OsPath("varnok.jnl"));
            for (const auto& [file, bytes] : files) Program.Folder.WriteFile(file, bytes);
        }
}

// A program stopped inside its commit leaves its journal as far as its writes
// got, and one stopped inside a write to the journal leaves any part of what
// that write appends (the header with the first entries, or later entries)
// beside table files as the table writes before it left them. Each such
// journal puts the files back byte for byte, or is known as the remnant of a
// commit that changed nothing yet; with durable writes as well, whose journal
// also holds what the cache was foreseen to write. A table held exclusively
// takes the old bytes of headers and pages the commit before it wrote from
// its file objects, and its files' lengths too: its journal must hold the
// same bytes the files held.
TEST_F(CommitJournalTest, AJournalLeftByAStopAtAnyWritePutsTheFilesBack) {
    const auto putBack = [&](const Files& files) {
        for (const auto& [name, bytes] : files) Program.Folder.WriteFile(name, bytes);
    };
    Files first = TableFiles();
    // Each commit stamps the data header with the time of its write, and the
    // journal saves the bytes of the stamp that differ from the old one: which
    // of its high bytes differ depends on the time gone by since, so that a
    // later run may save a longer stretch than an earlier. From a stamp of
    // zeros every byte up to the highest differs at any time: each run then
    // journals the same stretch and repeats the one before.
    for (auto& [name, bytes] : first)
        if (name.ends_with(".dat")) std::fill_n(bytes.begin() + TDataFileLayout::LastUpdatedOffset, 8, '\0');
    // The commit of the exclusive program before the one stopped: it writes
    // the headers and pages the stopped one overwrites again.
    const auto commitBefore = [](PartsProgram& program) {
        program.Cursor->CloseCursor();
        program.Cursor->Exclusive = true;
        program.Cursor->OpenCursor();
        program.Directory->StartTransaction({TableName});
        std::vector<uint8_t> record;
        if (!FindPart(*program.Cursor, 5, record) || program.Cursor->GetCurRecord(record.data(), true) != FetchOk)
            return false;
        ModifyPart(*program.Cursor, record, 5, MakePart(5, 2));
        AppendPart(*program.Cursor, 30, MakePart(30, 2));
        program.Directory->Commit(false, true);
        return true;
    };
    for (const auto& shape : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        // Named apart: lambdas below use them, which a structured binding
        // cannot be captured by for every compiler.
        const bool durable = shape.first, exclusive = shape.second;
        // Where the exclusive program leaves the files as its first commit
        // left them (their headers carry what differs from one run to the
        // next), which the stopped commit's journal must give back.
        const std::filesystem::path committed = Program.Folder.Os + "_committed";
        Files before = first;
        // The journal as the commit stopped before its last table write left
        // it: what a stop before the next one adds came in its own writes.
        std::string earlier;
        int64_t writes = 0;
        for (;; ++writes) {
            SCOPED_TRACE(std::string(durable ? "durable, " : "") + (exclusive ? "exclusive, " : "") +
                         "stopped after " + std::to_string(writes) + " writes");
            putBack(first);
            std::filesystem::remove(Program.Folder.OsPath("varnok.jnl"));
            std::filesystem::remove_all(committed);
            const int code = RunInChild([&] {
                PartsProgram program(Folder());
                if (exclusive) {
                    if (!commitBefore(program)) return 11;
                    std::filesystem::create_directories(committed);
                    for (const auto& [name, bytes] : TableFiles()) {
                        std::ofstream out(committed / name, std::ios::binary);
                        out << bytes;
                    }
                }
                program.Directory->StartTransaction({TableName});
                std::vector<uint8_t> record;
                for (const int32_t id : {3, 11}) {
                    if (!FindPart(*program.Cursor, id, record) ||
                        program.Cursor->GetCurRecord(record.data(), true) != FetchOk) {
                        return 10;
                    }
                    ModifyPart(*program.Cursor, record, id, MakePart(id, 1));
                }
                for (int32_t id = 21; id <= 23; ++id) AppendPart(*program.Cursor, id, MakePart(id, 1));
                TCommitJournal::StopAfterWrites(writes);
                program.Directory->Commit(durable, true);
                return 1;
            });
            if (code == 1) break;
            ASSERT_EQ(code, 0);
            if (exclusive) {
                before.clear();
                for (const auto& entry : std::filesystem::directory_iterator(committed)) {
                    std::ifstream in(entry.path(), std::ios::binary);
                    before[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
                }
            }
            const std::string journal = Program.Folder.ReadFile("varnok.jnl");
            // The exclusive program's headers differ from run to run, so its
            // journal is only played back whole, as each stop left it.
            ASSERT_TRUE(exclusive || journal.starts_with(earlier)) << "the commit did not repeat itself";
            const Files stopped = TableFiles();
            // A cut inside an entry is as good as one at its start: every
            // byte over the header and the first entry's head, then some
            // sixty cuts at all kinds of places within the entries.
            const size_t stride = std::max<size_t>(89, (journal.size() - earlier.size()) / 61);
            for (size_t cut = exclusive ? journal.size() : earlier.size(); cut <= journal.size();
                 cut = cut < 96 || cut == journal.size() ? cut + 1 : std::min(cut + stride, journal.size())) {
                putBack(stopped);
                Program.Folder.WriteFile("varnok.jnl", journal.substr(0, cut));
                EXPECT_NE(CheckCommitJournal(Folder(), "varnok.jnl", {}, 0), TJournalFound::InUse) << "cut at " << cut;
                // An empty journal is kept for the next commit.
                EXPECT_EQ(Program.Folder.Exists("varnok.jnl"), cut == 0);
                if (TableFiles() != before) {
                    ADD_FAILURE() << "the journal cut at " << cut << " of " << journal.size()
                                  << " bytes did not put the files back";
                    break;
                }
            }
            earlier = journal;
        }
        EXPECT_GE(writes, 3) << "the commit wrote too little to show anything";
        std::filesystem::remove_all(committed);
    }
    putBack(first);
    EXPECT_EQ(Opened(FirstParts()), "");
}

// The entries of a journal image: file name, offset and old bytes, as far as
// they are whole and pass their check; empty without a whole header.
struct JournalEntry {
    std::string File;
    int64_t Offset;
    std::string Old;
};
std::vector<JournalEntry> JournalEntries(const std::string& journal, std::map<std::string, int64_t>& oldLengths) {
    size_t at = 8;
    const auto take = [&](size_t bytes, uint64_t& value) {
        if (journal.size() - at < bytes) return false;
        value = 0;
        for (size_t i = 0; i < bytes; ++i) value |= uint64_t(uint8_t(journal[at + i])) << (8 * i);
        at += bytes;
        return true;
    };
    const auto checked = [&](size_t start) {
        uint64_t crc = 0;
        const size_t end = at;
        return take(4, crc) &&
               crc == crc32(0L, reinterpret_cast<const Bytef*>(journal.data() + start), uInt(end - start));
    };
    std::vector<std::string> names;
    std::vector<JournalEntry> entries;
    uint64_t count = 0, length = 0, offset = 0, file = 0;
    if (!journal.starts_with("VNKJNL01") || !take(4, count)) return entries;
    for (uint64_t i = 0; i < count; ++i) {
        if (!take(2, length) || journal.size() - at < length) return entries;
        names.push_back(journal.substr(at, length));
        at += length;
        if (!take(8, length)) return entries;
        oldLengths[names.back()] = int64_t(length);
    }
    if (!checked(0)) return entries;
    for (size_t start = at; take(4, file) && take(8, offset) && take(4, length) && journal.size() - at >= length;
         start = at) {
        const std::string old = journal.substr(at, length);
        at += length;
        if (!checked(start) || file >= names.size()) break;
        entries.push_back({names[file], int64_t(offset), old});
    }
    return entries;
}

// A commit's journal holds exactly the old bytes of what it overwrites: each
// entry the bytes the file held, and every byte a write changed below a
// file's old length inside an entry. The old bytes come from the images kept
// of records changed in the transaction (one changed twice, one deleted),
// and, held exclusively, from the writes of the commit before (a record
// appended with others and changed again, headers and pages written anew).
// The journal a stop before the first table write leaves already holds the
// old bytes of every unit and header the whole commit changes: its first
// journal write saves them all. Only the data header, that first write itself,
// differs from run to run (its time stamp); the BLOB file's freed blocks are
// a later flush's, which saves them itself.
TEST_F(CommitJournalTest, ACommitsJournalHoldsTheOldBytesOfEveryStretchItWrites) {
    const Files first = TableFiles();
    const std::filesystem::path saved = Program.Folder.Os + "_before";
    const auto readSaved = [&] {
        Files before;
        for (const auto& entry : std::filesystem::directory_iterator(saved)) {
            std::ifstream in(entry.path(), std::ios::binary);
            before[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
        }
        return before;
    };
    const auto inEntries = [](const std::vector<JournalEntry>& entries, const std::string& name, size_t at) {
        return std::any_of(entries.begin(), entries.end(), [&](const JournalEntry& e) {
            return e.File == name && int64_t(at) >= e.Offset && at < e.Offset + e.Old.size();
        });
    };
    for (const bool exclusive : {false, true}) {
        std::vector<JournalEntry> beforeFirstWrite;
        std::map<std::string, int64_t> firstOldLengths;
        int64_t writes = 0;
        for (;; ++writes) {
            SCOPED_TRACE(std::string(exclusive ? "exclusive, " : "") + "stopped after " + std::to_string(writes) +
                         " writes");
            for (const auto& [name, bytes] : first) Program.Folder.WriteFile(name, bytes);
            std::filesystem::remove(Program.Folder.OsPath("varnok.jnl"));
            std::filesystem::remove_all(saved);
            const int code = RunInChild([&] {
                PartsProgram program(Folder());
                if (exclusive) {
                    program.Cursor->CloseCursor();
                    program.Cursor->Exclusive = true;
                    program.Cursor->OpenCursor();
                }
                std::vector<uint8_t> record;
                const auto modify = [&](int32_t id, int32_t version) {
                    if (!FindPart(*program.Cursor, id, record) ||
                        program.Cursor->GetCurRecord(record.data(), true) != FetchOk) {
                        return false;
                    }
                    ModifyPart(*program.Cursor, record, id, MakePart(id, version));
                    return true;
                };
                program.Directory->StartTransaction({TableName});
                for (int32_t id = 30; id <= 33; ++id) AppendPart(*program.Cursor, id, MakePart(id, 1));
                if (!modify(4, 1)) return 10;
                program.Directory->Commit(false, true);
                // The files as the stopped commit finds them.
                std::filesystem::create_directories(saved);
                for (const auto& [name, bytes] : TableFiles()) {
                    std::ofstream out(saved / name, std::ios::binary);
                    out << bytes;
                }
                program.Directory->StartTransaction({TableName});
                if (!modify(31, 2) || !modify(4, 2) || !modify(4, 3) || !modify(9, 2)) return 11;
                if (!FindPart(*program.Cursor, 7, record) ||
                    program.Cursor->GetCurRecord(record.data(), true) != FetchOk) {
                    return 12;
                }
                program.Cursor->DeleteRecord(record.data());
                TCommitJournal::StopAfterWrites(writes);
                program.Directory->Commit(false, true);
                return 1;
            });
            if (code == 1) break;
            ASSERT_EQ(code, 0) << "10 to 12: a part was not found";
            Files before = readSaved();
            const Files stopped = TableFiles();
            std::map<std::string, int64_t> oldLengths;
            const std::vector<JournalEntry> entries =
                JournalEntries(Program.Folder.ReadFile("varnok.jnl"), oldLengths);
            ASSERT_FALSE(entries.empty()) << "a commit stopped at a table write leaves a journal";
            if (writes == 0) {
                beforeFirstWrite = entries;
                firstOldLengths = oldLengths;
            }
            for (const auto& [name, old] : before) EXPECT_EQ(oldLengths.count(name), 1u) << name << " not journalled";
            for (const JournalEntry& entry : entries) {
                const std::string& old = before[entry.File];
                ASSERT_LE(size_t(entry.Offset) + entry.Old.size(), old.size()) << entry.File;
                EXPECT_EQ(entry.Old, old.substr(size_t(entry.Offset), entry.Old.size()))
                    << entry.File << " at " << entry.Offset << ": not the bytes the file held";
            }
            for (const auto& file : before) {
                const std::string& name = file.first;
                const std::string& old = file.second;
                const std::string& now = stopped.at(name);
                const size_t below = std::min({old.size(), now.size(), size_t(std::max<int64_t>(oldLengths[name], 0))});
                for (size_t at = 0; at < below; ++at) {
                    if (old[at] == now[at]) continue;
                    if (!inEntries(entries, name, at)) {
                        ADD_FAILURE() << name << " byte " << at << " changed outside the journal's entries";
                        break;
                    }
                }
            }
        }
        EXPECT_GE(writes, 4) << "the commit wrote too little to show anything";
        // The commit run whole: what it changed against the first journal write.
        const Files before = readSaved();
        const Files done = TableFiles();
        std::set<std::string> changedFiles;
        for (const auto& [name, old] : before) {
            if (name.ends_with(".blb")) continue;
            const std::string& now = done.at(name);
            const size_t from = name.ends_with(".dat") ? size_t(TDataFileLayout::HeaderSize) : 0;
            const size_t below = std::min({old.size(), now.size(), size_t(std::max<int64_t>(firstOldLengths[name], 0))});
            for (size_t at = from; at < below; ++at) {
                if (old[at] == now[at]) continue;
                changedFiles.insert(name);
                if (!inEntries(beforeFirstWrite, name, at)) {
                    ADD_FAILURE() << name << " byte " << at << " changed outside the first journal write";
                    break;
                }
            }
        }
        EXPECT_EQ(changedFiles.size(), 2u) << "the commit changed units of both files";
    }
    std::filesystem::remove_all(saved);
    for (const auto& [name, bytes] : first) Program.Folder.WriteFile(name, bytes);
}

// A commit of a table held exclusively writes its data header ahead of its
// records, and that header accounts for them: the files as the commit leaves
// them are a whole table, and the next transaction's start writes nothing
// more, for each shape of commit (records changed, appended, deleted).
TEST_F(CommitJournalTest, AnExclusiveCommitLeavesAWholeTableAndNothingForTheNextStartToWrite) {
    enum class Change { Modify, Append, Delete };
    const std::pair<Change, int32_t> changes[] = {
        {Change::Modify, 5}, {Change::Append, 30}, {Change::Delete, 7}, {Change::Append, 31}, {Change::Modify, 30}};
    std::map<int32_t, Part> expected = FirstParts();
    for (const auto& [change, id] : changes) {
        if (change == Change::Delete) {
            expected.erase(id);
        } else {
            expected[id] = MakePart(id, change == Change::Append ? 1 : 2);
        }
    }
    // The files as the last commit left them, kept where the program's close
    // cannot write.
    const std::filesystem::path committed = Program.Folder.Os + "_committed";
    std::filesystem::remove_all(committed);
    const int code = RunInChild([&] {
        PartsProgram program(Folder());
        program.Cursor->CloseCursor();
        program.Cursor->Exclusive = true;
        program.Cursor->OpenCursor();
        std::vector<uint8_t> record;
        int step = 0;
        for (const auto& [change, id] : changes) {
            program.Directory->StartTransaction({TableName});
            if (change == Change::Append) {
                AppendPart(*program.Cursor, id, MakePart(id, 1));
            } else {
                if (!FindPart(*program.Cursor, id, record) ||
                    program.Cursor->GetCurRecord(record.data(), true) != FetchOk) {
                    return 10;
                }
                if (change == Change::Modify) {
                    ModifyPart(*program.Cursor, record, id, MakePart(id, 2));
                } else {
                    program.Cursor->DeleteRecord(record.data());
                }
            }
            program.Directory->Commit(false, true);
            const Files files = TableFiles();
            program.Directory->StartTransaction({TableName});
            // The start after the commit writes nothing.
            if (TableFiles() != files) return 20 + step;
            program.Directory->Rollback();
            ++step;
        }
        std::filesystem::create_directories(committed);
        for (const auto& [name, bytes] : TableFiles()) {
            std::ofstream out(committed / name, std::ios::binary);
            out << bytes;
        }
        return 0;
    });
    ASSERT_EQ(code, 0) << "10: a part was not found; 20 + n: the start after commit n wrote to the files";
    for (const auto& entry : std::filesystem::directory_iterator(committed)) {
        std::ifstream in(entry.path(), std::ios::binary);
        Program.Folder.WriteFile(entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::filesystem::remove_all(committed);
    EXPECT_EQ(Opened(expected), "");
}

TEST(CommitJournalNames, TheJournalIsOneOfTheEnginesOwnFiles) {
    TableProgram program;
    EXPECT_EQ(CommitJournalName(program.Engine), "varnok.jnl");
    EXPECT_TRUE(IsEngineFileName(program.Engine, "VARNOK.JNL"));
    EXPECT_THROW(TransferFilePath(program.Engine, "\\db\\", "db", "varnok.jnl", true), EVARNOKEngineError);
}

// A commit whose files cannot grow (the file size limit of the process) fails
// part way: the tables are as before the transaction, in this program and in
// another one, and no journal is left behind.
TEST_F(CommitJournalTest, ACommitThatFailsPartWayPutsEveryTableBackAndEndsTheTransaction) {
    PartsDefinition definition;
    Program.MakeTable("Other", definition.Definition);
    const int code = RunInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        PartsProgram parts(Folder());
        auto other = std::make_unique<TDataCursor>(*parts.Directory);
        other->SetTableName("Other");
        other->OpenCursor();
        parts.Directory->StartTransaction({TableName, "Other"});
        // The tables commit from the last slot to the first: Other is written
        // whole before Parts runs out of room.
        for (int32_t id = 1; id <= 3; ++id) AppendPart(*other, id, MakePart(id, 1));
        std::vector<uint8_t> record;
        if (!FindPart(*parts.Cursor, 3, record) || parts.Cursor->GetCurRecord(record.data(), true) != FetchOk)
            return 10;
        ModifyPart(*parts.Cursor, record, 3, MakePart(3, 7));
        for (int32_t id = 100; id < 400; ++id) AppendPart(*parts.Cursor, id, MakePart(id, 1));
        uintmax_t largest = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Program.Folder.Os))
            largest = std::max(largest, entry.file_size());
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = rlim_t(largest + 4096);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
        try {
            parts.Directory->Commit(false, true);
            return 12;
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_WRITEERR) return 13;
        }
        if (parts.Directory->InTransaction) return 14;
        parts.Cursor->Refresh();
        if (!CheckParts(*parts.Cursor, FirstParts()).empty()) return 15;
        other->Refresh();
        return other->GetTableRecordCount() == 0 ? 0 : 16;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(Program.Folder.Exists("varnok.jnl"));
    EXPECT_EQ(Opened(FirstParts()), "");
}

}  // namespace
}  // namespace varnok4_test
