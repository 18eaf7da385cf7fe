// Fuzz target: generation 3's SQL statement parser and preparation. The first byte picks the
// form: bit 0 clear, the rest is the text as it stands; set, the rest is a
// token soup, one word of the dialect per byte (the top bit glues the word to
// the one before). The same statement handle parses every input, so each parse
// must start afresh. Whatever the text, the parse ends in a statement of a
// known kind whose parameters are parameter nodes of its trees, or in engine
// error 11949 with no parameter left registered; every tree of every query
// copies to an equal tree. A text that parses is then prepared against the
// small tables a, b, t and u: preparation ends in a prepared statement, in
// 11949, or in the engine error of a table it cannot open or create.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/table_definition.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/engine_exception.h"

using namespace varnok3;

namespace {

constexpr const char* Words[] = {
    "SELECT", "DISTINCT", "ALL", "TOP", "FROM", "WHERE", "GROUP", "BY", "HAVING", "ORDER", "ASC", "DESC",
    "NOCASE", "UNION", "INTO", "MEMORY", "JOIN", "INNER", "LEFT", "RIGHT", "OUTER", "FULL", "ON", "AS", "AND",
    "OR", "NOT", "IN", "IS", "NULL", "LIKE", "BETWEEN", "COUNT", "SUM", "AVG", "MIN", "MAX", "RUNSUM", "WITH",
    "LOCKS", "LANGUAGE", "SORT", "ENCRYPTED", "NOJOINOPTIMIZE", "INSERT", "VALUES", "UPDATE", "SET", "DELETE",
    "NOAUTOINC", "COMMIT", "INTERVAL", "FLUSH", "START", "TRANSACTION", "ROLLBACK", "WORK", "CREATE", "TABLE",
    "INDEX", "UNIQUE", "PRIMARY", "KEY", "CONSTRAINT", "COMPRESS", "FULL", "DUPBYTE", "TEXT", "STOP", "WORDS",
    "SPACE", "INCLUDE", "CHARS", "DESCRIPTION", "BLOB", "BLOCK", "SIZE", "USER", "MAJOR", "MINOR", "VERSION",
    "LAST", "AUTOINC", "ALTER", "ADD", "REDEFINE", "DROP", "COLUMN", "AT", "IF", "EXISTS", "NOBACKUP",
    "DEFAULT", "MINIMUM", "MAXIMUM", "CHARCASE", "UPPER", "INTEGER", "CHAR", "NUMERIC", "MEMO", "DATE",
    "CURRENT_DATE", "a", "b", "t", "u", "t.a", "\"quoted name\"", "[bracket]", "'c:\\data\\t.dat'",
    "'ANSI Standard'", "'Default Order'", "0", "1", "42", "3.5", "2147483648", "'x'", "''", "(", ")", ",",
    ";", ".", "*", "?", "=", "<>", "<", "+", "-", "\\", "/",
};
constexpr size_t WordCount = std::size(Words);

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "gen3 sql statement finding: %s\n", what.c_str());
    std::abort();
}

struct THandle {
    THandle() {
        StartEngine();
        Folder = std::filesystem::temp_directory_path() / "varnok-gen3-sql-fuzz";
        std::filesystem::create_directories(Folder);
        TDataDirectory& database = GetCurrentSession().OpenDatabase("Fuzz", Folder.string());
        Statement = std::make_unique<TQueryStatement>(database);
        for (const char* table : {"a", "b", "t", "u"}) {
            try {
                Statement->PrepareStatement(std::string("CREATE TABLE ") + table + " (a INTEGER, b CHAR(10))");
                TDataQuery& query = *Statement->TopQuery();
                TCreateTableParams params;
                TFieldDescriptor a, b;
                a.FieldNumber = 1, a.Name = "a", a.Type = ftInteger;
                b.FieldNumber = 2, b.Name = "b", b.Type = ftString, b.Length = 10;
                params.FieldDefs = {a, b};
                params.Overwrite = true;
                query.ResultCursor->SetExclusive(true);
                query.ResultCursor->CreateTable(params);
            } catch (const EVARNOKEngineError&) {
            }
        }
    }
    std::filesystem::path Folder;
    std::unique_ptr<TQueryStatement> Statement;
};

THandle& Shared() {
    static THandle* handle = new THandle();  // lives for the whole run
    return *handle;
}

std::string Soup(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (!text.empty() && (data[i] & 0x80) == 0) text += ' ';
        text += Words[(data[i] & 0x7f) % WordCount];
    }
    return text;
}

void CheckTree(const TExpToken* tree) {
    TExpToken* copy = CopyExpression(tree);
    if (!SameExpression(tree, copy)) Finding("a tree copies to a different tree");
    FreeExpression(copy);
}

void CheckQueries(const TQueryStatement& statement) {
    for (const auto& query : statement.Queries()) {
        CheckTree(query->WhereTree.get());
        CheckTree(query->HavingTree.get());
        for (const auto& field : query->ResultFields) CheckTree(field->Tree.get());
        for (const auto& value : query->UpdateValues) CheckTree(value->Tree.get());
        for (const auto& join : query->JoinExpressions) CheckTree(join->Condition.get());
        for (const auto& field : query->CreateFields) CheckTree(field->Definition.get());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Shared();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text = (data[0] & 1) != 0 ? Soup(data + 1, size - 1)
                                                : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    TQueryStatement& statement = *Shared().Statement;
    try {
        statement.ParseStatement(text);
    } catch (const EVARNOKEngineError& error) {
        if (error.ErrorCode != 11949) Finding(std::string("another engine error: ") + error.what());
        if (!statement.Parameters().empty()) Finding("parameters left by a failed parse");
        return 0;
    } catch (const std::exception& error) {
        Finding(std::string("an exception that is no engine error: ") + error.what());
    }
    if (statement.StatementKind < skSelect || statement.StatementKind > skCommit ||
        TDataQuery::StatementKindName(statement.StatementKind) == "UNKNOWN")
        Finding("a statement of no kind: " + text);
    for (const TExpToken* parameter : statement.Parameters())
        if (parameter->ParameterFlag == 0) Finding("a registered parameter that is no parameter node");
    CheckQueries(statement);
    try {
        statement.PrepareStatement(text);
    } catch (const EVARNOKEngineError&) {
        // 11949, or the error of a table that does not open or cannot be made.
        return 0;
    } catch (const std::exception& error) {
        Finding(std::string("an exception that is no engine error: ") + error.what());
    }
    if (statement.StatementKind != statement.TopQuery()->StatementKind) Finding("a prepared statement of no kind");
    return 0;
}
