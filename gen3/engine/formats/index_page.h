// One index page held in memory: its header and its entries unpacked into fixed
// slots, and the packing of those entries into the 4096-byte page image.
//
// In memory every entry is a slot of key size + 10 bytes, so that searches and
// counts index entries directly and never decode:
//
//   key (k) | reference int32 | subtree count int32 | prefix count | trailing count
//
// The reference is a leaf entry's record number or an internal entry's child
// page; the subtree count is the number of keys below an internal entry; the two
// counts say what a packed leaf entry drops. On disk (from offset 13) entries
// follow one another (p = prefix count, t = trailing count):
//
//   internal, counts kept     key (k), child (4), subtree count (4)
//   internal, no counts       key (k), child (4)     (slot 32 and no-key-counts indexes)
//   leaf, mode 0              key (k), record (4)
//   leaf, mode 1              p, key bytes p..k-1, record (4)
//   leaf, mode 2              t, key bytes 0..k-1-t, record (4)
//   leaf, mode 3              p, t, key bytes p..k-1-t, record (4)
//
// In an index that is not unique the key's last 4 bytes are the record ID and
// are never dropped: t counts the zero bytes just before them, and in mode 3
// nothing trails when fewer than 5 key bytes follow the prefix.
//
// Invariants: the entry area holds exactly key count slots (a parameter page
// holds its 4083 payload bytes instead); on a packed leaf the packed length is
// the sum of the entries' packed sizes under their stored counts, after every
// change (`InsertEntryAt` and `DeleteEntryAt` keep it, repacking only the
// entries whose predecessor changed; after whole-slot moves the caller calls
// `ComputePackedSize`); every count read from an image is checked
// against the page before anything is sized or copied, so a damaged page is
// refused whole (the caller raises 8965) and nothing outside it is touched.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "gen3/engine/formats/index_file_format.h"

namespace varnok3 {

class TIndexFile;

// What a page takes from its index's descriptor to lay out its entries.
struct TPageKeyDescription {
    uint16_t KeySize = 0;
    uint8_t IndexSlot = 0;
    bool Descending = false;
    bool Unique = false;
    bool NoKeyCounts = false;
    uint8_t Packing = kpNone;

    // Internal entries carry subtree counts (never in the full-text index).
    bool KeepsCounts() const { return !NoKeyCounts && IndexSlot != TextIndexSlot; }
    bool PackedLeaves() const { return Packing >= kpSharedPrefix && Packing <= kpBoth; }
};

// Offsets inside an entry slot.
constexpr int32_t EntryStride(int32_t keySize) { return keySize + 10; }
constexpr int32_t EntryReferenceOffset(int32_t keySize) { return keySize; }
constexpr int32_t EntryCountOffset(int32_t keySize) { return keySize + 4; }
constexpr int32_t EntryPrefixOffset(int32_t keySize) { return keySize + 8; }
constexpr int32_t EntryTrailingOffset(int32_t keySize) { return keySize + 9; }

// Trailing zero bytes a leaf key may drop after a shared prefix of p bytes, by
// the packing mode (0 for modes that keep trailing bytes).
int32_t LeafTrailingCount(const TPageKeyDescription& key, const uint8_t* bytes, int32_t prefix);
// Packed bytes of one leaf entry with the given counts.
int32_t PackedLeafEntrySize(const TPageKeyDescription& key, int32_t prefix, int32_t trailing);

class TPage {
public:
    explicit TPage(TIndexFile* owner = nullptr) : Owner(owner) { Touch(); }
    TPage(const TPage&) = delete;
    TPage& operator=(const TPage&) = delete;

    TIndexFile* Owner;
    bool Modified = false;
    int16_t PinCount = 0;
    uint32_t PageNumber = 0;
    uint16_t PackedLength = 0;
    uint16_t KeyCount = 0;
    TPageKeyDescription Key;
    uint8_t RawHeader[PageHeaderSize] = {};  // the header of the last load or save
    uint32_t PriorPage = 0;
    int32_t NextPage = 0;
    uint8_t PageType = 0;
    bool Free = false;  // on a free list: written with key count 0 and no entries
    // Changes with every change of the contents (each setter, load, save and
    // clear; `Touch` for a field set directly). Unique in the process, and
    // taken by `Assign`: equal stamps mean equal contents.
    uint64_t Stamp = 0;
    // The recency chain of the owning cache (more and less recently used).
    TPage* MoreRecent = nullptr;
    TPage* LessRecent = nullptr;

