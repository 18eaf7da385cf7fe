// The components through which programs use the engine, and the engine
// component `TVARNOKEngine` at their root.
//
// A process has one engine component. It owns the engine object (`TDataEngine`)
// and carries every engine-wide setting; it installs the bridges through which
// the engine calls back into components (engine_bridges.h) and reaches the
// engine only through its published operations. The engine stays inactive
// until the first session activates it (or the program sets `Active`):
// activation hands over the settings, lets the engine load the custom-function
// catalogue through the loader bridge and, with `etServer`, starts the admin
// and then the main listener. Every engine failure reaches the program as
// `EVARNOKEngineError` (gen4/engine/core/engine_exception.h).
//
// Creation and lifetime. `CreateComponent<TVARNOKEngine>()` and
// `CreateOwned<TVARNOKEngine>(Owner)` make the engine component the first time
// and return that same object the second time (the components unit holds one,
// a form may hold the other); a third creation raises "An engine component
// already exists". Each holder frees it once; the object goes with the last of
// them. It has at most one owner at a time: a creation with an owner takes it
// into that owner.
//
// Invariants:
// - While the engine is active no setting changes, except while the component
//   is read from a form: settings read then are stored, and reach the engine
//   when loading ends (or, over an active engine, at the next activation).
// - The component's settings are the engine's: activation writes every one of
//   them into the engine before it starts it.
// - The list of session components is guarded by its own critical section;
//   deactivation and release walk it from the last entry to the first.
// - Design mode does not exist here.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/component.h"
#include "platform/data_action.h"
#include "platform/variant.h"

namespace varnok4 {
class TVARNOKEngine;
}  // namespace varnok4

namespace platform {

// The engine component is made once and shared; see TVARNOKEngine.
template <>
ComponentPtr<varnok4::TVARNOKEngine> CreateComponent<varnok4::TVARNOKEngine>();
template <>
varnok4::TVARNOKEngine* CreateOwned<varnok4::TVARNOKEngine>(TComponent& Owner);

}  // namespace platform

