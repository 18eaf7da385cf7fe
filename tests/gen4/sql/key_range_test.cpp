// WHERE parts that one index answers as one key range, read from that range,
// against the filter path they replace.
//
// A single-table canned SELECT whose WHERE is an AND chain of comparisons of
// one indexed column with constants takes its rows from the key range (its
// COUNT(*) from the key counts). The same statement with "AND Id = Id" added
// is no single range: it goes through the filter over the table as before,
// into the same result table. Every random condition is asked both ways and
// the answers must be equal, row order included; COUNT(*) must equal the
// number of rows the filter passes, and the live result (always a filter)
// must hold the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/differential_support.h"
#include "gen4/sql/join.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/sql/source_table.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

constexpr const char Table[] = "Ranged";
constexpr int RowCount = 640;

// Id unique; K with NULLs and about four rows a value; D under a descending
// index; G leads the two-field indexes ByGK and ByGD (D descending), K the
// three-field ByKGT; T a text under a case-sensitive and a case-insensitive
// index. Rows are listed from a range that holds at most a
// sixteenth of the table (wider ones go through the filter): the values are
// spread so that narrow ranges stay under that.
constexpr ColumnInfo RangedColumns[] = {
    {"Id", Kind::Int, dtInteger, 0}, {"K", Kind::Int, dtInteger, 0}, {"D", Kind::Int, dtInteger, 0},
    {"G", Kind::Int, dtInteger, 0},  {"T", Kind::Text, dtString, 4},
};

void MakeRangedTable(SqlProgram& program, Random& random, uint32_t localeId = 0, const char* name = Table) {
    std::vector<std::vector<Value>> rows;
    std::vector<int> ids(RowCount);
    for (int n = 0; n < RowCount; ++n) ids[size_t(n)] = n + 1;
    for (int n = RowCount - 1; n > 0; --n) std::swap(ids[size_t(n)], ids[size_t(random.Int(0, n))]);
    for (int id : ids) {
        std::vector<Value> row(std::size(RangedColumns));
        row[0].Number = id;
        if (!random.Chance(10)) row[1].Number = random.Int(0, 299);
        if (!random.Chance(10)) row[2].Number = random.Int(-50, 249);
        row[3].Number = random.Int(0, 39);
        if (!random.Chance(10)) row[4].Text = ShortText(random);
        rows.push_back(std::move(row));
    }
    FillTable(program, name, RangedColumns,
              [](const std::vector<TFieldDescriptor>& laidOut) {
                  return std::vector<TIndexDescriptor>{
                      MakeFilterIndex(laidOut, "", {{1}}, true),
                      MakeFilterIndex(laidOut, "ByK", {{2}}, false),
                      MakeFilterIndex(laidOut, "ByD", {{3, true}}, false),
                      MakeFilterIndex(laidOut, "ByGK", {{4}, {2}}, false),
                      MakeFilterIndex(laidOut, "ByGD", {{4}, {3, true}}, false),
                      MakeFilterIndex(laidOut, "ByKGT", {{2}, {4}, {5}}, false),
                      MakeFilterIndex(laidOut, "ByT", {{5}}, false),
                      MakeFilterIndex(laidOut, "ByTNoCase", {{5}}, false, true)};
              },
              rows, localeId);
    // Deleted slots in the table, which no range may give.
    program.Rows(std::string("DELETE FROM ") + name + " WHERE Id > " + std::to_string(RowCount - 10));
}

// The values of each column: Id, K, D, G.
struct Domain {
    int Low;
    int High;
};
constexpr Domain Domains[] = {{1, RowCount}, {0, 299}, {-50, 249}, {0, 39}};

std::string Constant(Random& random, int column) {
    if (random.Chance(6)) return "NULL";
    if (column == 4) return "'" + ShortText(random) + "'";
    return std::to_string(random.Int(Domains[column].Low - 3, Domains[column].High + 3));
}

// One comparison of column `column` with constants, in any of the forms a
// range answers; for numbers mostly a narrow window.
std::string Comparison(Random& random, const std::string& name, int column) {
    static const char* const operators[] = {"=", "<", "<=", ">", ">="};
    const bool text = column == 4;
    if (!text && random.Chance(60)) {
        const int low = random.Int(Domains[column].Low - 3, Domains[column].High);
        const std::string a = std::to_string(low), b = std::to_string(low + random.Int(0, 12));
        switch (random.Int(0, 3)) {
            case 0: return name + " >= " + a + " AND " + name + " < " + b;
            case 1: return name + " BETWEEN " + a + " AND " + b;
            case 2: return b + " >= " + name + " AND " + name + " > " + a;
            default: return name + " = " + a;
        }
    }
    const std::string tested = text && random.Chance(25) ? "UPPER(" + name + ")" : name;
    if (random.Chance(15))
        return tested + " BETWEEN " + Constant(random, column) + " AND " + Constant(random, column);
    const bool reversed = random.Chance(15);
    const std::string op = operators[random.Int(0, 4)];
    if (reversed) return Constant(random, column) + " " + op + " " + tested;
    return tested + " " + op + " " + Constant(random, column);
}

// An AND chain, mostly on one column; now and then a second column, which
// makes it no single range.
std::string Condition(Random& random) {
    static const char* const columns[] = {"Id", "K", "D", "G", "T"};
    const int first = random.Int(0, 4);
    std::string condition;
    const int parts = random.Int(1, 3);
    for (int i = 0; i < parts; ++i) {
        const int column = random.Chance(10) ? random.Int(0, 4) : first;
        if (i > 0) condition += " AND ";
        condition += Comparison(random, columns[column], column);
    }
    return condition;
}

