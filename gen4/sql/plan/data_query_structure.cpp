// CREATE TABLE, ALTER TABLE and CREATE INDEX: the parsed definitions as the
// descriptors the table operations take.
//
// The field blocks of `Structure` are in field order, each numbered with its
// field's number: CREATE TABLE numbers them by position; ALTER TABLE keeps
// the table's numbers for the fields it keeps and gives each added field a
// number above every number in use, so that the alteration carries values by
// number and an added field never takes over a dropped one's values. Index
// blocks name their key fields by those numbers.
//
// Index slots: a primary key, wherever it is written (a column option or the
// table clause), fills slot 0; each UNIQUE column option is a secondary unique
// index named after its column; slot 0 without a primary key is the default
// index on RecordID. The slots between the last secondary index and the
// full-text slot 31 are never written.
//
// ALTER TABLE and CREATE INDEX read the table's definition through the target
// cursor, opened exclusively for that and closed again on every way out: when
// they are prepared, for the messages, and again when they run, because field
// numbers change with every alteration and descriptors read earlier could name
// other fields by then.
#include <algorithm>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/collation.h"

namespace varnok4 {

namespace {

constexpr const char* RecordIdName = "RecordID";
constexpr const char* RecordHashName = "RecordHash";

// Names are compared as a descriptor keeps them: cut to the longest name,
// without case.
bool SameStoredName(const std::string& a, const std::string& b) {
    constexpr int32_t limit = int32_t(TFieldDescriptor::MaxNameLength);
    return CompareNamesNoCase(LeftChars(a, limit), LeftChars(b, limit)) == 0;
}

// The block of the field named `name`; -1 when there is none.
int32_t FindFieldBlock(std::span<const TFieldDescriptor> fields, const std::string& name) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (SameStoredName(fields[i].Name(), name)) return int32_t(i);
    return -1;
}

// The number an index column names: a field of `fields`, RecordID or
// RecordHash; 0 when it names none.
int16_t ResolveIndexColumn(std::span<const TFieldDescriptor> fields, const std::string& name) {
    if (CompareNamesNoCase(name, RecordIdName) == 0) return RecordIdFieldNumber;
    if (CompareNamesNoCase(name, RecordHashName) == 0) return RecordHashFieldNumber;
    const int32_t block = FindFieldBlock(fields, name);
    return block < 0 ? int16_t(0) : fields[size_t(block)].Number();
}

// Sizes beyond what a descriptor holds are kept at its largest value, which
// the table operation's checks refuse, rather than wrapped into a small one
// that they would accept.
uint16_t StoredSize(int32_t size) { return uint16_t(std::clamp<int32_t>(size, 0, UINT16_MAX)); }
uint8_t StoredLevel(int32_t level) { return uint8_t(std::clamp<int32_t>(level, 0, UINT8_MAX)); }

void SetFieldType(const TCreateField& item, TFieldDescriptor& field) {
    field.SetType(item.DataType);
    field.SetSubtype(item.SubType);
    const bool sized = item.DataType == dtString || item.DataType == dtBytes || item.DataType == dtVarBytes;
    field.SetDeclaredSize(sized ? StoredSize(item.Size) : 0);
    field.SetDecimals(item.DataType == dtBCD ? item.Scale : 0);
}

// A column definition as a new field block.
TFieldDescriptor NewFieldBlock(const TCreateField& item, int16_t number) {
    TFieldDescriptor field{};
    field.SetNumber(number);
    field.SetName(item.Name);
    field.SetDescription(item.Description);
    SetFieldType(item, field);
    field.SetRequired(item.Required);
    field.SetCharCase(item.CharCase);
    field.SetDefaultText(item.DefaultText);
    field.SetMinimumText(item.MinText);
    field.SetMaximumText(item.MaxText);
    field.SetCompressionLevel(StoredLevel(item.Compression));
    field.SetComputed(false);
    return field;
}

// REDEFINE: the attributes the item writes; true when it writes any.
bool RedefineFieldBlock(const TCreateField& item, TFieldDescriptor& field) {
    bool changed = false;
    auto write = [&](bool given, auto&& apply) {
        if (!given) return;
        apply();
        changed = true;
    };
    write(item.DataType != dtNull, [&] { SetFieldType(item, field); });
    write(!item.NewName.empty(), [&] { field.SetName(item.NewName); });
    write(item.DescriptionGiven, [&] { field.SetDescription(item.Description); });
    write(item.RequiredGiven, [&] { field.SetRequired(item.Required); });
    write(item.CharCaseGiven, [&] { field.SetCharCase(item.CharCase); });
    write(item.DefaultGiven, [&] { field.SetDefaultText(item.DefaultText); });
    write(item.MinGiven, [&] { field.SetMinimumText(item.MinText); });
    write(item.MaxGiven, [&] { field.SetMaximumText(item.MaxText); });
    write(item.CompressionGiven, [&] { field.SetCompressionLevel(StoredLevel(item.Compression)); });
    field.SetComputed(false);
    return changed;
}

// Slot 0 of a table without a primary key.
TIndexDescriptor DefaultPrimaryBlock() {
    TIndexDescriptor index{};
    index.SetFieldCount(1);
    index.SetFieldNumber(0, RecordIdFieldNumber);
    return index;
}

// A column option's index names its column as the column ends up named.
const std::string& IndexColumnName(const TCreateIndex& definition, const TCreateIndexField& item) {
    const TCreateField* owner = definition.OwnerField;
    return owner != nullptr && !owner->NewName.empty() ? owner->NewName : item.ColumnName;
}

// A primary key, as opposed to a UNIQUE column option (which carries its
// column's name).
bool IsPrimaryKey(const TCreateIndex& definition) { return definition.Name.empty(); }

}  // namespace

