// The session list of the engine component: registration, lookup by name,
// automatic session numbers and the default session.
#include <algorithm>

#include "gen4/components/engine_component.h"
#include "gen4/components/session_component.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/collation.h"
#include "gen4/support/sync.h"

namespace varnok4 {

using namespace platform;

namespace {

// Made by the components unit; cleared when it is freed.
TVARNOKSession* DefaultSession = nullptr;

}  // namespace

// Lets the session component forget the default session when it is freed.
void ForgetDefaultSession(const TVARNOKSession* Session) {
    // The comparison is by address, so the end of another session leaves the default in place.
    // After a match, GetDefaultSession and a FindSession call with an empty name give nullptr
    // until CreateDefaultSession runs again.
    if (DefaultSession == Session) DefaultSession = nullptr;
}

TVARNOKEngine& RequireGlobalEngine() {
    TVARNOKEngine* engine = GetGlobalEngine();
    if (engine == nullptr) DatabaseError("The engine is not available");
    return *engine;
}

TVARNOKSession* GetDefaultSession() { return DefaultSession; }

TVARNOKSession* CreateDefaultSession() {
    // The smart pointer owns the component until release, so a name that SetSessionName refuses
    // frees it before DefaultSession can point to it.
    ComponentPtr<TVARNOKSession> session = CreateComponent<TVARNOKSession>();
    session->SetSessionName(DefaultSessionName);
    DefaultSession = session.get();
    // From here the engine component frees it with its other sessions.
    return session.release();
}

// Registering the same entry twice keeps one entry, so a single UnregisterSession is enough to
// take it out.
void TVARNOKEngine::RegisterSession(TEngineSessionEntry* Session) {
    CriticalSectionGuard guard(FSessionsLock.get());
    if (std::find(FSessions.begin(), FSessions.end(), Session) == FSessions.end())
        FSessions.push_back(Session);
}

void TVARNOKEngine::UnregisterSession(TEngineSessionEntry* Session) {
    CriticalSectionGuard guard(FSessionsLock.get());
    auto it = std::find(FSessions.begin(), FSessions.end(), Session);
    if (it != FSessions.end()) FSessions.erase(it);
}

int TVARNOKEngine::SessionCount() const {
    CriticalSectionGuard guard(FSessionsLock.get());
    return static_cast<int>(FSessions.size());
}

// An empty name means the default session and never reaches the list. Otherwise the earliest
// registered match wins, without regard to case, and entries that are not TVARNOKSession are
// passed over.
TVARNOKSession* TVARNOKEngine::FindSession(const std::string& Name) const {
    if (Name.empty()) return GetDefaultSession();
    CriticalSectionGuard guard(FSessionsLock.get());
    for (TEngineSessionEntry* entry : FSessions) {
        auto* session = dynamic_cast<TVARNOKSession*>(entry);
        if (session != nullptr && CompareNamesNoCase(session->SessionName(), Name) == 0)
            return session;
    }
    return nullptr;
}

TVARNOKSession* TVARNOKEngine::GetSession(const std::string& Name) const {
    TVARNOKSession* session = FindSession(Name);
    if (session == nullptr) DatabaseError("Session name '" + Name + "' is not valid");
    return session;
}

// Hands out the lowest free number: slots {true, false, true} give 1, while three used slots give
// 3 and the list grows by one. The number is taken before push_back, which invalidates the
// iterator.
int32_t TVARNOKEngine::AllocateAutoSessionNumber() {
    CriticalSectionGuard guard(FSessionsLock.get());
    auto free = std::find(FAutoSessionNumbers.begin(), FAutoSessionNumbers.end(), false);
    const auto number = static_cast<int32_t>(free - FAutoSessionNumbers.begin());
    if (free == FAutoSessionNumbers.end()) FAutoSessionNumbers.push_back(true);
    else *free = true;
    return number;
}

// A negative number means that no automatic name was held. The slot is only cleared, so the list
// never shrinks here and the next allocation can reuse the number.
void TVARNOKEngine::ReleaseAutoSessionNumber(int32_t Number) {
    if (Number < 0) return;
    CriticalSectionGuard guard(FSessionsLock.get());
    if (size_t(Number) < FAutoSessionNumbers.size()) FAutoSessionNumbers[size_t(Number)] = false;
}

}  // namespace varnok4