namespace varnok4 {

class TDataEngine;
class TVARNOKDatabase;
class TVARNOKFunctions;
class TVARNOKParams;
class TVARNOKRecord;
class TVARNOKSession;
struct TCriticalSection;
struct TLogRecord;

enum TEngineType : uint8_t { etClient, etServer };

// The version text the components report.
inline constexpr const char* EngineVersionText = "4.26 Build 3";

// Asks the program for the value of a custom function; Result stays Empty for
// no value.
using TCustomFunctionEvent =
    std::function<void(platform::TObject* Sender, const std::string& FunctionName,
                       TVARNOKParams& FunctionParams, platform::Variant& Result)>;

// The text of a field value to index for words; the handler may change it.
using TTextIndexFilterEvent = std::function<void(platform::TObject* Sender, const std::string& TableName,
                                                 const std::string& FieldName, std::string& TextToIndex)>;
// Whether a word of a field value is indexed (Include starts true).
using TTextIndexTokenFilterEvent =
    std::function<void(platform::TObject* Sender, const std::string& TableName, const std::string& FieldName,
                       const std::string& TextIndexToken, bool& Include)>;

// The cipher: a context from a key (OutData, OutDataBytes: a malloc'd block
// the engine keeps and frees), one 8-byte block transformed in place through
// that context, and the chain reset.
using TCryptoInitEvent = std::function<void(platform::TObject* Sender, const void* Key, int32_t KeyLen,
                                            void*& OutData, int32_t& OutDataBytes)>;
using TEncryptBlockEvent = std::function<void(platform::TObject* Sender, void* Data, void* BlockBuffer)>;
using TDecryptBlockEvent = TEncryptBlockEvent;
using TCryptoResetEvent = std::function<void(platform::TObject* Sender, void* Data)>;
// Whole-buffer compression: OutBuffer is a malloc'd block the engine frees.
using TCompressEvent = std::function<void(platform::TObject* Sender, const void* InBuffer, int32_t InBytes,
                                          uint8_t Level, void*& OutBuffer, int32_t& OutBytes)>;
using TDecompressEvent = std::function<void(platform::TObject* Sender, const void* InBuffer, int32_t InBytes,
                                            void*& OutBuffer, int32_t& OutBytes)>;

// A trigger: the record the engine is about to write (before) or has written
// (after). Before-triggers may change the record's fields in place.
using TTriggerEvent =
    std::function<void(platform::TObject* Sender, TVARNOKSession& TriggerSession,
                       TVARNOKDatabase& TriggerDatabase, const std::string& TableName,
                       TVARNOKRecord& CurrentRecord)>;
// A failed insert, update or delete: Action (starting at daFail) tells the
// engine to raise the error, end the operation silently or run it again.
using TErrorEvent =
    std::function<void(platform::TObject* Sender, TVARNOKSession& ErrorSession,
                       TVARNOKDatabase& ErrorDatabase, const std::string& TableName,
                       TVARNOKRecord& CurrentRecord, const std::exception& E,
                       platform::TDataAction& Action)>;

// Server events (etServer), run in the server thread that caused them.
// UserData is the program's own object for one client connection: set when
// the client connects, handed back with each later event of that connection
// and of the session it opened.
// One 416-byte log record of the server (a copy).
using TServerLogEvent = std::function<void(platform::TObject* Sender, const TLogRecord& LogRecord)>;
// How many records the program keeps (LogCount starts at 0).
using TServerLogCountEvent = std::function<void(platform::TObject* Sender, int32_t& LogCount)>;
// The kept record of that number (1 the oldest); LogRecord starts all zeros.
using TServerLogRecordEvent =
    std::function<void(platform::TObject* Sender, int32_t Number, TLogRecord& LogRecord)>;
using TServerConnectEvent = std::function<void(platform::TObject* Sender, bool IsEncrypted,
                                               const std::string& ConnectAddress, platform::TObject*& UserData)>;
using TServerReconnectEvent = std::function<void(platform::TObject* Sender, bool IsEncrypted,
                                                 const std::string& ConnectAddress, platform::TObject* UserData)>;
using TServerLoginEvent =
    std::function<void(platform::TObject* Sender, const std::string& UserName, platform::TObject* UserData)>;
using TServerLogoutEvent = std::function<void(platform::TObject* Sender, platform::TObject*& UserData)>;
using TServerDisconnectEvent = std::function<void(platform::TObject* Sender, platform::TObject* UserData,
                                                  const std::string& LastConnectAddress)>;
// A scheduled event's work; Completed (starting false) tells whether it finished.
using TServerScheduledEvent =
    std::function<void(platform::TObject* Sender, const std::string& EventName, bool& Completed)>;
// A server procedure a client called: its parameters, in and out, are
// ServerSession's `ProcedureParams`; the session has local access meanwhile.
using TServerProcedureEvent = std::function<void(platform::TObject* Sender, class TVARNOKSession* ServerSession,
                                                 const std::string& ProcedureName)>;

// A session component as the engine component's list holds it: what the
// engine component needs of it when the engine stops or goes away.
class TEngineSessionEntry {
public:
    virtual ~TEngineSessionEntry() = default;
    // Closes the session's databases and its engine session.
    virtual void DeactivateSession() = 0;
    // Frees the session component; the list has already let go of it.
    virtual void FreeSession() = 0;
};

class TVARNOKEngine final : public platform::TComponent {
public:
    ~TVARNOKEngine() override;

    // --- State ---------------------------------------------------------------
    bool Active() const;
    // True starts the engine: OnStartup, the settings into the engine, the
    // engine's activation, the admin and main listeners. False stops it: every
    // session component (last first), the engine, OnShutdown. While the
    // component is read from a form the value is only kept for Loaded.
    void SetActive(bool Value);
    // The engine object the component owns.
    TDataEngine& DataEngine() const { return *FEngine; }

