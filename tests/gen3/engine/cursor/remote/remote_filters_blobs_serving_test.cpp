// Remote filters and BLOBs against the serving server: the same filters on a
// local and a remote cursor keep the same records, and BLOB operations through
// a server that keeps the values give what the local operations give.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/cursor/remote/remote_cursor_fixture.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/cursor/remote/serving_filters_blobs.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file_format.h"
#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_token.h"
#include "gen3/support/value_types.h"

namespace varnok3::testing {
namespace {

// Field numbers start at 1. ThreeFields() supplies 1 to 3, so the BLOB field added after them in
// SetUp is number 4.
constexpr int32_t DataField = 4;
using Bytes = std::vector<uint8_t>;

// ORDERS holds N = 30, 10, 20, 40; B holds one record with a 100-byte value.
class RemoteFiltersBlobsServingTest : public TRemoteCursorFixture {
public:
    void SetUp() override {
        TRemoteCursorFixture::SetUp();
        for (int32_t n : {30, 10, 20, 40}) Append(*Local, n);
        TCreateTableParams params = ThreeFields();
        params.FieldDefs.push_back(Def(4, "DATA", ftBlob));
        TDataCursor creator(*Dir);
        creator.SetTableName("B");
        creator.SetExclusive(true);
        creator.CreateTable(params);
        LocalBlobs = std::make_unique<TDataCursor>(*Dir);
        LocalBlobs->SetTableName("B");
        LocalBlobs->OpenCursor();
        // The value is written while the record exists only in this buffer; AppendRecord then
        // stores both. PutBlob needs the field opened for writing first, which is why OpenBlob
        // comes before it.
        Bytes record = NewRecord(*LocalBlobs, 7);
        int32_t size = 0;
        ASSERT_EQ(LocalBlobs->OpenBlob(DataField, record.data(), bmReadWrite, false, true, size), 0);
        ASSERT_EQ(LocalBlobs->PutBlob(DataField, record.data(), 0, Value().data(), 100, false), 0);
        LocalBlobs->AppendRecord(record.data(), true);
    }
    // Users go before what they use: cursors before the session whose databases they were opened
    // on, the session before its server, and Extra before Served and Peer, from which it was
    // built. Tests that loop over versions have already emptied these members, and resetting an
    // empty pointer does nothing.
    void TearDown() override {
        Cursors.clear();
        Remote.reset();
        Extra.reset();
        Served.reset();
        Peer.reset();
        LocalBlobs.reset();
        TRemoteCursorFixture::TearDown();
    }
    // A serving server of `version` (30300: the handshake names none).
    void Serve(int64_t version) {
        Peer = std::make_unique<TServingPeer>(version == 30300 ? std::nullopt : std::optional<int64_t>(version));
        // "Sales" is served from the folder that Dir works on. That lets a test change a table
        // through the server and check the result with a local cursor, or the other way round.
        Peer->AddDatabase("Sales", Folder.Name(""));
        // The handlers take the version as a plain number even for 30300, where the peer itself
        // was given nullopt. Served must exist before Extra, which takes a reference to it.
        Served = std::make_unique<TServingCursors>(*Peer, version);
        Extra = std::make_unique<TServingFiltersAndBlobs>(*Peer, *Served, version);
        Remote = LoggedInSession(Peer->Port(), false);
    }
    // The cursor is owned by Cursors through a pointer, so the returned reference survives later
    // calls that grow the vector. It ends with Cursors.clear(), after which a test must not touch
    // it.
    TDataCursor& OpenRemote(const char* table) {
        Cursors.push_back(std::make_unique<TDataCursor>(Remote->OpenDatabase("Sales", "")));
        Cursors.back()->SetTableName(table);
        Cursors.back()->OpenCursor();
        return *Cursors.back();
    }
    static Bytes Value() {
        Bytes value(100);
        // Multiplying by 3 modulo 256 gives 100 different bytes: index 0 holds 1, index 84 holds
        // 253, index 85 wraps to 0 and index 99 holds 42. A read from a wrong offset therefore
        // can't match by chance.
        for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 3 + 1);
        return value;
    }
    // Adds a filter by its text, without a callback. It doesn't restrict the cursor until
    // ActivateFilter is called.
    static TFilter* Add(TDataCursor& cursor, const char* text) {
        return cursor.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, true, false, false);
    }

    // Destruction runs from the last member to the first, which is the order TearDown uses. Keep
    // owners above their users when adding a member.
    std::unique_ptr<TDataCursor> LocalBlobs;
    std::unique_ptr<TServingPeer> Peer;
    std::unique_ptr<TServingCursors> Served;
    std::unique_ptr<TServingFiltersAndBlobs> Extra;
    std::unique_ptr<TDataSession> Remote;
    std::vector<std::unique_ptr<TDataCursor>> Cursors;
};

