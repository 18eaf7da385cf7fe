// The bulk build of an index (bulk_build.h): sorting within a memory budget,
// runs in temporary files beyond it, and the bottom-up writing of the tree.
#include "gen4/engine/btree/bulk_build.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/btree_internal.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/support/keys.h"
#include "gen4/support/os.h"

namespace varnok4 {

namespace {

// Bytes a run file is written and read in.
constexpr int32_t RunChunkBytes = 256 << 10;
// The least memory a build sorts in, whatever the budget: a run smaller than
// this would make the merge read more files than it saves.
constexpr int64_t LeastSortBytes = 1 << 20;
// Bytes of entries a build that writes its leaves as the keys come holds
// before it writes them: a few leaves' worth, which stays in the processor's
// caches.
constexpr size_t HeldLeafBytes = 64 << 10;

}  // namespace

// One sorted run in a temporary file, read back in chunks while merging.
struct TBulkIndexBuild::TRun {
    std::string Name;
    TFileHandle Handle = INVALID_FILE_HANDLE;
    int64_t Entries = 0;            // in the file
    std::vector<uint8_t> Chunk;     // entries read, not yet all handed out
    size_t ChunkPos = 0;            // offset of the next entry in `Chunk`
    int64_t FileOffset = 0;         // of the next chunk

    // Back to the first entry.
    void Rewind() {
        FileOffset = 0;
        Chunk.clear();
        ChunkPos = 0;
    }