    // --- Settings ------------------------------------------------------------
    // Every setter does nothing when the value is unchanged. Setters of settings
    // the engine needs inactive raise "Cannot perform this operation when the
    // engine is active" first (CheckEngineInactive).
    const std::string& EngineVersion() const;
    void SetEngineVersion(const std::string&) {}  // read-only: writing is ignored
    TEngineType EngineType() const { return S.EngineType; }
    void SetEngineType(TEngineType Value);
    const std::string& EngineSignature() const { return S.EngineSignature; }
    void SetEngineSignature(const std::string& Value);
    TVARNOKFunctions& Functions() const { return *FFunctions; }
    // Copies the catalogue.
    void SetFunctions(const TVARNOKFunctions& Value);
    bool LargeFileSupport() const { return S.LargeFileSupport; }
    void SetLargeFileSupport(bool Value);
    // Read by the datasets; no effect on the engine.
    bool FilterRecordCounts() const { return S.FilterRecordCounts; }
    void SetFilterRecordCounts(bool Value);
    const std::string& LockFileName() const { return S.LockFileName; }
    void SetLockFileName(const std::string& Value);

    // Buffer limits; a value below the minimum is raised to it.
    int32_t MaxTableDataBufferSize() const { return S.MaxTableDataBufferSize; }
    void SetMaxTableDataBufferSize(int32_t Value);
    int32_t MaxTableDataBufferCount() const { return S.MaxTableDataBufferCount; }
    void SetMaxTableDataBufferCount(int32_t Value);
    int32_t MaxTableIndexBufferSize() const { return S.MaxTableIndexBufferSize; }
    void SetMaxTableIndexBufferSize(int32_t Value);
    int32_t MaxTableIndexBufferCount() const { return S.MaxTableIndexBufferCount; }
    void SetMaxTableIndexBufferCount(int32_t Value);
    int32_t MaxTableBlobBufferSize() const { return S.MaxTableBlobBufferSize; }
    void SetMaxTableBlobBufferSize(int32_t Value);
    int32_t MaxTableBlobBufferCount() const { return S.MaxTableBlobBufferCount; }
    void SetMaxTableBlobBufferCount(int32_t Value);

    // Table file extensions: stored with "." in front unless they start with one
    // (an empty text becomes ".").
    const std::string& TableDataExtension() const { return S.Extensions[0]; }
    void SetTableDataExtension(const std::string& Value) { SetExtension(0, Value); }
    const std::string& TableIndexExtension() const { return S.Extensions[1]; }
    void SetTableIndexExtension(const std::string& Value) { SetExtension(1, Value); }
    const std::string& TableBlobExtension() const { return S.Extensions[2]; }
    void SetTableBlobExtension(const std::string& Value) { SetExtension(2, Value); }
    const std::string& TableDataBackupExtension() const { return S.Extensions[3]; }
    void SetTableDataBackupExtension(const std::string& Value) { SetExtension(3, Value); }
    const std::string& TableIndexBackupExtension() const { return S.Extensions[4]; }
    void SetTableIndexBackupExtension(const std::string& Value) { SetExtension(4, Value); }
    const std::string& TableBlobBackupExtension() const { return S.Extensions[5]; }
    void SetTableBlobBackupExtension(const std::string& Value) { SetExtension(5, Value); }
    const std::string& TableDataUpgradeExtension() const { return S.Extensions[6]; }
    void SetTableDataUpgradeExtension(const std::string& Value) { SetExtension(6, Value); }
    const std::string& TableIndexUpgradeExtension() const { return S.Extensions[7]; }
    void SetTableIndexUpgradeExtension(const std::string& Value) { SetExtension(7, Value); }
    const std::string& TableBlobUpgradeExtension() const { return S.Extensions[8]; }
    void SetTableBlobUpgradeExtension(const std::string& Value) { SetExtension(8, Value); }
    const std::string& TableDataTempExtension() const { return S.Extensions[9]; }
    void SetTableDataTempExtension(const std::string& Value) { SetExtension(9, Value); }
    const std::string& TableIndexTempExtension() const { return S.Extensions[10]; }
    void SetTableIndexTempExtension(const std::string& Value) { SetExtension(10, Value); }
    const std::string& TableBlobTempExtension() const { return S.Extensions[11]; }
    void SetTableBlobTempExtension(const std::string& Value) { SetExtension(11, Value); }

