// The query model of generation 3's SQL engine and its statement parser.
//
// A statement text becomes one or more `TDataQuery` objects: the statement's
// top query, one per UNION part, the sub-select of INSERT ... SELECT and one per
// sub-select inside IN. Every query belongs to the statement's query list
// (query_statement.h); queries refer to each other (UNION chain, insert
// sub-select, sub-select nodes) without owning.
//
// Parsing is recursive descent over the statement's expression parser
// (gen3/support/expr_parser.h): the SQL grammar reads keywords, names and
// punctuation token by token and hands every expression to the expression
// levels with the parse flags and the context phrase of its place. Every syntax
// error is engine error 11949 with the message alone as the context text; the
// nodes and items made before an error stay in the query until the statement
// frees its queries.
//
// No statement text can exhaust the stack: a sub-select inside IN, each
// parenthesis before a source table and each further UNION part take one level
// of the expression parser's nesting bound, so the deepest recursion any text
// reaches is bounded by `MaxParserNesting`.
//
// The code is spread by statement family:
//   data_query.cpp        creation, reset and destruction, the statement kinds,
//                         ParseQuery, the end-of-statement rule, table
//                         references and source-table names, the options the
//                         families share (integers, LANGUAGE, ENCRYPTED, COMMIT)
//   parse_select.cpp      SELECT: the select list, FROM and joins, WHERE, GROUP
//                         BY, HAVING, ORDER BY, options, UNION
//   parse_dml.cpp         INSERT, UPDATE, DELETE, transactions
//   parse_ddl.cpp         CREATE TABLE, ALTER TABLE, DROP TABLE, CREATE INDEX,
//                         DROP INDEX
//   bind_columns.cpp      result columns: "*" expanded, bound, typed, placed
//                         and named; the GROUP BY need and the UNION shape;
//                         the column lookups and binder resolvers; HAVING,
//                         ORDER BY, GROUP BY and DISTINCT bound against the
//                         result columns (the source tables' cursors open)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/expr_token.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

class TQueryStatement;
class TDataDirectory;
struct TFieldDescriptor;
struct TIndexDescriptor;
class TFieldValues;
class TDataCursor;
class TFilter;
class TDataQuery;
class TExpressionCursor;

// Statement kinds; the numbers are shared with the server through the prepare reply.
enum TStatementKind : uint8_t {
    skUnknown = 0,
    skSelect = 1,
    skInsert = 2,
    skUpdate = 3,
    skDelete = 4,
    skCreateTable = 5,
    skAlterTable = 6,
    skDropTable = 7,
    skCreateIndex = 8,
    skDropIndex = 9,
    skStartTransaction = 10,
    skRollback = 11,
    skCommit = 12,
};

// Aggregate kinds of a result field.
enum TAggregateKind : uint8_t {
    akNone = 0,
    akSum = 1,
    akRunSum = 2,
    akMin = 3,
    akMax = 4,
    akAvg = 5,
    akCount = 6,
};

enum TJoinKind : uint8_t { jkInner = 1, jkLeftOuter = 2, jkRightOuter = 3 };

// Character case of a created column.
enum TCharCase : uint8_t { ccNoChange = 0, ccLower = 1, ccUpper = 2 };

// Key packing of a created index.
enum TIndexCompression : uint8_t { icNone = 0, icDupByte = 1, icTrailByte = 2, icFull = 3 };

// Names and texts of the query model keep at most 255 characters.
inline std::string BoundedText(std::string text) {
    if (text.size() > 255) text.resize(255);
    return text;
}

// A tree owned by an item: its nodes go back to the pool with it.
struct TExpTreeDeleter {
    void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TExpTree = std::unique_ptr<TExpToken, TExpTreeDeleter>;

// One select-list item, later one result column.
class TResultField {
public:
    explicit TResultField(TDataQuery& query) : Query(query) {}
    TResultField(const TResultField&) = delete;
    TResultField& operator=(const TResultField&) = delete;

    // Stores a column name (nothing when unchanged); while the result name is
    // empty and the name is not "*", the name also becomes the result name.
    void SetColumnName(const std::string& name);

