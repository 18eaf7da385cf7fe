// The engine component: settings and their rules, activation, the one shared
// instance, the session list, and engine errors through the component.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/components/functions.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4 {
namespace {

using namespace platform;

// One log for the factory, the server, the event handlers and the sessions, so that a single
// comparison checks the order across them. It outlives each test, which is why SetUp clears it.
std::vector<std::string> gEvents;
// A copy of what the factory received last. SetUp does not reset it, so its content means
// something only after the same test has logged "server created".
TDataServerSettings gServerSettings;

// A server that only records what is asked of it.
class TRecordingServer : public TDataServer {
public:
    // Logs the call and opens no port, so the tests need no network.
    void StartAdminServer() override { gEvents.push_back("admin listener"); }
    void StartMainServer() override { gEvents.push_back("main listener"); }
};

// Stands in for the real server factory. It keeps the settings for later checks and hands
// ownership of the new server to the caller.
std::unique_ptr<TDataServer> MakeRecordingServer(TDataEngine&, const TDataServerSettings& settings) {
    gServerSettings = settings;
    gEvents.push_back("server created");
    return std::make_unique<TRecordingServer>();
}

class EngineComponent : public ::testing::Test {
protected:
    void SetUp() override {
        gEvents.clear();
        // The component registers the real server when it is created.
        engine = CreateComponent<TVARNOKEngine>();
        // Has to follow the creation above; registered earlier, the recording factory would be
        // replaced by the real one. The factory returned here goes back in TearDown.
        previousFactory = RegisterDataServerFactory(&MakeRecordingServer);
    }
    void TearDown() override {
        // The component goes first, so the recording factory stays registered for as long as this
        // engine lives. A few tests have already reset the pointer themselves.
        engine.reset();
        RegisterDataServerFactory(previousFactory);
    }
    // Expects the one message that refused setters share. The failure is recorded when the change
    // returns normally, and an exception of another type is not taken for a refusal.
    void ExpectActiveRefusal(const std::function<void()>& change) {
        try {
            change();
            ADD_FAILURE() << "no refusal";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message, "Cannot perform this operation when the engine is active");
        }
    }

    TDataServerFactory previousFactory = nullptr;
    // This pointer is already one of the two holds the component allows, so a test can create just
    // one more at a time.
    ComponentPtr<TVARNOKEngine> engine;
};

