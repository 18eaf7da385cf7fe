// The join tree as preparation builds it: the cartesian chain of the FROM
// tables, the edges of JOIN ... ON clauses with their drivers, the reversal of
// RIGHT OUTER joins, the reversal that makes a table the root of its chain,
// and the graph queries over the tree.
#include "prepare_fixture.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

class JoinTreeTest : public testing::Test {
protected:
    void SetUp() override { MakePrepareFixture(Program); }

    std::unique_ptr<TQueryStatement> Prepare(const std::string& text) {
        auto statement = Program.NewStatement();
        statement->PrepareStatement(text);
        return statement;
    }

    static TDataQuery& Query(TQueryStatement& statement) { return *statement.RootQuery; }

    static TSourceTable* Table(TDataQuery& query, const std::string& name) {
        return query.FindSourceTable(name);
    }

    // The tables in list order with their levels, then every edge:
    // "a1 b2 | a>b inner [a.Id = b.Id]"; a row condition follows its table
    // in braces.
    static std::string Tree(TDataQuery& query) {
        static const char* const kinds[] = {"cartesian", "inner", "left", "right"};
        std::string tables;
        std::string edges;
        for (const auto& table : query.SourceTables) {
            tables += (tables.empty() ? "" : " ") + table->CorrelationName + std::to_string(table->Level);
            if (table->RowCondition != nullptr) tables += "{" + ExpressionToText(table->RowCondition.get()) + "}";
            for (const auto& edge : table->Joins) {
                EXPECT_EQ(edge->Driver, table.get());
                edges += " | " + edge->Driver->CorrelationName + ">" + edge->Target->CorrelationName + " " +
                         kinds[edge->Kind];
                if (edge->Condition != nullptr) edges += " [" + ExpressionToText(edge->Condition.get()) + "]";
            }
        }
        return tables + edges;
    }

    // A parsed condition over a and b, unbound; the caller owns it.
    TExpToken* Condition(const std::string& text) {
        auto statement = Program.Parse("SELECT a.Id FROM items a, other b WHERE " + text);
        return Query(*statement).WhereCondition.release();
    }

    SqlProgram Program;
};

TEST_F(JoinTreeTest, TreesOfFromListsAndJoinClauses) {
    const struct {
        std::string From;
        std::string Tree;
    } cases[] = {
        {"items a, other b, items c", "a1 b2 c3 | a>b cartesian | b>c cartesian"},
        {"items a JOIN other b ON a.Id = b.Id", "a1 b2 | a>b inner [a.Id = b.Id]"},
        // The driver's side is put on the left.
        {"items a JOIN other b ON b.Id = a.Id", "a1 b2 | a>b inner [a.Id = b.Id]"},
        {"items a JOIN other b ON b.Id > a.Qty", "a1 b2 | a>b inner [a.Qty < b.Id]"},
        // A clause whose driver is not the table before it: the cartesian
        // edge to its target has no use once the target is joined.
        {"items a JOIN other b ON a.Id = b.Id JOIN items c ON a.Qty = c.Qty",
         "a1 b2 c3 | a>b inner [a.Id = b.Id] | a>c inner [a.Qty = c.Qty]"},
        {"items a JOIN other b ON a.Id = b.Id INNER JOIN items c ON b.Id = c.Id",
         "a1 b2 c3 | a>b inner [a.Id = b.Id] | b>c inner [b.Id = c.Id]"},
        {"items a, other b LEFT OUTER JOIN items c ON b.Id = c.Id AND c.Qty = 5",
         "a1 b2 c3 | a>b cartesian | b>c left [b.Id = c.Id AND c.Qty = 5]"},
        {"(items a JOIN other b ON a.Id = b.Id) JOIN items c ON c.Id = b.Id",
         "a1 b2 c3 | a>b inner [a.Id = b.Id] | b>c inner [b.Id = c.Id]"},
        {"((items a LEFT JOIN other b ON a.Id = b.Id) JOIN items c ON a.Qty = c.Qty)",
         "a1 b2 c3 | a>b left [a.Id = b.Id] | a>c inner [a.Qty = c.Qty]"},
        // AND takes the later of the two drivers; LIKE, BETWEEN and functions
        // the first argument that is not the target.
        {"items a, other b JOIN items c ON a.Id = c.Qty AND b.Id = c.Id",
         "a1 b2 c3 | a>b cartesian | b>c inner [a.Id = c.Qty AND b.Id = c.Id]"},
        // (The target answers these itself, record by record.)
        {"items a JOIN other b ON b.Label LIKE a.Name", "a1 b2{b.Label LIKE a.Name} | a>b inner"},
        {"items a, other b JOIN items c ON c.Qty BETWEEN a.Id AND b.Id",
         "a1 b2 c3{c.Qty BETWEEN a.Id AND b.Id} | a>b cartesian | a>c inner"},
        // RIGHT JOIN: its right table drives a LEFT OUTER edge, mirrored.
        {"items a RIGHT JOIN other b ON a.Id = b.Id", "b1 a2 | b>a left [b.Id = a.Id]"},
        {"items a RIGHT OUTER JOIN other b ON a.Id < b.Id", "b1 a2 | b>a left [b.Id > a.Id]"},
        // (a JOIN b) RIGHT JOIN c is c LEFT JOIN (b JOIN a).
        {"items a JOIN other b ON a.Id = b.Id RIGHT JOIN items c ON b.Id = c.Id",
         "c1 b2 a3 | c>b left [c.Id = b.Id] | b>a inner [b.Id = a.Id]"},
        // a, (b RIGHT JOIN c): the chain above c is reversed up to a.
        {"items a, other b RIGHT JOIN items c ON b.Id = c.Qty",
         "c1 b2 a3 | c>b left [c.Qty = b.Id] | c>a cartesian"},
    };
    for (const auto& c : cases) {
        auto statement = Prepare("SELECT a.Id FROM " + c.From);
        EXPECT_EQ(Tree(Query(*statement)), c.Tree) << c.From;
    }
}

