// The send loop of remote requests: which failures reconnect and send again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/core/request_exchange.h"
#include "platform/exceptions.h"

namespace varnok4 {
namespace {

// Whether a request may go again after a reconnect, with its send finished.
TEST(RequestExchange, OnlyRequestsThatChangeNoDataMayGoAgainAfterTheirSend) {
    for (uint16_t code : {REQUEST_PING, REQUEST_SETTOBEGIN, REQUEST_GETCURRECORD, REQUEST_TABLEEXISTS,
                          REQUEST_TABLESIZE, REQUEST_GETUSER, REQUEST_READFIRSTRECORDBLOCK, REQUEST_SAVETOSTREAM,
                          REQUEST_EXPORTTABLE})
        EXPECT_TRUE(RequestMayBeResent(code, false)) << code;
    // Data changes, new handles, and relative moves that would skip a record.
    for (uint16_t code : {REQUEST_APPENDRECORD, REQUEST_MODIFYRECORD, REQUEST_DELETERECORD, REQUEST_EXECUTESTMT,
                          REQUEST_ADDPASSWORD, REQUEST_OPENCURSOR, REQUEST_GETNEXTRECORD,
                          REQUEST_READNEXTRECORDBLOCK, REQUEST_CALLBACKRESPONSE, REQUEST_LOADFROMSTREAM,
                          REQUEST_IMPORTTABLE, REQUEST_ADDSECONDARYINDEX, REQUEST_EMPTYTABLE})
        EXPECT_FALSE(RequestMayBeResent(code, false)) << code;
    // A request whose send failed never ran.
    EXPECT_TRUE(RequestMayBeResent(REQUEST_APPENDRECORD, true));
}

// An exchange whose sends and waits fail as scripted.
class Scripted final : public TRequestExchange {
public:
    uint16_t Code = REQUEST_APPENDRECORD;
    int SendFailures = 0;  // the first n sends fail (and disconnect)
    int WaitFailures = 0;
    bool FailStaysConnected = false;  // a wait failure leaves the connection up
    bool IsUp = true;
    std::vector<std::string> Steps;

    uint16_t RequestCode() const override { return Code; }
    void Send() override {
        Steps.push_back("send");
        if (SendFailures-- > 0) Fail(false);
    }
    void Wait() override {
        Steps.push_back("wait");
        if (WaitFailures-- > 0) Fail(FailStaysConnected);
    }
    bool Connected() const override { return IsUp; }
    void Disconnect() override {
        Steps.push_back("disconnect");
        IsUp = false;
    }
    void Reconnect() override {
        Steps.push_back("reconnect");
        IsUp = true;
    }
    [[noreturn]] void RaiseLost() override { throw platform::EDatabaseError("lost"); }

private:
    void Fail(bool stayUp) {
        IsUp = stayUp;
        throw platform::ETransportError("Socket Error", 104);
    }
};

TEST(RequestExchange, ReconnectsOnceAndSendsAgainOnlyWhenItMay) {
    using Steps = std::vector<std::string>;
    {
        Scripted x;  // a failed send: the append goes again
        x.SendFailures = 1;
        RunRequestExchange(x);
        EXPECT_EQ(x.Steps, (Steps{"send", "reconnect", "send", "wait"}));
    }
    {
        Scripted x;  // a lost reply of an append: 11276's road, no second send
        x.WaitFailures = 1;
        EXPECT_THROW(RunRequestExchange(x), platform::EDatabaseError);
        EXPECT_EQ(x.Steps, (Steps{"send", "wait"}));
    }
    {
        Scripted x;  // a lost reply of a read: sent again
        x.Code = REQUEST_GETCURRECORD;
        x.WaitFailures = 1;
        RunRequestExchange(x);
        EXPECT_EQ(x.Steps, (Steps{"send", "wait", "reconnect", "send", "wait"}));
    }
    {
        Scripted x;  // the second failure propagates
        x.Code = REQUEST_GETCURRECORD;
        x.WaitFailures = 2;
        EXPECT_THROW(RunRequestExchange(x), platform::ETransportError);
        EXPECT_EQ(x.Steps, (Steps{"send", "wait", "reconnect", "send", "wait"}));
    }
    {
        Scripted x;  // a failure with the connection standing is cut off, not repeated
        x.Code = REQUEST_GETCURRECORD;
        x.WaitFailures = 1;
        x.FailStaysConnected = true;
        EXPECT_THROW(RunRequestExchange(x), platform::ETransportError);
        EXPECT_EQ(x.Steps, (Steps{"send", "wait", "disconnect"}));
    }
}

}  // namespace
}  // namespace varnok4
