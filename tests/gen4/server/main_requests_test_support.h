// A main server with one configured database "Stock" holding the table
// "Parts" (Id, Name; 20 records), the users Ann (every right on Stock) and Bob
// (none), and logged-in raw clients.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/table_file_test_support.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/os.h"
#include "server_test_support.h"

namespace varnok4_test {

using Fill = std::function<void(varnok4::TMessageWriter&)>;

// The fixture brings up an engine and a main server, configures a database with its users and
// fills a table, then hands tests clients that are already logged in. Table data is made through
// local sessions of the same engine the server uses, so it needs no requests and no rights.
// Request bodies are passed around as Fill functions that write their fields when the request is
// built, and the readers take replies apart in the same field order. SetUp has to run in its
// order, since the configuration belongs to the started server and the tables need an active
// engine.
inline Fill U32(uint32_t value) {
    return [value](varnok4::TMessageWriter& w) { w.WriteU32(value); };
}

class MainServerFixture : public ServerFixture {
public:
    // The engine's own server object stands idle: the fixture runs its server.
    struct IdleServer : varnok4::TDataServer {
        void StartAdminServer() override {}
        void StartMainServer() override {}
    };
    // Activation takes its server object from the registered factory. The idle one is registered
    // just for this call, and the previous factory is put back right after it.
    void ActivateEngine() {
        const auto previous = varnok4::RegisterDataServerFactory(
            [](varnok4::TDataEngine&, const varnok4::TDataServerSettings&) -> std::unique_ptr<varnok4::TDataServer> {
                return std::make_unique<IdleServer>();
            });
        Installed.Engine.Activate(varnok4::DefaultLockFileName);
        varnok4::RegisterDataServerFactory(previous);
    }

    static constexpr int PartCount = 20;
    // Kept as a member so that tests can compare the mask a reply carries with the one granted.
    const varnok4::TDatabaseRights AnnRights = varnok4::TConfiguration::AllRights();

    void SetUp() override {
        ServerFixture::SetUp();
        ActivateEngine();
        Start();
        // The folder has to exist before a local session opens the database in it and creates the
        // table.
        std::filesystem::create_directory(Folder.Os("stock"));
        varnok4::TConfiguration& config = Server->Configuration();
        ASSERT_TRUE(config.AddDatabase("Stock", "", Folder.Name("stock"), BadDirectory));
        ASSERT_TRUE(config.AddUser("Ann", "pw", "", false, 10));
        ASSERT_TRUE(config.AddUser("Bob", "pw", "", false, 10));
        // Bob gets no such entry, which is what makes him a valid user without access to Stock.
        ASSERT_TRUE(config.AddDatabaseUser("Stock", "Ann", AnnRights));
        WithDatabase("Stock", Folder.Name("stock"), [&](varnok4::TDataDirectory& directory) {
            MakeParts(directory, "Parts");
        });
    }

    // Replaces the whole mask, so a right left out is taken away: granting read and backup removes
    // restore. A failed assertion ends only this helper, and the calling test runs on with the
    // failure recorded.
    void GrantAnn(varnok4::TDatabaseRights rights) {
        ASSERT_TRUE(Server->Configuration().ModifyDatabaseUser("Stock", "Ann", rights));
    }

    std::unique_ptr<FrameClient> LoggedIn(const std::string& clientName = "pc1",
                                          int64_t version = varnok4::WireVersion,
                                          const std::string& user = "Ann") {
        auto client = Client();
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. A client is handed back even if a step failed.
        EXPECT_NE(client->Connect(clientName, version), 0u);
        EXPECT_EQ(client->Login(user, "pw", WireDigest()), 0);
        return client;
    }

    // Opens the database (keep-tables-open byte clear) and answers its handle;
    // the read-only byte is left to read.
    uint32_t OpenDatabase(FrameClient& client, const std::string& name) {
        const int code = client.Ask(varnok4::REQUEST_OPENDATADIR, [&](auto& w) {
            w.WriteText(name);
            w.WriteU8(0);
        });
        EXPECT_EQ(code, 0) << name;
        // Answers 0 after a failure, which the server takes for no valid handle, so later requests
        // fail too instead of hitting some other database.
        return code == 0 ? client.Reply->ReadU32() : 0;
    }

    static std::vector<std::string> ReadNames(FrameClient& client) {
        // The list is a 32-bit count followed by that many texts. The reply must stand at the
        // count, so any fields before it have to be read first.
        std::vector<std::string> names(client.Reply->ReadU32());
        for (std::string& name : names) name = client.Reply->ReadText();
        return names;
    }

    static Fill BackupFields(uint32_t database, const std::string& file, bool progress = false, bool log = false) {
        // Captures by value, since the function runs only after this one has returned and its
        // parameters are gone.
        return [=](varnok4::TMessageWriter& w) {
            w.WriteU32(database);
            w.WriteText(file);
            w.WriteText("nightly");
            w.WriteU8(0);
            // A list of one table, "Parts"; the count has to agree with the names written after
            // it.
            w.WriteU32(1);
            w.WriteText("Parts");
            w.WriteU8(progress ? 1 : 0);
            w.WriteU8(log ? 1 : 0);
        };
    }

