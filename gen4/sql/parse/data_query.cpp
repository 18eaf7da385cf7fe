// The query object: creation and destruction, statement kinds with their names
// and rights, the entry of every statement's grammar, and the rules every
// statement shares (end of statement, table names, error forms).
#include "gen4/sql/data_query.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "gen4/engine/core/server_services.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/query_cursors.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// Lists are emptied from the last item to the first.
template <typename T>
void ClearBackwards(std::vector<T>& items) {
    while (!items.empty()) items.pop_back();
}

// What a statement kind is called in messages and which right CheckRights asks for; -1 skips the
// check.
struct TKindInfo {
    const char* Name;
    int Right;  // TDatabaseRight, -1 for none
};

// Indexed directly by the statement kind, so the rows must stay in the order of the kind values. A
// kind inserted in the middle without its row here would shift the name and the right of every
// later kind.
constexpr TKindInfo KindInfo[] = {
    {"UNKNOWN", -1},
    {"SELECT", drRead},
    {"INSERT", drInsert},
    {"UPDATE", drUpdate},
    {"DELETE", drDelete},
    {"CREATE TABLE", drCreate},
    {"ALTER TABLE", drAlter},
    {"EMPTY TABLE", drDelete},
    {"OPTIMIZE TABLE", drMaintain},
    {"EXPORT TABLE", drRead},
    {"IMPORT TABLE", drInsert},
    {"VERIFY TABLE", drMaintain},
    {"REPAIR TABLE", drMaintain},
    {"UPGRADE TABLE", drMaintain},
    {"DROP TABLE", drDrop},
    {"RENAME TABLE", drRename},
    {"CREATE INDEX", drCreate},
    {"DROP INDEX", drDrop},
    {"START TRANSACTION", -1},
    {"ROLLBACK", -1},
    {"COMMIT", -1},
    {"BACKUP", drBackup},
    {"RESTORE", drRestore},
};

// A kind past the end of the table gets the UNKNOWN row instead of reading outside the array.
const TKindInfo& InfoOf(uint8_t kind) {
    return kind < std::size(KindInfo) ? KindInfo[kind] : KindInfo[0];
}

// Statements whose first keyword needs a second one: the second words in the
// order they are tried, with the kind each gives.
struct TSecondWord {
    const char* Word;
    uint8_t Kind;
};

// One opening keyword. Either `Seconds` is nil and `Kind` is final, or `Kind` is skUnknown and the
// matching second word supplies the kind.
struct TFirstWord {
    const char* Word;
    uint8_t Kind;                 // when no second word is needed
    const TSecondWord* Seconds;   // nil when none is needed
    size_t SecondCount;
    const char* Expected;         // what is missing after the first word
};

// UNIQUE and NOCASE decide for CREATE INDEX before the word INDEX has been seen; ParseQuery turns
// the matched word into a flag as well.
constexpr TSecondWord CreateWords[] = {
    {"TABLE", skCreateTable}, {"INDEX", skCreateIndex}, {"UNIQUE", skCreateIndex}, {"NOCASE", skCreateIndex}};
constexpr TSecondWord AlterWords[] = {{"TABLE", skAlterTable}};
constexpr TSecondWord EmptyWords[] = {{"TABLE", skEmptyTable}};
constexpr TSecondWord OptimizeWords[] = {{"TABLE", skOptimizeTable}};
constexpr TSecondWord ExportWords[] = {{"TABLE", skExportTable}};
constexpr TSecondWord ImportWords[] = {{"TABLE", skImportTable}};
constexpr TSecondWord VerifyWords[] = {{"TABLE", skVerifyTable}};
constexpr TSecondWord RepairWords[] = {{"TABLE", skRepairTable}};
constexpr TSecondWord UpgradeWords[] = {{"TABLE", skUpgradeTable}};
constexpr TSecondWord DropWords[] = {{"TABLE", skDropTable}, {"INDEX", skDropIndex}};
constexpr TSecondWord RenameWords[] = {{"TABLE", skRenameTable}};
constexpr TSecondWord StartWords[] = {{"TRANSACTION", skStartTransaction}};

