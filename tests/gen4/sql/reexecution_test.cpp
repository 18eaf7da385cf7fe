// A prepared SELECT executed again keeps what does not depend on its values:
// a join edge's key lookup of its target and a canned result's filter of an
// optimised WHERE part stay with the statement and only take the new values.
// Every execution must answer as the same statement prepared afresh, whatever
// the new values select (another key, no row, NULL), after other statements
// changed the tables, and around an execution that asks for its plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/differential_support.h"
#include "join_tables_fixture.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

using Values = std::vector<std::optional<int32_t>>;

TDataCursor* Execute(TQueryStatement& statement, const Values& values, bool plan = false) {
    return ExecuteWithIntegers(statement, values, plan);
}

// A: Id key, K indexed (Id * 7 mod 12), V; B: Id key 0..11, W.
void MakeTables(SqlProgram& program) {
    program.Rows("CREATE TABLE A (Id INTEGER, K INTEGER, V INTEGER, PRIMARY KEY (Id))");
    program.Rows("CREATE INDEX ByK ON A (K)");
    program.Rows("CREATE TABLE B (Id INTEGER, W INTEGER, PRIMARY KEY (Id))");
    for (int id = 1; id <= 12; ++id)
        program.Rows("INSERT INTO A (Id, K, V) VALUES (" + std::to_string(id) + ", " + std::to_string(id * 7 % 12) +
                     ", " + std::to_string(id % 5) + ")");
    for (int id = 0; id < 12; ++id)
        program.Rows("INSERT INTO B (Id, W) VALUES (" + std::to_string(id) + ", " + std::to_string(id * 3) + ")");
}

// True when some edge of the query looks its target up by key.
bool Seeks(const TQueryStatement& statement) {
    for (const auto& table : statement.RootQuery->SourceTables)
        for (const auto& edge : table->Joins)
            if (edge->SeekRows != nullptr) return true;
    return false;
}

const TFilter* FirstTableFilter(const TQueryStatement& statement) {
    const auto& filters = statement.RootQuery->FirstSourceTable()->Cursor->GetFilters();
    return filters.empty() ? nullptr : filters.front().get();
}

TEST(ReExecution, KeptLookupsAndFiltersAnswerAsAFreshStatement) {
    struct Form {
        const char* Text;
        bool Seeking;    // an edge looks its target up by key
        bool Filtered;   // the first table keeps a WHERE filter
    };
    const Form forms[] = {
        {"SELECT a.Id, a.V, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id = ?", true, true},
        {"SELECT a.Id, b.W FROM A a LEFT OUTER JOIN B b ON a.K = b.Id WHERE a.Id = ?", true, true},
        // The new value changes the index range of the driver's filter.
        {"SELECT a.Id, a.K, b.W FROM A a INNER JOIN B b ON b.Id = a.K WHERE a.K >= ? NOJOINOPTIMIZE", true, true},
        {"SELECT a.Id, b.W FROM A a, B b WHERE a.K = b.Id AND a.Id < ? AND b.W > 2 NOJOINOPTIMIZE", true, true},
        // One table: a key range of many keys is refused for a filter, which
        // is kept while the range stays too large and gives way to it when
        // it is not.
        {"SELECT Id, V FROM A WHERE Id >= ? ORDER BY Id", false, true},
        {"SELECT V, COUNT(*) FROM A WHERE Id > ? GROUP BY V", false, true},
    };
    // Between executions other statements change both tables.
    const std::vector<std::pair<std::optional<int32_t>, const char*>> steps = {
        {3, nullptr},
        {3, nullptr},
        {5, "UPDATE B SET W = W + 100 WHERE Id = 11"},
        {std::nullopt, nullptr},
        {99, nullptr},
        {9, "DELETE FROM B WHERE Id = 3"},
        {9, "UPDATE A SET K = 20 WHERE Id = 4"},
        {4, "INSERT INTO B (Id, W) VALUES (20, 7)"},
        {2, "DELETE FROM A WHERE Id = 2"},
        {0, "INSERT INTO A (Id, K, V) VALUES (2, 5, 1)"},
        {7, nullptr},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.Text);
        SqlProgram program;
        MakeTables(program);
        auto kept = program.Prepare(form.Text);
        bool seekKept = false;
        bool filterKept = false;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].second != nullptr) program.Rows(steps[i].second);
            const Values values{steps[i].first};
            const TFilter* before = FirstTableFilter(*kept);
            // The fifth execution asks for its plan, which only the full path writes.
            TDataCursor* result = Execute(*kept, values, i == 4);
            ASSERT_NE(result, nullptr);
            const Rows answer = RowsWithIds(*result, false);
            if (before != nullptr && FirstTableFilter(*kept) == before) filterKept = true;
            seekKept = seekKept || Seeks(*kept);
            auto fresh = program.Prepare(form.Text);
            TDataCursor* expected = Execute(*fresh, values);
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(answer, RowsWithIds(*expected, false)) << "step " << i;
        }
        EXPECT_EQ(seekKept, form.Seeking);
        EXPECT_EQ(filterKept, form.Filtered);
    }
}

