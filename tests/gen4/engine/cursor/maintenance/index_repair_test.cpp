// Verify and repair of a table's indexes against what use of the table sees:
// an index file cut short is refused, not made anew, and a repair brings back
// what it still holds; a damaged page that a read refuses makes a verify
// unsound; a forced rebuild rebuilds every index.
//
// The fixture is the small parts table of the damage tests: a primary index on
// Id, the secondary indexes ByQty and ByName, a memo, 1 KB index pages, 48 live
// records among 60 slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/stress/hardening_support.h"
#include "gen4/engine/formats/index_file_format.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

constexpr int32_t PageSize = 1024;

void Collect(void* context, const std::string& text) { static_cast<std::vector<std::string>*>(context)->push_back(text); }

struct RepairRun {
    bool Result = false;
    std::vector<std::string> Lines;  // between the started and completed lines
};

// The parts table on disk, its sound images kept for one case after another.
struct PartsTable {
    PartsTable() : Parts(MakeSmallParts(Program)) {
        for (int f = 0; f < 3; ++f) Sound[f] = Program.Folder.ReadFile(Name(f));
    }

    static std::string Name(int file) { return std::string(TableName) + TableExtensions[file]; }
    std::string Index() const { return Program.Folder.ReadFile(Name(1)); }
    void SetIndex(const std::string& image) { Program.Folder.WriteFile(Name(1), image); }
    // Every file back to the sound table.
    void Restore() {
        for (int f = 0; f < 3; ++f) Program.Folder.WriteFile(Name(f), Sound[f]);
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        for (int f = 0; f < 3; ++f) files.push_back(Program.Folder.ReadFile(Name(f)));
        return files;
    }

    RepairRun Repair(bool verify, bool force = false) {
        std::vector<std::string> lines;
        TDataCursor cursor(*Program.Directory);
        cursor.SetTableName(TableName);
        cursor.Exclusive = true;
        cursor.SetLogCallback(&lines, &Collect);
        RepairRun run;
        run.Result = cursor.RepairTable(verify, false, force);
        if (lines.size() >= 2) run.Lines.assign(lines.begin() + 1, lines.end() - 1);
        return run;
    }

    // The engine error an open raises, 0 when the table opens.
    uint16_t OpenError() {
        try {
            Program.Open(TableName);
        } catch (const EVARNOKEngineError& error) {
            return error.ErrorCode;
        }
        return 0;
    }

    // What use of the table finds wrong with its first `indexes` indexes ("" when
    // nothing): every index counted and walked both ways, every part found by
    // its key and its memo read. An engine error is a finding.
    std::string Use(int32_t indexes = IndexCount) {
        try {
            auto cursor = Program.Open(TableName);
            if (cursor->GetIndexCount() + 1 != indexes)
                return std::to_string(cursor->GetIndexCount() + 1) + " indexes";
            const int32_t count = cursor->GetTableRecordCount();
            if (count != int32_t(Parts.size())) return "record count " + std::to_string(count);
            const std::vector<int32_t> natural = WalkIds(*cursor, 255, true);
            const std::multiset<int32_t> expected(natural.begin(), natural.end());
            for (int32_t index = 0; index < indexes; ++index) {
                cursor->SwitchToIndex(index);
                if (cursor->GetRecordCount() != count) return "index " + std::to_string(index) + " counts other records";
                for (bool forward : {true, false}) {
                    const std::vector<int32_t> walked = WalkIds(*cursor, index, forward);
                    if (std::multiset<int32_t>(walked.begin(), walked.end()) != expected)
                        return "index " + std::to_string(index) + " walks other records";
                }
            }
            // By key where the primary index is still the one on Id, else in
            // natural order.
            std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
            if (cursor->HasNoPrimaryKey()) {
                std::map<int32_t, Part> read;
                cursor->SwitchToIndex(255);
                cursor->SetToBegin();
                while (cursor->GetNextRecord(record.data()) == FetchOk)
                    read[IdOf(*cursor, record.data())] = ReadPart(*cursor, record);
                if (read != Parts) return "the records read otherwise";
            }
            for (const auto& [id, part] : Parts) {
                if (cursor->HasNoPrimaryKey()) break;
                if (!FindPart(*cursor, id, record)) return "part " + std::to_string(id) + " not found";
                if (!(ReadPart(*cursor, record) == part)) return "part " + std::to_string(id) + " reads otherwise";
            }
        } catch (const EVARNOKEngineError& error) {
            return "engine error " + std::to_string(error.ErrorCode);
        }
        return "";
    }

