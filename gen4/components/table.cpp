// The table component: names and options, its cursors, the index choice, field
// and index definitions, master-detail ranges and the provider's questions.
#include "gen4/components/table.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "gen4/components/database_component.h"
#include "gen4/components/field_type_map.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/text_utils.h"
#include "platform/params.h"

namespace varnok4 {

using namespace platform;

namespace {

constexpr size_t MaxNameLength = 255;

// The folder part of a path, with its final separator ("C:\Data\" of
// "C:\Data\Customer"); empty when there is none.
std::string FolderPart(const std::string& path) {
    // A colon counts as a separator too, so "C:Customer" gives "C:". FileNamePart cuts at the same
    // place, and the two parts together are the whole path again.
    const size_t last = path.find_last_of("\\/:");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string FileNamePart(const std::string& path) {
    const size_t last = path.find_last_of("\\/:");
    return last == std::string::npos ? path : path.substr(last + 1);
}

// Whether every name of a ";" list is a field of the dataset.
bool AllFieldsExist(const TDataSet& DataSet, const std::string& FieldNames) {
    // GetFieldList raises EDatabaseError for an unknown name, which is turned into the answer
    // false; other exceptions pass through to the caller.
    try {
        std::vector<TField*> fields;
        DataSet.GetFieldList(fields, FieldNames);
        return true;
    } catch (const EDatabaseError&) {
        return false;
    }
}

// Sets a flag for a scope and clears it again, however the scope ends.
class TFlagScope {
public:
    // The end of the scope writes false and not the earlier value, so two nested scopes on one
    // flag would leave it cleared when the inner one ends.
    explicit TFlagScope(bool& Flag) : FFlag(Flag) { FFlag = true; }
    ~TFlagScope() { FFlag = false; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
};

}  // namespace

// ---------------------------------------------------------------- life

TVARNOKTable::TVARNOKTable(TComponent* AOwner) : TVARNOKDBDataSet(AOwner) {
    FFieldDefs = std::make_unique<TVARNOKFieldDefs>(this);
    FIndexDefs = std::make_unique<TVARNOKIndexDefs>(this);
    FMasterLink = std::make_unique<TMasterDataLink>(this);
    // Both handlers capture this table, so the link must not outlive it; the destructor therefore
    // frees the link first, while the definitions still exist.
    FMasterLink->OnMasterChange = [this](TObject* Sender) { MasterChanged(Sender); };
    FMasterLink->OnMasterDisable = [this](TObject* Sender) { MasterDisabled(Sender); };
}

TVARNOKTable::~TVARNOKTable() {
    FMasterLink.reset();
    FIndexDefs.reset();
    FFieldDefs.reset();
}

// ---------------------------------------------------------------- names and options

void TVARNOKTable::SetTableName(const std::string& Value) {
    // A name read from a form is taken as it stands: no path is split off, nothing is cut and no
    // event is sent, because the other properties may not have been read yet.
    if (ComponentState().Contains(csReading)) {
        FTableName = Value;
        return;
    }
    // The name is converted and cut before it is compared, so setting the same overlong or
    // forward-slashed name again counts as no change, even on an active table.
    const std::string name = SlashesToBackslashes(Value).substr(0, MaxNameLength);
    if (name == FTableName) return;
    CheckInactive();
    // "C:/Data/Customer" arrives here as "C:\Data\Customer" and gives the database "C:\Data\" and
    // the table "Customer". The database is set first, so if that is refused the old table name
    // stays.
    if (HasPathPart(name)) {
        // A path names the database as well: its folder becomes the database.
        SetDatabaseName(FolderPart(name));
        FTableName = FileNamePart(name);
    } else {
        FTableName = name;
    }
    // This comes back through DataEvent of this class, which marks the field and index definitions
    // as outdated, since they describe the previous table.
    DataEvent(dePropertyChange, 0);
}

void TVARNOKTable::SetExclusive(bool Value) {
    if (Value == FExclusive) return;
    CheckInactive();
    FExclusive = Value;
}

void TVARNOKTable::SetReadOnly(bool Value) {
    if (Value == FReadOnly) return;
    CheckInactive();
    FReadOnly = Value;
}

bool TVARNOKTable::GetCanModify() { return FCanModify && !FReadOnly; }

// ---------------------------------------------------------------- cursors

TDataDirectory& TVARNOKTable::HeldDirectory() const {
    // Two cases end in the same error: no database component at all, and one that holds no data
    // directory.
    TDataDirectory* directory = Database() != nullptr ? Database()->DataDirectory() : nullptr;
    if (directory == nullptr) DatabaseError("Cannot perform this operation on a closed database", this);
    return *directory;
}

// The options must be in place before OpenCursor, which opens the table with them. The smart
// pointer frees the cursor when opening fails; on success the caller becomes its owner.
TDataCursor* TVARNOKTable::CreateCursor() {
    auto cursor = std::make_unique<TDataCursor>(HeldDirectory());
    cursor->SetTableName(FTableName);
    cursor->Exclusive = FExclusive;
    cursor->ReadOnly = FReadOnly;
    cursor->OpenCursor();
    // The engine opens a table read-only on its own for a read-only file.
    FReadOnly = cursor->ReadOnly;
    return cursor.release();
}

// Gives a second cursor on the same table, independent of FCursor. It takes the exclusive option
// from the caller instead of FExclusive, and unlike CreateCursor it leaves FReadOnly as it was.
// Hand the result to FreeTempCursor.
TDataCursor* TVARNOKTable::CreateTempCursor(bool Open, bool Exclusive) {
    auto cursor = std::make_unique<TDataCursor>(HeldDirectory());
    cursor->SetTableName(FTableName);
    cursor->Exclusive = Exclusive;
    cursor->ReadOnly = FReadOnly;
    if (Open) cursor->OpenCursor();
    return cursor.release();
}

// Callers pass either a temporary cursor or the dataset's own one, so FCursor is recognised here
// and left open. The caller's pointer is cleared in each case, before closing, and the smart
// pointer deletes the cursor even when CloseCursor raises.
void TVARNOKTable::FreeTempCursor(TDataCursor*& Cursor) {
    if (Cursor == nullptr || Cursor == FCursor) {
        Cursor = nullptr;
        return;
    }
    std::unique_ptr<TDataCursor> owned(Cursor);
    Cursor = nullptr;
    owned->CloseCursor();
}

TDataCursor* TVARNOKTable::CreateHandle() {
    if (FTableName.empty()) DatabaseError("Missing table name", this);
    CheckInMemoryTable(true);
    // Definitions from an earlier opening may be stale; marking them so makes GetIndexParams below
    // ask for an update, which then goes through the new cursor.
    FIndexDefs->SetUpdated(false);
    // The dataset's cursor at once: the definitions read below come through it.
    FCursor = CreateCursor();
    const std::string name = GetIndexParams(FIndexText, FIndexByFields);
    // With neither an index name nor index fields chosen the name is empty, and the cursor keeps
    // the order it was opened with.
    if (!name.empty()) FCursor->SetIndexName(name);
    return FCursor;
}

void TVARNOKTable::DestroyHandle() {
    TVARNOKDBDataSet::DestroyHandle();
    CheckInMemoryTable(false);
}

void TVARNOKTable::PrepareCursor() {
    // An index that went away since the handle was made is refused here.
    GetIndexParams(FIndexText, FIndexByFields);
    CheckMasterRange();
}

// ---------------------------------------------------------------- the index

std::string TVARNOKTable::IndexName() const { return FIndexByFields ? std::string() : FIndexText; }

void TVARNOKTable::SetIndexName(const std::string& Value) { SetIndex(Value, false); }

std::string TVARNOKTable::IndexFieldNames() const { return FIndexByFields ? FIndexText : std::string(); }

// An empty list is stored with the flag false, so clearing either property leads to the same state
// and SetIndex can recognise it as unchanged.
void TVARNOKTable::SetIndexFieldNames(const std::string& Value) { SetIndex(Value, !Value.empty()); }

// Turns the chosen text into an index name. A name is returned unchanged after the definitions are
// brought up to date; a field list is exchanged for the name of the index that FindIndexForFields
// finds for it.
std::string TVARNOKTable::GetIndexParams(const std::string& Text, bool ByFields) {
    if (Text.empty()) return std::string();
    FIndexDefs->Update();
    if (!ByFields) return Text;
    return FIndexDefs->FindIndexForFields(Text)->Name();
}

// On an active table the cursor is switched first and the properties are stored afterwards, so an
// index that cannot be used leaves the old choice in both properties. The master range is set
// again because it is expressed in the key fields of the current index, and Resync then reloads
// the records in the new order.
void TVARNOKTable::SetIndex(const std::string& Text, bool ByFields) {
    if (Active()) CheckBrowseMode();
    if (Text == FIndexText && ByFields == FIndexByFields) return;
    if (Active()) {
        const std::string name = GetIndexParams(Text, ByFields);
        SwitchToIndex(name);
        CheckMasterRange();
    }
    FIndexText = Text;
    FIndexByFields = ByFields;
    if (Active()) Resync({});
}

// ---------------------------------------------------------------- field definitions

void TVARNOKTable::SetTableFieldDefs(const TVARNOKFieldDefs& Value) { FFieldDefs->Assign(&Value); }

void TVARNOKTable::SetIndexDefs(const TVARNOKIndexDefs& Value) { FIndexDefs->Assign(&Value); }

// Reads the definitions through the open cursor when there is one and otherwise opens a temporary,
// non-exclusive one. FreeTempCursor tells the two apart, so it can be called on both the normal
// and the failing path.
void TVARNOKTable::InitFieldDefs() {
    TInUseScope scope(*this, iuFieldDefs);
    if (FTableName.empty()) DatabaseError("Missing table name", this);
    TDataCursor* cursor = FCursor != nullptr ? FCursor : CreateTempCursor(true, false);
    try {
        ClearFieldDefs();
        // Field numbers start at 1 and the last one is included. Hidden fields are left out, but
        // the others keep the number from their descriptor, so the numbers may have gaps.
        for (int32_t n = 1; n <= cursor->GetFieldCount(); ++n) {
            const TFieldDescriptor* descriptor = cursor->GetFieldDescriptor(n);
            if (descriptor == nullptr || descriptor->Hidden()) continue;
            const TFieldDefValues def = DescriptorToFieldDef(*descriptor);
            AddFieldDesc(def.FieldNo, def.Name, def.DataType, def.Size, def.Required, def.DefaultValue,
                         def.MinValue, def.MaxValue, def.Description, def.CharCase, def.Compression);
        }
    } catch (...) {
        FreeTempCursor(cursor);
        throw;
    }
    FreeTempCursor(cursor);
}

void TVARNOKTable::ClearFieldDefs() {
    TVARNOKDBDataSet::ClearFieldDefs();
    // While the flag is set, DefChanged does not take the clearing for a change made by the
    // program.
    TFlagScope clearing(FClearing);
    FFieldDefs->Clear();
}

// Each field goes into two lists: the inherited one and FFieldDefs, which also carries the table's
// own attributes. A field of type ftUnknown gets no entry in the second.
void TVARNOKTable::AddFieldDesc(int FieldNo, const std::string& Name, TFieldType DataType, int Size,
                                bool Required, const std::string& DefaultValue, const std::string& MinValue,
                                const std::string& MaxValue, const std::string& Description, uint8_t CharCase,
                                uint8_t Compression) {
    TVARNOKDBDataSet::AddFieldDesc(FieldNo, Name, DataType, Size, Required, DefaultValue, MinValue, MaxValue,
                                   Description, CharCase, Compression);
    if (DataType == ftUnknown) return;
    TFlagScope defining(FDefining);
    // BeginUpdate and EndUpdate must stay paired, so the failing path calls EndUpdate as well
    // before it passes the exception on.
    FFieldDefs->BeginUpdate();
    try {
        TVARNOKFieldDef* def = FFieldDefs->AddFieldDef();
        def->SetFieldNo(FieldNo);
        def->SetName(Name);
        def->SetDataType(DataType);
        def->SetSize(Size);
        def->SetRequired(Required);
        def->SetDefaultValue(DefaultValue);
        def->SetMinValue(MinValue);
        def->SetMaxValue(MaxValue);
        def->SetDescription(Description);
        def->SetCharCase(TFieldCharCase(CharCase));
        def->SetCompression(Compression);
    } catch (...) {
        FFieldDefs->EndUpdate();
        throw;
    }
    FFieldDefs->EndUpdate();
}

// FStoreDefs becomes true only for changes made outside ClearFieldDefs and AddFieldDesc;
// definitions read from the table itself do not count as the program's own.
void TVARNOKTable::DefChanged(TObject* Sender) {
    if (!FDefining && !FClearing) FStoreDefs = true;
}

void TVARNOKTable::DataEvent(TDataEvent Event, TDataEventInfo Info) {
    // The event can arrive while the definition lists do not exist, during construction or
    // destruction, hence the test. They are marked outdated before the inherited handling, so
    // whoever reacts to the event there does not rely on old definitions.
    if (Event == dePropertyChange && FFieldDefs && FIndexDefs) {
        FFieldDefs->SetUpdated(false);
        FIndexDefs->SetUpdated(false);
    }
    TVARNOKDBDataSet::DataEvent(Event, Info);
}

// ---------------------------------------------------------------- index definitions

void TVARNOKTable::UpdateIndexDefs() {
    if (FIndexDefs->Updated()) return;
    TInUseScope scope(*this, iuIndexDefs);
    // The field definitions must be current first, because DecodeIndexDesc translates the field
    // numbers of an index into names through them.
    FFieldDefs->Update();
    TDataCursor* cursor = FCursor != nullptr ? FCursor : CreateTempCursor(true, false);
    try {
        FIndexDefs->Clear();
        const int32_t count = cursor->GetIndexCount();
        // Both ends are included: a count of 2 reads the descriptors 0, 1 and 2. The number goes
        // along so that DecodeIndexDesc can recognise the primary index by its slot.
        for (int32_t n = 0; n <= count; ++n) {
            std::string name, fields, descFields;
            TIndexOptions options;
            uint8_t compression = 0;
            DecodeIndexDesc(cursor->GetIndexDescriptor(n), n, name, fields, descFields, options, compression);
            // Only the two lowest bits choose the compression, so a stored 5 is taken as 1.
            FIndexDefs->Add(name, fields, options, descFields, TIndexCompression(compression & 3));
        }
        // Set only after every index has been read; a failure halfway leaves the list marked as
        // outdated, and the next call starts again from an empty list.
        FIndexDefs->SetUpdated(true);
    } catch (...) {
        FreeTempCursor(cursor);
        throw;
    }
    FreeTempCursor(cursor);
}

void TVARNOKTable::DecodeIndexDesc(const TIndexDescriptor& Descriptor, int IndexNumber, std::string& Name,
                                   std::string& Fields, std::string& DescFields, TIndexOptions& Options,
                                   uint8_t& Compression) {
    Name = Descriptor.Name();
    Options = {};
    if (IndexNumber == PrimaryIndexSlot) Options.Include(ixPrimary);
    if (Descriptor.Descending()) Options.Include(ixDescending);
    if (Descriptor.CaseInsensitive()) Options.Include(ixCaseInsensitive);
    if (Descriptor.Unique()) Options.Include(ixUnique);

    // A number names RecordID, RecordHash or the n-th field definition; one the
    // definitions do not reach names nothing.
    auto fieldName = [this](int16_t number) -> std::string {
        if (number == RecordIdFieldNumber) return "RecordID";
        if (number == RecordHashFieldNumber) return "RecordHash";
        if (number < 1 || number > FFieldDefs->Count()) return std::string();
        return FFieldDefs->Items(number - 1)->Name();
    };
    // Skipping empty names keeps stray separators out of the list: "A", "" and "B" give "A;B".
    auto append = [](std::string& list, const std::string& name) {
        if (name.empty()) return;
        if (!list.empty()) list += ';';
        list += name;
    };
    Fields.clear();
    DescFields.clear();
    const int32_t count = std::min<int32_t>(Descriptor.FieldCount(), MaxIndexKeyFields);
    // A descending field appears in both lists. For an index on Name and a descending Date, Fields
    // is "Name;Date" and DescFields is "Date".
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = fieldName(Descriptor.FieldNumber(i));
        append(Fields, name);
        if (Descriptor.FieldDescending(i)) append(DescFields, name);
    }
    Compression = Descriptor.Compression();
}

// ---------------------------------------------------------------- filters and the master link

void TVARNOKTable::SaveAndClearFilters() {
    TVARNOKDBDataSet::SaveAndClearFilters();
    FSavedMasterFields = FMasterLink->FieldNames();
    FSavedMasterSource = FMasterLink->DataSource();
    FMasterLink->SetFieldNames(std::string());
    FMasterLink->SetDataSource(nullptr);
}

bool TVARNOKTable::RestoreFilters() {
    const bool changed = TVARNOKDBDataSet::RestoreFilters();
    FMasterLink->SetFieldNames(FSavedMasterFields);
    FMasterLink->SetDataSource(FSavedMasterSource);
    return changed;
}

TDataSource* TVARNOKTable::MasterSource() const { return FMasterLink->DataSource(); }

void TVARNOKTable::SetMasterSource(TDataSource* Value) {
    // A table that depends on this source would become its own master, directly or through others.
    // The check comes before the link is changed, and nullptr simply unlinks.
    if (Value != nullptr && IsLinkedTo(Value)) DatabaseError("Circular data links are not allowed", this);
    FMasterLink->SetDataSource(Value);
}

std::string TVARNOKTable::MasterFields() const { return FMasterLink->FieldNames(); }

void TVARNOKTable::SetMasterFields(const std::string& Value) { FMasterLink->SetFieldNames(Value); }

// Both lists come back empty when there is no master dataset or no master fields. The parameter
// hides the method MasterFields, which is why the method is called through this. DetailFields
// receives all fields of the index, so it can be longer: CustNo linked to an index on
// CustNo;OrderNo gives one master field and two detail fields.
void TVARNOKTable::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
    MasterFields.clear();
    DetailFields.clear();
    TDataSource* source = MasterSource();
    if (source == nullptr || source->DataSet() == nullptr || this->MasterFields().empty()) return;
    source->DataSet()->GetFieldList(MasterFields, this->MasterFields());
    UpdateIndexDefs();
    const TVARNOKIndexDef* def = nullptr;
    if (!IndexName().empty()) {
        def = FIndexDefs->Find(IndexName());
    } else if (!IndexFieldNames().empty()) {
        def = FIndexDefs->GetIndexForFields(IndexFieldNames(), false);
    }
    // Reached with def still empty when no index is chosen or the chosen one was not found; the
    // primary index then supplies the detail fields.
    for (int i = 0; i < FIndexDefs->Count() && def == nullptr; ++i)
        if (FIndexDefs->Items(i)->Options().Contains(ixPrimary)) def = FIndexDefs->Items(i);
    if (def != nullptr) GetFieldList(DetailFields, def->Fields());
}

void TVARNOKTable::CheckMasterRange() {
    if (!FMasterLink->Active() || FMasterLink->Fields().empty()) return;
    // The view follows the master; the position is left for the caller to set.
    SetKeyFields(FMasterLink->Fields());
    // The qualified call bypasses this class's ApplyRange, which would also check for browse mode
    // and move to the first record.
    TVARNOKDBDataSet::ApplyRange();
}

// Runs when the master moves to another record. Unlike CheckMasterRange it uses this class's
// ApplyRange, so the detail view starts at its first record when the range takes effect.
void TVARNOKTable::MasterChanged(TObject* Sender) {
    CheckBrowseMode();
    SetKeyFields(FMasterLink->Fields());
    ApplyRange();
}

void TVARNOKTable::MasterDisabled(TObject* Sender) { CancelRange(); }

void TVARNOKTable::DoOnNewRecord() {
    if (FMasterLink->Active()) {
        // A new detail record carries its master's key.
        const std::vector<TField*>& fields = FMasterLink->Fields();
        // The link's fields are matched by position: the first master field fills the first field
        // of the current index, and so on. This happens before the inherited step, which therefore
        // finds the key already filled in.
        for (size_t i = 0; i < fields.size(); ++i) AssignIndexField(int(i), fields[i]);
    }
    TVARNOKDBDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------- ranges

void TVARNOKTable::ApplyRange() {
    CheckBrowseMode();
    if (TVARNOKDBDataSet::ApplyRange()) First();
}

// Unlike ApplyRange this does not go to the first record. The cursor is brought to the current
// record before the range is dropped, and the records are reloaded around it only when ResetRange
// reports that there was something to drop.
void TVARNOKTable::CancelRange() {
    CheckBrowseMode();
    UpdateCursorPos();
    if (ResetRange()) Resync({});
}

void TVARNOKTable::SetRangeStart() { SetKeyBuffer(kiRangeStart, true); }

void TVARNOKTable::SetRangeEnd() { SetKeyBuffer(kiRangeEnd, true); }

// ---------------------------------------------------------------- provider support

void TVARNOKTable::PSSetCommandText(const std::string& CommandText) {
    if (!CommandText.empty()) SetTableName(CommandText);
}

// The definitions are copied into a temporary list of the general type that GetIndexDefs filters
// by the wanted options. That list ends with this call; the caller owns the filtered result.
std::unique_ptr<TIndexDefs> TVARNOKTable::PSGetIndexDefs(TIndexOptions IndexTypes) {
    FIndexDefs->Update();
    TIndexDefs all(nullptr);
    for (int i = 0; i < FIndexDefs->Count(); ++i) all.AddIndexDef()->Assign(FIndexDefs->Items(i));
    return GetIndexDefs(all, IndexTypes);
}

// Tries the index chosen on the table, then the first primary one, then the first unique one, and
// gives nullptr when none fits. An index fits only if the dataset has all its fields. A failure
// while looking up the chosen index is not reported but treated as no choice.
std::unique_ptr<TIndexDef> TVARNOKTable::PSGetDefaultOrder() {
    const TVARNOKIndexDef* chosen = nullptr;
    try {
        FIndexDefs->Update();
        const TVARNOKIndexDef* candidate = nullptr;
        if (!IndexName().empty()) candidate = FIndexDefs->Find(IndexName());
        else if (!IndexFieldNames().empty()) candidate = FIndexDefs->FindIndexForFields(IndexFieldNames());
        if (candidate != nullptr && AllFieldsExist(*this, candidate->Fields())) chosen = candidate;
    } catch (const Exception&) {
        chosen = nullptr;
    }
    auto firstWith = [this](TIndexOption option) -> const TVARNOKIndexDef* {
        for (int i = 0; i < FIndexDefs->Count(); ++i) {
            const TVARNOKIndexDef* def = FIndexDefs->Items(i);
            if (def->Options().Contains(option) && AllFieldsExist(*this, def->Fields())) return def;
        }
        return nullptr;
    };
    if (chosen == nullptr) chosen = firstWith(ixPrimary);
    if (chosen == nullptr) chosen = firstWith(ixUnique);
    if (chosen == nullptr) return nullptr;
    // The caller gets a copy of its own, which stays valid when FIndexDefs is cleared and read
    // again.
    auto result = std::make_unique<TIndexDef>(nullptr);
    result->Assign(chosen);
    return result;
}

// Keys named by the inherited method win. Otherwise the first unique index in definition order
// supplies them, and the result is empty when the table does not exist or has no such index.
std::string TVARNOKTable::PSGetKeyFields() {
    std::string keys = TVARNOKDBDataSet::PSGetKeyFields();
    if (!keys.empty() || !Exists()) return keys;
    FIndexDefs->Update();
    // Without field objects AllFieldsExist would reject every index, so the test is left out in
    // that case.
    const bool anyDefinition = Fields().Count() == 0;
    for (int i = 0; i < FIndexDefs->Count(); ++i) {
        const TVARNOKIndexDef* def = FIndexDefs->Items(i);
        if (def->Options().Contains(ixUnique) && (anyDefinition || AllFieldsExist(*this, def->Fields())))
            return def->Fields();
    }
    return std::string();
}

void TVARNOKTable::PSSetParams(TParams* Params) {
    // A named parameter goes to its field, an unnamed one to the next key field.
    auto assign = [this, Params]() {
        for (int i = 0; i < Params->Count(); ++i) {
            const TParam* param = Params->Items(i);
            // The position counts all parameters, named ones included: an unnamed parameter that
            // follows one named parameter goes to the second key field.
            TField* field = param->Name().empty() ? GetIndexField(i) : FieldByName(param->Name());
            field->SetValue(param->Value());
        }
    };
    if (Params != nullptr && Params->Count() > 0) {
        // The table must be open before its fields can take values. The same values are assigned
        // twice, once as the start and once as the end of the range, so a parameter of 7 selects
        // exactly the records whose key field is 7. Without parameters an open table only loses
        // its range.
        Open();
        SetRangeStart();
        assign();
        SetRangeEnd();
        assign();
        ApplyRange();
    } else if (Active()) {
        CancelRange();
    }
    PSReset();
}

}  // namespace varnok4
