// The engine object's lifetime and what it owns above the core: construction
// and destruction, activation, the session list, and the hooks that run program
// code for a session. The rest of the engine object (settings, hooks, errors,
// cipher, words) is core; this part stands here because it makes and frees the
// shared-file registry and the sessions.
#include "gen4/engine/core/data_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "gen4/engine/core/engine_expression_link.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/os.h"

namespace varnok4 {

namespace {

// Operating-system version and family on which locale case mapping must go
// through a copy.
constexpr TCurrency CaseMapCopyOsVersion = 40000;  // 4.0

const char* const DefaultExtensions[TableExtensionCount] = {
    ".dat", ".idx", ".blb",  // table files
    ".dbk", ".ibk", ".bbk",  // backup copies
    ".dup", ".iup", ".bup",  // upgrade copies
    ".dat", ".idx", ".blb",  // temporary tables
};

// Marks a session for local access while program code runs for it.
class TLocalAccessScope {
public:
    // With `restorePrevious` the session gets back the flag it had; otherwise local
    // access is switched off at the end.
    TLocalAccessScope(TLocalAccessSession* session, bool restorePrevious)
        : Session(session), TurnOff(!restorePrevious || !session->GetLocalAccess()) {
        Session->SetLocalAccess(true);
    }
    ~TLocalAccessScope() {
        if (TurnOff) Session->SetLocalAccess(false);
    }
    TLocalAccessScope(const TLocalAccessScope&) = delete;
    TLocalAccessScope& operator=(const TLocalAccessScope&) = delete;

private:
    TLocalAccessSession* Session;
    bool TurnOff;
};

}  // namespace

TDataEngine::TDataEngine() {
    FormatSettingsLock = CriticalSectionCreate();
    CriticalSectionInit(FormatSettingsLock);
    LocaleList = std::make_unique<TDataLocales>(FormatSettingsLock);
    ErrorLock = CriticalSectionCreate();
    CriticalSectionInit(ErrorLock);
    PhysicalFilesLock = CriticalSectionCreate();
    CriticalSectionInit(PhysicalFilesLock);
    MemoryFilesLock = CriticalSectionCreate();
    CriticalSectionInit(MemoryFilesLock);
    Files = std::make_unique<TFileRegistry>(this, PhysicalFilesLock, MemoryFilesLock);
    SessionsLock = CriticalSectionCreate();
    CriticalSectionInit(SessionsLock);

    Signature = DefaultEngineSignature;
    MD5DigestOfText(Signature, SignatureDigest);
    for (size_t i = 0; i < TableExtensionCount; ++i) Extensions[i] = DefaultExtensions[i];
    // Last, so the expression language never reaches a half-built engine.
    ExpressionLink = std::make_unique<TEngineExpressionLink>(*this);
    ExpressionLink->Install();
}

TDataEngine::~TDataEngine() {
    ExpressionLink->Uninstall();
    // Sessions before the shared files: their databases still close table files
    // through the registry, which deactivation empties.
    FreeSessions();
    Deactivate();
    LocaleList.reset();
    Files.reset();
    for (TCriticalSection** lock :
         {&SessionsLock, &PhysicalFilesLock, &MemoryFilesLock, &ErrorLock, &FormatSettingsLock}) {
        CriticalSectionDelete(*lock);
        CriticalSectionFree(*lock);
    }
}

// ---- Activation -------------------------------------------------------------

void TDataEngine::Activate(const std::string& lockFileName, const TDataServerSettings& server) {
    // Read locks pick random bytes of their range.
    std::srand(static_cast<unsigned>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    CaseMapCopy = OsVersionNumber() == CaseMapCopyOsVersion &&
                  OsPlatformId() == OsPlatformSingleByteFamily;
    LockFile = lockFileName.substr(0, MaxEngineTextLength);
    Layout = ComputeLockLayout(LargeFiles);
    LoadCustomFunctions();
    if (ServerMode && !ServerObject) {
        try {
            ServerObject = CreateDataServer(*this, server);
        } catch (...) {
            // An inactive engine holds no catalogue.
            FreeCustomFunctions();
            throw;
        }
    }
    IsActive = true;
}

void TDataEngine::Deactivate() {
    FreeCustomFunctions();
    if (ServerMode) ServerObject.reset();
    // Every shared file goes, and with the memory files the in-memory database.
    Files->FreeAllFiles();
    IsActive = false;
}

void TDataEngine::StartAdminServer() {
    if (ServerMode && ServerObject) ServerObject->StartAdminServer();
}

void TDataEngine::StartMainServer() {
    if (ServerMode && ServerObject) ServerObject->StartMainServer();
}

// ---- Triggers and record errors ---------------------------------------------

void TDataEngine::DoTrigger(uint8_t kind, TDataSession* session, TDataDirectory* directory,
                            TDataCursor* cursor, int32_t recordNumber, uint8_t* recordBuffer1,
                            uint8_t* recordBuffer2) {
    const auto hook = EngineHooks.TriggerHook;
    if (!hook.Installed()) return;
    TLocalAccessScope local(session, /*restorePrevious=*/true);
    hook.Routine(hook.Context, kind, session, directory, cursor, recordNumber, recordBuffer1,
                 recordBuffer2);
}

void TDataEngine::DoErrorEvent(uint8_t kind, TDataSession* session,
                               TDataDirectory* directory, TDataCursor* cursor,
                               int32_t recordNumber, uint8_t* recordBuffer,
                               const std::exception& error, platform::TDataAction& action) {
    action = platform::daFail;
    const auto hook = EngineHooks.ErrorEventHook;
    if (!hook.Installed()) return;
    TLocalAccessScope local(session, /*restorePrevious=*/true);
    hook.Routine(hook.Context, kind, session, directory, cursor, recordNumber, recordBuffer, error,
                 action);
}

void TDataEngine::DoServerProcedure(TDataSession* session, const std::string& procedureName,
                                    std::span<const uint8_t> requestParams, uint16_t& resultCode,
                                    std::vector<uint8_t>& replyParams) {
    resultCode = 0;
    replyParams.clear();
    const auto hook = EngineHooks.OnServerProcedure;
    if (!ServerMode || !hook.Installed()) return;
    TLocalAccessScope local(session, /*restorePrevious=*/false);
    hook.Routine(hook.Context, session, procedureName, requestParams, resultCode, replyParams);
}

// ---- Sessions ---------------------------------------------------------------

TDataSession* TDataEngine::CreateSession() {
    auto session = std::make_unique<TDataSession>(*this);
    TDataSession* made = session.get();
    CriticalSectionGuard guard(SessionsLock);
    Sessions.push_back(std::move(session));
    return made;
}

void TDataEngine::FreeSession(TDataSession* session) {
    CriticalSectionGuard guard(SessionsLock);
    auto it = std::find_if(Sessions.begin(), Sessions.end(),
                           [session](const auto& entry) { return entry.get() == session; });
    if (it == Sessions.end()) return;
    std::unique_ptr<TDataSession> freed = std::move(*it);
    Sessions.erase(it);
}

void TDataEngine::FreeSessions() {
    CriticalSectionGuard guard(SessionsLock);
    while (!Sessions.empty()) {
        std::unique_ptr<TDataSession> freed = std::move(Sessions.back());
        Sessions.pop_back();
    }
}

size_t TDataEngine::SessionCount() {
    CriticalSectionGuard guard(SessionsLock);
    return Sessions.size();
}

}  // namespace varnok4
