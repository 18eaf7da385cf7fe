// The server soak (`make soak-server`, `varnok_bench --soak-server MINUTES`):
// a `varnokserver` process and 64 client sessions for MINUTES minutes, each
// on its own table and on one of four shared tables, mixing keyed reads,
// appends, modifies and deletes of records it owns (its number is in every
// id it makes, so clients never write each other's records).
//
// Sessions run in two client programs (this program started as
// `--soak-client`): one in ten sessions live in the cutting program, where a
// thread shuts a random connection to the server down now and then, so that
// the next request finds its socket dead and reconnects to the session the
// server kept. A write that fails with 11276 (its reply lost, the request not
// sent again) looks its key up to learn whether it ran. Every client logs the
// records it owns as it believes them to be.
//
// Now and then a client works on its own table, which it holds exclusively, in
// bulk: it builds a secondary index with progress relayed and drops it again,
// saves the table as a stream and loads it into a scratch table of its own,
// and exports it to a text file of its own in the database's folder, then
// optimizes it. The scratch table must then hold as many records as the
// client owns. A bulk request whose reply was lost is not sent again: the
// client reopens both tables, drops the index when it is there, and goes on.
//
// More often it walks its own table through an expression filter the server
// evaluates (added, activated, walked against its log, deactivated and
// dropped), runs SQL through remote statements on it (a prepared SELECT with
// an integer parameter; an INSERT and an UPDATE in a transaction; a DELETE),
// and calls the server procedure the soak's server program (this program
// started as `--soak-server-program`) answers. An admin client polls the
// server's sessions and its log meanwhile.
//
// It checks, and prints: every request answered (no error but a resolved
// 11276), every admin request answered with all 64 sessions listed, each
// table holding exactly the records of the clients' logs (read
// by a local engine after the server stopped), the server's resident memory
// within 10 % of its size after warm-up (the first tenth of the run, at least
// 30 s or a third of a shorter run), its thread count never above the sessions, its baseline, its thread
// cache and a margin, and a clean stop. SOAK_CUTS=0 in the environment leaves
// the connections alone.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/server_harness.h"
#include "bench/sqlite_comparison.h"
#include "apps/varnokserver/host_program.h"
#include "gen4/components/engine_component.h"
#include "gen4/components/params.h"
#include "gen4/components/session_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/engine/cursor/remote/session_fields.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/server/admin_messages.h"
#include "gen4/server/server_log.h"
#include "gen4/server/wire_messages.h"
#include "gen4/server/wire_transfer.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/md5.h"
#include "gen4/support/field_descriptor.h"
#include "platform/sockets.h"

using namespace varnok4;

namespace varnok_bench {

namespace {

constexpr int SoakSessions = 64;
// Sessions 0 .. CuttingSessions - 1 live in the cutting program.
constexpr int CuttingSessions = 7;
constexpr int SharedTables = 4;
// A client keeps at most this many records in each of its two tables.
constexpr size_t MaxOwned = 400;
constexpr int SoakThreadCache = 8;
// Threads the server may have beyond one per session, its baseline and its cache.
constexpr int ThreadMargin = 8;
const char* const SoakDatabase = "Soak";
// The server procedure the soak's server program answers: Sum = A + B, and
// Local tells whether the handler's session had local access.
const char* const SoakProcedure = "SoakSum";

std::string OwnTable(int client) { return "Own" + std::to_string(client); }
std::string SharedTable(int client) { return "Shared" + std::to_string(client % SharedTables); }
std::string ScratchTable(int client) { return "Scratch" + std::to_string(client); }
// One bulk step in about this many steps on a client's own table.
constexpr unsigned BulkEvery = 400;
// One SQL step (a prepared SELECT, a transaction, a DELETE) and one filtered
// walk in about this many steps on a client's own table.
constexpr unsigned SqlEvery = 80;
constexpr unsigned FilterEvery = 50;
// One server procedure call in about this many steps.
constexpr unsigned ProcedureEvery = 40;

// Ids of a client: its number times 10^6 plus a running count.
int32_t IdOf(int client, int32_t serial) { return client * 1000000 + serial; }

// The Name field of a record (the engine pads it to its declared size).
std::string NameOf(TDataCursor& cursor, const uint8_t* record) {
    char name[32] = {};
    bool isNull = true;
    cursor.GetField(2, record, name, isNull);
    return isNull ? std::string() : std::string(name);
}

// ---- One client ------------------------------------------------------------------------------

struct TableState {
    std::string Name;
    std::unique_ptr<TDataCursor> Cursor;
    std::map<int32_t, std::string> Owned;  // the client's records as it believes them
    int32_t NextSerial = 1;
    bool Exclusive = false;
};

struct SoakCounts {
    uint64_t Requests = 0;
    uint64_t Failures = 0;
    uint64_t Lost = 0;  // 11276s resolved by a lookup
    uint64_t Bulk = 0;  // bulk steps done
    uint64_t Sql = 0;      // SQL steps done
    uint64_t Filters = 0;  // filtered walks done
    uint64_t Procedures = 0;  // server procedure calls answered
};


class SoakClient {
public:
    SoakClient(TDataEngine& engine, int port, int number) : Number(number), Random(uint32_t(number * 7919 + 1)) {
        Session = ConnectRemote(engine, port);
        Database = Session->OpenDatabase(SoakDatabase, "", true, false, false);
        Tables[0].Name = OwnTable(number);
        Tables[1].Name = SharedTable(number);
        // Only this client uses its own table: it may change its indexes.
        Tables[0].Exclusive = true;
        for (TableState& table : Tables) {
            table.Cursor = std::make_unique<TDataCursor>(*Database);
            table.Cursor->SetTableName(table.Name);
            table.Cursor->Exclusive = table.Exclusive;
            table.Cursor->OpenCursor();
            table.Cursor->SwitchToIndex(PrimaryIndexSlot);
        }
        Scratch = std::make_unique<TDataCursor>(*Database);
        Scratch->SetTableName(ScratchTable(number));
        Scratch->Exclusive = true;
        Scratch->OpenCursor();
        Record.resize(size_t(Tables[0].Cursor->GetRecordSize()));
        Found.resize(Record.size());
    }
    ~SoakClient() {
        for (TableState& table : Tables) table.Cursor.reset();
        Scratch.reset();
        Session->Engine().FreeSession(Session);
    }
    SoakClient(const SoakClient&) = delete;
    SoakClient& operator=(const SoakClient&) = delete;

