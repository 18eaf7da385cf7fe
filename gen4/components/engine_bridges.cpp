// Bridges from engine hooks to the engine component's events.
#include "gen4/components/engine_bridges.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "gen4/components/database_component.h"
#include "gen4/components/dataset.h"
#include "gen4/components/engine_component.h"
#include "gen4/components/function_entry.h"
#include "gen4/components/functions.h"
#include "gen4/components/params.h"
#include "gen4/components/session_component.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/param_list_data.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/bcd.h"
#include "gen4/support/values.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"

namespace varnok4 {

using namespace platform;

namespace {

// Room for any converted value but a BLOB: the longest text and its terminator.
constexpr uint16_t ResultBufferSize = 513;
constexpr uint8_t CurrencyScale = 4;

// The engine form of a handler's value before conversion: its type and size
// in Buffer; false for a Variant type that has none.
bool StoreVariant(const Variant& value, std::span<uint8_t, ResultBufferSize> buffer,
                  TValueShape& shape) {
    auto put = [&](FieldTypeCode type, const auto& binary) {
        std::memcpy(buffer.data(), &binary, sizeof binary);
        shape = {type, uint16_t(sizeof binary), 0};
        return true;
    };
    switch (value.Type()) {
        case varSmallint:
        case varByte: return put(dtSmallInt, int16_t(value.ToInteger()));
        case varInteger: return put(dtInteger, int32_t(value.ToInteger()));
        case varSingle:
        case varDouble: return put(dtFloat, value.ToDouble());
        case varCurrency:
            WriteBcd(CurrencyToBCD(value.ToCurrency(), {CurrencyScale}), buffer.data());
            shape = {dtBCD, uint16_t(BcdValueSize), CurrencyScale};
            return true;
        case varDate:
            return put(dtTimestamp, TimeStampToMSecs(DateTimeToTimeStamp(value.ToDateTime())));
        case varBoolean: return put(dtBoolean, int16_t(value.ToBool() ? 1 : 0));
        case varString: {
            const std::string text = value.ToString();
            if (text.size() + 1 > buffer.size()) return false;  // no room: no value
            std::memcpy(buffer.data(), text.data(), text.size());
            shape = {dtString, uint16_t(text.size() + 1), 0};
            return true;
        }
        default: return false;
    }
}

// The handler's value as a value of the declared result type; no data for none.
void ConvertResult(const Variant& value, uint8_t resultType, uint16_t& resultSize,
                   std::unique_ptr<uint8_t[]>& resultData) {
    resultSize = 0;
    resultData.reset();
    if (value.IsClear()) return;
    if (resultType == dtBlob) {
        if (!value.IsString()) return;
        const std::string text = value.ToString();
        // The engine's result size is 16-bit: a longer text cannot be handed over whole.
        if (text.size() + 1 > UINT16_MAX) return;
        resultData = std::make_unique<uint8_t[]>(text.size() + 1);  // zero-filled
        std::memcpy(resultData.get(), text.data(), text.size());
        resultSize = uint16_t(text.size() + 1);
        return;
    }
    auto buffer = std::make_unique<uint8_t[]>(ResultBufferSize);  // zero-filled
    std::span<uint8_t, ResultBufferSize> area(buffer.get(), ResultBufferSize);
    TValueShape from;
    try {
        if (!StoreVariant(value, area, from)) return;
    } catch (const EConvertError&) {
        return;  // a date outside the calendar has no time stamp
    }
    const auto target = FieldTypeCode(resultType);
    const TValueShape to{target, MaxFieldValueSize(target, dstNone),
                         uint8_t(target == dtBCD ? CurrencyScale : 0)};
    if (to.Size == 0 || to.Size > ResultBufferSize) return;
    if (!ConvertFieldValue({.From = from, .To = to}, area)) return;
    resultSize = to.Size;
    resultData = std::move(buffer);
}

}  // namespace

void FunctionsLoaderBridge(void* context, uint16_t& count, TCustomFunctionSlot* slots,
                           uint16_t capacity) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    count = 0;
    std::vector<TCustomFunctionEntry> entries;
    const uint16_t exported = engine->Functions().Export(entries, capacity);
    for (uint16_t i = 0; i < exported; ++i)
        slots[i] = std::make_unique<TCustomFunctionDef>(DecodeCustomFunctionEntry(entries[i]));
    count = exported;
}

