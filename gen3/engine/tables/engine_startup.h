// Starting and stopping generation 3's engine, and its current session.
//
// Generation 3 has no engine object: the engine is a few process-wide values (the
// started flag, the current session, the error context, the locale list) and the
// routines below. `StartEngine` starts the library (gen3/support), then the file
// registry, then makes the default session and makes it current; `StopEngine`
// undoes that in the reverse order. Both do nothing when there is nothing to do,
// so a second start makes no second default session and a second stop frees
// nothing twice. Sessions are used by the main thread only; the current session
// is one process-wide value without a lock.
//
// Seams:
// - The file registry (gen3/engine/files) is reached through the hooks of
//   gen3/support/os_files.h. `StartEngine` installs the registry's own hooks when
//   none are installed (a test may install others first), makes the registry
//   through them right after `LibraryStartup`, and `StopEngine` frees it right
//   before `LibraryShutdown`.
// - The token pool joins `LibraryStartup` and `LibraryShutdown` when it arrives.
#pragma once

#include <cstdint>
#include <memory>

#include "gen3/engine/tables/data_session.h"

namespace varnok3 {

// Starts the engine: the library, the file registry, the default session (id 0),
// which becomes current. Nothing when it runs already.
void StartEngine();
// Frees the default session, clears the current session, frees the file registry
// and stops the library. Nothing when the engine is not running.
void StopEngine();
bool EngineStarted();

// The current session; raises 10758 ("The database engine is not initialized")
// when the engine is not running.
TDataSession& GetCurrentSession();
// Makes a session current, unchecked; the session components call it before they
// work with the engine. Null leaves no session current.
void SetCurrentSession(TDataSession* session);
// The default session while the engine runs; null otherwise.
TDataSession* DefaultSession();

// A new session of the caller's; `FreeSession` frees it (nothing for none).
std::unique_ptr<TDataSession> CreateSession(int32_t sessionId);
void FreeSession(std::unique_ptr<TDataSession>& session);

// Called by a session as it ends: a current session that ends hands the role to
// the default session, or to none when it is the default session itself.
void SessionEnding(const TDataSession* session);

}  // namespace varnok3