void TDataQuery::FreeFieldBuffers() { Structure().Fields.clear(); }

void TDataQuery::FreeIndexBuffers() {
    Structure().IndexCount = 0;
    Structure().Indexes = {};
    NewIndex = {};
}

void TDataQuery::BuildIndexDescriptor(const TCreateIndex& definition, std::span<const TFieldDescriptor> fields,
                                      TIndexDescriptor& descriptor) {
    descriptor = {};
    descriptor.SetName(definition.Name);
    descriptor.SetUnique(definition.Unique);
    descriptor.SetCaseInsensitive(definition.NoCase);
    descriptor.SetCompression(definition.Compression);
    // The descriptor has room for so many key fields; more would overwrite
    // the bytes after the list.
    if (definition.Fields.size() > size_t(MaxIndexKeyFields))
        ResultCursor->RaiseError(VARNOK_INVALIDIDXDESC, {.IndexName = definition.Name});
    descriptor.SetFieldCount(uint8_t(definition.Fields.size()));
    for (size_t i = 0; i < definition.Fields.size(); ++i) {
        const TCreateIndexField& item = *definition.Fields[i];
        const int16_t number = ResolveIndexColumn(fields, IndexColumnName(definition, item));
        if (number == 0) Verifier().ErrorExpectedClass(item.ColumnToken.get(), ClassBit(tcColumnName));
        descriptor.SetFieldNumber(int32_t(i), number);
        if (item.Descending) {
            descriptor.SetFieldDescending(int32_t(i), true);
            descriptor.SetDescending(true);
        }
    }
}

void TDataQuery::UseOpenTarget(bool exclusive, const std::function<void(TDataCursor&)>& work) {
    TDataCursor& cursor = *ResultCursor;
    SetTargetOpenFlags(exclusive);
    cursor.OpenCursor();
    try {
        work(cursor);
    } catch (...) {
        try {
            cursor.CloseCursor();
        } catch (const std::exception&) {
            // The statement's own failure is the one to report.
        }
        throw;
    }
    cursor.CloseCursor();
}

