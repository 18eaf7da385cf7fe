// The query objects SELECT, INSERT, UPDATE and DELETE parse into: select
// items with their names and aggregate classes, source tables, joins, sort and
// group items, set parts, sub-queries, targets and values, parameter markers,
// and the nesting bound of sub-selects. Grammar errors are in cases/.
#include <cstring>

#include "gen4/support/expr_kernels.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Fixture that owns one parsed statement at a time. A test calls Parse, gets the root query back
// by reference and reads its public fields; what belongs to the whole statement, such as the
// parameter markers, is reached through Statement().
class SelectGrammar : public testing::Test {
protected:
    // Parses `text`; the statement stays alive with the fixture.
    TDataQuery& Parse(const std::string& text) {
        // Assigning here destroys the statement of the previous call, so a TDataQuery reference
        // from an earlier Parse dangles afterwards. Tests that parse several texts finish checking
        // one result before they parse the next.
        statement_ = program_.Parse(text);
        return *statement_->RootQuery;
    }
    TQueryStatement& Statement() { return *statement_; }

    SqlProgram program_;
    // Declared after program_ so that it is destroyed first: members go in reverse order, and the
    // statement was made by that program.
    std::unique_ptr<TQueryStatement> statement_;
};

// One select item and the fields it must parse into. ColumnName stays empty when the item, or the
// argument of its aggregate, is an expression and not a plain column.
struct TSelectItemCase {
    const char* Item;
    const char* ColumnName;
    const char* SourceTableName;
    const char* ResultName;
    const char* DisplayName;
    bool Calculated;
    uint8_t AggregateKind;
    bool AggregateExpression;
    std::vector<const char*> Hidden;   // display names of the hidden aggregates
};

TEST_F(SelectGrammar, SelectItemsAreNamedAndClassified) {
    // Calculated and the two aggregate fields are independent. "SUM(a + 1)" is an aggregate over
    // an expression, so it has both Calculated and akSum; "SUM(a) + 1" is an expression over an
    // aggregate, so its own kind is akNone, AggregateExpression is set and SUM(a) becomes a hidden
    // field. DisplayName keeps the text of the item but drops line breaks: "a\r\n AS b" becomes "a
    // AS b".
    const TSelectItemCase cases[] = {
        {"a", "a", "", "a", "a", false, akNone, false, {}},
        {"t.a", "a", "t", "a", "t.a", false, akNone, false, {}},
        {"a AS b", "a", "", "b", "a AS b", false, akNone, false, {}},
        {"a b", "a", "", "b", "a b", false, akNone, false, {}},
        {"a\r\n AS b", "a", "", "b", "a AS b", false, akNone, false, {}},
        {"t.*", "*", "t", "", "t.*", false, akNone, false, {}},
        {"a + 1", "", "", "", "a + 1", true, akNone, false, {}},
        {"SUM(a)", "a", "", "", "SUM(a)", false, akSum, false, {}},
        {"SUM(t.a) AS s", "a", "t", "s", "SUM(t.a) AS s", false, akSum, false, {}},
        {"SUM(a + 1)", "", "", "", "SUM(a + 1)", true, akSum, false, {}},
        {"COUNT(*)", "*", "", "", "COUNT(*)", false, akCount, false, {}},
        {"RUNSUM(a)", "a", "", "", "RUNSUM(a)", false, akRunSum, false, {}},
        {"MIN(a)", "a", "", "", "MIN(a)", false, akMin, false, {}},
        {"MAX(a)", "a", "", "", "MAX(a)", false, akMax, false, {}},
        {"AVG(a)", "a", "", "", "AVG(a)", false, akAvg, false, {}},
        {"STDDEV(a)", "a", "", "", "STDDEV(a)", false, akStdDev, false, {}},
        {"SUM(a) + 1", "", "", "", "SUM(a) + 1", true, akNone, true, {"SUM(a)"}},
        {"MAX(a) * MIN(b + 1) x", "", "", "x", "MAX(a) * MIN(b + 1) x", true, akNone, true, {"MAX(a)", "MIN(b + 1)"}},
    };
    for (const TSelectItemCase& c : cases) {
        SCOPED_TRACE(c.Item);
        TDataQuery& query = Parse(std::string("SELECT ") + c.Item + " FROM t");
        ASSERT_EQ(query.ResultFields.size(), 1u);
        const TResultField& field = *query.ResultFields[0];
        EXPECT_EQ(field.ColumnName, c.ColumnName);
        EXPECT_EQ(field.SourceTableName, c.SourceTableName);
        EXPECT_EQ(field.ResultName, c.ResultName);
        EXPECT_EQ(field.DisplayName, c.DisplayName);
        EXPECT_EQ(field.Calculated, c.Calculated);
        EXPECT_EQ(field.AggregateKind, c.AggregateKind);
        EXPECT_EQ(field.AggregateExpression, c.AggregateExpression);
        // DefaultAlias is derived, so the table has no column for it: "a" and "a + 1" give true
        // (same name, and no name), while "a AS b" and "SUM(t.a) AS s" give false.
        EXPECT_EQ(field.DefaultAlias, field.ResultName.empty() || field.ResultName == field.ColumnName);
        // With a single item per query, the query-wide flags must equal that item's own.
        EXPECT_EQ(query.HasCalculatedColumns, c.Calculated);
        EXPECT_EQ(query.AggregateInExpression, c.AggregateExpression);
        // Asserted before the loop because the loop indexes both lists. Hidden aggregates come in
        // text order, so "MAX(a) * MIN(b + 1) x" gives MAX(a) and then MIN(b + 1).
        ASSERT_EQ(query.AggregateFields.size(), c.Hidden.size());
        for (size_t i = 0; i < c.Hidden.size(); ++i) {
            const TResultField& hidden = *query.AggregateFields[i];
            EXPECT_TRUE(hidden.HiddenAggregate);
            EXPECT_EQ(hidden.DisplayName, c.Hidden[i]);
            EXPECT_NE(hidden.AggregateKind, akNone);
            // The alias of the item stays with the item: in the case named x, neither hidden field
            // takes that name.
            EXPECT_TRUE(hidden.ResultName.empty());
        }
        // Holds for "t.*" and "COUNT(*)" too: a qualified star or a star as an argument does not
        // make the query a SELECT *.
        EXPECT_FALSE(query.SelectStar);
    }
}