// The same steps on both cursors: counts, ends and optimisation levels agree,
// for the stream layout of each server version.
TEST_F(RemoteFiltersBlobsServingTest, FiltersKeepTheSameRecordsAsLocalOnes) {
    // Local lives through all three passes while the server side is rebuilt, so a pass has to
    // leave Local without filters for the next one to start from four records.
    for (int64_t version : {30300, 30400, 31100}) {
        SCOPED_TRACE(version);
        Serve(version);
        TDataCursor& remote = OpenRemote("ORDERS");
        Local->SetToBegin();  // where the remote cursor opens
        // Compares the two cursors after a step. It can't tell whether both are wrong in the same
        // way, so some steps are followed by a fixed count as well.
        const auto same = [&] {
            EXPECT_EQ(remote.GetRemoteRecordCount(), Local->GetRecordCount());
            EXPECT_EQ(remote.IsBof(), Local->IsBof());
            EXPECT_EQ(remote.IsEof(), Local->IsEof());
        };
        TFilter* wide = Add(remote, "N > 15 or UPPER(NAME) = 'X'");
        TFilter* localWide = Add(*Local, "N > 15 or UPPER(NAME) = 'X'");
        // A handle other than 0 shows that the server has registered the filter; the client's
        // filter object alone would not prove that.
        EXPECT_NE(wide->ServerHandle, 0);
        EXPECT_EQ(wide->OptimizeLevel, localWide->OptimizeLevel);
        remote.ActivateFilter(wide);
        Local->ActivateFilter(localWide);
        same();
        // 30, 20 and 40 pass N > 15, while 10 fails it and has no NAME that would let it in.
        EXPECT_EQ(remote.GetRemoteRecordCount(), 3);

        TFilter* narrow = Add(remote, "N < 35");
        TFilter* localNarrow = Add(*Local, "N < 35");
        // Null stands for all filters of the cursor. With both active, a record needs 15 < N < 35,
        // which leaves 30 and 20.
        remote.ActivateFilter(nullptr);
        Local->ActivateFilter(nullptr);
        same();
        EXPECT_EQ(remote.GetRemoteRecordCount(), 2);

        remote.DeactivateFilter(wide);
        Local->DeactivateFilter(localWide);
        same();
        // Dropping the active filter leaves the inactive one in the list, so the cursor shows all
        // four records again while GetFilters() still has one entry.
        remote.DropFilter(narrow);
        Local->DropFilter(localNarrow);
        same();
        EXPECT_EQ(remote.GetFilters().size(), 1u);
        remote.DropFilter(nullptr);
        Local->DropFilter(nullptr);
        same();
        EXPECT_TRUE(remote.GetFilters().empty());
        // The client's list being empty says nothing about the server, so the server's own cursor
        // is looked up by its handle and checked too.
        Peer->Inspect([&](auto&) { EXPECT_TRUE(Served->Find(remote.GetServerHandle())->GetFilters().empty()); });
        // Serve replaces Peer first, so cursors, session and handlers of this pass have to be gone
        // by then, or they would outlive the server they belong to.
        Cursors.clear();
        Remote.reset();
        Extra.reset();
        Served.reset();
        Peer.reset();
    }
}

// Errors a caller meets: a bad text fails on this side with the local error,
// an unknown filter with 10050, and a filter the server refuses is not kept.
TEST_F(RemoteFiltersBlobsServingTest, FilterErrorsMatchTheLocalOnes) {
    Serve(31100);
    TDataCursor& remote = OpenRemote("ORDERS");
    // An unknown field, an empty text and an expression that breaks off after its operator: three
    // ways to fail, all reported as 10051.
    for (const char* text : {"NOPE > 1", "", "N +"}) {
        SCOPED_TRACE(text);
        const EVARNOKEngineError local = EngineFailure([&] { Add(*Local, text); });
        const EVARNOKEngineError far = EngineFailure([&] { Add(remote, text); });
        EXPECT_EQ(far.ErrorCode, local.ErrorCode);
        EXPECT_EQ(far.ErrorCode, 10051);
    }
    // No add request arrived, so the texts were turned down on the client before anything was
    // sent.
    EXPECT_EQ(Peer->Served(69), 0);
    TFilter* kept = Add(remote, "N > 1");
    // An address that is in no filter list. The object behind it is a cursor, so this relies on
    // the filter being looked up by comparing pointers before anything is read through it.
    const auto stranger = reinterpret_cast<TFilter*>(&remote);
    EXPECT_EQ(EngineFailure([&] { remote.ActivateFilter(stranger); }).ErrorCode, 10050);
    EXPECT_EQ(Peer->Served(72), 0);

    // The server refuses the next filter: the cursor keeps only the first.
    Peer->SetHandler(69, [](TServingPeer::TServerSession&, TFieldReader&, TFieldWriter&) { RaiseEngineError(9482); });
    // This text is valid, so it passes the client's check and reaches the handler. The server's
    // code must come through unchanged, and the client has to take back the filter it was adding.
    EXPECT_EQ(EngineFailure([&] { Add(remote, "N > 2"); }).ErrorCode, 9482);
    ASSERT_EQ(remote.GetFilters().size(), 1u);
    EXPECT_EQ(remote.GetFilters()[0], kept);
}

