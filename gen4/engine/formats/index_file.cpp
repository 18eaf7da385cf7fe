/*
 * Keeps the index file of a table: its header, the index definition slots behind it and the pages
 * that follow, which pass through the base class cache as `TPage` buffers. `Open` refuses a file
 * whose sizes are out of range, while `OpenForRepair` takes what bytes are left and notes the
 * losses, which `VerifyAndRepair` then reports. Slot 0 is the primary index, slots 1 to the index
 * count are the secondary ones without gaps, and the full-text index has a fixed slot of its own.
 * The setters change only memory and mark it; `WriteHeader` and `WriteIndexDescriptors` bring it
 * to disk. Page size, cipher and fields come from the owning table, which must be able to give
 * them before the definitions are checked.
 */
#include "gen4/engine/formats/index_file.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/collation.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// Raises rather than returning a null engine, so callers use the reference without a test.
TDataEngine& Engine() {
    TDataEngine* engine = GetDataEngine();
    if (engine == nullptr) throw platform::EDatabaseError("The engine is not available");
    return *engine;
}

// For a number outside 0 to 31 the getters below answer with an empty value and the setters leave
// everything as it is.
bool ValidSlot(int32_t slot) { return slot >= 0 && slot < IndexSlotCount; }

// Shared by both branches of `OpenForRepair`, so a file cut inside its header and one cut inside
// its definitions are logged alike.
constexpr const char* ShortFileFinding = "Index file is shorter than its header and index definitions";


}  // namespace

TIndexFile::TIndexFile(TIndexFileOwner& table) : TTableFile(table, true), Owner(table) { ResetHeader(); }

TIndexFile::~TIndexFile() = default;

std::string TIndexFile::GetTableName() { return Owner.GetTableName(); }

// Findings and flags of an earlier open go too. `Salvaged` matters most: while it is set,
// `ReadHeader` and `ReadIndexDescriptors` return without reading, so a flag left over would keep
// the next file's contents from being loaded. Definitions still held back are dropped here, not
// written.
void TIndexFile::ResetHeader() {
    Header = TIndexFileHeader{};
    Descriptors.Clear();
    DescriptorsModified = false;
    DescriptorsHeld = false;
    Unlisted.clear();
    Salvaged = false;
    Losses.clear();
}

// The first text is logged by verify and repair alike; the second is the ending a repair adds to
// it.
TIndexFile::TOpenFinding TIndexFile::LostDefinition(const std::string& name, const std::string& repaired) {
    return {"Index definition lost for index " + name, repaired};
}

// Derives the page size from the file's length and page count alone: 40960 bytes behind the
// definitions and 10 pages give 4096. A remainder, no pages or a size that table creation cannot
// have chosen gives 0, meaning the size cannot be told.
int32_t TIndexFile::PageSizeOfFile() {
    const int64_t pages = GetBufferCount();
    const int64_t bytes = GetSize() - IndexPagesOffset;
    if (pages < 1 || bytes <= 0 || bytes % pages != 0 || bytes / pages > INT32_MAX) return 0;
    // The narrowing is exact, because a quotient above `INT32_MAX` has already returned 0.
    const int32_t size = int32_t(bytes / pages);
    return IsIndexPageSizeInRange(size) ? size : 0;
}

// Counts the whole pages the file really holds, whatever the header says; an incomplete page at
// the end does not count.
int32_t TIndexFile::PagesInFile() { return int32_t(std::min<int64_t>(UnitsOnDisk().Whole, INT32_MAX)); }

// ---------------------------------------------------------------------------
// Opening, creating, closing

void TIndexFile::Open() {
    OpenTableFile(
        [&] {
            ResetHeader();
            // Every index file holds its header and definitions: one too short
            // for them is damaged, not new, and nothing is read from it.
            if (GetSize() < IndexPagesOffset) RaiseTableError(VARNOK_HEADERCORRUPT);
        },
        [&] {
            // The index count is checked before the definitions are read, since `TakeDescriptors`
            // answers a count above the limit by working out a new one. Key sizes can only be
            // checked once the definitions are in memory, hence the second call.
            CheckHeaderSizes(false);
            ReadIndexDescriptors();
            CheckHeaderSizes(true);
        });
}

// The size decides how much is kept: with the header present, each definition whose bytes lie in
// the file is taken; with the header cut, the file starts over with default primary and full-text
// definitions.
void TIndexFile::OpenForRepair() {
    // The plain open comes first because the size must be known before a branch is chosen.
    TBufferedFile::Open();
    const int64_t size = GetSize();
    const std::string fixed = ", error fixed";
    if (size >= int64_t(TIndexFileHeader::Size)) {
        OpenTableFile([&] { ResetHeader(); },
                      [&] {
                          // How much of the definition block lies in the file: 0 when the file
                          // ends before it, and never more than the block, so pages behind it do
                          // not count.
                          const int64_t readable =
                              std::clamp<int64_t>(size - IndexDescriptorsOffset, 0, IndexDescriptorsSize);
                          const std::vector<uint8_t> block = ReadDescriptorBlock(int32_t(readable));
                          // Noted before `TakeDescriptors` adds the single definitions it misses,
                          // so the log names the cause first.
                          if (size < IndexPagesOffset) Losses.push_back({ShortFileFinding, fixed});
                          TakeDescriptors(block, readable);
                      });
    } else {
        // Nothing of the header is left: the file is taken as one made anew,
        // whose secondary indexes, if it had any, are lost.
        try {
            ResetToNewHeader();
            Descriptors[PrimaryIndexSlot] = TIndexDescriptor::DefaultPrimary();
            Descriptors[TextIndexSlot] = TIndexDescriptor::DefaultText();
            // Assigned after `ResetToNewHeader`, which empties the list.
            Losses = {{ShortFileFinding, fixed},
                      LostDefinition(PrimaryIndexDisplayName, fixed),
                      {"Index definitions lost for the secondary indexes", ", error fixed and indexes removed"},
                      LostDefinition(TextIndexName, fixed)};
            ResetCache();
        } catch (...) {
            // The file was opened directly at the top of this method, so this branch closes it
            // itself before passing the exception on.
            Close();
            throw;
        }
    }
    // Set last, since both branches run `ResetHeader`, which clears it. From here on a header or
    // definition read keeps the salvaged state instead of replacing it with what the file holds.
    Salvaged = true;
}