    // One operation on a table of the client's choice.
    void Step() {
        TableState& table = Tables[Random() % 2];
        const unsigned choice = Random() % 100;
        ++Counts.Requests;
        Doing = "";
        try {
            // A step that failed may have left the own table closed.
            if (!Tables[0].Cursor->Active) {
                Doing = "reopening the own table";
                Reopen(Tables[0]);
            }
            const unsigned rare = Random();
            if (&table == &Tables[0] && !table.Owned.empty() && rare % BulkEvery == 0) {
                Bulk(table);
            } else if (&table == &Tables[0] && table.Owned.size() >= 2 && rare % SqlEvery == 1) {
                Sql(table);
            } else if (&table == &Tables[0] && !table.Owned.empty() && rare % FilterEvery == 2) {
                FilterWalk(table);
            } else if (rare % ProcedureEvery == 3) {
                CallProcedure();
            } else if (table.Owned.empty() || (choice < 30 && table.Owned.size() < MaxOwned)) {
                Append(table);
            } else if (choice < 55) {
                Modify(table, PickOwned(table));
            } else if (choice < 70 || table.Owned.size() >= MaxOwned) {
                Delete(table, PickOwned(table));
            } else {
                Read(table, PickOwned(table));
            }
        } catch (const std::exception& error) {
            ++Counts.Failures;
            std::fprintf(stderr, "soak client %d, %s, %s: %s\n", Number, table.Name.c_str(), Doing, error.what());
        }
    }

    // "M table id name" for every record the client owns.
    void WriteLog(FILE* out) const {
        for (const TableState& table : Tables)
            for (const auto& [id, name] : table.Owned)
                std::fprintf(out, "M %s %d %s\n", table.Name.c_str(), id, name.c_str());
    }

    SoakCounts Counts;

private:
    int32_t PickOwned(TableState& table) {
        auto it = table.Owned.begin();
        std::advance(it, std::ptrdiff_t(Random() % table.Owned.size()));
        return it->first;
    }
    // Positions the cursor on `id`; its record goes to Found.
    bool Find(TableState& table, int32_t id) {
        PutKeyedRow(*table.Cursor, Record.data(), id);
        return table.Cursor->Find(false, Record.data(), 1, false, 0, Found.data()) &&
               KeyedRowId(*table.Cursor, Found.data()) == id;
    }
    std::string NewName() { return "c" + std::to_string(Number) + "v" + std::to_string(++Version); }

    // Runs a write; after a lost reply, `ran` tells from a lookup whether it
    // took effect, and the write counts as done when it did.
    template <typename Write, typename Ran>
    bool Written(Write write, Ran ran) {
        try {
            write();
            return true;
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_REMOTECOMMLOST) throw;
            ++Counts.Lost;
            return ran();
        }
    }

