// The parsed form of one SQL statement or of one part of it (a sub-select of an
// expression, the SELECT of INSERT ... SELECT, a UNION, INTERSECT or EXCEPT
// part). The statement handle owns the root query; every other query is owned
// by its parent.
//
// Parsing is recursive descent over the expression parser of the statement,
// which holds the current token; its current query (`TExpressionParser::Query`)
// is the query into whose lists parameter tokens and sub-selects go. It is
// switched to a sub-query while that is parsed and restored afterwards, also on
// error. Every grammar error is engine error 11949 with the line and column of
// the offending token, in the parser's Expected, Missing and Invalid forms.
//
// The code is spread over the stages' folders, each file a clause family:
//   parse/    the grammar
//     data_query.cpp            creation, destruction, statement kinds,
//                               ParseQuery, the end-of-statement rule, the
//                               table-name rule
//     data_query_select.cpp     SELECT clauses, FROM and joins, options, set
//                               parts
//     data_query_items.cpp      select, ORDER BY and GROUP BY items,
//                               aggregates, conditions, INSERT and UPDATE
//                               targets and values
//     data_query_dml.cpp        INSERT, UPDATE, DELETE and their option clauses
//     data_query_tables.cpp     table, index and transaction statements, column
//                               and index definitions, constant-text parsers
//   plan/     resolution and preparation
//     data_query_resolve.cpp    name resolution: source columns and tables,
//                               result columns, table sets, the column
//                               resolvers and readers, the live field map,
//                               opening and refreshing source tables
//     data_query_prepare.cpp    preparation: per-kind steps, SELECT, the select
//                               list, result names, HAVING binding, the
//                               live-or-canned decision, the ORDER BY, GROUP BY
//                               and DISTINCT checks and index choices
//     data_query_dml_prepare.cpp  preparation of INSERT, UPDATE and DELETE
//     data_query_structure.cpp  CREATE TABLE, ALTER TABLE and CREATE INDEX
//                               definitions as table descriptors
//     data_query_joins.cpp      the join tree: construction, reversal, the
//                               graph queries
//     data_query_join_conditions.cpp  WHERE and ON conditions sorted onto the
//                               edges, WHERE, the join residual, row conditions
//     data_query_join_order.cpp join re-ordering at execution, the join plan text
//     data_query_where.cpp      WHERE optimisation: filters and row residual
//   run/      execution
//     data_query_execute.cpp    ExecuteQuery, the SELECT steps, plan text,
//                               evaluation wrappers, row navigation
//     data_query_rows.cpp       SELECT row generation: plain, DISTINCT, TOP,
//                               identity rows, filling result records
//     data_query_aggregates.cpp grouped and single-group rows, aggregate
//                               arithmetic
//     data_query_subquery.cpp   IN and NOT IN sub-selects at execution
//     data_query_sets.cpp       UNION, INTERSECT and EXCEPT merging
//     data_query_result.cpp     the result cursor and the result table
//     data_query_dml_execute.cpp  INSERT, UPDATE and DELETE at execution
//     data_query_ddl.cpp, data_query_maintenance.cpp,
//     data_query_transactions.cpp  table, maintenance and transaction statements
//     join.cpp, join_execution.cpp  the edges (join.h) and their filters
//     source_table*.cpp, key_range_rows.cpp, distinct_rows.cpp,
//     statement_transaction.cpp  source tables, key ranges, DISTINCT's row set,
//                               the statement's own transaction
//   query_statement.cpp         the statement handle and the query-side
//                               forwarders (query_statement_remote.cpp: its
//                               remote form); sql_services.cpp
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/sql/join.h"
#include "gen4/sql/query_items.h"
#include "gen4/sql/source_table.h"
#include "gen4/support/expr_parser.h"
#include "gen4/support/expr_verifier.h"
#include "gen4/support/kept_blocks.h"
#include "gen4/support/text_utils.h"
#include "platform/classes.h"

namespace varnok4 {

class TQueryStatement;
class TDataDirectory;
class TDataCursor;
class TDataSession;

// Statement kinds; the numbers are shared with remote clients.
enum TStatementKind : uint8_t {
    skUnknown = 0,
    skSelect = 1,
    skInsert = 2,
    skUpdate = 3,
    skDelete = 4,
    skCreateTable = 5,
    skAlterTable = 6,
    skEmptyTable = 7,
    skOptimizeTable = 8,
    skExportTable = 9,
    skImportTable = 10,
    skVerifyTable = 11,
    skRepairTable = 12,
    skUpgradeTable = 13,
    skDropTable = 14,
    skRenameTable = 15,
    skCreateIndex = 16,
    skDropIndex = 17,
    skStartTransaction = 18,
    skRollback = 19,
    skCommit = 20,
    skBackup = 21,
    skRestore = 22,
};

// What a sub-query is for.
enum TSubQueryRole : uint8_t {
    sqStatement = 0,       // a statement or a set part
    sqInsertSelect = 1,    // the SELECT of INSERT ... SELECT
    sqExpression = 2,      // a sub-select inside an expression
};

// Set operations of a set part.
enum TSetOperation : uint8_t {
    soNone = 0,
    soUnion = 1,
    soUnionAll = 2,
    soIntersect = 3,
    soIntersectAll = 4,
    soExcept = 5,
    soExceptAll = 6,
};

// Parse flags of the clauses.
constexpr ParseFlags SelectColumnFlags = pfAggregates | pfStar | pfPredicates | pfQualifiedNames;
constexpr ParseFlags WhereFlags = pfPredicates | pfParameters | pfSubQueries | pfQualifiedNames;
constexpr ParseFlags JoinConditionFlags = pfPredicates | pfParameters | pfQualifiedNames;
constexpr ParseFlags HavingFlags = pfAggregates | pfPredicates | pfQualifiedNames;
constexpr ParseFlags InsertValueFlags = pfPredicates | pfParameters;
constexpr ParseFlags UpdateValueFlags = pfPredicates | pfParameters | pfQualifiedNames;

class TFilter;
class TJoin;
struct TFieldDescriptor;

// A call of something callable that the caller keeps alive for the call:
// unlike std::function it never copies the callable, so a lambda of many
// captures costs no allocation per call made with it.
template <class TSignature>
class TCallRef;

template <class TResult, class... TArgs>
class TCallRef<TResult(TArgs...)> {
public:
    template <class TCallable>
        requires(!std::is_same_v<std::remove_cvref_t<TCallable>, TCallRef> &&
                 std::is_invocable_r_v<TResult, TCallable&, TArgs...>)
    TCallRef(TCallable&& callable)  // implicit: a lambda passes as it is
        : Object(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          Call([](void* object, TArgs... args) -> TResult {
              return (*static_cast<std::remove_reference_t<TCallable>*>(object))(std::forward<TArgs>(args)...);
          }) {}
    TResult operator()(TArgs... args) const { return Call(Object, std::forward<TArgs>(args)...); }

private:
    void* Object;
    TResult (*Call)(void*, TArgs...);
};

// A statement makes and frees its query, too large for the allocator's cached
// blocks, each time it is prepared and freed: a thread keeps the memory.
class TDataQuery : public platform::TObject, public TExpressionQueryLink, public TKeptAllocation<TDataQuery, 4> {
public:
    explicit TDataQuery(TQueryStatement& statement);
    ~TDataQuery() override;