struct Statement {
    std::unique_ptr<TQueryStatement> Handle;
    TDataCursor* Result = nullptr;
};

Rows Execute(Statement& statement, const std::vector<std::optional<int32_t>>& values = {}) {
    IntegerParameters parameters(values);
    std::string plan;
    statement.Result = nullptr;
    statement.Handle->ExecuteStatement(statement.Result, uint16_t(values.size()), parameters.Pointers.data(),
                                       int32_t(values.size()), parameters.Record.data(),
                                       int32_t(parameters.Record.size()), false, plan);
    return statement.Result != nullptr ? ResultRows(*statement.Result) : Rows{};
}

Statement Prepare(SqlProgram& program, const std::string& text, bool live = false) {
    Statement statement{program.NewStatement()};
    statement.Handle->RequestLive = live;
    statement.Handle->PrepareStatement(text);
    return statement;
}

// The last execution read its first table through a key range.
bool ReadByKeyRange(const Statement& statement) {
    return statement.Handle->RootQuery->FirstSourceTable()->RangeRows != nullptr;
}

// Statements over `condition`: each form, then the same with the filter path.
const std::vector<std::string> Forms = {
    "SELECT * FROM Ranged WHERE %c",
    "SELECT K, T FROM Ranged WHERE %c ORDER BY T, K",
    "SELECT Id, G FROM Ranged WHERE %c TOP 4",
    "SELECT DISTINCT G FROM Ranged WHERE %c",
    "SELECT G, COUNT(*), SUM(K), MIN(T) FROM Ranged WHERE %c GROUP BY G",
    "SELECT COUNT(*) FROM Ranged WHERE %c",
};

std::string Fill(std::string form, const std::string& condition) {
    form.replace(form.find("%c"), 2, condition);
    return form;
}

// The statement with the condition no single range answers.
std::string FillFiltered(const std::string& form, const std::string& condition) {
    return Fill(form, "(" + condition + ") AND Id = Id");
}

// Byte order, and a collation whose exclusive text bounds stay the constants.
class KeyRangeLocales : public testing::TestWithParam<uint32_t> {};

TEST_P(KeyRangeLocales, RandomConditionsAnswerAsTheirFilters) {
    SqlProgram program;
    Random random(3701 + GetParam());
    MakeRangedTable(program, random, GetParam());
    // Bounds that meet: equal constants on both sides, exclusive and
    // inclusive ones, NULL, empty ranges.
    const std::vector<std::string> edges = {
        "T > 'a' AND T >= 'a'", "T >= 'a' AND T > 'a'", "T <= 'b' AND T < 'b'", "T < 'b' AND T <= 'b' AND T > 'A'",
        "T > NULL AND T >= NULL", "T >= NULL AND T > NULL", "T = 'a' AND T > 'a'", "T = 'b' AND T >= 'b'",
        "K >= NULL AND K <= NULL", "K = NULL", "K BETWEEN 5 AND 3", "K > 5 AND K < 6", "K >= 5 AND K <= 5",
        "D > 3 AND D <= 3", "D < 3 AND D >= -2", "G = 2 AND G >= 2", "UPPER(T) >= 'A' AND UPPER(T) < 'B'",
        "Id > 130 AND Id < 145"};
    int ranged = 0;
    const int queries = 90 + int(edges.size()) * int(Forms.size());
    for (int q = 0; q < queries; ++q) {
        const bool edge = q < int(edges.size() * Forms.size());
        const std::string condition = edge ? edges[size_t(q) / Forms.size()] : Condition(random);
        const std::string& form = Forms[size_t(q) % Forms.size()];
        Statement ours = Prepare(program, Fill(form, condition));
        Statement filtered = Prepare(program, FillFiltered(form, condition));
        const Rows answer = Execute(ours);
        const Rows expected = Execute(filtered);
        ASSERT_FALSE(ReadByKeyRange(filtered));
        ranged += ReadByKeyRange(ours) ? 1 : 0;
        EXPECT_EQ(answer, expected) << Fill(form, condition);
        if (form.find("COUNT(*) FROM") != std::string::npos) {
            Statement live = Prepare(program, "SELECT * FROM Ranged WHERE " + condition, true);
            EXPECT_EQ(answer.front().front(), std::to_string(Execute(live).size())) << condition;
        } else if (form.find("SELECT *") == 0) {
            Statement live = Prepare(program, Fill(form, condition), true);
            Rows rows = Execute(live);
            Rows sorted = answer;
            std::sort(rows.begin(), rows.end());
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, rows) << condition;
        }
    }
    // Most conditions are ranges: the test would prove little otherwise.
    EXPECT_GT(ranged, 100);
}

INSTANTIATE_TEST_SUITE_P(Locales, KeyRangeLocales, testing::Values(0u, 1033u));

