// What the differential tests against SQLite share: random values drawn from
// a seed, the same table made with the cursor here and with SQLite's own
// statements there, an expression generator that writes each expression in
// both dialects, our statement's visible answer, the comparison of answers as
// multisets of row texts, and a multiset model of the set operations SQLite
// lacks. The dialect rules the generator follows are in
// select_differential_test.cpp's head comment; dml_differential_test.cpp adds
// those of data changes, join_differential_test.cpp those of long joins.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/sql/sql_test_support.h"

namespace varnok4_test::differential {

using namespace varnok4;

using Rows = std::vector<std::vector<std::string>>;

enum class Kind { Int, Large, Float, Text, Bool };

// A table's column; field numbers are positions + 1.
struct ColumnInfo {
    const char* Name;
    Kind Type;
    uint8_t FieldType;
    uint16_t Size;
    bool Required = false;            // NOT NULL
    const char* Default = nullptr;    // the default's text, none when null
};

// The single-table queries' table.
inline constexpr ColumnInfo Columns[] = {
    {"Id", Kind::Int, dtInteger, 0},     {"Qty", Kind::Int, dtInteger, 0},   {"Big", Kind::Large, dtLargeInt, 0},
    {"Price", Kind::Float, dtFloat, 0}, {"Name", Kind::Text, dtString, 12}, {"Flag", Kind::Bool, dtBoolean, 0},
    {"Grp", Kind::Int, dtInteger, 0},
};
inline constexpr int ColumnCount = int(std::size(Columns));
enum ColumnIndex { IdColumn, QtyColumn, BigColumn, PriceColumn, NameColumn, FlagColumn, GrpColumn };
inline constexpr const char TableName[] = "Items";

// One value of a row; NULL when absent.
struct Value {
    std::optional<int64_t> Number;  // integers, largeints, booleans
    std::optional<double> Real;
    std::optional<std::string> Text;
    bool IsNull() const { return !Number && !Real && !Text; }
};

inline int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

class Random {
public:
    explicit Random(uint32_t seed) : Engine(seed) {}
    int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(Engine); }
    int64_t Int64(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(Engine); }
    bool Chance(int percent) { return Int(0, 99) < percent; }
    template <class T>
    const T& Pick(const std::vector<T>& items) {
        return items[size_t(Int(0, int(items.size()) - 1))];
    }
    template <class T>
    void Shuffle(std::vector<T>& items) {
        for (size_t n = items.size(); n > 1; --n) std::swap(items[n - 1], items[size_t(Int(0, int(n) - 1))]);
    }

private:
    std::mt19937 Engine;
};

inline std::string RandomText(Random& random, bool forPattern = false) {
    static const char letters[] = "aAbBcZ";
    std::string text;
    const int length = random.Int(1, 4);
    for (int i = 0; i < length; ++i) {
        if (!forPattern && random.Chance(8))
            text += random.Chance(50) ? '_' : '%';
        else
            text += letters[random.Int(0, int(std::strlen(letters)) - 1)];
    }
    return text;
}

// One or two letters of four: texts that often meet their equals.
inline std::string ShortText(Random& random) {
    static const char letters[] = "aAbZ";
    std::string text(size_t(random.Int(1, 2)), 'a');
    for (char& c : text) c = letters[random.Int(0, 3)];
    return text;
}

// Multiples of 0.25: exact in binary, printed exactly with two decimals.
inline double RandomQuarter(Random& random, int spread) { return random.Int(-spread, spread) * 0.25; }

// ---------------------------------------------------------------------------
// Both databases