TEST_F(SelectGrammar, HiddenAggregatesAreLinkedAndSetTheQueryFlags) {
    TDataQuery& query = Parse("SELECT AVG(a) - STDDEV(b) + RUNSUM(c) FROM t");
    ASSERT_EQ(query.AggregateFields.size(), 3u);
    EXPECT_TRUE(query.HasAvg);
    EXPECT_TRUE(query.HasStdDev);
    EXPECT_TRUE(query.HasRunSum);
    // Each aggregate of the item's tree points at the field that computes it,
    // whose copy keeps the positions of the text.
    const TExpToken* sum = query.ResultFields[0]->Expression.get();
    // Operators of equal precedence group to the left, so the tree is (AVG(a) - STDDEV(b)) +
    // RUNSUM(c). The root is the addition, its Left the subtraction, and AVG lies one more step to
    // the left.
    const TExpToken* avg = sum->Left->Left;
    EXPECT_EQ(avg->Reference, query.AggregateFields[0].get());
    // Columns count from 1: "SELECT " fills 1 to 7, so AVG starts at 8.
    EXPECT_EQ(query.AggregateFields[0]->Expression->Column, 8);
    // The hidden field owns a separate token tree. The token in the item's expression refers to
    // the field through Reference and does not share the node.
    EXPECT_NE(query.AggregateFields[0]->Expression.get(), avg);
    EXPECT_EQ(sum->Right->Reference, query.AggregateFields[2].get());
}

TEST_F(SelectGrammar, SelectStarOnlyForOneStar) {
    EXPECT_TRUE(Parse("SELECT * FROM t").SelectStar);
    // A star beside another item is an ordinary item, so the flag requires that the star be the
    // whole select list.
    EXPECT_FALSE(Parse("SELECT *, a FROM t").SelectStar);
    EXPECT_FALSE(Parse("SELECT a FROM t").SelectStar);
}