// Equalities on the leading fields of an index and a range (or equality) on
// the next one: one key range of that index. Random chains over ByGK, ByGD
// (its second field descending) and ByKGT (a text last), their operands in
// any order, NULLs and values outside the columns' domains among the
// constants, each against its filter over the table (the chain with a part no
// key answers), and the live result's filter against both.
TEST_P(KeyRangeLocales, CompoundConditionsAnswerAsTheirFilters) {
    SqlProgram program;
    Random random(4801 + GetParam());
    MakeRangedTable(program, random, GetParam());
    auto value = [&](int column) {
        if (random.Chance(4)) return std::string("NULL");
        return std::to_string(random.Int(Domains[column].Low - 2, Domains[column].High + 2));
    };
    auto chain = [&]() {
        std::vector<std::string> parts;
        switch (random.Int(0, 2)) {
            case 0:  // G, then K
                parts.push_back("G = " + value(3));
                if (random.Chance(70)) parts.push_back(Comparison(random, "K", 1));
                else parts.push_back("K = " + value(1));
                break;
            case 1:  // G, then D under its descending field
                parts.push_back("G = " + value(3));
                parts.push_back(Comparison(random, "D", 2));
                break;
            default:  // K, G, then T
                parts.push_back("K = " + value(1));
                parts.push_back("G = " + value(3));
                if (random.Chance(60)) parts.push_back("T = " + Constant(random, 4));
                break;
        }
        random.Shuffle(parts);
        return Join(parts, " AND ");
    };
    const std::vector<std::string> edges = {"G = 3 AND K > 5 AND K < 200", "K < 200 AND G = 3 AND K >= 5",
                                            "G = 7 AND K = 12", "G = 7 AND K BETWEEN 20 AND 10",
                                            "G = 2 AND D > 100", "D <= 0 AND G = 39 AND D > -50",
                                            "G = 40 AND K >= 0", "G = 0 AND K <= 299", "K = 0 AND G = 0 AND T = 'a'",
                                            "G = 5 AND K > 2147483647", "G = 5 AND K < -2147483647"};
    int ranged = 0;
    const int queries = 120 + int(edges.size());
    for (int q = 0; q < queries; ++q) {
        const std::string condition = q < int(edges.size()) ? edges[size_t(q)] : chain();
        const std::string& form = Forms[size_t(q) % Forms.size()];
        Statement ours = Prepare(program, Fill(form, condition));
        Statement filtered = Prepare(program, FillFiltered(form, condition));
        const Rows answer = Execute(ours);
        EXPECT_EQ(answer, Execute(filtered)) << Fill(form, condition);
        ranged += ReadByKeyRange(ours) ? 1 : 0;
        // A live result is the cursor's filter, whose bitmap the compound
        // range marks.
        if (form.find("SELECT *") == 0) {
            Statement live = Prepare(program, Fill(form, condition), true);
            Rows rows = Execute(live);
            Rows sorted = answer;
            std::sort(rows.begin(), rows.end());
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, rows) << condition << " (live)";
        }
    }
    // The edge cases without NULL are all ranges.
    for (const std::string& condition : {edges[0], edges[2], edges[4], edges[5]}) {
        Statement ours = Prepare(program, Fill(Forms.front(), condition));
        Execute(ours);
        EXPECT_TRUE(ReadByKeyRange(ours)) << condition;
    }
    EXPECT_GT(ranged, 60);
}

TEST(KeyRangeRows, ParametersBoundAgainTakeTheirNewRange) {
    SqlProgram program;
    Random random(88);
    MakeRangedTable(program, random);
    struct Case {
        const char* Form;
        const char* Condition;
        int Parameters;
    };
    // The seeks of a unique key among them, on live, deleted and missing keys.
    const Case cases[] = {
        {"SELECT COUNT(*) FROM Ranged WHERE %c", "K >= ? AND K < ?", 2},
        {"SELECT Id, D FROM Ranged WHERE %c", "D BETWEEN ? AND ?", 2},
        {"SELECT * FROM Ranged WHERE %c", "Id = ? AND ? >= Id", 2},
        {"SELECT * FROM Ranged WHERE %c", "Id = ?", 1},
        {"SELECT T FROM Ranged WHERE %c", "? = Id", 1},
    };
    int ranged = 0;
    for (const auto& [form, condition, count] : cases) {
        const std::string text = Fill(form, condition);
        Statement ours = Prepare(program, text);
        Statement filtered = Prepare(program, FillFiltered(form, condition));
        for (int round = 0; round < 20; ++round) {
            std::vector<std::optional<int32_t>> values;
            for (int i = 0; i < count; ++i) {
                const int low = random.Int(-3, RowCount);
                values.push_back(random.Chance(10) ? std::nullopt
                                                   : std::optional<int32_t>(i == 0 ? low : low + random.Int(0, 9)));
            }
            EXPECT_EQ(Execute(ours, values), Execute(filtered, values)) << text << " round " << round;
            ranged += ReadByKeyRange(ours) ? 1 : 0;
        }
    }
    // NULL bounds take the many NULL keys, which go through the filter.
    EXPECT_GT(ranged, 70);
}