// Raises at the first value out of range. Without `withDescriptors` only the index count is looked
// at, as the definitions are not loaded yet.
void TIndexFile::CheckHeaderSizes(bool withDescriptors) {
    if (Header.IndexCount > MaxSecondaryIndexes) RaiseTableError(VARNOK_HEADERCORRUPT);
    if (!withDescriptors) return;
    const int32_t pageSize = Owner.GetIndexPageSize();
    if (!IsIndexPageSizeInRange(pageSize)) RaiseTableError(VARNOK_HEADERCORRUPT);
    // A third of the page data for the key fields, plus the RecordID that ends
    // the keys of a non-unique index.
    const int32_t longestKey =
        std::min(MaxIndexKeyLength, (pageSize - int32_t(TPageHeader::Size)) / 3) + 4;
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        // Slots past the count are not in use, so their contents do not matter; the full-text slot
        // is in use whatever the count.
        if (slot > Header.IndexCount && slot != TextIndexSlot) continue;
        const TIndexDescriptor& descriptor = Descriptors[size_t(slot)];
        // The 4 bytes for the RecordID are granted to every index here, unique or not. Whether the
        // fields themselves add up to a usable key is left to `VerifyHeader`.
        if (descriptor.KeySize() > longestKey || descriptor.FieldCount() > MaxIndexKeyFields)
            RaiseTableError(VARNOK_HEADERCORRUPT);
    }
}

// Nothing is written here and the definitions are dropped first, so changed ones must have gone
// through `WriteIndexDescriptors` before the file is closed.
void TIndexFile::Close() {
    Descriptors.Clear();
    DescriptorsModified = false;
    Unlisted.clear();
    Salvaged = false;
    Losses.clear();
    TBufferedFile::Close();
}

void TIndexFile::CreateFile() {
    TBufferedFile::CreateFile();
    ResetToNewHeader();
    // Must follow `ResetToNewHeader`, which replaces the whole header and the flag with it.
    Header.Modified = true;
}

// Leaves the modified flag to the caller: `CreateFile` sets it, a salvage waits for
// `VerifyAndRepair` to do so.
void TIndexFile::ResetToNewHeader() {
    ResetHeader();
    Header.Version = IndexFileVersion;
    Header.Signature = Engine().EngineSignatureDigest();
    // Pages are numbered from 1 and this is the number the next new one gets, so 1 means the file
    // has no pages.
    Header.NextPage = 1;
}

// ---------------------------------------------------------------------------
// Cache slots

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() { return std::make_unique<TPage>(this); }

void TIndexFile::RaiseBuffersCorrupt() { RaiseTableError(VARNOK_INDEXCORRUPT); }

void TIndexFile::CheckFull() {
    // A file of exactly the limit still passes.
    if (GetFileSize() > Engine().LockLayout().MaxTableFileSize) RaiseTableError(VARNOK_TABLEFULL);
}

// Takes the page numbered `NextPage` into the file: going from 8 to 9 means that pages 1 to 8 now
// exist.
void TIndexFile::IncBufferCount() {
    ++Header.NextPage;
    Header.Modified = true;
}

int32_t TIndexFile::GetMaxBufferCount() {
    TDataEngine& engine = Engine();
    return MaxBufferCountFor(GetBufferSize(), int32_t(sizeof(TPage)), engine.MaxTableIndexBufferSize(),
                             engine.MaxTableIndexBufferCount());
}

// The whole page as it lies on disk, whereas `GetBufferSize` is what remains for data after the
// page header. The limits on key length are taken from the latter.
int32_t TIndexFile::GetRecordSize() { return Owner.GetIndexPageSize(); }

int32_t TIndexFile::GetBufferSize() { return Owner.GetIndexPageSize() - int32_t(TPageHeader::Size); }

// Works in place, so callers pass a copy or a buffer they are about to write. The bytes of a table
// that is not encrypted stay as they are.
void TIndexFile::EncipherImage(std::span<uint8_t> image) {
    if (Owner.IsEncrypted()) Owner.EncryptBuffer(image);
}

void TIndexFile::DecipherImage(std::span<uint8_t> image) {
    if (Owner.IsEncrypted()) Owner.DecryptBuffer(image);
}

// Gives a page the key properties of its index as a copy, so a later change of the definition does
// not reach one already handed out. A slot out of range gives the default values.
TPageKeyInfo TIndexFile::KeyInfoOf(int32_t slot) const {
    TPageKeyInfo info;
    if (!ValidSlot(slot)) return info;
    const TIndexDescriptor& d = Descriptors[size_t(slot)];
    info.KeySize = d.KeySize();
    info.Unique = d.Unique();
    info.NoKeyCounts = d.NoKeyCounts();
    info.Compression = d.Compression();
    return info;
}

// ---------------------------------------------------------------------------
// Header

void TIndexFile::ReadHeader() {
    // A salvaged header is what the repair works from: the file holds no sound one.
    if (Salvaged) return;
    std::array<uint8_t, TIndexFileHeader::Size> image{};
    ReadHeaderImage(image);
    DecodeIndexFileHeader(image.data(), Header);
    // The stored flag tells how the header stood when it was written. In memory it means changed
    // since then, so a header just read starts without it.
    Header.Modified = false;
}

bool TIndexFile::WriteHeader(bool force) {
    // The image carries the modified flag as it stood before the write.
    return WriteHeaderWith(force, Header.Modified, Header.ChangeCount,
                           [&](std::span<uint8_t, TIndexFileHeader::Size> image, bool) {
                               EncodeIndexFileHeader(Header, image.data());
                           });
}