    // ======================= Query object (data_query.cpp) ====================
    // Closes and frees the result cursor unless it is a source table's own, and
    // releases the result database.
    void CloseResult();
    void AddSubQuery(TDataQuery* query);   // takes ownership
    void AddSetQuery(TDataQuery* query);   // takes ownership
    // Parses one statement or sub-select from the parser's current token; does
    // nothing once a SELECT has been executed.
    void ParseQuery(TDataQuery* parentQuery);
    static std::string GetStatementKindName(uint8_t kind);
    // Asks the session's check-rights hook for the right the kind needs.
    void CheckRights(TDataDirectory* directory);
    [[noreturn]] void RaiseExecutionError(const std::string& text);
    uint16_t GetProgressStep() const;
    TDataSession& GetSession() const;
    TDataDirectory& GetDirectory() const;
    bool WantPlan() const;
    TSourceTable* FirstSourceTable() const;
    TExpressionParser& Parser() const;
    TExpressionVerifier& Verifier() const;
    // ";" (the token after it read but not looked at) or the end of the text;
    // else Expected "end of statement".
    void ExpectEndOfStatement();
    // A name token, optionally "\" and a second one: database "\" table.
    // Expected "table name" otherwise.
    void ParseTableName(std::string& name);
    // The current token as an integer literal of at most `limit`: false when it
    // is none or larger. `ExpectInteger` reads it and moves on, or raises
    // Expected "Integer".
    bool ReadIntegerToken(uint64_t limit, uint64_t& value) const;
    int64_t ExpectInteger(int64_t limit);
    // Appends a new source table with the next declared number at the current
    // token's position.
    TSourceTable* AddSourceTable();
    // Sets the parser's and the verifier's context from the kind's keywords.
    void SetStatementContext(const std::string& keywordText);
    // The error forms of the parser at the current token.
    [[noreturn]] void ErrorExpected(const std::string& what);
    [[noreturn]] void ErrorInvalid();

    // ======================= SELECT (data_query_select.cpp) ====================
    // The clauses after SELECT in their fixed order, the set operations, and the
    // end of the statement where this query ends one.
    void ParseSelect();
    void ParseInto();
    void ParseFrom();
    // Table items separated by ",", each with its joins; a "," joins too. With
    // `updateTarget` (UPDATE ... FROM) the first item names that table again.
    void ParseTableList(std::span<const char* const> stopWords, TSourceTable* updateTarget = nullptr);
    // A name token that is none of `stopWords`: a correlation name without AS.
    bool AtCorrelationName(std::span<const char* const> stopWords) const;
    // One table of FROM, JOIN or a data-change statement: name, correlation
    // name (AS name, or a name token that is none of `stopWords`), EXCLUSIVE,
    // and the duplicate check. The table is appended to SourceTables.
    TSourceTable* ParseSourceTable(std::span<const char* const> stopWords);
    // The JOIN clauses after a table; `openParentheses` counts the "(" before
    // the table, each closed by a ")" after a join.
    void ParseJoins(int32_t openParentheses);
    // Consumes the "(" before a table item and answers how many there were.
    int32_t CountOpenParentheses();
    // Each clause and option parser below does nothing unless its first
    // keyword is the current token.
    void ParseWhere();
    void ParseGroupBy();
    void ParseHaving();
    // Also adds the implicit ORDER BY 1 of a sub-select of an expression.
    void ParseOrderBy();
    void ParseSelectOptions();   // TOP, LOCALE, ENCRYPTED WITH, NOJOINOPTIMIZE, JOINOPTIMIZECOSTS
    void ParseTop();
    void ParseLocale();
    // Also records where the password literal stands, for DisplayText.
    void ParseEncryption();
    void ParseNoJoinOptimize();
    void ParseJoinOptimizeCosts();
    void ParseSetOperations();
    // Parses a set part or the SELECT of INSERT ... SELECT with it as the
    // parser's current query (the outer one restored in every case) and gives
    // this query's context back to the parser and the verifier afterwards.
    void ParseInnerQuery(TDataQuery& query);
    void ParseCommitClause();
    void ParseInsertOptions();
    void ParseUpdateOptions();
    void ParseDeleteOptions();
    // Another FROM table of the query with the same correlation name: "Duplicate
    // table or table correlation name " name at `table`'s position.
    void CheckDuplicateCorrelation(const std::string& name, TSourceTable* table);
    // An ORDER BY was written (the implicit one of a sub-select does not count).
    bool HasExplicitOrderBy() const { return HasOrderBy && !ImplicitOrderBy; }

