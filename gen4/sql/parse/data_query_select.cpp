// SELECT: its clauses in their fixed order, FROM with joins, the options, set
// operations, and the option clauses INSERT, UPDATE and DELETE share.
#include <cstring>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// Words that end a FROM table where a correlation name could stand.
constexpr const char* FromStopWords[] = {
    "EXCLUSIVE", "LEFT",   "RIGHT",          "INNER", "JOIN",      "WHERE",  "ORDER", "GROUP", "HAVING",
    "TOP",       "RANGE",  "ENCRYPTED",      "LOCALE", "NOJOINOPTIMIZE", "UNION", "INTERSECT", "EXCEPT"};
// The same inside the SELECT of INSERT ... SELECT, whose COMMIT clause follows.
constexpr const char* InsertSelectFromStopWords[] = {
    "EXCLUSIVE", "LEFT",   "RIGHT",          "INNER", "JOIN",      "WHERE",  "ORDER", "GROUP", "HAVING",
    "TOP",       "RANGE",  "ENCRYPTED",      "LOCALE", "NOJOINOPTIMIZE", "UNION", "INTERSECT", "EXCEPT",
    "COMMIT"};
// A joined table's correlation name without AS.
constexpr const char* JoinStopWords[] = {"EXCLUSIVE", "ON"};

// Tells ParseTableList whether joins follow a table. INNER, LEFT and RIGHT count although JOIN
// must still come after them, which ParseJoins checks.
bool IsJoinWord(const TExpressionParser& parser) {
    return parser.IsKeyword("JOIN") || parser.IsKeyword("INNER") || parser.IsKeyword("LEFT") ||
           parser.IsKeyword("RIGHT");
}

}  // namespace

// Each clause method returns without moving the parser when its keyword is absent, so the optional
// clauses can simply be called in order. Only the column list and FROM are required.
void TDataQuery::ParseSelect() {
    TExpressionParser& parser = Parser();
    // A part of a set operation leaves ORDER BY and further set operations to the query that holds
    // it. In A UNION B UNION C, both B and C therefore become parts of A instead of C nesting
    // inside B.
    const bool setPart = SetOperation != soNone;

    // SELECT @@IDENTITY has no FROM or other clauses; the two signs arrive as separate tokens.
    if (parser.IsTokenType('@')) {
        parser.NextToken();
        if (!parser.IsTokenType('@')) ErrorExpected("@");
        parser.NextToken();
        if (!parser.IsKeyword("IDENTITY")) ErrorExpected("IDENTITY");
        parser.NextToken();
        SelectIdentity = true;
        ExpectEndOfStatement();
        return;
    }
    // ALL is the default, so it is accepted without being recorded.
    if (parser.IsKeyword("ALL")) parser.NextToken();
    if (parser.IsKeyword("DISTINCT")) {
        Distinct = true;
        parser.NextToken();
    }
    do {
        ResultFields.push_back(std::make_unique<TResultField>(*this));
        ParseSelectColumn(*ResultFields.back());
    } while (parser.SkipIfTokenType(','));
    // True only for a single star without a table name. Both O.* and *, Name leave it false.
    SelectStar = ResultFields.size() == 1 && ResultFields.front()->Expression->TokenClass == tcColumnName &&
                 ResultFields.front()->Expression->TableName.empty() && ResultFields.front()->ColumnName == "*";
    ParseInto();
    if (!parser.IsKeyword("FROM")) ErrorExpected("FROM");
    parser.NextToken();
    ParseFrom();
    ParseWhere();
    ParseGroupBy();
    ParseHaving();
    if (!setPart) ParseOrderBy();
    ParseSelectOptions();
    // The closing parenthesis is read after the options, so TOP and the others belong inside the
    // parentheses.
    if (Parenthesized) {
        if (!parser.IsTokenType(')')) ErrorExpected(")");
        parser.NextToken();
    }
    if (setPart) return;
    // After an explicit ORDER BY no set operation is read, so an order for the combined result has
    // to follow the last part.
    if (!HasExplicitOrderBy()) ParseSetOperations();
    // A nested query stops here and leaves the next token to its caller, for example the COMMIT
    // clause of an INSERT.
    if (SubQueryRole == sqStatement) ExpectEndOfStatement();
}

