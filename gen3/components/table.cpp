// The table component: opening, indexes and definitions.
#include "gen3/components/table.h"

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen4/support/text_utils.h"
#include "platform/exceptions.h"
#include "platform/fields.h"
#include "platform/sametext.h"

namespace varnok3 {

using platform::TComponent;
using platform::TIndexDef;
using platform::TIndexOptions;

namespace {

// Names longer than this are cut rather than rejected: CreateTempCursor applies the limit to the
// table name, CreateHandle to the index name.
constexpr size_t MaxTableNameLength = 255;

// Decides in FindIndexForFields whether case sensitivity matters for an index at all.
bool IsStringType(platform::TFieldType type) { return type == platform::ftString || type == platform::ftFixedChar; }

// The field text starts with the fields and ends there or at a ';'.
bool StartsWithFields(const std::string& text, const std::string& fields) {
    // The length test comes first, so the substr below covers exactly as many characters as the
    // wanted list has.
    if (text.size() < fields.size() || !platform::SameText(std::string_view(text).substr(0, fields.size()), fields))
        return false;
    // The character after the match must end a field name: "Name;City" starts with "Name", but
    // "NameExt" does not.
    return text.size() == fields.size() || text[fields.size()] == ';';
}

}  // namespace

// ---------------------------------------------------------------- creation

TVARNOKTable::TVARNOKTable(TComponent* AOwner)
    : TVARNOKDBDataSet(AOwner),
      FIndexDefs(std::make_unique<platform::TIndexDefs>(this)),
      FMasterLink(std::make_unique<platform::TMasterDataLink>(this)),
      FRestructureFieldDefs(std::make_unique<TRestructureFieldDefs>(this)),
      FRestructureIndexDefs(std::make_unique<TRestructureIndexDefs>(this)) {
    // Both handlers hold a bare pointer to this table. That works because the table owns the link
    // and the destructor drops it explicitly.
    FMasterLink->OnMasterChange = [this](platform::TObject* Sender) { MasterChanged(Sender); };
    FMasterLink->OnMasterDisable = [this](platform::TObject* Sender) { MasterDisabled(Sender); };
}

// The order is explicit because plain member destruction would run in reverse order of declaration
// and reach the link only after the name and index strings were gone. Here the clone goes first,
// then the link with its handlers into this object, while the other members still exist.
TVARNOKTable::~TVARNOKTable() {
    FLookupCursor.reset();
    FMasterLink.reset();
    FRestructureFieldDefs.reset();
    FRestructureIndexDefs.reset();
}

// ---------------------------------------------------------------- properties

void TVARNOKTable::SetExclusive(bool Value) {
    // The flag is only read when a cursor is made, so changing it under an open cursor would leave
    // the two out of step.
    CheckInactive();
    FExclusive = Value;
}

// The value is a request for the next opening; CreateCursor then overwrites it with the state the
// cursor really has.
void TVARNOKTable::SetReadOnly(bool Value) {
    CheckInactive();
    FReadOnly = Value;
}

void TVARNOKTable::SetIndexDefs(const platform::TIndexDefs& Value) { FIndexDefs->Assign(&Value); }

void TVARNOKTable::SetMasterSource(platform::TDataSource* Value) {
    // A null source skips the circularity test and simply unlinks the table from its master.
    if (Value != nullptr && IsLinkedTo(Value)) platform::DatabaseError("Circular data links are not allowed.");
    FMasterLink->SetDataSource(Value);
}

void TVARNOKTable::SetDatabaseName(const std::string& Value) {
    TVARNOKDBDataSet::SetDatabaseName(Value);
    // Read back through DatabaseName() after the inherited setter, so the flag follows the stored
    // name, and stays as it was if that setter throws. The comparison ignores case.
    FInMemory = platform::SameText(DatabaseName(), "Memory");
}

void TVARNOKTable::SetTableName(const std::string& Value) {
    // While the component is being loaded the name is taken as it stands: no slash conversion, no
    // folder split, no check that the table is closed and no event.
    if (ComponentState().Contains(platform::csReading)) {
        FTableName = Value;
        return;
    }
    const std::string name = varnok4::SlashesToBackslashes(Value);
    // Tested before CheckInactive, so assigning the current name again is harmless on an open
    // table.
    if (name == FTableName) return;
    CheckInactive();
    if (varnok4::HasPathPart(name)) {
        // The folder keeps its trailing separator: "C:\data\orders" gives split 8, so "C:\data\"
        // goes to the database name and "orders" to the table name. For the in-memory database the
        // folder part is dropped.
        const size_t split = name.find_last_of("\\:") + 1;
        if (!FInMemory) SetDatabaseName(name.substr(0, split));
        FTableName = name.substr(split);
    } else {
        FTableName = name;
    }
    // The event comes back through DataEvent, which marks the index definitions as outdated for
    // the new table.
    DataEvent(platform::dePropertyChange);
}

// ---------------------------------------------------------------- the cursor

void TVARNOKTable::InstallPasswordHook(TDataCursor& Cursor) {
    TVARNOKSession* session = Database() != nullptr ? Database()->Session() : nullptr;
    if (session == nullptr) return;
    // The hook captures the session and not the table, so the session has to outlive the cursor.
    // Without a session the cursor simply gets no hook.
    Cursor.SetPasswordHook([session](TDataCursor&) { return session->GetPassword(); });
}

// The database must already be held, since its directory is needed here; callers that work on a
// closed table get that from WithDatabase. The caller owns the result, and with Open false it is
// configured but not yet opened.
std::unique_ptr<TDataCursor> TVARNOKTable::CreateTempCursor(bool Open, bool ExclusiveCursor) {
    TDataDirectory* directory = Database() != nullptr ? Database()->DataDirectory() : nullptr;
    if (directory == nullptr) platform::DatabaseError("Database " + DatabaseName() + " is not open.");
    auto cursor = std::make_unique<TDataCursor>(*directory);
    cursor->SetTableName(std::string_view(FTableName).substr(0, MaxTableNameLength));
    cursor->SetExclusive(ExclusiveCursor);
    cursor->SetReadOnly(FReadOnly);
    cursor->SetInMemory(FInMemory);
    // Installed before OpenCursor so that a password can be supplied during the opening itself.
    InstallPasswordHook(*cursor);
    if (Open) cursor->OpenCursor(false);
    return cursor;
}

std::unique_ptr<TDataCursor> TVARNOKTable::CreateCursor() {
    std::unique_ptr<TDataCursor> cursor = CreateTempCursor(true, FExclusive);
    // The engine opens read-only files read-only whatever was asked.
    FReadOnly = cursor->IsReadOnly();
    return cursor;
}

TDataCursor* TVARNOKTable::CreateHandle() {
    if (FTableName.empty()) platform::DatabaseError("Missing table name.");
    // Runs before the cursor is made, because at design time this step may have to create the
    // in-memory table that is about to be opened.
    CheckInMemoryTable(true);
    // Forces GetIndexParams to read the definitions afresh instead of using those left from an
    // earlier opening.
    FIndexDefs->SetUpdated(false);
    std::unique_ptr<TDataCursor> cursor = CreateCursor();
    // The index definitions are read through the cursor being opened.
    FCursor = cursor.get();
    try {
        const std::string index = GetIndexParams(FIndexText, FByFields);
        if (!index.empty()) cursor->SetIndexName(index.substr(0, MaxTableNameLength));
    } catch (...) {
        // The local unique_ptr destroys the cursor as the exception leaves, so the member must not
        // keep pointing at it.
        FCursor = nullptr;
        throw;
    }
    FCursor = nullptr;
    // Ownership passes to the caller as a raw pointer. FCursor was only borrowed for the index
    // lookup and is cleared again before this.
    return cursor.release();
}

void TVARNOKTable::DestroyHandle() {
    // The lookup clone goes before the cursor it was cloned from, and the design-time table is
    // deleted last, once the handle is gone.
    FreeLookupCursor();
    TVARNOKDBDataSet::DestroyHandle();
    CheckInMemoryTable(false);
}

void TVARNOKTable::PrepareCursor() {
    // The returned name is not needed, as CreateHandle has already set the index; the call brings
    // the index definitions up to date.
    if (!FIndexText.empty()) GetIndexParams(FIndexText, FByFields);
    CheckMasterRange();
}

// Acts only on in-memory tables at design time: opening creates the table if it is not there,
// closing deletes it. Platform exceptions from creating or deleting are dropped, but the complaint
// about missing field definitions is raised outside the try blocks and reaches the caller.
void TVARNOKTable::CheckInMemoryTable(bool Opening) {
    if (!ComponentState().Contains(platform::csDesigning) || !FInMemory) return;
    if (Opening) {
        if (FieldDefs().Count() == 0)
            throw platform::Exception(
                "You must define at least one field before you can open an in-memory table at design-time");
        try {
            if (!Exists()) CreateTable();
        } catch (const platform::Exception&) {
        }
        return;
    }
    try {
        if (Exists()) DeleteTable();
    } catch (const platform::Exception&) {
    }
}

bool TVARNOKTable::GetCanModify() { return TVARNOKDBDataSet::GetCanModify() && !FReadOnly; }

void TVARNOKTable::InternalRefresh() {
    TVARNOKDBDataSet::InternalRefresh();
    // The lookup clone is a cursor of its own, so refreshing the main one is not enough.
    if (FLookupCursor) FLookupCursor->Refresh();
}

void TVARNOKTable::DataEvent(platform::TDataEvent Event, platform::TDataEventInfo Info) {
    if (Event == platform::dePropertyChange) FIndexDefs->SetUpdated(false);
    TVARNOKDBDataSet::DataEvent(Event, Info);
}

// ---------------------------------------------------------------- definitions

void TVARNOKTable::InitFieldDefs() {
    // With a cursor already open the definitions come from it, and no second cursor is needed.
    if (Cursor() != nullptr) {
        InternalInitFieldDefs();
        return;
    }
    WithDatabase(iuFieldDefs, [&] {
        if (FTableName.empty()) platform::DatabaseError("Missing table name.");
        std::unique_ptr<TDataCursor> cursor = CreateTempCursor(true, false);
        FieldDefs().Clear();
        for (int32_t n = 1; n <= cursor->GetFieldCount(); ++n) {
            const TFieldDescriptor& descriptor = cursor->Fields().GetFieldDescriptor(n);
            // Hidden fields get no definition, but n still counts them: if field 2 of 3 is hidden,
            // the numbers passed on are 1 and 3.
            if (descriptor.Hidden) continue;
            AddFieldDesc(descriptor, descriptor.Required, n);
        }
        // Closed inside the operation, while WithDatabase still holds the database.
        cursor->CloseCursor(true);
    });
}

void TVARNOKTable::DecodeIndexDesc(const TIndexDescriptor& Descriptor, bool Primary, std::string& Name,
                                   std::string& Fields, TIndexOptions& Options) {
    Name = Descriptor.Name;
    Options = TIndexOptions();
    if (Primary) Options.Include(platform::ixPrimary);
    if (Descriptor.Descending) Options.Include(platform::ixDescending);
    if (Descriptor.CaseInsensitive) Options.Include(platform::ixCaseInsensitive);
    if (Descriptor.Unique) Options.Include(platform::ixUnique);
    Fields.clear();
    // Bounded by MaxKeyFields as well as by the count, so a descriptor with a larger count is not
    // read past that limit.
    for (int i = 0; i < Descriptor.FieldCount && i < MaxKeyFields; ++i) {
        const int number = Descriptor.FieldNumbers[i];
        if (number < 1 || number > FieldDefs().Count()) continue;
        // Separators go only between names: numbers 1 and 3 over the definitions Id, Name, City
        // give "Id;City". Numbers outside the definitions are skipped.
        if (!Fields.empty()) Fields += ';';
        Fields += FieldDefs().Items(number - 1)->Name();
    }
}

void TVARNOKTable::UpdateIndexDefs() {
    if (FIndexDefs->Updated()) return;
    WithDatabase(iuIndexDefs, [&] {
        // DecodeIndexDesc turns field numbers into names through FieldDefs, so these must be
        // current first.
        FieldDefs().Update();
        std::unique_ptr<TDataCursor> temporary;
        TDataCursor* cursor = Cursor();
        if (cursor == nullptr) {
            temporary = CreateTempCursor(true, false);
            cursor = temporary.get();
        }
        FIndexDefs->BeginUpdate();
        try {
            FIndexDefs->Clear();
            const int32_t count = cursor->Fields().GetIndexCount();
            // Slot 0 is the primary index and the others follow it, hence the inclusive bound: a
            // count of 2 means slots 0, 1 and 2.
            for (int32_t slot = 0; slot <= count; ++slot) {
                if (slot == 0 && cursor->Fields().HasNoPrimaryKey()) continue;
                const TIndexDescriptor descriptor = cursor->Fields().GetIndexDescriptor(slot);
                // A slot left empty by a dropped index names nothing.
                if (slot > 0 && descriptor.Name.empty()) continue;
                std::string name, fields;
                TIndexOptions options;
                DecodeIndexDesc(descriptor, slot == 0, name, fields, options);
                FIndexDefs->Add(name, fields, options);
            }
        } catch (...) {
            // Balances BeginUpdate on failure. The updated mark is set only after a complete read,
            // so the next call tries again.
            FIndexDefs->EndUpdate();
            throw;
        }
        FIndexDefs->EndUpdate();
        FIndexDefs->SetUpdated(true);
        if (temporary) temporary->CloseCursor(true);
    });
}

std::string TVARNOKTable::GetIndexParams(const std::string& Text, bool ByFields) {
    if (Text.empty()) return {};
    FIndexDefs->Update();
    // A name is returned without being looked up; only field names need the definitions to find
    // the index behind them.
    if (!ByFields) return Text;
    return FIndexDefs->FindIndexForFields(Text)->Name();
}

void TVARNOKTable::SetIndex(const std::string& Text, bool ByFields) {
    if (Active()) CheckBrowseMode();
    if (Text == FIndexText && ByFields == FByFields) return;
    if (Active()) {
        // The switch comes before the new text is stored, so if it throws, the properties still
        // describe the previous index.
        SwitchToIndex(GetIndexParams(Text, ByFields));
        // The master's key is set again in the new index's fields.
        CheckMasterRange();
    }
    FIndexText = Text;
    FByFields = ByFields;
    if (Active()) Resync({});
}

void TVARNOKTable::GetFieldList(std::vector<platform::TFieldDef*>* List, const std::string& FieldNames) {
    if (List != nullptr) List->clear();
    size_t start = 0;
    // The bound is inclusive, yet the loop ends because the last part sets start to size + 1. A
    // trailing ';' yields one more empty part, which is skipped like a blank one.
    while (start <= FieldNames.size()) {
        size_t end = FieldNames.find(';', start);
        if (end == std::string::npos) end = FieldNames.size();
        std::string name = FieldNames.substr(start, end - start);
        const size_t first = name.find_first_not_of(' ');
        name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
        if (!name.empty()) {
            platform::TFieldDef* definition = FieldDefs().Find(name);
            // Without a list the call still looks up each name, so it can serve purely as a check
            // that the fields exist.
            if (List != nullptr) List->push_back(definition);
        }
        start = end + 1;
    }
}

TIndexDef* TVARNOKTable::FindIndexForFields(const std::string& Fields, bool CaseInsensitive) {
    FIndexDefs->Update();
    std::vector<platform::TFieldDef*> definitions;
    // Two passes let an exact match win over an earlier, longer index: with "Name;City" listed
    // before "Name", a request for "Name" returns the second one.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < FIndexDefs->Count(); ++i) {
            TIndexDef* index = FIndexDefs->Items(i);
            const TIndexOptions options = index->Options();
            if (options.Contains(platform::ixDescending) || options.Contains(platform::ixExpression)) continue;
            GetFieldList(&definitions, index->Fields());
            bool hasString = false;
            for (const platform::TFieldDef* definition : definitions)
                hasString = hasString || IsStringType(definition->DataType());
            // Case sensitivity has to agree only if the index contains a string field; an index on
            // numbers alone suits both kinds of request.
            if (hasString && options.Contains(platform::ixCaseInsensitive) != CaseInsensitive) continue;
            const bool match = pass == 0 ? platform::SameText(index->Fields(), Fields)
                                         : StartsWithFields(index->Fields(), Fields);
            if (match) return index;
        }
    }
    return nullptr;
}

