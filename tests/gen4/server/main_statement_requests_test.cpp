// The main server's statement requests spoken as raw frames: the result
// cursor belongs to its statement, a statement waiting for a query-progress
// answer is busy, parameter lists and SQL texts are checked field by field,
// and a failed statement's log record never shows a password.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/wire_messages.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/expr_stream.h"
#include "main_requests_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::FrameClient;

class StatementRequests : public varnok4_test::MainServerFixture {
protected:
    void SetUp() override {
        MainServerFixture::SetUp();
        Wire = LoggedIn();
        Database = OpenDatabase(*Wire, "Stock");
    }

    uint32_t Create() {
        EXPECT_EQ(Wire->Ask(REQUEST_CREATESTMT, varnok4_test::U32(Database)), 0);
        return Wire->Reply->ReadU32();
    }
    static varnok4_test::Fill PrepareFields(uint32_t statement, const std::string& sql, bool live = false) {
        return [=](TMessageWriter& w) {
            w.WriteU32(statement);
            w.WriteI32(int32_t(sql.size()));
            w.WriteField({reinterpret_cast<const uint8_t*>(sql.data()), sql.size()});
            w.WriteU8(live ? 1 : 0);
            w.WriteI32(-1);
            w.WriteI32(1);
            w.WriteI32(1);
        };
    }
    // Prepares a canned SELECT and answers its result cursor's handle.
    uint32_t PrepareSelect(uint32_t statement, const std::string& sql) {
        EXPECT_EQ(Wire->Ask(REQUEST_PREPARESTMT, PrepareFields(statement, sql)), 0);
        EXPECT_EQ(Wire->Reply->ReadU8(), skSelect);
        EXPECT_FALSE(Wire->Reply->ReadBool());  // canned
        Wire->Reply->ReadBool();
        Wire->Reply->ReadBool();
        Wire->Reply->ReadI32();
        return Wire->Reply->ReadU32();
    }
    static varnok4_test::Fill ExecuteFields(uint32_t statement, bool progress,
                                            const std::function<void(TMessageWriter&)>& params = {}) {
        return [=](TMessageWriter& w) {
            w.WriteU32(statement);
            if (params) {
                params(w);
            } else {
                w.WriteU16(0);
            }
            w.WriteU8(0);  // no plan
            w.WriteU8(progress ? 1 : 0);
            w.WriteU8(0);
            w.WriteU8(0);
        };
    }

    std::unique_ptr<FrameClient> Wire;
    uint32_t Database = 0;
};