// The count must match the array it stands beside: a second word added to a list whose count is
// the literal 1 would never be tried. `Expected` is the text of the error raised when no second
// word matches.
constexpr TFirstWord FirstWords[] = {
    {"SELECT", skSelect, nullptr, 0, nullptr},
    {"INSERT", skInsert, nullptr, 0, nullptr},
    {"UPDATE", skUpdate, nullptr, 0, nullptr},
    {"DELETE", skDelete, nullptr, 0, nullptr},
    {"CREATE", skUnknown, CreateWords, std::size(CreateWords), "TABLE, INDEX, UNIQUE, or NOCASE"},
    {"ALTER", skUnknown, AlterWords, 1, "TABLE"},
    {"EMPTY", skUnknown, EmptyWords, 1, "TABLE"},
    {"OPTIMIZE", skUnknown, OptimizeWords, 1, "TABLE"},
    {"EXPORT", skUnknown, ExportWords, 1, "TABLE"},
    {"IMPORT", skUnknown, ImportWords, 1, "TABLE"},
    {"VERIFY", skUnknown, VerifyWords, 1, "TABLE"},
    {"REPAIR", skUnknown, RepairWords, 1, "TABLE"},
    {"UPGRADE", skUnknown, UpgradeWords, 1, "TABLE"},
    {"DROP", skUnknown, DropWords, std::size(DropWords), "TABLE or INDEX"},
    {"RENAME", skUnknown, RenameWords, 1, "TABLE"},
    {"START", skUnknown, StartWords, 1, "TRANSACTION"},
    {"ROLLBACK", skRollback, nullptr, 0, nullptr},
    {"COMMIT", skCommit, nullptr, 0, nullptr},
};

// The password literals of a query and of every query parsed inside it.
void CollectPasswordLiterals(const TDataQuery& query, std::vector<TDataQuery::TTextSpan>& spans) {
    // The spans come out grouped by query, not by position, which is why ParseQuery sorts them
    // before using them.
    spans.insert(spans.end(), query.PasswordLiterals.begin(), query.PasswordLiterals.end());
    for (const auto& part : query.SetQueries) CollectPasswordLiterals(*part, spans);
    for (const auto& sub : query.SubQueries) CollectPasswordLiterals(*sub, spans);
}

// Repeats the first words of `FirstWords` by hand, so a new statement has to be added in both
// places.
constexpr const char* AnyStatement =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, "
    "REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

}  // namespace

// The statement must outlive the query, since even the destructor reaches the session through it
// in CloseResult.
TDataQuery::TDataQuery(TQueryStatement& statement) : Statement(statement) {}

TDataQuery::~TDataQuery() {
    ClearBackwards(ImportExportColumns);
    ClearBackwards(TransactionTables);
    ClearBackwards(StopWords);
    // An edge drops its filter from its target's cursor, so every edge goes
    // before any table does.
    for (auto& table : SourceTables) table->Joins.clear();
    ClearBackwards(SourceTables);
    ClearBackwards(AutoIncTables);
    ClearBackwards(JoinExpressions);
    CloseResult();
    ClearBackwards(ResultFields);
    ClearBackwards(AggregateFields);
    ClearBackwards(UpdateFields);
    ClearBackwards(UpdateValues);
    ClearBackwards(CreateFields);
    ClearBackwards(CreateIndexes);
    CreateIndexDefinition.reset();
    TextIndex.reset();
    ClearBackwards(OrderByFields);
    ClearBackwards(GroupByFields);
    WhereCondition.reset();
    HavingCondition.reset();
    ClearBackwards(SubQueries);
    ClearBackwards(SetQueries);
    std::fill(EncryptionPassword.begin(), EncryptionPassword.end(), '\0');
}

// Can be called repeatedly: both pointers are nil afterwards, so a further call does nothing. The
// cursor goes first, while the database is still open.
void TDataQuery::CloseResult() {
    if (ResultCursor != nullptr) {
        // A shared cursor is not this query's to close, so only the pointer to it is dropped.
        if (!SharedCursor) {
            ResultCursor->CloseCursor();
            FreeQueryCursor(ResultCursor);
        }
        ResultCursor = nullptr;
    }
    if (ResultDatabase != nullptr) {
        TDataDirectory* database = ResultDatabase;
        // Cleared before the call, so that a close that raises is not tried again by the
        // destructor.
        ResultDatabase = nullptr;
        GetSession().CloseDatabase(database, true);
    }
}

void TDataQuery::AddSubQuery(TDataQuery* query) { SubQueries.emplace_back(query); }

void TDataQuery::AddSetQuery(TDataQuery* query) { SetQueries.emplace_back(query); }

std::string TDataQuery::GetStatementKindName(uint8_t kind) { return InfoOf(kind).Name; }

// Depends on `StatementKind`, so it is meaningful only after ParseQuery has set it. A SELECT asks
// for drRead, a COMMIT for nothing.
void TDataQuery::CheckRights(TDataDirectory* directory) {
    const int right = InfoOf(StatementKind).Right;
    if (right >= 0) GetSession().DoCheckRights(directory, static_cast<TDatabaseRight>(right));
}

