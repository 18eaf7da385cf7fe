// Table definition checks and table creation.
//
// A table is created through a closed cursor that names it. The whole
// definition is checked before any file is touched, so a refused definition
// leaves nothing behind: first the table's parameters, then each field (names
// trimmed, sizes, defaults, physical sizes and record offsets filled in
// place), then each index (key sizes and field counts filled in place, the
// primary default when slot 0 names no field, the full-text slot's fixed
// values). AlterTable runs the same checks.
//
// Key sizes are checked in one order wherever an index is defined: the key
// fields' bytes must be 1..4106, then the stored key (with the 4 bytes of the
// RecordID that make the keys of a non-unique index distinct) must fit a third
// of a page's data area, so that a page always holds three keys and every split
// leaves keys on both sides.
//
// Creation itself goes through the database, which makes the three files and
// hands back the shared table. The cursor holds that table only long enough to
// store the full-text parameters; closing it writes them into the index file
// and releases the table, also when storing them failed.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/support/collation.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// Whether the full-text slot of a definition names any field.
bool HasTextIndexFields(const TIndexDescriptor& text) {
    // A field number is 0 exactly when both its bytes are: one compare of the
    // whole list, which every temporary table's creation asks about.
    static constexpr std::array<uint8_t, 2 * size_t(MaxIndexKeyFields)> none{};
    return std::memcmp(&text.Bytes[TIndexDescriptor::OffsetFieldNumbers], none.data(), none.size()) != 0;
}

// Limits of a table definition.
constexpr int32_t MaxTableFields = 1024;
constexpr int32_t MinPageSize = 1024;
constexpr int32_t MaxPageSize = 16384;
constexpr int32_t MinBlobBlockSize = 64;
constexpr int32_t MaxBlobBlockSize = 65536;
constexpr size_t MaxCreationPasswordLength = 128;
// Sizes and page sizes are kept in multiples of this.
constexpr int64_t SizeGranule = 8;
// Declared sizes of string and byte fields; wide characters take two bytes.
constexpr uint16_t MaxTextFieldSize = 512;
constexpr uint16_t MaxWideTextFieldSize = 256;
constexpr uint8_t MaxCompressionLevel = 9;
// Key bytes of the system fields: the NULL byte and the value.
constexpr int32_t RecordIdKeyBytes = 5;
constexpr int32_t RecordHashKeyBytes = 17;
// The RecordID that ends each key of a non-unique index.
constexpr int32_t NonUniqueKeySuffix = 4;
// Largest sums of key bytes for which the smaller page sizes are chosen.
constexpr int32_t SmallKeyLimit = 256;
constexpr int32_t MediumKeyLimit = 512;
// Names the definition may not give a field: the system fields'.
constexpr const char* RecordIdName = "RecordID";
constexpr const char* RecordHashName = "RecordHash";

// Blanks and control characters around a name do not belong to it.
std::string TrimName(const std::string& name) {
    size_t first = 0;
    size_t last = name.size();
    while (first < last && uint8_t(name[first]) <= ' ') ++first;
    while (last > first && uint8_t(name[last - 1]) <= ' ') --last;
    return name.substr(first, last - first);
}

bool SameName(const std::string& a, const std::string& b) { return NamesEqualNoCase(a, b); }

bool StartsAsIdentifier(const std::string& name) { return !name.empty() && IsIdentifierStart(name[0]); }

const TFieldDescriptor* FindDefinedField(std::span<const TFieldDescriptor> fields, int16_t number) {
    for (const TFieldDescriptor& field : fields) {
        if (field.Number() == number) return &field;
    }
    return nullptr;
}

// The name an index goes by in messages; the primary index has none of its own.
std::string IndexMessageName(int32_t slot, const TIndexDescriptor& index) {
    return slot == PrimaryIndexSlot ? std::string(PrimaryIndexDisplayName) : index.Name();
}

// A primary index that names no field is the index on RecordID.
void ApplyPrimaryDefault(TIndexDescriptor& primary) {
    if (primary.FieldNumber(0) != 0) return;
    primary.SetFieldCount(1);
    primary.SetFieldNumber(0, RecordIdFieldNumber);
    primary.SetKeySize(uint16_t(RecordIdKeyBytes));
    primary.SetDescending(false);
    primary.SetCaseInsensitive(false);
    for (int32_t i = 0; i < MaxIndexKeyFields; ++i) primary.SetFieldDescending(i, false);
    primary.SetNoKeyCounts(false);
    primary.SetCompression(IndexCompressionNone);
}