// A joined table's WHERE part that is one key of a unique index gives that
// key's row while the table drives the join; a table the join order leaves
// as a target, an outer join's target and a part of more keys take it as a
// filter. Each form, kept between executions and prepared afresh, answers as
// its twin whose part no index answers (`+ 0`), rows in the same order.
TEST(ReExecution, AJoinedTablesOneKeyAnswersAsThePartTestedOnEachRow) {
    struct Form {
        const char* Text;
        const char* Twin;
        bool SameOrder = true;
    };
    const Form forms[] = {
        {"SELECT a.Id, a.V, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id = ?",
         "SELECT a.Id, a.V, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id + 0 = ?"},
        {"SELECT a.Id, a.V, b.W FROM B b INNER JOIN A a ON a.K = b.Id WHERE a.Id = ?",
         "SELECT a.Id, a.V, b.W FROM B b INNER JOIN A a ON a.K = b.Id WHERE a.Id + 0 = ?"},
        // The key's table stays a target, reached by its join edge.
        {"SELECT a.Id, b.Id, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE b.Id = ? NOJOINOPTIMIZE",
         "SELECT a.Id, b.Id, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE b.Id + 0 = ? NOJOINOPTIMIZE"},
        {"SELECT x.Id, y.Id, y.V FROM A x INNER JOIN A y ON x.K = y.K WHERE y.Id = ?",
         "SELECT x.Id, y.Id, y.V FROM A x INNER JOIN A y ON x.K = y.K WHERE y.Id + 0 = ?"},
        {"SELECT a.Id, b.Id FROM A a, B b WHERE b.Id = ? AND a.V = 2",
         "SELECT a.Id, b.Id FROM A a, B b WHERE b.Id + 0 = ? AND a.V = 2"},
        {"SELECT a.Id, b.W FROM A a LEFT OUTER JOIN B b ON a.K = b.Id WHERE a.Id = ?",
         "SELECT a.Id, b.W FROM A a LEFT OUTER JOIN B b ON a.K = b.Id WHERE a.Id + 0 = ?"},
        {"SELECT a.Id, b.W FROM A a LEFT OUTER JOIN B b ON a.K = b.Id WHERE b.Id = ?",
         "SELECT a.Id, b.W FROM A a LEFT OUTER JOIN B b ON a.K = b.Id WHERE b.Id + 0 = ?"},
        {"SELECT b.W, COUNT(*) FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id = ? GROUP BY b.W",
         "SELECT b.W, COUNT(*) FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id + 0 = ? GROUP BY b.W"},
        {"SELECT a.Id, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id >= ?",
         "SELECT a.Id, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id + 0 >= ?", false},
    };
    const std::vector<std::pair<std::optional<int32_t>, const char*>> steps = {
        {3, nullptr},
        {5, nullptr},
        {0, nullptr},
        {std::nullopt, nullptr},
        {99, nullptr},
        {5, "UPDATE A SET K = 3 WHERE Id = 5"},
        {3, "DELETE FROM B WHERE Id = 3"},
        {3, "INSERT INTO B (Id, W) VALUES (3, 40)"},
        {8, "DELETE FROM A WHERE Id = 8"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.Text);
        SqlProgram program;
        MakeTables(program);
        auto kept = program.Prepare(form.Text);
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            if (steps[i].second != nullptr) program.Rows(steps[i].second);
            const Values values{steps[i].first};
            auto twin = program.Prepare(form.Twin);
            TDataCursor* expected = Execute(*twin, values);
            ASSERT_NE(expected, nullptr);
            auto inOrder = [&](TDataCursor& cursor) {
                Rows rows = RowsWithIds(cursor, false);
                if (form.SameOrder) return rows;
                // Rows in another order carry other record ids.
                for (auto& row : rows) row.erase(row.begin());
                std::sort(rows.begin(), rows.end());
                return rows;
            };
            const Rows answer = inOrder(*expected);
            TDataCursor* result = Execute(*kept, values);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(inOrder(*result), answer);
            auto fresh = program.Prepare(form.Text);
            TDataCursor* freshResult = Execute(*fresh, values);
            ASSERT_NE(freshResult, nullptr);
            EXPECT_EQ(inOrder(*freshResult), answer);
        }
    }
}

// The statement prepared before its tables change shape and executed after:
// a column added to the target and an index dropped from the driver.
TEST(ReExecution, TablesAlteredBetweenExecutionsAnswerAsAFreshStatement) {
    SqlProgram program;
    MakeTables(program);
    const char* text = "SELECT a.Id, a.V, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.K = ?";
    auto kept = program.Prepare(text);
    const Values values{5};
    const Rows first = RowsWithIds(*Execute(*kept, values), false);
    ASSERT_FALSE(first.empty());
    for (const char* change : {"ALTER TABLE B ADD X INTEGER", "DROP INDEX A.ByK"}) {
        try {
            program.Rows(change);
        } catch (const std::exception&) {
            // A table the statement holds may refuse the change: then it stands as it was.
        }
        TDataCursor* result = Execute(*kept, values);
        ASSERT_NE(result, nullptr) << change;
        auto fresh = program.Prepare(text);
        EXPECT_EQ(RowsWithIds(*result, false), RowsWithIds(*Execute(*fresh, values), false)) << change;
    }
}

}  // namespace

