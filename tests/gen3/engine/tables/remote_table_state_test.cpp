// A remote table's state as the server's open reply carries it: the same
// headers, descriptors and counters as the local table they were taken from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gen3/engine/tables/remote_state_fields.h"
#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/engine/tables/table_fixture.h"
#include "gen3/support/engine_exception.h"

namespace varnok3::testing {
namespace {

// Feeds a remote table with replies built from a local table's headers and checks that it ends up
// with the same state, or refuses a malformed one. RemoteTable() scripts the handshake, login and
// database open and returns the table; the test then queues a reply for request 15, and Ask(15)
// fetches it. The reply stays in the session, where ReadRemoteState() and then
// ReadRemoteCounters() take their fields from it in order.
class RemoteTableStateTest : public TTablesTest {
public:
    void TearDown() override {
        Remote.reset();
        TTablesTest::TearDown();
    }

    // A remote table ORDERS of database Sales on a scripted server of `version`.
    TDataTable& RemoteTable(TScriptedPeer& peer, int64_t version) {
        // The three steps must be queued before the session is made, since connecting, logging in
        // and opening Sales use them up in this order.
        peer.Add(ConnectStep(7, version));
        peer.Add(ReplyStep(1));
        peer.Add(ReplyStep(5, TFieldWriter().U32(3).Payload));
        Remote = LoggedInSession(peer.Port());
        return Open(Remote->OpenDatabase("Sales", ""), "ORDERS");
    }
    void Ask(uint16_t code) {
        // Sends a request without fields. An error code in the reply is raised here, before a test
        // begins to read fields.
        Remote->SetRequestCode(code);
        Remote->BeginRequest();
        Remote->FinishRequest();
        Remote->SendAndWait();
        Remote->CheckReplyError();
    }

    std::unique_ptr<TDataSession> Remote;
};

TEST_F(RemoteTableStateTest, StateAndCountersMatchTheLocalTable) {
    Create("ORDERS", true);
    TDataTable& local = Open(*Dir, "ORDERS");
    AppendShared(local, 1);
    AppendShared(local, 2);
    // One version below 3.08 and one from it on, so the state is read once without the read-only
    // flag and once with it.
    for (int64_t version : {30600, 30800}) {
        // Uncompressed, because LoggedInSession() makes a LAN session by default.
        TScriptedPeer peer(false);
        TDataTable& remote = RemoteTable(peer, version);
        // The counters: record count, last record ID, the date-time of the last update, index records.
        TFieldWriter counters;
        const double lastUpdate = 46000.5;
        // The counts come from the local table, but 77 and the date are made up here, so finding
        // them later shows that the counters were stored over the copied header.
        counters.U32(uint32_t(local.DataFile().GetRecordFileCount())).U32(77);
        counters.Bytes(&lastUpdate, sizeof lastUpdate).U32(uint32_t(local.GetRecordCount()));
        TFieldWriter all;
        WriteRemoteTableState(all, local, version >= 30800, true);
        // State and counters travel in one reply, the counters directly after the BLOB header.
        all.Payload.insert(all.Payload.end(), counters.Payload.begin(), counters.Payload.end());
        peer.Add(ReplyStep(15, all.Payload));
        Ask(15);
        remote.ReadRemoteState();
        remote.ReadRemoteCounters();
        // Nothing left over means the client read the layout of this version exactly; a wrong
        // guess about the flag would shift every later field by one byte.
        EXPECT_EQ(Remote->ReplyBytesLeft(), 0);
        EXPECT_EQ(remote.IsReadOnly(), version >= 30800) << version;
        EXPECT_FALSE(remote.IsReadOnlyMedia());
        EXPECT_EQ(remote.DataFile().GetFieldCount(), local.DataFile().GetFieldCount());
        EXPECT_EQ(remote.DataFile().GetRecordSize(), local.DataFile().GetRecordSize());
        EXPECT_EQ(remote.DataFile().GetBlobFieldCount(), 1);
        for (int32_t i = 1; i <= local.DataFile().GetFieldCount(); ++i)
            EXPECT_EQ(remote.DataFile().GetFieldDescriptor(i).Name, local.DataFile().GetFieldDescriptor(i).Name);
        EXPECT_EQ(remote.GetRecordCount(), 2);
        EXPECT_EQ(remote.DataFile().GetRecordFileCount(), 2);
        EXPECT_EQ(remote.DataFile().GetLastRecordId(), 77);
        double stored = 0;
        std::memcpy(&stored, &remote.DataFile().GetHeader()[DataHeader::LastUpdate], sizeof stored);
        // The header keeps the date shifted by a fixed offset: 46000.5 is stored as -647593.5.
        EXPECT_EQ(stored, lastUpdate - 693594.0);
        EXPECT_EQ(remote.GetIndexChangeCount(), local.GetIndexChangeCount());
        EXPECT_EQ(remote.GetDataChangeCount(), local.GetDataChangeCount());
        EXPECT_EQ(remote.GetBlobChangeCount(), local.GetBlobChangeCount());
        EXPECT_EQ(remote.BlobFile().GetBlockFileCount(), local.BlobFile().GetBlockFileCount());
        EXPECT_TRUE(remote.HasBlobFile());
    }
    Dir->CloseTable(&local, true, false, false);
}

TEST_F(RemoteTableStateTest, MalformedStateIsRefused) {
    Create("ORDERS");
    TDataTable& local = Open(*Dir, "ORDERS");
    TScriptedPeer peer(false);
    TDataTable& remote = RemoteTable(peer, 31100);
    // A header one byte short.
    TFieldWriter shortHeader;
    // Version 31100 sends both flags, hence two bytes before the header.
    shortHeader.U8(0).U8(0).Bytes(local.DataFile().GetHeader().data(), DataHeaderSize - 1);
    peer.Add(ReplyStep(15, shortHeader.Payload));
    Ask(15);
    try {
        remote.ReadRemoteState();
        ADD_FAILURE() << "a short header was taken";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 15002);
    }
    // More fields than a table may have.
    TDataHeaderImage header = local.DataFile().GetHeader();
    // The reply ends right after this header. Error 8961 instead of 15002 therefore shows that the
    // field count is checked before any descriptor is read.
    PutInt16(&header[DataHeader::FieldCount], 2000);
    TFieldWriter many;
    many.U8(0).U8(0).Bytes(header.data(), header.size());
    // Sent over the same connection: refusing the first state leaves the session usable.
    peer.Add(ReplyStep(15, many.Payload));
    Ask(15);
    try {
        remote.ReadRemoteState();
        ADD_FAILURE() << "2000 fields were taken";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 8961);
        EXPECT_EQ(error.TableName, "ORDERS");
    }
    EXPECT_EQ(remote.DataFile().GetFieldCount(), 0) << "nothing taken from a refused state";
    Dir->CloseTable(&local, true, false, false);
}

}  // namespace
}  // namespace varnok3::testing
