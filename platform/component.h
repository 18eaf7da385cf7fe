// Components: named objects that own other components and tell each other
// when one of them comes or goes.
//
// Ownership. A component created with an owner (`CreateOwned`) belongs to it:
// the owner frees it when the owner is freed, last created first. A component
// created without an owner (`CreateComponent`) belongs to the `ComponentPtr`
// that the factory returns. `FreeComponent` frees any heap component, owned or
// not (an owned one leaves its owner's list first).
//
// Construction and destruction run in two steps so that every hook sees the
// whole object: the factories call `AfterConstruction` once the constructor has
// finished (it enters the component into its owner and notifies), and every
// free runs the virtual `BeforeDestruction` before the destructor (it marks the
// component `csDestroying`, tells its free-notification partners and leaves the
// owner). Classes that must act before they die (a dataset closes itself)
// override `BeforeDestruction`. Create components only through the factories.
//
// Notifications. When a component enters or leaves an owner, the owner's
// `Notification` is called, and each component forwards it to the components
// it owns, so every component of a form learns of every insert and removal.
// `FreeNotification` links two components of any owners: each learns of the
// other's destruction through `Notification(..., opRemove)`.
//
// Loading. While a component is read from a stored description it carries
// `csLoading` and `csReading`; setters that depend on other settings only store
// the value then. `EndLoading` clears the flags and calls `Loaded` on the
// component and every component it owns, which applies the stored values.
// Design mode (`csDesigning`) exists as a state but is never set here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/classes.h"
#include "platform/db_types.h"

namespace platform {

enum TComponentStateItem : uint8_t { csLoading, csReading, csWriting, csDestroying, csDesigning };
using TComponentState = TSet<TComponentStateItem>;

enum TOperation : uint8_t { opInsert, opRemove };

class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    virtual void SetName(const std::string& NewName);
    TComponentState ComponentState() const { return FComponentState; }

    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int Index) const { return FComponents.at(Index); }
    // Takes AComponent into this owner's list (from its previous owner, if any).
    void InsertComponent(TComponent* AComponent);
    // Drops AComponent from the list without freeing it.
    void RemoveComponent(TComponent* AComponent);
    // Frees every owned component, last first.
    void DestroyComponents();

    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);
    virtual void Notification(TComponent* AComponent, TOperation Operation);

    virtual void AfterConstruction();
    virtual void BeforeDestruction();
    // Asked by FreeComponent before anything else: whether this free ends the
    // component. A component that several holders share (the one engine
    // component of a process) answers false until the last of them frees it;
    // every other component has one holder and answers true.
    virtual bool ReleaseInstance() { return true; }

    void BeginLoading();
    void EndLoading();
    virtual void Loaded();

    TPersistent* GetOwner() const override { return FOwner; }

private:
    friend void FreeComponent(TComponent* Component);
    void SetStateTree(TComponentStateItem Item, bool On);
    void CollectTree(std::vector<TComponent*>& Out);
    void UnlinkFreeNotification(TComponent* AComponent);

    TComponent* FOwner;
    std::string FName;
    TComponentState FComponentState;
    std::vector<TComponent*> FComponents;     // owned, in creation order
    std::vector<TComponent*> FFreeNotifies;   // partners told of this one's destruction
    bool FDestructionStarted = false;
};

// Frees a heap component (runs BeforeDestruction first, once); a shared
// component only loses one holder until the last one frees it.
void FreeComponent(TComponent* Component);

struct ComponentDeleter {
    void operator()(TComponent* Component) const { FreeComponent(Component); }
};

template <class T>
using ComponentPtr = std::unique_ptr<T, ComponentDeleter>;

// A component without owner; the returned pointer owns it.
template <class T, class... Args>
ComponentPtr<T> CreateComponent(Args&&... args) {
    ComponentPtr<T> component(new T(nullptr, std::forward<Args>(args)...));
    component->AfterConstruction();
    return component;
}

// A component that Owner owns and frees.
template <class T, class... Args>
T* CreateOwned(TComponent& Owner, Args&&... args) {
    std::unique_ptr<T> component(new T(&Owner, std::forward<Args>(args)...));
    component->AfterConstruction();
    return component.release();
}

template <class T>
void FreeAndNil(T*& Component) {
    TComponent* c = Component;
    Component = nullptr;
    FreeComponent(c);
}

// Raises EDatabaseError; the message is prefixed "Name: " when Component has a name.
[[noreturn]] void DatabaseError(const std::string& Message, const TComponent* Component = nullptr);

}  // namespace platform
