// The engine exception and the process-wide engine accessor.
#include "gen4/engine/core/engine_exception.h"

#include <atomic>

#include "gen4/engine/core/data_engine.h"

namespace varnok4 {

namespace {

std::atomic<TVARNOKEngine*> GlobalEngine{nullptr};
std::atomic<TDataEngine*> GlobalDataEngine{nullptr};

const char* const NoEngineMessage = "The engine is not available";

}  // namespace

// The base class starts with an empty message because the text needs the engine's context, which
// may only be read once the error lock is held.
EVARNOKEngineError::EVARNOKEngineError(uint16_t code, TDataEngine& engine)
    : platform::EDatabaseError(std::string()), ErrorCode(code) {
    // Held across both the message lookup and the context copy, so another thread's failure cannot
    // slip in between and pair one error's text with another's table or line.
    engine.LockErrorContext();
    try {
        const std::string text = engine.GetErrorMessage(code);
        const TErrorContext context = engine.ErrorContext();
        OsErrorCode = static_cast<int32_t>(context.OsErrorCode);
        OsErrorNumber = static_cast<int32_t>(context.OsErrorNumber);
        SocketErrorCode = static_cast<int32_t>(context.SocketErrorCode);
        RemoteAddress = context.RemoteAddress;
        UserName = context.UserName;
        DatabaseName = context.DatabaseName;
        TableName = context.TableName;
        FieldName = context.FieldName;
        IndexName = context.IndexName;
        MessageText = context.MessageText;
        ProcedureName = context.ProcedureName;
        EventName = context.EventName;
        Line = context.Line;
        Column = context.Column;
        // Built last from the text fetched above; code 15001 gives "VARNOK Engine Error # 15001 "
        // followed by that text.
        Message = "VARNOK Engine Error # " + std::to_string(code) + " " + text;
    } catch (...) {
        // String copies and the message lookup can throw, and no destructor runs for a half-built
        // exception, so the lock has to be released by hand here as well.
        engine.UnlockErrorContext();
        throw;
    }
    engine.UnlockErrorContext();
}

void RaiseEngineException(uint16_t code, TDataEngine& engine) {
    throw EVARNOKEngineError(code, engine);
}

void RaiseEngineException(uint16_t code) {
    TDataEngine* engine = GetDataEngine();
    // With no engine there is no context to copy, so the base database error is thrown: the code
    // is dropped, and a handler for EVARNOKEngineError alone does not catch it.
    if (!engine) throw platform::EDatabaseError(NoEngineMessage);
    RaiseEngineException(code, *engine);
}

TVARNOKEngine* GetGlobalEngine() { return GlobalEngine.load(); }

TDataEngine* GetDataEngine() { return GlobalDataEngine.load(); }

TDataEngine& RequireDataEngine() {
    // Loaded once, so the pointer tested is the one returned.
    TDataEngine* engine = GetDataEngine();
    if (engine == nullptr) throw platform::EDatabaseError(NoEngineMessage);
    return *engine;
}

void InstallGlobalEngine(TVARNOKEngine* component, TDataEngine* engine) {
    GlobalEngine.store(component);
    GlobalDataEngine.store(engine);
}

}  // namespace varnok4