    // Reads and locks the record the cursor stands on, as a dataset begins an
    // edit. A locking read is never sent twice: after its lost reply the lock
    // may be held or not, so it is given back and the step ends there.
    bool Lock(TableState& table) {
        Doing = "reading";
        table.Cursor->GetCurRecord(Record.data(), false);
        try {
            Doing = "locking";
            table.Cursor->GetCurRecord(Record.data(), true);
            return true;
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_REMOTECOMMLOST) throw;
            ++Counts.Lost;
            Doing = "cancelling after a lost lock";
            CancelEdit(table);
            return false;
        }
    }
    // Ends an edit whose outcome is unknown. A cancel only gives the edit's
    // lock back, so one whose reply is lost too is sent once more.
    void CancelEdit(TableState& table) {
        try {
            table.Cursor->CancelRecord();
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_REMOTECOMMLOST) throw;
            ++Counts.Lost;
            table.Cursor->CancelRecord();
        }
    }

    void Append(TableState& table) {
        const int32_t id = IdOf(Number, table.NextSerial++);
        const std::string name = NewName();
        PutKeyedRow(*table.Cursor, Record.data(), id);
        table.Cursor->PutField(2, Record.data(), name.c_str());
        if (Written([&] { table.Cursor->AppendRecord(Record.data()); },
                    [&] { return Find(table, id); }))
            table.Owned[id] = name;
    }
    void Modify(TableState& table, int32_t id) {
        if (!Find(table, id)) throw std::runtime_error("record " + std::to_string(id) + " to modify is missing");
        if (!Lock(table)) return;
        const std::string name = NewName();
        table.Cursor->PutField(2, Record.data(), name.c_str());
        Doing = "modifying";
        const bool ran = Written([&] { table.Cursor->ModifyRecord(Record.data()); }, [&] {
            // Whether or not it ran, the edit ends here, as a dataset's
            // cancel ends it: the lock is given back on both sides.
            Doing = "cancelling a lost modify";
            CancelEdit(table);
            Doing = "looking up a lost modify";
            return Find(table, id) && NameOf(*table.Cursor, Found.data()) == name;
        });
        if (ran) table.Owned[id] = name;
    }
    void Delete(TableState& table, int32_t id) {
        if (!Find(table, id)) throw std::runtime_error("record " + std::to_string(id) + " to delete is missing");
        if (!Lock(table)) return;
        Doing = "deleting";
        const bool ran = Written([&] { table.Cursor->DeleteRecord(Record.data()); }, [&] {
            Doing = "cancelling a lost delete";
            CancelEdit(table);
            Doing = "looking up a lost delete";
            return !Find(table, id);
        });
        if (ran) table.Owned.erase(id);
    }
    // Index build and drop, stream save and load, export: see the top.
    void Bulk(TableState& table) {
        TDataCursor& own = *table.Cursor;
        try {
            Doing = "building an index";
            own.SetProgressCallback(nullptr, [](void*, uint16_t) {});
            TIndexDescriptor byName;
            byName.SetName("ByName");
            byName.SetFieldNumber(0, 2);
            own.AddSecondaryIndex(byName, false, true, false);
            Doing = "dropping the index";
            own.DeleteIndex("ByName");
            own.SwitchToIndex(PrimaryIndexSlot);
            Doing = "saving a stream";
            const std::vector<uint8_t> stream = own.SaveToStream(smPlain, false);
            Doing = "loading a stream";
            Scratch->EmptyTable();
            Scratch->LoadFromStream(stream, smPlain, false);
            if (size_t(Scratch->GetRecordCount()) != table.Owned.size())
                throw std::runtime_error("the stream loaded " + std::to_string(Scratch->GetRecordCount()) +
                                         " records of " + std::to_string(table.Owned.size()));
            Doing = "exporting";
            std::vector<TFieldDescriptor> columns;
            for (int32_t n = 1; n <= own.GetFieldCount(); ++n) columns.push_back(*own.GetFieldDescriptorAt(n));
            own.ExportTable(table.Name + ".txt", ',', columns, "yyyy-mm-dd", "hh:nn:ss", '.', true, false);
            Doing = "optimizing";
            own.CloseCursor();
            own.OptimizeTable("", true, true);
            own.OpenCursor();
            own.SwitchToIndex(PrimaryIndexSlot);
            ++Counts.Bulk;
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_REMOTECOMMLOST) throw;
            ++Counts.Lost;
            Doing = "reopening after a lost bulk reply";
            for (TDataCursor* cursor : {&own, Scratch.get()}) ReopenCursor(*cursor);
            if (own.IndexExists("ByName")) own.DeleteIndex("ByName");
            own.SwitchToIndex(PrimaryIndexSlot);
        }
    }
    // Calls the server procedure with two integers and checks its answer. The
    // procedure changes nothing, so a lost reply only counts as one.
    void CallProcedure() {
        Doing = "calling a server procedure";
        const int32_t a = int32_t(Random() % 100000), b = Number;
        TVARNOKParams in, out;
        in.Add()->SetName("A");
        in.ParamByName("A")->SetAsInteger(a);
        in.Add()->SetName("B");
        in.ParamByName("B")->SetAsInteger(b);
        const TParamList list = in.ToParamList();
        try {
            TRequestScope scope(*Session);
            Session->SetRequestCode(REQUEST_PROCEDURE);
            Session->BeginRequest();
            TSessionFields fields(*Session);
            WriteTextField(fields, SoakProcedure);
            WriteParamValues(fields, list);
            Session->FinishRequest();
            Session->SendAndWait();
            if (const uint16_t code = Session->GetReplyCode(); code != 0)
                throw std::runtime_error("the procedure answered error " + std::to_string(code));
            out.SetFromParamList(ReadParamValues(fields));
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_REMOTECOMMLOST) throw;
            ++Counts.Lost;
            return;
        }
        const TVARNOKParam* sum = out.FindParam("Sum");
        const TVARNOKParam* local = out.FindParam("Local");
        if (sum == nullptr || sum->AsInteger() != a + b || local == nullptr || !local->AsBoolean())
            throw std::runtime_error("the procedure's answer is wrong");
        ++Counts.Procedures;
    }

    // Reopens the client's own table on its primary index.
    void Reopen(TableState& table) {
        ReopenCursor(*table.Cursor);
        table.Cursor->SwitchToIndex(PrimaryIndexSlot);
    }
    // Closes `cursor` when open and opens it again; a close or open whose
    // reply was lost is sent once more.
    void ReopenCursor(TDataCursor& cursor) {
        for (int attempt = 0;; ++attempt) {
            try {
                if (cursor.Active) cursor.CloseCursor();
                cursor.OpenCursor();
                return;
            } catch (const EVARNOKEngineError& error) {
                if (error.ErrorCode != VARNOK_REMOTECOMMLOST || attempt > 0) throw;
                ++Counts.Lost;
            }
        }
    }

    // An expression filter on the server: the records from a random owned id
    // on, walked and checked against the log, then deactivated and dropped.
    // After a lost reply the cursor is reopened, which drops its filters.
    void FilterWalk(TableState& table) {
        TDataCursor& own = *table.Cursor;
        const int32_t bound = PickOwned(table);
        const auto from = table.Owned.lower_bound(bound);
        const size_t expected = size_t(std::distance(from, table.Owned.end()));
        try {
            Doing = "adding a filter";
            TFilter* filter = own.AddFilter(nullptr, "Id >= " + std::to_string(bound), nullptr, true, nullptr, false,
                                            true, false, false);
            Doing = "activating a filter";
            own.ActivateFilter(filter);
            Doing = "walking a filter";
            size_t seen = 0;
            own.SetToBegin();
            auto want = from;
            while (own.GetNextRecord(Found.data()) == 0) {
                const int32_t id = KeyedRowId(own, Found.data());
                if (want == table.Owned.end() || id != want->first || NameOf(own, Found.data()) != want->second)
                    throw std::runtime_error("the filter from " + std::to_string(bound) + " shows record " +
                                             std::to_string(id) + " out of turn");
                ++want;
                ++seen;
            }
            if (seen != expected)
                throw std::runtime_error("the filter from " + std::to_string(bound) + " showed " +
                                         std::to_string(seen) + " records of " + std::to_string(expected));
            Doing = "deactivating a filter";
            own.DeactivateFilter(filter);
            Doing = "dropping a filter";
            own.DropFilter(filter);
            ++Counts.Filters;
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_REMOTECOMMLOST) throw;
            ++Counts.Lost;
            Doing = "reopening after a lost filter reply";
            Reopen(table);
        }
    }

    // Runs `text` as a remote statement; the rows it affected.
    int32_t RunSql(const std::string& text) {
        TQueryStatement statement(*Database);
        statement.PrepareStatement(text);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        return statement.RowsAffected;
    }

    // SQL through remote statements on the client's own table (closed for the
    // step, as it is held exclusively): a prepared SELECT with an integer
    // parameter, run for two owned ids; an INSERT and an UPDATE in one
    // transaction; a DELETE. A statement whose reply was lost is not sent
    // again: an open transaction is rolled back and each change is looked up.
    void Sql(TableState& table) {
        const int32_t first = PickOwned(table);
        int32_t second = PickOwned(table);
        const int32_t inserted = IdOf(Number, table.NextSerial++);
        const std::string insertedName = NewName(), updatedName = NewName();
        int32_t updated = 0, deleted = 0;
        bool changed = false;
        table.Cursor->CloseCursor();
        try {
            Doing = "running a prepared SELECT";
            TQueryStatement select(*Database);
            select.PrepareStatement("SELECT Id, Name FROM " + table.Name + " WHERE Id = ?");
            TFieldDescriptor parameter;
            parameter.SetNumber(1);
            parameter.SetName("P");
            parameter.SetType(dtInteger);
            SetFieldPhysicalSize(parameter);
            parameter.SetNullOffset(0);
            const TFieldDescriptor* descriptors[] = {&parameter};
            for (const int32_t id : {first, second}) {
                uint8_t values[5] = {1};
                std::memcpy(values + 1, &id, sizeof id);
                TDataCursor* result = nullptr;
                std::string plan;
                select.ExecuteStatement(result, 1, descriptors, 1, values, int32_t(sizeof values), false, plan);
                std::vector<uint8_t> row(size_t(result->GetRecordSize()));
                result->SetToBegin();
                int32_t rows = 0;
                while (result->GetNextRecord(row.data()) == 0) {
                    ++rows;
                    if (KeyedRowId(*result, row.data()) != id || NameOf(*result, row.data()) != table.Owned[id])
                        throw std::runtime_error("the SELECT of " + std::to_string(id) + " holds another value");
                }
                if (rows != 1)
                    throw std::runtime_error("the SELECT of " + std::to_string(id) + " found " +
                                             std::to_string(rows) + " rows");
            }
            changed = true;
            Doing = "starting a transaction";
            RunSql("START TRANSACTION");
            Doing = "inserting in a transaction";
            if (RunSql("INSERT INTO " + table.Name + " (Id, Name) VALUES (" + std::to_string(inserted) + ", '" +
                       insertedName + "')") != 1)
                throw std::runtime_error("the INSERT did not insert one row");
            updated = first;
            Doing = "updating in a transaction";
            if (RunSql("UPDATE " + table.Name + " SET Name = '" + updatedName + "' WHERE Id = " +
                       std::to_string(updated)) != 1)
                throw std::runtime_error("the UPDATE did not update one row");
            Doing = "committing";
            RunSql("COMMIT");
            table.Owned[inserted] = insertedName;
            table.Owned[updated] = updatedName;
            updated = 0;
            if (second == first) second = inserted;
            deleted = second;
            Doing = "deleting";
            if (RunSql("DELETE FROM " + table.Name + " WHERE Id = " + std::to_string(deleted)) != 1)
                throw std::runtime_error("the DELETE did not delete one row");
            table.Owned.erase(deleted);
            deleted = 0;
            ++Counts.Sql;
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_REMOTECOMMLOST) {
                Reopen(table);
                throw;
            }
            ++Counts.Lost;
            if (changed && deleted == 0) {
                // The transaction may be open still; when it is not, the
                // ROLLBACK's refusal says so and nothing changes.
                Doing = "rolling back after a lost reply";
                try {
                    RunSql("ROLLBACK");
                } catch (const EVARNOKEngineError&) {
                }
            }
            Doing = "looking up lost SQL changes";
            Reopen(table);
            if (changed && deleted == 0) {
                if (Find(table, inserted)) table.Owned[inserted] = NameOf(*table.Cursor, Found.data());
                if (Find(table, first)) table.Owned[first] = NameOf(*table.Cursor, Found.data());
            }
            if (deleted != 0 && !Find(table, deleted)) table.Owned.erase(deleted);
            return;
        } catch (...) {
            Reopen(table);
            throw;
        }
        Doing = "reopening after SQL";
        Reopen(table);
    }

    void Read(TableState& table, int32_t id) {
        if (!Find(table, id)) throw std::runtime_error("record " + std::to_string(id) + " is missing");
        if (NameOf(*table.Cursor, Found.data()) != table.Owned[id])
            throw std::runtime_error("record " + std::to_string(id) + " holds another value");
    }

    int Number;
    std::mt19937 Random;
    TDataSession* Session = nullptr;
    TDataDirectory* Database = nullptr;
    TableState Tables[2];
    std::unique_ptr<TDataCursor> Scratch;  // the bulk step's stream target
    std::vector<uint8_t> Record, Found;
    int64_t Version = 0;
    const char* Doing = "";  // the step under way, for messages
};