    ~TRun() {
        if (Handle != INVALID_FILE_HANDLE) CloseFileHandle(Handle);
        if (!Name.empty()) DeleteDiskFile(Name);
    }
};

TBulkIndexBuild::TBulkIndexBuild(TBTree& tree, int64_t memoryBytes, std::function<std::string()> runFolder)
    : Tree(tree),
      Slot(tree.Pages.GetIndexSlot()),
      KeySize(tree.Position.KeySize),
      Unique(tree.Position.IndexUnique),
      Comparator(*tree.Comparator),
      MemoryBytes(std::max(memoryBytes, LeastSortBytes)),
      RunFolderOf(std::move(runFolder)) {
    assert(tree.Position.IndexNumber == Slot);
}

void TBulkIndexBuild::RaiseOsError() { Tree.RaiseError(uint16_t(MapOsError())); }

bool TBulkIndexBuild::Before(const uint8_t* a, const uint8_t* b) const {
    // Words of equal bytes need no collation: their record ids (bytes) decide.
    const size_t word = size_t(WordPartSize());
    const int c = Comparator.IsTextIndex() && std::memcmp(a, b, word) == 0
                      ? std::memcmp(a + word, b + word, size_t(KeySize) - word)
                      : Comparator.CompareKeys(a, b, KeySize);
    if (c != 0) return c < 0;
    return EntryRecord(a, KeySize) < EntryRecord(b, KeySize);
}

void TBulkIndexBuild::Add(const uint8_t* key, int32_t record) {
    // The entries and their order take the memory counted. A full memory is
    // spilled before the next record's first key, so the keys of the last
    // record taken stay in memory (`DropRecord`).
    if (int64_t(Entries.size() + Entries.size() / size_t(EntrySize()) * sizeof(uint32_t)) >= MemoryBytes &&
        EntryRecord(Entries.data() + Entries.size() - size_t(EntrySize()), KeySize) != record) {
        SpillRun();
    }
    const size_t at = Entries.size();
    // Records come ascending: keys that do too (a counter) need no sorting,
    // and keys that rise from the first on need no merge of their runs. Word
    // keys never do, and testing them would collate each.
    if (Comparator.IsTextIndex()) {
        InOrder = false;
        Rising = false;
    } else if (InOrder || Rising) {
        const uint8_t* before = at > 0      ? Entries.data() + at - size_t(EntrySize())
                                : Added > 0 ? LastSpilled.data()
                                            : nullptr;
        const int c = before != nullptr ? Comparator.CompareKeys(before, key, KeySize) : -1;
        // Leaves written cannot take a key below their last: the tree would
        // be out of order.
        if (c >= 0 && Leaves) Tree.RaiseCorrupt();
        if (c >= 0) Rising = false;
        if (c > 0 && at > 0) InOrder = false;
    }
    Entries.resize(at + size_t(EntrySize()));
    std::memcpy(Entries.data() + at, key, size_t(KeySize));
    std::memcpy(Entries.data() + at + size_t(KeySize), &record, sizeof record);
    ++Added;
    if (LeavesAsKeysCome && Entries.size() >= HeldLeafBytes) WriteHeldLeaves();
}

void TBulkIndexBuild::WriteLeavesAsKeysCome() {
    // Leaves written now would come before keys taken already.
    LeavesAsKeysCome = Added == 0 && !Comparator.IsTextIndex();
}

void TBulkIndexBuild::DropLast(int32_t record) {
    const size_t size = size_t(EntrySize());
    if (Entries.size() < size || EntryRecord(Entries.data() + Entries.size() - size, KeySize) != record) return;
    Entries.resize(Entries.size() - size);
    --Added;
}

void TBulkIndexBuild::DropRecord(int32_t record) {
    const size_t size = size_t(EntrySize());
    while (Entries.size() >= size && EntryRecord(Entries.data() + Entries.size() - size, KeySize) == record) {
        Entries.resize(Entries.size() - size);
        --Added;
    }
}

void TBulkIndexBuild::SortMemory() {
    const size_t size = size_t(EntrySize());
    const size_t count = Entries.size() / size;
    Order.resize(count);
    const uint8_t* base = Entries.data();
    if (InOrder || count < 2) {
        for (size_t i = 0; i < count; ++i) Order[i] = uint32_t(i);
        return;
    }
    if (Comparator.IsTextIndex()) {
        if (KeySize == TextIndexKeySize) {
            SortWordsByBytes();
        } else {
            SortByBytes();
        }
        OrderWordGroups();
        return;
    }
    if (!Comparator.IsPlainBytes()) {
        for (size_t i = 0; i < count; ++i) Order[i] = uint32_t(i);
        std::sort(Order.begin(), Order.end(),
                  [&](uint32_t a, uint32_t b) { return Before(base + a * size, base + b * size); });
        return;
    }
    SortByBytes();
}

void TBulkIndexBuild::SortByBytes() {
    // The keys are sorted by the 8 bytes after the bytes all of them share,
    // held beside each entry's number, so that most comparisons touch no key;
    // equal ones compare the rest of the key, then the record.
    const size_t size = size_t(EntrySize());
    const size_t count = Entries.size() / size;
    const uint8_t* base = Entries.data();
    const size_t keySize = size_t(KeySize);
    size_t common = keySize;
    for (size_t i = 1; i < count && common > 0; ++i) {
        const uint8_t* a = base;
        const uint8_t* b = base + i * size;
        size_t same = 0;
        while (same < common && a[same] == b[same]) ++same;
        common = same;
    }
    const size_t prefixEnd = std::min(keySize, common + 8);
    struct TItem {
        uint64_t Prefix;
        uint32_t Entry;
    };
    std::vector<TItem> items(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* key = base + i * size;
        uint64_t prefix = 0;
        for (size_t b = common; b < common + 8; ++b) prefix = (prefix << 8) | (b < prefixEnd ? key[b] : 0);
        items[i] = {prefix, uint32_t(i)};
    }
    std::sort(items.begin(), items.end(), [&](const TItem& a, const TItem& b) {
        if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
        const uint8_t* ka = base + a.Entry * size;
        const uint8_t* kb = base + b.Entry * size;
        if (prefixEnd < keySize) {
            const int c = std::memcmp(ka + prefixEnd, kb + prefixEnd, keySize - prefixEnd);
            if (c != 0) return c < 0;
        }
        return EntryRecord(ka, KeySize) < EntryRecord(kb, KeySize);
    });
    for (size_t i = 0; i < count; ++i) Order[i] = items[i].Entry;
}

void TBulkIndexBuild::Reserve(int64_t keys) {
    const int64_t fit = LeavesAsKeysCome ? int64_t(HeldLeafBytes) / EntrySize() + 1
                                         : MemoryBytes / int64_t(EntrySize() + sizeof(uint32_t));
    const int64_t held = int64_t(Entries.size()) / EntrySize();
    Entries.reserve(size_t(std::min(held + std::max<int64_t>(keys, 0), fit) + 1) * size_t(EntrySize()));
}

void TBulkIndexBuild::SpillRun() {
    // Entries that came in key order are written as they lie.
    const bool inOrder = InOrder;
    if (!inOrder) SortMemory();
    if (RunFolder.empty()) RunFolder = RunFolderOf();
    auto run = std::make_unique<TRun>();
    for (int32_t attempt = 0;; ++attempt) {
        run->Name = RunFolder + "bulkrun" + std::to_string(Slot) + "_" + std::to_string(Runs.size()) + "_" +
                    std::to_string(attempt) + ".tmp";
        run->Handle = CreateExclusiveFile(run->Name, true, false);
        if (run->Handle != INVALID_FILE_HANDLE) break;
        if (LastOsError() != EEXIST || attempt > 1000) {
            run->Name.clear();
            RaiseOsError();
        }
    }
    const size_t size = size_t(EntrySize());
    std::vector<uint8_t> chunk;
    if (!inOrder) chunk.reserve(size_t(RunChunkBytes) + size);
    int64_t offset = 0;
    auto flush = [&] {
        if (chunk.empty()) return;
        if (WriteFileAt(run->Handle, chunk.data(), int32_t(chunk.size()), offset) != int32_t(chunk.size())) {
            RaiseOsError();
        }
        offset += int64_t(chunk.size());
        chunk.clear();
    };
    const size_t count = Entries.size() / size;
    if (inOrder) {
        for (size_t at = 0; at < Entries.size(); at += size_t(RunChunkBytes)) {
            const int32_t bytes = int32_t(std::min(Entries.size() - at, size_t(RunChunkBytes)));
            if (WriteFileAt(run->Handle, Entries.data() + at, bytes, offset) != bytes) RaiseOsError();
            offset += bytes;
        }
    } else {
        for (uint32_t n : Order) {
            const uint8_t* entry = Entries.data() + n * size;
            chunk.insert(chunk.end(), entry, entry + size);
            if (chunk.size() >= size_t(RunChunkBytes)) flush();
        }
        flush();
    }
    run->Entries = int64_t(count);
    Runs.push_back(std::move(run));
    if (count > 0) {
        const size_t last = inOrder ? count - 1 : Order.back();
        std::memcpy(LastSpilled.data(), Entries.data() + last * size, size_t(KeySize));
    }
    Entries.clear();
    Order.clear();
    InOrder = true;
}

// The entries in order: those in memory, merged with the runs in files.
//
// The merge is a tree of losers over the sources: each inner node keeps the
// source that lost the match there, the root's winner is the next entry. Taking
// it replays only the matches on its way up, one comparison a level, where a
// heap compares about twice a level.
class TBulkIndexBuild::TSortedSource {
public:
    explicit TSortedSource(TBulkIndexBuild& build) : Build(build), Size(size_t(build.EntrySize())) {
        Build.SortMemory();
        for (auto& run : Build.Runs) {
            run->Rewind();
            Heads.push_back(Fill(*run) ? run->Chunk.data() : nullptr);
        }
        Heads.push_back(Build.Order.empty() ? nullptr : Build.Entries.data() + Build.Order[0] * Size);
        const int32_t count = int32_t(Heads.size());
        Losers.assign(size_t(count), Unplayed);
        for (int32_t source = count - 1; source >= 0; --source) Replay(source);
    }

