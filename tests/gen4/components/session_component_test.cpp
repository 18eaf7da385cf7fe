// The session component and the session list: settings, activation and its
// failures, names and automatic names, table passwords, remote activation
// through a stand-in remote client, wrappers of engine sessions.
#include <gtest/gtest.h>

#include <regex>

#include "session_test_support.h"

namespace varnok4_test {
namespace {

using Sessions = ComponentsUnit;

// Pins the values a fresh session reports before anything is set. The setters below correct a
// value that is out of range instead of raising an error, so each check compares what was given
// with what is read back.
TEST_F(Sessions, ANewSessionHoldsTheDefaultsAndRaisesValuesToTheirMinimum) {
    TVARNOKSession* session = NewSession("S");
    EXPECT_EQ(session->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(session->RemotePort(), 12005);
    EXPECT_EQ(session->RemoteTimeout(), 300);
    EXPECT_EQ(session->RemotePingInterval(), 60);
    EXPECT_EQ(session->LockRetryCount(), 15);
    EXPECT_EQ(session->LockWaitTime(), 100);
    EXPECT_EQ(session->ProgressSteps(), 20);
    EXPECT_TRUE(session->KeepConnections());
    EXPECT_EQ(session->SessionType(), stLocal);
    EXPECT_EQ(session->RemoteEncryptionPassword(), DefaultRemoteEncryptionPassword);
    EXPECT_EQ(session->AutoSessionNumber(), -1);
    // The setter takes "1.0", yet the getter still answers with the engine's own version, so
    // assigning this property changes nothing.
    session->SetEngineVersion("1.0");
    EXPECT_EQ(session->EngineVersion(), "4.26 Build 3");

    // Values under the minimum are lifted to it: a timeout of 10 reads back as 60, and below a
    // ping interval of 5 reads back as 30.
    session->SetRemoteTimeout(10);
    EXPECT_EQ(session->RemoteTimeout(), 60);
    session->SetRemotePingInterval(5);
    EXPECT_EQ(session->RemotePingInterval(), 30);
    // 150 is not taken and the reading stays at 20, while 100 is accepted as given.
    session->SetProgressSteps(150);
    EXPECT_EQ(session->ProgressSteps(), 20);
    session->SetProgressSteps(100);
    EXPECT_EQ(session->ProgressSteps(), 100);
    EXPECT_EQ(defaultSession->SessionName(), "Default");
    EXPECT_EQ(GetDefaultSession(), defaultSession);
}

// Only Reports is activated by hand. The events show what that sets off: the engine starts first,
// then Reports runs its OnStartup, and the default session follows last.
TEST_F(Sessions, ActivationStartsTheEngineAndTheDefaultSessionAndNamesTheEngineSession) {
    std::vector<std::string> events;
    // The handlers write into a local of this test, so Reports has to be closed before the body
    // ends. TearDown frees the components only after `events` is gone.
    engine->OnStartup = [&](TObject*) { events.push_back("engine"); };
    defaultSession->OnStartup = [&](TObject*) { events.push_back("Default"); };
    TVARNOKSession* reports = NewSession("Reports");
    reports->OnStartup = [&](TObject*) { events.push_back("Reports"); };
    reports->OnShutdown = [&](TObject*) { events.push_back("Reports down"); };
    // These are set while the session is inactive and held by the component. Activation copies
    // them to the new engine session, which the checks on `core` confirm.
    reports->SetPrivateDir(EngineFolder());
    reports->SetStrictChangeDetection(true);
    reports->SetForceBufferFlush(true);
    reports->SetLockRetryCount(3);
    reports->SetLockWaitTime(7);
    reports->SetLockProtocol(lpOptimistic);
    reports->SetProgressSteps(4);

    reports->SetActive(true);
    EXPECT_EQ(events, (std::vector<std::string>{"engine", "Reports", "Default"}));
    EXPECT_TRUE(engine->Active());
    ASSERT_TRUE(defaultSession->Active());
    // The pointer is good only while Reports stays active; after deactivation the component
    // answers null.
    TDataSession* core = reports->DataSession();
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(std::regex_match(core->SessionLabel(), std::regex("Reports_[0-9]+")));
    const std::string defaultLabel = defaultSession->DataSession()->SessionLabel();
    EXPECT_TRUE(std::regex_match(defaultLabel, std::regex("Default_[0-9]+")));
    // "Reports_" and "Default_" are both eight characters long, so substr(8) leaves just the
    // number: "Reports_12" would give "12". The two sessions must not share one.
    EXPECT_NE(core->SessionLabel().substr(8), defaultLabel.substr(8));
    // The folder is given without a trailing backslash and comes back with one.
    EXPECT_EQ(core->PrivateDir(), EngineFolder() + "\\");
    EXPECT_TRUE(core->StrictChangeDetection());
    EXPECT_TRUE(core->ForceBufferFlush());
    EXPECT_EQ(core->LockRetryCount(), 3);
    EXPECT_EQ(core->LockWaitTime(), 7);
    EXPECT_EQ(core->LockProtocol(), lpOptimistic);
    EXPECT_EQ(core->ProgressSteps(), 4);
    EXPECT_TRUE(core->Hooks().PasswordHook.Installed());
    EXPECT_TRUE(core->GetLocalAccess());
    EXPECT_FALSE(core->IsRemote());
    // Reports and the default session. Closing Reports below leaves the default one running, so
    // the count falls to 1 and not to 0.
    EXPECT_EQ(Core().SessionCount(), 2u);

    reports->SetActive(false);
    EXPECT_EQ(reports->DataSession(), nullptr);
    EXPECT_EQ(Core().SessionCount(), 1u);
    EXPECT_EQ(events.back(), "Reports down");
}

// Three refusals at three stages: after OnStartup, at the connect step, and before the engine
// starts. In each case the component must stay inactive and leave nothing behind.
TEST_F(Sessions, FailedActivationsLeaveNoEngineSession) {
    // An empty name is refused after OnStartup has run.
    TVARNOKSession* unnamed = CreateComponent<TVARNOKSession>().release();
    bool started = false;
    unnamed->OnStartup = [&](TObject*) { started = true; };
    EXPECT_EQ(ErrorOf([&] { unnamed->SetActive(true); }), "Session name is missing");
    EXPECT_TRUE(started);
    EXPECT_FALSE(unnamed->Active());

    // A remote session whose server cannot be reached: the connect step refuses,
    // and the engine session made for it is gone again, after OnShutdown.
    TVARNOKSession* remote = NewSession("Remote");
    remote->SetSessionType(stRemote);
    remote->SetRemotePort(1);
    bool shutDown = false;
    remote->OnShutdown = [&](TObject*) { shutDown = true; };
    // Activating a session also brings up the default one. Starting it beforehand keeps it out of
    // the comparison, so a differing count could only come from the failed session.
    defaultSession->SetActive(true);
    const size_t before = Core().SessionCount();
    EXPECT_EQ(ErrorOf([&] { remote->SetActive(true); }),
              "VARNOK Engine Error # 11280 A connection to the database server at '127.0.0.1' cannot be "
              "established");
    EXPECT_FALSE(remote->Active());
    EXPECT_TRUE(shutDown);
    EXPECT_EQ(Core().SessionCount(), before);

    // A remote session in a server engine is refused before the engine starts.
    engine->SetActive(false);
    // The engine was stopped just above, so finding it still inactive after the refusal shows that
    // the session type is checked before any startup.
    engine->SetEngineType(etServer);
    EXPECT_EQ(ErrorOf([&] { remote->SetActive(true); }),
              "Cannot activate a remote session with the server engine");
    EXPECT_FALSE(engine->Active());
}

// An active session has two kinds of setting: those passed straight on to the engine session, and
// those fixed once it is connected or named. Each kind is driven from its own table of closures.
TEST_F(Sessions, LiveSettingsReachTheEngineSessionAndConnectionSettingsAreRefusedWhileActive) {
    TVARNOKSession* s = NewSession("Live");
    s->SetActive(true);
    // The closures below hold this reference, so none of them may deactivate the session.
    TDataSession& core = *s->DataSession();

    // Pairs a change made on the component with a question put to the engine session, so a setter
    // that only updated the component would be caught.
    struct Live {
        std::function<void()> Change;
        std::function<bool()> Reached;
    };
    // Numbers are chosen away from the defaults, for instance 9 retries against 15, so that a
    // setting that never arrived cannot pass. The timeout is given as 20 and must arrive as its
    // minimum, 60.
    const std::vector<Live> live = {
        {[&] { s->SetForceBufferFlush(true); }, [&] { return core.ForceBufferFlush(); }},
        {[&] { s->SetStrictChangeDetection(true); }, [&] { return core.StrictChangeDetection(); }},
        {[&] { s->SetLockRetryCount(9); }, [&] { return core.LockRetryCount() == 9; }},
        {[&] { s->SetLockWaitTime(250); }, [&] { return core.LockWaitTime() == 250; }},
        {[&] { s->SetLockProtocol(lpOptimistic); }, [&] { return core.LockProtocol() == lpOptimistic; }},
        {[&] { s->SetProgressSteps(50); }, [&] { return core.ProgressSteps() == 50; }},
        {[&] { s->SetPrivateDir(EngineFolder()); },
         [&] { return core.PrivateDir() == EngineFolder() + "\\"; }},
        {[&] { s->SetRemoteCompression(6); }, [&] { return core.RemoteCompression() == 6; }},
        {[&] { s->SetRemoteTrace(true); }, [&] { return core.RemoteTrace(); }},
        {[&] { s->SetRemoteTimeout(20); }, [&] { return core.RemoteTimeout() == 60; }},
        {[&] { s->SetRemotePing(true); }, [&] { return core.RemotePing(); }},
        {[&] { s->SetRemotePingInterval(90); }, [&] { return core.RemotePingInterval() == 90; }},
    };
    // The message carries the position in the table, counted from 0: "live setting 9" is the
    // timeout.
    for (size_t i = 0; i < live.size(); ++i) {
        live[i].Change();
        EXPECT_TRUE(live[i].Reached()) << "live setting " << i;
    }

    // A value equal to the current one is let through, as the check after the loop shows. An entry
    // here must therefore differ from what the session holds, or no error is raised.
    const std::vector<std::function<void()>> refused = {
        [&] { s->SetSessionType(stRemote); },        [&] { s->SetRemoteEncryption(true); },
        [&] { s->SetRemoteEncryptionPassword("k"); }, [&] { s->SetRemoteHost("h"); },
        [&] { s->SetRemoteAddress("10.0.0.1"); },    [&] { s->SetRemotePort(1); },
        [&] { s->SetRemoteService("svc"); },         [&] { s->SetRemoteUser("u"); },
        [&] { s->SetRemotePassword("p"); },          [&] { s->SetSessionName("Other"); },
        [&] { s->SetAutoSessionName(true); },
    };
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ(ErrorOf(refused[i]), "Cannot perform this operation on an active session")
            << "setting " << i;
    // The unchanged value is no change.
    EXPECT_EQ(ErrorOf([&] { s->SetSessionType(stLocal); }), "");
    // The refused change to stRemote at the head of the table must not have stuck either.
    EXPECT_EQ(s->SessionType(), stLocal);
}

// FindSession and GetSession share the lookup without regard to case but differ on a miss: the
// first returns null, the second raises. An empty name means the default session.
TEST_F(Sessions, NamesAreFoundWithoutCaseAndKeptUnique) {
    TVARNOKSession* reports = NewSession("Reports");
    EXPECT_EQ(engine->FindSession("REPORTS"), reports);
    EXPECT_EQ(engine->FindSession(""), defaultSession);
    EXPECT_EQ(engine->FindSession("nobody"), nullptr);
    EXPECT_EQ(engine->GetSession("reports"), reports);
    EXPECT_EQ(ErrorOf([&] { engine->GetSession("nobody"); }), "Session name 'nobody' is not valid");

    // Uniqueness ignores case too, so "reports" clashes with "Reports". The failed rename leaves
    // the old name in place.
    TVARNOKSession* other = NewSession("Other");
    EXPECT_EQ(ErrorOf([&] { other->SetSessionName("reports"); }), "Session name 'reports' already exists");
    EXPECT_EQ(other->SessionName(), "Other");
    reports->SetSessionName("REPORTS");  // its own name in another case is no clash
    EXPECT_EQ(reports->SessionName(), "REPORTS");
}

// An automatic session builds its name from its component name and a number handed out by the
// engine component. Databases with the same owner are tied to it, whether they were created before
// or after it.
TEST_F(Sessions, AnAutomaticSessionNamesItselfAndTheDatabasesOfItsOwner) {
    // Created before the form has a session, so it starts on the default one. Turning on the
    // automatic name further down has to move it over.
    TVARNOKDatabase* early = CreateOwned<TVARNOKDatabase>(*form);
    EXPECT_EQ(early->Session(), defaultSession);
    TVARNOKSession* session = CreateOwned<TVARNOKSession>(*form);
    session->SetName("Session1");
    session->SetAutoSessionName(true);
    // The suffix is the number plus one: number 0 on component "Session1" gives "Session1_1".
    EXPECT_EQ(session->SessionName(), "Session1_1");
    EXPECT_EQ(session->AutoSessionNumber(), 0);
    EXPECT_FALSE(session->IsSessionNameStored());
    EXPECT_EQ(early->SessionName(), "Session1_1");
    EXPECT_EQ(early->Session(), session);
    TVARNOKDatabase* late = CreateOwned<TVARNOKDatabase>(*form);
    EXPECT_EQ(late->SessionName(), "Session1_1");
    EXPECT_EQ(late->Session(), session);

    // While the name is automatic it cannot be set by hand. Renaming the component is the way to
    // change it: the number is kept, the prefix replaced, and the databases follow.
    EXPECT_EQ(ErrorOf([&] { session->SetSessionName("Mine"); }),
              "Cannot perform this operation on the active auto-session");
    session->SetName("Sales");
    EXPECT_EQ(session->SessionName(), "Sales_1");
    EXPECT_EQ(late->SessionName(), "Sales_1");

    // One automatic session per owner, and none beside another session.
    EXPECT_EQ(ErrorOf([&] { CreateOwned<TVARNOKSession>(*form); }), "This auto-session already exists");
    // A second owner without an automatic session, so plain sessions can be made in it. Its own
    // sessions are freed with it at the end of the body, before the engine component goes.
    ComponentPtr<TComponent> other = CreateComponent<TComponent>();
    CreateOwned<TVARNOKSession>(*other)->SetSessionName("Plain");
    TVARNOKSession* second = CreateOwned<TVARNOKSession>(*other);
    EXPECT_EQ(ErrorOf([&] { second->SetAutoSessionName(true); }),
              "The active auto-session can be the only active session");
    EXPECT_EQ(engine->AllocateAutoSessionNumber(), 1);  // 0 is still taken
    // A number allocated by hand has no session to give it back, so the test returns it itself.
    engine->ReleaseAutoSessionNumber(1);

    // Releasing the number lets the next automatic session take it.
    session->SetAutoSessionName(false);
    // -1 stands for no number. With 0 and 1 both free again, the next session gets the lower one
    // and becomes "Loose_1".
    EXPECT_EQ(session->AutoSessionNumber(), -1);
    TVARNOKSession* loose = CreateComponent<TVARNOKSession>().release();
    loose->SetName("Loose");
    loose->SetAutoSessionName(true);
    EXPECT_EQ(loose->SessionName(), "Loose_1");
    engine->ReleaseAutoSessionNumber(-1);  // ignored
}

TEST_F(Sessions, AnAutomaticNameThatIsTakenKeepsNoNumber) {
    // Occupies the very name the next session will build: component "Dup" with number 0 gives
    // "Dup_1".
    NewSession("Dup_1");
    TVARNOKSession* session = CreateComponent<TVARNOKSession>().release();
    session->SetName("Dup");
    EXPECT_EQ(ErrorOf([&] { session->SetAutoSessionName(true); }), "Session name 'Dup_1' already exists");
    EXPECT_FALSE(session->AutoSessionName());
    // Getting 0 here proves that the failed attempt returned its number. If it had kept it, the
    // answer would be 1.
    EXPECT_EQ(engine->AllocateAutoSessionNumber(), 0);
}

// Table passwords live in the engine session and not in the component, so there is nowhere to put
// them before activation.
TEST_F(Sessions, TablePasswordsNeedAnActiveSessionAndReachTheEngineSession) {
    TVARNOKSession* s = NewSession("P");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { s->AddPassword("x"); }, [&] { s->RemovePassword("x"); }, [&] { s->RemoveAllPasswords(); }})
        EXPECT_EQ(ErrorOf(call), "Cannot perform this operation on an inactive session");

