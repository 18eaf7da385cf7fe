#include "gen4/support/safe_object.h"

#include <cstring>
#include <deque>
#include <vector>

#include "gen4/support/sync.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

constexpr int SlotBits = 20;
constexpr uint32_t SlotMask = (1u << SlotBits) - 1;
constexpr uint32_t SlotLimit = 1u << SlotBits;
// Generations run 1..2047 so that a handle is never 0 and never has bit 31 set.
constexpr uint32_t GenerationLimit = 1u << (31 - SlotBits);
// Freed slots wait in line until this many are queued before one is reused.
constexpr size_t FreeSlotsBeforeReuse = 1024;

struct HandleEntry {
    TSafeObject* Object = nullptr;  // nullptr while the slot is free
    SafeObjectKind Kind{};
    uint32_t Generation = 1;
};

class HandleTable {
public:
    int32_t Register(TSafeObject* object, SafeObjectKind kind) {
        CriticalSectionGuard guard(&Lock);
        uint32_t slot;
        if (FreeSlots.size() > FreeSlotsBeforeReuse || (Entries.size() == SlotLimit && !FreeSlots.empty())) {
            slot = FreeSlots.front();
            FreeSlots.pop_front();
        } else if (Entries.size() < SlotLimit) {
            slot = uint32_t(Entries.size());
            Entries.emplace_back();
        } else {
            throw platform::EOutOfMemory();
        }
        HandleEntry& entry = Entries[slot];
        entry.Object = object;
        entry.Kind = kind;
        return int32_t((entry.Generation << SlotBits) | slot);
    }

    void Unregister(int32_t handle) {
        CriticalSectionGuard guard(&Lock);
        HandleEntry* entry = Find(handle);
        if (entry == nullptr) return;
        entry->Object = nullptr;
        entry->Generation = entry->Generation % (GenerationLimit - 1) + 1;
        FreeSlots.push_back(uint32_t(handle) & SlotMask);
    }

    TSafeObject* Lookup(int32_t handle, SafeObjectKind kind) {
        CriticalSectionGuard guard(&Lock);
        HandleEntry* entry = Find(handle);
        if (entry == nullptr || entry->Kind != kind) return nullptr;
        // The table lock is re-entrant, so an heir's own validity test may look
        // handles up as well.
        return entry->Object->IsValid() ? entry->Object : nullptr;
    }

    bool Names(int32_t handle, const TSafeObject* object) {
        CriticalSectionGuard guard(&Lock);
        HandleEntry* entry = Find(handle);
        return entry != nullptr && entry->Object == object;
    }

private:
    // The live entry that `handle` names; caller holds the lock.
    HandleEntry* Find(int32_t handle) {
        if (handle <= 0) return nullptr;
        const uint32_t slot = uint32_t(handle) & SlotMask;
        const uint32_t generation = uint32_t(handle) >> SlotBits;
        if (slot >= Entries.size()) return nullptr;
        HandleEntry& entry = Entries[slot];
        if (entry.Object == nullptr || entry.Generation != generation) return nullptr;
        return &entry;
    }

    TCriticalSection Lock;
    std::vector<HandleEntry> Entries;  // indexed by slot
    std::deque<uint32_t> FreeSlots;    // freed slots, oldest first
};

// Built on first use, so it outlives every object registered in it.
HandleTable& Table() {
    static HandleTable table;
    return table;
}

}  // namespace

TSafeObject::TSafeObject(SafeObjectKind kind) : Handle(0), Kind(kind) {
    Handle = Table().Register(this, kind);
    Signature[0] = char(SafeObjectSignatureLength);
    std::memcpy(Signature + 1, SafeObjectSignature, SafeObjectSignatureLength);
}

TSafeObject::~TSafeObject() {
    // Leave the table first, so no lookup can find an object whose stamp is wiped.
    Table().Unregister(Handle);
    Signature[0] = 0;
}

bool TSafeObject::IsValid() const {
    if (Signature[0] != char(SafeObjectSignatureLength) ||
        std::memcmp(Signature + 1, SafeObjectSignature, SafeObjectSignatureLength) != 0)
        return false;
    return Table().Names(Handle, this);
}

bool TSafeObject::IsValid(int32_t handle, SafeObjectKind kind) { return Lookup(handle, kind) != nullptr; }

TSafeObject* TSafeObject::Lookup(int32_t handle, SafeObjectKind kind) { return Table().Lookup(handle, kind); }

}  // namespace varnok4
