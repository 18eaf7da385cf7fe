// INSERT, UPDATE and DELETE: their grammar after the first keyword.
#include "gen4/sql/data_query.h"
#include "gen4/support/collation.h"

namespace varnok4 {

namespace {

// Reads INSERT, UPDATE and DELETE from the token after their first keyword and stores the parts in
// the query. All helpers advance the same parser, so the calls must stand in the order in which
// the clauses are written. UPDATE adds one field and one value per assignment, while INSERT reads
// its columns first and then either a list of values or a sub-select. Tables, WHERE and the
// options go through methods shared with SELECT, and each statement closes by expecting its end.
// The stop words keep the next clause from being taken for a correlation name.
constexpr const char* InsertStopWords[] = {"EXCLUSIVE", "VALUES", "SELECT"};
constexpr const char* UpdateTargetStopWords[] = {"EXCLUSIVE", "SET"};
// Where a correlation name could stand after a table of UPDATE's FROM list or
// of DELETE.
constexpr const char* ChangeFromStopWords[] = {"EXCLUSIVE", "LEFT",  "RIGHT",  "INNER",
                                               "JOIN",      "WHERE", "COMMIT", "NOJOINOPTIMIZE"};

}  // namespace

// The first item of UPDATE's FROM list names the target again: the same
// table, and the same correlation name when one is written.
void TDataQuery::ParseUpdateTargetAgain(TSourceTable& target) {
    TExpressionParser& parser = Parser();
    if (!parser.IsNameToken()) ErrorExpected("UPDATE table name");
    // The position is noted before ParseTableName moves on, so the error points at the start of
    // the name and quotes it as written.
    const int32_t line = parser.TokenLine();
    const int32_t column = parser.TokenColumn();
    const size_t start = parser.TokenOffset();
    std::string name;
    ParseTableName(name);
    // A temporary table takes the name apart in the same way as for the target, so both sides of
    // the comparison have the same form.
    TSourceTable named(*this);
    named.SetTableName(name);
    if (CompareNamesNoCase(named.TableName, target.TableName) != 0)
        Verifier().RaiseErrorAt(line, column,
                                "Expected UPDATE table name but instead found " + parser.GetTextSince(start));
    bool correlation = false;
    if (parser.IsKeyword("AS")) {
        parser.NextToken();
        if (!parser.IsNameToken()) ErrorExpected("table correlation name");
        correlation = true;
    } else if (AtCorrelationName(ChangeFromStopWords)) {
        correlation = true;
    }
    // The second correlation name is optional. After UPDATE Orders o, both FROM Orders and FROM
    // Orders O pass, while FROM Orders x is an error.
    if (correlation) {
        if (CompareNamesNoCase(parser.GetTokenText(), target.CorrelationName) != 0)
            ErrorExpected("UPDATE table correlation name");
        parser.NextToken();
    }
    if (parser.IsKeyword("EXCLUSIVE")) {
        // No second source table is added for this item, so the flag goes to the target itself. It
        // is only ever set here, so an EXCLUSIVE written at the first mention stays in force.
        target.Exclusive = true;
        parser.NextToken();
    }
}

void TDataQuery::ParseInsert() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("INTO")) ErrorExpected("INTO");
    parser.NextToken();
    ParseSourceTable(InsertStopWords);

    bool selectInParentheses = false;
    bool columnList = false;
    // A parenthesis here opens either a column list or a sub-select, and the token after it
    // decides. The closing one of a sub-select is left for ParseSelect, which reads it when
    // Parenthesized is set.
    if (parser.SkipIfTokenType('(')) {
        if (parser.IsKeyword("SELECT")) {
            selectInParentheses = true;
        } else {
            columnList = true;
            do {
                UpdateFields.push_back(std::make_unique<TUpdateField>(*this));
                ParseUpdateColumn(*UpdateFields.back());
            } while (parser.SkipIfTokenType(','));
            parser.SkipTokenType(')');
        }
    }
    if (!columnList) {
        // Every column of the table, in field order; its token places errors
        // about the columns where the values begin.
        UpdateFields.push_back(std::make_unique<TUpdateField>(*this));
        TUpdateField& all = *UpdateFields.back();
        all.ColumnToken.reset(TExpToken::Create());
        all.ColumnToken->TokenClass = tcColumnName;
        all.ColumnToken->Line = parser.TokenLine();
        all.ColumnToken->Column = parser.TokenColumn();
        all.ColumnToken->Query = this;
        all.ColumnToken->Name = "*";
        all.ColumnToken->Text = "*";
        all.ColumnName = "*";
        all.DisplayName = "*";
    }

    if (!selectInParentheses && parser.IsKeyword("VALUES")) {
        parser.NextToken();
        parser.SkipTokenType('(');
        do {
            UpdateValues.push_back(std::make_unique<TUpdateValue>(*this));
            ParseUpdateValue(*UpdateValues.back(), InsertValueFlags);
        } while (parser.SkipIfTokenType(','));
        parser.SkipTokenType(')');
    } else if (selectInParentheses || parser.IsKeyword("SELECT")) {
        auto* select = new TDataQuery(Statement);
        AddSubQuery(select);
        // The role and Parenthesized must be set before the inner parse: ParseFrom picks its stop
        // words by the role, and ParseSelect expects the end of the statement only for a query
        // that is the statement itself.
        select->SubQueryRole = sqInsertSelect;
        select->RequestLive = true;
        select->Parenthesized = selectInParentheses;
        ParseInnerQuery(*select);
    } else {
        ErrorExpected("VALUES or SELECT");
    }
    ParseInsertOptions();
    ExpectEndOfStatement();
}

void TDataQuery::ParseUpdate() {
    TExpressionParser& parser = Parser();
    // The target is kept because the FROM list may name it a second time.
    TSourceTable* target = ParseSourceTable(UpdateTargetStopWords);
    if (!parser.IsKeyword("SET")) ErrorExpected("SET");
    parser.NextToken();
    // Field and value are added in pairs, so equal indexes belong together: SET A = 1, B = A + 2
    // gives the fields A and B and the values 1 and A + 2.
    do {
        UpdateFields.push_back(std::make_unique<TUpdateField>(*this));
        ParseUpdateColumn(*UpdateFields.back());
        parser.SkipTokenType('=');
        UpdateValues.push_back(std::make_unique<TUpdateValue>(*this));
        ParseUpdateValue(*UpdateValues.back(), UpdateValueFlags);
    } while (parser.SkipIfTokenType(','));
    if (parser.IsKeyword("FROM")) {
        parser.NextToken();
        // Passing the target makes the first item a check against it instead of a new source
        // table. Later items and joined tables are added as usual.
        ParseTableList(ChangeFromStopWords, target);
    }
    ParseWhere();
    ParseUpdateOptions();
    ExpectEndOfStatement();
}

void TDataQuery::ParseDelete() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("FROM")) ErrorExpected("FROM");
    parser.NextToken();
    // No target is passed, so the first table of the list becomes a source table like the others,
    // and joins are allowed as in SELECT.
    ParseTableList(ChangeFromStopWords);
    ParseWhere();
    ParseDeleteOptions();
    ExpectEndOfStatement();
}

}  // namespace varnok4
