// A writer killed inside its posts, then repaired. A child opens a shared table
// (Id under a unique index, Name under a secondary one, the memo Notes in the
// full-text index; buffers not forced to disk) and appends, modifies and
// deletes at random, telling this program through a pipe which post it starts
// and that the post returned. It is killed with SIGKILL after a random number
// of returned posts plus up to a few milliseconds. Then another program: its
// open finds the table sound or refuses it as corrupt (never a miscount); a
// repair runs without an exception and a verify afterwards finds nothing;
// every returned post holds (values, memo, every index, the memo's words), deleted records stay deleted, the post in flight shows whole
// or not at all, and the count matches; a new append works and a second
// program sees it. The table carries on into the next round. A second test
// kills each kind of post in place of each of its writes in turn, a third the
// commit of a transaction that replaces and empties memos.
//
// VARNOK_KILL_ROUNDS sets the rounds (default 5; `make stress` runs 200),
// VARNOK_KILL_SEED the seed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "damage_check_support.h"
#include "hardening_support.h"

// Armed in a child, the number of writes it still makes: at the write that
// would bring it to 0 the child kills itself instead, as a kill between two
// writes of a post would leave the files. 0: every write is made.
static int WritesBeforeKill = 0;

// The engine's file layer writes through pwrite alone.
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    using Write = ssize_t (*)(int, const void*, size_t, off_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pwrite"));
    if (WritesBeforeKill > 0 && --WritesBeforeKill == 0) raise(SIGKILL);
    return next(fd, buffer, count, offset);
}

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

constexpr int32_t ByIdIndex = 1;    // unique, on Id
constexpr int32_t ByNameOfIndex = 2;  // on Name

// The table: the RecordID primary, Id unique, Name, and Notes in the
// full-text index. Qty holds the version of a record's values.
struct CrashDefinition {
    CrashDefinition()
        : Fields(PartsFields()),
          Definition(Fields, {TIndexDescriptor::DefaultPrimary(), MakeFilterIndex(Fields, "ById", {{IdField}}, true),
                              MakeFilterIndex(Fields, "ByName", {{NameField}}, false)}) {
        Definition.Files.IndexPageSize = 1024;
        Definition.Files.BlobBlockSize = 512;
        Definition.Files.TextIndex.SetFieldNumber(0, NotesField);
        Definition.Files.TextIndex.SetFieldCount(1);
    }
    std::vector<TFieldDescriptor> Fields;
    CursorTableDefinition Definition;
};

// The word that only version `version` of record `id` holds in its memo.
std::string KeyWord(int32_t id, int32_t version) {
    return "k" + std::to_string(id) + "v" + std::to_string(version);
}

// The values of version `version` of record `id`: a memo of zero to a few
// BLOB blocks of common words after its own word.
Part CrashPart(int32_t id, int32_t version) {
    static const char* const words[] = {"amber", "basalt", "cedar", "delta", "ember", "fjord", "garnet", "harbor"};
    Part part;
    part.Qty = version;
    part.Name = "N" + std::to_string(id) + "v" + std::to_string(version);
    part.Notes = KeyWord(id, version);
    for (int32_t i = 0, n = (id * 37 + version * 101) % 260; i < n; ++i) part.Notes += std::string(" ") + words[(id + i) % 8];
    return part;
}

enum PostKind : uint8_t { PostAppend, PostModify, PostDelete };

// One message of the writer: a post it starts, or (Returned) that it returned.
struct Report {
    uint8_t Returned = 0;
    uint8_t Kind = PostAppend;
    int32_t Id = 0;
    int32_t Version = 0;  // the version the post writes (a delete: the one it removes)
};

// What the table holds by the writer's account: live records with their
// versions, and the last version of each deleted one.
struct Model {
    std::map<int32_t, int32_t> Live;
    std::map<int32_t, int32_t> Deleted;
    int32_t NextId = 1;