    // ======================= Clause items (data_query_items.cpp) ===============
    void ParseSelectColumn(TResultField& field);
    void SetAggregate(TResultField& field, const std::string& text);
    void CollectAggregates(TExpToken* node);
    void ParseUpdateColumn(TUpdateField& field);
    void ParseUpdateValue(TUpdateValue& value, ParseFlags flags);
    void ParseGroupByItem(TGroupByField& field);
    void ParseOrderByItem(TOrderByField& field);
    TExpToken* ParseJoinCondition();
    TExpToken* ParseWhereCondition();
    TExpToken* ParseHavingCondition();

    // ======================= INSERT, UPDATE, DELETE (data_query_dml.cpp) =======
    void ParseInsert();
    void ParseUpdate();
    void ParseDelete();
    // The first item of UPDATE's FROM list: `target` again, else "UPDATE table
    // name" or "UPDATE table correlation name" expected.
    void ParseUpdateTargetAgain(TSourceTable& target);

    // ======================= Table statements (data_query_tables.cpp) ==========
    void ParseCreateTable();
    void ParseAlterTable();
    void ParseCreateIndex();
    void ParseEmptyTable();
    void ParseOptimizeTable();
    void ParseExportTable();
    void ParseImportTable();
    void ParseVerifyTable();
    void ParseRepairTable();
    void ParseUpgradeTable();
    void ParseDropTable();
    void ParseRenameTable();
    void ParseDropIndex();
    void ParseStartTransaction();
    void ParseRollback();
    void ParseCommit();
    void ParseColumnDefinition(TCreateField& field, bool typeRequired);
    void ParseColumnOptions(TCreateField& field);
    void ParseIndexColumn(TCreateIndexField& field);
    std::string ParseConstantText();
    TCharSet ParseConstantCharSet();
    char ParseDelimiterChar();
    char ParseDecimalChar();
    // DEFAULT (kind 0), MIN (1) and MAX (2) literals: a sign and the token's
    // text without delimiters.
    void ParseDefaultLiteral(uint8_t kind, std::string& text);
    // Clause parsers of the table statements; each does nothing unless the
    // current token starts its clause.
    bool ParseIfExists();
    bool ParseIfNotExists();
    void ParseCreateTableOptions();
    void ParseAlterTableOptions();
    void ParseTextIndexOptions();
    void ParseDescription(std::string& text, bool& given);
    void ParseIndexPageSize();
    void ParseBlobBlockSize();
    void ParseUserVersion();
    void ParseLastAutoInc();
    void ParseNoBackup();
    void ParseIndexFlags(TCreateIndex& index);
    void ParseIndexColumns(TCreateIndex& index);
    void ParseIndexCompression(TCreateIndex& index);
    void ParseDelimiter();
    void ParseWithHeaders();
    void ParseColumnList();
    void ParseFormats();

    // ======================= Name resolution (data_query_resolve.cpp) ==========
    // The table of a column reference (5 forms: correlation.column,
    // correlation.*, column, *, and with `allowEmpty` an empty column); nil
    // when none. A column two tables share binds to the earlier one.
    TSourceTable* FindSourceColumn(const std::string& correlationName, const std::string& columnName,
                                   int32_t& fieldNumber, bool allowEmpty);
    // By correlation name without case; the first table for an empty name.
    TSourceTable* FindSourceTable(const std::string& correlationName) const;
    TResultField* FindResultField(bool anyKind, const std::string& name, int32_t& position,
                                  const std::string& correlationName) const;
    TResultField* FindResultFieldByExpression(const TExpToken* tree) const;
    // The ";"-joined correlation-name set of the tree's columns; true when it
    // combines tables otherwise than by one comparison.
    bool ReferencedTables(std::string& tableSet, size_t maxLength, TExpToken* tree);
    static bool MergeTableSets(const std::string& left, const std::string& right, std::string& merged);
    bool HasCrossTableComparison(TExpToken* tree);
    // Column resolvers handed to the statement's verifier; `data` is the query.
    static bool ResolveSourceColumn(void* data, TExpToken* node);
    static bool ResolveConditionColumn(void* data, TExpToken* node);
    static bool ResolveAggregateColumn(void* data, TExpToken* node);
    static bool ResolveResultColumn(void* data, TExpToken* node);
    // Installs `routine` with this query on the statement's verifier (and this
    // query as the link that makes LASTAUTOINC tables).
    void SetColumnResolver(ColumnResolverRoutine routine);
    // LASTAUTOINC and IDENT_CURRENT: a new table of AutoIncTables.
    void* CreateExpressionSourceTable(const std::string& tableName) override;
    // Column readers: a FROM table's current record (the node's Reference is
    // the source table), and a record buffer of the result cursor (owner: the
    // query).
    static void ReadSourceColumn(void* owner, uint8_t* recordBuffer, TExpToken* node);
    static void ReadResultColumn(void* owner, uint8_t* recordBuffer, TExpToken* node);
    // The field map of a live result on the first table's cursor.
    void SetLiveFieldMap();
    // Opens the FROM tables in order (Level = position; the query's locale is
    // the first table's unless LOCALE was written), and the LASTAUTOINC tables.
    void OpenSourceTables();
    void OpenFunctionTables();
    // Refreshes them at the start of an execution ("Tables Involved" plan section).
    void RefreshSourceTables();
    void RefreshFunctionTables();