// Makes table `name` of `columns` (field numbers are positions + 1) with the
// given indexes and locale and appends `rows` to it.
inline void FillTable(SqlProgram& program, const char* name, std::span<const ColumnInfo> columns,
               const std::function<std::vector<TIndexDescriptor>(const std::vector<TFieldDescriptor>&)>& indexes,
               const std::vector<std::vector<Value>>& rows, uint32_t localeId = 0) {
    std::vector<TFieldDescriptor> fields;
    for (size_t c = 0; c < columns.size(); ++c) {
        fields.push_back(MakeField(int16_t(c + 1), columns[c].Name, columns[c].FieldType, columns[c].Size));
        fields.back().SetRequired(columns[c].Required);
        if (columns[c].Default != nullptr) fields.back().SetDefaultText(columns[c].Default);
    }
    CursorTableDefinition definition(fields, indexes(LayOut(fields)));
    definition.Files.LocaleId = localeId;
    program.MakeTable(name, definition);
    auto cursor = program.Open(name, true);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (const std::vector<Value>& row : rows) {
        cursor->InitRecordBuffer(record.data());
        for (size_t c = 0; c < columns.size(); ++c) {
            const Value& v = row[c];
            const int32_t n = int32_t(c + 1);
            if (v.IsNull()) {
                cursor->PutField(n, record.data(), nullptr);
                continue;
            }
            switch (columns[c].FieldType) {
                case dtInteger: {
                    const int32_t x = int32_t(*v.Number);
                    cursor->PutField(n, record.data(), &x);
                    break;
                }
                case dtLargeInt: cursor->PutField(n, record.data(), &*v.Number); break;
                case dtBoolean: {
                    const int16_t x = int16_t(*v.Number);
                    cursor->PutField(n, record.data(), &x);
                    break;
                }
                case dtFloat: cursor->PutField(n, record.data(), &*v.Real); break;
                default: cursor->PutField(n, record.data(), v.Text->c_str()); break;
            }
        }
        cursor->AppendRecord(record.data());
    }
    cursor->CloseCursor();
}

class SqliteSide {
public:
    SqliteSide() {
        sqlite3_open(":memory:", &Db);
        Execute("PRAGMA case_sensitive_like=ON");
        Execute("CREATE TABLE Items(Id INTEGER, Qty INTEGER, Big INTEGER, Price REAL, Name TEXT, Flag INTEGER, "
                "Grp INTEGER)");
    }
    ~SqliteSide() { sqlite3_close(Db); }
    SqliteSide(const SqliteSide&) = delete;
    SqliteSide& operator=(const SqliteSide&) = delete;

    void Execute(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << "sqlite: " << (error != nullptr ? error : "?") << " in " << sql;
            sqlite3_free(error);
        }
    }

    void Fill(const std::vector<std::vector<Value>>& rows, const std::string& table = TableName) {
        Execute("BEGIN");
        sqlite3_stmt* insert = nullptr;
        std::string text = "INSERT INTO " + table + " VALUES(";
        for (size_t c = 0; c < (rows.empty() ? 0 : rows.front().size()); ++c) text += c > 0 ? ", ?" : "?";
        sqlite3_prepare_v2(Db, (text + ")").c_str(), -1, &insert, nullptr);
        for (const std::vector<Value>& row : rows) {
            for (int c = 0; c < int(row.size()); ++c) {
                const Value& v = row[size_t(c)];
                if (v.Number)
                    sqlite3_bind_int64(insert, c + 1, *v.Number);
                else if (v.Real)
                    sqlite3_bind_double(insert, c + 1, *v.Real);
                else if (v.Text)
                    sqlite3_bind_text(insert, c + 1, v.Text->c_str(), -1, SQLITE_TRANSIENT);
                else
                    sqlite3_bind_null(insert, c + 1);
            }
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Execute("COMMIT");
    }

    // Runs one data change with integer parameters `binds` (nullopt: NULL);
    // false with `error` set when SQLite refuses it.
    bool Change(const std::string& sql, int& changes, std::string& error,
                const std::vector<std::optional<int32_t>>& binds = {}) {
        sqlite3_stmt* statement = Prepare(sql, binds, error);
        if (statement == nullptr) return false;
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(Db);
        sqlite3_finalize(statement);
        changes = sqlite3_changes(Db);
        return rc == SQLITE_DONE;
    }

    // The rows of `sql` as text, the columns formatted by `kinds`; `binds`
    // are integer parameters (nullopt: NULL). False with `error` set when
    // SQLite refuses the text.
    bool Query(const std::string& sql, const std::vector<Kind>& kinds, Rows& rows, std::string& error,
               const std::vector<std::optional<int32_t>>& binds = {}) {
        sqlite3_stmt* statement = Prepare(sql, binds, error);
        if (statement == nullptr) return false;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c)
                row.push_back(FieldText(statement, c, size_t(c) < kinds.size() ? kinds[size_t(c)] : Kind::Text));
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(Db);
        sqlite3_finalize(statement);
        return rc == SQLITE_DONE;
    }