TEST_F(SelectGrammar, EveryClauseIsStored) {
    TDataQuery& query = Parse(
        "SELECT DISTINCT a, b FROM t x EXCLUSIVE, u\n"
        "  WHERE a = ? GROUP BY x.a, 2 HAVING SUM(a) > 1 ORDER BY a DESC, 2 ASC NOCASE\n"
        "  TOP 5 LOCALE CODE 0 ENCRYPTED WITH 'pw' NOJOINOPTIMIZE JOINOPTIMIZECOSTS;");
    EXPECT_EQ(query.StatementKind, skSelect);
    EXPECT_TRUE(query.Distinct);
    ASSERT_EQ(query.SourceTables.size(), 2u);
    const TSourceTable& t = *query.SourceTables[0];
    EXPECT_EQ(t.TableName, "t");
    EXPECT_EQ(t.CorrelationName, "x");
    EXPECT_TRUE(t.Exclusive);
    EXPECT_EQ(t.DeclaredNumber, 1);
    EXPECT_EQ(t.Line, 1);
    // "SELECT DISTINCT a, b FROM " is 26 characters long, so t stands at column 27. The position
    // is that of the table name, not of its correlation name x.
    EXPECT_EQ(t.Column, 27);
    const TSourceTable& u = *query.SourceTables[1];
    // Without an alias the table name doubles as the correlation name, so later lookups need no
    // special case for an empty one.
    EXPECT_EQ(u.CorrelationName, "u");
    EXPECT_FALSE(u.Exclusive);
    EXPECT_EQ(u.DeclaredNumber, 2);
    // A comma list of two tables counts as a join even though no JOIN keyword appears.
    EXPECT_TRUE(query.HasJoin);
    EXPECT_TRUE(query.HasWhere);
    ASSERT_NE(query.WhereCondition, nullptr);
    EXPECT_EQ(query.WhereCondition->Code, ocEqual);
    EXPECT_TRUE(query.HasGroupBy);
    ASSERT_EQ(query.GroupByFields.size(), 2u);
    EXPECT_EQ(query.GroupByFields[0]->TableName, "x");
    EXPECT_EQ(query.GroupByFields[0]->ColumnName, "a");
    EXPECT_EQ(query.GroupByFields[0]->DisplayName, "x.a");
    // A bare integer in GROUP BY or ORDER BY is stored as a position in the select list, here the
    // second item, b.
    EXPECT_EQ(query.GroupByFields[1]->ColumnNumber, 2);
    EXPECT_TRUE(query.HasHaving);
    EXPECT_TRUE(query.HavingActive);
    ASSERT_NE(query.HavingCondition, nullptr);
    EXPECT_TRUE(query.HasOrderBy);
    EXPECT_FALSE(query.ImplicitOrderBy);
    ASSERT_EQ(query.OrderByFields.size(), 2u);
    EXPECT_EQ(query.OrderByFields[0]->ColumnName, "a");
    EXPECT_TRUE(query.OrderByFields[0]->Descending);
    EXPECT_EQ(query.OrderByFields[0]->DisplayName, "a DESC");
    EXPECT_EQ(query.OrderByFields[1]->ColumnNumber, 2);
    EXPECT_FALSE(query.OrderByFields[1]->Descending);
    EXPECT_TRUE(query.OrderByNoCase);
    EXPECT_EQ(query.TopCount, 5);
    // LocaleGiven is needed because 0 is a valid code: LocaleId alone could not tell LOCALE CODE 0
    // from a query without the clause.
    EXPECT_TRUE(query.LocaleGiven);
    EXPECT_EQ(query.LocaleId, 0u);
    EXPECT_TRUE(query.Encrypted);
    EXPECT_TRUE(query.EncryptedGiven);
    EXPECT_EQ(query.EncryptionPassword, "pw");
    EXPECT_TRUE(query.NoJoinOptimize);
    EXPECT_TRUE(query.JoinOptimizeCosts);
    EXPECT_EQ(Statement().ParamTokens.size(), 1u);
    // DisplayText is the text meant for showing and must not contain the password, whereas
    // StatementText keeps the source as written, password included.
    EXPECT_EQ(query.DisplayText.find("'pw'"), std::string::npos);
    // The mask is eight stars for a password of two characters, so its length does not reveal the
    // real one. The option after it must survive the replacement.
    EXPECT_NE(query.DisplayText.find("ENCRYPTED WITH '********' NOJOINOPTIMIZE"), std::string::npos);
    EXPECT_NE(query.StatementText.find("'pw'"), std::string::npos);
}

TEST_F(SelectGrammar, DefaultsWithoutClauses) {
    TDataQuery& query = Parse("SELECT a FROM t");
    EXPECT_FALSE(query.HasJoin || query.HasWhere || query.HasGroupBy || query.HasHaving || query.HasOrderBy);
    // -1 stands for no TOP clause.
    EXPECT_EQ(query.TopCount, -1);
    EXPECT_FALSE(query.LocaleGiven || query.EncryptedGiven || query.Distinct);
    EXPECT_TRUE(query.IntoTableName.empty());
    EXPECT_EQ(query.SourceTables[0]->CorrelationName, "t");
}