    void Apply(const Report& post) {
        if (post.Kind == PostDelete) {
            Live.erase(post.Id);
            Deleted[post.Id] = post.Version;
        } else {
            Live[post.Id] = post.Version;
        }
        NextId = std::max(NextId, post.Id + 1);
    }
};

// Makes the post as a program would; false when its record is not found.
bool Post(TDataCursor& cursor, const Report& post) {
    if (post.Kind == PostAppend) {
        AppendPart(cursor, post.Id, CrashPart(post.Id, post.Version));
        return true;
    }
    std::vector<uint8_t> record;
    if (!FindPart(cursor, post.Id, record, ByIdIndex)) return false;
    if (post.Kind == PostDelete) {
        cursor.DeleteRecord(record.data());
        return true;
    }
    if (cursor.GetCurRecord(record.data(), true) != FetchOk) return false;
    ModifyPart(cursor, record, post.Id, CrashPart(post.Id, post.Version));
    return true;
}

// The writer: posts at random from the model it was forked with and reports
// each post before it starts and after it returned. Never returns.
[[noreturn]] void RunWriter(const std::string& folder, int reports, Model model, uint32_t seed) {
    int status = 1;
    try {
        PartsProgram writer(folder, PatientSettings());
        writer.Program.Session->SetForceBufferFlush(false);
        TDataCursor& cursor = *writer.Cursor;
        std::mt19937 random(seed);
        std::vector<int32_t> ids;
        for (;;) {
            const uint32_t draw = random() % 100;
            Report post;
            if (model.Live.empty() || draw < (model.Live.size() < 30 ? 60u : 30u)) {
                post = {0, PostAppend, model.NextId, 0};
            } else {
                ids.clear();
                for (const auto& [id, version] : model.Live) ids.push_back(id);
                const int32_t id = ids[random() % ids.size()];
                post = {0, draw % 3 == 0 ? PostDelete : PostModify, id, model.Live[id] + (draw % 3 == 0 ? 0 : 1)};
            }
            if (write(reports, &post, sizeof post) != sizeof post || !Post(cursor, post)) break;
            model.Apply(post);
            post.Returned = 1;
            if (write(reports, &post, sizeof post) != sizeof post) break;
        }
    } catch (const EVARNOKEngineError& error) {
        std::fprintf(stderr, "writer: engine error %u %s\n", unsigned(error.ErrorCode), error.what());
    } catch (...) {
    }
    _exit(status);
}

std::map<int32_t, Part> Expected(const std::map<int32_t, int32_t>& versions) {
    std::map<int32_t, Part> parts;
    for (const auto& [id, version] : versions) parts[id] = CrashPart(id, version);
    return parts;
}

// The records a filter lets through.
int32_t FilteredCount(TDataCursor& cursor, const std::string& text) {
    TFilter* filter = cursor.AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
    cursor.ActivateFilter(filter);
    const int32_t count = cursor.GetRecordCount();
    cursor.DropFilter(filter);
    return count;
}

int32_t WordCount(TDataCursor& cursor, const std::string& word) {
    return FilteredCount(cursor, "TEXTSEARCH('" + word + "' IN Notes) = TRUE");
}

// The table against the model: the counts, every index walked, each record
// found through Id with its values and memo, through Name, and by its word
// (the words of its older version gone); deleted records found by neither.
std::string CheckTable(TDataCursor& cursor, const Model& model) {
    std::set<int32_t> deleted;
    for (const auto& [id, version] : model.Deleted) deleted.insert(id);
    std::string difference = CheckParts(cursor, Expected(model.Live), deleted, ByIdIndex);
    if (!difference.empty()) return difference;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize())), search(record.size());
    for (const auto& [id, version] : model.Live) {
        const std::string name = CrashPart(id, version).Name;
        cursor.SwitchToIndex(ByNameOfIndex);
        cursor.InitRecordBuffer(search.data());
        cursor.PutField(NameField, search.data(), name.c_str());
        if (!cursor.Find(false, search.data(), 1, false, 0, record.data()) || IdOf(cursor, record.data()) != id)
            return "name " + name + " not found";
        if (WordCount(cursor, KeyWord(id, version)) != 1) return "word " + KeyWord(id, version) + " not found";
        if (version > 0 && WordCount(cursor, KeyWord(id, version - 1)) != 0)
            return "the older word " + KeyWord(id, version - 1) + " still found";
    }
    for (const auto& [id, version] : model.Deleted)
        if (WordCount(cursor, KeyWord(id, version)) != 0) return "word " + KeyWord(id, version) + " of a deleted record found";
    return "";
}