TEST_F(JoinTreeTest, PlanTextOfTheBuiltTree) {
    const struct {
        std::string From;
        std::string Plan;
    } cases[] = {
        {"items a, other b, items c",
         "The driver table is the items table (a)\r\n\r\nThe items table (a) is joined to the other table (b) "
         "with a CARTESIAN JOIN\r\n\r\nThe other table (b) is joined to the items table (c) with a CARTESIAN JOIN"},
        {"items a RIGHT JOIN other b ON a.Id > b.Id",
         "The driver table is the other table (b)\r\n\r\nThe other table (b) is joined to the items table (a) "
         "with the LEFT OUTER JOIN expression:\r\n\r\nb.Id < a.Id"},
    };
    for (const auto& c : cases) {
        auto statement = Prepare("SELECT a.Id FROM " + c.From);
        std::string plan;
        Query(*statement).JoinPlanText(plan);
        EXPECT_EQ(plan, c.Plan) << c.From;
    }
}

TEST_F(JoinTreeTest, EveryOnConditionIsOwnedByOneEdge) {
    auto statement = Prepare("SELECT a.Id FROM items a JOIN other b ON a.Id = b.Id RIGHT JOIN items c ON "
                             "b.Id = c.Id");
    for (const auto& clause : Query(*statement).JoinExpressions) EXPECT_EQ(clause->Condition, nullptr);
}