// Steps the change counter as well, which the setters below do not: they only set the flag.
void TIndexFile::MarkHeaderModified() {
    Header.ChangeCount = NextCounterValue(Header.ChangeCount);
    Header.Modified = true;
}

// Makes the file one without pages but keeps the index count and the definitions. The free page
// and the roots must go along with `NextPage`, or they would still lead to pages that no longer
// count.
void TIndexFile::ResetUnitCounts() {
    Header.Version = IndexFileVersion;
    Header.ChangeCount = 0;
    Header.NextPage = 1;
    Header.FreePage = 0;
    Header.Roots.fill(0);
    Header.DataRoots.fill(0);
    Header.Modified = true;
}

// 0 means the index has no root page; a slot out of range gives the same answer.
int32_t TIndexFile::GetIndexRoot(int32_t slot) const {
    return ValidSlot(slot) ? Header.Roots[size_t(slot)] : 0;
}

void TIndexFile::SetIndexRoot(int32_t slot, int32_t page) {
    assert(ValidSlot(slot));
    // Repeats the assertion, which is compiled out when `NDEBUG` is defined. Setting the page
    // already stored does not mark the header, which avoids a needless write.
    if (!ValidSlot(slot) || Header.Roots[size_t(slot)] == page) return;
    Header.Roots[size_t(slot)] = page;
    Header.Modified = true;
}

int32_t TIndexFile::GetIndexDataRoot(int32_t slot) const {
    return ValidSlot(slot) ? Header.DataRoots[size_t(slot)] : 0;
}

void TIndexFile::SetIndexDataRoot(int32_t slot, int32_t page) {
    assert(ValidSlot(slot));
    if (!ValidSlot(slot) || Header.DataRoots[size_t(slot)] == page) return;
    Header.DataRoots[size_t(slot)] = page;
    Header.Modified = true;
}

// The head of the free list comes first, so the file grows only when no freed page is left: free
// page 3 gives 3, free page 0 with `NextPage` 8 gives 8. Nothing is taken here; the answer stays
// the same until `SetFreePage` or `IncBufferCount` moves on.
int32_t TIndexFile::GetFreePage() const { return Header.FreePage != 0 ? Header.FreePage : Header.NextPage; }

void TIndexFile::SetFreePage(int32_t page) {
    if (Header.FreePage == page) return;
    Header.FreePage = page;
    Header.Modified = true;
}

// Changes the number alone; definitions and roots of slots that enter or leave the count are not
// touched.
void TIndexFile::SetIndexCount(int32_t count) {
    assert(count >= 0 && count <= MaxSecondaryIndexes);
    // Where the assertion is compiled out, this keeps the count inside the secondary slots and
    // within one byte.
    count = std::clamp(count, 0, MaxSecondaryIndexes);
    if (Header.IndexCount == count) return;
    Header.IndexCount = uint8_t(count);
    Header.Modified = true;
}

// ---------------------------------------------------------------------------
// Definitions

void TIndexFile::ReadIndexDescriptors() {
    // The definitions a salvage kept are what the repair works from.
    if (Salvaged) return;
    // The whole block counts as readable, because `Open` has already refused a file too short for
    // it.
    TakeDescriptors(ReadDescriptorBlock(IndexDescriptorsSize), IndexDescriptorsSize);
}

std::vector<uint8_t> TIndexFile::ReadDescriptorBlock(int32_t bytes) {
    // What is read back must be what the file would hold had it been written.
    WriteHeldDescriptors();
    // The block has its full size however few bytes are read. In an encrypted table the zeros
    // behind them are deciphered too and need not stay zero, which is why `TakeDescriptors` goes
    // by the readable length before it looks at a slot's contents.
    std::vector<uint8_t> block(size_t(IndexDescriptorsSize), 0);
    ReadAt(IndexDescriptorsOffset, block.data(), bytes, false);
    DecipherImage(block);
    return block;
}

namespace {

// Bytes of a descriptor that carry its definition (offsets 0 to 517), in whole
// cipher blocks: a descriptor whose first bytes this many lie in the file reads
// back whole.
constexpr int64_t DefinitionBytes = 520;
// The same for its counted name.
constexpr int64_t NameBytes = 64;

}  // namespace

