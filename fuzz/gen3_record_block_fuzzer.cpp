// Fuzz target: the record blocks a generation-3 database server sends for a
// remote cursor's next-record reads. A peer on 127.0.0.1 answers the handshake
// and the cursor's opening from a real local table, then sends the input as the
// payload of the reply to the read; the client takes entries from the block
// (result, position state, record) until one fails or the block is used up.
// Only engine errors are allowed: 15002 for a malformed entry, 11276 for a
// broken frame.
#include <cstdlib>
#include <vector>

#include "fuzz/gen3_peer.h"
#include "fuzz/seed_files.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/peer_wire.h"

using namespace varnok3;
using namespace varnok3::testing;

namespace {

constexpr const char* Target = "gen3 record block";

varnok_fuzz::TShared<TBytes> Input;  // the block the peer sends next

// The peer (answering the handshake and the cursor's opening from a real local
// table, then the read with the input) and what it serves.
struct TFixture {
    TFixture()
        : Peer([this](platform::TSocketConnection& socket) {
              for (bool first = true;; first = false) {
                  // The first request is the handshake, whatever it is.
                  TPeerMessage request;
                  if (!ReadMessage(socket, false, request)) return;
                  TBytes payload;
                  switch (first ? 0 : request.Code) {
                      case 0: payload = TFieldWriter().U32(1).I64(31100).Payload; break;
                      case 5: case 14: payload = TFieldWriter().U32(1).Payload; break;
                      case 15: payload = OpenReply; break;
                      case 26: payload = Input.Get(); break;
                      default: break;
                  }
                  if (!varnok_fuzz::SendReply(socket, 0, payload)) return;
              }
          }) {
        TDataDirectory& directory = GetCurrentSession().OpenDatabase("Fuzz", Folder.Name(""));
        {
            TCreateTableParams params = ThreeFields();
            TDataCursor creator(directory);
            creator.SetTableName("ORDERS");
            creator.SetExclusive(true);
            creator.CreateTable(params);
        }
        TDataCursor local(directory);
        local.SetTableName("ORDERS");
        local.OpenCursor();
        std::vector<uint8_t> image(size_t(local.GetRecordSize()));
        for (int32_t n : {3, 1, 2}) {
            local.InitRecordBuffer(image.data());
            local.PutField(2, image.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
            local.AppendRecord(image.data(), false);
        }
        local.SetToBegin();
        OpenReply = varnok_fuzz::OpenReplyOf(local);
        TFieldWriter entries;
        for (int i = 0; i < 3; ++i) {
            const int16_t result = local.GetNextRecord(image.data());
            entries.U16(uint16_t(result));
            TServingCursors::WriteCursorState(local, entries);
            entries.Bytes(image);
        }
        GoodEntries = entries.Payload;
    }
    varnok_fuzz::TGen3Peer Peer;
    varnok4::testing::TempFolder Folder;
    TBytes OpenReply;    // the open reply of the local table
    TBytes GoodEntries;  // two entries and the end, as a server sends them
};

TFixture& Fixture() {
    static TFixture fixture;
    return fixture;
}

void WriteSeeds(const std::string& folder) {
    const TBytes& GoodEntries = Fixture().GoodEntries;
    TBytes cut = GoodEntries;
    cut.resize(cut.size() / 2);
    TBytes lying = GoodEntries;
    lying[2] = 0x7F;  // the first state field claims more than the block holds
    varnok_fuzz::WriteSeedFiles(folder, {
                                            {"entries", GoodEntries},
                                            {"cut_entry", cut},
                                            {"lying_field", lying},
                                            {"empty", {}},
                                        });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VARNOK_GEN3_RECORD_BLOCK_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    TFixture& fixture = Fixture();
    Input.Set(TBytes(data, data + size));
    TDataSession session(0);
    varnok_fuzz::AimAtPeer(session, fixture.Peer);
    varnok_fuzz::RunClient(Target, [&] {
        session.Connect();
        TDataCursor cursor(session.OpenDatabase("Fuzz", ""));
        cursor.SetTableName("ORDERS");
        cursor.OpenCursor();
        cursor.SetRecordsPerBlock(4);
        std::vector<uint8_t> image(size_t(cursor.GetRecordSize()));
        for (int read = 0; read < 8; ++read) {
            if (cursor.GetNextRecord(image.data()) != 0) break;
            if (cursor.GetBlockBytesLeft() <= 0) break;  // another read would ask again
        }
    });
    return 0;
}