    bool CreateTempTablesInDatabase() const { return S.CreateTempTablesInDatabase; }
    void SetCreateTempTablesInDatabase(bool Value);
    // Percent; a value above 100 is ignored.
    uint8_t TableFilterIndexThreshhold() const { return S.TableFilterIndexThreshhold; }
    void SetTableFilterIndexThreshhold(uint8_t Value);
    // Lock waits (ms) and retry counts.
    uint16_t TableReadLockWaitTime() const { return S.TableReadLockWaitTime; }
    void SetTableReadLockWaitTime(uint16_t Value);
    uint16_t TableReadLockRetryCount() const { return S.TableReadLockRetryCount; }
    void SetTableReadLockRetryCount(uint16_t Value);
    uint16_t TableWriteLockWaitTime() const { return S.TableWriteLockWaitTime; }
    void SetTableWriteLockWaitTime(uint16_t Value);
    uint16_t TableWriteLockRetryCount() const { return S.TableWriteLockRetryCount; }
    void SetTableWriteLockRetryCount(uint16_t Value);
    uint16_t TableTransLockWaitTime() const { return S.TableTransLockWaitTime; }
    void SetTableTransLockWaitTime(uint16_t Value);
    uint16_t TableTransLockRetryCount() const { return S.TableTransLockRetryCount; }
    void SetTableTransLockRetryCount(uint16_t Value);
    // 0 is ignored.
    uint16_t TableMaxReadLockCount() const { return S.TableMaxReadLockCount; }
    void SetTableMaxReadLockCount(uint16_t Value);

    // Server settings, handed to the engine at activation. The two passwords
    // are secrets: nothing here logs or shows them.
    const std::string& ServerName() const { return S.ServerName; }
    void SetServerName(const std::string& Value);
    const std::string& ServerDescription() const { return S.ServerDescription; }
    void SetServerDescription(const std::string& Value);
    const std::string& ServerMainAddress() const { return S.ServerMainAddress; }  // empty: all
    void SetServerMainAddress(const std::string& Value);
    int32_t ServerMainPort() const { return S.ServerMainPort; }
    void SetServerMainPort(int32_t Value);
    int32_t ServerMainThreadCacheSize() const { return S.ServerMainThreadCacheSize; }
    void SetServerMainThreadCacheSize(int32_t Value);
    const std::string& ServerAdminAddress() const { return S.ServerAdminAddress; }
    void SetServerAdminAddress(const std::string& Value);
    int32_t ServerAdminPort() const { return S.ServerAdminPort; }
    void SetServerAdminPort(int32_t Value);
    int32_t ServerAdminThreadCacheSize() const { return S.ServerAdminThreadCacheSize; }
    void SetServerAdminThreadCacheSize(int32_t Value);
    bool ServerEncryptedOnly() const { return S.ServerEncryptedOnly; }
    void SetServerEncryptedOnly(bool Value);
    // MiB that the request frames in progress of all the server's connections
    // may hold together (1024); 0 or less gives the server's default.
    int32_t ServerFrameMemoryMB() const { return S.ServerFrameMemoryMB; }
    void SetServerFrameMemoryMB(int32_t Value);
    const std::string& ServerEncryptionPassword() const { return S.ServerEncryptionPassword; }
    void SetServerEncryptionPassword(const std::string& Value);
    const std::string& ServerConfigFileName() const { return S.ServerConfigFileName; }
    void SetServerConfigFileName(const std::string& Value);
    const std::string& ServerConfigPassword() const { return S.ServerConfigPassword; }
    void SetServerConfigPassword(const std::string& Value);
    // The password of the built-in administrator that a server makes when it
    // starts without a valid configuration file. A secret, like the two above.
    const std::string& AdminInitialPassword() const { return S.AdminInitialPassword; }
    void SetAdminInitialPassword(const std::string& Value);

    // Every setting but Active, EngineVersion and CreateTempTablesInDatabase back
    // to its default in the component only (nothing is written into the engine);
    // the catalogue emptied; the events cleared, except OnStartup and OnShutdown.
    void ApplyDefaultSettings();
    // "Cannot perform this operation when the engine is active" when the engine
    // is active and the component is not being read from a form.
    void CheckEngineInactive() const;

