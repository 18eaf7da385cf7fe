// The query object: creation, reset and destruction, the statement kinds,
// ParseQuery, and the rules every statement family shares: the end of the
// statement, table references and source-table names, and the options several
// families read (integers, LANGUAGE, ENCRYPTED, COMMIT, NOJOINOPTIMIZE, WHERE).
#include "gen3/sql/data_query.h"

#include <charconv>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/locale_list.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/support_routines.h"
#include "gen3/support/value_types.h"
#include "gen4/support/os_names.h"

namespace varnok3 {

namespace {

// The index of a name is its TStatementKind number, so skCreateTable = 5 picks "CREATE TABLE". A
// new kind needs its name at the matching place, or StatementKindName gives the wrong text in
// end-of-statement messages.
constexpr const char* KindNames[] = {"UNKNOWN",      "SELECT",      "INSERT",       "UPDATE",
                                     "DELETE",       "CREATE TABLE", "ALTER TABLE", "DROP TABLE",
                                     "CREATE INDEX", "DROP INDEX",  "START TRANSACTION", "ROLLBACK",
                                     "COMMIT"};

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
    // The volatile pointer keeps the compiler from dropping these writes as stores nobody reads.
    // The loop must run before clear(), which sets the size it counts by to 0.
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

}  // namespace

// ---- Items -----------------------------------------------------------------------------

void TResultField::SetColumnName(const std::string& name) {
    if (name == ColumnName) return;
    ColumnName = BoundedText(name);
    // The result name is filled only while empty, so a name already there survives later changes:
    // setting "A" and then "B" leaves ColumnName "B" and ResultName "A".
    if (ResultName.empty() && ColumnName != "*") ResultName = ColumnName;
}

TSourceTable::TSourceTable(TDataQuery& query) : Query(query) {}

// The cursor goes before the database it was opened on. Both are null when the table was parsed
// but never opened, for example after a syntax error.
TSourceTable::~TSourceTable() {
    if (Cursor != nullptr) {
        Cursor->CloseCursor();
        Cursor.reset();
    }
    if (TargetDatabase != nullptr) TargetDatabase->Session().CloseDatabase(TargetDatabase);
}

bool TSourceTable::CursorOpen() const { return Cursor != nullptr && Cursor->GetIsOpen(); }

// Three cases: a MEMORY table drops any folder and gets the database "Memory"; a name with a path
// is split at its last separator; a bare name takes the statement's own database, by name in a
// session with a nonzero id and by path otherwise. InMemory must therefore be set before this is
// called.
void TSourceTable::SetTableName(const std::string& written) {
    if (CursorOpen()) return;
    const std::string name = varnok4::SlashesToBackslashes(written);
    if (name == TableName) return;
    TDataDirectory& database = Query.Statement.Database();
    const bool servesServer = database.Session().SessionId() != 0;
    if (InMemory) {
        TableName = BoundedText(varnok4::ExtractBaseFileName(name, ".DAT"));
        Database = "Memory";
    } else if (name.empty() || varnok4::HasPathPart(name)) {
        TableName = BoundedText(varnok4::ExtractBaseFileName(name, ".DAT"));
        // The directory part: everything up to the last separator or drive colon.
        const size_t end = name.find_last_of("\\:");
        // Keeping the separator (end + 1) preserves a drive colon: "C:ORDERS" gives the folder
        // "C:". For "C:\Data\ORDERS.DAT" the last backslash is at index 7, so the folder is
        // "C:\Data\", from which the outer or trailing backslash is then removed. An empty name
        // gives an empty folder.
        const std::string folder = end == std::string::npos ? std::string() : name.substr(0, end + 1);
        Database = BoundedText(servesServer ? varnok4::RemoveOuterBackslashes(folder)
                                        : varnok4::RemoveTrailingBackslash(folder));
    } else {
        TableName = BoundedText(varnok4::StripFileExtension(name, ".DAT"));
        Database = BoundedText(servesServer ? database.Name() : varnok4::RemoveTrailingBackslash(database.Path()));
    }
    // The table name serves as the correlation name until one is given. ParseTableReference
    // replaces it afterwards when the statement names an alias.
    if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(const std::string& name) {
    if (CursorOpen() || name == CorrelationName) return;
    CorrelationName = BoundedText(name);
}

// ---- The query -------------------------------------------------------------------------

TDataQuery::TDataQuery(TQueryStatement& statement) : Statement(statement) {}

TDataQuery::~TDataQuery() {
    Wipe(Password);
    StopWords.clear();
    // Join expressions and joins refer to source tables: they go first.
    JoinExpressions.clear();
    // Every table gives up its joins before the first table is freed. A join points to another
    // table as its target and its filter belongs to that table's cursor, so freeing tables one by
    // one with their joins would leave later joins pointing at a dead table.
    for (auto& table : SourceTables) table->FreeJoins();
    SourceTables.clear();
    FunctionTables.clear();
    ResultFields.clear();
    UpdateFields.clear();
    UpdateValues.clear();
    CreateFields.clear();
    CreateIndexes.clear();
    TextIndex.reset();
    // A canned result is closed before its database is released.
    ResultCursor = nullptr;
    OwnedResult.reset();
    if (TargetDatabase != nullptr) TargetDatabase->Session().CloseDatabase(TargetDatabase);
}

// Runs at the start of each ParseQuery. InsertSource is left alone too, which lets the INSERT set
// it before the sub-select is parsed. TargetDatabase, ResultCursor, OwnedResult and TextIndex also
// stay, so a reset closes no cursor and releases no database.
void TDataQuery::Reset() {
    SubSelect = false;
    StatementKind = skUnknown;
    Parenthesised = false;
    Distinct = HasAvg = false;
    AvgCounterCount = 0;
    ExpressionColumns = BlobColumns = BlobExpression = CannotUseIndex = false;
    Joins = NoJoinOptimize = false;
    HasWhere = HasHaving = HasOrderBy = false;
    OrderByIndexFlag = false;
    OrderByIndex = 255;
    OrderByNoCase = false;
    HasGroupBy = false;
    GroupMatchesOrder = AllAggregates = CountStar = ConditionsExtracted = false;
    HavingPresent = false;
    Live = ResultNotOwned = false;
    InMemory = false;
    InsertSelect = false;
    InsertSubSelect = nullptr;
    UnionPart = Union = false;
    UnionAll = true;
    NextUnionPart = PreviousQuery = nullptr;
    TargetName.clear();
    IndexName.clear();
    WithLocks = false;
    WhereTree.reset();
    HavingTree.reset();
    ExtractedConditions.reset();
    // Only the pointer is dropped here; the filter itself is kept on the result cursor.
    SubQueryFilter = nullptr;
    Encrypted = false;
    Wipe(Password);
    LanguageId = SortId = 0;
    LanguageGiven = SortGiven = false;
    BlobBlockSize = 512;
    Description.clear();
    MajorVersion = 1;
    MinorVersion = 0;
    LastAutoInc = -1;
    DescriptionGiven = BlobBlockSizeGiven = MajorGiven = MinorGiven = EncryptedGiven = false;
    NoAutoInc = NoBackup = false;
    CommitInterval = 0;
    CommitIntervalGiven = false;
    Flush = false;
    // -1 means no TOP clause. 0 cannot serve for that because ParseTop accepts TOP 0.
    Top = -1;
    IfExists = IfNotExists = false;
    StopWords.clear();
    StopWordsGiven = false;
    SpaceChars.reset();
    IncludeChars.reset();
    SelectAll = false;
}

std::string TDataQuery::StatementKindName(uint8_t kind) {
    return kind < std::size(KindNames) ? KindNames[kind] : KindNames[0];
}

// The table is compared by address so that it does not clash with itself: the callers here check a
// table that ParseTableReference has already added to SourceTables.
void TDataQuery::CheckDuplicateCorrelation(const std::string& name, const TSourceTable* table) const {
    for (const auto& other : SourceTables)
        if (other.get() != table && varnok4::SameNameNoCase(other->CorrelationName, name))
            Raise("Duplicate table correlation name '" + name + "'" + " found in source tables");
}

// Looks at the leading keyword, records the statement kind and hands over to that family's parser.
// The kind is set before the call so that an end-of-statement error raised inside can name the
// statement.
void TDataQuery::ParseQuery(bool subSelect, bool unionPart, TDataQuery* previous) {
    Reset();
    SubSelect = subSelect;
    UnionPart = unionPart;
    PreviousQuery = previous;
    // Only a SELECT may stand in parentheses. The opening one is consumed and remembered in
    // Parenthesised; the closing one is not read in this method.
    if (Token('(')) {
        Next();
        Parenthesised = true;
        if (!Keyword("SELECT")) RaiseFound("SELECT keyword expected, instead found '");
    }
    if (Keyword("SELECT")) {
        StatementKind = skSelect;
        Next();
        ParseSelect();
    } else if (Keyword("INSERT")) {
        StatementKind = skInsert;
        Next();
        ParseInsert();
    } else if (Keyword("UPDATE")) {
        StatementKind = skUpdate;
        Next();
        ParseUpdate();
    } else if (Keyword("DELETE")) {
        StatementKind = skDelete;
        Next();
        ParseDelete();
    } else if (Keyword("CREATE")) {
        Next();
        if (Keyword("TABLE")) {
            StatementKind = skCreateTable;
            Next();
            ParseCreateTable();
        } else if (KeywordIn({"INDEX", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING", "NOCASE"})) {
            // The keyword is not skipped here, unlike for TABLE: it may be INDEX or a modifier
            // such as UNIQUE or DESC, and ParseCreateIndex has to see which.
            StatementKind = skCreateIndex;
            ParseCreateIndex();
        } else {
            RaiseFound("TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected, "
                       "instead found '");
        }
    } else if (Keyword("ALTER")) {
        Next();
        if (!Keyword("TABLE")) RaiseFound("TABLE keyword expected, instead found '");
        StatementKind = skAlterTable;
        Next();
        ParseAlterTable();
    } else if (Keyword("DROP")) {
        Next();
        if (Keyword("TABLE")) {
            StatementKind = skDropTable;
            Next();
            ParseDropTable();
        } else if (Keyword("INDEX")) {
            StatementKind = skDropIndex;
            Next();
            ParseDropIndex();
        } else {
            RaiseFound("TABLE or INDEX keyword expected, instead found '");
        }
    } else if (Keyword("START")) {
        Next();
        if (!Keyword("TRANSACTION")) RaiseFound("TRANSACTION keyword expected, instead found '");
        StatementKind = skStartTransaction;
        // ParseTransaction is entered with the last keyword still current: TRANSACTION here,
        // ROLLBACK or COMMIT in the two branches below.
        ParseTransaction();
    } else if (Keyword("ROLLBACK")) {
        StatementKind = skRollback;
        ParseTransaction();
    } else if (Keyword("COMMIT")) {
        StatementKind = skCommit;
        ParseTransaction();
    } else {
        RaiseFound("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found '");
    }
}

// ---- Shared rules ----------------------------------------------------------------------

TExpressionParser& TDataQuery::Parser() const { return Statement.Parser(); }

bool TDataQuery::KeywordIn(std::span<const std::string_view> words) const {
    for (std::string_view word : words)
        if (Keyword(word)) return true;
    return false;
}

void TDataQuery::Raise(const std::string& message) const { Parser().RaiseError(message); }

// Messages passed here end with an open quote, which this closes: "ON keyword expected in JOIN
// clause, instead found '" at the token WHERE ends in 'WHERE'. It has to be called before Next(),
// or it would name the wrong token.
void TDataQuery::RaiseFound(const std::string& message) const {
    Parser().RaiseError(message + Parser().GetTokenText() + "'");
}

// Sets the context phrase first, so that errors inside the clause are reported under it, then
// rejects a clause that ends at once, then parses from the requested level. The returned tree owns
// its nodes.
TExpTree TDataQuery::ParseClause(uint8_t flags, const char* context, const char* emptyMessage, TClauseLevel level,
                                 bool endContext) {
    TExpressionParser& parser = Parser();
    parser.ContextName = context;
    // These four tokens cannot begin an expression. Testing them here gives "WHERE clause is
    // empty" for "WHERE ;" in place of a general expression error.
    if (Token(ttEnd) || Token(',') || Token(')') || Token(';')) Raise(emptyMessage);
    parser.MarkExpressionStart();
    TExpTree tree;
    switch (level) {
    case lvExpression: tree.reset(parser.ParseExpression(flags)); break;
    case lvAdditive: tree.reset(parser.ParseAdditive(flags)); break;
    case lvUnary: tree.reset(parser.ParseUnary(flags)); break;
    case lvPrimary: tree.reset(parser.ParsePrimary(flags)); break;
    }
    if (endContext) parser.ContextName = "SQL statement";
    return tree;
}

int64_t TDataQuery::ReadInteger(const std::string& message, int64_t low, int64_t high) {
    if (!Token(ttInteger)) RaiseFound(message);
    const std::string text = Parser().GetTokenText();
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow of 64 bits sets the error, and a partly read token fails the end test. The range
    // test catches the rest: with a high bound of INT32_MAX, 3000000000 fits in 64 bits but is
    // refused. The token is still current at this point, so the message can quote it.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) RaiseFound(message);
    Next();
    return value;
}

// Only tests the token; a semicolon stays current for the caller.
void TDataQuery::ReadEndOfStatement() {
    // The semicolon ends the statement; nothing after it is read.
    if (Token(';') || Token(ttEnd)) return;
    Raise("End of " + StatementKindName(StatementKind) + " statement expected, " + "instead found " + "'" +
          Parser().GetTokenText() + "'");
}

// Parameters and non-string constants are left as they are. The constant's type, subtype, size and
// scale are saved before the node changes class, and TakenAsColumn marks it, so a later step can
// still tell that it was written as a string.
void TDataQuery::TakeStringAsColumn(TExpToken& node) {
    if (node.TokenClass != tcConstantValue || node.DataType != dtString || node.ParameterFlag != 0) return;
    node.SavedType = node.DataType;
    node.SavedSubType = node.SubType;
    node.SavedSize = node.DataSize;
    node.SavedScale = node.Scale;
    node.ColumnName = BoundedText(node.Text);
    node.TokenClass = tcColumnName;
    node.TakenAsColumn = 1;
}

// Reads one table, names it, then looks for an alias. The new table goes to SourceTables, or to
// `kept` when the caller wants it only for comparison and will free it itself.
TSourceTable* TDataQuery::ParseTableReference(const std::string& message,
                                              std::initializer_list<std::string_view> stops,
                                              std::unique_ptr<TSourceTable>* kept, bool* correlationGiven) {
    TExpressionParser& parser = Parser();
    auto table = std::make_unique<TSourceTable>(*this);
    if (Keyword("MEMORY")) {
        table->InMemory = true;
        Next();
    }
    if (!parser.IsNameToken()) RaiseFound(message);
    std::string name = parser.GetTokenText();
    Next();
    // A database and table written as two names are joined again, so Sales\Orders reaches
    // SetTableName as one name with a path and is split there into "Sales" and "Orders".
    if (Token('\\')) {
        Next();
        if (!parser.IsNameToken()) RaiseFound(message);
        name += "\\" + parser.GetTokenText();
        Next();
    }
    // The number is drawn for a kept table as well, so the repeated table of UPDATE ... FROM uses
    // one up although it is not added to SourceTables.
    table->TableNumber = Statement.NextTableNumber();
    table->SetTableName(name);
    bool given = false;
    if (Keyword("AS")) {
        Next();
        if (!parser.IsNameToken()) RaiseFound("Symbol or string expected after AS keyword, instead found '");
        given = true;
    } else {
        // Without AS, the next name token is the alias unless it is a stop word. The caller must
        // therefore list each keyword that may follow the table: without "ON" in the list, "JOIN
        // Items ON" would take ON as the alias of Items.
        given = parser.IsNameToken() && !KeywordIn(stops);
    }
    if (given) {
        table->SetCorrelationName(parser.GetTokenText());
        Next();
    }
    if (correlationGiven != nullptr) *correlationGiven = given;
    // Taken before the move empties `table`. The object stays at the same address on the heap, so
    // the pointer holds for as long as its new owner keeps it.
    TSourceTable* result = table.get();
    if (kept != nullptr)
        *kept = std::move(table);
    else
        SourceTables.push_back(std::move(table));
    return result;
}

void TDataQuery::ParseFromList(std::initializer_list<std::string_view> stops, TSourceTable* updated) {
    TExpressionParser& parser = Parser();
    bool first = true;
    for (;;) {
        // Counts the parentheses opened before this table; ParseJoins closes them and refuses any
        // left over, so none may span a comma. Each takes one nesting level, which ParseJoins
        // gives back at the matching ")".
        int32_t open = 0;
        while (Token('(')) {
            parser.EnterNesting();
            ++open;
            Next();
        }
        const char* message = "Table name expected after FROM keyword, instead found '";
        if (first && updated != nullptr) {
            // The first table of UPDATE ... FROM is the updated table itself.
            std::unique_ptr<TSourceTable> named;
            // Noted before the call because ParseTableReference consumes the MEMORY keyword.
            const bool memory = Keyword("MEMORY");
            bool correlationGiven = false;
            ParseTableReference(message, stops, &named, &correlationGiven);
            // The name as written, without its database part and ".DAT".
            if (!varnok4::SameNameNoCase(named->TableName, updated->TableName) || (memory && !updated->InMemory) ||
                (correlationGiven && !varnok4::SameNameNoCase(named->CorrelationName, updated->CorrelationName)))
                Raise("The first source table specified in FROM clause must match the table being updated in the "
                      "UPDATE statement");
        } else {
            TSourceTable* table = ParseTableReference(message, stops);
            CheckDuplicateCorrelation(table->CorrelationName, table);
        }
        first = false;
        ParseJoins(open);
        if (!Token(',')) break;
        Joins = true;
        Next();
    }
}

// Reads the joins that follow one table, each as table, ON and condition. The joined table is
// appended to SourceTables, while the condition waits in JoinExpressions with a plain pointer to
// it.
void TDataQuery::ParseJoins(int32_t& open) {
    TExpressionParser& parser = Parser();
    while (KeywordIn({"JOIN", "INNER", "LEFT", "RIGHT"})) {
        uint8_t kind = jkInner;
        if (Keyword("INNER")) {
            Next();
            if (!Keyword("JOIN")) RaiseFound("JOIN keyword expected after INNER keyword, instead found '");
        } else if (Keyword("LEFT") || Keyword("RIGHT")) {
            const bool left = Keyword("LEFT");
            kind = left ? jkLeftOuter : jkRightOuter;
            Next();
            if (Keyword("OUTER")) Next();
            if (!Keyword("JOIN"))
                RaiseFound(left ? "JOIN keyword expected after LEFT or OUTER keyword, instead found '"
                                : "JOIN keyword expected after RIGHT or OUTER keyword, instead found '");
        }
        Next();
        TSourceTable* table = ParseTableReference("Table name expected after JOIN keyword, instead found '", {"ON"});
        CheckDuplicateCorrelation(table->CorrelationName, table);
        if (!Keyword("ON")) RaiseFound("ON keyword expected in JOIN clause, instead found '");
        Next();
        auto join = std::make_unique<TJoinExpression>(*this);
        join->Kind = kind;
        join->Table = table;
        // Unlike WHERE, the ON condition is parsed without pfSubSelects.
        join->Condition = ParseClause(pfExtendedPredicates | pfParameters, "JOIN clause", "JOIN clause is empty");
        JoinExpressions.push_back(std::move(join));
        Joins = true;
        // Trace for "((A JOIN B ON x) JOIN C ON y)": open starts at 2, falls to 1 after x and to 0
        // after y. A ")" met at 0 is left for the caller, since it may close an enclosing
        // sub-select.
        while (Token(')') && open > 0) {
            Next();
            --open;
            parser.LeaveNesting();
        }
    }
    if (Keyword("FULL")) Raise("Full outer joins are currently not supported in SQL SELECT statements");
    // Parentheses are closed only after a join condition, so a table alone in parentheses, as in
    // "FROM (A)", also ends here.
    if (open > 0) Raise("Mismatched join parentheses");
}

// Returns with the token untouched when the keyword is absent, as the option parsers below do, so
// a caller can try the clause without testing for it first.
void TDataQuery::ParseWhere() {
    if (!Keyword("WHERE")) return;
    HasWhere = true;
    Next();
    WhereTree = ParseClause(pfExtendedPredicates | pfParameters | pfSubSelects, "WHERE clause", "WHERE clause is empty");
}

void TDataQuery::ParseTop() {
    if (!Keyword("TOP")) return;
    Next();
    Top = int32_t(ReadInteger("Integer value expected after TOP keyword, instead found '", 0, INT32_MAX));
}

// SORT is read only after LANGUAGE, because sort names are looked up within the language just
// stored. Without SORT, SortId stays 0 and SortGiven false. Each name is checked before its id is
// fetched.
void TDataQuery::ParseLanguage() {
    if (!Keyword("LANGUAGE")) return;
    TExpressionParser& parser = Parser();
    Next();
    const std::string language = parser.GetTokenText();
    if (!LocaleNameExists(language))
        Raise("Invalid language constant '" + language + "'" + " specified after LANGUAGE keyword");
    Next();
    LanguageId = LocaleIdOfName(language);
    LanguageGiven = true;
    if (!Keyword("SORT")) return;
    Next();
    const std::string sort = parser.GetTokenText();
    if (!SortNameExists(LanguageId, sort)) Raise("Invalid sort constant '" + sort + "'" + " specified after SORT keyword");
    Next();
    SortId = SortIdOfName(LanguageId, sort);
    SortGiven = true;
}

void TDataQuery::ParseEncrypted() {
    if (!Keyword("ENCRYPTED")) return;
    TExpressionParser& parser = Parser();
    Next();
    if (!Keyword("WITH")) RaiseFound("WITH keyword expected after ENCRYPTED keyword, instead found '");
    Next();
    // The password stays in the query alone: no message of ours names it.
    Wipe(Password);
    // A password may be a name token or an integer. With any other token nothing is consumed and
    // the password stays empty.
    if (parser.IsNameToken() || Token(ttInteger)) {
        Password = BoundedText(parser.GetTokenText());
        Next();
    }
    // An empty password turns encryption off, while EncryptedGiven still records that the clause
    // was written. That separates it from a statement without the clause.
    Encrypted = !Password.empty();
    EncryptedGiven = true;
}

// Accepts "COMMIT INTERVAL n", the same followed by FLUSH, or "COMMIT FLUSH" alone. After a
// leading FLUSH the method is done, so INTERVAL has to come first when both are wanted.
void TDataQuery::ParseCommitOption() {
    if (!Keyword("COMMIT")) return;
    Next();
    if (Keyword("INTERVAL")) {
        Next();
        // 0 is a valid interval and also the default, so CommitIntervalGiven is what tells the two
        // apart.
        CommitInterval = int32_t(ReadInteger("Integer value expected after INTERVAL keyword, instead found '", 0,
                                             INT32_MAX));
        CommitIntervalGiven = true;
        if (Keyword("FLUSH")) {
            Flush = true;
            Next();
        }
    } else if (Keyword("FLUSH")) {
        Flush = true;
        Next();
    } else {
        RaiseFound("INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '");
    }
}

void TDataQuery::ParseNoJoinOptimize() {
    if (!Keyword("NOJOINOPTIMIZE")) return;
    NoJoinOptimize = true;
    Next();
}

}  // namespace varnok3