// Key bytes of one field as a key holds it: its NULL byte and compare size.
int32_t FieldKeyBytes(const TFieldDescriptor& field) { return int32_t(GetFieldCompareSize(field)) + 1; }

// The in-memory source part of a cursor's field copy.
void WriteCountedText(TFieldDescriptor& field, size_t offset, const std::string& text) {
    const size_t n = std::min(text.size(), TFieldDescriptor::MaxTextLength);
    field.Bytes[offset] = uint8_t(n);
    std::memset(&field.Bytes[offset + 1], 0, TFieldDescriptor::MaxTextLength);
    std::memcpy(&field.Bytes[offset + 1], text.data(), n);
}

void WriteSourceNumber(TFieldDescriptor& field, int16_t number) {
    field.Bytes[TFieldDescriptor::OffsetSourceNumber] = uint8_t(uint16_t(number));
    field.Bytes[TFieldDescriptor::OffsetSourceNumber + 1] = uint8_t(uint16_t(number) >> 8);
}

}  // namespace

// Up to a multiple of 8, without overflowing: a size too large to round is
// refused by the range checks all the same.
int32_t RoundUpToGranule(int32_t size) {
    const int64_t rounded = (int64_t(size) + SizeGranule - 1) / SizeGranule * SizeGranule;
    return int32_t(std::min<int64_t>(rounded, std::numeric_limits<int32_t>::max()));
}

// ---------------------------------------------------------------------------
// Preconditions of the table operations

void TDataCursor::CommitDatabaseTransaction() {
    // A live result over a table the statement reads from stays inside the
    // statement's transaction.
    if (LiveResult && !QuerySource) return;
    Directory.CommitForMaintenance();
}

void TDataCursor::CheckExclusive() {
    if (!Exclusive) RaiseError(VARNOK_NEEDEXCLACCESS);
}

void TDataCursor::CheckNotReadOnly() {
    if (ReadOnly) RaiseError(VARNOK_OSEACCES);
}

void TDataCursor::CheckClosed() {
    if (Active) RaiseError(VARNOK_TABLEOPEN);
}

// ---------------------------------------------------------------------------
// Definition checks

void TDataCursor::ValidateTableDefinition(uint32_t localeId, bool encrypted, const std::string& password,
                                          int32_t indexPageSize, int32_t blobBlockSize,
                                          int32_t lastAutoIncValue, std::span<TFieldDescriptor> fields,
                                          int32_t indexCount,
                                          std::span<TIndexDescriptor, IndexSlotCount> indexes,
                                          bool allowComputed) {
    if (encrypted) {
        const std::string trimmed = TrimName(password);
        if (trimmed.empty() || trimmed.size() > MaxCreationPasswordLength) RaiseError(VARNOK_INVALIDPASSWORD);
    }
    if (localeId != 0 && !IsLocaleInstalled(localeId)) RaiseError(VARNOK_CANNOTLOADLDDRV);
    if (fields.empty() || fields.size() > size_t(MaxTableFields)) RaiseError(VARNOK_FLDLIMIT);
    if (indexPageSize < MinPageSize || indexPageSize > MaxPageSize) RaiseError(VARNOK_INDEXLIMIT);
    if (indexCount < 0 || indexCount > MaxSecondaryIndexes) RaiseError(VARNOK_INDEXLIMIT);
    if (blobBlockSize < MinBlobBlockSize || blobBlockSize > MaxBlobBlockSize) RaiseError(VARNOK_BLOBLIMIT);
    ValidateFieldDefinitions(true, fields, allowComputed);
    ValidateIndexDefinitions(localeId, indexPageSize, fields, indexCount, indexes);
}