TDataCursor* TVARNOKTable::GetLookupCursor(const std::string& Fields, bool CaseInsensitive) {
    if (Fields == FLookupFields && CaseInsensitive == FLookupCaseInsensitive) return FLookupCursor.get();
    FreeLookupCursor();
    // A clone would see the whole table, not the range.
    if (Cursor() != nullptr && Cursor()->IsRangeActive()) return nullptr;
    if (TIndexDef* index = FindIndexForFields(Fields, CaseInsensitive); index != nullptr && Cursor() != nullptr) {
        std::unique_ptr<TDataCursor> clone = Cursor()->CloneCursor();
        // The primary index is chosen by slot because it may have no name; UpdateIndexDefs skips
        // unnamed slots only above 0.
        if (index->Options().Contains(platform::ixPrimary))
            clone->SwitchToIndex(0);
        else
            clone->SetIndexName(index->Name());
        // Stored only after the index is set, so a clone whose switch throws is discarded and
        // never becomes the cached cursor.
        FLookupCursor = std::move(clone);
    }
    FLookupFields = Fields;
    FLookupCaseInsensitive = CaseInsensitive;
    return FLookupCursor.get();
}

void TVARNOKTable::FreeLookupCursor() {
    if (!FLookupCursor) return;
    FLookupCursor.reset();
    // Forgetting the names stops the shortcut in GetLookupCursor from matching a cursor that no
    // longer exists.
    FLookupFields.clear();
}