// Rebuilds definitions, roots and index count together from the first `readable` bytes of the
// block. The new set is put together in local arrays and replaces the old one only at the end.
void TIndexFile::TakeDescriptors(const std::vector<uint8_t>& block, int64_t readable) {
    constexpr int64_t size = int64_t(TIndexDescriptor::Size);
    const auto bytesOf = [&](int32_t slot) { return block.data() + size_t(slot) * TIndexDescriptor::Size; };
    // A slot is judged by the bytes asked for, not by its full size: slot 2 holds its definition
    // when 2 x the descriptor size + 520 bytes are readable, even if its tail is cut.
    const auto holds = [&](int32_t slot, int64_t bytes) { return int64_t(slot) * size + bytes <= readable; };
    // Slots after the count are written as zeros: a stored name there is a
    // definition the count leaves out.
    const auto defined = [&](int32_t slot) { return holds(slot, DefinitionBytes) && bytesOf(slot)[0] != 0; };
    const std::string fixed = ", error fixed";

    int32_t count = Header.IndexCount;
    if (count > MaxSecondaryIndexes) {
        // Only a salvage gets here (`Open` refuses the count before).
        Losses.push_back({"Invalid index count of " + std::to_string(count), fixed});
        // The new count is the unbroken run of named slots from 1 on: names in slots 1, 2, 3 and 5
        // give 3, and slot 5 behind the gap is not taken.
        count = 0;
        while (count < MaxSecondaryIndexes && defined(count + 1)) ++count;
    }
    Unlisted.clear();
    // Goes on from the count to the first slot without a name: a count of 2 with names in slots 3
    // and 4 leaves two definitions here. After a count worked out above it finds none, as that run
    // ended on the same test.
    for (int32_t slot = count + 1; slot <= MaxSecondaryIndexes && defined(slot); ++slot) {
        TIndexDescriptor& d = Unlisted.emplace_back();
        std::memcpy(d.Bytes.data(), bytesOf(slot), TIndexDescriptor::Size);
    }

    // The definitions kept: each whose bytes lie in the file, secondary ones
    // moved down over those lost, with their roots.
    std::array<TIndexDescriptor, IndexSlotCount> taken{};
    std::array<int32_t, IndexSlotCount> roots{};
    std::array<int32_t, IndexSlotCount> dataRoots{};
    // Raised only when a secondary definition is taken, and stored as the new index count: a count
    // of 5 whose slots 4 and 5 lie past the end of the file becomes 3.
    int32_t kept = 0;
    for (int32_t slot = 0; slot <= count; ++slot) {
        const int32_t to = slot == PrimaryIndexSlot ? PrimaryIndexSlot : kept + 1;
        if (holds(slot, DefinitionBytes)) {
            std::memcpy(taken[size_t(to)].Bytes.data(), bytesOf(slot), TIndexDescriptor::Size);
            roots[size_t(to)] = Header.Roots[size_t(slot)];
            dataRoots[size_t(to)] = Header.DataRoots[size_t(slot)];
            if (slot != PrimaryIndexSlot) ++kept;
            continue;
        }
        if (slot == PrimaryIndexSlot) {
            // The primary slot cannot be left out like a secondary one, so it gets the default
            // definition. Its roots stay at the 0 the local arrays began with.
            taken[PrimaryIndexSlot] = TIndexDescriptor::DefaultPrimary();
            Losses.push_back(LostDefinition(PrimaryIndexDisplayName, fixed));
            continue;
        }
        std::string name = "number " + std::to_string(slot);
        // A slot cut between its bytes 64 and 520 has lost its definition but not its name, which
        // is then used for the log. A length byte above the limit is no name, and the slot number
        // is used instead.
        if (holds(slot, NameBytes) && bytesOf(slot)[0] <= MaxIndexNameLength) {
            TIndexDescriptor named;
            std::memcpy(named.Bytes.data(), bytesOf(slot), size_t(NameBytes));
            name = named.Name();
        }
        Losses.push_back(LostDefinition(name, ", error fixed and index removed"));
    }
    if (holds(TextIndexSlot, DefinitionBytes)) {
        std::memcpy(taken[TextIndexSlot].Bytes.data(), bytesOf(TextIndexSlot), TIndexDescriptor::Size);
    } else {
        taken[TextIndexSlot] = TIndexDescriptor::DefaultText();
        Losses.push_back(LostDefinition(TextIndexName, fixed));
    }
    // Copied by fixed position, since the full-text slot does not move when secondary ones do.
    roots[TextIndexSlot] = Header.Roots[TextIndexSlot];
    dataRoots[TextIndexSlot] = Header.DataRoots[TextIndexSlot];
    // Assigning the whole array marks all slots as built, so those not taken read as zero and
    // nothing of the earlier set shows through.
    Descriptors = taken;
    Header.IndexCount = uint8_t(kept);
    Header.Roots = roots;
    Header.DataRoots = dataRoots;
    // A salvage leaves it at that too: `VerifyAndRepair` marks the definitions when it has mended
    // them.
    DescriptorsModified = false;
}

// Writes the block in one piece, with zeros in the slots not in use. `TakeDescriptors` relies on
// these zeros: a name left behind the count would be read as an unlisted index.
void TIndexFile::WriteIndexDescriptors(bool force) {
    if (!force && !DescriptorsModified) return;
    std::vector<uint8_t> block(size_t(IndexDescriptorsSize), 0);
    const int32_t count = std::min<int32_t>(Header.IndexCount, MaxSecondaryIndexes);
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        if (slot <= count || slot == TextIndexSlot)
            std::memcpy(block.data() + size_t(slot) * TIndexDescriptor::Size, Descriptors[size_t(slot)].Bytes.data(),
                        TIndexDescriptor::Size);
    }
    // Only the local block is enciphered; the definitions in memory stay readable.
    EncipherImage(block);
    {
        // Spans the seek and the write, which belong together because the write goes to wherever
        // the file position stands. It ends before the flush.
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, IndexDescriptorsOffset) != IndexDescriptorsOffset)
            RaiseFileError(VARNOK_WRITEERR, GetTableName());
        Write(block.data(), IndexDescriptorsSize);
    }
    if (Owner.ForceBufferFlush()) Flush();
    // Reached only when the write went through: after an exception the flags still stand and a
    // later call writes again.
    DescriptorsModified = false;
    DescriptorsHeld = false;
}

// Puts the write off. The modified flag alone would do for a later ordinary write; the held flag
// also makes `ReadDescriptorBlock` write first.
void TIndexFile::HoldNewDescriptors() {
    DescriptorsModified = true;
    DescriptorsHeld = true;
}

void TIndexFile::WriteHeldDescriptors() {
    if (DescriptorsHeld) WriteIndexDescriptors(true);
}

// For a slot in use the reference leads into the live definitions: once `DeleteIndex` has moved
// slots down, it shows the index that followed.
const TIndexDescriptor& TIndexFile::GetIndexDescriptor(int32_t slot) const {
    assert(ValidSlot(slot));
    static const TIndexDescriptor none{};
    return ValidSlot(slot) ? Descriptors[size_t(slot)] : none;
}

