// Navigation, record access and editing of a remote cursor against the serving
// server: the same steps on a local cursor and on a remote one show the same
// records, record numbers, counts, ends and errors; two clients of one server
// meet each other's record locks and changes; the version gates and malformed
// replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "gen3/engine/cursor/remote/serving_cursor_fixture.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_parser.h"

namespace varnok3::testing {
namespace {

// Runs steps on a remote cursor, answered by a server object in the test itself, and mostly
// compares the outcome with Local, a cursor opened directly on the same table. SetUp rebuilds
// ORDERS with N = 50, 10, 40, 20, 30, 10, and the numbers in the tests follow from that order:
// record 3 holds 40, and by N the two 10s come first. OpenRemote gives each cursor its own
// session, so two calls act as two clients. Peer->Served counts requests by code, and the last two
// tests install handlers that shape the reply bytes themselves. StartPeer closes the previous
// server and its cursors, so references from OpenRemote do not outlive it.
class RemoteRecordsTest : public TServingCursorFixture {
public:
    // RemakeOrders closes, deletes and recreates the table through Local, so the base SetUp has to
    // run first.
    void SetUp() override {
        TServingCursorFixture::SetUp();
        RemakeOrders({50, 10, 40, 20, 30, 10});
    }
    // What a caller sees of the position, the physical record number too.
    static void ExpectSame(TDataCursor& remote, TDataCursor& local, const char* step) {
        SCOPED_TRACE(step);
        ExpectSamePosition(remote, local);
        // A record number is a place in the current order, while the physical number identifies
        // the stored record. Comparing it tells apart the two records with N = 10, which an N
        // value alone could not.
        EXPECT_EQ(remote.GetPhysicalRecNo(), local.GetPhysicalRecNo());
    }
};

// Walks both cursors through one sequence in which each step starts from where the previous one
// ended. A step made on one cursor alone must therefore be undone or mirrored before the next
// comparison.
TEST_F(RemoteRecordsTest, NavigationMatchesTheLocalCursor) {
    TDataCursor& remote = OpenRemote();
    TDataCursor& local = *Local;
    // Positioning on another cursor asks for one of the same session.
    std::unique_ptr<TDataCursor> remoteOther = remote.CloneCursor();
    TDataCursor& other = *remoteOther;
    std::unique_ptr<TDataCursor> localOther = local.CloneCursor();
    TRecordImage key(size_t(local.GetRecordSize()));
    // Builds a search image with field 2, N, set and returns a pointer into the one shared key
    // buffer. The next call overwrites it, so a caller that needs two keys at once has to copy
    // them.
    const auto withN = [&](int32_t n) {
        local.InitRecordBuffer(key.data());
        local.PutField(2, key.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        return key.data();
    };

    // The step runs on the local cursor first and then on the remote one, so expectations inside a
    // step are checked twice, once for each cursor.
    const auto both = [&](auto step, const char* name) {
        step(local);
        step(remote);
        ExpectSame(remote, local, name);
    };
    both([](TDataCursor& c) { c.SetToBegin(); }, "begin");
    both([](TDataCursor& c) { c.SetToEnd(); }, "end");
    both([](TDataCursor& c) { EXPECT_TRUE(c.SetToRecNo(3)); }, "record 3");
    // The name is given in lower case, and the check below expects it back as the index definition
    // spells it.
    both([](TDataCursor& c) { c.SetIndexName("byn"); }, "index");
    EXPECT_EQ(remote.GetIndexName(), "BYN");
    both([](TDataCursor& c) { c.SetToRecNo(2); }, "record 2 by N");
    both([&](TDataCursor& c) { EXPECT_TRUE(c.Find(false, withN(40), 1, false, 0, nullptr)); }, "find 40");
    // No record has N = 35, so the nearest search returns false and yet may move the cursor. The
    // comparison after the step checks that both cursors stop at the same record.
    both([&](TDataCursor& c) { EXPECT_FALSE(c.Find(false, withN(35), 1, true, 0, nullptr)); }, "nearest 35");
    TRecordImage found(size_t(local.GetRecordSize()));
    // This search runs on the remote cursor alone, to check the record image that comes back with
    // a find. Of the two records with N = 10 it has to land on the first by N, record number 1.
    EXPECT_TRUE(remote.Find(false, withN(10), 1, false, 0, found.data()));
    EXPECT_EQ(N(remote, found), 10);
    EXPECT_EQ(remote.GetRecNo(), 1);
    // Brings the two cursors back to the same record, since the search for 10 moved just the
    // remote one.
    both([&](TDataCursor& c) { EXPECT_TRUE(c.Find(false, withN(40), 1, false, 0, nullptr)); }, "find 40 again");

    // The bounds are copied out because both come from the same key buffer; passing two withN
    // results directly would make low and high the same key.
    TRecordImage low(size_t(local.GetRecordSize())), high(size_t(local.GetRecordSize()));
    std::copy_n(withN(20), low.size(), low.begin());
    std::copy_n(withN(40), high.size(), high.begin());
    // Both ends belong to the range: of 10, 10, 20, 30, 40, 50 it keeps 20, 30 and 40, hence the
    // count of 3.
    both([&](TDataCursor& c) { c.SetRange(false, low.data(), 1, high.data(), 1); }, "range");
    EXPECT_EQ(remote.GetRecordCount(), 3);
    both([](TDataCursor& c) { c.SetToBegin(); }, "range begin");
    both([](TDataCursor& c) { c.GetNextRecord(nullptr); }, "range next");
    // Both buffers start zeroed, so comparing them whole also works when a bookmark fills less
    // than the full buffer.
    TKeyBuffer remoteMark{}, localMark{};
    remote.GetBookmark(remoteMark.data());
    local.GetBookmark(localMark.data());
    EXPECT_EQ(remoteMark, localMark);
    both([](TDataCursor& c) { c.ResetRange(); }, "reset");
    both([](TDataCursor& c) { c.SetToEnd(); }, "reset end");
    // The bookmark was taken inside the range and is used after the range is reset and the cursor
    // moved to the end, so it has to stand on its own.
    EXPECT_TRUE(remote.SetToBookmark(remoteMark.data(), false, false));
    EXPECT_TRUE(local.SetToBookmark(localMark.data(), false, false));
    ExpectSame(remote, local, "bookmark");

    // Each clone is moved to record 5 by N before its original is positioned on it. The two return
    // values are compared with each other, not with a fixed result.
    other.SetIndexName("BYN");
    localOther->SetIndexName("BYN");
    other.SetToRecNo(5);
    localOther->SetToRecNo(5);
    EXPECT_EQ(remote.SetToCursor(other), local.SetToCursor(*localOther));
    ExpectSame(remote, local, "cursor");
    EXPECT_EQ(remote.SetToCursor(OpenRemote()), VARNOK_RECNOTFOUND);  // another session's cursor
    both([](TDataCursor& c) { c.SetIndexName(""); }, "primary");

    // The failed switch has to report the name that was asked for, not just the error code.
    const EVARNOKEngineError error = EngineFailure([&] { remote.SetIndexName("NONE"); });
    EXPECT_EQ(error.ErrorCode, VARNOK_INVALIDINDEXNAME);
    EXPECT_EQ(error.IndexName, "NONE");
}

// Reads the table forwards and backwards with blocks of one and of four records. The records,
// record numbers and end flags must not depend on the block size; the number of requests does.
TEST_F(RemoteRecordsTest, ScansReadAheadInBlocksAndMatchTheLocalCursor) {
    for (uint32_t block : {1u, 4u}) {
        SCOPED_TRACE(block);
        TDataCursor& remote = OpenRemote();
        remote.SetRecordsPerBlock(block);
        // Both passes use the same server, whose counts run on, so the second pass is measured
        // from a baseline.
        const int before = Peer->Served(26);
        remote.SetToBegin();
        Local->SetToBegin();
        TRecordImage r(size_t(remote.GetRecordSize())), l(r.size());
        for (;;) {
            const int16_t result = remote.GetNextRecord(r.data());
            ASSERT_EQ(result, Local->GetNextRecord(l.data()));
            EXPECT_EQ(r, l);
            EXPECT_EQ(remote.GetRecNo(), Local->GetRecNo());
            EXPECT_EQ(remote.IsEof(), Local->IsEof());
            if (result != 0) {
                EXPECT_EQ(result, VARNOK_EOF);
                // Reaching the end clears the caller's buffer to zeros instead of leaving the
                // sixth record in it.
                EXPECT_EQ(r, TRecordImage(r.size()));
                break;
            }
        }
        // Six records and the end: one request per record, or two blocks.
        EXPECT_EQ(Peer->Served(26) - before, block == 1 ? 7 : 2);
        int32_t back = 0;
        // The cursors stand past the last record here, so going back returns all six records
        // before the beginning is reported.
        while (remote.GetPriorRecord(r.data()) == 0) {
            ASSERT_EQ(Local->GetPriorRecord(l.data()), 0);
            EXPECT_EQ(r, l);
            ++back;
        }
        EXPECT_EQ(back, 6);
        EXPECT_TRUE(remote.IsBof());
    }
}

// Changes the index in the middle of a block, when the server has read further than the caller
// has. The position has to be the caller's, and records read ahead in the old order must not be
// returned in the new one.
TEST_F(RemoteRecordsTest, AnotherRequestDropsTheRestOfTheBlock) {
    TDataCursor& remote = OpenRemote();
    remote.SetRecordsPerBlock(4);
    remote.SetToBegin();
    TRecordImage image(size_t(remote.GetRecordSize()));
    ASSERT_EQ(remote.GetNextRecord(image.data()), 0);
    ASSERT_EQ(remote.GetNextRecord(image.data()), 0);
    EXPECT_EQ(N(remote, image), 10);
    EXPECT_EQ(remote.GetRecNo(), 2);
    // The server ran two records ahead; the next request starts from the client's place.
    remote.SetIndexName("BYN");
    // The caller stands on record 2, N = 10, which is first by N. Had the server's place counted,
    // record 4 with N = 20, the number would be 3.
    EXPECT_EQ(remote.GetRecNo(), 1);  // the first of the two 10s by N
    ASSERT_EQ(remote.GetNextRecord(image.data()), 0);
    EXPECT_EQ(N(remote, image), 10);
    EXPECT_EQ(remote.GetRecNo(), 2);
    // The count goes in as the number of records wanted and comes back as the number read. From
    // record 2 by N there remain 20, 30, 40 and 50, so 10 becomes 4.
    int32_t count = 10;
    std::vector<uint8_t> block(size_t(10 * remote.GetRecordSize()));
    int32_t localCount = 10;
    std::vector<uint8_t> localBlock(block.size());
    Local->SetIndexName("BYN");
    Local->SetToRecNo(2);
    // Four records before the end: the end ends the block.
    EXPECT_EQ(remote.ReadRecordBlock(count, block.data()), VARNOK_EOF);
    EXPECT_EQ(Local->ReadRecordBlock(localCount, localBlock.data()), VARNOK_EOF);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(count, localCount);
    // Both blocks were zeroed and have room for ten records, so this also compares the space after
    // the fourth.
    EXPECT_EQ(block, localBlock);
    EXPECT_TRUE(remote.IsEof());
}

// Appends, changes and deletes through the remote cursor, then reads the table through Local to
// see that the edits were stored and not just kept by the client.
TEST_F(RemoteRecordsTest, EditsReachTheTableAsLocalEditsDo) {
    TDataCursor& remote = OpenRemote();
    Append(remote, 60);
    EXPECT_EQ(remote.GetRecordCount(), 7);
    EXPECT_EQ(remote.GetTable()->GetRecordCount(), 7);
    remote.SetToEnd();
    TRecordImage image(size_t(remote.GetRecordSize()));
    ASSERT_EQ(remote.GetPriorRecord(image.data()), 0);
    EXPECT_EQ(N(remote, image), 60);

    // The second argument asks for a lock on the record. The lock is kept until ModifyRecord
    // releases it, which the two GetLockedRecord checks show.
    ASSERT_EQ(remote.GetCurRecord(image.data(), true), 0);
    EXPECT_EQ(remote.GetLockedRecord(), remote.GetPhysicalRecNo());
    int32_t n = 70;
    remote.PutField(2, image.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
    remote.ModifyRecord(image.data(), true, true);
    EXPECT_EQ(remote.GetLockedRecord(), 0);
    // Reads the current record again, so that the 70 comes from the cursor and not from the image
    // the test filled.
    ASSERT_EQ(remote.CloneCurRecord(image.data()), 0);
    EXPECT_EQ(N(remote, image), 70);

    // Record 2 is the first 10. It is read before the delete so that the image passed to
    // DeleteRecord is that record's current content.
    remote.SetToRecNo(2);
    ASSERT_EQ(remote.GetCurRecord(image.data(), false), 0);
    remote.DeleteRecord(image.data(), true);
    EXPECT_EQ(remote.GetRecordCount(), 6);

    // Local has not taken part in the edits, so it is refreshed before the scan. The expected list
    // lacks the first 10 and ends with 70, the appended 60 after its change.
    Local->Refresh();
    Local->SetToBegin();
    std::vector<int32_t> values;
    TRecordImage l(image.size());
    while (Local->GetNextRecord(l.data()) == 0) values.push_back(N(*Local, l));
    EXPECT_EQ(values, (std::vector<int32_t>{50, 40, 20, 30, 10, 70}));

    // A RecordID kept from a stored record breaks the primary index.
    TRecordImage duplicate(image.size());
    remote.SetToBegin();
    ASSERT_EQ(remote.GetNextRecord(duplicate.data()), 0);
    // With automatic numbering suppressed the append keeps the ID in the image. That ID belongs to
    // the first record, so the primary index refuses it.
    remote.SetSuppressAutoInc(true);
    const EVARNOKEngineError suppressed = EngineFailure([&] { remote.AppendRecord(duplicate.data(), false); });
    EXPECT_EQ(suppressed.ErrorCode, VARNOK_KEYVIOL);
}

// Both clients use the default pessimistic protocol, where the lock is taken on reading for an
// edit. Two different failures can follow: the record is locked by the other client, or it has
// changed since this client read it.
TEST_F(RemoteRecordsTest, TwoClientsMeetEachOthersLocksAndChanges) {
    TDataCursor& first = OpenRemote();
    TDataCursor& second = OpenRemote();
    first.SetToRecNo(3);
    second.SetToRecNo(3);
    TRecordImage a(size_t(first.GetRecordSize())), b(a.size());
    // Both clients read the record without a lock first. The copy the second one keeps from here
    // is what its later lock attempt is measured against.
    ASSERT_EQ(first.GetCurRecord(a.data(), false), 0);
    ASSERT_EQ(second.GetCurRecord(b.data(), false), 0);
    ASSERT_EQ(first.GetCurRecord(a.data(), true), 0);
    EXPECT_EQ(EngineFailure([&] { second.GetCurRecord(b.data(), true); }).ErrorCode, VARNOK_RECLOCKFAILED);
    // A refused lock must not leave the client believing that it holds one.
    EXPECT_EQ(second.GetLockedRecord(), 0);

    int32_t n = 45;
    first.PutField(2, a.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
    first.ModifyRecord(a.data(), true, true);
    // The second still holds the record as it was: changed by someone else.
    EXPECT_EQ(EngineFailure([&] { second.GetCurRecord(b.data(), true); }).ErrorCode, VARNOK_KEYORRECDELETED);

    Append(first, 80);
    // Moving to the beginning is enough for the second client to learn of the new record, with no
    // explicit Refresh: six records and the appended one make 7.
    second.SetToBegin();
    EXPECT_EQ(second.GetRecordCount(), 7);
    EXPECT_EQ(second.GetTable()->GetRecordCount(), 7);
    second.SetToEnd();
    ASSERT_EQ(second.GetPriorRecord(b.data()), 0);
    EXPECT_EQ(N(second, b), 80);

    // A lock given back by cancelling lets the other client lock.
    ASSERT_EQ(first.GetCurRecord(a.data(), false), 0);
    // Puts the first client on the last record, 80, where the second already stands, so that both
    // compete for the same lock.
    first.SetToEnd();
    ASSERT_EQ(first.GetPriorRecord(a.data()), 0);
    ASSERT_EQ(first.GetCurRecord(a.data(), true), 0);
    EXPECT_EQ(EngineFailure([&] { second.GetCurRecord(b.data(), true); }).ErrorCode, VARNOK_RECLOCKFAILED);
    first.CancelRecord();
    EXPECT_EQ(first.GetLockedRecord(), 0);
    EXPECT_EQ(second.GetCurRecord(b.data(), true), 0);
    second.CancelRecord();
}

// Under the optimistic protocol neither client locks while reading, so the conflict shows when the
// second writer stores its change. Reading the record again does not clear it; CancelRecord does.
TEST_F(RemoteRecordsTest, AnOptimisticConflictLastsUntilTheEditIsCancelled) {
    TDataCursor& first = OpenRemote("ORDERS", lpOptimistic);
    TDataCursor& second = OpenRemote("ORDERS", lpOptimistic);
    first.SetToRecNo(2);
    second.SetToRecNo(2);
    TRecordImage a(size_t(first.GetRecordSize())), b(a.size());
    ASSERT_EQ(first.GetCurRecord(a.data(), false), 0);
    ASSERT_EQ(second.GetCurRecord(b.data(), false), 0);
    int32_t n = 11;
    second.PutField(2, b.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
    second.ModifyRecord(b.data(), true, true);
    // The first client still holds the record with N = 10, but the table now has 11, so its
    // attempt to store 12 is refused.
    n = 12;
    first.PutField(2, a.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
    EXPECT_EQ(EngineFailure([&] { first.ModifyRecord(a.data(), true, true); }).ErrorCode, VARNOK_KEYORRECDELETED);
    // The image is now up to date and the modification is refused all the same, since the edit
    // that failed has not been cancelled.
    ASSERT_EQ(first.GetCurRecord(a.data(), false), 0);
    first.PutField(2, a.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
    EXPECT_EQ(EngineFailure([&] { first.ModifyRecord(a.data(), true, true); }).ErrorCode, VARNOK_KEYORRECDELETED);
    first.CancelRecord();
    EXPECT_EQ(Peer->Served(124), 1);
    // The image from the second attempt is reused without another read: after the cancel the same
    // call succeeds and 12 replaces 11.
    first.ModifyRecord(a.data(), true, true);
    ASSERT_EQ(first.GetCurRecord(a.data(), false), 0);
    EXPECT_EQ(N(first, a), 12);
    Local->Refresh();
    Local->SetToRecNo(2);
    int16_t result = 0;
    EXPECT_EQ(N(*Local, Current(*Local, result)), 12);
}

// Cancelling releases the lock at both versions, but by different requests: code 124 from 30900
// on, code 42 before. The counts are absolute because StartPeer makes a new server for each
// version.
TEST_F(RemoteRecordsTest, CancelIsARequestOnlyFromServerVersion30900) {
    for (int64_t version : {int64_t(30800), int64_t(30900)}) {
        SCOPED_TRACE(version);
        StartPeer(version);
        TDataCursor& remote = OpenRemote();
        remote.SetToRecNo(1);
        TRecordImage image(size_t(remote.GetRecordSize()));
        ASSERT_EQ(remote.GetCurRecord(image.data(), false), 0);
        ASSERT_EQ(remote.GetCurRecord(image.data(), true), 0);
        remote.CancelRecord();
        EXPECT_EQ(remote.GetLockedRecord(), 0);
        EXPECT_EQ(Peer->Served(124), version >= 30900 ? 1 : 0);
        EXPECT_EQ(Peer->Served(42), version >= 30900 ? 0 : 1);
        // The lock is gone on the server too.
        TDataCursor& other = OpenRemote();
        other.SetToRecNo(1);
        EXPECT_EQ(other.GetCurRecord(image.data(), true), 0);
        other.CancelRecord();
    }
}

// The stream of a bound constant expression, as a server sends a calculated field's.
TBytes ConstantStream(const std::string& text) {
    TExpressionParser parser;
    parser.SetText(text);
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(0);
    BindExpression(BindContextFor(TBindCaller::bcSourceColumns), tree, nullptr);
    void* buffer = nullptr;
    int32_t capacity = 0;
    // WriteExpression hands back a buffer through its reference argument and returns the length
    // used. The bytes are copied by that length, then the buffer and the tree are released
    // separately.
    const int32_t length = WriteExpression(tree, buffer, capacity);
    TBytes stream(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    std::free(buffer);
    FreeExpression(tree);
    return stream;
}

// Sends a hand-made reply holding a cursor description followed by a field list, and lets two
// cursors read one part each. The reply is a single stream in the session, so the reads have to
// follow the order in which it was written.
TEST_F(RemoteRecordsTest, AQueryResultsCursorAndFieldsAreReadFromTheReply) {
    for (int64_t version : {int64_t(30600), int64_t(30800)}) {
        SCOPED_TRACE(version);
        StartPeer(version);
        TDataCursor& remote = OpenRemote();
        std::vector<TFieldDescriptor> fields;
        for (int32_t n = 1; n <= Local->GetFieldCount(); ++n) fields.push_back(Local->Fields().GetFieldDescriptor(n));
        // A fourth field is added after the table's three. Marking it calculated is what makes the
        // handler send an expression with it.
        TFieldDescriptor twice = Def(4, "TWICE", ftInteger);
        twice.Calculated = true;
        fields.push_back(twice);
        const TBytes stream = ConstantStream("20 * 2 + 1");
        constexpr uint16_t Announce = 250;  // a request of the test's own
        Peer->SetHandler(Announce, [&](TServingPeer::TServerSession&, TFieldReader&, TFieldWriter& out) {
            // Handle, table name and five flag bytes describe the cursor; the getters checked
            // below expect exactly these values. The field count and the descriptors follow.
            out.U32(77).Text("ORDERS").U8(0).U8(1).U8(1).U8(1).U8(0);
            out.U16(uint16_t(fields.size()));
            for (const TFieldDescriptor& field : fields) {
                uint8_t image[FieldDescriptorSize] = {};
                EncodeFieldDescriptor(field, image);
                out.Bytes(image, sizeof image);
                // From 30800 the stream follows its descriptor directly, preceded by its length.
                // Sending it to an older client version would shift the bytes read after it.
                if (field.Calculated && version >= 30800) out.U32(uint32_t(stream.size())).Bytes(stream);
            }
        });
        TDataSession& session = *Sessions.back();
        TDataCursor result(*remote.GetDirectory(), true);
        // The request is driven by hand through the session, since no cursor method sends this
        // code. The reply stays in the session for the two reads below.
        session.SetRequestCode(Announce);
        session.BeginRequest();
        session.FinishRequest();
        session.SendAndWait([&] { session.ReceiveReplyFrame(); });
        session.CheckReplyError();
        result.ReadRemoteCursorInfo();
        // The field list replaces that of an open cursor.
        remote.ReadRemoteFieldDescriptors();
        // Nothing left over shows that both readers took exactly the bytes written, in the format
        // of this version.
        EXPECT_EQ(session.ReplyBytesLeft(), 0);
        EXPECT_EQ(result.GetServerHandle(), 77);
        EXPECT_EQ(result.GetTableName(), "ORDERS");
        EXPECT_FALSE(result.IsExclusive());
        EXPECT_TRUE(result.IsInMemory());
        EXPECT_TRUE(result.GetDiscardOnClose());
        EXPECT_TRUE(result.IsQueryResult());
        EXPECT_FALSE(result.IsSourceCursor());
        ASSERT_EQ(remote.GetFieldCount(), 4);
        EXPECT_EQ(remote.Fields().GetFieldDescriptor(4).Name, "TWICE");
        // The integer takes four bytes and the field one more, at either version.
        EXPECT_EQ(remote.GetRecordSize(), Local->GetRecordSize() + 5);
        // The expression arrived from 30800 only.
        std::vector<uint8_t> image(size_t(remote.GetRecordSize()));
        remote.InitRecordBuffer(image.data());
        remote.CalculateFields(image.data());
        bool isNull = true;
        int32_t value = 0;
        remote.Fields().GetField(4, image.data(), isNull, reinterpret_cast<uint8_t*>(&value));
        // At 30600 the field has no expression and stays null; at 30800 it evaluates 20 * 2 + 1 to
        // 41.
        EXPECT_EQ(isNull, version < 30800);
        if (version >= 30800) {
            EXPECT_EQ(value, 41);
        }
        result.SetQueryResult(true);
    }
}

// Replies that are too short, too long or inconsistent have to end in VARNOK_UNCOMPRESS. Each
// handler set here answers a code in place of the regular one.
TEST_F(RemoteRecordsTest, MalformedBlocksAndRecordsAreFailedReplies) {
    StartPeer();
    TDataCursor& remote = OpenRemote();
    const int32_t size = remote.GetRecordSize();
    struct TCase {
        const char* Name;
        // Writes one reply entry: a two-byte result, the position state and the record, with one
        // of these parts wrong or left out.
        std::function<void(TDataCursor&, TFieldWriter&)> Entry;
    };
    const std::vector<TCase> cases = {
        {"record one byte short",
         [&](TDataCursor& c, TFieldWriter& out) {
             out.U16(0);
             TServingCursors::WriteCursorState(c, out);
             out.Bytes(TRecordImage(size_t(size - 1)));
         }},
        {"record one byte long",
         [&](TDataCursor& c, TFieldWriter& out) {
             out.U16(0);
             TServingCursors::WriteCursorState(c, out);
             out.Bytes(TRecordImage(size_t(size + 1)));
         }},
        {"no position state", [&](TDataCursor&, TFieldWriter& out) { out.U16(0); }},
        {"result cut short", [&](TDataCursor&, TFieldWriter& out) { out.U8(0); }},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        Peer->SetHandler(26, [&](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter& out) {
            TDataCursor* cursor = Served->Find(int32_t(in.U32()));
            // The rest of the request is taken unread, because the broken reply does not depend on
            // it.
            in.Rest();
            test.Entry(*cursor, out);
        });
        TRecordImage image(size_t(size), 0xAB);
        remote.SetToBegin();
        EXPECT_EQ(EngineFailure([&] { remote.GetNextRecord(image.data()); }).ErrorCode, VARNOK_UNCOMPRESS);
    }
    // A find whose record has the wrong size.
    Peer->SetHandler(35, [&](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter& out) {
        TDataCursor* cursor = Served->Find(int32_t(in.U32()));
        in.Rest();
        // The leading byte reports a match, so the client goes on to the state and the record,
        // which is twice the size it should be.
        out.U8(1);
        TServingCursors::WriteCursorState(*cursor, out);
        out.Bytes(TRecordImage(size_t(size * 2)));
    });
    // The cast is spelled out because `size_t(size)` alone in the parentheses would make this line
    // declare a function.
    TRecordImage image(static_cast<size_t>(size));
    EXPECT_EQ(EngineFailure([&] { remote.Find(false, image.data(), 1, false, 0, image.data()); }).ErrorCode,
              VARNOK_UNCOMPRESS);

    // A calculated field whose expression stream claims more than the reply holds.
    Peer->SetHandler(250, [&](TServingPeer::TServerSession&, TFieldReader&, TFieldWriter& out) {
        TFieldDescriptor calc = Def(1, "C", ftInteger);
        calc.Calculated = true;
        uint8_t descriptor[FieldDescriptorSize] = {};
        EncodeFieldDescriptor(calc, descriptor);
        // The length announces 1,073,741,824 bytes while four follow, so it has to be checked
        // against what the reply still holds.
        out.U16(1).Bytes(descriptor, sizeof descriptor).U32(1 << 30).Bytes(TBytes(4));
    });
    TDataSession& session = *Sessions.back();
    session.SetRequestCode(250);
    session.BeginRequest();
    session.FinishRequest();
    session.SendAndWait([&] { session.ReceiveReplyFrame(); });
    EXPECT_EQ(EngineFailure([&] { remote.ReadRemoteFieldDescriptors(); }).ErrorCode, VARNOK_UNCOMPRESS);
    // The failed read leaves the cursor's earlier list of three fields in place.
    EXPECT_EQ(remote.GetFieldCount(), 3);
}

}  // namespace
}  // namespace varnok3::testing