    // ======================= Preparation (data_query_prepare.cpp) ==============
    // Prepares the sub-queries, then the set parts, then this query.
    void PrepareQuery();
    void PrepareSelect();
    void VerifySelectList();
    // Select-list steps for sub-selects (data_query_subquery.cpp) and set
    // parts (data_query_sets.cpp).
    void VerifySubQueryColumns();
    void VerifySetParts();
    void MakeResultColumnName(const std::string& baseName, const std::string& givenName, std::string& name,
                              TResultField& field, uint8_t kind);
    static std::string NumberResultColumnName(const std::string& name, int32_t number);
    void ReplaceAggregatesByColumns(TExpToken* tree);
    void BindHavingAggregates(TExpToken* tree);
    // Condition checks: boolean without subtype; a bare boolean column or
    // constant becomes "= TRUE".
    void VerifyWhere();
    void VerifyHaving(ColumnResolverRoutine routine);
    void VerifyJoinResidual();
    bool CanBeLive();
    // ORDER BY, GROUP BY and DISTINCT checks and the index choices.
    void CheckOrderBy();
    void CheckGroupBy();
    void CheckDistinct();
    bool IsSingleGroup() const;
    bool CanUseIndexForAggregate();
    void MatchOrderByIndex();
    bool ReadsTable(const TSourceTable& table) const;
    void AllocSourceBuffers();
    // Inserts the table's visible fields as result columns at `position`
    // (0-based index into ResultFields); answers how many were inserted.
    int32_t ExpandStarColumns(TSourceTable& table, size_t position, const TExpToken& star);

    // ======================= Join tree (data_query_joins.cpp) ==================
    // Tree construction in the order preparation calls it.
    void ChainSourceTables();
    void AddJoinClauses();
    void ReverseRightJoins();
    // A table named after "," multiplies every row the tables before it
    // make, the NULL-extended rows of an outer join included. Chained below
    // an outer join's target it would be stepped inside that target's rows
    // only (an empty table leaving the NULL-extended rows standing), so its
    // edge hangs from the root of the chain instead.
    void HangCartesianEdgesFromRoots();
    void SortSourceTables();
    void NumberSourceTables();
    void RemoveRedundantJoins();
    // The table an ON condition joins `target` to; nil when none.
    TSourceTable* FindJoinDriver(TExpToken* condition, TSourceTable* target);
    // Every column of the condition belongs to a table of at most `level`.
    bool ConditionWithinLevel(TExpToken* condition, uint16_t level);
    // Makes `table` the root of its chain by reversing the edges above it.
    void MakeDriver(uint8_t kind, TSourceTable* table);
    // Makes `table` the root of the inner edges above it by reversing them,
    // when each is a plain inner edge whose condition reads its two tables
    // only; false, with nothing changed, otherwise.
    bool RerootInnerJoins(TSourceTable* table);
    // Makes the edges one tree that the driver reaches every table through,
    // each table once: a cartesian edge that closes a cycle goes, a part of
    // the tree nothing reaches hangs from the table before it by a cartesian
    // edge, and then the tables are numbered in the order the nested loops
    // position them. An edge condition that reads a table positioned after
    // its target moves to the join residual. Leaves a sound tree as it is.
    void ConnectJoinTree();
    // Puts an edge after the edges of the same table whose tables its branch
    // reads, keeping the order otherwise; true when an order changed.
    bool OrderEdgesByReads();
    // Sets each table's loop order of its edges (TSourceTable::Loops).
    void OrderLoops();
    void MoveSourceTable(TSourceTable* table, TSourceTable* other, bool move);
    // Both take ownership of `tree` and AND it in.
    void AddJoinResidual(TExpToken* tree);
    void AddWhereCondition(TExpToken* tree);
    // Graph queries.
    TSourceTable* FindEdgeDriver(uint8_t kind, const TSourceTable* table) const;
    bool IsInnerJoinTarget(const TSourceTable* table) const;
    bool IsJoinKindInChain(uint8_t kind, const TSourceTable* table) const;
    TSourceTable* FindJoinRoot(TSourceTable* table) const;
    bool IsJoinTargetElsewhere(const TJoin& edge, const TSourceTable* table) const;
    bool IsJoinedBelow(const TSourceTable* table, const TSourceTable* other) const;

    // ======================= Join conditions (data_query_join_conditions.cpp) ==
    // Moves the WHERE comparisons that relate two tables into edges and the
    // parts no edge answers into the join residual.
    void ExtractJoinConditions();
    // TJoin::SplitCondition on every edge with a condition.
    void SplitJoinConditions();
    // Mirrors the comparison and exchanges the two tables.
    void SwapJoinSides(TExpToken* comparison, TSourceTable*& a, TSourceTable*& b);

    // ======================= Join order (data_query_join_order.cpp) ============
    // At execution, between the WHERE passes: a smaller inner-joined table
    // becomes the driver when that keeps the combined optimisation level.
    void OptimizeJoinOrder();
    uint8_t JoinOptimizeLevel();
    bool HasBetterDriver();
    // Answers the driver it replaced.
    TSourceTable* MakeSmallestDriver();
    void RestoreDriver(TSourceTable* table);
    bool JoinConditionsValid() const;
    // The join tree as one plan text (CR LF pairs inside).
    void JoinPlanText(std::string& text) const;
    std::vector<TSourceTable*> TriedDrivers;
    // The edges were graded since the join tree last changed: an execution
    // that tries no other driver and writes no plan leaves them as they are.
    bool JoinConditionsGraded = false;

    // ======================= Join conditions (join_execution.cpp) ==============
    // Each edge condition must be boolean without subtype, checked as WHERE
    // and the join residual are.
    void VerifyJoinCondition(TExpToken* condition);
    void VerifyAllJoinConditions();

    // ======================= Sub-selects (data_query_subquery.cpp) =============
    // Called on the sub-query for an IN or NOT IN node: restricts its result
    // cursor to the current outer row and answers the rows left.
    int32_t ExecuteSubQuery(TExpToken* node);
    // The filter condition of the sub-query's result for an IN node: its
    // column = the outer expression folded to a constant bound to the outer row.
    static TExpressionPtr BuildSubQueryCondition(TDataQuery& query, TExpToken* node, TDataQuery& owner,
                                                 uint32_t localeId, ColumnReader readColumn);
    // The tree holds an IN or NOT IN sub-select: it is evaluated row by row
    // on the query's own records, never put on a cursor as a filter.
    static bool HasSubSelect(const TExpToken* tree);

    // ======================= Set operations (data_query_sets.cpp) ==============
    // Merges the set parts' results into this query's result.
    void MergeSetQueries();
    void CreateMergeIndex(uint8_t kind);
    void DropMergeIndex();
    // Turns a float -0.0 in `value` into 0.0: rows compare by their bytes,
    // and the two zeros are one value.
    static void PositiveFloatZero(uint8_t* value);

