// The main server's sessions and connection threads.
//
// A `TServerSession` owns one engine session, in which every database, table,
// cursor and statement of its client lives; it survives the loss of its
// connection while a user is logged in, so that the client can reconnect and
// carry on. A `TServerThread` serves one main connection: it dispatches each
// request by its code after two gates (an attached session, a logged-in user)
// and handles the connection, login and session requests itself.
#pragma once

#include <cstdint>
#include <string>

#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/server/connection_thread.h"

namespace varnok4 {

class TDataDirectory;
class TDataSession;

class TServerSession : public TBaseSession {
public:
    TServerSession(TDataServerObject& server, uint32_t handle);
    // Frees the engine session and the private folder.
    ~TServerSession() override;

    TDataSession& EngineSession() const { return *Session; }

    void DoConnect() override;
    void DoReconnect() override;
    void DoLogin() override;
    void DoLogout() override;
    void DoDisconnect() override;

    TServerUserData UserData = nullptr;  // what OnServerConnect returned

private:
    TDataSession* Session = nullptr;
    std::string PrivateFolder;  // its own folder inside the configured temp folder
};

class TServerThread : public TBaseThread {
public:
    explicit TServerThread(TDataServerObject& server) : TBaseThread(server) {}

    TServerSession* ServerSession() const;
    // Installs this thread's hooks on the session's engine session.
    void InstallHooks(TServerSession& session);

protected:
    void ConnectionEnded() override;
    void DispatchRequest(uint16_t code) override;
    bool HandleConnectParams() override;
    bool HandleReconnect() override;
    void HandleLogin() override;

private:
    void HandleLogout();
    void HandleSessionParams();

    static bool PasswordCallback(void* context);
    static void ResolveDatabaseCallback(void* context, const std::string& name, std::string& folder,
                                        size_t capacity);
    static void DatabaseRightsCallback(void* context, const std::string& name, TDatabaseRights& rights);
    static void CheckRightsCallback(void* context, TDataDirectory* directory, TDatabaseRight right);
    static void ProcedureProgressCallback(void* context, const std::string& status, uint16_t percent,
                                          bool& abort);
};

}  // namespace varnok4