private:
    // `sql` prepared with `binds` bound; nil with `error` set when SQLite refuses it.
    sqlite3_stmt* Prepare(const std::string& sql, const std::vector<std::optional<int32_t>>& binds,
                          std::string& error) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(Db);
            return nullptr;
        }
        for (size_t i = 0; i < binds.size(); ++i) {
            if (binds[i])
                sqlite3_bind_int(statement, int(i + 1), *binds[i]);
            else
                sqlite3_bind_null(statement, int(i + 1));
        }
        return statement;
    }

    static std::string FieldText(sqlite3_stmt* statement, int c, Kind kind) {
        char text[64];
        switch (sqlite3_column_type(statement, c)) {
            case SQLITE_NULL: return "NULL";
            case SQLITE_INTEGER:
                if (kind == Kind::Bool) return sqlite3_column_int64(statement, c) != 0 ? "TRUE" : "FALSE";
                if (kind == Kind::Float) {
                    std::snprintf(text, sizeof text, "%.15g", double(sqlite3_column_int64(statement, c)));
                    return text;
                }
                return std::to_string(sqlite3_column_int64(statement, c));
            case SQLITE_FLOAT: std::snprintf(text, sizeof text, "%.15g", sqlite3_column_double(statement, c)); return text;
            default: return reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        }
    }

    sqlite3* Db = nullptr;
};

// -0 and 0 are one value to both sides' comparisons; only the text differs.
inline void NormaliseZero(Rows& rows) {
    for (auto& row : rows)
        for (std::string& field : row)
            if (field == "-0") field = "0";
}

// ---------------------------------------------------------------------------
// Expressions, written in both dialects

struct Expr {
    std::string Ours;
    std::string Theirs;
    Kind Type;
    bool HasColumn = false;
};

inline Kind Wider(Kind a, Kind b) {
    if (a == Kind::Float || b == Kind::Float) return Kind::Float;
    if (a == Kind::Large || b == Kind::Large) return Kind::Large;
    return Kind::Int;
}

class Generator {
public:
    explicit Generator(Random& random) : R(random) {}

    Expr Column(int c) { return {Columns[c].Name, Columns[c].Name, Columns[c].Type, true}; }

    Expr Literal(Kind kind) {
        char text[64];
        switch (kind) {
            case Kind::Int: {
                const int v = R.Int(-60, 60);
                std::snprintf(text, sizeof text, v < 0 ? "(%d)" : "%d", v);
                break;
            }
            case Kind::Large: {
                const int64_t v = R.Int64(-3000000000000LL, 3000000000000LL);
                std::snprintf(text, sizeof text, v < 0 ? "(%" PRId64 ")" : "%" PRId64, v);
                break;
            }
            case Kind::Float: {
                const double v = RandomQuarter(R, 200);
                std::snprintf(text, sizeof text, v < 0 ? "(%.2f)" : "%.2f", v);
                break;
            }
            case Kind::Text: {
                const std::string t = "'" + ShortText(R) + "'";
                return {t, t, kind};
            }
            case Kind::Bool: return R.Chance(50) ? Expr{"TRUE", "1", kind} : Expr{"FALSE", "0", kind};
        }
        return {text, text, kind};
    }