void CollectLine(void* lines, const std::string& text) { static_cast<std::string*>(lines)->append(text + "\n"); }

// Repairs the closed table, then verifies it: "" when the repair raised
// nothing and the verify found nothing, else what went wrong with the logs.
std::string RepairAndVerify(const std::string& folder) {
    std::string log;
    for (const bool verify : {false, true}) {
        TableProgram program;
        auto directory = OpenDirectory(*program.Session, folder);
        TDataCursor cursor(*directory);
        cursor.SetTableName(TableName);
        cursor.Exclusive = true;
        cursor.SetLogCallback(&log, CollectLine);
        const bool sound = cursor.RepairTable(verify, false, false);
        if (verify && !sound) return "the verify after the repair found:\n" + log;
    }
    return "";
}

// Which state the record of the post in flight shows: "after" the post,
// "before" it, or what else it shows.
std::string InFlightState(TDataCursor& cursor, const Model& model, const Report& post) {
    std::vector<uint8_t> record;
    std::optional<Part> shown;
    if (FindPart(cursor, post.Id, record, ByIdIndex)) shown = ReadPart(cursor, record);
    std::optional<Part> before, after;
    if (model.Live.count(post.Id) != 0) before = CrashPart(post.Id, model.Live.at(post.Id));
    if (post.Kind != PostDelete) after = CrashPart(post.Id, post.Version);
    if (shown == after) return "after";
    if (shown == before) return "before";
    return "record " + std::to_string(post.Id) + " shows neither its values before nor after the post in flight" +
           (shown ? " (version " + std::to_string(shown->Qty) + ", memo of " + std::to_string(shown->Notes.size()) +
                        " bytes)"
                  : " (missing)");
}

// What a program finds after a writer was killed: whether its open refused
// the table as torn; then, once it repaired and verified the table, the state
// of the post in flight ("after" or "before"), the table checked against the
// model with that post, and a record appended (`model.NextId`, version 0);
// else the first finding.
struct Recovery {
    bool Torn = false;
    std::string State;
};

Recovery Recover(const std::string& path, const Model& model, const std::optional<Report>& inFlight) {
    const std::string text = RunForText([&] {
        std::string opened;
        try {
            PartsProgram other(path);
            opened = CheckCounts(*other.Cursor);
        } catch (const EVARNOKEngineError& error) {
            if (!IsCorruptTableError(error.ErrorCode)) throw;
            opened = "torn";
        }
        const std::string torn = opened == "torn" ? "T" : "S";
        if (!opened.empty() && opened != "torn") return torn + "the table opened after the kill: " + opened;
        const std::string repaired = RepairAndVerify(path);
        if (!repaired.empty()) return torn + repaired;
        PartsProgram other(path);
        const std::string state = inFlight ? InFlightState(*other.Cursor, model, *inFlight) : "before";
        if (state != "after" && state != "before") return torn + state;
        Model seen = model;
        if (state == "after") seen.Apply(*inFlight);
        const std::string difference = CheckTable(*other.Cursor, seen);
        if (!difference.empty()) return torn + difference;
        AppendPart(*other.Cursor, seen.NextId, CrashPart(seen.NextId, 0));
        return torn + state;
    });
    Recovery recovery;
    recovery.Torn = !text.empty() && text[0] == 'T';
    recovery.State = !text.empty() && (text[0] == 'T' || text[0] == 'S') ? text.substr(1) : text;
    return recovery;
}