    TDataQuery& Query;
    TSourceTable* SourceTable = nullptr;  // set by binding
    std::string ColumnName;               // "*" for all columns
    int16_t SourceFieldNumber = 0;
    std::string TableCorrelation;
    uint8_t SourceType = 0, SourceSubType = 0, SourceSize = 0, SourceScale = 0;
    std::string ResultName;  // the alias, or the name binding gives
    bool DefaultName = true; // until an alias is given
    int16_t ResultPosition = 0;
    uint8_t ResultType = 0, ResultSubType = 0, ResultSize = 0, ResultScale = 0;
    bool Expression = false;  // not a plain column reference
    uint8_t Aggregate = akNone;
    int16_t AvgCounterPosition = 0;
    bool CountStar = false;   // COUNT(*)
    std::string ExpressionText;
    TExpTree Tree;
};

// A target column of INSERT or UPDATE.
class TUpdateField {
public:
    explicit TUpdateField(TDataQuery& query) : Query(query) {}
    TUpdateField(const TUpdateField&) = delete;
    TUpdateField& operator=(const TUpdateField&) = delete;

    TDataQuery& Query;
    TSourceTable* SourceTable = nullptr;
    std::string ColumnName;  // "*" = all columns
    int16_t FieldNumber = 0;
    std::string TableCorrelation;
    uint8_t Type = 0, SubType = 0, Size = 0, Scale = 0;
    std::string DisplayText;
    TExpTree Tree;  // the column reference
};

// A value of VALUES or of SET.
class TUpdateValue {
public:
    explicit TUpdateValue(TDataQuery& query) : Query(query) {}
    TUpdateValue(const TUpdateValue&) = delete;
    TUpdateValue& operator=(const TUpdateValue&) = delete;

    TDataQuery& Query;
    std::string Text;
    TExpTree Tree;
};

class TOrderByField {
public:
    explicit TOrderByField(TDataQuery& query) : Query(query) {}
    TDataQuery& Query;
    std::string ColumnName;
    std::string TableCorrelation;
    int16_t ColumnNumber = 0;  // 0: given by name
    bool Descending = false;
};

class TGroupByField {
public:
    explicit TGroupByField(TDataQuery& query) : Query(query) {}
    TDataQuery& Query;
    std::string ColumnName;
    std::string TableCorrelation;
    int16_t ColumnNumber = 0;
};

// One JOIN ... ON clause, waiting for the join analysis.
class TJoinExpression {
public:
    explicit TJoinExpression(TDataQuery& query) : Query(query) {}
    TJoinExpression(const TJoinExpression&) = delete;
    TJoinExpression& operator=(const TJoinExpression&) = delete;

    TDataQuery& Query;
    uint8_t Kind = jkInner;
    TSourceTable* Table = nullptr;  // the joined table; owned by the query's source tables
    TExpTree Condition;             // handed on to the join made from it
};

// One link of the join structure: the driver reaches the target through it.
class TJoin {
public:
    TJoin(TSourceTable& driver, TSourceTable& target, TExpToken* condition, uint8_t kind);
    // Drops the filter and frees the condition.
    ~TJoin();
    TJoin(const TJoin&) = delete;
    TJoin& operator=(const TJoin&) = delete;

    void DropFilter();
    // Combines the condition into the join's (a join without a kind takes the
    // kind and the condition as they stand); nothing for no condition.
    void AddCondition(uint8_t kind, TExpToken* condition);
    // Every comparison of the condition turned around.
    void OrientConditions();

    TSourceTable* Driver;
    uint8_t Kind;  // 0: the implicit link between neighbouring FROM tables
    TSourceTable* Target;
    TExpTree Condition;
    TFilter* Filter = nullptr;  // on the target's cursor, owned by it
};

// One table named in a statement.
class TSourceTable {
public:
    explicit TSourceTable(TDataQuery& query);
    // Closes and frees the cursor and releases the database.
    ~TSourceTable();
    TSourceTable(const TSourceTable&) = delete;
    TSourceTable& operator=(const TSourceTable&) = delete;

    // Splits a name as written into database and table name (nothing while the
    // cursor is open or when the name is the current one).
    void SetTableName(const std::string& name);
    // Stores the name unless the cursor is open or the name is unchanged.
    void SetCorrelationName(const std::string& name);
    // The number of the cursor's field of that name (without case); 0 when
    // the table has none or its cursor is not open.
    int16_t GetFieldNumber(const std::string& name) const;
    // The cursor's first visible field; null when there is none.
    const TFieldDescriptor* GetFirstField() const;

