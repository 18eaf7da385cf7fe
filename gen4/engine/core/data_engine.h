// The engine object: the one `TDataEngine` of the process.
//
// The engine component creates it inactive, copies its settings in and installs
// its hooks; the first session activation calls `Activate`, which fixes the lock
// layout (it depends on `LargeFileSupport`), loads the custom-function catalogue
// and, in server mode, creates the server. `Deactivate` undoes that. Every other
// module reaches the engine through `GetDataEngine` (engine_exception.h). The
// expression language reaches it through the link the engine installs when it is
// created and removes when it is destroyed (engine_expression_link.h).
//
// Invariants:
// - Settings, the lock layout and the custom-function catalogue change only while
//   the engine is inactive, so they are read without locks. Every setter refuses a
//   change while the engine is active with the platform database error
//   "Cannot perform this operation when the engine is active".
// - Hooks may change at any time; the engine holds none of its own locks while it
//   calls one.
// - Lock order: a registry lock before the lock of a shared file object; the error
//   lock last of all. All locks are re-entrant for their holder.
// - Code that runs program hooks for a session marks the session for local access
//   while the hook runs and restores the flag afterwards, also when the hook raises.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/core/engine_errors.h"
#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/core/engine_services.h"
#include "gen4/engine/core/locales.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/support/md5.h"
#include "gen4/support/sync.h"
#include "gen4/support/text_index_words.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

class TDataSession;
class TEngineExpressionLink;
class TFileRegistry;
class TLocaleStringList;

// Longest text setting (signature, lock file name, extensions), in characters.
constexpr size_t MaxEngineTextLength = 255;

// The default engine signature; its digest marks tables, backups, streams and
// messages, so it is the same everywhere.
inline constexpr const char* DefaultEngineSignature = "VARNOK_SIG";
inline constexpr const char* DefaultLockFileName = "varnok.lck";

// The refusal of a setting change while the engine runs.
inline constexpr const char* EngineActiveMessage =
    "Cannot perform this operation when the engine is active";

// File-size limits and byte-range lock layout, fixed at activation. Users: the
// database lock file (header, transaction, table read/write and database write
// ranges) and each table's data file (record lock bytes and semaphores).
struct TLockLayout {
    int64_t MaxTableFileSize = 0;
    int32_t MaxTableRecords = 0;          // M
    int64_t LockRegionEnd = 0;            // E: lock file
    int64_t DataFileLockRegionEnd = 0;    // E: data files (the same value)
    int64_t HeaderLockLength = 0;
    int64_t TableSlotCount = 0;
    int64_t TableReadLockLength = 0;
    int64_t TableWriteLockLength = 0;
    int64_t DatabaseWriteLockLength = 0;  // TableSlotCount x TableWriteLockLength
    int64_t RecordLockRegionLength = 0;   // M
    int64_t HeaderLockStart = 0;          // T = E - HeaderLockLength
    int64_t TableReadLockBase = 0;        // T - TableSlotCount
    int64_t TableWriteLockBase = 0;       // T - TableSlotCount
    int64_t SemaphoreLockBase = 0;        // E - M
    int64_t SemaphoreCount = 0;
};

// The layout for either file-size mode.
TLockLayout ComputeLockLayout(bool largeFileSupport);

// How `TDataEngine::GetTextIndexWords` fills its list.
struct TTextIndexWordOptions {
    // Each word's number is its count of occurrences (at most 65535); otherwise the
    // 0-based position of its first character in the text.
    bool CountMode = true;
    // "*" joins a word instead of separating words (search patterns).
    bool AllowWildcard = false;
};

// Which table file an extension setting names.
enum TTableExtension : uint8_t {
    teData, teIndex, teBlob,
    teDataBackup, teIndexBackup, teBlobBackup,
    teDataUpgrade, teIndexUpgrade, teBlobUpgrade,
    teDataTemp, teIndexTemp, teBlobTemp,
};
constexpr size_t TableExtensionCount = 12;

class TDataEngine {
public:
    TDataEngine();
    ~TDataEngine();
    TDataEngine(const TDataEngine&) = delete;
    TDataEngine& operator=(const TDataEngine&) = delete;

