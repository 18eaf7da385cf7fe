// Fuzz target: SQL statement texts prepared on a statement handle. The input's
// first byte picks the form (bit 0: 0 the rest is the text as it stands, 1 the
// rest is a token soup, one word of the dialect per byte, the top bit of a byte
// gluing its word to the one before) and the text's start in a script (bits
// 1-3 the line, bits 4-7 the column). Every text must either parse into a query
// of a known kind or raise exactly one engine error 11949 whose position is
// inside the script; its parameter markers must take values. The same handle
// is prepared again for every input, so each preparation must start afresh.
// A SELECT that parses is then prepared and executed over two small tables
// made once per process (t and u, with NULLs and an index): it may fail only
// with an engine error, and its result rows are all read. Other statement
// kinds and SELECT ... INTO are not executed, so that the fixture stays as it
// is and nothing is written outside its folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/sql/sql_test_support.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

// Keywords, names, literals and punctuation of the dialect.
constexpr const char* Words[] = {
    "SELECT", "DISTINCT", "TOP", "FROM", "WHERE", "GROUP", "BY", "HAVING", "ORDER", "ASC", "DESC", "NOCASE",
    "UNION", "ALL", "INTERSECT", "EXCEPT", "INTO", "JOIN", "INNER", "LEFT", "RIGHT", "OUTER", "FULL", "CROSS",
    "ON", "AS", "EXCLUSIVE", "AND", "OR", "NOT", "IN", "IS", "NULL", "LIKE", "BETWEEN", "EXISTS", "CASE",
    "WHEN", "THEN", "ELSE", "END", "CAST", "COUNT", "SUM", "AVG", "MIN", "MAX", "STDDEV", "RUNSUM", "LOCALE",
    "ENCRYPTED", "WITH", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", "COMMIT", "INTERVAL", "FLUSH", "INSERT",
    "VALUES", "UPDATE", "SET", "DELETE", "CREATE", "TABLE", "INDEX", "UNIQUE", "PRIMARY", "KEY", "CONSTRAINT",
    "TEXT", "STOP", "WORDS", "SPACE", "INCLUDE", "CHARS", "DESCRIPTION", "PAGE", "SIZE", "BLOB", "BLOCK",
    "USER", "MAJOR", "MINOR", "VERSION", "LAST", "AUTOINC", "ALTER", "ADD", "REDEFINE", "DROP", "COLUMN",
    "AT", "IF", "EMPTY", "OPTIMIZE", "NOBACKUP", "EXPORT", "IMPORT", "TO", "DELIMITER", "HEADERS", "COLUMNS",
    "DATE", "TIME", "DECIMAL", "VERIFY", "REPAIR", "FORCEINDEXREBUILD", "UPGRADE", "RENAME", "START",
    "TRANSACTION", "ROLLBACK", "WORK", "COMPRESS", "DUPBYTE", "TRAILBYTE", "NONE", "DEFAULT", "NULLABLE",
    "CHARCASE", "MINIMUM", "MAXIMUM", "INTEGER", "VARCHAR", "CHAR", "FLOAT", "BOOLEAN", "TIMESTAMP",
    "LARGEINT", "MEMO", "GRAPHIC", "SMALLINT", "NUMERIC", "MONEY", "LASTAUTOINC", "IDENT_CURRENT",
    "TEXTSEARCH", "TRUE", "FALSE", "CURRENT_DATE", "UPPER", "TRIM", "SUBSTRING", "EXTRACT",
    "a", "b", "t", "u", "Orders", "\"quoted name\"", "[bracket name]", "t.a", "o.*", "Memory\\t",
    "0", "1", "42", "3.5", "1E5", "2147483648", "99999999999999999999", "'x'", "''", "'it''s'", "'a b'",
    "'2024-01-02'", "(", ")", ",", ";", ".", "*", "?", "=", "<>", "<", ">", "<=", ">=", "+", "-", "/", "||",
    "\\", ":", "\r\n",
};
constexpr size_t WordCount = std::size(Words);

constexpr char ErrorPrefix[] = "VARNOK Engine Error # 11949 SQL parsing error - ";

// Table t: a integer (indexed), b string, c float, d largeint; table u: a
// integer, b integer, e boolean. A few rows each, NULLs among them.
void MakeFixture(SqlProgram& program) {
    const std::vector<TFieldDescriptor> tFields = {MakeField(1, "a", dtInteger), MakeField(2, "b", dtString, 8),
                                                   MakeField(3, "c", dtFloat), MakeField(4, "d", dtLargeInt)};
    const std::vector<TFieldDescriptor> laidOut = LayOut(tFields);
    program.MakeTable("t", CursorTableDefinition(tFields, {TIndexDescriptor::DefaultPrimary(),
                                                          MakeFilterIndex(laidOut, "ByA", {{1}}, false)}));
    program.MakeTable("u", CursorTableDefinition({MakeField(1, "a", dtInteger), MakeField(2, "b", dtInteger),
                                                  MakeField(3, "e", dtBoolean)}));
    auto t = program.Open("t", true);
    std::vector<uint8_t> record(size_t(t->GetRecordSize()));
    const char* texts[] = {"x", "it's", nullptr, "a b", "X"};
    for (int32_t i = 0; i < 6; ++i) {
        t->InitRecordBuffer(record.data());
        const int32_t a = i % 4 - 1;
        const double c = i * 1.5 - 2;
        const int64_t d = int64_t(i) * 3000000000LL;
        if (i != 2) t->PutField(1, record.data(), &a);
        if (texts[i % 5] != nullptr) t->PutField(2, record.data(), texts[i % 5]);
        if (i != 4) t->PutField(3, record.data(), &c);
        t->PutField(4, record.data(), &d);
        t->AppendRecord(record.data());
    }
    t->CloseCursor();
    auto u = program.Open("u", true);
    record.assign(size_t(u->GetRecordSize()), 0);
    for (int32_t i = 0; i < 4; ++i) {
        u->InitRecordBuffer(record.data());
        const int32_t a = i, b = 42 - i;
        const int16_t e = int16_t(i % 2);
        u->PutField(1, record.data(), &a);
        if (i != 1) u->PutField(2, record.data(), &b);
        if (i != 3) u->PutField(3, record.data(), &e);
        u->AppendRecord(record.data());
    }
    u->CloseCursor();
}