    // ---- Join structure
    // The first join to the target of that kind (or of kind 0) takes the
    // condition; otherwise a new join is appended.
    void AddJoin(uint8_t kind, TExpToken* condition, TSourceTable& target);
    bool HasJoin(uint8_t kind, const TSourceTable& target) const { return FindJoin(kind, target) != nullptr; }
    TJoin* FindJoin(uint8_t kind, const TSourceTable& target) const;
    // The targets of joins with a kind are placed right after their drivers, recursively.
    void SetChildPositions();
    void FreeJoins() { Joins.clear(); }

    // ---- Preparation
    // Opens the table's database and a cursor on it (read-only unless live).
    void Open(bool live);
    // A zeroed buffer of the cursor's record size.
    void AllocRecordBuffer();
    void FreeRecordBuffer();

    TDataQuery& Query;
    TDataDirectory* TargetDatabase = nullptr;  // released with the table
    std::unique_ptr<TDataCursor> Cursor;
    std::vector<std::unique_ptr<TJoin>> Joins;  // the joins the table drives
    bool InMemory = false;      // the name was preceded by MEMORY
    int16_t Position = 0;       // place in the join order, 1-based
    int16_t TableNumber = 0;    // order of appearance in the statement, 1-based
    std::string Database;       // "Memory", a directory path, or a database name
    std::string TableName;      // without extension
    std::string CorrelationName;
    uint16_t RecordBufferSize = 0;
    std::vector<uint8_t> RecordBuffer;

private:
    bool CursorOpen() const;
};

// One column of CREATE TABLE, or one ADD, REDEFINE or DROP of ALTER TABLE.
class TCreateField {
public:
    explicit TCreateField(TDataQuery& query) : Query(query) {}
    TCreateField(const TCreateField&) = delete;
    TCreateField& operator=(const TCreateField&) = delete;

    TDataQuery& Query;
    std::string Description;
    bool DescriptionGiven = false;
    bool Required = false;  // NOT NULL
    bool RequiredGiven = false;
    uint8_t CharCase = ccNoChange;
    bool CharCaseGiven = false;
    std::string Minimum;
    bool MinimumGiven = false;
    std::string Maximum;
    bool MaximumGiven = false;
    std::string Default;
    bool DefaultGiven = false;
    bool Add = false, Redefine = false, Drop = false;
    int16_t Position = 0;  // AT; 0 when not given
    std::string DefinitionText;
    // A node per name read, with the column name and data type; for REDEFINE
    // with a new definition the new node's left link holds the old name's node.
    TExpTree Definition;
};

// The primary key, one CREATE INDEX, or the TEXT INDEX clause.
class TCreateIndex {
public:
    explicit TCreateIndex(TDataQuery& query) : Query(query) {}
    TCreateIndex(const TCreateIndex&) = delete;
    TCreateIndex& operator=(const TCreateIndex&) = delete;

    TDataQuery& Query;
    std::string IndexName;  // CREATE INDEX only
    bool Descending = false, Unique = false, CaseInsensitive = false;
    uint8_t Compression = icNone;
    bool Add = false, Redefine = false, Drop = false;
    std::string ColumnText;  // the last index column read
    TExpTree Columns;        // chained through the left links in the order written
};

// Most result columns a query has, hidden AVG counters included; also the
// most ORDER BY, GROUP BY and DISTINCT columns.
constexpr int32_t MaxResultColumns = 1024;
// Longest result name.
constexpr size_t MaxResultNameLength = 30;

// Makes the evaluator reach the SQL engine for source-table cursors and IN
// with a sub-select.
void InstallSqlQueryLink();

class TDataQuery : public TQueryBindingLink {
public:
    explicit TDataQuery(TQueryStatement& statement);
    ~TDataQuery() override;
    TDataQuery(const TDataQuery&) = delete;
    TDataQuery& operator=(const TDataQuery&) = delete;

    // Every default but the lists (the stop words are emptied) and the
    // owner's request-live flag and row limit.
    void Reset();
    // Parses one query from the parser's current token.
    void ParseQuery(bool subSelect, bool unionPart, TDataQuery* previous);
    // The statement column of the kind; "UNKNOWN" for another value.
    static std::string StatementKindName(uint8_t kind);
    // Raises when another source table has that correlation name (without case).
    void CheckDuplicateCorrelation(const std::string& name, const TSourceTable* table) const;