    // A constant that keeps its value when it takes the type `to` of the
    // expression it is compared with.
    Expr LiteralFor(Kind to) {
        if (to == Kind::Int) return Literal(Kind::Int);
        if (to == Kind::Large) return Literal(R.Chance(50) ? Kind::Int : Kind::Large);
        if (to == Kind::Float) return Literal(R.Pick(std::vector<Kind>{Kind::Int, Kind::Float, Kind::Float}));
        return Literal(to);
    }

    // A value of `kind` (numbers: of any numeric kind no wider than asked).
    Expr Value(Kind kind, int depth) {
        if (depth <= 0 || R.Chance(35)) return Leaf(kind);
        switch (kind) {
            case Kind::Int: {
                const int form = R.Int(0, 3);
                if (form == 0) return Binary(Value(Kind::Int, depth - 1), "+", Value(Kind::Int, depth - 1));
                if (form == 1) return Binary(Value(Kind::Int, depth - 1), "-", Value(Kind::Int, depth - 1));
                if (form == 2) return Binary(Value(Kind::Int, depth - 1), "*", Small());
                return Case(kind, depth);
            }
            case Kind::Large: {
                const int form = R.Int(0, 2);
                if (form == 0) return Binary(Leaf(Kind::Large), R.Chance(50) ? "+" : "-", Value(Kind::Int, depth - 1));
                if (form == 1) return Binary(Leaf(Kind::Large), "*", Small());
                return Case(kind, depth);
            }
            case Kind::Float: {
                const int form = R.Int(0, 4);
                if (form == 0) return Binary(Value(Kind::Float, depth - 1), "+", Value(Kind::Int, depth - 1));
                if (form == 1) return Binary(Value(Kind::Float, depth - 1), "-", Value(Kind::Float, depth - 1));
                if (form == 2) return Binary(Leaf(Kind::Float), "*", Leaf(Kind::Float));
                // Quotients are inexact: none where the order of summing could show.
                if (Exact) return Binary(Value(Kind::Float, depth - 1), "*", Small());
                if (form == 3) return Binary(Value(Kind::Int, depth - 1), "/", Value(Kind::Int, depth - 1));
                return Binary(Value(Kind::Float, depth - 1), "/", Leaf(Kind::Float));
            }
            case Kind::Text: {
                const Expr inner = Leaf(Kind::Text);
                const char* function = R.Chance(50) ? "UPPER" : "LOWER";
                return {std::string(function) + "(" + inner.Ours + ")", std::string(function) + "(" + inner.Theirs + ")",
                        Kind::Text, inner.HasColumn};
            }
            case Kind::Bool: return Leaf(kind);
        }
        return Leaf(kind);
    }

    // A condition: two-valued on both sides.
    Expr Condition(int depth) {
        if (depth > 0 && R.Chance(40)) {
            const int form = R.Int(0, 2);
            if (form == 0) {
                const Expr c = Condition(depth - 1);
                return {"NOT (" + c.Ours + ")", "NOT (" + c.Theirs + ")", Kind::Bool, c.HasColumn};
            }
            const Expr a = Condition(depth - 1), b = Condition(depth - 1);
            const char* op = form == 1 ? " AND " : " OR ";
            return {"(" + a.Ours + op + b.Ours + ")", "(" + a.Theirs + op + b.Theirs + ")", Kind::Bool,
                    a.HasColumn || b.HasColumn};
        }
        switch (R.Int(0, 9)) {
            case 0:
            case 1:
            case 2: return Comparison(Numeric());
            case 3: return Comparison(Kind::Text);
            case 4: return Between(R.Chance(70) ? Numeric() : Kind::Text);
            case 5: return InList(R.Chance(70) ? Numeric() : Kind::Text);
            case 6: return Like();
            case 7: return NullTest();
            case 8: return BooleanColumn();
            default: return R.Chance(15) ? Literal(Kind::Bool) : Comparison(Numeric());
        }
    }