    s->SetActive(true);
    TDataSession& core = *s->DataSession();
    s->AddPassword("alpha");
    s->AddPassword("beta");
    EXPECT_TRUE(core.PasswordExists("alpha"));
    s->RemovePassword("alpha");
    EXPECT_FALSE(core.PasswordExists("alpha"));
    EXPECT_TRUE(core.PasswordExists("beta"));
    s->RemoveAllPasswords();
    EXPECT_FALSE(core.PasswordExists("beta"));
    // A password is cut to 255 characters when added, so the 300 given here are found under the
    // first 255.
    s->AddPassword(std::string(300, 'k'));
    EXPECT_TRUE(core.PasswordExists(std::string(255, 'k')));

    // The engine asks for more passwords through OnPassword.
    EXPECT_FALSE(core.DoPassword());
    // Without a handler DoPassword has just answered false. With one, `retry` arrives as false and
    // becomes the result, so a handler must set it to true to have the engine try again. Adding a
    // password from inside the call is allowed.
    s->OnPassword = [&](TObject* sender, bool& retry) {
        EXPECT_EQ(sender, s);
        EXPECT_FALSE(retry);
        s->AddPassword("gamma");
        retry = true;
    };
    EXPECT_TRUE(core.DoPassword());
    EXPECT_TRUE(core.PasswordExists("gamma"));
}

// Runs the same components against a remote client that needs no network, by swapping the factory
// that makes remote sessions for the length of each test.
class RemoteSessions : public ComponentsUnit {
protected:
    void SetUp() override {
        ComponentsUnit::SetUp();
        // The log is a static that outlives a single test. Without this reset, FailLogin or
        // AskLoginHook would carry over into the next one.
        Remote() = {};
        // Registering returns the factory that was in place, which TearDown puts back.
        previous = RegisterRemoteSessionFactory(&MakeFakeRemote);
    }
    void TearDown() override {
        ComponentsUnit::TearDown();
        RegisterRemoteSessionFactory(previous);
    }
    // Builds the session but leaves it inactive, since the connection settings are refused on an
    // active one. Port 4000 and interval 45 differ from the defaults 12005 and 60, so the tests
    // can tell that they were passed on.
    TVARNOKSession* NewRemote() {
        TVARNOKSession* s = NewSession("Far");
        s->SetSessionType(stRemote);
        s->SetRemoteHost("server");
        s->SetRemoteUser("ann");
        s->SetRemotePassword("secret");
        s->SetRemoteEncryption(true);
        s->SetRemoteEncryptionPassword("cipher");
        s->SetRemoteCompression(5);
        s->SetRemotePort(4000);
        s->SetRemotePing(true);
        s->SetRemotePingInterval(45);
        return s;
    }
    TRemoteSessionFactory previous = nullptr;
};

TEST_F(RemoteSessions, ActivationConnectsLogsInAndWipesTheEngineSessionsPassword) {
    TVARNOKSession* s = NewRemote();
    s->SetActive(true);
    TDataSession& core = *s->DataSession();
    // The order matters: the session parameters are sent only once the login is through.
    EXPECT_EQ(Remote().Steps, (std::vector<std::string>{"connect", "login", "params"}));
    EXPECT_EQ(Remote().PasswordAtLogin, "secret");
    // The login hook is installed just for the login. It is there while Login runs and gone once
    // activation is over, unlike the trace and progress hooks, which stay.
    EXPECT_TRUE(Remote().LoginHookDuringLogin);
    // The engine session's copy is emptied after login, while the component keeps its own. That is
    // what makes a later activation possible without setting the password again.
    EXPECT_EQ(core.RemotePassword(), "");
    EXPECT_EQ(s->RemotePassword(), "secret");
    EXPECT_FALSE(core.Hooks().OnRemoteLogin.Installed());
    EXPECT_TRUE(core.Hooks().OnRemoteTrace.Installed());
    EXPECT_TRUE(core.Hooks().OnRemoteProcedureProgress.Installed());
    EXPECT_TRUE(core.IsRemote());
    EXPECT_EQ(core.RemoteHost(), "server");
    EXPECT_EQ(core.RemoteUser(), "ann");
    EXPECT_EQ(core.RemotePort(), 4000);
    EXPECT_TRUE(core.RemoteEncryption());
    EXPECT_EQ(core.RemoteEncryptionPassword(), "cipher");
    EXPECT_EQ(core.RemoteCompression(), 5);
    EXPECT_TRUE(core.RemotePing());
    EXPECT_EQ(core.RemotePingInterval(), 45);

    // Remote events reach the component's handlers.
    int progress = 0;
    s->OnRemoteSendProgress = [&](TObject*, int32_t bytes, uint16_t percent) { progress = bytes + percent; };
    // Calls the hook the way the engine would, with its stored context. 40 bytes and 2 percent add
    // up to 42, so both arguments got through.
    core.Hooks().OnRemoteSendProgress.Routine(core.Hooks().OnRemoteSendProgress.Context, 40, 2);
    EXPECT_EQ(progress, 42);

    // Ends the engine session behind `core`, so the reference must not be used from here on.
    s->SetActive(false);
    EXPECT_EQ(Remote().Steps.back(), "logout");
    // The next activation hands the component's password over again.
    Remote().Steps.clear();
    s->SetActive(true);
    EXPECT_EQ(Remote().PasswordAtLogin, "secret");
}

TEST_F(RemoteSessions, TheLoginHandlerMayChangeTheCredentials) {
    TVARNOKSession* s = NewRemote();
    // With no password on the component, whatever the login sees can only have come from the
    // handler.
    s->SetRemotePassword("");
    Remote().AskLoginHook = true;
    s->OnRemoteLogin = [&](TObject*, std::string& user, std::string& password, bool& go) {
        EXPECT_TRUE(go);
        EXPECT_EQ(user, "ann");
        user = "bob";
        password = std::string(300, 'p');
    };
    s->SetActive(true);
    // The handler's 300 characters are cut to 255 on the way to the engine session, the same limit
    // as for table passwords.
    EXPECT_EQ(Remote().PasswordAtLogin, std::string(255, 'p'));
    EXPECT_EQ(s->DataSession()->RemoteUser(), "bob");
    EXPECT_EQ(s->DataSession()->RemotePassword(), "");
    EXPECT_EQ(s->RemoteUser(), "ann");  // the component's own settings stay
    s->SetActive(false);

    // Without a handler the login is declined.
    s->OnRemoteLogin = nullptr;
    Remote().Steps.clear();
    s->SetActive(true);
    EXPECT_EQ(Remote().Steps, (std::vector<std::string>{"connect", "login", "declined", "params"}));
}

TEST_F(RemoteSessions, AFailedLoginLeavesTheSessionInactiveWithoutAnEngineSession) {
    TVARNOKSession* s = NewRemote();
    Remote().FailLogin = true;
    // As the default session would otherwise be started along with this one, it is opened first to
    // keep the counts comparable.
    defaultSession->SetActive(true);
    const size_t before = Core().SessionCount();
    EXPECT_EQ(ErrorOf([&] { s->SetActive(true); }), "login refused");
    EXPECT_FALSE(s->Active());
    EXPECT_EQ(Core().SessionCount(), before);
    // The failure does not cost the component its password, so activation can be tried again.
    EXPECT_EQ(s->RemotePassword(), "secret");
}

TEST_F(Sessions, TheEngineClosesEverySessionAndFreesThemWithItself) {
    TVARNOKSession* owned = CreateOwned<TVARNOKSession>(*form);
    owned->SetSessionName("Owned");
    owned->SetActive(true);
    // The engine component counts session components, active or not, here the default one and
    // "Owned". Core().SessionCount() counts engine sessions, which is why it can drop to 0 while
    // the components live on.
    EXPECT_EQ(engine->SessionCount(), 2);
    engine->SetActive(false);
    EXPECT_FALSE(owned->Active());
    EXPECT_FALSE(defaultSession->Active());
    EXPECT_EQ(Core().SessionCount(), 0u);

    // Activating a session starts the stopped engine again, so the engine component is freed here
    // with a session still open.
    owned->SetActive(true);
    engine.reset();  // frees every session component, the form's too
    EXPECT_EQ(form->ComponentCount(), 0);
    EXPECT_EQ(GetDefaultSession(), nullptr);
}

// A wrapper takes its settings from an engine session made elsewhere instead of handing its own
// over, and letting go of it does not free it.
TEST_F(Sessions, AWrapperStandsForAnEngineSessionItDoesNotOwn) {
    engine->SetActive(true);
    TDataSession* core = Core().CreateSession();
    core->SetSessionLabel("Server_7");
    // 33 and 5 differ from the component defaults 100 and 20, so reading them through the wrapper
    // shows where they came from.
    core->SetLockWaitTime(33);
    core->SetProgressSteps(5);
    core->SetPrivateDir(EngineFolder());
    ComponentPtr<TVARNOKSession> owner = CreateComponent<TVARNOKSession>();
    TVARNOKSession* wrapper = owner.get();
    // Counted while the wrapper is still an ordinary listed session. Attaching takes it off the
    // engine component's list, hence one fewer below.
    const int listed = engine->SessionCount();
    wrapper->AttachSession(core);
    EXPECT_TRUE(wrapper->Active());
    EXPECT_TRUE(wrapper->Attached());
    EXPECT_EQ(wrapper->SessionName(), "Server_7");
    EXPECT_EQ(wrapper->LockWaitTime(), 33);
    EXPECT_EQ(wrapper->ProgressSteps(), 5);
    EXPECT_EQ(wrapper->PrivateDir(), EngineFolder() + "\\");
    EXPECT_EQ(engine->SessionCount(), listed - 1);
    EXPECT_EQ(core->Hooks().PasswordHook.Context, wrapper);
    EXPECT_EQ(ErrorOf([&] { wrapper->AttachSession(core); }),
              "Cannot perform this operation on an active session");

    // Deactivating keeps the engine session; the engine session frees the
    // wrapper it holds.
    wrapper->SetActive(false);
    EXPECT_FALSE(core->Hooks().PasswordHook.Installed());
    // Only the session made by hand is left. Starting the engine component by itself did not open
    // the default session.
    EXPECT_EQ(Core().SessionCount(), 1u);
    wrapper->AttachSession(core);
    // Ownership passes to the engine session, and release() keeps `owner` from freeing the wrapper
    // a second time. FreeSession then ends both, so neither pointer may be used afterwards.
    core->SetComponentSession(ComponentPtr<TComponent>(owner.release()));
    Core().FreeSession(core);
    EXPECT_EQ(Core().SessionCount(), 0u);
}

}  // namespace
}  // namespace varnok4_test