// The join order is chosen again at every execution from the filtered row
// counts of the new values, and the order reached stays with the statement.
// One statement executed with its plan (which grades every edge each time)
// and one without must choose the same order at every step: whether a
// smaller table may drive depends on how well the edges would be answered in
// the order the statement has reached, not in the order it had before.
TEST(ReExecution, JoinOrderChosenWithoutPlanAsWithPlan) {
    struct Form {
        const char* Text;
        bool Moves;   // the driver changes more than once over the steps
    };
    const Form forms[] = {
        // A's K index answers B driving A; nothing answers A driving B, so
        // once B drives, a smaller A is refused.
        {"SELECT a.Id, b.Id FROM A a, B b WHERE a.K = b.W AND a.Id <= ? AND b.Id <= ?", false},
        // Indexes answer both ways: the smaller table drives.
        {"SELECT a.Id, b.Id, b.W FROM A a, B b WHERE a.K = b.Id AND a.Id <= ? AND b.Id <= ?", true},
        // A chain whose two ends take turns driving.
        {"SELECT a.Id, b.Id, c.W FROM A a, B b, B c WHERE a.K = b.Id AND b.Id = c.Id AND a.Id <= ? AND c.Id <= ?",
         true},
        // A third table joined to A's V, which no index answers from A's side.
        {"SELECT a.Id, b.Id, c.Id FROM B b, A a, A c WHERE a.K = b.W AND c.Id = a.V AND a.Id <= ? AND b.Id <= ?",
         false},
    };
    // Filtered counts: A has the first value's rows, B (and c of the chain)
    // one more than the second value.
    const std::vector<Values> steps = {{12, 2}, {2, 11}, {12, 11}, {3, 11}, {12, 0}, {1, 0},
                                       {12, 5}, {4, 11}, {6, 3},  {12, 1}, {2, 2}};
    // Another order steps the same rows in another order: compared without
    // their RecordIDs.
    auto sorted = [](Rows rows) {
        for (auto& row : rows) row.erase(row.begin());
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.Text);
        SqlProgram program;
        MakeTables(program);
        auto planned = program.Prepare(form.Text);
        auto quiet = program.Prepare(form.Text);
        std::vector<std::string> orders;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Rows withPlan = RowsWithIds(*Execute(*planned, steps[i], true), false);
            const Rows without = RowsWithIds(*Execute(*quiet, steps[i]), false);
            EXPECT_EQ(SourceOrder(*quiet->RootQuery), SourceOrder(*planned->RootQuery)) << "step " << i;
            EXPECT_EQ(JoinTreeText(*quiet->RootQuery), JoinTreeText(*planned->RootQuery)) << "step " << i;
            EXPECT_EQ(without, withPlan) << "step " << i;
            auto fresh = program.Prepare(form.Text);
            EXPECT_EQ(sorted(without), sorted(RowsWithIds(*Execute(*fresh, steps[i]), false))) << "step " << i;
            if (orders.empty() || orders.back() != SourceOrder(*quiet->RootQuery))
                orders.push_back(SourceOrder(*quiet->RootQuery));
        }
        if (form.Moves) {
            EXPECT_GE(orders.size(), 3u);
        }
    }
}

// A value an edge computes from its driver's row may fail (the square root of
// a negative number). The execution whose driver rows reach such a value
// fails every time it is run; one whose rows do not answers, whatever row
// the last execution failed on.
TEST(ReExecution, DriverRowErrorsFollowTheRowsOfEachExecution) {
    SqlProgram program;
    MakeTables(program);
    const char* text = "SELECT a.Id, b.Id FROM A a INNER JOIN B b ON b.Id = SQRT(a.V - 1) WHERE a.Id = ?";
    auto kept = program.Prepare(text);
    // V is Id mod 5: rows 5 and 10 fail.
    const std::vector<std::pair<int32_t, bool>> steps = {{6, false}, {5, true}, {5, true}, {2, false}, {10, true},
                                                         {3, false}, {10, true}, {10, true}, {12, false}};
    for (size_t i = 0; i < steps.size(); ++i) {
        const Values values{steps[i].first};
        bool failed = false;
        Rows answer;
        try {
            answer = RowsWithIds(*Execute(*kept, values), false);
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_EQ(failed, steps[i].second) << "step " << i;
        if (failed) continue;
        auto fresh = program.Prepare(text);
        EXPECT_EQ(answer, RowsWithIds(*Execute(*fresh, values), false)) << "step " << i;
    }
}

namespace {

// A parameter of any of the types a program may bind: NULL, integer, large
// integer, float or text.
using AnyValue = std::variant<std::monostate, int32_t, int64_t, double, std::string>;

// Executes with one field per value, each of the value's own type; a failed
// execution answers with its message instead of rows.
std::string ExecuteAny(TQueryStatement& statement, const std::vector<AnyValue>& values) {
    std::vector<TFieldDescriptor> fields;
    uint16_t offset = 0;
    for (const AnyValue& value : values) {
        const int16_t number = int16_t(fields.size() + 1);
        const std::string name = "P" + std::to_string(number);
        if (std::holds_alternative<std::string>(value))
            fields.push_back(MakeField(number, name, dtString, 12));
        else if (std::holds_alternative<double>(value))
            fields.push_back(MakeField(number, name, dtFloat));
        else if (std::holds_alternative<int64_t>(value))
            fields.push_back(MakeField(number, name, dtLargeInt));
        else
            fields.push_back(MakeField(number, name, dtInteger));
        fields.back().SetNullOffset(offset);
        offset = uint16_t(offset + 1 + fields.back().PhysicalSize());
    }
    std::vector<uint8_t> record(size_t(offset) + 1, 0);
    std::vector<const TFieldDescriptor*> pointers;
    for (size_t i = 0; i < values.size(); ++i) {
        pointers.push_back(&fields[i]);
        uint8_t* field = record.data() + fields[i].NullOffset();
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    field[0] = 1;
                    std::memcpy(field + 1, v.c_str(), v.size());
                } else if constexpr (!std::is_same_v<T, std::monostate>) {
                    field[0] = 1;
                    std::memcpy(field + 1, &v, sizeof v);
                }
            },
            values[i]);
    }
    TDataCursor* result = nullptr;
    std::string plan;
    try {
        statement.ExecuteStatement(result, uint16_t(values.size()), pointers.data(), int32_t(pointers.size()),
                                   record.data(), int32_t(record.size()), false, plan);
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
    if (result == nullptr) return "no result";
    std::string text;
    for (const auto& row : RowsWithIds(*result, false)) {
        for (const auto& field : row) text += field + ",";
        text += "\n";
    }
    return text;
}

}  // namespace