    // x op y with our NULL rules written out for SQLite.
    Expr Compare(const Expr& a, const std::string& op, const Expr& b) {
        const std::string ours = a.Ours + " " + op + " " + b.Ours;
        std::string theirs;
        if (op == "=")
            theirs = "(" + a.Theirs + " IS " + b.Theirs + ")";
        else if (op == "<>")
            theirs = "(" + a.Theirs + " IS NOT " + b.Theirs + ")";
        else if (a.Type == Kind::Text)
            theirs = "(coalesce(" + a.Theirs + ", '') " + op + " coalesce(" + b.Theirs + ", ''))";
        else if (op == ">" || op == "<")
            theirs = "coalesce(" + a.Theirs + " " + op + " " + b.Theirs + ", 0)";
        else
            theirs = "(CASE WHEN " + a.Theirs + " IS NULL THEN " + b.Theirs + " IS NULL ELSE coalesce(" + a.Theirs +
                     " " + op + " " + b.Theirs + ", 0) END)";
        return {ours, theirs, Kind::Bool, a.HasColumn || b.HasColumn};
    }

    Kind Numeric() { return R.Pick(std::vector<Kind>{Kind::Int, Kind::Int, Kind::Large, Kind::Float}); }

    Expr Operand(Kind kind) { return Value(kind, R.Int(0, 2)); }

    // The right side of a comparison with `left`: a column expression of the
    // same family, or a constant that converts to left's type unchanged.
    Expr RightOf(const Expr& left) {
        if (R.Chance(30)) {
            const Expr right = Operand(left.Type == Kind::Text ? Kind::Text : Numeric());
            if (right.HasColumn || left.Type == Kind::Text || Wider(left.Type, right.Type) == left.Type) return right;
        }
        return LiteralFor(left.Type);
    }

    Expr Comparison(Kind kind) {
        static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
        const Expr left = Operand(kind);
        return Compare(left, R.Pick(ops), RightOf(left));
    }

    Expr Between(Kind kind) {
        const Expr x = Operand(kind), low = RightOf(x), high = RightOf(x);
        const bool negated = R.Chance(30);
        const std::string ours = x.Ours + (negated ? " NOT" : "") + " BETWEEN " + low.Ours + " AND " + high.Ours;
        const std::string both = "(" + Compare(x, ">=", low).Theirs + " AND " + Compare(x, "<=", high).Theirs + ")";
        return {ours, negated ? "NOT " + both : both, Kind::Bool, true};
    }

    Expr InList(Kind kind) {
        const Expr x = Operand(kind);
        const bool negated = R.Chance(30);
        std::string ours = x.Ours + (negated ? " NOT IN (" : " IN ("), theirs;
        const int count = R.Int(1, 4);
        for (int i = 0; i < count; ++i) {
            const Expr item = R.Chance(10) ? Expr{"NULL", "NULL", x.Type} : LiteralFor(x.Type);
            ours += (i > 0 ? ", " : "") + item.Ours;
            theirs += (i > 0 ? " OR " : "") + Compare(x, "=", item).Theirs;
        }
        ours += ")";
        theirs = "(" + theirs + ")";
        return {ours, negated ? "NOT " + theirs : theirs, Kind::Bool, true};
    }

    Expr Like() {
        // Every pattern holds a literal character: '%' alone matches NULL here.
        std::string pattern;
        if (R.Chance(50)) pattern += '%';
        pattern += ShortText(R);
        if (R.Chance(30)) pattern += '_';
        if (R.Chance(60)) pattern += '%';
        if (R.Chance(20)) pattern.insert(pattern.begin() + R.Int(0, int(pattern.size())), '_');
        const Expr x = Value(Kind::Text, 1);
        const bool negated = R.Chance(30);
        const std::string match = "coalesce(" + x.Theirs + " LIKE '" + pattern + "', 0)";
        return {x.Ours + (negated ? " NOT LIKE '" : " LIKE '") + pattern + "'", negated ? "NOT " + match : match,
                Kind::Bool, true};
    }