    // Receives until a reply that is no callback message, answering those that
    // wait with the defaults and keeping their kinds.
    static bool AnswerCallbacks(FrameClient& client, std::vector<uint16_t>& kinds) {
        for (;;) {
            // False means that no final reply came; the kinds seen until then stay in the vector.
            if (!client.Receive()) return false;
            // Any other code is the final reply, error or not. It is left unread in the client for
            // the caller to check.
            if (client.Reply->Code() != varnok4::VARNOK_REMOTECALLBACK) return true;
            const varnok4::TCallbackMessage message = ReadCallbackMessage(*client.Reply, varnok4::WireVersion, 0);
            // Recorded before the test for an answer, so kinds that expect none, which are only
            // noted, show up as well.
            kinds.push_back(message.Kind);
            if (!varnok4::CallbackExpectsAnswer(message.Kind)) continue;
            // The answer is laid out by the kind of the message it belongs to. The result of
            // sending isn't checked here; a broken connection shows at the next Receive.
            client.Send(varnok4::REQUEST_CALLBACKRESPONSE, [&](auto& w) {
                WriteCallbackAnswer(w, message.Kind, varnok4::TCallbackAnswer{});
            });
        }
    }

    // Runs `use` on a database of a local session of the server's engine.
    void WithDatabase(const std::string& name, const std::string& folder,
                      const std::function<void(varnok4::TDataDirectory&)>& use) {
        // Session and directory live only for this call, so `use` must not keep the reference. The
        // directory is closed before the session that opened it is freed.
        varnok4::TDataSession* session = Installed.Engine.CreateSession();
        varnok4::TDataDirectory* directory = session->OpenDatabase(name, folder, false, true, false);
        use(*directory);
        session->CloseDatabase(directory, true);
        Installed.Engine.FreeSession(session);
    }

    static void CreateTable(varnok4::TDataDirectory& directory, const std::string& name,
                            varnok4::TTableDefinition& definition) {
        // This cursor serves only to create the table and is gone on return, before the callers
        // open their own on the same table.
        varnok4::TDataCursor creator(directory);
        creator.SetTableName(name);
        creator.Exclusive = true;
        creator.CreateTable(definition);
    }

    // Id, Name ("Part01" ...), the primary index on RecordID.
    static void MakeParts(varnok4::TDataDirectory& directory, const std::string& name, int count = PartCount) {
        varnok4::TTableDefinition definition;
        definition.Fields = {MakeField(1, "Id", varnok4::dtInteger), MakeField(2, "Name", varnok4::dtString, 20)};
        CreateTable(directory, name, definition);
        varnok4::TDataCursor cursor(directory);
        cursor.SetTableName(name);
        cursor.OpenCursor();
        // The record size is known only once the cursor is open, so the buffer is made after
        // OpenCursor.
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        for (int i = 1; i <= count; ++i) {
            // The one buffer serves all records and is reset each time, so nothing carries over
            // from the record before.
            cursor.InitRecordBuffer(record.data());
            const int32_t id = i;
            // Room for the field's 20 characters and the closing zero. Record 7 gets "Part07", and
            // the bytes behind the text stay zero.
            char text[21] = {};
            std::snprintf(text, sizeof text, "Part%02d", i);
            cursor.PutField(1, record.data(), &id);
            cursor.PutField(2, record.data(), text);
            cursor.AppendRecord(record.data());
        }
        cursor.CloseCursor();
    }

    // Id, Memo (a BLOB); one record per value, NULL for an empty one. An
    // encrypted table when `password` is given.
    static void MakeNotes(varnok4::TDataDirectory& directory, const std::string& name,
                          const std::vector<std::string>& memos, const std::string& password = {}) {
        varnok4::TTableDefinition definition;
        definition.Fields = {MakeField(1, "Id", varnok4::dtInteger),
                             MakeField(2, "Memo", varnok4::dtBlob, 0, varnok4::dstMemo)};
        definition.Encrypted = !password.empty();
        definition.Password = password;
        // The session has to know the password before the encrypted table is created and opened.
        // It is removed again at the end, so the table doesn't stay open to this session by
        // accident.
        if (!password.empty()) directory.GetSession().AddPassword(password);
        CreateTable(directory, name, definition);
        varnok4::TDataCursor cursor(directory);
        cursor.SetTableName(name);
        cursor.OpenCursor();
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        int32_t id = 0;
        for (const std::string& memo : memos) {
            cursor.InitRecordBuffer(record.data());
            // Empty values use up a number too: the memos "a", "", "b" give the Ids 1, 2 and 3,
            // with the memo of record 2 left NULL.
            ++id;
            cursor.PutField(1, record.data(), &id);
            if (!memo.empty()) {
                int32_t size = 0;
                // The BLOB is opened on the record buffer, then written, and only then is the
                // record appended, so that the stored record includes it.
                cursor.OpenBlob(2, record.data(), varnok4::bomReadWrite, false, false, size);
                cursor.PutBlob(2, record.data(), false, int32_t(memo.size()),
                               reinterpret_cast<const uint8_t*>(memo.data()), 0);
            }
            cursor.AppendRecord(record.data());
        }
        cursor.CloseCursor();
        if (!password.empty()) directory.GetSession().RemovePassword(password);
    }

    // Holds a single record, "Part01", as the tests look only at whether the table is there. The
    // folder decides whose table it is.
    void MakeMemoryTable(const std::string& folder, const std::string& name) {
        WithDatabase(varnok4::MemoryDatabaseName, folder,
                     [&](varnok4::TDataDirectory& directory) { MakeParts(directory, name, 1); });
    }
    bool MemoryTableExists(const std::string& folder, const std::string& name) {
        // Builds the name as folder, backslash, table and the engine's data extension, and asks
        // the engine because an in-memory table is no file on disk.
        return Installed.Engine.FileExists(folder + "\\" + name + Installed.Engine.TableDataExtension(), true);
    }
    bool LoggedRequestError() {
        const auto records = Log();
        // Any entry of this category will do, whichever request caused it, so the check means most
        // right after the first expected error.
        return std::any_of(records.begin(), records.end(),
                           [](const auto& r) { return r.Category == varnok4::lcRequestError; });
    }

    bool BadDirectory = false;
};

}  // namespace varnok4_test