// The conditions of a statement executed again are checked for the types of
// its new values, while the columns they name stay bound to the same fields.
// Values whose types change between executions (and some that no condition
// accepts) must answer, or fail, as the statement prepared afresh. The tables
// share column names, so a column bound to the wrong table shows.
TEST(ReExecution, ConditionsCheckedForNewValueTypesAnswerAsAFreshStatement) {
    const char* const texts[] = {
        "SELECT a.Id, a.V, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id = ?",
        "SELECT a.Id, b.Id, b.W FROM A a LEFT OUTER JOIN B b ON b.Id = a.K WHERE a.V < ?",
        "SELECT a.Id, b.Id FROM A a, B b WHERE a.K = b.Id AND b.W + a.V > ? NOJOINOPTIMIZE",
        "SELECT b.Id, a.Id FROM B b INNER JOIN A a ON a.Id = b.Id AND a.V <> b.W WHERE b.Id <= ?",
        "SELECT Id, V FROM A WHERE V < ? AND Id > 2",
        "SELECT Id FROM B WHERE Id IN (SELECT K FROM A WHERE V = ?)",
        "SELECT V, COUNT(*) FROM A WHERE Id > ? GROUP BY V",
        // The check sizes LEFT's value from the count: a new count of the
        // same type must be checked again.
        "SELECT Id, V FROM A WHERE LEFT('abcdefgh', ?) = 'abcde' AND Id < 4",
        // A text compared with a date is read as a date by the check, which
        // refuses one that is no date: every text must be checked again.
        "SELECT Id FROM D WHERE Day <= ?",
    };
    const std::vector<AnyValue> steps = {int32_t(3), int32_t(5), 2.5, int32_t(3), int64_t(5000000000),
                                         std::monostate{}, int32_t(7), std::string("4"), 3.0, int64_t(2),
                                         int32_t(1), std::string("x"), int32_t(5), std::string("2020-01-03"),
                                         std::string("2020-02-30"), std::string("2020-01-04"), int32_t(9)};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        SqlProgram program;
        MakeTables(program);
        program.Rows("CREATE TABLE D (Id INTEGER, Day DATE, PRIMARY KEY (Id))");
        for (int id = 1; id <= 5; ++id)
            program.Rows("INSERT INTO D (Id, Day) VALUES (" + std::to_string(id) + ", '2020-01-0" +
                         std::to_string(id) + "')");
        auto kept = program.Prepare(text);
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::vector<AnyValue> values{steps[i]};
            const std::string answer = ExecuteAny(*kept, values);
            auto fresh = program.Prepare(text);
            EXPECT_EQ(answer, ExecuteAny(*fresh, values)) << "step " << i;
        }
    }
}

namespace {

// What a reader sees of a result placed at its beginning: where it stands
// (record numbers, count, the answer for the current record) and every row
// from there.
std::vector<std::string> FromTheBeginning(TDataCursor& cursor) {
    std::vector<uint8_t> record(size_t(cursor.RecordSize), 0);
    cursor.SetToBegin();
    std::vector<std::string> seen{"at " + std::to_string(cursor.GetPhysicalRecNo()) + " " +
                                  std::to_string(cursor.GetRecNo()) + " of " +
                                  std::to_string(cursor.GetRecordCount()) + ", current " +
                                  std::to_string(cursor.GetCurRecord(record.data()))};
    while (cursor.GetNextRecord(record.data()) == 0) {
        std::string row = std::to_string(TDataCursor::GetRecordID(record.data()));
        for (int32_t n = 1; n <= cursor.FieldCount; ++n) row += " " + ResultFieldText(cursor, record.data(), n);
        seen.push_back(row);
    }
    return seen;
}

// Another handle on table A of MakeTables: a cursor of its own that appends,
// changes and deletes rows while the statements hold theirs.
class OtherHandle {
public:
    explicit OtherHandle(SqlProgram& program, const char* table = "A")
        : Cursor(program.Open(table)), Record(size_t(Cursor->RecordSize), 0) {}

    void Append(int32_t id, int32_t k, int32_t v) {
        Cursor->InitRecordBuffer(Record.data());
        Cursor->PutField(1, Record.data(), &id);
        Cursor->PutField(2, Record.data(), &k);
        Cursor->PutField(3, Record.data(), &v);
        Cursor->AppendRecord(Record.data());
    }
    void SetV(int32_t id, int32_t v) {
        ASSERT_TRUE(Find(id));
        Cursor->PutField(3, Record.data(), &v);
        Cursor->ModifyRecord(Record.data());
    }
    void Delete(int32_t id) {
        ASSERT_TRUE(Find(id));
        Cursor->DeleteRecord(Record.data());
    }

private:
    // Stands on the row of `id`, locked for a change.
    bool Find(int32_t id) {
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(Record.data()) == 0) {
            int32_t value = 0;
            bool isNull = false;
            Cursor->GetField(1, Record.data(), &value, isNull);
            if (!isNull && value == id) return Cursor->GetCurRecord(Record.data(), true) == 0;
        }
        return false;
    }

    std::unique_ptr<TDataCursor> Cursor;
    std::vector<uint8_t> Record;
};

}  // namespace