    Expr NullTest() {
        const Expr x = Operand(R.Pick(std::vector<Kind>{Kind::Int, Kind::Large, Kind::Float, Kind::Text, Kind::Bool}));
        const char* test = R.Chance(50) ? " IS NULL" : " IS NOT NULL";
        return {x.Ours + test, "(" + x.Theirs + test + ")", Kind::Bool, true};
    }

    Expr BooleanColumn() {
        const Expr b = PickColumn ? PickColumn(Kind::Bool) : Column(FlagColumn);
        switch (R.Int(0, 3)) {
            case 0: return {b.Ours, "(" + b.Theirs + " IS 1)", Kind::Bool, true};
            case 1: return {"NOT " + b.Ours, "NOT (" + b.Theirs + " IS 1)", Kind::Bool, true};
            case 2: return {b.Ours + " = TRUE", "(" + b.Theirs + " IS 1)", Kind::Bool, true};
            default: return {b.Ours + " <> FALSE", "(" + b.Theirs + " IS NOT 0)", Kind::Bool, true};
        }
    }

private:
    Expr Leaf(Kind kind) {
        if (R.Chance(20)) return Literal(kind == Kind::Large && R.Chance(50) ? Kind::Int : kind);
        if (PickColumn) return PickColumn(kind);
        switch (kind) {
            case Kind::Int: return Column(R.Pick(std::vector<int>{IdColumn, QtyColumn, QtyColumn, GrpColumn}));
            case Kind::Large: return Column(BigColumn);
            case Kind::Float: return R.Chance(70) ? Column(PriceColumn) : Column(QtyColumn);
            case Kind::Text: return Column(NameColumn);
            case Kind::Bool: return Column(FlagColumn);
        }
        return Column(IdColumn);
    }

    // A small factor, so that products stay far from overflow.
    Expr Small() {
        const int v = R.Int(-3, 5);
        const std::string text = v < 0 ? "(" + std::to_string(v) + ")" : std::to_string(v);
        return {text, text, Kind::Int};
    }

    Expr Binary(const Expr& a, const char* op, const Expr& b) {
        const bool column = a.HasColumn || b.HasColumn;
        if (std::strcmp(op, "/") == 0) {
            // A quotient is a float here even of integers; SQLite divides
            // integers as integers.
            const std::string left = a.Type == Kind::Float || b.Type == Kind::Float ? a.Theirs
                                                                                   : "CAST(" + a.Theirs + " AS REAL)";
            return {"(" + a.Ours + " / " + b.Ours + ")", "(" + left + " / " + b.Theirs + ")", Kind::Float, column};
        }
        return {"(" + a.Ours + " " + op + " " + b.Ours + ")", "(" + a.Theirs + " " + op + " " + b.Theirs + ")",
                Wider(a.Type, b.Type), column};
    }

    // A CASE holds no further CASE, so that the generation ends.
    Expr Case(Kind kind, int depth) {
        if (InCase) return Leaf(kind);
        InCase = true;
        const Expr when = Condition(1), then = Value(kind, depth - 1), otherwise = Value(kind, depth - 1);
        InCase = false;
        const Kind type = Wider(then.Type, otherwise.Type);
        const bool column = when.HasColumn || then.HasColumn || otherwise.HasColumn;
        if (!NeverNull && R.Chance(20))
            return {"CASE WHEN " + when.Ours + " THEN " + then.Ours + " END",
                    "CASE WHEN " + when.Theirs + " THEN " + then.Theirs + " END", then.Type, column};
        return {"CASE WHEN " + when.Ours + " THEN " + then.Ours + " ELSE " + otherwise.Ours + " END",
                "CASE WHEN " + when.Theirs + " THEN " + then.Theirs + " ELSE " + otherwise.Theirs + " END", type, column};
    }

