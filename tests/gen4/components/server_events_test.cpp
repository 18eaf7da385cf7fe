// The engine component's server events: an etServer engine component on free
// ports of 127.0.0.1 and a remote session of the same engine as its client.
// Each event arrives with the component as Sender and its arguments, the
// program's UserData travels from the connect to every later event of the
// connection, and the answers of the log and scheduled events reach the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/server_log.h"
#include "gen4/support/os_test_support.h"

namespace varnok4 {
namespace {

using namespace platform;

// The program's object for one connection.
class TConnectionTag : public TObject {
public:
    explicit TConnectionTag(std::string name) : Name(std::move(name)) {}
    std::string Name;
};

// The cast gives null both for a null pointer and for an object of another class, so both read
// "none". An event recorded with "none" therefore arrived without the program's tag.
std::string TagName(TObject* data) {
    auto* tag = dynamic_cast<TConnectionTag*>(data);
    return tag ? tag->Name : "none";
}

// Polls every 10 ms, 500 times, so a condition that never holds costs about five seconds before
// the last check answers false. The condition runs without the fixture's lock held and must take
// it itself when it reads what handlers write.
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The engine is server and client in one process. A test that wants an event from the start on
// sets its handler before Start; users can be added only after it, because the configuration
// belongs to the running server.
class ServerEvents : public ::testing::Test {
protected:
    void SetUp() override {
        engine = CreateComponent<TVARNOKEngine>();
        engine->SetEngineType(etServer);
        engine->SetServerMainAddress("127.0.0.1");
        engine->SetServerAdminAddress("127.0.0.1");
        // With port 0 the system picks the number when the server starts listening, so Connect
        // asks the server for MainPort instead of knowing it beforehand.
        engine->SetServerMainPort(0);  // a free port each
        engine->SetServerAdminPort(0);
        engine->SetServerConfigFileName(folder.Name("server"));
    }
    // The session belongs to the engine and is given back while the engine still runs; only then
    // is the server stopped and the component released. A test that never called Connect leaves
    // session null.
    void TearDown() override {
        if (session != nullptr) engine->DataEngine().FreeSession(session);
        engine->SetActive(false);
        engine.reset();
    }