// A result is read from its beginning again and again: right after the
// execution placed it there, after all its rows were read, after one step
// forward and back, after nothing at all. The statement runs again over rows
// this session's statements and another handle on the table changed in
// between, and a live result also sees the other handle's rows added after it
// was read. Every read must show what the same statement prepared afresh
// shows: the same place to start from and the same rows.
TEST(ReExecution, ResultsReadFromTheirBeginningAgainAnswerAsAFreshStatement) {
    struct Form {
        const char* Text;
        bool Live;
    };
    const Form forms[] = {
        {"SELECT Id, K, V FROM A WHERE Id = ?", false},
        {"SELECT a.Id, a.V, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id = ?", false},
        {"SELECT V, COUNT(*) FROM A WHERE Id > ? GROUP BY V", false},
        {"SELECT Id, K, V FROM A WHERE K >= ?", true},
    };
    enum class By { Nobody, Statement, Handle };
    struct Step {
        int32_t Value;
        By Who;
        const char* Sql;                   // By::Statement
        std::function<void(OtherHandle&)> Change;  // By::Handle
    };
    const std::vector<Step> steps = {
        {3, By::Nobody, nullptr, {}},
        {3, By::Nobody, nullptr, {}},
        {5, By::Handle, nullptr, [](OtherHandle& other) { other.SetV(5, 4); }},
        {5, By::Statement, "UPDATE A SET V = V + 10 WHERE Id = 5", {}},
        {1, By::Handle, nullptr, [](OtherHandle& other) { other.Append(13, 1, 2); }},
        {13, By::Nobody, nullptr, {}},
        {13, By::Handle, nullptr, [](OtherHandle& other) { other.Delete(13); }},
        {2, By::Statement, "DELETE FROM A WHERE Id = 2", {}},
        {2, By::Statement, "INSERT INTO A (Id, K, V) VALUES (2, 9, 3)", {}},
        {0, By::Handle, nullptr, [](OtherHandle& other) { other.Append(0, 11, 6); }},
        {0, By::Nobody, nullptr, {}},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.Text);
        SqlProgram program;
        MakeTables(program);
        OtherHandle other(program);
        auto prepare = [&] {
            auto statement = program.NewStatement();
            statement->RequestLive = form.Live;
            statement->PrepareStatement(form.Text);
            return statement;
        };
        auto kept = prepare();
        std::vector<uint8_t> record;
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = steps[i];
            if (step.Who == By::Statement) program.Rows(step.Sql);
            if (step.Who == By::Handle) step.Change(other);
            const Values values{step.Value};
            TDataCursor* result = Execute(*kept, values);
            ASSERT_NE(result, nullptr);
            auto fresh = prepare();
            TDataCursor* expected = Execute(*fresh, values);
            ASSERT_NE(expected, nullptr);
            const std::vector<std::string> want = FromTheBeginning(*expected);
            EXPECT_EQ(FromTheBeginning(*result), want) << "as executed";
            EXPECT_EQ(FromTheBeginning(*result), want) << "after every row";
            record.assign(size_t(result->RecordSize), 0);
            result->SetToBegin();
            result->GetNextRecord(record.data());
            result->GetPriorRecord(record.data());
            EXPECT_EQ(FromTheBeginning(*result), want) << "after a step forward and back";
            result->SetToBegin();
            EXPECT_EQ(FromTheBeginning(*result), want) << "placed twice";
            if (!form.Live) continue;
            // A row that comes first, added by the other handle while the
            // result stands at its beginning.
            result->SetToBegin();
            other.Append(-int32_t(i) - 1, 20, 1);
            auto after = prepare();
            TDataCursor* now = Execute(*after, values);
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(FromTheBeginning(*result), FromTheBeginning(*now)) << "after the other handle's row";
        }
    }
}

// A cursor placed at its beginning reads, at its first step forward, the
// first row of the table as it is then: unchanged, or changed in between by
// the cursor itself, by another handle or by a statement, in either index.
// Each case reads as a cursor opened afresh.
TEST(ReExecution, FirstRowAfterThePlaceAtTheBeginningIsTheTablesFirstNow) {
    struct Change {
        const char* Name;
        std::function<void(SqlProgram&, TDataCursor&, OtherHandle&)> Make;
    };
    auto appendThrough = [](TDataCursor& cursor, int32_t id) {
        std::vector<uint8_t> row(size_t(cursor.RecordSize), 0);
        cursor.InitRecordBuffer(row.data());
        const int32_t k = 20;
        cursor.PutField(1, row.data(), &id);
        cursor.PutField(2, row.data(), &k);
        cursor.AppendRecord(row.data(), false);
    };
    const Change changes[] = {
        {"nothing", [](SqlProgram&, TDataCursor&, OtherHandle&) {}},
        {"other handle's first row", [](SqlProgram&, TDataCursor&, OtherHandle& other) { other.Append(-3, -3, 1); }},
        {"first row deleted by the other handle", [](SqlProgram&, TDataCursor&, OtherHandle& other) { other.Delete(1); }},
        {"first row deleted by a statement",
         [](SqlProgram& program, TDataCursor&, OtherHandle&) { program.Rows("DELETE FROM A WHERE Id = 1 OR K = 0"); }},
        {"row made first by a statement",
         [](SqlProgram& program, TDataCursor&, OtherHandle&) { program.Rows("UPDATE A SET Id = -9, K = -9 WHERE Id = 7"); }},
        {"own first row", [&](SqlProgram&, TDataCursor& cursor, OtherHandle&) { appendThrough(cursor, -4); }},
    };
    for (const char* index : {"", "ByK"}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.Name) + " in index '" + index + "'");
            SqlProgram program;
            MakeTables(program);
            OtherHandle other(program);
            auto cursor = program.Open("A");
            cursor->SetIndexName(index);
            std::vector<uint8_t> record(size_t(cursor->RecordSize), 0);
            // Read once so that the place at the beginning is marked, then placed there.
            cursor->SetToBegin();
            while (cursor->GetNextRecord(record.data()) == 0) {
            }
            cursor->SetToBegin();
            change.Make(program, *cursor, other);
            ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
            auto fresh = program.Open("A");
            fresh->SetIndexName(cursor->GetIndexName());
            std::vector<uint8_t> first(size_t(fresh->RecordSize), 0);
            fresh->SetToBegin();
            ASSERT_EQ(fresh->GetNextRecord(first.data()), 0);
            EXPECT_EQ(TDataCursor::GetRecordID(record.data()), TDataCursor::GetRecordID(first.data()));
            for (int32_t n = 1; n <= 3; ++n)
                EXPECT_EQ(ResultFieldText(*cursor, record.data(), n), ResultFieldText(*fresh, first.data(), n)) << n;
            cursor->SetToBegin();
            EXPECT_EQ(FromTheBeginning(*cursor), FromTheBeginning(*fresh));
        }
    }
}

