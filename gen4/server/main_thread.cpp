// The main server's sessions, its request dispatch and the connection, login
// and session requests.
#include "gen4/server/main_thread.h"

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/server_log.h"
#include "gen4/support/os.h"
#include "gen4/support/os_names.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// The client's own in-memory database, which needs no configured folder.
bool IsMemoryDatabase(const std::string& name) { return SameNameNoCase(name, "Memory"); }

}  // namespace

// ---- Session ----------------------------------------------------------------

TServerSession::TServerSession(TDataServerObject& server, uint32_t handle) : TBaseSession(server, handle) {
    // The session object owns this engine session from here on and gives it back with FreeSession
    // in the destructor.
    Session = server.Engine().CreateSession();
    const std::string temp = server.Configuration().GetSettings().TempFolder;
    // An empty result means that no folder was made. The engine session is then given no private
    // directory, and the destructor has nothing to remove.
    PrivateFolder = MakePrivateDirectory(ExpandFileName(temp), "session");
    if (!PrivateFolder.empty()) Session->SetPrivateDir(PrivateFolder);
}

// The engine session is freed before the folder goes, because it was given PrivateFolder as its
// private directory and must not outlive it.
TServerSession::~TServerSession() {
    Server().Engine().FreeSession(Session);
    if (!PrivateFolder.empty()) RemovePrivateDirectory(PrivateFolder);
}

// What the connect event returns is kept in UserData for the life of the session, and the later
// events pass it back to the server. The disconnect event reports LastConnectAddress, where
// connect and reconnect report ClientAddress.
void TServerSession::DoConnect() { UserData = Server().DoServerConnect(Encrypted, ClientAddress); }
void TServerSession::DoReconnect() { Server().DoServerReconnect(Encrypted, ClientAddress, UserData); }
void TServerSession::DoLogin() { Server().DoServerLogin(UserName, UserData); }
void TServerSession::DoLogout() { Server().DoServerLogout(UserData); }
void TServerSession::DoDisconnect() { Server().DoServerDisconnect(UserData, LastConnectAddress); }

// ---- Thread -----------------------------------------------------------------

TServerSession* TServerThread::ServerSession() const { return static_cast<TServerSession*>(Session()); }

// Ties the engine session to this thread. Each hook gets the thread as its context pointer, and
// the static callbacks below cast that pointer back to TServerThread. When another thread takes
// over the session this has to run again, or the engine would go on calling the earlier thread.
void TServerThread::InstallHooks(TServerSession& session) {
    TDataSession& engineSession = session.EngineSession();
    engineSession.SetPasswordHook(this, &PasswordCallback);
    engineSession.SetResolveDatabaseHook(this, &ResolveDatabaseCallback);
    engineSession.SetDatabaseRightsHook(this, &DatabaseRightsCallback);
    engineSession.SetCheckRightsHook(this, &CheckRightsCallback);
    engineSession.SetOnRemoteProcedureProgress(this, &ProcedureProgressCallback);
    // Databases opened before a reconnect take the new thread as well.
    engineSession.SetServerThread(this);
}

// The base class does its part first, then the session is ended through DisconnectSession. A
// logout takes the other way out, RemoveSession.
void TServerThread::ConnectionEnded() {
    TBaseThread::ConnectionEnded();
    EndSession("Connection closed",
               [](TDataServerObject& server, TBaseSession* session) { server.DisconnectSession(session); });
}

bool TServerThread::HandleConnectParams() {
    return ServeConnect("Connection accepted", "Connection rejected", Server().EncryptedOnly(), true,
                        [](TDataServerObject& server, TBaseThread& thread) -> TBaseSession* {
                            return server.AddSession(thread);
                        });
}

bool TServerThread::HandleReconnect() {
    // The client names its old session by handle, and ReattachSession puts this thread on it
    // instead of making a new session as a connect does. It can also report through busy. The
    // second function gives the shared code the same disconnect step that ConnectionEnded uses.
    return ServeReconnect(
        "Re-connection accepted", "Re-connection rejected", Server().EncryptedOnly(), true,
        [](TDataServerObject& server, TBaseThread& thread, uint32_t handle, bool& busy) -> TBaseSession* {
            return server.ReattachSession(thread, handle, busy);
        },
        [](TDataServerObject& server, TBaseSession* session) { server.DisconnectSession(session); });
}

void TServerThread::HandleLogin() {
    ServeLogin("Login", "Invalid login", false,
               [](TDataServerObject& server, TBaseSession& session, const std::string& user) {
                   // The cast is unchecked and relies on this server's threads only ever holding a
                   // TServerSession, as ServerSession() does too.
                   server.SetSessionUser(static_cast<TServerSession&>(session), user);
               });
}