    // A leaf page of index `slot` (the first one below its root) and the page's
    // file offset.
    int64_t LeafOffset(int32_t slot) const {
        const std::string image = Index();
        auto at = [&](int64_t offset) { return reinterpret_cast<const uint8_t*>(image.data() + offset); };
        const int32_t keySize =
            GetUInt16LE(at(IndexDescriptorsOffset + int64_t(slot) * int64_t(TIndexDescriptor::Size) +
                           int64_t(TIndexDescriptor::OffsetKeySize)));
        int32_t page = GetInt32LE(at(int64_t(TIndexFileHeader::OffsetRoots) + 4 * slot));
        for (;;) {
            const int64_t offset = IndexPagesOffset + int64_t(page - 1) * PageSize;
            const uint8_t type = *at(offset);
            if (type == ptLeaf || type == ptRootLeaf) return offset;
            page = GetInt32LE(at(offset + int64_t(TPageHeader::Size) + keySize));
        }
    }

    CursorProgram Program;
    std::map<int32_t, Part> Parts;
    std::string Sound[3];
};

const std::string Mismatch = "Indexes do not match record data and are invalid";
const std::string Short = "Index file is shorter than its header and index definitions";

// The repair's lines: each verify line with its repaired ending, then the
// rebuild's.
std::vector<std::string> Repaired(const std::vector<std::pair<std::string, std::string>>& findings) {
    std::vector<std::string> lines;
    for (const auto& [line, ending] : findings) lines.push_back(line + ending);
    lines.push_back(Mismatch + ", starting to fix indexes");
    lines.push_back("Invalid indexes fixed");
    return lines;
}

std::vector<std::string> Verified(const std::vector<std::pair<std::string, std::string>>& findings) {
    std::vector<std::string> lines;
    for (const auto& [line, ending] : findings) lines.push_back(line);
    lines.push_back(Mismatch);
    return lines;
}