// A prepared GROUP BY executed again writes its grouped result anew: none,
// one, a few groups (whose index fits one page) and many (over several pages),
// grouped by text, by two columns, with averages finished and groups left out
// through the grouping index. Every execution answers as the statement
// prepared afresh, and the groups and their counts are those of the rows.
TEST(ReExecution, GroupedResultsAnswerAsAFreshStatement) {
    constexpr int32_t Count = 300;
    const auto group = [](int32_t id) { return "group " + std::to_string(id * 37 % 250); };
    SqlProgram program;
    program.Rows("CREATE TABLE G (Id INTEGER, N INTEGER, T CHAR(24), F FLOAT, PRIMARY KEY (Id))");
    for (int32_t id = 1; id <= Count; ++id)
        program.Rows("INSERT INTO G (Id, N, T, F) VALUES (" + std::to_string(id) + ", " + std::to_string(id % 9) +
                     ", '" + group(id) + "', " + std::to_string(id % 4) + ".5)");
    const char* const forms[] = {
        "SELECT T, COUNT(*) FROM G WHERE Id > ? GROUP BY T",
        "SELECT N, F, COUNT(*), SUM(Id) FROM G WHERE Id > ? GROUP BY N, F",
        "SELECT T, AVG(N), MAX(Id) FROM G WHERE Id > ? GROUP BY T",
        "SELECT N, COUNT(*) FROM G WHERE Id > ? GROUP BY N HAVING COUNT(*) > 1",
    };
    const std::vector<std::optional<int32_t>> steps = {Count, Count - 1, Count - 3, 250, 0,
                                                       std::nullopt, Count - 2, 150, 0, Count};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto kept = program.Prepare(form);
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Values values{steps[i]};
            TDataCursor* result = Execute(*kept, values);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(RowsWithIds(*result, false), FreshAnswer(program, form, values));
            if (form != forms[0]) continue;
            // The groups of the rows selected, each with its count.
            std::map<std::string, int32_t> counts;
            for (int32_t id = steps[i].value_or(Count) + 1; id <= Count; ++id) ++counts[group(id)];
            Rows want;
            for (const auto& [text, count] : counts) want.push_back({text, std::to_string(count)});
            Rows got = ResultRows(*result);
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
    }
}

// GROUP BY statements of other shapes (other keys, record sizes and group
// counts) executed in turn, one kept and one fresh after the other, each
// answer as the statement prepared afresh: nothing one grouping held in
// memory shows in the next one's groups.
TEST(ReExecution, GroupedStatementsInTurnAnswerAsAFreshStatement) {
    constexpr int32_t Count = 300;
    SqlProgram program;
    program.Rows("CREATE TABLE G (Id INTEGER, N INTEGER, T CHAR(24), F FLOAT, PRIMARY KEY (Id))");
    for (int32_t id = 1; id <= Count; ++id)
        program.Rows("INSERT INTO G (Id, N, T, F) VALUES (" + std::to_string(id) + ", " + std::to_string(id % 9) +
                     ", 'group " + std::to_string(id * 37 % 250) + "', " + std::to_string(id % 4) + ".5)");
    const char* const forms[] = {
        "SELECT T, COUNT(*) FROM G WHERE Id > ? GROUP BY T",
        "SELECT N, SUM(F), COUNT(*) FROM G WHERE Id > ? GROUP BY N",
        "SELECT F, N, MIN(Id) FROM G WHERE Id > ? GROUP BY F, N",
        "SELECT N, AVG(Id), COUNT(*) FROM G WHERE Id > ? GROUP BY N HAVING COUNT(*) > 30",
    };
    std::vector<std::unique_ptr<TQueryStatement>> kept;
    for (const char* form : forms) kept.push_back(program.Prepare(form));
    const std::vector<std::optional<int32_t>> steps = {0, Count - 2, 40, Count, std::nullopt, 299, 1};
    for (size_t i = 0; i < steps.size(); ++i) {
        const Values values{steps[i]};
        // Each form after every other one, the largest grouping before the smallest too.
        for (size_t n = 0; n < std::size(forms); ++n) {
            const size_t form = (i % 2 == 0 ? n : std::size(forms) - 1 - n);
            SCOPED_TRACE(std::string(forms[form]) + ", step " + std::to_string(i));
            TDataCursor* result = Execute(*kept[form], values);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(RowsWithIds(*result, false), FreshAnswer(program, forms[form], values));
        }
    }
}

// A canned result stands, once executed, before its first row in its
// primary index, however the rows were written (through a grouping or
// distinct index, cut to a limit, merged with a set part): the first step
// forward and every step after it read, and number, the rows of a fresh
// statement's result.
TEST(ReExecution, ResultsStandBeforeTheirFirstRowInThePrimaryIndexAsAFreshStatement) {
    SqlProgram program;
    program.Rows("CREATE TABLE G (Id INTEGER, N INTEGER, T CHAR(24), PRIMARY KEY (Id))");
    for (int32_t id = 1; id <= 60; ++id)
        program.Rows("INSERT INTO G (Id, N, T) VALUES (" + std::to_string(id) + ", " + std::to_string(id % 7) +
                     ", 'group " + std::to_string(id * 37 % 11) + "')");
    const char* const forms[] = {
        "SELECT T, COUNT(*) FROM G WHERE Id > ? GROUP BY T",
        "SELECT N, MAX(Id) FROM G WHERE Id > ? GROUP BY N ORDER BY 2 DESC",
        "SELECT T, COUNT(*) FROM G WHERE Id > ? GROUP BY T HAVING COUNT(*) > 2",
        "SELECT N, COUNT(*) FROM G WHERE Id > ? GROUP BY N TOP 3",
        "SELECT N, COUNT(*) FROM G WHERE Id > ? GROUP BY N UNION SELECT N, 0 FROM G WHERE Id = 1",
        "SELECT DISTINCT T FROM G WHERE Id > ?",
        "SELECT N, Id FROM G WHERE Id > ? ORDER BY N, Id DESC",
    };
    // The rows as read by steps from where the execution left the cursor,
    // each with its record number.
    const auto stepped = [](TDataCursor& result) {
        Rows rows;
        std::vector<uint8_t> record(size_t(result.RecordSize), 0);
        while (result.GetNextRecord(record.data()) == 0) {
            std::vector<std::string> row{std::to_string(result.GetRecNo())};
            for (int32_t n = 1; n <= result.FieldCount; ++n) row.push_back(ResultFieldText(result, record.data(), n));
            rows.push_back(std::move(row));
        }
        return rows;
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto kept = program.Prepare(form);
        for (const std::optional<int32_t> value : {std::optional<int32_t>(0), {55}, {60}, {}, {20}, {0}}) {
            SCOPED_TRACE(value ? std::to_string(*value) : "NULL");
            const Values values{value};
            TDataCursor* result = Execute(*kept, values);
            ASSERT_NE(result, nullptr);
            auto fresh = program.Prepare(form);
            TDataCursor* expected = Execute(*fresh, values);
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(result->GetIndexNumber(), 0);
            EXPECT_EQ(result->GetIndexName(), "");
            EXPECT_EQ(stepped(*result), stepped(*expected));
            EXPECT_EQ(RowsWithIds(*result, false), RowsWithIds(*expected, false));
        }
    }
}