TEST_F(EngineComponent, ANewComponentHoldsTheDefaults) {
    EXPECT_FALSE(engine->Active());
    EXPECT_EQ(engine->EngineVersion(), "4.26 Build 3");
    // The version has a setter, but a value passed to it is ignored without an error.
    engine->SetEngineVersion("9.99");
    EXPECT_EQ(engine->EngineVersion(), "4.26 Build 3");
    EXPECT_EQ(engine->EngineType(), etClient);
    EXPECT_EQ(engine->EngineSignature().size(), 10u);
    EXPECT_EQ(engine->EngineSignature(), engine->DataEngine().EngineSignature());
    EXPECT_FALSE(engine->LargeFileSupport());
    EXPECT_TRUE(engine->FilterRecordCounts());
    EXPECT_EQ(engine->LockFileName(), "varnok.lck");
    EXPECT_EQ(engine->MaxTableDataBufferSize(), 32768);
    EXPECT_EQ(engine->MaxTableDataBufferCount(), 8192);
    EXPECT_EQ(engine->MaxTableIndexBufferSize(), 65536);
    EXPECT_EQ(engine->MaxTableIndexBufferCount(), 8192);
    EXPECT_EQ(engine->MaxTableBlobBufferSize(), 32768);
    EXPECT_EQ(engine->MaxTableBlobBufferCount(), 8192);
    // Four groups of data, index and BLOB extension: tables, backups, upgrades and temporary
    // tables. The temporary group has the same defaults as the first one.
    const std::vector<std::string> extensions = {
        engine->TableDataExtension(),        engine->TableIndexExtension(),
        engine->TableBlobExtension(),        engine->TableDataBackupExtension(),
        engine->TableIndexBackupExtension(), engine->TableBlobBackupExtension(),
        engine->TableDataUpgradeExtension(), engine->TableIndexUpgradeExtension(),
        engine->TableBlobUpgradeExtension(), engine->TableDataTempExtension(),
        engine->TableIndexTempExtension(),   engine->TableBlobTempExtension()};
    EXPECT_EQ(extensions, (std::vector<std::string>{".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk", ".dup",
                                                    ".iup", ".bup", ".dat", ".idx", ".blb"}));
    EXPECT_FALSE(engine->CreateTempTablesInDatabase());
    EXPECT_EQ(engine->TableFilterIndexThreshhold(), 1);
    EXPECT_EQ(engine->TableReadLockWaitTime(), 3);
    EXPECT_EQ(engine->TableReadLockRetryCount(), 32768);
    EXPECT_EQ(engine->TableWriteLockWaitTime(), 3);
    EXPECT_EQ(engine->TableWriteLockRetryCount(), 32768);
    EXPECT_EQ(engine->TableTransLockWaitTime(), 3);
    EXPECT_EQ(engine->TableTransLockRetryCount(), 32768);
    EXPECT_EQ(engine->TableMaxReadLockCount(), 100);
    EXPECT_EQ(engine->ServerName(), "PELKAR");
    EXPECT_EQ(engine->ServerDescription(), "VARNOK Database Server");
    EXPECT_EQ(engine->ServerMainAddress(), "");
    EXPECT_EQ(engine->ServerMainPort(), 12005);
    EXPECT_EQ(engine->ServerMainThreadCacheSize(), 10);
    EXPECT_EQ(engine->ServerAdminAddress(), "");
    EXPECT_EQ(engine->ServerAdminPort(), 12006);
    EXPECT_EQ(engine->ServerAdminThreadCacheSize(), 1);
    EXPECT_FALSE(engine->ServerEncryptedOnly());
    EXPECT_EQ(engine->ServerFrameMemoryMB(), 1024);
    EXPECT_EQ(engine->ServerEncryptionPassword(), "mirtopaxund");
    EXPECT_EQ(engine->ServerConfigFileName(), "pelkar.scf");
    EXPECT_EQ(engine->ServerConfigPassword(), "mirtopaxund");
    EXPECT_EQ(engine->AdminInitialPassword(), "Tolvrex");
    EXPECT_EQ(engine->Functions().Count(), 0);
    // The component and its engine agree from the start.
    EXPECT_EQ(GetGlobalEngine(), engine.get());
    EXPECT_EQ(GetDataEngine(), &engine->DataEngine());
}

