// The remote cursor against the serving server: a cursor opened, refreshed and
// cloned remotely sees what a local cursor on the same table sees.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gen3/engine/cursor/remote/remote_cursor_fixture.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/tables/scripted_peer.h"

namespace varnok3::testing {
namespace {

// Checks opening, refreshing, cloning and freeing a remote cursor, and a failed open, against a
// local cursor on the same table. SetUp stores three records through Local, then starts a server
// on the same folder and logs a session in to it. OpenRemote opens a cursor through that session,
// and ExpectSame compares what it reports with Local. The server handles just the cursor requests
// here, so the tests look at table state and position, not at reading records.
class RemoteServingTest : public TRemoteCursorFixture {
public:
    void SetUp() override {
        TRemoteCursorFixture::SetUp();
        for (int32_t n : {30, 10, 20}) Append(n);
        Peer = std::make_unique<TServingPeer>();
        Peer->AddDatabase("Sales", Folder.Name(""));
        Served = std::make_unique<TServingCursors>(*Peer);
        Remote = LoggedInSession(Peer->Port(), false);
    }
    // The order matters: the cursor uses the session, and both may still need the server. Served
    // goes before Peer because its destructor clears the server cursors through the peer.
    void TearDown() override {
        RemoteCursor.reset();
        Remote.reset();
        Served.reset();
        Peer.reset();
        TRemoteCursorFixture::TearDown();
    }
    // Writes through Local, behind the remote cursor's back, which is how the refresh test makes
    // the table change.
    void Append(int32_t n) {
        std::vector<uint8_t> image(size_t(Local->GetRecordSize()));
        Local->InitRecordBuffer(image.data());
        Local->PutField(2, image.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        Local->AppendRecord(image.data(), false);
    }
    // There is one slot for the cursor, so a second call destroys the earlier one and ends
    // references to it.
    TDataCursor& OpenRemote() {
        RemoteCursor = std::make_unique<TDataCursor>(Remote->OpenDatabase("Sales", ""));
        RemoteCursor->SetTableName("ORDERS");
        RemoteCursor->OpenCursor();
        return *RemoteCursor;
    }
    // What a caller sees of an open cursor's table and position.
    static void ExpectSame(TDataCursor& remote, TDataCursor& local, int32_t remoteCount) {
        EXPECT_EQ(remote.GetFieldCount(), local.GetFieldCount());
        EXPECT_EQ(remote.GetRecordSize(), local.GetRecordSize());
        for (int32_t n = 1; n <= local.GetFieldCount(); ++n) {
            EXPECT_EQ(remote.Fields().GetFieldDescriptor(n).Name, local.Fields().GetFieldDescriptor(n).Name);
            EXPECT_EQ(remote.Fields().GetFieldDescriptor(n).Type, local.Fields().GetFieldDescriptor(n).Type);
        }
        EXPECT_EQ(remote.HasAutoInc(), local.HasAutoInc());
        EXPECT_EQ(remote.GetActiveIndex(), local.GetActiveIndex());
        EXPECT_EQ(remote.GetLanguageId(), local.GetLanguageId());
        EXPECT_EQ(remote.IsBof(), local.IsBof());
        EXPECT_EQ(remote.IsEof(), local.IsEof());
        EXPECT_EQ(remote.GetRemoteRecordCount(), remoteCount);
        EXPECT_EQ(remote.GetTable()->GetRecordCount(), local.GetTable()->GetRecordCount());
        EXPECT_EQ(remote.GetTable()->DataFile().GetLastRecordId(), local.GetTable()->DataFile().GetLastRecordId());
    }

    std::unique_ptr<TServingPeer> Peer;
    std::unique_ptr<TServingCursors> Served;
    std::unique_ptr<TDataSession> Remote;
    std::unique_ptr<TDataCursor> RemoteCursor;
};

TEST_F(RemoteServingTest, OpenRefreshCloneAndFreeMatchTheLocalCursor) {
    TDataCursor& remote = OpenRemote();
    Local->SetToBegin();
    ExpectSame(remote, *Local, 3);
    // One request creates the server cursor and another opens it, so each code is expected once.
    EXPECT_EQ(Peer->Served(14), 1);
    EXPECT_EQ(Peer->Served(15), 1);

    Append(40);
    // Puts Local back at the beginning after the append, so that its clone can be compared with
    // the remote one.
    Local->SetToBegin();
    remote.Refresh();
    // Three records and the new one make 4, in the cursor's count and in the client's table object
    // alike.
    EXPECT_EQ(remote.GetRemoteRecordCount(), 4);
    EXPECT_EQ(remote.GetTable()->GetRecordCount(), 4);
    EXPECT_EQ(remote.LastRequestCode(), 33);

    std::unique_ptr<TDataCursor> clone = remote.CloneCursor();
    EXPECT_NE(clone->GetServerHandle(), remote.GetServerHandle());
    std::unique_ptr<TDataCursor> localClone = Local->CloneCursor();
    ExpectSame(*clone, *localClone, 4);

    remote.SetSuppressAutoInc(true);
    // The setting has to arrive at the server cursor, since that is where appends are carried out.
    // It is read inside Inspect, as Find requires.
    Peer->Inspect([&](auto&) {
        TDataCursor* server = Served->Find(remote.GetServerHandle());
        ASSERT_NE(server, nullptr);
        EXPECT_TRUE(server->GetSuppressAutoInc());
    });
    // Destroying the clone closes and then frees its server cursor, one request each. The original
    // stays open, so neither count includes it.
    clone.reset();
    EXPECT_EQ(Peer->Served(16), 1);
    EXPECT_EQ(Peer->Served(18), 1);
    // Handles are given out in sequence and the clone was made right after the original, so its
    // handle was one higher.
    Peer->Inspect([&](auto&) { EXPECT_EQ(Served->Find(remote.GetServerHandle() + 1), nullptr); });
}

// The local attempt supplies the expected error code, so the test names no constant for it.
TEST_F(RemoteServingTest, OpeningAMissingTableGivesTheLocalError) {
    TDataCursor local(*Dir);
    local.SetTableName("NOPE");
    uint16_t localCode = 0;
    try {
        local.OpenCursor();
    } catch (const EVARNOKEngineError& error) {
        localCode = error.ErrorCode;
    }
    RemoteCursor = std::make_unique<TDataCursor>(Remote->OpenDatabase("Sales", ""));
    RemoteCursor->SetTableName("NOPE");
    try {
        RemoteCursor->OpenCursor();
        // Without this an open that succeeds would pass through the block unnoticed.
        ADD_FAILURE() << "opened";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, localCode);
        // The code stays 0 if the local open does not fail, and two zeros must not count as
        // agreement.
        EXPECT_NE(localCode, 0);
        EXPECT_EQ(error.RemoteAddress, "127.0.0.1");
    }
    // A failed open must leave the cursor closed and holding no table object.
    EXPECT_FALSE(RemoteCursor->GetIsOpen());
    EXPECT_EQ(RemoteCursor->GetTable(), nullptr);
}

}  // namespace
}  // namespace varnok3::testing
