// Data changes against SQLite: the same random tables here (made with the
// cursor) and in an in-memory SQLite database, then a random sequence of
// INSERT ... VALUES, INSERT ... SELECT, UPDATE and DELETE run on both. After
// every statement the count of rows it reports must equal sqlite3_changes, and
// every table must hold the same rows, compared as sorted multisets of row
// texts (floats within a relative tolerance).
//
// Three tables: Stock (integer, largeint, float, text and boolean columns,
// some NOT NULL, Grp with a default, indexes that the filters of UPDATE and
// DELETE drive through, none unique; made with the cursor), Moves (the same
// columns in another field order, other indexes) and Rates (a unique key
// RKey, which joins and sub-selects meet; UPDATE changes its other columns,
// nothing inserts into it or deletes from it). Moves and Rates are made here
// by CREATE TABLE, CREATE INDEX and INSERT statements.
//
// The expressions follow the single-table rules of
// select_differential_test.cpp (two-valued comparisons written out for
// SQLite, TRUE and FALSE as 1 and 0, case-sensitive LIKE, integer constants
// against integer expressions). What data changes add:
// - A value has the kind of its column: integers into integer and largeint
//   columns, integers or floats into float columns, texts into texts. An
//   integer column never receives a float, whose conversion differs.
// - A NOT NULL column only receives values that cannot be NULL (columns that
//   refuse NULL, constants, CASE with ELSE), since either side refuses the
//   row otherwise. No value divides (a zero divisor is NULL on both sides).
// - Texts are never empty (an empty string is NULL here) and never grow:
//   UPPER and LOWER keep the length, nothing concatenates, so the declared
//   size of a text column never cuts one.
// - Numbers stay far from overflow: after a statement that leaves a value
//   beyond a bound, an UPDATE sets it back (itself a statement compared).
// - UPDATE ... FROM joins the target to Rates on RKey, so that each target
//   row meets at most one joined row: here every joined row updates its target
//   row and counts, SQLite updates a row once with one of its joined rows. Our
//   form lists the target first ("FROM Stock, Rates r WHERE ..." or "FROM
//   Stock INNER JOIN Rates r ON ..."); SQLite's leaves it out ("FROM Rates r
//   WHERE ..."). Outer joins are left out: SQLite cannot join its UPDATE
//   target outward.
// - DELETE with joins ("DELETE FROM Stock, Rates r WHERE ...") has no SQLite
//   form: SQLite gets "DELETE FROM Stock WHERE EXISTS (SELECT 1 FROM Rates r
//   WHERE ...)", the same rows under the same uniqueness.
// - The target joined to itself: DELETE FROM Stock (or Moves) with a copy
//   "s" of it, written as WHERE EXISTS on SQLite as above; UPDATE only on
//   Rates, joined to its copy on the unique RKey ("FROM Rates, Rates s
//   WHERE s.RKey = Rates.RKey + 1 ..."; SQLite's "FROM Rates s WHERE ..."),
//   so that each target row meets at most one row. Every column is
//   qualified there. Both sides read the rows as the statement found them.
//   A DELETE of the rows without a partner in the copy ("LEFT JOIN Stock s
//   ON ... WHERE s.Id IS NULL") is NOT EXISTS on SQLite.
// - IN sub-selects compare columns that are never NULL with columns that are
//   never NULL, so that NOT IN means the same on both sides; their columns
//   are qualified.
// - COMMIT INTERVAL n, which SQLite lacks, is added to our text now and then:
//   interval commits change no row. Not inside a transaction that the test
//   started: there each interval commits the user's transaction, so that a
//   ROLLBACK would keep the rows committed so far, where SQLite's keeps none.
// - Now and then a few statements run inside START TRANSACTION (with or
//   without a list of all three tables; SQLite's BEGIN) and end in COMMIT or
//   ROLLBACK. A list never leaves a table out: a table outside it is written
//   at once here and ROLLBACK keeps its changes. The tables are compared inside the transaction too; no row
//   count is compared for these statements (sqlite3_changes keeps the count
//   of the last data change).
//
// Each CI run makes the same statements: the seeds below and
// StatementsPerSeed statements each, and the parameter rounds (one
// preparation each of an UPDATE, INSERT and DELETE with parameter markers,
// executed again with new values). VARNOK_SQL_DIFF_SEED and
// VARNOK_SQL_DIFF_QUERIES run another seed or more statements. A mismatch
// prints the seed, every statement so far in both forms, both counts and the
// rows only one side holds.
#include <gtest/gtest.h>

#include "gen4/sql/differential_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

// A table of both databases: its columns in field order and its indexes.
struct TableInfo {
    const char* Name;
    std::vector<ColumnInfo> Columns;
    // Index slots: the first is the primary (empty: the default primary on
    // RecordID); each is a list of (column name, descending); `UniqueFirst`
    // makes the first unique.
    std::vector<std::vector<std::pair<const char*, bool>>> Indexes;
    bool UniqueFirst = false;
    // Made here by CREATE TABLE, CREATE INDEX and INSERT statements rather
    // than through the cursor.
    bool ByStatement = false;

    int Find(const std::string& name) const {
        for (size_t c = 0; c < Columns.size(); ++c)
            if (name == Columns[c].Name) return int(c);
        return -1;
    }
};

const ColumnInfo StockLayout[] = {
    {"Id", Kind::Int, dtInteger, 0, true},      {"Qty", Kind::Int, dtInteger, 0},
    {"Big", Kind::Large, dtLargeInt, 0},        {"Price", Kind::Float, dtFloat, 0},
    {"Name", Kind::Text, dtString, 12},         {"Flag", Kind::Bool, dtBoolean, 0},
    {"Grp", Kind::Int, dtInteger, 0, true, "3"}, {"Code", Kind::Text, dtString, 12, true},
    {"Rate", Kind::Float, dtFloat, 0, true},
};