// The admin client: logged in on the admin port as the built-in
// administrator, it polls the session list (each session's information) and
// the log's newest record twice a second while the clients run. A request
// without its reply or with an error counts as a failure; the session count
// never falls below the clients' sessions, which the server keeps across cuts.
class AdminPoller {
public:
    AdminPoller(TDataEngine& engine, int port) : Engine(engine) {
        Socket.Address = "127.0.0.1";
        Socket.Port = port;
        Socket.Open();
        const TDataServerSettings defaults;
        TMD5Digest digest;
        MD5DigestOfText(defaults.ServerEncryptionPassword, digest);
        TConnectRequest connect;
        connect.Encrypted = true;
        connect.ClientVersion = WireVersion;
        connect.ClientName = "soak-admin";
        connect.ClientThreadId = 1;
        if (const int code = Ask(REQUEST_CONNECTPARAMS, [&](TMessageWriter& w) { WriteConnectRequest(w, connect); });
            code != 0)
            throw std::runtime_error("the admin server refused the connection (" + std::to_string(code) + ")");
        Context = Engine.CryptoInit(digest);
        Cipher = &Context;
        TCipherContext login = Engine.CryptoInit(digest);
        if (const int code = Ask(REQUEST_LOGIN, [&](TMessageWriter& w) {
                WriteLoginRequest(w, Engine, login, "Admin", AdminPassword);
            });
            code != 0)
            throw std::runtime_error("the administrator's login was refused (" + std::to_string(code) + ")");
    }