namespace {

// The next secondary slot; the table operation's own error when all are taken.
TIndexDescriptor& NextSecondarySlot(TDataCursor& cursor, TTableDefinition& structure) {
    if (structure.IndexCount >= MaxSecondaryIndexes) cursor.RaiseError(VARNOK_INDEXLIMIT);
    return structure.Indexes[size_t(++structure.IndexCount)];
}

// The TEXT INDEX clause as the full-text block.
void BuildTextIndexBlock(TDataQuery& query, std::span<const TFieldDescriptor> fields) {
    TIndexDescriptor& block = query.Structure().Indexes[size_t(TextIndexSlot)];
    query.BuildIndexDescriptor(*query.TextIndex, fields, block);
    block.SetName(TextIndexName);
    block.SetUnique(false);
    block.SetCaseInsensitive(false);
    block.SetCompression(IndexCompressionFull);
    block.SetNoKeyCounts(true);
}

}  // namespace

void TDataQuery::PrepareCreateTable() {
    FreeFieldBuffers();
    FreeIndexBuffers();
    CreateResultCursor();
    Structure().LocaleId = LocaleId;
    Structure().UserMajorVersion = uint16_t(UserMajorVersion);
    Structure().UserMinorVersion = UserMinorVersion;
    Structure().Encrypted = Encrypted;
    Structure().Password = Encrypted ? EncryptionPassword : std::string();
    Structure().Description = Description;
    Structure().IndexPageSize = IndexPageSize;
    Structure().BlobBlockSize = BlobBlockSize;
    Structure().LastAutoIncValue = LastAutoInc;

    std::vector<TFieldDescriptor>& fields = Structure().Fields;
    for (const auto& item : CreateFields) fields.push_back(NewFieldBlock(*item, int16_t(fields.size() + 1)));

    bool hasPrimary = false;
    for (const auto& definition : CreateIndexes) {
        if (IsPrimaryKey(*definition) && !hasPrimary) {
            BuildIndexDescriptor(*definition, fields, Structure().Indexes[PrimaryIndexSlot]);
            hasPrimary = true;
        } else {
            // A second primary key has no name: the table operation refuses it.
            BuildIndexDescriptor(*definition, fields, NextSecondarySlot(*ResultCursor, Structure()));
        }
    }
    if (!hasPrimary) Structure().Indexes[PrimaryIndexSlot] = DefaultPrimaryBlock();
    if (TextIndex) BuildTextIndexBlock(*this, fields);
}

void TDataQuery::PrepareCreateIndex() {
    FreeFieldBuffers();
    FreeIndexBuffers();
    CreateResultCursor();
    UseOpenTarget(true, [&](TDataCursor& cursor) { BuildNewIndex(cursor); });
}

void TDataQuery::BuildNewIndex(TDataCursor& cursor) {
    std::vector<TFieldDescriptor> fields;
    for (int32_t position = 1; position <= cursor.GetFieldCount(); ++position)
        fields.push_back(*cursor.GetFieldDescriptorAt(position));
    BuildIndexDescriptor(*CreateIndexDefinition, fields, NewIndex);
}

void TDataQuery::PrepareAlterTable() {
    FreeFieldBuffers();
    FreeIndexBuffers();
    CreateResultCursor();
    if (TargetMissing()) return;
    UseOpenTarget(true, [&](TDataCursor& cursor) {
        if (BuildAlteredStructure(cursor)) DefinitionChanged = true;
    });
}

