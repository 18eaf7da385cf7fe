// The engine object: lock layout, settings, hooks and custom functions.
#include "gen4/engine/core/data_engine.h"

#include <algorithm>

#include "gen4/engine/core/engine_expression_link.h"
#include "gen4/support/collation.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// Minimums of the buffer limits.
constexpr int32_t MinDataBufferSize = 8192;
constexpr int32_t MinDataBufferCount = 16;
constexpr int32_t MinIndexBufferSize = 32768;
constexpr int32_t MinIndexBufferCount = 8;
constexpr int32_t MinBlobBufferSize = 8192;
constexpr int32_t MinBlobBufferCount = 32;
// Unlike the minimums above, this is a ceiling, and SetTableFilterIndexThreshhold ignores a value
// beyond it instead of clamping it.
constexpr uint8_t MaxFilterIndexThreshhold = 100;

// The limit counts char elements, so 300 of them become the first 255. Shorter text, the empty
// string included, comes back whole, because substr clamps the length to what is there.
std::string CutText(const std::string& text) { return text.substr(0, MaxEngineTextLength); }

}  // namespace

// The lock ranges are measured downwards from LockRegionEnd, which keeps them above the bytes a
// table file may occupy. With small files the data ends at 4,000,000,000 at most, and the lowest
// computed lock byte is 4,094,967,295. Changing a size limit or a length here means checking that
// gap again. The result depends on the flag alone.
TLockLayout ComputeLockLayout(bool largeFileSupport) {
    TLockLayout layout;
    layout.MaxTableFileSize = largeFileSupport ? 128'000'000'000LL : 4'000'000'000LL;
    layout.MaxTableRecords = largeFileSupport ? 1'000'000'000 : 200'000'000;
    // The small layout stays within unsigned 32-bit offsets, with its end at 4,294,967,295. The
    // large one takes the highest positive signed 64-bit offset, so adding to this end would
    // overflow; positions are derived by subtraction.
    layout.LockRegionEnd = largeFileSupport ? INT64_C(0x7FFFFFFFFFFFFFFF) : INT64_C(0xFFFFFFFF);
    layout.DataFileLockRegionEnd = layout.LockRegionEnd;
    layout.HeaderLockLength = 65535;
    layout.TableSlotCount = 4096;
    layout.TableReadLockLength = 65535;
    layout.TableWriteLockLength = 65535;
    // Both factors are 64-bit, so the product 4096 x 65535 = 268,431,360 is computed in 64 bits.
    layout.DatabaseWriteLockLength = layout.TableSlotCount * layout.TableWriteLockLength;
    layout.RecordLockRegionLength = layout.MaxTableRecords;
    // With small files this is 4,294,967,295 - 65,535 = 4,294,901,760. The table lock bases below
    // are derived from it, so it has to be set before them.
    layout.HeaderLockStart = layout.LockRegionEnd - layout.HeaderLockLength;
    // With small files this gives 4,294,901,760 - 4,096 = 4,294,897,664. The write base on the
    // next line is the same position, so read and write ranges start from a common byte.
    layout.TableReadLockBase = layout.HeaderLockStart - layout.TableSlotCount;
    layout.TableWriteLockBase = layout.HeaderLockStart - layout.TableSlotCount;
    // With small files this is 4,294,967,295 - 200,000,000 = 4,094,967,295, which leaves one byte
    // for each possible record up to the end of the region.
    layout.SemaphoreLockBase = layout.LockRegionEnd - layout.MaxTableRecords;
    layout.SemaphoreCount = 1024;
    return layout;
}

// ---- Settings ---------------------------------------------------------------

void TDataEngine::CheckInactive() const {
    // Setters call this before they touch a member, so a refused change leaves the old value in
    // place.
    if (IsActive) throw platform::EDatabaseError(EngineActiveMessage);
}

// The DoServer methods below test this flag before they look at their hook, so without server mode
// an installed server hook stays silent.
void TDataEngine::SetIsServer(bool value) {
    CheckInactive();
    ServerMode = value;
}

// Only the flag changes here. The stored lock layout keeps its old values until it is computed
// again.
void TDataEngine::SetLargeFileSupport(bool value) {
    CheckInactive();
    LargeFiles = value;
}

