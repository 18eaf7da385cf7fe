// Components: ownership, notifications, loading; connections; the application.
#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/component.h"
#include "platform/connection.h"
#include "mem_dataset.h"

using namespace platform;

namespace {

// Shared by the tests that use probes. They clear it before the steps they check, because setup
// and the teardown of an earlier test also leave entries.
std::vector<std::string> gLog;

// Logs what it is told and what it sees of itself while it dies.
class TProbe : public TComponent {
public:
    TProbe(TComponent* AOwner, std::string tag) : TComponent(AOwner), Tag(std::move(tag)) {}
    void Notification(TComponent* AComponent, TOperation Operation) override {
        // The cast succeeds only while the other component is a complete `TProbe`. During its base
        // class's constructor or destructor it gives null, and the entry ends in "?", which no
        // expected log contains.
        auto* probe = dynamic_cast<TProbe*>(AComponent);
        gLog.push_back(Tag + (Operation == opInsert ? " +" : " -") + (probe ? probe->Tag : "?"));
        TComponent::Notification(AComponent, Operation);
    }
    void BeforeDestruction() override {
        // Logged ahead of the base call, so this entry precedes whatever that call causes to be
        // logged.
        gLog.push_back(Tag + " dies");
        TComponent::BeforeDestruction();
        EXPECT_TRUE(ComponentState().Contains(csDestroying));
    }
    // Keeps a value read during loading apart from the live one; `Loaded` copies it over.
    void SetLoadedValue(int v) {
        if (ComponentState().Contains(csReading)) Streamed = v;
        else Value = v;
    }
    void Loaded() override {
        TComponent::Loaded();
        Value = Streamed;
        gLog.push_back(Tag + " loaded");
    }
    std::string Tag;
    int Value = 0, Streamed = 0;
};

}  // namespace

TEST(Component, OwnerFreesWhatItOwnsLastFirstAndEveryoneHearsOfIt) {
    gLog.clear();
    auto form = CreateComponent<TProbe>("form");
    auto* a = CreateOwned<TProbe>(*form, "a");
    CreateOwned<TProbe>(*form, "b");
    EXPECT_EQ(form->ComponentCount(), 2);
    EXPECT_EQ(a->Owner(), form.get());
    // The insert of b reaches the owner and every component it owns, b included,
    // and each sees b whole (a TProbe), not a half-made component.
    EXPECT_EQ(gLog, (std::vector<std::string>{"form +a", "a +a", "form +b", "b +b", "a +b"}));
    // Drops the insert entries, so the next comparison covers the removal alone.
    gLog.clear();
    FreeComponent(a);
    EXPECT_EQ(form->ComponentCount(), 1);
    // a hears of its own removal too: it is still whole while it leaves.
    EXPECT_EQ(gLog, (std::vector<std::string>{"a dies", "form -a", "b -a", "a -a"}));
    gLog.clear();
    // Only b is left to free. The expected log has no "-b" entry: an owner that is itself dying
    // does not report the removal.
    form.reset();
    EXPECT_EQ(gLog, (std::vector<std::string>{"form dies", "b dies"}));
}

TEST(Component, FreeNotificationLinksComponentsOfDifferentOwners) {
    gLog.clear();
    auto x = CreateComponent<TProbe>("x");
    auto y = CreateComponent<TProbe>("y");
    // x asks to hear of y's end although neither owns the other, which gives "x -y". After
    // `RemoveFreeNotification` the same steps with z leave only z's own entry.
    x->FreeNotification(y.get());
    y.reset();
    EXPECT_EQ(gLog, (std::vector<std::string>{"y dies", "x -y"}));
    gLog.clear();
    auto z = CreateComponent<TProbe>("z");
    x->FreeNotification(z.get());
    x->RemoveFreeNotification(z.get());
    z.reset();
    EXPECT_EQ(gLog, (std::vector<std::string>{"z dies"}));
}