// Takes the post in flight and the append of `Recover` into the model when
// the recovery found the table sound, then a second program must find the
// table as the model has it: "" when it does, else the recovery's finding or
// the difference.
std::string Reopen(const std::string& path, Model& model, const std::optional<Report>& inFlight,
                   const Recovery& recovery) {
    if (recovery.State != "after" && recovery.State != "before") return recovery.State;
    if (recovery.State == "after") model.Apply(*inFlight);
    model.Apply({1, PostAppend, model.NextId, 0});
    return RunForText([&] {
        PartsProgram second(path);
        return CheckTable(*second.Cursor, model);
    });
}

void MakeCrashTable(const std::string& folder) {
    ASSERT_EQ(RunForText([&] {
                  TableProgram program;
                  auto directory = OpenDirectory(*program.Session, folder);
                  CrashDefinition definition;
                  TDirectoryTable* table = directory->CreateTable(TableName, definition.Definition.Files, false);
                  directory->CloseTable(table, false, false, false, false);
                  return std::string();
              }),
              "");
}

// Makes the crash table in `folder` with `parts` (Id, version) appended:
// the images of its files, which each killed write starts from again.
std::vector<std::string> SavedCrashTable(const TempFolder& folder, const std::map<int32_t, int32_t>& parts) {
    MakeCrashTable(folder.Engine());
    EXPECT_EQ(RunForText([&] {
                  PartsProgram program(folder.Engine());
                  for (const auto& [id, version] : parts) AppendPart(*program.Cursor, id, CrashPart(id, version));
                  return std::string();
              }),
              "");
    return TableImages(folder);
}

// Puts the table's saved `images` back, then makes `post` in a program of its
// own that is killed in place of its `write`-th write: "" when the post
// returned first, "crashed" when the kill came, "no record" when `post` found
// no record to change.
std::string PostKilledAt(const TempFolder& folder, const std::vector<std::string>& images, int write,
                         const std::function<bool(TDataCursor&)>& post) {
    WriteTableImages(folder, images.data());
    return RunForText([&] {
        PartsProgram program(folder.Engine());
        program.Program.Session->SetForceBufferFlush(false);
        WritesBeforeKill = write;
        const bool found = post(*program.Cursor);
        WritesBeforeKill = 0;
        return std::string(found ? "" : "no record");
    });
}

// Each kind of post killed in place of each of its writes in turn, on the same
// table of three records with memos of a few blocks: the repaired table shows
// the post whole or not at all, keeps everything else and takes an append.
TEST(CrashRecoveryTest, APostKilledAtAnyOfItsWritesShowsWholeOrNotAtAll) {
    struct Case {
        const char* Name;
        Report Post;
    };
    const Case cases[] = {
        {"an append", {0, PostAppend, 4, 0}},
        {"a modify to a longer memo", {0, PostModify, 1, 2}},
        {"a delete", {0, PostDelete, 3, 1}},
    };
    ASSERT_GT(CrashPart(1, 2).Notes.size(), CrashPart(1, 1).Notes.size() + 512);

    TempFolder folder;
    const std::string path = folder.Engine();
    Model before;
    before.Live = {{1, 1}, {2, 1}, {3, 1}};
    before.NextId = 4;
    const std::vector<std::string> images = SavedCrashTable(folder, before.Live);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        bool completed = false;
        for (int write = 1; !completed && write < 100; ++write) {
            SCOPED_TRACE("killed in place of write " + std::to_string(write));
            const std::string posted =
                PostKilledAt(folder, images, write, [&](TDataCursor& cursor) { return Post(cursor, c.Post); });
            completed = posted.empty();
            if (!completed) {
                ASSERT_EQ(posted, "crashed");
            }
            const Recovery recovery = Recover(path, before, c.Post);
            if (completed) {
                EXPECT_EQ(recovery.State, "after");
            } else {
                EXPECT_TRUE(recovery.State == "after" || recovery.State == "before") << recovery.State;
            }
        }
        EXPECT_TRUE(completed);
    }
}