// The text and its digest change together, because AcceptsSignature compares digests only.
void TDataEngine::SetEngineSignature(const std::string& text) {
    CheckInactive();
    Signature = CutText(text);
    // The digest is taken from the cut text, so two signatures that agree in their first 255
    // characters have the same digest.
    MD5DigestOfText(Signature, SignatureDigest);
}

// The comparison covers length as well as content, so a span shorter or longer than an MD5 digest
// is refused without reading past its end.
bool TDataEngine::AcceptsSignature(std::span<const uint8_t> digest) const {
    // Every table file opened is checked, so the default digest is made once.
    static const TMD5Digest defaultDigest = [] {
        // The initialisation of a local static runs once even when several threads arrive
        // together, so the digest needs no lock.
        TMD5Digest made;
        MD5DigestOfText(DefaultEngineSignature, made);
        return made;
    }();
    return std::ranges::equal(digest, SignatureDigest) || std::ranges::equal(digest, defaultDigest);
}

// The value is only raised, with no upper bound: 1000, 0 and negative values become 8192, while
// 1,000,000 is stored as given. The five setters that follow work the same way with their own
// minimums.
void TDataEngine::SetMaxTableDataBufferSize(int32_t value) {
    CheckInactive();
    DataBufferSize = std::max(value, MinDataBufferSize);
}

void TDataEngine::SetMaxTableDataBufferCount(int32_t value) {
    CheckInactive();
    DataBufferCount = std::max(value, MinDataBufferCount);
}

void TDataEngine::SetMaxTableIndexBufferSize(int32_t value) {
    CheckInactive();
    IndexBufferSize = std::max(value, MinIndexBufferSize);
}

void TDataEngine::SetMaxTableIndexBufferCount(int32_t value) {
    CheckInactive();
    IndexBufferCount = std::max(value, MinIndexBufferCount);
}

void TDataEngine::SetMaxTableBlobBufferSize(int32_t value) {
    CheckInactive();
    BlobBufferSize = std::max(value, MinBlobBufferSize);
}

void TDataEngine::SetMaxTableBlobBufferCount(int32_t value) {
    CheckInactive();
    BlobBufferCount = std::max(value, MinBlobBufferCount);
}

// The array is indexed without a check, so the argument has to be one of the twelve enumerators.
void TDataEngine::SetTableExtension(TTableExtension which, const std::string& value) {
    CheckInactive();
    // An empty value becomes "." as well: its first character is not a full stop.
    Extensions[which] = CutText(value.starts_with('.') ? value : "." + value);
}

void TDataEngine::SetCreateTempTablesInDatabase(bool value) {
    CheckInactive();
    TempTablesInDatabase = value;
}

void TDataEngine::SetTableFilterIndexThreshhold(uint8_t value) {
    CheckInactive();
    // 101 leaves the earlier setting unchanged without an error, while 0 and 100 are both
    // accepted.
    if (value <= MaxFilterIndexThreshhold) FilterIndexThreshhold = value;
}

// This and the other wait times and retry counts take the whole 16-bit range, zero included.
void TDataEngine::SetTableReadLockWaitTime(uint16_t value) {
    CheckInactive();
    ReadLockWaitTime = value;
}

void TDataEngine::SetTableReadLockRetryCount(uint16_t value) {
    CheckInactive();
    ReadLockRetryCount = value;
}

void TDataEngine::SetTableWriteLockWaitTime(uint16_t value) {
    CheckInactive();
    WriteLockWaitTime = value;
}

void TDataEngine::SetTableWriteLockRetryCount(uint16_t value) {
    CheckInactive();
    WriteLockRetryCount = value;
}

void TDataEngine::SetTableTransLockWaitTime(uint16_t value) {
    CheckInactive();
    TransLockWaitTime = value;
}

void TDataEngine::SetTableTransLockRetryCount(uint16_t value) {
    CheckInactive();
    TransLockRetryCount = value;
}

void TDataEngine::SetTableMaxReadLockCount(uint16_t value) {
    CheckInactive();
    // Zero is dropped silently and the earlier count stays, so the stored count remains at least
    // 1.
    if (value != 0) MaxReadLockCount = value;
}

// ---- Hooks ------------------------------------------------------------------