    // --- State --------------------------------------------------------------
    bool Active() const { return IsActive; }
    // Starts the engine; `lockFileName` is cut to 255 characters. The server
    // settings go to the server object only (server mode).
    void Activate(const std::string& lockFileName, const TDataServerSettings& server = {});
    // Stops the engine: custom functions, then the server.
    void Deactivate();
    // Start the listeners of the server; nothing when the engine is no server.
    void StartAdminServer();
    void StartMainServer();
    TDataServer* Server() const { return ServerObject.get(); }
    // Set by `Activate`: locale case mapping goes through a copy (old single-byte
    // platform family only).
    bool CaseMapThroughCopy() const { return CaseMapCopy; }
    const TLockLayout& LockLayout() const { return Layout; }
    const std::string& LockFileName() const { return LockFile; }

    // --- Settings -----------------------------------------------------------
    bool IsServer() const { return ServerMode; }
    void SetIsServer(bool value);
    bool LargeFileSupport() const { return LargeFiles; }
    void SetLargeFileSupport(bool value);
    const std::string& EngineSignature() const { return Signature; }
    const TMD5Digest& EngineSignatureDigest() const { return SignatureDigest; }
    // Stores the text (at most 255 characters) and its MD5 digest.
    void SetEngineSignature(const std::string& text);
    // True for a file or backup written under this engine's signature or the
    // default one, the two a table may carry.
    bool AcceptsSignature(std::span<const uint8_t> digest) const;

    // Buffer limits; a value below the minimum is raised to it.
    int32_t MaxTableDataBufferSize() const { return DataBufferSize; }
    void SetMaxTableDataBufferSize(int32_t value);
    int32_t MaxTableDataBufferCount() const { return DataBufferCount; }
    void SetMaxTableDataBufferCount(int32_t value);
    int32_t MaxTableIndexBufferSize() const { return IndexBufferSize; }
    void SetMaxTableIndexBufferSize(int32_t value);
    int32_t MaxTableIndexBufferCount() const { return IndexBufferCount; }
    void SetMaxTableIndexBufferCount(int32_t value);
    int32_t MaxTableBlobBufferSize() const { return BlobBufferSize; }
    void SetMaxTableBlobBufferSize(int32_t value);
    int32_t MaxTableBlobBufferCount() const { return BlobBufferCount; }
    void SetMaxTableBlobBufferCount(int32_t value);

    // Table file extensions: a value is stored with "." in front unless it starts
    // with one, cut to 255 characters.
    const std::string& TableExtension(TTableExtension which) const { return Extensions[which]; }
    void SetTableExtension(TTableExtension which, const std::string& value);
    const std::string& TableDataExtension() const { return Extensions[teData]; }
    const std::string& TableIndexExtension() const { return Extensions[teIndex]; }
    const std::string& TableBlobExtension() const { return Extensions[teBlob]; }
    const std::string& TableDataBackupExtension() const { return Extensions[teDataBackup]; }
    const std::string& TableIndexBackupExtension() const { return Extensions[teIndexBackup]; }
    const std::string& TableBlobBackupExtension() const { return Extensions[teBlobBackup]; }
    const std::string& TableDataUpgradeExtension() const { return Extensions[teDataUpgrade]; }
    const std::string& TableIndexUpgradeExtension() const { return Extensions[teIndexUpgrade]; }
    const std::string& TableBlobUpgradeExtension() const { return Extensions[teBlobUpgrade]; }
    const std::string& TableDataTempExtension() const { return Extensions[teDataTemp]; }
    const std::string& TableIndexTempExtension() const { return Extensions[teIndexTemp]; }
    const std::string& TableBlobTempExtension() const { return Extensions[teBlobTemp]; }
    void SetTableDataExtension(const std::string& v) { SetTableExtension(teData, v); }
    void SetTableIndexExtension(const std::string& v) { SetTableExtension(teIndex, v); }
    void SetTableBlobExtension(const std::string& v) { SetTableExtension(teBlob, v); }
    void SetTableDataBackupExtension(const std::string& v) { SetTableExtension(teDataBackup, v); }
    void SetTableIndexBackupExtension(const std::string& v) { SetTableExtension(teIndexBackup, v); }
    void SetTableBlobBackupExtension(const std::string& v) { SetTableExtension(teBlobBackup, v); }
    void SetTableDataUpgradeExtension(const std::string& v) { SetTableExtension(teDataUpgrade, v); }
    void SetTableIndexUpgradeExtension(const std::string& v) { SetTableExtension(teIndexUpgrade, v); }
    void SetTableBlobUpgradeExtension(const std::string& v) { SetTableExtension(teBlobUpgrade, v); }
    void SetTableDataTempExtension(const std::string& v) { SetTableExtension(teDataTemp, v); }
    void SetTableIndexTempExtension(const std::string& v) { SetTableExtension(teIndexTemp, v); }
    void SetTableBlobTempExtension(const std::string& v) { SetTableExtension(teBlobTemp, v); }

