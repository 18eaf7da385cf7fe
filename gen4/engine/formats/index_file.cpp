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

TDataEngine& Engine() {
    TDataEngine* engine = GetDataEngine();
    if (engine == nullptr) throw platform::EDatabaseError("The engine is not available");
    return *engine;
}

bool ValidSlot(int32_t slot) { return slot >= 0 && slot < IndexSlotCount; }

}  // namespace

TIndexFile::TIndexFile(TIndexFileOwner& table) : TTableFile(table, true), Owner(table) { ResetHeader(); }

TIndexFile::~TIndexFile() = default;

std::string TIndexFile::GetTableName() { return Owner.GetTableName(); }

void TIndexFile::ResetHeader() {
    Header = TIndexFileHeader{};
    Descriptors.fill(TIndexDescriptor{});
    DescriptorsModified = false;
}

// ---------------------------------------------------------------------------
// Opening, creating, closing

void TIndexFile::Open() {
    OpenTableFile([&] { ResetHeader(); },
                  [&] {
                      CheckHeaderSizes(false);
                      ReadIndexDescriptors();
                      CheckHeaderSizes(true);
                  });
}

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
        if (slot > Header.IndexCount && slot != TextIndexSlot) continue;
        const TIndexDescriptor& descriptor = Descriptors[size_t(slot)];
        if (descriptor.KeySize() > longestKey || descriptor.FieldCount() > MaxIndexKeyFields)
            RaiseTableError(VARNOK_HEADERCORRUPT);
    }
}

void TIndexFile::Close() {
    Descriptors.fill(TIndexDescriptor{});
    DescriptorsModified = false;
    TBufferedFile::Close();
}

void TIndexFile::CreateFile() {
    TBufferedFile::CreateFile();
    ResetHeader();
    Header.Version = IndexFileVersion;
    Header.Signature = Engine().EngineSignatureDigest();
    Header.NextPage = 1;
    Header.Modified = true;
}

// ---------------------------------------------------------------------------
// Cache slots

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() { return std::make_unique<TPage>(this); }

void TIndexFile::RaiseBuffersCorrupt() { RaiseTableError(VARNOK_INDEXCORRUPT); }

void TIndexFile::CheckFull() {
    if (GetFileSize() > Engine().LockLayout().MaxTableFileSize) RaiseTableError(VARNOK_TABLEFULL);
}

void TIndexFile::IncBufferCount() {
    ++Header.NextPage;
    Header.Modified = true;
}

int32_t TIndexFile::GetMaxBufferCount() {
    TDataEngine& engine = Engine();
    return MaxBufferCountFor(GetBufferSize(), int32_t(sizeof(TPage)), engine.MaxTableIndexBufferSize(),
                             engine.MaxTableIndexBufferCount());
}

int32_t TIndexFile::GetRecordSize() { return Owner.GetIndexPageSize(); }

int32_t TIndexFile::GetBufferSize() { return Owner.GetIndexPageSize() - int32_t(TPageHeader::Size); }

void TIndexFile::EncipherImage(std::span<uint8_t> image) {
    if (Owner.IsEncrypted()) Owner.EncryptBuffer(image);
}

void TIndexFile::DecipherImage(std::span<uint8_t> image) {
    if (Owner.IsEncrypted()) Owner.DecryptBuffer(image);
}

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
    std::array<uint8_t, TIndexFileHeader::Size> image{};
    ReadHeaderImage(image);
    DecodeIndexFileHeader(image.data(), Header);
    Header.Modified = false;
}

bool TIndexFile::WriteHeader(bool force) {
    // The image carries the modified flag as it stood before the write.
    return WriteHeaderWith(force, Header.Modified, Header.ChangeCount,
                           [&](std::span<uint8_t, TIndexFileHeader::Size> image, bool) {
                               EncodeIndexFileHeader(Header, image.data());
                           });
}

void TIndexFile::MarkHeaderModified() {
    Header.ChangeCount = NextCounterValue(Header.ChangeCount);
    Header.Modified = true;
}

void TIndexFile::Truncate() {
    TBufferedFile::Truncate();
    Header.Version = IndexFileVersion;
    Header.ChangeCount = 0;
    Header.NextPage = 1;
    Header.FreePage = 0;
    Header.Roots.fill(0);
    Header.DataRoots.fill(0);
    Header.Modified = true;
}

int32_t TIndexFile::GetIndexRoot(int32_t slot) const {
    return ValidSlot(slot) ? Header.Roots[size_t(slot)] : 0;
}