    Random& R;
    bool InCase = false;

public:
    // Set while an argument of SUM or AVG is made: no quotients.
    bool Exact = false;
    // Set while a value for a column that refuses NULL is made: no CASE
    // without ELSE (the leaves must then be never NULL too).
    bool NeverNull = false;
    // When set, picks the column a leaf of `kind` reads (or a constant):
    // the tables of data changes have columns of their own.
    std::function<Expr(Kind)> PickColumn;
};

inline std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? separator : "") + parts[i];
    return text;
}

inline std::string Show(const Rows& rows, size_t limit = 12) {
    std::ostringstream text;
    for (size_t i = 0; i < rows.size() && i < limit; ++i) {
        text << "  ";
        for (size_t c = 0; c < rows[i].size(); ++c) text << (c > 0 ? " | " : "") << rows[i][c];
        text << "\n";
    }
    if (rows.size() > limit) text << "  ... " << rows.size() << " rows\n";
    return text.str();
}

// The result's rows from its start, each with its RecordID in front; with
// `visibleOnly` the hidden columns are left out.
inline Rows RowsWithIds(TDataCursor& result, bool visibleOnly = true) {
    Rows rows;
    std::vector<uint8_t> record(size_t(result.RecordSize), 0);
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) {
        std::vector<std::string> row{std::to_string(TDataCursor::GetRecordID(record.data()))};
        for (int32_t n = 1; n <= result.FieldCount; ++n)
            if (!visibleOnly || !result.GetFieldDescriptor(n)->Hidden())
                row.push_back(ResultFieldText(result, record.data(), n));
        rows.push_back(std::move(row));
    }
    return rows;
}

// A parameter record of integer values (nullopt: NULL), one field each.
struct IntegerParameters {
    explicit IntegerParameters(const std::vector<std::optional<int32_t>>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            Fields.push_back(MakeField(int16_t(i + 1), "P" + std::to_string(i + 1), dtInteger));
            Fields.back().SetNullOffset(uint16_t(i * 5));
        }
        Record.assign(values.size() * 5, 0);
        for (size_t i = 0; i < values.size(); ++i) {
            Pointers.push_back(&Fields[i]);
            if (!values[i]) continue;
            Record[i * 5] = 1;
            std::memcpy(&Record[i * 5 + 1], &*values[i], 4);
        }
    }
    std::vector<TFieldDescriptor> Fields;
    std::vector<const TFieldDescriptor*> Pointers;
    std::vector<uint8_t> Record;
};

// Executes a prepared statement with integer parameters; nil when it gives no
// result.
inline TDataCursor* ExecuteWithIntegers(TQueryStatement& statement, const std::vector<std::optional<int32_t>>& values,
                                        bool plan = false) {
    IntegerParameters parameters(values);
    TDataCursor* result = nullptr;
    std::string planText;
    statement.ExecuteStatement(result, uint16_t(values.size()), parameters.Pointers.data(), int32_t(values.size()),
                               parameters.Record.data(), int32_t(parameters.Record.size()), plan, planText);
    return result;
}

// The rows, RecordIDs included, that `text` prepared afresh gives with
// `values`: what a kept statement executed again must give.
inline Rows FreshAnswer(SqlProgram& program, const std::string& text, const std::vector<std::optional<int32_t>>& values) {
    auto fresh = program.Prepare(text);
    TDataCursor* result = ExecuteWithIntegers(*fresh, values);
    EXPECT_NE(result, nullptr) << text;
    return result != nullptr ? RowsWithIds(*result, false) : Rows{};
}

// Equal texts, or numbers within a relative tolerance.
inline bool FieldsAgree(const std::string& a, const std::string& b) {
    if (a == b) return true;
    char* endA = nullptr;
    char* endB = nullptr;
    const double x = std::strtod(a.c_str(), &endA), y = std::strtod(b.c_str(), &endB);
    if (a.empty() || b.empty() || *endA != '\0' || *endB != '\0') return false;
    return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
}