    // ======================= Result table (data_query_result.cpp) ==============
    void CreateResultCursor();
    void CreateResultTable();
    // A temporary result's table gets a free name when no spare serves it.
    void NameResultTable();
    // Empties the result table for the next execution: a temporary result
    // without file work (TDataCursor::ResetTemporaryTable). The counters of
    // RecordIDs and automatic values start again, as after a truncate.
    void EmptyResultTable();
    // On a server session: filling `tableName` of `database` makes a table
    // and replacing one drops the old one, so the rights to both are checked.
    void CheckTableFillRights(TDataDirectory* database, const std::string& tableName);

    // ======================= Row generation (data_query_rows.cpp) ==============
    // Each generator answers false when the query-progress callback asked to abort.
    // The candidate-row loop they share (all but the identity row): the rows
    // of the driver and its joins with the residuals tested, each built into
    // a fresh result record and handed to `step` with a work record of the
    // same size, until the row limit; query progress once per driver record.
    // `admit`, when given, looks at the source rows of a candidate first (once
    // the row limit is known not to be met): a row it refuses is neither
    // built nor handed on nor counted.
    bool ForEachCandidateRow(TCallRef<void(uint8_t* row, uint8_t* work)> step,
                             const std::function<bool()>& admit = nullptr);
    bool GenerateRows();
    bool GenerateDistinctRows();
    bool GenerateIdentityRow();
    void FillSourceColumns(uint8_t* record);
    // A result column that takes its source field byte for byte: same type
    // and size, no aggregate, no text, BLOB or boolean (those are converted
    // on the way in).
    struct TColumnCopy {
        TSourceTable* Table = nullptr;
        uint16_t From = 0;   // the source field's NULL byte in the source record
        uint16_t To = 0;     // the column's NULL byte in the result record
        uint16_t Size = 0;   // bytes of the value after the NULL byte
        bool Float = false;  // -0.0 is stored as 0.0
    };
    // Sorts the columns into direct copies and the rest, once per result table.
    void PlanColumnCopies();
    void EvaluateRowExpressions(uint8_t* record);
    bool RowLimitReached(int32_t count) const;
    void AppendWithinTop(uint8_t* record, uint8_t* work);
    // ORDER BY ... TOP n with no index order keeps its n rows in memory while
    // the rows are generated (data_query_rows.cpp).
    bool TopRowsInMemory() const;
    // ORDER BY of every row with no index giving the order: rows sorted in memory.
    bool RowsSortedInMemory() const;
    // SELECT DISTINCT of one column of one table, every row: the rows can
    // come one per value from an index that leads with the column.
    bool DistinctByIndex() const;
    void ReleaseSourceBlobs();
    // Closes the result cursor's BLOB buffers once a row was appended or
    // left out (data_query_rows.cpp).
    void ReleaseResultBlobs();
    // Writes a value read or evaluated for result column `n` (`value` holds
    // at least 1024 bytes and is converted in place) with its aggregate's
    // handling: AVG and STDDEV start their hidden columns, a NULL of COUNT is
    // 0, a float -0.0 becomes 0.0.
    void WriteResultValue(const TResultField& field, int32_t n, uint8_t* record, bool isNull, uint8_t* value);
    // Writes an evaluated expression's value into result column `n`: a BLOB
    // column gets the bytes (texts without their zero), any other column goes
    // through WriteResultValue (`value`: a work buffer of 1024 bytes).
    void WriteExpressionValue(const TResultField& field, int32_t n, uint8_t* record, const TExpToken& tree,
                              uint8_t* value);
    // Deletes rows from the end of the primary index order until at most
    // `count` remain (the row limit of finished grouped and DISTINCT results).
    void TrimResultRows(int32_t count);

    // ======================= Aggregates (data_query_aggregates.cpp) ============
    bool GenerateGroupedRows();
    bool GenerateSingleGroupRow();
    void EvaluateGroupExpressions(uint8_t* record);
    // Turns a row's value into the form its aggregate stores (in place; the
    // buffer holds the largest form, 8 bytes or the value's own size).
    void ConvertAggregateInput(uint8_t kind, uint8_t sourceType, uint8_t* value);
    void AccumulateAggregate(uint8_t kind, uint8_t resultType, bool accumulatorIsNull, uint8_t* accumulator,
                             const uint8_t* value, uint8_t scale);
    void MergeAggregates(uint8_t* row, uint8_t* group);
    void FinishAggregates(uint8_t* record);
    void StartRunningSums(uint8_t* row, uint8_t* running);
    void AddRunningSums(uint8_t* row, uint8_t* running);
    // The kind ConvertAggregateInput takes for the float form of a STDDEV
    // input (the value of its hidden sum column).
    static constexpr uint8_t FloatSumConversion = 7;
    // The rows a finished result keeps: TOP n and MaxRowCount, the smaller of
    // them; -1 no limit. With set parts they cut the merged rows only.
    int32_t FinishedRowLimit() const;
    // MIN or MAX of the single result column from the first value of the
    // chosen index of the first table, NULLs stepped over; the group record
    // stays all NULL when there is none.
    void AnswerFromIndex(TResultField& field, uint8_t* group);