TEST(Component, SettingsReadWhileLoadingApplyWhenLoadingEnds) {
    gLog.clear();
    auto form = CreateComponent<TProbe>("form");
    auto* child = CreateOwned<TProbe>(*form, "child");
    gLog.clear();
    // Called on the form alone, yet it must reach the owned child as well. The 7 therefore lands
    // in `Streamed` and `Value` stays 0 until `EndLoading` runs `Loaded`.
    form->BeginLoading();
    EXPECT_TRUE(child->ComponentState().Contains(csLoading));
    child->SetLoadedValue(7);
    EXPECT_EQ(child->Value, 0);
    form->EndLoading();
    EXPECT_EQ(child->Value, 7);
    EXPECT_FALSE(child->ComponentState().Contains(csLoading));
    // The owner's `Loaded` runs before that of the component it owns.
    EXPECT_EQ(gLog, (std::vector<std::string>{"form loaded", "child loaded"}));
    EXPECT_FALSE(form->ComponentState().Contains(csDesigning));  // never design mode
}

namespace {

// A component with two holders: only the second free destroys it.
class TShared : public TProbe {
public:
    using TProbe::TProbe;
    // True lets the destruction go ahead. The first free takes `Holders` from 2 to 1 and is
    // refused; the second takes it to 0.
    bool ReleaseInstance() override { return --Holders == 0; }
    int Holders = 2;
};

}  // namespace

TEST(Component, ASharedComponentDiesWithItsLastHolder) {
    auto form = CreateComponent<TProbe>("form");
    TShared* shared = CreateOwned<TShared>(*form, "shared");
    gLog.clear();
    form.reset();  // the owner's hold goes; the component stays, without owner
    EXPECT_EQ(gLog, (std::vector<std::string>{"form dies"}));
    // Reading `shared` after its owner has gone is valid only because one hold remains. The test
    // must give that hold up itself with `FreeComponent`.
    EXPECT_EQ(shared->Owner(), nullptr);
    EXPECT_FALSE(shared->ComponentState().Contains(csDestroying));
    gLog.clear();
    FreeComponent(shared);  // the last hold: now it dies
    EXPECT_EQ(gLog, (std::vector<std::string>{"shared dies"}));
}

TEST(Component, DatabaseErrorsNameTheirComponent) {
    auto named = CreateComponent<TComponent>();
    named->SetName("Table1");
    try {
        // The component's name and a colon go in front of the message; with a null component the
        // text stays as it is.
        DatabaseError("Missing table name", named.get());
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Table1: Missing table name");
    }
    try {
        DatabaseError("Missing table name", nullptr);
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Missing table name");
    }
}

TEST(Component, ADatasetLoadedFromAFormOpensWhenLoadingEnds) {
    auto form = CreateComponent<TComponent>();
    auto* ds = CreateOwned<memds::TMemDataSet>(*form, std::vector<memds::ColumnDef>{{"N", ftInteger}});
    form->BeginLoading();
    // During loading the request is only remembered, so the dataset stays closed until
    // `EndLoading`.
    ds->SetActive(true);
    EXPECT_FALSE(ds->Active());
    form->EndLoading();
    EXPECT_TRUE(ds->Active());
    form.reset();  // frees and closes the dataset it owns
}

namespace {

// A connection whose link is just a flag. `GetConnected` reports the flag, and the two hooks below
// flip it and log their turn.
class TTestConnection : public TCustomConnection {
public:
    using TCustomConnection::TCustomConnection;
    bool IsOpen = false;
    // Must be set before the first connect, and the vector must outlive the connection, because
    // freeing an open connection logs as well.
    std::vector<std::string>* Log = nullptr;
    using TCustomConnection::StreamedConnected;

protected:
    bool GetConnected() override { return IsOpen; }
    void DoConnect() override {
        Log->push_back("DoConnect");
        IsOpen = true;
    }
    void DoDisconnect() override {
        Log->push_back("DoDisconnect");
        IsOpen = false;
    }
};

}  // namespace

