// Fuzz target: the main server's request handlers, driven in process (no
// sockets) on a connection thread no listener serves. Each input is a list of
// requests run in one logged-in session that has the configured database Stock
// open with two cursors, one on the table Parts (Id, Name; 20 records) and one
// on Notes (Id, a memo; NULL, short and long values), and the procedure Tally
// the user may run. Only replies are allowed:
// a crash, a sanitizer report, an exception leaving a handler, a reply that does
// not decode or an error reply for an exception that is no engine error is a
// finding.
//
// Input: requests one after the other, each a u16 request code, a u16 length
// and that many payload bytes (the request's fields as they travel: u32 length,
// then the bytes). A 4-byte field holding 0xFEEDF001, 0xFEEDF002 or 0xFEEDF003
// is replaced by the handle of the database, the Parts cursor or the Notes
// cursor (handles are random per server), and 0xFEEDF004 anywhere in a field by
// what the memo field of the last record image an OPENBLOB answered holds (the
// opened buffer's reference); a 4-byte field holding 0xFEEDF005 by the SQL
// statement handle the last CREATESTMT answered. The connect, reconnect, login and
// session-parameter requests and the change of the user's own password are
// skipped: the session is set up by the target, and a fuzzed lock wait would
// only make it slow.
//
// Before each input the table files are put back as they were, and after it
// the session logs out, so that every input starts alike.
//
// VARNOK_SERVER_REQUESTS_SEEDS=<folder> makes the target write its seed inputs
// (real requests of every handled kind, built with the cursor's wire writers)
// into that folder when it starts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/seed_files.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/cursor/remote/cursor_wire_tables.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_stream.h"
#include "gen4/engine/cursor/remote/cursor_wire_transfer.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/server/main_thread.h"
#include "gen4/server/main_requests_test_support.h"

using namespace varnok4;

namespace {

// The first three values are consecutive and follow the order of Connection::Handles, because
// Serve turns such a placeholder into an index by subtraction: 0xFEEDF002 - 0xFEEDF001 = 1, the
// Parts cursor. Putting another value between them or changing their order would pick the wrong
// handle.
constexpr uint32_t DatabasePlaceholder = 0xFEEDF001;
constexpr uint32_t PartsPlaceholder = 0xFEEDF002;
constexpr uint32_t NotesPlaceholder = 0xFEEDF003;
// Looked for at each byte offset of a field and not just in 4-byte fields, since the reference it
// stands for lies inside a whole record image.
constexpr uint32_t BlobPlaceholder = 0xFEEDF004;
// A 4-byte field holding it becomes the handle the last CREATESTMT answered.
constexpr uint32_t StatementPlaceholder = 0xFEEDF005;

// Aborts instead of throwing, so the catch blocks around some of its callers cannot swallow it and
// the fuzzer sees a crash for the current input. Failed set-up steps end here too, so a message
// about the configuration or the table files concerns the harness and not the input.
[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "server requests finding: %s\n", what.c_str());
    std::abort();
}

// Request fields as bytes.
class Payload final : public TWireFieldWriter {
public:
    // Appends the length as a little-endian u32 and then the bytes: {'a', 'b', 'c'} becomes 03 00
    // 00 00 61 62 63, and an empty field still takes its four length bytes. Connection::Serve
    // takes this layout apart again, so the two must change together.
    void WriteField(std::span<const uint8_t> bytes) override {
        uint8_t length[4];
        PutUInt32LE(length, uint32_t(bytes.size()));
        Bytes.insert(Bytes.end(), length, length + 4);
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> Bytes;
};

// The server with its database and tables, made once.
struct Harness : varnok4_test::MainServerFixture {
    // The fixture is a unit-test class that wants a test body before it can be made. Here it is
    // made by hand with new, and nothing calls the body.
    void TestBody() override {}