    // ---- Result columns and clause binding (the source tables' cursors open) ----
    // Expands "*", binds, types, places and names the result columns, and
    // checks the GROUP BY need and the shape of the UNION part that follows
    // (which is bound first).
    void BindResultColumns();
    // One result column per visible field of the table, from `position` on
    // (0-based in the result list).
    void InsertTableColumns(TSourceTable& table, size_t position);
    // A unique result name of at most 30 characters for the column at
    // `position` (0-based), compared with the names of the columns before it.
    std::string MakeResultName(const std::string& columnName, const std::string& requestedName, size_t position,
                               uint8_t aggregate) const;
    static std::string NumberResultName(const std::string& base, int32_t n);
    // The source table of a column, and the field's number (0 for "*" or an
    // empty name); null when none.
    TSourceTable* FindSourceTable(const std::string& correlation, const std::string& column,
                                  int16_t* fieldNumber = nullptr) const;
    TSourceTable* FindTableByCorrelation(const std::string& name) const;
    // The 0-based position of the result column; -1 when none.
    int32_t FindResultColumn(bool withAggregates, const std::string& column, const std::string& correlation) const;
    // The 0-based position of the aggregate result column whose tree is the same; -1 when none.
    int32_t FindAggregateColumn(const TExpToken& tree) const;
    // Binder resolvers over the source tables and over the result columns.
    static bool ResolveSourceColumn(void* query, TExpToken& node);
    static bool ResolveResultColumn(void* query, TExpToken& node);
    void BindHaving();
    void ReplaceHavingAggregates();
    void BindOrderBy();
    void BindGroupBy();
    void CheckDistinct();

    // ---- Join structure and WHERE analysis
    void ChainSourceTables();
    void ApplyJoinExpressions();
    TSourceTable* FindJoinDriver(TExpToken* condition, const TSourceTable& target);
    void ResolveRightJoins();
    void ReverseJoin(uint8_t kind, TSourceTable& table, int32_t depth = 0);
    void MoveSourceTable(TSourceTable* driver, TSourceTable* table, bool moveTable);
    void SplitWhere();
    bool ExtractJoinConditions(TExpToken* node, TExpToken* parent);
    void AddExtractedCondition(TExpToken* node);
    bool HasJoinTo(const TJoin* except, const TSourceTable& target) const;
    bool HasInnerJoinTo(const TJoin* except, const TSourceTable& target) const;
    bool HasJoinOfKind(uint8_t kind, const TJoin* except, const TSourceTable& target) const;
    TSourceTable* FindJoinDriverOfKind(uint8_t kind, const TSourceTable& target) const;
    bool IsJoinedBelow(const TSourceTable& table, const TSourceTable& target) const;
    // True when the condition refers to columns of several tables; otherwise
    // `name` is the one table's correlation name, or empty. Resolves columns.
    bool ConditionTables(TExpToken* condition, std::string& name);
    static bool MergeTableName(std::string& name, const std::string& other);
    void SortSourceTables();
    void RenumberSourceTables();
    void CheckJoinTargets();

    // ---- Preparation
    void PrepareQuery();
    // Asks the session's rights routine for the right the kind needs.
    void CheckRights(TDataDirectory& database);
    // The rights check of a target in another database of a server session:
    // the kind's right, and for a SELECT's result table the right to create.
    void CheckTargetRights(TDataDirectory& database);
    void OpenSourceTables();
    void OpenFunctionTables();
    void AllocRecordBuffers();
    void FindOrderIndex();
    // The index serves the wanted order: same direction, the same key fields
    // first with the same per-field directions, and for strings the same case rule.
    static bool IndexMatches(const TFieldValues& fields, const TIndexDescriptor& wanted, const TIndexDescriptor& index);
    bool CanBeLive() const;
    void SetupLiveResult();
    void OpenTargetTable();
    void CreateResultTable();
    bool AllColumnsAggregate() const;
    bool IsCountStar() const;
    bool CheckGroupMatchesOrder() const;
    void BindUpdateFields(bool starAllowed);
    void MakeInsertSelectValues();
    void BindUpdateValues();
    bool DoTablePassword();
    // The evaluator's IN with a sub-select: the outer condition becomes a
    // filter of the result cursor.
    TExpressionCursor* RunSubQuery(TExpToken& condition);
    // The condition with each comparison turned around, its outer side folded once.
    TExpToken* CopyOuterCondition(const TExpToken& node, int32_t depth);
    // Reads a column of the result cursor's record image into the node.
    static void ReadOuterColumn(TExpressionCursor* cursor, uint8_t* record, TExpToken& node);
    // A BLOB column's whole value (a memo's with a terminator) into the node.
    static void ReadOuterBlob(TDataCursor& cursor, uint8_t* record, const TFieldDescriptor& field, TExpToken& node);