namespace {
// The routine type is deduced from the hook and from the argument alike, so pairing a hook with a
// routine of another type does not compile. There is no CheckInactive call, since hooks may change
// while the engine runs.
template <typename TRoutine>
void Install(THook<TRoutine>& hook, void* context, TRoutine routine) {
    hook.Context = context;
    hook.Routine = routine;
}
}  // namespace

void TDataEngine::SetOnCryptoInit(void* context, TCryptoInitRoutine routine) {
    Install(EngineHooks.OnCryptoInit, context, routine);
}
void TDataEngine::SetOnEncryptBlock(void* context, TCryptoBlockRoutine routine) {
    Install(EngineHooks.OnEncryptBlock, context, routine);
}
// Encrypting and decrypting share one routine type, so the compiler cannot notice when the two
// hooks are swapped.
void TDataEngine::SetOnDecryptBlock(void* context, TCryptoBlockRoutine routine) {
    Install(EngineHooks.OnDecryptBlock, context, routine);
}
void TDataEngine::SetOnCryptoReset(void* context, TCryptoResetRoutine routine) {
    Install(EngineHooks.OnCryptoReset, context, routine);
}
void TDataEngine::SetOnCompress(void* context, TCompressRoutine routine) {
    Install(EngineHooks.OnCompress, context, routine);
}
void TDataEngine::SetOnDecompress(void* context, TDecompressRoutine routine) {
    Install(EngineHooks.OnDecompress, context, routine);
}
void TDataEngine::SetOnTextIndexFilter(void* context, TTextIndexFilterRoutine routine) {
    Install(EngineHooks.OnTextIndexFilter, context, routine);
}
void TDataEngine::SetOnTextIndexTokenFilter(void* context, TTextIndexTokenFilterRoutine routine) {
    Install(EngineHooks.OnTextIndexTokenFilter, context, routine);
}
void TDataEngine::SetOnCustomFunction(void* context, TCustomFunctionRoutine routine) {
    Install(EngineHooks.OnCustomFunction, context, routine);
}
// Installing a loader does not touch the catalogue; the loader is asked at the next
// LoadCustomFunctions.
void TDataEngine::SetFunctionsLoader(void* context, TFunctionsLoaderRoutine routine) {
    Install(EngineHooks.FunctionsLoader, context, routine);
}
void TDataEngine::SetTriggerHook(void* context, TTriggerRoutine routine) {
    Install(EngineHooks.TriggerHook, context, routine);
}
void TDataEngine::SetErrorEventHook(void* context, TErrorEventRoutine routine) {
    Install(EngineHooks.ErrorEventHook, context, routine);
}
void TDataEngine::SetOnServerStart(void* context, TServerNotifyRoutine routine) {
    Install(EngineHooks.OnServerStart, context, routine);
}
// Start and stop hooks share a routine type as well, so here too a mix-up would compile.
void TDataEngine::SetOnServerStop(void* context, TServerNotifyRoutine routine) {
    Install(EngineHooks.OnServerStop, context, routine);
}
void TDataEngine::SetOnServerLogEvent(void* context, TServerLogEventRoutine routine) {
    Install(EngineHooks.OnServerLogEvent, context, routine);
}
void TDataEngine::SetOnServerLogCount(void* context, TServerLogCountRoutine routine) {
    Install(EngineHooks.OnServerLogCount, context, routine);
}
void TDataEngine::SetOnServerLogRecord(void* context, TServerLogRecordRoutine routine) {
    Install(EngineHooks.OnServerLogRecord, context, routine);
}
void TDataEngine::SetOnServerConnect(void* context, TServerConnectRoutine routine) {
    Install(EngineHooks.OnServerConnect, context, routine);
}
void TDataEngine::SetOnServerReconnect(void* context, TServerReconnectRoutine routine) {
    Install(EngineHooks.OnServerReconnect, context, routine);
}
void TDataEngine::SetOnServerLogin(void* context, TServerLoginRoutine routine) {
    Install(EngineHooks.OnServerLogin, context, routine);
}
void TDataEngine::SetOnServerLogout(void* context, TServerLogoutRoutine routine) {
    Install(EngineHooks.OnServerLogout, context, routine);
}
void TDataEngine::SetOnServerDisconnect(void* context, TServerDisconnectRoutine routine) {
    Install(EngineHooks.OnServerDisconnect, context, routine);
}
void TDataEngine::SetOnServerScheduledEvent(void* context, TServerScheduledEventRoutine routine) {
    Install(EngineHooks.OnServerScheduledEvent, context, routine);
}
void TDataEngine::SetOnServerProcedure(void* context, TServerProcedureRoutine routine) {
    Install(EngineHooks.OnServerProcedure, context, routine);
}

