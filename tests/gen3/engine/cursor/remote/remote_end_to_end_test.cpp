// A remote cursor against the serving server with every request it serves:
// clones that keep their filters, index switches by number, callback filters
// answered through server callbacks, BLOB values travelling with their
// records, two clients reading each other's changes, and BLOB replies that
// fail half way.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/cursor/remote/serving_cursor_fixture.h"
#include "gen3/support/engine_error_codes.h"

namespace varnok3::testing {
namespace {

constexpr int32_t DataField = 4;

// ORDERS (index BYN on N) holds N = 50, 10, 40, 20, 30; B has a BLOB field DATA
// and no records.
class RemoteEndToEndTest : public TServingCursorFixture {
public:
    void SetUp() override {
        TServingCursorFixture::SetUp();
        RemakeOrders({50, 10, 40, 20, 30});
        TCreateTableParams blobs = ThreeFields();
        blobs.FieldDefs.push_back(Def(4, "DATA", ftBlob));
        CreateTable(Target("B"), blobs);
        LocalBlobs = std::make_unique<TDataCursor>(*Dir);
        LocalBlobs->SetTableName("B");
        LocalBlobs->OpenCursor();
        StartPeer(31100, true);
    }
    void TearDown() override {
        StopPeer();
        LocalBlobs.reset();
        TServingCursorFixture::TearDown();
    }
    // What a caller sees of the position and the filters.
    static void ExpectSame(TDataCursor& remote, TDataCursor& local, const char* step) {
        SCOPED_TRACE(step);
        ExpectSamePosition(remote, local);
        EXPECT_EQ(remote.IsFiltered(), local.IsFiltered());
        EXPECT_EQ(remote.IsRangeActive(), local.IsRangeActive());
        ASSERT_EQ(remote.GetFilters().size(), local.GetFilters().size());
        for (size_t i = 0; i < local.GetFilters().size(); ++i) {
            EXPECT_EQ(remote.GetFilters()[i]->Active, local.GetFilters()[i]->Active);
            EXPECT_EQ(remote.GetFilters()[i]->OptimizeLevel, local.GetFilters()[i]->OptimizeLevel);
            EXPECT_EQ(remote.GetFilters()[i]->IsCallback, local.GetFilters()[i]->IsCallback);
        }
    }
    static TFilter* Add(TDataCursor& cursor, const char* text) {
        return cursor.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, true, false, false);
    }
    // The N values a scan from the start shows.
    static std::vector<int32_t> Scan(TDataCursor& cursor) {
        std::vector<int32_t> values;
        TRecordImage image(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(image.data()) == 0) values.push_back(N(cursor, image));
        return values;
    }
    static TRecordImage Value(size_t size, uint8_t seed) {
        TRecordImage value(size);
        for (size_t i = 0; i < size; ++i) value[i] = uint8_t(i * 7 + seed);
        return value;
    }
    // The stored value of B's record with N = n, read locally.
    TRecordImage StoredValue(int32_t n) {
        LocalBlobs->Refresh();
        LocalBlobs->SetToBegin();
        TRecordImage record(size_t(LocalBlobs->GetRecordSize()));
        while (LocalBlobs->GetNextRecord(record.data()) == 0) {
            if (N(*LocalBlobs, record) != n) continue;
            int32_t size = 0;
            EXPECT_EQ(LocalBlobs->OpenBlob(DataField, record.data(), bmRead, false, false, size), 0);
            TRecordImage value(static_cast<size_t>(size));
            int32_t got = 0;
            if (size > 0) LocalBlobs->GetBlob(DataField, record.data(), 0, value.data(), size, got, false);
            LocalBlobs->FreeBlob(DataField, record.data(), false, false);
            return value;
        }
        ADD_FAILURE() << "no record " << n;
        return {};
    }