void TDataCursor::ValidateFieldDefinitions(bool assignOffsets, std::span<TFieldDescriptor> fields,
                                           bool allowComputed) {
    // Names are compared trimmed; each is trimmed in place when its turn comes,
    // so the later ones are trimmed here for the comparison.
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const TFieldDescriptor& field : fields) names.push_back(TrimName(field.Name()));

    int32_t offset = TDataFileLayout::RecordHeaderSize;
    for (size_t i = 0; i < fields.size(); ++i) {
        TFieldDescriptor& field = fields[i];
        field.SetName(names[i]);
        names[i] = field.Name();  // cut to the longest name
        const std::string& name = names[i];
        auto fail = [&](uint16_t code) { RaiseError(code, {.FieldName = name}); };

        if (!StartsAsIdentifier(name) || SameName(name, RecordIdName) || SameName(name, RecordHashName))
            fail(VARNOK_INVALIDFIELDNAME);
        // A clash with an earlier field was found when that field was checked.
        for (size_t j = i + 1; j < fields.size(); ++j) {
            if (SameName(name, LeftChars(names[j], int32_t(TFieldDescriptor::MaxNameLength))))
                fail(VARNOK_INVALIDFIELDNAME);
        }
        const int16_t number = field.Number();
        if (number != RecordIdFieldNumber && number != RecordHashFieldNumber) {
            for (size_t j = i + 1; j < fields.size(); ++j) {
                if (fields[j].Number() == number) fail(VARNOK_INVALIDFLDTYPE);
            }
        }

        const uint8_t type = field.Type();
        if (type == dtNull) fail(VARNOK_INVALIDFLDTYPE);
        if (type == dtString || type == dtBytes || type == dtVarBytes) {
            const uint16_t limit = field.Subtype() == dstWideChar ? MaxWideTextFieldSize : MaxTextFieldSize;
            if (field.DeclaredSize() < 1 || field.DeclaredSize() > limit) fail(VARNOK_INVALIDFLDTYPE);
        } else {
            field.SetDeclaredSize(0);
        }
        const FieldTypeCode typeCode = FieldTypeCode(type);
        if (!IsValidDefaultValue(field.DefaultText(), typeCode) ||
            !IsValidDefaultValue(field.MinimumText(), typeCode) ||
            !IsValidDefaultValue(field.MaximumText(), typeCode))
            fail(VARNOK_INVALIDVCHKSTRUCT);
        if (field.CompressionLevel() > 0 && (type != dtBlob || field.CompressionLevel() > MaxCompressionLevel))
            fail(VARNOK_INVALIDFLDTYPE);
        if (field.Computed() && !allowComputed) fail(VARNOK_INVALIDFLDTYPE);

        if (type != dtBCD) field.SetDecimals(0);
        SetFieldPhysicalSize(field);
        SetFieldPhysicalScale(field);
        // An offset beyond 16 bits belongs to a record too large for the data
        // file, which refuses the definition before anything is written.
        if (!field.Computed() && assignOffsets) {
            field.SetNullOffset(uint16_t(offset));
            offset += field.PhysicalSize() + 1;
        }
    }
}

