// Indexes built in one go over a filled table against the same indexes filled
// key by key: for every kind of key and for counts around a page, the two trees
// hold the same keys in the same order with the same record numbers and the
// same counts, and both pass the verify walk.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cursor_core_test_support.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/index_page.h"
#include "platform/exceptions.h"

namespace varnok4_test {
namespace {

using varnok4::TDataCursor;
using varnok4::TIndexDescriptor;

struct KeyKind {
    const char* Name;
    std::vector<int16_t> Fields;
    bool Unique = false;
    bool Descending = false;
    bool CaseInsensitive = false;
    uint8_t Compression = 0;
    uint32_t Locale = 0;
};

// Record i's Name: few distinct values in mixed case, so that keys repeat and
// case and collation decide their order; unique indexes get distinct names.
std::string NameFor(int32_t i, bool unique) {
    // E acute (Windows-1252) sorts beside e under a locale, after z in byte order.
    static const std::string words[] = {"apple", "Apple", "BANANA", "cherry", std::string(1, '\xC9') + "clair",
                                        "eclair", "Zebra", "zulu"};
    if (unique) return words[i % 8].substr(0, 4) + std::to_string(i);
    return words[(i * 7) % 8];
}

// Record i's Code: scattered, distinct.
int32_t CodeFor(int32_t i, int32_t count) { return int32_t((int64_t(i) * 7919) % (count + 1)) - count / 2; }

// Every (key, record number) of index `slot`, by the leaf chain forwards, or
// backwards with `backwards`.
std::vector<std::pair<std::string, int32_t>> LeafEntries(TDataCursor& cursor, int32_t slot, bool backwards) {
    cursor.SetIndexNumber(slot);
    std::vector<std::pair<std::string, int32_t>> entries;
    varnok4::TIndexPages& pages = cursor.GetPages();
    int32_t number = cursor.GetRootPage();
    if (number == 0) return entries;
    const size_t keySize = size_t(cursor.Position.KeySize);
    for (;;) {
        varnok4::TPage* page = nullptr;
        EXPECT_TRUE(pages.ReadIndexPage(number, page));
        const bool leaf = page->IsLeaf();
        const int32_t child = page->GetKeyReference(backwards ? page->GetKeyCount() : 1);
        pages.ReleasePage(page);
        if (leaf) break;
        number = child;
    }
    while (number != 0) {
        varnok4::TPage* page = nullptr;
        EXPECT_TRUE(pages.ReadIndexPage(number, page));
        const int32_t count = page->GetKeyCount();
        for (int32_t i = 0; i < count; ++i) {
            const int32_t n = backwards ? count - i : i + 1;
            const auto* key = reinterpret_cast<const char*>(page->GetKey(n));
            entries.emplace_back(std::string(key, keySize), page->GetKeyReference(n));
        }
        number = backwards ? page->GetPriorPage() : page->GetNextPage();
        pages.ReleasePage(page);
    }
    return entries;
}

// The key at each of a spread of ordinals, found through the subtree counts.
std::vector<std::string> KeysAtOrdinals(TDataCursor& cursor, int32_t slot, int64_t count) {
    cursor.SetIndexNumber(slot);
    std::vector<std::string> keys;
    const int64_t step = std::max<int64_t>(1, count / 37);
    for (int64_t n = 1; n <= count; n += step) {
        cursor.GetTree().GotoOrdinal(int32_t(n));
        const uint8_t* key = cursor.GetTree().GetCurrentKey();
        keys.emplace_back(key == nullptr ? "" : std::string(reinterpret_cast<const char*>(key),
                                                            size_t(cursor.Position.KeySize)));
        keys.back() += "@" + std::to_string(cursor.Position.Ordinal);
    }
    return keys;
}

class BulkIndexBuildTest : public ::testing::TestWithParam<KeyKind> {
protected:
    TIndexDescriptor Index() const {
        const KeyKind& kind = GetParam();
        TIndexDescriptor index = IndexOn("Kind", kind.Fields, kind.Unique);
        index.SetDescending(kind.Descending);
        for (size_t i = 0; i < kind.Fields.size(); ++i) index.SetFieldDescending(int32_t(i), kind.Descending);
        index.SetCaseInsensitive(kind.CaseInsensitive);
        index.SetCompression(kind.Compression);
        return index;
    }