TEST_F(SelectGrammar, IntoAndIdentity) {
    TDataQuery& into = Parse("SELECT a INTO \"new.dat\" FROM t");
    // The ".dat" extension is dropped from an INTO name, while another extension such as ".txt"
    // stays part of it. In "memory/new.dat" the prefix is also rewritten to "Memory" with a
    // backslash.
    EXPECT_EQ(into.IntoTableName, "new");
    EXPECT_FALSE(into.RequestLive);
    EXPECT_EQ(Parse("SELECT a INTO [memory/new.dat] FROM t").IntoTableName, "Memory\\new");
    EXPECT_EQ(Parse("SELECT a INTO \"sub\\new.txt\" FROM t").IntoTableName, "sub\\new.txt");
    // This form has no FROM clause, so the parser must accept a statement without source tables
    // here.
    EXPECT_TRUE(Parse("SELECT @@IDENTITY;").SelectIdentity);
}

TEST_F(SelectGrammar, OptionsFromTheEngine) {
    program_.Directory->GetSession().Engine().LoadLocales();
    TDataLocales& locales = program_.Directory->GetSession().Engine().Locales();
    // More than one entry is required so that the last one, used below, differs from the first.
    ASSERT_GT(locales.Count(), 1);
    const TDataLocale& locale = locales.Items(locales.Count() - 1);
    TDataQuery& named = Parse("SELECT a FROM t LOCALE [" + locale.Name + "]");
    EXPECT_EQ(named.LocaleId, locale.LocaleId);
    // The same locale is now given by number, so both spellings must end in the same LocaleId.
    TDataQuery& coded = Parse("SELECT a FROM t LOCALE CODE " + std::to_string(locale.LocaleId));
    EXPECT_EQ(coded.LocaleId, locale.LocaleId);
    EXPECT_TRUE(coded.LocaleGiven);
}

TEST_F(SelectGrammar, EmptyPasswordLeavesTheResultUnencrypted) {
    TDataQuery& query = Parse("SELECT a FROM t ENCRYPTED WITH ''");
    EXPECT_FALSE(query.Encrypted);
    // EncryptedGiven records that the clause was written and Encrypted whether it takes effect; an
    // empty password sets the first without the second.
    EXPECT_TRUE(query.EncryptedGiven);
}

TEST_F(SelectGrammar, JoinsKeepTheirKindsTablesAndConditions) {
    // Parentheses, the optional INNER and OUTER words, an alias with and without a keyword-marked
    // join, and EXCLUSIVE are mixed here. The nesting is to the left, so the joins are stored flat
    // in text order.
    TDataQuery& query = Parse(
        "SELECT a FROM ((t JOIN u ON t.a = u.a) INNER JOIN v AS w ON u.b = w.b) LEFT OUTER JOIN x ON w.c = x.c "
        "RIGHT JOIN y EXCLUSIVE ON x.d = y.d LEFT JOIN z ON y.e = z.e");
    const struct {
        const char* Table;
        const char* Correlation;
        uint8_t Kind;
    } joins[] = {{"u", "u", jkInner}, {"v", "w", jkInner}, {"x", "x", jkLeftOuter},
                 {"y", "y", jkRightOuter}, {"z", "z", jkLeftOuter}};
    ASSERT_EQ(query.JoinExpressions.size(), std::size(joins));
    // The leftmost table t has no join of its own, hence one more table than joins.
    ASSERT_EQ(query.SourceTables.size(), std::size(joins) + 1);
    for (size_t i = 0; i < std::size(joins); ++i) {
        SCOPED_TRACE(i);
        const TJoinExpression& join = *query.JoinExpressions[i];
        // Join i brings in table i + 1. Join 0 points at SourceTables[1], which is u with
        // DeclaredNumber 2, since the numbers count from 1 and t has the first.
        EXPECT_EQ(join.JoinedTable, query.SourceTables[i + 1].get());
        EXPECT_EQ(join.JoinedTable->TableName, joins[i].Table);
        EXPECT_EQ(join.JoinedTable->CorrelationName, joins[i].Correlation);
        EXPECT_EQ(join.JoinedTable->DeclaredNumber, int16_t(i + 2));
        EXPECT_EQ(join.Kind, joins[i].Kind);
        ASSERT_NE(join.Condition, nullptr);
        EXPECT_EQ(join.Condition->Code, ocEqual);
    }
    // Index 4 is y in the order t, u, v, x, y, z.
    EXPECT_TRUE(query.SourceTables[4]->Exclusive);
    EXPECT_TRUE(query.HasJoin);
}

struct TSetCase {
    const char* Operator;
    uint8_t Operation;
};