void TDataCursor::ValidateIndexDefinitions(uint32_t localeId, int32_t indexPageSize,
                                           std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                           std::span<TIndexDescriptor, IndexSlotCount> indexes) {
    (void)localeId;  // key sizes do not depend on the collation
    if (indexCount < 0 || indexCount > MaxSecondaryIndexes) RaiseError(VARNOK_INDEXLIMIT);
    const int32_t maxStoredKey = (indexPageSize - int32_t(TPageHeader::Size)) / 3;

    std::vector<std::string> names(size_t(indexCount) + 1);
    for (int32_t slot = 1; slot <= indexCount; ++slot) names[size_t(slot)] = TrimName(indexes[size_t(slot)].Name());

    for (int32_t slot = 0; slot <= indexCount; ++slot) {
        TIndexDescriptor& index = indexes[size_t(slot)];
        if (slot == PrimaryIndexSlot) {
            index.SetName("");
            index.SetUnique(true);
            ApplyPrimaryDefault(index);
        } else {
            index.SetName(names[size_t(slot)]);
            names[size_t(slot)] = index.Name();  // cut to the longest name
            const std::string& name = names[size_t(slot)];
            if (!StartsAsIdentifier(name)) RaiseError(VARNOK_INVALIDINDEXNAME, {.IndexName = name});
            // A clash with an earlier index was found when that index was checked.
            for (int32_t other = slot + 1; other <= indexCount; ++other) {
                if (SameName(name, LeftChars(names[size_t(other)], int32_t(MaxIndexNameLength))))
                    RaiseError(VARNOK_INDEXEXISTS, {.IndexName = name});
            }
        }
        const std::string indexName = IndexMessageName(slot, index);

        int32_t keySize = 0;
        int32_t keyFields = 0;
        for (int32_t position = 0; position < MaxIndexKeyFields; ++position) {
            const int16_t number = index.FieldNumber(position);
            if (number == 0) {
                // The list ends at a 0 only when nothing follows it.
                if (position + 1 < MaxIndexKeyFields && index.FieldNumber(position + 1) != 0)
                    RaiseError(VARNOK_INVALIDIDXDESC, {.IndexName = indexName});
                break;
            }
            if (number == RecordIdFieldNumber) {
                keySize += RecordIdKeyBytes;
            } else if (number == RecordHashFieldNumber) {
                keySize += RecordHashKeyBytes;
            } else {
                const TFieldDescriptor* field = FindDefinedField(fields, number);
                if (field == nullptr)
                    RaiseError(VARNOK_INVALIDIDXDESC, {.FieldName = std::to_string(number), .IndexName = indexName});
                if (field->Type() == dtBlob)
                    RaiseError(VARNOK_SEARCHCOLREQD, {.FieldName = field->Name(), .IndexName = indexName});
                keySize += FieldKeyBytes(*field);
            }
            ++keyFields;
        }
        if (keySize < 1 || keySize > MaxIndexKeyLength) RaiseError(VARNOK_INVALIDKEY, {.IndexName = indexName});
        const int32_t storedKey = keySize + (index.Unique() ? 0 : NonUniqueKeySuffix);
        if (storedKey > maxStoredKey) RaiseError(VARNOK_INVALIDKEY, {.IndexName = indexName});
        index.SetKeySize(uint16_t(storedKey));
        index.SetFieldCount(uint8_t(keyFields));
    }

    // The full-text index: words of string and memo fields, its layout fixed.
    TIndexDescriptor& text = indexes[size_t(TextIndexSlot)];
    text.SetTextIndexLayout();
    int32_t textFields = 0;
    for (int32_t position = 0; position < MaxIndexKeyFields; ++position) {
        const int16_t number = text.FieldNumber(position);
        if (number == 0) {
            if (position + 1 < MaxIndexKeyFields && text.FieldNumber(position + 1) != 0)
                RaiseError(VARNOK_INVALIDIDXDESC, {.IndexName = TextIndexName});
            break;
        }
        const TFieldDescriptor* field = FindDefinedField(fields, number);
        if (field == nullptr)
            RaiseError(VARNOK_INVALIDIDXDESC, {.FieldName = std::to_string(number), .IndexName = TextIndexName});
        const bool words = field->Type() == dtString || (field->Type() == dtBlob && field->Subtype() == dstMemo);
        if (!words) RaiseError(VARNOK_SEARCHCOLREQD, {.FieldName = field->Name(), .IndexName = TextIndexName});
        ++textFields;
    }
    text.SetFieldCount(uint8_t(textFields));
}

int32_t TDataCursor::ChooseIndexPageSize(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                         std::span<TIndexDescriptor, IndexSlotCount> indexes) {
    ApplyPrimaryDefault(indexes[size_t(PrimaryIndexSlot)]);
    // Nothing is refused here: creation checks the definition afterwards.
    const int32_t lastSlot = std::clamp(indexCount, 0, MaxSecondaryIndexes);
    int32_t largest = 0;
    for (int32_t slot = 0; slot <= lastSlot; ++slot) {
        const TIndexDescriptor& index = indexes[size_t(slot)];
        int32_t keySize = 0;
        for (int32_t position = 0; position < MaxIndexKeyFields; ++position) {
            const int16_t number = index.FieldNumber(position);
            if (number == 0) break;
            if (number == RecordIdFieldNumber) {
                keySize += RecordIdKeyBytes;
            } else if (number == RecordHashFieldNumber) {
                keySize += RecordHashKeyBytes;
            } else if (const TFieldDescriptor* field = FindDefinedField(fields, number)) {
                // The size the field will have once the definition is checked.
                TFieldDescriptor sized = *field;
                SetFieldPhysicalSize(sized);
                keySize += FieldKeyBytes(sized);
            }
        }
        if (slot != PrimaryIndexSlot && !index.Unique()) keySize += NonUniqueKeySuffix;
        largest = std::max(largest, keySize);
    }
    if (largest <= SmallKeyLimit) return 4096;
    if (largest <= MediumKeyLimit) return 8192;
    return 16384;
}

// ---------------------------------------------------------------------------
// Field lists of SQL results

void TDataCursor::SetCursorFieldDescriptors(std::span<TFieldDescriptor> fields) {
    ValidateFieldDefinitions(false, fields, true);
    FieldDescriptors.assign(fields.begin(), fields.end());
    // The trees of the list replaced go with it; the new list's owner installs its own.
    ComputedFieldTrees.clear();
    FieldCount = int32_t(FieldDescriptors.size());
    for (TFieldDescriptor& field : FieldDescriptors) {
        if (!field.Computed()) continue;
        // Computed values live after the stored record, in the cursor's buffers only.
        field.SetNullOffset(uint16_t(RecordSize));
        RecordSize += field.PhysicalSize() + 1;
        HasComputedFields = true;
    }
    if (Active) {
        // An image not made yet is made at its first use, at the new size.
        for (std::vector<uint8_t>* buffer : {&CurrentRecord, &EditRecord, &NewRecord, &HashRecord})
            if (buffer == &CurrentRecord || !buffer->empty()) buffer->resize(size_t(RecordSize));
    }
}