enum TableNumber { Stock, Moves, Rates, TableCount };

std::vector<TableInfo> MakeTables() {
    std::vector<TableInfo> tables;
    tables.push_back({"Stock",
                      {std::begin(StockLayout), std::end(StockLayout)},
                      {{}, {{"Qty", false}}, {{"Name", false}}, {{"Grp", false}, {"Price", true}}, {{"Code", false}}}});
    // Moves: Stock's columns in another field order.
    TableInfo moves{"Moves", {}, {{}, {{"Id", false}}, {{"Rate", true}}, {{"Big", false}}}, false, true};
    for (const char* name : {"Code", "Grp", "Rate", "Name", "Id", "Flag", "Price", "Big", "Qty"})
        for (const ColumnInfo& column : StockLayout)
            if (std::strcmp(column.Name, name) == 0) moves.Columns.push_back(column);
    tables.push_back(moves);
    tables.push_back({"Rates",
                      {{"RKey", Kind::Int, dtInteger, 0, true},
                       {"RInt", Kind::Int, dtInteger, 0},
                       {"RReal", Kind::Float, dtFloat, 0, true},
                       {"RText", Kind::Text, dtString, 8}},
                      {{{"RKey", false}}, {{"RInt", false}}},
                      true,
                      true});
    return tables;
}

struct Profile {
    uint32_t Seed;
    int RowCounts[TableCount];
    int NullPercent;
    int Groups;  // Grp and RKey in 0 .. groups - 1
};

constexpr Profile Profiles[] = {
    {7001, {40, 25, 6}, 15, 6},   // a mixed start
    {7002, {0, 12, 4}, 40, 4},    // Stock empty, many NULLs
    {7003, {90, 60, 12}, 5, 15},  // larger tables, few duplicates
    {7004, {10, 0, 0}, 25, 3},    // Moves and Rates empty
};
constexpr int StatementsPerSeed = 80;

// Bounds past which a value is set back (see the head comment).
constexpr int64_t IntBound = 100000;
constexpr int64_t LargeBound = 1000000000000000LL;
constexpr double FloatBound = 1000000.0;
constexpr int RowBound = 250;  // a table this large gets deletions

