// The engine component: settings, activation and the one shared instance.
#include "gen4/components/engine_component.h"

#include <algorithm>

#include "gen4/components/engine_bridges.h"
#include "gen4/components/functions.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/maintenance/old_table_header.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/data_server.h"
#include "gen4/server/remote_session.h"
#include "gen4/support/sync.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

using namespace platform;

namespace {

// Holders of the one engine component: 0 before it exists, at most 2.
int32_t InstanceCount = 0;
// NewInstance tests this before it counts the new holder, so with one holder the second is let in
// and the count becomes 2, and the third creation raises.
constexpr int32_t MaxInstanceCount = 2;

// Minimums of the buffer limits.
constexpr int32_t MinTableDataBufferSize = 8192;
// The minimums are int32_t like the setter's Value because std::max deduces one type from both
// arguments.
constexpr int32_t MinTableDataBufferCount = 16;
constexpr int32_t MinTableIndexBufferSize = 32768;
constexpr int32_t MinTableIndexBufferCount = 8;
constexpr int32_t MinTableBlobBufferSize = 8192;
constexpr int32_t MinTableBlobBufferCount = 32;
constexpr uint8_t MaxTableFilterIndexThreshhold = 100;

// Text no longer than the limit comes back whole, since substr accepts a count beyond the end. The
// limit counts bytes, and the component's own copy of the setting stays uncut.
std::string Cut(const std::string& text) { return text.substr(0, MaxEngineTextLength); }

// Deleter of FSessionsLock. Being a plain function, it lets the header hold the lock while
// TCriticalSection is only declared there. The section is torn down before its memory is released.
void FreeSection(TCriticalSection* section) {
    if (section == nullptr) return;
    CriticalSectionDelete(section);
    CriticalSectionFree(section);
}

}  // namespace

// ---------------------------------------------------------------- creation and release

TVARNOKEngine::TSettings TVARNOKEngine::DefaultSettings() {
    // Fields not assigned below keep the initialisers of TSettings: etClient, no large file
    // support, FilterRecordCounts true, empty addresses and ServerEncryptedOnly false.
    TSettings s;
    s.EngineSignature = DefaultEngineSignature;
    s.LockFileName = DefaultLockFileName;
    // These values go straight into the struct, past the setters and their minimums, so a changed
    // default has to stay at or above its minimum by itself.
    s.MaxTableDataBufferSize = 32768;
    s.MaxTableDataBufferCount = 8192;
    s.MaxTableIndexBufferSize = 65536;
    s.MaxTableIndexBufferCount = 8192;
    s.MaxTableBlobBufferSize = 32768;
    s.MaxTableBlobBufferCount = 8192;
    // Three per group, data, index and BLOB: the live tables, then backup, upgrade and temporary
    // files. The temporary group uses the same extensions as the live one. The position is also
    // the TTableExtension value, so the order must not change.
    s.Extensions = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                    ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};
    s.TableFilterIndexThreshhold = 1;
    s.TableReadLockWaitTime = 3;
    // 32768 fits because the retry counts are unsigned 16-bit; a signed one would end at 32767.
    // With waits of 3 ms, that many retries add up to 98304 ms, about 98 seconds.
    s.TableReadLockRetryCount = 32768;
    s.TableWriteLockWaitTime = 3;
    s.TableWriteLockRetryCount = 32768;
    s.TableTransLockWaitTime = 3;
    s.TableTransLockRetryCount = 32768;
    s.TableMaxReadLockCount = 100;
    s.ServerName = "PELKAR";
    s.ServerDescription = "VARNOK Database Server";
    s.ServerMainPort = 12005;
    s.ServerMainThreadCacheSize = 10;
    s.ServerAdminPort = 12006;
    s.ServerAdminThreadCacheSize = 1;
    s.ServerFrameMemoryMB = DefaultServerFrameMemoryMB;
    // Clients and server must share it, so it is the remote sessions' default.
    s.ServerEncryptionPassword = DefaultRemoteEncryptionPassword;
    s.ServerConfigFileName = ReplaceOrAppendExtension(DefaultServerConfigFileName, "", ".scf");
    s.ServerConfigPassword = DefaultServerConfigPassword;
    s.AdminInitialPassword = DefaultAdminInitialPassword;
    return s;
}