// Each part of WHERE goes to the table it reads, or is split at its AND,
// from the second execution on by the routes the first one found. Parts of
// both tables, a NOT, an OR around a sub-select, and a sub-select of one
// table answer each execution as the statement prepared afresh.
TEST(ReExecution, WherePartsRoutedToTheirTablesAnswerAsAFreshStatement) {
    const char* const forms[] = {
        "SELECT a.Id, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE b.W > ? AND a.V < 4",
        "SELECT a.Id, b.W FROM A a, B b WHERE a.K = b.Id AND NOT (b.W < ?) AND a.Id > 2 NOJOINOPTIMIZE",
        "SELECT a.Id, b.W FROM A a INNER JOIN B b ON a.K = b.Id WHERE a.Id = ? OR a.K IN (SELECT Id FROM B WHERE W > 30)",
        "SELECT Id, V FROM A WHERE V = ? AND Id IN (SELECT Id FROM B WHERE W < 20)",
        "SELECT a.Id, b.W FROM A a LEFT OUTER JOIN B b ON a.K = b.Id WHERE a.Id >= ? AND b.W IS NULL",
    };
    const Values steps[] = {{3}, {3}, {0}, {std::nullopt}, {9}, {1}, {30}};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        SqlProgram program;
        MakeTables(program);
        auto kept = program.Prepare(form);
        for (size_t i = 0; i < std::size(steps); ++i) {
            TDataCursor* result = Execute(*kept, steps[i]);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(RowsWithIds(*result, false), FreshAnswer(program, form, steps[i])) << "step " << i;
        }
    }
}

namespace {

// What a reader of a result sees from where the result stands, without
// placing it anywhere first: the count, the current row's Id ("none" when it
// has none), and the Id of every row a step at a time `forward` (else
// backward) from there.
std::vector<std::string> FromWhereItStands(TDataCursor& cursor, bool forward) {
    std::vector<uint8_t> record(size_t(cursor.RecordSize), 0);
    auto id = [&] { return ResultFieldText(cursor, record.data(), 1); };
    const uint16_t current = cursor.GetCurRecord(record.data());
    std::vector<std::string> seen{std::to_string(cursor.GetRecordCount()) + ", current " +
                                  (current == 0 ? id() : "none")};
    while ((forward ? cursor.GetNextRecord(record.data()) : cursor.GetPriorRecord(record.data())) == 0)
        seen.push_back(id());
    return seen;
}

// The same for a result that stood on the row of `standing` and whose view
// holds `visible` (Ids in the result's order) now: it stands on the first of
// them from `standing` on, or on none after the last.
std::vector<std::string> FromTheRowAfter(int32_t standing, const std::vector<int32_t>& visible, bool forward) {
    const auto landed = std::lower_bound(visible.begin(), visible.end(), standing);
    std::vector<std::string> seen{std::to_string(visible.size()) + ", current " +
                                  (landed != visible.end() ? std::to_string(*landed) : "none")};
    if (forward) {
        for (auto at = landed == visible.end() ? landed : landed + 1; at != visible.end(); ++at)
            seen.push_back(std::to_string(*at));
    } else {
        for (auto at = landed; at != visible.begin();) seen.push_back(std::to_string(*--at));
    }
    return seen;
}

}  // namespace

