// varnokserver's settings file and log, in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/varnokserver/host_log.h"
#include "apps/varnokserver/host_settings.h"
#include "gen4/components/engine_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/server/server_log.h"

namespace varnokserver {
namespace {

using varnok4::TLogFields;
using varnok4::TLogRecord;

TEST(HostSettings, AFileSetsTheSettingsItNamesWithoutRegardToCase) {
    // The text packs the accepted forms into one parse: a UTF-8 byte order mark, both comment
    // signs, an empty line, CR LF and LF endings, blanks around name and value, and a last line
    // without a newline. Only the outer blanks are dropped, so "a b\tc" keeps its own. The value
    // is all that follows the first "=", which is why "conf\main=1.scf" arrives with its second
    // "=".
    const std::string text =
        "\xEF\xBB\xBF# the main server\r\n"
        "; and its admin side\n"
        "\n"
        "  servername  =  Sales Server  \r\n"
        "ServerMainPort=12105\n"
        "SERVERADMINPORT=0\n"
        "ServerMainThreadCacheSize=1000\n"
        "ServerEncryptedOnly=yes\n"
        "ServerFrameMemoryMB=64\n"
        "ServerMainAddress=\n"
        "ServerConfigFileName=conf\\main=1.scf\n"
        "AdminInitialPassword=a b\tc";
    THostSettings settings;
    THostSettingsError error;
    ASSERT_TRUE(ParseHostSettings(text, settings, error)) << error.Line << ": " << error.Reason;
    EXPECT_EQ(settings.ServerName, "Sales Server");
    EXPECT_EQ(settings.ServerMainPort, 12105);
    // Zero is a legal port and must stay distinct from a setting that was not given.
    EXPECT_EQ(settings.ServerAdminPort, 0);
    EXPECT_EQ(settings.ServerMainThreadCacheSize, 1000);
    EXPECT_EQ(settings.ServerEncryptedOnly, true);
    EXPECT_EQ(settings.ServerFrameMemoryMB, 64);
    // A name with nothing after the "=" counts as given: the setting holds an empty string, while
    // the two names the text leaves out stay unset below.
    EXPECT_EQ(settings.ServerMainAddress, "");
    EXPECT_EQ(settings.ServerConfigFileName, "conf\\main=1.scf");
    EXPECT_EQ(settings.AdminInitialPassword, "a b\tc");
    EXPECT_FALSE(settings.ServerDescription);
    EXPECT_FALSE(settings.ServerConfigPassword);
    // Written out again, the settings read back the same.
    THostSettings again;
    // The formatter has to write the empty address and leave out the unset names, or the second
    // parse would not compare equal.
    ASSERT_TRUE(ParseHostSettings(FormatHostSettings(settings), again, error)) << error.Reason;
    EXPECT_EQ(again, settings);
}

TEST(HostSettings, TheFirstBadLineIsReportedWithoutItsValue) {
    // Line counts from 1 and includes empty lines; Reason is compared as a whole, so a change of
    // wording in the parser fails here.
    struct Case {
        std::string Text;
        int Line;
        std::string Reason;
    };
    // One character over the limit of 255.
    const std::string longValue(256, 'x');
    const std::vector<Case> cases = {
        {"ServerName=a\nhunter2\n", 2, "the line is not Name=Value"},
        {"=hunter2", 1, "the line has no setting name"},
        {"ServerPassword=hunter2", 1, "unknown setting ServerPassword"},
        {"Server\x01Name=hunter2", 1, "the line holds a control character"},
        {"AdminInitialPassword=hun\x1bter2", 1, "the line holds a control character"},
        {std::string(60, 'N') + "=1", 1, "unknown setting " + std::string(40, 'N') + "..."},
        {"ServerName=a\n\nservername=b", 3, "the setting ServerName is given twice"},
        {"ServerMainPort=65536", 1, "the value is not a port number from 0 to 65535"},
        {"ServerAdminPort=-1", 1, "the value is not a port number from 0 to 65535"},
        {"ServerAdminPort=12 06", 1, "the value is not a port number from 0 to 65535"},
        {"ServerAdminPort=", 1, "the value is not a port number from 0 to 65535"},
        {"ServerMainThreadCacheSize=1001", 1, "the value is not a whole number from 0 to 1000"},
        {"ServerEncryptedOnly=maybe", 1, "the value is not True or False"},
        {"ServerFrameMemoryMB=0", 1, "the value is not a whole number from 1 to 1048576"},
        {"ServerFrameMemoryMB=1048577", 1, "the value is not a whole number from 1 to 1048576"},
        {"ServerConfigPassword=" + longValue, 1, "the value is longer than 255 characters"},
        {"MaxTableIndexBufferSize=2147483648", 1, "the value is not a whole number from 0 to 2147483647"},
        {"MaxTableDataBufferCount=-1", 1, "the value is not a whole number from 0 to 2147483647"},
        {"MaxTableBlobBufferSize=1e6", 1, "the value is not a whole number from 0 to 2147483647"},
        {"TableWriteLockWaitTime=65536", 1, "the value is not a whole number from 0 to 65535"},
        {"TableTransLockRetryCount=", 1, "the value is not a whole number from 0 to 65535"},
        {"TempFolder=tmp/varnok", 1, "the value is not an absolute folder name"},
        {"TempFolder=", 1, "the value is not an absolute folder name"},
        {"TempFolder=/" + longValue, 1, "the value is longer than 255 characters"},
    };
    for (const Case& c : cases) {
        THostSettings settings;
        // A value from before the parse shows whether a failed parse writes anything. The first
        // case has a good "ServerName=a" ahead of its bad line, so a parser that assigned line by
        // line would leave "a" here.
        settings.ServerName = "kept";
        THostSettingsError error;
        EXPECT_FALSE(ParseHostSettings(c.Text, settings, error)) << c.Text;
        EXPECT_EQ(error.Line, c.Line) << c.Text;
        EXPECT_EQ(error.Reason, c.Reason) << c.Text;
        EXPECT_EQ(error.Reason.find("hunter2"), std::string::npos);
        EXPECT_EQ(settings.ServerName, "kept");  // nothing applied
    }
}

TEST(HostSettings, AppliedSettingsMakeTheComponentAServerAndLeaveTheRestAtTheirDefaults) {
    auto engine = platform::CreateComponent<varnok4::TVARNOKEngine>();
    // The settings are filled in by hand, so this test depends on neither the parser nor the
    // formatter.
    THostSettings settings;
    settings.ServerMainPort = 0;
    settings.ServerEncryptedOnly = true;
    settings.AdminInitialPassword = "first";
    settings.ServerFrameMemoryMB = 16;
    // Applying also switches the engine type to server, which no setting asks for.
    ApplyHostSettings(settings, *engine);
    EXPECT_EQ(engine->EngineType(), varnok4::etServer);
    EXPECT_EQ(engine->ServerFrameMemoryMB(), 16);
    EXPECT_EQ(engine->ServerMainPort(), 0);
    EXPECT_TRUE(engine->ServerEncryptedOnly());
    EXPECT_EQ(engine->AdminInitialPassword(), "first");
    // None of the values from here on were set, so they are the component's own defaults. Copying
    // unset settings as zero or empty would overwrite them.
    EXPECT_EQ(engine->ServerAdminPort(), 12006);
    EXPECT_EQ(engine->ServerName(), "PELKAR");
    EXPECT_EQ(engine->MaxTableIndexBufferSize(), 65536);
    EXPECT_EQ(engine->TableWriteLockWaitTime(), 3);
}

TEST(HostSettings, TheEngineSettingsOfAServerOperatorReachTheComponent) {
    // One name is in lower case, and some values sit on the edge of what the parser takes: 0 for a
    // wait time and a buffer size, 65535 for a retry count.
    const std::string text =
        "MaxTableDataBufferSize=1048576\n"
        "MaxTableDataBufferCount=100\n"
        "maxtableindexbuffersize=67108864\n"
        "MaxTableIndexBufferCount=2048\n"
        "MaxTableBlobBufferSize=0\n"
        "MaxTableBlobBufferCount=7\n"
        "TableReadLockWaitTime=5\n"
        "TableReadLockRetryCount=65535\n"
        "TableWriteLockWaitTime=0\n"
        "TableWriteLockRetryCount=10\n"
        "TableTransLockWaitTime=9\n"
        "TableTransLockRetryCount=11\n";
    THostSettings settings;
    THostSettingsError error;
    ASSERT_TRUE(ParseHostSettings(text, settings, error)) << error.Line << ": " << error.Reason;
    // The round trip covers the numeric engine settings, which the first test does not touch.
    THostSettings again;
    ASSERT_TRUE(ParseHostSettings(FormatHostSettings(settings), again, error)) << error.Reason;
    EXPECT_EQ(again, settings);

    auto engine = platform::CreateComponent<varnok4::TVARNOKEngine>();
    ApplyHostSettings(settings, *engine);
    EXPECT_EQ(engine->MaxTableDataBufferSize(), 1048576);
    EXPECT_EQ(engine->MaxTableDataBufferCount(), 100);
    EXPECT_EQ(engine->MaxTableIndexBufferSize(), 67108864);
    EXPECT_EQ(engine->MaxTableIndexBufferCount(), 2048);
    // The parser accepts 0 here, so the lower limit belongs to the component and not to the
    // settings file.
    EXPECT_GT(engine->MaxTableBlobBufferSize(), 0);  // raised to the engine's minimum
    // Only a lower bound is checked, which leaves the engine free to hold more than the 7 asked
    // for.
    EXPECT_GE(engine->MaxTableBlobBufferCount(), 7);
    EXPECT_EQ(engine->TableReadLockWaitTime(), 5);
    EXPECT_EQ(engine->TableReadLockRetryCount(), 65535);
    EXPECT_EQ(engine->TableWriteLockWaitTime(), 0);
    EXPECT_EQ(engine->TableWriteLockRetryCount(), 10);
    EXPECT_EQ(engine->TableTransLockWaitTime(), 9);
    EXPECT_EQ(engine->TableTransLockRetryCount(), 11);
}

// Without a user the address is left empty too, and session 0 stands for none, so the defaults
// give a record with nothing but its time, type and text.
TLogRecord Record(const std::string& text, const std::string& user = "", uint32_t session = 0) {
    TLogFields fields;
    // The whole part counts days and the fraction is the share of the day gone by, so .5 is noon.
    fields.LogDateTime = 46000.5;  // 2025-12-09 12:00:00
    fields.EventType = varnok4::ltWarning;
    fields.Text = text;
    fields.UserName = user;
    fields.ClientAddress = user.empty() ? "" : "127.0.0.1";
    fields.SessionId = session;
    return varnok4::EncodeLogRecord(fields);
}

TEST(HostLog, EachRecordIsOneLineWithoutTheControlCharactersAClientSent) {
    // The parenthesis lists just the parts that are present: all three here, no session in the
    // second record, and no parenthesis at all in the third.
    EXPECT_EQ(FormatLogLine(Record("Login", "Ann", 77)),
              "2025-12-09 12:00:00 Warning Login (user Ann, address 127.0.0.1, session 77)");
    // The line feed and the escape character each become one "?", while the printable "[2J" stays.
    // A line feed passed through would split the record over two lines.
    EXPECT_EQ(FormatLogLine(Record("Invalid login", "A\nB\x1b[2J")),
              "2025-12-09 12:00:00 Warning Invalid login (user A?B?[2J, address 127.0.0.1)");
    EXPECT_EQ(FormatLogLine(Record("Starting server")), "2025-12-09 12:00:00 Warning Starting server");
}

TEST(HostLog, TheEnginesLogEventsPrintAndKeepTheLatestRecordsOldestFirst) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The log keeps three records in memory; the stream receives every one.
    THostLog log(out, 3);
    auto engine = platform::CreateComponent<varnok4::TVARNOKEngine>();
    engine->SetEngineType(varnok4::etServer);
    // From here the engine's log events go to this object, so the calls on the core below reach it
    // although they never name it.
    log.Install(*engine);
    varnok4::TDataEngine& core = engine->DataEngine();
    // Four records into room for three push out "one". Positions count from 1 with the oldest
    // first, so 1 is "two" and 3 is "four".
    for (const char* text : {"one", "two", "three", "four"}) core.DoServerLogEvent(Record(text));
    EXPECT_EQ(core.DoServerLogCount(), 3);
    TLogRecord record;
    core.DoServerLogRecord(1, record);
    EXPECT_EQ(varnok4::DecodeLogRecord(record).Text, "two");
    core.DoServerLogRecord(3, record);
    EXPECT_EQ(varnok4::DecodeLogRecord(record).Text, "four");
    // The record still holds "four" when the loop starts, so equal bytes prove that a position out
    // of range clears it and does not merely leave it alone.
    for (int32_t outside : {0, 4, -1}) {
        core.DoServerLogRecord(outside, record);
        EXPECT_EQ(record.Bytes, TLogRecord().Bytes) << outside;
    }
    // A stream that was written to must be repositioned before it is read. All four lines are
    // expected, since the limit of three does not apply to what was printed.
    std::rewind(out);
    std::string printed;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) printed += buffer;
    std::fclose(out);
    EXPECT_EQ(printed,
              "2025-12-09 12:00:00 Warning one\n2025-12-09 12:00:00 Warning two\n"
              "2025-12-09 12:00:00 Warning three\n2025-12-09 12:00:00 Warning four\n");
    engine.reset();
}

}  // namespace
}  // namespace varnokserver