    // ======================= WHERE optimisation (data_query_where.cpp) =========
    void ExplainWhereHeader();
    void ApplyWhereConditions(uint8_t pass);
    void ApplyWhereNode(uint8_t pass, TExpToken* node);
    // The table that reads the whole of WHERE part `node`; nil when the part
    // is split at its operator, each operand routed on its own.
    TSourceTable* RouteWhereNode(TExpToken* node, bool subSelect);
    // `subSelect`: the part holds a sub-select (HasSubSelect).
    void ApplyTableCondition(uint8_t pass, TExpToken* condition, TSourceTable& table, bool subSelect);
    void AddRowResidual(TExpToken* tree);
    // A single-table part of WHERE that one key range answers gives the rows
    // of that range instead of a filter (key_range_rows.h).
    bool AnswersByKeyRange() const;
    // A part of a joined table's WHERE that is one key of a unique index gives
    // that key's row instead of a filter, while the table drives the join.
    bool LooksUpOneKey(const TSourceTable& table) const;
    // After the join order is chosen: a table with such a row that is no
    // longer the driver takes its part as a filter again.
    void KeepWhereRangesOnTheDriver();
    // The filter a range stands for, graded as that filter would be.
    static std::unique_ptr<TFilter> GradeRange(TKeyRangeRows& rows);
    // Adds the cost of the one-key ranges not graded yet to TotalFilterCost.
    void GradeUngradedRanges();
    // The most keys a WHERE range of `cursor`'s table may hold for its rows
    // to be listed (-1 any number).
    int32_t ListedRowsLimit(TDataCursor& cursor) const;
    // The range the last execution made for `condition` on `table`, bound to
    // the current parameter values; false (and the range dropped) when only
    // preparing the part afresh gives its form or its range.
    bool RebindKeptRange(const TExpToken* condition, TSourceTable& table);
    // The live filter the last execution left for `condition` on `table`,
    // given the current parameter values and evaluated again; false (and the
    // filter dropped) when only preparing the part afresh makes it.
    bool RebindKeptLiveFilter(const TExpToken* condition, TSourceTable& table);
    // A table's one WHERE filter stays on its cursor between executions (see
    // TSourceTable::KeptLiveFilter): a live result's, and a canned SELECT's
    // statement query's.
    bool KeepsWhereFilters() const {
        return StatementKind == skSelect && (LiveResult || (SubQueryRole == sqStatement && SetOperation == soNone));
    }

    // ======================= Execution (data_query_execute.cpp) ================
    // False when the user aborted through the query-progress callback.
    bool ExecuteQuery(TDataCursor*& resultCursor);
    bool ExecuteSelect();
    // The source table of a canned SELECT that reads one row by one key of a
    // unique index: one table, no plan, join, sub-query, set operation or
    // query-progress callback, its last execution found so, and the
    // parameters of this one checked by their shapes alone, which takes the
    // same way. Nil for any other.
    TSourceTable* OneKeyReadTable() const;
    // The plan lines of a canned result: its rows, their order, set merging.
    void ExplainCannedResult();
    void ResetExecutionState();
    // The start of every SELECT, INSERT, UPDATE and DELETE execution: the
    // filter state of the one before goes, and with parameters the conditions
    // are verified again against their new values (then split into filters
    // afresh).
    void StartExecution();
    bool TestJoinResidual();
    bool TestRowResidual();
    bool TestHavingCondition(uint8_t* recordBuffer);
    void EvaluateValue(TExpToken* tree);
    void EvaluateOnResultRecord(TDataQuery& owner, uint8_t* recordBuffer, TExpToken* tree);
    void EvaluateOnSourceRows(TExpToken* tree);
    // Row navigation over the driver (the first FROM table) and its joins.
    bool FirstRow();
    bool NextRow();
    bool LastRow();
    bool PriorRow();
    bool ResyncRow();

    // ======================= Data changes: preparation (data_query_dml_prepare.cpp)
    // Opens the target (and UPDATE's and DELETE's FROM tables), checks the
    // statement's right on a server session, binds the target columns and
    // verifies the values; UPDATE and DELETE also build the join tree and
    // split WHERE as a canned SELECT does. DELETE is UPDATE without SET.
    void PrepareInsert();
    void PrepareUpdate();
    void PrepareDelete();
    // Binds every target column to a field of the target table (the first of
    // SourceTables); "*" (only with `allowStar`) becomes the visible fields.
    // Then the column count must equal the value count.
    void VerifyUpdateFields(bool allowStar);
    // Replaces UpdateFields[position] ("*") by one item per visible field of
    // `table` in field order, placed at `line` and `column`; answers how many.
    int32_t ExpandStarUpdateFields(size_t position, TSourceTable& table, int32_t line, int32_t column);
    // Type checks of the values against their columns; `parametersBound`
    // when parameter values are known (execution re-verifies with them).
    void VerifyUpdateValues(bool parametersBound);
    // INSERT ... SELECT: one value per visible result column of the SELECT.
    void AddInsertSelectValues();
    // The SELECT of INSERT ... SELECT; nil for the other statements.
    TDataQuery* InsertSelectQuery() const;

    // ======================= Data changes: execution (data_query_dml_execute.cpp)
    // Kinds 2 to 4 of ExecuteQuery: reset, verify again with bound parameter
    // values, refresh the tables and run the statement.
    void ExecuteDataChange();
    void ExecuteInsertValues();
    void ExecuteInsertSelect();
    void ExecuteUpdate();
    void ExecuteDelete();
    // Writes the evaluated `value` into target column `field` of `record`
    // (the target cursor's record image). `update`: BLOBs are truncated
    // first and the type-mismatch message names UPDATE.
    void WriteTargetValue(const TUpdateField& field, const TUpdateValue& value, uint8_t* record, bool update);
    // Every FROM table that is the target table itself stops refreshing on
    // the statement's own changes while `on`.
    void SetTargetRefreshSuppressed(bool on);
    // The "Scan Expression Execution" plan section of the join residual
    // (nothing without one); SELECT writes it too.
    void ExplainJoinResidual();

    // ======================= Transactions (data_query_transactions.cpp) ========
    // START TRANSACTION, ROLLBACK and COMMIT on the statement's database.
    void ExecuteStartTransaction();
    void ExecuteRollback();
    void ExecuteCommit();