    // Builds the server in steps that lean on each other: engine settings, server object, folder,
    // configuration, tables, and last the copies in Pristine. The configuration is made just once
    // and RestoreFiles does not touch it, so a request that changed it would carry over into later
    // inputs.
    Harness() {
        Installed.Engine.SetIsServer(true);
        Settings.ServerConfigFileName = Folder.Name("server");
        ActivateEngine();
        Server = std::make_unique<TDataServerObject>(Installed.Engine, Settings);
        std::filesystem::create_directory(Folder.Os("stock"));
        TConfiguration& config = Server->Configuration();
        bool bad = false;
        // The chain stops at the first refusal, and its order matters: the database and the user
        // exist before the right that joins them, and the procedure before the right to run it.
        // Ann, "pw", Stock and Tally are the names the Connection constructor and the seeds rely
        // on.
        if (!config.AddDatabase("Stock", "", Folder.Name("stock"), bad) || !config.AddUser("Ann", "pw", "", false, 10) ||
            !config.AddDatabaseUser("Stock", "Ann", TConfiguration::AllRights()) || !config.AddProcedure("Tally", "") ||
            !config.AddProcedureUser("Tally", "Ann", ProcedureRunRight))
            Finding("the configuration refused the set-up");
        WithDatabase("Stock", Folder.Name("stock"), [](TDataDirectory& directory) {
            MakeParts(directory, "Parts");
            // The third memo, 70000 bytes, is longer than a u16 can count. WriteSeeds takes its
            // Notes record from this place in the list, so the blob seeds have a long value to
            // work on.
            MakeNotes(directory, "Notes", {"", "short", std::string(70000, 'n')});
        });
        // Read after WithDatabase has returned, so the copies hold the finished tables. Files are
        // taken whole and by path, whatever their number or extension.
        for (const auto& entry : std::filesystem::directory_iterator(Folder.Os("stock"))) {
            std::ifstream in(entry.path(), std::ios::binary);
            Pristine.push_back({entry.path(), std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
        }
    }

    // The table files as they were made; nothing else in the folder.
    void RestoreFiles() {
        // Emptying the folder first gets rid of files a request added, such as the tables Made,
        // PartsCopy or Renamed; writing the copies back would only replace files of the same name.
        for (const auto& entry : std::filesystem::directory_iterator(Folder.Os("stock")))
            std::filesystem::remove(entry.path());
        for (const auto& [path, bytes] : Pristine) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            // A full disk is no finding of the server's.
            if (!out.flush()) Finding("the table files could not be put back (is the disk full?)");
        }
    }

    // Path and full content of each table file, filled once by the constructor and only read
    // afterwards.
    std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> Pristine;
};

// Made by LLVMFuzzerInitialize and shared by all inputs, since setting up a server for each one
// would be slow. It is deleted at exit.
Harness* gHarness = nullptr;

// One connection in process, logged in with the database and both cursors open.
class Connection {
public:
    // Goes through the same steps as a client: connect, log in, set the session parameters, open
    // the database, open the cursors. Each uses what the one before it set up, and Ask makes any
    // answer but 0 a finding, so once the constructor is done the three handles are known to be
    // good.
    explicit Connection(Harness& harness) : Engine(harness.Installed.Engine), Thread(*harness.Server) {
        Ask(REQUEST_CONNECTPARAMS, [](TMessageWriter& w) {
            WriteConnectRequest(w, {.Encrypted = false, .ClientName = "fuzz", .ClientThreadId = 1});
        });
        Ask(REQUEST_LOGIN, [&](TMessageWriter& w) {
            // The cipher is keyed with the server's own digest, taken straight from the server
            // object, so that the server can read the login fields.
            TCipherContext cipher = Engine.CryptoInit(harness.Server->EncryptionDigest());
            WriteLoginRequest(w, Engine, cipher, "Ann", "pw");
        });
        Ask(REQUEST_SESSIONPARAMS, [](TMessageWriter& w) {
            // One retry and a wait of 1 keep a request that meets a lock from holding up the
            // fuzzer.
            WriteSessionParams(w, {.LockRetryCount = 1, .LockWaitTime = 1, .ProgressSteps = 4});
        });
        // The handle is read from the reply at once, because the next request replaces the reply
        // object. Handles[0] must be set before OpenCursor runs, which sends it along with the
        // request for a new cursor.
        Handles[0] = Ask(REQUEST_OPENDATADIR, [](TMessageWriter& w) {
                         w.WriteText("Stock");
                         w.WriteBool(false);
                     }).ReadU32();
        Handles[1] = OpenCursor("Parts");
        Handles[2] = OpenCursor("Notes");
        // Looks into the server's session directly, which works because client and server share a
        // process. The record size and the memo's place are taken from the real cursor, so they
        // follow the table layout instead of being fixed numbers.
        TDataCursor& notes = *ServerThread().ServerSession()->Objects.Find(Handles[2], okCursor)->Cursor;
        NotesRecordSize = size_t(notes.GetRecordSize());
        // The value starts one byte after the field's null flag, hence the + 1. Field 2 is the
        // memo of Notes.
        NotesBlobOffset = size_t(notes.GetFieldDescriptorAt(2)->NullOffset()) + 1;
    }

    // Where the memo field's reference lies in a Notes record image.
    size_t BlobOffset() const { return NotesBlobOffset; }

    ~Connection() {
        // An input may have logged out by itself, and then there is no session left to end.
        // Otherwise the logout runs here, while Thread and Reply are still alive, and frees the
        // session with its cursors before the table files are replaced.
        if (Thread.Session() != nullptr) Serve(REQUEST_LOGOUT, std::span<const uint8_t>());
    }