void TDataQuery::ParseInto() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("INTO")) return;
    // Only a query without a parent may create a table.
    if (ParentQuery != nullptr) ErrorInvalid();
    parser.NextToken();
    RequestLive = false;
    std::string name;
    ParseTableName(name);
    // The table is named the way every table of a statement is; a database
    // part stays in front of it.
    TSourceTable target(*this);
    target.SetTableName(name);
    // The path test uses the name with its slashes turned, so both ways of writing a path give the
    // same result. Without a path part only the table name is kept.
    IntoTableName = HasPathPart(SlashesToBackslashes(name)) ? target.DatabaseName + "\\" + target.TableName
                                                            : target.TableName;
}

void TDataQuery::ParseFrom() {
    // COMMIT stops a table only inside INSERT ... SELECT. In other selects it can still serve as a
    // correlation name, as in FROM Orders Commit.
    ParseTableList(SubQueryRole == sqInsertSelect ? std::span<const char* const>(InsertSelectFromStopWords)
                                                  : std::span<const char* const>(FromStopWords));
}

void TDataQuery::ParseTableList(std::span<const char* const> stopWords, TSourceTable* updateTarget) {
    TExpressionParser& parser = Parser();
    for (bool first = true;; first = false) {
        // Parentheses before the first table of an item are counted here and closed by ParseJoins,
        // since they group the joins.
        const int32_t open = CountOpenParentheses();
        if (first && updateTarget != nullptr)
            ParseUpdateTargetAgain(*updateTarget);
        else
            ParseSourceTable(stopWords);
        if (IsJoinWord(parser)) ParseJoins(open);
        if (!parser.SkipIfTokenType(',')) break;
        // Tables separated by commas count as joined too, even without a JOIN.
        HasJoin = true;
    }
}

// Only looks at the current token and does not consume it. Keywords pass as name tokens, so
// without the stop words the WHERE in FROM Orders WHERE would become a correlation name.
bool TDataQuery::AtCorrelationName(std::span<const char* const> stopWords) const {
    TExpressionParser& parser = Parser();
    if (!parser.IsNameToken()) return false;
    for (const char* word : stopWords)
        if (parser.IsKeyword(word)) return false;
    return true;
}

TSourceTable* TDataQuery::ParseSourceTable(std::span<const char* const> stopWords) {
    TExpressionParser& parser = Parser();
    // The query's table list owns the table; the returned pointer is only borrowed by the caller.
    TSourceTable* table = AddSourceTable();
    std::string name;
    ParseTableName(name);
    table->SetTableName(name);
    // After AS the stop words are not consulted, so a name that would otherwise end the table can
    // be used.
    if (parser.IsKeyword("AS")) {
        parser.NextToken();
        if (!parser.IsNameToken()) ErrorExpected("table correlation name");
        table->SetCorrelationName(parser.GetTokenText());
        parser.NextToken();
    } else if (AtCorrelationName(stopWords)) {
        table->SetCorrelationName(parser.GetTokenText());
        parser.NextToken();
    }
    if (parser.IsKeyword("EXCLUSIVE")) {
        table->Exclusive = true;
        parser.NextToken();
    }
    // This must wait until the correlation name is settled. The table is already in the list, so
    // it is passed along to be left out of the comparison.
    CheckDuplicateCorrelation(table->CorrelationName, table);
    return table;
}