    std::unique_ptr<TDataCursor> LocalBlobs;
};

// A clone of a cursor with an index, a range and filters (one active, one not)
// shows what a local clone shows, and its filters are its own on the server.
TEST_F(RemoteEndToEndTest, ACloneKeepsTheFiltersRangeAndIndexOfItsSource) {
    TDataCursor& remote = OpenRemote();
    TDataCursor& local = *Local;
    TRecordImage low = NewRecord(local, 15), high = NewRecord(local, 45);
    TFilter* remoteActive = nullptr;
    TFilter* localActive = nullptr;
    for (TDataCursor* cursor : {&remote, &local}) {
        cursor->SetIndexName("BYN");
        cursor->SetRange(false, low.data(), 1, high.data(), 1);
        TFilter* active = Add(*cursor, "N > 25");
        Add(*cursor, "N <> 40");
        cursor->ActivateFilter(active);
        cursor->SetToBegin();
        TRecordImage image(size_t(cursor->GetRecordSize()));
        ASSERT_EQ(cursor->GetNextRecord(image.data()), 0);
        (cursor == &remote ? remoteActive : localActive) = active;
    }
    ExpectSame(remote, local, "source");
    EXPECT_EQ(remote.GetRecordCount(), 2);  // 30 and 40

    std::unique_ptr<TDataCursor> remoteClone = remote.CloneCursor();
    std::unique_ptr<TDataCursor> localClone = local.CloneCursor();
    ExpectSame(*remoteClone, *localClone, "clone");
    EXPECT_EQ(Scan(*remoteClone), Scan(*localClone));
    EXPECT_EQ(Scan(*remoteClone), (std::vector<int32_t>{30, 40}));

    // The clone's filters switch on the server as they do here; the source's stay.
    remoteClone->ActivateFilter(remoteClone->GetFilters()[1]);
    localClone->ActivateFilter(localClone->GetFilters()[1]);
    ExpectSame(*remoteClone, *localClone, "second filter on");
    EXPECT_EQ(Scan(*remoteClone), (std::vector<int32_t>{30}));
    remoteClone->DropFilter(remoteClone->GetFilters()[0]);
    localClone->DropFilter(localClone->GetFilters()[0]);
    ExpectSame(*remoteClone, *localClone, "first filter dropped");
    EXPECT_EQ(Scan(*remoteClone), Scan(*localClone));
    remote.SetToBegin();
    local.SetToBegin();
    ExpectSame(remote, local, "source after the clone's changes");
    EXPECT_EQ(Scan(remote), (std::vector<int32_t>{30, 40}));
    EXPECT_EQ(Scan(local), (std::vector<int32_t>{30, 40}));
    remote.DeactivateFilter(remoteActive);
    local.DeactivateFilter(localActive);
    ExpectSame(remote, local, "source filter off");

    // A cursor without filters clones with a plain request.
    remote.DropFilter(nullptr);
    const int drops = Peer->Served(71);
    std::unique_ptr<TDataCursor> plain = remote.CloneCursor();
    EXPECT_EQ(Peer->Served(71), drops);
    EXPECT_TRUE(plain->GetFilters().empty());
}

// An index chosen by number, as the components and a clone choose it.
TEST_F(RemoteEndToEndTest, SwitchToIndexSelectsTheSlotAsLocally) {
    TDataCursor& remote = OpenRemote();
    TDataCursor& local = *Local;
    for (TDataCursor* cursor : {&remote, &local}) cursor->SetToRecNo(3);
    const std::vector<uint8_t> slots = {1, 0, 1};
    for (uint8_t slot : slots) {
        remote.SwitchToIndex(slot);
        local.SwitchToIndex(slot);
        ExpectSame(remote, local, slot == 0 ? "primary" : "BYN");
    }
    EXPECT_EQ(remote.GetIndexName(), "BYN");
    // The current index sends nothing.
    const int before = Peer->Served(19);
    remote.SwitchToIndex(1);
    EXPECT_EQ(Peer->Served(19), before);
    // A slot without an index: 10022 on both sides. Beside a primary index,
    // record order has no name the server could select it by: the same error.
    for (uint8_t slot : {uint8_t(5), uint8_t(255)}) {
        SCOPED_TRACE(int(slot));
        const EVARNOKEngineError error = EngineFailure([&] { remote.SwitchToIndex(slot); });
        EXPECT_EQ(error.ErrorCode, VARNOK_INVALIDINDEXNAME);
        EXPECT_EQ(error.IndexName, std::to_string(slot));
        EXPECT_EQ(error.TableName, "ORDERS");
    }
    EXPECT_EQ(EngineFailure([&] { local.SwitchToIndex(5); }).ErrorCode, VARNOK_INVALIDINDEXNAME);
    EXPECT_EQ(Peer->Served(19), before);
    ExpectSame(remote, local, "after the refusals");
}

// On a table without a primary index record order is slot 0, whose empty name
// selects it on the server: 255 switches there as it does locally.
TEST_F(RemoteEndToEndTest, SwitchToRecordOrderOnATableWithoutAPrimaryIndex) {
    TCreateTableParams params = ThreeFields();
    params.IndexDefs[0] = TIndexDescriptor();
    params.IndexDefs[1] = IndexDef("BYN", {2});
    params.IndexCount = 1;
    CreateTable(Target("LOOSE"), params);
    TDataCursor local(*Dir);
    local.SetTableName("LOOSE");
    local.OpenCursor();
    for (int32_t n : {50, 10, 40, 20, 30}) Append(local, n);
    TDataCursor& remote = OpenRemote("LOOSE");
    for (TDataCursor* cursor : {&remote, &local}) {
        cursor->SwitchToIndex(1);
        cursor->SetToRecNo(2);
    }
    ExpectSame(remote, local, "BYN");
    for (uint8_t slot : {uint8_t(255), uint8_t(1), uint8_t(0), uint8_t(255), uint8_t(1)}) {
        const std::string step = "slot " + std::to_string(slot);
        remote.SwitchToIndex(slot);
        local.SwitchToIndex(slot);
        ExpectSame(remote, local, step.c_str());
        EXPECT_EQ(Scan(remote), Scan(local)) << step;
    }
    EXPECT_EQ(Scan(remote), (std::vector<int32_t>{10, 20, 30, 40, 50}));
    remote.SwitchToIndex(255);
    EXPECT_EQ(remote.GetActiveIndex(), 255);
    EXPECT_EQ(Scan(remote), (std::vector<int32_t>{50, 10, 40, 20, 30}));
}

// A clone shows its source's calculated fields, as a local clone does. The
// server's cursor has them too, as a query result's has.
TEST_F(RemoteEndToEndTest, ACloneCarriesTheCalculatedFieldsOfItsSource) {
    TDataCursor& remote = OpenRemote();
    TDataCursor& local = *Local;
    std::vector<TFieldDescriptor> fields;
    for (int32_t n = 1; n <= local.GetFieldCount(); ++n) fields.push_back(local.Fields().GetFieldDescriptor(n));
    TFieldDescriptor twice = Def(4, "TWICE", ftInteger);
    twice.Calculated = true;
    twice.Expression = 1;
    fields.push_back(twice);
    TExpToken* tree = BoundExpression(local, "N * 2 + 1");
    local.SetFieldDescriptors(fields, {tree});
    remote.SetFieldDescriptors(fields, {tree});
    Peer->Inspect([&](auto&) { Served->Find(remote.GetServerHandle())->SetFieldDescriptors(fields, {tree}); });
    FreeExpression(tree);
    for (TDataCursor* cursor : {&remote, &local}) cursor->SetToRecNo(2);

    std::unique_ptr<TDataCursor> remoteClone = remote.CloneCursor();
    std::unique_ptr<TDataCursor> localClone = local.CloneCursor();
    ASSERT_EQ(remoteClone->GetFieldCount(), 4);
    EXPECT_EQ(remoteClone->Fields().GetFieldDescriptor(4).Name, "TWICE");
    EXPECT_EQ(remoteClone->GetRecordSize(), localClone->GetRecordSize());
    ExpectSame(*remoteClone, *localClone, "clone");
    const auto twices = [](TDataCursor& cursor) {
        std::vector<int32_t> values;
        TRecordImage image(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(image.data()) == 0) {
            int32_t value = 0;
            bool isNull = true;
            cursor.Fields().GetField(4, image.data(), isNull, reinterpret_cast<uint8_t*>(&value));
            values.push_back(isNull ? -1 : value);
        }
        return values;
    };
    EXPECT_EQ(twices(*remoteClone), twices(*localClone));
    EXPECT_EQ(twices(*remoteClone), (std::vector<int32_t>{101, 21, 81, 41, 61}));
}

// The server evaluates a callback filter by asking the client about each
// record (kind 1); the client's callback answers, also for a record added later.
TEST_F(RemoteEndToEndTest, ACallbackFilterIsAnsweredThroughServerCallbacks) {
    TDataCursor& remote = OpenRemote();
    TDataCursor& local = *Local;
    std::vector<int32_t> asked;
    const auto keep = [&asked](void*, TDataCursor& cursor, const uint8_t* image, int32_t n) {
        asked.push_back(n);
        int32_t value = 0;
        bool isNull = true;
        cursor.Fields().GetField(2, image, isNull, reinterpret_cast<uint8_t*>(&value));
        return !isNull && value >= 30;
    };
    TFilter* remoteFilter = remote.AddFilter(nullptr, nullptr, nullptr, true, keep, true, true, true, false, false);
    TFilter* localFilter = local.AddFilter(nullptr, nullptr, nullptr, true, keep, true, true, true, false, false);
    remote.ActivateFilter(remoteFilter);
    EXPECT_EQ(asked.size(), 5u);  // every record once, by its physical number
    EXPECT_EQ(std::set<int32_t>(asked.begin(), asked.end()), (std::set<int32_t>{1, 2, 3, 4, 5}));
    local.ActivateFilter(localFilter);
    remote.SetToBegin();
    local.SetToBegin();
    ExpectSame(remote, local, "filtered");
    EXPECT_EQ(Scan(remote), Scan(local));
    EXPECT_EQ(Scan(remote), (std::vector<int32_t>{50, 40, 30}));

    // A record added through the filtered cursor is asked about too.
    asked.clear();
    Append(remote, 5);
    Append(remote, 60);
    EXPECT_GE(asked.size(), 2u);
    EXPECT_EQ(Scan(remote), (std::vector<int32_t>{50, 40, 30, 60}));
    remote.DropFilter(remoteFilter);
    EXPECT_EQ(Scan(remote).size(), 7u);
}

// From 31100 a value changed on the client travels with the record that is
// appended or modified, and the server writes it with the record.
TEST_F(RemoteEndToEndTest, BlobValuesTravelWithAppendedAndModifiedRecords) {
    TDataCursor& remote = OpenRemote("B");
    const TRecordImage first = Value(300, 1), second = Value(40, 9);
    TRecordImage record = NewRecord(remote, 1);
    int32_t size = -1;
    ASSERT_EQ(remote.OpenBlob(DataField, record.data(), bmReadWrite, false, true, size), 0);
    EXPECT_EQ(size, 0);
    ASSERT_EQ(remote.PutBlob(DataField, record.data(), 0, first.data(), int32_t(first.size()), false), 0);
    remote.AppendRecord(record.data(), true);
    EXPECT_EQ(Peer->Served(66), 0);  // the value went with the record
    EXPECT_EQ(StoredValue(1), first);

    // A second record without a value, then the first one changed.
    TRecordImage other = NewRecord(remote, 2);
    remote.AppendRecord(other.data(), true);
    remote.SetToBegin();
    ASSERT_EQ(remote.GetNextRecord(record.data()), 0);
    ASSERT_EQ(N(remote, record), 1);
    ASSERT_EQ(remote.GetCurRecord(record.data(), true), 0);
    ASSERT_EQ(remote.OpenBlob(DataField, record.data(), bmReadWrite, false, true, size), 0);
    EXPECT_EQ(size, 300);
    ASSERT_EQ(remote.TruncateBlob(DataField, record.data(), 0, false), 0);
    ASSERT_EQ(remote.PutBlob(DataField, record.data(), 0, second.data(), int32_t(second.size()), false), 0);
    remote.ModifyRecord(record.data(), true, true);
    EXPECT_EQ(StoredValue(1), second);
    EXPECT_EQ(StoredValue(2), TRecordImage());

    // Emptied: the value is given up with the record.
    ASSERT_EQ(remote.GetCurRecord(record.data(), false), 0);
    ASSERT_EQ(remote.GetCurRecord(record.data(), true), 0);
    ASSERT_EQ(remote.OpenBlob(DataField, record.data(), bmReadWrite, false, true, size), 0);
    EXPECT_EQ(size, 40);
    ASSERT_EQ(remote.TruncateBlob(DataField, record.data(), 0, false), 0);
    remote.ModifyRecord(record.data(), true, true);
    EXPECT_EQ(StoredValue(1), TRecordImage());
    EXPECT_EQ(LocalBlobs->GetRecordCount(), 2);
}

// Two clients. Records already delivered in a read-ahead block stay as they
// were read. A plain read asks the server, whose cursor keeps the record it read
// until its table's change counters move: with strict change detection every
// read takes the read lock and sees the other client's change at once; without
// it (the default) the change shows after a refresh.
TEST_F(RemoteEndToEndTest, AClientSeesAnotherClientsUpdateAsChangeDetectionAllows) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        Remotes.clear();
        Sessions.clear();
        TDataCursor& reader = OpenRemote("ORDERS", lpOptimistic);
        reader.GetTable()->Session().SetStrictChangeDetection(strict);
        TDataCursor& writer = OpenRemote("ORDERS", lpOptimistic);
        reader.SetRecordsPerBlock(3);
        reader.SetToBegin();
        TRecordImage image(size_t(reader.GetRecordSize()));
        ASSERT_EQ(reader.GetNextRecord(image.data()), 0);  // a block of records 1 to 3
        ASSERT_EQ(N(reader, image), 50);

