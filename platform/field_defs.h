// Field and index definitions: the collections that describe a dataset's
// columns (`TFieldDefs`) and indexes (`TIndexDefs`), and their named items.
//
// A definition collection belongs to a dataset. Definitions are "updated" when
// they reflect the dataset's source; `Update` refreshes them through the
// dataset (`TDataSet::InitFieldDefs`, `TDataSet::UpdateIndexDefs`). A change to
// a collection's items calls its `OnUpdate`, which by default reports the
// change to the dataset's `DefChanged`; the dataset's own `FieldDefs`, which it
// fills itself at open, report nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/classes.h"
#include "platform/db_types.h"
#include "platform/fields.h"

namespace platform {

class TDataSet;

class TNamedItem : public TCollectionItem {
public:
    using TCollectionItem::TCollectionItem;
    const std::string& Name() const { return FName; }
    virtual void SetName(const std::string& Value);
    std::string GetDisplayName() const override { return FName; }

private:
    std::string FName;
};

class TDefCollection : public TCollection {
public:
    TDefCollection(TDataSet* DataSet, TPersistent* Owner, TCollectionItemClass ItemClass);

    TDataSet* DataSet() const { return FDataSet; }
    bool Updated() const { return FUpdated; }
    void SetUpdated(bool Value) { FUpdated = Value; }
    // The first item of that name (without regard to case), or null.
    TNamedItem* Find(const std::string& Name) const;
    int IndexOf(const std::string& Name) const;
    void GetItemNames(std::vector<std::string>& Names) const;
    TNotifyEvent OnUpdate;

protected:
    void Update(TCollectionItem* Item) override;
    // Adds an item inside one update bracket and lets `fill` set it; an item
    // whose filling fails is taken out again.
    template <class Item, class Fill>
    Item* AddFilled(Fill&& fill) {
        BeginUpdate();
        Item* item = nullptr;
        try {
            item = static_cast<Item*>(TCollection::Add());
            fill(*item);
        } catch (...) {
            if (item != nullptr) Delete(item->Index());
            EndUpdate();
            throw;
        }
        EndUpdate();
        return item;
    }

private:
    TDataSet* FDataSet;
    bool FUpdated = false;
};

class TFieldDef : public TNamedItem {
public:
    explicit TFieldDef(TCollection* Collection) : TNamedItem(Collection) {}

    // The column number: the stored one, or the position + 1 when none was stored.
    int FieldNo() const { return FFieldNo > 0 ? FFieldNo : Index() + 1; }
    void SetFieldNo(int Value) { FFieldNo = Value; }
    TFieldType DataType() const { return FDataType; }
    void SetDataType(TFieldType Value);
    int Size() const { return FSize; }
    void SetSize(int Value);
    int Precision() const { return FPrecision; }
    void SetPrecision(int Value);
    TFieldAttributes Attributes() const { return FAttributes; }
    void SetAttributes(TFieldAttributes Value);
    bool Required() const { return FAttributes.Contains(faRequired); }
    void SetRequired(bool Value);
    bool InternalCalcField() const { return FInternalCalcField; }
    void SetInternalCalcField(bool Value);

    // The field class of the definition's type in its dataset; null when no class holds it.
    TFieldClass FieldClass() const;
    // A field of that class for the definition, owned by Owner and added to the dataset.
    TField* CreateField(TComponent& Owner);

    void Assign(const TPersistent* Source) override;

private:
    int FFieldNo = 0;
    TFieldType FDataType = ftUnknown;
    int FSize = 0;
    int FPrecision = 0;
    TFieldAttributes FAttributes;
    bool FInternalCalcField = false;
};

class TFieldDefs : public TDefCollection {
public:
    explicit TFieldDefs(TDataSet* DataSet);

    TFieldDef* Items(int Index) const { return static_cast<TFieldDef*>(TCollection::Items(Index)); }
    // "Field name missing" for an empty name.
    TFieldDef* Add(const std::string& Name, TFieldType DataType, int Size = 0, bool Required = false);
    TFieldDef* AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }
    // "Field '%s' not found" when there is none.
    TFieldDef* Find(const std::string& Name) const;
    // Refreshes the definitions from the dataset when they are not up to date.
    void Update();

protected:
    void SetItemName(TCollectionItem* Item) override;
    // The per-item change notification stays an overload beside the whole refresh.
    using TDefCollection::Update;
};

class TIndexDef : public TNamedItem {
public:
    explicit TIndexDef(TCollection* Collection) : TNamedItem(Collection) {}

    const std::string& Fields() const { return FFields; }
    void SetFields(const std::string& Value);
    const std::string& DescFields() const { return FDescFields; }
    void SetDescFields(const std::string& Value);
    TIndexOptions Options() const { return FOptions; }
    void SetOptions(TIndexOptions Value);

    void Assign(const TPersistent* Source) override;

private:
    std::string FFields;
    std::string FDescFields;
    TIndexOptions FOptions;
};

class TIndexDefs : public TDefCollection {
public:
    explicit TIndexDefs(TDataSet* DataSet);

    TIndexDef* Items(int Index) const { return static_cast<TIndexDef*>(TCollection::Items(Index)); }
    TIndexDef* Add(const std::string& Name, const std::string& Fields, TIndexOptions Options);
    TIndexDef* AddIndexDef() { return static_cast<TIndexDef*>(TCollection::Add()); }
    // "Index '%s' not found" when there is none.
    TIndexDef* Find(const std::string& Name) const;
    // The first index on exactly these fields, else the first whose field list starts
    // with them; descending and expression indexes never count, and with
    // CaseInsensitive only case-insensitive ones do. Null when none.
    TIndexDef* GetIndexForFields(const std::string& Fields, bool CaseInsensitive);
    // As above, case-sensitive; "No index for fields '%s'" when there is none.
    TIndexDef* FindIndexForFields(const std::string& Fields);
    // Refreshes the definitions through the dataset.
    void Update();

protected:
    // The per-item change notification stays an overload beside the whole refresh.
    using TDefCollection::Update;
};

// A new collection with copies of the definitions whose options share a member
// with IndexTypes (all of them when IndexTypes is empty).
std::unique_ptr<TIndexDefs> GetIndexDefs(const TIndexDefs& IndexDefs, TIndexOptions IndexTypes);

}  // namespace platform
