// Building the tree of an empty index in one go from all of its keys.
//
// Inserting key after key descends from the root for each and splits pages as
// they fill. A build over many records instead gathers every key with its
// record number, sorts them, and writes the tree bottom-up: the leaves left to
// right, each as full as its page type allows (compressed leaves by their
// packed bytes), then each branch level over the one below with the exact key
// count of every child, the entries spread evenly over the level's pages so
// that none is below half its capacity, until a level fits one page, which
// becomes the root. Readers see the tree a one-by-one build gives: the same
// keys in the same order under the same counts; only the page layout differs.
//
// Sorting stays within a memory budget. Keys beyond it are sorted in runs that
// go to temporary files in the caller's folder; the writing merges the runs,
// or reads them one after the other when every key came above the one before.
// The files go with the builder, also when the build fails. A caller that
// gives every key above the one before (rows appended in key order) may have
// the leaves written as the keys come instead: nothing waits in memory or in
// a run, and the writing after the last key only ends the leaf level and
// writes the branches. The tree has no root until then.
//
// Keys are ordered by the index's comparator, equal keys by record number. In
// a unique index a key equal to one of a lower record number is a duplicate,
// as the one-by-one build, which visits the records in ascending order, finds
// it: the record of the lowest number keeps the key.
//
// Invariants of a written tree (the verify walk checks them): every branch
// entry holds its child's first key and its child's total; each level is a list
// linked both ways; no page is empty; a root branch has two entries or more.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/btree/btree_position.h"
#include "gen4/engine/btree/key_compare.h"

