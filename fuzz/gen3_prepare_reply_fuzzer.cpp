// Fuzz target: the replies a generation-3 database server sends while the
// remote client prepares an SQL statement. The first byte chooses the server
// version (bits 0-1: 3.05, 3.06, 3.09, 3.11) and whether the client asks for a
// live result (bit 2); the rest is sent, as it stands, as the reply to the
// prepare request by a peer on 127.0.0.1 that then closes the connection: any
// number of frames, callbacks of every kind and the final reply with the
// result's description. Only engine errors are allowed, and a statement that
// fails holds no result.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/gen3_peer.h"
#include "fuzz/seed_files.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/engine/tables/peer_wire.h"
#include "gen3/engine/tables/remote_state_fields.h"
#include "gen3/sql/query_statement.h"

using namespace varnok3;
using namespace varnok3::testing;

namespace {

constexpr const char* Target = "gen3 prepare reply";
constexpr int64_t Versions[] = {30500, 30600, 30900, 31100};

// The server version and the reply the peer sends to the prepare.
varnok_fuzz::TShared<std::pair<int64_t, TBytes>> Input;

// Answers the handshake and the statement's creation, then sends the input as
// the reply to the next request and closes.
varnok_fuzz::TGen3Peer& Peer() {
    static varnok_fuzz::TGen3Peer peer([](platform::TSocketConnection& socket) {
        const auto [version, reply] = Input.Get();
        TPeerMessage request;
        if (!ReadMessage(socket, false, request)) return;
        if (!varnok_fuzz::SendReply(socket, 0, TFieldWriter().U32(1).I64(version).Payload)) return;
        if (!ReadMessage(socket, false, request)) return;
        if (!varnok_fuzz::SendReply(socket, 0, TFieldWriter().U32(5).Payload)) return;
        if (!ReadMessage(socket, false, request)) return;
        SendAll(socket, reply.data(), reply.size());
    });
    return peer;
}

// The reply that describes a canned result of a real table, as a server sends it.
TBytes CannedResultReply() {
    TempFolder folder;
    TDataSession& session = GetCurrentSession();
    TDataDirectory& database = session.OpenDatabase("", folder.Name(""));
    TBytes reply;
    {
        TCreateTableParams params;
        params.FieldDefs = {Def(1, "id", ftInteger), Def(2, "name", ftString, 10)};
        TDataCursor cursor(database);
        cursor.SetTableName("r");
        cursor.SetExclusive(true);
        cursor.CreateTable(params);
        cursor.OpenCursor();
        TFieldWriter out;
        out.U8(1).U8(0).U8(0).U8(0);
        out.U32(9).Text("r").U8(1).U8(0).U8(1).U8(1).U8(0);
        WriteRemoteTableState(out, *cursor.GetTable(), true);
        TServingCursors::WriteCursorState(cursor, out);
        out.U8(cursor.GetActiveIndex());
        reply = Frame(0, out.Payload, false);
    }
    session.CloseDatabase(&database);
    return reply;
}

void WriteSeeds(const std::string& folder) {
    const auto seed = [](uint8_t flags, std::initializer_list<TBytes> frames) {
        TBytes input{flags};
        for (const TBytes& frame : frames) input.insert(input.end(), frame.begin(), frame.end());
        return input;
    };
    const auto callback = [](TFieldWriter fields) { return Frame(11284, fields.Payload, false); };
    const TBytes deleted = Frame(0, TFieldWriter().U8(4).U8(0).U8(0).U8(0).Payload, false);
    const TBytes error = Frame(11949, TFieldWriter().ErrorTexts("", "", "", "", "", "no").Payload, false);
    StartEngine();
    varnok_fuzz::WriteSeedFiles(
        folder, {
                    {"old_server", seed(0, {Frame(0, TFieldWriter().U8(1).U8(1).U8(1).Payload, false)})},
                    {"kind_and_flags", seed(3, {deleted})},
                    {"error", seed(3, {error})},
                    {"callbacks", seed(3, {callback(TFieldWriter().U16(11)),
                                           callback(TFieldWriter().U16(12).U16(5).U8(1)),
                                           callback(TFieldWriter().U16(13).U8(10).U8(0).U8(0).U8(0)),
                                           callback(TFieldWriter().U16(14).U16(3)),
                                           callback(TFieldWriter().U16(13).U8(12).U8(0).U8(0).U8(0)),
                                           callback(TFieldWriter().U16(77)), deleted})},
                    {"info_select", seed(2, {callback(TFieldWriter().U16(13).U8(1).U8(0).U8(0).U8(0)), deleted})},
                    {"canned_result", seed(3, {CannedResultReply()})},
                    {"live_result", seed(7, {Frame(0, TFieldWriter().U8(1).U8(1).U8(1).U8(0).Text("DB").U32(9)
                                                              .Text("r").U8(0).U8(0).U8(0).U8(1).U8(1).U16(0).Payload,
                                                   false)})},
                });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VARNOK_GEN3_PREPARE_REPLY_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    varnok_fuzz::TGen3Peer& peer = Peer();
    Input.Set({Versions[data[0] & 3], TBytes(data + 1, data + size)});
    TDataSession session(0);
    varnok_fuzz::AimAtPeer(session, peer);
    session.SetMaxReplyLength(1 << 20);
    // Any engine error the reply names passes; a failed prepare holds no result.
    varnok_fuzz::RunClient(
        Target,
        [&] {
            session.Connect();
            TDataDirectory& database = session.OpenDatabase("DB", "", true);
            TQueryStatement statement(database);
            statement.RequestLive = (data[0] & 4) != 0;
            try {
                statement.PrepareStatement("SELECT * FROM r");
            } catch (const EVARNOKEngineError&) {
                if (statement.RemoteResultCursor() != nullptr || statement.RemoteResultDatabase() != nullptr)
                    varnok_fuzz::Finding(Target, "a failed prepare kept a result");
                throw;
            }
        },
        [](uint16_t) { return true; });
    return 0;
}
