// Single-table SELECT against SQLite: random tables, the same rows made with
// the cursor here and with SQLite's own statements in an in-memory SQLite
// database, and random queries written twice, once in our dialect and once in
// SQLite's form of the same meaning. Answers are compared as sorted multisets
// of row texts, and in order when ORDER BY decides the order of every row.
//
// Where the two dialects differ, the SQLite form states ours (never the other
// way round, so that a fault of ours shows):
// - Comparisons are two-valued here. = and <> treat NULL as a value (NULL =
//   NULL holds, NULL = 1 does not): SQLite's IS and IS NOT. Numeric > and <
//   with a NULL operand are false, >= and <= hold when both are NULL: written
//   with coalesce(..., 0) and a CASE. Text ordering comparisons read NULL as
//   the empty text: coalesce(x, ''). BETWEEN is >= AND <=, and IN a chain of
//   =, so a NULL operand is IN a list holding NULL. NOT of any of these is the
//   plain negation.
// - A boolean column as a condition is "= TRUE"; a NULL boolean is false and
//   NOT of it true (SQLite: b IS 1).
// - LIKE is case-sensitive (SQLite's case_sensitive_like) and false on NULL;
//   NOT LIKE of NULL is true. A pattern of '%' alone holds even for NULL here
//   (a prefix compare of nothing), so patterns always hold a literal character.
// - Integer / integer is a float quotient here: SQLite gets CAST(a AS REAL).
//   Division by zero gives NULL on both sides.
// - AVG of integers and largeints is integer division of the sum by the count
//   (truncating): SQLite gets SUM(x) / COUNT(x). SUM of integers is a largeint.
// - A constant compared with, or listed against, a column takes the column's
//   type in a filter (3.5 against an integer column becomes 3), so integer
//   expressions meet integer constants only and largeints integer or largeint
//   ones.
// - An empty string is stored as NULL: the rows hold no empty strings.
// - Float values are multiples of 0.25 of small size, so sums and products are
//   exact and the order of summing cannot matter; floats print with 15
//   significant digits on both sides, and -0 prints as 0 (a result column
//   keeps 0.0 for -0.0, and the two compare equal).
// - NULL sorts below every value (first ascending, last descending): SQLite
//   gets NULLS FIRST / NULLS LAST written out. Texts sort by bytes (locale 0).
// - TOP n with ORDER BY is SQLite's LIMIT n, and the order always ends in
//   columns that decide every row's place. TOP n without ORDER BY may give any
//   n rows: it must give min(n, all) of them, each a row of SQLite's answer.
//
// Each CI run makes the same queries: the seeds below, QueriesPerSeed queries
// on each seed's table, and the parameter rounds. VARNOK_SQL_DIFF_SEED and
// VARNOK_SQL_DIFF_QUERIES run another seed or more queries. A mismatch prints
// the seed, the query number, both texts and both answers.
#include <gtest/gtest.h>

#include "gen4/sql/differential_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

// What a seed's table looks like.
struct Profile {
    uint32_t Seed;
    int RowCount;
    int NullPercent;
    int QtySpread;  // Qty in -spread .. spread
    int Groups;     // Grp in 0 .. groups - 1
};

constexpr Profile Profiles[] = {
    {20260101, 160, 15, 40, 7},  // a mixed table
    {4242, 60, 45, 4, 3},        // many NULLs and many duplicates
    {77, 0, 0, 1, 1},            // an empty table
    {913, 25, 5, 1000, 25},      // few duplicates
};
constexpr int QueriesPerSeed = 120;

std::vector<std::vector<Value>> MakeRows(const Profile& profile, Random& random) {
    std::vector<std::vector<Value>> rows;
    std::vector<int> ids(size_t(profile.RowCount));
    for (int n = 0; n < profile.RowCount; ++n) ids[size_t(n)] = n + 1;
    // Appended out of key order, so that physical order tells nothing.
    for (int n = profile.RowCount - 1; n > 0; --n) std::swap(ids[size_t(n)], ids[size_t(random.Int(0, n))]);
    for (int id : ids) {
        std::vector<Value> row(ColumnCount);
        row[IdColumn].Number = id;
        const auto present = [&] { return !random.Chance(profile.NullPercent); };
        if (present()) row[QtyColumn].Number = random.Int(-profile.QtySpread, profile.QtySpread);
        if (present()) row[BigColumn].Number = random.Int64(-3000000000000LL, 3000000000000LL);
        if (present()) row[PriceColumn].Real = RandomQuarter(random, 4 * profile.QtySpread);
        if (present()) row[NameColumn].Text = RandomText(random);
        if (present()) row[FlagColumn].Number = random.Int(0, 1);
        if (present()) row[GrpColumn].Number = random.Int(0, profile.Groups - 1);
        rows.push_back(std::move(row));
    }
    return rows;
}

void FillOurTable(SqlProgram& program, const std::vector<std::vector<Value>>& rows) {
    FillTable(program, TableName, Columns,
              [](const std::vector<TFieldDescriptor>& laidOut) {
                  return std::vector<TIndexDescriptor>{
                      MakeFilterIndex(laidOut, "", {{IdColumn + 1}}, true),
                      MakeFilterIndex(laidOut, "ByQty", {{QtyColumn + 1}}, false),
                      MakeFilterIndex(laidOut, "ByName", {{NameColumn + 1}}, false),
                      MakeFilterIndex(laidOut, "ByGrpPrice", {{GrpColumn + 1}, {PriceColumn + 1, true}}, false)};
              },
              rows);
}

// ---------------------------------------------------------------------------
// Queries

struct Query {
    std::string Ours;
    std::string Theirs;
    std::vector<Kind> Kinds;  // of the result columns
    bool Ordered = false;     // ORDER BY decides every row's place
    int Top = -1;             // TOP n without ORDER BY: any n of SQLite's rows
    bool Live = false;        // asked for a live result
};

struct SelectItem {
    Expr Item;
    bool Aggregate = false;
    bool PlainColumn = false;
};

std::string OrderTerm(int number, bool descending, bool ours) {
    if (ours) return std::to_string(number) + (descending ? " DESC" : "");
    return std::to_string(number) + (descending ? " DESC NULLS LAST" : " ASC NULLS FIRST");
}

// An aggregate over a column or expression, and its SQLite form.
SelectItem Aggregate(Generator& g, Random& random) {
    const int form = random.Int(0, 5);
    if (form == 0) return {{"COUNT(*)", "COUNT(*)", Kind::Int}, true};
    if (form == 1) {
        const Expr x = g.Value(random.Pick(std::vector<Kind>{Kind::Int, Kind::Large, Kind::Float, Kind::Text}), 1);
        return {{"COUNT(" + x.Ours + ")", "COUNT(" + x.Theirs + ")", Kind::Int}, true};
    }
    if (form == 2 || form == 3) {
        g.Exact = true;
        const Expr x = g.Value(g.Numeric(), 1);
        g.Exact = false;
        if (form == 2) return {{"SUM(" + x.Ours + ")", "SUM(" + x.Theirs + ")", x.Type == Kind::Float ? Kind::Float : Kind::Large}, true};
        if (x.Type == Kind::Float) return {{"AVG(" + x.Ours + ")", "AVG(" + x.Theirs + ")", Kind::Float}, true};
        return {{"AVG(" + x.Ours + ")", "(SUM(" + x.Theirs + ") / COUNT(" + x.Theirs + "))", Kind::Large}, true};
    }
    const Expr x = g.Value(random.Pick(std::vector<Kind>{Kind::Int, Kind::Large, Kind::Float, Kind::Text}), 1);
    const char* function = form == 4 ? "MIN" : "MAX";
    return {{std::string(function) + "(" + x.Ours + ")", std::string(function) + "(" + x.Theirs + ")", x.Type}, true};
}

