// SELECT: the select list with its aliases, INTO, FROM with its joins, WHERE,
// GROUP BY, HAVING, ORDER BY, the options, and UNION parts.
#include <memory>

#include "gen3/sql/data_query.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/expr_binder.h"

namespace varnok3 {

namespace {

// ParseSelectItem uses the result directly as a condition, which relies on akNone being zero and
// the other kinds being nonzero.
uint8_t AggregateKindOf(const TExpToken& node) {
    // The class is tested first, as Code is read as a function code only for a function node.
    if (node.TokenClass != tcFunctionName) return akNone;
    switch (node.Code) {
    case ocSum: return akSum;
    case ocRunSum: return akRunSum;
    case ocMin: return akMin;
    case ocMax: return akMax;
    case ocAvg: return akAvg;
    case ocCount: return akCount;
    default: return akNone;
    }
}

// Releases the nesting level of a UNION part however its parse ends.
struct TNestingLevel {
    TExpressionParser& Parser;
    explicit TNestingLevel(TExpressionParser& parser) : Parser(parser) { Parser.EnterNesting(); }
    ~TNestingLevel() { Parser.LeaveNesting(); }
    // Copying is ruled out because a second object would leave the nesting level twice for a
    // single entry.
    TNestingLevel(const TNestingLevel&) = delete;
    TNestingLevel& operator=(const TNestingLevel&) = delete;
};

}  // namespace

// Reads one SELECT and, through recursion, the UNION parts after it. The clauses are tested in a
// fixed order, and only the outermost query of a statement reads the end of the statement.
void TDataQuery::ParseSelect() {
    TExpressionParser& parser = Parser();
    if (Keyword("ALL")) Next();
    if (Keyword("DISTINCT")) {
        Distinct = true;
        Next();
    }
    for (;;) {
        ParseSelectItem();
        if (!Token(',')) break;
        Next();
    }
    // Depends on the finished list: SELECT *, a has two fields and so leaves SelectAll false.
    SelectAll = ResultFields.size() == 1 && ResultFields[0]->ColumnName == "*";

    if (Keyword("INTO")) {
        // Subqueries, UNION parts and the source of an INSERT are separate query objects, so the
        // comparison with the top query shuts them all out.
        if (this != Statement.TopQuery()) Raise("The INTO clause can only be used with the master query");
        RequestLive = false;
        Next();
        const char* message = "Result table name expected in INTO clause, instead found '";
        if (Keyword("MEMORY")) {
            InMemory = true;
            Next();
            // After MEMORY the table name is optional. FROM also counts as a name token, so it is
            // ruled out by hand; otherwise INTO MEMORY FROM t would take FROM as the table's name.
            if (parser.IsNameToken() && !Keyword("FROM")) {
                TargetName = BoundedText(parser.GetTokenText());
                Next();
            }
        } else {
            if (!parser.IsNameToken()) RaiseFound(message);
            std::string name = parser.GetTokenText();
            Next();
            if (Token('\\')) {
                Next();
                if (!parser.IsNameToken()) RaiseFound(message);
                name += "\\" + parser.GetTokenText();
                Next();
            }
            TargetName = BoundedText(name);
        }
    }

    if (!Keyword("FROM")) RaiseFound("FROM keyword expected, instead found '");
    Next();
    // The two lists differ only in NOAUTOINC and COMMIT, which can follow the source query of an
    // INSERT. A new clause word after FROM has to go into both.
    if (InsertSource)
        ParseFromList({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP", "RANGE", "WITH",
                       "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION", "NOAUTOINC", "COMMIT"},
                      nullptr);
    else
        ParseFromList({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP", "RANGE", "WITH",
                       "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION"},
                      nullptr);

    ParseWhere();
    if (Keyword("GROUP")) {
        Next();
        if (!Keyword("BY")) RaiseFound("BY keyword expected after GROUP keyword, instead found '");
        Next();
        HasGroupBy = true;
        ParseColumnItems(GroupBy, "Column name or column number expected in GROUP BY clause, instead found '");
    }
    if (Keyword("HAVING")) {
        HasHaving = HavingPresent = true;
        Next();
        // Aggregates are allowed by the flag here, as HAVING tests the groups.
        HavingTree = ParseClause(pfAggregates, "HAVING clause", "HAVING clause is empty");
    }
    // A UNION part leaves ORDER unread, so that it travels back up to the first query, which
    // applies it to the whole union.
    if (!UnionPart && Keyword("ORDER")) ParseOrderBy();

    ParseTop();
    if (Keyword("WITH")) {
        Next();
        if (!Keyword("LOCKS")) RaiseFound("LOCKS keyword expected after WITH keyword, instead found '");
        WithLocks = true;
        Next();
    }
    ParseLanguage();
    ParseEncrypted();
    ParseNoJoinOptimize();

    // The right parenthesis is read before UNION is looked for, so a parenthesised SELECT can be
    // followed by a further part.
    if (Parenthesised) {
        if (!Token(')')) RaiseFound("Right parentheses expected after SELECT statement, instead found '");
        Next();
    }

    if (Keyword("UNION")) {
        // An ORDER BY already read at this point stands before UNION and would sort only one part.
        // The one after the last part is read below and is allowed.
        if (HasOrderBy) Raise("You cannot use an ORDER BY clause within a UNIONed query");
        Union = true;
        RequestLive = true;
        Next();
        UnionAll = Keyword("ALL");
        if (UnionAll) Next();
        auto part = std::make_unique<TDataQuery>(Statement);
        part->RequestLive = true;
        TDataQuery* next = part.get();
        Statement.AddQuery(std::move(part));
        NextUnionPart = next;
        {
            // Each further part recurses: the chain counts against the nesting bound.
            TNestingLevel level(parser);
            // The next part finds its own UNION in the same way. For a UNION b UNION c, a calls b
            // and b calls c, and each keeps a pointer to its successor in NextUnionPart while the
            // statement owns them all.
            next->ParseQuery(false, true, this);
        }
        // Only the first query of the chain gets here, once all parts have returned; it reads the
        // closing ORDER BY and TOP. A subselect leaves the end of the statement to the query
        // around it.
        if (!UnionPart) {
            if (Keyword("ORDER")) ParseOrderBy();
            ParseTop();
            if (!SubSelect) ReadEndOfStatement();
        }
    } else if (!SubSelect && !UnionPart) {
        ReadEndOfStatement();
    }
}

// Adds one result field and sorts it into a plain column, an aggregate or an expression, then
// reads the optional alias. The order matters, as an alias must replace the name that the first
// step may have set.
void TDataQuery::ParseSelectItem() {
    TExpressionParser& parser = Parser();
    auto field = std::make_unique<TResultField>(*this);
    TResultField& item = *field;
    ResultFields.push_back(std::move(field));
    item.Tree = ParseClause(pfAggregates | pfAllColumns | pfExtendedPredicates, "source column expression",
                            "Source column expression is empty");
    item.ExpressionText = BoundedText(parser.GetExpressionText());
    TExpToken& node = *item.Tree;
    if (node.TokenClass == tcColumnName) {
        item.SetColumnName(node.ColumnName);
        item.TableCorrelation = node.TableName;
    } else if (const uint8_t kind = AggregateKindOf(node)) {
        item.Aggregate = kind;
        if (kind == akAvg) HasAvg = true;
        TExpToken* argument = node.GetArgument(0);
        // Refuses SUM(MAX(a)): the outer function is the aggregate, and its argument may not hold
        // another.
        if (ExpressionHasAggregate(argument)) Raise("Aggregate functions cannot be nested");
        if (argument != nullptr && argument->TokenClass == tcColumnName) {
            item.SetColumnName(argument->ColumnName);
            item.TableCorrelation = argument->TableName;
            // Cleared after SetColumnName, so that the result of SUM(a) does not go by the name a.
            // An alias below can still fill it in.
            item.ResultName.clear();
            // True for COUNT(*) alone. The star arrives as a column name, so COUNT(a) takes the
            // same branch with the flag false.
            item.CountStar = kind == akCount && argument->ColumnName == "*";
        } else {
            // An argument that is not a bare column, as in SUM(a * b), marks the field as both an
            // aggregate and an expression.
            item.Expression = true;
            ExpressionColumns = true;
        }
    } else {
        // An aggregate must be the outermost node: SUM(a) is taken above, while SUM(a) + 1 has an
        // operator on top and is refused here.
        if (ExpressionHasAggregate(&node)) Raise("Aggregate functions cannot be used within expressions");
        item.Expression = true;
        ExpressionColumns = true;
    }

    bool aliased = false;
    if (Keyword("AS")) {
        Next();
        if (!parser.IsNameToken()) RaiseFound("Symbol or string expected after AS keyword, instead found '");
        aliased = true;
    } else {
        // Without AS, a name token right after the expression is the alias, except INTO and FROM,
        // which carry on the statement. After an explicit AS the two words are not singled out.
        aliased = parser.IsNameToken() && !Keyword("INTO") && !Keyword("FROM");
    }
    if (!aliased) return;
    item.ResultName = BoundedText(parser.GetTokenText());
    item.DefaultName = false;
    Next();
    if (Token('.')) {
        Next();
        if (!parser.IsNameToken())
            RaiseFound("Symbol or string expected after table correlation name, instead found '");
        // For an alias such as t.total the first part is dropped and only total remains as the
        // result name.
        item.ResultName = BoundedText(parser.GetTokenText());
        Next();
    }
}

// Entered with ORDER as the current token. NOCASE is read once after the whole list and applies to
// all its items.
void TDataQuery::ParseOrderBy() {
    Next();
    if (!Keyword("BY")) RaiseFound("BY keyword expected after ORDER keyword, instead found '");
    Next();
    HasOrderBy = true;
    ParseColumnItems(OrderBy, "Column name or column number expected in ORDER BY clause, instead found '");
    if (Keyword("NOCASE")) {
        OrderByNoCase = true;
        Next();
    }
}

template <class Item>
void TDataQuery::ParseColumnItems(std::vector<std::unique_ptr<Item>>& items, const char* message) {
    // Shared by GROUP BY and ORDER BY. An item is either a name, with or without a table in front,
    // or a column number; the field that was not used keeps its default.
    TExpressionParser& parser = Parser();
    for (;;) {
        auto item = std::make_unique<Item>(*this);
        if (parser.IsNameToken()) {
            item->ColumnName = BoundedText(parser.GetTokenText());
            Next();
            if (Token('.')) {
                Next();
                if (!parser.IsNameToken()) RaiseFound(message);
                // The first name was stored as the column before the dot was seen, so it moves
                // over to the correlation: t.a first gives column t, then table t and column a.
                item->TableCorrelation = item->ColumnName;
                item->ColumnName = BoundedText(parser.GetTokenText());
                Next();
            }
        } else {
            item->ColumnNumber = int16_t(ReadInteger(message, 0, INT16_MAX));
        }
        // Decided at compile time: only item types with a Descending member read a direction. For
        // the others ASC and DESC stay unread and end the list.
        if constexpr (requires { item->Descending; }) {
            if (Keyword("ASC") || Keyword("ASCENDING")) {
                Next();
            } else if (Keyword("DESC") || Keyword("DESCENDING")) {
                item->Descending = true;
                Next();
            }
        }
        // Added only once it is complete, so an error within an item leaves the list without it.
        items.push_back(std::move(item));
        if (!Token(',')) break;
        Next();
    }
}

}  // namespace varnok3
