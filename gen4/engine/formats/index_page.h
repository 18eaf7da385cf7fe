// Index pages: the cached buffer of one page of the index file, its entries
// unpacked in memory, and the packing of those entries into the page image.
//
// In memory a page is its 13-byte header (index_file_format.h) and an array of
// fixed-size entry slots, one per key, so that searches index and compare keys
// directly. A slot is `PageEntrySize` = key size + 10 bytes:
//
//   key (K) | reference int32 | subtree count int32 | prefix count | suffix count
//
// The reference is a leaf entry's physical record number or a branch entry's
// child page; the subtree count is the number of keys below a branch entry. The
// two counts say how many leading bytes a compressed leaf entry shares with the
// entry before it and how many trailing zero bytes it drops.
//
// On disk (page offset 13 on) the entries follow one another, K = key size,
// P = prefix count, S = suffix count:
//
//   branch, counts kept            key (K), reference (4), subtree count (4)
//   branch, no-key-counts index    key (K), reference (4)
//   leaf, compression 0            key (K), reference (4)
//   leaf, compression 1            P, key bytes P..K-1, reference (4)
//   leaf, compression 2            S, key bytes 0..K-S-1, reference (4)
//   leaf, compression 3            P, S, key bytes P..K-S-1, reference (4)
//
// In a non-unique index the last 4 key bytes are the record id; when at least 5
// key bytes follow the prefix, the dropped zeros are those just before the
// record id, which is always stored whole. The first entry of a page has prefix
// count 0 (a stored prefix byte there is ignored).
//
// A page of fixed-size entries (branches, and leaves of uncompressed indexes)
// is loaded as it lies on disk: its packed entries already are fixed-size slots
// (key, reference, and on a counted branch the subtree count, little-endian), so
// searches and steps read them in place and a load costs one copy of the area
// rather than the unpacking of every entry, most of which a search never looks
// at. Its key, reference and subtree count lie where a full slot's do, so keys
// are set, inserted and deleted in the packed slots themselves, and saving the
// page copies its area rather than packing every entry again: a commit that
// changes one key of a leaf lays the page out for the cost of a copy. Only a
// change of the page's type or key count, or a bulk move of slots, unpacks it
// into full slots. Compressed leaves are unpacked when loaded, as their keys
// depend on the entries before them.
//
// Invariants of a loaded or packed page:
// - Entries live in the buffer's data: key count x `PageEntrySize` bytes after
//   every change of the count (a page of type 4 instead holds its whole data
//   area), or key count x `FixedEntrySize` bytes while a loaded page is still
//   read in place. Positions are always derived from the key count.
// - On a compressed leaf the packed length is the sum of the packed sizes of the
//   entries under their stored counts; it is 0 on branch pages and pages of
//   uncompressed indexes.
// - Counts read from disk are checked before they are used: a page whose key
//   count, packed length, prefix or suffix counts cannot describe its bytes is
//   corrupt (8965) and nothing outside the page is read or written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gen4/engine/files/buffer.h"
#include "gen4/engine/formats/index_file_format.h"