void CustomFunctionBridge(void* context, const std::string& functionName, uint16_t parameterCount,
                          const TFieldDescriptor* parameterDescriptors, uint16_t capacity,
                          const uint8_t* parameterValues, uint8_t resultType, uint16_t& resultSize,
                          std::unique_ptr<uint8_t[]>& resultData) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    // A copy: the handler may replace the engine's handler while it runs.
    const TCustomFunctionEvent handler = engine->OnCustomFunction();
    if (!handler) return;
    // The descriptor array ends at index `capacity`; nothing beyond it is read.
    const uint16_t count =
        parameterDescriptors == nullptr ? 0 : std::min<uint32_t>(parameterCount, uint32_t(capacity) + 1);
    TVARNOKParams params(engine);
    if (count > 0) params.SetFromDescriptors(count, parameterDescriptors, parameterValues);
    Variant result;
    handler(engine, functionName, params, result);
    ConvertResult(result, resultType, resultSize, resultData);
}

// ---------------------------------------------------------------- triggers and record errors

namespace {

// Longest message text an engine error carries.
constexpr size_t MaxErrorMessageText = 255;

constexpr uint8_t ErrorKindInsert = 0;
constexpr uint8_t ErrorKindUpdate = 1;
constexpr uint8_t ErrorKindDelete = 3;

// The trigger event of a kind: before/after insert, update, delete.
TTriggerEvent* TriggerEvent(TVARNOKEngine& engine, uint8_t kind) {
    switch (kind) {
        case 0: return &engine.BeforeInsertTrigger;
        case 1: return &engine.AfterInsertTrigger;
        case 2: return &engine.BeforeUpdateTrigger;
        case 3: return &engine.AfterUpdateTrigger;
        case 4: return &engine.BeforeDeleteTrigger;
        case 5: return &engine.AfterDeleteTrigger;
        default: return nullptr;
    }
}

bool AnyTrigger(TVARNOKEngine& engine) {
    for (uint8_t kind = 0; kind < 6; ++kind)
        if (*TriggerEvent(engine, kind)) return true;
    return false;
}

TErrorEvent* ErrorEvent(TVARNOKEngine& engine, uint8_t kind) {
    switch (kind) {
        case ErrorKindInsert: return &engine.OnInsertError;
        case ErrorKindUpdate: return &engine.OnUpdateError;
        case ErrorKindDelete: return &engine.OnDeleteError;
        default: return nullptr;
    }
}

// The record of the cursor when it has one already.
TVARNOKRecord* ExistingCursorRecord(TDataCursor& cursor) {
    return dynamic_cast<TVARNOKRecord*>(cursor.TriggerRecord.get());
}

// Ends the edit a before-trigger (or a retried error event) left open on the
// cursor's record.
void EndOpenEdit(TDataCursor& cursor) {
    TVARNOKRecord* record = ExistingCursorRecord(cursor);
    if (record != nullptr && record->IsEditing()) record->EndEdit();
}

void RunTrigger(TVARNOKEngine& engine, uint8_t kind, TDataSession& session, TDataDirectory& directory,
                TDataCursor& cursor, int32_t recordNumber, uint8_t* currentBuffer, uint8_t* oldBuffer) {
    TVARNOKSession& sessionComponent = EventSessionComponent(session);
    TVARNOKDatabase& database = EventDatabaseComponent(directory, sessionComponent);
    TVARNOKRecord& record = CursorRecord(cursor);
    // A copy: the handler may replace the engine component's handler while it runs.
    const TTriggerEvent handler = *TriggerEvent(engine, kind);
    const bool before = kind % 2 == 0;
    if (before) {
        if (!handler) return;
        // A retried write comes back here with the record still in edit: the
        // values the error event's handler changed stay.
        if (!record.IsEditing()) {
            record.BindRecord(&cursor, recordNumber, currentBuffer, oldBuffer, true);
            record.BeginEdit();
        }
        try {
            handler(&engine, sessionComponent, database, cursor.GetTableName(), record);
        } catch (...) {
            record.EndEdit();
            throw;
        }
        return;
    }
    if (record.IsEditing()) record.EndEdit();
    if (!handler) return;
    record.BindRecord(&cursor, recordNumber, currentBuffer, oldBuffer, true);
    handler(&engine, sessionComponent, database, cursor.GetTableName(), record);
}

}  // namespace

TVARNOKSession& EventSessionComponent(TDataSession& session) {
    if (auto* known = dynamic_cast<TVARNOKSession*>(session.ComponentSession())) return *known;
    ComponentPtr<TVARNOKSession> component = CreateComponent<TVARNOKSession>();
    component->AttachSession(&session);
    TVARNOKSession& result = *component;
    session.SetComponentSession(ComponentPtr<TComponent>(component.release()));
    return result;
}

