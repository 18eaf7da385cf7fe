// TDataSet: state, opening and closing, fields, data events and provider
// defaults. Buffers, navigation and editing are in dataset_records.cpp.
#include "platform/dataset.h"

#include <cstring>

#include "platform/bcd.h"
#include "platform/data_source.h"
#include "platform/datetime.h"
#include "platform/stream.h"

namespace platform {

TDataSet::TDataSet(TComponent* AOwner)
    : TComponent(AOwner), FFields(std::make_unique<TFields>(this)), FFieldDefs(std::make_unique<TFieldDefs>(this)) {
    // The dataset fills its own definitions at open; that is no change a program made.
    FFieldDefs->OnUpdate = nullptr;
}

// Sources are detached first, then each field's back pointer is cut before the list is emptied, so
// no field still refers to this dataset when DestroyComponents runs.
TDataSet::~TDataSet() {
    // Datasets are freed through FreeComponent, which closes them in BeforeDestruction
    // while the subclass still exists; here only the links and fields are let go.
    while (!FDataSources.empty()) FDataSources.back()->SetDataSet(nullptr);
    for (int i = FFields->Count() - 1; i >= 0; --i) (*FFields)[i]->FDataSet = nullptr;
    FFields->FList.clear();
    DestroyComponents();
}

void TDataSet::BeforeDestruction() {
    TComponent::BeforeDestruction();
    // Closing ends in InternalClose, which is pure virtual in this class, so it has to happen
    // before the subclass part is destroyed. SetActive leaves out the close events once
    // csDestroying is set.
    SetActive(false);
    while (!FDataSources.empty()) FDataSources.back()->SetDataSet(nullptr);
}

// Carries out an open that SetActive put off during streaming. By now the properties are read, so
// the cursor opens with its final settings.
void TDataSet::Loaded() {
    TComponent::Loaded();
    if (FStreamedActive) SetActive(true);
}

void TDataSet::CheckActive() const {
    // Active() is also false in dsOpening, so a dataset in that state fails here and passes
    // CheckInactive.
    if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
    if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

// The base GetCanModify answers true, so this raises only for a subclass that overrides it.
void TDataSet::CheckCanModify() {
    if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

// ---------------------------------------------------------------- open and close

void TDataSet::SetActive(bool Value) {
    // During streaming the value is only remembered, since properties the open depends on may not
    // be read yet; Loaded acts on it.
    if (ComponentState().Contains(csReading)) {
        FStreamedActive = Value;
        return;
    }
    if (Active() == Value) return;
    if (Value) {
        // Runs outside the try block: an exception from BeforeOpen stops the open before there is
        // a cursor to close.
        DoBeforeOpen();
        try {
            OpenCursor(false);
            // A subclass may override OpenCursor without reaching DoInternalOpen. The flag makes
            // the open complete in that case and keeps it from running twice in the usual one.
            if (!FInternalOpenComplete) DoInternalOpen();
        } catch (...) {
            // A failed open is undone in full: the state goes back to inactive and CloseCursor
            // releases whatever was already set up. CloseCursor must therefore cope with a
            // half-open cursor.
            SetState(dsInactive);
            try {
                CloseCursor();
            } catch (...) {
                // The open's own failure is the one to report.
            }
            throw;
        }
        SetState(dsBrowse);
        // A block read size set while closed takes effect here. The dataset passes through
        // dsBrowse first, so links hear of the open before dsBlockRead silences them.
        if (FBlockReadSize > 0) SetState(dsBlockRead);
        DoAfterOpen();
        if (!IsEmpty()) DoAfterScroll();
    } else {
        const bool destroying = ComponentState().Contains(csDestroying);
        if (!destroying) DoBeforeClose();
        // The state changes before the cursor goes, so links told by deUpdateState already find
        // the dataset inactive and do not ask for records that are about to vanish.
        SetState(dsInactive);
        CloseCursor();
        if (!destroying) DoAfterClose();
    }
}

// With InfoQuery only the definitions are filled: no buffers are set up and FInternalOpenComplete
// stays false.
void TDataSet::OpenCursor(bool InfoQuery) {
    if (InfoQuery) InternalInitFieldDefs();
    else DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
    // Must be decided before InternalOpen, which may create fields itself. Counted afterwards,
    // fields made at open would look like ones the program had defined.
    FDefaultFields = FFields->Count() == 0;
    InternalOpen();
    FInternalOpenComplete = true;
    UpdateBufferCount();
    ClearBuffers();
    GetNextRecords();
    // The window has just been filled from the start of the cursor, so the dataset stands at its
    // beginning whatever the fetch left in the flag.
    FBOF = true;
    CheckInvariants();
}

// Undoes DoInternalOpen, and also runs after an open that failed part way. The block read size is
// reset too, so it must be set again before a later open.
void TDataSet::CloseCursor() {
    FBlockReadSize = 0;
    FInternalOpenComplete = false;
    FreeFieldBuffers();
    ClearBuffers();
    // Buffers go before InternalClose, while the subclass still has the cursor they were filled
    // from.
    SetBufListSize(0);
    FCalcBuffer = nullptr;
    InternalClose();
    FBufferCount = 0;
    // Cleared last, so that InternalClose can still ask DefaultFields() whether the fields were
    // made at open.
    FDefaultFields = false;
}

void TDataSet::InitFieldDefs() {
    if (IsCursorOpen()) {
        InternalInitFieldDefs();
        return;
    }
    // A closed cursor is opened just for the query and closed again on both paths, so the dataset
    // ends as closed as it began.
    try {
        OpenCursor(true);
    } catch (...) {
        CloseCursor();
        throw;
    }
    CloseCursor();
}

// ---------------------------------------------------------------- states

void TDataSet::SetState(TDataSetState Value) {
    // Setting the current state again does nothing, which also keeps FModified. A real change
    // clears the flag before links are told, so they see the new state with an unmodified record.
    if (FState == Value) return;
    FState = Value;
    FModified = false;
    DataEvent(deUpdateState);
}

// Writes FState directly, without SetState, so no event is sent and FModified is kept. The
// returned state must be handed to RestoreState on every path, exceptions included, or
// FTempStateDepth stays raised and links hear nothing more.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
    const TDataSetState old = FState;
    FTempModified.push_back(FModified);
    FState = Value;
    ++FTempStateDepth;
    return old;
}

void TDataSet::RestoreState(TDataSetState Value) {
    FState = Value;
    if (FTempStateDepth > 0) {
        --FTempStateDepth;
        // Brings back the flag saved by the matching SetTempState, so changes to calculated fields
        // do not mark the record as modified. Nested states unwind in reverse order.
        FModified = FTempModified.back();
        FTempModified.pop_back();
    }
}

void TDataSet::SetBlockReadSize(int Value) {
    if (Active()) {
        if (Value > 0) {
            if (FState != dsBlockRead) {
                // A pending edit is posted or cancelled first, because entering dsBlockRead would
                // otherwise drop the editing state and its modified flag.
                CheckBrowseMode();
                SetState(dsBlockRead);
            }
        } else if (FState == dsBlockRead) {
            SetState(dsBrowse);
        }
    }
    // Zero and negative sizes both mean no block reading: -5 is stored as 0. While closed, only
    // this line has an effect, and the size waits for the next open.
    FBlockReadSize = Value > 0 ? Value : 0;
}

void TDataSet::DisableControls() {
    // Only the outermost call records the state, so nested calls compare against the state before
    // the first one.
    if (FDisableCount == 0) {
        FDisableState = FState;
        FEnableEvent = deDataSetChange;
    }
    ++FDisableCount;
}

void TDataSet::EnableControls() {
    // A surplus call is ignored, so the count never goes negative. After two DisableControls, the
    // first EnableControls lowers 2 to 1 and reports nothing; the second reaches 0 and reports.
    if (FDisableCount == 0) return;
    if (--FDisableCount != 0) return;
    if (FDisableState != FState) DataEvent(deUpdateState);
    // Sent only if the dataset was open both at the outermost disable and now. If it was opened or
    // closed in between, the deUpdateState above already tells links.
    if (FDisableState != dsInactive && FState != dsInactive) DataEvent(FEnableEvent);
}

void TDataSet::DataEvent(TDataEvent Event, TDataEventInfo Info) {
    switch (Event) {
        case deFieldChange:
            // Calculated and lookup fields are left out: their values are derived, so writing them
            // does not make the record modified. Recalculation below runs only in dsEdit or
            // dsInsert, so writes made under dsCalcFields do not start another round.
            if (Info.Field != nullptr &&
                (Info.Field->FieldKind() == fkData || Info.Field->FieldKind() == fkInternalCalc))
                SetModified(true);
            // A changed data field may change what the calculated fields show.
            if (FState != dsSetKey && FState != dsCalcFields && FAutoCalcFields && Info.Field != nullptr &&
                Info.Field->FieldKind() == fkData && (FCalcFieldsSize > 0 || FInternalCalcFields) &&
                (FState == dsEdit || FState == dsInsert))
                GetCalcFields(ActiveBuffer());
            break;
        case dePropertyChange:
            // Marks the definitions as out of date, so they are not taken as current after a
            // property change.
            FFieldDefs->SetUpdated(false);
            break;
        default:
            break;
    }
    if (FDisableCount == 0 && FTempStateDepth == 0 && FState != dsBlockRead) {
        // A handler may detach a source; walk a copy.
        const std::vector<TDataSource*> sources = FDataSources;
        for (TDataSource* source : sources) source->DataEvent(Event, Info);
    } else if ((Event == deUpdateState && FState == dsInactive) || Event == deLayoutChange) {
        // Closing while controls are disabled may bring other fields at the next open. Remembering
        // a layout change makes EnableControls report that instead of a mere data change.
        FEnableEvent = deLayoutChange;
    }
}

bool TDataSet::IsLinkedTo(const TDataSource* DataSource) const {
    // Bounded: a chain longer than the number of datasets in reach would be a cycle already.
    for (int guard = 0; DataSource != nullptr && guard < 10000; ++guard) {
        const TDataSet* dataSet = DataSource->DataSet();
        if (dataSet == nullptr) return false;
        if (dataSet == this) return true;
        // Climbs one master at a time. If detail A reads from B and B's own master source points
        // at A, the second step finds A and answers true. A null source, or a chain that ends,
        // gives false.
        DataSource = dataSet->GetDataSource();
    }
    return false;
}

void TDataSet::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
    // This class knows no master link, so both lists come back empty, whatever the caller had in
    // them.
    MasterFields.clear();
    DetailFields.clear();
}

// ---------------------------------------------------------------- fields

void TDataSet::GetFieldList(std::vector<TField*>& List, const std::string& FieldNames) const {
    List.clear();
    size_t start = 0;
    // The bound includes the end of the string, where a trailing separator leaves one last empty
    // name. "Id; Name;" yields "Id", then " Name" trimmed to "Name", then an empty piece that is
    // skipped. Only spaces are trimmed.
    while (start <= FieldNames.size()) {
        size_t end = FieldNames.find(';', start);
        if (end == std::string::npos) end = FieldNames.size();
        std::string name = FieldNames.substr(start, end - start);
        const size_t first = name.find_first_not_of(' ');
        const size_t last = name.find_last_not_of(' ');
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
        if (!name.empty()) List.push_back(FieldByName(name));
        start = end + 1;
    }
}

Variant TDataSet::GetFieldValue(const std::string& FieldNames) const {
    std::vector<TField*> fields;
    GetFieldList(fields, FieldNames);
    // One name gives a plain value, several give an array in list order. A list without names
    // gives an empty array.
    if (fields.size() == 1) return fields[0]->Value();
    std::vector<Variant> values;
    for (TField* f : fields) values.push_back(f->Value());
    return Variant::Array(std::move(values));
}

void TDataSet::SetFieldValue(const std::string& FieldName, const Variant& Value) {
    FieldByName(FieldName)->SetValue(Value);
}

void TDataSet::CreateFields() {
    for (int i = 0; i < FFieldDefs->Count(); ++i) {
        TFieldDef* def = FFieldDefs->Items(i);
        // Definitions of unknown type and hidden columns get no field. Binding starts from the
        // fields, so it does not miss them.
        if (def->DataType() == ftUnknown || def->Attributes().Contains(faHiddenCol)) continue;
        def->CreateField(*this);
    }
}

void TDataSet::DestroyFields() {
    while (FFields->Count() > 0) {
        TField* field = (*FFields)[FFields->Count() - 1];
        // Taken out of the list before it is freed, so the list never holds a dead pointer and the
        // loop's count goes down.
        FFields->Remove(field);
        FreeComponent(field);
    }
}

// Rebuilds the layout from nothing on each call. Unbinding resets the offsets and totals but
// leaves field numbers as they are.
void TDataSet::BindFields(bool Binding) {
    FCalcFieldsSize = 0;
    FInternalCalcFields = false;
    for (int i = 0; i < FFields->Count(); ++i) {
        TField* field = (*FFields)[i];
        if (!Binding) {
            field->FOffset = 0;
            continue;
        }
        switch (field->FieldKind()) {
            case fkCalculated:
            case fkLookup:
                field->FFieldNo = -1;
                field->FOffset = FCalcFieldsSize;
                // Each field takes its data size plus one byte. Fields of 4 and 8 bytes get
                // offsets 0 and 5, and the area ends at 14.
                FCalcFieldsSize += field->DataSize() + 1;
                break;
            case fkAggregate:
                field->FFieldNo = -1;
                break;
            case fkData:
            case fkInternalCalc: {
                auto* def = static_cast<TFieldDef*>(static_cast<TDefCollection*>(FFieldDefs.get())->Find(field->FieldName()));
                if (def == nullptr) DatabaseError("Field '" + field->FieldName() + "' not found", this);
                // ftString and ftFixedChar may stand for each other; any other difference in type
                // raises an error, since the record's bytes would be read in the wrong form.
                const bool sameText = (field->DataType() == ftString || field->DataType() == ftFixedChar) &&
                                      (def->DataType() == ftString || def->DataType() == ftFixedChar);
                if (field->DataType() != def->DataType() && !sameText) {
                    DatabaseError("Type mismatch for field '" + field->DisplayName() + "', expecting: " +
                                      FieldTypeName(field->DataType()) + " actual: " + FieldTypeName(def->DataType()),
                                  this);
                }
                field->FFieldNo = def->FieldNo();
                // The definition's size wins over the one set on a BLOB field.
                if (field->IsBlob()) field->FSize = def->Size();
                if (field->FieldKind() == fkInternalCalc) FInternalCalcFields = true;
                break;
            }
        }
    }
}

void TDataSet::GetCalcFields(TRecordBuffer Buffer) {
    if (FCalcFieldsSize == 0 && !FInternalCalcFields) return;
    // The temporary state mutes links while values are written, and the restore on both paths puts
    // back the state and the modified flag.
    const TDataSetState saved = SetTempState(dsCalcFields);
    try {
        CalculateFields(Buffer);
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
}

void TDataSet::CalculateFields(TRecordBuffer Buffer) {
    // FCalcBuffer keeps pointing at this buffer after the call, until the next calculation or
    // CloseCursor.
    FCalcBuffer = Buffer;
    if (FState == dsInternalCalc) return;
    ClearCalcFields(Buffer);
    // Lookups come before the event, so an OnCalcFields handler can already use their results.
    CalcLookupFields();
    DoOnCalcFields();
}

void TDataSet::CalcLookupFields() {
    for (int i = 0; i < FFields->Count(); ++i) {
        TField* field = (*FFields)[i];
        if (field->FieldKind() != fkLookup) continue;
        TDataSet* lookup = field->LookupDataSet();
        // Without an open lookup dataset and key fields there is nothing to search; the field
        // keeps what ClearCalcFields left in it.
        if (lookup == nullptr || !lookup->Active() || field->KeyFields.empty()) continue;
        // KeyFields may name several fields, in which case the key is an array whose order has to
        // match LookupKeyFields.
        const Variant key = GetFieldValue(field->KeyFields);
        const Variant result = lookup->Lookup(field->LookupKeyFields, key, field->LookupResultField);
        if (result.IsClear()) field->Clear();
        else field->SetValue(result);
    }
}

void TDataSet::CheckRequiredFields() {
    for (int i = 0; i < FFields->Count(); ++i) {
        TField* field = (*FFields)[i];
        // Read-only fields are exempt, as the user could not fill them in. The first empty field
        // in list order gets the focus before the error is raised, and later ones are not looked
        // at.
        if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData && field->IsNull()) {
            field->FocusControl();
            DatabaseError("Field '" + field->DisplayName() + "' must have a value");
        }
    }
}

void TDataSet::FreeFieldBuffers() {
    for (int i = 0; i < FFields->Count(); ++i)
        if (auto* blob = dynamic_cast<TBlobField*>((*FFields)[i])) blob->SetModified(false);
}

bool TDataSet::GetFieldData(TField* Field, void* Buffer, bool NativeFormat) {
    // With a null Buffer the call only asks whether there is a value, so there is nothing to
    // convert.
    if (NativeFormat || Buffer == nullptr) return GetFieldData(Field, Buffer);
    std::vector<uint8_t> native(static_cast<size_t>(Field->DataSize()), 0);
    // For a null value Buffer is left untouched; callers must look at the result before using it.
    if (!GetFieldData(Field, native.data())) return false;
    DataConvert(Field, native.data(), Buffer, false);
    return true;
}

void TDataSet::SetFieldData(TField* Field, const void* Buffer, bool NativeFormat) {
    // A null Buffer carries no value to convert and is passed on as it is.
    if (NativeFormat || Buffer == nullptr) {
        SetFieldData(Field, Buffer);
        return;
    }
    std::vector<uint8_t> native(static_cast<size_t>(Field->DataSize()), 0);
    DataConvert(Field, Buffer, native.data(), true);
    SetFieldData(Field, native.data());
}

// Dates, times and date-times are a double outside; natively a date or time is a 32-bit integer
// and a date-time a double of milliseconds. The copies go through memcpy because Source and Dest
// are untyped buffers with no promised alignment.
void TDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
    switch (Field->DataType()) {
        case ftDate:
        case ftTime:
            if (ToNative) {
                double value;
                std::memcpy(&value, Source, sizeof value);
                const TTimeStamp stamp = DateTimeToTimeStamp(value);
                const int32_t native = Field->DataType() == ftDate ? stamp.Date : stamp.Time;
                std::memcpy(Dest, &native, sizeof native);
            } else {
                int32_t native;
                std::memcpy(&native, Source, sizeof native);
                TTimeStamp stamp;
                if (Field->DataType() == ftDate) stamp.Date = native;
                else {
                    // A time value holds no day, but the stamp needs one, so DateDelta is filled
                    // in.
                    stamp.Date = DateDelta;
                    stamp.Time = native;
                }
                const double value = TimeStampToDateTime(stamp);
                std::memcpy(Dest, &value, sizeof value);
            }
            return;
        case ftDateTime:
            if (ToNative) {
                double value;
                std::memcpy(&value, Source, sizeof value);
                const double msecs = TimeStampToMSecs(DateTimeToTimeStamp(value));
                std::memcpy(Dest, &msecs, sizeof msecs);
            } else {
                double msecs;
                std::memcpy(&msecs, Source, sizeof msecs);
                const double value = TimeStampToDateTime(MSecsToTimeStamp(msecs));
                std::memcpy(Dest, &value, sizeof value);
            }
            return;
        case ftBCD:
            if (ToNative) {
                int64_t currency;
                std::memcpy(&currency, Source, sizeof currency);
                TBcd bcd;
                // A value that cannot be held with the field's decimals raises an error instead of
                // being stored cut off. Dest needs room for all the bytes of a TBcd.
                if (!CurrToBCD(currency, bcd, 32, Field->Size()))
                    DatabaseError("Value does not fit field '" + Field->DisplayName() + "'", this);
                std::memcpy(Dest, bcd.Bytes.data(), bcd.Bytes.size());
            } else {
                TBcd bcd;
                std::memcpy(bcd.Bytes.data(), Source, bcd.Bytes.size());
                int64_t currency;
                if (!BCDToCurr(bcd, currency))
                    DatabaseError("Field '" + Field->DisplayName() + "' holds no valid decimal value", this);
                std::memcpy(Dest, &currency, sizeof currency);
            }
            return;
        default:
            std::memcpy(Dest, Source, static_cast<size_t>(Field->DataSize()));
            return;
    }
}