    std::unique_ptr<TDataCursor> MakeTable(const std::string& name) {
        CursorTableDefinition definition{ItemFields()};
        definition.Files.LocaleId = GetParam().Locale;
        Program.MakeTable(name, definition);
        return Program.Open(name, true);
    }

    void Fill(TDataCursor& cursor, int32_t count) {
        for (int32_t i = 1; i <= count; ++i) WriteRecord(cursor, NameFor(i, GetParam().Unique), CodeFor(i, count));
    }

    // Keys of one leaf of the index, as the build fills it.
    int32_t OnePage(TDataCursor& cursor) {
        TIndexDescriptor index = Index();
        cursor.AddSecondaryIndex(index, false);
        cursor.SetIndexNumber(1);
        const int32_t keySize = cursor.Position.KeySize;
        cursor.DeleteIndex("Kind");
        return (cursor.GetIndexPageSize() - 13) / (keySize + 4);
    }

    // The findings of a verify of the closed table (the test's records carry
    // no checksums; the indexes are what is compared), without the first and
    // last lines, which carry the time and the table's name.
    std::vector<std::string> VerifyFindings(const std::string& name) {
        std::vector<std::string> lines;
        TDataCursor cursor(*Program.Directory);
        cursor.SetTableName(name);
        cursor.Exclusive = true;
        cursor.SetLogCallback(&lines, [](void* context, const std::string& text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        });
        cursor.RepairTable(true, false, false);
        if (lines.size() >= 2) lines = std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
        for (std::string& line : lines) {
            const size_t at = line.find(name);
            if (at != std::string::npos) line.erase(at, name.size());
        }
        return lines;
    }