TVARNOKDatabase& EventDatabaseComponent(TDataDirectory& directory, TVARNOKSession& session) {
    if (auto* known = dynamic_cast<TVARNOKDatabase*>(directory.TriggerDatabase())) return *known;
    // Made by the session so that it binds to it; the database object alone owns it.
    auto* database = CreateOwned<TVARNOKDatabase>(session);
    session.RemoveComponent(database);
    ComponentPtr<TComponent> owned(database);
    database->AttachDirectory(&directory);
    directory.SetTriggerDatabase(std::move(owned));
    return *database;
}

TVARNOKRecord& CursorRecord(TDataCursor& cursor) {
    if (TVARNOKRecord* record = ExistingCursorRecord(cursor)) return *record;
    auto record = std::make_unique<TVARNOKRecord>();
    TVARNOKRecord& result = *record;
    cursor.TriggerRecord = std::move(record);
    return result;
}

bool TextIndexFilterBridge(void* context, const std::string& tableName, const std::string& fieldName,
                           std::string& textToIndex) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    // A copy: the handler may replace the engine's handler while it runs.
    const TTextIndexFilterEvent handler = engine->OnTextIndexFilter();
    if (handler) handler(engine, tableName, fieldName, textToIndex);
    return true;
}

bool TextIndexTokenFilterBridge(void* context, const std::string& tableName, const std::string& fieldName,
                                const std::string& textIndexToken, bool& include) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    const TTextIndexTokenFilterEvent handler = engine->OnTextIndexTokenFilter();
    if (handler) handler(engine, tableName, fieldName, textIndexToken, include);
    return true;
}

void TriggerBridge(void* context, uint8_t kind, TDataSession* session, TDataDirectory* directory,
                   TDataCursor* cursor, int32_t recordNumber, uint8_t* currentBuffer,
                   uint8_t* oldBuffer) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    if (TriggerEvent(*engine, kind) == nullptr) return;
    // The old record's BLOB values are open for the handlers already: the cursor
    // opens them before an update's or a delete's triggers and closes them after.
    try {
        // The write is over: an edit left open for it (by a before-trigger or a
        // retry answer) ends now, also when no trigger is assigned any more.
        if (kind % 2 == 1) EndOpenEdit(*cursor);
        if (!AnyTrigger(*engine)) return;
        RunTrigger(*engine, kind, *session, *directory, *cursor, recordNumber, currentBuffer, oldBuffer);
    } catch (const EVARNOKEngineError&) {
        throw;
    } catch (const Exception& e) {
        engine->DataEngine().RaiseEngineError(
            VARNOK_TRIGGERERROR,
            {.TableName = cursor->GetDisplayName(), .MessageText = e.Message.substr(0, MaxErrorMessageText)});
    }
}

void ErrorEventBridge(void* context, uint8_t kind, TDataSession* session, TDataDirectory* directory,
                      TDataCursor* cursor, int32_t recordNumber, uint8_t* recordBuffer,
                      const std::exception& error, TDataAction& action) {
    auto* engine = static_cast<TVARNOKEngine*>(context);
    action = daFail;
    if (!engine->OnInsertError && !engine->OnUpdateError && !engine->OnDeleteError) {
        // The write has failed for good: an edit a before-trigger left open
        // would otherwise hold buffers of a write that is over.
        EndOpenEdit(*cursor);
        return;
    }
    TVARNOKSession& sessionComponent = EventSessionComponent(*session);
    TVARNOKDatabase& database = EventDatabaseComponent(*directory, sessionComponent);
    TVARNOKRecord& record = CursorRecord(*cursor);
    const TErrorEvent* event = ErrorEvent(*engine, kind);
    const TErrorEvent handler = event != nullptr ? *event : TErrorEvent();
    TDataAction answer = daFail;
    if (handler) {
        // Editing still: the record is the one the before-trigger showed.
        if (!record.IsEditing()) {
            record.BindRecord(cursor, recordNumber, recordBuffer, recordBuffer, true);
            record.BeginEdit();
        }
        try {
            handler(engine, sessionComponent, database, cursor->GetTableName(), record, error, answer);
        } catch (...) {
            if (record.IsEditing()) record.EndEdit();
            throw;
        }
    }
    action = answer;
    if (answer != daRetry && record.IsEditing()) record.EndEdit();
}

// ---------------------------------------------------------------- server events

namespace {

TVARNOKEngine& EngineOf(void* context) { return *static_cast<TVARNOKEngine*>(context); }

// The program's object travels through the engine as an untyped pointer; it
// only ever holds what a handler put there.
TObject* UserObject(TServerUserData data) { return static_cast<TObject*>(data); }

// Each bridge runs a copy of the handler: a handler may replace the engine
// component's handler while it runs.
void ServerStartBridge(void* context) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TNotifyEvent handler = engine.OnServerStart) handler(&engine);
}