TEST_F(EngineComponent, SettersRaiseToMinimumsIgnoreOutOfRangeValuesAndReachTheEngine) {
    TDataEngine& core = engine->DataEngine();
    // A value that is too small is raised to the minimum, not refused: 100 becomes 8192. The
    // component and its engine must then show the same number.
    engine->SetMaxTableDataBufferSize(100);
    EXPECT_EQ(engine->MaxTableDataBufferSize(), 8192);
    EXPECT_EQ(core.MaxTableDataBufferSize(), 8192);
    // Each kind of buffer has a minimum of its own: counts of 16 for data, 8 for index and 32 for
    // BLOB buffers, and sizes of 8192, 32768 and 8192.
    engine->SetMaxTableIndexBufferCount(1);
    EXPECT_EQ(engine->MaxTableIndexBufferCount(), 8);
    // Negative numbers follow the same rule as small ones: -5 becomes 16.
    engine->SetMaxTableDataBufferCount(-5);
    EXPECT_EQ(engine->MaxTableDataBufferCount(), 16);
    engine->SetMaxTableIndexBufferSize(0);
    EXPECT_EQ(engine->MaxTableIndexBufferSize(), 32768);
    engine->SetMaxTableBlobBufferSize(1);
    EXPECT_EQ(engine->MaxTableBlobBufferSize(), 8192);
    engine->SetMaxTableBlobBufferCount(1);
    EXPECT_EQ(engine->MaxTableBlobBufferCount(), 32);
    // A value above the minimum passes through unchanged, even beyond the default of 8192.
    engine->SetMaxTableBlobBufferCount(40000);
    EXPECT_EQ(core.MaxTableBlobBufferCount(), 40000);

    // This setting follows the other rule: a value out of range is dropped and the old one stays.
    // 150 leaves the 1 in place, while 100 is still accepted.
    engine->SetTableFilterIndexThreshhold(150);
    EXPECT_EQ(engine->TableFilterIndexThreshhold(), 1);
    engine->SetTableFilterIndexThreshhold(100);
    EXPECT_EQ(core.TableFilterIndexThreshhold(), 100);
    // 0 is dropped in the same way and leaves 100, where a buffer setting would have been raised.
    engine->SetTableMaxReadLockCount(0);
    EXPECT_EQ(engine->TableMaxReadLockCount(), 100);
    engine->SetTableMaxReadLockCount(7);
    EXPECT_EQ(core.TableMaxReadLockCount(), 7);

    // The component is inactive and not loading, so a change goes straight on to the engine, as
    // the checks on core show.
    engine->SetTableWriteLockRetryCount(5);
    EXPECT_EQ(core.TableWriteLockRetryCount(), 5);
    engine->SetCreateTempTablesInDatabase(true);
    EXPECT_TRUE(core.CreateTempTablesInDatabase());
    engine->SetLargeFileSupport(true);
    EXPECT_TRUE(core.LargeFileSupport());
    engine->SetEngineType(etServer);
    EXPECT_TRUE(core.IsServer());
    engine->SetEngineSignature("OTHER_SIG!");
    EXPECT_EQ(core.EngineSignature(), "OTHER_SIG!");

    // Extensions get their full stop; one that has it stays as it is.
    engine->SetTableDataExtension("tbl");
    EXPECT_EQ(engine->TableDataExtension(), ".tbl");
    EXPECT_EQ(core.TableDataExtension(), ".tbl");
    engine->SetTableBlobTempExtension(".tmp");
    EXPECT_EQ(engine->TableBlobTempExtension(), ".tmp");
    EXPECT_EQ(core.TableBlobTempExtension(), ".tmp");
    engine->SetTableIndexBackupExtension("");
    // An empty extension gets its full stop too and ends up as the full stop alone.
    EXPECT_EQ(engine->TableIndexBackupExtension(), ".");

    // Settings for activation stay in the component until then.
    engine->SetLockFileName("other.lck");
    // The component now says other.lck while its engine still has the default. The next test shows
    // such a name arriving once the engine is activated.
    EXPECT_EQ(core.LockFileName(), "varnok.lck");
}

TEST_F(EngineComponent, AnActiveEngineRefusesChangesButNotWhileAFormIsRead) {
    engine->SetActive(true);
    ASSERT_TRUE(engine->Active());
    ExpectActiveRefusal([&] { engine->SetLockFileName("x.lck"); });
    ExpectActiveRefusal([&] { engine->SetMaxTableDataBufferSize(100); });
    ExpectActiveRefusal([&] { engine->SetTableDataExtension("x"); });
    // 150 would be ignored on an inactive engine, yet here it is refused: the check for an active
    // engine comes before the check of the range.
    ExpectActiveRefusal([&] { engine->SetTableFilterIndexThreshhold(150); });
    ExpectActiveRefusal([&] { engine->SetEngineType(etServer); });
    ExpectActiveRefusal([&] { engine->SetServerConfigPassword("secret"); });
    ExpectActiveRefusal([&] { engine->SetAdminInitialPassword("secret"); });
    // The list of functions is guarded as well, although it is changed through its own Add and not
    // through a setter of the component.
    ExpectActiveRefusal([&] { engine->Functions().Add(); });
    // A refusal must leave the old values in place, both in plain settings and in those with a
    // minimum.
    EXPECT_EQ(engine->LockFileName(), "varnok.lck");
    EXPECT_EQ(engine->MaxTableDataBufferSize(), 32768);
    // Unchanged values and settings the engine does not hold need no check.
    engine->SetLockFileName("varnok.lck");
    // The default is true, so this is a real change, and it is still accepted while the engine is
    // active.
    engine->SetFilterRecordCounts(false);

    // From here to EndLoading the setters accept values although the engine is running, so reading
    // a form does not fail on an active component.
    engine->BeginLoading();
    engine->SetLockFileName("x.lck");
    engine->SetMaxTableDataBufferSize(65536);
    engine->SetActive(true);  // the form's value, applied when loading ends
    EXPECT_EQ(engine->LockFileName(), "x.lck");
    // The two differ for now: 65536 waits in the component while the engine works on with 32768.
    // EndLoading does not copy it either, since the engine is already active.
    EXPECT_EQ(engine->DataEngine().MaxTableDataBufferSize(), 32768);  // the running engine keeps its own
    engine->EndLoading();
    EXPECT_TRUE(engine->Active());

    // The values read take effect at the next activation.
    engine->SetActive(false);
    // Only this new activation hands the waiting values over, which is why the test has to switch
    // off and on again before it looks at the engine.
    engine->SetActive(true);
    EXPECT_EQ(engine->DataEngine().LockFileName(), "x.lck");
    EXPECT_EQ(engine->DataEngine().MaxTableDataBufferSize(), 65536);
}

