// The full-text index against SQLite's FTS5, the same work on both sides in one
// run: 10^5 documents of 40 words drawn from a Zipf vocabulary of 20,000
// words, in a string field (and, as a variant, a memo) that the table's
// full-text index covers, against an fts5 table of one column.
//
//   append       AppendRecord of every document and the close that writes the
//                table, against INSERTs into the fts5 table in one transaction
//   load         LoadFromStream of the documents (string variant) into an empty
//                table and its close: the words are gathered and written
//                sorted once the records are in; the same INSERTs on SQLite
//   search       a TEXTSEARCH(...) = TRUE filter activated and counted
//                (AddFilter, ActivateFilter, GetRecordCount, DropFilter) in
//                natural order, against SELECT count(*) ... MATCH, for a rare
//                word, a common word, two words and a prefix
//   by record    the rare word's search answered record by record (the same
//                condition in a form the word keys do not answer) against
//                the word keys
//
// Durability, the memory setting (256 MiB on each side) and the time measured
// (the thread's processor time) are those of sqlite_comparison.h.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/table_stream_format.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t Documents = 100000;
constexpr int32_t WordsPerDocument = 40;
constexpr int32_t Vocabulary = 20000;
constexpr int32_t BodySize = 300;
// Searches per measurement.
constexpr int SearchOperations = 20;

constexpr int32_t IdField = 1;
constexpr int32_t BodyField = 2;

// The word of Zipf rank `rank` (0 the most frequent): "q" and four letters,
// the ranks spread over the letters so that a prefix mixes frequencies.
std::string WordOf(int32_t rank) {
    int32_t code = int32_t((int64_t(rank) * 7919) % Vocabulary);
    std::string word = "q";
    for (int i = 0; i < 4; ++i) {
        word.insert(word.begin() + 1, char('a' + code % 26));
        code /= 26;
    }
    return word;
}

// The documents, the same in every run.
const std::vector<std::string>& DocumentTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<double> cumulative(Vocabulary);
        double sum = 0;
        for (int32_t r = 0; r < Vocabulary; ++r) cumulative[size_t(r)] = sum += 1.0 / double(r + 1);
        std::mt19937 random(20260);
        std::uniform_real_distribution<double> draw(0, sum);
        std::vector<std::string> documents(Documents);
        for (std::string& text : documents) {
            for (int32_t w = 0; w < WordsPerDocument; ++w) {
                const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), draw(random));
                if (w > 0) text += ' ';
                text += WordOf(int32_t(std::min<ptrdiff_t>(at - cumulative.begin(), Vocabulary - 1)));
            }
        }
        return documents;
    }();
    return texts;
}

// ---------------------------------------------------------------------------
// The cursor's side

