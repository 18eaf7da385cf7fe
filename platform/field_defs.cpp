/*
 * Keeps the field and index definitions of a dataset and builds field objects from them. Setters
 * report a change through Changed, and the collection's Update hands notices on to the dataset's
 * DefChanged, except while the dataset is loading. The definitions themselves are filled by the
 * dataset: the parameterless Update of each collection asks it for them, for fields until they are
 * marked as updated, for indexes on each call. Collections without a dataset also work, but notify
 * no one and refresh nothing.
 */
#include "platform/field_defs.h"

#include "platform/component.h"
#include "platform/dataset.h"
#include "platform/sametext.h"

namespace platform {

void TNamedItem::SetName(const std::string& Value) {
    // The comparison is exact, so a change of letter case alone is stored and reported too.
    if (Value == FName) return;
    FName = Value;
    Changed(false);
}

// ---------------------------------------------------------------- TDefCollection

TDefCollection::TDefCollection(TDataSet* DataSet, TPersistent* Owner, TCollectionItemClass ItemClass)
    : TCollection(Owner, ItemClass), FDataSet(DataSet) {
    // The lambda holds the bare dataset pointer, so the dataset must still exist whenever OnUpdate
    // fires.
    if (DataSet != nullptr) OnUpdate = [DataSet](TObject* Sender) { DataSet->DefChanged(Sender); };
}

void TDefCollection::Update(TCollectionItem*) {
    // While the dataset is loading, its definitions are still being set one by one, and DefChanged
    // is not called for them.
    if (FDataSet != nullptr && FDataSet->ComponentState().Contains(csLoading)) return;
    if (OnUpdate) OnUpdate(this);
}

// Gives null for an unknown name, whereas the Find of TFieldDefs and TIndexDefs hides this one and
// raises an error. Use this form or IndexOf to test whether a name exists.
TNamedItem* TDefCollection::Find(const std::string& Name) const {
    const int i = IndexOf(Name);
    return i < 0 ? nullptr : static_cast<TNamedItem*>(Items(i));
}

int TDefCollection::IndexOf(const std::string& Name) const {
    // With duplicate names the lowest index wins.
    for (int i = 0; i < Count(); ++i)
        if (SameText(static_cast<TNamedItem*>(Items(i))->Name(), Name)) return i;
    return -1;
}

void TDefCollection::GetItemNames(std::vector<std::string>& Names) const {
    Names.clear();
    for (int i = 0; i < Count(); ++i) Names.push_back(static_cast<TNamedItem*>(Items(i))->Name());
}

// ---------------------------------------------------------------- field definitions

void TFieldDef::SetDataType(TFieldType Value) {
    FDataType = Value;
    // A precision belongs to the type it was set for, so set the type first and the precision
    // after it. Even setting the same type again clears it.
    FPrecision = 0;
    Changed(false);
}

void TFieldDef::SetSize(int Value) {
    FSize = Value;
    Changed(false);
}

void TFieldDef::SetPrecision(int Value) {
    FPrecision = Value;
    Changed(false);
}

void TFieldDef::SetAttributes(TFieldAttributes Value) {
    FAttributes = Value;
    Changed(false);
}

void TFieldDef::SetRequired(bool Value) {
    // The required flag has no member of its own: it lives in FAttributes as faRequired, so a
    // later SetAttributes replaces it as well.
    TFieldAttributes a = FAttributes;
    if (Value) a.Include(faRequired);
    else a.Exclude(faRequired);
    SetAttributes(a);
}

void TFieldDef::SetInternalCalcField(bool Value) {
    FInternalCalcField = Value;
    Changed(false);
}

TFieldClass TFieldDef::FieldClass() const {
    const auto* defs = static_cast<const TDefCollection*>(Collection());
    // The dataset may choose its own class for a type; the default table serves definitions that
    // stand alone.
    if (defs != nullptr && defs->DataSet() != nullptr) return defs->DataSet()->GetFieldClass(FDataType);
    return DefaultFieldClass(FDataType);
}

// Builds a field for Owner from this definition. The dataset is attached last, so the field joins
// it with its name, size, flags and kind already set.
TField* TFieldDef::CreateField(TComponent& Owner) {
    const TFieldClass fieldClass = FieldClass();
    if (fieldClass == nullptr) {
        DatabaseError("Field '" + Name() + "' is of an " +
                      (FDataType == ftUnknown ? "unknown" : "unsupported") + " type");
    }
    TField* field = fieldClass(Owner);
    try {
        field->SetSize(FSize);
        field->SetFieldName(Name());
        field->SetRequired(Required());
        field->SetReadOnly(FAttributes.Contains(faReadonly));
        if (auto* blob = dynamic_cast<TBlobField*>(field)) blob->SetBlobType(FDataType);
        // Fixed length can come from the type or from the faFixed attribute; either one is enough.
        if (auto* text = dynamic_cast<TStringField*>(field))
            if (FDataType == ftFixedChar || FAttributes.Contains(faFixed)) text->SetFixedChar(true);
        if (FInternalCalcField) field->SetFieldKind(fkInternalCalc);
        if (Collection() != nullptr) field->SetDataSet(static_cast<TDefCollection*>(Collection())->DataSet());
    } catch (...) {
        // A half-configured field must not stay behind with Owner; the caller gets the original
        // exception and no field.
        FreeComponent(field);
        throw;
    }
    return field;
}

void TFieldDef::Assign(const TPersistent* Source) {
    const auto* source = dynamic_cast<const TFieldDef*>(Source);
    // A null source or one of another class ends up here and is left to the base class.
    if (source == nullptr) {
        TNamedItem::Assign(Source);
        return;
    }
    BeginCollectionUpdate();
    FFieldNo = source->FFieldNo;
    SetName(source->Name());
    // Written straight to the members, so the setters' separate Changed calls are skipped; the
    // surrounding update bracket covers the whole copy.
    FDataType = source->FDataType;
    FSize = source->FSize;
    FPrecision = source->FPrecision;
    FAttributes = source->FAttributes;
    FInternalCalcField = source->FInternalCalcField;
    EndCollectionUpdate();
}

TFieldDefs::TFieldDefs(TDataSet* DataSet)
    : TDefCollection(DataSet, DataSet, &MakeCollectionItem<TFieldDef>) {}

TFieldDef* TFieldDefs::Add(const std::string& Name, TFieldType DataType, int Size, bool Required) {
    // Checked before an item is added, so a refused call leaves the collection unchanged.
    if (Name.empty()) DatabaseError("Field name missing", DataSet());
    return AddFilled<TFieldDef>([&](TFieldDef& def) {
        def.SetName(Name);
        def.SetDataType(DataType);
        def.SetSize(Size);
        def.SetRequired(Required);
    });
}

TFieldDef* TFieldDefs::Find(const std::string& Name) const {
    TNamedItem* item = TDefCollection::Find(Name);
    if (item == nullptr) DatabaseError("Field '" + Name + "' not found", DataSet());
    return static_cast<TFieldDef*>(item);
}

void TFieldDefs::Update() {
    if (Updated() || DataSet() == nullptr) return;
    DataSet()->InitFieldDefs();
    // Set only after InitFieldDefs returns; if that throws, the mark stays off and the next call
    // tries again.
    SetUpdated(true);
}

void TFieldDefs::SetItemName(TCollectionItem* Item) {
    auto* def = static_cast<TNamedItem*>(Item);
    // The item with ID 0 becomes "Field1"; names already given are kept.
    if (def->Name().empty()) def->SetName("Field" + std::to_string(Item->ID() + 1));
}

// ---------------------------------------------------------------- index definitions

void TIndexDef::SetFields(const std::string& Value) {
    // Unlike the type and size setters of TFieldDef, setting an equal value here reports nothing.
    if (Value == FFields) return;
    FFields = Value;
    Changed(false);
}

void TIndexDef::SetDescFields(const std::string& Value) {
    if (Value == FDescFields) return;
    FDescFields = Value;
    Changed(false);
}

void TIndexDef::SetOptions(TIndexOptions Value) {
    if (Value == FOptions) return;
    FOptions = Value;
    Changed(false);
}

void TIndexDef::Assign(const TPersistent* Source) {
    const auto* source = dynamic_cast<const TIndexDef*>(Source);
    if (source == nullptr) {
        TNamedItem::Assign(Source);
        return;
    }
    BeginCollectionUpdate();
    SetName(source->Name());
    FFields = source->FFields;
    FDescFields = source->FDescFields;
    FOptions = source->FOptions;
    EndCollectionUpdate();
}

TIndexDefs::TIndexDefs(TDataSet* DataSet)
    : TDefCollection(DataSet, DataSet, &MakeCollectionItem<TIndexDef>) {}

TIndexDef* TIndexDefs::Add(const std::string& Name, const std::string& Fields, TIndexOptions Options) {
    return AddFilled<TIndexDef>([&](TIndexDef& def) {
        def.SetName(Name);
        def.SetFields(Fields);
        def.SetOptions(Options);
    });
}

TIndexDef* TIndexDefs::Find(const std::string& Name) const {
    TNamedItem* item = TDefCollection::Find(Name);
    if (item == nullptr) DatabaseError("Index '" + Name + "' not found", DataSet());
    return static_cast<TIndexDef*>(item);
}

// Looks for an index whose field list equals Fields, then for one that begins with it, so an exact
// match wins whatever its position. Gives null when neither exists.
TIndexDef* TIndexDefs::GetIndexForFields(const std::string& Fields, bool CaseInsensitive) {
    Update();
    auto usable = [&](const TIndexDef* def) {
        // Descending and expression indexes are passed over. Asking for CaseInsensitive demands
        // that option, while false accepts indexes with or without it.
        if (def->Options().Contains(ixDescending) || def->Options().Contains(ixExpression)) return false;
        return !CaseInsensitive || def->Options().Contains(ixCaseInsensitive);
    };
    for (int i = 0; i < Count(); ++i)
        if (usable(Items(i)) && SameText(Items(i)->Fields(), Fields)) return Items(i);
    for (int i = 0; i < Count(); ++i) {
        const std::string& f = Items(i)->Fields();
        if (!usable(Items(i)) || f.size() < Fields.size()) continue;
        // The prefix must end at a whole field name: "City" matches "City;Name" but not
        // "CityCode". The size test before it keeps f[Fields.size()] within the text.
        if (SameText(std::string_view(f).substr(0, Fields.size()), Fields) &&
            (f.size() == Fields.size() || f[Fields.size()] == ';'))
            return Items(i);
    }
    return nullptr;
}

TIndexDef* TIndexDefs::FindIndexForFields(const std::string& Fields) {
    TIndexDef* def = GetIndexForFields(Fields, false);
    if (def == nullptr) DatabaseError("No index for fields '" + Fields + "'", DataSet());
    return def;
}

void TIndexDefs::Update() {
    if (DataSet() != nullptr) DataSet()->UpdateIndexDefs();
}

std::unique_ptr<TIndexDefs> GetIndexDefs(const TIndexDefs& IndexDefs, TIndexOptions IndexTypes) {
    // The copy has no dataset, so its Update does nothing and lookups in it see just the
    // definitions copied here.
    auto result = std::make_unique<TIndexDefs>(nullptr);
    for (int i = 0; i < IndexDefs.Count(); ++i) {
        const TIndexDef* def = IndexDefs.Items(i);
        // One shared option is enough: asking for ixPrimary and ixUnique also takes an index that
        // is merely unique. An empty set takes them all.
        if (IndexTypes.Empty() || !(def->Options() * IndexTypes).Empty()) result->AddIndexDef()->Assign(def);
    }
    return result;
}

}  // namespace platform