    // The next entry, or nullptr after the last; valid until the next call.
    const uint8_t* Next() {
        if (Pending >= 0 && Heads[size_t(Pending)] != nullptr) {
            Advance(Pending);
            Replay(Pending);
        }
        Pending = Losers[0];
        return Heads[size_t(Pending)];
    }

private:
    // Wins every match: the mark of a node no source reached yet.
    static constexpr int32_t Unplayed = -1;

    int32_t MemorySource() const { return int32_t(Heads.size()) - 1; }

    // True when source `a` wins over source `b`: its entry comes first; a
    // source without entries loses to every other.
    bool Wins(int32_t a, int32_t b) const {
        if (a == Unplayed) return true;
        if (b == Unplayed) return false;
        const uint8_t* ha = Heads[size_t(a)];
        const uint8_t* hb = Heads[size_t(b)];
        if (ha == nullptr) return false;
        if (hb == nullptr) return true;
        return Build.Before(ha, hb);
    }
    // Plays `source` up from its leaf; the winner of the last match takes the root.
    void Replay(int32_t source) {
        const int32_t count = int32_t(Heads.size());
        for (int32_t node = (source + count) / 2; node > 0; node /= 2) {
            if (Wins(Losers[size_t(node)], source)) std::swap(source, Losers[size_t(node)]);
        }
        Losers[0] = source;
    }
    // Reads the next chunk of a run when its last one is used up; false when
    // the run has no entry left.
    bool Fill(TRun& run) {
        return run.ChunkPos < run.Chunk.size() || Build.ReadRunChunk(run);
    }
    // Moves the source past the entry it handed out.
    void Advance(int32_t source) {
        const uint8_t*& head = Heads[size_t(source)];
        if (source == MemorySource()) {
            head = ++MemoryPos < Build.Order.size() ? Build.Entries.data() + Build.Order[MemoryPos] * Size : nullptr;
            return;
        }
        TRun& run = *Build.Runs[size_t(source)];
        run.ChunkPos += Size;
        head = Fill(run) ? run.Chunk.data() + run.ChunkPos : nullptr;
    }