// On a table of fewer rows than the listed share allows, one key of a unique
// index is still read from its range (at most one row), prepared once and
// executed again with new keys, and answers as the filter does.
TEST(KeyRangeRows, OneUniqueKeyOfATinyTableIsReadByItsRange) {
    SqlProgram program;
    constexpr ColumnInfo columns[] = {{"Id", Kind::Int, dtInteger, 0}, {"V", Kind::Int, dtInteger, 0}};
    std::vector<std::vector<Value>> rows;
    for (int id = 1; id <= 10; ++id) {
        std::vector<Value> row(2);
        row[0].Number = id;
        row[1].Number = id % 7;
        rows.push_back(std::move(row));
    }
    FillTable(program, "Tiny", columns,
              [](const std::vector<TFieldDescriptor>& laidOut) {
                  return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{1}}, true)};
              },
              rows);
    Statement ours = Prepare(program, "SELECT Id, V FROM Tiny WHERE Id = ?");
    Statement filtered = Prepare(program, "SELECT Id, V FROM Tiny WHERE Id = ? AND Id = Id");
    for (const int id : {3, 0, 10, 11, 3, 7}) {
        EXPECT_EQ(Execute(ours, {id}), Execute(filtered, {id})) << "Id = " << id;
        EXPECT_TRUE(ReadByKeyRange(ours)) << "Id = " << id;
    }
}

// A range kept from one execution to the next is bound to the new parameter
// values. Values of another type can change what preparation makes of a
// comparison (2.5 = Id holds for no row, 5E9 > Id for every non-NULL one, 3.0
// is the integer 3): each execution must answer as a statement prepared for
// just these values.
TEST(KeyRangeRows, ReboundValuesThatChangeThePreparedFormAnswerAsNew) {
    SqlProgram program;
    Random random(4242);
    MakeRangedTable(program, random);
    using Parameter = std::variant<std::monostate, int32_t, int64_t, double>;
    // One 9-byte field per value: the NULL byte, then the value.
    auto execute = [](Statement& statement, const std::vector<Parameter>& values) {
        std::vector<TFieldDescriptor> fields;
        std::vector<uint8_t> record(values.size() * 9, 0);
        for (size_t i = 0; i < values.size(); ++i) {
            const Parameter& value = values[i];
            const uint8_t type = std::holds_alternative<double>(value)    ? dtFloat
                                 : std::holds_alternative<int64_t>(value) ? dtLargeInt
                                                                          : dtInteger;
            fields.push_back(MakeField(int16_t(i + 1), "P" + std::to_string(i + 1), type));
            fields.back().SetNullOffset(uint16_t(i * 9));
            uint8_t* field = &record[i * 9];
            field[0] = std::holds_alternative<std::monostate>(value) ? 0 : 1;
            std::visit([&](auto v) {
                if constexpr (!std::is_same_v<decltype(v), std::monostate>) std::memcpy(field + 1, &v, sizeof v);
            }, value);
        }
        std::vector<const TFieldDescriptor*> pointers;
        for (const auto& field : fields) pointers.push_back(&field);
        std::string plan;
        statement.Result = nullptr;
        statement.Handle->ExecuteStatement(statement.Result, uint16_t(values.size()), pointers.data(),
                                           int32_t(pointers.size()), record.data(), int32_t(record.size()), false,
                                           plan);
        return ResultRows(*statement.Result);
    };
    const Parameter none;
    const std::vector<std::pair<std::string, std::vector<std::vector<Parameter>>>> cases = {
        {"Id = ?",
         {{int32_t(7)}, {2.5}, {int32_t(9)}, {none}, {int32_t(11)}, {3.0}, {int64_t(5000000000)}, {int32_t(12)},
          {int64_t(13)}, {int32_t(630)}, {int32_t(14)}}},
        {"K >= ? AND K < ?",
         {{int32_t(10), int32_t(20)}, {9.5, 20.5}, {int32_t(30), int32_t(36)}, {int64_t(-5000000000), int32_t(4)},
          {int32_t(40), int32_t(44)}, {none, int32_t(3)}, {int32_t(50), int32_t(58)}, {int32_t(60), 1e300},
          {int32_t(70), int32_t(73)}}},
        {"D > ? AND D <= ?",
         {{int32_t(0), int32_t(6)}, {int32_t(5), 5.0}, {-1e20, int32_t(-44)}, {int32_t(100), int32_t(104)}}},
    };
    for (const auto& [condition, rounds] : cases) {
        for (const char* form : {"SELECT * FROM Ranged WHERE %c", "SELECT COUNT(*) FROM Ranged WHERE %c"}) {
            Statement kept = Prepare(program, Fill(form, condition));
            int ranged = 0;
            for (size_t round = 0; round < rounds.size(); ++round) {
                Statement fresh = Prepare(program, Fill(form, condition));
                Statement filtered = Prepare(program, FillFiltered(form, condition));
                const Rows answer = execute(kept, rounds[round]);
                EXPECT_EQ(answer, execute(fresh, rounds[round])) << condition << " round " << round;
                EXPECT_EQ(answer, execute(filtered, rounds[round])) << condition << " round " << round;
                ranged += ReadByKeyRange(kept) ? 1 : 0;
            }
            // The integer rounds at least are read from their ranges.
            EXPECT_GE(ranged, int(rounds.size()) / 2) << condition;
        }
        // A live result keeps its filter and takes the new values into it,
        // unless they change the prepared form: the rows are the same as a
        // fresh statement's either way.
        Statement live = Prepare(program, Fill("SELECT * FROM Ranged WHERE %c", condition), true);
        const TFilter* before = nullptr;
        int keptFilters = 0;
        for (size_t round = 0; round < rounds.size(); ++round) {
            Statement fresh = Prepare(program, Fill("SELECT * FROM Ranged WHERE %c", condition), true);
            Rows answer = execute(live, rounds[round]);
            Rows expected = execute(fresh, rounds[round]);
            std::sort(answer.begin(), answer.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(answer, expected) << condition << " live round " << round;
            const auto& filters = live.Result->GetFilters();
            ASSERT_EQ(filters.size(), 1u) << condition << " live round " << round;
            // (The sanitizers hold freed memory back: a filter made anew never
            // takes the address of the one dropped just before.)
            keptFilters += filters.front().get() == before ? 1 : 0;
            before = filters.front().get();
        }
        // One comparison keeps its filter for the integer rounds; a chain the
        // optimiser rewrote is made anew.
        if (condition == "Id = ?") { EXPECT_GE(keptFilters, int(rounds.size()) / 2); }
    }
}

TEST(KeyRangeRows, PlanTellsTheFilterItStandsFor) {
    SqlProgram program;
    Random random(5);
    MakeRangedTable(program, random);
    auto whereSection = [&](bool live) {
        auto statement = program.NewStatement();
        statement->RequestLive = live;
        statement->PrepareStatement("SELECT * FROM Ranged WHERE K >= 3 AND K < 9");
        TDataCursor* result = nullptr;
        std::string plan;
        statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, true, plan);
        const size_t start = plan.find("WHERE Clause Execution");
        return plan.substr(start, plan.find("=====", start) - start);
    };
    const std::string canned = whereSection(false);
    EXPECT_NE(canned.find("covers"), std::string::npos);
    EXPECT_NE(canned.find("before any"), std::string::npos);
    EXPECT_EQ(canned, whereSection(true));
}