inline bool RowsAgree(const Rows& actual, const Rows& expected) {
    if (actual.size() != expected.size()) return false;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i].size() != expected[i].size()) return false;
        for (size_t c = 0; c < actual[i].size(); ++c)
            if (!FieldsAgree(actual[i][c], expected[i][c])) return false;
    }
    return true;
}

// The rows of `rows` that `other` lacks, counted as multisets.
inline Rows Missing(const Rows& rows, const Rows& other) {
    std::map<std::vector<std::string>, int> left;
    for (const auto& row : other) ++left[row];
    Rows missing;
    for (const auto& row : rows)
        if (left[row]-- <= 0) missing.push_back(row);
    return missing;
}

// ---------------------------------------------------------------------------
// Our side's answers

// The visible result rows: the hidden columns a result keeps for its own
// work (the counts of averages) are no part of the answer.
inline Rows VisibleRows(TDataCursor& cursor) {
    Rows rows = ResultRows(cursor);
    for (auto& row : rows) {
        std::vector<std::string> visible;
        for (int32_t n = 1; n <= cursor.FieldCount; ++n)
            if (!cursor.GetFieldDescriptor(n)->Hidden()) visible.push_back(row[size_t(n - 1)]);
        row = std::move(visible);
    }
    return rows;
}

// Prepares and executes `text` on a new statement and reads its answer.
inline Rows OurRows(SqlProgram& program, const std::string& text, bool live) {
    auto statement = program.NewStatement();
    statement->RequestLive = live;
    statement->PrepareStatement(text);
    TDataCursor* result = nullptr;
    std::string plan;
    statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    return result != nullptr ? VisibleRows(*result) : Rows{};
}

// Our answer to `text` sorted, every field of the result (hidden ones too)
// or only the visible ones; an error as the only row, its message after
// RaisedPrefix.
inline constexpr const char RaisedPrefix[] = "raised: ";
inline Rows OurSortedRows(SqlProgram& program, const std::string& text, bool everyField) {
    Rows rows;
    try {
        rows = everyField ? program.Rows(text) : OurRows(program, text, false);
    } catch (const std::exception& error) {
        return {{RaisedPrefix + std::string(error.what())}};
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Combines the parts' answers from left to right as the set operations do.
inline Rows CombineParts(const std::vector<Rows>& parts, const std::vector<std::string>& operations) {
    const auto counts = [](const Rows& rows) {
        std::map<std::vector<std::string>, int> counted;
        for (const auto& row : rows) ++counted[row];
        return counted;
    };
    Rows result = parts[0];
    for (size_t i = 0; i < operations.size(); ++i) {
        const std::string& operation = operations[i];
        auto mine = counts(result);
        const auto theirs = counts(parts[i + 1]);
        Rows next;
        if (operation == "UNION ALL") {
            next = result;
            next.insert(next.end(), parts[i + 1].begin(), parts[i + 1].end());
        } else if (operation == "UNION") {
            for (const auto& [row, n] : theirs) mine[row] += n;
            for (const auto& [row, n] : mine) next.push_back(row);
        } else {
            for (const auto& [row, n] : mine) {
                const auto found = theirs.find(row);
                const int other = found == theirs.end() ? 0 : found->second;
                int keep = 0;
                if (operation == "INTERSECT") keep = other > 0 ? 1 : 0;
                if (operation == "EXCEPT") keep = other > 0 ? 0 : 1;
                if (operation == "INTERSECT ALL") keep = std::min(n, other);
                if (operation == "EXCEPT ALL") keep = std::max(n - other, 0);
                for (int k = 0; k < keep; ++k) next.push_back(row);
            }
        }
        result = std::move(next);
    }
    return result;
}

}  // namespace varnok4_test::differential
