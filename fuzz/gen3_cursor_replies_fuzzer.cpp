// Fuzz target: the replies a generation-3 database server sends to a remote
// cursor's filter, BLOB and full-text parameter requests. A peer on 127.0.0.1
// answers the handshake, the database, the cursor's creation and opening from
// a real local table (ID, N, NAME and a BLOB field DATA), and the requests an
// operation needs first; the reply to the operation's own request is the input.
//
// Input: byte 0 picks the operation (low 4 bits) and, with bit 7, a server
// callback sent before the reply: byte 1 is then its payload's length and the
// callback's payload follows. The rest is the reply's payload.
//
// Only engine errors are allowed: 15002 for a malformed field, 11276 for a
// broken frame. A filter the server did not take is not kept; a BLOB operation
// that fails leaves the caller's record as it was; a value opened into a client
// buffer reads back whole.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/gen3_peer.h"
#include "fuzz/seed_files.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/peer_wire.h"
#include "gen3/support/engine_exception.h"

using namespace varnok3;
using namespace varnok3::testing;

namespace {

constexpr const char* Target = "gen3 cursor replies";

[[noreturn]] void Finding(const char* what) { varnok_fuzz::Finding(Target, what); }

constexpr int32_t DataField = 4;
constexpr int32_t ServerValueHandle = 7;  // the server's handle of an open value

enum TOperation : uint8_t {
    opAddExpression,      // 69
    opAddCallback,        // 70
    opActivate,           // 72, after a filter was added
    opDeactivate,         // 73
    opDrop,               // 71
    opOpenOnServer,       // 62 before 31100
    opFreeOnServer,       // 63 before 31100
    opGetOnServer,        // 65
    opPutOnServer,        // 66
    opTruncateOnServer,   // 67
    opSizeOnServer,       // 68
    opFreeAllOnServer,    // 64
    opOpenIntoBuffer,     // 62 from 31100: the value travels in the reply
    opFreeBuffer,         // 63 from 31100, after an open
    opTextParams,         // 120
    opCount
};

uint16_t TargetCode(uint8_t operation) {
    static constexpr uint16_t codes[opCount] = {69, 70, 72, 73, 71, 62, 63, 65, 66, 67, 68, 64, 62, 63, 120};
    return codes[operation];
}

int64_t VersionOf(uint8_t operation) {
    return operation >= opOpenOnServer && operation <= opFreeAllOnServer ? 30900 : 31100;
}

// What the peer sends for the input being run.
struct TScript {
    int64_t Version = 31100;
    uint16_t Target = 0;
    TBytes Callback;  // empty: none
    TBytes Reply;
};

varnok_fuzz::TShared<TScript> Script;
TBytes OpenReply;        // the open reply of the local table
TBytes StoredRecord;     // the local table's record, its BLOB stored
TBytes OpenedRecord;     // the same record holding the server's handle of its value
TBytes GoodOpenReply;    // a 31100 open reply: result, record, value
TBytes Value;            // the value of the stored record

void Serve(platform::TSocketConnection& socket) {
    const TScript script = Script.Get();
    bool targetSeen = false;
    for (bool first = true;; first = false) {
        TPeerMessage request;
        if (!ReadMessage(socket, false, request)) return;
        const uint16_t code = first ? 0 : request.Code;
        if (code == 75) continue;  // a callback's answer: the reply follows already
        TBytes payload;
        if (!targetSeen && code == script.Target && !first) {
            targetSeen = true;
            if (!script.Callback.empty() && !varnok_fuzz::SendReply(socket, 11284, script.Callback)) return;
            payload = script.Reply;
        } else {
            switch (code) {
                case 0: payload = TFieldWriter().U32(1).I64(script.Version).Payload; break;
                case 5: case 14: payload = TFieldWriter().U32(1).Payload; break;
                case 15: payload = OpenReply; break;
                case 62: payload = GoodOpenReply; break;
                case 63: payload = TFieldWriter().U16(0).Bytes(StoredRecord).Payload; break;
                case 69: payload = TFieldWriter().U32(3).U8(0).Payload; break;
                case 70: payload = TFieldWriter().U32(4).Payload; break;
                default: break;
            }
        }
        if (!varnok_fuzz::SendReply(socket, 0, payload)) return;
    }
}

// The peer and the local table whose replies it sends.
struct TFixture {
    TFixture() : Peer(Serve) {
        TDataDirectory& directory = GetCurrentSession().OpenDatabase("Fuzz", Folder.Name(""));
        {
            TCreateTableParams params = ThreeFields();
            params.FieldDefs.push_back(Def(4, "DATA", ftBlob));
            TDataCursor creator(directory);
            creator.SetTableName("B");
            creator.SetExclusive(true);
            creator.CreateTable(params);
        }
        TDataCursor local(directory);
        local.SetTableName("B");
        local.OpenCursor();
        TBytes image(size_t(local.GetRecordSize()));
        local.InitRecordBuffer(image.data());
        const int32_t n = 5;
        local.PutField(2, image.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        int32_t size = 0;
        local.OpenBlob(DataField, image.data(), bmReadWrite, false, true, size);
        Value.assign({'v', 'a', 'l', 'u', 'e'});
        local.PutBlob(DataField, image.data(), 0, Value.data(), int32_t(Value.size()), false);
        local.AppendRecord(image.data(), true);
        local.SetToBegin();
        StoredRecord.assign(image.size(), 0);
        local.GetNextRecord(StoredRecord.data());
        OpenedRecord = StoredRecord;
        const int32_t offset = local.Fields().GetFieldDescriptor(DataField).RecordOffset;
        const int32_t handle = -ServerValueHandle;
        std::memcpy(OpenedRecord.data() + offset + 1, &handle, sizeof handle);
        GoodOpenReply = TFieldWriter().U16(0).Bytes(OpenedRecord).U32(uint32_t(Value.size())).Bytes(Value).Payload;
        local.SetToBegin();
        OpenReply = varnok_fuzz::OpenReplyOf(local);
    }
    varnok_fuzz::TGen3Peer Peer;
    varnok4::testing::TempFolder Folder;
};

TFixture& Fixture() {
    static TFixture fixture;
    return fixture;
}

TBytes Input(uint8_t operation, const TBytes& reply, const TBytes& callback = {}) {
    TBytes input{uint8_t(operation | (callback.empty() ? 0 : 0x80))};
    if (!callback.empty()) {
        input.push_back(uint8_t(callback.size()));
        input.insert(input.end(), callback.begin(), callback.end());
    }
    input.insert(input.end(), reply.begin(), reply.end());
    return input;
}

void WriteSeeds(const std::string& folder) {
    Fixture();
    TBytes state;
    {
        // The position state as the open reply carries it: after the table's state.
        TFieldReader reader(OpenReply);
        std::vector<TBytes> fields = reader.Rest();
        TFieldWriter writer;
        // Ten fields (numbers, counters, key, ends) before the index number.
        for (size_t i = fields.size() - 11; i + 1 < fields.size(); ++i) writer.Bytes(fields[i]);
        state = writer.Payload;
    }
    const auto join = [](TBytes a, const TBytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const TBytes record = TFieldWriter().Bytes(StoredRecord).Payload;
    const TBytes filterCallback =
        TFieldWriter().U16(1).Bytes(StoredRecord).U32(1).Payload;  // kind 1: the record and its number
    const TBytes textParams = TFieldWriter().U32(2).Text("AND").Text("THE").Text(" ,.").Text("").Payload;
    varnok_fuzz::WriteSeedFiles(
        folder,
        {
            {"add_expression", Input(opAddExpression, TFieldWriter().U32(9).U8(2).Payload)},
            {"add_expression_cut", Input(opAddExpression, TFieldWriter().U32(9).Payload)},
            {"add_callback", Input(opAddCallback, TFieldWriter().U32(9).Payload, filterCallback)},
            {"activate", Input(opActivate, state, filterCallback)},
            {"deactivate", Input(opDeactivate, state)},
            {"drop_cut_state", Input(opDrop, TBytes(state.begin(), state.begin() + 9))},
            {"open_on_server", Input(opOpenOnServer, join(join(TFieldWriter().U16(0).Payload, record), state))},
            {"free_on_server", Input(opFreeOnServer, join(TFieldWriter().U16(0).Payload, record))},
            {"free_short_record", Input(opFreeOnServer, TFieldWriter().U16(0).Bytes(TBytes(3)).Payload)},
            {"get_on_server", Input(opGetOnServer, TFieldWriter().U16(0).U32(5).Bytes(Value).Payload)},
            {"get_lying_count", Input(opGetOnServer, TFieldWriter().U16(0).U32(500).Bytes(Value).Payload)},
            {"put_on_server", Input(opPutOnServer, join(TFieldWriter().U16(0).Payload, record))},
            {"truncate_on_server", Input(opTruncateOnServer, join(TFieldWriter().U16(8711).Payload, record))},
            {"size_on_server", Input(opSizeOnServer, TFieldWriter().U16(0).U32(5).Payload)},
            {"free_all", Input(opFreeAllOnServer, {})},
            {"open_into_buffer", Input(opOpenIntoBuffer, GoodOpenReply)},
            {"open_value_too_long",
             Input(opOpenIntoBuffer, TFieldWriter().U16(0).Bytes(OpenedRecord).U32(1 << 30).Bytes(Value).Payload)},
            {"open_value_missing", Input(opOpenIntoBuffer, TFieldWriter().U16(0).Bytes(OpenedRecord).Payload)},
            {"free_buffer", Input(opFreeBuffer, TFieldWriter().U16(0).Bytes(StoredRecord).Payload)},
            {"text_params", Input(opTextParams, textParams)},
            {"text_params_huge_count", Input(opTextParams, TFieldWriter().U32(0x7FFFFFFF).Text("A").Payload)},
            {"progress_callback", Input(opTextParams, textParams, TFieldWriter().U16(4).U16(50).Payload)},
            {"unknown_callback", Input(opDrop, state, TFieldWriter().U16(99).Payload)},
        });
}

// Runs the operation the input names, checking what a failure leaves behind.
void Run(uint8_t operation, TDataCursor& cursor) {
    TBytes record = StoredRecord;
    const TBytes before = record;
    const auto unchangedOnFailure = [&](auto step) {
        try {
            step();
        } catch (const EVARNOKEngineError&) {
            if (record != before) Finding("a failed BLOB operation changed the caller's record");
            throw;
        }
    };
    int32_t size = 0, got = 0;
    uint8_t bytes[16] = {};
    switch (operation) {
        case opAddExpression:
        case opAddCallback: {
            const size_t count = cursor.GetFilters().size();
            try {
                if (operation == opAddExpression)
                    cursor.AddFilter(nullptr, "N > 1", nullptr, true, nullptr, false, true, true, false, false);
                else
                    cursor.AddFilter(nullptr, nullptr, nullptr, true,
                                     [](void*, TDataCursor&, const uint8_t*, int32_t) { return true; }, false, true,
                                     true, false, false);
            } catch (const EVARNOKEngineError&) {
                if (cursor.GetFilters().size() != count) Finding("a refused filter was kept");
                throw;
            }
            break;
        }
        case opActivate:
        case opDeactivate:
        case opDrop: {
            cursor.AddFilter(nullptr, nullptr, nullptr, true,
                             [](void*, TDataCursor&, const uint8_t*, int32_t) { return false; }, false, true, true,
                             false, false);
            TFilter* filter =
                cursor.AddFilter(nullptr, "N > 1", nullptr, true, nullptr, false, true, true, false, false);
            if (operation == opActivate) cursor.ActivateFilter(filter);
            if (operation == opDeactivate) cursor.DeactivateFilter(nullptr);
            if (operation == opDrop) cursor.DropFilter(filter);
            break;
        }
        case opOpenOnServer:
            cursor.OpenBlob(DataField, record.data(), bmReadWrite, false, false, size);
            break;
        case opFreeOnServer:
            unchangedOnFailure([&] { cursor.FreeBlob(DataField, record.data(), false, false); });
            break;
        case opGetOnServer:
            cursor.GetBlob(DataField, record.data(), 0, bytes, sizeof bytes, got, false);
            if (got < 0 || got > int32_t(sizeof bytes)) Finding("a read delivered more than asked for");
            break;
        case opPutOnServer:
            unchangedOnFailure([&] { cursor.PutBlob(DataField, record.data(), 0, bytes, 4, false); });
            break;
        case opTruncateOnServer:
            unchangedOnFailure([&] { cursor.TruncateBlob(DataField, record.data(), 1, false); });
            break;
        case opSizeOnServer:
            cursor.GetBlobSize(DataField, record.data(), size, false);
            break;
        case opFreeAllOnServer:
            cursor.FreeAllBlobs(false, false);
            break;
        case opOpenIntoBuffer: {
            int16_t result = 0;
            unchangedOnFailure(
                [&] { result = cursor.OpenBlob(DataField, record.data(), bmReadWrite, false, false, size); });
            if (result != 0) break;
            std::vector<uint8_t> value(size_t(size) + 1);
            cursor.GetBlob(DataField, record.data(), 0, value.data(), size + 1, got, false);
            if (got != size) Finding("an opened value does not read back whole");
            break;
        }
        case opFreeBuffer: {
            if (cursor.OpenBlob(DataField, record.data(), bmReadWrite, false, false, size) != 0)
                Finding("the good open failed");
            const TBytes opened = record;
            try {
                cursor.FreeBlob(DataField, record.data(), false, false);
            } catch (const EVARNOKEngineError&) {
                if (record != opened && record != before) Finding("a failed free left a mixed record");
                throw;
            }
            break;
        }
        case opTextParams:
            cursor.LoadTextIndexParams();
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VARNOK_GEN3_CURSOR_REPLIES_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    const uint8_t operation = data[0] & 0x0F;
    if (operation >= opCount) return 0;
    size_t at = 1;
    TScript script;
    script.Version = VersionOf(operation);
    script.Target = TargetCode(operation);
    if ((data[0] & 0x80) != 0) {
        if (size < 2) return 0;
        const size_t length = data[1];
        at = 2 + length;
        if (at > size || length == 0) return 0;
        script.Callback.assign(data + 2, data + at);
    }
    script.Reply.assign(data + at, data + size);
    TFixture& fixture = Fixture();
    Script.Set(script);
    TDataSession session(0);
    varnok_fuzz::AimAtPeer(session, fixture.Peer);
    varnok_fuzz::RunClient(Target, [&] {
        session.Connect();
        TDataCursor cursor(session.OpenDatabase("Fuzz", ""));
        cursor.SetTableName("B");
        cursor.OpenCursor();
        Run(operation, cursor);
    });
    return 0;
}