    // ---- TQueryBindingLink
    int32_t SubQueryColumnCount(TDataQuery& query) override;
    bool GetSubQueryColumn(TDataQuery& query, TExpToken& node) override;
    TSourceTable* AddAutoIncSourceTable(const std::string& tableName) override;

    TQueryStatement& Statement;
    TDataDirectory* TargetDatabase = nullptr;  // released when the query is freed
    bool SubSelect = false;
    uint8_t StatementKind = skUnknown;
    bool Parenthesised = false;
    bool RequestLive = false;
    int32_t MaxRowCount = -1;
    bool Distinct = false;
    bool HasAvg = false;
    int16_t AvgCounterCount = 0;
    bool ExpressionColumns = false;
    bool BlobColumns = false;     // a result column has the BLOB type
    bool BlobExpression = false;
    bool CannotUseIndex = false;
    bool Joins = false;  // a JOIN keyword or a second source table
    bool NoJoinOptimize = false;
    bool HasWhere = false, HasHaving = false, HasOrderBy = false;
    bool OrderByIndexFlag = false;
    uint8_t OrderByIndex = 255;  // natural order
    std::vector<std::unique_ptr<TOrderByField>> OrderBy;
    bool OrderByNoCase = false;
    bool HasGroupBy = false;
    std::vector<std::unique_ptr<TGroupByField>> GroupBy;
    bool GroupMatchesOrder = false, AllAggregates = false, CountStar = false, ConditionsExtracted = false;
    bool HavingPresent = false;
    bool Live = false, ResultNotOwned = false;
    bool InMemory = false;  // the INTO or data-definition target is in "Memory"
    bool InsertSelect = false;
    TDataQuery* InsertSubSelect = nullptr;
    bool UnionPart = false;  // follows a UNION keyword
    bool Union = false;      // another query follows through UNION
    bool UnionAll = true;
    TDataQuery* NextUnionPart = nullptr;
    TDataQuery* PreviousQuery = nullptr;
    std::string TargetName;  // INTO or data-definition table, as written
    std::string IndexName;   // DROP INDEX
    TDataCursor* ResultCursor = nullptr;  // owned unless ResultNotOwned
    bool WithLocks = false;
    std::vector<std::unique_ptr<TSourceTable>> SourceTables;    // in order of appearance
    std::vector<std::unique_ptr<TSourceTable>> FunctionTables;  // LASTAUTOINC, IDENT_CURRENT
    std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
    std::vector<std::unique_ptr<TResultField>> ResultFields;
    std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
    std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
    std::vector<std::unique_ptr<TCreateField>> CreateFields;
    std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
    std::unique_ptr<TCreateIndex> TextIndex;
    TExpTree WhereTree, HavingTree, ExtractedConditions;
    std::unique_ptr<TDataCursor> OwnedResult;  // the canned result table's cursor
    TFilter* SubQueryFilter = nullptr;  // kept on the result cursor
    bool Encrypted = false;
    std::string Password;  // wiped when reset or freed; never traced or shown
    uint16_t LanguageId = 0, SortId = 0;
    bool LanguageGiven = false, SortGiven = false;
    int16_t BlobBlockSize = 512;
    std::string Description;
    int16_t MajorVersion = 1, MinorVersion = 0;
    int32_t LastAutoInc = -1;
    bool DescriptionGiven = false, BlobBlockSizeGiven = false, MajorGiven = false, MinorGiven = false,
         EncryptedGiven = false;
    bool NoAutoInc = false, NoBackup = false;
    int32_t CommitInterval = 0;
    bool CommitIntervalGiven = false;
    bool Flush = false;
    int32_t Top = -1;
    bool IfExists = false, IfNotExists = false;
    std::vector<std::string> StopWords;
    bool StopWordsGiven = false;
    varnok4::TCharSet SpaceChars, IncludeChars;
    bool SelectAll = false;  // the select list is exactly "*"