void TDataQuery::RaiseExecutionError(const std::string& text) { Statement.RaiseExecutionError(text); }

uint16_t TDataQuery::GetProgressStep() const { return Statement.GetProgressStep(); }

TDataSession& TDataQuery::GetSession() const { return Statement.GetSession(); }

TDataDirectory& TDataQuery::GetDirectory() const { return Statement.Directory; }

bool TDataQuery::WantPlan() const { return Statement.WantPlan; }

TSourceTable* TDataQuery::FirstSourceTable() const {
    return SourceTables.empty() ? nullptr : SourceTables.front().get();
}

// One parser serves the whole statement, so a nested query continues at the token where its parent
// stopped, and the parent resumes where the nested one ended.
TExpressionParser& TDataQuery::Parser() const { return *Statement.Parser; }

TExpressionVerifier& TDataQuery::Verifier() const { return *Statement.Verifier; }

void TDataQuery::ErrorExpected(const std::string& what) { Parser().ErrorExpected(what); }

void TDataQuery::ErrorInvalid() { Parser().ErrorInvalidExpression(); }

// Gives the verifier and the parser the same context text: the keywords `create table` become
// "CREATE TABLE SQL statement".
void TDataQuery::SetStatementContext(const std::string& keywordText) {
    std::string context = RemoveLineBreaks(keywordText);
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char above 127 can have.
    std::transform(context.begin(), context.end(), context.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    context += " SQL statement";
    Verifier().ContextText = context;
    Parser().ContextText = std::move(context);
}

// Recognises the statement by its first one or two keywords, hands over to that statement's parser
// and finally records the text it covered. On entry the parser stands on the first keyword or on
// an opening parenthesis. A query already executed keeps what it parsed before.
void TDataQuery::ParseQuery(TDataQuery* parentQuery) {
    if (Executed) return;
    ParentQuery = parentQuery;
    TExpressionParser& parser = Parser();
    // Sub-selects and set parts nest through this routine; they count against
    // the parser's nesting bound like parentheses do.
    std::optional<TExpressionParser::TNestingLevel> level;
    // The optional holds the level until the routine returns or raises, so an error gives the
    // level back too. The outermost query takes none.
    if (parentQuery != nullptr) level.emplace(parser);

    size_t start = 0;
    if (parser.IsTokenType('(')) {
        parser.NextToken();
        // Taken after the parenthesis, so the recorded statement text begins at SELECT.
        start = parser.TokenOffset();
        Parenthesized = true;
        if (!parser.IsKeyword("SELECT")) ErrorExpected("SELECT");
        StatementKind = skSelect;
    } else {
        start = parser.TokenOffset();
        const TFirstWord* first = nullptr;
        for (const TFirstWord& word : FirstWords)
            if (parser.IsKeyword(word.Word)) {
                first = &word;
                break;
            }
        // `first` is dereferenced right after this, so the code relies on ErrorExpected raising
        // and never returning; the same holds for `second` below.
        if (first == nullptr) ErrorExpected(AnyStatement);
        // Still skUnknown for a verb such as CREATE, until its second word is matched.
        StatementKind = first->Kind;
        if (first->Seconds != nullptr) {
            parser.NextToken();
            const TSecondWord* second = nullptr;
            for (size_t i = 0; i < first->SecondCount; ++i)
                if (parser.IsKeyword(first->Seconds[i].Word)) {
                    second = &first->Seconds[i];
                    break;
                }
            if (second == nullptr) ErrorExpected(first->Expected);
            StatementKind = second->Kind;
            // The parser still stands on the second word here, so at most one of the two flags is
            // set. In CREATE UNIQUE NOCASE INDEX only UNIQUE is seen at this point; NOCASE is the
            // token left for ParseCreateIndex.
            if (parser.IsKeyword("UNIQUE")) CreateIndexUnique = true;
            if (parser.IsKeyword("NOCASE")) CreateIndexNoCase = true;
        }
    }
    // Steps past the last matched keyword, so each statement parser starts on the token that
    // follows it.
    parser.NextToken();
    // Set before the clauses are parsed, so that the context is in place for errors raised in
    // them.
    SetStatementContext(parser.GetTextSince(start));

    switch (StatementKind) {
        case skSelect: ParseSelect(); break;
        case skInsert: ParseInsert(); break;
        case skUpdate: ParseUpdate(); break;
        case skDelete: ParseDelete(); break;
        case skCreateTable: ParseCreateTable(); break;
        case skAlterTable: ParseAlterTable(); break;
        case skEmptyTable: ParseEmptyTable(); break;
        case skOptimizeTable: ParseOptimizeTable(); break;
        case skExportTable: ParseExportTable(); break;
        case skImportTable: ParseImportTable(); break;
        case skVerifyTable: ParseVerifyTable(); break;
        case skRepairTable: ParseRepairTable(); break;
        case skUpgradeTable: ParseUpgradeTable(); break;
        case skDropTable: ParseDropTable(); break;
        case skRenameTable: ParseRenameTable(); break;
        case skCreateIndex: ParseCreateIndex(); break;
        case skDropIndex: ParseDropIndex(); break;
        case skStartTransaction: ParseStartTransaction(); break;
        case skRollback: ParseRollback(); break;
        case skCommit: ParseCommit(); break;
        default: break;
    }
    StatementText = parser.GetTextSince(start);
    // The statement text keeps password literals as written; this copy is the one that gets them
    // masked.
    DisplayText = StatementText;
    std::vector<TTextSpan> spans;
    CollectPasswordLiterals(*this, spans);
    // Highest offset first: the mask is 10 characters long whatever the literal's length, so
    // replacing from the back leaves the positions of the spans still to come unchanged.
    std::sort(spans.begin(), spans.end(),
              [](const TTextSpan& a, const TTextSpan& b) { return a.Offset > b.Offset; });
    // Offsets count from the start of the whole text, hence the subtraction: with `start` 100, a
    // literal of 6 characters at offset 140 is replaced at position 40, and the text grows by 4.
    for (const TTextSpan& span : spans)
        if (span.Offset >= start && span.Offset - start + span.Length <= DisplayText.size())
            DisplayText.replace(span.Offset - start, span.Length, "'********'");
}

// A semicolon is consumed, so the parser then stands on whatever follows the statement; the end of
// the text is left as the current token.
void TDataQuery::ExpectEndOfStatement() {
    TExpressionParser& parser = Parser();
    if (parser.IsTokenType(';')) {
        parser.NextToken();
        return;
    }
    if (parser.IsTokenType(ttEndOfText)) return;
    ErrorExpected("end of statement");
}

// Accepts a name or two names joined by one backslash: `sales\orders` yields exactly that text,
// and a third part is left for the caller to meet. `name` is already overwritten when a missing
// second part raises.
void TDataQuery::ParseTableName(std::string& name) {
    TExpressionParser& parser = Parser();
    if (!parser.IsNameToken()) ErrorExpected("table name");
    name = parser.GetTokenText();
    parser.NextToken();
    if (parser.IsTokenType('\\')) {
        parser.NextToken();
        if (!parser.IsNameToken()) ErrorExpected("table name");
        name += "\\" + parser.GetTokenText();
        parser.NextToken();
    }
}

// Leaves the token unconsumed in both outcomes. `value` is untouched when the token is no integer,
// and holds the digits read so far when the limit stops the loop.
bool TDataQuery::ReadIntegerToken(uint64_t limit, uint64_t& value) const {
    const TExpressionParser& parser = Parser();
    if (!parser.IsTokenType(ttInteger)) return false;
    value = 0;
    for (char c : parser.GetTokenSource()) {
        const uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying. With limit 255, the text 256 reaches value 25 and digit 6,
        // and 25 > (255 - 6) / 10 = 24 refuses it; for 255 the bound is (255 - 5) / 10 = 25, so it
        // passes.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A token of another type and a number refused by the limit raise the same error. `limit` must not
// be negative, as the cast would make it a huge bound.
int64_t TDataQuery::ExpectInteger(int64_t limit) {
    uint64_t value = 0;
    if (!ReadIntegerToken(uint64_t(limit), value)) ErrorExpected("Integer");
    Parser().NextToken();
    return int64_t(value);
}

// Must be called while the parser stands on the token whose position the table should carry. The
// returned pointer stays valid as more tables are added, because the list moves only the owning
// pointers.
TSourceTable* TDataQuery::AddSourceTable() {
    // Numbers are drawn from the outermost query, so tables of sub-selects and set parts share one
    // sequence: if an outer table gets 3, the next table gets 4 even inside a sub-select. This
    // needs `ParentQuery`, which ParseQuery sets before any clause is parsed.
    TDataQuery* root = this;
    while (root->ParentQuery != nullptr) root = root->ParentQuery;
    auto table = std::make_unique<TSourceTable>(*this);
    table->DeclaredNumber = root->NextDeclaredNumber++;
    table->Line = Parser().TokenLine();
    table->Column = Parser().TokenColumn();
    SourceTables.push_back(std::move(table));
    return SourceTables.back().get();
}

}  // namespace varnok4