namespace varnok4 {

class TBTree;

// Told the keys written so far and the keys to write in all.
using TBulkProgress = std::function<void(int64_t written, int64_t total)>;

// A record a one-by-one build over several unique indexes leaves out, and the
// index (its position in the list given) that refused its key.
struct TBrokenRecord {
    int32_t Record = 0;
    int32_t Index = 0;
};
// The records a one-by-one build leaves out, from the groups of equal keys of
// each unique index (`EqualKeyGroups`): visiting records in ascending order, a
// record goes when an index holds its key for a record before it that
// stayed; the first such index in the list refused it. Ascending.
std::vector<TBrokenRecord> RecordsBreakingUniqueKeys(
    const std::vector<std::vector<std::vector<int32_t>>>& groupsByIndex);

// Leaves the elements a vector grows by unset (no zeroing): the build writes
// every entry right after making room for it, and a million zeroed entries
// cost a pass over memory that is overwritten at once.
template <class T>
struct TUnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = TUnsetAllocator<U>;
    };
    TUnsetAllocator() = default;
    template <class U>
    TUnsetAllocator(const TUnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

class TBulkIndexBuild {
public:
    // For the index current in `tree`, which holds no key yet. `memoryBytes`
    // bounds the keys held in memory; `runFolder` answers, when the first run
    // is written, the folder (ending in a separator) that takes the sorted
    // runs beyond it.
    TBulkIndexBuild(TBTree& tree, int64_t memoryBytes, std::function<std::string()> runFolder);
    ~TBulkIndexBuild();
    TBulkIndexBuild(const TBulkIndexBuild&) = delete;
    TBulkIndexBuild& operator=(const TBulkIndexBuild&) = delete;

    // Takes one key (the index's key size of bytes) with its record number.
    // Records come in ascending order.
    void Add(const uint8_t* key, int32_t record);
    // Takes back the last key taken when it is record `record`'s (an append
    // that failed after its keys were given).
    void DropLast(int32_t record);
    // Takes back every key of record `record` taken last (an append that
    // failed after its words were given): the keys of the last record taken
    // stay in memory.
    void DropRecord(int32_t record);
    // Makes room in memory for about `keys` keys to come, within the budget.
    void Reserve(int64_t keys);
    // Every key from now on comes above the one before: full leaves are
    // written as they come. A key that does not is refused with an engine
    // error once leaves were written.
    void WriteLeavesAsKeysCome();
    int64_t GetKeyCount() const { return Added; }
    // Sorted runs written to files so far.
    int32_t GetRunCount() const { return int32_t(Runs.size()); }

    // Unique index: the groups of records whose keys are equal, each ascending,
    // in key order; empty for a non-unique index.
    std::vector<std::vector<int32_t>> EqualKeyGroups();
    // Writes the tree; the built index must be current in the tree again. The
    // records of `skip` (ascending) are left out, and in a unique index every
    // record whose key a record written before holds: those are answered,
    // ascending. With `keepEqualKeys` equal keys of a unique index all go in,
    // as inserts without unique checks put them.
    std::vector<int32_t> Write(const std::vector<int32_t>& skip = {}, const TBulkProgress& progress = {},
                               bool keepEqualKeys = false);
    // Puts the keys into the index's tree when it holds keys already (the
    // index current in the tree again), in key order, so that consecutive
    // inserts meet the pages the one before left in the cache, and keys above
    // the tree's last go along its right edge without a search. Each goes in
    // as an insert puts it: no unique check.
    void InsertInOrder();

private:
    struct TRun;
    class TSortedSource;
    class TTreeWriter;

    int32_t EntrySize() const { return KeySize + 4; }
    // The record number an entry holds after its key.
    static int32_t EntryRecord(const uint8_t* entry, int32_t keySize) {
        int32_t record = 0;
        std::memcpy(&record, entry + keySize, sizeof record);
        return record;
    }
    // Reads the next chunk of `run` into its `Chunk`; false when every entry
    // of the run was read.
    bool ReadRunChunk(TRun& run);
    // Key order, then record order.
    bool Before(const uint8_t* a, const uint8_t* b) const;
    // The entries in memory, sorted.
    void SortMemory();
    // `Order` by the entries' bytes, then record numbers.
    void SortByBytes();
    // The same for full-text keys, whose words are mostly short.
    void SortWordsByBytes();
    // Full-text keys: `Order` sorted by bytes becomes the index's order, the
    // words collated once per distinct word.
    void OrderWordGroups();
    // Bytes of a full-text key before its record id: field number and word.
    int32_t WordPartSize() const;
    // Sorts the entries in memory into a new run file.
    void SpillRun();
    // Writes the entries in memory but the last record's into leaves.
    void WriteHeldLeaves();
    // `Write` for keys that all lie in memory and, once the records of `skip`
    // and the refused equal keys are left out, fit one leaf: that leaf is
    // written as the root directly, the page the general writing leaves, byte
    // for byte. The refused records go to `dropped`. False, with nothing
    // written, when the keys need more than one page.
    bool WriteOneLeaf(const std::vector<int32_t>& skip, bool keepEqualKeys, std::vector<int32_t>& dropped);
    // Visits every entry in order.
    template <class Visit>
    void ForEachSorted(Visit&& visit);
    [[noreturn]] void RaiseOsError();

    TBTree& Tree;
    const int32_t Slot;                 // the index built
    const int32_t KeySize;
    const bool Unique;
    const TKeyComparator Comparator;    // the index's, kept while others are current
    const int64_t MemoryBytes;
    const std::function<std::string()> RunFolderOf;
    std::string RunFolder;              // asked for at the first run
    int64_t Added = 0;
    std::vector<uint8_t, TUnsetAllocator<uint8_t>> Entries;  // key, then record number, per entry
    std::vector<uint32_t, TUnsetAllocator<uint32_t>> Order;  // entry numbers in sorted order, once sorted
    bool InOrder = true;                // the entries in memory came in key order
    bool Rising = true;                 // every key taken is above the one before
    TKeyBuffer LastSpilled{};           // the greatest key of the last run or leaf written
    std::vector<std::unique_ptr<TRun>> Runs;
    bool LeavesAsKeysCome = false;      // `WriteLeavesAsKeysCome` was asked for
    std::unique_ptr<TTreeWriter> Leaves;  // the leaves written so far, their keys before every run's
    uint64_t LeavesGeneration = 0;        // of the index pages when the first leaf was written
};

}  // namespace varnok4