    TBulkIndexBuild& Build;
    const size_t Size;
    size_t MemoryPos = 0;
    int32_t Pending = -1;                // the source of the entry last handed out
    std::vector<const uint8_t*> Heads;   // each source's next entry; nullptr when it has none
    std::vector<int32_t> Losers;         // [0] the winner, [1..] each inner node's loser
};

bool TBulkIndexBuild::ReadRunChunk(TRun& run) {
    const int64_t size = EntrySize();
    const int64_t left = run.Entries - run.FileOffset / size;
    if (left <= 0) return false;
    const int64_t count = std::min<int64_t>(left, std::max<int64_t>(1, RunChunkBytes / size));
    run.Chunk.resize(size_t(count * size));
    if (ReadFileAt(run.Handle, run.Chunk.data(), int32_t(run.Chunk.size()), run.FileOffset) !=
        int32_t(run.Chunk.size())) {
        RaiseOsError();
    }
    run.FileOffset += int64_t(run.Chunk.size());
    run.ChunkPos = 0;
    return true;
}

template <class Visit>
void TBulkIndexBuild::ForEachSorted(Visit&& visit) {
    const size_t size = size_t(EntrySize());
    if (Runs.empty() || Rising) {
        // Rising keys: each run follows the one before, the memory the last.
        for (const auto& run : Runs) {
            run->Rewind();
            while (ReadRunChunk(*run)) {
                for (size_t at = 0; at < run->Chunk.size(); at += size) visit(run->Chunk.data() + at);
            }
        }
        SortMemory();
        for (uint32_t n : Order) visit(Entries.data() + n * size);
        return;
    }
    TSortedSource source(*this);
    while (const uint8_t* entry = source.Next()) visit(entry);
}

std::vector<std::vector<int32_t>> TBulkIndexBuild::EqualKeyGroups() {
    std::vector<std::vector<int32_t>> groups;
    // Keys that rose all the way hold no two equal ones.
    if (!Unique || Rising) return groups;
    TKeyBuffer last{};
    int32_t lastRecord = 0;
    bool any = false;
    bool open = false;  // the last group holds the previous key
    ForEachSorted([&](const uint8_t* entry) {
        const int32_t record = EntryRecord(entry, KeySize);
        if (any && Comparator.CompareKeys(entry, last.data(), KeySize) == 0) {
            if (!open) groups.push_back({lastRecord});
            open = true;
            groups.back().push_back(record);
            return;
        }
        open = false;
        any = true;
        std::memcpy(last.data(), entry, size_t(KeySize));
        lastRecord = record;
    });
    return groups;
}

// Writes one level of the tree after the other, keeping the first key, page
// number and key total of every page written for the level above.
class TBulkIndexBuild::TTreeWriter {
public:
    explicit TTreeWriter(TBulkIndexBuild& build)
        : Build(build), Tree(build.Tree), KeySize(build.KeySize), Current(Tree.Pages) {}