    // One round: sessions and their information, the log's count and newest record.
    void Poll() {
        ++Counts.Polls;
        if (Ask(REQUEST_GETSESSIONS) != 0) return Fail("GETSESSIONS");
        const int32_t sessions = Reply->ReadI32();
        Counts.LeastSessions = Counts.Polls == 1 ? sessions : std::min(Counts.LeastSessions, sessions);
        Counts.MostSessions = std::max(Counts.MostSessions, sessions);
        if (Ask(REQUEST_GETCONNECTEDSESSIONS) != 0) return Fail("GETCONNECTEDSESSIONS");
        const int32_t connected = Reply->ReadI32();
        if (connected < 0 || connected > sessions + 1) return Fail("GETCONNECTEDSESSIONS's count");
        for (int32_t number = 1; number <= sessions; ++number) {
            if (Ask(REQUEST_GETSESSIONINFO, [&](TMessageWriter& w) { w.WriteI32(number); }) != 0)
                return Fail("GETSESSIONINFO");
            if (Reply->ReadBool() && ReadSessionInfoFields(*Reply).UserName == ServerUser) ++Counts.SessionInfos;
        }
        if (Ask(REQUEST_GETLOGCOUNT) != 0) return Fail("GETLOGCOUNT");
        const int32_t records = Reply->ReadI32();
        if (records > 0) {
            if (Ask(REQUEST_GETLOGRECORD, [&](TMessageWriter& w) { w.WriteI32(records); }) != 0)
                return Fail("GETLOGRECORD");
            TLogRecord record;
            Reply->ReadField(record.Bytes);
            DecodeLogRecord(record);
            ++Counts.LogRecords;
        }
    }