// Through a server that keeps the values, each operation gives the local
// result, bytes and record.
TEST_F(RemoteFiltersBlobsServingTest, BlobOperationsMatchLocalOnesForEachServerVersion) {
  for (int64_t version : {30900, 31100}) {
    SCOPED_TRACE(version);
    Serve(version);
    TDataCursor& remote = OpenRemote("B");
    LocalBlobs->SetToBegin();
    Bytes local(size_t(LocalBlobs->GetRecordSize()));
    ASSERT_EQ(LocalBlobs->GetNextRecord(local.data()), 0);
    // The remote cursor has read no record here. It works on a copy of the local image, stored
    // BLOB reference included, so the two buffers can be compared byte for byte at the end.
    Bytes far = local;

    int32_t localSize = -1, farSize = -1;
    ASSERT_EQ(LocalBlobs->OpenBlob(DataField, local.data(), bmReadWrite, false, false, localSize), 0);
    ASSERT_EQ(remote.OpenBlob(DataField, far.data(), bmReadWrite, false, false, farSize), 0);
    EXPECT_EQ(farSize, version < 31100 ? 0 : 100);  // a server that keeps the value is asked for it
    // Fetches the size explicitly, so that from here on both versions continue with 100 whatever
    // the open reported.
    ASSERT_EQ(remote.GetBlobSize(DataField, far.data(), farSize, false), 0);
    EXPECT_EQ(farSize, localSize);
    EXPECT_EQ(farSize, 100);

    // Reads at the end deliver what there is, with 8711.
    for (int32_t offset : {0, 95, 99, 100}) {
        SCOPED_TRACE(offset);
        // The fill makes untouched bytes visible. Offset 0 delivers 10 bytes, 95 delivers 5, 99
        // delivers 1 and 100 none; the rest of the buffer has to match the local one as well.
        Bytes a(10, 0xEE), b(10, 0xEE);
        int32_t gotA = -1, gotB = -1;
        const int16_t codeA = LocalBlobs->GetBlob(DataField, local.data(), offset, a.data(), 10, gotA, false);
        const int16_t codeB = remote.GetBlob(DataField, far.data(), offset, b.data(), 10, gotB, false);
        EXPECT_EQ(codeB, codeA);
        EXPECT_EQ(gotB, gotA);
        EXPECT_EQ(b, a);
    }
    EXPECT_EQ(remote.PutBlob(DataField, far.data(), 200, Value().data(), 10, false),
              LocalBlobs->PutBlob(DataField, local.data(), 200, Value().data(), 10, false));
    // Writing 10 bytes at offset 200 of a 100-byte value makes it 210 long, with a gap from 100 to
    // 199 that nobody wrote.
    EXPECT_EQ(remote.GetBlobSize(DataField, far.data(), farSize, false), 0);
    EXPECT_EQ(farSize, 210);
    // 110 bytes from offset 100 cover the 100-byte gap and the 10 written bytes. The gap's content
    // is compared with the local result instead of a fixed pattern.
    Bytes gap(110), localGap(110);
    int32_t got = 0;
    EXPECT_EQ(remote.GetBlob(DataField, far.data(), 100, gap.data(), 110, got, false), 0);
    EXPECT_EQ(LocalBlobs->GetBlob(DataField, local.data(), 100, localGap.data(), 110, got, false), 0);
    EXPECT_EQ(gap, localGap);
    EXPECT_EQ(remote.TruncateBlob(DataField, far.data(), 0, false), 0);
    EXPECT_EQ(LocalBlobs->TruncateBlob(DataField, local.data(), 0, false), 0);
    // The byte at the field's offset is its null flag; the BLOB handle lies behind it.
    EXPECT_EQ(far[size_t(remote.Fields().GetFieldDescriptor(DataField).RecordOffset)], 0);  // NULL now
    // Not a BLOB field: the server's code, as the local one.
    EXPECT_EQ(remote.GetBlobSize(2, far.data(), farSize, false), LocalBlobs->GetBlobSize(2, local.data(), localSize, false));

    // Closing gives the record its stored reference back, as locally.
    EXPECT_EQ(remote.FreeBlob(DataField, far.data(), false, false), 0);
    // No ModifyRecord was called, so the growth to 210 bytes and the truncation are given up here.
    // The second pass depends on this: it expects the stored value to have 100 bytes again.
    EXPECT_EQ(LocalBlobs->FreeBlob(DataField, local.data(), false, false), 0);
    EXPECT_EQ(far, local);
    remote.FreeAllBlobs(false, false);
    EXPECT_EQ(Peer->Served(64), 1);
    Cursors.clear();
    // The sum checked next is 10 below 31100: three size requests (the one on field 2 included),
    // five reads, one write and one truncation. From 31100 the same calls are answered from the
    // value that came with the open.
    EXPECT_EQ(Peer->Served(64), 1);  // the close frees the server's values itself
    // From 31100 only the open and the free went to the server.
    EXPECT_EQ(Peer->Served(68) + Peer->Served(65) + Peer->Served(66) + Peer->Served(67), version < 31100 ? 10 : 0);
    Remote.reset();
    Extra.reset();
    Served.reset();
    Peer.reset();
  }
}