// A live result of a few keys of a large table, its parameters given new
// values while it stands on a row, before its first row or after its last:
// it stands on the row it stood on when that row is still in its view, else
// on the next one, and reads from its beginning as the statement prepared
// afresh, also after this session's statements and another handle changed
// the table in between. A view of one key lists it as the filter takes its
// new value; a view of a few keys owes its list until a move needs it; a
// wider one (more than the share of the table a listed view may hold) finds
// its rows through the index.
TEST(ReExecution, LiveResultsGivenNewKeysStandAndReadAsAFreshStatement) {
    constexpr int32_t Rows = 2000;
    SqlProgram program;
    program.Rows("CREATE TABLE T (Id INTEGER, K INTEGER, V INTEGER, PRIMARY KEY (Id))");
    program.Rows("CREATE INDEX ByK ON T (K)");
    {
        OtherHandle filler(program, "T");
        // K is a permutation of 0..Rows-1 that scatters neighbouring keys.
        for (int32_t id = 1; id <= Rows; ++id) filler.Append(id, id * 7 % Rows, id % 5);
    }
    OtherHandle other(program, "T");
    const char* const text = "SELECT Id, K, V FROM T WHERE K BETWEEN ? AND ? ORDER BY Id";
    auto prepare = [&] {
        auto statement = program.NewStatement();
        statement->RequestLive = true;
        statement->PrepareStatement(text);
        return statement;
    };
    enum class Stand { OnRow1, OnRow3, AtBegin, AtEnd };
    struct Step {
        int32_t Low, High;
        Stand Where;                               // where the result of the step before stands
        std::function<void()> Change;              // made before the step, or nothing
    };
    const std::vector<Step> steps = {
        {3, 3, Stand::AtBegin, {}},
        {0, 15, Stand::OnRow1, {}},
        {0, 16, Stand::OnRow3, {}},
        {100, 119, Stand::OnRow3, {}},             // 20 keys, the most a listed view holds here
        {100, 130, Stand::OnRow1, {}},             // too many to list
        {1999, 2005, Stand::OnRow1, {}},           // one key
        {2500, 2600, Stand::OnRow1, {}},           // none
        {7, 9, Stand::AtEnd, {}},
        {7, 9, Stand::OnRow1, [&] { other.Append(Rows + 1, 8, 1); }},
        {7, 12, Stand::OnRow3, [&] { program.Rows("UPDATE T SET K = 4000 WHERE Id = 1"); }},
        {7, 12, Stand::OnRow1, [&] { other.Delete(Rows + 1); }},
        {0, 12, Stand::OnRow3, [&] { program.Rows("DELETE FROM T WHERE Id = 2"); }},
        {4000, 4000, Stand::AtBegin, {}},
        {3, 3, Stand::OnRow1, {}},
        {3, 12, Stand::OnRow1, [&] { program.Rows("INSERT INTO T (Id, K, V) VALUES (2, 5, 0)"); }},
    };
    auto kept = prepare();
    TDataCursor* result = Execute(*kept, {0, 0});
    ASSERT_NE(result, nullptr);
    std::vector<uint8_t> record(size_t(result->RecordSize), 0);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        std::optional<int32_t> standing;
        result->SetToBegin();
        if (step.Where == Stand::AtEnd) {
            while (result->GetNextRecord(record.data()) == 0) {
            }
        } else if (step.Where != Stand::AtBegin) {
            for (int n = step.Where == Stand::OnRow1 ? 1 : 3; n > 0; --n)
                if (result->GetNextRecord(record.data()) != 0) break;
            if (result->GetCurRecord(record.data()) == 0) standing = std::stoi(ResultFieldText(*result, record.data(), 1));
        }
        if (step.Change) step.Change();
        const Values values{step.Low, step.High};
        result = Execute(*kept, values);
        ASSERT_NE(result, nullptr);
        auto fresh = prepare();
        TDataCursor* expected = Execute(*fresh, values);
        ASSERT_NE(expected, nullptr);
        std::vector<int32_t> visible;
        for (const auto& row : ResultRows(*expected)) visible.push_back(std::stoi(row.front()));
        if (standing) {
            const bool forward = i % 2 == 0;
            EXPECT_EQ(FromWhereItStands(*result, forward), FromTheRowAfter(*standing, visible, forward))
                << "stood on " << *standing;
        }
        EXPECT_EQ(FromTheBeginning(*result), FromTheBeginning(*expected));
    }
}

namespace {

// C: Id key, F float (-0.0 for every fourth Id, NULL for every fifth), L
// large integer, S text, D date (NULL for every third Id), K = Id mod 4.
void MakeTypedTable(SqlProgram& program) {
    program.Rows("CREATE TABLE C (Id INTEGER, F FLOAT, L LARGEINT, S VARCHAR(8), D DATE, K INTEGER, PRIMARY KEY (Id))");
    for (int id = 1; id <= 12; ++id) {
        const std::string f = id % 5 == 0 ? "NULL" : id % 4 == 0 ? "-0.0" : std::to_string(id) + ".25";
        const std::string d = id % 3 == 0 ? "NULL" : "'2024-01-" + std::to_string(10 + id) + "'";
        program.Rows("INSERT INTO C (Id, F, L, S, D, K) VALUES (" + std::to_string(id) + ", " + f + ", " +
                     std::to_string(int64_t(id) * 5000000000LL) + ", 's" + std::to_string(id) + "', " + d + ", " +
                     std::to_string(id % 4) + ")");
    }
}

}  // namespace

// The columns a statement copies from its source rows into its result are
// laid out once for the result table and serve every execution after: each
// execution, with new values, after other statements changed the rows, and
// after a change of a source table's columns was tried, answers as the
// statement prepared afresh. Copied columns of every fixed type (NULL and
// -0.0 among them) sit between columns read through their values (text,
// expressions), from one table, from both of a join and in groups.
TEST(ReExecution, ColumnsCopiedIntoTheResultAnswerAsAFreshStatement) {
    const char* const texts[] = {
        "SELECT Id, F, L, S, D, K FROM C WHERE Id >= ?",
        "SELECT S, K, Id + 1 AS N, F, D FROM C WHERE Id = ?",
        "SELECT c.L, a.V, c.S, a.Id, c.F FROM A a INNER JOIN C c ON a.Id = c.Id WHERE a.Id < ?",
        "SELECT K, D, COUNT(*), SUM(L) FROM C WHERE Id > ? GROUP BY K, D",
        "SELECT DISTINCT K, F FROM C WHERE Id <= ?",
    };
    const std::vector<std::pair<std::optional<int32_t>, const char*>> steps = {
        {3, nullptr},
        {8, nullptr},
        {5, "UPDATE C SET F = NULL, L = -7, D = NULL WHERE Id = 5"},
        {std::nullopt, nullptr},
        {12, "UPDATE C SET F = -0.0, D = '2024-02-01' WHERE Id = 6"},
        {2, "ALTER TABLE C DROP F"},
        {6, "DELETE FROM C WHERE Id = 6"},
        {1, "INSERT INTO C (Id, L, S, K) VALUES (13, 1, 'new', 3)"},
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        SqlProgram program;
        MakeTables(program);
        MakeTypedTable(program);
        auto kept = program.Prepare(text);
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].second != nullptr) {
                try {
                    program.Rows(steps[i].second);
                } catch (const std::exception&) {
                    // A table the statement holds may refuse a change of its columns.
                }
            }
            const Values values{steps[i].first};
            TDataCursor* result = Execute(*kept, values);
            ASSERT_NE(result, nullptr);
            const Rows answer = RowsWithIds(*result, false);
            EXPECT_EQ(answer, FreshAnswer(program, text, values)) << "step " << i;
        }
    }
}
