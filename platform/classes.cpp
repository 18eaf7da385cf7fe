/*
 * Supplies run-time class names, assignment between persistent objects, and an ordered collection
 * that owns its items. Assignment is a double dispatch: the target's Assign calls the source's
 * AssignTo, whose base version raises the error. Collection changes are reported through Update,
 * which is held back while FUpdateCount is above zero, so BeginUpdate and EndUpdate calls must be
 * paired.
 */
#include "platform/classes.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/exceptions.h"

namespace platform {

// The dynamic type's name is demangled and cut after its last "::", so platform::TCollection gives
// TCollection; if demangling fails, the mangled name is used instead.
std::string TObject::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    const size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void TPersistent::Assign(const TPersistent* Source) {
    // AssignError throws, so a null Source is never dereferenced below.
    if (Source == nullptr) AssignError(nullptr);
    Source->AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& Dest) const { Dest.AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
    throw EConvertError("Cannot assign a " + (Source ? Source->ClassName() : std::string("nil")) +
                        " to a " + ClassName());
}

// ---------------------------------------------------------------- items

TCollectionItem::TCollectionItem(TCollection* Collection) : FCollection(Collection) {}

int TCollectionItem::Index() const { return FCollection != nullptr ? FCollection->IndexOf(this) : -1; }

void TCollectionItem::SetIndex(int Value) {
    if (FCollection == nullptr) return;
    const int current = Index();
    // Positions outside the list are clamped to the first or last item rather than raising an
    // error.
    if (Value < 0) Value = 0;
    if (Value >= FCollection->Count()) Value = FCollection->Count() - 1;
    if (current != Value) {
        FCollection->MoveItem(current, Value);
        Changed(true);
    }
}

TPersistent* TCollectionItem::GetOwner() const { return FCollection; }

void TCollectionItem::Changed(bool AllItems) {
    // Update receives this item when only it changed, and null when the whole list may have.
    if (FCollection != nullptr && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

void TCollectionItem::BeginCollectionUpdate() {
    if (FCollection != nullptr) FCollection->BeginUpdate();
}

void TCollectionItem::EndCollectionUpdate() {
    if (FCollection != nullptr) FCollection->EndUpdate();
}

// ---------------------------------------------------------------- collection

TCollection::TCollection(TPersistent* Owner, TCollectionItemClass ItemClass)
    : FOwner(Owner), FItemClass(ItemClass) {}

TCollection::~TCollection() {
    // Items go without notifications: the collection is going away.
    FUpdateCount = 1;
    FItems.clear();
}

TCollectionItem* TCollection::Items(int Index) const {
    if (Index < 0 || Index >= Count()) throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    return FItems[Index].get();
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int Index) {
    if (Index < 0 || Index > Count()) throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    std::unique_ptr<TCollectionItem> item = FItemClass(*this);
    // Delete and Clear leave FNextID alone, so a removed item's ID is not handed to a later one.
    item->FID = FNextID++;
    TCollectionItem* raw = item.get();
    FItems.insert(FItems.begin() + Index, std::move(item));
    SetItemName(raw);
    Changed();
    return raw;
}

void TCollection::Delete(int Index) {
    if (Index < 0 || Index >= Count()) throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    FItems.erase(FItems.begin() + Index);
    Changed();
}

void TCollection::Clear() {
    if (FItems.empty()) return;
    // The pair makes the removal of all items end in a single Update call.
    BeginUpdate();
    FItems.clear();
    EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int ID) const {
    for (const auto& item : FItems)
        if (item->FID == ID) return item.get();
    return nullptr;
}

int TCollection::IndexOf(const TCollectionItem* Item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == Item) return static_cast<int>(i);
    return -1;
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

// Update runs only once the outermost pair is closed; a surplus call leaves the count at 0.
void TCollection::EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
    Changed();
}

void TCollection::Changed() {
    if (FUpdateCount == 0) Update(nullptr);
}

// To is the final position: moving 0 to 2 in A B C D leaves B C D after the erase, then gives B C
// A D. Both indexes must be valid; SetIndex clamps its target beforehand.
void TCollection::MoveItem(int From, int To) {
    std::unique_ptr<TCollectionItem> item = std::move(FItems[From]);
    FItems.erase(FItems.begin() + From);
    FItems.insert(FItems.begin() + To, std::move(item));
}

void TCollection::Assign(const TPersistent* Source) {
    const auto* source = dynamic_cast<const TCollection*>(Source);
    if (source == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // Without this test, Clear would empty the source before it is copied.
    if (source == this) return;
    BeginUpdate();
    try {
        Clear();
        for (const auto& item : source->FItems) Add()->Assign(item.get());
    } catch (...) {
        // Restores the count before passing the error on; the old items are already gone and those
        // added so far stay.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

}  // namespace platform
