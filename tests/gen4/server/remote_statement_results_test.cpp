// A statement's result read through the server from its start: a canned result
// that its execution left at its beginning is read from there without asking
// the server to go there again, and every other result still asks. The
// requests a session sends are counted by its trace records; what is read
// from the start is compared with a second read after the cursor moved, which
// always asks the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/core/trace_record.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/sql/query_statement.h"
#include "remote_session_fixture.h"

namespace varnok4 {
namespace {

// What a result shows from its start: the position SetToBegin leaves and the
// rows read from there.
struct FromStart {
    int32_t RecNo = 0;
    int32_t RecordCount = 0;
    bool Bof = false;
    bool Eof = false;
    std::vector<int32_t> Ids;
    // Compares the position, the count, both flags and the ids, so two reads are equal only when
    // all five agree.
    bool operator==(const FromStart&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both sides of a failed comparison
// with it instead of raw bytes.
void PrintTo(const FromStart& read, std::ostream* out) {
    *out << "RecNo " << read.RecNo << ", count " << read.RecordCount << (read.Bof ? ", Bof" : "")
         << (read.Eof ? ", Eof" : "") << ", ids " << ::testing::PrintToString(read.Ids);
}

// Fixture that logs the codes of a session's outgoing requests in Sent. A test clears Sent just
// before the step it wants to count, because the trace runs from SetUp on and would otherwise
// include preparing and executing.
class RemoteStatementResults : public varnok4_test::RemoteSessionFixture {
protected:
    void SetUp() override {
        RemoteSessionFixture::SetUp();
        Session->SetRemoteTrace(true);
        // The callback is a lambda without captures, so the fixture reaches it through the context
        // pointer given as the first argument.
        Session->SetOnRemoteTrace(this, [](void* context, const TTraceRecord& record) {
            // The record is packed: its code is copied out, not referred to.
            const uint16_t code = record.RequestCode;
            // Records of other event types are skipped, so Sent holds requests alone and can be
            // compared with a list of codes.
            if (record.EventType == teRequest) static_cast<RemoteStatementResults*>(context)->Sent.push_back(code);
        });
    }

    std::unique_ptr<TQueryStatement> Prepared(const std::string& text, bool live,
                                              TDataDirectory* database = nullptr) {
        auto statement = std::make_unique<TQueryStatement>(database ? *database : *Database);
        // RequestLive is set before the text is prepared, so the preparation already sees which
        // kind of result is wanted.
        statement->RequestLive = live;
        statement->PrepareStatement(text);
        return statement;
    }
    // Runs `statement` with its one integer parameter.
    static TDataCursor* Execute(TQueryStatement& statement, int32_t value) {
        TFieldDescriptor parameter{};
        parameter.SetType(dtInteger);
        parameter.SetPhysicalSize(sizeof(int32_t));
        const TFieldDescriptor* descriptors[] = {&parameter};
        // A leading byte of 1, then the bytes of the integer, 5 bytes in all. On a little-endian
        // machine the value 5 gives 1, 5, 0, 0, 0.
        uint8_t values[1 + sizeof(int32_t)] = {1};
        std::memcpy(values + 1, &value, sizeof value);
        // Starts as null, so a caller's check against nullptr shows that the execution really
        // delivered a cursor.
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 1, descriptors, 1, values, int32_t(sizeof values), false, plan);
        return result;
    }
    // Leaves the cursor at its end, since the loop stops at the first nonzero code. A second call
    // therefore starts from a moved cursor.
    static FromStart ReadFromStart(TDataCursor& cursor) {
        FromStart read;
        cursor.SetToBegin();
        // Position, count and flags are taken before the loop, which moves the cursor away from
        // the start.
        read.RecNo = cursor.GetRecNo();
        read.RecordCount = cursor.GetRecordCount();
        read.Bof = cursor.Position.Bof;
        read.Eof = cursor.Position.Eof;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        while (cursor.GetNextRecord(record.data()) == 0) read.Ids.push_back(IdOf(cursor, record.data()));
        return read;
    }
    int64_t SentCount(uint16_t code) const { return std::count(Sent.begin(), Sent.end(), code); }
    // Both ends are included: Ids(1, 3) is 1, 2, 3. A first above last gives an empty list.
    static std::vector<int32_t> Ids(int32_t first, int32_t last) {
        std::vector<int32_t> ids;
        for (int32_t id = first; id <= last; ++id) ids.push_back(id);
        return ids;
    }

    std::vector<uint16_t> Sent;  // codes of the requests sent, in order
};

TEST_F(RemoteStatementResults, ACannedPointSelectTakesTwoRequestsALiveOneThree) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "canned");
        auto statement = Prepared("SELECT Id, Name FROM Parts WHERE Id = ?", live);
        // One prepared statement runs four times. The repeated 4 shows that an earlier execution
        // with the same value changes nothing, and 21 lies past the last part, so its result is
        // empty.
        for (const int32_t id : {4, 9, 4, 21}) {
            Sent.clear();
            TDataCursor* result = Execute(*statement, id);
            ASSERT_NE(result, nullptr);
            std::vector<uint8_t> record(size_t(result->GetRecordSize()));
            result->SetToBegin();
            const uint16_t found = result->GetNextRecord(record.data());
            if (id <= PartCount) {
                ASSERT_EQ(found, 0) << id;
                EXPECT_EQ(IdOf(*result, record.data()), id);
            } else {
                EXPECT_NE(found, 0) << id;
            }
            // The whole list is compared, so an extra request or another order fails too. The
            // empty result of 21 still costs its GETNEXTRECORD.
            const std::vector<uint16_t> canned{REQUEST_EXECUTESTMT, REQUEST_GETNEXTRECORD};
            const std::vector<uint16_t> asked{REQUEST_EXECUTESTMT, REQUEST_SETTOBEGIN, REQUEST_GETNEXTRECORD};
            EXPECT_EQ(Sent, live ? asked : canned) << id;
        }
    }
}