TEST_F(SelectGrammar, SetPartsCarryTheirOperation) {
    // DISTINCT is the default of each operation, so writing it gives the same value as leaving it
    // out; ALL selects a different one.
    const TSetCase cases[] = {{"UNION", soUnion},         {"UNION DISTINCT", soUnion},
                              {"UNION ALL", soUnionAll},  {"INTERSECT", soIntersect},
                              {"INTERSECT DISTINCT", soIntersect}, {"INTERSECT ALL", soIntersectAll},
                              {"EXCEPT", soExcept},       {"EXCEPT DISTINCT", soExcept},
                              {"EXCEPT ALL", soExceptAll}};
    for (const TSetCase& c : cases) {
        SCOPED_TRACE(c.Operator);
        TDataQuery& query = Parse(std::string("SELECT a FROM t ") + c.Operator + " SELECT b FROM u");
        ASSERT_EQ(query.SetQueries.size(), 1u);
        const TDataQuery& part = *query.SetQueries[0];
        EXPECT_EQ(part.SetOperation, c.Operation);
        EXPECT_EQ(part.ParentQuery, &query);
        EXPECT_EQ(part.SubQueryRole, sqStatement);
        EXPECT_TRUE(part.RequestLive);
        // Table numbers run on through the whole statement and do not restart per part: t is 1, u
        // is 2.
        EXPECT_EQ(part.SourceTables[0]->DeclaredNumber, 2);
        // The operation is stored on the part that follows the operator, so the first query has
        // none.
        EXPECT_EQ(query.SetOperation, soNone);
    }
}

TEST_F(SelectGrammar, OrderAndOptionsAfterTheLastPartBelongToTheFirstQuery) {
    // Parentheses decide who owns a trailing clause. TOP 2 lies inside those of the second SELECT
    // and stays there; ORDER BY 1 DESC TOP 3 follows an unparenthesised last part and so applies
    // to the combined result, held by the first query.
    TDataQuery& query = Parse(
        "(SELECT a FROM t) UNION (SELECT a FROM u TOP 2) EXCEPT SELECT a FROM v WHERE a > 1 ORDER BY 1 DESC TOP 3");
    EXPECT_TRUE(query.Parenthesized);
    ASSERT_EQ(query.SetQueries.size(), 2u);
    EXPECT_TRUE(query.SetQueries[0]->Parenthesized);
    EXPECT_EQ(query.SetQueries[0]->TopCount, 2);
    EXPECT_FALSE(query.SetQueries[1]->HasOrderBy);
    EXPECT_TRUE(query.SetQueries[1]->HasWhere);
    EXPECT_EQ(query.SetQueries[1]->TopCount, -1);
    // The part's own text stops before ORDER BY, in line with the clauses having moved to the
    // first query.
    EXPECT_EQ(query.SetQueries[1]->StatementText, "SELECT a FROM v WHERE a > 1");
    ASSERT_EQ(query.OrderByFields.size(), 1u);
    EXPECT_TRUE(query.OrderByFields[0]->Descending);
    EXPECT_EQ(query.TopCount, 3);
}

TEST_F(SelectGrammar, PasswordsOfPartsAndSubSelectsAreMaskedToo) {
    TDataQuery& query = Parse(
        "SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH 'one') UNION SELECT a FROM v ENCRYPTED WITH "
        "'two' ORDER BY 1 ENCRYPTED WITH 'three'");
    EXPECT_EQ(query.DisplayText,
              "SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH '********') UNION SELECT a FROM v "
              "ENCRYPTED WITH '********' ORDER BY 1 ENCRYPTED WITH '********'");
    EXPECT_EQ(query.EncryptionPassword, "three");
    // The sub-select node keeps the masked text too: plans show it.
    ASSERT_NE(query.WhereCondition, nullptr);
    // In an IN condition, argument 0 is the value tested and argument 1 the node of the
    // sub-select.
    const TExpToken* subSelect = query.WhereCondition->GetArgument(1);
    ASSERT_NE(subSelect, nullptr);
    EXPECT_EQ(subSelect->Text, "SELECT b FROM u ENCRYPTED WITH '********'");
}