// Reads joins until no join word follows. The count says how many parentheses were opened before
// the first table and are still to be closed.
void TDataQuery::ParseJoins(int32_t openParentheses) {
    TExpressionParser& parser = Parser();
    for (;;) {
        uint8_t kind;
        if (parser.IsKeyword("JOIN")) {
            // A plain JOIN is an inner join. Its keyword is not consumed here, because the common
            // check below expects it for each kind.
            kind = jkInner;
        } else if (parser.IsKeyword("INNER")) {
            kind = jkInner;
            parser.NextToken();
        } else if (parser.IsKeyword("LEFT") || parser.IsKeyword("RIGHT")) {
            kind = parser.IsKeyword("LEFT") ? jkLeftOuter : jkRightOuter;
            parser.NextToken();
            if (parser.IsKeyword("OUTER")) parser.NextToken();
        } else {
            break;
        }
        if (!parser.IsKeyword("JOIN")) ErrorExpected("JOIN");
        parser.NextToken();
        HasJoin = true;
        TSourceTable* table = ParseSourceTable(JoinStopWords);
        if (!parser.IsKeyword("ON")) ErrorExpected("ON");
        parser.NextToken();
        // An owning pointer holds the condition until the join takes it over, so it is freed if
        // building the join throws.
        TExpressionPtr condition(ParseJoinCondition());
        JoinExpressions.push_back(std::make_unique<TJoinExpression>(*this, table, nullptr, kind));
        JoinExpressions.back()->Condition = std::move(condition);
        // In ((A JOIN B ON X) JOIN C ON Y) the count starts at 2, falls to 1 after X and to 0
        // after Y. Stopping at 0 leaves a parenthesis of an enclosing sub-select for that query.
        while (openParentheses > 0 && parser.IsTokenType(')')) {
            parser.NextToken();
            --openParentheses;
        }
    }
    // There are no full outer joins.
    if (parser.IsKeyword("FULL")) ErrorInvalid();
    // Parentheses still open after the last join have no match.
    if (openParentheses > 0) ErrorExpected(")");
}

int32_t TDataQuery::CountOpenParentheses() {
    TExpressionParser& parser = Parser();
    int32_t count = 0;
    while (parser.SkipIfTokenType('(')) ++count;
    return count;
}

void TDataQuery::ParseWhere() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("WHERE")) return;
    parser.NextToken();
    HasWhere = true;
    WhereCondition.reset(ParseWhereCondition());
}

void TDataQuery::ParseGroupBy() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("GROUP")) return;
    parser.NextToken();
    if (!parser.IsKeyword("BY")) ErrorExpected("BY");
    parser.NextToken();
    HasGroupBy = true;
    do {
        // The item joins the list before it is parsed, so the query already owns it if the parser
        // raises an error.
        GroupByFields.push_back(std::make_unique<TGroupByField>(*this));
        ParseGroupByItem(*GroupByFields.back());
    } while (parser.SkipIfTokenType(','));
}

void TDataQuery::ParseHaving() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("HAVING")) return;
    parser.NextToken();
    HasHaving = true;
    HavingActive = true;
    HavingCondition.reset(ParseHavingCondition());
}

// Can run twice for one query: once after its own clauses, and again after its set parts. The test
// of HasOrderBy keeps the second run from adding another implicit item.
void TDataQuery::ParseOrderBy() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("ORDER")) {
        // A sub-select of an expression (IN (SELECT ...)) is read in order of
        // its first column unless it says otherwise.
        if (SubQueryRole == sqExpression && !HasOrderBy) {
            auto field = std::make_unique<TOrderByField>(*this);
            // Builds what a written ORDER BY 1 would give: an integer constant with its token, and
            // the column number 1. The data size must be set before the four bytes are copied into
            // the value.
            TExpressionPtr one(TExpToken::Create());
            one->TokenClass = tcConstantValue;
            one->DataType = dtInteger;
            one->SetDataSize(4);
            const int32_t value = 1;
            std::memcpy(one->Value, &value, sizeof value);
            one->Text = "1";
            one->Query = this;
            field->Expression = std::move(one);
            field->ColumnNumber = 1;
            field->DisplayName = "1";
            OrderByFields.push_back(std::move(field));
            HasOrderBy = true;
            ImplicitOrderBy = true;
            OrderByNoCase = false;
        }
        return;
    }
    parser.NextToken();
    if (!parser.IsKeyword("BY")) ErrorExpected("BY");
    parser.NextToken();
    // An ORDER BY after the last set part replaces the implicit one.
    if (ImplicitOrderBy) {
        OrderByFields.clear();
        ImplicitOrderBy = false;
    }
    HasOrderBy = true;
    do {
        OrderByFields.push_back(std::make_unique<TOrderByField>(*this));
        ParseOrderByItem(*OrderByFields.back());
    } while (parser.SkipIfTokenType(','));
    // NOCASE stands after the whole list and applies to all its items, not to the last one alone.
    if (parser.IsKeyword("NOCASE")) {
        OrderByNoCase = true;
        parser.NextToken();
    }
}

