// Server procedures and the server's information requests: an etServer engine
// component whose OnServerProcedure answers, and a remote session of the same
// engine sending the requests through the session's request steps, as no
// component sends them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/components/params.h"
#include "gen4/components/session_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/engine/cursor/remote/session_fields.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/support/os_test_support.h"
#include "platform/datetime.h"

namespace varnok4 {
namespace {

using namespace platform;

// An engine error the handler raises when the client aborts.
constexpr uint16_t HandlerErrorCode = VARNOK_RECLOCKFAILED;


// Each test gets a running server with the user Ann, who may run the procedure Add but not Secret,
// and a session already logged in as her. Tests set OnServerProcedure afterwards, before their
// first call.
class ServerProcedures : public ::testing::Test {
protected:
    void SetUp() override {
        engine = CreateComponent<TVARNOKEngine>();
        engine->SetEngineType(etServer);
        engine->SetServerName("Depot");
        engine->SetServerDescription("The depot's server");
        engine->SetServerMainAddress("127.0.0.1");
        engine->SetServerAdminAddress("127.0.0.1");
        engine->SetServerMainPort(0);
        engine->SetServerAdminPort(0);
        engine->SetServerConfigFileName(folder.Name("server"));
        engine->SetActive(true);
        server = dynamic_cast<TDataServerObject*>(engine->DataEngine().Server());
        // A failure here leaves SetUp with session still null, which TearDown allows for.
        ASSERT_NE(server, nullptr);
        TConfiguration& config = server->Configuration();
        ASSERT_TRUE(config.AddUser("Ann", "secret", "", false, 2));
        ASSERT_TRUE(config.AddProcedure("Add", ""));
        ASSERT_TRUE(config.AddProcedure("Secret", ""));
        ASSERT_TRUE(config.AddProcedureUser("Add", "Ann", ProcedureRunRight));
        // Ann is listed for Secret with no right at all, so a refusal comes from the missing right
        // and not from a missing entry.
        ASSERT_TRUE(config.AddProcedureUser("Secret", "Ann", 0));

        session = Connected("Ann", "secret");
    }
    // A remote session of the user, logged in, its procedure progress recorded.
    TDataSession* Connected(const std::string& user, const std::string& password) {
        // The engine owns the session; whoever replaces the fixture's session frees the old one
        // through FreeSession, as TearDown does for the last.
        TDataSession* made = engine->DataEngine().CreateSession();
        made->SetSessionType(stRemote);
        made->SetRemoteHost("127.0.0.1");
        made->SetRemotePort(server->MainPort());
        made->SetRemoteTimeout(5);
        made->SetRemoteUser(user);
        made->SetRemotePassword(password);
        made->Connect();
        made->Login();
        // The callback is a plain function with a context pointer, so the lambda captures nothing
        // and gets the fixture back from self.
        made->SetOnRemoteProcedureProgress(this, [](void* self, const std::string& status, uint16_t percent,
                                                    bool& abort) {
            auto& test = *static_cast<ServerProcedures*>(self);
            test.progress.push_back(status + " " + std::to_string(percent));
            // The default of -1 never aborts. With abortAt at 50, the reports of 0 and 25 go on
            // and the one of 50 asks the procedure to stop.
            abort = test.abortAt >= 0 && percent >= test.abortAt;
        });
        return made;
    }
    void TearDown() override {
        if (session != nullptr) engine->DataEngine().FreeSession(session);
        engine->SetActive(false);
        engine.reset();
    }

    // Sends one request, `write` adding its fields, and answers the reply's code.
    uint16_t Ask(uint16_t code, const std::function<void(TSessionFields&)>& write = {}) {
        // Call holds a scope of its own around this one, so that the reply is still the session's
        // to read after Ask returns.
        TRequestScope scope(*session);
        session->SetRequestCode(code);
        session->BeginRequest();
        TSessionFields fields(*session);
        // An empty function means a request without fields, as the information requests are.
        if (write) write(fields);
        session->FinishRequest();
        session->SendAndWait();
        return session->GetReplyCode();
    }
    // Calls a procedure with `in`; its result parameters go to `out`.
    uint16_t Call(const std::string& name, TVARNOKParams& in, TVARNOKParams& out) {
        const TParamList list = in.ToParamList();
        TRequestScope scope(*session);
        const uint16_t code = Ask(REQUEST_PROCEDURE, [&](TSessionFields& w) {
            // The name goes first and the values after it; the server has to read the fields in
            // the order they are written.
            WriteTextField(w, name);
            WriteParamValues(w, list);
        });
        // An error reply carries no parameter values, so it is not parsed and `out` stays as it
        // was.
        if (code != 0) return code;
        TSessionFields reply(*session);
        out.SetFromParamList(ReadParamValues(reply));
        return 0;
    }