TVARNOKEngine::TVARNOKEngine(TComponent* AOwner)
    : TComponent(AOwner), FSessionsLock(nullptr, &FreeSection) {
    // The engine and the function catalogue must exist before ApplyDefaultSettings, which empties
    // the catalogue and sets cipher and compression hooks in the engine.
    FEngine = std::make_unique<TDataEngine>();
    FEngine->LoadLocales();
    FFunctions = std::make_unique<TVARNOKFunctions>(this);
    FSessionsLock.reset(CriticalSectionCreate());
    CriticalSectionInit(FSessionsLock.get());
    ApplyDefaultSettings();
    // Each hook receives this component as its context, so the engine must not outlive it; the
    // destructor frees the engine first.
    FEngine->SetFunctionsLoader(this, &FunctionsLoaderBridge);
    FEngine->SetTriggerHook(this, &TriggerBridge);
    FEngine->SetErrorEventHook(this, &ErrorEventBridge);
    InstallServerEventBridges(*FEngine, this);
    // Closed tables of older versions answer their header through the upgrade.
    RegisterOldDataHeaderReader(&OldTableHeaderReader());
    // Registered here, not by static initialisers: the linker drops those of
    // static libraries that nothing else reaches.
    RegisterRemoteClient();
    RegisterServerFactory();
    // Last step, so GetGlobalEngine finds the component only once its engine, lock, defaults and
    // hooks are in place.
    InstallGlobalEngine(this, FEngine.get());
}

// The resets are explicit because members are destroyed in reverse order of declaration: left to
// that, the catalogue and the lock would go before FEngine, which is declared first.
TVARNOKEngine::~TVARNOKEngine() {
    // Engine sessions still alive free the components that stand for them, and
    // those may look into the session list: the list's lock goes last.
    FEngine.reset();
    FFunctions.reset();
    FSessionsLock.reset();
    RegisterOldDataHeaderReader(nullptr);
    // From here GetGlobalEngine finds nothing, so a later NewInstance builds a fresh component and
    // starts counting again.
    InstallGlobalEngine(nullptr, nullptr);
    InstanceCount = 0;
}

// Finds the existing component through the global engine pointer and counts one more holder, or
// builds the first one. A null owner on the second call leaves the current ownership as it is.
TVARNOKEngine* TVARNOKEngine::NewInstance(TComponent* AOwner) {
    if (TVARNOKEngine* existing = GetGlobalEngine()) {
        if (InstanceCount >= MaxInstanceCount) DatabaseError("An engine component already exists");
        ++InstanceCount;
        if (AOwner != nullptr) AOwner->InsertComponent(existing);
        return existing;
    }
    // Until release, the unique_ptr frees the component if AfterConstruction throws. InstanceCount
    // becomes 1 only after that step has succeeded.
    std::unique_ptr<TVARNOKEngine> engine(new TVARNOKEngine(AOwner));
    engine->AfterConstruction();
    InstanceCount = 1;
    return engine.release();
}

// True means the caller holds the last reference and the object may be destroyed. With two holders
// the first release lowers the count to 1 and answers false; the next finds 1 and answers true,
// leaving the reset to 0 to the destructor.
bool TVARNOKEngine::ReleaseInstance() {
    if (InstanceCount <= 1) return true;
    --InstanceCount;
    return false;
}

// Stops an active engine first, so sessions close and OnShutdown runs while the component is still
// whole, and only then frees the session components.
void TVARNOKEngine::BeforeDestruction() {
    if (Active()) Deactivate();
    {
        CriticalSectionGuard guard(FSessionsLock.get());
        // The list is read afresh on each pass because freeing one session may remove others. The
        // entry is popped before FreeSession, so when the session unregisters itself it is no
        // longer found and nothing is removed twice.
        while (!FSessions.empty()) {
            TEngineSessionEntry* session = FSessions.back();
            FSessions.pop_back();
            session->FreeSession();
        }
    }
    TComponent::BeforeDestruction();
}

// ---------------------------------------------------------------- state

bool TVARNOKEngine::Active() const { return FEngine->Active(); }

void TVARNOKEngine::SetActive(bool Value) {
    // This test comes before the comparison with Active(): a value read from a form must be
    // remembered even when it equals the current state, because Loaded applies whatever was stored
    // last.
    if (ComponentState().Contains(csReading)) {
        FStreamedActive = Value;
        return;
    }
    if (Value == Active()) return;
    if (Value) Activate();
    else Deactivate();
}