TEST_F(JoinTreeTest, GraphQueries) {
    auto statement = Prepare("SELECT a.Id FROM items a LEFT JOIN other b ON a.Id = b.Id JOIN items c ON "
                             "b.Id = c.Id, other d");
    TDataQuery& query = Query(*statement);
    TSourceTable* a = Table(query, "a");
    TSourceTable* b = Table(query, "b");
    TSourceTable* c = Table(query, "c");
    TSourceTable* d = Table(query, "d");
    // d, after ",", multiplies the outer join's rows: it hangs from the root.
    ASSERT_EQ(Tree(query), "a1 b2 c3 d4 | a>b left [a.Id = b.Id] | a>d cartesian | b>c inner [b.Id = c.Id]");

    EXPECT_EQ(query.FindEdgeDriver(jkLeftOuter, b), a);
    EXPECT_EQ(query.FindEdgeDriver(jkInner, b), nullptr);
    EXPECT_EQ(query.FindEdgeDriver(jkCartesian, d), a);
    EXPECT_TRUE(query.IsInnerJoinTarget(c));
    EXPECT_FALSE(query.IsInnerJoinTarget(b));
    EXPECT_FALSE(query.IsInnerJoinTarget(d));
    // c is reached through b, the target of the outer edge; d only by a
    // cartesian edge.
    EXPECT_TRUE(query.IsJoinKindInChain(jkLeftOuter, b));
    EXPECT_TRUE(query.IsJoinKindInChain(jkLeftOuter, c));
    EXPECT_FALSE(query.IsJoinKindInChain(jkLeftOuter, a));
    EXPECT_FALSE(query.IsJoinKindInChain(jkLeftOuter, d));
    EXPECT_EQ(query.FindJoinRoot(c), a);
    EXPECT_EQ(query.FindJoinRoot(d), d);
    EXPECT_TRUE(query.IsJoinedBelow(a, c));
    EXPECT_FALSE(query.IsJoinedBelow(a, d));
    EXPECT_FALSE(query.IsJoinedBelow(c, a));
    EXPECT_TRUE(query.IsJoinTargetElsewhere(*a->Joins.front(), c));
    EXPECT_FALSE(query.IsJoinTargetElsewhere(*b->Joins.front(), c));
    EXPECT_FALSE(query.IsJoinTargetElsewhere(*a->Joins.front(), d));
}

TEST_F(JoinTreeTest, EdgeOperations) {
    auto statement = Prepare("SELECT a.Id FROM items a, other b");
    TDataQuery& query = Query(*statement);
    TSourceTable* a = Table(query, "a");
    TSourceTable* b = Table(query, "b");
    // The cartesian edge takes the first condition and its kind; a second
    // condition of that kind is ANDed in; another kind gets its own edge.
    a->AddJoin(jkInner, Condition("a.Id = b.Id"), b);
    a->AddJoin(jkInner, Condition("a.Qty < b.Id"), b);
    a->AddJoin(jkLeftOuter, nullptr, b);
    EXPECT_EQ(Tree(query), "a1 b2 | a>b inner [a.Id = b.Id AND a.Qty < b.Id] | a>b left");
    EXPECT_TRUE(a->HasJoinTo(jkInner, b));
    EXPECT_FALSE(a->HasJoinTo(jkCartesian, b));
    EXPECT_FALSE(b->HasJoinTo(jkInner, a));

    // Through NOT, AND and OR every comparison is mirrored.
    TJoin& edge = *a->Joins.front();
    edge.Condition.reset(Condition("NOT (a.Id >= b.Id) OR a.Qty < 3 + b.Id"));
    edge.ReverseCondition();
    EXPECT_EQ(ExpressionToText(edge.Condition.get()), "NOT b.Id <= a.Id OR 3 + b.Id > a.Qty");
}

TEST_F(JoinTreeTest, PropagateLevelsFollowsConditionEdgesOnly) {
    auto statement = Prepare("SELECT a.Id FROM items a JOIN other b ON a.Id = b.Id, items c");
    TDataQuery& query = Query(*statement);
    TSourceTable* a = Table(query, "a");
    a->Level = 5;
    a->PropagateLevels();
    EXPECT_EQ(Table(query, "b")->Level, 6);
    EXPECT_EQ(Table(query, "c")->Level, 3);
}

TEST_F(JoinTreeTest, MakeDriverReversesTheChainAboveTheTable) {
    // b has two edges below it; c becomes the root, b and a follow, and d
    // stays below b.
    auto statement = Prepare("SELECT a.Id FROM items a JOIN other b ON a.Id = b.Id JOIN items c ON b.Id = c.Id "
                             "JOIN other d ON b.Id = d.Id");
    TDataQuery& query = Query(*statement);
    query.MakeDriver(jkInner, Table(query, "c"));
    query.NumberSourceTables();
    EXPECT_EQ(Tree(query),
              "c1 b2 a3 d4 | c>b inner [c.Id = b.Id] | b>a inner [b.Id = a.Id] | b>d inner [b.Id = d.Id]");

    // A root stays as it is.
    query.MakeDriver(jkInner, Table(query, "c"));
    EXPECT_EQ(Tree(query),
              "c1 b2 a3 d4 | c>b inner [c.Id = b.Id] | b>a inner [b.Id = a.Id] | b>d inner [b.Id = d.Id]");
}