// A modify whose Name key leaves its leaf for another one, killed in place of
// each of its writes. A modify keeps every count, so counts cannot show where
// the kill left it: the table another program opens must hold the key in one
// place, the record before or after the modify, never a key in both leaves or
// in neither.
TEST(CrashRecoveryTest, AModifyMovingAKeyToAnotherLeafIsWholeAtAnyOfItsWrites) {
    // Enough records for ByName to need several leaves: "N9v1" sorts last
    // and its new name "A" first.
    constexpr int32_t records = 40, moved = 9;
    TempFolder folder;
    const std::string path = folder.Engine();
    std::map<int32_t, int32_t> parts;
    for (int32_t id = 1; id <= records; ++id) parts[id] = 1;
    const std::vector<std::string> images = SavedCrashTable(folder, parts);
    const Part before = CrashPart(moved, 1);
    Part after = before;
    after.Qty = 2;
    after.Name = "A";

    bool completed = false;
    for (int write = 1; !completed && write < 100; ++write) {
        SCOPED_TRACE("killed in place of write " + std::to_string(write));
        const std::string posted = PostKilledAt(folder, images, write, [&](TDataCursor& cursor) {
            std::vector<uint8_t> record;
            if (!FindPart(cursor, moved, record, ByIdIndex) || cursor.GetCurRecord(record.data(), true) != FetchOk)
                return false;
            ModifyPart(cursor, record, moved, after);
            return true;
        });
        completed = posted.empty();
        if (!completed) {
            ASSERT_EQ(posted, "crashed");
        }
        const std::string found = RunForText([&] {
            try {
                PartsProgram other(path);
                const std::string counts = CheckCounts(*other.Cursor);
                if (!counts.empty()) return counts;
                std::vector<uint8_t> record;
                if (!FindPart(*other.Cursor, moved, record, ByIdIndex)) return std::string("the record is gone");
                const Part shown = ReadPart(*other.Cursor, record);
                if (shown == after || (!completed && shown == before)) return std::string();
                return "the record shows " + shown.Name;
            } catch (const EVARNOKEngineError& error) {
                // Refused as torn is sound as well: a repair follows.
                if (!IsCorruptTableError(error.ErrorCode)) throw;
                return RepairAndVerify(path);
            }
        });
        EXPECT_EQ(found, "");
    }
    EXPECT_TRUE(completed);
}

// The records the natural order holds, each read with its memo; an Id met
// twice is a finding of its own.
std::string ReadEveryPart(TDataCursor& cursor, std::map<int32_t, Part>& parts) {
    cursor.SwitchToIndex(255);
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == FetchOk) {
        const int32_t id = IdOf(cursor, record.data());
        if (!parts.emplace(id, ReadPart(cursor, record)).second) return "record " + std::to_string(id) + " found twice";
    }
    return "";
}

// Every record shows the values and memo of its version before the commit or
// of its version after (`after` 0: deleted, gone); "" when they all do.
std::string CheckCommitted(TDataCursor& cursor, const std::map<int32_t, int32_t>& before,
                           const std::map<int32_t, int32_t>& after, bool whole) {
    std::map<int32_t, Part> parts;
    std::string finding = ReadEveryPart(cursor, parts);
    if (!finding.empty()) return finding;
    for (const auto& [id, version] : before) {
        const int32_t next = after.count(id) != 0 ? after.at(id) : version;
        const auto shown = parts.find(id);
        const bool isAfter = next == 0 ? shown == parts.end() : shown != parts.end() && shown->second == CrashPart(id, next);
        const bool isBefore = shown != parts.end() && shown->second == CrashPart(id, version);
        if (isAfter || (!whole && isBefore)) continue;
        return "record " + std::to_string(id) +
               (shown == parts.end() ? " is missing"
                                     : " shows version " + std::to_string(shown->second.Qty) + " with a memo of " +
                                           std::to_string(shown->second.Notes.size()) + " bytes");
    }
    if (parts.size() > before.size()) return "records the table never held";
    return "";
}