void TVARNOKEngine::Activate() {
    // Runs before any setting is read and while the engine is still inactive, so the handler can
    // still change settings and have them take part in this activation.
    if (OnStartup) OnStartup(this);
    WriteEngineSettings();
    // The server settings and the lock file name have no engine setter here; they travel as
    // arguments of the engine's Activate. Texts are cut to the engine's length limit on the way,
    // numbers pass unchanged.
    TDataServerSettings server;
    server.ServerName = Cut(S.ServerName);
    server.ServerDescription = Cut(S.ServerDescription);
    server.ServerMainAddress = Cut(S.ServerMainAddress);
    server.ServerMainPort = S.ServerMainPort;
    server.ServerMainThreadCacheSize = S.ServerMainThreadCacheSize;
    server.ServerAdminAddress = Cut(S.ServerAdminAddress);
    server.ServerAdminPort = S.ServerAdminPort;
    server.ServerAdminThreadCacheSize = S.ServerAdminThreadCacheSize;
    server.ServerEncryptedOnly = S.ServerEncryptedOnly;
    server.ServerFrameMemoryMB = S.ServerFrameMemoryMB;
    server.ServerEncryptionPassword = Cut(S.ServerEncryptionPassword);
    server.ServerConfigFileName = Cut(S.ServerConfigFileName);
    server.ServerConfigPassword = Cut(S.ServerConfigPassword);
    server.AdminInitialPassword = Cut(S.AdminInitialPassword);
    FEngine->Activate(Cut(S.LockFileName), server);
    // The admin listener is requested before the main one. Both calls are made for etClient too,
    // so the engine type is not tested here.
    FEngine->StartAdminServer();
    FEngine->StartMainServer();
}

void TVARNOKEngine::Deactivate() {
    {
        // The lock covers only the walk and is released before the engine stops, so other threads
        // can reach the session list during the engine's own shutdown.
        CriticalSectionGuard guard(FSessionsLock.get());
        // A session may leave the list while another one closes: re-clamp each step.
        for (size_t i = FSessions.size(); i-- > 0;) {
            // With three sessions i runs 2, 1, 0. If closing the last one takes two entries out,
            // one remains: i = 1 is past the end and skipped, and i = 0 is still closed.
            if (i >= FSessions.size()) continue;
            FSessions[i]->DeactivateSession();
        }
    }
    FEngine->Deactivate();
    if (OnShutdown) OnShutdown(this);
}

void TVARNOKEngine::Loaded() {
    TComponent::Loaded();
    // Does nothing when the engine is already in the state the form asked for. Otherwise it starts
    // or stops the engine, and a start writes the settings just read.
    SetActive(FStreamedActive);
    // Activation wrote them already; over an active engine they wait for the next one.
    if (!Active()) WriteEngineSettings();
}

void TVARNOKEngine::CheckEngineInactive() const {
    // The csReading exception lets a form be read over an active engine: the setters then store
    // their values without raising.
    if (Active() && !ComponentState().Contains(csReading))
        DatabaseError(EngineActiveMessage);
}

// ---------------------------------------------------------------- settings

bool TVARNOKEngine::WritesEngine() const { return !ComponentState().Contains(csLoading); }