    bool CreateTempTablesInDatabase() const { return TempTablesInDatabase; }
    void SetCreateTempTablesInDatabase(bool value);
    // Percent; a value above 100 is ignored.
    uint8_t TableFilterIndexThreshhold() const { return FilterIndexThreshhold; }
    void SetTableFilterIndexThreshhold(uint8_t value);
    // Lock timing: wait between attempts (ms) and retry count per lock kind.
    uint16_t TableReadLockWaitTime() const { return ReadLockWaitTime; }
    void SetTableReadLockWaitTime(uint16_t value);
    uint16_t TableReadLockRetryCount() const { return ReadLockRetryCount; }
    void SetTableReadLockRetryCount(uint16_t value);
    uint16_t TableWriteLockWaitTime() const { return WriteLockWaitTime; }
    void SetTableWriteLockWaitTime(uint16_t value);
    uint16_t TableWriteLockRetryCount() const { return WriteLockRetryCount; }
    void SetTableWriteLockRetryCount(uint16_t value);
    uint16_t TableTransLockWaitTime() const { return TransLockWaitTime; }
    void SetTableTransLockWaitTime(uint16_t value);
    uint16_t TableTransLockRetryCount() const { return TransLockRetryCount; }
    void SetTableTransLockRetryCount(uint16_t value);
    // 0 is ignored.
    uint16_t TableMaxReadLockCount() const { return MaxReadLockCount; }
    void SetTableMaxReadLockCount(uint16_t value);

    // --- Hooks (a nil routine uninstalls) ------------------------------------
    const TEngineHooks& Hooks() const { return EngineHooks; }
    void SetOnCryptoInit(void* context, TCryptoInitRoutine routine);
    void SetOnEncryptBlock(void* context, TCryptoBlockRoutine routine);
    void SetOnDecryptBlock(void* context, TCryptoBlockRoutine routine);
    void SetOnCryptoReset(void* context, TCryptoResetRoutine routine);
    void SetOnCompress(void* context, TCompressRoutine routine);
    void SetOnDecompress(void* context, TDecompressRoutine routine);
    void SetOnTextIndexFilter(void* context, TTextIndexFilterRoutine routine);
    void SetOnTextIndexTokenFilter(void* context, TTextIndexTokenFilterRoutine routine);
    void SetOnCustomFunction(void* context, TCustomFunctionRoutine routine);
    void SetFunctionsLoader(void* context, TFunctionsLoaderRoutine routine);
    void SetTriggerHook(void* context, TTriggerRoutine routine);
    void SetErrorEventHook(void* context, TErrorEventRoutine routine);
    void SetOnServerStart(void* context, TServerNotifyRoutine routine);
    void SetOnServerStop(void* context, TServerNotifyRoutine routine);
    void SetOnServerLogEvent(void* context, TServerLogEventRoutine routine);
    void SetOnServerLogCount(void* context, TServerLogCountRoutine routine);
    void SetOnServerLogRecord(void* context, TServerLogRecordRoutine routine);
    void SetOnServerConnect(void* context, TServerConnectRoutine routine);
    void SetOnServerReconnect(void* context, TServerReconnectRoutine routine);
    void SetOnServerLogin(void* context, TServerLoginRoutine routine);
    void SetOnServerLogout(void* context, TServerLogoutRoutine routine);
    void SetOnServerDisconnect(void* context, TServerDisconnectRoutine routine);
    void SetOnServerScheduledEvent(void* context, TServerScheduledEventRoutine routine);
    void SetOnServerProcedure(void* context, TServerProcedureRoutine routine);