TEST_F(JoinTreeTest, MakeDriverPlacesTheMovedEdgeAfterTheTablesItReads) {
    // The condition of a>d reads c, so the reversed edge b>a goes after b>c,
    // and c moves up with b.
    auto statement = Prepare("SELECT a.Id FROM items a JOIN other b ON a.Id = b.Id JOIN items c ON b.Id = c.Id "
                             "JOIN other d ON a.Id = d.Id WHERE c.Qty = 5");
    TDataQuery& query = Query(*statement);
    Table(query, "a")->AddJoin(jkInner, query.WhereCondition.release(), Table(query, "d"));
    ASSERT_EQ(Tree(query), "a1 b2 c3 d4 | a>b inner [a.Id = b.Id] | a>d inner [a.Id = d.Id AND c.Qty = 5] | "
                           "b>c inner [b.Id = c.Id]");
    query.MakeDriver(jkInner, Table(query, "b"));
    query.NumberSourceTables();
    EXPECT_EQ(Tree(query), "b1 c2 a3 d4 | b>c inner [b.Id = c.Id] | b>a inner [b.Id = a.Id] | "
                           "a>d inner [a.Id = d.Id AND c.Qty = 5]");
}

TEST_F(JoinTreeTest, RightJoinIntoTheTableAStatementChanges) {
    // Only SELECT may reverse the chain of its first table; other statements
    // change that table and need it as the driver.
    auto statement = Program.Parse("SELECT a.Id FROM items a RIGHT JOIN other b ON a.Id = b.Id");
    TDataQuery& query = Query(*statement);
    query.OpenSourceTables();
    query.StatementKind = skUpdate;
    query.ChainSourceTables();
    query.AddJoinClauses();
    try {
        query.ReverseRightJoins();
        FAIL() << "reversed";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11949);
        EXPECT_NE(std::string(error.what()).find("items table cannot be the target of a RIGHT OUTER JOIN "
                                                 "in SELECT SQL statement at line 1, column 18"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(JoinTreeTest, ReversingWithoutTheEdgeIsAnExecutionError) {
    auto statement = Prepare("SELECT a.Id FROM items a JOIN other b ON a.Id = b.Id");
    TDataQuery& query = Query(*statement);
    auto lost = std::make_unique<TSourceTable>(query);
    try {
        query.MoveSourceTable(Table(query, "b"), lost.get(), true);
        FAIL() << "moved";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11950);
        EXPECT_NE(std::string(error.what()).find("Internal error: join optimization error"), std::string::npos);
    }
}


// Rows of joined tables: `x` (Id 1 to 3, Name "a" to "c") and `y` (Id 1 to
// 4, XId 1, 1, 3, 9: x 2 has no y, y 4 no x).
class JoinRowsTest : public testing::Test {
protected:
    void SetUp() override {
        const std::vector<TFieldDescriptor> xFields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 8)});
        Program.MakeTable("x", CursorTableDefinition(xFields, {MakeFilterIndex(xFields, "", {{1}}, true)}));
        const std::vector<TFieldDescriptor> yFields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "XId", dtInteger)});
        Program.MakeTable("y", CursorTableDefinition(yFields, {MakeFilterIndex(yFields, "", {{1}}, true)}));
        auto x = Program.Open("x");
        for (const char* name : {"a", "b", "c"}) AppendRow(*x, {{x->GetRecordCount() + 1, {}}, {{}, name}});
        auto y = Program.Open("y");
        for (int32_t xId : {1, 1, 3, 9}) AppendRow(*y, {{y->GetRecordCount() + 1, {}}, {xId, {}}});
    }

    using TRows = std::vector<std::vector<std::string>>;
    SqlProgram Program;
};

TEST_F(JoinRowsTest, CartesianChainsStepTheLastTableFastest) {
    EXPECT_EQ(Program.Rows("SELECT a.Id, b.Id FROM x a, y b"),
              (TRows{{"1", "1"}, {"1", "2"}, {"1", "3"}, {"1", "4"}, {"2", "1"}, {"2", "2"}, {"2", "3"}, {"2", "4"},
                     {"3", "1"}, {"3", "2"}, {"3", "3"}, {"3", "4"}}));
    const TRows rows = Program.Rows("SELECT a.Id, b.Id, c.Name FROM x a, y b, x c");
    ASSERT_EQ(rows.size(), 36u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "1", "a"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"1", "1", "b"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"1", "2", "a"}));
    EXPECT_EQ(rows[35], (std::vector<std::string>{"3", "4", "c"}));
}

