#include "gen4/server/server_objects.h"

#include <atomic>
#include <random>

namespace varnok4 {

namespace {

// Starts at a random point, so that handles say nothing about how many
// objects other clients made before.
uint32_t NextHandle() {
    static std::atomic<uint32_t> counter{std::random_device{}()};
    uint32_t handle = 0;
    while (handle == 0) handle = counter.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

}  // namespace

uint32_t TServerObjects::Add(const TServerObject& object) {
    uint32_t handle = NextHandle();
    // After a wrap of the counter a number may still be in use here.
    while (Objects.count(handle) != 0) handle = NextHandle();
    Objects.emplace(handle, object);
    return handle;
}

const TServerObject* TServerObjects::Find(uint32_t handle, TServerObjectKind kind) const {
    auto it = Objects.find(handle);
    if (it == Objects.end() || it->second.Kind != kind) return nullptr;
    return &it->second;
}

TServerObject* TServerObjects::FindForChange(uint32_t handle, TServerObjectKind kind) {
    auto it = Objects.find(handle);
    if (it == Objects.end() || it->second.Kind != kind) return nullptr;
    return &it->second;
}

uint32_t TServerObjects::HandleOf(const TDataDirectory* directory) const {
    for (const auto& [handle, object] : Objects) {
        if (object.Kind == okDatabase && object.Directory == directory) return handle;
    }
    return 0;
}

void TServerObjects::Remove(uint32_t handle) { Objects.erase(handle); }

void TServerObjects::RemoveDirectory(const TDataDirectory* directory) {
    std::erase_if(Objects, [&](const auto& entry) { return entry.second.Directory == directory; });
}

}  // namespace varnok4
