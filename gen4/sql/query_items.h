// The items of a statement's clauses: select columns, INSERT and UPDATE targets
// and values, column and index definitions, ORDER BY and GROUP BY items, and
// the join expressions of FROM. Each item is made for the query that owns it in
// one of its lists and owns the expression trees it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/support/expr_tree.h"
#include "gen4/support/kept_blocks.h"
#include "platform/classes.h"

namespace varnok4 {

class TDataQuery;
class TSourceTable;

// Aggregate classes of a select column.
enum TAggregateKind : uint8_t {
    akNone = 0,
    akSum = 1,
    akRunSum = 2,
    akMin = 3,
    akMax = 4,
    akAvg = 5,
    akStdDev = 6,
    akCount = 8,
};

// One select column. Preparation adds its own fields below the parser's.
// Every statement makes and frees a few; a thread keeps their memory.
class TResultField : public platform::TObject, public TKeptAllocation<TResultField, 16> {
public:
    explicit TResultField(TDataQuery& query) : Query(query) {}
    ~TResultField() override;

    TDataQuery& Query;
    std::string ColumnName;        // plain column or the column of an aggregate; "*" for * and t.*
    std::string SourceTableName;   // qualifier written before the column
    TExpressionPtr Expression;
    TExpressionPtr AliasToken;
    std::string ResultName;        // the alias, else a plain column's name, else empty
    bool DefaultAlias = true;      // until an alias is given
    bool Calculated = false;
    uint8_t AggregateKind = akNone;
    bool HiddenAggregate = false;  // made for an aggregate inside a select expression
    bool AggregateExpression = false;
    std::string DisplayName;       // source text of the item
    // ----- preparation -----
    std::string CorrelationName;   // of the bound source table
    TSourceTable* SourceTable = nullptr;
    int32_t SourceFieldNumber = -1;   // a plain column's (or plain aggregate argument's) field; -1 none
    int32_t ResultPosition = 0;       // 1-based
    // The column as written: for an aggregate the type of its argument.
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    int32_t DataSize = 0;          // strings count their terminating zero; capped at 513
    uint8_t Scale = 0;
    // The aggregate's result; for other columns the same as above.
    uint8_t ResultType = 0;
    uint8_t ResultSubType = 0;
    int32_t ResultSize = 0;
    uint8_t ResultScale = 0;
    uint8_t SourceValueType = 0;   // type of the value read from the source (aggregate input)
    bool CountStar = false;        // COUNT(*)
    bool GroupLevel = false;       // an expression over aggregates, evaluated on the grouped row
    // Result table columns of AVG and STDDEV (field numbers; 0 none).
    int32_t CountColumn = 0;
    int32_t SumColumn = 0;
};

// A target column of INSERT or UPDATE.
class TUpdateField : public platform::TObject {
public:
    explicit TUpdateField(TDataQuery& query) : Query(query) {}

    TDataQuery& Query;
    std::string ColumnName;
    std::string TableName;         // qualifier written before the column
    std::string DisplayName;
    TExpressionPtr ColumnToken;
    // ----- bound by VerifyUpdateFields -----
    std::string CorrelationName;   // the target table's
    std::string FieldName;
    int32_t FieldNumber = 0;       // of the target table's field
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    int32_t DataSize = 0;          // physical size
    uint8_t Scale = 0;
};

// A value of INSERT VALUES or UPDATE SET.
class TUpdateValue : public platform::TObject {
public:
    explicit TUpdateValue(TDataQuery& query) : Query(query) {}

    TDataQuery& Query;
    std::string DisplayName;
    TExpressionPtr Expression;
};

// One column definition of CREATE TABLE or ALTER TABLE.
class TCreateField : public platform::TObject {
public:
    explicit TCreateField(TDataQuery& query) : Query(query) {}