    // --- Cipher (engine_crypto.cpp) -------------------------------------------
    // A new context for the key: the crypto-init hook's, else a Blowfish context
    // keyed with the key bytes and a zero initial chain value. An empty key, or a
    // hook that reports failure, raises 10015 (invalid password).
    TCipherContext CryptoInit(std::span<const uint8_t> key);
    // One 8-byte block in place: the block hook, else Blowfish in CBC mode. Raises
    // 10015 when neither can work on the context (a hook's context without the
    // block hook, or a hook that reports failure); a hook's exceptions pass on.
    void EncryptBlock(TCipherContext& context, std::span<uint8_t, CipherBlockSize> block);
    void DecryptBlock(TCipherContext& context, std::span<uint8_t, CipherBlockSize> block);
    // The chain value returns to the initial one: the reset hook, else Blowfish.
    void CryptoReset(TCipherContext& context);
    // Whole 8-byte blocks in order, in place; a shorter tail stays as it is. The
    // chain is reset afterwards, also when a block raises.
    void EncryptBuffer(TCipherContext& context, std::span<uint8_t> buffer);
    void DecryptBuffer(TCipherContext& context, std::span<uint8_t> buffer);

    // --- Full-text words (text_index_words.cpp) --------------------------------
    // The 22 default stop words added to `stopWords`, and the default character sets.
    static void GetDefaultTextIndexParams(TLocaleStringList& stopWords, TCharSet& spaceChars,
                                          TCharSet& includeChars);
    // Characters 1 to 32 and the operator characters.
    static TCharSet GetDefaultSpaceChars();
    // Digits, letters, "_" and characters 128 to 254.
    static TCharSet GetDefaultIncludeChars();
    // The text of a field value to index as the text-index filter hook makes it;
    // nothing when the hook is not installed, fails or raises: the value's own
    // text is indexed then.
    std::optional<std::string> DoTextIndexFilter(const std::string& tableName,
                                                 const std::string& fieldName,
                                                 std::string_view text);
    // Whether a word is indexed: the token filter hook's answer; true without the
    // hook and when it fails or raises.
    bool DoTextIndexTokenFilter(const std::string& tableName, const std::string& fieldName,
                                const std::string& word);
    // Clears `words` and fills it with the words of `text` (see TTextIndexWordOptions).
    void GetTextIndexWords(const std::string& tableName, const std::string& fieldName,
                           std::string_view text, TLocaleStringList& words,
                           const TCharSet& spaceChars, const TCharSet& includeChars,
                           const TTextIndexWordOptions& options);

    // --- Custom functions ---------------------------------------------------
    // Replaces the catalogue with what the functions loader gives.
    void LoadCustomFunctions();
    void FreeCustomFunctions();
    uint16_t CustomFunctionCount() const { return FunctionCount; }
    // The first definition named `name`, without regard to case; nullptr when none.
    const TCustomFunctionDef* FindCustomFunction(const std::string& name) const;
    // Clears the result, then asks the custom-function hook. Without the hook the
    // result stays empty, which the caller reads as "no result".
    void DoCustomFunction(const std::string& functionName, uint16_t parameterCount,
                          const TFieldDescriptor* parameterDescriptors, uint16_t capacity,
                          const uint8_t* parameterValues, uint8_t resultType,
                          uint16_t& resultSize, std::unique_ptr<uint8_t[]>& resultData);

    // --- Triggers and record errors -----------------------------------------
    // The session is marked for local access while the hook runs; its flag is put
    // back afterwards, also when the hook raises.
    void DoTrigger(uint8_t kind, TDataSession* session, TDataDirectory* directory,
                   TDataCursor* cursor, int32_t recordNumber, uint8_t* recordBuffer1,
                   uint8_t* recordBuffer2);
    // `action` starts as daFail and receives the hook's answer.
    void DoErrorEvent(uint8_t kind, TDataSession* session, TDataDirectory* directory,
                      TDataCursor* cursor, int32_t recordNumber, uint8_t* recordBuffer,
                      const std::exception& error, platform::TDataAction& action);