void CreateCursorTable(const std::string& name, bool memo) {
    TTableDefinition definition;
    TFieldDescriptor id, body;
    id.SetNumber(IdField);
    id.SetName("Id");
    id.SetType(dtInteger);
    body.SetNumber(BodyField);
    body.SetName("Body");
    if (memo) {
        body.SetType(dtBlob);
        body.SetSubtype(dstMemo);
    } else {
        body.SetType(dtString);
        body.SetDeclaredSize(BodySize);
    }
    definition.Fields = {id, body};
    definition.Indexes[PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.Indexes[TextIndexSlot].SetFieldNumber(0, BodyField);
    definition.Overwrite = true;
    TDataCursor creator(*Database().Directory);
    creator.SetTableName(name);
    creator.Exclusive = true;
    creator.CreateTable(definition);
}

// Creates, fills and closes the table: the close writes it.
void AppendCursorDocuments(const std::string& name, bool memo) {
    CreateCursorTable(name, memo);
    auto cursor = OpenCursorTable(name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    const std::vector<std::string>& texts = DocumentTexts();
    for (int32_t id = 1; id <= Documents; ++id) {
        const std::string& text = texts[size_t(id - 1)];
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(IdField, record.data(), &id);
        if (memo) {
            int32_t size = 0;
            cursor->OpenBlob(BodyField, record.data(), bomReadWrite, false, false, size);
            cursor->PutBlob(BodyField, record.data(), false, int32_t(text.size()),
                            reinterpret_cast<const uint8_t*>(text.data()), 0);
            cursor->AppendRecord(record.data(), false);
            cursor->FreeBlob(BodyField, record.data(), false);
        } else {
            cursor->PutField(BodyField, record.data(), text.c_str());
            cursor->AppendRecord(record.data(), false);
        }
    }
    cursor->CloseCursor();
}

// The records a filter passes: added, activated and counted (timed into
// `seconds`), then dropped. The drop is not timed: in natural order it makes
// the view of every live record again, which reads the whole data file.
int32_t CursorCount(TDataCursor& cursor, const std::string& filterText, double& seconds) {
    const Clock::time_point start = Clock::now();
    TFilter* filter = cursor.AddFilter(nullptr, filterText, nullptr, false, nullptr, false, false, false, false);
    cursor.ActivateFilter(filter);
    const int32_t count = cursor.GetRecordCount();
    seconds += Seconds(start);
    cursor.DropFilter(filter);
    return count;
}

// ---------------------------------------------------------------------------
// SQLite's side

void AppendSqliteDocuments(const std::string& file) {
    std::filesystem::remove(file);
    SqliteDatabase db(file);
    db.Execute("CREATE VIRTUAL TABLE d USING fts5(body)");
    db.Execute("BEGIN");
    {
        Statement insert(db.Db, "INSERT INTO d(rowid, body) VALUES(?, ?)");
        const std::vector<std::string>& texts = DocumentTexts();
        for (int32_t id = 1; id <= Documents; ++id) {
            const std::string& text = texts[size_t(id - 1)];
            sqlite3_bind_int(insert.Stmt, 1, id);
            sqlite3_bind_text(insert.Stmt, 2, text.c_str(), int(text.size()), SQLITE_STATIC);
            insert.Step();
            insert.Reset();
        }
    }
    db.Execute("COMMIT");
}

int32_t SqliteCount(Statement& count, const std::string& match) {
    sqlite3_bind_text(count.Stmt, 1, match.c_str(), int(match.size()), SQLITE_TRANSIENT);
    count.Step();
    const int32_t n = sqlite3_column_int(count.Stmt, 0);
    count.Reset();
    return n;
}

// ---------------------------------------------------------------------------
// Both sides, filled once per variant

struct Tables {
    std::string CursorName;
    std::string SqliteFile;
};

const char* VariantName(bool memo) { return memo ? "memo" : "string"; }

const Tables& FilledTables(bool memo) {
    static std::map<std::pair<Memory, bool>, Tables> filled;
    const auto key = std::make_pair(CurrentMemory, memo);
    auto found = filled.find(key);
    if (found != filled.end()) return found->second;
    Tables tables{std::string("Words") + VariantName(memo),
                  DatabaseFolder(CurrentMemory) + "/words" + VariantName(memo) + ".sqlite"};
    AppendCursorDocuments(tables.CursorName, memo);
    AppendSqliteDocuments(tables.SqliteFile);
    return filled.emplace(key, tables).first->second;
}

// The searches: the words as both sides write them.
struct Search {
    const char* Name;
    std::string Words;
};

std::vector<Search> Searches() {
    const std::string common = WordOf(2);
    return {{"search rare", WordOf(15000)},
            {"search common", common},
            {"search two words", WordOf(9) + " " + WordOf(49)},
            {"search prefix", common.substr(0, 3) + "*"}};
}

std::string IndexedFilter(const std::string& words) { return "TEXTSEARCH('" + words + "' IN Body) = TRUE"; }

// The same condition in a form the word keys do not answer.
std::string RecordByRecordFilter(const std::string& words) {
    return "NOT (TEXTSEARCH('" + words + "' IN Body) = FALSE)";
}

// ---------------------------------------------------------------------------
// The benchmarks; range(0) is 1 for the memo variant, range(1) the memory setting.

// Each iteration: `fill` puts the documents into our table, then the same
// documents go into a new fts5 table in `sqliteFile`.
template <class Fill>
Pass FillBothSides(benchmark::State& state, const std::string& sqliteFile, Fill&& fill) {
    Pass pass;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        fill();
        pass.VarnokSeconds += Seconds(start);
        start = Clock::now();
        AppendSqliteDocuments(sqliteFile);
        pass.SqliteSeconds += Seconds(start);
        pass.VarnokOps += Documents;
        pass.SqliteOps += Documents;
    }
    return pass;
}

void BM_FullTextVsSqlite_Append(benchmark::State& state) {
    const bool memo = state.range(0) != 0;
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    DocumentTexts();
    const Pass pass = FillBothSides(state, DatabaseFolder(memory) + "/append_words.sqlite",
                                    [&] { AppendCursorDocuments("AppendWords", memo); });
    SummaryRow row = CaseRow(std::string("fulltext append ") + VariantName(memo), Documents, memory, "one pass");
    if (!memo) row.Target = 4.0;
    row.Note = "40 words per document; target at 10^5";
    Report(state, row, pass);
    state.SetLabel("AppendRecord with word keys + close vs INSERT into fts5 in one transaction (per document)");
}

// The documents as a stream of records (plain mode), made once.
const std::vector<uint8_t>& DocumentStream() {
    static const std::vector<uint8_t> stream = [] {
        AppendCursorDocuments("StreamWords", false);
        return OpenCursorTable("StreamWords")->SaveToStream(smPlain, false);
    }();
    return stream;
}

void BM_FullTextVsSqlite_Load(benchmark::State& state) {
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const std::vector<uint8_t>& stream = DocumentStream();
    const Pass pass = FillBothSides(state, DatabaseFolder(memory) + "/load_words.sqlite", [&] {
        CreateCursorTable("LoadWords", false);
        auto cursor = OpenCursorTable("LoadWords");
        cursor->LoadFromStream(stream, smPlain, false);
        cursor->CloseCursor();
    });
    SummaryRow row = CaseRow("fulltext load string", Documents, memory, "one pass");
    row.Note = "40 words per document, words written sorted after the records";
    Report(state, row, pass);
    state.SetLabel("LoadFromStream into an empty table + close vs INSERT into fts5 in one transaction (per document)");
}

void BM_FullTextVsSqlite_Search(benchmark::State& state) {
    const bool memo = state.range(0) != 0;
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const Tables& tables = FilledTables(memo);
    const std::vector<Search> searches = Searches();
    std::vector<Pass> passes(searches.size());
    Pass byRecord;
    for (auto _ : state) {
        auto cursor = OpenCursorTable(tables.CursorName);
        cursor->SwitchToIndex(NaturalOrderIndex);
        SqliteDatabase db(tables.SqliteFile);
        Statement count(db.Db, "SELECT count(*) FROM d WHERE d MATCH ?");
        for (size_t i = 0; i < searches.size(); ++i) {
            const std::string filter = IndexedFilter(searches[i].Words);
            int32_t ours = 0;
            int32_t theirs = 0;
            // One search first fills both sides' caches.
            double warming = 0;
            if (CursorCount(*cursor, filter, warming) != SqliteCount(count, searches[i].Words))
                state.SkipWithError("the sides count differently");
            for (int n = 0; n < SearchOperations; ++n) ours = CursorCount(*cursor, filter, passes[i].VarnokSeconds);
            const Clock::time_point start = Clock::now();
            for (int n = 0; n < SearchOperations; ++n) theirs = SqliteCount(count, searches[i].Words);
            passes[i].SqliteSeconds += Seconds(start);
            passes[i].VarnokOps += SearchOperations;
            passes[i].SqliteOps += SearchOperations;
            state.counters[std::string("records_") + std::to_string(i)] = ours;
            if (ours != theirs) state.SkipWithError("the sides count differently");
        }
        // The rare word record by record (the "SQLite" side of this pass) and by its keys.
        const std::string& rare = searches[0].Words;
        const int32_t byKeys = CursorCount(*cursor, IndexedFilter(rare), byRecord.VarnokSeconds);
        if (CursorCount(*cursor, RecordByRecordFilter(rare), byRecord.SqliteSeconds) != byKeys)
            state.SkipWithError("record by record counts differently");
        byRecord.VarnokOps += 1;
        byRecord.SqliteOps += 1;
    }
    for (size_t i = 0; i < searches.size(); ++i) {
        SummaryRow row = CaseRow(std::string("fulltext ") + searches[i].Name + " " + VariantName(memo), Documents,
                                 memory, "warm");
        if (!memo) row.Target = 5.0;
        row.Note = "'" + searches[i].Words + "', " + std::to_string(int(state.counters["records_" + std::to_string(i)])) +
                   " records";
        Report(state, row, passes[i], "_" + std::to_string(i));
    }
    SummaryRow row = CaseRow(std::string("fulltext rare: keys vs by record ") + VariantName(memo), Documents,
                             memory, "warm");
    row.Target = 1.0 / 20;
    row.Note = "both sides ours: word keys over record by record";
    Report(state, row, byRecord, "_by_record");
    state.SetLabel("TEXTSEARCH filter activated and counted vs SELECT count(*) ... MATCH");
}

void VariantAndMemory(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"memo", "memory"})->ArgsProduct({{0, 1}, {1}})->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FullTextVsSqlite_Append)->Apply(VariantAndMemory);
BENCHMARK(BM_FullTextVsSqlite_Search)->Apply(VariantAndMemory);
BENCHMARK(BM_FullTextVsSqlite_Load)
    ->ArgNames({"memo", "memory"})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
