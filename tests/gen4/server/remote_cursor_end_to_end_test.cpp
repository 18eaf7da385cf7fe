// The remote cursor against the server in the same process: a remote session's
// cursor on the Parts table of the configured database Stock, both sides of
// every exchange the real ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/remote_session.h"
#include "remote_session_fixture.h"

namespace varnok4 {
namespace {

using varnok4_test::CutConnectionsTo;

// The threads of this process now.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

using RemoteCursorEndToEnd = varnok4_test::RemoteSessionFixture;
using varnok4_test::MakeField;

// A table whose record order neither of its indexes keeps: Id (the primary
// index), Name (index ByName, running against Id) and with `memo` a memo field
// holding the record's name. Answers the ids in the order they were appended.
std::vector<int32_t> MakeShuffled(TDataDirectory& directory, const std::string& table, int32_t count, bool memo) {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 20)};
    if (memo) definition.Fields.push_back(MakeField(3, "Memo", dtBlob, 0, dstMemo));
    definition.Indexes[PrimaryIndexSlot] = varnok4_test::IndexOn("", {1}, true);
    definition.Indexes[1] = varnok4_test::IndexOn("ByName", {2}, true);
    definition.IndexCount = 1;
    varnok4_test::MainServerFixture::CreateTable(directory, table, definition);
    TDataCursor cursor(directory);
    cursor.SetTableName(table);
    cursor.OpenCursor();
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    std::vector<int32_t> appended;
    for (int32_t i = 0; i < count; ++i) {
        // 7 has no factor in common with the counts used: every id once.
        const int32_t id = i * 7 % count + 1;
        const std::string name = "N" + std::to_string(1000 - id);
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(1, record.data(), &id);
        cursor.PutField(2, record.data(), name.c_str());
        if (memo) {
            int32_t size = 0;
            cursor.OpenBlob(3, record.data(), bomReadWrite, false, false, size);
            cursor.PutBlob(3, record.data(), false, int32_t(name.size()), reinterpret_cast<const uint8_t*>(name.data()),
                           0);
        }
        cursor.AppendRecord(record.data());
        appended.push_back(id);
    }
    cursor.CloseCursor();
    return appended;
}

TEST_F(RemoteCursorEndToEnd, BrowsesWithTheCountsAndNumbersOfALocalCursor) {
    auto cursor = Open();
    EXPECT_EQ(cursor->GetRecordCount(), PartCount);
    EXPECT_EQ(cursor->GetFieldCount(), 2);
    for (int32_t readAhead : {1, 7, 50}) {
        cursor->Remote.RemoteReadCount = readAhead;
        std::vector<int32_t> ids = Walk(*cursor);
        ASSERT_EQ(ids.size(), size_t(PartCount)) << readAhead;
        for (int32_t i = 0; i < PartCount; ++i) EXPECT_EQ(ids[size_t(i)], i + 1);
        EXPECT_TRUE(cursor->Position.Eof);
    }
    // Record numbers, backwards, and a second cursor on the same table.
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->SetToRecNo(7);
    EXPECT_EQ(cursor->GetRecNo(), 7);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    EXPECT_EQ(IdOf(*cursor, record.data()), 7);
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), 0);
    EXPECT_EQ(IdOf(*cursor, record.data()), 6);
    auto second = Open();
    EXPECT_EQ(second->GetRecordCount(), PartCount);
    second->SetToEnd();
    ASSERT_EQ(second->GetPriorRecord(record.data()), 0);
    EXPECT_EQ(IdOf(*second, record.data()), PartCount);
    EXPECT_EQ(second->GetRecNo(), PartCount);

    // A bookmark taken on one record brings the cursor back to it.
    cursor->SetToRecNo(12);
    std::vector<uint8_t> bookmark(size_t(cursor->GetBookmarkSize()));
    cursor->GetBookmark(bookmark.data());
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), false, false));
    EXPECT_EQ(cursor->GetRecNo(), 12);

    // Shorter replies after a longer one are read into the longer one's
    // entries: only their own are shown.
    cursor->Remote.RemoteReadCount = 50;
    ASSERT_EQ(Walk(*cursor).size(), size_t(PartCount));
    TFilter* upper = cursor->AddFilter(nullptr, "Id > 10", nullptr, true, nullptr, false, false, false, false);
    cursor->ActivateFilter(upper);
    cursor->Remote.RemoteReadCount = 4;
    std::vector<int32_t> above;
    for (int32_t id = 11; id <= PartCount; ++id) above.push_back(id);
    EXPECT_EQ(Walk(*cursor), above);
    cursor->DropFilter(upper);
}

