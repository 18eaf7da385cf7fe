// Engine hooks and the custom-function catalogue.
//
// A hook is a plain routine with the context pointer it was installed with; the
// engine calls the routine with that context first. A nil routine means the hook
// is not installed and the engine keeps its built-in behaviour (its own cipher and
// compressor, no text filtering, no custom functions, no events). The engine
// component installs its bridges here; the hooks carry the engine's own types
// (counted strings, buffers, core objects) and the bridges turn them into the
// component's events.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gen4/support/custom_function_def.h"
#include "platform/data_action.h"

namespace varnok4 {

class TDataCursor;
class TDataDirectory;
class TDataSession;
struct TFieldDescriptor;
struct TLogRecord;

using TCustomFunctionSlot = std::unique_ptr<TCustomFunctionDef>;

// Most definitions the catalogue holds.
constexpr uint16_t MaxCustomFunctions = 1023;

// The program's own object for a server connection; the engine only passes it on.
using TServerUserData = void*;

// Cipher: create a context from a key; transform one 8-byte block; reset the chain.
// Buffers handed back are allocated with malloc and freed by their receiver.
using TCryptoInitRoutine = bool (*)(void* context, const void* key, int32_t keyLength,
                                    void*& outData, int32_t& outDataBytes);
using TCryptoBlockRoutine = bool (*)(void* context, void* cipherData, void* block);
using TCryptoResetRoutine = bool (*)(void* context, void* cipherData);
// Compression of whole buffers.
using TCompressRoutine = bool (*)(void* context, const void* inBuffer, int32_t inBytes,
                                  uint8_t level, void*& outBuffer, int32_t& outBytes);
using TDecompressRoutine = bool (*)(void* context, const void* inBuffer, int32_t inBytes,
                                    void*& outBuffer, int32_t& outBytes);
// Full-text index: filter a value's text; decide whether one word is indexed.
using TTextIndexFilterRoutine = bool (*)(void* context, const std::string& tableName,
                                         const std::string& fieldName, std::string& textToIndex);
using TTextIndexTokenFilterRoutine = bool (*)(void* context, const std::string& tableName,
                                              const std::string& fieldName,
                                              const std::string& textIndexToken, bool& include);
// A custom function call: the arguments are described by `parameterCount`
// descriptors, their NULL bytes and values sit in `parameterValues` at each
// descriptor's offset. The answer is a block holding a value of `resultType`, or
// none for NULL.
using TCustomFunctionRoutine = void (*)(void* context, const std::string& functionName,
                                        uint16_t parameterCount,
                                        const TFieldDescriptor* parameterDescriptors,
                                        uint16_t capacity, const uint8_t* parameterValues,
                                        uint8_t resultType, uint16_t& resultSize,
                                        std::unique_ptr<uint8_t[]>& resultData);
// Fills up to `capacity` slots with new definitions and sets the count; the engine
// owns them afterwards.
using TFunctionsLoaderRoutine = void (*)(void* context, uint16_t& count,
                                         TCustomFunctionSlot* slots, uint16_t capacity);
// Triggers, kind 0..5: before/after insert, before/after update, before/after delete.
// The record number is -1 while the record has none.
using TTriggerRoutine = void (*)(void* context, uint8_t kind, TDataSession* session,
                                 TDataDirectory* directory, TDataCursor* cursor,
                                 int32_t recordNumber, uint8_t* recordBuffer1,
                                 uint8_t* recordBuffer2);
// Record errors, kind 0 insert, 1 update, 3 delete.
using TErrorEventRoutine = void (*)(void* context, uint8_t kind, TDataSession* session,
                                    TDataDirectory* directory, TDataCursor* cursor,
                                    int32_t recordNumber, uint8_t* recordBuffer,
                                    const std::exception& error, platform::TDataAction& action);
// Server events.
using TServerNotifyRoutine = void (*)(void* context);
using TServerLogEventRoutine = void (*)(void* context, const TLogRecord& logRecord);
using TServerLogCountRoutine = void (*)(void* context, int32_t& logCount);
using TServerLogRecordRoutine = void (*)(void* context, int32_t number, TLogRecord& logRecord);
using TServerConnectRoutine = void (*)(void* context, bool isEncrypted,
                                       const std::string& connectAddress,
                                       TServerUserData& userData);
using TServerReconnectRoutine = void (*)(void* context, bool isEncrypted,
                                         const std::string& connectAddress,
                                         TServerUserData userData);
using TServerLoginRoutine = void (*)(void* context, const std::string& userName,
                                     TServerUserData userData);
using TServerLogoutRoutine = void (*)(void* context, TServerUserData& userData);
using TServerDisconnectRoutine = void (*)(void* context, TServerUserData userData,
                                          const std::string& lastConnectAddress);
using TServerScheduledEventRoutine = void (*)(void* context, const std::string& eventName,
                                              bool& completed);
// A stored procedure: the request's parameter data in, the reply's parameter data
// and a result code out.
using TServerProcedureRoutine = void (*)(void* context, TDataSession* session,
                                         const std::string& procedureName,
                                         std::span<const uint8_t> requestParams,
                                         uint16_t& resultCode,
                                         std::vector<uint8_t>& replyParams);

// A routine and the context it was installed with.
template <typename TRoutine>
struct THook {
    void* Context = nullptr;
    TRoutine Routine = nullptr;
    bool Installed() const { return Routine != nullptr; }
};

// The engine's twenty-four hooks.
struct TEngineHooks {
    THook<TCryptoInitRoutine> OnCryptoInit;
    THook<TCryptoBlockRoutine> OnEncryptBlock;
    THook<TCryptoBlockRoutine> OnDecryptBlock;
    THook<TCryptoResetRoutine> OnCryptoReset;
    THook<TCompressRoutine> OnCompress;
    THook<TDecompressRoutine> OnDecompress;
    THook<TTextIndexFilterRoutine> OnTextIndexFilter;
    THook<TTextIndexTokenFilterRoutine> OnTextIndexTokenFilter;
    THook<TCustomFunctionRoutine> OnCustomFunction;
    THook<TFunctionsLoaderRoutine> FunctionsLoader;
    THook<TTriggerRoutine> TriggerHook;
    THook<TErrorEventRoutine> ErrorEventHook;
    THook<TServerNotifyRoutine> OnServerStart;
    THook<TServerNotifyRoutine> OnServerStop;
    THook<TServerLogEventRoutine> OnServerLogEvent;
    THook<TServerLogCountRoutine> OnServerLogCount;
    THook<TServerLogRecordRoutine> OnServerLogRecord;
    THook<TServerConnectRoutine> OnServerConnect;
    THook<TServerReconnectRoutine> OnServerReconnect;
    THook<TServerLoginRoutine> OnServerLogin;
    THook<TServerLogoutRoutine> OnServerLogout;
    THook<TServerDisconnectRoutine> OnServerDisconnect;
    THook<TServerScheduledEventRoutine> OnServerScheduledEvent;
    THook<TServerProcedureRoutine> OnServerProcedure;
};

}  // namespace varnok4