    // The leaf level, entry by entry in order.
    void AddLeafEntry(const uint8_t* key, int32_t record) {
        if (!Current) StartPage(ptLeaf);
        int32_t packed = 0;
        int32_t prefix = 0;
        int32_t suffix = 0;
        if (Compressed) {
            prefix = ComputeEntryPrefix(Info, key, LeafCount > 0 ? LastKey.data() : nullptr);
            suffix = ComputeEntrySuffix(Info, key, prefix);
            packed = PackedEntrySize(Info, prefix, suffix);
            if (LeafCount > 0 && LeafPacked + packed > Current->GetDataSize()) {
                FinishLeaf();
                StartPage(ptLeaf);
                prefix = 0;
                suffix = ComputeEntrySuffix(Info, key, 0);
                packed = PackedEntrySize(Info, 0, suffix);
            }
        } else if (LeafCount >= LeafCapacity) {
            FinishLeaf();
            StartPage(ptLeaf);
        }
        // The slot as the page keeps it: key, record number, the compression
        // counts the page would compute, the rest zero. The slots' memory is
        // kept from leaf to leaf.
        const size_t slotSize = size_t(PageEntrySize(KeySize));
        const size_t at = size_t(LeafCount) * slotSize;
        if (LeafSlots.size() < at + slotSize) LeafSlots.resize(std::max(2 * LeafSlots.size(), at + slotSize));
        uint8_t* slot = LeafSlots.data() + at;
        std::memset(slot, 0, slotSize);
        std::memcpy(slot, key, size_t(KeySize));
        std::memcpy(slot + size_t(EntryReferenceOffset(KeySize)), &record, sizeof record);
        if (Compressed) {
            slot[EntryPrefixOffset(KeySize)] = uint8_t(prefix);
            slot[EntrySuffixOffset(KeySize)] = uint8_t(suffix);
        }
        std::memcpy(LastKey.data(), key, size_t(KeySize));
        LeafPacked += packed;
        ++LeafCount;
        ++Written;
    }

    // Ends the leaf level and writes the branch levels; the root's number,
    // 0 for an empty index.
    int32_t Finish() {
        if (!Current) return 0;
        FinishLeaf();
        if (Level.Pages.size() == 1) {
            Current->SetPageType(ptRootLeaf);
            Current->MarkModified();
            const int32_t root = Current->Number;
            Current.Reset();
            return root;
        }
        Current.Reset();
        for (int32_t depth = 2;; ++depth) {
            if (depth > TCursorPath::MaxLevels) Tree.RaiseError(VARNOK_TABLEFULL);
            TLevel below = std::move(Level);
            Level = TLevel{};
            const int32_t root = WriteBranchLevel(below);
            if (root != 0) return root;
        }
    }

    int64_t Written = 0;

private:
    // The pages of one level: first key, number and key total of each.
    struct TLevel {
        std::vector<uint8_t> Keys;
        std::vector<int32_t> Pages;
        std::vector<int64_t> Counts;
    };

    // Takes a new page of `type` as the current one, linked after the page
    // written before it on the level.
    void StartPage(uint8_t type) {
        TPinnedPage fresh(Tree.Pages);
        Tree.AllocPage(fresh);
        fresh->SetPageType(type);
        if (Info.KeySize == 0) {
            Info = fresh->KeyInfo();
            Compressed = IsCompressedLeaf(Info, ptLeaf);
            fresh->SetPageType(ptLeaf);
            LeafCapacity = fresh->GetCapacity();
            if (LeafCapacity < 1) Tree.RaiseCorrupt();
            fresh->SetPageType(type);
        }
        if (Current) {
            fresh->SetPriorPage(Current->Number);
            Current->SetNextPage(fresh->Number);
            Current->MarkModified();
        }
        fresh->MarkModified();
        // The page before is released once its successor is linked to it.
        Current.Reset(fresh.Detach());
    }