// Header, rename and delete of a closed table through the server: what the
// local operations give, the errors included.
TEST_F(RemoteFiltersBlobsServingTest, DefinitionRequestsMatchLocalOnes) {
    Serve(31100);
    TCreateTableParams params = ThreeFields();
    TDataCursor creator(*Dir);
    creator.SetTableName("T");
    creator.SetExclusive(true);
    creator.CreateTable(params);
    // Makes a cursor that is never opened and, as a temporary, is gone at the end of its
    // statement. Nothing left over from one step can hold the table when the next renames or
    // deletes it.
    auto closed = [&](TDataDirectory& database, const char* table) {
        auto cursor = std::make_unique<TDataCursor>(database);
        cursor->SetTableName(table);
        return cursor;
    };
    TDataDirectory& far = Remote->OpenDatabase("Sales", "");
    EXPECT_EQ(closed(far, "T")->GetDataHeader(), closed(*Dir, "T")->GetDataHeader());

    closed(far, "T")->RenameTable("T2");
    // Asked of the local directory, so it is the files that must have changed, not just the
    // server's answer.
    EXPECT_FALSE(Dir->TableExists("T", false));
    EXPECT_TRUE(Dir->TableExists("T2", false));
    EXPECT_EQ(EngineFailure([&] { closed(far, "T")->GetDataHeader(); }).ErrorCode,
              EngineFailure([&] { closed(*Dir, "T")->GetDataHeader(); }).ErrorCode);
    closed(far, "T2")->DeleteTable();
    EXPECT_FALSE(Dir->TableExists("T2", false));
    // The table is already gone, so both deletes fail and their order doesn't matter. The table
    // name is compared too, since an error has to cross the connection with its details and not
    // just its code.
    const EVARNOKEngineError local = EngineFailure([&] { closed(*Dir, "T2")->DeleteTable(); });
    const EVARNOKEngineError remote = EngineFailure([&] { closed(far, "T2")->DeleteTable(); });
    EXPECT_EQ(remote.ErrorCode, local.ErrorCode);
    EXPECT_EQ(remote.TableName, local.TableName);
}

