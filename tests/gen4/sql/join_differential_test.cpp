// Joins of many tables and set operations against SQLite: a pool of small
// tables of two or three integer columns (a, b and c, never NULL, values in a
// small range so that joins match; some empty, some of one row; some keyed on
// a, some with indexes on b or c), the same rows here (made with the cursor)
// and in an in-memory SQLite database, and random statements run on both:
// - joins of 3 to 12 tables whose conditions form chains, stars, trees and
//   cycles (x.b = y.a and other columns, now and then another comparison, an
//   arithmetic side or an OR), with constants (x.a = 3) on some tables and now
//   and then a table no condition reaches. The FROM order is drawn apart from
//   the conditions, and so is the order of the ANDed WHERE conditions and the
//   side each table stands on, so that a fault that hides behind one order
//   shows in another. Comma joins mix with JOIN ... ON, INNER and LEFT; the
//   select list is count(*) or columns, sometimes DISTINCT; NOJOINOPTIMIZE
//   now and then;
// - such joins behind a first table that a key range of one of its indexes
//   reads (an IN list, an OR of equalities, >=) and that nothing joins;
// - UNION, INTERSECT and EXCEPT, with and without ALL, of two or three parts
//   of one to three columns, each part a table or a short join, the parts'
//   tables of different column counts.
// With integer columns and no NULLs or empty strings the dialects mean the
// same (see select_differential_test.cpp), where these rules hold:
// - A LEFT JOIN's table may be NULL-extended: no WHERE condition and no inner
//   join reads it, every condition on it stands in its ON. A table joined
//   through it (a LEFT JOIN chain) is LEFT joined by a single plain equality,
//   which fails on both sides when the driver is NULL-extended. No RIGHT JOIN.
// - Every column is qualified by its table's correlation name.
// - Both sides compose set operations from left to right; SQLite has no
//   INTERSECT ALL or EXCEPT ALL, so a chain with either is checked against the
//   multiset model of each part's SQLite answer. NOJOINOPTIMIZE is ours alone.
// Answers compare as sorted multisets of every field of our result cursor:
// the select lists hold plain columns and count(*) only, so a column beyond
// them is a fault. A statement whose joined rows SQLite counts above RowLimit
// is drawn again (the joins stay quick on both sides).
//
// Each CI run makes the same statements: the profiles below, StatementsPerSeed
// statements each. VARNOK_JOIN_DIFF_SEED runs every profile on another seed
// (profile n on seed + n), VARNOK_JOIN_DIFF_STATEMENTS sets the count (make
// stress: thousands); VARNOK_JOIN_DIFF_SHOW prints every statement with the
// rows SQLite gave and our time. A mismatch prints the seed, the statement number, the
// statement, both answers, and a reduced statement that still disagrees with
// the rows of its tables.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "gen4/sql/differential_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

// What a seed's tables look like.
struct Profile {
    uint32_t Seed;
    int ValueRange;  // values in 1 .. range
    int MaxRows;     // rows of a non-empty table beyond one row: 2 .. MaxRows
};

constexpr Profile Profiles[] = {
    {3501, 3, 5},  // about one match per join step
    {3502, 4, 6},
    {3503, 2, 3},  // few values: many matches, cycles close often
};
constexpr int StatementsPerSeed = 100;
constexpr int PoolSize = 14;
constexpr int64_t RowLimit = 3000;

// ---------------------------------------------------------------------------
// The pool of tables

constexpr ColumnInfo PoolColumns[] = {
    {"a", Kind::Int, dtInteger, 0, true}, {"b", Kind::Int, dtInteger, 0, true}, {"c", Kind::Int, dtInteger, 0, true}};

struct PoolTable {
    std::string Name;
    int Columns;     // 2 or 3: a, b [, c]
    bool Keyed;      // a is the unique primary key
    bool IndexedB;   // a secondary index on b
    bool IndexedC;   // and on c
    std::vector<std::vector<Value>> Rows;
};

