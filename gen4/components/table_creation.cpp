// Creating, deleting and testing the existence of a table component's table,
// and the in-memory table that a table of the "Memory" database gets while it
// is open at design time.
#include <algorithm>
#include <memory>
#include <string_view>

#include "gen4/components/database_component.h"
#include "gen4/components/table.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok4 {

using namespace platform;

namespace {

// Counted strings travel with at most this many characters.
constexpr size_t MaxCountedText = 255;
// The declared size of a GUID field: its text form.
constexpr int GuidFieldSize = 38;
// Key compression and name of the full-text index.
constexpr uint8_t TextIndexCompression = IndexCompressionFull;

// The names of a ";" list, blanks around each removed, empty ones skipped.
std::vector<std::string> SplitFieldList(std::string_view list) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view name = list.substr(start, end - start);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

}  // namespace

// ---------------------------------------------------------------- descriptors

void TVARNOKTable::EncodeFieldDef(TFieldDescriptor& Descriptor, const std::string& Name, TFieldType DataType,
                                  int Size, bool Required, const std::string& DefaultValue,
                                  const std::string& MinValue, const std::string& MaxValue,
                                  const std::string& Description, TFieldCharCase CharCase, uint8_t Compression,
                                  int FieldNo) {
    Descriptor = TFieldDescriptor{};
    Descriptor.SetName(Name);
    Descriptor.SetNumber(int16_t(FieldNo));
    const TEngineFieldType type = EngineFieldType(DataType);
    Descriptor.SetType(type.DataType);
    Descriptor.SetSubtype(type.SubType);
    switch (DataType) {
        case ftString:
        case ftBytes:
        case ftVarBytes:
        case ftFixedChar:
        case ftWideString:
            Descriptor.SetDeclaredSize(uint16_t(std::clamp(Size, 0, 0xFFFF)));
            break;
        case ftGuid:
            Descriptor.SetDeclaredSize(GuidFieldSize);
            break;
        case ftBCD:
            // A BCD definition's size is its number of decimals.
            Descriptor.SetDecimals(uint8_t(std::clamp(Size, 0, 0xFF)));
            break;
        default:
            break;
    }
    Descriptor.SetRequired(Required);
    Descriptor.SetDefaultText(DefaultValue);
    Descriptor.SetMinimumText(MinValue);
    Descriptor.SetMaximumText(MaxValue);
    Descriptor.SetDescription(Description);
    Descriptor.SetCharCase(uint8_t(CharCase));
    Descriptor.SetCompressionLevel(Compression);
}

void TVARNOKTable::EncodeIndexDesc(TIndexDescriptor& Descriptor, const std::string& Name,
                                   const std::string& FieldList, TIndexOptions Options,
                                   const std::string& DescFieldList, uint8_t Compression, bool NoKeyCounts) {
    Descriptor = TIndexDescriptor{};
    Descriptor.SetName(Name);
    Descriptor.SetDescending(Options.Contains(ixDescending));
    Descriptor.SetCaseInsensitive(Options.Contains(ixCaseInsensitive));
    Descriptor.SetUnique(Options.Contains(ixUnique));

    auto fieldNumber = [this](const std::string& name) -> int16_t {
        if (SameText(name, "RecordID")) return RecordIdFieldNumber;
        if (SameText(name, "RecordHash")) return RecordHashFieldNumber;
        return int16_t(FFieldDefs->Find(name)->FieldNo());
    };
    int32_t count = 0;
    for (const std::string& name : SplitFieldList(FieldList)) {
        if (count >= MaxIndexKeyFields) break;
        Descriptor.SetFieldNumber(count, fieldNumber(name));
        ++count;
    }
    Descriptor.SetFieldCount(uint8_t(count));
    for (const std::string& name : SplitFieldList(DescFieldList)) {
        const int16_t number = fieldNumber(name);
        for (int32_t i = 0; i < count; ++i)
            if (Descriptor.FieldNumber(i) == number) Descriptor.SetFieldDescending(i, true);
    }
    Descriptor.SetCompression(Compression);
    Descriptor.SetNoKeyCounts(NoKeyCounts);
}

// ---------------------------------------------------------------- creation

void TVARNOKTable::BuildFieldDefsFromFields() {
    if (FFieldDefs->Count() != 0) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* field = Fields()[i];
        if (field->FieldKind() != fkData) continue;
        FFieldDefs->Add(field->FieldNo(), field->FieldName(), field->DataType(), field->Size(), field->Required(),
                        {}, {}, {}, {}, fcNoChange, 0);
    }
    if (FFieldDefs->Count() == 0) FFieldDefs->Assign(&FieldDefs());
}