    // ======================= Table structure (data_query_structure.cpp) ========
    // CREATE TABLE, ALTER TABLE and CREATE INDEX: the parsed definitions as
    // the descriptors in `Structure` (ALTER TABLE: the table's own definition
    // with the changes applied; `DefinitionChanged` tells whether any).
    void PrepareCreateTable();
    void PrepareAlterTable();
    void PrepareCreateIndex();
    void FreeFieldBuffers();
    void FreeIndexBuffers();
    // An index definition as a descriptor, its column names resolved without
    // case against `fields` (RecordID -1, RecordHash -2).
    void BuildIndexDescriptor(const TCreateIndex& definition, std::span<const TFieldDescriptor> fields,
                              TIndexDescriptor& descriptor);
    // ALTER TABLE's new definition from the table open on `cursor`: its own
    // definition with the statement's changes applied; true when any clause
    // changes it (LAST AUTOINC aside, which the parser notes).
    bool BuildAlteredStructure(TDataCursor& cursor);
    // CREATE INDEX's descriptor, its columns resolved on the table open on `cursor`.
    void BuildNewIndex(TDataCursor& cursor);
    // Opens the target cursor (exclusively or shared), runs `work` on it and
    // closes it again, also when `work` fails.
    void UseOpenTarget(bool exclusive, const std::function<void(TDataCursor&)>& work);

    // ======================= Structure statements (data_query_ddl.cpp) =========
    void ExecuteCreateTable();
    void ExecuteAlterTable();
    void ExecuteCreateIndex();

    // ======================= Table statements (data_query_maintenance.cpp) ====
    // Kinds 7 to 15 and 17: the target's cursor (CreateResultCursor), nothing else.
    void PrepareTableStatement();
    // Kinds 5 to 17 of ExecuteQuery.
    void ExecuteTableStatement();
    void ExecuteEmptyTable();
    void ExecuteOptimizeTable();
    void ExecuteExportTable();
    void ExecuteImportTable();
    void ExecuteVerifyTable();
    void ExecuteRepairTable();
    void ExecuteUpgradeTable();
    void ExecuteDropTable();
    void ExecuteRenameTable();
    void ExecuteDropIndex();
    // The target cursor (ResultCursor of a table statement) is opened
    // exclusively or shared, never as a temporary table.
    void SetTargetOpenFlags(bool exclusive);
    // IF EXISTS was written and the target table does not exist: the
    // statement does nothing.
    bool TargetMissing();
    // Copies the current result (a live one through its source table's
    // cursor) into `tableName` of `databaseName` ("" the statement's
    // database), with progress; the table is replaced when it exists.
    void SaveResult(const std::string& databaseName, const std::string& tableName, uint8_t flag);

    // ======================= Statement forwarders (query_statement.cpp) ========
    void DoQueryProgress(uint16_t percent, bool& abort);
    // Wraps the text at 80 columns into one plan item of the statement.
    void AddPlanLine(const std::string& text);

    // ======================= Fields ============================================
    TQueryStatement& Statement;
    TDataQuery* ParentQuery = nullptr;
    std::vector<std::unique_ptr<TDataQuery>> SubQueries;
    std::vector<std::unique_ptr<TDataQuery>> SetQueries;
    bool Executed = false;
    uint8_t StatementKind = skUnknown;
    bool CreateIndexNoCase = false;
    bool CreateIndexUnique = false;
    bool Parenthesized = false;
    double ExecutionTime = 0;
    bool RequestLive = false;
    int32_t RowsAffected = 0;
    int32_t MaxRowCount = -1;
    bool Distinct = false;
    bool AggregateInExpression = false;
    bool HasAvg = false;
    bool HasStdDev = false;
    bool HasRunSum = false;
    bool HasCalculatedColumns = false;
    bool HasJoin = false;
    bool NoJoinOptimize = false;
    bool JoinOptimizeCosts = false;
    bool HasWhere = false;
    bool HasHaving = false;
    bool HavingActive = false;
    bool HasOrderBy = false;
    bool ImplicitOrderBy = false;
    std::vector<std::unique_ptr<TOrderByField>> OrderByFields;
    bool OrderByNoCase = false;
    bool HasGroupBy = false;
    std::vector<std::unique_ptr<TGroupByField>> GroupByFields;
    bool LiveResult = false;
    bool SharedCursor = false;
    uint8_t SubQueryRole = sqStatement;
    uint8_t SetOperation = soNone;
    std::string IntoTableName;
    std::string ImportExportDateFormat = "yyyy-mm-dd";
    std::string ImportExportTimeFormat = "hh:mm:ss.zzz ampm";
    char DecimalSeparator = '.';
    TDataDirectory* ResultDatabase = nullptr;
    TDataCursor* ResultCursor = nullptr;
    std::vector<std::unique_ptr<TSourceTable>> SourceTables;
    std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
    std::vector<std::unique_ptr<TResultField>> ResultFields;
    // Hidden aggregates found inside select expressions; preparation moves them
    // to the end of ResultFields. Owned here until then.
    std::vector<std::unique_ptr<TResultField>> AggregateFields;
    std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
    std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
    std::vector<std::unique_ptr<TCreateField>> CreateFields;
    std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
    TExpressionPtr WhereCondition;
    TExpressionPtr HavingCondition;
    bool Encrypted = false;
    std::string EncryptionPassword;
    uint32_t LocaleId = 0;
    int32_t IndexPageSize = 4096;
    int32_t BlobBlockSize = 512;
    int16_t UserMajorVersion = 1;
    uint16_t UserMinorVersion = 0;
    int32_t LastAutoInc = -1;
    int32_t CommitInterval = 0;
    bool CommitFlush = false;
    bool EncryptedGiven = false;
    bool LocaleGiven = false;
    bool CommitIntervalGiven = false;
    int32_t TopCount = -1;
    std::vector<std::string> StopWords;
    TCharSet SpaceChars;
    TCharSet IncludeChars;
    bool SelectStar = false;
    std::vector<std::string> TransactionTables;
    std::string StatementText;
    // The statement text with the ENCRYPTED WITH password literal masked; plans,
    // logs and traces show this one.
    std::string DisplayText;
    // Where the ENCRYPTED WITH password literals of this query stand in the
    // parser's text (`TExpressionParser::TokenOffset`), with their lengths
    // including the quotes. A query's DisplayText masks those of its own
    // text, its set parts and its sub-queries.
    struct TTextSpan {
        size_t Offset = 0;
        size_t Length = 0;
    };
    std::vector<TTextSpan> PasswordLiterals;
    bool SelectIdentity = false;
    // Source tables of LASTAUTOINC and IDENT_CURRENT.
    std::vector<std::unique_ptr<TSourceTable>> AutoIncTables;
    int16_t NextDeclaredNumber = 1;

