// INSERT, UPDATE and DELETE with their option clauses, and the transaction
// statements.
#include <memory>

#include "gen3/sql/data_query.h"
#include "gen3/sql/query_statement.h"

namespace varnok3 {

// Fills UpdateFields with the target columns, then either UpdateValues from VALUES or a separate
// query from SELECT. The trailing options are read the same way for both forms.
void TDataQuery::ParseInsert() {
    TExpressionParser& parser = Parser();
    if (!Keyword("INTO")) RaiseFound("INTO keyword expected, instead found '");
    Next();
    if (!parser.IsNameToken()) RaiseFound("Table name expected after INTO clause, instead found '");
    // The words passed along are the two that can directly follow the table when no column list is
    // given.
    ParseTableReference("Table name expected after INTO keyword, instead found '", {"VALUES", "SELECT"});

    // A missing column list is recorded as one field named *, so later code finds at least one
    // entry in UpdateFields in either case.
    const auto allColumns = [&] {
        auto field = std::make_unique<TUpdateField>(*this);
        // Assigned by count: g++ 12 at -O2 takes a one-character literal here for an overlapping copy (-Wrestrict).
        field->ColumnName.assign(1, '*');
        UpdateFields.push_back(std::move(field));
    };
    if (Token('(')) {
        Next();
        if (Keyword("SELECT")) {
            // INSERT INTO t (SELECT ...): the parenthesis stays consumed.
            allColumns();
        } else {
            for (;;) {
                auto field = std::make_unique<TUpdateField>(*this);
                TUpdateField& target = *field;
                // The list takes ownership before parsing goes on; target still refers to the same
                // object, since only the pointer is moved.
                UpdateFields.push_back(std::move(field));
                target.Tree = ParseClause(0, "table column", "Table column name is empty");
                // Has to run before the names are copied below, because a column written as a
                // string gets its column form here.
                TakeStringAsColumn(*target.Tree);
                target.DisplayText = BoundedText(parser.GetExpressionText());
                target.ColumnName = target.Tree->ColumnName;
                target.TableCorrelation = target.Tree->TableName;
                if (!Token(',')) break;
                Next();
            }
            if (!Token(')')) RaiseFound("Right parentheses expected after list of table columns, instead found '");
            Next();
        }
    } else {
        allColumns();
    }

    if (Keyword("VALUES")) {
        Next();
        if (!Token('(')) RaiseFound("Left parentheses expected after VALUES keyword, instead found '");
        Next();
        for (;;) {
            auto value = std::make_unique<TUpdateValue>(*this);
            TUpdateValue& item = *value;
            UpdateValues.push_back(std::move(value));
            // Parameters are allowed in values but not in the column list above, which passes no
            // flags. The number of values is not compared with the number of columns at this
            // point.
            item.Tree = ParseClause(pfParameters, "value expression", "Value expression is empty");
            item.Text = BoundedText(parser.GetExpressionText());
            if (!Token(',')) break;
            Next();
        }
        if (!Token(')')) RaiseFound("Right parentheses expected after list of values, instead found '");
        Next();
    } else if (Keyword("SELECT")) {
        InsertSelect = true;
        auto query = std::make_unique<TDataQuery>(Statement);
        // Both flags must be set before ParseQuery runs. InsertSource makes ParseSelect add
        // NOAUTOINC and COMMIT to the words that end its FROM list, since those belong to the
        // INSERT around it.
        query->RequestLive = true;
        query->InsertSource = true;
        // The plain pointer is taken before ownership moves to the statement; InsertSubSelect does
        // not own the query.
        InsertSubSelect = query.get();
        Statement.AddQuery(std::move(query));
        InsertSubSelect->ParseQuery(true, false, nullptr);
    } else {
        RaiseFound("VALUES or SELECT  keyword expected, instead found '");
    }

    if (Keyword("NOAUTOINC")) {
        NoAutoInc = true;
        Next();
    }
    ParseCommitOption();
    ReadEndOfStatement();
}

// Each assignment adds one entry to UpdateFields and one to UpdateValues, so the two lists run in
// step: for SET a = 1, b = 2 the entry at index 1 holds b in one list and 2 in the other.
void TDataQuery::ParseUpdate() {
    TExpressionParser& parser = Parser();
    const char* message = "Table name expected, instead found '";
    if (!parser.IsNameToken()) RaiseFound(message);
    TSourceTable* updated = ParseTableReference(message, {"SET"});

    if (!Keyword("SET")) RaiseFound("SET keyword expected, instead found '");
    Next();
    for (;;) {
        auto field = std::make_unique<TUpdateField>(*this);
        TUpdateField& target = *field;
        UpdateFields.push_back(std::move(field));
        // Limited to a primary so that the equals sign is left over as the assignment. A full
        // expression would take a = 1 as a comparison.
        target.Tree = ParseClause(0, "table column", "Table column name is empty", lvPrimary);
        TakeStringAsColumn(*target.Tree);
        target.DisplayText = BoundedText(parser.GetExpressionText());
        target.ColumnName = target.Tree->ColumnName;
        target.TableCorrelation = target.Tree->TableName;
        if (!Token('=')) RaiseFound("Assignment (=) operator expected after column name, instead found '");
        Next();
        auto value = std::make_unique<TUpdateValue>(*this);
        TUpdateValue& item = *value;
        UpdateValues.push_back(std::move(value));
        // No level limit is needed on this side: the value may be any expression and ends at the
        // comma or the next clause.
        item.Tree = ParseClause(pfParameters, "value expression", "Value expression is empty");
        item.Text = BoundedText(parser.GetExpressionText());
        if (!Token(',')) break;
        Next();
    }

    if (Keyword("FROM")) {
        Next();
        // The table being updated is passed on, so that the FROM list is read with knowledge of
        // it. DELETE has no such table and passes null.
        ParseFromList({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "NOAUTOINC", "COMMIT", "NOJOINOPTIMIZE"}, updated);
    }
    ParseWhere();
    // The trailing clauses have a fixed order: WHERE, NOAUTOINC, the commit option, then
    // NOJOINOPTIMIZE.
    if (Keyword("NOAUTOINC")) {
        NoAutoInc = true;
        Next();
    }
    ParseCommitOption();
    ParseNoJoinOptimize();
    ReadEndOfStatement();
}

void TDataQuery::ParseDelete() {
    if (!Keyword("FROM")) RaiseFound("FROM keyword expected, instead found '");
    Next();
    // NOAUTOINC is missing from these words because DELETE does not read that option, whereas
    // UPDATE does.
    ParseFromList({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT", "NOJOINOPTIMIZE"}, nullptr);
    ParseWhere();
    ParseCommitOption();
    ParseNoJoinOptimize();
    ReadEndOfStatement();
}

// START TRANSACTION; ROLLBACK [WORK]; COMMIT [WORK] [FLUSH]. The current token
// is the statement's last keyword.
void TDataQuery::ParseTransaction() {
    Next();
    // WORK is optional for ROLLBACK and COMMIT. After START TRANSACTION it is not consumed, and
    // neither is FLUSH after anything but COMMIT, so ReadEndOfStatement meets the extra word.
    if (StatementKind != skStartTransaction && Keyword("WORK")) Next();
    if (StatementKind == skCommit && Keyword("FLUSH")) {
        Flush = true;
        Next();
    }
    ReadEndOfStatement();
}

}  // namespace varnok3