TEST(Connection, ConnectAndDisconnectRunTheirEventsAndTellTheClients) {
    std::vector<std::string> log;
    auto db = CreateComponent<TTestConnection>();
    db->Log = &log;
    db->BeforeConnect = [&](TObject*) { log.push_back("BeforeConnect"); };
    db->AfterConnect = [&](TObject*) { log.push_back("AfterConnect"); };
    db->BeforeDisconnect = [&](TObject*) { log.push_back("BeforeDisconnect"); };
    db->AfterDisconnect = [&](TObject*) { log.push_back("AfterDisconnect"); };
    auto ds = memds::MakeTable({{"N", ftInteger}});
    db->RegisterClient(ds.get(), [&](bool connecting) { log.push_back(connecting ? "client up" : "client down"); });
    // The repeated registration neither adds an entry nor displaces the first callback: "client
    // up" still shows up, and only once.
    db->RegisterClient(ds.get());  // once only
    EXPECT_EQ(db->DataSetCount(), 1);
    EXPECT_EQ(db->DataSets(0), ds.get());
    db->Open();
    db->Open();  // already connected: nothing
    db->Close();
    // Clients hear of a connect after the link exists and of a disconnect while it still does, so
    // they can use it in both callbacks.
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeConnect", "DoConnect", "client up", "AfterConnect",
                                             "BeforeDisconnect", "client down", "DoDisconnect", "AfterDisconnect"}));
    db->UnRegisterClient(ds.get());
    EXPECT_EQ(db->DataSetCount(), 0);

    log.clear();
    db->BeginLoading();
    // While loading, the wish goes to `StreamedConnected` and `Connected` stays false;
    // `EndLoading` then makes the connection.
    db->SetConnected(true);
    EXPECT_TRUE(db->StreamedConnected());
    EXPECT_FALSE(db->Connected());
    db->EndLoading();
    EXPECT_TRUE(db->Connected());
    db.reset();  // a connection disconnects when it is freed
    EXPECT_EQ(log.back(), "AfterDisconnect");
}

namespace {

// Stands in for the user interface and records what the application asks of it. `Run` returns at
// once, so the test does not block in an event loop.
class TTestHost : public TApplicationHost {
public:
    std::vector<std::string> Log;
    void Run(TApplication& App) override { Log.push_back("run " + App.MainForm()->Name()); }
    void Terminate() override { Log.push_back("terminate"); }
    void ShowException(const std::string& Message) override { Log.push_back("show " + Message); }
};

}  // namespace

TEST(Application, FormsExceptionsAndTheLoop) {
    TApplication& app = Application();
    TTestHost host;
    app.SetHost(&host);
    app.Initialize();
    auto* first = app.CreateForm<TComponent>();
    first->SetName("Form1");
    app.CreateForm<TComponent>();
    // The first form created becomes the main form; the second does not replace it.
    EXPECT_EQ(app.MainForm(), first);
    app.SetMainFormOnTaskBar(true);
    app.Run();
    try {
        throw EDatabaseError("Table is busy");
    } catch (...) {
        // The exception is not passed as an argument, so the call has to sit inside the catch
        // block, while the exception is still the current one.
        app.HandleException(nullptr);
    }
    try {
        throw EAbort();
    } catch (...) {
        app.HandleException(nullptr);  // silent
    }
    std::string seen;
    // With a handler set, the exception goes there instead of to the host: "plain" ends up in
    // `seen` and the host's log has no entry for it. A standard exception arrives as an
    // `Exception` carrying its text.
    app.OnException = [&](TObject*, const Exception& e) { seen = e.Message; };
    try {
        throw std::runtime_error("plain");
    } catch (...) {
        app.HandleException(nullptr);
    }
    // The handler refers to the local `seen`, so it is taken off once it has served.
    app.OnException = nullptr;
    app.Terminate();
    // The message thrown without a full stop is shown with one, and `EAbort` leaves no entry.
    EXPECT_EQ(host.Log, (std::vector<std::string>{"run Form1", "show Table is busy.", "terminate"}));
    EXPECT_EQ(seen, "plain");
    // The host is a local object, so the application must let go of it before the test ends.
    app.SetHost(nullptr);
    DestroyApplication();  // frees its forms; the next use makes a new application
    // `app` refers to the destroyed application by now, so the test asks `Application()` again.
    // That makes a new one, which the last line removes.
    EXPECT_EQ(Application().MainForm(), nullptr);
    DestroyApplication();
}