    // ----- preparation and execution of SELECT -----
    bool HasAggregates = false;
    bool HasPlainColumns = false;
    bool HasBlobColumns = false;
    bool HasBlobExpression = false;
    bool SingleGroup = false;          // aggregates only: one grouped row
    bool ImplicitGroupBy = false;      // HasGroupBy set for SingleGroup
    bool IndexAggregate = false;       // COUNT(*), MIN or MAX answered without reading rows
    int32_t IndexAggregateIndex = 0;   // the index that answers MIN or MAX
    bool OrderByIndexMatch = false;    // an index of the first table gives the ORDER BY
    int32_t OrderByIndexNumber = 0;    // 255 physical order
    bool OrderByOnExpression = false;  // an ORDER BY item is a calculated column
    bool HasRowExpressions = false;    // expression columns evaluated per source row
    // The columns FillSourceColumns copies directly and the positions in
    // ResultFields of those it reads through a value; planned for the result
    // cursor named, dropped when a result table is made.
    std::vector<TColumnCopy> ColumnCopies;
    std::vector<size_t> ValueColumns;
    const TDataCursor* ColumnCopiesResult = nullptr;
    // The row and work buffers ForEachCandidateRow keeps between executions.
    std::vector<uint8_t> SpareCandidateRow;
    std::vector<uint8_t> SpareCandidateWork;
    bool HasGroupExpressions = false;  // expression columns over aggregates, per group
    bool ReadsBlobs = false;           // some result column reads a source BLOB
    TExpressionPtr JoinResidual;       // multi-table WHERE parts tested on each joined row
    TExpressionPtr RowResidual;        // single-table WHERE parts kept for each row
    int64_t TotalFilterCost = 0;
    bool FilterCostAdded = false;
    // One-key ranges of joined tables whose filter cost is not in
    // TotalFilterCost yet (GradeUngradedRanges).
    std::vector<TSourceTable*> UngradedRanges;
    // Where ApplyWhereNode sent each part of WHERE: the split depends only on
    // the prepared tree and the FROM tables, so every execution after the
    // first takes it from here rather than walking the tree for its tables.
    struct TWhereRoute {
        const TExpToken* Node = nullptr;
        TSourceTable* Table = nullptr;  // the table the whole part reads; nil: split at its operator
        bool SubSelect = false;         // the part holds a sub-select
    };
    std::vector<TWhereRoute> WhereRoutes;
    const TExpToken* WhereRoutesRoot = nullptr;  // the WHERE tree the routes were found for
    // What the conditions were last checked for at the start of an execution
    // with parameters: the shape of each parameter value and the trees
    // checked. While ConditionsCheckedByShape holds, that check read nothing
    // else of the values, so the same shapes and trees pass it as before and
    // it is not made again.
    struct TParameterShape {
        uint8_t DataType = 0;
        uint8_t SubType = 0;
        uint8_t Scale = 0;
        uint8_t IsNull = 0;
        int32_t DataSize = 0;
        bool operator==(const TParameterShape&) const = default;
    };
    std::vector<TParameterShape> CheckedParameterShapes;
    std::vector<const TExpToken*> CheckedConditions;
    bool ConditionsCheckedByShape = false;
    bool CheckedShapesUnchanged();
    TFilter* SubQueryFilter = nullptr; // on ResultCursor; the cursor owns it

    // ----- table statements (data_query_tables.cpp) -----
    // The target of a table statement is the first of SourceTables, named
    // through TSourceTable::SetTableName; EXPORT and IMPORT set its Exclusive.
    bool IfExists = false;
    bool IfNotExists = false;
    // CREATE INDEX's one index definition (not in CreateIndexes).
    std::unique_ptr<TCreateIndex> CreateIndexDefinition;
    // TEXT INDEX's columns; nil when the clause is absent.
    std::unique_ptr<TCreateIndex> TextIndex;
    bool StopWordsGiven = false;
    bool SpaceCharsGiven = false;
    bool IncludeCharsGiven = false;
    std::string Description;         // the table's, at most 255 characters
    bool DescriptionGiven = false;
    bool IndexPageSizeGiven = false;
    bool BlobBlockSizeGiven = false;
    bool UserMajorVersionGiven = false;
    bool UserMinorVersionGiven = false;
    // Set by LAST AUTOINC; ALTER TABLE's preparation sets it for the other changes.
    bool DefinitionChanged = false;
    bool NoBackup = false;
    std::string IndexName;           // OPTIMIZE ... ON, DROP INDEX, CREATE INDEX
    bool ForceIndexRebuild = false;
    std::string FileName;            // EXPORT ... TO, IMPORT ... FROM
    char Delimiter = ',';
    bool WithHeaders = false;
    // EXPORT and IMPORT COLUMNS, in list order; empty means every field.
    std::vector<std::string> ImportExportColumns;
    std::string NewTableName;        // RENAME ... TO
    // CREATE TABLE, ALTER TABLE, CREATE INDEX: field blocks (numbered from 1),
    // index blocks (slot 0 the primary index, 1..IndexCount secondary), the
    // full-text block in slot 31, and the table attributes. Made on first use:
    // its index blocks are large, and most statements never use them.
    TTableDefinition& Structure() {
        if (!StructureStore) StructureStore = std::make_unique<TTableDefinition>();
        return *StructureStore;
    }
    std::unique_ptr<TTableDefinition> StructureStore;
    // CREATE INDEX's index as a descriptor.
    TIndexDescriptor NewIndex{};
};

}  // namespace varnok4