    void FinishLeaf() {
        TPage& page = *Current;
        page.SetKeyCount(LeafCount);
        // The slots are laid out as the page keeps them, compression counts
        // included: one copy.
        std::memcpy(page.EntrySlots(1), LeafSlots.data(), size_t(LeafCount) * size_t(PageEntrySize(KeySize)));
        page.ComputePackedSize();
        page.MarkModified();
        assert(!page.IsFull());
        Level.Keys.insert(Level.Keys.end(), LeafSlots.data(), LeafSlots.data() + KeySize);
        Level.Pages.push_back(page.Number);
        Level.Counts.push_back(LeafCount);
        LeafCount = 0;
        LeafPacked = 0;
    }

    // Writes the branch pages over `below`; the root's number when the level
    // took one page, else 0.
    int32_t WriteBranchLevel(const TLevel& below) {
        const int64_t entries = int64_t(below.Pages.size());
        int32_t capacity = 0;
        {
            const std::unique_ptr<TPage> probe = Tree.Pages.NewPageBuffer();
            probe->Clear(Build.Slot);
            probe->SetPageType(ptBranch);
            capacity = probe->GetCapacity();
        }
        if (capacity < 2) Tree.RaiseCorrupt();
        const int64_t pages = (entries + capacity - 1) / capacity;
        const bool root = pages == 1;
        int64_t next = 0;
        for (int64_t p = 0; p < pages; ++p) {
            // Spread evenly: every page of the level holds at least half its capacity.
            const int64_t take = entries / pages + (p < entries % pages ? 1 : 0);
            StartPage(root ? ptRootBranch : ptBranch);
            TPage& page = *Current;
            page.SetKeyCount(int32_t(take));
            int64_t total = 0;
            for (int32_t n = 1; n <= int32_t(take); ++n, ++next) {
                page.SetKey(n, below.Keys.data() + next * KeySize);
                page.SetKeyReference(n, below.Pages[size_t(next)]);
                page.SetSubtreeCount(n, int32_t(below.Counts[size_t(next)]));
                total += below.Counts[size_t(next)];
            }
            page.ComputePackedSize();
            page.MarkModified();
            Level.Keys.insert(Level.Keys.end(), page.GetKey(1), page.GetKey(1) + KeySize);
            Level.Pages.push_back(page.Number);
            Level.Counts.push_back(total);
        }
        const int32_t number = Current->Number;
        Current.Reset();
        return root ? number : 0;
    }