// Copies the stored settings into the engine without checks of its own, since the setters have
// already applied their limits. A new engine setting needs a line here as well as in its setter,
// or values read from a form would never reach the engine.
void TVARNOKEngine::WriteEngineSettings() {
    TDataEngine& e = *FEngine;
    e.SetIsServer(S.EngineType == etServer);
    e.SetEngineSignature(S.EngineSignature);
    e.SetLargeFileSupport(S.LargeFileSupport);
    e.SetMaxTableDataBufferSize(S.MaxTableDataBufferSize);
    e.SetMaxTableDataBufferCount(S.MaxTableDataBufferCount);
    e.SetMaxTableIndexBufferSize(S.MaxTableIndexBufferSize);
    e.SetMaxTableIndexBufferCount(S.MaxTableIndexBufferCount);
    e.SetMaxTableBlobBufferSize(S.MaxTableBlobBufferSize);
    e.SetMaxTableBlobBufferCount(S.MaxTableBlobBufferCount);
    // The array index is cast to the enum, which works only while Extensions keeps the order of
    // TTableExtension.
    for (size_t i = 0; i < S.Extensions.size(); ++i)
        e.SetTableExtension(TTableExtension(i), S.Extensions[i]);
    e.SetCreateTempTablesInDatabase(S.CreateTempTablesInDatabase);
    e.SetTableFilterIndexThreshhold(S.TableFilterIndexThreshhold);
    e.SetTableReadLockWaitTime(S.TableReadLockWaitTime);
    e.SetTableReadLockRetryCount(S.TableReadLockRetryCount);
    e.SetTableWriteLockWaitTime(S.TableWriteLockWaitTime);
    e.SetTableWriteLockRetryCount(S.TableWriteLockRetryCount);
    e.SetTableTransLockWaitTime(S.TableTransLockWaitTime);
    e.SetTableTransLockRetryCount(S.TableTransLockRetryCount);
    e.SetTableMaxReadLockCount(S.TableMaxReadLockCount);
}

// T is deduced from both Field and Value, so the two must have the same type. Write receives only
// the engine and reads the new value from S, which is why the field is stored before Write runs.
template <typename T, typename W>
void TVARNOKEngine::ChangeSetting(T& Field, const T& Value, W Write) {
    // Comes before the check on purpose of the contract: assigning the current value is allowed
    // even while the engine is active.
    if (Field == Value) return;
    CheckEngineInactive();
    Field = Value;
    if (WritesEngine()) Write(*FEngine);
}

namespace {
// For settings the engine receives only at activation.
constexpr auto AtActivation = [](TDataEngine&) {};
}  // namespace

// Replaces the whole settings struct at once and saves CreateTempTablesInDatabase around it. There
// is no inactive check: an active engine keeps the values it has, and the next activation writes
// the defaults.
void TVARNOKEngine::ApplyDefaultSettings() {
    const bool tempTablesInDatabase = S.CreateTempTablesInDatabase;
    S = DefaultSettings();
    S.CreateTempTablesInDatabase = tempTablesInDatabase;
    // The qualified name calls the base collection's Clear directly, whatever TVARNOKFunctions may
    // define under that name.
    FFunctions->TCollection::Clear();
    FOnCustomFunction = nullptr;
    FOnTextIndexFilter = nullptr;
    FOnTextIndexTokenFilter = nullptr;
    // Their hooks go too: the engine's own cipher and zlib again.
    SetOnCryptoInit(nullptr);
    SetOnEncryptBlock(nullptr);
    SetOnDecryptBlock(nullptr);
    SetOnCryptoReset(nullptr);
    SetOnCompress(nullptr);
    SetOnDecompress(nullptr);
    // These events are public fields without setters, so emptying them is enough. A new event
    // field has to be added to this method by hand to be cleared with the rest.
    for (TTriggerEvent* event : {&BeforeInsertTrigger, &AfterInsertTrigger, &BeforeUpdateTrigger,
                                 &AfterUpdateTrigger, &BeforeDeleteTrigger, &AfterDeleteTrigger})
        *event = nullptr;
    for (TErrorEvent* event : {&OnInsertError, &OnUpdateError, &OnDeleteError}) *event = nullptr;
    OnServerStart = nullptr;
    OnServerStop = nullptr;
    OnServerLogEvent = nullptr;
    OnServerLogCount = nullptr;
    OnServerLogRecord = nullptr;
    OnServerConnect = nullptr;
    OnServerReconnect = nullptr;
    OnServerLogin = nullptr;
    OnServerLogout = nullptr;
    OnServerDisconnect = nullptr;
    OnServerScheduledEvent = nullptr;
    OnServerProcedure = nullptr;
}

const std::string& TVARNOKEngine::EngineVersion() const {
    // Built once, on the first call, so that a reference can be returned.
    static const std::string version = EngineVersionText;
    return version;
}

void TVARNOKEngine::SetEngineType(TEngineType Value) {
    ChangeSetting(S.EngineType, Value, [&](TDataEngine& e) { e.SetIsServer(S.EngineType == etServer); });
}

void TVARNOKEngine::SetEngineSignature(const std::string& Value) {
    ChangeSetting(S.EngineSignature, Value, [&](TDataEngine& e) { e.SetEngineSignature(S.EngineSignature); });
}