// Each order in turn, natural order among them and an index again after it:
// the walk both ways, then requests that stand on the order's position.
TEST_F(RemoteCursorEndToEnd, EveryOrderNaturalOrderIncludedWalksItsRecordsAndLaterRequestsWork) {
    struct Case {
        int32_t Count;
        bool Memo;
    };
    for (const Case c : {Case{1, false}, Case{10, false}, Case{100, false}, Case{1, true}, Case{10, true},
                         Case{100, true}}) {
        const std::string table = "Shuffled" + std::to_string(c.Count) + (c.Memo ? "Memo" : "");
        SCOPED_TRACE(table);
        std::vector<int32_t> appended;
        WithDatabase("Stock", Folder.Name("stock"),
                     [&](TDataDirectory& directory) { appended = MakeShuffled(directory, table, c.Count, c.Memo); });
        std::vector<int32_t> byId = appended;
        std::sort(byId.begin(), byId.end());
        const std::vector<int32_t> byName(byId.rbegin(), byId.rend());

        auto cursor = Open(table);
        cursor->Remote.RemoteReadCount = 7;
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        // Natural order by its number, the indexes by their names (the primary
        // index's is empty).
        struct Order {
            int32_t Index;
            const char* Name;
            const std::vector<int32_t>& Ids;
        };
        for (const Order order : {Order{NaturalOrderIndex, nullptr, appended}, Order{1, "byname", byName},
                                  Order{NaturalOrderIndex, nullptr, appended}, Order{PrimaryIndexSlot, "", byId}}) {
            SCOPED_TRACE(order.Index);
            if (order.Name == nullptr) {
                cursor->SwitchToIndex(order.Index);
            } else {
                cursor->SetIndexName(order.Name);
            }
            ASSERT_EQ(cursor->GetIndexNumber(), order.Index);
            EXPECT_EQ(Walk(*cursor), order.Ids);
            std::vector<int32_t> backwards;
            cursor->SetToEnd();
            while (cursor->GetPriorRecord(record.data()) == 0) backwards.push_back(IdOf(*cursor, record.data()));
            EXPECT_EQ(backwards, std::vector<int32_t>(order.Ids.rbegin(), order.Ids.rend()));
            EXPECT_EQ(cursor->GetRecordCount(), c.Count);

            // A record number, a bookmark and the memo of the record there.
            const int32_t middle = (c.Count + 1) / 2;
            const int32_t id = order.Ids[size_t(middle - 1)];
            cursor->SetToRecNo(middle);
            ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
            EXPECT_EQ(IdOf(*cursor, record.data()), id);
            // Natural order has no record numbers: its records go by their slots.
            if (order.Index == NaturalOrderIndex) {
                EXPECT_EQ(cursor->GetRecNo(), 0);
                EXPECT_EQ(cursor->GetPhysicalRecNo(), middle);
            } else {
                EXPECT_EQ(cursor->GetRecNo(), middle);
            }
            std::vector<uint8_t> bookmark(size_t(cursor->GetBookmarkSize()));
            cursor->GetBookmark(bookmark.data());
            cursor->SetToBegin();
            EXPECT_TRUE(cursor->SetToBookmark(bookmark.data(), false, false));
            ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
            EXPECT_EQ(IdOf(*cursor, record.data()), id);
            if (c.Memo) {
                int32_t size = -1;
                cursor->OpenBlob(3, record.data(), bomRead, false, false, size);
                std::string memo(size_t(std::max(size, 0)), '\0');
                if (size > 0)
                    cursor->GetBlob(3, record.data(), false, size, reinterpret_cast<uint8_t*>(memo.data()), 0);
                cursor->FreeBlob(3, record.data(), false);
                EXPECT_EQ(memo, "N" + std::to_string(1000 - id));
            }
        }
    }
}