    struct Figures {
        uint64_t Polls = 0, Failures = 0, SessionInfos = 0, LogRecords = 0;
        int32_t LeastSessions = 0, MostSessions = 0;
    };
    Figures Counts;

private:
    void Fail(const char* request) {
        ++Counts.Failures;
        std::fprintf(stderr, "soak admin: %s failed\n", request);
    }
    // Sends a request and answers the reply's code; -1 without a reply.
    int Ask(uint16_t code, const std::function<void(TMessageWriter&)>& fill = {}) {
        TMessageWriter writer(Engine);
        writer.SetCode(code);
        writer.Begin();
        if (fill) fill(writer);
        writer.Finish({.Cipher = Cipher});
        if (!SendMessage(Socket, writer.Message())) return -1;
        Reply = std::make_unique<TMessageReader>(Engine);
        const TReceiveLimits limits{10000, MaxFrameAfterLogin, Engine.EngineSignatureDigest()};
        if (ReceiveFrame(Socket, *Reply, limits) != rrReceived || !Reply->Decode(Cipher, MaxFrameAfterLogin))
            return -1;
        return Reply->Code();
    }

    TDataEngine& Engine;
    platform::TClientSocket Socket;
    TCipherContext Context;
    TCipherContext* Cipher = nullptr;
    std::unique_ptr<TMessageReader> Reply;
};

// Shuts down, in both directions, one connection of this process to `port`
// chosen at random; false when there is none.
bool CutOneConnection(int port, std::mt19937& random) {
    std::vector<int> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            sockets.push_back(fd);
    }
    if (sockets.empty()) return false;
    ::shutdown(sockets[random() % sockets.size()], SHUT_RDWR);
    return true;
}

}  // namespace

// `--soak-server-program --config FILE`: the server program, answering the
// soak's procedure on the session component the server attaches.
int RunSoakServerProgram(int argc, char** argv) {
    return varnokserver::RunServerProgram(argc, argv, [](TVARNOKEngine& engine) {
        engine.OnServerProcedure = [](platform::TObject*, TVARNOKSession* session, const std::string& name) {
            if (name != SoakProcedure) throw std::runtime_error("no procedure " + name);
            TVARNOKParams& params = session->ProcedureParams();
            const int32_t sum = params.ParamByName("A")->AsInteger() + params.ParamByName("B")->AsInteger();
            params.Clear();
            params.Add()->SetName("Sum");
            params.ParamByName("Sum")->SetAsInteger(sum);
            params.Add()->SetName("Local");
            params.ParamByName("Local")->SetAsBoolean(session->DataSession()->GetLocalAccess());
        };
    });
}

// `--soak-client PORT FIRST COUNT CUTS SECONDS`: clients FIRST .. FIRST+COUNT-1.
int RunSoakClient(char** argv) {
    const int port = std::atoi(argv[2]);
    const int first = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    const bool cuts = std::atoi(argv[5]) != 0;
    const int seconds = std::atoi(argv[6]);
    if (port <= 0 || count <= 0 || seconds <= 0) return 2;
    TDataEngine engine;
    EngineInstalled installed(&engine);
    std::vector<std::unique_ptr<SoakClient>> clients(static_cast<size_t>(count));
    std::atomic<int64_t> runStart{0};
    // Now and then (every 0.2 to 2 s) one connection goes down.
    uint64_t cutCount = 0;
    std::thread cutter;
    const auto setup = [&](int i) {
        try {
            clients[size_t(i)] = std::make_unique<SoakClient>(engine, port, first + i);
            return true;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "soak client %d: %s\n", first + i, error.what());
            return false;
        }
    };
    const auto run = [&](int i, int64_t start) {
        const int64_t end = start + int64_t(seconds) * 1000000000;
        if (i == 0) {
            runStart = start;
            if (cuts)
                cutter = std::thread([&, end] {
                    std::mt19937 random{uint32_t(::getpid())};
                    while (MonotonicNanos() < end) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1800));
                        if (MonotonicNanos() < end && CutOneConnection(port, random)) ++cutCount;
                    }
                });
        }
        while (MonotonicNanos() < end) clients[size_t(i)]->Step();
    };
    const bool started = RunClientThreads(count, setup, run);
    if (cutter.joinable()) cutter.join();
    const int64_t end = MonotonicNanos();
    if (!started) return 1;
    SoakCounts total;
    for (const auto& client : clients) {
        total.Requests += client->Counts.Requests;
        total.Failures += client->Counts.Failures;
        total.Lost += client->Counts.Lost;
        total.Bulk += client->Counts.Bulk;
        total.Sql += client->Counts.Sql;
        total.Filters += client->Counts.Filters;
        total.Procedures += client->Counts.Procedures;
    }
    std::printf("B %llu\n", static_cast<unsigned long long>(total.Bulk));
    std::printf("Q %llu %llu %llu\n", static_cast<unsigned long long>(total.Sql),
                static_cast<unsigned long long>(total.Filters), static_cast<unsigned long long>(total.Procedures));
    std::printf("S %lld %lld %llu %llu\nL %llu\nC %llu\n", static_cast<long long>(runStart.load()),
                static_cast<long long>(end), static_cast<unsigned long long>(total.Requests),
                static_cast<unsigned long long>(total.Failures), static_cast<unsigned long long>(total.Lost),
                static_cast<unsigned long long>(cutCount));
    for (const auto& client : clients) client->WriteLog(stdout);
    clients.clear();  // logs out
    std::printf("E\n");
    std::fflush(stdout);
    return 0;
}

