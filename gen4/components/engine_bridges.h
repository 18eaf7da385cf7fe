// Bridges: the routines the engine component installs as engine hooks.
//
// The engine calls hooks with its own types (counted strings, field
// descriptors, record buffers); each bridge turns them into the types of the
// engine component's events, runs the event with the component as Sender and
// hands the answer back in the engine's form. The context of every bridge here
// is the engine component.
//
// Trigger and error events show engine objects through components: the
// session component of the engine session, the database component of the
// database and the record of the cursor. Each is made on first need and kept
// on the engine object, which frees it with itself (the cursor when it closes),
// so an event after the first reuses them. Every handler sees an attached
// session component, also for engine sessions of the program's own session
// components.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gen4/engine/core/engine_hooks.h"
#include "platform/data_action.h"

namespace varnok4 {

class TDataCursor;
class TDataDirectory;
class TDataEngine;
class TDataSession;
class TVARNOKDatabase;
class TVARNOKEngine;
class TVARNOKRecord;
class TVARNOKSession;
struct TFieldDescriptor;

// Fills the engine's custom-function table from the component's `Functions`
// (one definition per exported entry) and sets the count. A catalogue that
// does not export (a missing type, too many functions or parameters) raises
// and leaves the table empty.
void FunctionsLoaderBridge(void* context, uint16_t& count, TCustomFunctionSlot* slots,
                           uint16_t capacity);

// Runs `OnCustomFunction` for a call: the arguments become parameters named and
// typed after their descriptors, and the handler's Variant becomes a value of
// the declared result type. No handler, no value, a value that does not
// convert, or one too long for the engine's result leaves the result empty
// (NULL).
void CustomFunctionBridge(void* context, const std::string& functionName, uint16_t parameterCount,
                          const TFieldDescriptor* parameterDescriptors, uint16_t capacity,
                          const uint8_t* parameterValues, uint8_t resultType, uint16_t& resultSize,
                          std::unique_ptr<uint8_t[]>& resultData);

// Run `OnTextIndexFilter` and `OnTextIndexTokenFilter`: the text to index is
// the engine's own text variable, Include the engine's own flag. Without a
// handler the text stays as it is and the word is included. A handler's
// exception passes to the engine, which then indexes the text unchanged, or
// the word.
bool TextIndexFilterBridge(void* context, const std::string& tableName, const std::string& fieldName,
                           std::string& textToIndex);
bool TextIndexTokenFilterBridge(void* context, const std::string& tableName, const std::string& fieldName,
                                const std::string& textIndexToken, bool& include);

// Runs the trigger event of `kind` (0..5: before/after insert, update, delete).
// A before-trigger gets the record in edit state, bound to the buffer the engine
// is about to write, and that edit stays open until the after-trigger (or the
// error event) ends it. A handler's exception that is not an engine error
// becomes engine error 11314 naming the table and the exception's text.
void TriggerBridge(void* context, uint8_t kind, TDataSession* session, TDataDirectory* directory,
                   TDataCursor* cursor, int32_t recordNumber, uint8_t* currentBuffer,
                   uint8_t* oldBuffer);

// Runs the error event of `kind` (0 insert, 1 update, 3 delete) and hands its
// answer back. The record stays in edit state only when the answer is retry,
// so that the retried write uses what the handler changed.
void ErrorEventBridge(void* context, uint8_t kind, TDataSession* session, TDataDirectory* directory,
                      TDataCursor* cursor, int32_t recordNumber, uint8_t* recordBuffer,
                      const std::exception& error, platform::TDataAction& action);

// Installs the bridges of the server events (`OnServerStart` to
// `OnServerScheduledEvent`, and `OnServerProcedure` with its parameters) on the engine with `engine` as their context. Each
// runs its event when the event is assigned and leaves the engine's answer as
// the engine set it otherwise (no user data, no log records, not completed).
// UserData crosses the engine as the pointer the program gave.
void InstallServerEventBridges(TDataEngine& dataEngine, TVARNOKEngine* engine);

// The components events show for engine objects (see above).
TVARNOKSession& EventSessionComponent(TDataSession& session);
TVARNOKDatabase& EventDatabaseComponent(TDataDirectory& directory, TVARNOKSession& session);
TVARNOKRecord& CursorRecord(TDataCursor& cursor);

}  // namespace varnok4
