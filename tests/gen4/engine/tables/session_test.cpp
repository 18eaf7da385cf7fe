// Sessions: settings, the private folder, table passwords, hooks and local access,
// and the engine's list of sessions.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/os.h"
#include "gen4/engine/tables/session_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::DatabaseEvents;
using varnok4_test::DatabaseFactoryScope;
using varnok4_test::FakeDatabase;

// Turns an engine path into one for the system calls, without its trailing slashes. The size test
// keeps the root "/" from becoming empty.
std::string OsPath(const std::string& enginePath) {
    std::string path = OsPathFromEnginePath(enginePath);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The value an encrypted table stores for a password: its digest encrypted with
// a cipher keyed by that digest.
std::array<uint8_t, 16> StoredValueOf(TDataEngine& engine, const std::string& text) {
    TMD5Digest digest;
    MD5DigestOfText(text, digest);
    // A fresh cipher for every call: encrypting advances its chain, so a reused one would give
    // another value for the same text.
    TCipherContext cipher = engine.CryptoInit(digest);
    std::array<uint8_t, 16> stored = digest;
    engine.EncryptBuffer(cipher, stored);
    return stored;
}

// ---- Settings ---------------------------------------------------------------

TEST(SessionSettings, DefaultsOfANewSession) {
    TDataEngine engine;
    TDataSession session(engine);
    EXPECT_EQ(session.LockRetryCount(), 15);
    EXPECT_EQ(session.LockWaitTime(), 100);
    EXPECT_EQ(session.LockProtocol(), lpPessimistic);
    EXPECT_EQ(session.ProgressSteps(), 20);
    EXPECT_EQ(session.PrivateDir(), "");  // none set: the session's own folder serves
    EXPECT_EQ(session.SessionType(), stLocal);
    EXPECT_FALSE(session.ForceBufferFlush());
    EXPECT_FALSE(session.StrictChangeDetection());
    EXPECT_FALSE(session.GetLocalAccess());
    EXPECT_FALSE(session.RemoteEncryption());
    EXPECT_EQ(session.RemoteEncryptionPassword(), "mirtopaxund");
    EXPECT_EQ(session.RemoteCompression(), 0);
    EXPECT_EQ(session.RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(session.RemotePort(), 12005);
    EXPECT_EQ(session.RemoteTimeout(), 300);
    // A local session has no server address, even though RemoteAddress already holds its default.
    EXPECT_EQ(session.GetServerAddress(), "");
    EXPECT_FALSE(session.Hooks().PasswordHook.Installed());
    EXPECT_FALSE(session.Hooks().OnRemoteLogin.Installed());
    EXPECT_TRUE(session.Databases().empty());
}

TEST(SessionSettings, ProgressStepIsHundredDivSteps) {
    TDataEngine engine;
    TDataSession session(engine);
    // Whole-number division: 100 / 3 gives 33 and 100 / 20 gives 5. Zero steps would divide by
    // zero, so it yields 100, the same as one step.
    const struct { uint16_t steps, step; } cases[] = {{0, 100}, {20, 5}, {3, 33}, {1, 100}, {100, 1}};
    for (const auto& c : cases) {
        session.SetProgressSteps(c.steps);
        EXPECT_EQ(session.GetProgressStep(), c.step) << c.steps;
    }
}

TEST(SessionSettings, PrivateDirIsTrimmedWithOneTrailingBackslash) {
    TDataEngine engine;
    TDataSession session(engine);
    // The backslash is added when the path does not already end in a separator; a forward slash
    // counts as one and stays. Blank input stays empty instead of becoming a lone backslash,
    // because empty means that no folder is set.
    const struct { const char* given; const char* stored; } cases[] = {
        {"  \\home\\u\\tmp  ", "\\home\\u\\tmp\\"},
        {"\\home\\u\\tmp\\", "\\home\\u\\tmp\\"},
        {"/home/u/tmp/", "/home/u/tmp/"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        session.SetPrivateDir(c.given);
        EXPECT_EQ(session.PrivateDir(), c.stored) << '"' << c.given << '"';
    }
    session.SetPrivateDir("\\data");
    // With a folder set, the getter returns it in its stored form and the session's own folder is
    // not used.
    EXPECT_EQ(session.GetPrivateDir(), "\\data\\");
}

TEST(SessionSettings, LabelAndRemoteTextsAreCutTo255) {
    TDataEngine engine;
    TDataSession session(engine);
    const std::string longText(300, 'x');
    session.SetSessionLabel(longText);
    session.SetRemoteHost(longText);
    session.SetRemotePassword(longText);
    EXPECT_EQ(session.SessionLabel().size(), 255u);
    EXPECT_EQ(session.RemoteHost().size(), 255u);
    EXPECT_EQ(session.RemotePassword().size(), 255u);
}

// ---- Private folder ---------------------------------------------------------

TEST(SessionPrivateFolder, OwnFolderIsPrivateStableAndGoesWithTheSession) {
    TDataEngine engine;
    // Declared outside the block so that the path is still known after the session has ended.
    std::string folder;
    {
        TDataSession session(engine);
        folder = session.GetPrivateDir();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.back(), '\\');
        // rfind with position 0 looks at the start alone, so this tests for a prefix: the folder
        // lies in the temporary directory and its name begins with the session prefix.
        EXPECT_EQ(folder.rfind(TempDirectory() + PrivateFolderPrefix, 0), 0u) << folder;
        EXPECT_EQ(session.GetPrivateDir(), folder);
        struct stat info {};
        ASSERT_EQ(stat(OsPath(folder).c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask drops the file type and keeps the permission bits. 0700 gives access to the
        // owner and to nobody else, as temporary tables may hold private data.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // A temporary table left behind goes with the folder.
        std::ofstream(OsPath(folder) + "/123450.dat") << "left over";

        // A folder the program sets takes over; clearing it brings the own one back.
        session.SetPrivateDir("\\data\\tmp");
        EXPECT_EQ(session.GetPrivateDir(), "\\data\\tmp\\");
        session.SetPrivateDir("");
        // The own folder was kept while the other one was in use; the same path returns, not a
        // newly made one.
        EXPECT_EQ(session.GetPrivateDir(), folder);
    }
    // The leftover file made the folder non-empty, so it has to be removed together with its
    // contents.
    EXPECT_FALSE(std::filesystem::exists(OsPath(folder)));
}

TEST(SessionPrivateFolder, NoFolderCanBeMadeRaisesTheOsError) {
    TDataEngine engine;
    const char* saved = std::getenv("TMPDIR");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards saved serves just to tell whether the variable was set at all.
    const std::string previous = saved ? saved : "";
    setenv("TMPDIR", "/nonexistent-varnok-folder", 1);
    TDataSession session(engine);
    // The session was built without complaint: the folder is made when first asked for, so the
    // error appears here and not in the constructor.
    try {
        session.GetPrivateDir();
        ADD_FAILURE() << "a private folder was made";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_OSENOENT);
    }
    // Puts the process environment back for later tests. A variable that was not set is removed,
    // since an empty value is not the same as none.
    if (saved)
        setenv("TMPDIR", previous.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// ---- Table passwords --------------------------------------------------------

TEST(TablePasswords, DigestCipherAndTheTableTest) {
    TDataEngine engine;
    TDataSession session(engine);
    TDataPassword password(&session);
    // An entry without a password answers false instead of using a cipher it does not have.
    EXPECT_FALSE(password.CheckDigest(StoredValueOf(engine, "secret")));  // no cipher yet

    password.SetPassword("secret");
    TMD5Digest digest;
    MD5DigestOfText("secret", digest);
    EXPECT_EQ(password.PasswordDigest(), digest);
    EXPECT_EQ(password.Password(), "secret");
    ASSERT_NE(password.CipherContext(), nullptr);
    EXPECT_GT(password.CipherContextSize(), 0);

    const auto stored = StoredValueOf(engine, "secret");
    EXPECT_TRUE(password.CheckDigest(stored));
    EXPECT_TRUE(password.CheckDigest(stored));  // the chain starts anew each time
    // Case counts: "Secret" has another digest and so another key, and its stored value does not
    // fit.
    EXPECT_FALSE(password.CheckDigest(StoredValueOf(engine, "Secret")));
    std::array<uint8_t, 16> zeros{};
    EXPECT_FALSE(password.CheckDigest(zeros));
}

TEST(TablePasswords, TextComparesExactlyAndIsCutTo255) {
    TDataEngine engine;
    TDataSession session(engine);
    TDataPassword password(&session);
    password.SetPassword("Secret");
    const struct { const char* text; bool same; } cases[] = {
        {"Secret", true}, {"secret", false}, {"Secret ", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(password.SameText(c.text), c.same) << c.text;

    const std::string longText(300, 'k');
    password.SetPassword(longText);
    EXPECT_EQ(password.Password(), std::string(255, 'k'));
    // The text to compare is cut to 255 as well, so the 300 letters match the 255 that were
    // stored.
    EXPECT_TRUE(password.SameText(longText));
    EXPECT_TRUE(password.SameText(std::string(255, 'k')));
}

TEST(TablePasswords, CopySharesTheCipherAndOutlivesTheOriginal) {
    TDataEngine engine;
    TDataSession session(engine);
    const auto stored = StoredValueOf(engine, "pw");
    TDataPassword copy(&session);
    {
        TDataPassword original(&session);
        original.SetPassword("pw");
        // Assign hands over the same cipher context instead of building a second one. The copy
        // reports size 0 although it has a context, so the size cannot be used to tell whether a
        // cipher is present.
        copy.Assign(original);
        EXPECT_EQ(copy.CipherContext(), original.CipherContext());
        EXPECT_EQ(copy.CipherContextSize(), 0);
        EXPECT_EQ(copy.Password(), "pw");
    }
    // A table's copy keeps working after the session's password is gone.
    EXPECT_TRUE(copy.CheckDigest(stored));
}

TEST(SessionPasswords, AddingKeepsOneEntryPerTextAndIgnoresEmpty) {
    TDataEngine engine;
    TDataSession session(engine);
    session.AddPassword("");
    EXPECT_TRUE(session.Passwords().empty());
    session.AddPassword("alpha");
    session.AddPassword("alpha");
    // Differs from "alpha" by case and is therefore a second entry. Of the four calls two add
    // something: the empty text and the repeated "alpha" do not.
    session.AddPassword("Alpha");
    ASSERT_EQ(session.Passwords().size(), 2u);
    EXPECT_TRUE(session.PasswordExists("alpha"));
    EXPECT_FALSE(session.PasswordExists("ALPHA"));
    // The lookup returns the session's own object, not a copy, so the pointer must not be deleted
    // by the caller.
    EXPECT_EQ(session.FindPassword("Alpha"), session.Passwords()[1].get());
    EXPECT_EQ(session.FindPassword("beta"), nullptr);
    EXPECT_EQ(session.Passwords()[0]->Session(), &session);
}

TEST(SessionPasswords, RemovedPasswordComesBackAsTheSameObject) {
    TDataEngine engine;
    TDataSession session(engine);
    session.AddPassword("alpha");
    // Raw pointers kept for comparison. They stay valid because removing and adding again moves
    // the object between the two lists without making a new one.
    TDataPassword* alpha = session.Passwords()[0].get();
    TCipherContext* cipher = alpha->CipherContext();

    // Removing a text that is not listed changes nothing and raises nothing.
    session.RemovePassword("nothing");
    EXPECT_EQ(session.Passwords().size(), 1u);
    session.RemovePassword("alpha");
    EXPECT_TRUE(session.Passwords().empty());
    ASSERT_EQ(session.RemovedPasswords().size(), 1u);
    // A removed password keeps digest and cipher for its tables, not its text.
    EXPECT_EQ(alpha->Password(), "");
    EXPECT_TRUE(alpha->CheckDigest(StoredValueOf(engine, "alpha")));
    // The removed entry would still fit this value, as the line above shows, but the search covers
    // the active list alone. Otherwise a removed password would go on opening tables.
    EXPECT_EQ(session.FindTablePassword(StoredValueOf(engine, "alpha")), nullptr);

    // The removed entry has no text left to compare, so it must be recognised by what it kept. Its
    // text is filled in again and the old cipher is used further, which keeps earlier copies and
    // this entry on one context.
    session.AddPassword("alpha");
    ASSERT_EQ(session.Passwords().size(), 1u);
    EXPECT_EQ(session.Passwords()[0].get(), alpha);
    EXPECT_EQ(alpha->CipherContext(), cipher);
    EXPECT_EQ(alpha->Password(), "alpha");
    EXPECT_TRUE(session.RemovedPasswords().empty());
}

TEST(SessionPasswords, RemoveAllMovesLastFirstAndFindTablePasswordTakesTheFirstFit) {
    TDataEngine engine;
    TDataSession session(engine);
    for (const char* text : {"a", "b", "c", "b2"}) session.AddPassword(text);
    EXPECT_EQ(session.FindTablePassword(StoredValueOf(engine, "c")), session.Passwords()[2].get());
    // A value that fits none of the entries gives null, so callers have to test the result.
    EXPECT_EQ(session.FindTablePassword(StoredValueOf(engine, "z")), nullptr);

    // Remembers the objects in the order they were added, to follow them into the other list.
    std::vector<const TDataPassword*> before;
    for (const auto& p : session.Passwords()) before.push_back(p.get());
    session.RemoveAllPasswords();
    EXPECT_TRUE(session.Passwords().empty());
    ASSERT_EQ(session.RemovedPasswords().size(), 4u);
    // Entries are taken from the end, so the order is reversed: "b2" from index 3 comes to index
    // 0, and "a" from index 0 to index 3.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(session.RemovedPasswords()[i].get(), before[3 - i]);

    // Ownership passes to the caller and the text is set again. The entry has left the removed
    // list, so a second request for it finds nothing.
    std::unique_ptr<TDataPassword> b = session.TakeRemovedPassword("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b.get(), before[1]);
    EXPECT_EQ(b->Password(), "b");
    EXPECT_EQ(session.TakeRemovedPassword("b"), nullptr);
    // Frees the three entries left in the list; the one taken above belongs to the local pointer
    // and is not affected.
    session.FreeRemovedPasswords();
    EXPECT_TRUE(session.RemovedPasswords().empty());
}

// ---- Hooks and local access -------------------------------------------------

struct PasswordProbe {
    // Must be set before the hook is called, because the hook uses it without a test for null.
    TDataSession* Session = nullptr;
    int Calls = 0;
    bool Answer = true;
};

// Adds a password to the session while the session is asking for one, then returns the probe's
// answer. The context is cast to PasswordProbe, so tests that install this function with the
// address of an int must not call DoPassword.
bool PasswordHook(void* context) {
    auto* probe = static_cast<PasswordProbe*>(context);
    ++probe->Calls;
    probe->Session->AddPassword("given");
    return probe->Answer;
}

TEST(SessionHooks, DoPasswordAsksTheHook) {
    TDataEngine engine;
    TDataSession session(engine);
    // With no hook installed there is nobody to ask, and the answer is false.
    EXPECT_FALSE(session.DoPassword());
    PasswordProbe probe{.Session = &session, .Answer = true};
    session.SetPasswordHook(&probe, PasswordHook);
    EXPECT_TRUE(session.DoPassword());
    EXPECT_EQ(probe.Calls, 1);
    EXPECT_TRUE(session.PasswordExists("given"));
    probe.Answer = false;
    EXPECT_FALSE(session.DoPassword());
    // A null function uninstalls the hook even though a context is given. The count stays at 2,
    // from one accepted and one refused call, so the last DoPassword did not reach it.
    session.SetPasswordHook(&probe, nullptr);
    EXPECT_FALSE(session.DoPassword());
    EXPECT_EQ(probe.Calls, 2);
}

TEST(SessionHooks, LocalAccessPutsThePasswordHookAsideAndBack) {
    TDataEngine engine;
    TDataSession session(engine);
    // These are never read; their distinct addresses show which hook is installed.
    int server = 0, component = 0;
    session.SetPasswordHook(&server, PasswordHook);
    // Copies the current hook into the saved slot and leaves it in use, so both slots hold the
    // server's hook for now.
    session.SetLocalAccess(true);
    EXPECT_EQ(session.Hooks().SavedPasswordHook.Context, &server);
    EXPECT_EQ(session.Hooks().PasswordHook.Context, &server);  // still installed
    // Program code running meanwhile installs its own hook.
    session.SetPasswordHook(&component, PasswordHook);
    // Saving again here would overwrite the server's hook with the component's, and the server's
    // would be lost.
    session.SetLocalAccess(true);  // no change: nothing moves
    EXPECT_EQ(session.Hooks().SavedPasswordHook.Context, &server);
    // The saved hook replaces whatever was installed in the meantime, and the saved slot is
    // emptied.
    session.SetLocalAccess(false);
    EXPECT_EQ(session.Hooks().PasswordHook.Context, &server);
    EXPECT_FALSE(session.Hooks().SavedPasswordHook.Installed());
}

TEST(SessionHooks, ServesRemoteClientOnlyOnAServerWithoutLocalAccess) {
    TDataEngine engine;
    TDataSession session(engine);
    EXPECT_FALSE(session.ServesRemoteClient());
    engine.SetIsServer(true);
    EXPECT_TRUE(session.ServesRemoteClient());
    // Local access wins over the server setting, so the same session counts as local until it is
    // switched off again.
    session.SetLocalAccess(true);
    EXPECT_FALSE(session.ServesRemoteClient());
}

TEST(SessionHooks, ServerHooksAnswerOrDoNothing) {
    TDataEngine engine;
    TDataSession session(engine);
    // Filled beforehand to show that the folder is cleared when no hook is there to resolve it.
    // The rights below behave differently: without a hook they keep the value passed in.
    std::string folder = "stale";
    session.DoResolveDatabase("sales", folder, 255);
    EXPECT_EQ(folder, "");
    TDatabaseRights rights = 0x5;
    session.DoGetDatabaseRights("sales", rights);
    EXPECT_EQ(rights, 0x5u);
    // Without a hook the check does nothing, so every right passes.
    session.DoCheckRights(nullptr, drCreate);

    session.SetResolveDatabaseHook(nullptr, [](void*, const std::string& name, std::string& f, size_t) {
        f = "\\srv\\" + name + "\\";
    });
    session.DoResolveDatabase("sales", folder, 8);
    // The hook's full answer has 11 characters. With a capacity of 8, the five of "\\srv\\" and
    // the first three of "sales" remain.
    EXPECT_EQ(folder, "\\srv\\sal");  // kept within the capacity
    session.SetDatabaseRightsHook(nullptr, [](void*, const std::string&, TDatabaseRights& r) { r = 0x7FF; });
    session.DoGetDatabaseRights("sales", rights);
    EXPECT_EQ(rights, 0x7FFu);
    // A hook refuses by throwing and allows by returning. DoCheckRights lets the exception
    // through, so the caller's operation stops there.
    session.SetCheckRightsHook(nullptr, [](void*, TDataDirectory*, TDatabaseRight right) {
        if (right == drCreate) throw platform::EDatabaseError("no create right");
    });
    EXPECT_NO_THROW(session.DoCheckRights(nullptr, drRead));
    EXPECT_THROW(session.DoCheckRights(nullptr, drCreate), platform::EDatabaseError);
}

TEST(SessionHooks, ServerThreadBecomesTheContextOfInstalledHooks) {
    DatabaseFactoryScope factory;
    TDataEngine engine;
    TDataSession session(engine);
    int old = 0, thread = 0;
    // The hooks start with the same context, so a later difference can come from SetServerThread
    // alone.
    session.SetOnRemoteLogin(&old, [](void*, std::string&, std::string&, bool&) {});
    session.SetOnRemoteTimeout(&old, [](void*, bool&) {});
    session.SetOnRemoteSendProgress(&old, [](void*, int32_t, uint16_t) {});
    session.SetOnRemoteTrace(&old, [](void*, const TTraceRecord&) {});
    session.SetCheckRightsHook(&old, [](void*, TDataDirectory*, TDatabaseRight) {});
    session.SetOnRemoteProcedureProgress(&old, [](void*, const std::string&, uint16_t, bool&) {});
    session.SetPasswordHook(&old, PasswordHook);
    // Has to come before the component's hook is installed, or the saved slot would receive the
    // wrong one.
    session.SetLocalAccess(true);  // the server's password hook is the saved one now
    int component = 0;
    session.SetPasswordHook(&component, PasswordHook);
    TDataDirectory* directory = session.OpenDatabase("db", "\\data", false, false, false);

    session.SetServerThread(&thread);
    const TSessionHooks& hooks = session.Hooks();
    EXPECT_EQ(hooks.OnRemoteLogin.Context, &thread);
    // The timeout hook is the exception among the installed ones: it keeps the context it was
    // given.
    EXPECT_EQ(hooks.OnRemoteTimeout.Context, &old);
    EXPECT_EQ(hooks.OnRemoteSendProgress.Context, &thread);
    EXPECT_EQ(hooks.OnRemoteTrace.Context, &thread);
    EXPECT_EQ(hooks.CheckRightsHook.Context, &thread);
    EXPECT_EQ(hooks.OnRemoteProcedureProgress.Context, &thread);
    EXPECT_EQ(hooks.OnRemoteReceiveProgress.Context, nullptr);  // not installed
    // While local access is on, the server's password hook sits in the saved slot and is the one
    // updated. The active slot belongs to the component and must keep its own context.
    EXPECT_EQ(hooks.SavedPasswordHook.Context, &thread);
    EXPECT_EQ(hooks.PasswordHook.Context, &component);
    // The thread is also passed on to databases that are already open.
    EXPECT_EQ(FakeDatabase::Of(directory)->ServerThread, &thread);

    session.SetLocalAccess(false);
    // The server's hook is back in the active slot, so the new context now goes there.
    session.SetServerThread(&old);
    EXPECT_EQ(session.Hooks().PasswordHook.Context, &old);
}

// ---- The engine's list of sessions ------------------------------------------

TEST(EngineSessions, CreateFreeAndFreeAllLastFirst) {
    DatabaseFactoryScope factory;
    TDataEngine engine;
    TDataEngine other;
    // A session of another engine, used below to show that an engine frees just the sessions in
    // its own list.
    TDataSession* foreign = other.CreateSession();
    TDataSession* first = engine.CreateSession();
    TDataSession* second = engine.CreateSession();
    TDataSession* third = engine.CreateSession();
    EXPECT_EQ(engine.SessionCount(), 3u);
    EXPECT_EQ(&first->Engine(), &engine);
    first->OpenDatabase("first", "\\a", false, false, false);
    second->OpenDatabase("second", "\\b", false, false, false);
    third->OpenDatabase("third", "\\c", false, false, false);

    engine.FreeSession(foreign);  // not this engine's: left alone
    EXPECT_EQ(engine.SessionCount(), 3u);
    EXPECT_EQ(other.SessionCount(), 1u);
    engine.FreeSession(second);
    EXPECT_EQ(engine.SessionCount(), 2u);
    EXPECT_EQ(DatabaseEvents(), std::vector<std::string>{"free second"});
    engine.FreeSessions();
    EXPECT_EQ(engine.SessionCount(), 0u);
    // Of the two sessions left, the third goes before the first, so the freeing runs from the end
    // of the list. The middle one had already been freed on its own.
    EXPECT_EQ(DatabaseEvents(), (std::vector<std::string>{"free second", "free third", "free first"}));
}

// A database whose table file is still open when the engine goes.
struct OpenFileProbe {
    TDataEngine* Engine = nullptr;
    TBaseFile* File = nullptr;
    int32_t Handle = 0;
    // Starts at -1, so a final 0 proves that the close really ran and succeeded.
    int32_t CloseResult = -1;
};
// The factory function has no parameter for a probe and finds it here. It must be set before a
// database is opened through that factory.
OpenFileProbe* FileProbe = nullptr;

std::unique_ptr<TSessionDatabase> DatabaseWithOpenFile(TDataSession& session, const std::string& folder,
                                                       const std::string& name) {
    auto database = std::make_unique<FakeDatabase>(session, folder, name);
    // The callback captures this copy of the pointer, so it does not depend on the global when the
    // database is freed later. The probe itself must outlive the database.
    OpenFileProbe* probe = FileProbe;
    probe->Handle = probe->Engine->CreateFile("t.dat", true, probe->File, false, false);
    database->OnFree = [probe] {
        // Runs when the database is freed. It needs the engine's file registration to be still in
        // place, which is what the result is meant to show.
        probe->CloseResult = probe->Engine->CloseFile(probe->File, true, probe->Handle);
    };
    return database;
}

TEST(EngineSessions, EngineFreesItsSessionsWhileTheirFilesAreStillRegistered) {
    // Replaces the plain fake with one that opens a file while it is being made.
    DatabaseFactoryScope factory(DatabaseWithOpenFile);
    OpenFileProbe probe;
    FileProbe = &probe;
    {
        TDataEngine engine;
        probe.Engine = &engine;
        engine.Activate("varnok.lck");
        // Not freed by the test: the end of the block destroys the engine, which must free this
        // session itself before it drops its registered files.
        TDataSession* session = engine.CreateSession();
        session->OpenDatabase(MemoryDatabaseName, "", false, false, false);
        // Confirms that the factory ran and the file was opened; without that, the check after the
        // block would prove nothing about the order.
        ASSERT_GT(probe.Handle, 0);
    }
    EXPECT_EQ(probe.CloseResult, 0);
    FileProbe = nullptr;
}

}  // namespace
}  // namespace varnok4