void TVARNOKTable::CreateTable(uint32_t LocaleId, uint16_t UserMajorVersion, uint16_t UserMinorVersion,
                               bool Encrypted, const std::string& Password, const std::string& Description,
                               int32_t IndexPageSize, int32_t BlobBlockSize, int32_t LastAutoIncValue,
                               const std::string& TextIndexFields,
                               const std::vector<std::string>* TextIndexStopWords,
                               const std::string& TextIndexSpaceChars, const std::string& TextIndexIncludeChars) {
    CheckInactive();
    // A table without a name would be made of bare extensions in the folder.
    if (FTableName.empty()) DatabaseError("Missing table name", this);
    BuildFieldDefsFromFields();
    TInUseScope scope(*this, iuTableFiles);
    auto cursor = std::make_unique<TDataCursor>(HeldDirectory());
    cursor->SetTableName(FTableName);
    cursor->ReadOnly = false;
    cursor->Exclusive = true;

    TTableDefinition definition;
    definition.LocaleId = LocaleId;
    definition.UserMajorVersion = UserMajorVersion;
    definition.UserMinorVersion = UserMinorVersion;
    definition.Encrypted = Encrypted;
    definition.Password = Password.substr(0, MaxCountedText);
    definition.Description = Description.substr(0, MaxCountedText);
    definition.IndexPageSize = IndexPageSize;
    definition.BlobBlockSize = BlobBlockSize;
    definition.LastAutoIncValue = LastAutoIncValue;
    if (TextIndexStopWords != nullptr) definition.TextIndexStopWords = *TextIndexStopWords;
    definition.TextIndexSpaceChars = TextToCharSet(TextIndexSpaceChars);
    definition.TextIndexIncludeChars = TextToCharSet(TextIndexIncludeChars);
    definition.Overwrite = false;

    // Field numbers follow the definitions' order.
    definition.Fields.resize(size_t(FFieldDefs->Count()));
    for (int i = 0; i < FFieldDefs->Count(); ++i) {
        TVARNOKFieldDef* def = FFieldDefs->Items(i);
        def->SetFieldNo(i + 1);
        EncodeFieldDef(definition.Fields[size_t(i)], def->Name(), def->DataType(), def->Size(), def->Required(),
                       def->DefaultValue(), def->MinValue(), def->MaxValue(), def->Description(), def->CharCase(),
                       def->Compression(), def->FieldNo());
    }

    // The primary index goes first; a second one is refused.
    for (int i = 1; i < FIndexDefs->Count(); ++i) {
        if (!FIndexDefs->Items(i)->Options().Contains(ixPrimary)) continue;
        if (FIndexDefs->Items(0)->Options().Contains(ixPrimary))
            DatabaseError("Only one primary index allowed per table", this);
        FIndexDefs->Items(i)->SetIndex(0);
    }

    EncodeIndexDesc(definition.Indexes[size_t(TextIndexSlot)], TextIndexName, TextIndexFields, {}, {},
                    TextIndexCompression, true);
    const int count = FIndexDefs->Count();
    const bool hasPrimary = count > 0 && FIndexDefs->Items(0)->Options().Contains(ixPrimary);
    // Without a primary definition slot 0 stays all zero: the engine keys the
    // primary index on RecordID.
    const int firstSlot = hasPrimary ? 0 : 1;
    const int secondaryCount = hasPrimary ? count - 1 : count;
    for (int i = 0; i < count; ++i) {
        const int slot = firstSlot + i;
        // More than the secondary slots hold is refused by the engine below.
        if (slot >= TextIndexSlot) break;
        const TVARNOKIndexDef* def = FIndexDefs->Items(i);
        EncodeIndexDesc(definition.Indexes[size_t(slot)], def->Name(), def->Fields(), def->Options(),
                        def->DescFields(), uint8_t(def->Compression()), false);
    }
    definition.IndexCount = uint8_t(std::min(secondaryCount, 255));

    cursor->CreateTable(definition);
}

// ---------------------------------------------------------------- deletion and existence

void TVARNOKTable::DeleteTable() {
    CheckInactive();
    if (FTableName.empty()) DatabaseError("Missing table name", this);
    TInUseScope scope(*this, iuTableFiles);
    TDataCursor* cursor = CreateTempCursor(false, true);
    try {
        cursor->DeleteTable();
    } catch (...) {
        FreeTempCursor(cursor);
        throw;
    }
    FreeTempCursor(cursor);
}

bool TVARNOKTable::Exists() {
    if (Active()) return true;
    if (FTableName.empty()) return false;
    TInUseScope scope(*this, iuTableFiles);
    TDataDirectory* directory = Database()->DataDirectory();
    return directory != nullptr && directory->TableExists(FTableName, false, false);
}

// ---------------------------------------------------------------- design-time in-memory tables

void TVARNOKTable::CheckInMemoryTable(bool Opening) {
    // A designer previews a table of the in-memory database from its
    // definitions alone; a running program creates its tables itself.
    if (!ComponentState().Contains(csDesigning)) return;
    if (Database() == nullptr || Database()->DataDirectory() == nullptr ||
        !Database()->DataDirectory()->IsInMemory())
        return;
    if (Opening) {
        if (FFieldDefs->Count() == 0)
            throw Exception("You must define at least one field before you can open an in-memory table at design-time");
        try {
            if (!Exists()) CreateTable(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
        } catch (const Exception&) {
            // The open that follows reports what is wrong with the table.
        }
    } else {
        try {
            if (Exists()) DeleteTable();
        } catch (const Exception&) {
            // Closing the preview must not fail because its table could not go.
        }
    }
}

}  // namespace varnok4