    // --- Server hooks: each does nothing unless the engine is a server and the hook
    // is installed.
    void DoServerStart();
    void DoServerStop();
    // The hook gets a copy of the record.
    void DoServerLogEvent(const TLogRecord& logRecord);
    // 0 when nothing answers.
    int32_t DoServerLogCount();
    // The record is zero-filled before the hook fills it.
    void DoServerLogRecord(int32_t number, TLogRecord& logRecord);
    // nullptr when nothing answers.
    TServerUserData DoServerConnect(bool isEncrypted, const std::string& connectAddress);
    void DoServerReconnect(bool isEncrypted, const std::string& connectAddress,
                           TServerUserData userData);
    void DoServerLogin(const std::string& userName, TServerUserData userData);
    void DoServerLogout(TServerUserData& userData);
    void DoServerDisconnect(TServerUserData userData, const std::string& lastConnectAddress);
    // `completed` starts as false.
    void DoServerScheduledEvent(const std::string& eventName, bool& completed);
    // Clears the outputs, then runs the hook with the session marked for local
    // access; local access is off again afterwards.
    void DoServerProcedure(TDataSession* session, const std::string& procedureName,
                           std::span<const uint8_t> requestParams, uint16_t& resultCode,
                           std::vector<uint8_t>& replyParams);

    // --- Locales (locales.h) ------------------------------------------------
    // The engine component fills the list once after creating the engine.
    TDataLocales& Locales() { return *LocaleList; }
    void LoadLocales() { LocaleList->LoadLocales(); }
    void FreeLocales() { LocaleList->FreeLocales(); }
    bool IsValidLocaleId(uint32_t localeId) const { return LocaleList->IsValidLocaleId(localeId); }
    bool LocaleNameExists(std::string_view name) const { return LocaleList->LocaleNameExists(name); }
    uint32_t GetLocaleId(std::string_view name) const { return LocaleList->GetLocaleId(name); }
    const TCollationTable& GetCollationTable(uint32_t localeId) const {
        return LocaleList->GetCollationTable(localeId);
    }
    void GetLocaleFormatSettings(uint32_t localeId, TLocaleFormatSettings& settings) const {
        LocaleList->GetLocaleFormatSettings(localeId, settings);
    }
    void SaveFormatSettings(TLocaleFormatSettings& settings) const {
        LocaleList->SaveFormatSettings(settings);
    }
    void RestoreFormatSettings(const TLocaleFormatSettings& settings) const {
        LocaleList->RestoreFormatSettings(settings);
    }

    // --- Registry of shared files (file_registry.h) --------------------------
    // One file object per name in the whole process; the operations answer 0 or a
    // negated engine error code, as the registry does. They pass straight to the
    // registry, which sits a layer above this header: file_registry.h defines them.
    TFileRegistry& FileRegistry() { return *Files; }
    template <typename... A> bool FileExists(A&&... a);
    template <typename... A> int32_t CreateFile(A&&... a);
    template <typename... A> int32_t OpenFile(A&&... a);
    template <typename... A> int32_t CloseFile(A&&... a);
    template <typename... A> int32_t RenameFile(A&&... a);
    template <typename... A> int32_t DeleteFile(A&&... a);
    template <typename... A> void ListFiles(A&&... a);
    template <typename... A> void MakeTempFileName(A&&... a);
    template <typename... A> int32_t CopyFileToFile(A&&... a);
    template <typename... A> int32_t CopyFileFromFile(A&&... a);
    template <typename... A> int32_t CopyFileToStream(A&&... a);
    template <typename... A> int32_t CopyFileFromStream(A&&... a);
    template <typename... A> int32_t SkipFileInStream(A&&... a);