    // --- Events ---------------------------------------------------------------
    platform::TNotifyEvent OnStartup;   // before the engine starts
    platform::TNotifyEvent OnShutdown;  // after the engine has stopped
    const TCustomFunctionEvent& OnCustomFunction() const { return FOnCustomFunction; }
    // Installs the custom-function bridge in the engine, or removes it for an
    // empty handler (calls then have no value).
    void SetOnCustomFunction(TCustomFunctionEvent Value);
    const TTextIndexFilterEvent& OnTextIndexFilter() const { return FOnTextIndexFilter; }
    const TTextIndexTokenFilterEvent& OnTextIndexTokenFilter() const { return FOnTextIndexTokenFilter; }
    // Each installs its bridge in the engine, or removes the hook for an empty
    // handler (the engine then indexes the text and every word as they are).
    void SetOnTextIndexFilter(TTextIndexFilterEvent Value);
    void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Value);
    // The cipher and compression of tables and BLOBs. Each setter installs its
    // bridge in the engine, or removes the hook for an empty handler, so the
    // engine falls back on Blowfish or zlib. Buffers a handler hands back are
    // allocated with malloc; the engine frees them.
    const TCryptoInitEvent& OnCryptoInit() const { return FOnCryptoInit; }
    const TEncryptBlockEvent& OnEncryptBlock() const { return FOnEncryptBlock; }
    const TDecryptBlockEvent& OnDecryptBlock() const { return FOnDecryptBlock; }
    const TCryptoResetEvent& OnCryptoReset() const { return FOnCryptoReset; }
    const TCompressEvent& OnCompress() const { return FOnCompress; }
    const TDecompressEvent& OnDecompress() const { return FOnDecompress; }
    void SetOnCryptoInit(TCryptoInitEvent Value);
    void SetOnEncryptBlock(TEncryptBlockEvent Value);
    void SetOnDecryptBlock(TDecryptBlockEvent Value);
    void SetOnCryptoReset(TCryptoResetEvent Value);
    void SetOnCompress(TCompressEvent Value);
    void SetOnDecompress(TDecompressEvent Value);
    // Read by the trigger and error-event bridges whenever the engine writes a
    // record; setting them changes nothing in the engine.
    TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger;
    TTriggerEvent BeforeUpdateTrigger, AfterUpdateTrigger;
    TTriggerEvent BeforeDeleteTrigger, AfterDeleteTrigger;
    TErrorEvent OnInsertError, OnUpdateError, OnDeleteError;
    // Server events: read by the bridges installed when the component is
    // created, whenever the server raises them; setting them changes nothing in
    // the engine. Handlers run in server threads and must synchronise
    // themselves with the program.
    platform::TNotifyEvent OnServerStart;  // after the main listener started
    platform::TNotifyEvent OnServerStop;   // after the main listener stopped
    TServerLogEvent OnServerLogEvent;
    TServerLogCountEvent OnServerLogCount;
    TServerLogRecordEvent OnServerLogRecord;
    TServerConnectEvent OnServerConnect;
    TServerReconnectEvent OnServerReconnect;
    TServerLoginEvent OnServerLogin;
    TServerLogoutEvent OnServerLogout;
    TServerDisconnectEvent OnServerDisconnect;
    TServerScheduledEvent OnServerScheduledEvent;
    TServerProcedureEvent OnServerProcedure;

    // --- Session components (session_list.cpp) -------------------------------
    // Every operation on the list holds its lock, which the same thread may take
    // again (a session freed inside a walk of the list leaves it).
    void RegisterSession(TEngineSessionEntry* Session);
    // A session that is not in the list is left alone.
    void UnregisterSession(TEngineSessionEntry* Session);
    int SessionCount() const;
    // An empty name gives the default session; otherwise the first session
    // component whose SessionName equals Name without regard to case, nullptr
    // when none.
    TVARNOKSession* FindSession(const std::string& Name) const;
    // FindSession, or "Session name '%s' is not valid".
    TVARNOKSession* GetSession(const std::string& Name) const;
    // The lowest number not in use for an automatic session name, now in use.
    int32_t AllocateAutoSessionNumber();
    // A negative number is ignored.
    void ReleaseAutoSessionNumber(int32_t Number);

