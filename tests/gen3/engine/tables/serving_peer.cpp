// The serving database server of the remote client's tests.
#include "gen3/engine/tables/serving_peer.h"

#include <algorithm>
#include <cctype>

#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"

namespace varnok3::testing {

namespace {

// Serves a remote client's requests from local engine sessions. Each connection runs a loop that
// reads a request, has it answered and sends the reply; handshake, login and logout are settled in
// place, and other codes go to a handler table. Connections share the sessions, folders, handlers
// and counters under one lock taken per request, and a connection itself holds just a pointer to
// its session and a compression flag. Dropping a connection without a logout leaves its session in
// the map, where a later connection can pick it up by handle. A refusal is thrown as an engine
// error and turned into a reply in one place.
constexpr uint16_t InvalidRequest = 11299;  // VARNOK_REMOTEINVREQUEST
constexpr uint16_t InvalidLogin = 11287;    // VARNOK_REMOTEINVLOGIN
constexpr uint16_t NoDatabase = 11294;      // VARNOK_REMOTENODB

// Folder names pass through here both when stored and when looked up, so clients may spell them in
// any case. The lambda takes an unsigned char because toupper is undefined for negative char
// values.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// Does not return, so callers go on to use a lookup's result without an else branch. Thrown while
// a request is answered, the error becomes that request's reply.
[[noreturn]] void Refuse(uint16_t code = InvalidRequest, TErrorInfo info = {}) { RaiseEngineError(code, info); }

}  // namespace

// Handles count per session, so one that was closed, or that another session gave out, is refused
// here unless this session has the same number open.
TDataDirectory& TServingPeer::TServerSession::Database(uint32_t handle) {
    const auto found = Databases.find(handle);
    if (found == Databases.end()) Refuse();
    return *found->second;
}

class TServingPeer::TConnection final : public platform::TServerClientThread {
public:
    explicit TConnection(TServingPeer& peer) : Peer(peer) {}

protected:
    void ClientExecute() override {
        platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
        Peer.Serve(ClientSocket());
    }

private:
    // Borrowed: the peer must outlive its connections.
    TServingPeer& Peer;
};

TServingPeer::TServingPeer(std::optional<int64_t> version) : Version(version) {
    // The handlers are in place before the port opens, since a client may connect at once. Port 0
    // lets the system pick a free port, which Port() then reports.
    AddStandardHandlers();
    Listener.Open("127.0.0.1", 0, 0, [this] { return std::make_unique<TConnection>(*this); });
}

TServingPeer::~TServingPeer() { Stop(); }

void TServingPeer::Stop() {
    // Closed before the lock is taken: a connection in the middle of a request needs that lock to
    // finish, so a Close that waited for it under the lock could not return.
    Listener.Close();
    std::lock_guard<std::mutex> guard(Lock);
    Sessions.clear();
}

void TServingPeer::AddDatabase(const std::string& name, const std::string& folder) {
    std::lock_guard<std::mutex> guard(Lock);
    Folders[Upper(name)] = folder;
}

void TServingPeer::SetLogin(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> guard(Lock);
    Login = {user, password};
}

void TServingPeer::SetHandler(uint16_t code, THandler handler) {
    std::lock_guard<std::mutex> guard(Lock);
    // Replaces a standard handler of the same code. A handler set for 82, 0, 1 or 2 is not
    // reached, because Answer settles those codes before it looks here.
    Handlers[code] = std::move(handler);
}

void TServingPeer::Inspect(const std::function<void(std::map<uint32_t, std::unique_ptr<TServerSession>>&)>& look) {
    std::lock_guard<std::mutex> guard(Lock);
    look(Sessions);
}

int TServingPeer::Served(uint16_t code) {
    std::lock_guard<std::mutex> guard(Lock);
    // A code not yet seen gives 0. Requests are counted on arrival, so refused ones are included.
    return Counts[code];
}

void TServingPeer::Serve(platform::TSocketConnection& socket) {
    // Both live as long as the connection; Answer changes them by reference when a handshake or
    // logout comes in.
    bool compressed = false;
    TServerSession* session = nullptr;
    for (;;) {
        TPeerMessage request;
        try {
            if (!ReadMessage(socket, compressed, request)) return;
        } catch (const std::exception&) {
            return;
        }
        std::optional<TScriptReply> reply;
        {
            // Covers the count and the answer but not the reading and sending here, so a client
            // slow to send its next request does not hold up the others.
            std::lock_guard<std::mutex> guard(Lock);
            ++Counts[request.Code];
            reply = Answer(request, session, compressed, socket);
        }
        if (!reply) return;  // a logout ends the connection
        // A handshake is answered uncompressed although Answer may just have switched compression
        // on: with LAN flag 0 the reply goes out plain and the frames after it compressed.
        const TBytes frame = Frame(reply->Code, reply->Payload, compressed && !IsHandshakeCode(request.Code));
        if (!SendAll(socket, frame.data(), frame.size())) return;
    }
}

std::optional<TScriptReply> TServingPeer::Answer(const TPeerMessage& request, TServerSession*& session,
                                                 bool& compressed, platform::TSocketConnection& socket) {
    // Fields come off the reader in wire order, so even unused ones must be read to reach those
    // behind them.
    TFieldReader in(request.Plain);
    TFieldWriter out;
    try {
        switch (request.Code) {
            case 82: {  // CONNECTPARAMS: version, LAN flag, identity, thread
                in.I64();
                compressed = in.U8() == 0;
                in.Text();
                in.U32();
                auto made = std::make_unique<TServerSession>();
                made->Handle = NextSession++;
                made->Local = std::make_unique<TDataSession>(1);
                // Taken before the move; the object stays at its address when the map takes
                // ownership.
                session = made.get();
                Sessions[made->Handle] = std::move(made);
                out.U32(session->Handle);
                if (Version) out.I64(*Version);
                return TScriptReply{0, out.Payload};
            }
            case 0: {  // RECONNECT: version, session handle, LAN flag, identity, thread
                in.I64();
                // The session keeps its LoggedIn state and open databases, so no second login is
                // needed. An unknown handle is refused before this connection's session or
                // compression changes.
                const auto found = Sessions.find(in.U32());
                if (found == Sessions.end()) Refuse();
                session = found->second.get();
                compressed = in.U8() == 0;
                out.U32(session->Handle);
                if (Version) out.I64(*Version);
                return TScriptReply{0, out.Payload};
            }
            case 1: {  // LOGIN: user, password
                if (session == nullptr) Refuse();
                const std::string user = in.Text();
                const std::string password = in.Text();
                // A wrong login returns a bare code without the context texts that thrown errors
                // carry.
                if (Login && (Login->first != user || Login->second != password))
                    return TScriptReply{InvalidLogin, {}};
                session->LoggedIn = true;
                return TScriptReply{0, {}};
            }
            case 2:  // LOGOUT: the session ends, without a reply
                // Destroys the local session too, so the connection's pointer is cleared right
                // after.
                if (session) Sessions.erase(session->Handle);
                session = nullptr;
                return std::nullopt;
            default:
                break;
        }
        // Codes that reach this point need a handshake and a login first.
        if (session == nullptr || !session->LoggedIn) Refuse();
        const auto handler = Handlers.find(request.Code);
        if (handler == Handlers.end()) Refuse();
        // Sends the payload under code 11284 and blocks until the client answers with code 75;
        // anything else refuses the request. This happens inside the handler with the serving lock
        // held, so other connections wait for this client's answer.
        session->CallBack = [&socket, compressed](const TBytes& payload) {
            const TBytes frame = Frame(11284, payload, compressed);
            TPeerMessage answer;
            if (!SendAll(socket, frame.data(), frame.size()) || !ReadMessage(socket, compressed, answer) ||
                answer.Code != 75)
                Refuse();
            return answer.Plain;
        };
        handler->second(*session, in, out);
        session->CallBack = nullptr;
        // Checked after the handler ran: its work is done by then, but its reply is dropped for
        // the refusal.
        if (!in.AtEnd()) Refuse();  // fields the server does not expect
        return TScriptReply{0, out.Payload};
    } catch (const EVARNOKEngineError& error) {
        // A fresh writer, so reply fields written before the failure are not sent.
        TFieldWriter texts;
        texts.ErrorTexts(error.UserName, error.DatabaseName, error.TableName, error.FieldName, error.IndexName,
                         error.MessageText);
        return TScriptReply{error.ErrorCode, texts.Payload};
    } catch (const std::exception&) {
        TFieldWriter texts;
        texts.ErrorTexts();
        return TScriptReply{InvalidRequest, texts.Payload};
    }
}

void TServingPeer::AddStandardHandlers() {
    // A peer that reports no version counts as 30300, below the 30400 from which the lock protocol
    // byte is read.
    const int64_t version = Version.value_or(30300);
    Handlers[3] = [version](TServerSession& session, TFieldReader& in, TFieldWriter&) {
        TSessionSettings settings;
        settings.ForceBufferFlush = in.U8() != 0;
        settings.StrictChangeDetection = in.U8() != 0;
        settings.LockRetryCount = in.U8();
        settings.LockWaitTime = in.U16();
        // Reading this byte when the client sent none would shift ProgressSteps by one byte.
        // Without it the default protocol of TSessionSettings is applied.
        if (version >= 30400) settings.LockProtocol = TLockProtocol(in.U8());
        settings.ProgressSteps = in.U16();
        TDataSession& local = *session.Local;
        local.SetForceBufferFlush(settings.ForceBufferFlush);
        local.SetStrictChangeDetection(settings.StrictChangeDetection);
        local.SetLockRetryCount(settings.LockRetryCount);
        local.SetLockWaitTime(settings.LockWaitTime);
        local.SetLockProtocol(settings.LockProtocol);
        local.SetProgressSteps(settings.ProgressSteps);
        session.Settings = settings;
    };
    Handlers[5] = [this](TServerSession& session, TFieldReader& in, TFieldWriter& out) {
        const std::string name = in.Text();
        const auto folder = Folders.find(Upper(name));
        if (folder == Folders.end()) Refuse(NoDatabase, {.DatabaseName = name});
        TDataDirectory& directory = session.Local->OpenDatabase(name, folder->second);
        // Numbers are not reused after a close: open, close and open again gives 1, then 2.
        const uint32_t handle = session.NextHandle++;
        session.Databases[handle] = &directory;
        out.U32(handle);
    };
    Handlers[6] = [](TServerSession& session, TFieldReader& in, TFieldWriter&) {
        const uint32_t handle = in.U32();
        // An unknown handle is refused before anything closes, and the entry goes once the close
        // has succeeded.
        session.Local->CloseDatabase(&session.Database(handle));
        session.Databases.erase(handle);
    };
    Handlers[7] = [](TServerSession& session, TFieldReader& in, TFieldWriter&) {
        session.Local->AddPassword(in.Text());
    };
    Handlers[8] = [](TServerSession& session, TFieldReader& in, TFieldWriter&) {
        session.Local->RemovePassword(in.Text());
    };
    Handlers[9] = [](TServerSession& session, TFieldReader&, TFieldWriter&) { session.Local->RemoveAllPasswords(); };
    Handlers[11] = [](TServerSession& session, TFieldReader& in, TFieldWriter&) {
        session.Database(in.U32()).StartTransaction();
    };
    Handlers[12] = [](TServerSession& session, TFieldReader& in, TFieldWriter&) {
        TDataDirectory& directory = session.Database(in.U32());
        // Read into locals because C++ does not fix the order in which call arguments are
        // evaluated.
        const bool end = in.U8() != 0;
        const bool forceFlush = in.U8() != 0;
        directory.Commit(end, forceFlush);
    };
    Handlers[13] = [](TServerSession& session, TFieldReader& in, TFieldWriter&) {
        session.Database(in.U32()).Rollback();
    };
    Handlers[46] = [](TServerSession& session, TFieldReader& in, TFieldWriter& out) {
        TDataDirectory& directory = session.Database(in.U32());
        const std::string name = in.Text();
        const bool inMemory = in.U8() != 0;
        out.U8(directory.TableExists(name, inMemory) ? 1 : 0);
    };
}

}  // namespace varnok3::testing