// A transaction that deletes a record and then gives two others memos of
// other lengths, its commit killed in place of each of its writes in turn:
// the memos the commit replaced or emptied keep their blocks until the
// records naming the new ones are written, so every record shows a whole memo
// of before or after (never a freed or reused block, 8963), the table repairs
// clean when it is torn, and a later append takes the freed blocks.
TEST(CrashRecoveryTest, ACommitKilledAtAnyOfItsWritesLeavesEveryMemoWhole) {
    const std::map<int32_t, int32_t> before = {{1, 1}, {2, 1}, {3, 1}, {4, 1}};
    // 3 goes first, so that a commit reusing its blocks at once would hand
    // them to the longer memo of 1; 2 gets a shorter one.
    const std::map<int32_t, int32_t> after = {{3, 0}, {1, 2}, {2, 2}};
    ASSERT_GT(CrashPart(1, 2).Notes.size(), CrashPart(1, 1).Notes.size() + 512);
    ASSERT_GT(CrashPart(3, 1).Notes.size(), size_t(2 * 494));
    ASSERT_LT(CrashPart(2, 2).Notes.size(), CrashPart(2, 1).Notes.size());

    TempFolder folder;
    const std::string path = folder.Engine();
    const std::vector<std::string> images = SavedCrashTable(folder, before);

    struct Case {
        const char* Name;
        std::vector<std::string> Tables;  // empty: every open table
        bool End;
    };
    const Case cases[] = {
        {"a transaction over every table, ended", {}, true},
        {"a transaction over the table alone, kept open", {TableName}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        bool completed = false;
        int kills = 0;
        for (int write = 1; !completed && write < 100; ++write) {
            SCOPED_TRACE("killed in place of write " + std::to_string(write));
            WriteTableImages(folder, images.data());
            const std::string committed = RunForText([&] {
                PartsProgram program(path);
                program.Program.Session->SetForceBufferFlush(false);
                TDataCursor& cursor = *program.Cursor;
                program.Directory->StartTransaction(c.Tables);
                for (const int32_t id : {3, 1, 2}) {
                    const Report post{0, after.at(id) == 0 ? PostDelete : PostModify, id, after.at(id)};
                    if (!Post(cursor, post)) return "record " + std::to_string(id) + " not found";
                }
                // Inside the process the transaction shows its own changes.
                const std::string inside = CheckCommitted(cursor, before, after, true);
                if (!inside.empty()) return "inside the transaction: " + inside;
                WritesBeforeKill = write;
                program.Directory->Commit(false, c.End);
                WritesBeforeKill = 0;
                return std::string();
            });
            completed = committed.empty();
            if (!completed) {
                ASSERT_EQ(committed, "crashed");
                ++kills;
            }
            // Read before any repair: a repair could hide a memo the kill broke.
            const std::string found = RunForText([&] {
                std::string shown;
                bool torn = false;
                try {
                    PartsProgram other(path);
                    torn = !CheckCounts(*other.Cursor).empty();
                    if (!torn) shown = CheckCommitted(*other.Cursor, before, after, completed);
                } catch (const EVARNOKEngineError& error) {
                    if (error.ErrorCode != VARNOK_HEADERCORRUPT && error.ErrorCode != VARNOK_INDEXCORRUPT) throw;
                    torn = true;
                }
                if (!shown.empty()) return shown;
                if (torn) {
                    shown = RepairAndVerify(path);
                    if (!shown.empty()) return shown;
                    PartsProgram other(path);
                    shown = CheckCommitted(*other.Cursor, before, after, completed);
                    if (!shown.empty()) return "after the repair: " + shown;
                }
                PartsProgram other(path);
                AppendPart(*other.Cursor, 5, CrashPart(5, 1));
                std::map<int32_t, int32_t> withAppend = before;
                withAppend[5] = 1;
                std::map<int32_t, int32_t> afterWithAppend = after;
                afterWithAppend[5] = 1;
                return CheckCommitted(*other.Cursor, withAppend, afterWithAppend, completed);
            });
            EXPECT_EQ(found, "");
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(kills, 3);
    }
}

// A rolled back transaction leaves its records naming their old memos: the
// chains its posts set aside are not freed by the next post's flush.
TEST(CrashRecoveryTest, ARolledBackTransactionKeepsTheMemosItReplaced) {
    TempFolder folder;
    const std::string path = folder.Engine();
    MakeCrashTable(path);
    const std::string found = RunForText([&] {
        PartsProgram program(path);
        TDataCursor& cursor = *program.Cursor;
        for (int32_t id = 1; id <= 3; ++id) AppendPart(cursor, id, CrashPart(id, 1));
        program.Directory->StartTransaction();
        if (!Post(cursor, {0, PostModify, 1, 2}) || !Post(cursor, {0, PostDelete, 2, 1}))
            return std::string("record not found");
        program.Directory->Rollback();
        // Posts outside the transaction, whose flushes free what they retire
        // and whose new memos take free blocks.
        if (!Post(cursor, {0, PostModify, 3, 2})) return std::string("record 3 not found");
        AppendPart(cursor, 4, CrashPart(4, 1));
        return CheckCommitted(cursor, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {{3, 2}}, true);
    });
    EXPECT_EQ(found, "");
    EXPECT_EQ(RunForText([&] {
                  PartsProgram other(path);
                  return CheckCommitted(*other.Cursor, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {{3, 2}}, true);
              }),
              "");
}

TEST(CrashRecoveryTest, ARepairedTableKeepsEveryPostAKilledWriterReported) {
    const int64_t rounds = EnvNumber("VARNOK_KILL_ROUNDS", 5);
    const uint32_t seed = uint32_t(EnvNumber("VARNOK_KILL_SEED", 1913));
    std::printf("seed %u, %lld rounds\n", seed, static_cast<long long>(rounds));
    std::mt19937 random(seed);

    TempFolder folder;
    const std::string path = folder.Engine();
    MakeCrashTable(path);
    Model model;
    int inFlight = 0, torn = 0, shownInFlight = 0;
    std::vector<std::string> findings;

    for (int64_t round = 0; round < rounds; ++round) {
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            close(reports[0]);
            RunWriter(path, reports[1], model, seed + uint32_t(round));
        }
        ASSERT_GT(writer, 0);
        close(reports[1]);
        const int target = 1 + int(random() % 40);
        const auto delay = std::chrono::microseconds(random() % 4000);
        std::optional<Report> started;
        int returned = 0;
        Report report;
        while (read(reports[0], &report, sizeof report) == sizeof report) {
            if (!report.Returned) {
                started = report;
                continue;
            }
            model.Apply(report);
            started.reset();
            if (++returned == target) {
                std::this_thread::sleep_for(delay);
                kill(writer, SIGKILL);
            }
        }
        close(reports[0]);
        int status = 0;
        waitpid(writer, &status, 0);
        const std::string at = "round " + std::to_string(round) + ": ";
        if (!WIFSIGNALED(status)) findings.push_back(at + "the writer stopped before it was killed");
        if (started) {
            ++inFlight;
            model.NextId = std::max(model.NextId, started->Id + 1);
        }

        const Recovery recovery = Recover(path, model, started);
        if (recovery.Torn) ++torn;
        if (recovery.State == "after") ++shownInFlight;
        const std::string finding = Reopen(path, model, started, recovery);
        if (finding.empty()) continue;
        findings.push_back(at + finding);
        // A table left damaged is made anew for the rounds that follow.
        for (const char* extension : TableExtensions) std::remove(folder.OsPath(TableName + std::string(extension)).c_str());
        MakeCrashTable(path);
        Model fresh;
        fresh.NextId = model.NextId;
        model = fresh;
    }
    std::printf("%lld rounds, %d kills inside a post (%d of those posts show), %d tables refused as torn\n",
                static_cast<long long>(rounds), inFlight, shownInFlight, torn);
    for (const std::string& finding : findings) std::printf("finding: %s\n", finding.c_str());
    EXPECT_TRUE(findings.empty()) << findings.size() << " rounds lost or damaged what the writer had posted";
}

}  // namespace
}  // namespace varnok4_test
