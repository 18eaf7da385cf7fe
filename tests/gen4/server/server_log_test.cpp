// The log record's bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/server/server_log.h"

namespace varnok4 {
namespace {

// Checks raw offsets before the round trip, because encoder and decoder could shift together and
// still agree. A text is a count byte followed by its full field width: the log text starts at 11
// and may take 255 bytes, so the next field lies at 11 + 255 = 266.
TEST(LogRecord, FieldsLieAtTheirOffsets) {
    static_assert(TLogRecord::Size == 416);
    TLogFields fields;
    fields.LogDateTime = 46000.5;
    fields.EventType = ltWarning;
    fields.Category = lcInvalidLogin;
    fields.Text = "Invalid admin login";
    fields.ClientVersion = 41700;
    fields.ClientAddress = "127.0.0.1";
    fields.Encrypted = true;
    fields.UserName = "bob";
    fields.RequestCode = 20;
    fields.ThreadId = 0x01020304;
    fields.SessionId = 0xA0B0C0D0;
    const TLogRecord record = EncodeLogRecord(fields);
    const uint8_t* b = record.Bytes.data();
    EXPECT_EQ(GetDoubleLE(b + 0), 46000.5);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], 12);
    EXPECT_EQ(b[10], 19);
    EXPECT_EQ(std::memcmp(b + 11, "Invalid admin login", 19), 0);
    // The test never sets 42600; the record carries it beside the client version it was given.
    EXPECT_EQ(GetUInt64LE(b + 266), 42600u);
    EXPECT_EQ(GetUInt64LE(b + 274), 41700u);
    EXPECT_EQ(b[282], 9);
    EXPECT_EQ(std::memcmp(b + 283, "127.0.0.1", 9), 0);
    EXPECT_EQ(b[343], 1);
    EXPECT_EQ(b[344], 3);
    EXPECT_EQ(GetUInt16LE(b + 375), 20);
    // Only code 20 was set, so the encoder itself supplies the name and its length of 13.
    EXPECT_EQ(b[377], 13);
    EXPECT_EQ(std::memcmp(b + 378, "REQUEST_LOGIN", 13), 0);
    EXPECT_EQ(GetUInt32LE(b + 408), 0x01020304u);
    EXPECT_EQ(GetUInt32LE(b + 412), 0xA0B0C0D0u);

    const TLogFields read = DecodeLogRecord(record);
    EXPECT_EQ(read.Text, fields.Text);
    EXPECT_EQ(read.RequestName, "REQUEST_LOGIN");
    EXPECT_EQ(read.Category, lcInvalidLogin);
    EXPECT_EQ(read.SessionId, fields.SessionId);
}

TEST(LogRecord, StringsAreCutToTheirFieldsAndRecordsWithoutARequestNameNone) {
    TLogFields fields;
    fields.Text = std::string(300, 't');
    fields.ClientAddress = std::string(70, 'a');
    fields.UserName = std::string(40, 'u');
    const TLogRecord record = EncodeLogRecord(fields);
    EXPECT_EQ(record.Bytes[10], 255);
    // The count byte holds the length after the cut: 70 characters become 60, which ends the
    // address at 283 + 60 = 343, where the encryption flag lies.
    EXPECT_EQ(record.Bytes[282], 60);
    EXPECT_EQ(record.Bytes[344], 30);
    EXPECT_EQ(record.Bytes[377], 0) << "code 0 without a name is no request";
    EXPECT_EQ(record.Bytes[343 - 1], 'a') << "the address fills its field";
    const TLogFields read = DecodeLogRecord(record);
    EXPECT_EQ(read.Text, std::string(255, 't'));
    EXPECT_EQ(read.UserName, std::string(30, 'u'));

    // A length byte beyond its field reads as the field.
    TLogRecord damaged = record;
    damaged.Bytes[344] = 200;
    // Taken at its word, a count of 200 would run from 345 to 545, past the end of the 416-byte
    // record.
    EXPECT_EQ(DecodeLogRecord(damaged).UserName.size(), 30u);
}

}  // namespace
}  // namespace varnok4