TEST_F(SelectGrammar, InSubSelectIsOrderedByItsFirstColumn) {
    TDataQuery& query = Parse("SELECT a FROM t WHERE x + 1 IN (SELECT b, c FROM u) AND y IN (SELECT d FROM v ORDER BY d)");
    ASSERT_EQ(query.SubQueries.size(), 2u);
    const TDataQuery& implicit = *query.SubQueries[0];
    EXPECT_EQ(implicit.SubQueryRole, sqExpression);
    EXPECT_EQ(implicit.ParentQuery, &query);
    EXPECT_TRUE(implicit.HasOrderBy);
    EXPECT_TRUE(implicit.ImplicitOrderBy);
    ASSERT_EQ(implicit.OrderByFields.size(), 1u);
    const TOrderByField& first = *implicit.OrderByFields[0];
    // The implicit order is stored as if ORDER BY 1 had been written: position 1, ascending, with
    // a constant expression of value 1. Later steps can then treat it like a written one, and
    // ImplicitOrderBy tells them apart.
    EXPECT_EQ(first.ColumnNumber, 1);
    EXPECT_EQ(first.DisplayName, "1");
    EXPECT_FALSE(first.Descending);
    ASSERT_NE(first.Expression, nullptr);
    EXPECT_EQ(first.Expression->TokenClass, tcConstantValue);
    EXPECT_EQ(ReadIntegerValue(first.Expression->DataType, first.Expression->Value), 1);
    EXPECT_EQ(implicit.SourceTables[0]->DeclaredNumber, 2);

    const TDataQuery& explicitOrder = *query.SubQueries[1];
    EXPECT_FALSE(explicitOrder.ImplicitOrderBy);
    ASSERT_EQ(explicitOrder.OrderByFields.size(), 1u);
    EXPECT_EQ(explicitOrder.OrderByFields[0]->ColumnName, "d");

    // Argument 0 is the outer expression, 1 the sub-select's column node.
    const TExpToken* in = query.WhereCondition->Left;
    ASSERT_EQ(in->Code, ocInSubquery);
    EXPECT_EQ(in->GetArgument(0)->Code, ocAdd);
    EXPECT_EQ(in->GetArgument(1)->TokenClass, tcColumnName);
    EXPECT_EQ(in->GetArgument(1)->Query, query.SubQueries[0].get());
    EXPECT_EQ(in->GetArgument(1)->Text, "SELECT b, c FROM u");
}

TEST_F(SelectGrammar, OrderByAfterTheLastPartReplacesTheImplicitOne) {
    TDataQuery& query = Parse("SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v ORDER BY 1 DESC)");
    const TDataQuery& sub = *query.SubQueries[0];
    EXPECT_FALSE(sub.ImplicitOrderBy);
    // One entry, not two: the written order replaces the implicit one instead of being appended to
    // it.
    ASSERT_EQ(sub.OrderByFields.size(), 1u);
    EXPECT_TRUE(sub.OrderByFields[0]->Descending);
    EXPECT_EQ(sub.SetQueries.size(), 1u);
}

TEST_F(SelectGrammar, InsertValuesAndColumns) {
    TDataQuery& query = Parse("INSERT INTO t AS x (a, x.b) VALUES (?, 'v' || ?) COMMIT INTERVAL 7 FLUSH");
    EXPECT_EQ(query.StatementKind, skInsert);
    ASSERT_EQ(query.SourceTables.size(), 1u);
    EXPECT_EQ(query.SourceTables[0]->CorrelationName, "x");
    ASSERT_EQ(query.UpdateFields.size(), 2u);
    EXPECT_EQ(query.UpdateFields[0]->ColumnName, "a");
    EXPECT_EQ(query.UpdateFields[1]->TableName, "x");
    EXPECT_EQ(query.UpdateFields[1]->ColumnName, "b");
    EXPECT_EQ(query.UpdateFields[1]->DisplayName, "x.b");
    ASSERT_NE(query.UpdateFields[1]->ColumnToken, nullptr);
    ASSERT_EQ(query.UpdateValues.size(), 2u);
    EXPECT_EQ(query.UpdateValues[1]->DisplayName, "'v' || ?");
    ASSERT_EQ(Statement().ParamTokens.size(), 2u);
    // A lone marker is the whole value expression, while the second is the right operand of the
    // concatenation. ParamTokens points into those trees and owns nothing itself.
    EXPECT_EQ(Statement().ParamTokens[0], query.UpdateValues[0]->Expression.get());
    EXPECT_EQ(Statement().ParamTokens[1], query.UpdateValues[1]->Expression->Right);
    EXPECT_EQ(query.CommitInterval, 7);
    EXPECT_TRUE(query.CommitIntervalGiven);
    EXPECT_TRUE(query.CommitFlush);
}