TEST(KeyRangeRows, SecondPartOfOneTableMakesBothFilters) {
    // A sub-select splits the WHERE of one table into two range parts.
    SqlProgram program;
    Random random(21);
    MakeRangedTable(program, random);
    const std::string text =
        "SELECT Id FROM Ranged WHERE (K > 2 AND G IN (SELECT G FROM Ranged WHERE Id < 40)) AND K < 15";
    Statement ours = Prepare(program, text);
    Statement filtered = Prepare(program, text + " AND Id = Id");
    EXPECT_EQ(Execute(ours), Execute(filtered));
    EXPECT_FALSE(ReadByKeyRange(ours));
}

TEST(KeyRangeRows, UpdateAndDeleteChangeTheRecordsOfTheRange) {
    // Two equal tables: one changed through key ranges, the other through
    // filters; the changes move the records' own keys.
    SqlProgram program;
    for (const char* name : {"Ranged", "Twin"}) {
        Random random(612);
        MakeRangedTable(program, random, 0, name);
    }
    Random random(613);
    int ranged = 0;
    for (int q = 0; q < 40; ++q) {
        static const char* const columns[] = {"Id", "K", "D", "G", "T"};
        const int column = random.Int(0, 3);
        const std::string condition = Comparison(random, columns[column], column);
        const bool deleting = q % 3 == 0;
        const std::string change = deleting ? "DELETE FROM %t WHERE %c" : "UPDATE %t SET K = K + 7, D = D - 3 WHERE %c";
        auto text = [&](const char* table, const std::string& where) {
            std::string statement = change;
            statement.replace(statement.find("%t"), 2, table);
            return Fill(statement, where);
        };
        Statement ours = Prepare(program, text("Ranged", condition));
        Statement filtered = Prepare(program, text("Twin", "(" + condition + ") AND Id = Id"));
        Execute(ours);
        Execute(filtered);
        ranged += ReadByKeyRange(ours) ? 1 : 0;
        EXPECT_EQ(ours.Handle->RowsAffected, filtered.Handle->RowsAffected) << condition;
        EXPECT_EQ(program.Rows("SELECT * FROM Ranged ORDER BY Id"), program.Rows("SELECT * FROM Twin ORDER BY Id"))
            << text("Ranged", condition);
    }
    EXPECT_GT(ranged, 15);
}

constexpr int32_t WideRows = 12000;

// Wide (Id, K, V) of more rows than a quarter of what the data cache holds, K
// indexed and spreading the keys of a range over the whole file, V = Id mod 97;
// encrypted when asked. Statements run on the session's own database object,
// so that a transaction there is the statements'.
class WideTable {
public:
    explicit WideTable(bool encrypted, const TableProgramSettings& settings = {}) : Program(settings) {
        CursorTableDefinition definition(
            {MakeField(1, "Id", dtInteger), MakeField(2, "K", dtInteger), MakeField(3, "V", dtInteger)},
            {TIndexDescriptor::DefaultPrimary(), MakeFilterIndex(LayOut({MakeField(1, "Id", dtInteger),
                                                                         MakeField(2, "K", dtInteger),
                                                                         MakeField(3, "V", dtInteger)}),
                                                                 "ByK", {{2}}, false)});
        if (encrypted) {
            definition.Files.Encrypted = true;
            definition.Files.Password = "wide";
            Program.Program.Session->AddPassword("wide");
        }
        Program.MakeTable("Wide", definition);
        auto cursor = Program.Open("Wide", true);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int32_t id = 1; id <= WideRows; ++id) {
            cursor->InitRecordBuffer(record.data());
            const int32_t k = int32_t(int64_t(id) * 7919 % WideRows), v = id % 97;
            cursor->PutField(1, record.data(), &id);
            cursor->PutField(2, record.data(), &k);
            cursor->PutField(3, record.data(), &v);
            cursor->AppendRecord(record.data(), false);
        }
        cursor->CloseCursor();
        Db = Program.Program.Session->OpenDatabase("", Program.Folder.Engine(), false, true, false);
    }

    Statement Prepare(const std::string& text) {
        Statement statement{std::make_unique<TQueryStatement>(*Db)};
        statement.Handle->PrepareStatement(text);
        return statement;
    }
    Rows Run(const std::string& text) {
        Statement statement = Prepare(text);
        return Execute(statement);
    }
    // Changed values, keys moved into and out of K 3000..3599, an added row
    // and deleted ones, inside a transaction left open.
    void ChangeInTransaction() {
        Run("START TRANSACTION");
        Run("UPDATE Wide SET V = V + 1000 WHERE K >= 3100 AND K < 3400");
        Run("UPDATE Wide SET K = K - 50 WHERE K >= 3640 AND K < 3645");
        Run("UPDATE Wide SET K = K + 5000 WHERE K >= 3590 AND K < 3595");
        Run("INSERT INTO Wide (Id, K, V) VALUES (99999, 3001, 5)");
        Run("DELETE FROM Wide WHERE K >= 3200 AND K < 3210");
    }

    SqlProgram Program;

