/*
 * Packs and unpacks the key entries of index pages and keeps one page in memory for reading and
 * editing. LoadData takes an image in one of two forms: uncompressed entries stay in their packed
 * slots (InPlace, Stride), while a compressed leaf is expanded into full slots that also hold its
 * prefix and suffix counts. Entries are numbered from 1, and Unpack turns the first form into the
 * second when an edit needs it. On a compressed leaf, UpdateCompression has to run after an insert
 * but before a delete to keep PackedLength right. SaveData packs the entries again and writes the
 * header in front.
 */
#include "gen4/engine/formats/index_page.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "gen4/engine/formats/index_file.h"
#include "gen4/support/keys.h"

namespace varnok4 {

namespace {

bool KeepsPrefix(uint8_t mode) { return mode == IndexCompressionPrefix || mode == IndexCompressionFull; }
bool KeepsSuffix(uint8_t mode) { return mode == IndexCompressionSuffix || mode == IndexCompressionFull; }

// Count bytes in front of a compressed entry's key bytes: P, S, or both.
int32_t CountBytes(uint8_t mode) { return mode == IndexCompressionFull ? 2 : 1; }

// Key bytes stored whole at the end of a compressed entry: the record id of a
// non-unique key when at least 5 bytes follow the prefix.
int32_t TailBytes(const TPageKeyInfo& info, int32_t prefix) {
    // With a 12-byte non-unique key, a prefix of 7 leaves 5 bytes and so a tail of 4; a prefix of
    // 8 leaves only the record id, which then goes out as ordinary middle bytes with a tail of 0.
    return !info.Unique && info.KeySize - prefix >= 5 ? 4 : 0;
}

// Slots hold their integers in native byte order at offsets that need not be aligned, hence
// memcpy; the page image itself goes through the LE helpers.
int32_t ReadInt(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void WriteInt(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// ---------------------------------------------------------------------------
// Packing

int32_t ComputeEntryPrefix(const TPageKeyInfo& info, const uint8_t* key, const uint8_t* previous) {
    if (previous == nullptr || !KeepsPrefix(info.Compression) || info.KeySize <= 0) return 0;
    return SharedPrefixLength(key, previous, info.KeySize);
}

int32_t ComputeEntrySuffix(const TPageKeyInfo& info, const uint8_t* key, int32_t prefix) {
    if (!KeepsSuffix(info.Compression)) return 0;
    const int32_t k = info.KeySize;
    // The scan runs back from the last key byte and stops at the prefix, so no byte is dropped by
    // both counts.
    if (info.Unique) return k - prefix > 0 ? TrailingZeroCount(key + k - 1, k - prefix) : 0;
    if (k - prefix < 5) return 0;
    // The last 4 bytes are the record id and stay whole, so the scan starts in front of them. For
    // a 12-byte key with prefix 3 it starts at byte 7 and covers the 5 bytes down to byte 3.
    return TrailingZeroCount(key + k - 5, k - prefix - 4);
}

int32_t PackedEntrySize(const TPageKeyInfo& info, int32_t prefix, int32_t suffix) {
    const int32_t k = info.KeySize;
    switch (info.Compression) {
        case IndexCompressionPrefix: return k - prefix + 5;
        case IndexCompressionSuffix: return k - suffix + 5;
        // The 6 is two count bytes plus the 4-byte reference: a 20-byte key with prefix 6 and
        // suffix 3 takes 20 - 6 - 3 + 6 = 17 bytes.
        case IndexCompressionFull: return k - prefix - suffix + 6;
        default: return k + 4;
    }
}

int32_t FixedEntrySize(const TPageKeyInfo& info, uint8_t pageType) {
    return info.KeySize + (IsBranchPageType(pageType) && !info.NoKeyCounts ? 8 : 4);
}

int32_t MaxEntriesInArea(const TPageKeyInfo& info, uint8_t pageType, int32_t areaSize) {
    if (areaSize <= 0) return 0;
    if (!IsCompressedLeaf(info, pageType)) return areaSize / std::max(FixedEntrySize(info, pageType), 1);
    // No entry drops more than 254 leading and 254 trailing bytes.
    const int32_t smallest =
        CountBytes(info.Compression) + 4 + std::max(0, info.KeySize - 2 * MaxCompressionCount);
    // An upper bound only, meant to turn down impossible key counts early. Under full compression
    // a 100-byte key can shrink to 6 bytes, so an area of 4083 bytes admits up to 680 entries.
    return areaSize / smallest;
}


// Returns the bytes written, 0 for no entries, or -1 when the slots are too few or the area too
// small. The entries are not const because packing a compressed leaf stores the fresh counts in
// their slots. After -1 from a compressed leaf, part of the area and some of those counts may
// already have changed.
int32_t PackPageEntries(const TPageKeyInfo& info, uint8_t pageType, std::span<uint8_t> entries, int32_t count,
                        std::span<uint8_t> area) {
    const int32_t k = info.KeySize;
    const int32_t e = PageEntrySize(k);
    if (count <= 0) return 0;
    if (k < 0 || int64_t(count) * e > int64_t(entries.size())) return -1;
    const int64_t room = int64_t(area.size());
    uint8_t* out = area.data();

    if (!IsCompressedLeaf(info, pageType)) {
        const bool counts = IsBranchPageType(pageType) && !info.NoKeyCounts;
        const int32_t fixed = FixedEntrySize(info, pageType);
        if (int64_t(count) * fixed > room) return -1;
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* slot = entries.data() + int64_t(i) * e;
            std::memcpy(out, slot, size_t(k));
            PutInt32LE(out + k, ReadInt(slot + EntryReferenceOffset(k)));
            if (counts) PutInt32LE(out + k + 4, ReadInt(slot + EntryCountOffset(k)));
            out += fixed;
        }
        return count * fixed;
    }

    const uint8_t mode = info.Compression;
    int64_t at = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* slot = entries.data() + int64_t(i) * e;
        // Prefixes are measured against the whole key in the slot before, which packing leaves
        // intact because its output goes to a separate area.
        const uint8_t* previous = i == 0 ? nullptr : slot - e;
        const int32_t prefix = ComputeEntryPrefix(info, slot, previous);
        const int32_t suffix = ComputeEntrySuffix(info, slot, prefix);
        slot[EntryPrefixOffset(k)] = uint8_t(prefix);
        slot[EntrySuffixOffset(k)] = uint8_t(suffix);
        const int32_t size = PackedEntrySize(info, prefix, suffix);
        // Compressed sizes are known only entry by entry, so room is checked here before each
        // write rather than once up front.
        if (at + size > room) return -1;
        uint8_t* p = out + at;
        if (KeepsPrefix(mode)) *p++ = uint8_t(prefix);
        if (KeepsSuffix(mode)) *p++ = uint8_t(suffix);
        const int32_t tail = TailBytes(info, prefix);
        // A 12-byte non-unique key with prefix 3, suffix 2 and tail 4 has 3 middle bytes. Bytes 3
        // to 5 and 8 to 11 are written, and the zeros at 6 and 7, between middle and tail, are
        // left out.
        const int32_t middle = k - prefix - suffix - tail;
        std::memcpy(p, slot + prefix, size_t(middle));
        p += middle;
        std::memcpy(p, slot + k - tail, size_t(tail));
        p += tail;
        PutInt32LE(p, ReadInt(slot + EntryReferenceOffset(k)));
        at += size;
    }
    return int32_t(at);
}

bool UnpackPageEntries(const TPageKeyInfo& info, uint8_t pageType, std::span<const uint8_t> area, int32_t count,
                       int32_t packedSize, std::span<uint8_t> entries, TReferenceRange* references) {
    const int32_t k = info.KeySize;
    const int32_t e = PageEntrySize(k);
    TReferenceRange unused;
    TReferenceRange& range = references != nullptr ? *references : unused;
    // Reset before any check, so a failed or empty unpack does not leave the caller an older
    // range; the exception is the size mismatch at the very end, where the range is already set.
    range = {};
    if (count < 0 || k < 0) return false;
    if (count == 0) return true;
    if (!IsBranchPageType(pageType) && !IsLeafPageType(pageType)) return false;
    if (count > MaxEntriesInArea(info, pageType, int32_t(area.size()))) return false;
    // Widened to 64 bits so that a large count times the slot size cannot overflow and pass the
    // test.
    if (int64_t(count) * e > int64_t(entries.size())) return false;
    const uint8_t* in = area.data();

    if (!IsCompressedLeaf(info, pageType)) {
        const bool counts = IsBranchPageType(pageType) && !info.NoKeyCounts;
        const int32_t fixed = FixedEntrySize(info, pageType);
        int32_t lowest = INT32_MAX;
        int32_t highest = INT32_MIN;
        for (int32_t i = 0; i < count; ++i) {
            uint8_t* slot = entries.data() + int64_t(i) * e;
            std::memcpy(slot, in, size_t(k));
            const int32_t reference = GetInt32LE(in + k);
            lowest = std::min(lowest, reference);
            highest = std::max(highest, reference);
            WriteInt(slot + EntryReferenceOffset(k), reference);
            // Entries without a stored count get 0 here, so nothing stale is left in the slot.
            WriteInt(slot + EntryCountOffset(k), counts ? GetInt32LE(in + k + 4) : 0);
            slot[EntryPrefixOffset(k)] = 0;
            slot[EntrySuffixOffset(k)] = 0;
            in += fixed;
        }
        range = {lowest, highest};
        return true;
    }

    // Each entry below is checked against packedSize alone, so this test is what keeps those reads
    // inside the area.
    if (packedSize < 0 || int64_t(packedSize) > int64_t(area.size())) return false;
    const uint8_t mode = info.Compression;
    const int32_t countBytes = CountBytes(mode);
    int64_t at = 0;
    int32_t lowest = INT32_MAX;
    int32_t highest = INT32_MIN;
    for (int32_t i = 0; i < count; ++i) {
        if (at + countBytes > packedSize) return false;
        const uint8_t* p = in + at;
        int32_t prefix = KeepsPrefix(mode) ? *p++ : 0;
        const int32_t suffix = KeepsSuffix(mode) ? *p++ : 0;
        // The first entry of a page has nothing to share a prefix with.
        if (i == 0) prefix = 0;
        // The prefix has to be bounded before the tail and middle are derived from it, or their
        // lengths could turn negative.
        if (prefix > std::min(k, MaxCompressionCount)) return false;
        const int32_t tail = TailBytes(info, prefix);
        // Keeps the middle length at 0 or more: with a 12-byte key, prefix 3 and tail 4, a suffix
        // above 5 is refused.
        if (suffix > MaxCompressionCount || suffix > k - prefix - tail) return false;
        const int32_t middle = k - prefix - suffix - tail;
        const int64_t size = countBytes + middle + tail + 4;
        if (at + size > packedSize) return false;

        uint8_t* slot = entries.data() + int64_t(i) * e;
        // The shared bytes come from the slot just unpacked, so entries have to be expanded in
        // ascending order. The first entry has its prefix forced to 0 and never reaches before the
        // buffer.
        if (prefix > 0) std::memcpy(slot, slot - e, size_t(prefix));
        std::memcpy(slot + prefix, p, size_t(middle));
        p += middle;
        // Puts back the dropped zeros, which belong between the middle bytes and the record id
        // tail.
        std::memset(slot + prefix + middle, 0, size_t(suffix));
        std::memcpy(slot + k - tail, p, size_t(tail));
        p += tail;
        const int32_t reference = GetInt32LE(p);
        lowest = std::min(lowest, reference);
        highest = std::max(highest, reference);
        WriteInt(slot + EntryReferenceOffset(k), reference);
        WriteInt(slot + EntryCountOffset(k), 0);
        slot[EntryPrefixOffset(k)] = uint8_t(prefix);
        slot[EntrySuffixOffset(k)] = uint8_t(suffix);
        at += size;
    }
    range = {lowest, highest};
    // The entries have to use up the stored size exactly; bytes left over count as damage just as
    // a shortfall does.
    return at == packedSize;
}

// ---------------------------------------------------------------------------
// TPage

// A page the cache makes takes a slot of its pool; any other (a cursor's copy
// of a leaf) has no bytes until it is first filled.
TPage::TPage(TIndexFile* owner) : TBuffer(owner, false), IndexFile(owner) { SetSize(0); }

int32_t TPage::GetDataSize() const { return IndexFile->GetBufferSize(); }

// The qualified call binds to TIndexFile's own version without virtual dispatch.
void TPage::RaiseCorrupt() { IndexFile->TIndexFile::RaiseBuffersCorrupt(); }

// LoadData has no return after calling this and relies on the raise to leave the load.
void TPage::RejectImage() {
    // An image that fails the checks leaves nothing half-loaded behind.
    Clear(IndexNumber);
    RaiseCorrupt();
}

void TPage::ResetHeader() {
    PageType = 0;
    KeyCount = 0;
    PriorPage = 0;
    NextPage = 0;
    PackedLength = 0;
}

void TPage::Assign(const TBuffer& other) {
    const auto* page = dynamic_cast<const TPage*>(&other);
    if (page == nullptr) {
        TBuffer::Assign(other);
        return;
    }
    Modified = page->Modified;
    NewVersion();
    Number = page->Number;
    // Every byte in use is copied: none needs clearing or keeping first.
    SetSizeToFill(page->Size);
    if (Size > 0) std::memcpy(Data.data(), page->Data.data(), size_t(Size));
    PageType = page->PageType;
    KeyCount = page->KeyCount;
    PriorPage = page->PriorPage;
    NextPage = page->NextPage;
    PackedLength = page->PackedLength;
    Key = page->Key;
    IndexNumber = page->IndexNumber;
    Unchecked = false;
    InPlace = page->InPlace;
    Stride = page->Stride;
    // These two are taken after NewVersion above, so they record the state of both pages at the
    // moment of the copy.
    CopiedVersion = page->Version;
    OwnVersion = Version;
    FileIfModified();
}

// Compares layout as well as content: the same entries held in place and in full slots count as
// different. The modified flag and the versions are left out.
bool TPage::SameContents(const TPage& page) const {
    return Number == page.Number && PageType == page.PageType && KeyCount == page.KeyCount &&
           PriorPage == page.PriorPage && NextPage == page.NextPage && PackedLength == page.PackedLength &&
           IndexNumber == page.IndexNumber && InPlace == page.InPlace && Key.KeySize == page.Key.KeySize &&
           Key.Unique == page.Key.Unique && Key.NoKeyCounts == page.Key.NoKeyCounts &&
           Key.Compression == page.Key.Compression && Size == page.Size &&
           (Size == 0 || std::memcmp(Data.data(), page.Data.data(), size_t(Size)) == 0);
}

void TPage::Clear(int32_t indexNumber) {
    SetSize(0);
    Modified = false;
    NewVersion();
    ResetHeader();
    IndexNumber = indexNumber;
    Unchecked = false;
    // LoadData reads Key but does not set it, so the key layout has to be in place before an image
    // is loaded.
    Key = IndexFile->KeyInfoOf(indexNumber);
    InPlace = false;
    Stride = 0;
}

void TPage::LoadData(const uint8_t* image) {
    const int32_t pageSize = IndexFile->GetRecordSize();
    const int32_t dataSize = pageSize - int32_t(TPageHeader::Size);
    std::vector<uint8_t> plain;
    if (IndexFile->Owner.IsEncrypted()) {
        // The caller's image is const, so deciphering works on a private copy that lives until the
        // load is done.
        plain.assign(image, image + pageSize);
        IndexFile->DecipherImage(plain);
        image = plain.data();
    }
    TPageHeader header;
    DecodePageHeader(image, header);
    const std::span<const uint8_t> area(image + TPageHeader::Size, size_t(std::max(dataSize, 0)));
    // A cached page may be loaded again over what it held.
    InPlace = false;
    Stride = 0;

    // Stays empty for text parameter pages, which have no references to check.
    Loaded = {};
    if (header.PageType == ptTextParams) {
        // The full-text parameters are a byte stream of their own.
        SetSizeToFill(int32_t(area.size()));
        std::memcpy(Data.data(), area.data(), area.size());
    } else {
        const int32_t count = header.KeyCount;
        if (header.PageType > ptTextParams) RejectImage();
        if (count > 0) {
            if (Key.KeySize <= 0 || Key.KeySize > MaxKeyBufferSize) RejectImage();
            // Comes before the buffer is sized from the count, so a damaged header cannot ask for
            // more slots than the area could hold.
            if (count > MaxEntriesInArea(Key, header.PageType, int32_t(area.size()))) RejectImage();
        }
        if (count > 0 && !IsCompressedLeaf(Key, header.PageType)) {
            // Fixed-size entries are read where they lie (the count was checked
            // against the area above); only their references are looked at now,
            // for the reader's range check.
            const int32_t fixed = FixedEntrySize(Key, header.PageType);
            SetSizeToFill(count * fixed);
            std::memcpy(Data.data(), area.data(), size_t(Size));
            InPlace = true;
            // Fits 16 bits: the key is at most 4110 bytes by the check above, plus 8 for reference
            // and subtree count.
            Stride = uint16_t(fixed);
            int32_t lowest = INT32_MAX;
            int32_t highest = INT32_MIN;
            for (int32_t i = 0; i < count; ++i) {
                const uint8_t* at = Data.data() + int64_t(i) * fixed + Key.KeySize;
                const int32_t reference = GetInt32LE(at);
                lowest = std::min(lowest, reference);
                highest = std::max(highest, reference);
            }
            Loaded = {lowest, highest};
        } else {
            // Reached for compressed leaves and for pages with no entries; an empty page gets size
            // 0 and keeps InPlace false.
            SetSize(count * EntrySize());
            if (!UnpackPageEntries(Key, header.PageType, area, count, header.PackedSize,
                                   std::span<uint8_t>(Data.data(), size_t(Size)), &Loaded))
                RejectImage();
        }
    }
    PageType = header.PageType;
    KeyCount = header.KeyCount;
    PriorPage = header.PriorPage;
    NextPage = header.NextPage;
    // Unpacking has already matched this size against the entries, so it can serve as the running
    // total for later edits.
    PackedLength = IsCompressedLeaf(Key, PageType) && KeyCount > 0 ? header.PackedSize : 0;
    Modified = false;
    Unchecked = true;
    NewVersion();
}

void TPage::SaveData(uint8_t* image) {
    const int32_t pageSize = IndexFile->GetRecordSize();
    const int32_t dataSize = pageSize - int32_t(TPageHeader::Size);
    const std::span<uint8_t> area(image + TPageHeader::Size, size_t(std::max(dataSize, 0)));
    int32_t written;
    if (PageType == ptTextParams) {
        written = std::min(Size, int32_t(area.size()));
        if (written > 0) std::memcpy(area.data(), Data.data(), size_t(written));
    } else {
        assert(int64_t(Size) >= int64_t(KeyCount) * (InPlace ? Stride : EntrySize()));
        if (InPlace) {
            // The entries lie in their packed slots: already laid out.
            written = Size <= int32_t(area.size()) ? Size : -1;
            if (written > 0) std::memcpy(area.data(), Data.data(), size_t(written));
        } else {
            written = PackPageEntries(Key, PageType, std::span<uint8_t>(Data.data(), size_t(Size)), KeyCount, area);
        }
        // Has to come before the fill below, where a written value of -1 would be used as an
        // offset and a length. The header has only 16 bits for the key count.
        if (written < 0 || KeyCount > 0xFFFF) RaiseCorrupt();
        // Unpacking demands an exact match with the stored size, so the header takes the length
        // just packed and not the running total.
        PackedLength = IsCompressedLeaf(Key, PageType) ? written : 0;
        // Packing a compressed leaf stores fresh compression counts in its slots.
        if (IsCompressedLeaf(Key, PageType)) NewVersion();
    }
    // Zeroes the rest of the area so that earlier contents of the image buffer do not end up in
    // the page.
    std::memset(area.data() + written, 0, area.size() - size_t(written));
    TPageHeader header;
    header.PageType = PageType;
    header.KeyCount = uint16_t(PageType == ptTextParams ? std::clamp(KeyCount, 0, 0xFFFF) : KeyCount);
    header.PriorPage = PriorPage;
    header.NextPage = NextPage;
    header.PackedSize = uint16_t(PackedLength);
    EncodePageHeader(header, image);
    // Comes last because the header is enciphered together with the entries.
    if (IndexFile->Owner.IsEncrypted()) IndexFile->EncipherImage(std::span<uint8_t>(image, size_t(pageSize)));
    Modified = false;
}

// ---------------------------------------------------------------------------
// Header

void TPage::SetPageType(uint8_t pageType) {
    if (PageType == pageType) return;
    // The type decides the entries' packed layout.
    Unpack();
    // Set only after unpacking, because UnpackInPlace uses the old type to tell whether the packed
    // slots carry subtree counts.
    PageType = pageType;
    MarkModified();
}

void TPage::SetKeyCount(int32_t count) {
    count = std::max(count, 0);
    if (count == KeyCount) return;
    // Unpacking walks KeyCount slots, so it has to finish before the count changes.
    Unpack();
    KeyCount = count;
    SetSize(count * EntrySize());
    if (count == 0) PackedLength = 0;
    MarkModified();
}

void TPage::SetPriorPage(int32_t page) {
    if (PriorPage == page) return;
    PriorPage = page;
    MarkModified();
}

void TPage::SetNextPage(int32_t page) {
    if (NextPage == page) return;
    NextPage = page;
    MarkModified();
}

// ---------------------------------------------------------------------------
// Entries

uint8_t* TPage::Entry(int32_t n) {
    assert(n >= 1 && n <= KeyCount);
    // Slots are Stride bytes apart in place and EntrySize() apart otherwise; with a stride of 9,
    // entry 3 starts at byte 18. The pointer goes stale once the page is resized or unpacked.
    return Data.data() + int64_t(n - 1) * (InPlace ? Stride : EntrySize());
}

const uint8_t* TPage::Entry(int32_t n) const {
    assert(n >= 1 && n <= KeyCount);
    return Data.data() + int64_t(n - 1) * (InPlace ? Stride : EntrySize());
}

const uint8_t* TPage::GetKey(int32_t n) const { return Entry(n); }

const uint8_t* TPage::OutsideData(const uint8_t* key, std::vector<uint8_t>& copy) const {
    // std::less gives a defined order even for pointers into unrelated buffers, which the plain
    // operator does not promise.
    const std::less<const uint8_t*> before;
    if (Data.empty() || before(key, Data.data()) || !before(key, Data.data() + Data.size())) return key;
    // Copies only a key that lies inside this page. The result then points into copy, which must
    // outlive its use.
    copy.assign(key, key + Key.KeySize);
    return copy.data();
}

void TPage::UnpackInPlace() {
    // The packed slots read in place hold the key and the reference, and on a
    // counted branch the subtree count, in the order of the full slot.
    static_assert(std::endian::native == std::endian::little, "entries read in place are little-endian");
    const int32_t k = Key.KeySize;
    const int32_t packed = Stride;
    const int32_t e = EntrySize();
    const bool counts = IsBranch() && !Key.NoKeyCounts;
    // Grows the buffer before any slot address is taken, since resizing may move the data.
    SetSize(KeyCount * e);
    // From the last entry back: each full slot lies at or after its packed one
    // and before the packed slots still to move.
    for (int32_t i = KeyCount - 1; i >= 0; --i) {
        uint8_t* to = Data.data() + int64_t(i) * e;
        const uint8_t* from = Data.data() + int64_t(i) * packed;
        // Read before the move, because a full slot can overlap the packed slot it is filled from.
        const int32_t count = counts ? ReadInt(from + EntryCountOffset(k)) : 0;
        std::memmove(to, from, size_t(k) + 4);
        // For the first entry of an uncounted page this overwrites the place where packed entry 2
        // began, which has already moved.
        WriteInt(to + EntryCountOffset(k), count);
        to[EntryPrefixOffset(k)] = 0;
        to[EntrySuffixOffset(k)] = 0;
    }
    InPlace = false;
    Stride = 0;
    // A copy taken before shows the same entries in the other layout.
    NewVersion();
}

// Leaves the compression counts and PackedLength as they were; on a compressed leaf they are stale
// until recomputed. An equal key does not mark the page modified.
void TPage::SetKey(int32_t n, const uint8_t* key) {
    if (std::memcmp(Entry(n), key, size_t(Key.KeySize)) == 0) return;
    std::vector<uint8_t> copy;
    key = OutsideData(key, copy);
    std::memmove(Entry(n), key, size_t(Key.KeySize));
    MarkModified();
}

int32_t TPage::GetKeyReference(int32_t n) const {
    if (KeyCount == 0) return 0;
    return ReadInt(Entry(n) + EntryReferenceOffset(Key.KeySize));
}

void TPage::SetKeyReference(int32_t n, int32_t reference) {
    if (ReadInt(Entry(n) + EntryReferenceOffset(Key.KeySize)) == reference) return;
    WriteInt(Entry(n) + EntryReferenceOffset(Key.KeySize), reference);
    MarkModified();
}

void TPage::InsertKey(int32_t& position, const uint8_t* key) {
    assert(position >= 0 && position <= KeyCount);
    // On entry the position names the entry to insert after, 0 for the front; on return it is the
    // number of the new entry. With 3 entries and position 1, the new one is entry 2 and the old
    // entries 2 and 3 move up.
    position = std::clamp(position, 0, KeyCount) + 1;
    const int32_t e = EntrySize();
    // The key may lie in this page's own entry area, which the resize can move.
    std::vector<uint8_t> copy;
    key = OutsideData(key, copy);
    // A page read in place takes the key in its packed slots: their key,
    // reference and subtree count lie where a full slot's do, and saving the
    // page then copies its area rather than packing every entry again.
    const int32_t s = InPlace ? int32_t(Stride) : e;
    SetSize((KeyCount + 1) * s);
    ++KeyCount;
    uint8_t* slot = Data.data() + int64_t(position - 1) * s;
    std::memmove(slot + s, slot, size_t(int64_t(KeyCount - position) * s));
    // Reference, subtree count and compression counts start at 0 and have to be set by the caller.
    std::memset(slot, 0, size_t(s));
    if (Key.KeySize > 0) std::memcpy(slot, key, size_t(Key.KeySize));
    MarkModified();
}

void TPage::DeleteKey(int32_t& position) {
    assert(position >= 1 && position <= KeyCount);
    // The assert is gone in builds with NDEBUG, where this test still turns a bad position into no
    // change.
    if (position < 1 || position > KeyCount) return;
    // In place as `InsertKey`.
    const int32_t s = InPlace ? int32_t(Stride) : EntrySize();
    uint8_t* slot = Data.data() + int64_t(position - 1) * s;
    std::memmove(slot, slot + s, size_t(int64_t(KeyCount - position) * s));
    --KeyCount;
    SetSize(KeyCount * s);
    if (KeyCount == 0) PackedLength = 0;
    // The position now names the entry that followed the deleted one, or the new last entry:
    // deleting 3 of 3 gives 2, and emptying the page gives 0.
    if (position > KeyCount) position = KeyCount;
    MarkModified();
}

int32_t TPage::GetSubtreeCount(int32_t n) const {
    if (KeyCount == 0) return 0;
    // A leaf entry stands for itself, so it counts as 1.
    if (!IsBranch()) return 1;
    // A branch without counts read in place has no count bytes.
    if (Key.NoKeyCounts) return 0;
    return ReadInt(Entry(n) + EntryCountOffset(Key.KeySize));
}

void TPage::SetSubtreeCount(int32_t n, int32_t count) {
    if (KeyCount == 0 || !IsBranch() || Key.NoKeyCounts) return;
    if (ReadInt(Entry(n) + EntryCountOffset(Key.KeySize)) == count) return;
    // A counted branch read in place holds the count at the full slot's offset.
    WriteInt(Entry(n) + EntryCountOffset(Key.KeySize), count);
    MarkModified();
}

void TPage::IncSubtreeCount(int32_t n) {
    if (KeyCount == 0 || !IsBranch() || Key.NoKeyCounts) return;
    SetSubtreeCount(n, GetSubtreeCount(n) + 1);
}

void TPage::DecSubtreeCount(int32_t n) {
    if (KeyCount == 0 || !IsBranch() || Key.NoKeyCounts) return;
    SetSubtreeCount(n, GetSubtreeCount(n) - 1);
}

int64_t TPage::GetTotalCount() const {
    if (!IsBranch()) return KeyCount;
    return CountBefore(KeyCount + 1);
}

// Sums the subtree counts in front of entry n: with counts 5, 7 and 4, entry 3 has 12 before it,
// and n = 4 gives the total of 16. The sum is 64-bit since several int32 counts can exceed 32
// bits.
int64_t TPage::CountBefore(int32_t n) const {
    if (!IsBranch()) return n - 1;
    // Without stored counts the answer is 0, which also makes GetTotalCount return 0 for such a
    // branch.
    if (Key.NoKeyCounts) return 0;
    int64_t sum = 0;
    const int32_t last = std::min(n - 1, KeyCount);
    for (int32_t i = 1; i <= last; ++i) sum += ReadInt(Entry(i) + EntryCountOffset(Key.KeySize));
    return sum;
}

// ---------------------------------------------------------------------------
// Compression bookkeeping

// Entries read in place are uncompressed: both counts are 0.
int32_t TPage::GetPrefixCount(int32_t n) const {
    return InPlace ? 0 : Entry(n)[EntryPrefixOffset(Key.KeySize)];
}
void TPage::SetPrefixCount(int32_t n, int32_t count) {
    const uint8_t value = uint8_t(std::clamp(count, 0, 255));
    // Setting 0 on a page read in place ends here and spares the unpacking.
    if (GetPrefixCount(n) == value) return;
    Unpack();
    Entry(n)[EntryPrefixOffset(Key.KeySize)] = value;
    // Only the version changes, not the modified flag, because SaveData derives the counts anew
    // from the keys.
    NewVersion();
}
int32_t TPage::GetSuffixCount(int32_t n) const {
    return InPlace ? 0 : Entry(n)[EntrySuffixOffset(Key.KeySize)];
}
void TPage::SetSuffixCount(int32_t n, int32_t count) {
    const uint8_t value = uint8_t(std::clamp(count, 0, 255));
    if (GetSuffixCount(n) == value) return;
    Unpack();
    Entry(n)[EntrySuffixOffset(Key.KeySize)] = value;
    NewVersion();
}

int32_t TPage::ComputePrefixCount(int32_t n) const {
    return ComputeEntryPrefix(Key, Entry(n), n > 1 ? Entry(n - 1) : nullptr);
}

int32_t TPage::ComputeSuffixCount(int32_t n, int32_t prefix) const {
    return ComputeEntrySuffix(Key, Entry(n), prefix);
}

int32_t TPage::StoredPackedSize(int32_t n) const {
    return PackedEntrySize(Key, GetPrefixCount(n), GetSuffixCount(n));
}

void TPage::RefreshCounts(int32_t n) {
    const int32_t prefix = ComputePrefixCount(n);
    SetPrefixCount(n, prefix);
    // The prefix has to be settled first, as it limits how far back the suffix may reach.
    SetSuffixCount(n, ComputeSuffixCount(n, prefix));
}

// Adjusts PackedLength for one entry without walking the page. For an insert, entry n must already
// hold its key; for a delete, it must still be present.
void TPage::UpdateCompression(int32_t n, bool inserted) {
    if (!IsCompressedLeaf(Key, PageType)) {
        PackedLength = 0;
        return;
    }
    // The counts of the slots change: copies of this page are out of date.
    NewVersion();
    // Only a prefix depends on the entry before.
    const bool neighbour = n < KeyCount && KeepsPrefix(Key.Compression);
    if (inserted) {
        RefreshCounts(n);
        PackedLength += StoredPackedSize(n);
        if (neighbour) {
            // Takes off the old size before the counts are refreshed. Example for a 10-byte unique
            // key under full compression without trailing zeros: the new entry with prefix 4 adds
            // 12, the next goes from prefix 4 to 7 and so from 12 to 9, and a length of 100
            // becomes 109.
            PackedLength -= StoredPackedSize(n + 1);
            RefreshCounts(n + 1);
            PackedLength += StoredPackedSize(n + 1);
        }
        return;
    }
    PackedLength -= StoredPackedSize(n);
    if (neighbour) {
        // Entry n + 1 will follow entry n - 1, or be the first entry.
        PackedLength -= StoredPackedSize(n + 1);
        // Skips over entry n, which is still in the page, and compares the entries that will
        // become neighbours.
        const int32_t prefix = ComputeEntryPrefix(Key, Entry(n + 1), n > 1 ? Entry(n - 1) : nullptr);
        SetPrefixCount(n + 1, prefix);
        SetSuffixCount(n + 1, ComputeSuffixCount(n + 1, prefix));
        PackedLength += StoredPackedSize(n + 1);
    }
}

int32_t TPage::ComputePackedSize() {
    int32_t total = 0;
    if (IsCompressedLeaf(Key, PageType)) {
        // Adds up sizes from the stored counts without recomputing them, so those counts have to
        // be current.
        for (int32_t n = 1; n <= KeyCount; ++n) total += StoredPackedSize(n);
    }
    if (total != PackedLength) NewVersion();
    PackedLength = total;
    return total;
}

// ---------------------------------------------------------------------------
// Room

int32_t TPage::GetCapacity() const {
    const int32_t per = Key.KeySize + (IsBranch() && !Key.NoKeyCounts ? 8 : 4);
    // With 4083 bytes of room and a 5-byte key this gives 453 leaf entries of 9 bytes, or 314
    // counted branch entries of 13.
    return per > 0 ? GetDataSize() / per : 0;
}

bool TPage::IsFull() const {
    // True only once the content is past what fits, not when it just fits: with a capacity of 453,
    // entry 454 makes the page full. A page may thus overflow in memory, but it has to be brought
    // back to size before SaveData, which raises an error if the entries do not fit.
    if (IsCompressedLeaf(Key, PageType)) return PackedLength > GetDataSize();
    if (IsBranch() || IsLeaf()) return KeyCount > GetCapacity();
    return false;
}

}  // namespace varnok4