TEST_F(RemoteCursorEndToEnd, RangesAndSearchesTakeTheKeysTheClientBuilt) {
    auto cursor = Open();
    auto keyAt = [&](int32_t recNo) {
        cursor->SetToRecNo(recNo);
        std::vector<uint8_t> key(size_t(cursor->GetBookmarkSize()));
        cursor->GetBookmark(key.data());
        return key;
    };
    const std::vector<uint8_t> fifth = keyAt(5), eighth = keyAt(8);
    cursor->SetRange(true, fifth.data(), 0, eighth.data(), 0);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(cursor->GetRecNo(), 1);
    EXPECT_EQ(IdOf(*cursor, record.data()), 5);
    // An open end is the index's highest key.
    cursor->SetRange(true, eighth.data(), 0, nullptr, 0);
    EXPECT_EQ(cursor->GetRecordCount(), PartCount - 7);
    cursor->ResetRange();
    EXPECT_EQ(cursor->GetRecordCount(), PartCount);

    EXPECT_TRUE(cursor->Find(true, eighth.data(), 0, false, 0, record.data()));
    EXPECT_EQ(IdOf(*cursor, record.data()), 8);
    EXPECT_EQ(cursor->GetRecNo(), 8);
    const int16_t fields[] = {2};
    std::vector<uint8_t> wanted(record.size());
    cursor->InitRecordBuffer(wanted.data());
    cursor->PutField(2, wanted.data(), "part13");
    EXPECT_TRUE(cursor->Locate(1, fields, wanted.data(), true, 0, record.data()));
    EXPECT_EQ(IdOf(*cursor, record.data()), 13);
}

// The server thread lends each request the key, state and record buffers the
// request before it used: nothing of one cursor's request (its key width,
// record size or record) may reach the reply to the next, whatever its table,
// index or outcome.
TEST_F(RemoteCursorEndToEnd, RequestsOfCursorsOnOtherTablesAndIndexesKeepTheirOwnKeysAndRecords) {
    constexpr int32_t Count = 40;
    WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
        MakeShuffled(directory, "Wide", Count, false);
        MakeShuffled(directory, "Empty", 0, false);
    });
    auto parts = Open();
    auto wide = Open("Wide");
    auto empty = Open("Empty");
    wide->SetIndexName("byname");
    ASSERT_NE(parts->GetBookmarkSize(), wide->GetBookmarkSize());
    std::vector<uint8_t> partsRecord(size_t(parts->GetRecordSize())), wideRecord(size_t(wide->GetRecordSize()));
    std::vector<uint8_t> wanted(wideRecord.size());
    const std::vector<uint8_t> zeros(wideRecord.size());
    for (int32_t id = 1; id <= Count; ++id) {
        SCOPED_TRACE(id);
        // Names run against ids: the id's name has rank Count + 1 - id.
        const std::string name = "N" + std::to_string(1000 - id);
        wide->InitRecordBuffer(wanted.data());
        wide->PutField(2, wanted.data(), name.c_str());
        ASSERT_TRUE(wide->Find(false, wanted.data(), 0, false, 0, wideRecord.data()));
        EXPECT_EQ(IdOf(*wide, wideRecord.data()), id);
        EXPECT_EQ(wide->GetRecNo(), Count + 1 - id);

        const int32_t part = (id - 1) % PartCount + 1;
        parts->SetToRecNo(part);
        ASSERT_EQ(parts->GetCurRecord(partsRecord.data(), false), 0);
        EXPECT_EQ(IdOf(*parts, partsRecord.data()), part);

        // A search in an empty table finds no record to copy: the reply's
        // image is empty, not the record the request before it read.
        std::fill(wideRecord.begin(), wideRecord.end(), uint8_t(0xA5));
        EXPECT_FALSE(empty->Find(false, wanted.data(), 0, false, 0, wideRecord.data()));
        EXPECT_EQ(wideRecord, zeros);

        // The next step of each cursor starts where its own last request left it.
        ASSERT_EQ(parts->GetNextRecord(partsRecord.data()), part < PartCount ? 0 : VARNOK_EOF);
        if (part < PartCount) {
            EXPECT_EQ(IdOf(*parts, partsRecord.data()), part + 1);
        }
        ASSERT_EQ(wide->GetPriorRecord(wideRecord.data()), id < Count ? 0 : VARNOK_BOF);
        if (id < Count) {
            EXPECT_EQ(IdOf(*wide, wideRecord.data()), id + 1);
        }
    }
}