TEST(IndexRepair, AShortIndexFileIsRefusedAndRepairBringsBackWhatItHolds) {
    PartsTable t;
    const int32_t pages = GetInt32LE(reinterpret_cast<const uint8_t*>(t.Sound[1].data()) + TIndexFileHeader::OffsetNextPage) - 1;
    const std::string pageCount = "Index page count of " + std::to_string(pages) + " is larger than the file";
    const std::string fixed = ", error fixed";
    const std::string removed = ", error fixed and index removed";
    struct Case {
        size_t Length;
        std::vector<std::pair<std::string, std::string>> Findings;
        int32_t IndexesLeft;
    };
    const std::vector<Case> cases = {
        // Nothing of the file is left: the primary index is the default one
        // again, and which secondary indexes there were is unknown.
        {0,
         {{Short, fixed},
          {"Index definition lost for index Primary", fixed},
          {"Index definitions lost for the secondary indexes", ", error fixed and indexes removed"},
          {"Index definition lost for index Sys Text", fixed}},
         1},
        // The header and the definitions of the primary index and ByQty read
        // back; ByName's are gone, and every page.
        {1950,
         {{Short, fixed},
          {"Index definition lost for index number 2", removed},
          {"Index definition lost for index Sys Text", fixed},
          {pageCount, fixed},
          {"Invalid root page pointer for index Primary", fixed},
          {"Invalid root page pointer for index ByQty", fixed}},
         2},
        // Every definition reads back; only the pages are gone.
        {size_t(IndexPagesOffset) - 1,
         {{Short, fixed},
          {pageCount, fixed},
          {"Invalid root page pointer for index Primary", fixed},
          {"Invalid root page pointer for index ByQty", fixed},
          {"Invalid root page pointer for index ByName", fixed}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        t.Restore();
        t.SetIndex(t.Sound[1].substr(0, c.Length));
        EXPECT_EQ(t.OpenError(), VARNOK_HEADERCORRUPT);

        const std::vector<std::string> damaged = t.Files();
        const RepairRun verified = t.Repair(true);
        EXPECT_FALSE(verified.Result);
        EXPECT_EQ(verified.Lines, Verified(c.Findings));
        EXPECT_TRUE(t.Files() == damaged) << "verify wrote to the files";

        const RepairRun repaired = t.Repair(false);
        EXPECT_FALSE(repaired.Result);
        EXPECT_EQ(repaired.Lines, Repaired(c.Findings));
        const RepairRun after = t.Repair(true);
        EXPECT_TRUE(after.Result);
        EXPECT_EQ(after.Lines, std::vector<std::string>{});
        EXPECT_EQ(t.Use(c.IndexesLeft), "");
    }
}

TEST(IndexRepair, AMissingIndexFileIsStillMadeAnew) {
    PartsTable t;
    ASSERT_EQ(std::remove(t.Program.Folder.OsPath(PartsTable::Name(1)).c_str()), 0);
    EXPECT_EQ(t.OpenError(), 0);
    EXPECT_EQ(t.Use(1), "");
}

// Every bit of the header of a leaf page of a secondary index flipped in
// turn, and of the branch page above it: whenever use of the table finds
// anything wrong, a verify must answer unsound, and a repair after an unsound
// verify must leave a table that verifies and works.
TEST(IndexRepair, AFlippedBitInAPageHeaderThatUseRefusesIsFoundByVerify) {
    PartsTable t;
    const int64_t root = IndexPagesOffset +
                         int64_t(GetInt32LE(reinterpret_cast<const uint8_t*>(t.Sound[1].data()) +
                                            TIndexFileHeader::OffsetRoots + 4 * ByNameIndex) -
                                 1) * PageSize;
    const int64_t leaf = t.LeafOffset(ByNameIndex);
    ASSERT_NE(root, leaf);
    int32_t refusedByUse = 0;
    for (const int64_t page : {leaf, root}) {
        for (int32_t bit = 0; bit < int32_t(TPageHeader::Size) * 8; ++bit) {
            SCOPED_TRACE((page == leaf ? "leaf bit " : "root bit ") + std::to_string(bit));
            t.Restore();
            std::string image = t.Sound[1];
            image[size_t(page + bit / 8)] = char(image[size_t(page + bit / 8)] ^ (1 << (bit % 8)));
            t.SetIndex(image);
            const std::string used = t.Use();
            const RepairRun verified = t.Repair(true);
            if (!used.empty()) {
                ++refusedByUse;
                EXPECT_FALSE(verified.Result) << "verify calls sound a table whose use finds: " << used;
            }
            // A verify may find more than reads meet (a root's stale link,
            // which a later split would follow).
            if (verified.Result) continue;
            const RepairRun repaired = t.Repair(false);
            EXPECT_FALSE(repaired.Result);
            EXPECT_TRUE(t.Repair(true).Result);
            EXPECT_EQ(t.Use(), "");
        }
    }
    EXPECT_GT(refusedByUse, 0);
}

// A forced rebuild rebuilds every index defined from the records, whatever
// state each index was in; a damaged definition it can read is mended, never
// dropped, and keeps every record.
TEST(IndexRepair, AForcedRebuildRebuildsEveryIndex) {
    PartsTable t;
    const int64_t leaf = t.LeafOffset(ByQtyIndex);
    const auto slotByte = [](int32_t slot, size_t offset) {
        return IndexDescriptorsOffset + int64_t(slot) * int64_t(TIndexDescriptor::Size) + int64_t(offset);
    };
    struct Case {
        const char* Name;
        int64_t Offset;
        std::string Bytes;
        std::vector<std::string> Lines;
    };
    const std::vector<Case> cases = {
        {"secondary leaf emptied", leaf + int64_t(TPageHeader::OffsetKeyCount), std::string(2, '\0'), {}},
        // The definitions after the count are still stored.
        {"secondary count lowered to 0", int64_t(TIndexFileHeader::OffsetIndexCount), std::string(1, '\0'),
         {"Invalid index count of 0, error fixed"}},
        // A removal mark means something only inside a repair.
        {"removal mark stored with ByName", slotByte(ByNameIndex, TIndexDescriptor::OffsetRemoveIndex),
         std::string(1, '\1'), {}},
        // The key size tells that ByQty's keys end in the record id: taken as
        // unique, the index would cost every record sharing a quantity.
        {"ByQty marked unique", slotByte(ByQtyIndex, TIndexDescriptor::OffsetUnique), std::string(1, '\1'),
         {"Invalid key size of 9 for index ByQty, error fixed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        t.Restore();
        std::string image = t.Sound[1];
        image.replace(size_t(c.Offset), c.Bytes.size(), c.Bytes);
        t.SetIndex(image);
        const RepairRun rebuilt = t.Repair(false, true);
        EXPECT_EQ(rebuilt.Lines, c.Lines);
        EXPECT_TRUE(t.Repair(true).Result);
        EXPECT_EQ(t.Use(), "");
    }
}

}  // namespace
}  // namespace varnok4_test
