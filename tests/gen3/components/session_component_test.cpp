/*
 * Checks the session component: its naming, its activation, and how it hands settings, passwords
 * and login questions on. Sessions live in a shared list and are looked up there by name without
 * regard to case. Activating one also activates the default session, which starts the engine;
 * deactivating the default session takes the others down with it and stops the engine. Setters
 * store their value while the session is inactive and, where a change is allowed, pass it straight
 * to the engine session while it is active. The fixture starts the components before each test and
 * expects the engine to be stopped after shutdown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen3/components/session_component.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "platform/exceptions.h"

namespace varnok3 {
namespace {

using platform::ComponentPtr;
using platform::CreateComponent;
using platform::CreateOwned;
using platform::TComponent;

// Each test runs with the components unit started, as a program does.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { ComponentsStartup(); }
    void TearDown() override {
        // Some tests leave sessions active on purpose or by omission, so shutdown itself has to
        // deactivate them before the engine can be seen as stopped.
        ComponentsShutdown();
        EXPECT_FALSE(EngineStarted());
    }

    static TVARNOKSession& Default() { return *DefaultSessionComponent(); }
    // A session of the list named `name`; the list frees it.
    static TVARNOKSession* Make(const std::string& name, TComponent* owner = nullptr) {
        // With an owner, the session goes when that component is freed. Without one, release()
        // drops the local hold so that the pointer outlives this function.
        TVARNOKSession* session = owner ? CreateOwned<TVARNOKSession>(*owner) : CreateComponent<TVARNOKSession>().release();
        // An empty name skips the setter, which leaves the session unnamed for tests of missing or
        // automatic names.
        if (!name.empty()) session->SetSessionName(name);
        return session;
    }
};

// Runs the action and turns its outcome into text that one EXPECT_EQ can compare: an engine error
// becomes its code, such as "engine 11010", and a component error becomes its message. The engine
// handler stands first so that such an error is reported by code even where the second handler
// would match it too. Other exceptions pass through and fail the test.
template <class Action>
std::string DatabaseErrorOf(Action action) {
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return "engine " + std::to_string(e.ErrorCode);
    } catch (const platform::EDatabaseError& e) {
        return e.Message;
    }
    return "no error";
}

TEST_F(SessionTest, TheDefaultSessionIsFoundByEmptyNameAndByDefault) {
    TVARNOKSessionList& list = *Sessions();
    ASSERT_NE(DefaultSessionComponent(), nullptr);
    EXPECT_TRUE(Default().IsDefault());
    EXPECT_EQ(Default().SessionName(), "Default");
    EXPECT_EQ(list.FindSession(""), &Default());
    EXPECT_EQ(list.FindSession("DEFAULT"), &Default());
    EXPECT_EQ(list.FindSession("Other"), nullptr);
    // FindSession reports an unknown name with nullptr, while GetSession raises an error for it.
    EXPECT_EQ(DatabaseErrorOf([&] { list.GetSession("Other"); }), "Session name Other is not valid.");
    EXPECT_EQ(Default().EngineVersion(), "3.27");
    EXPECT_FALSE(Default().Active());
    // Looking sessions up and reading their properties must not start the engine.
    EXPECT_FALSE(EngineStarted());
}

TEST_F(SessionTest, ASecondSessionStartsTheEngineThroughTheDefaultSession) {
    TVARNOKSession* second = Make("Second");
    EXPECT_FALSE(second->IsDefault());
    second->SetActive(true);
    EXPECT_TRUE(Default().Active());
    EXPECT_TRUE(EngineStarted());
    EXPECT_EQ(Default().DataSession(), DefaultSession());
    ASSERT_NE(second->DataSession(), nullptr);
    EXPECT_NE(second->DataSession(), Default().DataSession());

    // Locking also makes this session the current one. The lock counts its nesting, so it takes as
    // many unlocks as locks to let it go.
    second->LockSession();
    EXPECT_EQ(&GetCurrentSession(), second->DataSession());
    second->LockSession();  // nests
    second->UnlockSession();
    second->UnlockSession();
    second->SetActive(false);
    // The session just closed can't stay current, so the default session's engine session takes
    // its place.
    EXPECT_EQ(&GetCurrentSession(), Default().DataSession());
    EXPECT_TRUE(Default().Active());
}

TEST_F(SessionTest, ASessionWithoutNameFailsToActivate) {
    TVARNOKSession* unnamed = Make("");
    bool started = false;
    unnamed->OnStartup = [&](platform::TObject* sender) { started = sender == unnamed; };
    EXPECT_EQ(DatabaseErrorOf([&] { unnamed->SetActive(true); }), "Session name is missing.");
    // OnStartup runs before the name is checked, so the handler was called even though the
    // activation then failed.
    EXPECT_TRUE(started);
    EXPECT_FALSE(unnamed->Active());
    // The failed attempt must leave nothing behind that keeps the default session from starting.
    Default().SetActive(true);
    EXPECT_TRUE(Default().Active());
}

TEST_F(SessionTest, NamesAreUniqueWithoutRegardToCase) {
    Make("Sales");
    TVARNOKSession* other = Make("");
    EXPECT_EQ(DatabaseErrorOf([&] { other->SetSessionName("SALES"); }), "Session name SALES already exists.");
    EXPECT_EQ(other->SessionName(), "");
    other->SetSessionName("Stock");
    other->SetActive(true);
    EXPECT_EQ(DatabaseErrorOf([&] { other->SetSessionName("Other"); }),
              "Cannot perform this operation on an active session.");
}

TEST_F(SessionTest, SettingsReachTheEngineSessionAtActivationAndWhileActive) {
    TVARNOKSession* session = Make("Settings");
    session->SetLockRetryCount(3);
    session->SetLockWaitTime(250);
    session->SetLockProtocol(lpOptimistic);
    session->SetForceBufferFlush(true);
    session->SetStrictChangeDetection(true);
    session->SetProgressSteps(50);
    session->SetProgressSteps(150);  // above 100: ignored
    EXPECT_EQ(session->ProgressSteps(), 50);
    session->SetPrivateDir("\\tmp\\private");
    // BufferSettings() gives access to the stored settings themselves, so they are changed in
    // place and read at activation.
    session->BufferSettings().MaxTableDataBufferCount = 77;
    session->SetActive(true);
    const TDataSession& engine = *session->DataSession();
    EXPECT_EQ(engine.Settings().LockRetryCount, 3);
    EXPECT_EQ(engine.Settings().LockWaitTime, 250);
    EXPECT_EQ(engine.Settings().LockProtocol, lpOptimistic);
    EXPECT_TRUE(engine.Settings().ForceBufferFlush);
    EXPECT_TRUE(engine.Settings().StrictChangeDetection);
    EXPECT_EQ(engine.Settings().ProgressSteps, 50);
    // A closing backslash is added to a directory that lacks one; the empty directory set further
    // down stays empty.
    EXPECT_EQ(engine.PrivateDir(), "\\tmp\\private\\");
    EXPECT_EQ(engine.BufferSettings().MaxTableDataBufferCount, 77);

    // The engine reference taken above is still good, because these setters change the running
    // engine session and don't restart it.
    session->SetLockWaitTime(400);
    session->SetProgressSteps(10);
    session->SetPrivateDir("");
    EXPECT_EQ(engine.Settings().LockWaitTime, 400);
    EXPECT_EQ(engine.Settings().ProgressSteps, 10);
    EXPECT_EQ(engine.PrivateDir(), "");
}

TEST_F(SessionTest, ConnectionSettingsAreRefusedWhileActive) {
    TVARNOKSession* session = Make("Remote");
    session->SetActive(true);
    const std::string refused = "Cannot perform this operation on an active session.";
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetSessionType(stRemote); }), refused);
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetRemoteType(rtInternet); }), refused);
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetRemoteHost("server"); }), refused);
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetRemoteAddress("10.0.0.1"); }), refused);
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetRemotePort(1); }), refused);
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetRemoteService("svc"); }), refused);
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetRemoteUser("u"); }), refused);
    EXPECT_EQ(DatabaseErrorOf([&] { session->SetRemotePassword("p"); }), refused);
    session->SetRemoteTrace(true);  // live
    EXPECT_TRUE(session->RemoteTrace());
    EXPECT_FALSE(TVARNOKSession::IsRemotePasswordStored());
    EXPECT_EQ(session->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(session->RemotePort(), 12005);
}

TEST_F(SessionTest, DeactivatingTheDefaultSessionFirstDeactivatesTheOthers) {
    TVARNOKSession* second = Make("Second");
    TVARNOKSession* third = Make("Third");
    second->SetActive(true);
    third->SetActive(true);
    Default().SetActive(false);
    EXPECT_FALSE(second->Active());
    EXPECT_FALSE(third->Active());
    EXPECT_FALSE(EngineStarted());
    // A later operation starts everything again.
    second->AddPassword("secret");
    // AddPassword activated this session on demand, and that brought the default session and the
    // engine back as well.
    EXPECT_TRUE(second->DataSession()->PasswordExists("secret"));
    EXPECT_TRUE(EngineStarted());
}

TEST_F(SessionTest, PasswordsGoToTheEngineSessionActivatingItOnDemand) {
    TVARNOKSession* session = Make("Passwords");
    session->AddPassword("Secret");
    ASSERT_TRUE(session->Active());
    TDataSession& engine = *session->DataSession();
    EXPECT_TRUE(engine.PasswordExists("Secret"));
    session->RemovePassword("SECRET");  // exact compare
    EXPECT_TRUE(engine.PasswordExists("Secret"));
    session->AddPassword("Other");
    session->RemovePassword("Secret");
    EXPECT_FALSE(engine.PasswordExists("Secret"));
    session->RemoveAllPasswords();
    EXPECT_EQ(engine.PasswordCount(), 0u);
    // The password calls leave this session as the current one, although the default session was
    // activated along with it.
    EXPECT_EQ(&GetCurrentSession(), &engine);
}

TEST_F(SessionTest, GetPasswordAsksOnPasswordOrTheDialog) {
    TVARNOKSession& session = Default();
    EXPECT_FALSE(session.GetPassword());  // no handler, no dialog: no retry
    int asked = 0;
    // The handler only counts the call and leaves its flag alone. GetPassword then returns false,
    // so the flag starts as false and a handler has to set it to get a retry.
    session.OnPassword = [&](platform::TObject* sender, bool&) { asked += sender == &session; };
    EXPECT_FALSE(session.GetPassword());  // Continue left untouched
    session.OnPassword = [&](platform::TObject*, bool& carryOn) { carryOn = true; };
    EXPECT_TRUE(session.GetPassword());
    // Still 1, because assigning the second handler replaced the first.
    EXPECT_EQ(asked, 1);
    bool shown = false;
    session.OnPassword = nullptr;
    // The assignment inside the return records that the dialog was asked and answers with the same
    // value, true only for the right session.
    SessionDialogs().Password = [&](TVARNOKSession* asker) { return shown = asker == &session; };
    EXPECT_TRUE(session.GetPassword());
    EXPECT_TRUE(shown);
    // The dialogs are shared by the process, and this lambda refers to locals that end with the
    // test.
    SessionDialogs() = {};
}

TEST_F(SessionTest, RemoteLoginWritesTheNamesBackCutToTheirLengths) {
    TVARNOKSession& session = Default();
    std::string user = "guest";
    std::string password = "old";
    session.OnRemoteLogin = [](platform::TObject*, std::string& u, std::string& p, bool& carryOn) {
        EXPECT_EQ(u, "guest");
        EXPECT_EQ(p, "old");
        u = "administrator";
        p = "longpassword";
        EXPECT_TRUE(carryOn);
    };
    // The numbers are the longest lengths the caller accepts: "administrator" cut to 5 gives
    // "admin", and "longpassword" cut to 4 gives "long". Unlike in OnPassword, the flag starts as
    // true, so a handler that leaves it alone agrees to the login.
    EXPECT_TRUE(session.DoRemoteLogin(user, 5, password, 4));
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "long");

    // A handler that raises still hands back what it set.
    session.OnRemoteLogin = [](platform::TObject*, std::string& u, std::string&, bool& carryOn) {
        u = "x";
        carryOn = false;
        throw platform::EAbort();
    };
    // The names are written back even when an exception leaves the call, so user holds the
    // handler's "x" afterwards.
    EXPECT_THROW(session.DoRemoteLogin(user, 10, password, 10), platform::EAbort);
    EXPECT_EQ(user, "x");

    // Without a handler or a dialog nobody logs in.
    session.OnRemoteLogin = nullptr;
    EXPECT_FALSE(session.DoRemoteLogin(user, 10, password, 10));
    EXPECT_EQ(user, "x");

    std::vector<std::string> traces;
    // A trace without a listener counts as handled, so the result is true and the text is dropped.
    EXPECT_TRUE(session.DoRemoteTrace("nobody listens"));
    session.OnRemoteTrace = [&](platform::TObject*, const std::string& text) { traces.push_back(text); };
    EXPECT_TRUE(session.DoRemoteTrace("connect"));
    EXPECT_EQ(traces, std::vector<std::string>{"connect"});
}

// An automatic name is the component's Name, an underscore and a number from one pool shared by
// all forms. The pool counts from 0 and the name shows one more: first holds 0 and becomes
// "Session1_1", second holds 1 and becomes "Session1_2". Without the number, the equal component
// names on the two forms would clash in the session list.
TEST_F(SessionTest, AutoSessionNamesAreNumberedAcrossForms) {
    ComponentPtr<TComponent> form1 = CreateComponent<TComponent>();
    ComponentPtr<TComponent> form2 = CreateComponent<TComponent>();
    TVARNOKSession* first = Make("", form1.get());
    first->SetName("Session1");
    TVARNOKSession* second = Make("", form2.get());
    second->SetName("Session1");
    first->SetAutoSessionName(true);
    second->SetAutoSessionName(true);
    EXPECT_EQ(first->SessionName(), "Session1_1");
    EXPECT_EQ(second->SessionName(), "Session1_2");
    EXPECT_FALSE(first->SessionNameStored());
    EXPECT_EQ(DatabaseErrorOf([&] { first->SetSessionName("Mine"); }),
              "Cannot perform this operation on the active auto-session.");
    // A new Name makes the name anew.
    first->SetName("Main");
    // Only the front part changes; the session keeps its number 0, hence "_1" again.
    EXPECT_EQ(first->SessionName(), "Main_1");

    // Another session on a form with an automatic one, and an automatic one on
    // a form with another session, are refused.
    EXPECT_EQ(DatabaseErrorOf([&] { Make("", form1.get()); }), "This auto-session already exists.");
    // Gives back number 1 and lifts the rule of one session per form, so that "Plain" can join
    // form2. With two sessions there, switching it on again has to fail.
    second->SetAutoSessionName(false);
    Make("Plain", form2.get());
    EXPECT_EQ(DatabaseErrorOf([&] { second->SetAutoSessionName(true); }),
              "The active auto-session can be the only active session.");

    // Switching off gives the number back; freeing the session does not.
    ComponentPtr<TComponent> form3 = CreateComponent<TComponent>();
    TVARNOKSession* third = Make("", form3.get());
    third->SetName("Session3");
    third->SetAutoSessionName(true);
    // The lowest free number is 1, given back by second, so the name ends in "_2".
    EXPECT_EQ(third->SessionName(), "Session3_2");
    form1.reset();  // frees first, holding number 0
    ComponentPtr<TComponent> form4 = CreateComponent<TComponent>();
    TVARNOKSession* fourth = Make("", form4.get());
    fourth->SetName("Session4");
    fourth->SetAutoSessionName(true);
    // Number 0 was not given back when first was freed, and third holds 1, so fourth gets 2 and
    // its name ends in "_3".
    EXPECT_EQ(fourth->SessionName(), "Session4_3");
}

TEST_F(SessionTest, AnActiveValueReadFromAFormIsAppliedWhenLoadingEnds) {
    TVARNOKSession* session = Make("Streamed");
    session->BeginLoading();
    // While loading, the value is only remembered; EndLoading does the activation, after the other
    // properties have been read.
    session->SetActive(true);
    EXPECT_FALSE(session->Active());
    session->EndLoading();
    EXPECT_TRUE(session->Active());
}

TEST_F(SessionTest, AnEngineErrorCarriesItsCodeAndMessage) {
    try {
        // Only TableName is given here; the other fields of the error's details keep their
        // defaults. The call must not return, and FAIL catches the case where it does.
        RaiseEngineError(VARNOK_OSENOENT, {.TableName = "\\data\\customer.DAT"});
        FAIL() << "no exception";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, 11010);
        EXPECT_EQ(e.TableName, "\\data\\customer.DAT");
        EXPECT_EQ(e.Message, "VARNOK Engine Error # 11010 " + GetErrorMessage(11010));
    }
}

}  // namespace
}  // namespace varnok3
