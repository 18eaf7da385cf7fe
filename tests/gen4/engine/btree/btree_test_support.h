// A small harness for the B-tree: the part of a cursor the tree works for.
//
// `TreeHarness` owns an index file of a fake table in a private folder, one index
// defined in it, the position and the tree over that index, and answers what the
// tree asks of its cursor (names, record counts, moves by n). Keys are built from
// numbers: a NULL byte 1, the number big-endian, zeros up to the key size, and in
// a non-unique index the record id big-endian in the last 4 bytes.
//
// `CheckTree` compares the whole tree with the keys it should hold and checks
// every structural invariant: page types, level links, key order, branch keys
// equal to their children's first keys, subtree counts equal to the keys below,
// no empty page, and every page of the file either in the tree or on the free
// list exactly once.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/formats/index_test_support.h"

namespace varnok4_test {

using TKey = std::vector<uint8_t>;

struct TreeOptions {
    int32_t PageSize = 4096;
    int32_t KeySize = 8;
    bool Unique = true;
    uint8_t Compression = varnok4::IndexCompressionNone;
    int32_t Slot = 0;          // 31: the full-text slot, whose index keeps no key counts
    bool Descending = false;   // the one key field sorts descending
    bool SmallCache = false;   // the engine's default index cache (about 16 pages)
};

// The table of the index file. It can play another program changing the table:
// the next `Refusals` cache misses find it changed, and its caches are dropped.
class TreeTable : public FakeIndexTable {
public:
    bool ConfirmTable(varnok4::TDataCursor*) override {
        if (Refusals == 0) return false;
        --Refusals;
        ++Refused;
        File->FreeBuffers();
        return true;
    }

    varnok4::TIndexFile* File = nullptr;
    int32_t Refusals = 0;
    int32_t Refused = 0;
};

// The engine of a harness, with an index cache large enough for every page of
// the tests unless a tight cache is asked for.
class HarnessEngine {
public:
    explicit HarnessEngine(bool smallCache) {
        varnok4::InstallGlobalEngine(nullptr, &Engine);
        if (!smallCache) Engine.SetMaxTableIndexBufferSize(64 << 20);
        Engine.Activate("varnok.lck");
    }
    ~HarnessEngine() {
        Engine.Deactivate();
        varnok4::InstallGlobalEngine(nullptr, nullptr);
    }
    HarnessEngine(const HarnessEngine&) = delete;
    HarnessEngine& operator=(const HarnessEngine&) = delete;

    varnok4::TDataEngine Engine;
};

class TreeHarness : public varnok4::TBTreeOwner {
public:
    explicit TreeHarness(const TreeOptions& options = {})
        : Options(options), Engine(options.SmallCache), File(MakeFile(options)), Pages(*File, nullptr),
          Tree(*this, Pages, Position) {
        File->CreateFile();
        File->WriteHeader(false);
        varnok4::TIndexDescriptor index;
        index.SetName(options.Slot == varnok4::TextIndexSlot ? varnok4::TextIndexName : "");
        index.SetKeySize(uint16_t(options.KeySize));
        index.SetUnique(options.Unique);
        index.SetCompression(options.Compression);
        index.SetFieldCount(1);
        index.SetFieldNumber(0, -1);
        index.SetNoKeyCounts(options.Slot == varnok4::TextIndexSlot);
        File->SetIndexDescriptor(options.Slot, index);
        File->WriteIndexDescriptors(true);
        // One key field over the key (less the record id of a non-unique key).
        const int32_t fieldBytes = options.KeySize - (options.Unique ? 0 : 4);
        Comparator = varnok4::TKeyComparator(0, {{fieldBytes - 1, false, options.Descending}});
        Tree.SelectIndex(options.Slot, &Comparator);
        Position.RangeFirstOrdinal = 1;
    }

    // --- What the tree asks of its cursor ----------------------------------------
    std::string GetDisplayName() override { return "Orders"; }
    std::string GetDatabaseName() override { return "Sales"; }
    int32_t GetTableRecordCount() override { return TableRecords; }
    void SetTableRecordCount(int32_t count) override { TableRecords = count; }
    int32_t GetPhysicalRecordCount() override { return PhysicalRecords; }
    bool InTransaction() override { return false; }
    void RebuildFilteredKeyList() override { ++Rebuilds; }
    // The cursor's move over visible keys, reduced to the index walk.
    void MoveBy(int32_t n) override {
        ++Moves;
        varnok4::TBTreePosition& p = Position;
        const bool forward = n > 0;
        for (int32_t i = 0; i < (forward ? n : -n); ++i) {
            varnok4::TStepResult r = forward ? Tree.NextMatchingKey(*p.WorkPage, p.WorkSlot, p.Ordinal)
                                             : Tree.PriorMatchingKey(*p.WorkPage, p.WorkSlot, p.Ordinal);
            if (!r.Found) {
                if (r.Moved) {
                    if (forward) {
                        Tree.PriorMatchingKey(*p.WorkPage, p.WorkSlot, p.Ordinal);
                    } else {
                        Tree.NextMatchingKey(*p.WorkPage, p.WorkSlot, p.Ordinal);
                    }
                }
                p.Eof = forward;
                p.Bof = !forward;
                return;
            }
            p.Bof = false;
            p.Eof = false;
        }
    }