    // Serves a request whose fields are `payload` as the input lays them out:
    // each field its u32 length (cut to the bytes left), then its bytes.
    TMessageReader& Serve(uint16_t code, std::span<const uint8_t> payload) {
        // The fields are unpacked and written again one by one, so the frame around them is well
        // formed even when the input is not. The fuzzer's bytes thus reach the handlers instead of
        // failing at the frame check.
        TMessageWriter request(Engine);
        request.SetCode(code);
        request.Begin();
        // Up to three bytes left at the end cannot hold a length and are dropped. A length of zero
        // is fine: it gives an empty field and still moves on by 4.
        while (payload.size() >= 4) {
            // Cut to what is there: with 10 bytes left and a length of 100, the field gets 6 bytes
            // and the loop ends. The later subspan depends on this bound.
            const size_t length = std::min<size_t>(GetUInt32LE(payload.data()), payload.size() - 4);
            // A copy, because the placeholders are replaced in place and the fuzzer's input must
            // not be changed.
            std::vector<uint8_t> field(payload.begin() + 4, payload.begin() + 4 + std::ptrdiff_t(length));
            if (length == 4) {
                const uint32_t value = GetUInt32LE(field.data());
                // The test looks at the value as it came in, so a random handle just put in is not
                // taken for a placeholder by the statement check below.
                if (value >= DatabasePlaceholder && value <= NotesPlaceholder)
                    PutUInt32LE(field.data(), Handles[value - DatabasePlaceholder]);
                // Statement is 0 until a CREATESTMT has succeeded, so a placeholder used too early
                // becomes handle 0. That is a legitimate input: the server has to answer it with
                // an error reply.
                if (value == StatementPlaceholder) PutUInt32LE(field.data(), Statement);
            }
            // The bound is written i + 4 <= size because size - 4 would wrap around for fields
            // shorter than four bytes. Before a successful OPENBLOB the reference put in is 0.
            for (size_t i = 0; i + 4 <= field.size(); ++i)
                if (GetUInt32LE(field.data() + i) == BlobPlaceholder) PutUInt32LE(field.data() + i, OpenedBlob);
            request.WriteField(field);
            payload = payload.subspan(4 + length);
        }
        TMessageReader& reply = Serve(request);
        // Picks up the new handle for the requests that follow in the same input. Reading moves
        // the reply's position on, so a caller of this overload cannot expect to read the handle
        // again.
        if (code == REQUEST_CREATESTMT && reply.Code() == 0) {
            try {
                Statement = reply.ReadU32();
            } catch (const std::exception&) {
                // A reply without its handle leaves the last one.
            }
        }
        if (code == REQUEST_OPENBLOB && reply.Code() == 0 && Thread.Session() != nullptr) {
            // Sized for a Notes record. The reference is taken only when the field fills the image
            // exactly, since NotesBlobOffset means nothing in a record of another table; otherwise
            // the earlier reference stays.
            std::vector<uint8_t> image(NotesRecordSize);
            try {
                if (reply.ReadField(image) == image.size()) OpenedBlob = GetUInt32LE(image.data() + NotesBlobOffset);
            } catch (const std::exception&) {
                // Another cursor's reply: its image has another size.
            }
        }
        return reply;
    }

    // For requests that must succeed: an error reply, allowed for fuzzed requests, is a finding
    // here. The reference returned points into Reply and is good until the next request, so fields
    // have to be read before asking again.
    TMessageReader& Ask(uint16_t code, const std::function<void(TMessageWriter&)>& fill) {
        TMessageWriter request(Engine);
        request.SetCode(code);
        request.Begin();
        fill(request);
        TMessageReader& reply = Serve(request);
        if (reply.Code() != 0) Finding("set-up request " + std::to_string(code) + " answered " + std::to_string(reply.Code()));
        return reply;
    }

    // Takes 0 for the database, 1 for the Parts cursor and 2 for the Notes cursor. The index is
    // not checked.
    uint32_t Handle(int which) const { return Handles[which]; }
    TServerThread& ServerThread() { return Thread; }

private:
    // Serves the request and checks its reply; the reply, to read its fields.
    TMessageReader& Serve(TMessageWriter& request) {
        request.Finish({});
        const uint16_t code = request.Code();
        try {
            // The frame was built by TMessageWriter and not by the fuzzer, so a refusal cannot be
            // blamed on the input's bytes.
            if (!Thread.ServeFrame(request.Message())) Finding("a request frame was refused");
        } catch (const std::exception& error) {
            Finding(std::string("an exception left a handler: ") + error.what());
        }
        // A logout frees the session and answers nothing.
        if (code == REQUEST_LOGOUT && Thread.Session() == nullptr) return *Reply;
        // A new reader for each reply, so no position or content of the last one is left. This is
        // what ends the life of references returned earlier.
        Reply = std::make_unique<TMessageReader>(Engine);
        if (!Reply->SetFrame(Thread.Reply().Message(), MaxFrameAfterLogin, Engine.EngineSignatureDigest()) ||
            !Reply->Decode(nullptr, MaxFrameAfterLogin))
            Finding("a reply that does not decode, to request " + std::to_string(code));
        // This code marks an exception that was not an engine error. Other error codes are proper
        // answers to a bad request and pass through to the caller.
        if (Reply->Code() == VARNOK_REMOTEUNKNOWN) {
            std::string message;
            try {
                message = ReadErrorBody(*Reply, WireVersion).MessageText;
            } catch (const std::exception&) {
                // The finding is the code; the text only helps.
            }
            Finding("request " + std::to_string(code) + " failed without an engine error: " + message);
        }
        return *Reply;
    }

    // Opening takes two requests: the first makes a cursor for the database and answers its
    // handle, the second ties that handle to the table. The handle is copied out before the second
    // request replaces the reply.
    uint32_t OpenCursor(const std::string& table) {
        const uint32_t handle = Ask(REQUEST_CREATECURSOR, [&](TMessageWriter& w) { w.WriteU32(Handles[0]); }).ReadU32();
        Ask(REQUEST_OPENCURSOR, [&](TMessageWriter& w) {
            w.WriteU32(handle);
            w.WriteText(table);
            w.WriteBool(false);
            w.WriteBool(false);
        });
        return handle;
    }

