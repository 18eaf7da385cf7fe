// Index pages and links damaged by hand, each table opened afresh by a program
// of its own (no page cached): whatever path reads the damaged page (a walk
// either way, a count, a filter's range count, an append that takes a free
// page), the outcome is the corrupt-index error, never a read past a page, a
// record read or appended that is not there, or a walk that never ends.
#include <gtest/gtest.h>

#include <functional>

#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// What the child does with the damaged table.
void WalkIndex(PartsProgram& program, int32_t index, bool forward) {
    // The index is chosen before the cursor is set to an end, because begin and end are taken in
    // the order of the active index.
    program.Cursor->SwitchToIndex(index);
    std::vector<uint8_t> record(size_t(program.Cursor->GetRecordSize()));
    if (forward) {
        program.Cursor->SetToBegin();
        // The record read is thrown away. The loop ends on the first result other than FetchOk,
        // while an engine error leaves as an exception and becomes the outcome of the child.
        while (program.Cursor->GetNextRecord(record.data()) == FetchOk) {}
    } else {
        program.Cursor->SetToEnd();
        while (program.Cursor->GetPriorRecord(record.data()) == FetchOk) {}
    }
}

// The count itself is dropped: a case that uses this only cares whether counting raises the engine
// error.
void CountIndex(PartsProgram& program, int32_t index) {
    program.Cursor->SwitchToIndex(index);
    program.Cursor->GetRecordCount();
}

// Meets a damaged page on two paths in turn, first the count under an active filter and then a
// forward walk under the same filter. An error in the count ends the case before the walk starts.
void FilterByName(PartsProgram& program) {
    program.Cursor->SwitchToIndex(ByNameIndex);
    TFilter* filter = program.Cursor->AddFilter(nullptr, "Name >= 'P3'", nullptr, false, nullptr, false, false,
                                                false, false);
    program.Cursor->ActivateFilter(filter);
    program.Cursor->GetRecordCount();
    WalkIndex(program, ByNameIndex, true);
}

// Appends 40 records, ids 1000 to 1039, so that the index has to grow and take pages from the free
// list. A single append could fit into the pages already there.
void AppendMany(PartsProgram& program) {
    for (int32_t id = 1000; id < 1040; ++id) AppendPart(*program.Cursor, id, MakePart(id, 0));
}

// One way to damage the index file and the use that has to notice it. Damage runs in the test
// process on the closed-over page map of the sound file; Use runs in the child, on a table opened
// after the damage.
struct PageCase {
    const char* Name;
    std::function<void(const IndexPages&)> Damage;
    std::function<void(PartsProgram&)> Use;
};

class DamagedPagesTest : public ::testing::Test {
protected:
    void SetUp() override { MakeSmallParts(Program); }

    CursorProgram Program;
};