void TVARNOKTable::GetDetailLinkFields(std::vector<platform::TField*>& MasterFields,
                                       std::vector<platform::TField*>& DetailFields) {
    MasterFields.clear();
    DetailFields.clear();
    platform::TDataSource* source = MasterSource();
    // The parameter hides the property of the same name, so the property needs this-> here and
    // below.
    if (source == nullptr || source->DataSet() == nullptr || this->MasterFields().empty()) return;
    source->DataSet()->GetFieldList(MasterFields, this->MasterFields());
    FIndexDefs->Update();
    TIndexDef* index = nullptr;
    // The detail side follows the table's index choice: by name, then by field names, and the
    // primary index if neither is set. If none is found, DetailFields stays empty although
    // MasterFields is filled.
    if (!IndexName().empty()) {
        index = FIndexDefs->Find(IndexName());
    } else if (!IndexFieldNames().empty()) {
        index = FIndexDefs->GetIndexForFields(IndexFieldNames(), false);
    } else {
        for (int i = 0; i < FIndexDefs->Count() && index == nullptr; ++i)
            if (FIndexDefs->Items(i)->Options().Contains(platform::ixPrimary)) index = FIndexDefs->Items(i);
    }
    // Qualified because this class's own GetFieldList, which returns definitions instead of
    // fields, hides the inherited one.
    if (index != nullptr) platform::TDataSet::GetFieldList(DetailFields, index->Fields());
}