// ---- Custom functions -------------------------------------------------------

void TDataEngine::LoadCustomFunctions() {
    // The old catalogue goes first, so with no loader installed, or with one that raises, the
    // engine has no custom functions rather than outdated ones.
    FreeCustomFunctions();
    const auto& loader = EngineHooks.FunctionsLoader;
    if (!loader.Installed()) return;
    uint16_t count = 0;
    // The loader writes definitions straight into the slots and reports how many through count.
    // FunctionCount is still 0 during the call, so a lookup made from inside the loader finds
    // nothing.
    loader.Routine(loader.Context, count, CustomFunctions.data(), MaxCustomFunctions);
    // The catalogue never holds more than it has room for; extra entries are freed.
    FunctionCount = std::min(count, MaxCustomFunctions);
    // The array has one slot more than MaxCustomFunctions, so the loop runs to its real size to
    // empty that slot too.
    for (size_t i = FunctionCount; i < CustomFunctions.size(); ++i) CustomFunctions[i].reset();
    // Argument blocks are sized for at most 64 parameters; a definition that claims
    // more would make every call read past its descriptors.
    for (uint16_t i = 0; i < FunctionCount; ++i) {
        // A slot below the count may be empty. It is skipped here and in FindCustomFunction.
        const TCustomFunctionDef* def = CustomFunctions[i].get();
        if (def && def->ParamCount > TCustomFunctionDef::MaxParams) {
            // The name is copied because the next call frees the definition it belongs to.
            std::string name = def->Name;
            // One bad definition rejects the whole catalogue: with 65 parameters in the third of
            // five functions, the other four are dropped as well.
            FreeCustomFunctions();
            throw platform::EDatabaseError("Too many parameters for function '" + name + "'");
        }
    }
}

// Every slot is reset, not just the first FunctionCount, because a loader that raised may have
// filled slots that were not counted yet.
void TDataEngine::FreeCustomFunctions() {
    for (auto& slot : CustomFunctions) slot.reset();
    FunctionCount = 0;
}

// The search is linear in loading order, so of two names that differ only in case the earlier one
// hides the later. The pointer belongs to the catalogue and is dangling after the next load or
// free.
const TCustomFunctionDef* TDataEngine::FindCustomFunction(const std::string& name) const {
    for (uint16_t i = 0; i < FunctionCount; ++i) {
        const TCustomFunctionDef* def = CustomFunctions[i].get();
        if (def && CompareNamesNoCase(def->Name, name) == 0) return def;
    }
    return nullptr;
}

void TDataEngine::DoCustomFunction(const std::string& functionName, uint16_t parameterCount,
                                   const TFieldDescriptor* parameterDescriptors,
                                   uint16_t capacity, const uint8_t* parameterValues,
                                   uint8_t resultType, uint16_t& resultSize,
                                   std::unique_ptr<uint8_t[]>& resultData) {
    // The outputs are cleared before the hook is checked, so a reused buffer cannot pass off an
    // earlier result as this one.
    resultData.reset();
    resultSize = 0;
    // The hook is copied so that the check and the call see the same context and routine, even if
    // another is installed in between. The server hooks below do this too.
    const auto hook = EngineHooks.OnCustomFunction;
    if (!hook.Installed()) return;
    // The name is not looked up in the catalogue and the arguments go on as they came, so matching
    // them to a definition is up to the caller. An exception from the hook reaches the caller.
    hook.Routine(hook.Context, functionName, parameterCount, parameterDescriptors, capacity,
                 parameterValues, resultType, resultSize, resultData);
}

// ---- Server hooks -----------------------------------------------------------

void TDataEngine::DoServerStart() {
    const auto hook = EngineHooks.OnServerStart;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context);
}

void TDataEngine::DoServerStop() {
    const auto hook = EngineHooks.OnServerStop;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context);
}