Variant TDataSet::GetStateFieldValue(TDataSetState State, TField* Field) {
    // The field is read in the ordinary way while FState holds State, so a subclass can choose the
    // buffer by state.
    const TDataSetState saved = SetTempState(State);
    Variant value;
    try {
        value = Field->Value();
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
    return value;
}

void TDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) {
    // A write under a temporary state reaches no links, and the restore also takes back any
    // modified flag it set.
    const TDataSetState saved = SetTempState(State);
    try {
        Field->SetValue(Value);
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* Field, TBlobStreamMode) {
    // No return follows because DatabaseError throws. A subclass with BLOB fields overrides this.
    DatabaseError("Field '" + Field->DisplayName() + "' cannot be read as a BLOB by this dataset", this);
}

int TDataSet::GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer) {
    TField* field = FieldByNumber(FieldNo);
    // An unknown field number counts as an empty value, not as an error.
    if (field == nullptr) return 0;
    std::unique_ptr<TStream> stream = CreateBlobStream(field, bmRead);
    const int64_t size = stream->Size();
    // The size is returned as an int and read with a 32-bit count, so 2147483647 bytes is the
    // limit.
    if (size > 0x7FFFFFFF) DatabaseError("BLOB of field '" + field->DisplayName() + "' is too large", this);
    // The buffer only grows: with 100 bytes in it and a BLOB of 40, it stays at 100. Callers must
    // go by the returned count, not by Buffer.size().
    if (Buffer.size() < static_cast<size_t>(size)) Buffer.resize(static_cast<size_t>(size));
    stream->SetPosition(0);
    return stream->Read(Buffer.data(), static_cast<int32_t>(size));
}