private:
    TDataDirectory* Db = nullptr;
};

// A range of more records than a quarter of what the data cache holds is
// read in windows straight from the file. The rows must be those of the
// filter, also where records of the range were changed, added or deleted in
// an open transaction and wait unwritten in the cache, and on an encrypted
// table, whose records the windows decipher.
class KeyRangePastTheCache : public testing::TestWithParam<bool> {};

TEST_P(KeyRangePastTheCache, RowsAnswerAsTheFilterWithChangesNotYetWritten) {
    WideTable wide(GetParam());
    const std::string condition = "K >= 3000 AND K < 3600";
    auto compare = [&](const std::string& when) {
        const Rows expected = wide.Run("SELECT * FROM Wide WHERE (" + condition + ") AND Id = Id");
        Statement ours = wide.Prepare("SELECT * FROM Wide EXCLUSIVE WHERE " + condition);
        const Rows answer = Execute(ours);
        ASSERT_TRUE(ReadByKeyRange(ours)) << when;
        EXPECT_TRUE(static_cast<TKeyRangeRows&>(*ours.Handle->RootQuery->FirstSourceTable()->RangeRows)
                        .ReadsPastCache())
            << when;
        // 5 rows move in, 10 out, one is added and 10 deleted.
        EXPECT_EQ(answer.size(), when == "written" ? 600u : 586u) << when;
        EXPECT_EQ(answer, expected) << when;
    };
    compare("written");
    wide.ChangeInTransaction();
    compare("in a transaction");
    wide.Run("ROLLBACK");
    compare("written");
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, KeyRangePastTheCache, testing::Bool());

// With a data cache that holds the table, the records of a key range come
// into it a span at a time (one read for the records of up to 64 KiB of the
// file, not one per record) and stay there: the same range read again takes
// every record from the cache, with no read of the file. The rows are the
// filter's, on a plain and an encrypted table, whose records the cache
// deciphers as it takes them.
class KeyRangeThroughALargeCache : public testing::TestWithParam<bool> {};

TEST_P(KeyRangeThroughALargeCache, ARangeReadTwiceIsReadFromTheFileOnce) {
    TableProgramSettings large;
    large.DataBufferSize = 16 << 20;
    WideTable wide(GetParam(), large);
    const std::string condition = "K >= 3000 AND K < 3600";
    const Rows expected = wide.Run("SELECT * FROM Wide WHERE (" + condition + ") AND Id = Id");
    Statement ours = wide.Prepare("SELECT * FROM Wide EXCLUSIVE WHERE " + condition);
    EXPECT_EQ(Execute(ours), expected);
    ASSERT_TRUE(ReadByKeyRange(ours));
    TSourceTable& source = *ours.Handle->RootQuery->FirstSourceTable();
    EXPECT_FALSE(static_cast<TKeyRangeRows&>(*source.RangeRows).ReadsPastCache());
    // The cache starts empty (filling the table left every record in it).
    TDataTable& table = *source.Cursor->GetTable();
    table.ResetBuffers(false, false, false);
    const TDataFile& file = *table.DataFile;
    const int64_t before = file.ReadTransfers();
    EXPECT_EQ(Execute(ours), expected);
    // 600 records spread over the 12000 of the file: a few spans, each a read,
    // and only the range's records took buffers.
    const int64_t reads = file.ReadTransfers() - before;
    EXPECT_GE(reads, 1);
    EXPECT_LE(reads, 20);
    EXPECT_EQ(file.BufferCount(), 600);
    EXPECT_EQ(Execute(ours), expected);
    EXPECT_EQ(file.ReadTransfers() - before, reads);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, KeyRangeThroughALargeCache, testing::Bool());

// The driver table of a SELECT over an exclusive table steps forward through
// windows read past the cache when it visits more records than a quarter of
// the cache. Each statement must answer as over the table opened shared,
// which reads through the cache: TOP with its ties running across window
// boundaries, DISTINCT, groups, a filter tested on the records and a join
// driver, before, inside and after a rolled-back transaction whose changes
// wait unwritten in the cache, on a plain and an encrypted table.
class DriverScanPastTheCache : public testing::TestWithParam<bool> {};