namespace {

struct SoakReport {
    uint64_t Requests = 0, Failures = 0, Lost = 0, Cuts = 0, Bulk = 0, Sql = 0, Filters = 0, Procedures = 0;
    int64_t StartNanos = 0, EndNanos = 0;
    // table -> id -> name
    std::map<std::string, std::map<int32_t, std::string>> Expected;
};

bool ReadSoakReport(FILE* in, SoakReport& report) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
        long long a = 0, b = 0;
        unsigned long long c = 0, d = 0;
        char table[64], name[64];
        int id = 0;
        if (std::sscanf(buffer, "S %lld %lld %llu %llu", &a, &b, &c, &d) == 4) {
            report.StartNanos = report.StartNanos == 0 ? a : std::min<int64_t>(report.StartNanos, a);
            report.EndNanos = std::max<int64_t>(report.EndNanos, b);
            report.Requests += c;
            report.Failures += d;
        } else if (std::sscanf(buffer, "L %llu", &c) == 1) {
            report.Lost += c;
        } else if (unsigned long long e = 0; std::sscanf(buffer, "Q %llu %llu %llu", &c, &d, &e) == 3) {
            report.Sql += c;
            report.Filters += d;
            report.Procedures += e;
        } else if (std::sscanf(buffer, "B %llu", &c) == 1) {
            report.Bulk += c;
        } else if (std::sscanf(buffer, "C %llu", &c) == 1) {
            report.Cuts += c;
        } else if (std::sscanf(buffer, "M %63s %d %63s", table, &id, name) == 3) {
            report.Expected[table][id] = name;
        } else if (buffer[0] == 'E') {
            return true;
        }
    }
    return false;
}

// Compares every table with the clients' logs; the differences found (the
// first few are printed).
int CheckTables(const std::string& folder, const SoakReport& report) {
    TDataEngine engine;
    EngineInstalled installed(&engine);
    engine.Activate(DefaultLockFileName);
    TDataSession* session = engine.CreateSession();
    int differences = 0;
    {
        TDataDirectory directory(*session, "Check", EngineFolder(folder));
        std::vector<std::string> tables;
        for (int c = 0; c < SoakSessions; ++c) tables.push_back(OwnTable(c));
        for (int s = 0; s < SharedTables; ++s) tables.push_back(SharedTable(s));
        for (const std::string& name : tables) {
            TDataCursor cursor(directory);
            cursor.SetTableName(name);
            cursor.OpenCursor();
            std::map<int32_t, std::string> held;
            std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
            cursor.SetToBegin();
            while (cursor.GetNextRecord(record.data()) == 0)
                held[KeyedRowId(cursor, record.data())] = NameOf(cursor, record.data());
            cursor.CloseCursor();
            static const std::map<int32_t, std::string> none;
            const auto it = report.Expected.find(name);
            const auto& expected = it == report.Expected.end() ? none : it->second;
            for (const auto& [id, value] : held) {
                const auto want = expected.find(id);
                if (want != expected.end() && want->second == value) continue;
                if (++differences <= 10)
                    std::printf("  %s: record %d holds %s, the log says %s\n", name.c_str(), id, value.c_str(),
                                want == expected.end() ? "no record" : want->second.c_str());
            }
            for (const auto& [id, value] : expected) {
                if (held.count(id) != 0) continue;
                if (++differences <= 10)
                    std::printf("  %s: record %d (%s) of the log is missing\n", name.c_str(), id, value.c_str());
            }
        }
    }
    engine.FreeSession(session);
    return differences;
}

}  // namespace