    // --- Sessions (session.h) -----------------------------------------------
    // A new session, owned by the engine and added to its list. Sessions, like the
    // engine's construction and activation, are built in the tables layer
    // (tables/data_engine_lifetime.cpp), which sees everything the engine owns.
    TDataSession* CreateSession();
    // Frees a session of the list; a session that is not in it is left alone.
    void FreeSession(TDataSession* session);
    // Frees every session, last first.
    void FreeSessions();
    size_t SessionCount();

    // --- Locks --------------------------------------------------------------
    void LockFormatSettings();
    void UnlockFormatSettings();
    void LockErrorContext();
    void UnlockErrorContext();
    void LockPhysicalFiles();
    void UnlockPhysicalFiles();
    void LockMemoryFiles();
    void UnlockMemoryFiles();
    void LockSessions();
    void UnlockSessions();

    // --- Errors (engine_errors.cpp) -----------------------------------------
    // Stores the code and names in the error context under the error lock, with
    // the calling thread's pending OS and socket errors (which it clears), and
    // throws `EVARNOKEngineError` built from that context.
    [[noreturn]] void RaiseEngineError(uint16_t code, const TErrorInfo& info = {});
    // Maps the calling thread's last OS error, keeps it (and the raw number) for
    // this thread's next engine error, and returns the engine code.
    uint16_t SaveOsError();
    // This thread's pending errors.
    uint32_t PendingOsError() const;
    uint32_t PendingOsErrorNumber() const;
    uint32_t PendingSocketError() const;
    void SetPendingSocketError(uint32_t code);
    // Fill or clear the error context (under the error lock); names are cut to 255.
    void SetErrorContext(const TErrorContext& context);
    void ClearErrorContext();
    // A copy of the error context, read under the error lock.
    TErrorContext ErrorContext();
    // The message of `code` filled from the error context: at most 254 characters,
    // "An unknown error occurred" for a code without a message.
    std::string GetErrorMessage(uint16_t code);
    // The code of an engine error; 11047 for any other exception.
    static uint16_t GetErrorCode(const std::exception& error);
    // True for a table format version byte below 7.
    static bool IsValidTableVersion(uint8_t version);

private:
    void CheckInactive() const;

    bool IsActive = false;
    bool ServerMode = false;
    TCriticalSection* FormatSettingsLock = nullptr;
    std::unique_ptr<TDataLocales> LocaleList;  // uses FormatSettingsLock
    bool CaseMapCopy = false;
    std::unique_ptr<TDataServer> ServerObject;
    TCriticalSection* ErrorLock = nullptr;
    TErrorContext Context;  // guarded by ErrorLock
    bool LargeFiles = false;
    std::string LockFile = DefaultLockFileName;
    TLockLayout Layout;
    TCriticalSection* PhysicalFilesLock = nullptr;
    TCriticalSection* MemoryFilesLock = nullptr;
    std::unique_ptr<TFileRegistry> Files;  // uses the two list locks above
    std::string Signature;
    TMD5Digest SignatureDigest{};
    std::array<std::string, TableExtensionCount> Extensions;
    bool TempTablesInDatabase = false;
    int32_t DataBufferSize = 32768;
    int32_t DataBufferCount = 8192;
    int32_t IndexBufferSize = 65536;
    int32_t IndexBufferCount = 8192;
    int32_t BlobBufferSize = 32768;
    int32_t BlobBufferCount = 8192;
    uint8_t FilterIndexThreshhold = 1;
    uint16_t ReadLockWaitTime = 3;
    uint16_t ReadLockRetryCount = 32768;
    uint16_t WriteLockWaitTime = 3;
    uint16_t WriteLockRetryCount = 32768;
    uint16_t TransLockWaitTime = 3;
    uint16_t TransLockRetryCount = 32768;
    uint16_t MaxReadLockCount = 100;
    uint16_t FunctionCount = 0;
    std::array<TCustomFunctionSlot, MaxCustomFunctions + 1> CustomFunctions;
    TEngineHooks EngineHooks;
    TCriticalSection* SessionsLock = nullptr;
    std::vector<std::unique_ptr<TDataSession>> Sessions;  // guarded by SessionsLock
    // What the expression language reaches of this engine; installed for the
    // engine's lifetime.
    std::unique_ptr<TEngineExpressionLink> ExpressionLink;
};

}  // namespace varnok4