TEST_F(EngineComponent, SettingsReadFromAFormReachTheEngineWhenLoadingEnds) {
    engine->BeginLoading();
    // While loading, even an inactive component keeps new values to itself: the engine still
    // reports 65536 until EndLoading.
    engine->SetMaxTableIndexBufferSize(40000);
    engine->SetTableDataExtension("dta");
    engine->SetEngineType(etServer);
    EXPECT_EQ(engine->DataEngine().MaxTableIndexBufferSize(), 65536);
    EXPECT_FALSE(engine->DataEngine().IsServer());
    // Passing the settings on does not depend on activation; the engine has them afterwards
    // although it stays inactive.
    engine->EndLoading();  // the form said Active False
    EXPECT_FALSE(engine->Active());
    EXPECT_EQ(engine->DataEngine().MaxTableIndexBufferSize(), 40000);
    EXPECT_EQ(engine->DataEngine().TableDataExtension(), ".dta");
    EXPECT_TRUE(engine->DataEngine().IsServer());

    engine->BeginLoading();
    // Just remembered for now. Activating at once would start the engine with whatever settings
    // had been read up to this point.
    engine->SetActive(true);
    EXPECT_FALSE(engine->Active());
    engine->EndLoading();
    EXPECT_TRUE(engine->Active());
    // The server type comes from the first round of loading. Each entry appears once, so the value
    // read for Active started the engine a single time.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"server created", "admin listener", "main listener"}));
}

TEST_F(EngineComponent, ActivationRunsStartupTheEngineThenAdminAndMainListeners) {
    TVARNOKEngine* component = engine.get();
    // The handler still sees an inactive component: Active turns true only after OnStartup has
    // run.
    engine->OnStartup = [component](TObject* sender) {
        EXPECT_EQ(sender, component);
        EXPECT_FALSE(component->Active());
        gEvents.push_back("startup");
    };
    // On the way down Active is already false when this handler runs. The sessions further below
    // are closed earlier, while it is still true.
    engine->OnShutdown = [component](TObject*) {
        EXPECT_FALSE(component->Active());
        gEvents.push_back("shutdown");
    };
    engine->SetActive(true);  // a client starts no listener
    engine->SetActive(true);  // unchanged: nothing
    engine->SetActive(false);
    // One startup and one shutdown for three calls: the repeated SetActive(true) did nothing, and
    // a client never asked the factory for a server.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"startup", "shutdown"}));

    gEvents.clear();
    engine->SetEngineType(etServer);
    // Longer than the server accepts: of the 300 characters, 255 arrive in the settings handed to
    // the factory.
    engine->SetServerName(std::string(300, 'n'));
    // The main port keeps its default, so the checks on 4000 and 12005 would reveal the two ports
    // being exchanged.
    engine->SetServerAdminPort(4000);
    engine->SetServerEncryptionPassword("hush");
    engine->SetAdminInitialPassword("first");
    engine->SetServerFrameMemoryMB(32);
    engine->SetActive(true);
    // The settings are handed over when the server is created, before either listener starts, and
    // the admin listener comes before the main one.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"startup", "server created", "admin listener",
                                                 "main listener"}));
    EXPECT_EQ(gServerSettings.ServerName, std::string(255, 'n'));
    EXPECT_EQ(gServerSettings.ServerAdminPort, 4000);
    EXPECT_EQ(gServerSettings.ServerMainPort, 12005);
    EXPECT_EQ(gServerSettings.ServerEncryptionPassword, "hush");
    EXPECT_EQ(gServerSettings.ServerConfigFileName, "pelkar.scf");
    EXPECT_EQ(gServerSettings.AdminInitialPassword, "first");
    EXPECT_EQ(gServerSettings.ServerFrameMemoryMB, 32);
}