void TIndexFile::SetIndexRoot(int32_t slot, int32_t page) {
    assert(ValidSlot(slot));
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

int32_t TIndexFile::GetFreePage() const { return Header.FreePage != 0 ? Header.FreePage : Header.NextPage; }

void TIndexFile::SetFreePage(int32_t page) {
    if (Header.FreePage == page) return;
    Header.FreePage = page;
    Header.Modified = true;
}

void TIndexFile::SetIndexCount(int32_t count) {
    assert(count >= 0 && count <= MaxSecondaryIndexes);
    count = std::clamp(count, 0, MaxSecondaryIndexes);
    if (Header.IndexCount == count) return;
    Header.IndexCount = uint8_t(count);
    Header.Modified = true;
}

// ---------------------------------------------------------------------------
// Definitions

void TIndexFile::ReadIndexDescriptors() {
    std::vector<uint8_t> block(static_cast<size_t>(IndexDescriptorsSize));
    {
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, IndexDescriptorsOffset) != IndexDescriptorsOffset)
            RaiseFileError(VARNOK_READERR, GetTableName());
        Read(block.data(), IndexDescriptorsSize, false);
    }
    DecipherImage(block);
    const int32_t count = std::min<int32_t>(Header.IndexCount, MaxSecondaryIndexes);
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        TIndexDescriptor& d = Descriptors[size_t(slot)];
        if (slot <= count || slot == TextIndexSlot) {
            std::memcpy(d.Bytes.data(), block.data() + size_t(slot) * TIndexDescriptor::Size, TIndexDescriptor::Size);
        } else {
            d = TIndexDescriptor{};
        }
    }
    DescriptorsModified = false;
}

void TIndexFile::WriteIndexDescriptors(bool force) {
    if (!force && !DescriptorsModified) return;
    std::vector<uint8_t> block(size_t(IndexDescriptorsSize), 0);
    const int32_t count = std::min<int32_t>(Header.IndexCount, MaxSecondaryIndexes);
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        if (slot <= count || slot == TextIndexSlot)
            std::memcpy(block.data() + size_t(slot) * TIndexDescriptor::Size, Descriptors[size_t(slot)].Bytes.data(),
                        TIndexDescriptor::Size);
    }
    EncipherImage(block);
    {
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, IndexDescriptorsOffset) != IndexDescriptorsOffset)
            RaiseFileError(VARNOK_WRITEERR, GetTableName());
        Write(block.data(), IndexDescriptorsSize);
    }
    if (Owner.ForceBufferFlush()) Flush();
    DescriptorsModified = false;
}

const TIndexDescriptor& TIndexFile::GetIndexDescriptor(int32_t slot) const {
    assert(ValidSlot(slot));
    static const TIndexDescriptor none{};
    return ValidSlot(slot) ? Descriptors[size_t(slot)] : none;
}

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
    Header.Roots[size_t(slot)] = 0;
    Header.Modified = true;
    DescriptorsModified = true;
}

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

bool TIndexFile::HasNoPrimaryKey() const { return Descriptors[0].FieldNumber(0) == RecordIdFieldNumber; }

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
    const int32_t count = std::min<int32_t>(descriptor.FieldCount(), MaxIndexKeyFields);
    for (int32_t i = 0; i < count; ++i) {
        const int16_t number = descriptor.FieldNumber(i);
        if (number == 0) continue;
        const TFieldDescriptor* field = Owner.FindFieldDescriptor(number);
        if (field != nullptr && field->Type() == dtBlob) RaiseIndexError(VARNOK_SEARCHCOLREQD, indexName, field->Name());
    }
}

void TIndexFile::AddPrimaryIndex(const TIndexDescriptor& descriptor) {
    const std::string name = PrimaryIndexDisplayName;
    if (Descriptors[0].KeySize() != 0 && !HasNoPrimaryKey()) RaiseIndexError(VARNOK_PRIMARYKEYREDEFINE, name);
    if (descriptor.FieldCount() > MaxIndexKeyFields) RaiseIndexError(VARNOK_INDEXLIMIT, name);
    CheckBlobKeyFields(descriptor, name);
    TIndexDescriptor primary = descriptor;
    primary.SetName("");
    primary.SetUnique(true);
    SetIndexDescriptor(PrimaryIndexSlot, primary);
    Header.DataRoots[PrimaryIndexSlot] = 0;
}

namespace {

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

bool SameIndexName(const std::string& a, const std::string& b) {
    return CompareNamesNoCase(TrimName(a), TrimName(b)) == 0;
}

}  // namespace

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