std::vector<std::vector<Value>> MakeRows(const TableInfo& table, int count, const Profile& profile, Random& random) {
    std::vector<std::vector<Value>> rows;
    for (int n = 0; n < count; ++n) {
        std::vector<Value> row(table.Columns.size());
        for (size_t c = 0; c < table.Columns.size(); ++c) {
            const ColumnInfo& column = table.Columns[c];
            const std::string name = column.Name;
            if (name == "RKey") {
                row[c].Number = n;  // unique
                continue;
            }
            if (!column.Required && random.Chance(profile.NullPercent)) continue;
            switch (column.Type) {
                case Kind::Int:
                    row[c].Number = name == "Grp" ? random.Int(0, profile.Groups - 1)
                                    : name == "Id" ? random.Int(0, 3 * profile.Groups)
                                                   : random.Int(-30, 30);
                    break;
                case Kind::Large: row[c].Number = random.Int64(-3000000000000LL, 3000000000000LL); break;
                case Kind::Float: row[c].Real = RandomQuarter(random, 40); break;
                case Kind::Text: row[c].Text = name == "Name" ? RandomText(random) : ShortText(random); break;
                case Kind::Bool: row[c].Number = random.Int(0, 1); break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string SqliteSchema(const TableInfo& table) {
    std::string text = std::string("CREATE TABLE ") + table.Name + "(";
    for (size_t c = 0; c < table.Columns.size(); ++c) {
        const ColumnInfo& column = table.Columns[c];
        text += (c > 0 ? ", " : "") + std::string(column.Name) +
                (column.Type == Kind::Float ? " REAL" : column.Type == Kind::Text ? " TEXT" : " INTEGER");
        if (column.Required) text += " NOT NULL";
        if (column.Default != nullptr) text += std::string(" DEFAULT ") + column.Default;
    }
    return text + ")";
}

// Prepares and executes a data change here; answers the rows it reports.
// Statements and cursors use the session's own database object, which the
// statements' tables open through: a transaction on it covers them.
int32_t OurChange(TDataDirectory& database, const std::string& text) {
    TQueryStatement statement(database);
    statement.PrepareStatement(text);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    return statement.RowsAffected;
}

// A value as a constant of our dialect.
std::string ConstantText(const ColumnInfo& column, const Value& v) {
    if (v.IsNull()) return "NULL";
    char text[64];
    switch (column.Type) {
        case Kind::Bool: return *v.Number != 0 ? "TRUE" : "FALSE";
        case Kind::Float: std::snprintf(text, sizeof text, *v.Real < 0 ? "(%.2f)" : "%.2f", *v.Real); return text;
        case Kind::Text: return "'" + *v.Text + "'";
        default:
            std::snprintf(text, sizeof text, *v.Number < 0 ? "(%" PRId64 ")" : "%" PRId64, *v.Number);
            return text;
    }
}

// The table here, through the cursor or by statements, and on SQLite.
void MakeBoth(SqlProgram& program, TDataDirectory& database, SqliteSide& sqlite, const TableInfo& table,
              const std::vector<std::vector<Value>>& rows) {
    sqlite.Execute(SqliteSchema(table));
    sqlite.Fill(rows, table.Name);
    if (table.ByStatement) {
        std::string create = std::string("CREATE TABLE ") + table.Name + " (";
        for (size_t c = 0; c < table.Columns.size(); ++c) {
            const ColumnInfo& column = table.Columns[c];
            static const char* const types[] = {"INTEGER", "LARGEINT", "FLOAT", "VARCHAR", "BOOLEAN"};
            create += (c > 0 ? ", " : "") + std::string(column.Name) + " " + types[int(column.Type)];
            if (column.Type == Kind::Text) create += "(" + std::to_string(column.Size) + ")";
            if (column.Required) create += " NOT NULL";
            if (column.Default != nullptr) create += std::string(" DEFAULT ") + column.Default;
        }
        if (!table.Indexes[0].empty()) create += std::string(", PRIMARY KEY (") + table.Indexes[0][0].first + ")";
        OurChange(database, create + ")");
        for (size_t i = 1; i < table.Indexes.size(); ++i) {
            std::vector<std::string> keys;
            for (const auto& [name, descending] : table.Indexes[i])
                keys.push_back(std::string(name) + (descending ? " DESC" : ""));
            OurChange(database, "CREATE INDEX By" + std::to_string(i) + " ON " + table.Name + " (" + Join(keys, ", ") +
                                    ")");
        }
        for (const std::vector<Value>& row : rows) {
            std::vector<std::string> values;
            for (size_t c = 0; c < row.size(); ++c) values.push_back(ConstantText(table.Columns[c], row[c]));
            OurChange(database, std::string("INSERT INTO ") + table.Name + " VALUES (" + Join(values, ", ") + ")");
        }
        return;
    }
    FillTable(program, table.Name, table.Columns,
              [&](const std::vector<TFieldDescriptor>& laidOut) {
                  std::vector<TIndexDescriptor> indexes;
                  for (size_t i = 0; i < table.Indexes.size(); ++i) {
                      if (table.Indexes[i].empty()) {
                          indexes.push_back(TIndexDescriptor::DefaultPrimary());
                          continue;
                      }
                      std::vector<FilterKeyField> keys;
                      for (const auto& [name, descending] : table.Indexes[i])
                          keys.push_back({int16_t(table.Find(name) + 1), descending});
                      const std::string indexName = i == 0 ? "" : "By" + std::to_string(i);
                      indexes.push_back(
                          MakeFilterIndex(laidOut, indexName, std::move(keys), i == 0 && table.UniqueFirst));
                  }
                  return indexes;
              },
              rows);
}

// ---------------------------------------------------------------------------
// Statements

// A column that an expression may read, as written there.
struct ScopeColumn {
    std::string Text;
    Kind Type;
    bool Nullable;
};
using Scope = std::vector<ScopeColumn>;

Scope ScopeOf(const TableInfo& table, const std::string& qualifier = "") {
    Scope scope;
    for (const ColumnInfo& column : table.Columns)
        scope.push_back({qualifier + column.Name, column.Type, !column.Required});
    return scope;
}

struct ChangeText {
    std::string Ours;
    std::string Theirs;
    bool Transaction = false;  // starts or ends a transaction: no row count
};

class ChangeGenerator {
public:
    ChangeGenerator(Random& random, const std::vector<TableInfo>& tables) : R(random), Tables(tables) {}

    // The next statement, given each table's row count.
    ChangeText Next(const std::vector<int>& counts) {
        if (Open && --Left < 0) {
            Open = false;
            return R.Chance(60) ? ChangeText{"COMMIT", "COMMIT", true} : ChangeText{"ROLLBACK", "ROLLBACK", true};
        }
        if (!Open && R.Chance(4)) {
            Open = true;
            Left = R.Int(1, 6);
            return {R.Chance(50) ? "START TRANSACTION" : "START TRANSACTION WITH Stock, Moves, Rates", "BEGIN", true};
        }
        for (int t : {Stock, Moves})
            if (counts[size_t(t)] > RowBound) return Delete(t, Joined::None);
        const int form = R.Int(0, 99);
        const int target = R.Chance(50) ? Stock : Moves;
        if (form < 22) return InsertValues(target);
        if (form < 40) return InsertSelect(target);
        if (form < 70) return Update(R.Chance(15) ? Rates : target);
        const int join = R.Int(0, 99);
        return Delete(target, join < 20 ? Joined::Rates : join < 32 ? Joined::Self : Joined::None);
    }

    // Sets back the values of `table`'s `column` beyond `bound`.
    ChangeText SetBack(int table, const std::string& column, const std::string& bound) {
        const std::string text = std::string("UPDATE ") + Tables[size_t(table)].Name + " SET " + column + " = 1 WHERE " +
                                 column + " > " + bound + " OR " + column + " < (-" + bound + ")";
        return {text, text};
    }

private:
    // A generator whose leaves read `scope` (only columns that refuse NULL
    // when `neverNull`); an empty scope gives constants.
    Generator Over(const Scope& scope, bool neverNull) {
        Generator g(R);
        g.Exact = true;
        g.NeverNull = neverNull;
        g.PickColumn = [this, scope, neverNull](Kind kind) -> Expr {
            std::vector<const ScopeColumn*> candidates;
            for (const ScopeColumn& column : scope) {
                // Floats read integer columns too; largeints do not, since a
                // largeint constant compared with an integer column would take
                // its type.
                const bool fits = column.Type == kind || (column.Type == Kind::Int && kind == Kind::Float);
                if (fits && !(neverNull && column.Nullable)) candidates.push_back(&column);
            }
            if (candidates.empty()) return Generator(R).Literal(kind == Kind::Large ? Kind::Int : kind);
            const ScopeColumn& column = *R.Pick(candidates);
            return {column.Text, column.Text, column.Type, true};
        };
        return g;
    }

    // A value for `column`, over `scope`.
    Expr ValueFor(const ColumnInfo& column, const Scope& scope) {
        Generator g = Over(scope, column.Required);
        return g.Value(column.Type, R.Int(0, 2));
    }

    // A constant for `column`: a literal, or a little arithmetic on literals.
    Expr ConstantFor(const ColumnInfo& column) {
        Generator g = Over({}, true);
        if (column.Type == Kind::Bool || column.Type == Kind::Large || R.Chance(60)) return g.Literal(column.Type);
        if (column.Type == Kind::Text) {
            const Expr t = g.Literal(Kind::Text);
            const std::string function = R.Chance(50) ? "UPPER" : "LOWER";
            return {function + "(" + t.Ours + ")", function + "(" + t.Theirs + ")", Kind::Text};
        }
        const Expr a = g.Literal(column.Type), b = g.Literal(Kind::Int);
        const std::string op = R.Pick(std::vector<std::string>{"+", "-", "*"});
        return {"(" + a.Ours + " " + op + " " + b.Ours + ")", "(" + a.Theirs + " " + op + " " + b.Theirs + ")",
                column.Type};
    }

    // The target columns of an INSERT: every column in field order (no list),
    // or those that need a value and some others in any order.
    std::vector<int> InsertColumns(const TableInfo& table, bool& listed) {
        std::vector<int> columns;
        listed = R.Chance(60);
        for (int c = 0; c < int(table.Columns.size()); ++c) {
            const ColumnInfo& column = table.Columns[size_t(c)];
            if (!listed || (column.Required && column.Default == nullptr) || R.Chance(60)) columns.push_back(c);
        }
        if (listed)
            for (int n = int(columns.size()) - 1; n > 0; --n)
                std::swap(columns[size_t(n)], columns[size_t(R.Int(0, n))]);
        return columns;
    }

    std::string ColumnList(const TableInfo& table, const std::vector<int>& columns) {
        std::vector<std::string> names;
        for (int c : columns) names.push_back(table.Columns[size_t(c)].Name);
        return " (" + Join(names, ", ") + ")";
    }

    std::string CommitInterval() {
        return !Open && R.Chance(12) ? " COMMIT INTERVAL " + std::to_string(R.Int(1, 4)) : "";
    }

    ChangeText InsertValues(int target) {
        const TableInfo& table = Tables[size_t(target)];
        bool listed = false;
        const std::vector<int> columns = InsertColumns(table, listed);
        std::vector<std::string> ours, theirs;
        for (int c : columns) {
            const ColumnInfo& column = table.Columns[size_t(c)];
            if (!column.Required && R.Chance(15)) {
                ours.push_back("NULL");
                theirs.push_back("NULL");
                continue;
            }
            const Expr value = ConstantFor(column);
            ours.push_back(value.Ours);
            theirs.push_back(value.Theirs);
        }
        const std::string head =
            std::string("INSERT INTO ") + table.Name + (listed ? ColumnList(table, columns) : "") + " VALUES (";
        return {head + Join(ours, ", ") + ")", head + Join(theirs, ", ") + ")"};
    }

    ChangeText InsertSelect(int target) {
        const TableInfo& table = Tables[size_t(target)];
        const int sourceNumber = R.Chance(30) ? target : R.Chance(70) ? (target == Stock ? Moves : Stock) : Rates;
        const TableInfo& source = Tables[size_t(sourceNumber)];
        const Scope scope = ScopeOf(source);
        bool listed = false;
        const std::vector<int> columns = InsertColumns(table, listed);
        // GROUP BY a column that refuses NULL, the other values aggregates.
        // A group column is a select item here: the first target column of
        // its type takes it.
        const ColumnInfo* group = nullptr;
        int groupTarget = -1;
        if (R.Chance(20))
            for (const ColumnInfo& column : source.Columns)
                for (int c : columns)
                    if (column.Required && column.Type != Kind::Float && table.Columns[size_t(c)].Type == column.Type &&
                        (group == nullptr || R.Chance(30))) {
                        group = &column;
                        groupTarget = c;
                        break;
                    }
        std::string ours, theirs;
        if (sourceNumber == target && !listed && group == nullptr && R.Chance(20)) {
            ours = theirs = "*";
        } else {
            std::vector<std::string> ourItems, theirItems;
            for (int c : columns) {
                const ColumnInfo& column = table.Columns[size_t(c)];
                const Expr value = c == groupTarget  ? Expr{group->Name, group->Name, group->Type, true}
                                   : group != nullptr ? Aggregate(column, source, *group)
                                                      : ValueFor(column, scope);
                ourItems.push_back(value.Ours);
                theirItems.push_back(value.Theirs);
            }
            ours = Join(ourItems, ", ");
            theirs = Join(theirItems, ", ");
        }
        const std::string distinct = group == nullptr && R.Chance(15) ? "DISTINCT " : "";
        const std::string head = std::string("INSERT INTO ") + table.Name + (listed ? ColumnList(table, columns) : "") +
                                 " SELECT " + distinct;
        ChangeText statement{head + ours + " FROM " + source.Name, head + theirs + " FROM " + source.Name};
        if (R.Chance(60)) {
            const Expr where = Over(scope, false).Condition(R.Int(0, 2));
            statement.Ours += " WHERE " + where.Ours;
            statement.Theirs += " WHERE " + where.Theirs;
        }
        if (group != nullptr) {
            statement.Ours += std::string(" GROUP BY ") + group->Name;
            statement.Theirs += std::string(" GROUP BY ") + group->Name;
        }
        statement.Ours += CommitInterval();
        return statement;
    }

    // A value for `column` in a SELECT grouped by `group`: the group column
    // when it fits, else an aggregate of a column of `source` (of one that
    // refuses NULL when `column` does). AVG of integers divides as integers.
    Expr Aggregate(const ColumnInfo& column, const TableInfo& source, const ColumnInfo& group) {
        if (column.Type == group.Type && R.Chance(30)) return {group.Name, group.Name, group.Type, true};
        if (column.Type == Kind::Int && R.Chance(30)) return {"COUNT(*)", "COUNT(*)", Kind::Int, true};
        if (column.Type == Kind::Bool) return Generator(R).Literal(Kind::Bool);
        std::vector<const ColumnInfo*> arguments;
        for (const ColumnInfo& argument : source.Columns) {
            const bool fits = argument.Type == column.Type || (argument.Type == Kind::Int && column.Type == Kind::Float);
            if (fits && !(column.Required && !argument.Required)) arguments.push_back(&argument);
        }
        if (arguments.empty())
            return column.Type == Kind::Int ? Expr{"COUNT(*)", "COUNT(*)", Kind::Int, true} : ConstantFor(column);
        const ColumnInfo& argument = *R.Pick(arguments);
        const std::string x = argument.Name;
        std::vector<std::string> functions = {"MIN", "MAX"};
        if (column.Type != Kind::Text) functions.insert(functions.end(), {"SUM", "AVG"});
        const std::string function = R.Pick(functions);
        if (function == "AVG" && argument.Type != Kind::Float)
            return {"AVG(" + x + ")", "(SUM(" + x + ") / COUNT(" + x + "))", column.Type, true};
        return {function + "(" + x + ")", function + "(" + x + ")", column.Type, true};
    }

    // Rates joined to `target` on its unique key: the target's side of the
    // comparison.
    std::string JoinKey(const TableInfo& target) {
        return std::string(target.Name) + "." + (R.Chance(70) ? "Grp" : "Id") + " = r.RKey";
    }

    // x [NOT] IN (SELECT ...): a column of `target` that is never NULL
    // against a never-NULL column of another table or the same one.
    Expr InSubSelect(const TableInfo& target) {
        const TableInfo& source = Tables[size_t(R.Int(0, TableCount - 1))];
        for (int attempt = 0; attempt < 10; ++attempt) {
            const ColumnInfo& x = target.Columns[size_t(R.Int(0, int(target.Columns.size()) - 1))];
            if (!x.Required) continue;
            std::vector<const ColumnInfo*> matches;
            for (const ColumnInfo& column : source.Columns)
                if (column.Required && column.Type == x.Type) matches.push_back(&column);
            if (matches.empty()) continue;
            const std::string inner = std::string("SELECT ") + (R.Chance(20) ? "DISTINCT " : "") + "q." +
                                      R.Pick(matches)->Name + " FROM " + source.Name + " q";
            std::string ours = inner, theirs = inner;
            if (R.Chance(60)) {
                const Expr where = Over(ScopeOf(source, "q."), false).Condition(R.Int(0, 1));
                ours += " WHERE " + where.Ours;
                theirs += " WHERE " + where.Theirs;
            }
            const std::string in = R.Chance(35) ? " NOT IN (" : " IN (";
            return {x.Name + in + ours + ")", x.Name + in + theirs + ")", Kind::Bool, true};
        }
        return {"Id IS NOT NULL", "Id IS NOT NULL", Kind::Bool, true};
    }

    // A WHERE condition over `scope`; on Stock and Moves now and then an IN
    // sub-select.
    Expr Where(const TableInfo& target, const Scope& scope) {
        Generator g = Over(scope, false);
        if (target.Name != std::string("Rates") && R.Chance(25)) {
            const Expr in = InSubSelect(target);
            if (!R.Chance(40)) return in;
            const Expr other = g.Condition(R.Int(0, 1));
            const char* op = R.Chance(50) ? " AND " : " OR ";
            return {"(" + in.Ours + op + other.Ours + ")", "(" + in.Theirs + op + other.Theirs + ")", Kind::Bool,
                    true};
        }
        return g.Condition(R.Int(0, 2));
    }

    // UPDATE of the first key column of an index of `table` (not the
    // primary) with a WHERE on the same column, so that a filter may run
    // through the index whose order each update moves the record in.
    ChangeText KeyUpdate(const TableInfo& table) {
        const auto& index = table.Indexes[size_t(R.Int(1, int(table.Indexes.size()) - 1))];
        const ColumnInfo& column = table.Columns[size_t(table.Find(index[0].first))];
        Generator g(R);
        const std::string name = column.Name;
        std::string value;
        if (column.Type == Kind::Text)
            value = std::string(R.Chance(50) ? "UPPER(" : "LOWER(") + name + ")";
        else
            value = name + (R.Chance(50) ? " + " : " - ") + std::to_string(R.Int(1, 20));
        const Expr low = g.LiteralFor(column.Type), high = g.LiteralFor(column.Type);
        Expr where;
        switch (R.Int(0, 2)) {
            case 0: where = g.Compare({name, name, column.Type, true}, R.Chance(50) ? ">=" : "<", low); break;
            case 1:
                where = {name + " BETWEEN " + low.Ours + " AND " + high.Ours,
                         "(" + g.Compare({name, name, column.Type, true}, ">=", low).Theirs + " AND " +
                             g.Compare({name, name, column.Type, true}, "<=", high).Theirs + ")",
                         Kind::Bool, true};
                break;
            default: where = g.Compare({name, name, column.Type, true}, "<>", low); break;
        }
        const std::string head = std::string("UPDATE ") + table.Name + " SET " + name + " = " + value + " WHERE ";
        return {head + where.Ours + CommitInterval(), head + where.Theirs};
    }

    ChangeText Update(int target) {
        const TableInfo& table = Tables[size_t(target)];
        if (R.Chance(20)) return KeyUpdate(table);
        if (target == Rates && R.Chance(50)) return SelfJoinedUpdate(table);
        const bool joined = target != Rates && R.Chance(35);
        Scope scope = ScopeOf(table);
        if (joined) {
            const Scope rates = ScopeOf(Tables[Rates], "r.");
            scope.insert(scope.end(), rates.begin(), rates.end());
        }
        std::vector<int> columns;
        for (int c = 0; c < int(table.Columns.size()); ++c)
            if (std::string(table.Columns[size_t(c)].Name) != "RKey") columns.push_back(c);
        for (int n = int(columns.size()) - 1; n > 0; --n) std::swap(columns[size_t(n)], columns[size_t(R.Int(0, n))]);
        columns.resize(size_t(R.Int(1, 3)));
        std::vector<std::string> ours, theirs;
        for (int c : columns) {
            const ColumnInfo& column = table.Columns[size_t(c)];
            const Expr value = column.Required || !R.Chance(8) ? ValueFor(column, scope) : Expr{"NULL", "NULL", column.Type};
            ours.push_back(std::string(column.Name) + " = " + value.Ours);
            theirs.push_back(std::string(column.Name) + " = " + value.Theirs);
        }
        const std::string head = std::string("UPDATE ") + table.Name + " SET ";
        ChangeText statement{head + Join(ours, ", "), head + Join(theirs, ", ")};
        std::optional<Expr> where;
        if (R.Chance(80)) where = Where(table, scope);
        if (joined) {
            const std::string key = JoinKey(table);
            if (R.Chance(50)) {
                statement.Ours += std::string(" FROM ") + table.Name + ", Rates r WHERE " + key;
                if (where) statement.Ours += " AND " + where->Ours;
            } else {
                statement.Ours += std::string(" FROM ") + table.Name + " INNER JOIN Rates r ON " + key;
                if (where) statement.Ours += " WHERE " + where->Ours;
            }
            statement.Theirs += " FROM Rates r WHERE " + key + (where ? " AND " + where->Theirs : "");
        } else if (where) {
            statement.Ours += " WHERE " + where->Ours;
            statement.Theirs += " WHERE " + where->Theirs;
        }
        statement.Ours += CommitInterval();
        return statement;
    }

    // The target and a second copy of it, "s", every column qualified: an
    // unqualified name would be ambiguous (SQLite refuses it).
    Scope SelfJoinScope(const TableInfo& table) {
        Scope scope = ScopeOf(table, std::string(table.Name) + ".");
        const Scope copy = ScopeOf(table, "s.");
        scope.insert(scope.end(), copy.begin(), copy.end());
        return scope;
    }

    // Rates joined to itself on the unique RKey, so that each target row
    // meets at most one row of the copy. SQLite names only the copy in FROM.
    ChangeText SelfJoinedUpdate(const TableInfo& table) {
        const Scope scope = SelfJoinScope(table);
        const std::string name = table.Name;
        const int shift = R.Int(-2, 2);
        const std::string key =
            R.Chance(60) ? "s.RKey = " + name + ".RKey " + (shift < 0 ? "- " : "+ ") + std::to_string(std::abs(shift))
                         : "s.RKey = " + name + ".RInt";
        std::vector<std::string> ours, theirs;
        for (const ColumnInfo& column : table.Columns) {
            if (std::string(column.Name) == "RKey" || !R.Chance(60)) continue;
            const Expr value = ValueFor(column, scope);
            ours.push_back(std::string(column.Name) + " = " + value.Ours);
            theirs.push_back(std::string(column.Name) + " = " + value.Theirs);
        }
        if (ours.empty()) {
            const Expr value = ValueFor(table.Columns[1], scope);
            ours.push_back(std::string(table.Columns[1].Name) + " = " + value.Ours);
            theirs.push_back(std::string(table.Columns[1].Name) + " = " + value.Theirs);
        }
        const std::string head = "UPDATE " + name + " SET ";
        ChangeText statement{head + Join(ours, ", "), head + Join(theirs, ", ")};
        std::optional<Expr> where;
        if (R.Chance(60)) where = Over(scope, false).Condition(R.Int(0, 2));
        if (R.Chance(50)) {
            statement.Ours += " FROM " + name + ", " + name + " s WHERE " + key;
            if (where) statement.Ours += " AND " + where->Ours;
        } else {
            statement.Ours += " FROM " + name + " INNER JOIN " + name + " s ON " + key;
            if (where) statement.Ours += " WHERE " + where->Ours;
        }
        statement.Theirs += " FROM " + name + " s WHERE " + key + (where ? " AND " + where->Theirs : "");
        statement.Ours += CommitInterval();
        return statement;
    }

    enum class Joined { None, Rates, Self };

    // The rows that meet no row of the copy of their table ("LEFT JOIN ...
    // s ON ... WHERE s.Id IS NULL"; SQLite's NOT EXISTS): a deleted row may
    // have been the only partner of another, which stays all the same.
    ChangeText UnmatchedDelete(const TableInfo& table) {
        const std::string name = table.Name;
        const std::string key = "s.Id = " + name + ".Id + " + std::to_string(R.Int(1, 3));
        const std::string head = "DELETE FROM " + name;
        ChangeText statement{head + " LEFT JOIN " + name + " s ON " + key + " WHERE s.Id IS NULL",
                             head + " WHERE NOT EXISTS (SELECT 1 FROM " + name + " s WHERE " + key + ")"};
        if (R.Chance(60)) {
            const Expr where = Over(ScopeOf(table, name + "."), false).Condition(R.Int(0, 2));
            statement.Ours += " AND (" + where.Ours + ")";
            statement.Theirs += " AND (" + where.Theirs + ")";
        }
        statement.Ours += CommitInterval();
        return statement;
    }

    ChangeText Delete(int target, Joined join) {
        const TableInfo& table = Tables[size_t(target)];
        if (join == Joined::Self && R.Chance(25)) return UnmatchedDelete(table);
        const std::string name = table.Name;
        Scope scope = ScopeOf(table);
        if (join == Joined::Rates) {
            const Scope rates = ScopeOf(Tables[Rates], "r.");
            scope.insert(scope.end(), rates.begin(), rates.end());
        }
        std::optional<Expr> where;
        if (join == Joined::Self) {
            // Any number of rows of the copy may meet a target row: a DELETE
            // takes each row once either way.
            scope = SelfJoinScope(table);
            if (R.Chance(70)) where = Over(scope, false).Condition(R.Int(0, 2));
        } else if (join == Joined::Rates || !R.Chance(3)) {
            where = Where(table, scope);
        }
        const std::string head = "DELETE FROM " + name;
        ChangeText statement{head, head};
        if (join != Joined::None) {
            const std::string key =
                join == Joined::Rates ? JoinKey(table)
                : R.Chance(50)      ? "s.Id = " + name + ".Id + " + std::to_string(R.Int(1, 3))
                                    : "s.Grp = " + name + ".Grp AND s.Qty > " + name + ".Qty";
            const std::string other = join == Joined::Rates ? "Rates r" : name + " s";
            if (R.Chance(50)) {
                statement.Ours += ", " + other + " WHERE " + key;
                if (where) statement.Ours += " AND " + where->Ours;
            } else {
                statement.Ours += " INNER JOIN " + other + " ON " + key;
                if (where) statement.Ours += " WHERE " + where->Ours;
            }
            statement.Theirs += " WHERE EXISTS (SELECT 1 FROM " + other + " WHERE " + key +
                                (where ? " AND " + where->Theirs : "") + ")";
        } else if (where) {
            statement.Ours += " WHERE " + where->Ours;
            statement.Theirs += " WHERE " + where->Theirs;
        }
        statement.Ours += CommitInterval();
        return statement;
    }

    Random& R;
    const std::vector<TableInfo>& Tables;
    bool Open = false;  // inside a transaction the test started
    int Left = 0;       // statements before it ends
};

// ---------------------------------------------------------------------------
// Running and comparing

// Every row of `table` here, read with a cursor, sorted.
Rows OurTable(TDataDirectory& database, const TableInfo& table) {
    TDataCursor cursor(database);
    cursor.SetTableName(table.Name);
    cursor.OpenCursor();
    Rows rows = ResultRows(cursor);
    cursor.CloseCursor();
    NormaliseZero(rows);
    std::sort(rows.begin(), rows.end());
    return rows;
}

Rows SqliteTable(SqliteSide& sqlite, const TableInfo& table) {
    std::vector<std::string> names;
    std::vector<Kind> kinds;
    for (const ColumnInfo& column : table.Columns) {
        names.push_back(column.Name);
        kinds.push_back(column.Type);
    }
    Rows rows;
    std::string error;
    if (!sqlite.Query("SELECT " + Join(names, ", ") + " FROM " + table.Name, kinds, rows, error))
        ADD_FAILURE() << "sqlite: " << error;
    NormaliseZero(rows);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// What the tables here and on SQLite hold differently, "" when nothing;
// `counts` takes each table's row count.
std::string TableDifferences(TDataDirectory& database, SqliteSide& sqlite, const std::vector<TableInfo>& tables,
                             std::vector<int>& counts) {
    std::ostringstream differences;
    for (size_t t = 0; t < tables.size(); ++t) {
        const Rows ours = OurTable(database, tables[t]), theirs = SqliteTable(sqlite, tables[t]);
        counts[t] = int(theirs.size());
        if (RowsAgree(ours, theirs)) continue;
        differences << tables[t].Name << ": ours " << ours.size() << " rows, sqlite " << theirs.size()
                    << " rows\nonly ours:\n"
                    << Show(Missing(ours, theirs), 20) << "only sqlite:\n"
                    << Show(Missing(theirs, ours), 20);
    }
    return differences.str();
}

// The first column of `table` whose values SQLite finds beyond its bound.
std::optional<std::pair<std::string, std::string>> OutOfBounds(SqliteSide& sqlite, const TableInfo& table) {
    for (const ColumnInfo& column : table.Columns) {
        if (column.Type == Kind::Text || column.Type == Kind::Bool) continue;
        char bound[32];
        if (column.Type == Kind::Float)
            std::snprintf(bound, sizeof bound, "%.1f", FloatBound);
        else
            std::snprintf(bound, sizeof bound, "%" PRId64, column.Type == Kind::Int ? IntBound : LargeBound);
        Rows rows;
        std::string error;
        sqlite.Query(std::string("SELECT COUNT(*) FROM ") + table.Name + " WHERE abs(" + column.Name + ") > " + bound,
                     {Kind::Int}, rows, error);
        if (!rows.empty() && rows[0][0] != "0") return std::make_pair(std::string(column.Name), std::string(bound));
    }
    return std::nullopt;
}

// The session's own database object, so that a transaction a statement
// starts is the one its tables write in, with every table made on both sides.
TDataDirectory& MakeAllTables(SqlProgram& program, SqliteSide& sqlite, const std::vector<TableInfo>& tables,
                              const Profile& profile, Random& random) {
    TDataDirectory& database =
        *program.Program.Session->OpenDatabase("", program.Folder.Engine(), false, true, false);
    for (int t = 0; t < TableCount; ++t)
        MakeBoth(program, database, sqlite, tables[size_t(t)],
                 MakeRows(tables[size_t(t)], profile.RowCounts[t], profile, random));
    return database;
}

class DataChangeDifferential : public ::testing::TestWithParam<Profile> {};

TEST_P(DataChangeDifferential, AgreesWithSqlite) {
    Profile profile = GetParam();
    profile.Seed = uint32_t(EnvInt("VARNOK_SQL_DIFF_SEED", int(profile.Seed)));
    const int statements = EnvInt("VARNOK_SQL_DIFF_QUERIES", StatementsPerSeed);
    Random random(profile.Seed);
    const std::vector<TableInfo> tables = MakeTables();
    SqlProgram program;
    SqliteSide sqlite;
    TDataDirectory& database = MakeAllTables(program, sqlite, tables, profile, random);
    ChangeGenerator generator(random, tables);
    std::vector<int> counts(profile.RowCounts, profile.RowCounts + TableCount);
    std::string history;
    std::optional<ChangeText> setBack;
    for (int n = 0; n < statements; ++n) {
        const ChangeText statement = setBack ? *setBack : generator.Next(counts);
        setBack.reset();
        history += "  " + std::to_string(n) + " ours:   " + statement.Ours + "\n" + "  " + std::to_string(n) +
                   " sqlite: " + statement.Theirs + "\n";
        const std::string where = "seed " + std::to_string(profile.Seed) + ", statement " + std::to_string(n) +
                                  "; the statements so far:\n" + history;
        if (std::getenv("VARNOK_SQL_DIFF_SHOW") != nullptr) {
            std::printf("%d: %s\n", n, statement.Ours.c_str());
            std::fflush(stdout);  // shown even when the statement crashes
        }
        int expected = 0;
        std::string error;
        if (!sqlite.Change(statement.Theirs, expected, error)) {
            ADD_FAILURE() << where << "SQLite refused its form: " << error;
            return;
        }
        int32_t actual = 0;
        try {
            actual = OurChange(database, statement.Ours);
        } catch (const std::exception& e) {
            ADD_FAILURE() << where << "raised: " << e.what();
            return;
        }
        std::string differences;
        if (actual != expected && !statement.Transaction)
            differences = "rows reported: ours " + std::to_string(actual) + ", sqlite " + std::to_string(expected) + "\n";
        differences += TableDifferences(database, sqlite, tables, counts);
        const bool agrees = differences.empty();
        if (!agrees) {
            // The tables differ from here on: the seed ends.
            ADD_FAILURE() << where << differences;
            return;
        }
        for (int t = 0; t < TableCount && !setBack; ++t)
            if (const auto beyond = OutOfBounds(sqlite, tables[size_t(t)]))
                setBack = generator.SetBack(t, beyond->first, beyond->second);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DataChangeDifferential, ::testing::ValuesIn(Profiles),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                             return "Seed" + std::to_string(info.param.Seed);
                         });

// ---------------------------------------------------------------------------
// Parameters: one preparation of a data change, executed again with new
// values each time, so that the values are bound and checked anew.

TEST(DataChangeDifferentialParameters, RebindingAgreesWithSqlite) {
    const Profile& profile = Profiles[0];
    Random random(profile.Seed);
    const std::vector<TableInfo> tables = MakeTables();
    SqlProgram program;
    SqliteSide sqlite;
    TDataDirectory& database = MakeAllTables(program, sqlite, tables, profile, random);
    std::vector<int> counts(TableCount);

    struct Case {
        std::string Ours, Theirs;
        int Parameters;
        int Low, High;  // of the values drawn
        int Nullable;   // the parameter that is NULL in one round, -1 none
    };
    const std::vector<Case> cases = {
        {"UPDATE Stock SET Qty = Qty + ? WHERE Grp = ?", "UPDATE Stock SET Qty = Qty + ?1 WHERE Grp IS ?2", 2, 0,
         profile.Groups, 0},
        {"INSERT INTO Stock (Id, Grp, Code, Rate, Qty) VALUES (?, ?, 'p', 1.5, ?)",
         "INSERT INTO Stock (Id, Grp, Code, Rate, Qty) VALUES (?1, ?2, 'p', 1.5, ?3)", 3, -5, 5, 2},
        {"UPDATE Rates SET RInt = ? WHERE RKey IN (SELECT q.Grp FROM Stock q WHERE q.Qty > ?)",
         "UPDATE Rates SET RInt = ?1 WHERE RKey IN (SELECT q.Grp FROM Stock q WHERE coalesce(q.Qty > ?2, 0))", 2, -30,
         30, 0},
        {"DELETE FROM Moves WHERE Qty BETWEEN ? AND ? AND Grp <> ?",
         "DELETE FROM Moves WHERE (CASE WHEN Qty IS NULL THEN ?1 IS NULL ELSE coalesce(Qty >= ?1, 0) END) AND "
         "(CASE WHEN Qty IS NULL THEN ?2 IS NULL ELSE coalesce(Qty <= ?2, 0) END) AND Grp IS NOT ?3",
         3, -30, 30, -1},
    };
    for (const Case& c : cases) {
        try {
            TQueryStatement statement(database);
            statement.PrepareStatement(c.Ours);
            for (int round = 0; round < 8; ++round) {
                std::vector<std::optional<int32_t>> values;
                for (int p = 0; p < c.Parameters; ++p) {
                    if (round == 3 && p == c.Nullable)
                        values.push_back(std::nullopt);
                    else
                        values.push_back(random.Int(c.Low, c.High));
                }
                std::string shown;
                for (const auto& v : values) shown += (v ? std::to_string(*v) : "NULL") + " ";
                int expected = 0;
                std::string error;
                ASSERT_TRUE(sqlite.Change(c.Theirs, expected, error, values)) << c.Theirs << ": " << error;
                IntegerParameters parameters(values);
                TDataCursor* result = nullptr;
                std::string plan;
                statement.ExecuteStatement(result, uint16_t(values.size()), parameters.Pointers.data(),
                                           int32_t(values.size()), parameters.Record.data(),
                                           int32_t(parameters.Record.size()), false, plan);
                EXPECT_EQ(statement.RowsAffected, expected) << c.Ours << " round " << round << " with " << shown;
                const std::string differences = TableDifferences(database, sqlite, tables, counts);
                ASSERT_EQ(differences, "") << c.Ours << " round " << round << " with " << shown;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.Ours << " raised: " << e.what();
        }
    }
}

}  // namespace