    TDataServerObject& Start() {
        engine->SetActive(true);
        server = dynamic_cast<TDataServerObject*>(engine->DataEngine().Server());
        // ASSERT_NE would not compile here, since gtest's fatal checks return from a void function
        // and this one returns a reference.
        EXPECT_NE(server, nullptr);
        return *server;
    }
    // Handlers may run on a server thread while the test reads the list, hence the lock. It is
    // released on return, so a handler can lock again afterwards.
    void Record(TObject* sender, const std::string& event) {
        EXPECT_EQ(sender, engine.get()) << event;
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    // Hands out a copy, so that the caller can sort or compare it while handlers go on adding.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    // Needs Start first, for the server's port. It stops short of Login, which each test calls
    // itself, and the user and password must match those the test gave to AddUser.
    void Connect() {
        session = engine->DataEngine().CreateSession();
        session->SetSessionType(stRemote);
        session->SetRemoteHost("127.0.0.1");
        session->SetRemotePort(server->MainPort());
        session->SetRemoteTimeout(5);
        session->SetRemoteUser("Ann");
        session->SetRemotePassword("secret");
        session->Connect();
    }

    varnok4::testing::TempFolder folder;
    ComponentPtr<TVARNOKEngine> engine;
    TDataServerObject* server = nullptr;
    TDataSession* session = nullptr;
    // Guards both events and kept.
    std::mutex lock;
    std::vector<std::string> events;
    // Handlers fill these until the engine stops, after the test's body.
    std::vector<TLogFields> kept;
    int32_t askedNumber = 0;
};

TEST_F(ServerEvents, AConnectionsEventsCarryItsAddressAndTheProgramsUserData) {
    TConnectionTag tag("first");
    engine->OnServerStart = [&](TObject* s) { Record(s, "start"); };
    engine->OnServerStop = [&](TObject* s) { Record(s, "stop"); };
    engine->OnServerConnect = [&](TObject* s, bool encrypted, const std::string& address, TObject*& data) {
        Record(s, "connect " + std::to_string(encrypted) + " " + address + " " + TagName(data));
        // The pointer is changed through the reference, and the server hands the same one to the
        // later events. That is why connect records "none" and login already records "first".
        data = &tag;
    };
    engine->OnServerLogin = [&](TObject* s, const std::string& user, TObject* data) {
        Record(s, "login " + user + " " + TagName(data));
    };
    engine->OnServerDisconnect = [&](TObject* s, TObject* data, const std::string& address) {
        Record(s, "disconnect " + TagName(data) + " " + address);
    };
    engine->OnServerReconnect = [&](TObject* s, bool encrypted, const std::string& address, TObject* data) {
        Record(s, "reconnect " + std::to_string(encrypted) + " " + address + " " + TagName(data));
    };
    engine->OnServerLogout = [&](TObject* s, TObject*& data) {
        Record(s, "logout " + TagName(data));
        data = nullptr;
    };
    Start();
    ASSERT_TRUE(server->Configuration().AddUser("Ann", "secret", "", false, 2));

    Connect();
    session->Login();
    TSessionInfo info;
    ASSERT_TRUE(server->GetSessionInfo(1, info));
    // The server cuts the connection and keeps the session; the next request
    // re-attaches it.
    ASSERT_TRUE(server->DisconnectSessionByHandle(info.Handle));
    // Waits until the server has noticed the cut; a request sent earlier could still meet the old
    // connection, and the reconnect would not be recorded after the disconnect.
    ASSERT_TRUE(Eventually([&] { return server->GetConnectedSessionCount() == 0; }));
    session->SendSessionParams();
    session->Logout();
    ASSERT_TRUE(Eventually([&] { return server->GetSessionCount() == 0; }));
    // Stopped here and not left to TearDown, so that "stop" is in the list when it is compared.
    engine->SetActive(false);
    // The whole list is compared, so it also shows that re-attaching raises no second connect or
    // login.
    EXPECT_EQ(Events(), (std::vector<std::string>{"start", "connect 0 127.0.0.1 none", "login Ann first",
                                                  "disconnect first 127.0.0.1", "reconnect 0 127.0.0.1 first",
                                                  "logout first", "stop"}));
}

TEST_F(ServerEvents, LogRecordsReachTheProgramAndItsAnswersReachTheServer) {
    engine->OnServerLogEvent = [&](TObject* s, const TLogRecord& record) {
        // Record has to return before the guard below is taken: std::mutex is not recursive, and
        // locking it twice on one thread would hang.
        Record(s, "log");
        std::lock_guard<std::mutex> guard(lock);
        kept.push_back(DecodeLogRecord(record));
    };
    engine->OnServerLogCount = [&](TObject* s, int32_t& count) {
        // The count comes in as 0, the answer that stands if the handler leaves it alone.
        EXPECT_EQ(count, 0);
        count = 7;
    };
    engine->OnServerLogRecord = [&](TObject* s, int32_t number, TLogRecord& record) {
        askedNumber = number;
        EXPECT_EQ(record.Bytes, TLogRecord().Bytes);  // handed over cleared
        TLogFields fields;
        fields.Text = "kept record";
        record = EncodeLogRecord(fields);
    };
    Start();
    ASSERT_TRUE(server->Configuration().AddUser("Ann", "secret", "", false, 2));
    Connect();
    session->Login();
    // The record is looked for anywhere in the list, because other records may come before it and
    // it may arrive after Login has returned.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& fields : kept)
            if (fields.Text == "Login" && fields.UserName == "Ann" && fields.ClientAddress == "127.0.0.1") return true;
        return false;
    }));
    EXPECT_EQ(server->GetLogCount(), 7);
    TLogRecord record;
    // Filled with a value other than the cleared one, so that the handler's check for a cleared
    // record proves the bytes were reset on the way.
    record.Bytes.fill(0xEE);
    server->GetLogRecord(3, record);
    EXPECT_EQ(askedNumber, 3);
    EXPECT_EQ(DecodeLogRecord(record).Text, "kept record");
}

