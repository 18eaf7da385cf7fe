/*
 * Keeps an index file as a header in memory, with a descriptor for each index slot, and a page
 * cache for each slot. A page request tries the two most recent pages, then the slot's number
 * table, then lets the owner refresh, and only then reads the file. Pages are handed out pinned
 * and stay so until ReleasePage. Changes wait in memory until FlushPages writes the pages in runs
 * and WriteHeader the header. Temporary indexes share a second file with its own page numbers.
 * Freed pages form a list per slot, which NewPage uses before it appends.
 */
#include "gen3/engine/formats/index_file.h"

#include <algorithm>
#include <cstring>

#include "gen3/engine/formats/table_file_locks.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/os_files.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok3 {

namespace {

// Dropped page objects kept for reuse, shared by all slots.
constexpr size_t PoolCapacity = 4;
// Pages a slot's cache may grow by when ReusePage finds nothing to evict; TrimPages takes the
// growth back later.
constexpr size_t CapacityGrowth = 4;

// Strips control characters as well as spaces, since every byte up to ' ' counts as blank. A text
// of blanks alone becomes empty, which the callers treat as a missing name.
std::string TrimBlanks(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && uint8_t(text[first]) <= ' ') ++first;
    while (last > first && uint8_t(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

// Bytes a key field takes in a key: its compared size and the presence byte.
int32_t KeyFieldBytes(const TFieldDescriptor& field) { return GetFieldCompareSize(field) + 1; }

}  // namespace

TIndexFile::TIndexFile(TTableFileOwner& owner) : Owner(owner) {
    for (TSlotCache& cache : Caches) cache.Capacity = BaseCapacity();
}

TIndexFile::~TIndexFile() {
    try {
        Close();
    } catch (...) {
        // Closing in a destructor reports nothing; the table closes explicitly first.
    }
}

void TIndexFile::Raise(uint16_t code, const std::string& index, const std::string& field) const {
    RaiseEngineError(code, {.DatabaseName = Owner.DatabaseName(), .TableName = Owner.TableName(),
                            .FieldName = field, .IndexName = index});
}

// The budget holds for each slot's cache on its own, not for the file as a whole: 65536 bytes
// allow 8 pages per slot. Below 8192 bytes one page is still allowed, because a cache must hold
// the page being asked for.
size_t TIndexFile::BaseCapacity() const {
    const int32_t pages = Owner.CacheSettings().MaxIndexBufferSize / 8192;
    return size_t(std::max(pages, 1));
}

// ---- Life cycle ----------------------------------------------------------------------

void TIndexFile::Open() {
    if (IsOpen()) return;
    TFileHandler::Open();
    ReadHeader();
    CheckVersion();
    // Slot loops and page checks rely on these two values, so they are tested before anything else
    // uses the header. Page numbers start at 1.
    if (GetIndexCount() > TextIndexSlot || GetInt32(&Header[HdrNextPageOffset]) < 1) Raise(VARNOK_HEADERCORRUPT);
}

// Cached pages are dropped here, not written, so FlushPages and WriteHeader have to run before
// this when changes are to be kept.
void TIndexFile::Close() {
    if (!IsOpen()) return;
    RemoveTemporaryIndexes();
    FreePages(true);
    FreePages(false);
    TFileHandler::Close();
}

// Fills the header in memory only; it reaches the file at the next WriteHeader. The two system
// slots get their fixed descriptors at once, while the primary slot stays zero, and its key size
// of 0 is what lets AddPrimaryIndex define it.
void TIndexFile::CreateFile() {
    TFileHandler::CreateFile();
    std::fill(Header.begin(), Header.end(), 0);
    Header[HdrVersionOffset] = IndexFileVersion;
    // Page numbers begin at 1 because 0 means "no page" in every link and root.
    PutInt32(&Header[HdrNextPageOffset], 1);
    TIndexDescriptor deleted;
    deleted.Name = DeletedIndexName;
    deleted.KeySize = DeletedIndexKeySize;
    deleted.Packing = kpNone;
    EncodeIndexDescriptor(deleted, Descriptor(DeletedIndexSlot));
    TIndexDescriptor text;
    text.Name = TextIndexName;
    text.KeySize = TextIndexKeySize;
    text.Packing = kpBoth;
    EncodeIndexDescriptor(text, Descriptor(TextIndexSlot));
    SetHeaderModified();
}

// ---- Header --------------------------------------------------------------------------

void TIndexFile::ReadHeader() {
    // The lock covers the read alone and is given back on both paths. The bytes go to ReadArea
    // first, so a failed read leaves the header in memory as it was.
    Lock();
    try {
        ReadAt(0, ReadArea.data(), IndexHeaderSize, false);
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
    if (Owner.IsEncrypted()) {
        varnok4::UnscrambleBuffer(ReadArea.data(), IndexHeaderSize, DataScrambleSeeds.A, DataScrambleSeeds.B);
    }
    std::memcpy(Header.data(), ReadArea.data(), IndexHeaderSize);
    // The modified flag is a byte of the stored header, and WriteHeader saves it as it stands, so
    // a header fresh from the file can carry it set.
    Header[HdrModifiedOffset] = 0;
}

// Builds the header as the file is to see it, without temporary indexes: their descriptors are
// zeroed and the highest slot lowered in the copy. With highest slot 3 and slot 3 temporary, the
// file gets 2 while the header in memory keeps 3.
void TIndexFile::GetHeaderImage(uint8_t* image) const {
    std::memcpy(image, Header.data(), IndexHeaderSize);
    uint8_t highest = image[HdrHighestSlotOffset];
    for (int32_t slot = std::min<int32_t>(highest, HighestSecondarySlot); slot >= 0; --slot) {
        uint8_t* descriptor = image + DescriptorOffset(slot);
        if (descriptor[DescTemporaryOffset] == 0) continue;
        std::memset(descriptor, 0, IndexDescriptorSize);
        if (highest > 0) --highest;
    }
    image[HdrHighestSlotOffset] = highest;
}

bool TIndexFile::WriteHeader(bool force) {
    if (!force && !IsHeaderModified()) return false;
    // The counter goes up before the image is taken, so that other users of the file find a
    // different value in HeaderChanged.
    PutInt32(&Header[HdrChangeCounterOffset], GetChangeCount() + 1);
    std::vector<uint8_t> image(IndexHeaderSize);
    GetHeaderImage(image.data());
    // Works on the copy; the header in memory is never scrambled.
    if (Owner.IsEncrypted()) {
        varnok4::ScrambleBuffer(image.data(), IndexHeaderSize, DataScrambleSeeds.A, DataScrambleSeeds.B);
    }
    WriteAt(0, image.data(), IndexHeaderSize);
    Owner.MarkWritten();
    Header[HdrModifiedOffset] = 0;
    return true;
}

// Compares the change counter in the file with the one in memory and takes over the whole header
// when they differ. True means it was replaced. The cached pages are not touched here, so they can
// be out of date after a true result.
bool TIndexFile::HeaderChanged() {
    std::vector<uint8_t> image(IndexHeaderSize);
    ReadAt(0, image.data(), IndexHeaderSize, false);
    if (Owner.IsEncrypted()) {
        varnok4::UnscrambleBuffer(image.data(), IndexHeaderSize, DataScrambleSeeds.A, DataScrambleSeeds.B);
    }
    if (GetInt32(&image[HdrChangeCounterOffset]) == GetChangeCount()) return false;
    // Tested before the copy, so a damaged header does not replace the one in memory.
    if (image[HdrHighestSlotOffset] > TextIndexSlot || GetInt32(&image[HdrNextPageOffset]) < 1) {
        Raise(VARNOK_HEADERCORRUPT);
    }
    std::memcpy(Header.data(), image.data(), IndexHeaderSize);
    return true;
}

// Raises the counter at once, and WriteHeader raises it again. The double step does no harm, as
// HeaderChanged looks only for a difference.
void TIndexFile::MarkHeaderModified() {
    PutInt32(&Header[HdrChangeCounterOffset], GetChangeCount() + 1);
    SetHeaderModified();
    Owner.MarkWritten();
}

int32_t TIndexFile::GetRecordCount() const { return GetInt32(&Header[HdrRecordCountOffset]); }

// Takes the header as plain bytes, with no unscrambling and no checks; `header` must hold
// IndexHeaderSize bytes.
void TIndexFile::ReadRemoteHeader(const uint8_t* header) { std::memcpy(Header.data(), header, IndexHeaderSize); }

void TIndexFile::ReadRemoteRecordCount(int32_t count) { PutInt32(&Header[HdrRecordCountOffset], count); }

void TIndexFile::IncRecordCount() {
    PutInt32(&Header[HdrRecordCountOffset], GetRecordCount() + 1);
    SetHeaderModified();
}

void TIndexFile::DecRecordCount() {
    PutInt32(&Header[HdrRecordCountOffset], GetRecordCount() - 1);
    SetHeaderModified();
}

int32_t TIndexFile::GetChangeCount() const { return GetInt32(&Header[HdrChangeCounterOffset]); }

// The next page number is one past the last page, so a new file with next page 1 has 0 pages.
// Pages of temporary indexes are not counted.
int32_t TIndexFile::GetPageFileCount() const { return GetInt32(&Header[HdrNextPageOffset]) - 1; }

void TIndexFile::SetIndexCount(uint8_t highest) {
    if (Header[HdrHighestSlotOffset] == highest) return;
    Header[HdrHighestSlotOffset] = highest;
    SetHeaderModified();
}

// Clearing the descriptor sets the key size to 0, after which AddPrimaryIndex accepts a new
// definition.
void TIndexFile::SetNoPrimaryKey(bool none) {
    if (HasNoPrimaryKey() == none) return;
    Header[HdrNoPrimaryOffset] = none;
    if (none) ClearIndexDescriptor(Descriptor(PrimaryIndexSlot));
    MarkHeaderModified();
}

// An unchanged value does not mark the header, which saves a header write.
void TIndexFile::SetDescriptorInt(uint8_t slot, int32_t offset, int32_t value) {
    uint8_t* at = Descriptor(slot) + offset;
    if (GetInt32(at) == value) return;
    PutInt32(at, value);
    SetHeaderModified();
}

int32_t TIndexFile::GetIndexRoot(uint8_t slot) { return GetInt32(Descriptor(slot) + DescRootPageOffset); }
void TIndexFile::SetIndexRoot(uint8_t slot, int32_t page) { SetDescriptorInt(slot, DescRootPageOffset, page); }
int32_t TIndexFile::GetIndexDataRoot(uint8_t slot) const { return GetInt32(Descriptor(slot) + DescDataRootOffset); }
void TIndexFile::SetIndexDataRoot(uint8_t slot, int32_t page) { SetDescriptorInt(slot, DescDataRootOffset, page); }

// Never gives 0: with an empty free list the result is the next unused page, and asking
// GetPageImpl for that number appends it.
int32_t TIndexFile::GetFreePage(uint8_t slot) const {
    const int32_t free = GetInt32(Descriptor(slot) + DescFreePageOffset);
    return free != 0 ? free : GetNextPage(slot);
}

void TIndexFile::SetFreePage(uint8_t slot, int32_t page) { SetDescriptorInt(slot, DescFreePageOffset, page); }

bool TIndexFile::IsTemporarySlot(uint8_t slot) const {
    // Only secondary and primary slots may be temporary.
    return slot < DeletedIndexSlot && Descriptor(slot)[DescTemporaryOffset] != 0;
}

// There are two numberings, one per file: page 5 of a temporary index and page 5 of a permanent
// one are different pages. The separate cache of each slot keeps them apart.
int32_t TIndexFile::GetNextPage(uint8_t slot) const {
    return IsTemporarySlot(slot) ? TempNextPage : GetInt32(&Header[HdrNextPageOffset]);
}

// The temporary counter lives in memory only, so changing it leaves the header unmarked.
void TIndexFile::SetNextPage(uint8_t slot, int32_t page) {
    if (IsTemporarySlot(slot)) {
        TempNextPage = page;
        return;
    }
    if (GetInt32(&Header[HdrNextPageOffset]) == page) return;
    PutInt32(&Header[HdrNextPageOffset], page);
    SetHeaderModified();
}

void TIndexFile::CheckVersion() const {
    if (Header[HdrVersionOffset] != IndexFileVersion) Raise(VARNOK_OLDVERSION);
}

// 0 stands for "none" and is valid. With next page 12, pages 1 to 11 are valid too. The bound is
// that of the permanent file.
bool TIndexFile::IsValidPage(int32_t n) const {
    const int32_t next = GetInt32(&Header[HdrNextPageOffset]);
    return n == 0 || (n >= 1 && n < next);
}

// Checks each descriptor against the table's field list and raises at the first fault. The primary
// and secondary slots share one loop; the full-text slot has its own rules after it.
void TIndexFile::VerifyHeader(const std::vector<TFieldDescriptor>& fields) const {
    CheckVersion();
    const int32_t highest = GetIndexCount();
    if (highest > TextIndexSlot) Raise(VARNOK_HEADERCORRUPT);
    const bool noPrimary = HasNoPrimaryKey();
    const int32_t fieldCount = int32_t(fields.size());
    // Walks a slot's field numbers; false on a gap, an unknown field (unless
    // `mayStop`) or a field the test refuses. Adds the key bytes.
    auto walkFields = [&](const TIndexDescriptor& d, bool mayStop, auto&& acceptable, int32_t& keyBytes) {
        bool ended = false;
        for (int i = 0; i < MaxKeyFields; ++i) {
            const int16_t number = d.FieldNumbers[i];
            // Field numbers fill the list from the front, so a number after the first 0 is a gap.
            if (number == 0) {
                ended = true;
                continue;
            }
            if (ended) return false;
            if (number < 1 || number > fieldCount) {
                if (mayStop) return true;
                return false;
            }
            const TFieldDescriptor& field = fields[size_t(number - 1)];
            if (!acceptable(field)) return false;
            keyBytes += KeyFieldBytes(field);
        }
        return true;
    };
    auto pagesValid = [&](const TIndexDescriptor& d) {
        return IsValidPage(d.RootPage) && IsValidPage(d.FreePage) && IsValidPage(d.DataRootPage);
    };
    for (int32_t i = 0; i <= std::min<int32_t>(highest, HighestSecondarySlot); ++i) {
        const TIndexDescriptor d = DecodeIndexDescriptor(Descriptor(uint8_t(i)));
        if (i == 0) {
            // The primary index has no name, and it must be unique unless the table is marked as
            // having no primary key.
            if (!d.Name.empty() || (!noPrimary && !d.Unique)) Raise(VARNOK_HEADERCORRUPT);
        } else {
            // The first letter is tested in upper case; the duplicate check below ignores case and
            // outer blanks as well.
            const std::string name = platform::UpperCase1252(TrimBlanks(d.Name));
            if (name.empty() || !varnok4::IsIdentifierStart(name[0])) Raise(VARNOK_HEADERCORRUPT);
            for (int32_t j = 1; j <= std::min<int32_t>(highest, HighestSecondarySlot); ++j) {
                if (j == i) continue;
                const TIndexDescriptor other = DecodeIndexDescriptor(Descriptor(uint8_t(j)));
                if (platform::SameText(TrimBlanks(other.Name), TrimBlanks(d.Name))) Raise(VARNOK_HEADERCORRUPT);
            }
        }
        if (d.FieldCount > MaxKeyFields) Raise(VARNOK_HEADERCORRUPT);
        int32_t keyBytes = 0;
        // Without a primary key, slot 0 may have no fields, and its walk may stop at an unknown
        // field number.
        const bool lenient = i == 0 && noPrimary;
        if (!walkFields(d, lenient, [](const TFieldDescriptor& f) { return f.Type != ftBlob; }, keyBytes)) {
            Raise(VARNOK_HEADERCORRUPT);
        }
        // Each field takes its compared size plus a presence byte. A smallint (2 + 1) and a string
        // of 20 (21 + 1) make 25 bytes, so the stored key size must be at least 25.
        if (keyBytes > MaxKeyFieldBytes || (keyBytes == 0 && !lenient)) Raise(VARNOK_HEADERCORRUPT);
        // The stored key size must hold the key fields and fit a key buffer.
        if (keyBytes > 0 && (d.KeySize < keyBytes || d.KeySize > MaxKeySize)) Raise(VARNOK_HEADERCORRUPT);
        if (!pagesValid(d)) Raise(VARNOK_HEADERCORRUPT);
    }
    // The full-text slot lies above the range of the loop. Only strings and one BLOB subtype can
    // be its fields, and an empty field list is accepted.
    const TIndexDescriptor text = DecodeIndexDescriptor(Descriptor(TextIndexSlot));
    if (text.FieldCount > MaxKeyFields) Raise(VARNOK_HEADERCORRUPT);
    int32_t textBytes = 0;
    auto textField = [](const TFieldDescriptor& f) {
        return f.Type == ftString || (f.Type == ftBlob && f.Subtype == 22);
    };
    if (!walkFields(text, false, textField, textBytes) || !pagesValid(text)) Raise(VARNOK_HEADERCORRUPT);
}

// ---- Index definitions ----------------------------------------------------------------

TIndexDescriptor TIndexFile::GetIndexDescriptor(uint8_t slot) const {
    return DecodeIndexDescriptor(Descriptor(slot));
}

void TIndexFile::GetIndexFieldNumbers(uint8_t slot, int16_t numbers[MaxKeyFields]) const {
    const TIndexDescriptor d = GetIndexDescriptor(slot);
    std::copy(d.FieldNumbers, d.FieldNumbers + MaxKeyFields, numbers);
}

// Resets the definition but keeps the slot's free-page list and data root; without the free-page
// head, the pages on that list could not be found for reuse.
void TIndexFile::ClearIndexDescriptor(uint8_t* descriptor) {
    const int32_t free = GetInt32(descriptor + DescFreePageOffset);
    const int32_t data = GetInt32(descriptor + DescDataRootOffset);
    std::memset(descriptor, 0, IndexDescriptorSize);
    PutInt32(descriptor + DescFreePageOffset, free);
    PutInt32(descriptor + DescDataRootOffset, data);
}

void TIndexFile::SetIndexDescriptor(uint8_t slot, const TIndexDescriptor& source) {
    // Starting from the stored descriptor carries over its free-page list and data root, which
    // `source` must not overwrite.
    TIndexDescriptor d = GetIndexDescriptor(slot);
    d.Name = source.Name.substr(0, MaxIndexNameLength);
    d.KeySize = source.KeySize;
    d.Descending = source.Descending;
    d.CaseInsensitive = source.CaseInsensitive;
    d.Unique = source.Unique;
    d.Packing = source.Packing;
    d.NoKeyCounts = source.NoKeyCounts;
    d.FieldCount = source.FieldCount;
    std::copy(source.FieldDescending, source.FieldDescending + MaxKeyFields, d.FieldDescending);
    std::copy(source.FieldNumbers, source.FieldNumbers + MaxKeyFields, d.FieldNumbers);
    d.Temporary = source.Temporary;
    // A new definition starts as an empty index; GetRootPage takes root 0 to mean that.
    d.RootPage = 0;
    d.Reserved94 = 0;
    std::fill(std::begin(d.ReservedTail), std::end(d.ReservedTail), 0);
    EncodeIndexDescriptor(d, Descriptor(slot));
    SetHeaderModified();
}

// Changes just the name and the fields, and leaves the root page alone, unlike SetIndexDescriptor.
// Field numbers 3, 5, 0 give a field count of 2.
void TIndexFile::SetTextIndexDescriptor(uint8_t slot, const TIndexDescriptor& source) {
    TIndexDescriptor d = GetIndexDescriptor(slot);
    // The full text keeps its system name when none is given.
    if (!source.Name.empty() || slot != TextIndexSlot) d.Name = source.Name.substr(0, MaxIndexNameLength);
    std::copy(source.FieldNumbers, source.FieldNumbers + MaxKeyFields, d.FieldNumbers);
    // The field count follows the list: the fields up to the first 0.
    d.FieldCount = 0;
    while (d.FieldCount < MaxKeyFields && d.FieldNumbers[d.FieldCount] != 0) ++d.FieldCount;
    EncodeIndexDescriptor(d, Descriptor(slot));
    SetHeaderModified();
}

void TIndexFile::AddPrimaryIndex(const TIndexDescriptor& descriptor, const std::vector<TFieldDescriptor>& fields) {
    const char* primary = "Primary";
    // A key size other than 0 shows that a primary index is already defined; it has to be deleted
    // before a new one is set.
    if (GetInt16(Descriptor(PrimaryIndexSlot) + DescKeySizeOffset) != 0) Raise(VARNOK_PRIMARYKEYREDEFINE, primary);
    if (descriptor.FieldCount > MaxKeyFields) Raise(VARNOK_INDEXLIMIT, primary);
    // An empty field list is a valid request and means a table without a primary key.
    if (descriptor.FieldCount == 0) {
        SetNoPrimaryKey(true);
        SetHeaderModified();
        return;
    }
    SetNoPrimaryKey(false);
    for (int i = 0; i < descriptor.FieldCount; ++i) {
        const int16_t number = descriptor.FieldNumbers[i];
        if (number < 1 || number > int32_t(fields.size())) Raise(VARNOK_SEARCHCOLREQD, primary);
        const TFieldDescriptor& field = fields[size_t(number - 1)];
        if (field.Type == ftBlob) Raise(VARNOK_SEARCHCOLREQD, primary, field.Name);
    }
    TIndexDescriptor d = descriptor;
    // VerifyHeader expects a nameless, unique primary index, so the caller's values for these are
    // overridden.
    d.Name.clear();
    d.Unique = true;
    d.Temporary = false;
    SetIndexDescriptor(PrimaryIndexSlot, d);
}

void TIndexFile::AddSecondaryIndex(const TIndexDescriptor& descriptor, const std::vector<TFieldDescriptor>& fields) {
    const std::string name = TrimBlanks(descriptor.Name);
    const uint8_t highest = GetIndexCount();
    if (highest >= HighestSecondarySlot || descriptor.FieldCount > MaxKeyFields) Raise(VARNOK_INDEXLIMIT, name);
    if (name.empty()) Raise(VARNOK_INDEXNAMEREQUIRED, name);
    if (!varnok4::IsIdentifierStart(name[0])) Raise(VARNOK_INVALIDINDEXNAME, name);
    // Begins at 1, as the primary index in slot 0 has no name to clash with.
    for (uint8_t slot = 1; slot <= highest; ++slot) {
        if (platform::SameText(TrimBlanks(GetIndexDescriptor(slot).Name), name)) Raise(VARNOK_INDEXEXISTS, name);
    }
    for (int i = 0; i < descriptor.FieldCount; ++i) {
        const int16_t number = descriptor.FieldNumbers[i];
        if (number < 1 || number > int32_t(fields.size())) Raise(VARNOK_SEARCHCOLREQD, name);
        const TFieldDescriptor& field = fields[size_t(number - 1)];
        if (field.Type == ftBlob) Raise(VARNOK_SEARCHCOLREQD, name, field.Name);
    }
    // Indexes fill the slots without gaps, so a new one goes right after the highest; DeleteIndex
    // closes the gap it makes.
    const uint8_t slot = uint8_t(highest + 1);
    // Pages cached for a slot that was removed are no longer this slot's.
    FreePagesOfSlot(slot);
    SetIndexDescriptor(slot, descriptor);
    SetIndexCount(slot);
    // The first temporary index creates the second file and later ones share it. TempFile is set
    // only after the creation worked, so a failure leaves no half-made file object behind.
    if (descriptor.Temporary && TempFile == nullptr) {
        const std::string tempName = MakeTempFileName(Owner.PrivateDirectory(), ".IDX", false);
        if (tempName.empty()) Raise(VARNOK_OSEACCES);
        auto file = std::make_unique<TFileHandler>();
        file->SetFileName(tempName);
        file->SetExclusive(true);
        file->SetTemporary(true);
        file->CreateFile();
        TempFile = std::move(file);
        TempNextPage = 1;
    }
    SetHeaderModified();
}

// The primary slot is only cleared, never removed, because slot 0 is fixed. For a secondary slot,
// `remove` decides whether the definition goes; with false the header is merely marked modified.
void TIndexFile::DeleteIndex(uint8_t slot, bool remove) {
    if (slot == PrimaryIndexSlot) {
        SetNoPrimaryKey(true);
    } else if (remove && slot <= GetIndexCount()) {
        const uint8_t highest = GetIndexCount();
        // The removed index's pages were freed by the cursor; its cache goes, and
        // the caches of the slots above move down with their descriptors.
        FreePagesOfSlot(slot);
        // Removing slot 2 of 1 to 4 moves 3 to 2 and 4 to 3 and leaves 3 as the highest. The swap
        // passes the emptied cache upwards until it ends at the vacated top slot.
        for (uint8_t s = slot; s < highest; ++s) {
            std::memcpy(Descriptor(s), Descriptor(uint8_t(s + 1)), IndexDescriptorSize);
            std::swap(Caches[s], Caches[s + 1]);
            // Each page names its slot in its own key, which has to follow the move.
            for (auto& page : Caches[s].List) {
                page->Key.IndexSlot = s;
                page->Touch();
            }
        }
        SetIndexCount(uint8_t(highest - 1));
    }
    SetHeaderModified();
}

void TIndexFile::RemoveTemporaryIndexes() {
    // Their cached pages go first: a later index in the slot must not find them.
    FreePages(true);
    uint8_t highest = GetIndexCount();
    for (int32_t slot = std::min<int32_t>(highest, HighestSecondarySlot); slot >= 0; --slot) {
        if (!IsTemporarySlot(uint8_t(slot))) continue;
        std::memset(Descriptor(uint8_t(slot)), 0, IndexDescriptorSize);
        if (highest > 0) --highest;
    }
    // Set directly, without marking the header modified: the file never contained the temporary
    // slots, so nothing in it changes.
    Header[HdrHighestSlotOffset] = highest;
    if (TempFile != nullptr) {
        TempFile->Close();
        TempFile->Delete();
        TempFile.reset();
    }
    // The next temporary file numbers its pages from 1 again.
    TempNextPage = 1;
}

// ---- Pages -----------------------------------------------------------------------------

TPageKeyDescription TIndexFile::SlotKey(uint8_t slot) const {
    // Collects what a page needs to know of its index. It is built again whenever a page object is
    // given a new use, and the key size is checked here so that no page is set up with an
    // impossible one.
    const uint8_t* d = Descriptor(slot);
    TPageKeyDescription key;
    key.KeySize = uint16_t(GetInt16(d + DescKeySizeOffset));
    key.IndexSlot = slot;
    key.Descending = d[DescDescendingOffset] != 0;
    key.Unique = d[DescUniqueOffset] != 0;
    key.NoKeyCounts = d[DescNoKeyCountsOffset] != 0;
    key.Packing = d[DescPackingOffset];
    // Read as a signed number, so a stored size above 32767 turns negative and fails the range
    // test.
    const int32_t k = GetInt16(d + DescKeySizeOffset);
    const bool sound = slot == TextIndexSlot      ? k == TextIndexKeySize
                       : slot == DeletedIndexSlot ? (k >= DeletedIndexKeySize && k <= MaxKeySize)
                                                  : (k >= 1 && k <= MaxKeySize);
    if (!sound) Raise(VARNOK_INDEXCORRUPT);
    return key;
}

// The system slots always count as permanent. Every slot therefore answers to exactly one value of
// `temporary`, and a call for each value covers them all.
bool TIndexFile::SlotSelected(uint8_t slot, bool temporary) const {
    if (slot >= DeletedIndexSlot) return !temporary;
    return IsTemporarySlot(slot) == temporary;
}

// The list is sorted by page number. When the page is missing, the result is the place to insert
// it: in a list of 2, 5, 9, page 6 gives index 2 with `found` false.
size_t TIndexFile::FindPage(uint8_t slot, int32_t n, bool& found) const {
    const auto& list = Caches[slot].List;
    auto at = std::lower_bound(list.begin(), list.end(), uint32_t(n),
                               [](const std::unique_ptr<TPage>& page, uint32_t number) {
                                   return page->PageNumber < number;
                               });
    found = at != list.end() && (*at)->PageNumber == uint32_t(n);
    return size_t(at - list.begin());
}

// Tries the two latest pages before the number table, and leaves the order of use unchanged.
TPage* TIndexFile::ProbeRecent(uint8_t slot, int32_t n) const {
    TPage* page = Caches[slot].MostRecent;
    for (int i = 0; i < 2 && page != nullptr; ++i, page = page->LessRecent) {
        if (page->PageNumber == uint32_t(n)) return page;
    }
    return nullptr;
}

// The page must not be in the chain already; MoveToMostRecent unlinks it first. In an empty chain
// it becomes both ends.
void TIndexFile::LinkMostRecent(uint8_t slot, TPage* page) {
    TSlotCache& cache = Caches[slot];
    page->MoreRecent = nullptr;
    page->LessRecent = cache.MostRecent;
    if (cache.MostRecent != nullptr) cache.MostRecent->MoreRecent = page;
    cache.MostRecent = page;
    if (cache.LeastRecent == nullptr) cache.LeastRecent = page;
}

// Takes the page out of the order of use only. It is still in the sorted list and the number
// table, which the caller has to update itself.
void TIndexFile::UnlinkPage(uint8_t slot, TPage* page) {
    TSlotCache& cache = Caches[slot];
    if (page->MoreRecent != nullptr) {
        page->MoreRecent->LessRecent = page->LessRecent;
    } else {
        cache.MostRecent = page->LessRecent;
    }
    if (page->LessRecent != nullptr) {
        page->LessRecent->MoreRecent = page->MoreRecent;
    } else {
        cache.LeastRecent = page->MoreRecent;
    }
    page->MoreRecent = page->LessRecent = nullptr;
}

void TIndexFile::MoveToMostRecent(uint8_t slot, TPage* page) {
    if (Caches[slot].MostRecent == page) return;
    UnlinkPage(slot, page);
    LinkMostRecent(slot, page);
}

// Searches from the least recently used end. A modified page holds changes not yet written, and a
// pinned one is in use by a caller, so neither may go.
TPage* TIndexFile::FindVictim(uint8_t slot) const {
    for (TPage* page = Caches[slot].LeastRecent; page != nullptr; page = page->MoreRecent) {
        if (!page->Modified && page->PinCount == 0) return page;
    }
    return nullptr;
}

// `index` must be the place FindPage gave for `n`, or the list loses its order. The list owns the
// page; the number table and the chain hold plain pointers to it.
TPage* TIndexFile::NewPageObject(uint8_t slot, int32_t n, size_t index) {
    std::unique_ptr<TPage> page;
    if (!Pool.empty()) {
        page = std::move(Pool.back());
        Pool.pop_back();
    } else {
        page = std::make_unique<TPage>(this);
    }
    page->Key = SlotKey(slot);
    page->Clear();
    page->ResetPins();
    page->PageNumber = uint32_t(n);
    TPage* raw = page.get();
    auto& list = Caches[slot].List;
    list.insert(list.begin() + ptrdiff_t(index), std::move(page));
    Caches[slot].ByNumber.Insert(uint32_t(n), raw);
    LinkMostRecent(slot, raw);
    return raw;
}

TPage* TIndexFile::ReusePage(uint8_t slot, int32_t n, size_t index) {
    TPage* victim = FindVictim(slot);
    // Inside a transaction changed pages must not reach the file from here, so the cache grows
    // instead. Otherwise a flush may turn changed pages into candidates.
    if (victim == nullptr && !Owner.InTransaction()) {
        if (FlushPages(IsTemporarySlot(slot))) victim = FindVictim(slot);
    }
    TSlotCache& cache = Caches[slot];
    // Going over the limit is preferred to failing the request.
    if (victim == nullptr) {
        cache.Capacity += CapacityGrowth;
        return NewPageObject(slot, n, index);
    }
    bool found = false;
    const size_t at = FindPage(slot, int32_t(victim->PageNumber), found);
    if (!found) Raise(VARNOK_INDEXCORRUPT);
    std::unique_ptr<TPage> page = std::move(cache.List[at]);
    cache.List.erase(cache.List.begin() + ptrdiff_t(at));
    cache.ByNumber.Erase(victim->PageNumber);
    // Removing an earlier entry shifts the insertion place. For page 10 in a list of 2, 5, 9, 12
    // the place is 3; once page 5 is gone it is 2.
    if (at < index) --index;
    MoveToMostRecent(slot, victim);
    page->Key = SlotKey(slot);
    page->Clear();
    page->PageNumber = uint32_t(n);
    cache.List.insert(cache.List.begin() + ptrdiff_t(index), std::move(page));
    // The same object now stands for the new page, so pointers kept from its former use would show
    // other data.
    cache.ByNumber.Insert(uint32_t(n), victim);
    return victim;
}

TPage* TIndexFile::AcquirePageObject(uint8_t slot, int32_t n, size_t index) {
    TSlotCache& cache = Caches[slot];
    if (cache.List.size() >= cache.Capacity) return ReusePage(slot, n, index);
    return NewPageObject(slot, n, index);
}

TPage* TIndexFile::ReadPage(uint8_t slot, int32_t n, size_t index, bool newPage) {
    const bool temporary = IsTemporarySlot(slot);
    TFileHandler* file = temporary ? TempFile.get() : this;
    if (file == nullptr) Raise(VARNOK_INDEXCORRUPT);
    // A page past the end may be short only where this table wrote it itself.
    const bool partial = Owner.HasWritten() && (temporary || Exclusive() || Owner.InTransaction());
    // Page n lies at n times the page size. The file is locked for the read alone, and an
    // exception gives the lock back before it goes on.
    int32_t got = 0;
    file->Lock();
    try {
        got = file->ReadAt(int64_t(n) * IndexPageSize, ReadArea.data(), IndexPageSize, partial);
    } catch (...) {
        file->Unlock();
        throw;
    }
    file->Unlock();
    // ReadArea still holds bytes of an earlier read, so the part a short read did not fill is
    // zeroed.
    if (got < IndexPageSize) std::memset(ReadArea.data() + std::max(got, 0), 0, size_t(IndexPageSize - std::max(got, 0)));
    // May flush other pages to make room. That uses WriteArea, so the bytes just read stay intact.
    TPage* page = AcquirePageObject(slot, n, index);
    if (Owner.IsEncrypted()) {
        varnok4::UnscrambleBuffer(ReadArea.data(), IndexPageSize, DataScrambleSeeds.A, DataScrambleSeeds.B);
    }
    if (!page->LoadData(ReadArea.data(), newPage)) {
        // The object is already in the cache, and a later request must not find a page that failed
        // to load.
        DropPage(slot, page);
        Raise(VARNOK_INDEXCORRUPT);
    }
    return page;
}

bool TIndexFile::GetPageImpl(TDataCursor* cursor, uint8_t slot, int32_t n, bool newPage, TPage*& out) {
    out = nullptr;
    if (n == 0) Raise(VARNOK_INDEXCORRUPT);
    // Asking for the next unused number makes a new page without reading, and the next page number
    // moves up by one.
    if (n == GetNextPage(slot)) {
        if (int64_t(n) > MaxIndexPageNumber || int64_t(n) * IndexPageSize + IndexPageSize > MaxIndexFileBytes) {
            Raise(VARNOK_TABLEFULL);
        }
        // A page object with this number can still be cached; it is cleared and used again, since
        // the list may hold a number only once.
        bool found = false;
        const size_t index = FindPage(slot, n, found);
        TPage* page = found ? Caches[slot].List[index].get() : AcquirePageObject(slot, n, index);
        if (found) {
            MoveToMostRecent(slot, page);
            page->Key = SlotKey(slot);
            page->Clear();
        }
        page->Pin();
        SetNextPage(slot, n + 1);
        SetHeaderModified();
        out = page;
        return true;
    }
    // Pages beyond the file are damage, never something to read.
    if (n < 1 || n > GetNextPage(slot)) Raise(VARNOK_INDEXCORRUPT);
    TPage* page = ProbeRecent(slot, n);
    if (page == nullptr) page = Caches[slot].ByNumber.Find(uint32_t(n));
    if (page == nullptr) {
        // False tells the caller that the refresh took effect: no page is pinned, and the search
        // has to start again.
        if (!Owner.CacheSettings().StrictChangeDetection && Owner.LockReadAndRefresh(cursor)) return false;
        // The refresh may have dropped pages: find the place again.
        bool found = false;
        const size_t place = FindPage(slot, n, found);
        page = found ? Caches[slot].List[place].get() : ReadPage(slot, n, place, newPage);
    }
    MoveToMostRecent(slot, page);
    if (page->PageNumber != uint32_t(n)) Raise(VARNOK_INDEXCORRUPT);
    // Every page handed out carries one more pin, which protects it from eviction until
    // ReleasePage.
    page->Pin();
    out = page;
    return true;
}

bool TIndexFile::GetPage(TDataCursor* cursor, uint8_t slot, int32_t n, TPage*& page) {
    // A link names a page the file holds; the next page is only ever made new.
    if (n < 1 || n >= GetNextPage(slot)) Raise(VARNOK_INDEXCORRUPT);
    return GetPageImpl(cursor, slot, n, false, page);
}

void TIndexFile::ReleasePage(TPage* page) {
    if (page != nullptr) page->Unpin();
}

TPage* TIndexFile::NewPage(TDataCursor* cursor, uint8_t slot) {
    // The number is either the head of the slot's free list or the next unused page, and
    // GetPageImpl handles both.
    const int32_t n = GetFreePage(slot);
    TPage* page = nullptr;
    if (!GetPageImpl(cursor, slot, n, true, page)) Raise(VARNOK_INDEXCORRUPT);
    // Being the last page is not enough, for the last page can itself be free. With next page 12
    // and free head 11, page 11 is a reused one and its link must be read; only an empty free list
    // proves it was appended.
    const bool appended = n == GetNextPage(slot) - 1 && GetInt32(Descriptor(slot) + DescFreePageOffset) == 0;
    int32_t nextFree = appended ? 0 : page->NextPage;
    // The free list continues with a page the file holds, or ends.
    if (nextFree != 0 && (nextFree < 1 || nextFree >= GetNextPage(slot) || nextFree == n)) {
        ReleasePage(page);
        Raise(VARNOK_INDEXCORRUPT);
    }
    SetFreePage(slot, nextFree);
    // Clearing waits until the free link has been read from the page.
    page->Key = SlotKey(slot);
    page->Clear();
    page->Modified = true;
    return page;
}

// Puts the page at the front of the slot's free list: with head 7, freeing 4 links 4 to 7 and
// makes 4 the head.
void TIndexFile::FreePage(uint8_t slot, TPage* page) {
    // Read straight from the descriptor because GetFreePage answers an empty list with the next
    // unused page, while the link has to be 0 there. The caller's pin stays and still needs
    // ReleasePage.
    const int32_t head = GetInt32(Descriptor(slot) + DescFreePageOffset);
    page->SetNextPage(head);
    page->Free = true;
    page->Modified = true;
    page->Touch();
    SetFreePage(slot, int32_t(page->PageNumber));
}

// False has two meanings: with `changed` unset the index is empty, and with it set a refresh took
// place and the caller must start over.
bool TIndexFile::GetRootPage(TDataCursor* cursor, uint8_t slot, TPage*& page, bool& changed) {
    page = nullptr;
    changed = false;
    const int32_t root = GetIndexRoot(slot);
    if (root == 0) return false;
    const bool got = GetPage(cursor, slot, root, page);
    changed = !got;
    return got;
}

// Here false means only that there is no data root. After a refresh the result is true with a null
// page, so `changed` has to be tested before the page is used.
bool TIndexFile::GetDataRootPage(TDataCursor* cursor, uint8_t slot, TPage*& page, bool& changed) {
    page = nullptr;
    changed = false;
    const int32_t root = GetIndexDataRoot(slot);
    if (root == 0) return false;
    changed = !GetPage(cursor, slot, root, page);
    return true;
}

// The pages must have consecutive numbers, as the whole run goes out in one write at the place of
// its first page: pages 5, 6 and 7 become three images side by side, written from page 5 on.
void TIndexFile::WriteRun(bool temporary, const std::vector<TPage*>& run) {
    const size_t bytes = run.size() * IndexPageSize;
    if (WriteArea.size() < bytes) WriteArea.resize(bytes);
    for (size_t i = 0; i < run.size(); ++i) {
        uint8_t* image = WriteArea.data() + i * IndexPageSize;
        if (!run[i]->SaveData(image)) Raise(VARNOK_INDEXCORRUPT);
        if (Owner.IsEncrypted()) {
            varnok4::ScrambleBuffer(image, IndexPageSize, DataScrambleSeeds.A, DataScrambleSeeds.B);
        }
    }
    TFileHandler* file = temporary ? TempFile.get() : this;
    if (file == nullptr) Raise(VARNOK_INDEXCORRUPT);
    file->WriteAt(int64_t(run.front()->PageNumber) * IndexPageSize, WriteArea.data(), int32_t(bytes));
}

bool TIndexFile::FlushPages(bool temporary) {
    // A highest slot out of range means a damaged header, and nothing is written on the strength
    // of it.
    if (GetIndexCount() > TextIndexSlot) return false;
    std::vector<TPage*> dirty;
    for (uint8_t slot = 0; slot < IndexSlotCount; ++slot) {
        if (!SlotSelected(slot, temporary)) continue;
        for (auto& page : Caches[slot].List) {
            // Pinned pages may be in the middle of a change, so they stay modified and wait for a
            // later flush.
            if (page->Modified && page->PinCount == 0) dirty.push_back(page.get());
        }
    }
    if (dirty.empty()) return false;
    // Sorted across slots, since all selected slots share one file and neighbouring pages can
    // belong to different indexes.
    std::sort(dirty.begin(), dirty.end(), [](TPage* a, TPage* b) { return a->PageNumber < b->PageNumber; });
    std::vector<TPage*> run;
    for (TPage* page : dirty) {
        // A gap in the numbers closes the run: pages 3, 4 and 7 take two writes. The last run is
        // written after the loop and is never empty, because at least one page was changed.
        if (!run.empty() && page->PageNumber != run.back()->PageNumber + 1) {
            WriteRun(temporary, run);
            run.clear();
        }
        run.push_back(page);
    }
    WriteRun(temporary, run);
    Owner.MarkWritten();
    return true;
}

// Takes the page out of all three structures without writing it. The object then goes to the pool
// or is destroyed, so the caller's pointer is dead afterwards.
void TIndexFile::DropPage(uint8_t slot, TPage* page) {
    bool found = false;
    const size_t at = FindPage(slot, int32_t(page->PageNumber), found);
    if (!found || Caches[slot].List[at].get() != page) Raise(VARNOK_INDEXCORRUPT);
    UnlinkPage(slot, page);
    Caches[slot].ByNumber.Erase(page->PageNumber);
    std::unique_ptr<TPage> object = std::move(Caches[slot].List[at]);
    Caches[slot].List.erase(Caches[slot].List.begin() + ptrdiff_t(at));
    if (Pool.size() < PoolCapacity) {
        object->Clear();
        object->ResetPins();
        Pool.push_back(std::move(object));
    }
}

// Drops every page of the slot, changed and pinned ones included, without writing. The pointers in
// the number table and the chain are reset along with the list that owned the pages.
void TIndexFile::FreePagesOfSlot(uint8_t slot) {
    TSlotCache& cache = Caches[slot];
    for (auto& page : cache.List) {
        if (Pool.size() < PoolCapacity) {
            page->Clear();
            page->ResetPins();
            Pool.push_back(std::move(page));
        }
    }
    cache.List.clear();
    cache.ByNumber.Clear();
    cache.MostRecent = cache.LeastRecent = nullptr;
    cache.Capacity = BaseCapacity();
}

void TIndexFile::FreePages(bool temporary) {
    if (GetIndexCount() > TextIndexSlot) return;
    for (uint8_t slot = 0; slot < IndexSlotCount; ++slot) {
        if (SlotSelected(slot, temporary)) FreePagesOfSlot(slot);
    }
}

// Adds up pins, not pages: one page pinned twice counts as 2.
int32_t TIndexFile::PinnedPageCount() const {
    int32_t pins = 0;
    for (const TSlotCache& cache : Caches) {
        for (const auto& page : cache.List) pins += page->PinCount;
    }
    return pins;
}

// The flush covers all slots kept in the same file, not just this one. False means that no page of
// the slot could be freed, for instance because all are pinned.
bool TIndexFile::EvictOne(uint8_t slot) {
    TPage* victim = FindVictim(slot);
    if (victim == nullptr) {
        FlushPages(IsTemporarySlot(slot));
        victim = FindVictim(slot);
    }
    if (victim == nullptr) return false;
    DropPage(slot, victim);
    return true;
}

void TIndexFile::TrimPages() {
    if (GetIndexCount() > TextIndexSlot) return;
    const size_t limit = BaseCapacity();
    for (uint8_t slot = 0; slot < IndexSlotCount; ++slot) {
        TSlotCache& cache = Caches[slot];
        // Ends early when no page can be evicted, so pinned pages may leave the cache above the
        // limit.
        while (cache.List.size() > limit && EvictOne(slot)) {
        }
        // With a limit of 8 and 11 pages that could not go, the capacity becomes 11; the next
        // request then tries to reuse a page before the cache grows.
        cache.Capacity = std::max(cache.List.size(), limit);
    }
}

// ---- Locks ----------------------------------------------------------------------------------

bool TIndexFile::WriteLock() { return LockWriterRange(*this); }

bool TIndexFile::WriteUnlock() { return UnlockWriterRange(*this); }

// The reader's byte lies within the range a writer locks, at 0xFFFFFFFF - slot, so that readers
// and a writer exclude each other. The number left in `slot` must be passed to ReadUnlock.
bool TIndexFile::ReadLock(int32_t& slot) { return LockReaderSlot(*this, slot); }

bool TIndexFile::ReadUnlock(int32_t slot) { return UnlockReaderSlot(*this, slot); }

}  // namespace varnok3