int RunServerSoak(double minutes) {
    const bool cuts = std::getenv("SOAK_CUTS") == nullptr || std::strcmp(std::getenv("SOAK_CUTS"), "0") != 0;
    const int seconds = std::max(10, int(minutes * 60));
    const std::string data = Folder().Os + "/soak-data";
    std::printf("server soak: %d s, %d sessions, %s\n", seconds, SoakSessions,
                cuts ? "one in ten cutting its connection now and then" : "no connection cuts (SOAK_CUTS=0)");
    std::fflush(stdout);
    {
        TDataEngine engine;
        EngineInstalled installed(&engine);
        engine.Activate(DefaultLockFileName);
        TDataSession* session = engine.CreateSession();
        session->SetForceBufferFlush(false);
        std::filesystem::create_directories(data);
        {
            TDataDirectory directory(*session, "Make", EngineFolder(data));
            for (int c = 0; c < SoakSessions; ++c) {
                CreateKeyedTable(directory, OwnTable(c), 0);
                CreateKeyedTable(directory, ScratchTable(c), 0);
            }
            for (int s = 0; s < SharedTables; ++s) CreateKeyedTable(directory, SharedTable(s), 0);
        }
        engine.FreeSession(session);
    }
    ServerProcess server(Folder().Os + "/soak-server", {{SoakDatabase, data}}, SoakThreadCache, {SoakProcedure},
                         {"--soak-server-program"});
    const int baseline = server.Threads();

    std::vector<ClientProgram> programs;
    programs.push_back(StartClientProgram({"--soak-client", std::to_string(server.Port()), "0",
                                           std::to_string(CuttingSessions), cuts ? "1" : "0",
                                           std::to_string(seconds)}));
    programs.push_back(StartClientProgram({"--soak-client", std::to_string(server.Port()),
                                           std::to_string(CuttingSessions),
                                           std::to_string(SoakSessions - CuttingSessions), "0",
                                           std::to_string(seconds)}));
    bool ok = true;
    for (ClientProgram& program : programs) ok = WaitReady(program) && ok;
    if (!ok) {
        for (ClientProgram& program : programs) WaitEnd(program);
        std::printf("server soak: FAILED, the clients did not start\n");
        return 1;
    }
    for (ClientProgram& program : programs) SignalStart(program);

    // The admin client polls until two seconds before the clients stop.
    // It logs out before the server's threads are counted after the clients.
    AdminPoller::Figures polled;
    std::string adminError;
    std::thread adminThread([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds - 2);
        try {
            AdminPoller admin(ClientEngine(), server.AdminPort());
            while (std::chrono::steady_clock::now() < until) {
                admin.Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            polled = admin.Counts;
        } catch (const std::exception& error) {
            adminError = error.what();
        }
    });

    // The server's memory and threads, once a second.
    const int warmUp = std::max(std::min(30, seconds / 3), seconds / 10);
    int64_t warmResident = 0, lowest = 0, highest = 0;
    int busiest = baseline;
    const auto start = std::chrono::steady_clock::now();
    for (int second = 1; second < seconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const int64_t resident = server.ResidentKiB();
        busiest = std::max(busiest, server.Threads());
        if (second == warmUp) warmResident = lowest = highest = resident;
        if (second > warmUp) {
            lowest = std::min(lowest, resident);
            highest = std::max(highest, resident);
        }
        if (second % 60 == 0) {
            std::printf("  %d s: server %lld KiB, %d threads\n", second, static_cast<long long>(resident),
                        server.Threads());
            std::fflush(stdout);
        }
    }
    adminThread.join();
    SoakReport report;
    for (ClientProgram& program : programs) ok = ReadSoakReport(program.FromChild, report) && ok;
    for (ClientProgram& program : programs) ok = WaitEnd(program) && ok;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int after = server.Threads();
    const bool stopped = server.Stop();
    const int differences = CheckTables(data, report);

    const double elapsed = double(report.EndNanos - report.StartNanos) / 1e9;
    const bool memoryHeld = warmResident == 0 || (highest <= warmResident * 11 / 10 && lowest >= warmResident * 9 / 10);
    const int threadBound = baseline + SoakSessions + SoakThreadCache + ThreadMargin;
    // The admin client's thread waits in the admin server's cache afterwards.
    const bool threadsHeld = busiest <= threadBound && after <= baseline + SoakThreadCache + 1;
    std::printf("server soak figures\n");
    std::printf("  operations          %llu in %.0f s (%.0f/s; each 1 to 4 requests), %llu failed, "
                "%llu lost replies resolved by lookup\n",
                static_cast<unsigned long long>(report.Requests), elapsed, double(report.Requests) / elapsed,
                static_cast<unsigned long long>(report.Failures), static_cast<unsigned long long>(report.Lost));
    std::printf("  connection cuts     %llu\n", static_cast<unsigned long long>(report.Cuts));
    std::printf("  bulk steps          %llu (index build and drop, stream save and load, export, optimize)\n",
                static_cast<unsigned long long>(report.Bulk));
    std::printf("  SQL steps           %llu (prepared SELECT with a parameter, a transaction, a DELETE)\n",
                static_cast<unsigned long long>(report.Sql));
    std::printf("  procedure calls     %llu answered by the server program\n",
                static_cast<unsigned long long>(report.Procedures));
    std::printf("  filtered walks      %llu (expression filter added, activated, walked, deactivated, dropped)\n",
                static_cast<unsigned long long>(report.Filters));
    const bool adminHeld = adminError.empty() && polled.Polls > 0 && polled.Failures == 0 &&
                           polled.LeastSessions >= SoakSessions;
    if (adminError.empty())
        std::printf("  admin client        %llu polls, %llu failed, sessions %d to %d, %llu session records and "
                    "%llu log records read\n",
                    static_cast<unsigned long long>(polled.Polls), static_cast<unsigned long long>(polled.Failures),
                    polled.LeastSessions, polled.MostSessions, static_cast<unsigned long long>(polled.SessionInfos),
                    static_cast<unsigned long long>(polled.LogRecords));
    else
        std::printf("  admin client        FAILED: %s\n", adminError.c_str());
    std::printf("  tables              %d differences from the clients' logs\n", differences);
    std::printf("  server memory       %lld KiB after warm-up (%d s), %lld to %lld KiB after (%s)\n",
                static_cast<long long>(warmResident), warmUp, static_cast<long long>(lowest),
                static_cast<long long>(highest), memoryHeld ? "within 10 %" : "NOT within 10 %");
    std::printf("  server threads      baseline %d, busiest %d (bound %d), after the clients %d (%s)\n", baseline,
                busiest, threadBound, after, threadsHeld ? "held" : "NOT held");
    std::printf("  server stop         %s\n", stopped ? "clean" : "FAILED");
    const bool passed =
        ok && adminHeld && report.Failures == 0 && differences == 0 && memoryHeld && threadsHeld && stopped && report.Requests > 0 &&
        report.Bulk > 0 && report.Sql > 0 && report.Filters > 0 &&
        report.Procedures > 0;
    std::printf("server soak: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}

}  // namespace varnok_bench