TEST_F(ServerEvents, WithoutHandlersTheServerGetsTheEnginesAnswersAndWithThemTheirs) {
    Start();
    EXPECT_EQ(server->GetLogCount(), 0);
    TLogRecord record;
    record.Bytes.fill(0xEE);
    server->GetLogRecord(1, record);
    EXPECT_EQ(record.Bytes, TLogRecord().Bytes);
    EXPECT_EQ(engine->DataEngine().DoServerConnect(true, "10.0.0.1"), nullptr);
    // Starts as true, so that the false below must come from the engine and is not just the value
    // passed in.
    bool completed = true;
    engine->DataEngine().DoServerScheduledEvent("Nightly", completed);
    EXPECT_FALSE(completed);

    // An encrypted client's flag, and UserData handed back from the handlers
    // that may change it.
    TConnectionTag tag("t");
    engine->OnServerConnect = [&](TObject* s, bool encrypted, const std::string& address, TObject*& data) {
        Record(s, "connect " + std::to_string(encrypted) + " " + address);
        data = &tag;
    };
    engine->OnServerReconnect = [&](TObject* s, bool encrypted, const std::string& address, TObject* data) {
        Record(s, "reconnect " + std::to_string(encrypted) + " " + address + " " + TagName(data));
    };
    engine->OnServerLogout = [](TObject*, TObject*& data) { data = nullptr; };
    // No client takes part: the engine's own calls are made by hand, in the order of a
    // connection's life, and one variable carries the UserData from connect through reconnect to
    // logout.
    TServerUserData data = engine->DataEngine().DoServerConnect(true, "10.0.0.1");
    EXPECT_EQ(data, static_cast<TObject*>(&tag));
    engine->DataEngine().DoServerReconnect(true, "10.0.0.2", data);
    engine->DataEngine().DoServerLogout(data);
    EXPECT_EQ(data, nullptr);
    // The logout handler records nothing, so two entries are complete.
    EXPECT_EQ(Events(), (std::vector<std::string>{"connect 1 10.0.0.1", "reconnect 1 10.0.0.2 t"}));
}

TEST_F(ServerEvents, AScheduledEventRunsItsHandlerAndOnlyACompletedRunCounts) {
    engine->OnServerScheduledEvent = [&](TObject* s, const std::string& name, bool& completed) {
        Record(s, "run " + name + " " + std::to_string(completed));
        // Purge's handler runs as well but reports itself unfinished, which is the difference the
        // LastRun checks rest on.
        completed = name == "Backup";
    };
    Start();
    TConfigEvent event;
    event.RunKind = erOnce;
    event.StartDate = 45000;
    event.EndDate = 47000;
    event.StartTime = 0;
    event.EndTime = 0.99;
    ASSERT_TRUE(server->Configuration().AddEvent("Backup", event));
    ASSERT_TRUE(server->Configuration().AddEvent("Purge", event));
    // The moment is passed in, so the test does not depend on the clock: 46000 lies between the
    // start and end dates, and the fraction .5 between the times 0 and 0.99.
    server->CheckScheduledEvents(46000.5);
    // The handlers must have finished before their records and LastRun are read.
    server->WaitForScheduledEvents();
    std::vector<std::string> runs = Events();
    // Sorted because the order in which the two events run is not part of the test.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{"run Backup 0", "run Purge 0"}));
    TConfigEvent after;
    ASSERT_TRUE(server->Configuration().GetEvent("Backup", after));
    EXPECT_NE(after.LastRun, 0);
    ASSERT_TRUE(server->Configuration().GetEvent("Purge", after));
    EXPECT_EQ(after.LastRun, 0);
}

}  // namespace
}  // namespace varnok4