    // A new stamp.
    void Touch();
    // Entry area and links zero, not modified; the key description stays.
    void Clear();
    // Copies every field but the owner and the recency links.
    void Assign(const TPage& other);

    // Takes an image (already unscrambled). With header only the entries are left
    // empty. False when the image cannot be a page of this index (type, key
    // count, packed length or a packed entry's counts out of bounds); the page is
    // then empty.
    bool LoadData(const uint8_t* image, bool headerOnly);
    // Writes the whole image (unscrambled). False when a packed leaf does not fit.
    bool SaveData(uint8_t* image);
    // Entries into / from the area after the header.
    bool PackKeys(uint8_t* destination) const;
    bool UnpackKeys(const uint8_t* source);
    void ComputePackedSize();

    void SetKeyCount(uint16_t count);
    // A 4096-byte entry area for a parameter page.
    void ResizeToPageData();
    void SetPriorPage(uint32_t page);
    void SetNextPage(int32_t page);
    void SetPageType(uint8_t type);

    bool IsInternal() const { return IsInternalPageType(PageType); }
    bool IsLeaf() const { return IsLeafPageType(PageType); }
    bool IsPackedLeaf() const { return IsLeaf() && Key.PackedLeaves(); }
    int32_t Stride() const { return EntryStride(Key.KeySize); }

    // Entries are numbered from 1.
    uint8_t* Entry(int32_t n) { return EntryData.data() + size_t(n - 1) * Stride(); }
    const uint8_t* Entry(int32_t n) const { return EntryData.data() + size_t(n - 1) * Stride(); }
    const uint8_t* GetKey(int32_t n) const { return Entry(n); }
    void SetKey(int32_t n, const uint8_t* key);
    int32_t GetKeyReference(int32_t n) const;
    void SetKeyReference(int32_t n, int32_t reference);
    int32_t GetSubtreeCount(int32_t n) const;
    void SetSubtreeCount(int32_t n, int32_t count);
    uint8_t GetPrefixCount(int32_t n) const { return Entry(n)[EntryPrefixOffset(Key.KeySize)]; }
    uint8_t GetTrailingCount(int32_t n) const { return Entry(n)[EntryTrailingOffset(Key.KeySize)]; }
    // Leaf: key count; internal: the sum of the subtree counts.
    int32_t GetTotalCount() const;
    // Leaf: n - 1; internal: the subtree counts of entries 1..n-1.
    int32_t CountBefore(int32_t n) const;

    // The key goes in after the first n entries (reference and count are the
    // caller's); n becomes its position. A packed leaf's length stays current.
    void InsertEntryAt(const uint8_t* key, int32_t& n);
    // Removes entry n; n is kept unless it passes the new count. A packed leaf's
    // length stays current.
    void DeleteEntryAt(int32_t& n);
    // Whole slots: `count` slots copied in after the first `at` entries, and
    // `count` slots removed from position `at` + 1 on.
    void InsertSlots(int32_t at, const uint8_t* slots, int32_t count);
    void RemoveSlots(int32_t at, int32_t count);
    uint8_t* GetEntryData() { return EntryData.data(); }

    int32_t GetCapacity() const;
    bool IsOverfull() const;

    void Pin() { ++PinCount; }
    void Unpin() {
        if (PinCount > 0) --PinCount;
    }
    void ResetPins() { PinCount = 0; }

private:
    void ResizeEntryArea(int32_t bytes);
    // Room for `bytes` of entries, grown in large steps.
    void ReserveEntryArea(size_t bytes);
    // Unpacks `count` entries, each bounded by the page's bytes and key size.
    bool UnpackKeysChecked(const uint8_t* source, uint16_t count);
    // Sets packed leaf entry n's counts against entry n - 1; its packed size.
    int32_t PackEntry(int32_t n);
    // Packed size of entry n under its stored counts.
    int32_t StoredEntrySize(int32_t n) const;
    void SetPackedLength(int32_t length);
    std::vector<uint8_t> EntryData;
};

}  // namespace varnok3