void TDataCursor::QualifyResultFields() {
    const std::string database =
        GetSession().ServesRemoteClient() ? Directory.GetDatabaseName() : Directory.GetPath();
    for (TFieldDescriptor& field : FieldDescriptors) {
        if (field.Computed()) {
            field.SetNullOffset(uint16_t(RecordSize));
            RecordSize += field.PhysicalSize() + 1;
            HasComputedFields = true;
        }
        WriteCountedText(field, TFieldDescriptor::OffsetQualifiedName, TableName + "." + field.Name());
        WriteSourceNumber(field, field.Number());
        WriteCountedText(field, TFieldDescriptor::OffsetSourceDatabase, database);
    }
    if (Active) {
        // An image not made yet is made at its first use, at the new size.
        for (std::vector<uint8_t>* buffer : {&CurrentRecord, &EditRecord, &NewRecord, &HashRecord})
            if (buffer == &CurrentRecord || !buffer->empty()) buffer->resize(size_t(RecordSize));
    }
}

// ---------------------------------------------------------------------------
// Full-text parameters

void TDataCursor::SetTextIndexParams(const std::vector<std::string>& stopWords, const TCharSet& spaceChars,
                                     const TCharSet& includeChars) {
    if (!TextIndexStopWords) TextIndexStopWords = std::make_unique<TLocaleStringList>();
    TextIndexStopWords->Clear();
    TextIndexStopWords->SetLocaleId(LocaleId);
    TextIndexStopWords->SetCapacity(int(stopWords.size()));
    for (const std::string& word : stopWords) TextIndexStopWords->Add(word);
    TextIndexSpaceChars = spaceChars;
    TextIndexIncludeChars = includeChars;
    // What the cursor now holds is what the table is to have: a later load
    // must not replace it with what the file still says.
    TextIndexParamsLoaded = true;
    TextIndexParamsChanged = true;
}

// ---------------------------------------------------------------------------
// Creation

void TDataCursor::CreateTable(TTableDefinition& definition) {
    MakeTable(definition);
    CloseCursor();
}

void TDataCursor::CreateOpenTable(TTableDefinition& definition) {
    // A remote table is made by the server; an uncounted opener shares the
    // table's own opening. Both open it the ordinary way.
    if (IsRemote() || Uncounted) {
        CreateTable(definition);
        OpenCursor();
        return;
    }
    MakeTable(definition);
    HoldMadeTable();
}

bool TDataCursor::OpenSpareTable(TTableDefinition& definition) {
    // Only where a creation would look for a spare, and only when nothing the
    // creation does before it could have refused or changed anything.
    if (IsRemote() || Uncounted || Active || !Temporary || !Exclusive || ReadOnly || definition.Encrypted ||
        definition.IndexCount > MaxSecondaryIndexes || !Directory.PrivateToProcess || Directory.NoLocks ||
        Directory.InTransaction)
        return false;
    TTableFilesDefinition files = FilesDefinition(definition);
    files.GivenFields = files.Fields;
    files.GivenIndexes = files.Indexes;
    files.GivenTextIndex = files.TextIndex;
    auto* spare = static_cast<TDataTable*>(Directory.TakeSpareTable(files));
    if (spare == nullptr) return false;
    BeginMark.Valid = false;
    Table = spare;
    FinishMadeTable(definition);
    HoldMadeTable();
    return true;
}

TTableFilesDefinition TDataCursor::FilesDefinition(TTableDefinition& definition) {
    const std::span<TIndexDescriptor, IndexSlotCount> indexes = definition.Indexes.InUse(definition.IndexCount);
    TTableFilesDefinition files;
    files.Fields = definition.Fields;
    files.Indexes = indexes.first(size_t(definition.IndexCount) + 1);
    files.TextIndex = indexes[size_t(TextIndexSlot)];
    files.Description = definition.Description;
    files.IndexPageSize = RoundUpToGranule(definition.IndexPageSize);
    files.BlobBlockSize = RoundUpToGranule(definition.BlobBlockSize);
    files.LocaleId = definition.LocaleId;
    files.UserMajorVersion = definition.UserMajorVersion;
    files.UserMinorVersion = definition.UserMinorVersion;
    files.LastAutoIncValue = definition.LastAutoIncValue == -1 ? 0 : definition.LastAutoIncValue;
    files.Encrypted = definition.Encrypted;
    if (definition.Encrypted) files.Password = definition.Password;
    return files;
}

