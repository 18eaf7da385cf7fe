// Fuzz target: replies of a generation-3 database server as the remote client
// reads them. The first byte chooses the session (bit 0: compressed, not rtLAN);
// the rest is sent, as it stands, as the reply to one request by a peer on
// 127.0.0.1 that then closes the connection. The client receives it, checks
// the server's error, and reads fields of every kind until the reply ends. Only
// engine errors are allowed: the lost connection (11276) for a broken frame,
// 15002 for a malformed payload or field, and any code the reply itself names.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/gen3_peer.h"
#include "fuzz/seed_files.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/peer_wire.h"

using namespace varnok3;
using namespace varnok3::testing;

namespace {

constexpr const char* Target = "gen3 reply frame";

varnok_fuzz::TShared<TBytes> Input;  // the reply the peer sends next

// Answers the handshake, then sends the input as the reply to the next request
// and closes.
varnok_fuzz::TGen3Peer& Peer() {
    static varnok_fuzz::TGen3Peer peer([](platform::TSocketConnection& socket) {
        TPeerMessage request;
        if (!ReadMessage(socket, false, request)) return;
        if (!varnok_fuzz::SendReply(socket, 0, TFieldWriter().U32(1).I64(31100).Payload)) return;
        if (!ReadMessage(socket, false, request)) return;
        const TBytes input = Input.Get();
        SendAll(socket, input.data(), input.size());
    });
    return peer;
}

void WriteSeeds(const std::string& folder) {
    const auto seed = [](uint8_t flags, const TBytes& frame) {
        TBytes input{flags};
        input.insert(input.end(), frame.begin(), frame.end());
        return input;
    };
    const TBytes fields = TFieldWriter().U32(7).I64(30900).Text("ORDERS").U8(1).Payload;
    const TBytes error = TFieldWriter().ErrorTexts("ann", "Sales", "ORDERS", "ID", "ByName", "refused").Payload;
    TBytes cutField = Frame(0, fields, false);
    cutField[10] = 0xF0;
    TBytes lying = Frame(0, fields, false);
    lying[6] = 1;
    varnok_fuzz::WriteSeedFiles(folder, {
                                            {"lan_fields", seed(0, Frame(0, fields, false))},
                                            {"lan_error", seed(0, Frame(9729, error, false))},
                                            {"compressed_fields", seed(1, Frame(0, fields, true))},
                                            {"compressed_error", seed(1, Frame(11276, error, true))},
                                            {"empty_payload", seed(1, Frame(0, {}, false))},
                                            {"short_total", seed(0, {9, 0, 0, 0, 0, 0, 0, 0, 0})},
                                            {"huge_total", seed(0, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0})},
                                            {"cut_field", seed(0, cutField)},
                                            {"lying_payload", seed(0, lying)},
                                            {"cut_frame", seed(0, TBytes{40, 0, 0, 0, 0, 0, 30, 0, 0, 0, 1})},
                                        });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VARNOK_GEN3_REPLY_FRAME_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    varnok_fuzz::TGen3Peer& peer = Peer();
    Input.Set(TBytes(data + 1, data + size));
    TDataSession session(0);
    varnok_fuzz::AimAtPeer(session, peer, (data[0] & 1) == 0);
    session.SetMaxReplyLength(1 << 20);
    uint16_t code = 0;
    varnok_fuzz::RunClient(
        Target,
        [&] {
            session.Connect();
            session.SetRequestCode(46);
            session.BeginRequest();
            session.FinishRequest();
            session.SendRequest();
            session.ReceiveReplyFrame();
            code = session.GetReplyCode();
            session.CheckReplyError();
            for (int kind = 0; session.ReplyBytesLeft() > 0; kind = (kind + 1) % 4) {
                if (session.ReplyBytesLeft() < 0) varnok_fuzz::Finding(Target, "read beyond the reply");
                switch (kind) {
                    case 0: session.ReadReplyValue<uint32_t>(); break;
                    case 1: session.ReadReplyValue<int64_t>(); break;
                    case 2: session.ReadReplyText(); break;
                    default: {
                        uint8_t buffer[16];
                        session.ReadReplyField(buffer, sizeof buffer);
                        break;
                    }
                }
            }
        },
        [&](uint16_t raised) { return raised == code; });
    return 0;
}