void TServerThread::HandleLogout() {
    // The request waiting for a callback answer still works in the session.
    if (WaitingForCallback()) return SendInvalidRequestReply();
    TServerSession* session = ServerSession();
    const std::string user = GetUserName();
    // The log entry reads the session's handle and the user's connection is released by name, so
    // both steps come before RemoveSession. The session pointer must not be used after that call.
    WriteLog(ltInformation, lcLogout, "Logout", session->Handle(), user);
    Server().Configuration().ReleaseUserConnection(user);
    Server().RemoveSession(session, this);
}

void TServerThread::HandleSessionParams() {
    try {
        // All parameters are read before the first one is applied, so a request that fails while
        // being read changes nothing. If a setter throws, the settings made before it stay in
        // force and the client gets the error reply.
        const TSessionParams params = ReadSessionParams(Request());
        TDataSession& session = ServerSession()->EngineSession();
        session.SetForceBufferFlush(params.ForceBufferFlush);
        session.SetStrictChangeDetection(params.StrictChangeDetection);
        session.SetLockRetryCount(params.LockRetryCount);
        session.SetLockWaitTime(params.LockWaitTime);
        // Only the value 1 selects optimistic locking. Any other value, such as 0 or 2, gives
        // pessimistic locking and is not refused.
        session.SetLockProtocol(params.LockProtocol == 1 ? lpOptimistic : lpPessimistic);
        session.SetProgressSteps(params.ProgressSteps);
        ReplyResult(0);
    } catch (const platform::Exception& e) {
        SendErrorReply(e);
    }
}

// ---- Hooks of the engine session ------------------------------------------------

bool TServerThread::PasswordCallback(void* context) {
    auto* thread = static_cast<TServerThread*>(context);
    TCallbackMessage message;
    message.Kind = cbPassword;
    // The engine's call does not return until Callback has the answer, whose Retry flag becomes
    // the hook's result.
    return thread->Callback(message).Retry;
}

void TServerThread::ProcedureProgressCallback(void* context, const std::string& status, uint16_t percent,
                                              bool& abort) {
    auto* thread = static_cast<TServerThread*>(context);
    TCallbackMessage message;
    message.Kind = cbProcedureProgress;
    message.Text = status;
    message.Percent = percent;
    // The abort flag travels both ways: its current value goes out with the message, and the
    // answer replaces it. If it comes in false and the answer says true, the engine sees true when
    // the hook returns.
    message.Abort = abort;
    abort = thread->Callback(message).Abort;
}

void TServerThread::ResolveDatabaseCallback(void* context, const std::string& name, std::string& folder,
                                            size_t capacity) {
    auto* thread = static_cast<TServerThread*>(context);
    // The in-memory name is tested before the configuration is asked, so a configured database of
    // the same name, in whatever letter case, is not reached through this hook.
    if (IsMemoryDatabase(name)) {
        folder = thread->ServerSession()->MemoryFolder().substr(0, capacity);
        return;
    }
    // A name the configuration does not resolve for this user ends in an engine error that carries
    // the name as the client gave it.
    if (!thread->Server().Configuration().ResolveDatabase(thread->GetUserName(), name, capacity, folder)) {
        TErrorInfo info;
        info.DatabaseName = name;
        thread->Engine().RaiseEngineError(VARNOK_REMOTENODB, info);
    }
}

void TServerThread::DatabaseRightsCallback(void* context, const std::string& name, TDatabaseRights& rights) {
    auto* thread = static_cast<TServerThread*>(context);
    // This must use the same name test as ResolveDatabaseCallback, so that the database placed in
    // the session's memory folder is also the one that gets full rights without a configuration
    // entry.
    rights = IsMemoryDatabase(name) ? TConfiguration::AllRights()
                                    : thread->Server().Configuration().GetDatabaseRights(thread->GetUserName(), name);
}

// Returning normally means the right is granted; a refusal is reported only by raising an error.
// The right is a bit number in the database's mask: right 3 tests 1 << 3 = 8, so a mask of 12 (8 +
// 4) passes and a mask of 4 is refused.
void TServerThread::CheckRightsCallback(void* context, TDataDirectory* directory, TDatabaseRight right) {
    auto* thread = static_cast<TServerThread*>(context);
    if (!directory || right > drRestore) return;
    // The rights were copied to the database when it was opened for the client.
    if (directory->GetRights() & (TDatabaseRights(1) << right)) return;
    TErrorInfo info;
    info.DatabaseName = directory->GetDatabaseName();
    info.UserName = thread->GetUserName();
    thread->Engine().RaiseEngineError(VARNOK_REMOTENOTAUTH, info);
}

}  // namespace varnok4