// Copies into the catalogue the component already owns, so references obtained from Functions()
// stay valid. Unlike most setters it does not require an inactive engine.
void TVARNOKEngine::SetFunctions(const TVARNOKFunctions& Value) { FFunctions->Assign(&Value); }

void TVARNOKEngine::SetLargeFileSupport(bool Value) {
    ChangeSetting(S.LargeFileSupport, Value,
                  [&](TDataEngine& e) { e.SetLargeFileSupport(S.LargeFileSupport); });
}

void TVARNOKEngine::SetFilterRecordCounts(bool Value) { S.FilterRecordCounts = Value; }

void TVARNOKEngine::SetLockFileName(const std::string& Value) {
    ChangeSetting(S.LockFileName, Value, AtActivation);
}

// A buffer limit: the minimum applies after the unchanged-value test.
#define VARNOK_BUFFER_SETTER(Name, Minimum)                                                   \
    void TVARNOKEngine::Set##Name(int32_t Value) {                                            \
        if (Value == S.Name) return;                                                          \
        CheckEngineInactive();                                                                \
        S.Name = std::max(Value, Minimum);                                                    \
        if (WritesEngine()) FEngine->Set##Name(S.Name);                                       \
    }
// Setting 100 as the data buffer size stores 8192. Setting 100 again is not seen as unchanged,
// because 100 is compared with the stored 8192, so it goes through the inactive check once more
// and raises on an active engine.
VARNOK_BUFFER_SETTER(MaxTableDataBufferSize, MinTableDataBufferSize)
VARNOK_BUFFER_SETTER(MaxTableDataBufferCount, MinTableDataBufferCount)
VARNOK_BUFFER_SETTER(MaxTableIndexBufferSize, MinTableIndexBufferSize)
VARNOK_BUFFER_SETTER(MaxTableIndexBufferCount, MinTableIndexBufferCount)
VARNOK_BUFFER_SETTER(MaxTableBlobBufferSize, MinTableBlobBufferSize)
VARNOK_BUFFER_SETTER(MaxTableBlobBufferCount, MinTableBlobBufferCount)
#undef VARNOK_BUFFER_SETTER

void TVARNOKEngine::SetExtension(size_t Which, const std::string& Value) {
    // The comparison uses the text as given, before the delimiter is added. With ".dat" stored,
    // "dat" counts as a change: it raises while the engine is active, and otherwise stores ".dat"
    // again. Which must be below 12, as the array access is unchecked.
    if (Value == S.Extensions[Which]) return;
    CheckEngineInactive();
    S.Extensions[Which] = Value.starts_with(ExtensionDelimiter) ? Value : ExtensionDelimiter + Value;
    if (WritesEngine()) FEngine->SetTableExtension(TTableExtension(Which), S.Extensions[Which]);
}

void TVARNOKEngine::SetCreateTempTablesInDatabase(bool Value) {
    ChangeSetting(S.CreateTempTablesInDatabase, Value,
                  [&](TDataEngine& e) { e.SetCreateTempTablesInDatabase(S.CreateTempTablesInDatabase); });
}

void TVARNOKEngine::SetTableFilterIndexThreshhold(uint8_t Value) {
    if (Value == S.TableFilterIndexThreshhold) return;
    CheckEngineInactive();
    // 100 is accepted and 101 is dropped without an error. The inactive check runs first, so on an
    // active engine an out-of-range value raises instead of being ignored.
    if (Value > MaxTableFilterIndexThreshhold) return;
    S.TableFilterIndexThreshhold = Value;
    if (WritesEngine()) FEngine->SetTableFilterIndexThreshhold(Value);
}