// Each case executes the statement with 3, runs its Between step, then reads twice from the start.
// The first read asks the server or not as the case says; the second must ask, and both must show
// the same.
TEST_F(RemoteStatementResults, ReadsFromTheStartMatchTheServersWhetherOrNotItIsAsked) {
    struct Case {
        const char* Name;
        bool Live;
        // Runs between the execution (of Id <= 3) and the read from the start.
        std::function<void(TQueryStatement&, TDataCursor&)> Between;
        bool Asks;  // the read from the start sends SETTOBEGIN
        std::vector<int32_t> Expected;
    };
    const auto nothing = [](TQueryStatement&, TDataCursor&) {};
    const Case cases[] = {
        {"canned", false, nothing, false, Ids(1, 3)},
        {"canned, executed again after a read", false,
         [&](TQueryStatement& statement, TDataCursor& cursor) {
             // The read leaves the cursor at its end; the execution that follows puts the result
             // back at its beginning, so the next read need not ask.
             ReadFromStart(cursor);
             // The statement hands out the same cursor again, which keeps the pointer held by the
             // test usable. A failed assertion here leaves just this lambda.
             ASSERT_EQ(Execute(statement, 5), &cursor);
         },
         false, Ids(1, 5)},
        {"canned, executed again with no rows", false,
         [&](TQueryStatement& statement, TDataCursor& cursor) { ASSERT_EQ(Execute(statement, 0), &cursor); }, false,
         {}},
        {"live", true, nothing, true, Ids(1, 3)},
        {"canned, the cursor moved", false,
         [](TQueryStatement&, TDataCursor& cursor) {
             // Two reads leave the cursor on the second record, so going to the start has to be a
             // real move.
             std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
             ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
             ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
         },
         true, Ids(1, 3)},
        {"canned, a filter activated", false,
         [](TQueryStatement&, TDataCursor& cursor) {
             // Of the ids 1 to 3 the filter leaves 2, and the record count must follow it and be
             // 1.
             TFilter* even =
                 cursor.AddFilter(nullptr, "Id MOD 2 = 0", nullptr, true, nullptr, false, false, false, false);
             cursor.ActivateFilter(even);
         },
         true, {2}},
        {"canned, another statement ran", false,
         [&](TQueryStatement&, TDataCursor&) {
             // This statement has its own result and is gone when the lambda returns; its
             // execution alone is enough to make the first result ask again.
             auto other = Prepared("SELECT Id FROM Parts WHERE Id > ?", false);
             ASSERT_NE(Execute(*other, 18), nullptr);
         },
         true, Ids(1, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto statement = Prepared("SELECT Id, Name FROM Parts WHERE Id <= ?", c.Live);
        TDataCursor* result = Execute(*statement, 3);
        ASSERT_NE(result, nullptr);
        c.Between(*statement, *result);
        // Cleared after Between, whose own requests must not count towards the read.
        Sent.clear();
        const FromStart first = ReadFromStart(*result);
        EXPECT_EQ(SentCount(REQUEST_SETTOBEGIN), c.Asks ? 1 : 0);
        EXPECT_EQ(first.Ids, c.Expected);
        // The count must match the rows visible now: 5 after the second execution, 0 for the empty
        // result, 1 under the filter.
        EXPECT_EQ(first.RecordCount, int32_t(c.Expected.size()));
        EXPECT_TRUE(first.Bof);
        // The cursor stands at the end now: the server is asked this time.
        Sent.clear();
        const FromStart asked = ReadFromStart(*result);
        EXPECT_EQ(SentCount(REQUEST_SETTOBEGIN), 1);
        EXPECT_EQ(first, asked);
    }
}

TEST_F(RemoteStatementResults, AResultNotYetExecutedOrPreparedAgainAsksTheServer) {
    auto statement = Prepared("SELECT Id, Name FROM Parts WHERE Id <= ?", false);
    Sent.clear();
    // The cursor is taken from a statement that was prepared but not executed, so no execution has
    // left it at its beginning.
    TDataCursor* prepared = statement->GetResultCursor();
    ASSERT_NE(prepared, nullptr);
    ReadFromStart(*prepared);
    EXPECT_EQ(SentCount(REQUEST_SETTOBEGIN), 1);

    TDataCursor* result = Execute(*statement, 4);
    ASSERT_NE(result, nullptr);
    // Preparing a new text ends what the execution with 4 had established, so the result fetched
    // next has to ask again.
    statement->PrepareStatement("SELECT Id, Name FROM Parts WHERE Id >= ?");
    result = statement->GetResultCursor();
    ASSERT_NE(result, nullptr);
    Sent.clear();
    ReadFromStart(*result);
    EXPECT_EQ(SentCount(REQUEST_SETTOBEGIN), 1);
    // Executing the newly prepared text restores the saving: ids 18 to 20 are read without a
    // SETTOBEGIN.
    result = Execute(*statement, 18);
    Sent.clear();
    EXPECT_EQ(ReadFromStart(*result).Ids, Ids(18, 20));
    EXPECT_EQ(SentCount(REQUEST_SETTOBEGIN), 0);
}

}  // namespace
}  // namespace varnok4
