// Field and index definitions of the engine's tables.
#include "gen4/components/definitions.h"

#include <string_view>

#include "platform/component.h"
#include "platform/dataset.h"
#include "platform/sametext.h"

namespace varnok4 {

using namespace platform;

// ---------------------------------------------------------------- field definitions

void TVARNOKFieldDef::SetSize(int Value) {
    // Checked before it is stored: a refused size must not stay behind.
    if (FDataType != ftUnknown && Value != 0) CheckFieldSize(FDataType, Value);
    // Size 0 is stored for every type without a check, and so is any size while the type is still
    // unknown. Setting the type first is what makes the check work.
    FSize = Value;
    Changed(false);
}

// A new type discards the size and takes the type's default. A caller who wants its own size must
// therefore set it after the type: size 40 followed by a type change does not keep the 40.
void TVARNOKFieldDef::SetDataType(TFieldType Value) {
    FDataType = Value;
    FSize = DefaultFieldSize(Value);
    Changed(false);
}

void TVARNOKFieldDef::SetAttributes(TFieldAttributes Value) {
    FAttributes = Value;
    Changed(false);
}

// Works on a copy of the set and stores it through `SetAttributes`, so the other attributes stay
// and there is one change notice.
void TVARNOKFieldDef::SetRequired(bool Value) {
    TFieldAttributes attributes = FAttributes;
    if (Value) attributes.Include(faRequired);
    else attributes.Exclude(faRequired);
    SetAttributes(attributes);
}

// Takes an engine or a framework definition; another source goes to the base class. A framework
// definition supplies only number, name, type, size and attributes, so the remaining properties of
// this item keep the values they had.
void TVARNOKFieldDef::Assign(const TPersistent* Source) {
    const auto* engineDef = dynamic_cast<const TVARNOKFieldDef*>(Source);
    const auto* frameworkDef = dynamic_cast<const TFieldDef*>(Source);
    if (engineDef == nullptr && frameworkDef == nullptr) {
        TNamedItem::Assign(Source);
        return;
    }
    // The bracket holds the collection's change notices together until the copy is done. It has to
    // be closed on the failing path too, or the update count would stay raised.
    BeginCollectionUpdate();
    try {
        if (engineDef != nullptr) {
            FFieldNo = engineDef->FFieldNo;
            SetName(engineDef->Name());
            // Type and size are copied as a pair, past the setters: `SetDataType` would put the
            // default size in between and `SetSize` would check a value the source already holds.
            FDataType = engineDef->FDataType;
            FSize = engineDef->FSize;
            FAttributes = engineDef->FAttributes;
            FDefaultValue = engineDef->FDefaultValue;
            FMinValue = engineDef->FMinValue;
            FMaxValue = engineDef->FMaxValue;
            FDescription = engineDef->FDescription;
            FCharCase = engineDef->FCharCase;
            FCompression = engineDef->FCompression;
        } else {
            FFieldNo = frameworkDef->FieldNo();
            SetName(frameworkDef->Name());
            FDataType = frameworkDef->DataType();
            FSize = frameworkDef->Size();
            FAttributes = frameworkDef->Attributes();
        }
    } catch (...) {
        EndCollectionUpdate();
        throw;
    }
    EndCollectionUpdate();
}

// The opposite direction, into a framework definition. Default, minimum, maximum, description,
// character case and compression are not handed over.
void TVARNOKFieldDef::AssignTo(TPersistent& Dest) const {
    auto* dest = dynamic_cast<TFieldDef*>(&Dest);
    if (dest == nullptr) {
        TNamedItem::AssignTo(Dest);
        return;
    }
    TCollection* collection = dest->Collection();
    // A definition may stand alone without a collection, so both ends of the bracket test for
    // null.
    if (collection != nullptr) collection->BeginUpdate();
    try {
        dest->SetFieldNo(FFieldNo);
        dest->SetName(Name());
        dest->SetDataType(FDataType);
        dest->SetSize(FSize);
        // Precision and the calculated flag have no source here; they are reset so that a reused
        // target does not keep earlier values.
        dest->SetPrecision(0);
        dest->SetAttributes(FAttributes);
        dest->SetInternalCalcField(false);
    } catch (...) {
        if (collection != nullptr) collection->EndUpdate();
        throw;
    }
    if (collection != nullptr) collection->EndUpdate();
}

TVARNOKFieldDefs::TVARNOKFieldDefs(TDataSet* DataSet)
    : TDefCollection(DataSet, DataSet, &MakeCollectionItem<TVARNOKFieldDef>) {}

TVARNOKFieldDef* TVARNOKFieldDefs::Add(const std::string& Name, TFieldType DataType, int Size,
                                       bool Required, const std::string& DefaultValue,
                                       const std::string& MinValue, const std::string& MaxValue,
                                       const std::string& Description, TFieldCharCase CharCase,
                                       uint8_t Compression) {
    return Add(0, Name, DataType, Size, Required, DefaultValue, MinValue, MaxValue, Description,
               CharCase, Compression);
}

TVARNOKFieldDef* TVARNOKFieldDefs::Add(int FieldNo, const std::string& Name, TFieldType DataType,
                                       int Size, bool Required, const std::string& DefaultValue,
                                       const std::string& MinValue, const std::string& MaxValue,
                                       const std::string& Description, TFieldCharCase CharCase,
                                       uint8_t Compression) {
    // Refused before an item is created, so a missing name leaves the collection as it was.
    if (Name.empty()) DatabaseError("Field name missing", DataSet());
    return AddFilled<TVARNOKFieldDef>([&](TVARNOKFieldDef& def) {
        def.SetFieldNo(FieldNo);
        def.SetName(Name);
        // The type must come before the size. `SetDataType` stores the default size, then
        // `SetSize` checks the given one against the type and replaces it. A `Size` of 0 replaces
        // it as well, so 0 means a stored size of 0, not the default.
        def.SetDataType(DataType);
        def.SetSize(Size);
        def.SetRequired(Required);
        def.SetDefaultValue(DefaultValue);
        def.SetMinValue(MinValue);
        def.SetMaxValue(MaxValue);
        def.SetDescription(Description);
        def.SetCharCase(CharCase);
        def.SetCompression(Compression);
    });
}

// Raises an error for an unknown name, so callers need no null test. The cast holds because the
// collection's item factory makes this class.
TVARNOKFieldDef* TVARNOKFieldDefs::Find(const std::string& Name) const {
    TNamedItem* item = TDefCollection::Find(Name);
    if (item == nullptr) DatabaseError("Field '" + Name + "' not found", DataSet());
    return static_cast<TVARNOKFieldDef*>(item);
}

void TVARNOKFieldDefs::Update() {
    if (DataSet() == nullptr) return;
    TFieldDefs& frameworkDefs = DataSet()->FieldDefs();
    // The framework's definitions do the refresh. They take over this collection's updated flag
    // first, so a stale mark here makes them stale too, and their resulting flag is copied back.
    frameworkDefs.SetUpdated(Updated());
    frameworkDefs.Update();
    SetUpdated(frameworkDefs.Updated());
}

void TVARNOKFieldDefs::SetItemName(TCollectionItem* Item) {
    // Unnamed definitions are named as the framework's field definitions are.
    auto* def = static_cast<TNamedItem*>(Item);
    // The number comes from the item's ID, not its position: ID 0 gives `Field1` and ID 4 gives
    // `Field5`.
    if (def->Name().empty()) def->SetName("Field" + std::to_string(Item->ID() + 1));
}

// ---------------------------------------------------------------- index definitions

std::string TVARNOKIndexDef::Fields() const {
    // For an expression index the stored text is not a field list, so callers see an empty one
    // while `FFields` keeps the text.
    return FOptions.Contains(ixExpression) ? std::string() : FFields;
}

void TVARNOKIndexDef::SetFields(const std::string& Value) {
    // The same text is still a change on an expression index, because the option has to go and the
    // text becomes a field list.
    if (Value == FFields && !FOptions.Contains(ixExpression)) return;
    FOptions.Exclude(ixExpression);
    FFields = Value;
    Changed(false);
}

void TVARNOKIndexDef::SetDescFields(const std::string& Value) {
    if (Value == FDescFields) return;
    // Naming descending fields makes the index descending. Clearing them leaves the option as it
    // is.
    if (!Value.empty()) FOptions.Include(ixDescending);
    FDescFields = Value;
    Changed(false);
}

void TVARNOKIndexDef::SetOptions(TIndexOptions Value) {
    if (Value == FOptions) return;
    FOptions = Value;
    // Descending without a list means every key field: `A;B` gives the descending fields `A;B`.
    // The new options are stored first because `Fields()` depends on them and yields nothing for
    // an expression index.
    if (FOptions.Contains(ixDescending) && FDescFields.empty()) FDescFields = Fields();
    Changed(false);
}

std::string TVARNOKIndexDef::GetDisplayName() const {
    // Only the displayed text; the primary index keeps its empty name.
    if (Name().empty() && FOptions.Contains(ixPrimary)) return "<Primary>";
    return Name();
}

void TVARNOKIndexDef::Assign(const TPersistent* Source) {
    const auto* engineDef = dynamic_cast<const TVARNOKIndexDef*>(Source);
    const auto* frameworkDef = dynamic_cast<const TIndexDef*>(Source);
    if (engineDef == nullptr && frameworkDef == nullptr) {
        TNamedItem::Assign(Source);
        return;
    }
    BeginCollectionUpdate();
    if (engineDef != nullptr) {
        SetName(engineDef->Name());
        // The members are copied directly because the setters affect each other: `SetFields` would
        // remove the expression option and `SetDescFields` could add the descending one.
        FFields = engineDef->FFields;
        FDescFields = engineDef->FDescFields;
        FOptions = engineDef->FOptions;
        FCompression = engineDef->FCompression;
    } else {
        SetName(frameworkDef->Name());
        FFields = frameworkDef->Fields();
        FDescFields = frameworkDef->DescFields();
        FOptions = frameworkDef->Options();
        // A framework definition supplies no compression here, so an earlier setting of this item
        // is cleared.
        FCompression = icNone;
    }
    EndCollectionUpdate();
}

void TVARNOKIndexDef::AssignTo(TPersistent& Dest) const {
    auto* dest = dynamic_cast<TIndexDef*>(&Dest);
    if (dest == nullptr) {
        TNamedItem::AssignTo(Dest);
        return;
    }
    TCollection* collection = dest->Collection();
    if (collection != nullptr) collection->BeginUpdate();
    dest->SetName(Name());
    dest->SetFields(Fields());
    dest->SetDescFields(FDescFields);
    // The options go last, so the complete stored set has the final word over whatever the field
    // lists imply.
    dest->SetOptions(FOptions);
    if (collection != nullptr) collection->EndUpdate();
}

TVARNOKIndexDefs::TVARNOKIndexDefs(TDataSet* DataSet)
    : TDefCollection(DataSet, DataSet, &MakeCollectionItem<TVARNOKIndexDef>) {}

TVARNOKIndexDef* TVARNOKIndexDefs::Add(const std::string& Name, const std::string& Fields,
                                       TIndexOptions Options, const std::string& DescFields,
                                       TIndexCompression Compression) {
    if (IndexOf(Name) >= 0) DatabaseError("Duplicate index name '" + Name + "'", DataSet());
    return AddFilled<TVARNOKIndexDef>([&](TVARNOKIndexDef& def) {
        def.SetName(Name);
        // The fields come before the options, since `SetOptions` may copy them into an empty
        // descending list.
        def.SetFields(Fields);
        def.SetDescFields(DescFields);
        // Descending fields made the index descending; the options keep that.
        if (def.Options().Contains(ixDescending)) Options.Include(ixDescending);
        // This replaces the whole set. With fields `A;B`, descending fields `B` and no options,
        // `SetDescFields` has added the descending option; without the merge above it would be
        // lost here.
        def.SetOptions(Options);
        def.SetCompression(Compression);
    });
}

TVARNOKIndexDef* TVARNOKIndexDefs::Find(const std::string& Name) const {
    TNamedItem* item = TDefCollection::Find(Name);
    if (item == nullptr) DatabaseError("Index '" + Name + "' not found", DataSet());
    return static_cast<TVARNOKIndexDef*>(item);
}

// Searches twice: an index on exactly these fields wins wherever it stands, and only then the
// first index that begins with them. Returns null when neither exists.
TVARNOKIndexDef* TVARNOKIndexDefs::GetIndexForFields(const std::string& Fields, bool CaseInsensitive) {
    Update();
    auto usable = [&](const TVARNOKIndexDef* def) {
        const TIndexOptions options = def->Options();
        if (options.Contains(ixDescending) || options.Contains(ixExpression)) return false;
        // A case-insensitive request needs an index with that option; a request without it accepts
        // both kinds.
        return !CaseInsensitive || options.Contains(ixCaseInsensitive);
    };
    for (int i = 0; i < Count(); ++i)
        if (usable(Items(i)) && SameText(Items(i)->Fields(), Fields)) return Items(i);
    for (int i = 0; i < Count(); ++i) {
        const std::string fields = Items(i)->Fields();
        if (!usable(Items(i)) || fields.size() < Fields.size()) continue;
        // The match must end at a field boundary. `City` fits `City;Name`, where position 4 holds
        // a semicolon, but not `CityCode`. The length test above keeps that position within the
        // string.
        if (SameText(std::string_view(fields).substr(0, Fields.size()), Fields) &&
            (fields.size() == Fields.size() || fields[Fields.size()] == ';'))
            return Items(i);
    }
    return nullptr;
}

// The form for callers that cannot go on without an index: a null result becomes an error.
TVARNOKIndexDef* TVARNOKIndexDefs::FindIndexForFields(const std::string& Fields) {
    TVARNOKIndexDef* def = GetIndexForFields(Fields, false);
    if (def == nullptr) DatabaseError("No index for fields '" + Fields + "'", DataSet());
    return def;
}

void TVARNOKIndexDefs::Update() {
    // The dataset does the refresh; a collection without one keeps the definitions it has.
    if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
}

}  // namespace varnok4