void TDataCursor::MakeTable(TTableDefinition& definition) {
    CommitDatabaseTransaction();
    CheckExclusive();
    CheckNotReadOnly();
    // The cursor is about to hold the new table; one it held already would be
    // left open with nobody to close it.
    CheckClosed();

    // The definition as given, kept for a table that may serve as a spare.
    std::vector<TFieldDescriptor> givenFields;
    std::vector<TIndexDescriptor> givenIndexes;
    TIndexDescriptor givenTextIndex{};
    const bool mayBeSpare = Temporary && !IsRemote() && Directory.PrivateToProcess && !definition.Encrypted;
    const std::span<TIndexDescriptor, IndexSlotCount> indexes = definition.Indexes.InUse(definition.IndexCount);
    if (mayBeSpare) {
        givenFields = definition.Fields;
        const auto given = indexes.first(size_t(std::min<int32_t>(definition.IndexCount, MaxSecondaryIndexes)) + 1);
        givenIndexes.assign(given.begin(), given.end());
        givenTextIndex = indexes[size_t(TextIndexSlot)];
    }
    ValidateTableDefinition(definition.LocaleId, definition.Encrypted, definition.Password,
                            RoundUpToGranule(definition.IndexPageSize), RoundUpToGranule(definition.BlobBlockSize),
                            definition.LastAutoIncValue, definition.Fields, definition.IndexCount, indexes, false);
    if (!definition.Overwrite && Directory.TableExists(TableName, false, Temporary))
        RaiseError(VARNOK_TABLEEXISTS);

    TTableFilesDefinition files = FilesDefinition(definition);
    if (mayBeSpare) {
        files.GivenFields = givenFields;
        files.GivenIndexes = givenIndexes;
        files.GivenTextIndex = givenTextIndex;
    }
    // The database makes every table through the shared tables' factory.
    BeginMark.Valid = false;
    Table = static_cast<TDataTable*>(Directory.CreateTable(TableName, files, Temporary));
    FinishMadeTable(definition);
}

void TDataCursor::FinishMadeTable(TTableDefinition& definition) {
    // A temporary table may be a spare of the same definition, under its own name.
    if (Temporary) TableName = Table->Name;
    Active = true;
    LocaleId = definition.LocaleId;
    try {
        // The server makes the files and stores the full-text parameters.
        if (IsRemote()) {
            RemoteCreateTable(definition);
            CloseCursor();
            return;
        }
        // A temporary table without a full-text index that keeps the default
        // parameters stores none: reading them from a table that has none
        // gives those same defaults, when anybody asks.
        if (Temporary && !HasTextIndexFields(definition.Indexes[size_t(TextIndexSlot)]) &&
            !definition.TextIndexStopWords && definition.TextIndexSpaceChars.none() &&
            definition.TextIndexIncludeChars.none())
            return;
        TLocaleStringList stopWords;
        stopWords.SetLocaleId(LocaleId);
        TCharSet spaceChars;
        TCharSet includeChars;
        TDataEngine::GetDefaultTextIndexParams(stopWords, spaceChars, includeChars);
        // A given list replaces the default words even when it is empty; an
        // empty character set means the default one.
        std::vector<std::string> words;
        if (definition.TextIndexStopWords) {
            words = *definition.TextIndexStopWords;
        } else {
            for (int i = 0; i < stopWords.Count(); ++i) words.push_back(stopWords[i]);
        }
        if (definition.TextIndexSpaceChars.any()) spaceChars = definition.TextIndexSpaceChars;
        if (definition.TextIndexIncludeChars.any()) includeChars = definition.TextIndexIncludeChars;
        SetTextIndexParams(words, spaceChars, includeChars);
    } catch (...) {
        CloseCursor();
        throw;
    }
}

void TDataCursor::HoldMadeTable() {
    TDataTable* table = Table;
    try {
        // What the close after a creation would have saved.
        SaveTextIndexParams();
        table->HoldCreatedFiles();
        Directory.HoldCreatedTable(table, LiveResult, QuerySource);
    } catch (...) {
        CloseCursor();
        throw;
    }
    AttachTable(table, false);
}

}  // namespace varnok4