void ServerStopBridge(void* context) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TNotifyEvent handler = engine.OnServerStop) handler(&engine);
}

void ServerLogEventBridge(void* context, const TLogRecord& logRecord) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TServerLogEvent handler = engine.OnServerLogEvent) handler(&engine, logRecord);
}

void ServerLogCountBridge(void* context, int32_t& logCount) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TServerLogCountEvent handler = engine.OnServerLogCount) handler(&engine, logCount);
}

void ServerLogRecordBridge(void* context, int32_t number, TLogRecord& logRecord) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TServerLogRecordEvent handler = engine.OnServerLogRecord) handler(&engine, number, logRecord);
}

void ServerConnectBridge(void* context, bool isEncrypted, const std::string& connectAddress,
                         TServerUserData& userData) {
    TVARNOKEngine& engine = EngineOf(context);
    const TServerConnectEvent handler = engine.OnServerConnect;
    if (!handler) return;
    TObject* object = UserObject(userData);
    handler(&engine, isEncrypted, connectAddress, object);
    userData = object;
}

void ServerReconnectBridge(void* context, bool isEncrypted, const std::string& connectAddress,
                           TServerUserData userData) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TServerReconnectEvent handler = engine.OnServerReconnect)
        handler(&engine, isEncrypted, connectAddress, UserObject(userData));
}

void ServerLoginBridge(void* context, const std::string& userName, TServerUserData userData) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TServerLoginEvent handler = engine.OnServerLogin) handler(&engine, userName, UserObject(userData));
}

void ServerLogoutBridge(void* context, TServerUserData& userData) {
    TVARNOKEngine& engine = EngineOf(context);
    const TServerLogoutEvent handler = engine.OnServerLogout;
    if (!handler) return;
    TObject* object = UserObject(userData);
    handler(&engine, object);
    userData = object;
}

void ServerDisconnectBridge(void* context, TServerUserData userData, const std::string& lastConnectAddress) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TServerDisconnectEvent handler = engine.OnServerDisconnect)
        handler(&engine, UserObject(userData), lastConnectAddress);
}

void ServerScheduledEventBridge(void* context, const std::string& eventName, bool& completed) {
    TVARNOKEngine& engine = EngineOf(context);
    if (const TServerScheduledEvent handler = engine.OnServerScheduledEvent) handler(&engine, eventName, completed);
}

// Runs OnServerProcedure with the request's parameters in the session
// component's ProcedureParams, and answers those parameters as the handler
// left them.
void ServerProcedureBridge(void* context, TDataSession* session, const std::string& procedureName,
                           std::span<const uint8_t> requestParams, uint16_t& resultCode,
                           std::vector<uint8_t>& replyParams) {
    resultCode = 0;
    replyParams.clear();
    TVARNOKEngine& engine = EngineOf(context);
    const TServerProcedureEvent handler = engine.OnServerProcedure;
    if (!handler || session == nullptr) return;
    TVARNOKSession& component = EventSessionComponent(*session);
    TVARNOKParams& params = component.ProcedureParams();
    params.SetFromParamList(ReadParamListData(requestParams));
    handler(&engine, &component, procedureName);
    replyParams = ParamListData(params.ToParamList());
}

}  // namespace

void InstallServerEventBridges(TDataEngine& dataEngine, TVARNOKEngine* engine) {
    dataEngine.SetOnServerStart(engine, &ServerStartBridge);
    dataEngine.SetOnServerStop(engine, &ServerStopBridge);
    dataEngine.SetOnServerLogEvent(engine, &ServerLogEventBridge);
    dataEngine.SetOnServerLogCount(engine, &ServerLogCountBridge);
    dataEngine.SetOnServerLogRecord(engine, &ServerLogRecordBridge);
    dataEngine.SetOnServerConnect(engine, &ServerConnectBridge);
    dataEngine.SetOnServerReconnect(engine, &ServerReconnectBridge);
    dataEngine.SetOnServerLogin(engine, &ServerLoginBridge);
    dataEngine.SetOnServerLogout(engine, &ServerLogoutBridge);
    dataEngine.SetOnServerDisconnect(engine, &ServerDisconnectBridge);
    dataEngine.SetOnServerScheduledEvent(engine, &ServerScheduledEventBridge);
    dataEngine.SetOnServerProcedure(engine, &ServerProcedureBridge);
}

}  // namespace varnok4