// ORDER BY the result columns `terms` (each ASC or DESC at random) on both
// sides, then now and then TOP n, which SQLite writes LIMIT n.
template <class AnyQuery>
void AppendOrderBy(Random& random, AnyQuery& query, const std::vector<int>& terms, int topChance, int topMax) {
    std::vector<std::string> ourTerms, theirTerms;
    for (int c : terms) {
        const bool descending = random.Chance(40);
        ourTerms.push_back(OrderTerm(c, descending, true));
        theirTerms.push_back(OrderTerm(c, descending, false));
    }
    query.Ours += " ORDER BY " + Join(ourTerms, ", ");
    query.Theirs += " ORDER BY " + Join(theirTerms, ", ");
    query.Ordered = true;
    if (random.Chance(topChance)) {
        const int top = random.Int(1, topMax);
        query.Ours += " TOP " + std::to_string(top);
        query.Theirs += " LIMIT " + std::to_string(top);
    }
}

// One random query: plain, DISTINCT, grouped or a single group.
Query MakeQuery(Random& random) {
    Generator g(random);
    std::vector<SelectItem> items;
    std::vector<std::string> groupBy;
    std::string having, havingTheirs;
    std::vector<int> orderColumns;  // columns that together decide the order
    bool distinct = false, star = false;
    const int shape = random.Int(0, 9);
    if (shape <= 3) {
        // Plain rows; Id keeps every row apart, so an order that ends in it is total.
        if (random.Chance(10)) {
            star = true;
            for (int c = 0; c < ColumnCount; ++c) items.push_back({g.Column(c), false, true});
        } else {
            const int count = random.Int(1, 4);
            for (int i = 0; i < count; ++i) {
                if (random.Chance(50))
                    items.push_back({g.Column(random.Int(1, ColumnCount - 1)), false, true});
                else
                    items.push_back({g.Value(random.Pick(std::vector<Kind>{Kind::Int, Kind::Large, Kind::Float,
                                                                           Kind::Text}),
                                             2)});
            }
            items.insert(items.begin() + random.Int(0, int(items.size())), {g.Column(IdColumn), false, true});
        }
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].Item.Ours == "Id") orderColumns.push_back(int(i + 1));
    } else if (shape <= 5) {
        // DISTINCT: every column orders.
        distinct = true;
        const int count = random.Int(1, 3);
        for (int i = 0; i < count; ++i) {
            if (random.Chance(60))
                items.push_back({g.Column(random.Pick(std::vector<int>{QtyColumn, NameColumn, FlagColumn, GrpColumn,
                                                                       PriceColumn})),
                                 false, true});
            else
                items.push_back({g.Value(random.Pick(std::vector<Kind>{Kind::Int, Kind::Float, Kind::Text}), 1)});
        }
        for (size_t i = 0; i < items.size(); ++i) orderColumns.push_back(int(i + 1));
    } else if (shape <= 8) {
        // GROUP BY: the group columns order.
        const int groups = random.Int(1, 2);
        for (int i = 0; i < groups; ++i) {
            if (random.Chance(80))
                items.push_back({g.Column(random.Pick(std::vector<int>{GrpColumn, NameColumn, FlagColumn, QtyColumn})),
                                 false, true});
            else
                items.push_back({g.Value(Kind::Int, 1)});
            groupBy.push_back(random.Chance(50) && items.back().PlainColumn ? items.back().Item.Ours
                                                                            : std::to_string(items.size()));
            orderColumns.push_back(int(items.size()));
        }
        const int aggregates = random.Int(1, 3);
        for (int i = 0; i < aggregates; ++i) items.push_back(Aggregate(g, random));
        const bool anyNumber = std::any_of(items.begin(), items.end(), [](const SelectItem& item) {
            return (item.Aggregate && item.Item.Type != Kind::Text) || item.PlainColumn;
        });
        if (anyNumber && random.Chance(40)) {
            // HAVING on an aggregate of the select list or on a group column.
            std::vector<size_t> candidates;
            for (size_t i = 0; i < items.size(); ++i)
                if ((items[i].Aggregate && items[i].Item.Type != Kind::Text) || items[i].PlainColumn)
                    candidates.push_back(i);
            const Expr& subject = items[random.Pick(candidates)].Item;
            static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
            static const std::vector<std::string> equalities = {"=", "<>"};
            const std::string op = random.Pick(subject.Type == Kind::Bool ? equalities : ops);
            const Expr condition = g.Compare(subject, op, g.LiteralFor(subject.Type));
            having = condition.Ours;
            havingTheirs = condition.Theirs;
        }
    } else {
        // A single group over the whole (filtered) table.
        const int aggregates = random.Int(1, 3);
        for (int i = 0; i < aggregates; ++i) items.push_back(Aggregate(g, random));
    }

    Query query;
    std::vector<std::string> ours, theirs;
    for (const SelectItem& item : items) {
        ours.push_back(item.Item.Ours);
        theirs.push_back(item.Item.Theirs);
        query.Kinds.push_back(item.Item.Type);
    }
    query.Ours = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + (star ? "*" : Join(ours, ", ")) + " FROM " +
                 TableName;
    query.Theirs = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + (star ? "*" : Join(theirs, ", ")) +
                   " FROM " + TableName;
    if (random.Chance(10)) {
        // Grp = value, then Price compared: one key range of ByGrpPrice
        // (Price descending), the parts in either order.
        const std::string group = std::to_string(random.Int(-1, 4));
        const Expr grp = g.Compare({"Grp", "Grp", Kind::Int, true}, "=", {group, group, Kind::Int, false});
        const std::string bound = std::to_string(random.Int(-8, 8) * 0.5);
        static const char* const operators[] = {"<", "<=", ">", ">=", "="};
        const Expr price =
            g.Compare({"Price", "Price", Kind::Float, true}, operators[random.Int(0, 4)], {bound, bound, Kind::Float, false});
        const bool swapped = random.Chance(50);
        const Expr& first = swapped ? price : grp;
        const Expr& second = swapped ? grp : price;
        query.Ours += " WHERE " + first.Ours + " AND " + second.Ours;
        query.Theirs += " WHERE " + first.Theirs + " AND " + second.Theirs;
    } else if (random.Chance(70)) {
        const Expr where = g.Condition(random.Int(0, 2));
        query.Ours += " WHERE " + where.Ours;
        query.Theirs += " WHERE " + where.Theirs;
    }
    if (!groupBy.empty()) {
        query.Ours += " GROUP BY " + Join(groupBy, ", ");
        std::vector<std::string> numbers;
        for (size_t i = 0; i < groupBy.size(); ++i) numbers.push_back(std::to_string(i + 1));
        query.Theirs += " GROUP BY " + Join(numbers, ", ");
    }
    if (!having.empty()) {
        query.Ours += " HAVING " + having;
        query.Theirs += " HAVING " + havingTheirs;
    }
    if (!orderColumns.empty() && random.Chance(50)) {
        // Some columns first in any order, then every deciding column.
        std::vector<int> terms;
        if (random.Chance(50)) terms.push_back(random.Int(1, int(items.size())));
        for (int c : orderColumns)
            if (std::find(terms.begin(), terms.end(), c) == terms.end()) terms.push_back(c);
        AppendOrderBy(random, query, terms, 50, 12);
    } else if (!distinct && groupBy.empty() && !orderColumns.empty() && random.Chance(15)) {
        // Without an order TOP n gives any n of the rows: only how many and
        // which rows may be checked.
        query.Top = random.Int(1, 12);
        query.Ours += " TOP " + std::to_string(query.Top);
    }
    query.Live = random.Chance(40);
    return query;
}