    CursorProgram Program;
};

TEST_P(BulkIndexBuildTest, TheBuiltTreeReadsAsTheOneFilledKeyByKey) {
    auto probe = MakeTable("probe");
    const int32_t page = OnePage(*probe);
    for (const int32_t count : {0, 1, page, page + 1, 3 * page + 7}) {
        SCOPED_TRACE("records " + std::to_string(count));
        const std::string suffix = std::to_string(count);
        auto byKey = MakeTable("bykey" + suffix);
        TIndexDescriptor index = Index();
        byKey->AddSecondaryIndex(index, false);
        Fill(*byKey, count);
        auto bulk = MakeTable("bulk" + suffix);
        Fill(*bulk, count);
        index = Index();
        bulk->AddSecondaryIndex(index, false);

        ASSERT_EQ(IndexKeyCount(*bulk, 1), IndexKeyCount(*byKey, 1));
        const auto forwards = LeafEntries(*byKey, 1, false);
        EXPECT_EQ(int64_t(forwards.size()), IndexKeyCount(*bulk, 1));
        EXPECT_EQ(LeafEntries(*bulk, 1, false), forwards);
        EXPECT_EQ(LeafEntries(*bulk, 1, true), LeafEntries(*byKey, 1, true));
        EXPECT_EQ(IndexKeyCount(*bulk, 0), count);
        byKey->CloseCursor();
        bulk->CloseCursor();
        byKey = Program.Open("bykey" + suffix, true);
        bulk = Program.Open("bulk" + suffix, true);
        EXPECT_EQ(KeysAtOrdinals(*bulk, 1, count), KeysAtOrdinals(*byKey, 1, count));
        byKey->CloseCursor();
        bulk->CloseCursor();
        const std::vector<std::string> findings = VerifyFindings("bulk" + suffix);
        EXPECT_EQ(findings, VerifyFindings("bykey" + suffix));
        for (const std::string& line : findings) EXPECT_EQ(line.find("ndex"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeyKinds, BulkIndexBuildTest,
    ::testing::Values(KeyKind{"Integer", {2}}, KeyKind{"IntegerUnique", {2}, true},
                      KeyKind{"String", {1}}, KeyKind{"StringCollated", {1}, false, false, false, 0, 1033},
                      KeyKind{"StringCaseInsensitive", {1}, false, false, true, 0, 1033},
                      KeyKind{"StringUniqueByteOrder", {1}, true}, KeyKind{"Descending", {1, 2}, false, true},
                      KeyKind{"Compound", {1, 2}}, KeyKind{"CompressedPrefix", {1}, false, false, false, 1},
                      KeyKind{"CompressedFull", {1, 2}, false, false, false, 3},
                      KeyKind{"CompressedUnique", {1}, true, false, false, 3}),
    [](const ::testing::TestParamInfo<KeyKind>& info) { return std::string(info.param.Name); });

// A build whose keys pass its memory sorts them in runs in temporary files
// and merges them; the tree still reads as the one filled key by key, unique
// duplicates anywhere in the runs are found as a record-by-record build finds
// them, and the run files are gone afterwards.
class BulkIndexRunsTest : public ::testing::Test {
protected:
    static constexpr int32_t Count = 100000;

    void SetUp() override {
        // Under the default index budget a build sorts in its least memory
        // (1 MiB), which holds fewer than the keys.
        Program.Program.Session->SetPrivateDir(Program.Folder.Engine() + "private\\");
        std::filesystem::create_directories(PrivateFolder());
    }

    std::string PrivateFolder() const { return Program.Folder.Os + "/private"; }

    std::unique_ptr<TDataCursor> Table(const std::string& name, bool indexFirst, const TIndexDescriptor& index,
                                       bool dropDuplicates = false) {
        CursorTableDefinition definition{ItemFields()};
        Program.MakeTable(name, definition);
        auto cursor = Program.Open(name, true);
        TIndexDescriptor copy = index;
        if (indexFirst) cursor->AddSecondaryIndex(copy, dropDuplicates);
        for (int32_t i = 1; i <= Count; ++i) {
            // Names repeat every 40,000 records, so that equal keys lie in
            // different runs.
            const int32_t code = int32_t((int64_t(i) * 7919) % 40000);
            if (indexFirst && index.Unique() && !Unique.insert(code).second) continue;
            WriteRecord(*cursor, "n" + std::to_string(code), i);
        }
        if (!indexFirst) cursor->AddSecondaryIndex(copy, dropDuplicates);
        return cursor;
    }

    CursorProgram Program;
    std::set<int32_t> Unique;  // names written to the key-by-key unique table
};

TEST_F(BulkIndexRunsTest, KeysBeyondTheMemoryAreMergedFromRuns) {
    const TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    auto byKey = Table("bykey", true, byName);
    auto bulk = Table("bulk", false, byName);
    EXPECT_EQ(IndexKeyCount(*bulk, 1), Count);
    EXPECT_EQ(LeafEntries(*bulk, 1, false), LeafEntries(*byKey, 1, false));
    EXPECT_EQ(LeafEntries(*bulk, 1, true), LeafEntries(*byKey, 1, true));
    EXPECT_TRUE(std::filesystem::is_empty(PrivateFolder()));
}

// Wide keys spill many runs, more than a power of two with the keys left in
// memory, so that the merge plays uneven matches: the leaves come out in
// strict key order, each record once, and the key counts hold.
TEST_F(BulkIndexRunsTest, ManyRunsMergeIntoOneOrder) {
    constexpr int32_t Records = 70000;
    CursorTableDefinition definition{{MakeField(1, "Name", varnok4::dtString, 120)}};
    Program.MakeTable("wide", definition);
    auto cursor = Program.Open("wide", true);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t i = 1; i <= Records; ++i) {
        cursor->InitRecordBuffer(record.data());
        // Scattered, and every fifth name again, so that equal keys lie in different runs.
        const std::string name = "n" + std::to_string((int64_t(i) * 7919) % (Records / 5 * 4));
        cursor->PutField(1, record.data(), name.c_str());
        cursor->AppendRecord(record.data(), false);
    }
    TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    cursor->AddSecondaryIndex(byName, false);
    EXPECT_EQ(IndexKeyCount(*cursor, 1), Records);
    const auto entries = LeafEntries(*cursor, 1, false);
    ASSERT_EQ(entries.size(), size_t(Records));
    std::vector<bool> seen(size_t(Records) + 1, false);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            ASSERT_LT(entries[i - 1].first, entries[i].first) << i;
        }
        const int32_t n = entries[i].second;
        ASSERT_TRUE(n >= 1 && n <= Records && !seen[size_t(n)]) << n;
        seen[size_t(n)] = true;
    }
    EXPECT_TRUE(std::filesystem::is_empty(PrivateFolder()));
}

TEST_F(BulkIndexRunsTest, UniqueDuplicatesInDifferentRunsLeaveAsTheLaterRecords) {
    const TIndexDescriptor byName = IndexOn("ByName", {1}, true);
    auto bulk = Table("bulk", false, byName, true);
    EXPECT_EQ(IndexKeyCount(*bulk, 1), 40000);
    EXPECT_EQ(IndexKeyCount(*bulk, 0), 40000);
    EXPECT_EQ(bulk->GetTable()->GetRecordCount(), 40000);
    // The first record of each name stays: records 1..40000 hold every name once.
    for (const int32_t n : {1, 2, 39999, 40000}) EXPECT_NE(NameOf(*bulk, n), "<deleted>") << n;
    for (const int32_t n : {40001, 70000, Count}) EXPECT_EQ(NameOf(*bulk, n), "<deleted>") << n;
    auto byKey = Table("bykey", true, byName);
    EXPECT_EQ(LeafEntries(*bulk, 1, false), LeafEntries(*byKey, 1, false));
    EXPECT_TRUE(std::filesystem::is_empty(PrivateFolder()));
}

TEST_F(BulkIndexRunsTest, AnAbortedBuildLeavesTheTableAsItWasAndNoRuns) {
    CursorTableDefinition definition{ItemFields()};
    Program.MakeTable("items", definition);
    auto cursor = Program.Open("items", true);
    for (int32_t i = 1; i <= Count; ++i) WriteRecord(*cursor, "n" + std::to_string(i % 5000), i);
    cursor->SetProgressCallback(nullptr, [](void*, uint16_t percent) {
        if (percent >= 60) throw platform::EAbort("stopped");
    });
    TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    EXPECT_THROW(cursor->AddSecondaryIndex(byName, false), platform::EAbort);
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    EXPECT_EQ(IndexKeyCount(*cursor, 0), Count);
    EXPECT_EQ(cursor->GetTable()->GetRecordCount(), Count);
    EXPECT_TRUE(std::filesystem::is_empty(PrivateFolder()));
}

// Over a table just opened the build reads the records past the cache, a
// window at a time (deciphered each on its own in an encrypted table); a
// record changed in the cache and not yet written is taken from the cache.
// Either way the tree reads as the one filled key by key, and so do the
// trees a repair rebuilds from records read the same way.
TEST_F(BulkIndexRunsTest, RecordsReadPastTheCacheGiveTheSameTree) {
    constexpr int32_t Records = 3000;
    const TIndexDescriptor byName = IndexOn("ByName", {1}, false);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const std::string suffix = encrypted ? "e" : "p";
        CursorTableDefinition definition{ItemFields()};
        if (encrypted) {
            definition.Files.Encrypted = true;
            definition.Files.Password = "key";
            Program.Program.Session->AddPassword("key");
        }
        std::vector<std::unique_ptr<TDataCursor>> tables;
        for (const std::string& name : {"bykey" + suffix, "bulk" + suffix}) {
            Program.MakeTable(name, definition);
            auto cursor = Program.Open(name, true);
            TIndexDescriptor copy = byName;
            if (name.rfind("bykey", 0) == 0) cursor->AddSecondaryIndex(copy, false);
            std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
            for (int32_t i = 1; i <= Records; ++i) {
                cursor->InitRecordBuffer(record.data());
                const std::string text = "n" + std::to_string((i * 7919) % 1000);
                cursor->PutField(1, record.data(), text.c_str());
                cursor->PutField(2, record.data(), &i);
                cursor->AppendRecord(record.data());
            }
            // Written and read again: nothing of it stays cached but the
            // record changed below.
            cursor->CloseCursor();
            cursor->OpenCursor();
            cursor->SetToBegin();
            std::vector<uint8_t> first(size_t(cursor->GetRecordSize()));
            ASSERT_EQ(cursor->GetNextRecord(first.data()), 0);
            cursor->PutField(1, first.data(), "changed");
            cursor->ModifyRecord(first.data());
            tables.push_back(std::move(cursor));
        }
        TIndexDescriptor copy = byName;
        tables[1]->AddSecondaryIndex(copy, false);
        EXPECT_EQ(IndexKeyCount(*tables[1], 1), Records);
        const auto expected = LeafEntries(*tables[0], 1, false);
        EXPECT_EQ(LeafEntries(*tables[1], 1, false), expected);
        // Verify and repair read every record past the cache too: the verify
        // finds nothing, and the rebuilt indexes hold the same keys.
        tables[1]->CloseCursor();
        TDataCursor check(*Program.Directory);
        check.SetTableName("bulk" + suffix);
        check.Exclusive = true;
        EXPECT_TRUE(check.RepairTable(true, false, false));
        EXPECT_TRUE(check.RepairTable(false, false, true));
        tables[1]->OpenCursor();
        EXPECT_EQ(LeafEntries(*tables[1], 1, false), expected);
        EXPECT_EQ(IndexKeyCount(*tables[1], 0), Records);
    }
}

// A forced rebuild gathers the keys while the repair checks the records; a
// repair that finds the indexes wrong reads the records again to rebuild
// them. Over the same damage (a record renamed to its neighbour's unique
// name, one whose status and link bytes make it deleted, and, enciphered, the
// garbage those bytes decipher to) both leave the same trees and log the same
// lines but the two about the indexes, and a verify finds nothing after them.
TEST(BulkIndexRepair, ForcedRebuildFromTheCheckPassMatchesTheRebuildAfterIt) {
    constexpr int32_t Records = 3000;
    using L = varnok4::TDataFileLayout;
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        CursorProgram program;
        CursorTableDefinition definition{ItemFields()};
        if (encrypted) {
            definition.Files.Encrypted = true;
            definition.Files.Password = "key";
            program.Program.Session->AddPassword("key");
        }
        program.MakeTable("forced", definition);
        int64_t dataOffset = 0;
        int64_t recordSize = 0;
        int64_t nameOffset = 0;
        {
            auto cursor = program.Open("forced", true);
            for (TIndexDescriptor index : {IndexOn("ByName", {1}, true), IndexOn("ByCode", {2}, false)})
                cursor->AddSecondaryIndex(index, false);
            std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
            for (int32_t i = 1; i <= Records; ++i) {
                cursor->InitRecordBuffer(record.data());
                const std::string name = "n" + std::to_string(i);
                const int32_t code = (i * 7919) % 500;
                cursor->PutField(1, record.data(), name.c_str());
                cursor->PutField(2, record.data(), &code);
                cursor->AppendRecord(record.data());
            }
            dataOffset = cursor->GetTable()->DataFile->GetDataOffset();
            recordSize = cursor->GetRecordSize();
            nameOffset = cursor->GetFieldDescriptor(1)->NullOffset() + 1;
            cursor->CloseCursor();
        }
        auto patch = [&](int32_t n, int64_t at, const std::string& bytes) {
            std::string image = program.Folder.ReadFile("forced.dat");
            image.replace(size_t(dataOffset + (n - 1) * recordSize + at), bytes.size(), bytes);
            program.Folder.WriteFile("forced.dat", image);
        };
        patch(1500, nameOffset, std::string("n1501\0", 6));         // record 1501 keeps its name
        patch(2000, L::StatusOffset, std::string("\x07\0\0\0\0", 5));  // link 0: a deleted record
        for (const char* extension : {".dat", ".idx"})
            program.Folder.WriteFile(std::string("found") + extension,
                                     program.Folder.ReadFile(std::string("forced") + extension));

        auto repair = [&](const std::string& name, bool verify, bool force, std::vector<std::string>& lines) {
            TDataCursor cursor(*program.Directory);
            cursor.SetTableName(name);
            cursor.Exclusive = true;
            cursor.SetLogCallback(&lines, [](void* context, const std::string& text) {
                static_cast<std::vector<std::string>*>(context)->push_back(text);
            });
            const bool result = cursor.RepairTable(verify, false, force);
            // The first and last lines carry the time and the table's name.
            if (lines.size() >= 2) lines = std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
            return result;
        };
        std::vector<std::string> forcedLines;
        std::vector<std::string> foundLines;
        repair("forced", false, true, forcedLines);
        repair("found", false, false, foundLines);
        ASSERT_GE(foundLines.size(), 2u);
        EXPECT_EQ(std::erase(foundLines, "Indexes do not match record data and are invalid, starting to fix indexes"), 1u);
        EXPECT_EQ(std::erase(foundLines, "Invalid indexes fixed"), 1u);
        EXPECT_EQ(forcedLines, foundLines);
        if (!encrypted) {
            EXPECT_TRUE(std::find(forcedLines.begin(), forcedLines.end(),
                                  "Error rebuilding index keys for physical record # 1501 (logical record ID of "
                                  "1501), error fixed but physical record deleted") != forcedLines.end())
                << ::testing::PrintToString(forcedLines);
        }
        for (const std::string name : {"forced", "found"}) {
            std::vector<std::string> lines;
            EXPECT_TRUE(repair(name, true, false, lines)) << name << ::testing::PrintToString(lines);
        }
        auto forced = program.Open("forced");
        auto found = program.Open("found");
        if (!encrypted) {
            EXPECT_EQ(IndexKeyCount(*forced, 0), Records - 2);
        }
        for (int32_t slot = 0; slot <= 2; ++slot) {
            EXPECT_EQ(IndexKeyCount(*forced, slot), IndexKeyCount(*found, slot)) << slot;
            for (const bool backwards : {false, true})
                EXPECT_EQ(LeafEntries(*forced, slot, backwards), LeafEntries(*found, slot, backwards)) << slot;
        }
    }
}