namespace varnok4 {

class TIndexFile;

// What a page needs to know of its index to lay out its entries.
struct TPageKeyInfo {
    int32_t KeySize = 0;
    bool Unique = false;
    bool NoKeyCounts = false;        // branch entries carry no subtree counts
    uint8_t Compression = IndexCompressionNone;
};

constexpr bool IsBranchPageType(uint8_t pageType) {
    return pageType == ptRootBranch || pageType == ptBranch;
}
constexpr bool IsLeafPageType(uint8_t pageType) { return pageType == ptRootLeaf || pageType == ptLeaf; }

// Bytes of one entry slot in memory.
constexpr int32_t PageEntrySize(int32_t keySize) { return keySize + 10; }
// Offsets inside a slot.
constexpr int32_t EntryReferenceOffset(int32_t keySize) { return keySize; }
constexpr int32_t EntryCountOffset(int32_t keySize) { return keySize + 4; }
constexpr int32_t EntryPrefixOffset(int32_t keySize) { return keySize + 8; }
constexpr int32_t EntrySuffixOffset(int32_t keySize) { return keySize + 9; }

// True for a leaf page of an index whose entries are stored compressed (modes 1
// to 3; any other mode value is taken as none).
inline bool IsCompressedLeaf(const TPageKeyInfo& info, uint8_t pageType) {
    return IsLeafPageType(pageType) && info.Compression >= IndexCompressionPrefix &&
           info.Compression <= IndexCompressionFull;
}

// Leading bytes `key` shares with `previous` (nullptr for the first entry: 0), at
// most K and 254. Only modes 1 and 3 keep a prefix; others answer 0.
int32_t ComputeEntryPrefix(const TPageKeyInfo& info, const uint8_t* key, const uint8_t* previous);
// Trailing zero bytes `key` can drop after a prefix of `prefix` bytes (modes 2 and
// 3; others answer 0): unique keys count from their last byte, at most K - P;
// non-unique keys count from the byte before the record id, at most K - P - 4,
// and drop nothing when fewer than 5 bytes follow the prefix. At most 254.
int32_t ComputeEntrySuffix(const TPageKeyInfo& info, const uint8_t* key, int32_t prefix);
// Packed bytes of a compressed leaf entry with the given counts.
int32_t PackedEntrySize(const TPageKeyInfo& info, int32_t prefix, int32_t suffix);
// Packed bytes of one entry whose size does not depend on its key: branch
// entries and entries of uncompressed leaves.
int32_t FixedEntrySize(const TPageKeyInfo& info, uint8_t pageType);
// The most entries `areaSize` packed bytes can hold on a page of this type; a
// larger key count read from disk is corrupt.
int32_t MaxEntriesInArea(const TPageKeyInfo& info, uint8_t pageType, int32_t areaSize);

// Packs `count` entry slots into `area`. The prefix and suffix counts of the
// entries of a compressed leaf are recomputed from the keys (and stored back in
// the slots) so that the image always decodes to the same keys. Returns the bytes
// written, or -1 when they do not fit in `area`, in which case `area` may hold a
// partial image. Nothing is read or written outside the two spans.
int32_t PackPageEntries(const TPageKeyInfo& info, uint8_t pageType, std::span<uint8_t> entries,
                        int32_t count, std::span<uint8_t> area);
// The lowest and highest reference of a page's entries (both 0 for no entries).
struct TReferenceRange {
    int32_t Lowest = 0;
    int32_t Highest = 0;
};

// Unpacks `count` entries from `area` into `entries` (count x `PageEntrySize`
// bytes). `packedSize` is the header's packed length, used for compressed leaves.
// False when the bytes cannot be such a packing: a count the area cannot hold, a
// packed length beyond the area or different from the bytes the entries take, a
// prefix or suffix count beyond its bounds. Nothing is read or written outside
// the two spans, also for false. `references`, when given, receives the range of
// the references unpacked.
bool UnpackPageEntries(const TPageKeyInfo& info, uint8_t pageType, std::span<const uint8_t> area,
                       int32_t count, int32_t packedSize, std::span<uint8_t> entries,
                       TReferenceRange* references = nullptr);

// One page of an index file in the cache. Entry numbers are 1-based; accessors
// of an entry expect 1 <= n <= key count (asserted in the test build).
class TPage : public TBuffer {
public:
    explicit TPage(TIndexFile* owner);

    // Data, header and key description. A page copied from a page remembers
    // which version of it the copy shows (`IsCopyOf`).
    void Assign(const TBuffer& other) override;
    // True when this page is an unchanged copy of `page` as it stands: copied
    // from it by `Assign`, and neither of the two changed, loaded, cleared or
    // renumbered since. A reader keeping a copy re-copies only when this is false.
    bool IsCopyOf(const TPage& page) const { return CopiedVersion == page.Version && OwnVersion == Version; }
    // Header, key description and entry bytes equal (the test build's check
    // of a copy that `IsCopyOf` kept).
    bool SameContents(const TPage& page) const;
    // Zeroes the header and empties the entries, and takes the key description of
    // index `indexNumber` (0..31; -128 and -1 denote pages of no index, whose key
    // description is all zero).
    void Clear(int32_t indexNumber) override;
    // A load needs the key description: the page is cleared as for `Clear`
    // (which fills no bytes).
    void PrepareToLoad(int32_t indexNumber) override { Clear(indexNumber); }
    // Deciphers a copy of the page image (page size bytes) when the table is
    // encrypted, takes the header and unpacks the entries. A page that fails the
    // checks is left cleared and raises 8965. A loaded page is unchecked until
    // the reader that asked for it has checked its references.
    void LoadData(const uint8_t* image) override;
    // Writes the header and the packed entries (page size bytes, zero-padded),
    // enciphered when the table is encrypted. Entries that no longer fit raise
    // 8965.
    void SaveData(uint8_t* image) override;

    // --- Header ---------------------------------------------------------------
    uint8_t GetPageType() const { return PageType; }
    void SetPageType(uint8_t pageType);
    int32_t GetKeyCount() const { return KeyCount; }
    // Resizes the entry area; new entries are zero.
    void SetKeyCount(int32_t count);
    int32_t GetPriorPage() const { return PriorPage; }
    void SetPriorPage(int32_t page);
    int32_t GetNextPage() const { return NextPage; }
    void SetNextPage(int32_t page);
    // The packed length of a compressed leaf (0 on other pages).
    int32_t GetPackedSize() const { return PackedLength; }
    bool IsBranch() const { return IsBranchPageType(PageType); }
    bool IsLeaf() const { return IsLeafPageType(PageType); }