void TDataEngine::DoServerLogEvent(const TLogRecord& logRecord) {
    const auto hook = EngineHooks.OnServerLogEvent;
    if (!ServerMode || !hook.Installed()) return;
    // The copy is made after the check, so an event that no hook receives costs no copying.
    const TLogRecord copy = logRecord;
    hook.Routine(hook.Context, copy);
}

int32_t TDataEngine::DoServerLogCount() {
    int32_t count = 0;
    const auto hook = EngineHooks.OnServerLogCount;
    // A hook that leaves the count alone yields 0, and a value it sets is returned without a range
    // check.
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, count);
    return count;
}

void TDataEngine::DoServerLogRecord(int32_t number, TLogRecord& logRecord) {
    // Always cleared: the server sends the record whole, answered or not.
    logRecord.Bytes.fill(0);
    const auto hook = EngineHooks.OnServerLogRecord;
    // The number goes to the hook unchecked, so the hook has to cope with one outside its log.
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, number, logRecord);
}

// The engine does not keep the value the hook supplies. The caller holds it and passes it back to
// the reconnect, login, logout and disconnect methods.
TServerUserData TDataEngine::DoServerConnect(bool isEncrypted, const std::string& connectAddress) {
    TServerUserData userData = nullptr;
    const auto hook = EngineHooks.OnServerConnect;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, isEncrypted, connectAddress, userData);
    return userData;
}

void TDataEngine::DoServerReconnect(bool isEncrypted, const std::string& connectAddress,
                                    TServerUserData userData) {
    const auto hook = EngineHooks.OnServerReconnect;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, isEncrypted, connectAddress, userData);
}

void TDataEngine::DoServerLogin(const std::string& userName, TServerUserData userData) {
    const auto hook = EngineHooks.OnServerLogin;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, userName, userData);
}

// The user data comes in by reference, unlike in the login and disconnect methods, so a change
// made by the hook can reach the caller's own variable.
void TDataEngine::DoServerLogout(TServerUserData& userData) {
    const auto hook = EngineHooks.OnServerLogout;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, userData);
}

void TDataEngine::DoServerDisconnect(TServerUserData userData, const std::string& lastConnectAddress) {
    const auto hook = EngineHooks.OnServerDisconnect;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, userData, lastConnectAddress);
}

void TDataEngine::DoServerScheduledEvent(const std::string& eventName, bool& completed) {
    // The caller's earlier value is overwritten even when no hook runs, so an event that nobody
    // handles is reported as not completed.
    completed = false;
    const auto hook = EngineHooks.OnServerScheduledEvent;
    if (ServerMode && hook.Installed()) hook.Routine(hook.Context, eventName, completed);
}

// ---- Locks ------------------------------------------------------------------

void TDataEngine::LockFormatSettings() { CriticalSectionEnter(FormatSettingsLock); }
// The lock methods are plain enter and leave calls without a guard object. Each enter needs its
// own leave on the same thread, also when an exception leaves the section, and nested enters need
// as many leaves.
void TDataEngine::UnlockFormatSettings() { CriticalSectionLeave(FormatSettingsLock); }
// This lock comes last in the lock order, so code holding it must not go on to take one of the
// others.
void TDataEngine::LockErrorContext() { CriticalSectionEnter(ErrorLock); }
void TDataEngine::UnlockErrorContext() { CriticalSectionLeave(ErrorLock); }
// This and the memory-file lock are registry locks, to be taken before the lock of a single shared
// file object; the reverse order can deadlock.
void TDataEngine::LockPhysicalFiles() { CriticalSectionEnter(PhysicalFilesLock); }
void TDataEngine::UnlockPhysicalFiles() { CriticalSectionLeave(PhysicalFilesLock); }
void TDataEngine::LockMemoryFiles() { CriticalSectionEnter(MemoryFilesLock); }
void TDataEngine::UnlockMemoryFiles() { CriticalSectionLeave(MemoryFilesLock); }
// This guards the session list, so a pointer taken from the list may outlive its session once the
// lock is released.
void TDataEngine::LockSessions() { CriticalSectionEnter(SessionsLock); }
void TDataEngine::UnlockSessions() { CriticalSectionLeave(SessionsLock); }

}  // namespace varnok4