// ---------------------------------------------------------------- ranges and master-detail

void TVARNOKTable::ApplyRange() {
    CheckBrowseMode();
    // The inherited call returns whether the range really changed; an unchanged one leaves the
    // current record alone.
    if (TVARNOKDBDataSet::ApplyRange()) First();
}

void TVARNOKTable::CancelRange() {
    CheckBrowseMode();
    // Brings the engine cursor to the current record before the range goes, so that Resync can
    // find the same record in the wider set.
    UpdateCursorPos();
    if (ResetRange()) Resync({});
}

void TVARNOKTable::SetMasterRange() { SetKeyFields(FMasterLink->Fields()); }

void TVARNOKTable::CheckMasterRange() {
    if (!FMasterLink->Active() || FMasterLink->Fields().empty()) return;
    SetKeyFields(FMasterLink->Fields());
    // Calls the inherited version on purpose: this class's ApplyRange would also check browse mode
    // and move to the first record, which is unwanted while opening or switching the index.
    TVARNOKDBDataSet::ApplyRange();
}

void TVARNOKTable::MasterChanged(platform::TObject*) {
    CheckBrowseMode();
    SetMasterRange();
    ApplyRange();
}

void TVARNOKTable::MasterDisabled(platform::TObject*) { CancelRange(); }

void TVARNOKTable::DoOnNewRecord() {
    if (FMasterLink->Active()) {
        const std::vector<platform::TField*>& fields = FMasterLink->Fields();
        // Fields pair by position: the first linked master field fills the first index field, and
        // so on. This precedes the inherited step, which therefore already sees the linked values.
        for (size_t i = 0; i < fields.size(); ++i) SetIndexFieldValue(int(i), fields[i]);
    }
    TVARNOKDBDataSet::DoOnNewRecord();
}

bool TVARNOKTable::Exists() {
    if (Active()) return true;
    if (FTableName.empty()) return false;
    return WithDatabase(iuDefinition, [&] {
        TDataDirectory* directory = Database() != nullptr ? Database()->DataDirectory() : nullptr;
        // The in-memory flag goes along with the name to the directory's search; without a
        // directory the answer is false rather than an error.
        return directory != nullptr && directory->TableExists(FTableName, FInMemory);
    });
}

}  // namespace varnok3