TEST_F(StatementRequests, AStatementWaitingForAProgressAnswerAndItsResultAreBusy) {
    const uint32_t statement = Create();
    const uint32_t result = PrepareSelect(statement, "SELECT * FROM Parts WHERE Name <> 'x'");
    ASSERT_TRUE(Wire->Send(REQUEST_EXECUTESTMT, ExecuteFields(statement, true)));
    ASSERT_TRUE(Wire->Receive());
    ASSERT_EQ(Wire->Reply->Code(), VARNOK_REMOTECALLBACK);
    const TCallbackMessage message = ReadCallbackMessage(*Wire->Reply, WireVersion, 0);
    ASSERT_EQ(message.Kind, cbQueryProgress);

    // Served meanwhile: nothing that names the statement, its result or its
    // database, while another statement works.
    EXPECT_EQ(Wire->Ask(REQUEST_FREESTMT, varnok4_test::U32(statement)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Wire->Ask(REQUEST_PREPARESTMT, PrepareFields(statement, "SELECT * FROM Parts")),
              VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Wire->Ask(REQUEST_TABLESIZE, varnok4_test::U32(result)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Wire->Ask(REQUEST_CLOSEDATADIR, varnok4_test::U32(Database)), VARNOK_REMOTEINVREQUEST);
    const uint32_t other = Create();
    EXPECT_NE(PrepareSelect(other, "SELECT Name FROM Parts"), 0u);

    ASSERT_TRUE(Wire->Send(REQUEST_CALLBACKRESPONSE, [](TMessageWriter& w) {
        WriteCallbackAnswer(w, cbQueryProgress, TCallbackAnswer{});
    }));
    std::vector<uint16_t> kinds;
    ASSERT_TRUE(AnswerCallbacks(*Wire, kinds));
    ASSERT_EQ(Wire->Reply->Code(), 0);
    EXPECT_EQ(Wire->Ask(REQUEST_TABLESIZE, varnok4_test::U32(result)), 0);
    EXPECT_EQ(Wire->Ask(REQUEST_FREESTMT, varnok4_test::U32(statement)), 0);
}

TEST_F(StatementRequests, OnlyItsStatementClosesAndFreesAResultCursor) {
    const uint32_t statement = Create();
    const uint32_t result = PrepareSelect(statement, "SELECT Name FROM Parts");
    ASSERT_EQ(Wire->Ask(REQUEST_EXECUTESTMT, ExecuteFields(statement, false)), 0);
    EXPECT_EQ(Wire->Ask(REQUEST_CLOSECURSOR, varnok4_test::U32(result)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Wire->Ask(REQUEST_FREECURSOR, varnok4_test::U32(result)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Wire->Ask(REQUEST_TABLESIZE, varnok4_test::U32(result)), 0);

    // A new preparation makes a new result: the old handle is gone.
    const uint32_t again = PrepareSelect(statement, "SELECT Id FROM Parts");
    EXPECT_NE(again, result);
    EXPECT_EQ(Wire->Ask(REQUEST_TABLESIZE, varnok4_test::U32(result)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Wire->Ask(REQUEST_FREESTMT, varnok4_test::U32(statement)), 0);
    EXPECT_EQ(Wire->Ask(REQUEST_TABLESIZE, varnok4_test::U32(again)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(Wire->Ask(REQUEST_FREESTMT, varnok4_test::U32(statement)), VARNOK_REMOTEINVREQUEST);
    // Another session's statement handles are not this one's.
    const uint32_t mine = Create();
    auto other = LoggedIn("pc2");
    EXPECT_EQ(other->Ask(REQUEST_FREESTMT, varnok4_test::U32(mine)), VARNOK_REMOTEINVREQUEST);
}

TEST_F(StatementRequests, MalformedTextsAndParameterListsAreRefused) {
    const uint32_t statement = Create();
    // The text's field must be exactly the announced length.
    EXPECT_EQ(Wire->Ask(REQUEST_PREPARESTMT,
                        [&](TMessageWriter& w) {
                            w.WriteU32(statement);
                            w.WriteI32(100);
                            w.WriteText("SELECT * FROM Parts");
                            w.WriteU8(0);
                            w.WriteI32(-1);
                            w.WriteI32(1);
                            w.WriteI32(1);
                        }),
              VARNOK_UNCOMPRESS);
    ASSERT_EQ(Wire->Ask(REQUEST_PREPARESTMT, PrepareFields(statement, "SELECT Name FROM Parts WHERE Id = ?")), 0);
    // 1024 parameters: refused before anything is read for them.
    EXPECT_EQ(Wire->Ask(REQUEST_EXECUTESTMT, ExecuteFields(statement, false, [](TMessageWriter& w) { w.WriteU16(1024); })),
              VARNOK_UNCOMPRESS);
    // A value whose descriptor places it outside the value record.
    auto badOffset = [](TMessageWriter& w) {
        TFieldDescriptor d{};
        d.SetType(dtInteger);
        d.SetPhysicalSize(4);
        d.SetNullOffset(3);
        w.WriteU16(1);
        w.WriteField(d.Bytes);
        const uint8_t value[5] = {1, 3, 0, 0, 0};
        w.WriteField(value);
    };
    EXPECT_EQ(Wire->Ask(REQUEST_EXECUTESTMT, ExecuteFields(statement, false, badOffset)), VARNOK_UNCOMPRESS);
    // The same value in its place selects its part.
    auto good = [](TMessageWriter& w) {
        TFieldDescriptor d{};
        d.SetType(dtInteger);
        d.SetPhysicalSize(4);
        const TFieldDescriptor* list[] = {&d};
        const uint8_t record[5] = {1, 3, 0, 0, 0};
        TReplyFields fields(w);
        ASSERT_TRUE(WriteFieldValues(fields, 1, list, record, 5));
    };
    ASSERT_EQ(Wire->Ask(REQUEST_EXECUTESTMT, ExecuteFields(statement, false, good)), 0);
}

TEST_F(StatementRequests, AFailedStatementsLogRecordMasksItsPassword) {
    const uint32_t statement = Create();
    EXPECT_NE(Wire->Ask(REQUEST_PREPARESTMT,
                        PrepareFields(statement, "SELECT Id FROM Missing ORDER BY Id ENCRYPTED WITH 'hush5ecret'")),
              0);
    // A text that does not parse is not quoted when it may hold a password.
    EXPECT_EQ(Wire->Ask(REQUEST_PREPARESTMT,
                        PrepareFields(statement, "SELECT Id FROM Parts ENCRYPTED WITH 'hush5ecret' WHERE")),
              VARNOK_SQLPARSE);
    EXPECT_EQ(Wire->Ask(REQUEST_PREPARESTMT, PrepareFields(statement, "SELECT Id FROM Parts WHERE Id = = 1")),
              VARNOK_SQLPARSE);
    std::vector<std::string> texts;
    for (const auto& record : Log())
        if (record.Category == lcRequestError) texts.push_back(record.Text);
    ASSERT_EQ(texts.size(), 3u);
    for (const std::string& text : texts) EXPECT_EQ(text.find("hush5ecret"), std::string::npos) << text;
    EXPECT_NE(texts[0].find("SQL [SELECT Id FROM Missing ORDER BY Id ENCRYPTED WITH '"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1].find("SQL ["), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find("SQL [SELECT Id FROM Parts WHERE Id = = 1]"), std::string::npos) << texts[2];
}

// The expression streams of the calculated fields of a live result, as a
// client of `version` reads them from the prepare reply.
std::vector<std::vector<uint8_t>> ResultFieldStreams(StatementRequests& test, int64_t version) {
    auto client = test.LoggedIn("old" + std::to_string(version), version);
    const uint32_t database = test.OpenDatabase(*client, "Stock");
    EXPECT_EQ(client->Ask(REQUEST_CREATESTMT, varnok4_test::U32(database)), 0);
    const uint32_t statement = client->Reply->ReadU32();
    const std::string sql = "SELECT Name, Id * 2 + 1 AS Odd FROM Parts";
    // Clients before 4.09 send no start position, before 4.11 no plan byte.
    EXPECT_EQ(client->Ask(REQUEST_PREPARESTMT,
                          [&](TMessageWriter& w) {
                              w.WriteU32(statement);
                              w.WriteI32(int32_t(sql.size()));
                              w.WriteField({reinterpret_cast<const uint8_t*>(sql.data()), sql.size()});
                              w.WriteU8(1);
                              w.WriteI32(-1);
                              if (version < 40900) return;
                              w.WriteI32(1);
                              w.WriteI32(1);
                          }),
              0);
    // Every field up to the result's field count is skipped: the description,
    // the header block, the state and the index are never 2 bytes wide.
    std::vector<uint8_t> field(64 * 1024);
    while (client->Reply->Remaining() > 0 && client->Reply->ReadField(field) != 2) {
    }
    const uint16_t count = uint16_t(field[0] | field[1] << 8);
    EXPECT_EQ(count, 2);
    std::vector<std::vector<uint8_t>> streams;
    for (uint16_t i = 0; i < count; ++i) {
        TFieldDescriptor descriptor;
        client->Reply->ReadField(descriptor.Bytes);
        if (!descriptor.Computed()) continue;
        const int32_t size = client->Reply->ReadI32();
        std::vector<uint8_t> stream(static_cast<size_t>(size));
        EXPECT_EQ(client->Reply->ReadField(stream), uint32_t(size));
        streams.push_back(stream);
    }
    EXPECT_EQ(client->Ask(REQUEST_EXECUTESTMT,
                          [&](TMessageWriter& w) {
                              w.WriteU32(statement);
                              w.WriteU16(0);
                              if (version >= 41100) w.WriteU8(0);
                              w.WriteU8(0);
                              w.WriteU8(0);
                              w.WriteU8(0);
                          }),
              0);
    return streams;
}

TEST_F(StatementRequests, OldClientsReadCalculatedFieldsInTheOldNumbering) {
    const auto current = ResultFieldStreams(*this, WireVersion);
    const auto old = ResultFieldStreams(*this, 40500);
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_NE(old[0], current[0]);
    TExpToken* tree = nullptr;
    ASSERT_GT(ReadExpression(old[0], tree), 0);
    TExpressionPtr owned(tree);
    DecodeStreamClasses(tree);
    std::vector<uint8_t> again;
    WriteExpression(tree, again);
    EXPECT_EQ(again, current[0]);
    // The server's own tree kept its numbering: a new client still reads it so.
    EXPECT_EQ(ResultFieldStreams(*this, WireVersion), current);
}

}  // namespace
}  // namespace varnok4
