// Base classes of the framework: objects, persistent (assignable) objects, and
// collections of items.
//
// `TPersistent::Assign` copies another object's state: the destination asks the
// source to `AssignTo` it, so either side may know how to copy; when neither
// does, EConvertError "Cannot assign a X to a Y" is raised.
//
// A `TCollection` owns its items. Items are created only by the collection
// (`Add`, `Insert`) through its item class, so a collection always knows the
// complete item before any hook sees it. `Update` is called once per change,
// or once at the end of an update bracket (`BeginUpdate` ... `EndUpdate`).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;

    // The dynamic class name without namespaces ("TStringField").
    std::string ClassName() const;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TPersistent : public TObject {
public:
    // Copy Source's state into this object; Source may be null.
    virtual void Assign(const TPersistent* Source);
    virtual void AssignTo(TPersistent& Dest) const;
    virtual TPersistent* GetOwner() const { return nullptr; }

protected:
    [[noreturn]] void AssignError(const TPersistent* Source) const;
};

class TCollection;

// An item lives in a collection, or stands alone (Collection null) as a copy
// handed to a caller.
class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* Collection);

    TCollection* Collection() const { return FCollection; }
    int Index() const;  // -1 for an item without collection
    void SetIndex(int Value);  // moves the item within its collection
    int ID() const { return FID; }
    virtual std::string GetDisplayName() const { return ClassName(); }
    std::string DisplayName() const { return GetDisplayName(); }
    TPersistent* GetOwner() const override;

protected:
    // Report a change of this item (or of all items) to the collection.
    void Changed(bool AllItems);
    // An update bracket of the collection, when there is one.
    void BeginCollectionUpdate();
    void EndCollectionUpdate();

private:
    friend class TCollection;
    TCollection* FCollection;
    int FID = 0;
};

using TCollectionItemClass = std::unique_ptr<TCollectionItem> (*)(TCollection&);

template <class T>
std::unique_ptr<TCollectionItem> MakeCollectionItem(TCollection& collection) {
    return std::make_unique<T>(&collection);
}

class TCollection : public TPersistent {
public:
    TCollection(TPersistent* Owner, TCollectionItemClass ItemClass);
    ~TCollection() override;

    int Count() const { return static_cast<int>(FItems.size()); }
    TCollectionItem* Items(int Index) const;
    TCollectionItem* Add();
    TCollectionItem* Insert(int Index);
    void Delete(int Index);
    void Clear();
    TCollectionItem* FindItemID(int ID) const;
    int IndexOf(const TCollectionItem* Item) const;

    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    // Replaces the items with copies of Source's (each new item assigns from its counterpart).
    void Assign(const TPersistent* Source) override;
    TPersistent* GetOwner() const override { return FOwner; }

protected:
    // Called once per change; Item is null when the whole collection changed.
    virtual void Update(TCollectionItem* Item) {}
    // Gives a new item its name, for collections whose items are named.
    virtual void SetItemName(TCollectionItem* Item) {}
    void Changed();

private:
    friend class TCollectionItem;
    void MoveItem(int From, int To);

    TPersistent* FOwner;
    TCollectionItemClass FItemClass;
    std::vector<std::unique_ptr<TCollectionItem>> FItems;
    int FNextID = 0;
    int FUpdateCount = 0;
};

}  // namespace platform