    // --- Component ------------------------------------------------------------
    // Applies the Active value read from the form, and the settings read.
    void Loaded() override;
    void BeforeDestruction() override;
    bool ReleaseInstance() override;

private:
    friend platform::ComponentPtr<TVARNOKEngine> platform::CreateComponent<TVARNOKEngine>();
    friend TVARNOKEngine* platform::CreateOwned<TVARNOKEngine>(platform::TComponent& Owner);

    // The one engine component, made on the first call; "An engine component
    // already exists" when two holders have it already.
    static TVARNOKEngine* NewInstance(platform::TComponent* AOwner);
    explicit TVARNOKEngine(platform::TComponent* AOwner);

    struct TSettings {
        TEngineType EngineType = etClient;
        std::string EngineSignature;
        bool LargeFileSupport = false;
        bool FilterRecordCounts = true;
        std::string LockFileName;
        int32_t MaxTableDataBufferSize = 0;
        int32_t MaxTableDataBufferCount = 0;
        int32_t MaxTableIndexBufferSize = 0;
        int32_t MaxTableIndexBufferCount = 0;
        int32_t MaxTableBlobBufferSize = 0;
        int32_t MaxTableBlobBufferCount = 0;
        std::array<std::string, 12> Extensions;  // in the engine's TTableExtension order
        bool CreateTempTablesInDatabase = false;
        uint8_t TableFilterIndexThreshhold = 0;
        uint16_t TableReadLockWaitTime = 0;
        uint16_t TableReadLockRetryCount = 0;
        uint16_t TableWriteLockWaitTime = 0;
        uint16_t TableWriteLockRetryCount = 0;
        uint16_t TableTransLockWaitTime = 0;
        uint16_t TableTransLockRetryCount = 0;
        uint16_t TableMaxReadLockCount = 0;
        std::string ServerName;
        std::string ServerDescription;
        std::string ServerMainAddress;
        int32_t ServerMainPort = 0;
        int32_t ServerMainThreadCacheSize = 0;
        std::string ServerAdminAddress;
        int32_t ServerAdminPort = 0;
        int32_t ServerAdminThreadCacheSize = 0;
        bool ServerEncryptedOnly = false;
        int32_t ServerFrameMemoryMB = 0;
        std::string ServerEncryptionPassword;
        std::string ServerConfigFileName;
        std::string ServerConfigPassword;
        std::string AdminInitialPassword;
    };
    static TSettings DefaultSettings();

    // Settings go into the engine at once, except while the component is read
    // from a form (Loaded or the next activation writes them then).
    bool WritesEngine() const;
    void WriteEngineSettings();
    void SetExtension(size_t Which, const std::string& Value);
    // Stores a setting the engine needs inactive; Write (when given) puts the
    // stored value into the engine.
    template <typename T, typename W>
    void ChangeSetting(T& Field, const T& Value, W Write);
    void Activate();
    void Deactivate();

    std::unique_ptr<TDataEngine> FEngine;
    bool FStreamedActive = false;
    TSettings S;
    std::vector<TEngineSessionEntry*> FSessions;  // not owned; guarded by FSessionsLock
    std::vector<bool> FAutoSessionNumbers;         // numbers in use; guarded by FSessionsLock
    std::unique_ptr<TCriticalSection, void (*)(TCriticalSection*)> FSessionsLock;
    std::unique_ptr<TVARNOKFunctions> FFunctions;
    TCustomFunctionEvent FOnCustomFunction;
    TTextIndexFilterEvent FOnTextIndexFilter;
    TTextIndexTokenFilterEvent FOnTextIndexTokenFilter;
    TCryptoInitEvent FOnCryptoInit;
    TEncryptBlockEvent FOnEncryptBlock;
    TDecryptBlockEvent FOnDecryptBlock;
    TCryptoResetEvent FOnCryptoReset;
    TCompressEvent FOnCompress;
    TDecompressEvent FOnDecompress;
};

}  // namespace varnok4