TEST_F(RemoteCursorEndToEnd, AppendsModifiesAndDeletesThroughTheServer) {
    auto cursor = Open();
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->InitRecordBuffer(record.data());
    const int32_t id = 99;
    cursor->PutField(1, record.data(), &id);
    cursor->PutField(2, record.data(), "Extra");
    cursor->AppendRecord(record.data(), true);
    EXPECT_EQ(cursor->GetRecordCount(), PartCount + 1);

    // An edit begins on the record the client shows.
    cursor->SetToRecNo(3);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    const int32_t changed = 300;
    cursor->PutField(1, record.data(), &changed);
    cursor->ModifyRecord(record.data(), true, true);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    EXPECT_EQ(IdOf(*cursor, record.data()), 300);

    cursor->SetToRecNo(1);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    cursor->DeleteRecord(record.data(), true);
    EXPECT_EQ(cursor->GetRecordCount(), PartCount);

    // Another cursor sees the changes.
    auto other = Open();
    std::vector<int32_t> ids = Walk(*other);
    ASSERT_EQ(ids.size(), size_t(PartCount));
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(ids[1], 300);
    EXPECT_EQ(ids.back(), 99);
}

// The server's cursor reports counts that follow appends made without
// Reposition, and walks over them, also once the table was empty.
TEST_F(RemoteCursorEndToEnd, AppendsWithoutRepositionAreCountedAndWalkedOnAnEmptiedTable) {
    auto cursor = Open();
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t left = PartCount; left > 0; --left) {
        cursor->SetToBegin();
        ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
        ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
        cursor->DeleteRecord(record.data(), true);
    }
    ASSERT_EQ(cursor->GetRecordCount(), 0);
    for (int32_t id : {7, 8, 9}) {
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(1, record.data(), &id);
        cursor->AppendRecord(record.data(), false);
    }
    EXPECT_EQ(cursor->GetRecordCount(), 3);
    EXPECT_EQ(Walk(*cursor), (std::vector<int32_t>{7, 8, 9}));
}

TEST_F(RemoteCursorEndToEnd, ALockedRecordIsRefusedToASecondClient) {
    auto cursor = Open();
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->SetToRecNo(5);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);

    TDataSession* otherSession = NewClient();
    otherSession->SetLockRetryCount(1);
    otherSession->SetLockWaitTime(1);
    {
        TDataDirectory* otherDatabase = otherSession->OpenDatabase("Stock", "", false, false, false);
        TDataCursor other(*otherDatabase);
        other.SetTableName("Parts");
        other.OpenCursor();
        other.SetToRecNo(5);
        ASSERT_EQ(other.GetCurRecord(record.data(), false), 0);
        try {
            other.GetCurRecord(record.data(), true);
            ADD_FAILURE() << "the lock was granted twice";
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_RECLOCKFAILED);
        }
        EXPECT_TRUE(other.LockSemaphore(4));
        EXPECT_FALSE(cursor->LockSemaphore(4));
        EXPECT_TRUE(other.UnlockSemaphore(4));
    }
    Installed.Engine.FreeSession(otherSession);
    cursor->CancelRecord();
}