#define VARNOK_WORD_SETTER(Name)                                                              \
    void TVARNOKEngine::Set##Name(uint16_t Value) {                                           \
        ChangeSetting(S.Name, Value, [&](TDataEngine& e) { e.Set##Name(S.Name); });           \
    }
// Nothing limits these values, so 0 is stored and handed on like any other.
VARNOK_WORD_SETTER(TableReadLockWaitTime)
VARNOK_WORD_SETTER(TableReadLockRetryCount)
VARNOK_WORD_SETTER(TableWriteLockWaitTime)
VARNOK_WORD_SETTER(TableWriteLockRetryCount)
VARNOK_WORD_SETTER(TableTransLockWaitTime)
VARNOK_WORD_SETTER(TableTransLockRetryCount)
#undef VARNOK_WORD_SETTER

void TVARNOKEngine::SetTableMaxReadLockCount(uint16_t Value) {
    if (Value == S.TableMaxReadLockCount) return;
    CheckEngineInactive();
    // Zero leaves the previous limit in place, but only after the inactive check, so on an active
    // engine it raises.
    if (Value == 0) return;
    S.TableMaxReadLockCount = Value;
    if (WritesEngine()) FEngine->SetTableMaxReadLockCount(Value);
}

#define VARNOK_SERVER_SETTER(Name, Type)                                                      \
    void TVARNOKEngine::Set##Name(Type Value) { ChangeSetting(S.Name, Value, AtActivation); }
// These setters only store the value. The engine sees it at the next activation, when Activate
// copies it into TDataServerSettings.
VARNOK_SERVER_SETTER(ServerName, const std::string&)
VARNOK_SERVER_SETTER(ServerDescription, const std::string&)
VARNOK_SERVER_SETTER(ServerMainAddress, const std::string&)
VARNOK_SERVER_SETTER(ServerMainPort, int32_t)
VARNOK_SERVER_SETTER(ServerMainThreadCacheSize, int32_t)
VARNOK_SERVER_SETTER(ServerAdminAddress, const std::string&)
VARNOK_SERVER_SETTER(ServerAdminPort, int32_t)
VARNOK_SERVER_SETTER(ServerAdminThreadCacheSize, int32_t)
VARNOK_SERVER_SETTER(ServerEncryptedOnly, bool)
VARNOK_SERVER_SETTER(ServerFrameMemoryMB, int32_t)
VARNOK_SERVER_SETTER(ServerEncryptionPassword, const std::string&)
VARNOK_SERVER_SETTER(ServerConfigFileName, const std::string&)
VARNOK_SERVER_SETTER(ServerConfigPassword, const std::string&)
VARNOK_SERVER_SETTER(AdminInitialPassword, const std::string&)
#undef VARNOK_SERVER_SETTER

// ---------------------------------------------------------------- events

void TVARNOKEngine::SetOnCustomFunction(TCustomFunctionEvent Value) {
    // Stored before the bridge is installed, so the handler is in place when the engine first
    // calls. The test below reads the member because Value has been moved from.
    FOnCustomFunction = std::move(Value);
    if (FOnCustomFunction) FEngine->SetOnCustomFunction(this, &CustomFunctionBridge);
    else FEngine->SetOnCustomFunction(nullptr, nullptr);
}

void TVARNOKEngine::SetOnTextIndexFilter(TTextIndexFilterEvent Value) {
    FOnTextIndexFilter = std::move(Value);
    // An empty handler takes the hook and its context out together, so the engine keeps no pointer
    // to this component for this event.
    if (FOnTextIndexFilter) FEngine->SetOnTextIndexFilter(this, &TextIndexFilterBridge);
    else FEngine->SetOnTextIndexFilter(nullptr, nullptr);
}

void TVARNOKEngine::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Value) {
    FOnTextIndexTokenFilter = std::move(Value);
    if (FOnTextIndexTokenFilter) FEngine->SetOnTextIndexTokenFilter(this, &TextIndexTokenFilterBridge);
    else FEngine->SetOnTextIndexTokenFilter(nullptr, nullptr);
}

}  // namespace varnok4

namespace platform {

// Both specialisations go through NewInstance, because the constructor is private and a second
// creation has to share the first object. This one passes no owner, so an owner the component
// already has stays.
template <>
ComponentPtr<varnok4::TVARNOKEngine> CreateComponent<varnok4::TVARNOKEngine>() {
    return ComponentPtr<varnok4::TVARNOKEngine>(varnok4::TVARNOKEngine::NewInstance(nullptr));
}

// If the component already exists, it is inserted into Owner, and the pointer returned is the
// shared object, not a new one.
template <>
varnok4::TVARNOKEngine* CreateOwned<varnok4::TVARNOKEngine>(TComponent& Owner) {
    return varnok4::TVARNOKEngine::NewInstance(&Owner);
}

}  // namespace platform