    // --- Entries ----------------------------------------------------------------
    // Keys change only through the setters, which keep a page read in place
    // in its packed slots.
    const uint8_t* GetKey(int32_t n) const;
    // The full slots (`PageEntrySize` bytes each) from entry n on, for moving
    // entries between pages in bulk; a page read in place is unpacked first.
    // The caller marks the page modified when it writes.
    uint8_t* EntrySlots(int32_t n) {
        Unpack();
        return Entry(n);
    }
    // Copies key size bytes.
    void SetKey(int32_t n, const uint8_t* key);
    // 0 on an empty page.
    int32_t GetKeyReference(int32_t n) const;
    void SetKeyReference(int32_t n, int32_t reference);
    // Opens a slot after entry `position` (0: before entry 1), copies the key into
    // it (reference, subtree count and compression counts zero) and advances
    // `position` to the new entry.
    void InsertKey(int32_t& position, const uint8_t* key);
    // Closes slot `position`; a position beyond the new count is pulled back to it.
    void DeleteKey(int32_t& position);
    // 1 on leaf pages, 0 on an empty page.
    int32_t GetSubtreeCount(int32_t n) const;
    // These three do nothing on leaf pages, on pages of a no-key-counts index and
    // on empty pages.
    void SetSubtreeCount(int32_t n, int32_t count);
    void IncSubtreeCount(int32_t n);
    void DecSubtreeCount(int32_t n);
    // Leaf: the key count; branch: the sum of the subtree counts.
    int64_t GetTotalCount() const;
    // Branch: the sum of the subtree counts of entries 1..n-1; leaf: n - 1.
    int64_t CountBefore(int32_t n) const;

    // --- Compression bookkeeping --------------------------------------------------
    int32_t GetPrefixCount(int32_t n) const;
    void SetPrefixCount(int32_t n, int32_t count);
    int32_t GetSuffixCount(int32_t n) const;
    void SetSuffixCount(int32_t n, int32_t count);
    // The counts entry n would take now (against entry n - 1; 0 for entry 1).
    int32_t ComputePrefixCount(int32_t n) const;
    int32_t ComputeSuffixCount(int32_t n, int32_t prefix) const;
    // After entry n was inserted (`inserted`), or before it is deleted, brings the
    // counts of entry n and its successor and the packed length up to date. On
    // branch pages and pages of uncompressed indexes the packed length becomes 0.
    void UpdateCompression(int32_t n, bool inserted);
    // Recomputes the packed length from the stored counts and returns it.
    int32_t ComputePackedSize();

    // --- Room -------------------------------------------------------------------
    // Entries a page of this type holds.
    int32_t GetCapacity() const;
    // An overflow test, asked after an entry was inserted: more entries than the
    // capacity (branch pages, uncompressed leaves) or a packed length beyond the
    // page data (compressed leaves).
    bool IsFull() const;

    // Loaded from the file and not yet checked by a reader: the references of
    // its entries come from the file and may name anything. Cleared and copied
    // pages are never unchecked.
    bool IsUnchecked() const { return Unchecked; }
    void MarkChecked() { Unchecked = false; }
    // The range of the references as the page was loaded (all 0 for a page
    // without entries); meaningful while the page is unchecked.
    const TReferenceRange& LoadedReferences() const { return Loaded; }

    // The key description taken by `Clear`.
    const TPageKeyInfo& KeyInfo() const { return Key; }
    int32_t GetIndexNumber() const { return IndexNumber; }
    // Page size - 13: the bytes the entries of a page are packed into.
    int32_t GetDataSize() const;
    // The entries lie in their packed slots as loaded (and changed since).
    bool IsReadInPlace() const { return InPlace; }

private:
    uint8_t* Entry(int32_t n);
    const uint8_t* Entry(int32_t n) const;
    int32_t EntrySize() const { return PageEntrySize(Key.KeySize); }
    // Unpacks entries read in place into full slots; every change calls it first.
    void Unpack() {
        if (InPlace) UnpackInPlace();
    }
    void UnpackInPlace();
    // `key` when it lies outside this page's data, else a copy of it in `copy`:
    // a change may move the data.
    const uint8_t* OutsideData(const uint8_t* key, std::vector<uint8_t>& copy) const;
    // Packed size of entry n under its stored counts.
    int32_t StoredPackedSize(int32_t n) const;
    // Sets entry n's counts to those it takes against its predecessor now.
    void RefreshCounts(int32_t n);
    void ResetHeader();
    [[noreturn]] void RaiseCorrupt();
    // Clears the page and raises 8965.
    [[noreturn]] void RejectImage();

    TIndexFile* const IndexFile;  // the owner, as its own type
    uint8_t PageType = 0;
    // Both fit beside the page type: the object's size enters the cache's count
    // of index buffers for its budget.
    bool InPlace = false;         // entries read in place, `Stride` bytes apart
    uint16_t Stride = 0;          // bytes from one entry to the next while read in place
    int32_t KeyCount = 0;
    int32_t PriorPage = 0;
    int32_t NextPage = 0;
    int32_t PackedLength = 0;     // stored as 16 bits; may pass the page data while overfull
    TPageKeyInfo Key;
    int32_t IndexNumber = -128;   // the index whose key description the page holds
    bool Unchecked = false;       // loaded and not yet checked (`IsUnchecked`)
    TReferenceRange Loaded;       // of the entries as loaded
    uint64_t CopiedVersion = 0;   // the version of the page last copied in by `Assign`
    uint64_t OwnVersion = 0;      // this page's version right after that copy
};

}  // namespace varnok4