// The options have a fixed order: TOP 5 LOCALE ... is read in full, while a TOP after LOCALE is
// left unread. After set operations this runs again, and a value given there replaces the earlier
// one.
void TDataQuery::ParseSelectOptions() {
    ParseTop();
    ParseLocale();
    ParseEncryption();
    ParseNoJoinOptimize();
    ParseJoinOptimizeCosts();
}

void TDataQuery::ParseTop() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("TOP")) return;
    parser.NextToken();
    // The limit passed in matches the range of the field, so the cast loses nothing.
    TopCount = int32_t(ExpectInteger(INT32_MAX));
}

void TDataQuery::ParseLocale() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("LOCALE")) return;
    parser.NextToken();
    TDataEngine& engine = GetSession().Engine();
    if (parser.IsKeyword("CODE")) {
        parser.NextToken();
        uint64_t id = 0;
        // The locale is checked before it is stored, so a failed clause leaves LocaleId as it was.
        // The engine is asked only when an integer was read.
        if (!ReadIntegerToken(UINT32_MAX, id) || !engine.IsValidLocaleId(uint32_t(id)))
            ErrorExpected("locale code");
        LocaleId = uint32_t(id);
    } else {
        if (!parser.IsNameToken() || !engine.LocaleNameExists(parser.GetTokenText()))
            ErrorExpected("locale constant");
        LocaleId = engine.GetLocaleId(parser.GetTokenText());
    }
    // Both forms step past their last token only here, because its text or number is needed up to
    // this point.
    parser.NextToken();
    LocaleGiven = true;
}

void TDataQuery::ParseEncryption() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("ENCRYPTED")) return;
    parser.NextToken();
    if (!parser.IsKeyword("WITH")) {
        // A password written without WITH is still a secret: the message does
        // not show it.
        if (parser.IsStringToken())
            Verifier().RaiseErrorAt(parser.TokenLine(), parser.TokenColumn(),
                                    "Expected WITH but instead found '********'");
        ErrorExpected("WITH");
    }
    parser.NextToken();
    if (!parser.IsStringToken()) ErrorExpected("String");
    // The offset and the length as written are noted while the literal is still the current token;
    // the password text itself is not part of the entry.
    PasswordLiterals.push_back({parser.TokenOffset(), parser.GetTokenSource().size()});
    // The clause can be read a second time after set operations, so the bytes of an earlier
    // password are overwritten before the string is replaced.
    std::fill(EncryptionPassword.begin(), EncryptionPassword.end(), '\0');
    EncryptionPassword = parser.GetTokenText();
    // At most 255 bytes are kept: of a literal with 300, the last 45 are dropped.
    if (EncryptionPassword.size() > 255) EncryptionPassword.resize(255);
    // An empty password leaves Encrypted false, while EncryptedGiven still records that the clause
    // was written.
    Encrypted = !EncryptionPassword.empty();
    EncryptedGiven = true;
    parser.NextToken();
}

void TDataQuery::ParseNoJoinOptimize() {
    if (!Parser().IsKeyword("NOJOINOPTIMIZE")) return;
    Parser().NextToken();
    NoJoinOptimize = true;
}

void TDataQuery::ParseJoinOptimizeCosts() {
    if (!Parser().IsKeyword("JOINOPTIMIZECOSTS")) return;
    Parser().NextToken();
    JoinOptimizeCosts = true;
}