std::vector<PoolTable> MakePool(const Profile& profile, Random& random) {
    std::vector<PoolTable> pool;
    for (int t = 0; t < PoolSize; ++t) {
        PoolTable table{"t" + std::to_string(t + 1), random.Chance(60) ? 2 : 3, random.Chance(35),
                        random.Chance(40), random.Chance(25), {}};
        table.IndexedC = table.IndexedC && table.Columns == 3;
        const int shape = random.Int(0, 99);
        const int rows = shape < 10 ? 0 : shape < 25 ? 1 : random.Int(2, profile.MaxRows);
        // A key's values are distinct: a shuffled run of them.
        std::vector<int> keys(size_t(std::max(rows, profile.ValueRange)));
        for (size_t k = 0; k < keys.size(); ++k) keys[k] = int(k + 1);
        random.Shuffle(keys);
        for (int r = 0; r < rows; ++r) {
            std::vector<Value> row(size_t(table.Columns));
            for (int c = 0; c < table.Columns; ++c)
                row[size_t(c)].Number = c == 0 && table.Keyed ? keys[size_t(r)] : random.Int(1, profile.ValueRange);
            table.Rows.push_back(std::move(row));
        }
        pool.push_back(std::move(table));
    }
    return pool;
}

void FillPool(SqlProgram& program, SqliteSide& sqlite, const std::vector<PoolTable>& pool) {
    for (const PoolTable& table : pool) {
        const std::span<const ColumnInfo> columns(PoolColumns, size_t(table.Columns));
        FillTable(program, table.Name.c_str(), columns,
                  [&](const std::vector<TFieldDescriptor>& laidOut) {
                      std::vector<TIndexDescriptor> indexes = {
                          table.Keyed ? MakeFilterIndex(laidOut, "", {{1}}, true) : TIndexDescriptor::DefaultPrimary()};
                      if (table.IndexedB) indexes.push_back(MakeFilterIndex(laidOut, "ByB", {{2}}, false));
                      if (table.IndexedC) indexes.push_back(MakeFilterIndex(laidOut, "ByC", {{3}}, false));
                      return indexes;
                  },
                  table.Rows);
        sqlite.Execute("CREATE TABLE " + table.Name + "(a INTEGER NOT NULL" + (table.Keyed ? " PRIMARY KEY" : "") +
                       ", b INTEGER NOT NULL" + (table.Columns == 3 ? ", c INTEGER NOT NULL" : "") + ")");
        sqlite.Fill(table.Rows, table.Name);
    }
}