struct Handle {
    Handle() { MakeFixture(Program); }
    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Statement = Program.NewStatement();
};

Handle& Shared() {
    static Handle* handle = new Handle();  // lives for the whole run
    return *handle;
}

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "sql statement finding: %s\n", what.c_str());
    std::abort();
}

// One byte a word: below 100 the word's number, else that byte and the next
// name one of the words after the first 100.
std::string Soup(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t glue = data[i] & 0x80;
        size_t index = data[i] & 0x7f;
        if (index >= 100 && i + 1 < size)
            index = 100 + data[++i] % (WordCount - 100);
        else
            index %= WordCount;
        if (!text.empty() && glue == 0) text += ' ';
        text += Words[index];
    }
    return text;
}

// Every parameter marker takes an integer value (NULL on odd positions).
void FillParameters(TQueryStatement& statement) {
    const size_t count = statement.ParamTokens.size();
    if (statement.ParamCount != count) Finding("a parameter count that differs from the markers");
    if (count == 0) return;
    std::vector<TFieldDescriptor> fields(count);
    std::vector<const TFieldDescriptor*> descriptors(count);
    std::vector<uint8_t> record(count * 5);
    for (size_t i = 0; i < count; ++i) {
        fields[i] = MakeField(int16_t(i + 1), "P", dtInteger);
        fields[i].SetNullOffset(uint16_t(i * 5));
        descriptors[i] = &fields[i];
        record[i * 5] = uint8_t(i % 2 == 0);
        const int32_t value = int32_t(i);
        std::memcpy(&record[i * 5 + 1], &value, 4);
    }
    statement.SetParamValues(uint16_t(std::min<size_t>(count, 65535)), descriptors.data(), record.data(),
                             int32_t(record.size()));
    for (size_t i = 0; i < count; ++i)
        if (statement.ParamTokens[i]->DataType != dtInteger) Finding("a parameter that took no value");
}

// Prepares and executes a SELECT that parsed, reading every result row. Only
// engine errors may stop it; a parsing error must still lie inside the script.
void PrepareAndExecute(TQueryStatement& statement, const std::string& text, int32_t startLine,
                       int32_t startColumn) {
    try {
        statement.PrepareStatement(text, startLine, startColumn);
        FillParameters(statement);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, true, plan);
        if (result != nullptr) ResultRows(*result);
    } catch (const EVARNOKEngineError& error) {
        if (error.ErrorCode == VARNOK_SQLPARSE &&
            (error.Line < startLine || error.Column < 1 || (error.Line == startLine && error.Column < startColumn)))
            Finding(std::string("a preparation error before the text: ") + error.what());
    } catch (const std::exception& error) {
        Finding(std::string("preparing or executing raised an exception that is no engine error: ") + error.what() +
                " in " + text);
    } catch (...) {
        Finding("preparing or executing raised an exception that is no engine error: " + text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Shared();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool soup = (data[0] & 1) != 0;
    const int32_t startLine = 1 + ((data[0] >> 1) & 7);
    const int32_t startColumn = 1 + (data[0] >> 4);
    const std::string text =
        soup ? Soup(data + 1, size - 1) : std::string(reinterpret_cast<const char*>(data + 1), size - 1);

    TQueryStatement& statement = *Shared().Statement;
    try {
        statement.ParseStatement(text, startLine, startColumn);
        if (statement.StatementKind == skUnknown ||
            TDataQuery::GetStatementKindName(statement.StatementKind) == "UNKNOWN")
            Finding("a statement of no kind: " + text);
        FillParameters(statement);
        if (statement.StatementKind == skSelect && statement.RootQuery->IntoTableName.empty())
            PrepareAndExecute(statement, text, startLine, startColumn);
    } catch (const EVARNOKEngineError& error) {
        if (error.ErrorCode != VARNOK_SQLPARSE) Finding(std::string("another engine error: ") + error.what());
        if (std::strncmp(error.what(), ErrorPrefix, std::strlen(ErrorPrefix)) != 0)
            Finding(std::string("a message of another form: ") + error.what());
        if (error.Line < startLine || error.Column < 1 || (error.Line == startLine && error.Column < startColumn))
            Finding(std::string("a position before the text: ") + error.what());
        if (!statement.ParamTokens.empty() || statement.ParamCount != 0)
            Finding("parameter markers left by a failed preparation");
    } catch (const std::exception& error) {
        Finding(std::string("an exception that is no engine error: ") + error.what());
    } catch (...) {
        Finding("an exception that is no engine error");
    }
    return 0;
}
