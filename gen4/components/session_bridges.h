// Bridges: the routines a session component installs as hooks of its engine
// session.
//
// The engine session asks for table passwords and reports remote events
// through these; each runs the session component's event with the component
// as Sender and hands the answer back in the engine's form. The context of
// every bridge here is the session component (`TVARNOKSession`). Exceptions of
// a handler pass on to the engine, which decides what they mean.
#pragma once

#include <cstdint>
#include <string>

namespace varnok4 {

struct TTraceRecord;

// True asks the engine to try the table again with the passwords now known:
// OnPassword's Continue (starting false). Without a handler the answer is
// false: no password dialog exists, and a server must not wait for one.
bool PasswordBridge(void* context);

// OnRemoteLogin with Continue starting true; the user name and password it
// leaves are written back, also when it raises, each cut to 255 characters.
// Without a handler the login is declined.
void RemoteLoginBridge(void* context, std::string& userName, std::string& password,
                       bool& continueLogin);
void RemoteTimeoutBridge(void* context, bool& stayConnected);
void RemoteSendProgressBridge(void* context, int32_t numBytes, uint16_t percentDone);
void RemoteReceiveProgressBridge(void* context, int32_t numBytes, uint16_t percentDone);
void RemoteTraceBridge(void* context, const TTraceRecord& record);
void RemoteReconnectBridge(void* context, bool& continueReconnect, bool& stopAsking);
void RemoteProcedureProgressBridge(void* context, const std::string& status, uint16_t percentDone,
                                   bool& abort);

}  // namespace varnok4