// Copies the definition part by part and zeroes the changed mark and the reserved tail, so neither
// is carried over from the caller.
void TIndexFile::SetIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor) {
    assert(ValidSlot(slot));
    if (!ValidSlot(slot)) return;
    using D = TIndexDescriptor;
    TIndexDescriptor& d = Descriptors[size_t(slot)];
    d.SetName(descriptor.Name());
    d.SetKeySize(descriptor.KeySize());
    d.Bytes[D::OffsetDescending] = descriptor.Bytes[D::OffsetDescending];
    d.Bytes[D::OffsetCaseInsensitive] = descriptor.Bytes[D::OffsetCaseInsensitive];
    d.Bytes[D::OffsetUnique] = descriptor.Bytes[D::OffsetUnique];
    d.Bytes[D::OffsetNoKeyCounts] = descriptor.Bytes[D::OffsetNoKeyCounts];
    d.SetCompression(descriptor.Compression());
    d.SetFieldCount(descriptor.FieldCount());
    std::memcpy(&d.Bytes[D::OffsetFieldDescending], &descriptor.Bytes[D::OffsetFieldDescending],
                size_t(MaxIndexKeyFields));
    std::memcpy(&d.Bytes[D::OffsetFieldNumbers], &descriptor.Bytes[D::OffsetFieldNumbers],
                2 * size_t(MaxIndexKeyFields));
    d.Bytes[D::OffsetChangedDefinition] = 0;
    std::fill(d.Bytes.begin() + D::OffsetReserved2, d.Bytes.end(), uint8_t(0));
    // The pages under the old root hold keys of the old definition, so the index starts without
    // one. The data root is not touched; the two methods that add an index clear it themselves.
    Header.Roots[size_t(slot)] = 0;
    Header.Modified = true;
    DescriptorsModified = true;
}

// Takes over the name and the field lists only. Key size, compression and key counts have set
// values in a full-text index, which `VerifyHeader` insists on, and the root stays as well.
void TIndexFile::SetTextIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor) {
    assert(ValidSlot(slot));
    if (!ValidSlot(slot)) return;
    using D = TIndexDescriptor;
    TIndexDescriptor& d = Descriptors[size_t(slot)];
    d.SetName(descriptor.Name());
    std::memcpy(&d.Bytes[D::OffsetFieldDescending], &descriptor.Bytes[D::OffsetFieldDescending],
                size_t(MaxIndexKeyFields));
    std::memcpy(&d.Bytes[D::OffsetFieldNumbers], &descriptor.Bytes[D::OffsetFieldNumbers],
                2 * size_t(MaxIndexKeyFields));
    DescriptorsModified = true;
}

// A primary index that begins with the RecordID stands for a table without a key of its own.
// `AddPrimaryIndex` may therefore replace it, and `DeleteIndex` leaves its definition alone.
bool TIndexFile::HasNoPrimaryKey() const { return Descriptors[0].FieldNumber(0) == RecordIdFieldNumber; }

// The full-text index is not searched. Names are compared without regard to case but untrimmed,
// unlike in `AddSecondaryIndex`.
bool TIndexFile::IndexExists(const std::string& name) const {
    const int32_t count = std::min<int32_t>(Header.IndexCount, MaxSecondaryIndexes);
    for (int32_t slot = 0; slot <= count; ++slot) {
        if (CompareNamesNoCase(Descriptors[size_t(slot)].Name(), name) == 0) return true;
    }
    return false;
}

void TIndexFile::RaiseIndexError(uint16_t code, const std::string& indexName, const std::string& fieldName) {
    Engine().RaiseEngineError(code, {.DatabaseName = GetDatabaseName(),
                                     .TableName = GetTableNameOf(),
                                     .FieldName = fieldName,
                                     .IndexName = indexName});
}

void TIndexFile::CheckBlobKeyFields(const TIndexDescriptor& descriptor, const std::string& indexName) {
    // Bounded by the length of the field lists, so a field count that is too large does not lead
    // past them.
    const int32_t count = std::min<int32_t>(descriptor.FieldCount(), MaxIndexKeyFields);
    for (int32_t i = 0; i < count; ++i) {
        const int16_t number = descriptor.FieldNumber(i);
        if (number == 0) continue;
        // A number the table does not know is passed over here; `VerifyHeader` refuses it through
        // `IsKeyField`.
        const TFieldDescriptor* field = Owner.FindFieldDescriptor(number);
        if (field != nullptr && field->Type() == dtBlob) RaiseIndexError(VARNOK_SEARCHCOLREQD, indexName, field->Name());
    }
}

void TIndexFile::AddPrimaryIndex(const TIndexDescriptor& descriptor) {
    const std::string name = PrimaryIndexDisplayName;
    // An existing key must be deleted before a new one is set. Two states pass: a slot with no key
    // size yet, and an index over the RecordID.
    if (Descriptors[0].KeySize() != 0 && !HasNoPrimaryKey()) RaiseIndexError(VARNOK_PRIMARYKEYREDEFINE, name);
    if (descriptor.FieldCount() > MaxIndexKeyFields) RaiseIndexError(VARNOK_INDEXLIMIT, name);
    CheckBlobKeyFields(descriptor, name);
    // A copy, so the caller's descriptor stays as given while the name and the unique mark get the
    // values `VerifyHeader` demands of a primary index.
    TIndexDescriptor primary = descriptor;
    primary.SetName("");
    primary.SetUnique(true);
    SetIndexDescriptor(PrimaryIndexSlot, primary);
    Header.DataRoots[PrimaryIndexSlot] = 0;
}

