/*
 * Keeps the ownership tree and the free-notification links consistent while components enter,
 * leave, load and die. FOwner and the owner's FComponents are two ends of one link, and
 * FreeNotification enters each partner in the other's FFreeNotifies, so changes are made on both
 * sides. FreeComponent runs BeforeDestruction while the object is still whole and then deletes it,
 * and the destructor frees the owned components. Loading is a bracket: BeginLoading flags the
 * whole tree, and EndLoading clears csReading and calls Loaded on each component.
 */
#include "platform/component.h"

#include <algorithm>

#include "platform/exceptions.h"

namespace platform {

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {}

TComponent::~TComponent() {
    // A component freed without BeforeDestruction still leaves every list it is in.
    if (!FDestructionStarted) TComponent::BeforeDestruction();
    // The derived parts are already gone here, so the virtual Notification calls made from now on
    // reach TComponent's own version.
    DestroyComponents();
    if (FOwner != nullptr) FOwner->RemoveComponent(this);
    // Links made after BeforeDestruction emptied the list are only cut, without a Notification, so
    // no partner keeps this object in its list.
    while (!FFreeNotifies.empty()) {
        TComponent* partner = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        partner->UnlinkFreeNotification(this);
    }
}

void TComponent::SetName(const std::string& NewName) { FName = NewName; }

void TComponent::InsertComponent(TComponent* AComponent) {
    if (AComponent->FOwner != nullptr && AComponent->FOwner != this)
        AComponent->FOwner->RemoveComponent(AComponent);
    if (std::find(FComponents.begin(), FComponents.end(), AComponent) == FComponents.end())
        FComponents.push_back(AComponent);
    // Set before notifying, so handlers already see the new owner. Inserting a listed component
    // again adds no duplicate but does notify again.
    AComponent->FOwner = this;
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it == FComponents.end()) return;
    Notification(AComponent, opRemove);
    // Handlers may have changed the list, which invalidates the iterator, so the position is
    // looked up again.
    it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it != FComponents.end()) FComponents.erase(it);
    AComponent->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
    while (!FComponents.empty()) {
        TComponent* last = FComponents.back();
        // Taken off the list first, so a component that frees siblings cannot free it twice.
        FComponents.pop_back();
        last->FOwner = nullptr;
        Notification(last, opRemove);
        FreeComponent(last);
    }
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (AComponent == nullptr || AComponent == this) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (AComponent == nullptr) return;
    UnlinkFreeNotification(AComponent);
    AComponent->UnlinkFreeNotification(this);
}

void TComponent::UnlinkFreeNotification(TComponent* AComponent) {
    auto it = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent);
    if (it != FFreeNotifies.end()) FFreeNotifies.erase(it);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
    // A removal also cuts the free-notification link in both directions, before the owned
    // components hear of it.
    if (Operation == opRemove && AComponent != nullptr) RemoveFreeNotification(AComponent);
    // Forward to the owned components; a handler may free components, so walk
    // backwards and re-clamp the index after every call.
    for (int i = static_cast<int>(FComponents.size()) - 1; i >= 0; --i) {
        if (i >= static_cast<int>(FComponents.size())) {
            // The loop's own decrement still follows: with 5 components, if the call at i = 4
            // leaves 2, i drops to 3, is set to 2 here and continues at 1.
            i = static_cast<int>(FComponents.size());
            continue;
        }
        FComponents[i]->Notification(AComponent, Operation);
    }
}

void TComponent::AfterConstruction() {
    // The constructor only stored the owner; InsertComponent adds the list entry and notifies.
    if (FOwner != nullptr) {
        TComponent* owner = FOwner;
        FOwner = nullptr;
        owner->InsertComponent(this);
    }
}

void TComponent::BeforeDestruction() {
    FDestructionStarted = true;
    SetStateTree(csDestroying, true);
    while (!FFreeNotifies.empty()) {
        TComponent* partner = FFreeNotifies.back();
        // Popped and unlinked before the call, so the handler finds the link already gone and the
        // loop can reread the list afterwards.
        FFreeNotifies.pop_back();
        partner->UnlinkFreeNotification(this);
        partner->Notification(this, opRemove);
    }
    if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::SetStateTree(TComponentStateItem Item, bool On) {
    if (On) FComponentState.Include(Item);
    else FComponentState.Exclude(Item);
    for (TComponent* c : FComponents) c->SetStateTree(Item, On);
}

void TComponent::CollectTree(std::vector<TComponent*>& Out) {
    Out.push_back(this);
    for (TComponent* c : FComponents) c->CollectTree(Out);
}

void TComponent::BeginLoading() {
    SetStateTree(csLoading, true);
    SetStateTree(csReading, true);
}

void TComponent::EndLoading() {
    // Cleared across the whole tree before the first Loaded, so a setter that one Loaded calls on
    // another component is not held back by csReading. The list is collected up front, owner
    // before owned, so components added meanwhile do not disturb the walk.
    SetStateTree(csReading, false);
    std::vector<TComponent*> all;
    CollectTree(all);
    for (TComponent* c : all) c->Loaded();
}

void TComponent::Loaded() { FComponentState.Exclude(csLoading); }

void FreeComponent(TComponent* Component) {
    if (Component == nullptr) return;
    if (!Component->FDestructionStarted && !Component->ReleaseInstance()) {
        // It outlives this holder; an owner that is going away marked it as dying.
        Component->SetStateTree(csDestroying, false);
        return;
    }
    if (!Component->FDestructionStarted) Component->BeforeDestruction();
    delete Component;
}

void DatabaseError(const std::string& Message, const TComponent* Component) {
    if (Component != nullptr && !Component->Name().empty())
        throw EDatabaseError(Component->Name() + ": " + Message);
    throw EDatabaseError(Message);
}

}  // namespace platform