TEST_F(JoinRowsTest, JoinClauses) {
    const struct {
        std::string Text;
        TRows Rows;
    } cases[] = {
        {"SELECT a.Id, b.Id FROM x a JOIN y b ON a.Id = b.XId", {{"1", "1"}, {"1", "2"}, {"3", "3"}}},
        {"SELECT a.Id, b.Id FROM x a LEFT JOIN y b ON a.Id = b.XId",
         {{"1", "1"}, {"1", "2"}, {"2", "NULL"}, {"3", "3"}}},
        // Driven by y: its rows in order, the one without x once with NULLs.
        {"SELECT a.Id, b.Id FROM x a RIGHT JOIN y b ON a.Id = b.XId",
         {{"1", "1"}, {"1", "2"}, {"3", "3"}, {"NULL", "4"}}},
        {"SELECT a.Name, b.Id, c.Name FROM (x a JOIN y b ON b.XId = a.Id) JOIN x c ON c.Id = b.Id",
         {{"a", "1", "a"}, {"a", "2", "b"}, {"c", "3", "c"}}},
        // (x a JOIN y b) RIGHT JOIN x c: every c, with the pairs whose b.Id
        // is c's Id.
        {"SELECT c.Name, a.Name, b.Id FROM x a JOIN y b ON a.Id = b.XId RIGHT JOIN x c ON b.Id = c.Id",
         {{"a", "a", "1"}, {"b", "a", "2"}, {"c", "c", "3"}}},
        {"SELECT c.Name, a.Name, b.Id FROM x a JOIN y b ON a.Id = b.XId RIGHT JOIN x c ON b.Id = c.Id + 2",
         {{"a", "c", "3"}, {"b", "NULL", "NULL"}, {"c", "NULL", "NULL"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Program.Rows(c.Text), c.Rows) << c.Text;
}

// A table after "," multiplies the rows of an outer join, its NULL-extended
// rows included; an empty one leaves no row.
TEST_F(JoinRowsTest, ACommaAfterAnOuterJoinMultipliesItsRows) {
    Program.MakeTable("e", CursorTableDefinition(LayOut({MakeField(1, "Id", dtInteger)}), {}));
    EXPECT_EQ(Program.Rows("SELECT a.Id, b.Id, c.Id FROM x a LEFT JOIN y b ON a.Id = b.XId, x c").size(), 12u);
    EXPECT_EQ(Program.Rows("SELECT a.Id, b.Id FROM x a LEFT JOIN y b ON a.Id = b.XId, e c"), TRows{});
    EXPECT_EQ(Program.Rows("SELECT a.Id, b.Id FROM e c, x a RIGHT JOIN y b ON a.Id = b.XId"), TRows{});
    EXPECT_EQ(Program.Rows("SELECT c.Name, b.Id FROM x c, x a RIGHT JOIN y b ON a.Id = b.XId WHERE c.Id = 2"),
              (TRows{{"b", "1"}, {"b", "2"}, {"b", "3"}, {"b", "4"}}));
}

TEST_F(JoinRowsTest, WhereOnTheTargetOfAnOuterJoinTestsEachJoinedRow) {
    // As a filter on b the condition would leave b empty and give every a
    // with NULLs; tested on the joined rows it keeps the unmatched a only.
    const struct {
        std::string Text;
        TRows Rows;
    } cases[] = {
        {"SELECT a.Id, b.Id FROM x a LEFT JOIN y b ON a.Id = b.XId WHERE b.Id IS NULL", {{"2", "NULL"}}},
        {"SELECT a.Id, b.Id FROM x a RIGHT JOIN y b ON a.Id = b.XId WHERE a.Id IS NULL", {{"NULL", "4"}}},
        {"SELECT a.Id, b.Id FROM x a, y b WHERE b.XId = a.Id", {{"1", "1"}, {"1", "2"}, {"3", "3"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Program.Rows(c.Text), c.Rows) << c.Text;
}

}  // namespace
}  // namespace varnok4_test