// The table's columns, keys and rows, for a reproduction.
std::string Describe(const PoolTable& table) {
    std::string text = table.Name + (table.Columns == 3 ? " (a, b, c" : " (a, b") + (table.Keyed ? "; key a" : "") +
                       (table.IndexedB ? "; index b" : "") + (table.IndexedC ? "; index c" : "") + "):";
    if (table.Rows.empty()) return text + " empty";
    for (const auto& row : table.Rows) {
        text += " (";
        for (size_t c = 0; c < row.size(); ++c) text += (c > 0 ? "," : "") + std::to_string(*row[c].Number);
        text += ")";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Statements, kept as parts so that a failing one can be reduced

enum class Connector { Comma, Join, InnerJoin, LeftJoin, LeftOuterJoin };

// An ANDed condition, the tables (node ids) it reads, and whether it is a
// plain equality of two columns.
struct Condition {
    std::string Text;
    std::vector<int> Nodes;
    bool Plain = false;
    bool Reads(int node) const { return std::find(Nodes.begin(), Nodes.end(), node) != Nodes.end(); }
};

// A table of a FROM list, in FROM order.
struct Node {
    int Id;
    int Table;         // of the pool
    std::string Name;  // its correlation name
    bool Aliased;
    Connector How = Connector::Comma;
    std::vector<Condition> On;
};

struct Item {
    int Node;
    int Column;
};

struct Select {
    std::vector<Node> From;
    std::vector<Condition> Where;
    std::vector<Item> Items;  // none: count(*)
    bool Distinct = false;
    bool NoJoinOptimize = false;

    const Node& Find(int id) const {
        return *std::find_if(From.begin(), From.end(), [id](const Node& node) { return node.Id == id; });
    }

    std::string FromText(const std::vector<PoolTable>& pool) const {
        static const char* const words[] = {", ", " JOIN ", " INNER JOIN ", " LEFT JOIN ", " LEFT OUTER JOIN "};
        std::string text;
        for (size_t i = 0; i < From.size(); ++i) {
            const Node& node = From[i];
            if (i > 0) text += words[int(node.How)];
            text += pool[size_t(node.Table)].Name + (node.Aliased ? " " + node.Name : "");
            if (i > 0 && node.How != Connector::Comma) {
                std::vector<std::string> on;
                for (const Condition& c : node.On) on.push_back(c.Text);
                text += " ON " + Join(on, " AND ");
            }
        }
        std::vector<std::string> where;
        for (const Condition& c : Where) where.push_back(c.Text);
        if (!where.empty()) text += " WHERE " + Join(where, " AND ");
        return text;
    }

    std::string Text(const std::vector<PoolTable>& pool, bool ours) const {
        std::vector<std::string> items;
        for (const Item& item : Items) items.push_back(Find(item.Node).Name + "." + PoolColumns[item.Column].Name);
        std::string text = std::string("SELECT ") + (Distinct ? "DISTINCT " : "") +
                           (Items.empty() ? "count(*)" : Join(items, ", ")) + " FROM " + FromText(pool);
        return ours && NoJoinOptimize ? text + " NOJOINOPTIMIZE" : text;
    }

    // The dialect rules of LEFT JOIN hold: no WHERE condition and no inner
    // join reads a LEFT JOIN's table, and a LEFT JOIN driven by one is a
    // plain equality alone.
    bool FollowsRules() const {
        std::set<int> outer;
        const auto readsOuter = [&](const Condition& c, int self) {
            return std::any_of(c.Nodes.begin(), c.Nodes.end(), [&](int n) { return n != self && outer.count(n) > 0; });
        };
        for (const Node& node : From) {
            const bool left = node.How == Connector::LeftJoin || node.How == Connector::LeftOuterJoin;
            for (const Condition& c : node.On)
                if (readsOuter(c, node.Id) && (!left || node.On.size() != 1 || !c.Plain)) return false;
            if (left) outer.insert(node.Id);
        }
        return std::none_of(Where.begin(), Where.end(), [&](const Condition& c) { return readsOuter(c, -1); });
    }

    // SQLite's count of the joined rows, up to `limit` + 1.
    std::string CountText(const std::vector<PoolTable>& pool, int64_t limit) const {
        return "SELECT count(*) FROM (SELECT 1 FROM " + FromText(pool) + " LIMIT " + std::to_string(limit + 1) + ")";
    }
};

// One SELECT, or a chain of set operations over Parts.
struct Statement {
    std::vector<Select> Parts;
    std::vector<std::string> Operations;

    std::string Text(const std::vector<PoolTable>& pool, bool ours) const {
        std::string text = Parts[0].Text(pool, ours);
        for (size_t i = 1; i < Parts.size(); ++i) text += " " + Operations[i - 1] + " " + Parts[i].Text(pool, ours);
        return text;
    }

    // SQLite lacks the operation: each part's answer is combined by the model.
    bool Modelled() const {
        return std::any_of(Operations.begin(), Operations.end(),
                           [](const std::string& op) { return op == "INTERSECT ALL" || op == "EXCEPT ALL"; });
    }
};

// ---------------------------------------------------------------------------
// Generation

class JoinGenerator {
public:
    JoinGenerator(Random& random, const std::vector<PoolTable>& pool, int valueRange)
        : R(random), Pool(pool), Range(valueRange) {}

    // A join of `count` tables. `width` columns in the select list, or (0)
    // count(*) or a few columns at random.
    Select MakeSelect(int count, int width) {
        std::vector<Node> nodes = Tables(count);
        std::vector<Edge> edges = Graph(nodes);
        std::vector<Condition> constants;
        for (const Node& node : nodes)
            if (R.Chance(20)) constants.push_back(Constant(node));

        // The FROM order: sometimes the order of the conditions, mostly any.
        std::vector<int> order(nodes.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
        if (!R.Chance(25)) R.Shuffle(order);
        std::vector<int> position(nodes.size());
        for (size_t p = 0; p < order.size(); ++p) position[size_t(order[p])] = int(p);

        Select select;
        std::vector<bool> forced(nodes.size(), false), used(edges.size(), false);
        for (size_t p = 0; p < order.size(); ++p) {
            Node node = nodes[size_t(order[p])];
            const int id = node.Id;
            std::vector<size_t> earlier;  // edges to tables before this one
            for (size_t e = 0; e < edges.size(); ++e)
                if (edges[e].Touches(id) && position[size_t(edges[e].Other(id))] < int(p)) earlier.push_back(e);
            const auto take = [&](size_t e) {
                node.On.push_back(edges[e].Cond);
                used[e] = true;
            };
            const auto ownConstants = [&](bool keep) {
                for (size_t c = 0; c < constants.size();)
                    if (constants[c].Reads(id)) {
                        if (keep) node.On.push_back(constants[c]);
                        constants.erase(constants.begin() + long(c));
                    } else {
                        ++c;
                    }
            };
            // A LEFT JOIN's table: every table its edges reach later is
            // LEFT joined through it.
            const auto makeOuter = [&] {
                node.How = R.Chance(50) ? Connector::LeftJoin : Connector::LeftOuterJoin;
                for (size_t e = 0; e < edges.size(); ++e)
                    if (edges[e].Touches(id) && position[size_t(edges[e].Other(id))] > int(p))
                        forced[size_t(edges[e].Other(id))] = true;
            };
            const int choice = R.Int(0, 99);
            if (forced[size_t(id)]) {
                // Joined through a LEFT JOIN's table: a plain equality alone.
                makeOuter();
                take(earlier[0]);
                ownConstants(false);
            } else if (p > 0 && !earlier.empty() && choice < 25 && LeftFits(id, edges, position, false)) {
                makeOuter();
                for (size_t e : earlier) take(e);
                ownConstants(true);
            } else if (p > 0 && !earlier.empty() && choice < 60) {
                node.How = R.Pick(std::vector<Connector>{Connector::Join, Connector::InnerJoin});
                for (size_t i = 0; i < earlier.size(); ++i)
                    if (i == 0 || R.Chance(50)) take(earlier[i]);
                if (R.Chance(30)) ownConstants(true);
            }
            select.From.push_back(std::move(node));
        }
        for (size_t e = 0; e < edges.size(); ++e)
            if (!used[e]) select.Where.push_back(edges[e].Cond);
        select.Where.insert(select.Where.end(), constants.begin(), constants.end());
        R.Shuffle(select.Where);

        // The select list: any table's columns, NULL-extended ones too.
        if (width > 0 || R.Chance(55)) {
            const int items = width > 0 ? width : R.Int(1, 4);
            for (int i = 0; i < items; ++i) {
                const Node& node = R.Pick(select.From);
                select.Items.push_back({node.Id, R.Int(0, Pool[size_t(node.Table)].Columns - 1)});
            }
            select.Distinct = R.Chance(15);
        }
        select.NoJoinOptimize = R.Chance(10);
        return select;
    }

    Statement MakeJoin() {
        // Mostly 3 to 7 tables, up to 12.
        const int count = R.Chance(70) ? R.Int(3, 7) : R.Int(8, 12);
        return {{MakeSelect(count, 0)}, {}};
    }

    // The first FROM table is read by a key range of one of its indexes (an
    // IN list, an OR of equalities, >=) and joined to nothing; the later
    // tables are joined among themselves. A plain join when no table of the
    // pool has an index.
    Statement MakeRangedFirst() {
        std::vector<int> indexed;
        for (size_t t = 0; t < Pool.size(); ++t)
            if (Pool[t].Keyed || Pool[t].IndexedB || Pool[t].IndexedC) indexed.push_back(int(t));
        if (indexed.empty()) return MakeJoin();
        const int table = R.Pick(indexed);
        const PoolTable& ranged = Pool[size_t(table)];
        std::vector<int> columns;
        if (ranged.Keyed) columns.push_back(0);
        if (ranged.IndexedB) columns.push_back(1);
        if (ranged.IndexedC) columns.push_back(2);
        Select select = MakeSelect(R.Int(3, 5), 0);
        // The ranged table goes in front of the drawn join, aliased so that
        // its name is its own.
        Node first{100, table, "r0", true, Connector::Comma, {}};
        const std::string column = "r0." + std::string(PoolColumns[R.Pick(columns)].Name);
        const auto value = [&] { return std::to_string(R.Int(1, Range)); };
        std::string range;
        switch (R.Int(0, 2)) {
        case 0: range = column + " IN (" + value() + ", " + value() + ", " + value() + ")"; break;
        case 1: range = "(" + column + " = " + value() + " OR " + column + " = " + value() + ")"; break;
        default: range = column + " >= " + value(); break;
        }
        select.Where.insert(select.Where.begin() + long(R.Int(0, int(select.Where.size()))), {range, {first.Id}});
        // The drawn join's first table has no connector: a comma follows the ranged one.
        select.From.insert(select.From.begin(), first);
        return {{select}, {}};
    }

    Statement MakeSetOperation() {
        static const std::vector<std::string> operations = {"UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL",
                                                            "EXCEPT", "EXCEPT ALL"};
        const int width = R.Int(1, 3), parts = R.Int(2, 3);
        Statement statement;
        for (int i = 0; i < parts; ++i) {
            statement.Parts.push_back(MakeSelect(R.Chance(60) ? 1 : R.Int(2, 3), width));
            statement.Parts.back().NoJoinOptimize = false;
            if (i > 0) statement.Operations.push_back(R.Pick(operations));
        }
        return statement;
    }

private:
    // A condition between two tables.
    struct Edge {
        int U, V;
        Condition Cond;
        bool Touches(int id) const { return U == id || V == id; }
        int Other(int id) const { return U == id ? V : U; }
    };

    std::vector<Node> Tables(int count) {
        std::vector<Node> nodes;
        std::vector<int> uses(Pool.size(), 0);
        for (int i = 0; i < count; ++i) {
            int table = R.Int(0, PoolSize - 1);
            for (int tries = 0; tries < 4 && uses[size_t(table)] > 0 && !R.Chance(10); ++tries)
                table = R.Int(0, PoolSize - 1);
            ++uses[size_t(table)];
            nodes.push_back({i, table, Pool[size_t(table)].Name, false, Connector::Comma, {}});
        }
        for (Node& node : nodes)
            if (uses[size_t(node.Table)] > 1 || R.Chance(25)) {
                node.Name = "x" + std::to_string(node.Id + 1);
                node.Aliased = true;
            }
        return nodes;
    }

    // A chain, star or tree over the tables in their drawn order, sometimes
    // with further edges that close cycles; now and then a small table no
    // condition reaches.
    std::vector<Edge> Graph(const std::vector<Node>& nodes) {
        std::vector<Edge> edges;
        const int count = int(nodes.size());
        const int shape = R.Int(0, 3);  // chain, star, tree, tree with cycles
        const int hub = R.Int(0, count - 1);
        for (int i = 0; i < count; ++i) {
            int parent;
            if (shape == 0) parent = i - 1;
            else if (shape == 1) parent = i == hub ? -1 : hub;
            else parent = i == 0 ? -1 : R.Int(0, i - 1);
            if (parent < 0) continue;
            const bool small = Pool[size_t(nodes[size_t(i)].Table)].Rows.size() <= 3;
            if (!small || !R.Chance(count >= 5 ? 6 : 3))
                edges.push_back(MakeEdge(nodes[size_t(parent)], nodes[size_t(i)]));
        }
        if (shape == 3 || R.Chance(15)) {
            const int extra = R.Int(1, 3);
            for (int k = 0; k < extra; ++k) {
                const int u = R.Int(0, count - 1), v = R.Int(0, count - 1);
                if (u != v) edges.push_back(MakeEdge(nodes[size_t(u)], nodes[size_t(v)]));
            }
        }
        return edges;
    }

    std::string Column(const Node& node) const {
        return node.Name + "." + PoolColumns[R.Int(0, Pool[size_t(node.Table)].Columns - 1)].Name;
    }

    Edge MakeEdge(const Node& parent, const Node& child) {
        std::string left = Column(child), right = Column(parent);
        if (R.Chance(50)) std::swap(left, right);
        const int form = R.Int(0, 99);
        std::string text;
        if (form < 82) {
            text = left + " = " + right;
        } else if (form < 88) {
            text = left + " " + R.Pick(std::vector<std::string>{"<", "<=", ">", ">=", "<>"}) + " " + right;
        } else if (form < 94) {
            text = left + " = " + right + (R.Chance(50) ? " + 1" : " - 1");
        } else {
            text = "(" + left + " = " + right + " OR " + Column(R.Chance(50) ? parent : child) + " = " +
                   std::to_string(R.Int(1, Range)) + ")";
        }
        return {parent.Id, child.Id, {text, {parent.Id, child.Id}, form < 82}};
    }

    // A condition on one table: mostly = a constant.
    Condition Constant(const Node& node) {
        const std::string x = Column(node), v = std::to_string(R.Int(1, Range));
        const int form = R.Int(0, 99);
        std::string text;
        if (form < 70) text = x + " = " + v;
        else if (form < 78) text = x + " " + R.Pick(std::vector<std::string>{"<", ">", "<=", ">=", "<>"}) + " " + v;
        else if (form < 86) text = x + " IN (" + v + ", " + std::to_string(R.Int(1, Range)) + ")";
        else if (form < 93) text = x + " BETWEEN " + std::to_string(R.Int(1, Range)) + " AND " + v;
        else text = x + " = " + Column(node);
        return {text, {node.Id}};
    }

    // Whether table `id` may be LEFT joined: each table that its edges reach
    // later in FROM is then LEFT joined by that one plain equality alone, and
    // so on down the chain.
    bool LeftFits(int id, const std::vector<Edge>& edges, const std::vector<int>& position, bool forced) const {
        if (forced) {
            int earlier = 0;
            for (const Edge& e : edges)
                if (e.Touches(id) && position[size_t(e.Other(id))] < position[size_t(id)])
                    earlier += e.Cond.Plain ? 1 : 2;
            if (earlier != 1) return false;
        }
        for (const Edge& e : edges)
            if (e.Touches(id) && position[size_t(e.Other(id))] > position[size_t(id)] &&
                !LeftFits(e.Other(id), edges, position, true))
                return false;
        return true;
    }

    Random& R;
    const std::vector<PoolTable>& Pool;
    int Range;
};

// ---------------------------------------------------------------------------
// Running a statement on both sides

class Sides {
public:
    Sides(SqlProgram& program, SqliteSide& sqlite, const std::vector<PoolTable>& pool)
        : Program(program), Sqlite(sqlite), Pool(pool) {}

    // SQLite counts more joined rows than RowLimit in some part.
    bool TooLarge(const Statement& statement) {
        for (const Select& part : statement.Parts) {
            Rows count;
            std::string error;
            if (!Sqlite.Query(part.CountText(Pool, RowLimit), {Kind::Int}, count, error)) return false;
            if (std::stoll(count[0][0]) > RowLimit) return true;
        }
        return false;
    }

    // SQLite's answer, sorted; false with `error` when it refuses.
    bool Theirs(const Statement& statement, Rows& rows, std::string& error) {
        rows.clear();
        if (!statement.Modelled()) {
            if (!Sqlite.Query(statement.Text(Pool, false), {}, rows, error)) return false;
        } else {
            std::vector<Rows> parts(statement.Parts.size());
            for (size_t i = 0; i < parts.size(); ++i)
                if (!Sqlite.Query(statement.Parts[i].Text(Pool, false), {}, parts[i], error)) return false;
            rows = CombineParts(parts, statement.Operations);
        }
        std::sort(rows.begin(), rows.end());
        return true;
    }

    // Our answer, every field of the result, sorted.
    Rows Ours(const Statement& statement) { return OurSortedRows(Program, statement.Text(Pool, true), true); }

    // Both answers differ the way `raised` says: ours raised an error or
    // gave other rows (SQLite refusing counts as agreement: the reduction
    // must not step outside what SQLite runs).
    bool Disagree(const Statement& statement, bool raised) {
        if (TooLarge(statement)) return false;
        Rows expected;
        std::string error;
        if (!Theirs(statement, expected, error)) return false;
        const Rows ours = Ours(statement);
        return ours != expected && Raised(ours) == raised;
    }

    static bool Raised(const Rows& ours) { return ours.size() == 1 && ours[0][0].starts_with(RaisedPrefix); }

    // A smaller form of a disagreeing join that still disagrees the same
    // way: tables, conditions and select items taken away while it does.
    Statement Reduce(Statement statement) {
        if (statement.Parts.size() != 1) return statement;
        const bool raised = Raised(Ours(statement));
        for (bool smaller = true; smaller;) {
            smaller = false;
            const Select& select = statement.Parts[0];
            std::vector<Select> candidates;
            Select plain = select;
            if (std::exchange(plain.NoJoinOptimize, false)) candidates.push_back(plain);
            if (std::exchange(plain.Distinct, false)) candidates.push_back(plain);
            if (!plain.Items.empty()) {
                plain.Items.clear();
                candidates.push_back(plain);
            }
            for (const Node& node : select.From)
                if (select.From.size() > 1) candidates.push_back(Without(select, node.Id));
            for (size_t c = 0; c < select.Where.size(); ++c) {
                Select fewer = select;
                fewer.Where.erase(fewer.Where.begin() + long(c));
                candidates.push_back(fewer);
            }
            for (size_t n = 0; n < select.From.size(); ++n)
                for (size_t c = 0; c < select.From[n].On.size(); ++c) {
                    Select fewer = select;
                    Node& node = fewer.From[n];
                    node.On.erase(node.On.begin() + long(c));
                    KeepJoinable(node);
                    candidates.push_back(fewer);
                }
            for (const Select& candidate : candidates) {
                // Our nested loops may visit every combination of rows: a
                // condition taken away must not make that many.
                double combinations = 1;
                for (const Node& node : candidate.From)
                    combinations *= double(std::max<size_t>(Pool[size_t(node.Table)].Rows.size(), 1));
                if (combinations > 20000 && candidate.From.size() == select.From.size()) continue;
                Statement tried{{candidate}, {}};
                if (Disagree(tried, raised)) {
                    statement = tried;
                    smaller = true;
                    break;
                }
            }
        }
        return statement;
    }

    // The statement with both answers and the rows of its tables.
    std::string Show(const Statement& statement) {
        Rows expected;
        std::string error;
        Theirs(statement, expected, error);
        std::string text = "  ours:   " + statement.Text(Pool, true) + "\n";
        if (statement.Modelled()) text += "  sqlite: each part, combined by the model\n";
        std::set<int> tables;
        for (const Select& part : statement.Parts)
            for (const Node& node : part.From) tables.insert(node.Table);
        for (int t : tables) text += "  " + Describe(Pool[size_t(t)]) + "\n";
        const Rows ours = Ours(statement);
        return text + "ours (" + std::to_string(ours.size()) + " rows):\n" + differential::Show(ours) + "sqlite (" +
               std::to_string(expected.size()) + " rows)" + (error.empty() ? "" : " refused: " + error) + ":\n" +
               differential::Show(expected);
    }

private:
    // The select without table `id`: its conditions go, a JOIN left without
    // ON becomes a comma, and the first table takes no ON.
    static Select Without(const Select& select, int id) {
        Select fewer = select;
        fewer.From.erase(fewer.From.begin() + (&fewer.Find(id) - fewer.From.data()));
        const auto reads = [id](const Condition& c) { return c.Reads(id); };
        std::erase_if(fewer.Where, reads);
        for (Node& node : fewer.From) {
            std::erase_if(node.On, reads);
            if (&node == &fewer.From.front()) node.On.clear();
            KeepJoinable(node);
        }
        std::erase_if(fewer.Items, [id](const Item& item) { return item.Node == id; });
        return fewer;
    }

    // An ON that no longer reads another table names no driver (which we
    // refuse): the table becomes a comma's, its own conditions going too.
    static void KeepJoinable(Node& node) {
        const bool joins = std::any_of(node.On.begin(), node.On.end(), [&](const Condition& c) {
            return std::any_of(c.Nodes.begin(), c.Nodes.end(), [&](int other) { return other != node.Id; });
        });
        if (joins) return;
        node.How = Connector::Comma;
        node.On.clear();
    }

    SqlProgram& Program;
    SqliteSide& Sqlite;
    const std::vector<PoolTable>& Pool;
};

// ---------------------------------------------------------------------------
// One seed: its pool on both sides and its statements, joins and set
// operations in turn; every mismatch is a failure naming the seed and the
// statement.

// The seed run is printed by the test: VARNOK_JOIN_DIFF_SEED replaces this one.
void PrintTo(const Profile& profile, std::ostream* out) { *out << "default seed " << profile.Seed; }

class JoinDifferential : public ::testing::TestWithParam<Profile> {};

TEST_P(JoinDifferential, AgreesWithSqlite) {
    Profile profile = GetParam();
    const int index = int(std::find_if(std::begin(Profiles), std::end(Profiles),
                                       [&](const Profile& p) { return p.Seed == profile.Seed; }) -
                          std::begin(Profiles));
    // Any 32-bit seed, as make stress draws them.
    if (const char* seed = std::getenv("VARNOK_JOIN_DIFF_SEED"); seed != nullptr && *seed != '\0')
        profile.Seed = uint32_t(std::strtoul(seed, nullptr, 10) + uint32_t(index));
    const int statements = EnvInt("VARNOK_JOIN_DIFF_STATEMENTS", StatementsPerSeed);
    Random random(profile.Seed);
    const std::vector<PoolTable> pool = MakePool(profile, random);
    SqlProgram program;
    SqliteSide sqlite;
    FillPool(program, sqlite, pool);
    JoinGenerator generator(random, pool, profile.ValueRange);
    Sides sides(program, sqlite, pool);

    const bool show = std::getenv("VARNOK_JOIN_DIFF_SHOW") != nullptr;
    int failures = 0, redrawn = 0;
    for (int n = 0; n < statements && failures < 20; ++n) {
        Statement statement = n % 4 == 3   ? generator.MakeSetOperation()
                              : n % 8 == 1 ? generator.MakeRangedFirst()
                                           : generator.MakeJoin();
        for (const Select& part : statement.Parts)
            ASSERT_TRUE(part.FollowsRules()) << "the generator broke a dialect rule: " << statement.Text(pool, true);
        if (sides.TooLarge(statement)) {
            ++redrawn;
            --n;
            continue;
        }
        const std::string where = "seed " + std::to_string(profile.Seed) + ", statement " + std::to_string(n) + "\n";
        Rows expected;
        std::string error;
        if (!sides.Theirs(statement, expected, error)) {
            ADD_FAILURE() << where << "SQLite refused " << statement.Text(pool, false) << ": " << error;
            ++failures;
            continue;
        }
        if (show) std::printf("%s  %s\n", where.c_str(), statement.Text(pool, true).c_str());
        const auto start = std::chrono::steady_clock::now();
        const bool agrees = sides.Ours(statement) == expected;
        if (show)
            std::printf("  => %zu rows, ours in %.0f ms\n", expected.size(),
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::fflush(stdout);
        if (agrees) continue;
        ++failures;
        std::string reduced;
        if (failures <= 5) {
            const Statement smaller = sides.Reduce(statement);
            if (smaller.Text(pool, true) != statement.Text(pool, true)) reduced = "reduced:\n" + sides.Show(smaller);
        }
        ADD_FAILURE() << where << sides.Show(statement) << reduced;
    }
    std::printf("seed %u: %d statements, %d drawn again for their size\n", profile.Seed, statements, redrawn);
}

INSTANTIATE_TEST_SUITE_P(Seeds, JoinDifferential, ::testing::ValuesIn(Profiles),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                             return "Profile" + std::to_string(info.index);
                         });

}  // namespace
