/*
 * Keeps the entries of an index page as equal-sized slots in one byte vector and converts them to
 * and from the page image. LoadData checks and unpacks an image, the editing methods shift slots,
 * and SaveData packs them again with the prefix and trailing counts stored in the slots. Those
 * counts and PackedLength must be current before a packed leaf is saved: InsertEntryAt and
 * DeleteEntryAt update them, while SetKey, InsertSlots and RemoveSlots leave that to
 * ComputePackedSize. Key has to be set before entries are touched, since it fixes the slot size.
 */
#include "gen3/engine/formats/index_page.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "gen4/support/keys.h"

namespace varnok3 {

namespace {

// Stamps are unique across every page object of the process, so that equal
// stamps can only come from a copy.
std::atomic<uint64_t> LastStamp{0};

// The first stamp is 1. Relaxed order is enough, because the atomic increment alone makes the
// values distinct and no other data is published through it.
uint64_t NextStamp() { return LastStamp.fetch_add(1, std::memory_order_relaxed) + 1; }

// Bytes of an internal entry on disk.
int32_t InternalEntrySize(const TPageKeyDescription& key) { return key.KeySize + (key.KeepsCounts() ? 8 : 4); }

// Smallest packed leaf entry: a count byte (two in mode 3) and the reference.
int32_t MinPackedEntrySize(const TPageKeyDescription& key) { return key.Packing == kpBoth ? 6 : 5; }

// Largest trailing count an entry of this index may carry after a prefix of p
// bytes: zeros never reach into the prefix, nor into a non-unique key's suffix.
int32_t MaxTrailing(const TPageKeyDescription& key, int32_t prefix) {
    const int32_t k = key.KeySize;
    if (key.Packing != kpTrailingZeros && key.Packing != kpBoth) return 0;
    if (key.Unique) return k - prefix;
    // With exactly 4 bytes left there is only the record ID, and with fewer the prefix already
    // reaches into it. For a key size of 12 and a prefix of 3, up to 12 - 3 - 4 = 5 zeros may go.
    if (k - prefix < 5) return 0;
    return k - prefix - 4;
}

}  // namespace

int32_t LeafTrailingCount(const TPageKeyDescription& key, const uint8_t* bytes, int32_t prefix) {
    const int32_t n = MaxTrailing(key, prefix);
    if (n <= 0) return 0;
    // The zeros are counted back from the last byte that may be dropped.
    const int32_t last = key.Unique ? key.KeySize - 1 : key.KeySize - 5;
    return varnok4::TrailingZeroCount(bytes + last, n);
}

// The constants are the 4-byte reference plus one byte per stored count. With key size 12, prefix
// 3 and trailing 2, mode 3 takes 12 - 3 - 2 + 6 = 13 bytes.
int32_t PackedLeafEntrySize(const TPageKeyDescription& key, int32_t prefix, int32_t trailing) {
    const int32_t k = key.KeySize;
    switch (key.Packing) {
        case kpSharedPrefix: return k - prefix + 5;
        case kpTrailingZeros: return k - trailing + 5;
        case kpBoth: return k - prefix - trailing + 6;
        default: return k + 4;
    }
}

void TPage::Touch() { Stamp = NextStamp(); }

// Growing moves the entries, so pointers obtained from Entry or GetEntryData do not survive it.
void TPage::ReserveEntryArea(size_t bytes) {
    if (bytes <= EntryData.capacity()) return;
    // Entries take more room in memory than on the page (packed leaves most):
    // four pages of data hold the entries of any full page and the one that
    // makes it split, so that filling a page reallocates its entries once.
    EntryData.reserve(std::max({bytes, EntryData.capacity() * 2, size_t(4) * PageDataSize}));
}

void TPage::Clear() {
    Touch();
    // Keeps the vector's capacity, so a reused page object can be filled again without a new
    // allocation.
    EntryData.clear();
    PageType = 0;
    PackedLength = 0;
    KeyCount = 0;
    PriorPage = 0;
    NextPage = 0;
    Free = false;
    Modified = false;
}

// PinCount is not copied either: pins belong to the page object, not to its contents.
void TPage::Assign(const TPage& other) {
    PageNumber = other.PageNumber;
    PageType = other.PageType;
    PackedLength = other.PackedLength;
    KeyCount = other.KeyCount;
    PriorPage = other.PriorPage;
    NextPage = other.NextPage;
    Free = other.Free;
    Key = other.Key;
    std::memcpy(RawHeader, other.RawHeader, sizeof RawHeader);
    EntryData = other.EntryData;
    Modified = other.Modified;
    // Taken over last instead of drawing a new stamp, which is what marks the two pages as equal.
    Stamp = other.Stamp;
}

void TPage::ResizeEntryArea(int32_t bytes) {
    Touch();
    EntryData.resize(size_t(bytes));
}

void TPage::SetKeyCount(uint16_t count) {
    // The area is compared too, because its size can disagree with an unchanged count, for
    // instance after a header-only load or a change of key size.
    if (count == KeyCount && EntryData.size() == size_t(count) * Stride()) return;
    Modified = true;
    Touch();
    KeyCount = count;
    // Added slots are zero and go at the end. PackedLength is not adjusted here.
    ResizeEntryArea(int32_t(count) * Stride());
}

void TPage::ResizeToPageData() { ResizeEntryArea(IndexPageSize); }

void TPage::SetPriorPage(uint32_t page) {
    // Setting the value a page already has must not mark it modified or change its stamp.
    if (PriorPage != page) {
        PriorPage = page;
        Modified = true;
        Touch();
    }
}

void TPage::SetNextPage(int32_t page) {
    if (NextPage != page) {
        NextPage = page;
        Modified = true;
        Touch();
    }
}

void TPage::SetPageType(uint8_t type) {
    if (PageType != type) {
        PageType = type;
        Modified = true;
        Touch();
    }
}

bool TPage::LoadData(const uint8_t* image, bool headerOnly) {
    Touch();
    std::memcpy(RawHeader, image, PageHeaderSize);
    const TPageHeader header = DecodePageHeader(image);
    // Type and packed length are set before unpacking, because UnpackKeysChecked chooses the entry
    // layout and its bounds from them.
    PageType = header.PageType;
    PackedLength = header.PackedLength;
    PriorPage = uint32_t(header.PriorPage);
    NextPage = header.NextPage;
    Free = false;
    EntryData.clear();
    KeyCount = 0;
    bool sound = PageType <= ptParameter;
    if (sound && !headerOnly) {
        if (PageType == ptParameter) {
            ResizeToPageData();
            std::memcpy(EntryData.data(), image + PageHeaderSize, PageDataSize);
            // On a parameter page this is carried along as read and does not describe slots.
            KeyCount = header.KeyCount;
        } else {
            sound = UnpackKeysChecked(image + PageHeaderSize, header.KeyCount);
        }
    }
    if (!sound) {
        // Unpacking can fail midway with some slots filled and KeyCount already set, so both are
        // dropped here. The type and links from the image remain.
        EntryData.clear();
        KeyCount = 0;
        PackedLength = 0;
    }
    Modified = false;
    return sound;
}

// Relies on the type, key count and packed length already in the page. Unlike LoadData it does not
// empty the page when it fails.
bool TPage::UnpackKeys(const uint8_t* source) { return UnpackKeysChecked(source, KeyCount); }

bool TPage::UnpackKeysChecked(const uint8_t* source, uint16_t count) {
    Touch();
    const int32_t k = Key.KeySize;
    if (k < 1 || k > MaxKeySize) return false;
    const int32_t stride = Stride();
    if (!IsPackedLeaf()) {
        // Fixed-size entries: the count must fit the page before anything is sized.
        const int32_t size = IsInternal() ? InternalEntrySize(Key) : k + 4;
        // With key size 12 and subtree counts an entry takes 20 bytes: 204 entries use 4080 and
        // fit, 205 would need 4100. A nonzero packed length contradicts fixed-size entries.
        if (int64_t(count) * size > PageDataSize || PackedLength != 0) return false;
        KeyCount = count;
        ResizeEntryArea(int32_t(count) * stride);
        const uint8_t* from = source;
        for (int32_t n = 1; n <= count; ++n) {
            uint8_t* slot = Entry(n);
            // Key and reference are adjacent both on disk and in the slot, so one copy moves both.
            std::memcpy(slot, from, size_t(k) + 4);
            if (IsInternal() && Key.KeepsCounts()) {
                std::memcpy(slot + EntryCountOffset(k), from + k + 4, 4);
            }
            from += size;
        }
        return true;
    }
    // Checking the smallest possible size first limits the allocation: at 5 bytes an entry, no
    // more than 816 can be claimed.
    if (PackedLength > PageDataSize || int64_t(count) * MinPackedEntrySize(Key) > PackedLength) return false;
    KeyCount = count;
    ResizeEntryArea(int32_t(count) * stride);
    const uint8_t* from = source;
    const uint8_t* end = source + PackedLength;
    const bool prefixed = Key.Packing == kpSharedPrefix || Key.Packing == kpBoth;
    const bool trailing = Key.Packing == kpTrailingZeros || Key.Packing == kpBoth;
    for (int32_t n = 1; n <= count; ++n) {
        uint8_t* slot = Entry(n);
        int32_t p = 0;
        int32_t t = 0;
        if (prefixed) {
            if (from >= end) return false;
            p = *from++;
        }
        if (trailing) {
            if (from >= end) return false;
            t = *from++;
        }
        // The first entry shares nothing; no count may reach past the key.
        if ((n == 1 && p != 0) || p > k || t > MaxTrailing(Key, p)) return false;
        // With key size 12, not unique, p = 3 and t = 2, 7 bytes are stored: three go to 3..5,
        // zeros fill 6..7 and the record ID goes to 8..11.
        const int32_t stored = k - p - t;
        // The reference is counted in, so this one test covers all remaining reads of the entry.
        if (end - from < stored + 4) return false;
        // The previous slot is already complete, which is why entries must be unpacked in
        // ascending order.
        if (p > 0) std::memcpy(slot, Entry(n - 1), size_t(p));
        if (Key.Unique || t == 0) {
            std::memcpy(slot + p, from, size_t(stored));
            std::memset(slot + p + stored, 0, size_t(t));
        } else {
            // The record-ID suffix follows the dropped zeros.
            const int32_t head = stored - 4;
            // The length cannot be negative: a nonzero t is at most k - p - 4, which leaves at
            // least the 4 suffix bytes in stored.
            std::memcpy(slot + p, from, size_t(head));
            std::memset(slot + p + head, 0, size_t(t));
            std::memcpy(slot + k - 4, from + head, 4);
        }
        from += stored;
        std::memcpy(slot + EntryReferenceOffset(k), from, 4);
        from += 4;
        std::memset(slot + EntryCountOffset(k), 0, 4);
        // The counts are kept as read, so that StoredEntrySize and PackKeys agree with the
        // PackedLength of the image.
        slot[EntryPrefixOffset(k)] = uint8_t(p);
        slot[EntryTrailingOffset(k)] = uint8_t(t);
    }
    // Left-over bytes mean that the packed length and the entries disagree, and the page is
    // refused.
    return from == end;
}

int32_t TPage::PackEntry(int32_t n) {
    const int32_t k = Key.KeySize;
    const bool prefixed = Key.Packing == kpSharedPrefix || Key.Packing == kpBoth;
    uint8_t* slot = Entry(n);
    const int32_t p = (prefixed && n > 1) ? varnok4::SharedPrefixLength(Entry(n - 1), slot, k) : 0;
    // Follows the prefix, because the zeros that may be dropped depend on where the prefix ends.
    const int32_t t = LeafTrailingCount(Key, slot, p);
    slot[EntryPrefixOffset(k)] = uint8_t(p);
    slot[EntryTrailingOffset(k)] = uint8_t(t);
    return PackedLeafEntrySize(Key, p, t);
}

// Has to be read before PackEntry overwrites the counts, or the old size is lost.
int32_t TPage::StoredEntrySize(int32_t n) const {
    return PackedLeafEntrySize(Key, GetPrefixCount(n), GetTrailingCount(n));
}

void TPage::SetPackedLength(int32_t length) {
    // An overfull page is at most one entry beyond 4083 bytes; saturate anyway.
    PackedLength = uint16_t(std::clamp(length, 0, 65535));
}

// Recomputes the counts of every entry in order, each against its predecessor. It does not set
// Modified; the change that made it necessary does.
void TPage::ComputePackedSize() {
    Touch();
    if (!IsPackedLeaf() || KeyCount == 0) {
        PackedLength = 0;
        return;
    }
    int32_t length = 0;
    for (int32_t n = 1; n <= KeyCount; ++n) length += PackEntry(n);
    SetPackedLength(length);
}

bool TPage::PackKeys(uint8_t* destination) const {
    const int32_t k = Key.KeySize;
    if (PageType == ptParameter) {
        // A shorter area, as after a header-only load, leaves the destination untouched.
        if (EntryData.size() >= size_t(PageDataSize)) std::memcpy(destination, EntryData.data(), PageDataSize);
        return true;
    }
    uint8_t* to = destination;
    if (!IsPackedLeaf()) {
        const int32_t size = IsInternal() ? InternalEntrySize(Key) : k + 4;
        if (int64_t(KeyCount) * size > PageDataSize) return false;
        for (int32_t n = 1; n <= KeyCount; ++n) {
            const uint8_t* slot = Entry(n);
            std::memcpy(to, slot, size_t(k) + 4);
            if (IsInternal() && Key.KeepsCounts()) std::memcpy(to + k + 4, slot + EntryCountOffset(k), 4);
            to += size;
        }
        return true;
    }
    if (PackedLength > PageDataSize) return false;
    const bool prefixed = Key.Packing == kpSharedPrefix || Key.Packing == kpBoth;
    const bool trailing = Key.Packing == kpTrailingZeros || Key.Packing == kpBoth;
    for (int32_t n = 1; n <= KeyCount; ++n) {
        const uint8_t* slot = Entry(n);
        // Uses the stored counts without checking them against the keys, so counts left stale by a
        // key change or slot move would drop the wrong bytes.
        const int32_t p = slot[EntryPrefixOffset(k)];
        const int32_t t = slot[EntryTrailingOffset(k)];
        if (prefixed) *to++ = uint8_t(p);
        if (trailing) *to++ = uint8_t(t);
        const int32_t stored = k - p - t;
        if (Key.Unique || t == 0) {
            std::memcpy(to, slot + p, size_t(stored));
        } else {
            std::memcpy(to, slot + p, size_t(stored - 4));
            // The record ID is taken from the end of the slot, skipping the t zeros before it.
            std::memcpy(to + stored - 4, slot + k - 4, 4);
        }
        to += stored;
        std::memcpy(to, slot + EntryReferenceOffset(k), 4);
        to += 4;
    }
    assert(to - destination == PackedLength);
    return true;
}

bool TPage::SaveData(uint8_t* image) {
    Touch();  // the raw header changes
    // Gives the unused rest of the page its zeros, and a free page its empty entry area.
    std::memset(image, 0, IndexPageSize);
    TPageHeader header;
    header.PageType = PageType;
    header.KeyCount = Free ? 0 : KeyCount;
    header.PriorPage = int32_t(PriorPage);
    header.NextPage = NextPage;
    header.PackedLength = Free ? 0 : PackedLength;
    EncodePageHeader(header, image);
    std::memcpy(RawHeader, image, PageHeaderSize);
    // On failure the image holds a header without valid entries and must not be written; Modified
    // keeps its value.
    if (!Free && !PackKeys(image + PageHeaderSize)) return false;
    Modified = false;
    return true;
}

void TPage::SetKey(int32_t n, const uint8_t* key) {
    // A move rather than a copy, so the key may come from an overlapping place in this page.
    std::memmove(Entry(n), key, Key.KeySize);
    Modified = true;
    Touch();
}

// Apart from the empty page, n is not checked and must lie in 1..KeyCount.
int32_t TPage::GetKeyReference(int32_t n) const {
    if (KeyCount == 0) return 0;
    return GetInt32(Entry(n) + EntryReferenceOffset(Key.KeySize));
}

void TPage::SetKeyReference(int32_t n, int32_t reference) {
    if (KeyCount == 0) return;
    // References are stored in full 4 bytes in every layout, so the packed length is unaffected.
    PutInt32(Entry(n) + EntryReferenceOffset(Key.KeySize), reference);
    Modified = true;
    Touch();
}

int32_t TPage::GetSubtreeCount(int32_t n) const {
    if (KeyCount == 0) return 0;
    if (IsLeaf()) return 1;
    return GetInt32(Entry(n) + EntryCountOffset(Key.KeySize));
}

void TPage::SetSubtreeCount(int32_t n, int32_t count) {
    if (KeyCount == 0 || !Key.KeepsCounts() || !IsInternal()) return;
    PutInt32(Entry(n) + EntryCountOffset(Key.KeySize), count);
    Modified = true;
    Touch();
}

int32_t TPage::CountBefore(int32_t n) const {
    if (!IsInternal()) return n - 1;
    // Counts read from a damaged file may be anything: the sum wraps rather than
    // overflowing, and only ordinals suffer.
    uint32_t sum = 0;
    const int32_t off = EntryCountOffset(Key.KeySize);
    const int32_t stride = Stride();
    const uint8_t* at = EntryData.data() + off;
    // Stops at KeyCount, so n = KeyCount + 1 gives the whole sum. With counts 40, 25 and 30, n = 3
    // gives 65 and n = 4 gives 95.
    for (int32_t i = 1; i < n && i <= KeyCount; ++i, at += stride) sum += GetUInt32(at);
    return int32_t(sum);
}

int32_t TPage::GetTotalCount() const {
    if (!IsInternal()) return KeyCount;
    return CountBefore(KeyCount + 1);
}

// The key must lie outside this page's entry area, because the slots move before it is copied.
void TPage::InsertEntryAt(const uint8_t* key, int32_t& n) {
    const int32_t stride = Stride();
    Modified = true;
    Touch();
    ++KeyCount;
    ReserveEntryArea(EntryData.size() + size_t(stride));
    // With key size 12 the stride is 22, so n = 2 opens a zeroed slot at byte 44, which is entry 3
    // once n is raised.
    EntryData.insert(EntryData.begin() + size_t(n) * stride, size_t(stride), 0);
    ++n;
    std::memcpy(Entry(n), key, Key.KeySize);
    if (!IsPackedLeaf()) return;
    // Only the new entry and its successor, whose shared prefix now comes from
    // the new entry, change their packed form.
    int32_t length = PackedLength + PackEntry(n);
    if (n < KeyCount) {
        const int32_t before = StoredEntrySize(n + 1);
        // Only the difference is added: if the successor shrinks from 9 to 7 bytes, the length
        // falls by 2.
        length += PackEntry(n + 1) - before;
    }
    SetPackedLength(length);
}

void TPage::DeleteEntryAt(int32_t& n) {
    const int32_t stride = Stride();
    Modified = true;
    Touch();
    const bool packed = IsPackedLeaf();
    // Taken before the erase, while slot n still holds the entry being removed.
    int32_t length = packed ? PackedLength - StoredEntrySize(n) : 0;
    auto at = EntryData.begin() + size_t(n - 1) * stride;
    EntryData.erase(at, at + stride);
    --KeyCount;
    // The successor now shares its prefix with the entry before the removed one.
    if (packed && n <= KeyCount) {
        // After the erase, position n holds the former entry n + 1, still with its old counts.
        const int32_t before = StoredEntrySize(n);
        length += PackEntry(n) - before;
    }
    // Removing the last entry moves n back by one, to 0 when the page becomes empty.
    if (n > KeyCount) n = KeyCount;
    if (packed) SetPackedLength(KeyCount == 0 ? 0 : length);
}

void TPage::InsertSlots(int32_t at, const uint8_t* slots, int32_t count) {
    if (count <= 0) return;
    const int32_t stride = Stride();
    ReserveEntryArea(EntryData.size() + size_t(count) * size_t(stride));
    // The source must be slots of the same key size from outside this page, since inserting a
    // vector's own range into itself is not allowed.
    EntryData.insert(EntryData.begin() + size_t(at) * stride, slots, slots + size_t(count) * stride);
    KeyCount = uint16_t(KeyCount + count);
    Modified = true;
    Touch();
}

void TPage::RemoveSlots(int32_t at, int32_t count) {
    if (count <= 0) return;
    const int32_t stride = Stride();
    // at = 2 with count = 3 removes entries 3 to 5; at + count must not exceed KeyCount.
    auto from = EntryData.begin() + size_t(at) * stride;
    EntryData.erase(from, from + size_t(count) * stride);
    KeyCount = uint16_t(KeyCount - count);
    Modified = true;
    Touch();
}

int32_t TPage::GetCapacity() const {
    const int32_t k = Key.KeySize;
    if (IsInternal()) return PageDataSize / InternalEntrySize(Key);
    // Packed leaves have no fixed capacity, as their entries vary in size; 0 stands for that.
    if (Key.PackedLeaves()) return 0;
    return PageDataSize / (k + 4);
}

bool TPage::IsOverfull() const {
    // Tested first, because the capacity of 0 would make any packed leaf with entries look
    // overfull.
    if (IsPackedLeaf()) return PackedLength > PageDataSize;
    return KeyCount > GetCapacity();
}

}  // namespace varnok3