// ---------------------------------------------------------------- provider defaults

std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(std::exception_ptr E, const EUpdateError* Prev) {
    std::string message;
    try {
        // Rethrowing is the way to reach the text behind an exception_ptr, so E must hold an
        // exception. One that does not derive from std::exception leaves the message empty, but E
        // itself is kept in the result.
        std::rethrow_exception(E);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    // The error code is 0, as this class knows no codes of its own; the code of Prev, if given,
    // becomes the previous error.
    return std::make_unique<EUpdateError>(message, std::string(), 0, Prev != nullptr ? Prev->ErrorCode : 0, E);
}

void TDataSet::PSReset() {
    // On a closed dataset this does nothing, where First would need an open cursor.
    if (Active()) First();
}

int TDataSet::PSExecuteStatement(const std::string&, TParams*, ComponentPtr<TDataSet>*) {
    DatabaseError("SQL statements are not supported by this dataset", this);
}

void TDataSet::PSExecute() { DatabaseError("SQL statements are not supported by this dataset", this); }

// Fields flagged pfInKey are joined in field order, in the form GetFieldList takes: Id and Line
// give "Id;Line". With none flagged the result is empty.
std::string TDataSet::PSGetKeyFields() {
    std::string keys;
    for (int i = 0; i < FFields->Count(); ++i) {
        TField* field = (*FFields)[i];
        if (!field->ProviderFlags().Contains(pfInKey)) continue;
        if (!keys.empty()) keys += ';';
        keys += field->FieldName();
    }
    return keys;
}

}  // namespace platform