namespace {

// Blanks and control characters go from both ends. The comparison is unsigned, since a character
// from 128 on is negative where `char` is signed and would count as a blank.
std::string TrimName(const std::string& name) {
    size_t first = 0;
    size_t last = name.size();
    while (first < last && uint8_t(name[first]) <= ' ') ++first;
    while (last > first && uint8_t(name[last - 1]) <= ' ') --last;
    return name.substr(first, last - first);
}

// An index name begins with a letter, "_" or a character 128 to 254.
bool ValidFirstCharacter(const std::string& name) {
    if (name.empty()) return false;
    const uint8_t c = uint8_t(name[0]);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// "Name" and " NAME " are the same index. Adding, verifying and repairing all use this test, so a
// name that was accepted is not reported later.
bool SameIndexName(const std::string& a, const std::string& b) {
    return CompareNamesNoCase(TrimName(a), TrimName(b)) == 0;
}

}  // namespace

// Every refusal comes before the first change, so a rejected index leaves count and slots as they
// were. The new index takes the slot after the last: with 2 secondary indexes it goes to slot 3.
void TIndexFile::AddSecondaryIndex(const TIndexDescriptor& descriptor) {
    const std::string name = descriptor.Name();
    if (Header.IndexCount >= MaxSecondaryIndexes || descriptor.FieldCount() > MaxIndexKeyFields)
        RaiseIndexError(VARNOK_INDEXLIMIT, name);
    if (name.empty()) RaiseIndexError(VARNOK_INDEXNAMEREQUIRED, name);
    if (!ValidFirstCharacter(name)) RaiseIndexError(VARNOK_INVALIDINDEXNAME, name);
    for (int32_t slot = 1; slot <= Header.IndexCount; ++slot) {
        if (SameIndexName(Descriptors[size_t(slot)].Name(), name)) RaiseIndexError(VARNOK_INDEXEXISTS, name);
    }
    CheckBlobKeyFields(descriptor, name);
    const int32_t slot = Header.IndexCount + 1;
    Header.IndexCount = uint8_t(slot);
    SetIndexDescriptor(slot, descriptor);
    Header.DataRoots[size_t(slot)] = 0;
}

// With `remove`, a secondary slot in use disappears and the later ones move down, so slot numbers
// a caller has kept no longer fit. In all other cases, the primary slot included, the slot stays
// and only its root is cleared, with a key of the table's own giving way to the default
// definition. The pages of the index are not freed here.
void TIndexFile::DeleteIndex(int32_t slot, bool remove) {
    assert(ValidSlot(slot));
    if (!ValidSlot(slot)) return;
    // Only a slot in use can be removed; the count never drops below 0.
    if (remove && slot >= 1 && slot <= MaxSecondaryIndexes && slot <= Header.IndexCount) {
        // Definition and both roots move together: deleting slot 2 of 5 puts slots 3, 4 and 5 into
        // 2, 3 and 4. The last copy comes from the last secondary slot, so the slots behind it are
        // not drawn in.
        for (int32_t s = slot; s < MaxSecondaryIndexes; ++s) {
            Descriptors[size_t(s)] = Descriptors[size_t(s) + 1];
            Header.Roots[size_t(s)] = Header.Roots[size_t(s) + 1];
            Header.DataRoots[size_t(s)] = Header.DataRoots[size_t(s) + 1];
        }
        // Otherwise the last secondary slot would stay as a second copy of the one before it.
        Descriptors[MaxSecondaryIndexes] = TIndexDescriptor{};
        Header.Roots[MaxSecondaryIndexes] = 0;
        Header.DataRoots[MaxSecondaryIndexes] = 0;
        --Header.IndexCount;
    } else {
        Header.Roots[size_t(slot)] = 0;
        if (slot == PrimaryIndexSlot && !HasNoPrimaryKey()) Descriptors[0] = TIndexDescriptor::DefaultPrimary();
    }
    Header.Modified = true;
    DescriptorsModified = true;
}

// ---------------------------------------------------------------------------
// Verification

std::string TIndexFile::DisplayName(int32_t slot) const {
    if (slot == PrimaryIndexSlot) return PrimaryIndexDisplayName;
    return Descriptors[size_t(slot)].Name();
}

// Tells whether a field may belong to the index in `slot` and how many bytes it adds to a key. For
// the full-text slot the length stays 0, as its key size does not come from its fields, and
// `anyExisting` accepts every field the table has instead of strings and memos only.
bool TIndexFile::IsKeyField(int32_t slot, int16_t number, bool anyExisting, int32_t& length) {
    length = 0;
    if (slot == TextIndexSlot) {
        const TFieldDescriptor* field = Owner.FindFieldDescriptor(number);
        if (field == nullptr) return false;
        if (anyExisting) return true;
        return number > 0 && (field->Type() == dtString || (field->Type() == dtBlob && field->Subtype() == dstMemo));
    }
    if (number == RecordIdFieldNumber) {
        // The value's bytes plus one, as for ordinary fields below: 4 + 1 for the RecordID, and 16
        // + 1 for the MD5 record hash.
        length = 5;
        return true;
    }
    if (number == RecordHashFieldNumber) {
        length = 17;
        return true;
    }
    if (number <= 0) return false;
    const TFieldDescriptor* field = Owner.FindFieldDescriptor(number);
    if (field == nullptr || field->Type() == dtBlob) return false;
    length = GetFieldCompareSize(*field) + 1;
    return true;
}

// Raises at the first fault and changes nothing. It needs the definitions loaded and the table's
// fields known, since key lengths are worked out from them.
void TIndexFile::VerifyHeader() {
    const int32_t pages = GetBufferCount();
    // Page 0 stands for none and is accepted; otherwise a pointer must name one of the counted
    // pages.
    auto validPage = [&](int32_t page) { return page == 0 || (page >= 1 && page <= pages); };
    auto corrupt = [&]() { RaiseTableError(VARNOK_HEADERCORRUPT); };
    // Pages the header counts are read from the file: they must be there.
    if (pages > PagesInFile()) corrupt();
    if (!validPage(Header.FreePage)) corrupt();
    if (Header.IndexCount > MaxSecondaryIndexes) corrupt();

    const TIndexDescriptor& primary = Descriptors[PrimaryIndexSlot];
    if (primary.NameLength() != 0 || !primary.Unique() || primary.FieldNumber(0) == 0) corrupt();
    const int32_t count = Header.IndexCount;
    for (int32_t slot = 1; slot <= count; ++slot) {
        const TIndexDescriptor& d = Descriptors[size_t(slot)];
        if (!ValidFirstCharacter(d.Name()) || d.NameLength() > MaxIndexNameLength) corrupt();
        for (int32_t other = 1; other <= count; ++other) {
            if (other != slot && SameIndexName(d.Name(), Descriptors[size_t(other)].Name())) corrupt();
        }
    }

    // Integer division: 3000 bytes of page data allow keys of 1000 bytes, unless
    // `MaxIndexKeyLength` is lower.
    const int32_t longest = std::min(MaxIndexKeyLength, GetBufferSize() / 3);
    auto checkSlot = [&](int32_t slot) {
        const TIndexDescriptor& d = Descriptors[size_t(slot)];
        if (slot != TextIndexSlot && (d.FieldCount() < 1 || d.FieldCount() > MaxIndexKeyFields)) corrupt();
        if (slot == TextIndexSlot && d.FieldCount() > MaxIndexKeyFields) corrupt();
        int32_t sum = 0;
        bool ended = false;
        // All positions are walked, not just as many as the field count says. The first 0 ends the
        // list and a number after it is a fault: 3, 7, 0, 0 passes, 3, 0, 7 does not.
        for (int32_t i = 0; i < MaxIndexKeyFields; ++i) {
            const int16_t number = d.FieldNumber(i);
            if (number == 0) {
                ended = true;
                continue;
            }
            int32_t length = 0;
            if (ended || !IsKeyField(slot, number, false, length)) corrupt();
            sum += length;
        }
        if (slot != TextIndexSlot && (sum < 1 || sum > longest)) corrupt();
        if (!validPage(Header.Roots[size_t(slot)]) || !validPage(Header.DataRoots[size_t(slot)])) corrupt();
    };
    for (int32_t slot = 0; slot <= count; ++slot) checkSlot(slot);

    const TIndexDescriptor& text = Descriptors[TextIndexSlot];
    if (CompareNamesNoCase(text.Name(), TextIndexName) != 0 || text.KeySize() != TextIndexKeySize ||
        text.Compression() != IndexCompressionFull || !text.NoKeyCounts())
        corrupt();
    checkSlot(TextIndexSlot);
}

// Returns true only if nothing was reported, so a repair that mended something still returns
// false. With `verifyOnly` the findings are logged and the definitions keep their contents; a
// repair changes memory and marks it for writing. The steps build on each other: index count, page
// count, names, then each slot's key.
bool TIndexFile::VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) {
    bool clean = true;
    auto report = [&](const std::string& message, const char* repairedEnding = ", error fixed") {
        clean = false;
        Log(cursor, verifyOnly ? message : message + repairedEnding);
    };
    // What the open found lost, and definitions the count leaves out, which
    // a repair takes back after the listed ones.
    for (const TOpenFinding& loss : Losses) report(loss.Text, loss.Repaired.c_str());
    if (!Unlisted.empty()) {
        report("Invalid index count of " + std::to_string(Header.IndexCount));
        if (!verifyOnly) {
            for (const TIndexDescriptor& d : Unlisted) {
                if (Header.IndexCount >= MaxSecondaryIndexes) break;
                // `TakeDescriptors` carried over the roots of the listed slots only, so an index
                // taken back here starts without a root.
                Descriptors[size_t(++Header.IndexCount)] = d;
            }
            Unlisted.clear();
        }
    }
    // A verify keeps the findings for a repair that may follow; after a repair they would be
    // reported twice.
    if (!verifyOnly) Losses.clear();

    // Only the pages the file holds can be read.
    int32_t pages = GetBufferCount();
    const int32_t inFile = PagesInFile();
    if (pages > inFile) {
        report("Index page count of " + std::to_string(pages) + " is larger than the file");
        // Lowered for a verify too, so pointers past the end of the file are reported: with 12
        // pages counted and 9 present, 10 to 12 are invalid and a repair sets `NextPage` to 10.
        pages = inFile;
        if (!verifyOnly) Header.NextPage = inFile + 1;
    }
    auto validPage = [&](int32_t page) { return page == 0 || (page >= 1 && page <= pages); };
    // Read after the unlisted definitions came back, so they go through the same checks as the
    // others.
    const int32_t count = std::min<int32_t>(Header.IndexCount, MaxSecondaryIndexes);
    // Slots a repair removes: a definition it cannot mend. Marked here only,
    // never taken from a removal mark found stored in the file.
    std::array<bool, IndexSlotCount> remove{};

    if (!validPage(Header.FreePage)) report("Invalid free index page pointer");

    TIndexDescriptor& primary = Descriptors[PrimaryIndexSlot];
    if (primary.NameLength() != 0 || !primary.Unique() || primary.FieldNumber(0) == 0) {
        report("Invalid primary index definition");
        if (!verifyOnly) {
            // Without a first key field there is no key to keep and the default takes over;
            // otherwise the key fields stay and only name and unique mark are set.
            if (primary.FieldNumber(0) == 0) {
                primary = TIndexDescriptor::DefaultPrimary();
            } else {
                primary.SetName("");
                primary.SetUnique(true);
            }
        }
    }

    for (int32_t slot = 1; slot <= count; ++slot) {
        TIndexDescriptor& d = Descriptors[size_t(slot)];
        if (!ValidFirstCharacter(d.Name())) {
            report("Invalid index name for index " + d.Name());
            if (!verifyOnly) d.SetName("_" + d.Name());
        }
        if (d.NameLength() > MaxIndexNameLength) {
            report("Invalid index name (too long) for index " + d.Name());
            if (!verifyOnly) d.SetName(d.Name());
        }
        // Only the slot at hand is renamed: if slots 1 and 2 are both "Name", slot 1 becomes
        // "_Name" and slot 2 no longer clashes. A verify renames nothing and reports both.
        for (int32_t other = 1; other <= count; ++other) {
            if (other == slot || !SameIndexName(d.Name(), Descriptors[size_t(other)].Name())) continue;
            report("Duplicate index name for index " + d.Name());
            if (!verifyOnly) d.SetName("_" + d.Name());
            break;
        }
    }

    const int32_t longest = std::min(MaxIndexKeyLength, GetBufferSize() / 3);
    auto checkSlot = [&](int32_t slot) {
        TIndexDescriptor& d = Descriptors[size_t(slot)];
        const std::string name = DisplayName(slot);
        int32_t sum = 0;
        int32_t found = 0;
        bool ended = false;
        // The position moves on only past a field that is kept or merely reported. After a removal
        // it stays, because the next field has moved into it: in 3, 99, 7 with 99 unknown, 7 is
        // then looked at in the place of 99.
        for (int32_t i = 0; i < MaxIndexKeyFields;) {
            const int16_t number = d.FieldNumber(i);
            if (number == 0) {
                ended = true;
                ++i;
                continue;
            }
            int32_t length;
            if (!ended && IsKeyField(slot, number, true, length)) {
                sum += length;
                ++found;
                ++i;
                continue;
            }
            report("Invalid field number " + std::to_string(number) + " in index " + name,
                   ", error fixed and field removed from index");
            if (verifyOnly) {
                ++i;
                continue;
            }
            // The later fields move up with their descending flags.
            for (int32_t j = i; j + 1 < MaxIndexKeyFields; ++j) {
                d.SetFieldNumber(j, d.FieldNumber(j + 1));
                d.SetFieldDescending(j, d.FieldDescending(j + 1));
            }
            // The 0 moving in at the end keeps the last field from standing there twice and lets
            // the loop come to its end.
            d.SetFieldNumber(MaxIndexKeyFields - 1, 0);
            d.SetFieldDescending(MaxIndexKeyFields - 1, false);
        }
        if (slot != TextIndexSlot) {
            if (sum == 0 || sum > longest) {
                report("Invalid key size of " + std::to_string(sum) + " for index " + name,
                       ", error fixed and index removed");
                // Only marked: deleting at once would move later slots down while they are still
                // being walked. A verify sets the mark as well but does not act on it.
                remove[size_t(slot)] = true;
            } else {
                // The record id that ends every key of a non-unique index.
                const int32_t keySize = sum + (d.Unique() ? 0 : 4);
                // Fields of 5 and 21 bytes make 26 for a unique index and 30 for any other. A
                // secondary index marked unique with 30 stored keeps its size and loses the mark;
                // the primary one is always unique, so its size is set instead.
                if (d.KeySize() != keySize) {
                    report("Invalid key size of " + std::to_string(d.KeySize()) + " for index " + name);
                    // A secondary index marked unique whose keys are sized for
                    // the record id is taken as not unique: the other reading
                    // would delete every record that shares a key.
                    if (!verifyOnly && slot != PrimaryIndexSlot && d.Unique() && d.KeySize() == sum + 4)
                        d.SetUnique(false);
                    else if (!verifyOnly)
                        d.SetKeySize(uint16_t(keySize));
                }
            }
        }
        // Compared after the removals, so a stored count of 3 with one field taken out becomes 2.
        if (d.FieldCount() != found) {
            report("Invalid key field count of " + std::to_string(d.FieldCount()) + " for index " + name);
            if (!verifyOnly) d.SetFieldCount(uint8_t(found));
        }
        if (!validPage(Header.Roots[size_t(slot)])) report("Invalid root page pointer for index " + name);
        if (!validPage(Header.DataRoots[size_t(slot)])) report("Invalid data root page pointer for index " + name);
    };
    for (int32_t slot = 0; slot <= count; ++slot) checkSlot(slot);
    checkSlot(TextIndexSlot);

    TIndexDescriptor& text = Descriptors[TextIndexSlot];
    if (CompareNamesNoCase(text.Name(), TextIndexName) != 0 || text.KeySize() != TextIndexKeySize ||
        text.Compression() != IndexCompressionFull || !text.NoKeyCounts()) {
        report("Invalid index definition for index " + text.Name());
        if (!verifyOnly) text.SetTextIndexLayout();
    }

    if (!verifyOnly) {
        // A removal mark has no meaning stored: none is kept.
        for (size_t slot = 0; slot < size_t(IndexSlotCount); ++slot) Descriptors[slot].SetRemoveIndex(false);
        // Highest slot first: removing a secondary slot moves the later ones down.
        for (int32_t slot = IndexSlotCount - 1; slot >= 0; --slot) {
            // For the primary slot this removes nothing: `DeleteIndex` clears its root and puts
            // the default definition in place of a key.
            if (remove[size_t(slot)]) DeleteIndex(slot, true);
        }
        // Set even when nothing was reported, so after every repair both header and definitions
        // count as changed.
        Header.Version = IndexFileVersion;
        Header.Modified = true;
        DescriptorsModified = true;
    }
    return clean;
}