TEST_F(EngineComponent, AFailedActivationLeavesTheEngineInactive) {
    // With no factory registered a server engine cannot get its server, so activation has to fail.
    // TearDown puts the earlier factory back.
    RegisterDataServerFactory(nullptr);
    engine->SetEngineType(etServer);
    EXPECT_THROW(engine->SetActive(true), EDatabaseError);
    // If the failed attempt left the component active, the change of type below would be refused.
    EXPECT_FALSE(engine->Active());
    engine->SetEngineType(etClient);  // inactive: changes are allowed again
    // A client needs no server, so it starts although the factory is still missing.
    engine->SetActive(true);
    EXPECT_TRUE(engine->Active());
}

TEST_F(EngineComponent, AtMostTwoCreationsShareOneObjectThatDiesWithItsLastHolder) {
    int shutdowns = 0;
    // The handler refers to a local variable, so the component must end inside this test; the
    // reset further down sees to that.
    engine->OnShutdown = [&](TObject*) { ++shutdowns; };
    auto form = CreateComponent<TComponent>();
    // Creating the component again returns the existing object and adds a hold. The form becomes
    // its owner, although the fixture holds it too.
    TVARNOKEngine* second = CreateOwned<TVARNOKEngine>(*form);
    EXPECT_EQ(second, engine.get());
    EXPECT_EQ(second->Owner(), form.get());
    try {
        // The fixture and the form have used both holds, so this creation must fail, and it must
        // leave the existing object as it was.
        CreateComponent<TVARNOKEngine>();
        ADD_FAILURE() << "a third creation succeeded";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "An engine component already exists");
    }
    // Activated before the holds are released, so an early end of the object would show up in the
    // shutdown count.
    engine->SetActive(true);

    // The form lets go of its hold: the engine lives on, still active.
    form.reset();
    EXPECT_EQ(GetGlobalEngine(), engine.get());
    // The owner is gone, so the link to it must be cleared; otherwise the surviving component
    // would point to a freed form.
    EXPECT_EQ(engine->Owner(), nullptr);
    EXPECT_TRUE(engine->Active());
    // The form began to free this component but merely gave up its hold. A destroying state left
    // behind would mark a living object as dying.
    EXPECT_FALSE(engine->ComponentState().Contains(csDestroying));
    EXPECT_EQ(shutdowns, 0);

    // A second holder may come again; the last holder's free ends it.
    ComponentPtr<TVARNOKEngine> again = CreateComponent<TVARNOKEngine>();
    EXPECT_EQ(again.get(), engine.get());
    // Takes the holds from two back to one, so there is still no shutdown.
    again.reset();
    EXPECT_EQ(GetGlobalEngine(), engine.get());
    EXPECT_EQ(shutdowns, 0);
    // The last hold goes while the engine is active: it shuts down once, and both global lookups
    // return null afterwards.
    engine.reset();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(GetGlobalEngine(), nullptr);
    EXPECT_EQ(GetDataEngine(), nullptr);

    // With no engine left, the next creation makes a fresh one with the defaults.
    engine = CreateComponent<TVARNOKEngine>();
    // The old engine ended while it was active, so an inactive one shows that no state was carried
    // over.
    EXPECT_FALSE(engine->Active());
    EXPECT_EQ(engine->Functions().Count(), 0);
}

// A session component as the list sees it: logs what the engine asks of it.
class TFakeSession : public TEngineSessionEntry {
public:
    // Enters itself into the engine's list on creation and leaves it in the destructor, so the
    // list holds no session that has already been freed.
    TFakeSession(TVARNOKEngine& engine, std::string name) : Engine(engine), Name(std::move(name)) {
        Engine.RegisterSession(this);
    }
    ~TFakeSession() override { Engine.UnregisterSession(this); }
    void DeactivateSession() override {
        EXPECT_TRUE(Engine.Active());  // sessions close before the engine stops
        gEvents.push_back(Name + " closed");
    }
    // The session deletes itself, so it must have been created with new. Its destructor
    // unregisters it while the engine is still freeing its sessions, so the list shrinks during
    // that walk.
    void FreeSession() override {
        gEvents.push_back(Name + " freed");
        delete this;
    }
    // A reference, so the component must outlive its sessions: their destructor still calls it.
    TVARNOKEngine& Engine;
    std::string Name;
};

