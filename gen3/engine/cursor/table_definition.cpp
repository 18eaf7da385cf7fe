// Table definitions: their checks, and the operations on a closed table.
#include "gen3/engine/cursor/table_definition.h"

#include <algorithm>
#include <exception>

#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/value_types.h"
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok3 {

namespace {

constexpr int32_t MaxPasswordLength = 15;
constexpr const char* PrimaryIndexName = "Primary";

// All errors of this file pass through here, so that they carry the database and table names;
// field and index names are added where they are known.
[[noreturn]] void Raise(const TDefinitionContext& context, uint16_t code, const std::string& field = {},
                        const std::string& index = {}) {
    RaiseEngineError(code, {.DatabaseName = context.DatabaseName,
                            .TableName = context.TableName,
                            .FieldName = field,
                            .IndexName = index});
}

std::string TrimmedText(std::string_view text) { return std::string(Trimmed(text)); }

// For these types the declared length is checked and kept; for the others ValidateFieldDefinitions
// sets it to 0.
bool TakesDeclaredLength(uint8_t type) { return type == ftString || type == ftBytes || type == ftVarBytes; }

// The field numbers of one index, in order: a 0 ends the list, but a 0 with a
// number after it is a gap (anywhere after it: the index file refuses such a
// list when the table opens). A number no field has ends the list when
// `unknownEnds`, else it is an error. Calls `take` for each field taken,
// clears the numbers after the list and returns how many were taken.
template <class Take>
uint8_t TakeIndexFields(const TDefinitionContext& context, const std::vector<TFieldDescriptor>& fields,
                        TIndexDescriptor& index, const std::string& indexName, bool unknownEnds, Take take) {
    uint8_t count = 0;
    for (int j = 0; j < MaxKeyFields; ++j) {
        const int16_t number = index.FieldNumbers[j];
        if (number == 0) {
            // Looks past the first 0 for a stray number: 3, 0, 5 is refused, while 3, 5, 0, 0 is a
            // list of two. The error names field "0", since the gap itself is at fault.
            for (int later = j + 1; later < MaxKeyFields; ++later) {
                if (index.FieldNumbers[later] != 0) Raise(context, VARNOK_INVALIDIDXDESC, "0", indexName);
            }
            break;
        }
        const TFieldDescriptor* field = nullptr;
        for (const TFieldDescriptor& candidate : fields) {
            if (candidate.FieldNumber == number) {
                field = &candidate;
                break;
            }
        }
        if (field == nullptr) {
            // With `unknownEnds` the list 3, 99, 4 on a table without a field 99 gives one field:
            // 99 stops the walk and 4 is never looked at.
            if (unknownEnds) break;
            Raise(context, VARNOK_INVALIDIDXDESC, std::to_string(number), indexName);
        }
        take(*field);
        ++count;
    }
    // Removes whatever stood after the last field taken, so that the stored numbers agree with the
    // returned count: 3, 99, 4 becomes 3, 0, 0.
    std::fill(index.FieldNumbers + count, index.FieldNumbers + MaxKeyFields, int16_t(0));
    return count;
}

}  // namespace

// ---- Validation ----------------------------------------------------------------------------

int32_t ValidateFieldDefinitions(const TDefinitionContext& context, std::vector<TFieldDescriptor>& fields,
                                 bool assignOffsets, bool allowCalculatedFields) {
    // Runs along the record as fields are placed, starting behind the record header. Its final
    // value is the record size that the caller compares with the limit.
    int32_t offset = RecordHeaderSize;
    for (size_t i = 0; i < fields.size(); ++i) {
        TFieldDescriptor& field = fields[i];
        field.Name = TrimmedText(field.Name).substr(0, FieldLayout::NameLength);
        const std::string& name = field.Name;
        // The empty test comes first, as name[0] is meaningful only for a name with characters.
        if (name.empty() || !varnok4::IsIdentifierStart(name[0])) Raise(context, VARNOK_INVALIDFIELDNAME, name);
        for (size_t k = 0; k < fields.size(); ++k) {
            // Names later in the list are trimmed but not yet cut to NameLength. Two names that
            // differ only beyond that length therefore pass at the first one and collide at the
            // second, by which time both are cut.
            if (k != i && platform::SameText(Trimmed(fields[k].Name), name)) Raise(context, VARNOK_INVALIDFIELDNAME, name);
        }
        for (size_t k = 0; k < fields.size(); ++k) {
            // Numbers must be unique because indexes refer to fields by number, and
            // TakeIndexFields takes the first match.
            if (k != i && fields[k].FieldNumber == field.FieldNumber) Raise(context, VARNOK_INVALIDFLDTYPE, name);
        }
        if (field.Type == 0) Raise(context, VARNOK_INVALIDFLDTYPE, name);
        if (TakesDeclaredLength(field.Type)) {
            if (field.Length < 1 || field.Length > MaxStringFieldLength) Raise(context, VARNOK_INVALIDFLDTYPE, name);
        } else {
            field.Length = 0;
        }
        for (const std::string* text : {&field.DefaultValue, &field.MinValue, &field.MaxValue}) {
            // Defaults and limits are tested against the field's type by the same rule, and all
            // three are checked before the stored size is worked out.
            if (!IsValidDefaultValue(*text, field.Type)) Raise(context, VARNOK_INVALIDVCHKSTRUCT, name);
        }
        if (field.Calculated && !allowCalculatedFields) Raise(context, VARNOK_INVALIDFLDTYPE, name);
        if (field.Type != ftBCD) field.Decimals = 0;
        // Type, length and decimals must be settled before this point, since the stored size and
        // decimals are derived from the cleaned-up field.
        SetFieldStoredSize(field);
        SetFieldStoredDecimals(field);
        // A calculated field takes no room in the record: it gets no offset and leaves the running
        // offset unchanged.
        if (field.Calculated) continue;
        if (field.IsAutoInc()) {
            // An auto-increment field shares the record ID kept in the header, so it points there
            // and takes up no space of its own.
            if (assignOffsets) field.RecordOffset = RecordLayout::RecordId;
            continue;
        }
        if (assignOffsets) field.RecordOffset = uint16_t(offset);
        // Each stored field takes one byte more than its stored size: a 4-byte field at offset 40
        // puts the next one at 45.
        offset += field.StoredSize + 1;
    }
    return offset;
}

void ValidateIndexDefinitions(const TDefinitionContext& context, const std::vector<TFieldDescriptor>& fields,
                              uint8_t indexCount, std::array<TIndexDescriptor, IndexSlotCount>& indexes,
                              bool allowNoPrimaryIndex) {
    // Tested before the loop, because the count is used to address the slots.
    if (indexCount > HighestSecondarySlot) Raise(context, VARNOK_INDEXLIMIT);
    for (uint8_t slot = 0; slot <= indexCount; ++slot) {
        TIndexDescriptor& index = indexes[slot];
        std::string indexName = PrimaryIndexName;
        if (slot == PrimaryIndexSlot) {
            // The primary index has no name and is always unique, whatever the caller supplied.
            // "Primary" is used only as its name in error messages.
            index.Name.clear();
            index.Unique = true;
        } else {
            // Stored as the file keeps it, so that names compared here are the
            // names the index file compares when the table opens.
            index.Name = TrimmedText(index.Name).substr(0, MaxIndexNameLength);
            indexName = index.Name;
            if (indexName.empty() || !varnok4::IsIdentifierStart(indexName[0]))
                Raise(context, VARNOK_INVALIDINDEXNAME, {}, indexName);
            for (uint8_t other = 1; other <= indexCount; ++other) {
                if (other != slot &&
                    platform::SameText(Trimmed(indexes[other].Name).substr(0, MaxIndexNameLength), indexName))
                    Raise(context, VARNOK_INDEXEXISTS, {}, indexName);
            }
        }
        // Only slot 0 may end up without fields, and only when the caller allows it. The same flag
        // lets an unknown field number end its list instead of raising.
        const bool primaryMayBeEmpty = slot == PrimaryIndexSlot && allowNoPrimaryIndex;
        int32_t keySize = 0;
        const uint8_t count =
            TakeIndexFields(context, fields, index, indexName, primaryMayBeEmpty, [&](const TFieldDescriptor& field) {
                if (field.Type == ftBlob) Raise(context, VARNOK_SEARCHCOLREQD, field.Name, indexName);
                // Each key field takes its compare size plus one byte: fields of 4 and 20 bytes
                // make a key of 26.
                keySize += GetFieldCompareSize(field) + 1;
            });
        // The limit covers the fields' part alone, as it is tested before the record ID is added.
        // With the example above, a non-unique index passes the test at 26 and is stored with 30.
        if (keySize > MaxKeyFieldBytes || (keySize == 0 && !primaryMayBeEmpty))
            Raise(context, VARNOK_INVALIDKEY, {}, indexName);
        if (!index.Unique) keySize += 4;  // the RecordID that makes every key unique
        index.KeySize = int16_t(keySize);
        index.FieldCount = count;
        // A new index has no pages yet, so page numbers left over from a definition read elsewhere
        // are cleared.
        index.RootPage = index.FreePage = index.DataRootPage = 0;
    }
    TIndexDescriptor& text = indexes[TextIndexSlot];
    const std::string textName = TrimmedText(text.Name);
    // The text slot is checked on its own, outside the counted indexes. It may have no fields at
    // all, but those it has must be strings or memo BLOBs.
    text.FieldCount = TakeIndexFields(context, fields, text, textName, false, [&](const TFieldDescriptor& field) {
        if (field.Type != ftString && !(field.Type == ftBlob && field.Subtype == subMemo))
            Raise(context, VARNOK_SEARCHCOLREQD, field.Name, textName);
    });
    // The key size is a fixed one, set even when the text index has no fields.
    text.KeySize = TextIndexKeySize;
}

// Checks a whole definition and completes it in place: names are trimmed, offsets and sizes filled
// in, unused index fields cleared. When it raises, `params` may already be partly changed.
void ValidateTableDefinition(const TDefinitionContext& context, TCreateTableParams& params,
                             int32_t lastAutoIncValue, bool allowCalculatedFields) {
    if (params.Encrypted) {
        // The length is measured without surrounding blanks, the form in which FilesParams passes
        // the password on. A password of 15 characters passes, one of 16 does not.
        const std::string_view password = Trimmed(params.Password);
        if (password.empty() || password.size() > size_t(MaxPasswordLength)) Raise(context, VARNOK_INVALIDPASSWORD);
    }
    // Language 0 is accepted without a locale lookup.
    if (params.LanguageId != 0 &&
        !varnok4::IsLocaleInstalled(varnok4::MakeLocaleId(params.LanguageId, params.SortId)))
        Raise(context, VARNOK_CANNOTLOADLDDRV);
    // The lowest last auto-increment value accepted is -1; anything below it raises the same code
    // as too many fields.
    if (params.FieldDefs.size() > size_t(MaxFieldCount) || lastAutoIncValue < -1) Raise(context, VARNOK_FLDLIMIT);
    if (params.IndexCount > IndexSlotCount - 1) Raise(context, VARNOK_INDEXLIMIT);
    if (params.BlobBlockSize < MinBlobBlockSize) Raise(context, VARNOK_BLOBLIMIT);
    // Fields go first: index validation looks them up by number and uses their sizes, which are
    // final only after this call.
    const int32_t recordSize = ValidateFieldDefinitions(context, params.FieldDefs, true, allowCalculatedFields);
    ValidateIndexDefinitions(context, params.FieldDefs, params.IndexCount, params.IndexDefs,
                             params.AllowNoPrimaryIndex);
    // Limits of the data file: a definition beyond them is refused here, before
    // anything is made (or, with `Overwrite`, before an existing table is lost).
    int32_t blobFields = 0;
    for (const TFieldDescriptor& field : params.FieldDefs) blobFields += field.Type == ftBlob ? 1 : 0;
    if (blobFields > MaxBlobFieldCount) Raise(context, VARNOK_BLOBLIMIT);
    if (recordSize > MaxRecordSize) Raise(context, VARNOK_RECTOOBIG);
}

// ---- Operations on a closed table -----------------------------------------------------------

namespace {

TDefinitionContext ContextOf(const TCursorTarget& target) {
    return {target.TableName, target.Directory->GetDisplayName()};
}

void CheckClosed(const TCursorTarget& target) {
    if (target.IsOpen) Raise(ContextOf(target), VARNOK_TABLEOPEN);
}

// A negative code of the directory raised with the table's names.
void CheckResult(const TCursorTarget& target, int32_t result) {
    // Zero and positive results pass. A result of -N is raised as error N.
    if (result < 0) Raise(ContextOf(target), uint16_t(-result));
}

TTableCreateParams FilesParams(const TCreateTableParams& params) {
    TTableCreateParams files;
    files.LanguageId = params.LanguageId;
    files.SortId = params.SortId;
    files.UserMajor = int16_t(params.MajorVersion);
    files.UserMinor = int16_t(params.MinorVersion);
    files.Encrypted = params.Encrypted;
    // The password is dropped when the table is not encrypted, even if the caller filled it in.
    files.Password = params.Encrypted ? TrimmedText(params.Password) : std::string();
    files.Description = params.Description;
    files.BlobBlockSize = params.BlobBlockSize;
    files.Fields = params.FieldDefs;
    // Copies slot 0 and the counted indexes: an IndexCount of 2 gives three descriptors. The count
    // must have been validated before, since it sets the end of the range.
    files.Indexes.assign(params.IndexDefs.begin(), params.IndexDefs.begin() + params.IndexCount + 1);
    files.TextIndex = params.IndexDefs[TextIndexSlot];
    return files;
}

// The data file's name: as the table's files are named (in the directory's
// folder unless the name has one).
std::string DataFileName(const TCursorTarget& target) {
    // A temporary table object is set up only to work out the file name; the name depends on the
    // in-memory flag and the directory, so both are given before SetFileNames.
    TDataTable table(*target.Directory);
    table.SetName(target.TableName);
    table.SetInMemory(target.InMemory);
    table.SetFileNames();
    return table.DataFile().FileName();
}

}  // namespace

void CreateTable(const TCursorTarget& target, TCreateTableParams& params) {
    const TDefinitionContext context = ContextOf(target);
    CheckClosed(target);
    if (!target.Exclusive) Raise(context, VARNOK_NEEDEXCLACCESS);
    if (target.ReadOnly) Raise(context, VARNOK_OSEACCES);
    // Runs ahead of the directory calls, so that a bad definition is refused while an existing
    // table is still untouched.
    ValidateTableDefinition(context, params, 0, false);
    // The data file numbers its fields by position; a table numbered otherwise
    // would not open again.
    for (size_t i = 0; i < params.FieldDefs.size(); ++i) {
        // Validation asks only for distinct numbers: 1 and 3 would pass there but are refused
        // here, as the second field must have number 2.
        if (params.FieldDefs[i].FieldNumber != int32_t(i + 1))
            Raise(context, VARNOK_INVALIDFLDTYPE, params.FieldDefs[i].Name);
    }
    TDataDirectory& directory = *target.Directory;
    if (!params.Overwrite && directory.TableExists(target.TableName, target.InMemory))
        Raise(context, VARNOK_TABLEEXISTS);
    TDataTable* table = nullptr;
    // The directory hands back the new table open. It is closed again at once, so the cursor stays
    // closed and opens the table in a separate step.
    CheckResult(target, directory.CreateTable(target.TableName, target.InMemory, target.DiscardOnClose,
                                              FilesParams(params), table));
    CheckResult(target, directory.CloseTable(table, false, false, false));
}

void DeleteTable(const TCursorTarget& target) {
    CheckClosed(target);
    // Called for its checks; the header itself is not used. A data file that cannot be read, or a
    // failed password check, raises before anything is deleted.
    GetDataHeader(target);
    CheckResult(target, target.Directory->DeleteTable(target.TableName, target.InMemory));
}

void RenameTable(const TCursorTarget& target, const std::string& newName) {
    CheckClosed(target);
    // Here too the header is read for its checks alone, ahead of the rename.
    GetDataHeader(target);
    CheckResult(target, target.Directory->RenameTable(target.TableName, newName, false, target.InMemory));
}

TDataHeaderImage GetDataHeader(const TCursorTarget& target) {
    const TDefinitionContext context = ContextOf(target);
    TDataHeaderImage header{};
    TFileHandler file;
    file.SetFileName(DataFileName(target));
    file.SetInMemory(target.InMemory);
    try {
        file.Open();
        // Reads only the fixed-size header from the start of the file, through a handler of its
        // own and not through an open table.
        file.ReadAt(0, header.data(), DataHeaderSize, false);
        file.Close();
    } catch (const EVARNOKEngineError& error) {
        // The file layer names the file; the caller asked for a table.
        Raise(context, error.ErrorCode);
    }
    if (header[DataHeader::Version] != TableFileVersion) {
        const uint8_t version = header[DataHeader::Version];
        // For another file version the remaining bytes cannot be read by this layout, so they are
        // zeroed and the version byte is put back. The caller can tell from it which version it
        // met.
        header.fill(0);
        header[DataHeader::Version] = version;
        return header;
    }
    if (header[DataHeader::Encrypted] != 0) {
        // Reached only for a header of the current version, since the password is decoded from its
        // bytes.
        RequireTablePassword(target.Directory->Session(), DecodeHeaderPassword(header), target.Password,
                             {.DatabaseName = context.DatabaseName, .TableName = context.TableName});
    }
    return header;
}

// For an open table the data file's own header is returned by reference, without reading the file.
// The reference must not outlive the table.
const TDataHeaderImage& GetDataHeader(TDataTable& table) { return table.DataFile().GetHeader(); }

}  // namespace varnok3