    TDataEngine& Engine;
    TServerThread Thread;
    // Database, Parts and Notes, in the order of their placeholders.
    uint32_t Handles[3] = {};
    uint32_t Statement = 0;  // of the last CREATESTMT
    size_t NotesRecordSize = 0;
    size_t NotesBlobOffset = 0;
    // The last buffer reference seen in an OPENBLOB reply. It is not cleared when the blob is
    // freed, so inputs can also use a reference that has gone stale.
    uint32_t OpenedBlob = 0;
    std::unique_ptr<TMessageReader> Reply;
};

// The password change matters beyond speed: the configuration outlives the input, so with a new
// password the login with "pw" in the next Connection would fail and be reported as a finding.
bool Skipped(uint16_t code) {
    return code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT || code == REQUEST_LOGIN ||
           code == REQUEST_SESSIONPARAMS || code == RequestChangeOwnPassword;
}

// ---- Seeds --------------------------------------------------------------------------

void AddRequest(std::vector<uint8_t>& input, uint16_t code, const Payload& payload) {
    uint8_t head[4];
    PutUInt16LE(head, code);
    PutUInt16LE(head + 2, uint16_t(payload.Bytes.size()));
    input.insert(input.end(), head, head + 4);
    input.insert(input.end(), payload.Bytes.begin(), payload.Bytes.end());
}

// Uses a live connection to get real records, bookmarks and descriptors, then builds the payloads
// from them. The seed requests are only written down here, not served. The cursor references
// belong to the connection's session, so it has to live until the end of the function.
void WriteSeeds(const std::string& folder) {
    Connection connection(*gHarness);
    TServerSession& session = *connection.ServerThread().ServerSession();
    TDataCursor& parts = *session.Objects.Find(connection.Handle(1), okCursor)->Cursor;
    TDataCursor& notes = *session.Objects.Find(connection.Handle(2), okCursor)->Cursor;
    const size_t partsSize = size_t(parts.GetRecordSize());
    const size_t notesSize = size_t(notes.GetRecordSize());
    // The bookmark of record 3 serves as the client's position in the requests built by `at`, and
    // also as the search key, range ends and bookmark in other seeds.
    const uint32_t keySize = uint32_t(parts.GetBookmarkSize());
    std::vector<uint8_t> partsRecord(partsSize), notesRecord(notesSize), key(keySize);
    parts.SetToRecNo(3);
    parts.GetCurRecord(partsRecord.data(), false);
    parts.GetBookmark(key.data());
    notes.SetToRecNo(3);
    notes.GetCurRecord(notesRecord.data(), false);
    // The record as an open answers it: the memo field names the buffer.
    std::vector<uint8_t> opened = notesRecord;
    // The reference in this image would mean nothing in a later run. With the placeholder in its
    // place, Serve fills in whichever buffer the input itself has opened.
    PutUInt32LE(opened.data() + connection.BlobOffset(), BlobPlaceholder);

    auto on = [](uint32_t handle) {
        Payload p;
        WriteU32Field(p, handle);
        return p;
    };
    // For requests that carry the client's position after the handle; `on` is for those that start
    // with the handle alone.
    auto at = [&](uint32_t handle) {
        Payload p = on(handle);
        WriteClientPosition(p, key, false, false);
        return p;
    };
    varnok_fuzz::TSeeds seeds;
    // Keeps the requests in the order given, which counts wherever one needs the result of
    // another, as a handle or a file.
    auto seed = [&](const std::string& name, std::initializer_list<std::pair<uint16_t, Payload>> requests) {
        std::vector<uint8_t> input;
        for (const auto& [code, payload] : requests) AddRequest(input, code, payload);
        seeds.push_back({name, input});
    };
    // Takes the payload by value and returns it with more fields added, so a request can be
    // written as one expression in the lists below.
    auto with = [](Payload p, const std::function<void(Payload&)>& more) {
        more(p);
        return p;
    };

    seed("browse", {{REQUEST_SETTOBEGIN, on(PartsPlaceholder)},
                    {REQUEST_GETNEXTRECORD, with(at(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 5); })},
                    {REQUEST_GETPRIORRECORD, with(at(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 2); })},
                    {REQUEST_SETTOEND, on(PartsPlaceholder)},
                    {REQUEST_SETTORECNO, with(on(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 7); })},
                    {REQUEST_REFRESH, at(PartsPlaceholder)},
                    {REQUEST_SETTOCURSOR, with(at(PartsPlaceholder), [&](Payload& p) {
                         // Source and target are both the Parts cursor, so the cursor is set to
                         // its own position.
                         WriteU32Field(p, PartsPlaceholder);
                         WriteClientPosition(p, key, false, false);
                     })}});
    seed("search", {{REQUEST_FIND, with(at(PartsPlaceholder), [&](Payload& p) {
                         p.WriteField(key);
                         WriteI32Field(p, 1);
                         WriteBoolField(p, true);
                         WriteU16Field(p, 0);
                         WriteBoolField(p, true);
                     })},
                    {REQUEST_LOCATE, with(at(PartsPlaceholder), [&](Payload& p) {
                         TWireLocateRequest locate;
                         locate.FieldCount = 1;
                         // Field 2 is Name, and the values come from record 3, so there is a
                         // record to be found.
                         locate.FieldNumbers[0] = 2;
                         locate.Values = partsRecord;
                         locate.CaseInsensitive = true;
                         locate.WantRecord = true;
                         WriteLocateRequest(p, locate);
                     })},
                    {REQUEST_SETRANGE, with(at(PartsPlaceholder), [&](Payload& p) {
                         // Both ends of the range are the same key, so it is as narrow as a range
                         // on that key can be.
                         p.WriteField(key);
                         WriteI32Field(p, 1);
                         p.WriteField(key);
                         WriteI32Field(p, 1);
                     })},
                    {REQUEST_RESETRANGE, at(PartsPlaceholder)},
                    {REQUEST_SETTOBOOKMARK, with(on(PartsPlaceholder), [&](Payload& p) {
                         p.WriteField(key);
                         WriteBoolField(p, true);
                         WriteBoolField(p, false);
                     })},
                    {REQUEST_SETINDEXNAME, with(at(PartsPlaceholder), [](Payload& p) { WriteTextField(p, ""); })}});
    seed("edit", {{REQUEST_GETCURRECORD, with(at(PartsPlaceholder), [&](Payload& p) {
                       p.WriteField(partsRecord);
                       WriteBoolField(p, true);
                   })},
                  {REQUEST_MODIFYRECORD, with(at(PartsPlaceholder), [&](Payload& p) {
                       // Sends record 3 back as it was read, with an empty list of changed blobs.
                       // The append that follows uses the same image and so carries the same Id.
                       p.WriteField(partsRecord);
                       WriteBoolField(p, true);
                       WriteBoolField(p, true);
                       WriteModifiedBlobList(p, {});
                   })},
                  {REQUEST_APPENDRECORD, with(at(PartsPlaceholder), [&](Payload& p) {
                       p.WriteField(partsRecord);
                       WriteBoolField(p, true);
                       WriteModifiedBlobList(p, {});
                   })},
                  {REQUEST_DELETERECORD, with(at(PartsPlaceholder), [&](Payload& p) {
                       p.WriteField(partsRecord);
                       WriteBoolField(p, true);
                   })},
                  {REQUEST_CANCELRECORD, on(PartsPlaceholder)},
                  {REQUEST_CLONECURRECORD, at(PartsPlaceholder)}});
    seed("locks", {{REQUEST_LOCKTABLE, on(PartsPlaceholder)},
                   {REQUEST_UNLOCKTABLE, on(PartsPlaceholder)},
                   {REQUEST_UNLOCKRECORD, with(at(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 3); })},
                   {REQUEST_LOCKSEMAPHORE, with(on(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 4); })},
                   {REQUEST_UNLOCKSEMAPHORE, with(on(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 4); })},
                   {REQUEST_FLUSHBUFFERS, with(on(PartsPlaceholder), [](Payload& p) {
                        for (int i = 0; i < 5; ++i) WriteBoolField(p, true);
                    })},
                   {REQUEST_FLUSHOSBUFFERS, on(PartsPlaceholder)}});
    // Handle, field number 2 and a record image start each request on a single blob. With `open`
    // false the image is the one read from the table, as needed by OPENBLOB, which comes before
    // there is a buffer to name.
    auto blobTarget = [&](Payload p, bool open = true) {
        WriteU16Field(p, 2);
        p.WriteField(open ? opened : notesRecord);
        return p;
    };
    seed("blobs", {{REQUEST_OPENBLOB, with(blobTarget(on(NotesPlaceholder), false), [](Payload& p) {
                        WriteU8Field(p, 3);
                        WriteBoolField(p, false);
                        WriteBoolField(p, false);
                    })},
                   {REQUEST_GETBLOBSIZE, with(blobTarget(on(NotesPlaceholder)), [](Payload& p) { WriteBoolField(p, false); })},
                   {REQUEST_GETBLOB, with(blobTarget(on(NotesPlaceholder)), [](Payload& p) {
                        WriteI32Field(p, 10);
                        WriteI32Field(p, 100);
                        WriteBoolField(p, false);
                    })},
                   {REQUEST_PUTBLOB, with(blobTarget(on(NotesPlaceholder)), [](Payload& p) {
                        // The count 3 has to agree with the three bytes sent after it; the fuzzer
                        // can make them differ from here.
                        WriteI32Field(p, 5);
                        WriteI32Field(p, 3);
                        p.WriteField(std::vector<uint8_t>{'a', 'b', 'c'});
                        WriteBoolField(p, false);
                    })},
                   {REQUEST_TRUNCATEBLOB, with(blobTarget(on(NotesPlaceholder)), [](Payload& p) {
                        WriteI32Field(p, 4);
                        WriteBoolField(p, false);
                    })},
                   {REQUEST_FREEBLOB, with(blobTarget(on(NotesPlaceholder)), [](Payload& p) {
                        WriteBoolField(p, false);
                        WriteBoolField(p, false);
                    })},
                   {REQUEST_FREEALLBLOBS, with(on(NotesPlaceholder), [](Payload& p) { WriteBoolField(p, true); })}});
    seed("blocks", {{REQUEST_READFIRSTRECORDBLOCK, with(on(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 4); })},
                    {REQUEST_READNEXTRECORDBLOCK, with(on(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 4); })},
                    {REQUEST_READABSOLUTERECORDBLOCK, with(on(PartsPlaceholder), [](Payload& p) {
                         WriteI32Field(p, 10);
                         WriteI32Field(p, 3);
                     })},
                    {REQUEST_READBOOKMARKRECORDBLOCK, with(on(PartsPlaceholder), [&](Payload& p) {
                         WriteI32Field(p, 1);
                         p.WriteField(key);
                         WriteBoolField(p, true);
                         WriteI32Field(p, 3);
                     })},
                    {REQUEST_READLASTRECORDBLOCK, with(on(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 2); })}});
    // The order goes from use to release: the transaction is started and rolled back, the Notes
    // cursor is closed before it is freed, and the database goes last because the requests before
    // it still need its handle.
    seed("database", {{REQUEST_GETTABLENAMES, on(DatabasePlaceholder)},
                      {REQUEST_TABLEEXISTS, with(on(DatabasePlaceholder), [](Payload& p) { WriteTextField(p, "Parts"); })},
                      {REQUEST_TABLESIZE, on(PartsPlaceholder)},
                      {REQUEST_STARTTRANS, with(on(DatabasePlaceholder), [](Payload& p) {
                           WriteU32Field(p, 1);
                           WriteTextField(p, "Parts");
                       })},
                      {REQUEST_ROLLBACKTRANS, on(DatabasePlaceholder)},
                      {REQUEST_ADDPASSWORD, [] {
                           Payload p;
                           WriteTextField(p, "secret");
                           return p;
                       }()},
                      {REQUEST_DELALLPASSWORDS, {}},
                      {REQUEST_GETDBNAMES, {}},
                      {REQUEST_CREATECURSOR, on(DatabasePlaceholder)},
                      {REQUEST_CLOSECURSOR, on(NotesPlaceholder)},
                      {REQUEST_GETDATAHEADER, with(on(NotesPlaceholder), [](Payload& p) { WriteTextField(p, "Parts"); })},
                      {REQUEST_FREECURSOR, on(NotesPlaceholder)},
                      {REQUEST_CLOSEDATADIR, on(DatabasePlaceholder)}});
    // The text's length travels twice, as a number of its own and as the length of the field. For
    // the UPDATE below, 40 characters long, that is a 4-byte field holding 40 and then a field of
    // 40 bytes.
    auto sql = [](const std::string& text) {
        Payload p;
        WriteU32Field(p, StatementPlaceholder);
        WriteI32Field(p, int32_t(text.size()));
        p.WriteField({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        WriteBoolField(p, false);
        WriteI32Field(p, -1);
        WriteI32Field(p, 1);
        WriteI32Field(p, 1);
        return p;
    };
    // Starts with CREATESTMT, since the statement placeholder is 0 until it has answered, and ends
    // by freeing the statement. In between, one statement is prepared twice, first as a query with
    // a parameter and then as an update without one.
    seed("sql", {{REQUEST_CREATESTMT, on(DatabasePlaceholder)},
                 {REQUEST_PREPARESTMT, sql("SELECT Name, Id * 2 FROM Parts WHERE Id < ? ORDER BY Name")},
                 {REQUEST_EXECUTESTMT, [] {
                      Payload p;
                      WriteU32Field(p, StatementPlaceholder);
                      TFieldDescriptor d{};
                      d.SetType(dtInteger);
                      d.SetPhysicalSize(4);
                      const TFieldDescriptor* list[] = {&d};
                      // The value for the ? in the query: one flag byte, then 9 as a little-endian
                      // 32-bit integer. That makes 1 + 4 = 5 bytes, the record size handed to
                      // WriteFieldValues.
                      const uint8_t record[5] = {1, 9, 0, 0, 0};
                      WriteFieldValues(p, 1, list, record, 5);
                      for (int i = 0; i < 4; ++i) WriteBoolField(p, true);
                      return p;
                  }()},
                 {REQUEST_SAVERESULT, [] {
                      Payload p;
                      WriteU32Field(p, StatementPlaceholder);
                      WriteTextField(p, "");
                      WriteTextField(p, "Saved");
                      WriteBoolField(p, true);
                      return p;
                  }()},
                 {REQUEST_PREPARESTMT, sql("UPDATE Parts SET Name = 'x' WHERE Id = 3")},
                 {REQUEST_EXECUTESTMT, [] {
                      Payload p;
                      WriteU32Field(p, StatementPlaceholder);
                      // The UPDATE has no ?, so a zero stands where the parameter values would
                      // begin.
                      WriteU16Field(p, 0);
                      for (int i = 0; i < 4; ++i) WriteBoolField(p, false);
                      return p;
                  }()},
                 {REQUEST_FREESTMT, on(StatementPlaceholder)}});
    // BACKUPINFO names the file that the request before it writes, so the two must stay in this
    // order.
    seed("backup", {{REQUEST_BACKUP, [] {
                         Payload p;
                         WriteU32Field(p, DatabasePlaceholder);
                         WriteTextField(p, "nightly.bkp");
                         WriteTextField(p, "nightly");
                         WriteU8Field(p, 0);
                         WriteU32Field(p, 1);
                         WriteTextField(p, "Parts");
                         WriteBoolField(p, true);
                         WriteBoolField(p, true);
                         return p;
                     }()},
                    {REQUEST_BACKUPINFO, with(on(DatabasePlaceholder), [](Payload& p) { WriteTextField(p, "nightly.bkp"); })}});
    // Copy, text files, streams and index changes on the Parts cursor.
    std::vector<TFieldDescriptor> columns;
    for (int32_t n = 1; n <= parts.GetFieldCount(); ++n) columns.push_back(*parts.GetFieldDescriptorAt(n));
    const std::vector<uint8_t> tableStream = parts.SaveToStream(smRecords, false);
    // Export and import share these options, so the import reads parts.txt with the same columns,
    // delimiter and formats it was written with.
    auto textFile = [&](bool headers) {
        return with(at(PartsPlaceholder), [&, headers](Payload& p) {
            WriteTransferOptions(p, {.FileName = "parts.txt", .Delimiter = ',', .Fields = columns,
                                     .DateFormat = "yyyy-mm-dd", .TimeFormat = "hh:nn:ss", .DecimalSeparator = '.',
                                     .Headers = headers, .WantProgress = true});
        });
    };
    TIndexDescriptor byName;
    byName.SetName("ByName");
    byName.SetFieldNumber(0, 2);
    // EXPORTTABLE writes the file IMPORTTABLE reads, and ByName is added before it is deleted by
    // name. EMPTYTABLE comes last because the requests before it would have little to do on an
    // empty table.
    seed("transfer", {{REQUEST_COPYTABLE, with(on(PartsPlaceholder), [](Payload& p) {
                           WriteCopyRequest(p, {.DestinationDatabase = "", .DestinationTable = "PartsCopy",
                                                .CopyIndexes = true, .WantProgress = true});
                       })},
                      {REQUEST_EXPORTTABLE, textFile(true)},
                      {REQUEST_IMPORTTABLE, textFile(true)},
                      {REQUEST_SAVETOSTREAM, with(at(PartsPlaceholder), [](Payload& p) {
                           WriteStreamSave(p, {.Mode = smRecords, .WantProgress = true}, WireVersion);
                       })},
                      {REQUEST_LOADFROMSTREAM, with(at(PartsPlaceholder), [&](Payload& p) {
                           WriteStreamLoad(p, tableStream, {.Mode = smChanges, .WantProgress = true, .WantRecordErrors = true},
                                           WireVersion);
                       })},
                      {REQUEST_ADDSECONDARYINDEX, with(at(PartsPlaceholder), [&](Payload& p) {
                           WriteIndexAddition(p, {.Descriptor = byName, .WantProgress = true, .WantDataLost = true},
                                              WireVersion);
                       })},
                      {REQUEST_DELETEINDEX, with(at(PartsPlaceholder), [](Payload& p) { WriteTextField(p, "ByName"); })},
                      {REQUEST_DELETEALLINDEXES, at(PartsPlaceholder)},
                      {REQUEST_EMPTYTABLE, on(PartsPlaceholder)}});

    // The closed-table requests on the Parts cursor, closed first; a table
    // made and the one renamed go with the files put back before each input.
    TWireTableDefinition made;
    made.Definition.Fields = {varnok4_test::MakeField(1, "Id", dtInteger),
                              varnok4_test::MakeField(2, "Title", dtString, 40)};
    // The text index covers one field, number 2, which is the string field Title.
    made.Definition.Indexes[size_t(TextIndexSlot)].SetFieldCount(1);
    made.Definition.Indexes[size_t(TextIndexSlot)].SetFieldNumber(0, 2);
    made.Definition.TextIndexStopWords = std::vector<std::string>{"the"};
    TWireTableDefinition altered;
    // Starts from the fields Parts really has and adds Price as the third, so the change is one a
    // client could ask for. The first index is carried over as it is.
    for (int32_t n = 1; n <= parts.GetFieldCount(); ++n) altered.Definition.Fields.push_back(*parts.GetFieldDescriptor(n));
    altered.Definition.Fields.push_back(varnok4_test::MakeField(3, "Price", dtFloat));
    altered.Definition.Indexes[0] = parts.GetIndexDescriptor(0);
    altered.NoBackup = true;
    altered.WantProgress = true;
    auto named = [&](const std::string& name) { return with(on(PartsPlaceholder), [&](Payload& p) { WriteTextField(p, name); }); };
    // The requests follow the life of the names: Parts is altered, repaired and optimized before
    // it is renamed, the upgrade then has to ask for Renamed, and Made is created before it is
    // deleted.
    seed("tables", {{REQUEST_CLOSECURSOR, on(PartsPlaceholder)},
                    {REQUEST_TEXTINDEXPARAMS, on(NotesPlaceholder)},
                    {REQUEST_CREATETABLE, with(named("Made"), [&](Payload& p) {
                         WriteBoolField(p, false);
                         WriteTableDefinition(p, TDefinitionForm::Create, made);
                     })},
                    {REQUEST_ALTERTABLE, with(named("Parts"), [&](Payload& p) {
                         WriteTableDefinition(p, TDefinitionForm::Alter, altered);
                     })},
                    {REQUEST_REPAIRTABLE, with(named("Parts"), [](Payload& p) {
                         for (bool flag : {true, false, true, true, false}) WriteBoolField(p, flag);
                     })},
                    {REQUEST_OPTIMIZETABLE, with(named("Parts"), [](Payload& p) {
                         WriteTextField(p, "");
                         WriteBoolField(p, true);
                         WriteBoolField(p, true);
                     })},
                    {REQUEST_RENAMETABLE, with(named("Parts"), [](Payload& p) { WriteTextField(p, "Renamed"); })},
                    {REQUEST_UPGRADETABLE, with(named("Renamed"), [](Payload& p) {
                         WriteBoolField(p, true);
                         WriteBoolField(p, true);
                     })},
                    {REQUEST_DELETETABLE, named("Made")}});

    // A filter as a client's cursor prepares it.
    std::vector<uint8_t> stream;
    {
        // AND binds tighter than OR, so the tree has an OR at the top, with a comparison, a
        // function call, LIKE and IN below it. One filter thus takes the reader of the stream
        // through several kinds of nodes.
        TExpressionPtr parsed(parts.ParseFilter("Id > 5 AND UPPER(Name) LIKE 'PART1%' OR Name IN ('x', 'y')"));
        parts.VerifyFilter(parsed.get());
        TExpressionPtr prepared =
            PrepareFilterTree(parsed.get(), &parts, TDataCursor::ReadFilterColumn, 0, true, false);
        WriteExpression(prepared.get(), stream);
    }
    auto filter = [&](int32_t handle) {
        return with(at(PartsPlaceholder), [=](Payload& p) { WriteI32Field(p, handle); });
    };
    // The records are read between activating and dropping the filter, so that it is applied to
    // real rows. As with the SQL text, the stream's size is sent as a number as well as in the
    // field's own length.
    seed("filters", {{REQUEST_ADDEXPRFILTER, with(on(PartsPlaceholder), [&](Payload& p) {
                          WriteI32Field(p, int32_t(stream.size()));
                          p.WriteField(stream);
                          WriteBoolField(p, true);
                          WriteBoolField(p, false);
                          WriteBoolField(p, true);
                      })},
                     {REQUEST_ADDCALLBACKFILTER, with(on(PartsPlaceholder), [](Payload& p) {
                          WriteBoolField(p, true);
                          WriteBoolField(p, false);
                      })},
                     {REQUEST_ACTIVATEFILTER, filter(0)},
                     {REQUEST_GETNEXTRECORD, with(at(PartsPlaceholder), [](Payload& p) { WriteI32Field(p, 3); })},
                     {REQUEST_DEACTIVATEFILTER, filter(0)},
                     {REQUEST_DROPFILTER, filter(0)}});
    seed("procedures", {{REQUEST_GETSERVERNAME, {}},
                        {REQUEST_GETSERVERDESC, {}},
                        {REQUEST_GETDATETIME, {}},
                        {REQUEST_GETUTCDATETIME, {}},
                        {REQUEST_PROCEDURE, [] {
                             Payload p;
                             WriteTextField(p, "Tally");
                             WriteParamValues(p, TParamList{});
                             return p;
                         }()},
                        {REQUEST_PROCEDURE, [] {
                             Payload p;
                             // No procedure of this name was configured, so the seed covers the
                             // refusal as well as the run of Tally.
                             WriteTextField(p, "Missing");
                             return p;
                         }()}});
    varnok_fuzz::WriteSeedFiles(folder, seeds);
}

}  // namespace