TEST_P(DriverScanPastTheCache, RowsAnswerAsThroughTheCache) {
    const bool encrypted = GetParam();
    WideTable wide(encrypted);
    // Small (Id, W): the target of the join, one row for each V but 0.
    constexpr ColumnInfo SmallColumns[] = {{"Id", Kind::Int, dtInteger, 0}, {"W", Kind::Int, dtInteger, 0}};
    std::vector<std::vector<Value>> small;
    for (int id = 1; id < 97; ++id) {
        small.emplace_back(2);
        small.back()[0].Number = id;
        if (id % 5 != 0) small.back()[1].Number = id * 3;
    }
    FillTable(wide.Program, "Small", SmallColumns,
              [](const std::vector<TFieldDescriptor>& laidOut) {
                  return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{1}}, true)};
              },
              small);
    const std::vector<std::string> forms = {
        "SELECT Id, V FROM Wide%e WHERE Id > 0 ORDER BY V TOP 150",
        "SELECT a.Id, b.W FROM Wide a%e INNER JOIN Small b ON a.V = b.Id WHERE a.K < 4000",
        "SELECT Id, K, V FROM Wide%e ORDER BY V DESC, K TOP 300",
        "SELECT DISTINCT V FROM Wide%e",
        "SELECT V, COUNT(*), SUM(K) FROM Wide%e GROUP BY V",
        "SELECT Id, K, V FROM Wide%e WHERE V + 0 < 3",
    };
    // Deciphering is slow in the test build: the first two forms show it.
    const size_t formCount = encrypted ? 2 : forms.size();
    auto compare = [&](const std::string& when) {
        for (size_t f = 0; f < formCount; ++f) {
            const std::string& form = forms[f];
            std::string shared = form, exclusive = form;
            for (size_t at; (at = shared.find("%e")) != std::string::npos;) shared.replace(at, 2, "");
            for (size_t at; (at = exclusive.find("%e")) != std::string::npos;) exclusive.replace(at, 2, " EXCLUSIVE");
            const Rows expected = wide.Run(shared);
            ASSERT_FALSE(expected.empty()) << form;
            Statement ours = wide.Prepare(exclusive);
            for (int run = 0; run < 2; ++run) EXPECT_EQ(Execute(ours), expected) << when << ": " << form;
            EXPECT_FALSE(ours.Handle->RootQuery->FirstSourceTable()->Cursor->ReadsForwardPastCache()) << form;
        }
    };
    compare("written");
    wide.ChangeInTransaction();
    compare("in a transaction");
    wide.Run("ROLLBACK");
    compare("written");
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, DriverScanPastTheCache, testing::Bool());

// The edge of a join looks its target up by one key (an equality on a unique
// key) in place of a filter over the target. The same join with a WHERE part
// of the target's own, which puts a filter on its cursor, goes through the
// edge's filter as before: both must answer alike, row order included, also
// where a key holds several rows or none, the driver side is an expression,
// a parameter bound again, or NULL.
TEST(KeyRangeRows, JoinEdgesLookUpTheirTargetsAsTheirFiltersFindThem) {
    SqlProgram program;
    Random random(921);
    MakeRangedTable(program, random);
    MakeRangedTable(program, random, 0, "Other");
    // Each form, and whether its edge to Other looks up keys.
    const std::vector<std::pair<std::string, bool>> forms = {
        {"SELECT a.Id, a.K, b.T, b.G FROM Ranged a INNER JOIN Other b ON a.K = b.Id%w", true},
        {"SELECT a.Id, b.Id, b.D FROM Ranged a INNER JOIN Other b ON b.Id = a.D + 1%w ORDER BY a.Id", true},
        {"SELECT a.Id, b.Id FROM Ranged a INNER JOIN Other b ON a.G = b.K%w", false},
        {"SELECT COUNT(*) FROM Ranged a INNER JOIN Other b ON a.K = b.Id AND a.G = b.G%w", false},
        {"SELECT a.Id, b.T, c.T FROM Ranged a INNER JOIN Other b ON a.K = b.Id INNER JOIN Ranged c ON b.G = c.Id%w",
         true},
        // (Its filtered form reorders the join, so that both look up keys.)
        {"SELECT a.Id, b.T FROM Ranged a INNER JOIN Other b ON a.K = b.Id%w AND a.Id < ?", false},
        {"SELECT a.Id, b.T FROM Ranged a LEFT OUTER JOIN Other b ON a.K = b.Id%w", true},
        {"SELECT a.Id, b.T, b.K FROM Ranged a LEFT OUTER JOIN Other b ON b.Id = a.D%w ORDER BY a.Id DESC", true},
        // One key of ByKGT: a compound lookup, NULLs on the driver side included.
        {"SELECT a.Id, b.Id FROM Ranged a LEFT OUTER JOIN Other b ON b.K = a.K AND b.G = a.G AND b.T = a.T%w", false},
        {"SELECT a.Id, b.Id, b.D FROM Ranged a INNER JOIN Other b ON b.G = a.G AND b.K = a.K%w", false},
    };
    auto seeks = [](const Statement& statement) {
        int count = 0;
        for (const auto& table : statement.Handle->RootQuery->SourceTables)
            for (const auto& edge : table->Joins) count += edge->SeekRows != nullptr ? 1 : 0;
        return count;
    };
    for (const auto& entry : forms) {
        const std::string& form = entry.first;
        const bool seeking = entry.second;
        auto text = [&](const char* where) {
            std::string statement = form;
            statement.replace(statement.find("%w"), 2, where);
            return statement;
        };
        const bool parameter = form.find('?') != std::string::npos;
        Statement ours = Prepare(program, text(parameter ? " WHERE a.Id > 0" : ""));
        // An outer edge's target takes no WHERE filter: its ON condition
        // gains a part no key answers.
        const bool outer = form.find("LEFT OUTER") != std::string::npos;
        Statement filtered = Prepare(program, text(outer ? " AND b.Id = b.Id" : " WHERE b.Id = b.Id"));
        for (int round = 0; round < (parameter ? 4 : 1); ++round) {
            std::vector<std::optional<int32_t>> values;
            if (parameter) values.push_back(round == 3 ? std::nullopt : std::optional<int32_t>(random.Int(0, RowCount)));
            const Rows answer = Execute(ours, values);
            EXPECT_EQ(answer, Execute(filtered, values)) << form;
            // The filter on Other keeps its edge from looking up keys.
            if (seeking) { EXPECT_GT(seeks(ours), seeks(filtered)) << form; }
        }
    }
}

