// A database server for the remote client's tests that serves from a local
// generation-3 session: it listens on 127.0.0.1, keeps one server session (a
// local `TDataSession`) per handshake, re-attached by RECONNECT, and answers each
// request by running the same local operation. Failures travel back as the
// engine error's code with its six context texts, as a server sends them.
//
// Requests are served through a table of request code -> handler; a test or a
// later layer adds its own with `SetHandler`. Each handler reads the request's
// fields in the order the client writes them and writes the reply fields in the
// order the client reads them. The handshake, login and logout are the peer's
// own. Every request of every connection is served under one lock, so that the
// local engine sees one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/peer_wire.h"
#include "platform/sockets.h"

namespace varnok3::testing {

class TServingPeer {
public:
    // One server session: the local session that serves it and the handles it gave.
    struct TServerSession {
        uint32_t Handle = 0;
        std::unique_ptr<TDataSession> Local;
        bool LoggedIn = false;
        std::map<uint32_t, TDataDirectory*> Databases;
        uint32_t NextHandle = 1;
        // What the client's session parameters carried last.
        std::optional<TSessionSettings> Settings;
        // While a request is served: sends a server callback (its payload) to
        // the client and returns the payload of the client's answer.
        std::function<TBytes(const TBytes& payload)> CallBack;
        TDataDirectory& Database(uint32_t handle);
    };
    using THandler = std::function<void(TServerSession& session, TFieldReader& request, TFieldWriter& reply)>;

    // Serves the databases added with `AddDatabase`. `version`: the server version
    // the handshake reports; none for a server that sends none.
    explicit TServingPeer(std::optional<int64_t> version = 31100);
    ~TServingPeer();
    TServingPeer(const TServingPeer&) = delete;
    TServingPeer& operator=(const TServingPeer&) = delete;

    int Port() const { return Listener.LocalPort(); }
    // A database name the clients may open, and its folder (ending in "\").
    void AddDatabase(const std::string& name, const std::string& folder);
    // The one user the login accepts (none set: every login is accepted).
    void SetLogin(const std::string& user, const std::string& password);
    void SetHandler(uint16_t code, THandler handler);
    // Runs `look` under the serving lock with every server session.
    void Inspect(const std::function<void(std::map<uint32_t, std::unique_ptr<TServerSession>>&)>& look);
    // Requests served, by code.
    int Served(uint16_t code);
    void Stop();

private:
    class TConnection;
    void Serve(platform::TSocketConnection& socket);
    // The reply (code and plain payload) to one request of a connection.
    std::optional<TScriptReply> Answer(const TPeerMessage& request, TServerSession*& session, bool& compressed,
                                       platform::TSocketConnection& socket);
    void AddStandardHandlers();

    const std::optional<int64_t> Version;
    std::mutex Lock;  // serves one request at a time
    std::map<uint16_t, THandler> Handlers;
    std::map<uint32_t, std::unique_ptr<TServerSession>> Sessions;
    std::map<std::string, std::string> Folders;  // database name (upper case) -> folder
    std::map<uint16_t, int> Counts;
    std::optional<std::pair<std::string, std::string>> Login;
    uint32_t NextSession = 100;
    platform::TServerSocket Listener;
};

}  // namespace varnok3::testing