TEST_F(DamagedPagesTest, EveryReaderOfADamagedPageReportsACorruptIndex) {
    const PageCase cases[] = {
        {"the primary root at ByQty's root leaf (longer entries, read by the primary's key size)",
         [](const IndexPages& p) { WriteInt32At(p.Path, IndexRootOffset, p.Roots[ByQtyIndex]); },
         [](PartsProgram& program) {
             CountIndex(program, PrimaryIndex);
             WalkIndex(program, PrimaryIndex, true);
         }},
        {"ByQty's root at the primary root leaf (shorter entries, read by ByQty's key size)",
         [](const IndexPages& p) {
             // The roots lie side by side as 4-byte page numbers, one per index, so slot i starts
             // at IndexRootOffset + 4 * i. The primary index has the first slot.
             WriteInt32At(p.Path, IndexRootOffset + 4 * ByQtyIndex, p.Roots[PrimaryIndex]);
         },
         [](PartsProgram& program) {
             CountIndex(program, ByQtyIndex);
             WalkIndex(program, ByQtyIndex, false);
         }},
        {"ByQty's root at ByName's root branch",
         [](const IndexPages& p) {
             WriteInt32At(p.Path, IndexRootOffset + 4 * ByQtyIndex, p.Roots[ByNameIndex]);
         },
         [](PartsProgram& program) { WalkIndex(program, ByQtyIndex, true); }},
        {"a leaf record number one past the data file's records",
         [](const IndexPages& p) {
             // The write lands in the first entry of the leaf, whose record number starts 9 bytes
             // in. The table holds 60 records, which makes 61 the smallest number that is too
             // high.
             WriteInt32At(p.Path, PageOffset(p.Roots[ByQtyIndex]) + PageEntriesOffset + 9, 61);
         },
         [](PartsProgram& program) { WalkIndex(program, ByQtyIndex, true); }},
        {"a leaf record number 0",
         [](const IndexPages& p) {
             WriteInt32At(p.Path, PageOffset(p.Roots[ByQtyIndex]) + PageEntriesOffset + 9, 0);
         },
         [](PartsProgram& program) { WalkIndex(program, ByQtyIndex, false); }},
        {"a branch child past the file's pages, met by a filter's range count",
         [](const IndexPages& p) {
             // A branch entry of ByName takes 74 bytes and its child number follows the 66-byte
             // key. Skipping one entry (74) and one key (66) reaches the child of the second
             // entry, at byte 140 of the entries.
             WriteInt32At(p.Path, PageOffset(p.Roots[ByNameIndex]) + PageEntriesOffset + 74 + 66, 1000);
         },
         FilterByName},
        {"a ByName leaf turned into a full-text parameter page with keys, met by a filter",
         [](const IndexPages& p) {
             const int64_t leaf = PageOffset(p.NameLeaves[1]);
             WriteBytesAt(p.Path, leaf + PageTypeOffset, {4});
             // The key count takes two bytes, low byte first, so {60, 0} is a count of 60.
             WriteBytesAt(p.Path, leaf + PageKeyCountOffset, {60, 0});
         },
         FilterByName},
        {"the last ByName leaf linked on to the first (a circle), walked forwards",
         [](const IndexPages& p) { WriteInt32At(p.Path, PageOffset(p.NameLeaves.back()) + PageNextOffset, p.NameLeaves.front()); },
         [](PartsProgram& program) { WalkIndex(program, ByNameIndex, true); }},
        {"the first ByName leaf linked back to the last (a circle), walked backwards",
         [](const IndexPages& p) { WriteInt32At(p.Path, PageOffset(p.NameLeaves.front()) + PagePriorOffset, p.NameLeaves.back()); },
         [](PartsProgram& program) { WalkIndex(program, ByNameIndex, false); }},
        {"a ByName leaf linked past its neighbour to the leaf after it",
         [](const IndexPages& p) { WriteInt32At(p.Path, PageOffset(p.NameLeaves[0]) + PageNextOffset, p.NameLeaves[2]); },
         [](PartsProgram& program) { WalkIndex(program, ByNameIndex, true); }},
        {"the free-page list headed by ByQty's root, which is in use",
         [](const IndexPages& p) { WriteInt32At(p.Path, IndexFreePageOffset, p.Roots[ByQtyIndex]); },
         AppendMany},
    };
    const std::string index = FilePath(Program, ".idx");
    // Read once before any damage, as every case starts again from these bytes.
    const std::string sound = [&] {
        std::ifstream in(index, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    const IndexPages pages(index);
    // The cases rely on this shape of the table: one of them links to NameLeaves[2], so fewer than
    // three leaves would index past the vector.
    ASSERT_GE(pages.NameLeaves.size(), 3u);
    ASSERT_EQ(pages.Prior(pages.NameLeaves[1]), pages.NameLeaves[0]);
    // Page number 0 ends the chain of leaves, so the circle cases replace a real end of the chain.
    ASSERT_EQ(pages.Next(pages.NameLeaves.back()), 0);
    // The record number cases write leaf entries straight into ByQty's root, which is only right
    // while that whole index fits in one page.
    ASSERT_EQ(ReadByteAt(index, PageOffset(pages.Roots[ByQtyIndex])), ptRootLeaf);
    const std::string folder = Program.Folder.Engine();
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            // Undoes the damage of the case before. The inner block closes the stream, so the
            // sound bytes are in the file before Damage writes over them.
            std::ofstream out(index, std::ios::binary | std::ios::trunc);
            out.write(sound.data(), std::streamsize(sound.size()));
        }
        c.Damage(pages);
        uint16_t code = 0;
        const Outcome outcome = RunOutcome(
            [&] {
                // Set before the table is opened, so the time limit covers the open as well as the
                // use. The signal ends the child, which then cannot count as an engine error.
                alarm(60);  // a walk that never ends is a finding
                PartsProgram program(folder);
                c.Use(program);
            },
            &code);
        // Reading the damaged index to its end without an error fails here too. EXPECT lets the
        // remaining cases run, and the trace names the one that failed.
        EXPECT_EQ(outcome, Outcome::EngineError) << OutcomeName(outcome);
        EXPECT_EQ(code, VARNOK_INDEXCORRUPT);
    }
}

}  // namespace
}  // namespace varnok4_test