    varnok4::testing::TempFolder folder;
    ComponentPtr<TVARNOKEngine> engine;
    TDataServerObject* server = nullptr;
    TDataSession* session = nullptr;
    std::vector<std::string> progress;
    int abortAt = -1;
};

TEST_F(ServerProcedures, ParametersGoInAndComeBackThroughTheHandlersSession) {
    std::string seenBlob;
    bool localAccess = false;
    engine->OnServerProcedure = [&](TObject* sender, TVARNOKSession* component, const std::string& name) {
        EXPECT_EQ(sender, engine.get());
        EXPECT_EQ(name, "Add");
        // Kept in a variable and checked once the call has returned, like seenBlob below.
        localAccess = component->DataSession()->GetLocalAccess();
        TVARNOKParams& params = component->ProcedureParams();
        ASSERT_EQ(params.Count(), 4);
        EXPECT_TRUE(params.ParamByName("Nothing")->IsNull());
        seenBlob = params.ParamByName("Data")->AsBlob();
        // The sum is taken before A is overwritten with it: 40 + 2 gives the 42 the client finds
        // in A.
        const int32_t sum = params.ParamByName("A")->AsInteger() + params.ParamByName("B")->AsInteger();
        params.ParamByName("A")->SetAsInteger(sum);
        // Gives a value to a parameter that came in as NULL: the first three bytes of the blob,
        // "blo".
        params.ParamByName("Nothing")->SetAsMemo(params.ParamByName("Data")->AsBlob().substr(0, 3));
        // A fifth parameter the client never sent; it comes back because the whole list is
        // returned and not just the values of those sent.
        TVARNOKParam* added = params.Add();
        added->SetName("Note");
        added->SetAsMemo(std::string(700, 'n'));
    };
    TVARNOKParams in, out;
    in.Add()->SetName("A");
    in.ParamByName("A")->SetAsInteger(40);
    in.Add()->SetName("B");
    in.ParamByName("B")->SetAsInteger(2);
    in.Add()->SetName("Data");
    // The length is given because the text holds a zero byte: 4 + 1 + 11 = 16 bytes. Without it
    // the string would end after "blob", and the test could not show that the zero survives the
    // journey.
    const std::string blob("blob\0with a zero", 16);
    in.ParamByName("Data")->SetAsBlob(blob);
    in.Add()->SetName("Nothing");
    in.ParamByName("Nothing")->SetAsFloat(0);
    // Set first and cleared afterwards, so that a parameter that once had a value travels as NULL.
    in.ParamByName("Nothing")->Clear();
    ASSERT_EQ(Call("Add", in, out), 0);
    EXPECT_TRUE(localAccess);
    EXPECT_EQ(seenBlob, blob);
    ASSERT_EQ(out.Count(), 5);
    EXPECT_EQ(out.ParamByName("A")->AsInteger(), 42);
    EXPECT_EQ(out.ParamByName("Nothing")->AsString(), "blo");
    EXPECT_EQ(out.ParamByName("Note")->AsBlob(), std::string(700, 'n'));
    EXPECT_FALSE(engine->DataEngine().Server() == nullptr);

    // No parameters in, none out.
    engine->OnServerProcedure = [](TObject*, TVARNOKSession* component, const std::string&) {
        component->ProcedureParams().Clear();
    };
    TVARNOKParams none, back;
    // Written in lower case on purpose or not, "add" finds the procedure configured as "Add": the
    // lookup ignores case.
    ASSERT_EQ(Call("add", none, back), 0);
    EXPECT_EQ(back.Count(), 0);
}

TEST_F(ServerProcedures, OnlyProceduresTheUserMayRunReachTheHandler) {
    int calls = 0;
    engine->OnServerProcedure = [&](TObject*, TVARNOKSession*, const std::string&) { ++calls; };
    TVARNOKParams in, out;
    // A procedure without the right to run it, one that is not configured and an empty name all
    // get the same code and message, so the reply does not tell Ann that Secret exists.
    for (const char* name : {"Secret", "Missing", ""}) {
        EXPECT_EQ(Call(name, in, out), 11300) << name;
        try {
            // Ask only returns the code; this call turns the same reply into an exception, whose
            // text can then be checked. Getting past it is a failure.
            session->CheckReplyError();
            ADD_FAILURE() << name;
        } catch (const EVARNOKEngineError& e) {
            EXPECT_NE(std::string(e.what()).find("The procedure '" + std::string(name) + "' does not exist"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(calls, 0);
    // The administrator may run any configured procedure.
    ASSERT_TRUE(server->Configuration().AddUser("Root", "pw", "", true, 2));
    // Freed before the pointer is replaced, because TearDown frees only the session it finds
    // there.
    engine->DataEngine().FreeSession(session);
    session = Connected("Root", "pw");
    EXPECT_EQ(Call("Secret", in, out), 0);
    EXPECT_EQ(calls, 1);
}

TEST_F(ServerProcedures, ProgressReachesTheClientWhoseAbortAndErrorsComeBack) {
    bool aborted = false;
    engine->OnServerProcedure = [&](TObject*, TVARNOKSession* component, const std::string&) {
        // The client's answer to each report comes back in aborted, which ends the loop before the
        // next step.
        for (uint16_t percent = 0; percent <= 100 && !aborted; percent += 25)
            component->DataSession()->DoProcedureProgress("Adding", percent, aborted);
        if (aborted) component->DataSession()->Engine().RaiseEngineError(HandlerErrorCode, {});
    };
    TVARNOKParams in, out;
    EXPECT_EQ(Call("Add", in, out), 0);
    EXPECT_EQ(progress, (std::vector<std::string>{"Adding 0", "Adding 25", "Adding 50", "Adding 75", "Adding 100"}));
    // The list grows across calls, so it is emptied before the second one.
    progress.clear();
    abortAt = 50;
    // The code the handler raised is the code of the reply, so the client sees the engine error
    // itself.
    EXPECT_EQ(Call("Add", in, out), HandlerErrorCode);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(progress, (std::vector<std::string>{"Adding 0", "Adding 25", "Adding 50"}));
    // A handler's own exception is an error reply too; the session serves on.
    engine->OnServerProcedure = [](TObject*, TVARNOKSession*, const std::string&) {
        throw EDatabaseError("no stock left");
    };
    // An exception that is not an engine error has no code of its own and comes back under a
    // general one, with its message in the reply's bytes.
    EXPECT_EQ(Call("Add", in, out), VARNOK_REMOTEUNKNOWN);
    EXPECT_NE(std::string(session->GetReplyBuffer().begin(), session->GetReplyBuffer().end()).find("no stock left"),
              std::string::npos);
    // A plain request that succeeds shows that the failed call did not end the session.
    EXPECT_EQ(Ask(REQUEST_GETSERVERNAME), 0);
}

TEST_F(ServerProcedures, InformationRequestsAnswerTheServersNameAndClock) {
    // Each reply is read from its start.
    const auto text = [&] {
        TSessionFields reply(*session);
        return ReadTextField(reply, 255);
    };
    const auto number = [&] {
        TSessionFields reply(*session);
        return ReadDoubleField(reply);
    };
    ASSERT_EQ(Ask(REQUEST_GETSERVERNAME), 0);
    EXPECT_EQ(text(), "Depot");
    ASSERT_EQ(Ask(REQUEST_GETSERVERDESC), 0);
    EXPECT_EQ(text(), "The depot's server");
    ASSERT_EQ(Ask(REQUEST_GETDATETIME), 0);
    // Dates count in days, so 1.0 / 24 / 60 allows a minute between the server's reading and this
    // one.
    EXPECT_NEAR(number(), Now(), 1.0 / 24 / 60);
    ASSERT_EQ(Ask(REQUEST_GETUTCDATETIME), 0);
    // Compared with the server's own UTC function, since Now is local time and may differ by the
    // zone's offset.
    EXPECT_NEAR(number(), TDataServerObject::GetServerUtcDateTime(), 1.0 / 24 / 60);
}

}  // namespace
}  // namespace varnok4