// ---------------------------------------------------------------------------
// Remote tables

void TIndexFile::ReadRemoteHeader() {
    // Loads header and definitions from the reply instead of the file. The fields are consumed in
    // order: the header, slots 0 to its index count, then the full-text slot. All of it goes into
    // local variables first, so a reply that fails midway leaves the present state as it was.
    TReplyFieldReader& reply = Owner.RemoteReply();
    auto field = [&](size_t size) {
        std::vector<uint8_t> bytes = reply.ReadReplyField();
        // The decoding and the copies below take a fixed number of bytes, so a field of another
        // length must not reach them.
        if (bytes.size() != size) RaiseTableError(VARNOK_UNCOMPRESS);
        return bytes;
    };
    TIndexFileHeader header;
    DecodeIndexFileHeader(field(TIndexFileHeader::Size).data(), header);
    header.Modified = false;
    // Tested before the count drives the loop, which would otherwise write past the array of 32
    // slots.
    if (header.IndexCount > MaxSecondaryIndexes) RaiseTableError(VARNOK_HEADERCORRUPT);
    std::array<TIndexDescriptor, IndexSlotCount> descriptors{};
    for (int32_t slot = 0; slot <= header.IndexCount; ++slot) {
        std::vector<uint8_t> bytes = field(TIndexDescriptor::Size);
        std::memcpy(descriptors[size_t(slot)].Bytes.data(), bytes.data(), TIndexDescriptor::Size);
    }
    std::vector<uint8_t> text = field(TIndexDescriptor::Size);
    std::memcpy(descriptors[TextIndexSlot].Bytes.data(), text.data(), TIndexDescriptor::Size);
    Header = header;
    Descriptors = descriptors;
    DescriptorsModified = false;
}

void TIndexFile::Log(TDataCursor* cursor, const std::string& text) { Owner.LogMessage(cursor, text); }

}  // namespace varnok4