// A join edge that looks its target up by its unique key finds the key anew
// for every driver row, from the table as it stands: a prepared statement
// executed again after the target changed, inside a transaction whose changes
// wait unwritten, after the rollback, and with one row and no row left in the
// target, must answer as the same join through the edge's filter, row order
// included. Keys met: present (about four driver rows each), moved away,
// deleted, NULL on the driver side. Over exclusive tables the rows found are
// kept by key while the result is made: each execution must still see the
// table as it is then.
TEST(KeyRangeRows, JoinLookupsFollowTheirTargetBetweenExecutions) {
    SqlProgram program;
    Random random(377);
    MakeRangedTable(program, random);
    MakeRangedTable(program, random, 0, "Other");
    // Statements on the session's own database object, whose transaction is theirs.
    TDataDirectory* db = program.Program.Session->OpenDatabase("", program.Folder.Engine(), false, true, false);
    auto prepare = [db](const std::string& text) {
        Statement statement{std::make_unique<TQueryStatement>(*db)};
        statement.Handle->PrepareStatement(text);
        return statement;
    };
    auto run = [&](const std::string& text) {
        Statement statement = prepare(text);
        return Execute(statement);
    };
    auto text = [](const char* where, const char* order = "", const char* open = "") {
        return std::string("SELECT a.Id, a.K, b.Id, b.T, b.D FROM Ranged a") + open + " INNER JOIN Other b" + open +
               " ON a.K = b.Id" + where + order + " NOJOINOPTIMIZE";
    };
    auto seeks = [](const Statement& statement) {
        const auto& edges = statement.Handle->RootQuery->FirstSourceTable()->Joins;
        return edges.size() == 1 && edges.front()->SeekRows != nullptr;
    };
    const std::string filteredText = text(" WHERE b.Id = b.Id");
    // Exclusive handles: no other statement may hold the tables meanwhile.
    auto compareExclusive = [&](const std::string& when) {
        const Rows expected = run(filteredText);
        ASSERT_FALSE(expected.empty()) << when;
        Statement exclusive = prepare(text("", "", " EXCLUSIVE"));
        for (int run = 0; run < 2; ++run) EXPECT_EQ(Execute(exclusive), expected) << when << ", exclusive";
        EXPECT_TRUE(seeks(exclusive)) << when;
    };
    compareExclusive("at first");
    run("START TRANSACTION");
    run("UPDATE Other SET Id = Id + 3000, T = 'moved' WHERE Id >= 100 AND Id < 140");
    run("UPDATE Other SET Id = Id - 2400 WHERE Id >= 3100 AND Id < 3120");
    compareExclusive("in a transaction");
    run("ROLLBACK");
    compareExclusive("rolled back");

    Statement ours = prepare(text(""));
    Statement filtered = prepare(filteredText);
    Statement descending = prepare(text("", " ORDER BY a.Id DESC"));
    Statement descendingFiltered = prepare(text(" WHERE b.Id = b.Id", " ORDER BY a.Id DESC"));
    auto compare = [&](const std::string& when, bool empty) {
        const Rows answer = Execute(ours);
        EXPECT_EQ(answer.empty(), empty) << when;
        EXPECT_EQ(answer, Execute(filtered)) << when;
        EXPECT_TRUE(seeks(ours)) << when;
        EXPECT_EQ(Execute(descending), Execute(descendingFiltered)) << when;
    };
    compare("at first", false);
    run("UPDATE Other SET Id = Id + 1000 WHERE Id < 100 AND Id > 50");
    run("DELETE FROM Other WHERE K < 40");
    run("INSERT INTO Other (Id, T) VALUES (-1, 'new')");
    run("UPDATE Ranged SET K = -1 WHERE Id < 20");
    compare("changed", false);
    run("START TRANSACTION");
    run("DELETE FROM Other WHERE Id >= 150 AND Id < 250");
    run("UPDATE Other SET Id = Id + 2000, T = 'moved' WHERE Id >= 10 AND Id < 30");
    run("UPDATE Other SET Id = Id - 100 WHERE Id >= 2010 AND Id < 2015");
    compare("in a transaction", false);
    run("ROLLBACK");
    compare("rolled back", false);
    run("DELETE FROM Other WHERE Id <> 7");
    run("UPDATE Ranged SET K = 7 WHERE Id = 3");
    compare("one row", false);
    run("DELETE FROM Other");
    compare("empty", true);
}

}  // namespace