    TBulkIndexBuild& Build;
    TBTree& Tree;
    const int32_t KeySize;
    TPinnedPage Current;  // the page being filled
    TPageKeyInfo Info;    // of the index, from its first page
    bool Compressed = false;
    int32_t LeafCapacity = 0;
    std::vector<uint8_t> LeafSlots;  // the current leaf's entries as page slots, `LeafCount` of them
    int32_t LeafCount = 0;
    int32_t LeafPacked = 0;          // packed bytes of a compressed leaf's entries
    TKeyBuffer LastKey{};
    TLevel Level;                    // the level being written
};

TBulkIndexBuild::~TBulkIndexBuild() = default;

void TBulkIndexBuild::WriteHeldLeaves() {
    // Leaves go before every run and into the index's own empty tree; else
    // the keys wait as any others do.
    TIndexPages& pages = Tree.Pages;
    if (!Rising || !Runs.empty() || Tree.Position.IndexNumber != Slot || pages.GetIndexSlot() != Slot ||
        pages.GetRootPage() != 0)
        return;
    if (!Leaves) {
        Tree.ForgetRightEdge();
        Leaves = std::make_unique<TTreeWriter>(*this);
        LeavesGeneration = pages.GetGeneration();
    } else if (pages.GetGeneration() != LeavesGeneration) {
        // The pages were read again: the leaf being filled is no longer held.
        Tree.RaiseCorrupt();
    }
    // The last record's keys stay, so that a failed append can take them back.
    const size_t size = size_t(EntrySize());
    size_t written = Entries.size() / size;
    const int32_t last = EntryRecord(Entries.data() + (written - 1) * size, KeySize);
    while (written > 0 && EntryRecord(Entries.data() + (written - 1) * size, KeySize) == last) --written;
    if (written == 0) return;
    for (size_t i = 0; i < written; ++i) {
        const uint8_t* entry = Entries.data() + i * size;
        Leaves->AddLeafEntry(entry, EntryRecord(entry, KeySize));
    }
    std::memcpy(LastSpilled.data(), Entries.data() + (written - 1) * size, size_t(KeySize));
    Entries.erase(Entries.begin(), Entries.begin() + std::ptrdiff_t(written * size));
}

std::vector<int32_t> TBulkIndexBuild::Write(const std::vector<int32_t>& skip, const TBulkProgress& progress,
                                            bool keepEqualKeys) {
    TIndexPages& pages = Tree.Pages;
    if (Tree.Position.IndexNumber != Slot || pages.GetIndexSlot() != Slot || pages.GetRootPage() != 0) {
        Tree.RaiseCorrupt();
    }
    // Leaves written as the keys came hold every key, none left out.
    if (Leaves && (!skip.empty() || pages.GetGeneration() != LeavesGeneration)) Tree.RaiseCorrupt();
    Tree.ForgetRightEdge();
    std::vector<int32_t> dropped;
    // A small index (a grouped result) mostly fits one leaf, which needs none
    // of the levels' bookkeeping; progress is reported entry by entry as the
    // general writing goes.
    if (!progress && Runs.empty() && !Leaves && WriteOneLeaf(skip, keepEqualKeys, dropped)) return dropped;
    // The writing goes on after the leaves written as the keys came.
    const std::unique_ptr<TTreeWriter> owned = Leaves ? std::move(Leaves) : std::make_unique<TTreeWriter>(*this);
    TTreeWriter& writer = *owned;
    TKeyBuffer last{};
    bool any = false;
    int64_t visited = 0;
    const int64_t step = std::max<int64_t>(1, Added / 100);
    ForEachSorted([&](const uint8_t* entry) {
        const int32_t record = EntryRecord(entry, KeySize);
        if (progress && ++visited % step == 0) progress(visited, Added);
        if (!skip.empty() && std::binary_search(skip.begin(), skip.end(), record)) return;
        if (Unique && !keepEqualKeys) {
            if (any && Comparator.CompareKeys(entry, last.data(), KeySize) == 0) {
                dropped.push_back(record);
                return;
            }
            std::memcpy(last.data(), entry, size_t(KeySize));
            any = true;
        }
        writer.AddLeafEntry(entry, record);
    });
    const int32_t root = writer.Finish();
    if (root != 0) pages.SetRootPage(root);
    if (progress) progress(Added, Added);
    std::sort(dropped.begin(), dropped.end());
    return dropped;
}

bool TBulkIndexBuild::WriteOneLeaf(const std::vector<int32_t>& skip, bool keepEqualKeys,
                                   std::vector<int32_t>& dropped) {
    const TPageKeyInfo info = Tree.Pages.File.KeyInfoOf(Slot);
    const int32_t dataSize = Tree.Pages.File.GetBufferSize();
    const bool compressed = IsCompressedLeaf(info, ptLeaf);
    // The leaf capacity the general writing checks (a leaf page's `GetCapacity`).
    const int32_t capacity = KeySize + 4 > 0 ? dataSize / (KeySize + 4) : 0;
    const size_t size = size_t(EntrySize());
    const int64_t count = int64_t(Entries.size() / size);
    // More keys than a leaf can hold need the general writing, refused keys
    // or not; so does a capacity the general writing refuses. Uncompressed
    // keys within the capacity fit; compressed ones are counted below.
    if (capacity < 1 || count > (compressed ? MaxEntriesInArea(info, ptLeaf, dataSize) : capacity)) return false;
    SortMemory();
    // The entries kept are gathered at the front of `Order`: a fallback to the
    // general writing sorts again.
    const uint8_t* const base = Entries.data();
    const uint8_t* previous = nullptr;  // the last entry kept
    int32_t kept = 0;
    int64_t packed = 0;
    for (size_t i = 0; i < Order.size(); ++i) {
        const uint8_t* entry = base + Order[i] * size;
        const int32_t record = EntryRecord(entry, KeySize);
        if (!skip.empty() && std::binary_search(skip.begin(), skip.end(), record)) continue;
        if (Unique && !keepEqualKeys && previous != nullptr &&
            Comparator.CompareKeys(entry, previous, KeySize) == 0) {
            dropped.push_back(record);
            continue;
        }
        if (compressed) {
            const int32_t prefix = ComputeEntryPrefix(info, entry, previous);
            packed += PackedEntrySize(info, prefix, ComputeEntrySuffix(info, entry, prefix));
            // As the general writing: a leaf takes its first entry whatever its size.
            if (kept > 0 && packed > dataSize) {
                dropped.clear();
                return false;
            }
        }
        Order[size_t(kept++)] = Order[i];
        previous = entry;
    }
    std::sort(dropped.begin(), dropped.end());
    if (kept == 0) return true;
    TPinnedPage page(Tree.Pages);
    Tree.AllocPage(page);
    page->SetPageType(ptRootLeaf);
    page->SetKeyCount(kept);
    // The slots as the general writing lays them out: key, record number, the
    // rest zero but the compression counts.
    const size_t slotSize = size_t(PageEntrySize(KeySize));
    uint8_t* slot = page->EntrySlots(1);
    previous = nullptr;
    for (int32_t n = 0; n < kept; ++n, slot += slotSize) {
        const uint8_t* entry = base + Order[size_t(n)] * size;
        std::memcpy(slot, entry, size_t(KeySize) + sizeof(int32_t));
        if (compressed) {
            const int32_t prefix = ComputeEntryPrefix(info, entry, previous);
            slot[EntryPrefixOffset(KeySize)] = uint8_t(prefix);
            slot[EntrySuffixOffset(KeySize)] = uint8_t(ComputeEntrySuffix(info, entry, prefix));
        }
        previous = entry;
    }
    page->ComputePackedSize();
    page->MarkModified();
    assert(!page->IsFull());
    Tree.Pages.SetRootPage(page->Number);
    return true;
}

void TBulkIndexBuild::InsertInOrder() {
    if (Tree.Position.IndexNumber != Slot || Tree.Pages.GetIndexSlot() != Slot || Leaves) Tree.RaiseCorrupt();
    ForEachSorted([&](const uint8_t* entry) { Tree.InsertKey(entry, EntryRecord(entry, KeySize)); });
}

std::vector<TBrokenRecord> RecordsBreakingUniqueKeys(
    const std::vector<std::vector<std::vector<int32_t>>>& groupsByIndex) {
    // Per index: the group each record of a group belongs to.
    std::vector<std::unordered_map<int32_t, size_t>> groupOf(groupsByIndex.size());
    std::vector<int32_t> candidates;
    for (size_t i = 0; i < groupsByIndex.size(); ++i) {
        for (size_t g = 0; g < groupsByIndex[i].size(); ++g) {
            for (int32_t record : groupsByIndex[i][g]) {
                groupOf[i].emplace(record, g);
                candidates.push_back(record);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::unordered_set<int32_t> gone;
    std::vector<TBrokenRecord> broken;
    for (int32_t record : candidates) {
        for (size_t i = 0; i < groupsByIndex.size(); ++i) {
            const auto found = groupOf[i].find(record);
            if (found == groupOf[i].end()) continue;
            const std::vector<int32_t>& group = groupsByIndex[i][found->second];
            const bool held = std::any_of(group.begin(), group.end(),
                                          [&](int32_t other) { return other < record && gone.count(other) == 0; });
            if (held) {
                gone.insert(record);
                broken.push_back({record, int32_t(i)});
                break;
            }
        }
    }
    return broken;
}

}  // namespace varnok4