        const auto add = [&](int32_t recNo, int32_t delta) {
            TRecordImage edited(image.size());
            writer.SetToRecNo(recNo);
            ASSERT_EQ(writer.GetCurRecord(edited.data(), false), 0);
            const int32_t n = N(writer, edited) + delta;
            writer.PutField(2, edited.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
            writer.ModifyRecord(edited.data(), true, true);
        };
        add(2, 1);  // 10 becomes 11

        ASSERT_EQ(reader.GetNextRecord(image.data()), 0);
        EXPECT_EQ(N(reader, image), 10);
        int16_t result = 0;
        EXPECT_EQ(N(reader, Current(reader, result)), strict ? 11 : 10);
        EXPECT_EQ(result, 0);
        reader.Refresh();
        EXPECT_EQ(N(reader, Current(reader, result)), 11);
        add(2, -1);
    }
}

// A 31100 open whose value cannot be read leaves the caller's record as it was;
// a free the server fails leaves the value open under the client's handle.
TEST_F(RemoteEndToEndTest, ABlobReplyThatFailsLeavesTheRecordUsable) {
    TDataCursor& remote = OpenRemote("B");
    TRecordImage record = NewRecord(remote, 1);
    int32_t size = 0;
    ASSERT_EQ(remote.OpenBlob(DataField, record.data(), bmReadWrite, false, true, size), 0);
    const TRecordImage value = Value(20, 3);
    ASSERT_EQ(remote.PutBlob(DataField, record.data(), 0, value.data(), int32_t(value.size()), false), 0);
    remote.AppendRecord(record.data(), true);
    remote.SetToBegin();
    ASSERT_EQ(remote.GetNextRecord(record.data()), 0);
    const TRecordImage stored = record;

    struct TCase {
        const char* Name;
        bool WithLength;
        uint32_t Length;
    };
    for (const TCase& test : {TCase{"no value", false, 0}, TCase{"value longer than the reply", true, 1u << 30}}) {
        SCOPED_TRACE(test.Name);
        Peer->SetHandler(62, [&](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter& out) {
            in.Rest();
            TRecordImage opened = stored;
            const int32_t handle = -77;
            const int32_t offset = remote.Fields().GetFieldDescriptor(DataField).RecordOffset;
            std::memcpy(opened.data() + offset + 1, &handle, sizeof handle);
            out.U16(0).Bytes(opened);
            if (test.WithLength) out.U32(test.Length).Bytes(TBytes(4));
        });
        EXPECT_EQ(EngineFailure([&] { remote.OpenBlob(DataField, record.data(), bmRead, false, false, size); })
                      .ErrorCode,
                  VARNOK_UNCOMPRESS);
        EXPECT_EQ(record, stored);
    }

    Extra = std::make_unique<TServingFiltersAndBlobs>(*Peer, *Served, 31100);
    ASSERT_EQ(remote.OpenBlob(DataField, record.data(), bmRead, false, false, size), 0);
    EXPECT_EQ(size, 20);
    const TRecordImage opened = record;
    Peer->SetHandler(63, [](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter& out) {
        in.Rest();
        out.U16(0);  // the record is missing
    });
    EXPECT_EQ(EngineFailure([&] { remote.FreeBlob(DataField, record.data(), false, false); }).ErrorCode,
              VARNOK_UNCOMPRESS);
    EXPECT_EQ(record, opened);
    TRecordImage read(4);
    int32_t got = 0;
    EXPECT_EQ(remote.GetBlob(DataField, record.data(), 0, read.data(), 4, got, false), 0);
    EXPECT_EQ(read, TRecordImage(value.begin(), value.begin() + 4));
    Extra = std::make_unique<TServingFiltersAndBlobs>(*Peer, *Served, 31100);
    EXPECT_EQ(remote.FreeBlob(DataField, record.data(), false, false), 0);
    EXPECT_EQ(record, stored);
}

}  // namespace
}  // namespace varnok3::testing