TEST_F(SelectGrammar, InsertWithoutColumnListTargetsEveryColumn) {
    TDataQuery& query = Parse("INSERT INTO t VALUES (1)");
    ASSERT_EQ(query.UpdateFields.size(), 1u);
    EXPECT_EQ(query.UpdateFields[0]->ColumnName, "*");
    ASSERT_NE(query.UpdateFields[0]->ColumnToken, nullptr);
    EXPECT_EQ(query.UpdateFields[0]->ColumnToken->Name, "*");
    // No star is written in the text, so the generated token takes the position of VALUES: "INSERT
    // INTO t " is 14 characters long.
    EXPECT_EQ(query.UpdateFields[0]->ColumnToken->Column, 15);
}

TEST_F(SelectGrammar, InsertSelectIsALiveSubQuery) {
    for (const char* text : {"INSERT INTO t (a) SELECT b FROM u COMMIT FLUSH", "INSERT INTO t (SELECT b FROM u) COMMIT FLUSH"}) {
        SCOPED_TRACE(text);
        TDataQuery& query = Parse(text);
        ASSERT_EQ(query.SubQueries.size(), 1u);
        const TDataQuery& select = *query.SubQueries[0];
        EXPECT_EQ(select.SubQueryRole, sqInsertSelect);
        EXPECT_EQ(select.ParentQuery, &query);
        EXPECT_TRUE(select.RequestLive);
        // Unlike the sub-select of an IN, this one is not given an order of its own.
        EXPECT_FALSE(select.ImplicitOrderBy);
        EXPECT_TRUE(query.UpdateValues.empty());
        // COMMIT is no correlation name inside it: the clause is the INSERT's.
        EXPECT_EQ(select.SourceTables[0]->CorrelationName, "u");
        EXPECT_TRUE(query.CommitFlush);
        EXPECT_EQ(select.SourceTables[0]->DeclaredNumber, 2);
    }
}

TEST_F(SelectGrammar, ParserCurrentQueryAndContextComeBackAfterAnError) {
    auto statement = program_.NewStatement();
    // Both texts go through the same statement object, and each fails while a nested query is
    // current: first the INSERT's SELECT, then a UNION part. The parser must be set back to the
    // root query while the exception unwinds, or it would keep pointing at the nested one.
    EXPECT_THROW(statement->ParseStatement("INSERT INTO t SELECT a FROM u WHERE b = )"), std::exception);
    EXPECT_EQ(statement->Parser->Query, statement->RootQuery.get());
    EXPECT_THROW(statement->ParseStatement("SELECT a FROM t UNION SELECT a FROM u WHERE )"), std::exception);
    EXPECT_EQ(statement->Parser->Query, statement->RootQuery.get());
}

TEST_F(SelectGrammar, UpdateTargetsValuesAndFromList) {
    TDataQuery& query = Parse(
        "UPDATE t x SET a = ?, x.b = u.c + ? FROM t AS x JOIN u ON x.a = u.a, v WHERE a = ? "
        "COMMIT INTERVAL 3 NOJOINOPTIMIZE JOINOPTIMIZECOSTS");
    EXPECT_EQ(query.StatementKind, skUpdate);
    // The first FROM item names the target again; it is no second table.
    ASSERT_EQ(query.SourceTables.size(), 3u);
    EXPECT_EQ(query.SourceTables[0]->CorrelationName, "x");
    EXPECT_EQ(query.SourceTables[1]->TableName, "u");
    EXPECT_EQ(query.SourceTables[1]->DeclaredNumber, 2);
    EXPECT_EQ(query.SourceTables[2]->TableName, "v");
    // Only u comes in through JOIN and has a condition; v is listed after a comma and adds a table
    // but no join expression.
    EXPECT_EQ(query.JoinExpressions.size(), 1u);
    EXPECT_TRUE(query.HasJoin);
    ASSERT_EQ(query.UpdateFields.size(), 2u);
    ASSERT_EQ(query.UpdateValues.size(), 2u);
    EXPECT_EQ(query.UpdateFields[1]->TableName, "x");
    EXPECT_EQ(query.UpdateValues[1]->DisplayName, "u.c + ?");
    EXPECT_TRUE(query.HasWhere);
    EXPECT_EQ(query.CommitInterval, 3);
    EXPECT_TRUE(query.NoJoinOptimize);
    EXPECT_TRUE(query.JoinOptimizeCosts);
    // Parameters in the order of the text.
    const auto& params = Statement().ParamTokens;
    ASSERT_EQ(params.size(), 3u);
    // Comparing columns is enough for text order because the whole statement is on one line.
    EXPECT_LT(params[0]->Column, params[1]->Column);
    EXPECT_LT(params[1]->Column, params[2]->Column);
    EXPECT_EQ(params[2], query.WhereCondition->Right);
}