    // --- Keys ----------------------------------------------------------------------------
    TKey Key(uint32_t value, uint32_t recordId = 0) const {
        TKey key(size_t(Options.KeySize), 0);
        key[0] = 1;
        PutBigEndian(&key[1], value);
        const int32_t room = Options.KeySize - 9;
        const int32_t filler = room > 0 ? int32_t((uint64_t(value) * 7919) % uint64_t(room + 1)) : 0;
        for (int32_t i = 0; i < filler; ++i) key[size_t(5 + i)] = uint8_t((value + uint32_t(i)) | 1);
        if (!Options.Unique) PutBigEndian(&key[size_t(Options.KeySize - 4)], recordId);
        return key;
    }
    static void PutBigEndian(uint8_t* at, uint32_t value) {
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (24 - 8 * i));
    }
    // The key's number back.
    static uint32_t ValueOf(const uint8_t* key) {
        return uint32_t(key[1]) << 24 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 8 | key[4];
    }
    int Compare(const TKey& a, const TKey& b) const {
        return Comparator.CompareKeys(a.data(), b.data(), Options.KeySize);
    }
    struct Less {
        const TreeHarness* Harness;
        bool operator()(const TKey& a, const TKey& b) const { return Harness->Compare(a, b) < 0; }
    };
    using TReference = std::set<TKey, Less>;
    TReference NewReference() const { return TReference(Less{this}); }

    // Adds the key of `value` with record number `value` (and record id `value`).
    void Insert(uint32_t value) {
        Tree.InsertKey(Key(value, value).data(), int32_t(value));
        ++TableRecords;
    }
    void Delete(uint32_t value) {
        Tree.DeleteKey(Key(value, value).data());
        --TableRecords;
    }
    // A view over the whole index, as the cursor keeps it without a range.
    void ResetView() {
        Position.RangeActive = false;
        Position.RangeFirstOrdinal = 1;
        Position.RangeLastOrdinal = TableRecords;
        Position.Bof = false;
        Position.Eof = false;
    }
    uint32_t CurrentValue() const {
        const uint8_t* key = Tree.GetCurrentKey();
        return key == nullptr ? 0 : ValueOf(key);
    }

    // --- Pages -------------------------------------------------------------------------------
    // A copy of page `number`.
    std::unique_ptr<varnok4::TPage> CopyPage(int32_t number) {
        auto copy = Pages.NewPageBuffer();
        varnok4::TPage* page = nullptr;
        EXPECT_TRUE(Pages.ReadIndexPage(number, page));
        copy->Assign(*page);
        Pages.ReleasePage(page);
        return copy;
    }
    // Writes every modified page and the header, then reads the file again.
    void FlushAndReopen() {
        File->FlushBuffers(false);
        File->WriteHeader(false);
        File->WriteIndexDescriptors(false);
        File->Close();
        File->Open();
    }