TEST_F(EngineComponent, SessionsCloseLastFirstBeforeTheEngineStopsAndGoWithTheComponent) {
    // No pointer is kept; the list is what reaches the sessions, and the component frees them when
    // it goes.
    new TFakeSession(*engine, "first");
    new TFakeSession(*engine, "second");
    EXPECT_EQ(engine->SessionCount(), 2);
    engine->OnShutdown = [](TObject*) { gEvents.push_back("shutdown"); };
    engine->SetActive(true);
    engine->SetActive(false);
    // Closing is not freeing: both sessions stay registered, and the next round closes the same
    // two again.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"second closed", "first closed", "shutdown"}));

    gEvents.clear();
    engine->SetActive(true);
    // Freed while active, the component first goes through a full deactivation. The sessions are
    // freed after the shutdown, again last first.
    engine.reset();
    EXPECT_EQ(gEvents, (std::vector<std::string>{"second closed", "first closed", "shutdown",
                                                 "second freed", "first freed"}));
}

TEST_F(EngineComponent, ApplyDefaultSettingsResetsTheComponentOnly) {
    // The engine is inactive, so 50000 reaches it at once. That gives the later checks a value in
    // which component and engine can differ.
    engine->SetMaxTableDataBufferSize(50000);
    engine->SetServerMainPort(1);
    engine->SetCreateTempTablesInDatabase(true);
    engine->Functions().Add()->SetName("F");
    // This handler and the two after it do nothing; they are set so that the reset has something
    // to clear.
    engine->SetOnCustomFunction([](TObject*, const std::string&, TVARNOKParams&, Variant&) {});
    engine->OnServerLogin = [](TObject*, const std::string&, TObject*) {};
    engine->OnServerScheduledEvent = [](TObject*, const std::string&, bool&) {};
    bool started = false;
    engine->OnStartup = [&](TObject*) { started = true; };
    engine->ApplyDefaultSettings();
    EXPECT_FALSE(engine->OnServerLogin);
    EXPECT_FALSE(engine->OnServerScheduledEvent);
    EXPECT_EQ(engine->MaxTableDataBufferSize(), 32768);
    // The component is back at 32768, but its engine keeps 50000 until the activation at the end
    // of the test.
    EXPECT_EQ(engine->DataEngine().MaxTableDataBufferSize(), 50000);
    EXPECT_EQ(engine->ServerMainPort(), 12005);
    // Not part of the reset: the value set above stays true although the default is false.
    EXPECT_TRUE(engine->CreateTempTablesInDatabase());
    EXPECT_EQ(engine->Functions().Count(), 0);
    EXPECT_FALSE(engine->OnCustomFunction());
    engine->SetActive(true);
    EXPECT_TRUE(started);  // OnStartup is kept
    // Activation copies the component's settings into the engine, so the default arrives here.
    EXPECT_EQ(engine->DataEngine().MaxTableDataBufferSize(), 32768);
}

TEST_F(EngineComponent, EngineErrorsCarryTheirCodeMessageAndContext) {
    // The names given here serve twice: the table name goes into the message text, and both can be
    // read from the exception as fields of their own.
    TErrorInfo info;
    info.TableName = "customer";
    info.DatabaseName = "Sales";
    try {
        engine->DataEngine().RaiseEngineError(8709, info);
        FAIL() << "no error";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, 8709);
        // The text is made of a fixed start, the code and the description of that code with the
        // table name filled in.
        EXPECT_EQ(e.Message, "VARNOK Engine Error # 8709 No current record in the table 'customer'");
        EXPECT_EQ(e.TableName, "customer");
        EXPECT_EQ(e.DatabaseName, "Sales");
    }
    try {
        // The free function needs no engine object and no context, and it raises the same
        // exception type with the same code.
        RaiseEngineException(8709);
        FAIL() << "no error";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, 8709);
    }
}

}  // namespace
}  // namespace varnok4