    // The query is the sub-select of an INSERT ... SELECT (its FROM list also
    // stops at NOAUTOINC and COMMIT); set by the INSERT before it parses.
    bool InsertSource = false;

private:
    TExpressionParser& Parser() const;
    bool Keyword(std::string_view word) const { return Parser().IsKeyword(word); }
    bool KeywordIn(std::span<const std::string_view> words) const;
    bool KeywordIn(std::initializer_list<std::string_view> words) const {
        return KeywordIn(std::span<const std::string_view>(words.begin(), words.size()));
    }
    bool Token(int32_t type) const { return Parser().IsTokenType(type); }
    void Next() { Parser().NextToken(); }
    // The message followed by the current token's text and "'".
    [[noreturn]] void RaiseFound(const std::string& message) const;
    [[noreturn]] void Raise(const std::string& message) const;
    // The expression level a clause starts at.
    enum TClauseLevel : uint8_t { lvExpression, lvAdditive, lvUnary, lvPrimary };
    // An expression of a clause with its flags and context phrase (marked as
    // the expression's start); the empty message when no expression starts at
    // the current token. The context returns to "SQL statement" afterwards
    // unless the caller reads on in the same context.
    TExpTree ParseClause(uint8_t flags, const char* context, const char* emptyMessage,
                         TClauseLevel level = lvExpression, bool endContext = true);
    // The current token as an integer of the range, else the message.
    int64_t ReadInteger(const std::string& message, int64_t low, int64_t high);
    // A ";" or the end of the text, else the kind's end message.
    void ReadEndOfStatement();
    // A quoted string read where a column is named: taken as that column's name.
    static void TakeStringAsColumn(TExpToken& node);

    // Table reference: [MEMORY] name [\ name] [[AS] correlation]; added to the
    // source tables unless `kept` takes it.
    TSourceTable* ParseTableReference(const std::string& message, std::initializer_list<std::string_view> stops,
                                      std::unique_ptr<TSourceTable>* kept = nullptr,
                                      bool* correlationGiven = nullptr);
    // Source tables separated by "," with their joins; the UPDATE form checks its
    // first table against the updated one and adds no table for it.
    void ParseFromList(std::initializer_list<std::string_view> stops, TSourceTable* updated);
    void ParseJoins(int32_t& openParentheses);
    void ParseTop();
    void ParseLanguage();
    void ParseEncrypted();
    void ParseCommitOption();
    void ParseNoJoinOptimize();
    void ParseWhere();

    // SELECT
    void ParseSelect();
    void ParseSelectItem();
    void ParseOrderBy();
    template <class Item>
    void ParseColumnItems(std::vector<std::unique_ptr<Item>>& items, const char* message);
    // INSERT, UPDATE, DELETE, transactions
    void ParseInsert();
    void ParseUpdate();
    void ParseDelete();
    void ParseTransaction();
    // Data definition
    void ParseDefinitionTableName(const std::string& message);
    void ParseCreateTable();
    void ParseCreateIndex();
    void ParseAlterTable();
    void ParseDropTable();
    void ParseDropIndex();
    bool ParseIfNotExists();
    // A column name and its data type (required or optional), checked.
    TExpTree ParseColumnNode(bool typeRequired);
    TCreateField& ParseColumnDefinition(bool typeRequired);
    void ParseColumnAttributes(TCreateField& field, bool alter);
    // Raises the message for an unknown column or correlation name of a clause.
    [[noreturn]] void RaiseInvalidColumn(const std::string& column, const std::string& correlation,
                                         const char* clause) const;
    template <class Item>
    void BindColumnItems(std::vector<std::unique_ptr<Item>>& items, const char* clause);
    TBindContext ColumnBindContext(const char* context, ColumnResolver resolver, bool quotedAsColumns);
    void ParseIndexColumns(TCreateIndex& index, const char* leftMessage, const char* rightMessage);
    void ParseIndexOptions(TCreateIndex& index);
    void ParseCompression(TCreateIndex& index);
    void ParsePrimaryKey(TCreateIndex& index);
    void ParseTableOptions(bool alter);
    void ParseTextIndex();
    std::string ParseConstantText(const char* context, const char* emptyMessage);
    std::string ParseDefaultToken(const std::string& message);
};

}  // namespace varnok3