TEST_F(RemoteCursorEndToEnd, BlobValuesAreReadWrittenAndKeptAcrossOtherChanges) {
    const std::string large(1300 * 1024, 'x');
    WithDatabase("Stock", Folder.Name("stock"),
                 [&](TDataDirectory& directory) { MakeNotes(directory, "Notes", {"hello", "", large}); });
    auto cursor = Open("Notes");
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    auto readMemo = [&](int32_t recNo) {
        cursor->SetToRecNo(recNo);
        EXPECT_EQ(cursor->GetCurRecord(record.data(), false), 0);
        int32_t size = -1;
        cursor->OpenBlob(2, record.data(), bomRead, false, false, size);
        std::string value(size_t(size), '\0');
        if (size > 0) cursor->GetBlob(2, record.data(), false, size, reinterpret_cast<uint8_t*>(value.data()), 0);
        cursor->FreeBlob(2, record.data(), false);
        return value;
    };
    EXPECT_EQ(readMemo(1), "hello");
    EXPECT_EQ(readMemo(2), "");
    EXPECT_EQ(readMemo(3), large);

    // A changed value goes with the record that stores it.
    cursor->SetToRecNo(1);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    int32_t size = 0;
    cursor->OpenBlob(2, record.data(), bomReadWrite, false, false, size);
    const std::string changed = "changed remotely";
    cursor->PutBlob(2, record.data(), false, int32_t(changed.size()), reinterpret_cast<const uint8_t*>(changed.data()), 0);
    cursor->ModifyRecord(record.data(), true, true);
    cursor->FreeAllBlobs(true);
    EXPECT_EQ(readMemo(1), changed);

    // A clone carries the value into a new record.
    cursor->SetToRecNo(3);
    std::vector<uint8_t> copy(record.size());
    cursor->CloneCurRecord(copy.data());
    const int32_t copyId = 4;
    cursor->PutField(1, copy.data(), &copyId);
    cursor->AppendRecord(copy.data(), true);
    cursor->FreeAllBlobs(true);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    EXPECT_EQ(readMemo(4), large);

    // A value only read, then freed, stays with its record when another field changes.
    EXPECT_EQ(readMemo(3), large);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    const int32_t id = 33;
    cursor->PutField(1, record.data(), &id);
    cursor->ModifyRecord(record.data(), true, true);
    EXPECT_EQ(readMemo(3), large);
}

TEST_F(RemoteCursorEndToEnd, ACutConnectionIsTakenUpAgainWithTheDatabaseCursorAndPosition) {
    auto cursor = Open();
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->SetToBegin();
    for (int32_t i = 1; i <= 7; ++i) ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(IdOf(*cursor, record.data()), 7);

    // The next request finds its socket dead, reconnects to the session the
    // server kept and goes on from the record the client stood on.
    ASSERT_EQ(CutConnectionsTo(Server->MainPort()), 1);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(IdOf(*cursor, record.data()), 8);
    EXPECT_EQ(cursor->GetRecNo(), 8);
    EXPECT_TRUE(Logged("Re-connection accepted"));
    EXPECT_EQ(Server->GetSessionCount(), 1);

    // Again while the cursor reads ahead: the records already delivered stay
    // valid and the walk ends exactly at the last one.
    cursor->Remote.RemoteReadCount = 5;
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(CutConnectionsTo(Server->MainPort()), 1);
    std::vector<int32_t> ids{IdOf(*cursor, record.data())};
    while (cursor->GetNextRecord(record.data()) == 0) ids.push_back(IdOf(*cursor, record.data()));
    ASSERT_EQ(ids.size(), size_t(PartCount - 8));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], int32_t(i) + 9);

    // The database handle lives on too: another cursor opens on it.
    ASSERT_EQ(CutConnectionsTo(Server->MainPort()), 1);
    EXPECT_EQ(Open()->GetRecordCount(), PartCount);

    // A record lock survives the cut with the session that holds it.
    cursor->SetToRecNo(3);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    ASSERT_EQ(CutConnectionsTo(Server->MainPort()), 1);
    const int32_t changed = 333;
    cursor->PutField(1, record.data(), &changed);
    cursor->ModifyRecord(record.data(), true, true);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    EXPECT_EQ(IdOf(*cursor, record.data()), 333);
    EXPECT_EQ(Server->GetSessionCount(), 1);
}