// One seed: the table on both sides and its queries; every mismatch is a
// failure naming the seed and the query.
class SelectDifferential : public ::testing::TestWithParam<Profile> {};

TEST_P(SelectDifferential, AgreesWithSqlite) {
    Profile profile = GetParam();
    profile.Seed = uint32_t(EnvInt("VARNOK_SQL_DIFF_SEED", int(profile.Seed)));
    const int queries = EnvInt("VARNOK_SQL_DIFF_QUERIES", QueriesPerSeed);
    Random random(profile.Seed);
    const auto rows = MakeRows(profile, random);
    SqlProgram program;
    FillOurTable(program, rows);
    SqliteSide sqlite;
    sqlite.Fill(rows);

    int failures = 0;
    for (int n = 0; n < queries && failures < 20; ++n) {
        const Query query = MakeQuery(random);
        const std::string where = "seed " + std::to_string(profile.Seed) + ", query " + std::to_string(n) +
                                  (query.Live ? " (live requested)" : "") + "\n  ours:   " + query.Ours +
                                  "\n  sqlite: " + query.Theirs + "\n";
        Rows expected;
        std::string error;
        if (!sqlite.Query(query.Theirs, query.Kinds, expected, error)) {
            ADD_FAILURE() << where << "SQLite refused its form: " << error;
            ++failures;
            continue;
        }
        Rows actual;
        try {
            actual = OurRows(program, query.Ours, query.Live);
        } catch (const std::exception& e) {
            ADD_FAILURE() << where << "raised: " << e.what();
            ++failures;
            continue;
        }
        NormaliseZero(actual);
        NormaliseZero(expected);
        if (!query.Ordered) {
            std::sort(actual.begin(), actual.end());
            std::sort(expected.begin(), expected.end());
        }
        bool agrees = actual == expected;
        if (query.Top >= 0)
            agrees = actual.size() == std::min(expected.size(), size_t(query.Top)) &&
                     std::includes(expected.begin(), expected.end(), actual.begin(), actual.end());
        if (!agrees) {
            ADD_FAILURE() << where << "ours (" << actual.size() << " rows):\n"
                          << Show(actual) << "sqlite (" << expected.size() << " rows):\n"
                          << Show(expected);
            ++failures;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SelectDifferential, ::testing::ValuesIn(Profiles),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                             return "Seed" + std::to_string(info.param.Seed);
                         });

// ---------------------------------------------------------------------------
// Parameters: one preparation, executed again with new values each time.

TEST(SelectDifferentialParameters, RebindingAgreesWithSqlite) {
    const Profile profile = Profiles[0];
    Random random(profile.Seed);
    const auto rows = MakeRows(profile, random);
    SqlProgram program;
    FillOurTable(program, rows);
    SqliteSide sqlite;
    sqlite.Fill(rows);

    struct Case {
        std::string Ours, Theirs;
        std::vector<Kind> Kinds;
        int Parameters;
        int Low, High;  // of the values drawn
    };
    const std::vector<Case> cases = {
        {"SELECT Id, Qty, Name FROM Items WHERE Qty = ?", "SELECT Id, Qty, Name FROM Items WHERE Qty IS ?1",
         {Kind::Int, Kind::Int, Kind::Text}, 1, -profile.QtySpread, profile.QtySpread},
        {"SELECT Id, Price FROM Items WHERE Qty BETWEEN ? AND ? AND Grp <> ?",
         "SELECT Id, Price FROM Items WHERE (CASE WHEN Qty IS NULL THEN ?1 IS NULL ELSE coalesce(Qty >= ?1, 0) END) "
         "AND (CASE WHEN Qty IS NULL THEN ?2 IS NULL ELSE coalesce(Qty <= ?2, 0) END) AND Grp IS NOT ?3",
         {Kind::Int, Kind::Float}, 3, -profile.QtySpread, profile.QtySpread},
        {"SELECT Grp, COUNT(*), SUM(Qty), AVG(Qty) FROM Items WHERE Id > ? GROUP BY Grp",
         "SELECT Grp, COUNT(*), SUM(Qty), SUM(Qty) / COUNT(Qty) FROM Items WHERE coalesce(Id > ?1, 0) GROUP BY 1",
         {Kind::Int, Kind::Int, Kind::Large, Kind::Large}, 1, 0, profile.RowCount},
        {"SELECT Id, Name FROM Items WHERE Qty < ? ORDER BY 2 DESC, 1 TOP 5",
         "SELECT Id, Name FROM Items WHERE coalesce(Qty < ?1, 0) ORDER BY 2 DESC NULLS LAST, 1 LIMIT 5",
         {Kind::Int, Kind::Text}, 1, -profile.QtySpread, profile.QtySpread},
    };
    for (const Case& c : cases) {
        try {
            auto statement = program.Prepare(c.Ours);
            for (int round = 0; round < 12; ++round) {
                std::vector<std::optional<int32_t>> values;
                for (int p = 0; p < c.Parameters; ++p) {
                    if (round == 3 && p == 0)
                        values.push_back(std::nullopt);
                    else
                        values.push_back(random.Int(c.Low, c.High));
                }
                Rows expected;
                std::string error;
                ASSERT_TRUE(sqlite.Query(c.Theirs, c.Kinds, expected, error, values)) << error;
                IntegerParameters parameters(values);
                TDataCursor* result = nullptr;
                std::string plan;
                statement->ExecuteStatement(result, uint16_t(values.size()), parameters.Pointers.data(),
                                            int32_t(values.size()), parameters.Record.data(),
                                            int32_t(parameters.Record.size()), false, plan);
                ASSERT_NE(result, nullptr) << c.Ours;
                Rows actual = VisibleRows(*result);
                const bool ordered = c.Ours.find("ORDER BY") != std::string::npos;
                if (!ordered) {
                    std::sort(actual.begin(), actual.end());
                    std::sort(expected.begin(), expected.end());
                }
                std::string shown;
                for (const auto& v : values) shown += (v ? std::to_string(*v) : "NULL") + " ";
                EXPECT_EQ(actual, expected) << c.Ours << " round " << round << " with " << shown << "\nours:\n"
                                            << Show(actual) << "sqlite:\n"
                                            << Show(expected);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.Ours << " raised: " << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// ORDER BY with text columns, with and without TOP n, on a table of more rows
// than one sort in memory takes: every order ends in Id, so that it decides
// every row's place on both sides.

TEST(SortDifferential, TextOrdersAndTopsAgreeWithSqlite) {
    const Profile profile{5150, 4000, 12, 3, 4};
    Random random(profile.Seed);
    const auto rows = MakeRows(profile, random);
    SqlProgram program;
    FillOurTable(program, rows);
    SqliteSide sqlite;
    sqlite.Fill(rows);
    const std::vector<Kind> kinds = {Kind::Int, Kind::Text, Kind::Int, Kind::Float, Kind::Bool, Kind::Large};
    // Ours, then SQLite's form of the same order.
    const std::pair<const char*, const char*> orders[] = {
        {"Name, Id", "Name ASC NULLS FIRST, Id"},
        {"Name DESC, Id", "Name DESC NULLS LAST, Id"},
        {"Name DESC, Qty, Id DESC", "Name DESC NULLS LAST, Qty ASC NULLS FIRST, Id DESC"},
        {"Qty DESC, Name, Price DESC, Id", "Qty DESC NULLS LAST, Name ASC NULLS FIRST, Price DESC NULLS LAST, Id"},
        {"Flag, Name DESC, Big, Id", "Flag ASC NULLS FIRST, Name DESC NULLS LAST, Big ASC NULLS FIRST, Id"},
        {"Price, Name, Id", "Price ASC NULLS FIRST, Name ASC NULLS FIRST, Id"},
        {"Name, Id NOCASE", "upper(Name) ASC NULLS FIRST, Id"},
        {"Name DESC, Id DESC NOCASE", "upper(Name) DESC NULLS LAST, Id DESC"},
    };
    for (const auto& [ours, theirs] : orders) {
        for (const int top : {-1, 0, 1, 7, 150, profile.RowCount + 10}) {
            const std::string where = top == 7 ? " WHERE Qty <> 1" : "";
            std::string our = "SELECT Id, Name, Qty, Price, Flag, Big FROM Items" + where + " ORDER BY " + ours;
            std::string their = "SELECT Id, Name, Qty, Price, Flag, Big FROM Items" +
                                (top == 7 ? std::string(" WHERE Qty IS NOT 1") : std::string()) + " ORDER BY " + theirs;
            if (top >= 0) {
                our += " TOP " + std::to_string(top);
                their += " LIMIT " + std::to_string(top);
            }
            Rows expected;
            std::string error;
            ASSERT_TRUE(sqlite.Query(their, kinds, expected, error)) << their << ": " << error;
            Rows actual;
            try {
                actual = OurRows(program, our, false);
            } catch (const std::exception& e) {
                ADD_FAILURE() << our << " raised: " << e.what();
                continue;
            }
            NormaliseZero(actual);
            NormaliseZero(expected);
            EXPECT_EQ(actual, expected) << our << "\nours (" << actual.size() << " rows), sqlite (" << expected.size()
                                        << " rows)";
        }
    }
}

// ---------------------------------------------------------------------------
// Several tables: joins, set operations and IN sub-selects
//
// Four tables of one layout: Id unique, K, N, F and S never NULL, NI, NF and
// NS nullable; K and S have indexes of their own. Row counts differ per seed,
// and one table of each seed is empty. The queries stay where the two
// dialects mean the same, so nothing needs writing out as in the single-table
// queries:
// - NULL is a value here (NULL = NULL holds, a NULL text compares as ''): a
//   comparison, BETWEEN, IN, LIKE, NOT, a join key and an IN sub-select read
//   never-NULL columns of tables that no outer join can leave without a row.
//   The nullable columns, and every column of a table on the outer side of an
//   outer join, stand only as plain select items, in aggregates, in GROUP BY
//   and in IS [NOT] NULL. An ON condition of an outer join whose driver may
//   itself be NULL-extended is a plain equality, which fails on both sides.
// - An outer-joined table is never the driver of a later inner join. A RIGHT
//   JOIN follows only inner joins on plain equalities of never-NULL columns:
//   here it makes the right table the driver of a chain whose edges are the
//   earlier joins reversed, so the earlier ON conditions are tested with the
//   NULL row of the outer side (where NULL <> 1 holds), a one-table part of
//   an inner join's ON is a WHERE condition that rejects the NULL row, and a
//   comma's table steps through its rows below the NULL row. A comma after an
//   outer join multiplies every row made so far, NULL-extended ones too, as
//   on SQLite; an empty table there leaves no row.
// - Every column is qualified: an unqualified name binds to the first table.
// - ORDER BY and GROUP BY name select-list numbers; HAVING tests an
//   aggregate of the select list that cannot be NULL.
// - Integer / integer, AVG of integers and TOP n are written as in the
//   single-table queries (CAST(... AS REAL), CAST(AVG(...) AS INTEGER),
//   LIMIT n); TOP comes only with an order that decides every row's place.
// - Both sides compose UNION, INTERSECT and EXCEPT from left to right; SQLite
//   has no INTERSECT ALL or EXCEPT ALL, so a chain with either is checked
//   against a multiset model of each part's SQLite answer.
// Answers compare as sorted multisets, floats within a relative tolerance, and
// in order when the ORDER BY decides every row's place. Seeds and counts come
// from the same variables as above; VARNOK_SQL_DIFF_SHOW prints every query
// with the number of rows SQLite gave.

constexpr ColumnInfo JoinColumns[] = {
    {"Id", Kind::Int, dtInteger, 0},  {"K", Kind::Int, dtInteger, 0},    {"N", Kind::Int, dtInteger, 0},
    {"F", Kind::Float, dtFloat, 0},   {"S", Kind::Text, dtString, 8},    {"NI", Kind::Int, dtInteger, 0},
    {"NF", Kind::Float, dtFloat, 0},  {"NS", Kind::Text, dtString, 8},
};
enum JoinColumn { JId, JK, JN, JF, JS, JNI, JNF, JNS };
constexpr const char* JoinTables[] = {"Ta", "Tb", "Tc", "Td"};
constexpr int JoinTableCount = int(std::size(JoinTables));

enum class Feature { Joins, Sets, SubSelects };

struct JoinProfile {
    uint32_t Seed;
    Feature Subject;
    int RowCounts[JoinTableCount];
};

constexpr JoinProfile JoinProfiles[] = {
    {5101, Feature::Joins, {14, 9, 0, 6}},
    {5102, Feature::Joins, {7, 12, 5, 1}},
    {5201, Feature::Sets, {12, 10, 0, 8}},
    {5301, Feature::SubSelects, {11, 13, 6, 0}},
};
constexpr int JoinQueriesPerSeed = 120;

std::vector<std::vector<Value>> MakeJoinRows(int count, Random& random) {
    std::vector<std::vector<Value>> rows;
    std::vector<int> ids(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) ids[size_t(n)] = n + 1;
    for (int n = count - 1; n > 0; --n) std::swap(ids[size_t(n)], ids[size_t(random.Int(0, n))]);
    for (int id : ids) {
        std::vector<Value> row(std::size(JoinColumns));
        row[JId].Number = id;
        row[JK].Number = random.Int(0, 4);
        row[JN].Number = random.Int(-6, 6);
        row[JF].Real = RandomQuarter(random, 12);
        row[JS].Text = ShortText(random);
        if (!random.Chance(30)) row[JNI].Number = random.Int(-6, 6);
        if (!random.Chance(30)) row[JNF].Real = RandomQuarter(random, 12);
        if (!random.Chance(30)) row[JNS].Text = ShortText(random);
        rows.push_back(std::move(row));
    }
    return rows;
}

void FillJoinTables(SqlProgram& program, SqliteSide& sqlite, const JoinProfile& profile, Random& random) {
    for (int t = 0; t < JoinTableCount; ++t) {
        const auto rows = MakeJoinRows(profile.RowCounts[t], random);
        FillTable(program, JoinTables[t], JoinColumns,
                  [](const std::vector<TFieldDescriptor>& laidOut) {
                      return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{JId + 1}}, true),
                                                           MakeFilterIndex(laidOut, "ByK", {{JK + 1}}, false),
                                                           MakeFilterIndex(laidOut, "ByS", {{JS + 1}}, false),
                                                           MakeFilterIndex(laidOut, "ByKN", {{JK + 1}, {JN + 1}}, false)};
                  },
                  rows);
        sqlite.Execute(std::string("CREATE TABLE ") + JoinTables[t] +
                       "(Id INTEGER NOT NULL, K INTEGER NOT NULL, N INTEGER NOT NULL, F REAL NOT NULL, "
                       "S TEXT NOT NULL, NI INTEGER, NF REAL, NS TEXT)");
        sqlite.Fill(rows, JoinTables[t]);
    }
}

// A table of a FROM list: `Outer` when an outer join may pair it with no row.
struct FromTable {
    int Table;
    std::string Alias;
    bool Outer = false;
};

// The column families a set operation lines up: integers of any width, floats
// and texts.
enum class Family { Integer, Real, Text };

Kind KindOf(Family family) {
    return family == Family::Integer ? Kind::Int : family == Family::Real ? Kind::Float : Kind::Text;
}

class MultiGenerator {
public:
    // Tables are drawn from `tables`, where an empty one stands less often.
    MultiGenerator(Random& random, std::vector<int> tables, bool subSelects)
        : R(random), Tables(std::move(tables)), SubSelects(subSelects) {}

    Expr ColumnOf(const FromTable& source, int c) const {
        const std::string text = source.Alias + "." + JoinColumns[c].Name;
        return {text, text, JoinColumns[c].Type, true};
    }

    // Any column of a table of `from`, NULL or not; of `kind` unless it is
    // Bool.
    Expr AnyColumn(const std::vector<FromTable>& from, Kind kind = Kind::Bool) {
        std::vector<int> columns;
        for (int c = 0; c < int(std::size(JoinColumns)); ++c)
            if (kind == Kind::Bool || JoinColumns[c].Type == kind) columns.push_back(c);
        return ColumnOf(R.Pick(from), R.Pick(columns));
    }

    Expr Literal(Kind kind) {
        char text[64];
        switch (kind) {
            case Kind::Int: {
                const int v = R.Int(-8, 8);
                std::snprintf(text, sizeof text, v < 0 ? "(%d)" : "%d", v);
                break;
            }
            case Kind::Float: {
                if (R.Chance(25)) return Literal(Kind::Int);
                const double v = RandomQuarter(R, 16);
                std::snprintf(text, sizeof text, v < 0 ? "(%.2f)" : "%.2f", v);
                break;
            }
            default: {
                const std::string t = "'" + ShortText(R) + "'";
                return {t, t, Kind::Text};
            }
        }
        return {text, text, kind};
    }

    // A never-NULL value of `kind` over the tables of `from` that always have
    // a row. `exact`: no quotients (inside sums and averages).
    Expr Value(Kind kind, int depth, const std::vector<FromTable>& from, bool exact = true) {
        if (depth <= 0 || R.Chance(40)) return Leaf(kind, from);
        switch (kind) {
            case Kind::Int: {
                const int form = R.Int(0, 3);
                if (form == 0) return Binary(Value(Kind::Int, depth - 1, from), "+", Value(Kind::Int, depth - 1, from));
                if (form == 1) return Binary(Value(Kind::Int, depth - 1, from), "-", Leaf(Kind::Int, from));
                if (form == 2) return Binary(Value(Kind::Int, depth - 1, from), "*", Literal(Kind::Int));
                return Case(kind, depth, from, exact);
            }
            case Kind::Float: {
                const int form = R.Int(0, 4);
                if (form == 0) return Binary(Value(Kind::Float, depth - 1, from), "+", Value(Kind::Int, depth - 1, from));
                if (form == 1) return Binary(Leaf(Kind::Float, from), "*", Literal(Kind::Int));
                if (form == 2) return Case(kind, depth, from, exact);
                if (exact) return Binary(Leaf(Kind::Float, from), "-", Leaf(Kind::Float, from));
                return Binary(Value(Kind::Int, depth - 1, from), "/", Value(Kind::Int, depth - 1, from));
            }
            default: {
                const Expr inner = Leaf(Kind::Text, from);
                const std::string function = R.Chance(50) ? "UPPER" : "LOWER";
                return {function + "(" + inner.Ours + ")", function + "(" + inner.Theirs + ")", Kind::Text, true};
            }
        }
    }

    // A condition over the tables of `from` that always have a row, apart
    // from IS [NOT] NULL, which reads any column.
    Expr Condition(int depth, const std::vector<FromTable>& from, int subDepth = 1) {
        if (depth > 0 && R.Chance(40)) {
            const int form = R.Int(0, 2);
            if (form == 0) {
                const Expr c = Condition(depth - 1, from, subDepth);
                return {"NOT (" + c.Ours + ")", "NOT (" + c.Theirs + ")", Kind::Bool, true};
            }
            const Expr a = Condition(depth - 1, from, subDepth), b = Condition(depth - 1, from, subDepth);
            const char* op = form == 1 ? " AND " : " OR ";
            return {"(" + a.Ours + op + b.Ours + ")", "(" + a.Theirs + op + b.Theirs + ")", Kind::Bool, true};
        }
        const Kind kind = R.Pick(std::vector<Kind>{Kind::Int, Kind::Int, Kind::Float, Kind::Text});
        switch (R.Int(0, SubSelects && subDepth > 0 ? 9 : 6)) {
            case 0:
            case 1: return Comparison(kind, from);
            case 2: return Between(kind, from);
            case 3: return InList(kind, from);
            case 4: return Like(from);
            case 5: {
                const Expr x = AnyColumn(from);
                const char* test = R.Chance(50) ? " IS NULL" : " IS NOT NULL";
                return {x.Ours + test, x.Theirs + test, Kind::Bool, true};
            }
            case 6: return Comparison(kind, from);
            default: return InSubSelect(from, subDepth);
        }
    }

    Expr Comparison(Kind kind, const std::vector<FromTable>& from) {
        static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
        const Expr left = Value(kind, R.Int(0, 2), from);
        const Expr right = R.Chance(40) ? Value(kind, R.Int(0, 1), from) : Literal(kind);
        const std::string op = R.Pick(ops);
        return {left.Ours + " " + op + " " + right.Ours, left.Theirs + " " + op + " " + right.Theirs, Kind::Bool, true};
    }

    Expr Between(Kind kind, const std::vector<FromTable>& from) {
        const Expr x = Value(kind, R.Int(0, 1), from), low = Literal(kind),
                   high = R.Chance(30) ? Value(kind, 0, from) : Literal(kind);
        const std::string not_ = R.Chance(30) ? " NOT" : "";
        return {x.Ours + not_ + " BETWEEN " + low.Ours + " AND " + high.Ours,
                x.Theirs + not_ + " BETWEEN " + low.Theirs + " AND " + high.Theirs, Kind::Bool, true};
    }

    Expr InList(Kind kind, const std::vector<FromTable>& from) {
        const Expr x = Value(kind, R.Int(0, 1), from);
        std::string list;
        const int count = R.Int(1, 4);
        for (int i = 0; i < count; ++i) list += (i > 0 ? ", " : "") + Literal(kind).Ours;
        const std::string in = R.Chance(30) ? " NOT IN (" : " IN (";
        return {x.Ours + in + list + ")", x.Theirs + in + list + ")", Kind::Bool, true};
    }

    Expr Like(const std::vector<FromTable>& from) {
        std::string pattern;
        if (R.Chance(50)) pattern += '%';
        pattern += ShortText(R);
        if (R.Chance(30)) pattern += '_';
        if (R.Chance(60)) pattern += '%';
        const Expr x = Value(Kind::Text, 1, from);
        const std::string like = R.Chance(30) ? " NOT LIKE '" : " LIKE '";
        return {x.Ours + like + pattern + "'", x.Theirs + like + pattern + "'", Kind::Bool, true};
    }

    // x [NOT] IN (SELECT ...) over one table of its own, its column never
    // NULL and of x's kind; its WHERE may hold a further sub-select.
    Expr InSubSelect(const std::vector<FromTable>& from, int subDepth) {
        const Kind kind = R.Pick(std::vector<Kind>{Kind::Int, Kind::Int, Kind::Float, Kind::Text});
        const Expr x = Value(kind, R.Int(0, 1), from);
        const std::vector<FromTable> inner = {{R.Pick(Tables), "s" + std::to_string(++SubCount)}};
        const Expr column = R.Chance(70) ? Leaf(kind, inner, false) : Value(kind, 1, inner);
        const std::string head = std::string("SELECT ") + (R.Chance(20) ? "DISTINCT " : "");
        const std::string table = std::string(" FROM ") + JoinTables[inner[0].Table] + " " + inner[0].Alias;
        std::string ours = head + column.Ours + table, theirs = head + column.Theirs + table;
        if (R.Chance(60)) {
            const Expr where = Condition(1, inner, subDepth - 1);
            ours += " WHERE " + where.Ours;
            theirs += " WHERE " + where.Theirs;
        }
        const std::string in = R.Chance(35) ? " NOT IN (" : " IN (";
        return {x.Ours + in + ours + ")", x.Theirs + in + theirs + ")", Kind::Bool, true};
    }

    Expr Leaf(Kind kind, const std::vector<FromTable>& from, bool literals = true) {
        if (literals && R.Chance(15)) return Literal(kind);
        std::vector<const FromTable*> inner;
        for (const FromTable& source : from)
            if (!source.Outer) inner.push_back(&source);
        const FromTable& source = *R.Pick(inner);
        switch (kind) {
            case Kind::Int: return ColumnOf(source, R.Pick(std::vector<int>{JId, JK, JN, JN}));
            case Kind::Float: return ColumnOf(source, JF);
            default: return ColumnOf(source, JS);
        }
    }

    Expr Binary(const Expr& a, const char* op, const Expr& b) {
        if (std::strcmp(op, "/") == 0)
            return {"(" + a.Ours + " / " + b.Ours + ")", "(CAST(" + a.Theirs + " AS REAL) / " + b.Theirs + ")",
                    Kind::Float, true};
        return {"(" + a.Ours + " " + op + " " + b.Ours + ")", "(" + a.Theirs + " " + op + " " + b.Theirs + ")",
                Wider(a.Type, b.Type), true};
    }

    Expr Case(Kind kind, int depth, const std::vector<FromTable>& from, bool exact) {
        const Expr when = Condition(0, from, 0), then = Value(kind, depth - 1, from, exact),
                   otherwise = Value(kind, depth - 1, from, exact);
        return {"CASE WHEN " + when.Ours + " THEN " + then.Ours + " ELSE " + otherwise.Ours + " END",
                "CASE WHEN " + when.Theirs + " THEN " + then.Theirs + " ELSE " + otherwise.Theirs + " END",
                Wider(then.Type, otherwise.Type), true};
    }

    // An aggregate over any column, or over a never-NULL value; `neverNull`
    // tells whether HAVING may test it.
    SelectItem Aggregate(const std::vector<FromTable>& from, bool& neverNull) {
        const int form = R.Int(0, 5);
        neverNull = form <= 1;
        if (form == 0) return {{"COUNT(*)", "COUNT(*)", Kind::Int}, true};
        const bool plain = R.Chance(50);
        const Kind kind = R.Pick(std::vector<Kind>{Kind::Int, Kind::Float, Kind::Text});
        const Kind number = kind == Kind::Text ? Kind::Int : kind;
        if (form == 1) {
            const Expr x = plain ? AnyColumn(from) : Value(kind, 1, from);
            return {{"COUNT(" + x.Ours + ")", "COUNT(" + x.Theirs + ")", Kind::Int}, true};
        }
        if (form <= 3) {
            const Expr x = plain ? AnyColumn(from, number) : Value(number, 1, from);
            neverNull = !plain;
            if (form == 2)
                return {{"SUM(" + x.Ours + ")", "SUM(" + x.Theirs + ")", x.Type == Kind::Float ? Kind::Float : Kind::Large},
                        true};
            if (x.Type == Kind::Float) return {{"AVG(" + x.Ours + ")", "AVG(" + x.Theirs + ")", Kind::Float}, true};
            return {{"AVG(" + x.Ours + ")", "CAST(AVG(" + x.Theirs + ") AS INTEGER)", Kind::Large}, true};
        }
        const Expr x = plain ? AnyColumn(from, kind) : Value(kind, 1, from);
        neverNull = !plain;
        const std::string function = form == 4 ? "MIN" : "MAX";
        return {{function + "(" + x.Ours + ")", function + "(" + x.Theirs + ")", x.Type}, true};
    }

    // A FROM list of `count` tables and the conditions it hands to WHERE (the
    // comparisons that join a comma-listed table).
    std::string From(int count, std::vector<FromTable>& from, std::vector<Expr>& whereJoins) {
        std::string text;
        // A RIGHT JOIN follows only inner joins on plain equalities.
        bool anyOuter = false, rightFits = true;
        // Parentheses nest the joins the way they bind anyway: "((a JOIN b ON
        // ...) JOIN c ON ...) JOIN d ON ...".
        const bool parenthesised = count >= 3 && R.Chance(25);
        for (int i = 0; i < count; ++i) {
            FromTable table{R.Pick(Tables), std::string(1, char('a' + i))};
            const std::string named = std::string(JoinTables[table.Table]) + " " + table.Alias;
            if (i == 0) {
                text = (parenthesised ? std::string(size_t(count - 2), '(') : "") + named;
                from.push_back(table);
                continue;
            }
            const int connector = R.Int(0, 99);
            if (connector < 25 && !parenthesised) {
                // A comma; usually joined by a comparison in WHERE.
                text += ", " + named;
                from.push_back(table);
                if (R.Chance(70)) whereJoins.push_back(JoinComparison(from, from.size() - 1, false));
                rightFits = false;
                continue;
            }
            std::string word;
            bool outerDriver = false;
            size_t driver;
            if (connector < 60) {
                word = R.Pick(std::vector<std::string>{" JOIN ", " INNER JOIN "});
                driver = PickInner(from);
            } else if (connector < 85 || anyOuter || !rightFits) {
                word = R.Pick(std::vector<std::string>{" LEFT JOIN ", " LEFT OUTER JOIN "});
                driver = size_t(R.Int(0, int(from.size()) - 1));
                outerDriver = from[driver].Outer;
                table.Outer = true;
            } else {
                word = R.Pick(std::vector<std::string>{" RIGHT JOIN ", " RIGHT OUTER JOIN "});
                driver = PickInner(from);
            }
            const bool right = word.find("RIGHT") != std::string::npos;
            from.push_back(table);
            Expr on = JoinComparison(from, from.size() - 1, outerDriver, driver);
            rightFits = rightFits && PlainEquality;
            if (!outerDriver && R.Chance(30)) {
                // A one-table part of the driver or of the target.
                const std::vector<FromTable> one = {R.Chance(50) ? from[driver] : FromTable{table.Table, table.Alias}};
                const Expr part = Condition(0, one, 0);
                on = {on.Ours + " AND " + part.Ours, on.Theirs + " AND " + part.Theirs, Kind::Bool, true};
                rightFits = false;
            }
            if (!outerDriver && R.Chance(10)) {
                // Across both tables: the target's row condition.
                const Expr other = JoinComparison(from, from.size() - 1, false, driver);
                on = {"(" + on.Ours + " OR " + other.Ours + ")", "(" + on.Theirs + " OR " + other.Theirs + ")",
                      Kind::Bool, true};
                rightFits = false;
            }
            if (right) {
                for (FromTable& earlier : from) earlier.Outer = true;
                from.back().Outer = false;
            }
            anyOuter = anyOuter || table.Outer || right;
            text += word + named + " ON " + on.Ours + (parenthesised && i < count - 1 ? ")" : "");
        }
        return text;
    }

    size_t PickInner(const std::vector<FromTable>& from) {
        std::vector<size_t> inner;
        for (size_t i = 0; i < from.size(); ++i)
            if (!from[i].Outer) inner.push_back(i);
        return R.Pick(inner);
    }

    // A comparison between table `target` of `from` and an earlier one
    // (`driver`, or one that always has a row): equality of keys mostly,
    // written either way round. A driver that may be NULL-extended gets a
    // plain equality only.
    Expr JoinComparison(const std::vector<FromTable>& from, size_t target, bool outerDriver,
                        std::optional<size_t> driver = std::nullopt) {
        std::vector<FromTable> earlier(from.begin(), from.begin() + long(target));
        const FromTable& d = driver ? from[*driver] : earlier[PickInner(earlier)];
        const FromTable& t = from[target];
        std::string left, right, op = "=";
        const int form = outerDriver ? R.Int(0, 2) : R.Int(0, 9);
        if (form == 3) {
            // The target's unique key: one key looked up per driver row.
            left = ColumnOf(d, R.Chance(50) ? JK : JN).Ours;
            right = ColumnOf(t, JId).Ours;
        } else if (form <= 2) {
            const int c = form == 1 ? JN : form == 2 ? JS : JK;
            left = ColumnOf(d, c).Ours;
            right = ColumnOf(t, c).Ours;
        } else if (form == 4) {
            left = ColumnOf(d, JF).Ours;
            right = ColumnOf(t, JF).Ours;
        } else if (form == 5) {
            left = "UPPER(" + ColumnOf(d, JS).Ours + ")";
            right = "UPPER(" + ColumnOf(t, JS).Ours + ")";
        } else if (form == 6) {
            left = ColumnOf(d, JK).Ours;
            right = ColumnOf(t, JN).Ours;
        } else {
            op = R.Pick(std::vector<std::string>{"<", ">", "<=", ">=", "<>"});
            left = ColumnOf(d, R.Chance(50) ? JK : JN).Ours;
            right = ColumnOf(t, R.Chance(50) ? JK : JN).Ours;
        }
        if (R.Chance(30)) {
            // Written backwards, the same comparison.
            static const std::map<std::string, std::string> mirrored = {
                {"=", "="}, {"<>", "<>"}, {"<", ">"}, {">", "<"}, {"<=", ">="}, {">=", "<="}};
            std::swap(left, right);
            op = mirrored.at(op);
        }
        PlainEquality = op == "=" && form != 5;
        const std::string text = left + " " + op + " " + right;
        return {text, text, Kind::Bool, true};
    }

    // One SELECT of `width` items of the given families for a set operation.
    // `theirs` is SQLite's text.
    std::string SetPart(const std::vector<Family>& families, std::string& theirs) {
        std::vector<FromTable> from;
        std::vector<Expr> whereJoins;
        const std::string fromText = From(R.Int(1, 2), from, whereJoins);
        std::vector<std::string> ours, their;
        const bool grouped = R.Chance(20);
        const bool distinct = !grouped && R.Chance(15);
        for (size_t i = 0; i < families.size(); ++i) {
            const Kind kind = KindOf(families[i]);
            Expr item = AnyColumn(from, kind);
            if (grouped && i > 0) {
                const int form = R.Int(0, 2);
                if (families[i] == Family::Integer && form == 0)
                    item = {"COUNT(*)", "COUNT(*)", Kind::Int};
                else if (families[i] == Family::Text || form == 1)
                    item = {"MIN(" + item.Ours + ")", "MIN(" + item.Theirs + ")", kind};
                else if (families[i] == Family::Integer)
                    item = {"AVG(" + item.Ours + ")", "CAST(AVG(" + item.Theirs + ") AS INTEGER)", Kind::Large};
                else
                    item = {"AVG(" + item.Ours + ")", "AVG(" + item.Theirs + ")", Kind::Float};
            }
            ours.push_back(item.Ours);
            their.push_back(item.Theirs);
        }
        std::string where, whereTheirs;
        for (const Expr& join : whereJoins) {
            where += (where.empty() ? "" : " AND ") + join.Ours;
            whereTheirs += (whereTheirs.empty() ? "" : " AND ") + join.Theirs;
        }
        if (R.Chance(50)) {
            const Expr c = Condition(1, from);
            where += (where.empty() ? "" : " AND ") + c.Ours;
            whereTheirs += (whereTheirs.empty() ? "" : " AND ") + c.Theirs;
        }
        const std::string head = std::string("SELECT ") + (distinct ? "DISTINCT " : "");
        std::string text = head + Join(ours, ", ") + " FROM " + fromText;
        theirs = head + Join(their, ", ") + " FROM " + fromText;
        if (!where.empty()) {
            text += " WHERE " + where;
            theirs += " WHERE " + whereTheirs;
        }
        if (grouped) {
            text += " GROUP BY 1";
            theirs += " GROUP BY 1";
        }
        return text;
    }

private:
    Random& R;
    std::vector<int> Tables;
    bool SubSelects;
    bool PlainEquality = false;  // the last join comparison fails on a NULL
    int SubCount = 0;
};

// A query over several tables; `Parts`, with `Operations` between them, are
// set for a chain that SQLite cannot run whole and the model combines.
struct MultiQuery : Query {
    std::vector<std::string> Parts;
    std::vector<std::string> Operations;
};

MultiQuery MakeJoinQuery(Random& random, const std::vector<int>& tables, bool subSelects) {
    MultiGenerator g(random, tables, subSelects);
    std::vector<FromTable> from;
    std::vector<Expr> whereJoins;
    const std::string fromText = g.From(subSelects ? random.Int(1, 2) : random.Int(2, 4), from, whereJoins);
    std::vector<SelectItem> items;
    std::vector<int> orderColumns;  // together they decide every row's place
    std::vector<size_t> havingCandidates;
    bool distinct = false, grouped = false;
    const int shape = random.Int(0, 19);
    if (shape < 9) {
        const int count = random.Int(1, 4);
        for (int i = 0; i < count; ++i)
            items.push_back({random.Chance(55) ? g.AnyColumn(from)
                                               : g.Value(random.Pick(std::vector<Kind>{Kind::Int, Kind::Float, Kind::Text}),
                                                         2, from, false)});
        if (random.Chance(50)) {
            // Every table's Id: the rows are told apart, and an order ending
            // in them is total.
            for (const FromTable& source : from) {
                items.insert(items.begin() + random.Int(0, int(items.size())), {g.ColumnOf(source, JId)});
            }
            for (size_t i = 0; i < items.size(); ++i)
                for (const FromTable& source : from)
                    if (items[i].Item.Ours == source.Alias + ".Id") orderColumns.push_back(int(i + 1));
        }
    } else if (shape < 12) {
        distinct = true;
        const int count = random.Int(1, 3);
        for (int i = 0; i < count; ++i)
            items.push_back({random.Chance(70) ? g.AnyColumn(from) : g.Value(Kind::Int, 1, from)});
        for (size_t i = 0; i < items.size(); ++i) orderColumns.push_back(int(i + 1));
    } else if (shape < 17) {
        grouped = true;
        const int groups = random.Int(1, 2);
        for (int i = 0; i < groups; ++i) {
            items.push_back({random.Chance(75) ? g.AnyColumn(from) : g.Value(Kind::Int, 1, from)});
            orderColumns.push_back(int(items.size()));
        }
        const int aggregates = random.Int(1, 3);
        for (int i = 0; i < aggregates; ++i) {
            bool neverNull = false;
            items.push_back(g.Aggregate(from, neverNull));
            if (neverNull) havingCandidates.push_back(items.size() - 1);
        }
    } else {
        const int aggregates = random.Int(1, 3);
        for (int i = 0; i < aggregates; ++i) {
            bool neverNull = false;
            items.push_back(g.Aggregate(from, neverNull));
        }
    }

    MultiQuery query;
    std::vector<std::string> ours, theirs;
    for (const SelectItem& item : items) {
        ours.push_back(item.Item.Ours);
        theirs.push_back(item.Item.Theirs);
        query.Kinds.push_back(item.Item.Type);
    }
    const std::string head = std::string("SELECT ") + (distinct ? "DISTINCT " : "");
    query.Ours = head + Join(ours, ", ") + " FROM " + fromText;
    query.Theirs = head + Join(theirs, ", ") + " FROM " + fromText;
    std::vector<Expr> where = whereJoins;
    if (subSelects) where.push_back(g.InSubSelect(from, 1));
    if (random.Chance(subSelects ? 40 : 60)) where.push_back(g.Condition(random.Int(0, 2), from));
    if (random.Chance(15)) {
        // A test for the missing row of an outer join, or any NULL test.
        const Expr x = g.AnyColumn(from);
        const char* test = random.Chance(50) ? " IS NULL" : " IS NOT NULL";
        where.push_back({x.Ours + test, x.Theirs + test, Kind::Bool, true});
    }
    for (size_t i = 0; i < where.size(); ++i) {
        query.Ours += (i == 0 ? " WHERE " : " AND ") + where[i].Ours;
        query.Theirs += (i == 0 ? " WHERE " : " AND ") + where[i].Theirs;
    }
    if (grouped) {
        std::vector<std::string> numbers;
        for (int c : orderColumns) numbers.push_back(std::to_string(c));
        query.Ours += " GROUP BY " + Join(numbers, ", ");
        query.Theirs += " GROUP BY " + Join(numbers, ", ");
        if (!havingCandidates.empty() && random.Chance(40)) {
            const Expr& subject = items[random.Pick(havingCandidates)].Item;
            const Expr literal = g.Literal(subject.Type == Kind::Large ? Kind::Int : subject.Type);
            const std::string op = random.Pick(std::vector<std::string>{"=", "<>", "<", ">", "<=", ">="});
            query.Ours += " HAVING " + subject.Ours + " " + op + " " + literal.Ours;
            query.Theirs += " HAVING " + subject.Theirs + " " + op + " " + literal.Theirs;
        }
    }
    if (!orderColumns.empty() && random.Chance(50)) {
        std::vector<int> terms;
        if (random.Chance(50)) terms.push_back(random.Int(1, int(items.size())));
        for (int c : orderColumns)
            if (std::find(terms.begin(), terms.end(), c) == terms.end()) terms.push_back(c);
        AppendOrderBy(random, query, terms, 40, 10);
    }
    if (random.Chance(5)) query.Ours += " NOJOINOPTIMIZE";
    return query;
}

MultiQuery MakeSetQuery(Random& random, const std::vector<int>& tables) {
    MultiGenerator g(random, tables, false);
    static const std::vector<Family> familyChoice = {Family::Integer, Family::Integer, Family::Real, Family::Text};
    std::vector<Family> families(size_t(random.Int(1, 3)));
    for (Family& family : families) family = random.Pick(familyChoice);
    MultiQuery query;
    for (Family family : families) query.Kinds.push_back(KindOf(family));
    static const std::vector<std::string> operations = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT",
                                                        "UNION", "INTERSECT ALL", "EXCEPT ALL"};
    const int parts = random.Int(2, 4);
    std::vector<std::string> ours, theirs;
    bool modelled = false;
    for (int i = 0; i < parts; ++i) {
        std::string their;
        ours.push_back(g.SetPart(families, their));
        theirs.push_back(their);
        if (i > 0) {
            query.Operations.push_back(random.Pick(operations));
            modelled = modelled || query.Operations.back() == "INTERSECT ALL" ||
                       query.Operations.back() == "EXCEPT ALL";
        }
    }
    query.Ours = ours[0];
    query.Theirs = theirs[0];
    for (int i = 1; i < parts; ++i) {
        query.Ours += " " + query.Operations[size_t(i - 1)] + " " + ours[size_t(i)];
        query.Theirs += " " + query.Operations[size_t(i - 1)] + " " + theirs[size_t(i)];
    }
    if (modelled) {
        query.Parts = theirs;
    } else if (random.Chance(50)) {
        // Every column orders: the combined rows are told apart by them all.
        std::vector<int> terms;
        for (size_t c = 1; c <= families.size(); ++c) terms.push_back(int(c));
        AppendOrderBy(random, query, terms, 50, 8);
    }
    return query;
}

class MultiTableDifferential : public ::testing::TestWithParam<JoinProfile> {};

TEST_P(MultiTableDifferential, AgreesWithSqlite) {
    JoinProfile profile = GetParam();
    profile.Seed = uint32_t(EnvInt("VARNOK_SQL_DIFF_SEED", int(profile.Seed)));
    const int queries = EnvInt("VARNOK_SQL_DIFF_QUERIES", JoinQueriesPerSeed);
    Random random(profile.Seed);
    SqlProgram program;
    SqliteSide sqlite;
    FillJoinTables(program, sqlite, profile, random);
    std::vector<int> tables;
    for (int t = 0; t < JoinTableCount; ++t)
        for (int n = profile.RowCounts[t] > 0 ? 3 : 1; n > 0; --n) tables.push_back(t);

    int failures = 0;
    for (int n = 0; n < queries && failures < 20; ++n) {
        const MultiQuery query = profile.Subject == Feature::Sets
                                     ? MakeSetQuery(random, tables)
                                     : MakeJoinQuery(random, tables, profile.Subject == Feature::SubSelects);
        const std::string where = "seed " + std::to_string(profile.Seed) + ", query " + std::to_string(n) +
                                  "\n  ours:   " + query.Ours + "\n  sqlite: " +
                                  (query.Parts.empty() ? query.Theirs : "each part, combined by the model") + "\n";
        Rows expected;
        std::string error;
        if (query.Parts.empty()) {
            if (!sqlite.Query(query.Theirs, query.Kinds, expected, error)) {
                ADD_FAILURE() << where << "SQLite refused its form: " << error;
                ++failures;
                continue;
            }
        } else {
            std::vector<Rows> parts(query.Parts.size());
            for (size_t i = 0; i < parts.size() && error.empty(); ++i)
                if (!sqlite.Query(query.Parts[i], query.Kinds, parts[i], error))
                    ADD_FAILURE() << where << "SQLite refused " << query.Parts[i] << ": " << error;
            if (!error.empty()) {
                ++failures;
                continue;
            }
            expected = CombineParts(parts, query.Operations);
        }
        if (std::getenv("VARNOK_SQL_DIFF_SHOW") != nullptr) std::printf("%s\n  => %zu rows\n", where.c_str(), expected.size());
        Rows actual;
        try {
            actual = OurRows(program, query.Ours, false);
        } catch (const std::exception& e) {
            ADD_FAILURE() << where << "raised: " << e.what();
            ++failures;
            continue;
        }
        NormaliseZero(actual);
        NormaliseZero(expected);
        if (!query.Ordered) {
            std::sort(actual.begin(), actual.end());
            std::sort(expected.begin(), expected.end());
        }
        if (!RowsAgree(actual, expected)) {
            ADD_FAILURE() << where << "ours (" << actual.size() << " rows), sqlite (" << expected.size()
                          << " rows)\nonly ours:\n"
                          << Show(Missing(actual, expected)) << "only sqlite:\n"
                          << Show(Missing(expected, actual)) << "ours:\n"
                          << Show(actual) << "sqlite:\n"
                          << Show(expected);
            ++failures;
        }
    }
}

std::string ProfileName(const ::testing::TestParamInfo<JoinProfile>& info) {
    static const char* const names[] = {"Joins", "Sets", "SubSelects"};
    return names[int(info.param.Subject)] + std::string("Seed") + std::to_string(info.param.Seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MultiTableDifferential, ::testing::ValuesIn(JoinProfiles), ProfileName);

}  // namespace