    // "" when the tree holds exactly `keys` (in index order) and every invariant
    // holds; otherwise what is wrong.
    template <class Keys>
    std::string CheckTree(const Keys& keys) {
        std::ostringstream out;
        const int32_t pageCount = Pages.GetPageCount();
        std::vector<int> seen(size_t(pageCount) + 1, 0);
        const std::vector<TKey> expected(keys.begin(), keys.end());
        const bool counted = !File->KeyInfoOf(Options.Slot).NoKeyCounts;
        // Each level from the root down, as the chain of its page links.
        std::vector<std::vector<std::unique_ptr<varnok4::TPage>>> levels;
        std::vector<int32_t> children;  // the child references of the level above, in order
        for (int32_t first = Pages.GetRootPage(); first != 0;) {
            if (levels.size() >= 64) return "deeper than 64 levels";
            const bool rootLevel = levels.empty();
            auto& level = levels.emplace_back();
            std::vector<int32_t> chain, next;
            for (int32_t n = first, prior = 0; n != 0; prior = n, n = level.back()->GetNextPage()) {
                if (n < 1 || n > pageCount || seen[size_t(n)]++) {
                    return "page link out of order at " + std::to_string(n);
                }
                level.push_back(CopyPage(n));
                const varnok4::TPage& page = *level.back();
                chain.push_back(n);
                const uint8_t type = page.GetPageType();
                if (rootLevel != (type == varnok4::ptRootBranch || type == varnok4::ptRootLeaf))
                    out << "page " << n << " has type " << int(type) << "; ";
                if (page.IsLeaf() != level.front()->IsLeaf()) out << "page " << n << " mixes leaves and branches; ";
                if (page.GetKeyCount() < 1) return "page " + std::to_string(n) + " is empty";
                if (page.GetPriorPage() != prior) out << "page " << n << " prior link; ";
                for (int32_t s = 1; page.IsBranch() && s <= page.GetKeyCount(); ++s) {
                    next.push_back(page.GetKeyReference(s));
                }
            }
            if (rootLevel ? chain.size() != 1 : chain != children)
                out << "level " << levels.size() << " differs from the references above it; ";
            if (level.front()->IsLeaf()) break;
            children = next;
            first = next.front();
        }
        // Keys in order along every level; the leaves hold exactly the expected keys.
        for (size_t depth = 0; depth < levels.size(); ++depth) {
            std::vector<TKey> levelKeys;
            for (const auto& page : levels[depth]) {
                for (int32_t s = 1; s <= page->GetKeyCount(); ++s) {
                    levelKeys.emplace_back(page->GetKey(s), page->GetKey(s) + Options.KeySize);
                    if (levelKeys.size() > 1 && Compare(levelKeys[levelKeys.size() - 2], levelKeys.back()) >= 0)
                        out << "keys out of order on page " << page->Number << "; ";
                    if (page->IsLeaf() && page->GetKeyReference(s) != int32_t(ValueOf(levelKeys.back().data())))
                        out << "record number on page " << page->Number << "; ";
                }
            }
            if (depth + 1 == levels.size() && levelKeys != expected)
                out << "leaves hold " << levelKeys.size() << " keys, " << expected.size() << " expected; ";
        }
        if (levels.empty() && !expected.empty()) out << "empty index, " << expected.size() << " keys expected; ";
        // Branch entries: the child's first key and the keys below it, counted
        // from the leaves up.
        std::vector<int64_t> below(size_t(pageCount) + 1, 0);
        std::vector<const varnok4::TPage*> byNumber(size_t(pageCount) + 1, nullptr);
        for (size_t depth = levels.size(); depth-- > 0;) {
            for (const auto& page : levels[depth]) {
                byNumber[size_t(page->Number)] = page.get();
                if (page->IsLeaf()) {
                    below[size_t(page->Number)] = page->GetKeyCount();
                    continue;
                }
                for (int32_t s = 1; s <= page->GetKeyCount(); ++s) {
                    const int32_t child = page->GetKeyReference(s);
                    below[size_t(page->Number)] += below[size_t(child)];
                    if (std::memcmp(page->GetKey(s), byNumber[size_t(child)]->GetKey(1), size_t(Options.KeySize)) != 0)
                        out << "branch key of page " << page->Number << " entry " << s << "; ";
                    const int64_t want = counted ? below[size_t(child)] : 0;
                    if (page->GetSubtreeCount(s) != want)
                        out << "count of page " << page->Number << " entry " << s << ": " << page->GetSubtreeCount(s)
                            << " for " << want << "; ";
                }
            }
        }
        // Every other page is on the free list, once.
        for (int32_t n = File->GetHeader().FreePage; n != 0;) {
            if (n < 1 || n > pageCount || seen[size_t(n)]++) return "free list out of order at " + std::to_string(n);
            n = CopyPage(n)->GetNextPage();
        }
        for (int32_t n = 1; n <= pageCount; ++n) {
            if (seen[size_t(n)] != 1) out << "page " << n << " neither in the tree nor free; ";
        }
        const int32_t root = Pages.GetRootPage();
        if (root != 0 && !Tree.VerifyIndexSubtree(root, nullptr, int64_t(expected.size())))
            out << "VerifyIndexSubtree failed; ";
        return out.str();
    }

    std::unique_ptr<varnok4::TIndexFile> MakeFile(const TreeOptions& options) {
        Table.PageSize = options.PageSize;
        auto file = std::make_unique<varnok4::TIndexFile>(Table);
        file->FileName = Folder.Path("orders.idx");
        Table.File = file.get();
        return file;
    }

    TreeOptions Options;
    HarnessEngine Engine;
    TempFolder Folder;
    TreeTable Table;
    std::unique_ptr<varnok4::TIndexFile> File;
    varnok4::TKeyComparator Comparator;
    varnok4::TIndexPages Pages;
    varnok4::TBTreePosition Position;
    varnok4::TBTree Tree;
    int32_t TableRecords = 0;
    int32_t PhysicalRecords = 1 << 30;
    int32_t Rebuilds = 0;
    int32_t Moves = 0;
};

}  // namespace varnok4_test