// Collects the parts in the order of the text, all directly under this query. A UNION ALL B EXCEPT
// C gives the parts B and C, each carrying the operation written before it.
void TDataQuery::ParseSetOperations() {
    TExpressionParser& parser = Parser();
    bool any = false;
    for (;;) {
        uint8_t operation;
        if (parser.IsKeyword("UNION"))
            operation = soUnion;
        else if (parser.IsKeyword("INTERSECT"))
            operation = soIntersect;
        else if (parser.IsKeyword("EXCEPT"))
            operation = soExcept;
        else
            break;
        any = true;
        auto* part = new TDataQuery(Statement);
        AddSetQuery(part);
        part->RequestLive = true;
        parser.NextToken();
        if (parser.IsKeyword("ALL")) {
            // Relies on the order of the operation codes: the ALL form must directly follow its
            // plain form.
            ++operation;
            parser.NextToken();
        } else if (parser.IsKeyword("DISTINCT")) {
            parser.NextToken();
        }
        // Must be set before the inner parse, because ParseSelect uses it to recognize a part and
        // leave the closing ORDER BY alone.
        part->SetOperation = operation;
        if (!parser.IsTokenType('(') && !parser.IsKeyword("SELECT")) ErrorExpected("SELECT");
        ParseInnerQuery(*part);
    }
    // Without any part ParseSelect has already read the ORDER BY and the options, so they are not
    // tried again.
    if (!any) return;
    // What follows the last part orders and qualifies the combined result.
    ParseOrderBy();
    ParseSelectOptions();
}

// All queries of a statement share one parser and one verifier. Their current query and context
// texts are saved around the inner parse, so that the outer query goes on as if it had not been
// interrupted.
void TDataQuery::ParseInnerQuery(TDataQuery& query) {
    TExpressionParser& parser = Parser();
    void* const outer = parser.Query;
    const std::string parserContext = parser.ContextText;
    const std::string verifierContext = Verifier().ContextText;
    parser.Query = &query;
    try {
        query.ParseQuery(this);
    } catch (...) {
        // On an error only the query pointer is put back; the context texts stay as the inner
        // query left them.
        parser.Query = outer;
        throw;
    }
    parser.Query = outer;
    parser.ContextText = parserContext;
    Verifier().ContextText = verifierContext;
}

// Accepts COMMIT INTERVAL n, the same with FLUSH after it, or COMMIT FLUSH. A bare COMMIT is an
// error.
void TDataQuery::ParseCommitClause() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("COMMIT")) return;
    parser.NextToken();
    if (parser.IsKeyword("INTERVAL")) {
        parser.NextToken();
        CommitInterval = int32_t(ExpectInteger(INT32_MAX));
        // Records that the interval was written, whatever its value.
        CommitIntervalGiven = true;
        if (parser.IsKeyword("FLUSH")) {
            CommitFlush = true;
            parser.NextToken();
        }
    } else if (parser.IsKeyword("FLUSH")) {
        CommitFlush = true;
        parser.NextToken();
    } else {
        ErrorExpected("INTERVAL and/or FLUSH");
    }
}

void TDataQuery::ParseInsertOptions() { ParseCommitClause(); }

// COMMIT has to come before the join options, since each is tried once in this order. DELETE uses
// the same sequence.
void TDataQuery::ParseUpdateOptions() {
    ParseCommitClause();
    ParseNoJoinOptimize();
    ParseJoinOptimizeCosts();
}

void TDataQuery::ParseDeleteOptions() { ParseUpdateOptions(); }

// Names are compared without regard to case, so FROM Orders a, Items A fails. The error is placed
// at the table being added, not at the earlier one.
void TDataQuery::CheckDuplicateCorrelation(const std::string& name, TSourceTable* table) {
    for (const auto& other : SourceTables)
        if (other.get() != table && CompareNamesNoCase(other->CorrelationName, name) == 0)
            Verifier().RaiseErrorAt(table->Line, table->Column, "Duplicate table or table correlation name " + name);
}

}  // namespace varnok4