    TDataQuery& Query;
    std::string Name;
    std::string NewName;           // the second name of a redefinition
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    int32_t Size = 0;              // strings: length without terminator; bytes, varbytes: length
    uint8_t Scale = 0;
    std::string DisplayName;
    TExpressionPtr NameToken;
    TExpressionPtr NewNameToken;
    std::string Description;
    bool DescriptionGiven = false;
    bool Required = false;
    bool RequiredGiven = false;
    std::string DefaultText;
    bool DefaultGiven = false;
    std::string MinText;
    bool MinGiven = false;
    std::string MaxText;
    bool MaxGiven = false;
    uint8_t CharCase = 0;          // 0 no change, 1 lower, 2 upper
    bool CharCaseGiven = false;
    int32_t Compression = 0;
    bool CompressionGiven = false;
    // ----- table statements: position, add/redefine/drop and existence flags -----
    uint16_t Position = 0;         // ALTER TABLE ... AT n; 0 when none was written
    bool Add = false;
    bool Redefine = false;
    bool Drop = false;
    bool IfExists = false;         // REDEFINE and DROP
    bool IfNotExists = false;      // ADD
};

class TCreateIndexField : public platform::TObject {
public:
    explicit TCreateIndexField(TDataQuery& query) : Query(query) {}

    TDataQuery& Query;
    std::string ColumnName;
    bool Descending = false;
    std::string DisplayName;
    TExpressionPtr ColumnToken;
};

// One index definition.
class TCreateIndex : public platform::TObject {
public:
    explicit TCreateIndex(TDataQuery& query) : Query(query) {}

    TDataQuery& Query;
    std::string Name;
    std::vector<std::unique_ptr<TCreateIndexField>> Fields;
    bool Unique = false;
    bool NoCase = false;
    uint8_t Compression = 0;       // 0 NONE, 1 DUPBYTE, 2 TRAILBYTE, 3 FULL
    int32_t Line = 0;              // of the clause, for error positions
    int32_t Column = 0;
    // ----- table statements: add/redefine/drop flags -----
    bool Add = false;
    bool Redefine = false;
    bool Drop = false;
    // A PRIMARY KEY or UNIQUE option of a column definition: that column's
    // item (owned by the query's CreateFields); nil for an index clause.
    const TCreateField* OwnerField = nullptr;
};

class TOrderByField : public platform::TObject {
public:
    explicit TOrderByField(TDataQuery& query) : Query(query) {}

    TDataQuery& Query;
    std::string ColumnName;
    std::string TableName;
    int32_t ColumnNumber = 0;      // an integer item: the 1-based result column
    bool Descending = false;
    std::string DisplayName;
    TExpressionPtr Expression;
    // ----- preparation (later) -----
};

class TGroupByField : public platform::TObject {
public:
    explicit TGroupByField(TDataQuery& query) : Query(query) {}

    TDataQuery& Query;
    std::string ColumnName;
    std::string TableName;
    int32_t ColumnNumber = 0;
    std::string DisplayName;
    TExpressionPtr Expression;
    // ----- preparation (later) -----
};

// Join kinds: of FROM's JOIN clauses (1 to 3), and of the edges of the join
// tree, which also join tables without a condition (0) and turn a RIGHT OUTER
// edge into a LEFT OUTER one when they reverse it.
enum TJoinKind : uint8_t {
    jkCartesian = 0,
    jkInner = 1,
    jkLeftOuter = 2,
    jkRightOuter = 3,
};

// One JOIN ... ON of FROM, in the query's JoinExpressions in written order.
class TJoinExpression : public platform::TObject {
public:
    TJoinExpression(TDataQuery& query, TSourceTable* joinedTable, TExpToken* condition, uint8_t kind)
        : Query(query), JoinedTable(joinedTable), Condition(condition), Kind(kind) {}

    TDataQuery& Query;
    TSourceTable* JoinedTable;     // owned by the query's SourceTables
    TExpressionPtr Condition;
    uint8_t Kind;                  // TJoinKind
};

// A sorted list of names compared without case; its search finds the first of
// equal items when duplicates are accepted. Preparation compares two
// ";"-separated name lists as sets with it.
class TSourceAliasStringList {
public:
    bool Duplicates = false;       // accept equal items
    // Adds keeping the order; an equal item is not added again unless Duplicates.
    int32_t Add(const std::string& name);
    // True when present; `index` is the first equal item, or the insertion point.
    bool Find(const std::string& name, int32_t& index) const;
    int32_t Count() const { return int32_t(Items.size()); }
    const std::string& operator[](int32_t i) const { return Items[size_t(i)]; }
    void Clear() { Items.clear(); }

private:
    std::vector<std::string> Items;
};

// Orders source tables as unsigned 16-bit numbers, ascending: by declared
// number, and by join-order level. Negative, zero or positive as the usual
// comparators.
int CompareSourceTableNumbers(const TSourceTable* a, const TSourceTable* b);
int CompareSourceTableOrder(const TSourceTable* a, const TSourceTable* b);

}  // namespace varnok4
