// Starting and stopping generation 3's engine, and its current session.
#include "gen3/engine/tables/engine_startup.h"

#include "gen3/engine/files/file_registry.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/os_files.h"
#include "gen3/support/support_routines.h"

namespace varnok3 {

namespace {

bool Started = false;
TDataSession* Current = nullptr;
std::unique_ptr<TDataSession> Default;

}  // namespace

void StartEngine() {
    if (Started) return;
    // The engine's own registry, unless hooks of another were installed before.
    if (!FileRegistryHooks().Create) SetFileRegistryHooks(FileListHooks());
    LibraryStartup();
    try {
        const TFileRegistryHooks& registry = FileRegistryHooks();
        if (registry.Create) registry.Create();
        try {
            Default = std::make_unique<TDataSession>(0);
        } catch (...) {
            if (registry.Free) registry.Free();
            throw;
        }
    } catch (...) {
        // A start that fails leaves the engine stopped, ready to be started again.
        LibraryShutdown();
        throw;
    }
    Current = Default.get();
    Started = true;
}

void StopEngine() {
    if (!Started) return;
    // The default session is the engine's own; a session of a component that is
    // current at this moment stays its owner's to free.
    Default.reset();
    Current = nullptr;
    const TFileRegistryHooks& registry = FileRegistryHooks();
    if (registry.Free) registry.Free();
    LibraryShutdown();
    Started = false;
}

bool EngineStarted() { return Started; }

TDataSession& GetCurrentSession() {
    if (!Started || !Current) RaiseEngineError(VARNOK_NOTINITIALIZED);
    return *Current;
}

void SetCurrentSession(TDataSession* session) { Current = session; }

TDataSession* DefaultSession() { return Default.get(); }

std::unique_ptr<TDataSession> CreateSession(int32_t sessionId) { return std::make_unique<TDataSession>(sessionId); }

void FreeSession(std::unique_ptr<TDataSession>& session) { session.reset(); }

void SessionEnding(const TDataSession* session) {
    if (Current != session) return;
    Current = (Default && Default.get() != session) ? Default.get() : nullptr;
}

}  // namespace varnok3
