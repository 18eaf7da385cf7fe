// The engine exception and the process's way to the engine object.
//
// `EVARNOKEngineError` is the one exception of engine failures. It is built while
// the engine's error lock is held (by `TDataEngine::RaiseEngineError`), so its
// message and its copy of the error context always agree.
//
// The engine component owns the one `TDataEngine` of the process and installs it
// here when it is created; every engine routine reaches it through `GetDataEngine`.
#pragma once

#include <cstdint>
#include <string>

#include "platform/exceptions.h"

namespace varnok4 {

class TDataEngine;
class TVARNOKEngine;

class EVARNOKEngineError : public platform::EDatabaseError {
public:
    // Copies the engine's error context, under its error lock, and builds the
    // message "VARNOK Engine Error # <code> <message text>".
    EVARNOKEngineError(uint16_t code, TDataEngine& engine);

    uint16_t ErrorCode = 0;
    int32_t OsErrorCode = 0;      // engine code of the OS failure before the error, 0 none
    int32_t OsErrorNumber = 0;    // that failure's raw OS error number, 0 none
    int32_t SocketErrorCode = 0;  // socket failure before the error, 0 none
    std::string RemoteAddress;
    std::string UserName;
    std::string DatabaseName;
    std::string TableName;
    std::string FieldName;
    std::string IndexName;
    std::string MessageText;
    std::string ProcedureName;
    std::string EventName;
    int32_t Line = 0;
    int32_t Column = 0;
};

// Throws the engine error for `code` from the engine's current error context.
[[noreturn]] void RaiseEngineException(uint16_t code, TDataEngine& engine);
// The same for the process's engine.
[[noreturn]] void RaiseEngineException(uint16_t code);

// The process's engine component; nullptr before it exists and after it ends.
TVARNOKEngine* GetGlobalEngine();
// The engine object of the process's engine component; nullptr while none exists.
TDataEngine* GetDataEngine();
// The same for code that cannot work without it: raises the database error
// "The engine is not available" while none exists.
TDataEngine& RequireDataEngine();
// Called by the engine component when it has created its engine object, and with
// two nullptrs when it frees it.
void InstallGlobalEngine(TVARNOKEngine* component, TDataEngine* engine);

}  // namespace varnok4