// A table made through the server is the table made here, its full-text
// parameters included, and an open remote cursor reads them from the server.
TEST_F(RemoteFiltersBlobsServingTest, CreatedTablesAndTheirTextParametersMatchLocalOnes) {
    Serve(31100);
    TCreateTableParams params = ThreeFields();
    params.FieldDefs.push_back(Def(4, "NOTES", ftBlob, 0, subMemo));
    params.IndexDefs[TextIndexSlot] = IndexDef("", {3, 4});
    params.StopWords = {"AND", "THE"};
    params.Description = "made remotely";
    // Copied before either create runs, so both start from equal input and nothing done to one set
    // can reach the other.
    TCreateTableParams localParams = params;
    TDataDirectory& far = Remote->OpenDatabase("Sales", "");
    TDataCursor maker(far);
    maker.SetTableName("MADE");
    // The refusal must leave the cursor usable: the same one creates the table once it is
    // exclusive.
    EXPECT_EQ(EngineFailure([&] { maker.CreateTable(params); }).ErrorCode, 10253);  // not exclusive
    maker.SetExclusive(true);
    maker.CreateTable(params);
    TDataCursor localMaker(*Dir);
    localMaker.SetTableName("HERE");
    localMaker.SetExclusive(true);
    localMaker.CreateTable(localParams);

    // Both tables are opened locally, so the comparison is between the files themselves and not
    // what the server says about them.
    TDataCursor made(*Dir), here(*Dir);
    made.SetTableName("MADE");
    here.SetTableName("HERE");
    made.OpenCursor();
    here.OpenCursor();
    ASSERT_EQ(made.GetFieldCount(), here.GetFieldCount());
    for (int32_t n = 1; n <= here.GetFieldCount(); ++n) {
        EXPECT_EQ(made.Fields().GetFieldDescriptor(n).Name, here.Fields().GetFieldDescriptor(n).Name);
        EXPECT_EQ(made.Fields().GetFieldDescriptor(n).Type, here.Fields().GetFieldDescriptor(n).Type);
        // Equal offsets, together with the equal record size below, mean that the records are laid
        // out alike.
        EXPECT_EQ(made.Fields().GetFieldDescriptor(n).RecordOffset, here.Fields().GetFieldDescriptor(n).RecordOffset);
    }
    EXPECT_EQ(made.GetRecordSize(), here.GetRecordSize());
    here.LoadTextIndexParams();
    ASSERT_EQ(here.GetStopWords().Count(), 2);

    TDataCursor& remote = OpenRemote("MADE");
    // The text parameters are read on request, not by the open, so this call has to precede the
    // getters. It costs one request 120.
    remote.LoadTextIndexParams();
    EXPECT_EQ(Peer->Served(120), 1);
    ASSERT_EQ(remote.GetStopWords().Count(), here.GetStopWords().Count());
    for (int i = 0; i < here.GetStopWords().Count(); ++i) EXPECT_EQ(remote.GetStopWords()[i], here.GetStopWords()[i]);
    EXPECT_EQ(remote.GetSpaceChars(), here.GetSpaceChars());
    EXPECT_EQ(remote.GetIncludeChars(), here.GetIncludeChars());
    EXPECT_EQ(EngineFailure([&] { maker.CreateTable(params); }).ErrorCode,
              EngineFailure([&] { localMaker.CreateTable(localParams); }).ErrorCode);  // exists
}

// A table restructured through the server keeps its records and gains the
// new field, as a local restructure does.
TEST_F(RemoteFiltersBlobsServingTest, RestructureThroughTheServerMatchesALocalOne) {
    Serve(31100);
    // Twin tables with the same three records: R is restructured through the server, L locally.
    // Both cursors end with the loop body, so they no longer hold a table when it is altered
    // exclusively.
    for (const char* name : {"R", "L"}) {
        TCreateTableParams params = ThreeFields();
        TDataCursor creator(*Dir);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.CreateTable(params);
        TDataCursor filler(*Dir);
        filler.SetTableName(name);
        filler.OpenCursor();
        for (int32_t n : {1, 2, 3}) Append(filler, n);
    }
    TAlterTableParams params;
    // Assigns just the base part: the table definition is filled in while the members that
    // TAlterTableParams adds keep their defaults.
    static_cast<TCreateTableParams&>(params) = ThreeFields();
    params.FieldDefs.push_back(Def(4, "EXTRA", ftInteger));
    TAlterTableParams localParams = params;
    TDataCursor remote(Remote->OpenDatabase("Sales", ""));
    remote.SetTableName("R");
    remote.SetExclusive(true);
    remote.AlterTable(params);
    TDataCursor local(*Dir);
    local.SetTableName("L");
    local.SetExclusive(true);
    local.AlterTable(localParams);

    TDataCursor r(*Dir), l(*Dir);
    r.SetTableName("R");
    l.SetTableName("L");
    r.OpenCursor();
    l.OpenCursor();
    EXPECT_EQ(r.GetFieldCount(), 4);
    EXPECT_EQ(r.GetFieldCount(), l.GetFieldCount());
    EXPECT_EQ(r.GetRecordSize(), l.GetRecordSize());
    EXPECT_EQ(r.GetRecordCount(), l.GetRecordCount());
    EXPECT_EQ(r.GetRecordCount(), 3);
    // Equal counts would not reveal records numbered differently during the rebuild. The last
    // record id has to agree as well.
    EXPECT_EQ(r.GetTable()->DataFile().GetLastRecordId(), l.GetTable()->DataFile().GetLastRecordId());
}

}  // namespace
}  // namespace varnok3::testing