void TIndexFile::DeleteIndex(int32_t slot, bool remove) {
    assert(ValidSlot(slot));
    if (!ValidSlot(slot)) return;
    // Only a slot in use can be removed; the count never drops below 0.
    if (remove && slot >= 1 && slot <= MaxSecondaryIndexes && slot <= Header.IndexCount) {
        for (int32_t s = slot; s < MaxSecondaryIndexes; ++s) {
            Descriptors[size_t(s)] = Descriptors[size_t(s) + 1];
            Header.Roots[size_t(s)] = Header.Roots[size_t(s) + 1];
            Header.DataRoots[size_t(s)] = Header.DataRoots[size_t(s) + 1];
        }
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

bool TIndexFile::IsKeyField(int32_t slot, int16_t number, bool anyExisting, int32_t& length) {
    length = 0;
    if (slot == TextIndexSlot) {
        const TFieldDescriptor* field = Owner.FindFieldDescriptor(number);
        if (field == nullptr) return false;
        if (anyExisting) return true;
        return number > 0 && (field->Type() == dtString || (field->Type() == dtBlob && field->Subtype() == dstMemo));
    }
    if (number == RecordIdFieldNumber) {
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

void TIndexFile::VerifyHeader() {
    const int32_t pages = GetBufferCount();
    auto validPage = [&](int32_t page) { return page == 0 || (page >= 1 && page <= pages); };
    auto corrupt = [&]() { RaiseTableError(VARNOK_HEADERCORRUPT); };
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

    const int32_t longest = std::min(MaxIndexKeyLength, GetBufferSize() / 3);
    auto checkSlot = [&](int32_t slot) {
        const TIndexDescriptor& d = Descriptors[size_t(slot)];
        if (slot != TextIndexSlot && (d.FieldCount() < 1 || d.FieldCount() > MaxIndexKeyFields)) corrupt();
        if (slot == TextIndexSlot && d.FieldCount() > MaxIndexKeyFields) corrupt();
        int32_t sum = 0;
        bool ended = false;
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

bool TIndexFile::VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) {
    bool clean = true;
    auto report = [&](const std::string& message, const char* repairedEnding = ", error fixed") {
        clean = false;
        Log(cursor, verifyOnly ? message : message + repairedEnding);
    };
    const int32_t pages = GetBufferCount();
    auto validPage = [&](int32_t page) { return page == 0 || (page >= 1 && page <= pages); };
    const int32_t count = std::min<int32_t>(Header.IndexCount, MaxSecondaryIndexes);

    if (!validPage(Header.FreePage)) report("Invalid free index page pointer");

    TIndexDescriptor& primary = Descriptors[PrimaryIndexSlot];
    if (primary.NameLength() != 0 || !primary.Unique() || primary.FieldNumber(0) == 0) {
        report("Invalid primary index definition");
        if (!verifyOnly) {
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
            d.SetFieldNumber(MaxIndexKeyFields - 1, 0);
            d.SetFieldDescending(MaxIndexKeyFields - 1, false);
        }
        if (slot != TextIndexSlot) {
            if (sum == 0 || sum > longest) {
                report("Invalid key size of " + std::to_string(sum) + " for index " + name,
                       ", error fixed and index removed");
                if (!verifyOnly) d.SetRemoveIndex(true);
            } else {
                // The record id that ends every key of a non-unique index.
                const int32_t keySize = sum + (d.Unique() ? 0 : 4);
                if (d.KeySize() != keySize) {
                    report("Invalid key size of " + std::to_string(d.KeySize()) + " for index " + name);
                    if (!verifyOnly) d.SetKeySize(uint16_t(keySize));
                }
            }
        }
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
        if (!verifyOnly) {
            text.SetName(TextIndexName);
            text.SetKeySize(uint16_t(TextIndexKeySize));
            text.SetCompression(IndexCompressionFull);
            text.SetNoKeyCounts(true);
        }
    }

    if (!verifyOnly) {
        // Highest slot first: removing a secondary slot moves the later ones down.
        for (int32_t slot = IndexSlotCount - 1; slot >= 0; --slot) {
            TIndexDescriptor& d = Descriptors[size_t(slot)];
            if (!d.RemoveIndex()) continue;
            d.SetRemoveIndex(false);
            DeleteIndex(slot, true);
        }
        Header.Version = IndexFileVersion;
        Header.Modified = true;
        DescriptorsModified = true;
    }
    return clean;
}

// ---------------------------------------------------------------------------
// Remote tables

void TIndexFile::ReadRemoteHeader() {
    TReplyFieldReader& reply = Owner.RemoteReply();
    auto field = [&](size_t size) {
        std::vector<uint8_t> bytes = reply.ReadReplyField();
        if (bytes.size() != size) RaiseTableError(VARNOK_UNCOMPRESS);
        return bytes;
    };
    TIndexFileHeader header;
    DecodeIndexFileHeader(field(TIndexFileHeader::Size).data(), header);
    header.Modified = false;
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