TEST_F(RemoteCursorEndToEnd, TheSweepFreesLeftSessionsWithTheirCursorsAndLocksAndTheirThreadsGo) {
    std::atomic<int> logouts{0};
    Installed.Engine.SetOnServerLogout(&logouts, [](void* c, TServerUserData&) { ++*static_cast<std::atomic<int>*>(c); });
    const int baseline = ThreadCount();
    std::vector<uint8_t> record;

    // Clients that each lock a record, then vanish: their sockets are cut and
    // they decline to reconnect, so their server sessions stay behind detached.
    constexpr int Leaving = 4;
    std::vector<TDataSession*> clients;
    std::vector<std::unique_ptr<TDataCursor>> cursors;
    for (int i = 0; i < Leaving; ++i) {
        TDataSession* client = NewClient();
        clients.push_back(client);
        auto cursor = std::make_unique<TDataCursor>(*client->OpenDatabase("Stock", "", false, false, false));
        cursor->SetTableName("Parts");
        cursor->OpenCursor();
        record.resize(size_t(cursor->GetRecordSize()));
        cursor->SetToRecNo(i + 1);
        ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
        ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
        client->SetOnRemoteReconnect(nullptr, [](void*, bool& go, bool& stopAsking) {
            go = false;
            stopAsking = true;
        });
        cursors.push_back(std::move(cursor));
    }
    ASSERT_EQ(CutConnectionsTo(Server->MainPort()), Leaving + 1);  // the fixture's session too
    cursors.clear();
    for (TDataSession* client : clients) Installed.Engine.FreeSession(client);
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    EXPECT_EQ(Server->GetSessionCount(), Leaving + 1);

    // Their locks are still held: the staying client (reconnecting) is refused.
    Session->SetLockRetryCount(1);
    Session->SetLockWaitTime(1);
    auto cursor = Open();
    cursor->SetToRecNo(1);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    try {
        cursor->GetCurRecord(record.data(), true);
        ADD_FAILURE() << "a left session's lock was granted again";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_RECLOCKFAILED);
    }

    // A sweep every second takes every session idle for longer than a second.
    ChangeSettings([](TConfigSettings& s) {
        s.DeadSessionInterval = 1;
        s.DeadSessionExpiration = 1;
    });
    Server->DeadSessionIntervalChanged();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Server->GetSessionCount() > 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Server->GetSessionCount(), 1);
    EXPECT_EQ(logouts, Leaving);
    const auto texts = LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Dead session removed"), Leaving);

    // Their cursors went with them, and so did their locks.
    for (int32_t recNo = 1; recNo <= Leaving; ++recNo) {
        cursor->SetToRecNo(recNo);
        ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
        EXPECT_EQ(cursor->GetCurRecord(record.data(), true), 0) << recNo;
        cursor->CancelRecord();
    }
    // Connection threads beyond the listener's cache have ended.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline + Settings.ServerMainThreadCacheSize; }))
        << ThreadCount() << " threads, " << baseline << " before the clients came";
}

}  // namespace
}  // namespace varnok4