// A disk that fills while the tree is written (a file-size limit the index
// file passes) fails the build with an engine error and leaves the table as it
// was: no new index, every key of the old ones, and a verify that finds
// nothing.
TEST_F(BulkIndexRunsTest, ADiskFullWhileWritingTheTreeLeavesTheTableAsItWas) {
    constexpr int32_t Records = 20000;
    CursorTableDefinition definition{ItemFields()};
    Program.MakeTable("items", definition);
    {
        auto cursor = Program.Open("items", true);
        // Appended whole (with their hashes), so that the verify below finds
        // nothing the build did not leave.
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int32_t i = 1; i <= Records; ++i) {
            cursor->InitRecordBuffer(record.data());
            const std::string name = "n" + std::to_string(i);
            cursor->PutField(1, record.data(), name.c_str());
            cursor->PutField(2, record.data(), &i);
            cursor->AppendRecord(record.data());
        }
    }
    const std::string index = Program.Folder.Os + "/items" + Program.Program.Engine.TableIndexExtension();
    const auto limit = rlim_t(std::filesystem::file_size(index) + 16384);
    const std::string folder = Program.Folder.Engine();
    const int code = RunInChild([&] {
        // A write past the limit fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return 3;
        TableProgram program;
        auto directory = OpenDirectory(*program.Session, folder);
        TDataCursor cursor(*directory);
        cursor.SetTableName("items");
        cursor.Exclusive = true;
        cursor.OpenCursor();
        TIndexDescriptor byName = IndexOn("ByName", {1}, false);
        try {
            cursor.AddSecondaryIndex(byName, false);
        } catch (const varnok4::EVARNOKEngineError&) {
            return 0;
        }
        return 1;
    });
    ASSERT_EQ(code, 0);
    auto cursor = Program.Open("items", true);
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    EXPECT_EQ(IndexKeyCount(*cursor, 0), Records);
    EXPECT_EQ(cursor->GetTable()->GetRecordCount(), Records);
    cursor->CloseCursor();
    TDataCursor check(*Program.Directory);
    check.SetTableName("items");
    check.Exclusive = true;
    std::vector<std::string> log;
    check.SetLogCallback(&log, [](void* context, const std::string& line) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    });
    EXPECT_TRUE(check.RepairTable(true, false, false)) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace varnok4_test