bool TDataQuery::BuildAlteredStructure(TDataCursor& cursor) {
    bool changed = false;
    // Table attributes: the statement's where it writes one.
    auto written = [&](bool given) {
        changed = changed || given;
        return given;
    };
    Structure().Encrypted = written(EncryptedGiven) ? Encrypted : cursor.IsEncrypted();
    Structure().Password = EncryptedGiven ? (Encrypted ? EncryptionPassword : std::string())
                                        : cursor.GetTablePassword();
    Structure().LocaleId = written(LocaleGiven) ? LocaleId : cursor.GetLocaleId();
    Structure().IndexPageSize = written(IndexPageSizeGiven) ? IndexPageSize : cursor.GetIndexPageSize();
    Structure().BlobBlockSize = written(BlobBlockSizeGiven) ? BlobBlockSize : cursor.GetBlobBlockSize();
    Structure().Description = written(DescriptionGiven) ? Description : cursor.GetDescription();
    Structure().UserMajorVersion =
        written(UserMajorVersionGiven) ? uint16_t(UserMajorVersion) : cursor.GetUserMajorVersion();
    Structure().UserMinorVersion = written(UserMinorVersionGiven) ? UserMinorVersion : cursor.GetUserMinorVersion();
    Structure().LastAutoIncValue = LastAutoInc;
    written(StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven);

    // Columns, in written order, on the table's fields.
    std::vector<TFieldDescriptor>& fields = Structure().Fields;
    int16_t highestNumber = 0;
    for (int32_t position = 1; position <= cursor.GetFieldCount(); ++position) {
        fields.push_back(*cursor.GetPhysicalFieldDescriptorAt(position));
        highestNumber = std::max(highestNumber, fields.back().Number());
    }
    // Items skipped by IF [NOT] EXISTS; their column options go with them.
    std::vector<const TCreateField*> skipped;
    for (const auto& pointer : CreateFields) {
        const TCreateField& item = *pointer;
        const int32_t found = FindFieldBlock(fields, item.Name);
        if (item.Add) {
            if (found >= 0) {
                if (item.IfNotExists) {
                    skipped.push_back(&item);
                    continue;
                }
                Verifier().ErrorAtToken(item.NameToken.get(), "Duplicate " + item.Name + " column not allowed");
            }
            changed = true;
            const TFieldDescriptor block = NewFieldBlock(item, ++highestNumber);
            if (item.Position != 0 && item.Position <= fields.size() + 1)
                fields.insert(fields.begin() + (item.Position - 1), block);
            else
                fields.push_back(block);
            continue;
        }
        if (found < 0) {
            if (item.IfExists) {
                skipped.push_back(&item);
                continue;
            }
            Verifier().ErrorExpectedClass(item.NameToken.get(), ClassBit(tcColumnName));
        }
        if (item.Drop) {
            fields.erase(fields.begin() + found);
            changed = true;
            continue;
        }
        TFieldDescriptor block = fields[size_t(found)];
        changed = RedefineFieldBlock(item, block) || changed;
        fields[size_t(found)] = block;
        if (item.Position != 0) {
            // A move alone changes no field; the alteration keeps values
            // by number wherever the field stands.
            const size_t count = fields.size();
            fields.erase(fields.begin() + found);
            if (item.Position <= count)
                fields.insert(fields.begin() + (item.Position - 1), block);
            else
                fields.push_back(block);
        }
    }

    // Indexes: the table's, then the statement's in written order.
    Structure().IndexCount = uint8_t(cursor.GetIndexCount());
    for (int32_t slot = 0; slot <= Structure().IndexCount; ++slot)
        Structure().Indexes[size_t(slot)] = cursor.GetIndexDescriptor(slot);
    bool primaryDropped = false;
    for (const auto& definition : CreateIndexes) {
        const TCreateField* owner = definition->OwnerField;
        if (owner != nullptr && std::find(skipped.begin(), skipped.end(), owner) != skipped.end()) continue;
        changed = true;
        if (definition->Drop) {
            Structure().Indexes[PrimaryIndexSlot] = DefaultPrimaryBlock();
            primaryDropped = true;
            continue;
        }
        if (!IsPrimaryKey(*definition)) {
            TIndexDescriptor& block = NextSecondarySlot(cursor, Structure());
            BuildIndexDescriptor(*definition, fields, block);
            block.SetName(owner != nullptr && !owner->NewName.empty() ? owner->NewName : definition->Name);
            continue;
        }
        const bool add = owner != nullptr ? owner->Add : definition->Add;
        if (add && !cursor.HasNoPrimaryKey() && !primaryDropped)
            Verifier().RaiseErrorAt(definition->Line, definition->Column,
                                    "Cannot REDEFINE an existing primary index using the ADD keyword");
        BuildIndexDescriptor(*definition, fields, Structure().Indexes[PrimaryIndexSlot]);
    }

    Structure().Indexes[size_t(TextIndexSlot)] = cursor.GetIndexDescriptor(TextIndexSlot);
    if (TextIndex) {
        changed = true;
        BuildTextIndexBlock(*this, fields);
    }
    return changed;
}

}  // namespace varnok4