TEST_F(SelectGrammar, DeleteTablesAndOptions) {
    TDataQuery& query = Parse("DELETE FROM (t JOIN u ON t.a = u.a) WHERE t.b = 1 COMMIT FLUSH JOINOPTIMIZECOSTS");
    EXPECT_EQ(query.StatementKind, skDelete);
    ASSERT_EQ(query.SourceTables.size(), 2u);
    EXPECT_EQ(query.SourceTables[0]->TableName, "t");
    EXPECT_EQ(query.JoinExpressions.size(), 1u);
    EXPECT_TRUE(query.CommitFlush);
    // COMMIT FLUSH can stand without INTERVAL, so the two are tracked separately.
    EXPECT_FALSE(query.CommitIntervalGiven);
    EXPECT_FALSE(query.NoJoinOptimize);
    EXPECT_TRUE(query.JoinOptimizeCosts);
}

// Sub-selects inside sub-selects, and parenthesised set parts inside them, end
// in a parse error at the parser's nesting bound instead of exhausting the stack.
TEST_F(SelectGrammar, DeepSubSelectsStopAtTheNestingBound) {
    // Each text is Start, then Open repeated depth times, an innermost SELECT, and Close repeated
    // as often. The second shape nests twice per step, through a parenthesised UNION part and an
    // IN, and the third enters the nesting from an INSERT.
    const struct {
        const char* Start;
        const char* Open;
        const char* Close;
    } shapes[] = {{"", "SELECT a FROM t WHERE a IN (", ")"},
                  {"", "SELECT a FROM t UNION (SELECT a FROM t WHERE a IN (", "))"},
                  {"INSERT INTO t ", "SELECT a FROM u WHERE a IN (", ")"}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.Open);
        // 20 must still parse in each shape, so the bound may not be set too low; 5000 must be
        // refused.
        for (int depth : {20, 5000}) {
            std::string text = shape.Start;
            for (int i = 0; i < depth; ++i) text += shape.Open;
            text += "SELECT a FROM t";
            for (int i = 0; i < depth; ++i) text += shape.Close;
            const std::string error = program_.ParseError(text);
            if (depth == 20) {
                EXPECT_EQ(error, "");
            } else {
                // rfind with start 0 matches only at the beginning, which makes this a prefix
                // test. The position that follows in the message is left out of the comparison.
                EXPECT_EQ(error.rfind("VARNOK Engine Error # 11949 SQL parsing error - Invalid expression ", 0), 0u)
                    << error;
            }
        }
    }
}

TEST(SourceAliasStringList, SortsAndFindsWithoutCase) {
    TSourceAliasStringList list;
    // With Duplicates off, "a" is dropped because "A" is already there, and the first spelling
    // stays. The list is then A, b, c.
    for (const char* name : {"b", "A", "c", "a"}) list.Add(name);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0], "A");
    EXPECT_EQ(list[2], "c");
    int32_t index = -1;
    EXPECT_TRUE(list.Find("B", index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(list.Find("bb", index));
    // On a miss, index is the place where the name would be inserted: "bb" sorts after b (1) and
    // before c (2).
    EXPECT_EQ(index, 2);

    TSourceAliasStringList duplicates;
    duplicates.Duplicates = true;
    for (const char* name : {"x", "X", "a", "x"}) duplicates.Add(name);
    ASSERT_EQ(duplicates.Count(), 4);
    EXPECT_TRUE(duplicates.Find("x", index));
    // The sorted list is a followed by three spellings of x, and Find returns the first of the
    // equal run, index 1.
    EXPECT_EQ(index, 1);
}

TEST(SourceTableComparators, OrderAsUnsigned16BitNumbers) {
    SqlProgram program;
    auto statement = program.NewStatement();
    TDataQuery query(*statement);
    TSourceTable low(query), high(query);
    low.DeclaredNumber = 2;
    high.DeclaredNumber = -1;   // 65535 unsigned
    // Read as signed numbers the order would be reversed, since -1 is less than 2; as unsigned
    // 16-bit values it is 2 against 65535.
    EXPECT_LT(CompareSourceTableNumbers(&low, &high), 0);
    EXPECT_GT(CompareSourceTableNumbers(&high, &low), 0);
    EXPECT_EQ(CompareSourceTableNumbers(&low, &low), 0);
    low.Level = 1;
    high.Level = 65535;
    // This comparator is given the levels 1 and 65535, again a pair that a signed 16-bit reading
    // would turn around.
    EXPECT_LT(CompareSourceTableOrder(&low, &high), 0);
    EXPECT_GT(CompareSourceTableOrder(&high, &low), 0);
}

}  // namespace
}  // namespace varnok4_test