// The fuzzer calls this once before the first input. If the server cannot be set up, it ends in
// Finding and no input is run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gHarness = new Harness();
    // The server's timer threads must end before the program's statics go.
    std::atexit([] { delete gHarness; });
    if (const char* folder = std::getenv("VARNOK_SERVER_REQUESTS_SEEDS")) {
        // The seeds are built from the table files as they were made. Whatever the seed connection
        // leaves behind is put right by the restore before the first input.
        gHarness->RestoreFiles();
        WriteSeeds(folder);
    }
    return 0;
}

// The files are put back before the connection opens them. The connection is a local, so its
// logout comes on return, ahead of the restore for the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gHarness->RestoreFiles();
    Connection connection(*gHarness);
    // Fewer than four bytes at the end cannot hold a head and are ignored, so an input of up to
    // three bytes just logs in and out.
    for (size_t at = 0; at + 4 <= size;) {
        const uint16_t code = GetUInt16LE(data + at);
        // Cut to the bytes left: a head asking for 500 with 20 remaining gets 20, and the loop
        // ends after that request. The subtraction cannot wrap because the loop condition has made
        // sure of the head.
        const size_t length = std::min<size_t>(GetUInt16LE(data + at + 2), size - at - 4);
        const std::span<const uint8_t> payload(data + at + 4, length);
        // Moved on before the skip test, so a skipped request is passed over with its payload and
        // the loop cannot stand still.
        at += 4 + length;
        if (Skipped(code)) continue;
        connection.Serve(code, payload);
        // Without a session the requests left would have no handles to work on, and the destructor
        // finds nothing more to log out.
        if (connection.ServerThread().Session() == nullptr) break;  // logged out
    }
    return 0;
}
