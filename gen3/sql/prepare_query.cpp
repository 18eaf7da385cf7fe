// Preparing a parsed query: its source tables opened, its result columns and
// clauses bound, its join structure built, its result decided and made ready.
//
// A SELECT result is either live (the first source table's own cursor with a
// field map, owned by that table) or canned (a new, empty, exclusive table in
// the private folder, in "Memory" or at the INTO target, owned by the query).
// Reading rows and filling a canned result are not done here: a prepared query
// holds everything that step needs and nothing more.
#include <algorithm>
#include <span>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/table_definition.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/sql/data_query.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_operators.h"
#include "gen3/support/value_types.h"
#include "gen4/support/os_names.h"

namespace varnok3 {

namespace {

// Field maps and result tables hold this many fields at most.
constexpr size_t MaxTableFields = 1024;

// Counts bytes, not characters, and cuts without raising an error. The callers use it to fit names
// into the fixed limits of descriptors, so two long names with the same start can become equal.
std::string Cut(std::string text, size_t length) {
    if (text.size() > length) text.resize(length);
    return text;
}

// The name without directory part and without a ".DAT" extension.
std::string BaseTableName(const std::string& path) {
    // A colon ends the directory part as well as a backslash: "C:\Data\Orders.dat" and
    // "C:Orders.dat" both give "Orders". Forward slashes are not looked for, which is why
    // OpenTargetTable converts them first.
    const size_t slash = path.find_last_of("\\:");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The comparison ignores case, and any other extension stays part of the name: "Orders.old" is
    // returned unchanged.
    if (base.size() >= 4 && varnok4::SameNameNoCase(base.substr(base.size() - 4), ".DAT")) base.resize(base.size() - 4);
    return base;
}

// Declared length of a result type: strings keep one byte for the terminator.
uint8_t DeclaredLength(uint8_t type, uint8_t size) {
    // A string stored in 21 bytes is declared with length 20. Size 0 stays 0, because subtracting
    // one would wrap round to 255 in the unsigned result.
    if (type == dtString) return uint8_t(size > 0 ? size - 1 : 0);
    if (type == dtBytes || type == dtVarBytes) return size;
    return 0;
}

// A database of a session that serves a server, opened under its name, with
// the user's rights on it recorded as the server's rights routine gives them.
TDataDirectory& OpenServerDatabase(TDataSession& session, const std::string& name, const std::string& directory) {
    // The rights already on the database are the starting value handed to the session's routine,
    // and whatever the variable holds afterwards is written back. A routine that leaves it alone
    // therefore changes nothing.
    TDataDirectory& database = session.OpenDatabase(name, directory);
    uint32_t rights = database.DatabaseRights();
    session.DoGetDatabaseRights(name, rights);
    database.SetDatabaseRights(rights);
    return database;
}

}  // namespace

// ---- Source tables ---------------------------------------------------------------------

void TSourceTable::Open(bool live) {
    // Finds the database unless one is set already, then opens a new cursor on the table. With
    // session id 0, Database is used as a directory and the name stays empty. With any other id,
    // Database is a name, and the session's resolve routine supplies the directory.
    TDataSession& session = Query.Statement.GetSession();
    if (TargetDatabase == nullptr) {
        std::string directory;
        if (session.SessionId() == 0) {
            if (InMemory) session.DoResolveMemoryDatabase(directory);
            TargetDatabase = InMemory ? &session.OpenDatabase("Memory", directory)
                                      : &session.OpenDatabase(std::string(), Database);
        } else {
            const std::string name = InMemory ? std::string("Memory") : Database;
            if (InMemory)
                session.DoResolveMemoryDatabase(directory);
            else
                session.DoResolveDatabase(Database, directory);
            TargetDatabase = &OpenServerDatabase(session, name, directory);
        }
    }
    Cursor = std::make_unique<TDataCursor>(*TargetDatabase);
    Cursor->SetTableName(TableName);
    // OpenSourceTables passes RequestLive for each table, not just the first. RunQueries sets that
    // flag on the top query of any statement other than a SELECT, so the tables of an UPDATE or
    // DELETE are opened for writing.
    Cursor->SetReadOnly(!live);
    Cursor->SetExclusive(false);
    Cursor->SetInMemory(InMemory);
    Cursor->SetSourceCursor(true);
    // The hook captures this table, so it is installed just for the time of opening. Both the
    // normal and the failing path take it off again, and the cursor never keeps a callback into
    // the query.
    Cursor->SetPasswordHook([this](TDataCursor&) { return Query.DoTablePassword(); });
    try {
        Cursor->OpenCursor();
    } catch (...) {
        Cursor->SetPasswordHook(nullptr);
        throw;
    }
    Cursor->SetPasswordHook(nullptr);
    // A buffer from an earlier opening was sized for the earlier cursor. It is dropped here, and
    // AllocRecordBuffer has to be called again before the buffer is used.
    FreeRecordBuffer();
}

// Needs an open cursor, since the size comes from its record size. A negative size is taken as 0
// and gives an empty buffer; the bytes start out as zero.
void TSourceTable::AllocRecordBuffer() {
    RecordBuffer.assign(size_t(std::max(Cursor->GetRecordSize(), 0)), 0);
    RecordBufferSize = uint16_t(RecordBuffer.size());
}

// Clearing alone would keep the capacity, so shrink_to_fit asks for the memory back too. The size
// field is reset with it to keep both in step.
void TSourceTable::FreeRecordBuffer() {
    RecordBuffer.clear();
    RecordBuffer.shrink_to_fit();
    RecordBufferSize = 0;
}

// Reached from the hook set in TSourceTable::Open. The answer is false when the statement has no
// password hook installed.
bool TDataQuery::DoTablePassword() { return Statement.DoPassword(); }

// Positions count from 1. The first table also supplies the language and sort order unless the
// statement gave them; CreateResultTable later passes both on to the result table, so this has to
// run before it.
void TDataQuery::OpenSourceTables() {
    for (size_t i = 0; i < SourceTables.size(); ++i) {
        TSourceTable& table = *SourceTables[i];
        table.Position = int16_t(i + 1);
        table.Open(RequestLive);
        if (i == 0) {
            if (!LanguageGiven) LanguageId = table.Cursor->GetLanguageId();
            if (!SortGiven) SortId = table.Cursor->GetSortId();
        }
    }
}

// Tables that are open already are left as they are, so the method may be called again once
// further binding is done, as the UPDATE path does. Function tables are opened read-only.
void TDataQuery::OpenFunctionTables() {
    for (const auto& table : FunctionTables)
        if (table->Cursor == nullptr || !table->Cursor->GetIsOpen()) table->Open(false);
}

void TDataQuery::AllocRecordBuffers() {
    for (const auto& table : SourceTables) table->AllocRecordBuffer();
}

// ---- Deciding the result -----------------------------------------------------------------

bool TDataQuery::AllColumnsAggregate() const {
    // An expression that uses no column does not stand in the way: SELECT 'Total', SUM(Amount)
    // passes, while SELECT City, SUM(Amount) fails on City. PrepareQuery then treats the whole
    // input as a single group.
    for (const auto& field : ResultFields)
        if (field->Aggregate == akNone && !(field->Expression && !ExpressionHasColumn(field->Tree.get())))
            return false;
    return true;
}

// Looks at the table and the column list alone. It says nothing about a WHERE clause, so true does
// not mean that the table's record count is the answer.
bool TDataQuery::IsCountStar() const {
    return SourceTables.size() == 1 && ResultFields.size() == 1 && ResultFields.front()->CountStar;
}

// Describes the index that ORDER BY would need and searches the first table for one that fits. The
// wanted descriptor is only compared, never created. CanBeLive reads the resulting flag, so this
// runs before it.
void TDataQuery::FindOrderIndex() {
    CannotUseIndex = false;
    TSourceTable& first = *SourceTables.front();
    TIndexDescriptor wanted;
    wanted.Name = Cut("___Internal___" + std::to_string(first.Cursor->Fields().GetIndexCount() + 1), 30);
    wanted.Unique = false;
    wanted.CaseInsensitive = OrderByNoCase;
    wanted.FieldCount = uint8_t(std::min<size_t>(OrderBy.size(), MaxKeyFields));
    wanted.Temporary = true;
    bool ranThrough = true, allDescending = true;
    // The loop runs before the tests that rule out an index, so a wrong column number or name
    // raises an error even where no index could be used. It stops at the first calculated column
    // and leaves later items unchecked.
    for (size_t i = 0; i < OrderBy.size(); ++i) {
        const TOrderByField& item = *OrderBy[i];
        int32_t column;
        if (item.ColumnNumber != 0) {
            // Numbers given in ORDER BY count from 1: with two result columns, 1 and 2 are
            // accepted, while 3 or -1 raises. Zero means that the item was given by name.
            if (item.ColumnNumber < 1 || item.ColumnNumber > int32_t(ResultFields.size()))
                Raise("Invalid column number '" + std::to_string(item.ColumnNumber) + "'" +
                      " specified in ORDER BY clause");
            column = item.ColumnNumber - 1;
        } else {
            column = FindResultColumn(true, item.ColumnName, item.TableCorrelation);
            if (column < 0) RaiseInvalidColumn(item.ColumnName, item.TableCorrelation, "ORDER BY clause");
        }
        const TResultField& field = *ResultFields[size_t(column)];
        // An expression or aggregate has no field in the source table, so no index of that table
        // can deliver its order.
        if (field.Expression || field.Aggregate != akNone) {
            CannotUseIndex = true;
            ranThrough = false;
            break;
        }
        if (i < MaxKeyFields) {
            wanted.FieldNumbers[i] = first.GetFieldNumber(field.ColumnName);
            wanted.FieldDescending[i] = item.Descending ? 1 : 0;
        }
        allDescending = allDescending && item.Descending;
    }
    // The index as a whole counts as descending only if each item is. ORDER BY A DESC, B DESC
    // gives Descending true with field flags 1, 1; ORDER BY A DESC, B gives false with flags 1, 0.
    if (ranThrough) wanted.Descending = allDescending && !OrderBy.empty();
    OrderByIndexFlag = false;
    // In these cases the rows do not come straight from the first table, or they go into a named
    // target, so the table's index order is of no use. The flag was cleared just before and stays
    // false.
    if (OrderBy.empty() || Distinct || Joins || HasGroupBy || HasHaving || CannotUseIndex || !TargetName.empty())
        return;
    const TFieldValues& fields = first.Cursor->Fields();
    // Descriptor numbers start at 0 and include the index count itself. The first match wins, so a
    // lower number is preferred when several indexes fit.
    for (int32_t n = 0; n <= fields.GetIndexCount(); ++n)
        if (IndexMatches(fields, wanted, fields.GetIndexDescriptor(n))) {
            OrderByIndexFlag = true;
            OrderByIndex = uint8_t(n);
            return;
        }
}

// Only the leading key fields have to agree, in order and direction. For ORDER BY on field 3, an
// index on fields 3 and 1 fits, while one on 1 and 3 does not.
bool TDataQuery::IndexMatches(const TFieldValues& fields, const TIndexDescriptor& wanted,
                              const TIndexDescriptor& index) {
    if (index.FieldCount == 0 || index.Descending != wanted.Descending || index.FieldCount < wanted.FieldCount)
        return false;
    // The index may have more key fields than wanted.
    for (int32_t k = 0; k < wanted.FieldCount && k < int32_t(MaxKeyFields); ++k) {
        const TFieldDescriptor& key = fields.GetPhysicalFieldDescriptor(wanted.FieldNumbers[k]);
        // Case matters for string keys alone. An index on a number fits whatever its case setting
        // is.
        if (key.Type == dtString && index.CaseInsensitive != wanted.CaseInsensitive) return false;
        if (index.FieldNumbers[k] != wanted.FieldNumbers[k] || index.FieldDescending[k] != wanted.FieldDescending[k])
            return false;
    }
    return true;
}

// A live result shows the first table's own rows, so whatever joins, groups, limits or redirects
// them forces a canned one. An ORDER BY is allowed only when FindOrderIndex found an index that
// delivers it.
bool TDataQuery::CanBeLive() const {
    if (!RequestLive || !TargetName.empty() || Distinct || Joins || HasGroupBy || HasHaving) return false;
    if (HasOrderBy && !OrderByIndexFlag) return false;
    // A TOP count of 0 is a limit too; a negative value means that none was given.
    if (BlobExpression || Top >= 0) return false;
    const bool top = this == Statement.TopQuery();
    // The top query must be the statement's only query, so a sub-select or union anywhere makes
    // its result canned. A nested query is judged by its own Union flag instead.
    if (top ? Statement.Queries().size() != 1 : Union) return false;
    return !SubSelect || !ExpressionColumns;
}

// Tells whether ORDER BY asks for the very order that grouping or DISTINCT works in. GROUP BY 2, 1
// with ORDER BY 2, 1 matches; ORDER BY 1, 2 or any descending or case-insensitive item does not.
// For DISTINCT the wanted order is 1, 2, 3 and so on over all result columns. Column numbers are
// compared, so both clauses are bound before CreateResultTable calls this.
bool TDataQuery::CheckGroupMatchesOrder() const {
    const size_t count = HasGroupBy && !AllAggregates ? GroupBy.size() : ResultFields.size();
    if (!(HasGroupBy && !AllAggregates) && !Distinct) return false;
    if (OrderBy.size() != count || OrderByNoCase) return false;
    for (size_t i = 0; i < count; ++i) {
        const int16_t wanted = HasGroupBy && !AllAggregates ? GroupBy[i]->ColumnNumber : int16_t(i + 1);
        if (OrderBy[i]->Descending || OrderBy[i]->ColumnNumber != wanted) return false;
    }
    return true;
}

// The descriptor of a column item as the result shows it.
static TFieldDescriptor ResultColumnDescriptor(const TResultField& field, TDataQuery& query) {
    TFieldDescriptor descriptor;
    if (!field.Expression && field.Aggregate == akNone && field.SourceTable != nullptr) {
        TSourceTable& table = *field.SourceTable;
        // A plain column starts as a copy of the source field's descriptor, which keeps its type
        // and other attributes. The field number and name are then replaced by those of the
        // result.
        descriptor = table.Cursor->Fields().GetPhysicalFieldDescriptor(field.SourceFieldNumber);
        descriptor.QualifiedName = Cut(table.TableName + "." + field.ColumnName, 100);
        descriptor.SourceField = field.SourceFieldNumber;
        TDataDirectory* database = table.Cursor->GetDirectory();
        // With a nonzero session id the column shows the database name; otherwise it shows the
        // path, as local databases are opened there under an empty name.
        descriptor.DatabaseName =
            Cut(query.Statement.GetSession().SessionId() != 0 ? database->Name() : database->Path(), 100);
    } else {
        descriptor.Type = field.ResultType;
        descriptor.Subtype = field.ResultSubType;
        descriptor.Length = DeclaredLength(field.ResultType, field.ResultSize);
        descriptor.Decimals = field.ResultType == dtBCD ? field.ResultScale : 0;
    }
    descriptor.FieldNumber = field.ResultPosition;
    descriptor.Name = Cut(field.ResultName, MaxResultNameLength);
    return descriptor;
}

// Lays the result columns over the first table's cursor as a field map; no record is copied. A
// calculated column refers to its expression by position, counted from 1, so the expression list
// must keep the order in which it is filled here.
void TDataQuery::SetupLiveResult() {
    TSourceTable& first = *SourceTables.front();
    std::vector<TFieldDescriptor> fields;
    std::vector<const TExpToken*> expressions;
    for (const auto& field : ResultFields) {
        TFieldDescriptor descriptor = ResultColumnDescriptor(*field, *this);
        if (field->Expression || field->Aggregate != akNone) {
            descriptor.Calculated = true;
            expressions.push_back(field->Tree.get());
            descriptor.Expression = uint32_t(expressions.size());
            // A calculated column comes from no single field, so the traces of a source are
            // emptied.
            descriptor.QualifiedName.clear();
            descriptor.SourceField = 0;
            descriptor.DatabaseName.clear();
        }
        fields.push_back(std::move(descriptor));
    }
    if (fields.size() > MaxTableFields) Raise("Maximum number of columns (1024) in result set exceeded");
    // The cursor is given plain pointers to the expression trees, which remain owned by
    // ResultFields.
    first.Cursor->SetFieldDescriptors(fields, expressions);
}

// ---- The result table --------------------------------------------------------------------

void TDataQuery::OpenTargetTable() {
    TDataSession& session = Statement.GetSession();
    const std::string target = varnok4::SlashesToBackslashes(TargetName);
    std::string table;
    if (target.empty()) {
        TargetDatabase = InMemory ? &session.OpenDatabase("Memory", std::string())
                                  : &session.OpenDatabase(std::string(), session.GetPrivateDir());
        // Without a target, the database itself supplies the temporary name, and its directory and
        // extension are stripped because the cursor is given the database separately.
        table = BaseTableName(TargetDatabase->MakeTempTableName(InMemory));
    } else if (InMemory) {
        std::string directory;
        session.DoResolveMemoryDatabase(directory);
        if (session.SessionId() != 0) {
            TargetDatabase = &OpenServerDatabase(session, "Memory", directory);
            CheckTargetRights(*TargetDatabase);
        } else {
            TargetDatabase = &session.OpenDatabase("Memory", directory);
        }
        table = BaseTableName(target);
    } else if (const size_t slash = target.find_last_of("\\:"); slash != std::string::npos) {
        // With a nonzero session id the part before the last separator is a database name:
        // "\Sales\Orders" gives folder "\Sales\", which is stripped to "Sales" and resolved to a
        // directory. Otherwise it is a real folder, and "C:\Data\Orders" opens "C:\Data".
        std::string folder = target.substr(0, slash + 1);
        if (session.SessionId() != 0) {
            while (!folder.empty() && folder.front() == '\\') folder.erase(0, 1);
            while (!folder.empty() && folder.back() == '\\') folder.pop_back();
            std::string directory;
            session.DoResolveDatabase(folder, directory);
            TargetDatabase = &OpenServerDatabase(session, folder, directory);
            CheckTargetRights(*TargetDatabase);
        } else {
            // The length test keeps a lone backslash, which stands for the root and would
            // otherwise become an empty folder.
            if (folder.size() > 1 && folder.back() == '\\') folder.pop_back();
            TargetDatabase = &session.OpenDatabase(std::string(), folder);
        }
        table = BaseTableName(target);
    } else {
        TDataDirectory& own = Statement.Database();
        TargetDatabase = &session.OpenDatabase(own.Name(), own.Path());
        table = BaseTableName(target);
    }
    OwnedResult = std::make_unique<TDataCursor>(*TargetDatabase);
    OwnedResult->SetTableName(table);
    OwnedResult->SetInMemory(InMemory);
    // OwnedResult holds the table cursor and ResultCursor merely points at it. On the live path
    // ResultCursor points at a source table's cursor instead, so it must never be used to free
    // anything.
    ResultCursor = OwnedResult.get();
}

void TDataQuery::CreateResultTable() {
    TCreateTableParams params;
    for (const auto& field : ResultFields) {
        TFieldDescriptor descriptor = ResultColumnDescriptor(*field, *this);
        // An auto-increment column becomes a plain integer, since the result has to keep the
        // numbers of the source rows rather than produce its own.
        if (descriptor.Type == ftInteger && descriptor.Subtype == fstAutoInc) descriptor.Subtype = 0;
        // A calculated source column arrives as a value.
        descriptor.Calculated = false;
        descriptor.Expression = 0;
        params.FieldDefs.push_back(std::move(descriptor));
    }
    // Each AVG column gets an extra integer field behind the visible ones to hold its count. With
    // three result columns of which one is an average, the counter is field 4, named
    // "Sys__Avg__Count4", and the column remembers position 4.
    AvgCounterCount = 0;
    for (const auto& field : ResultFields) {
        if (field->Aggregate != akAvg) continue;
        TFieldDescriptor counter;
        counter.FieldNumber = int16_t(params.FieldDefs.size() + 1);
        counter.Type = ftInteger;
        counter.Name = "Sys__Avg__Count" + std::to_string(counter.FieldNumber);
        counter.Hidden = true;
        field->AvgCounterPosition = counter.FieldNumber;
        ++AvgCounterCount;
        params.FieldDefs.push_back(std::move(counter));
    }
    // The counters count towards the limit: 1000 columns with 25 averages make 1025 fields and are
    // refused.
    if (params.FieldDefs.size() > MaxTableFields) Raise("Maximum number of columns (1024) in result set exceeded");
    if (!Union) GroupMatchesOrder = CheckGroupMatchesOrder();
    params.LanguageId = LanguageId;
    params.SortId = SortId;
    params.MajorVersion = uint16_t(MajorVersion);
    params.MinorVersion = uint16_t(MinorVersion);
    params.Encrypted = Encrypted;
    params.Password = Password;
    params.Description = Description;
    params.BlobBlockSize = uint16_t(BlobBlockSize);
    params.AllowNoPrimaryIndex = true;
    params.Overwrite = true;
    TDataCursor& cursor = *OwnedResult;
    cursor.SetExclusive(true);
    cursor.SetInMemory(InMemory);
    cursor.SetOpenOption(TargetName.empty());
    cursor.SetQueryResult(true);
    cursor.CreateTable(params);
    TDataSession& session = Statement.GetSession();
    // An encrypted table can be opened only with its password known to the session. It is added
    // just for the opening and removed on success and failure alike, but a password the session
    // had before is left in place.
    const bool addPassword = Encrypted && !session.PasswordExists(Password);
    if (addPassword) session.AddPassword(Password);
    try {
        cursor.OpenCursor();
    } catch (...) {
        if (addPassword) session.RemovePassword(Password);
        throw;
    }
    if (addPassword) session.RemovePassword(Password);
    // The table file keeps no hidden mark: the counters are hidden in the open result.
    if (AvgCounterCount > 0) {
        std::vector<TFieldDescriptor> fields;
        // Fields past the result columns can only be the counters added above, so their position
        // is enough to recognise them.
        for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) {
            fields.push_back(cursor.Fields().GetFieldDescriptorAt(n));
            if (n > int32_t(ResultFields.size())) fields.back().Hidden = true;
        }
        cursor.SetFieldDescriptors(fields);
    }
}

// ---- INSERT and UPDATE -------------------------------------------------------------------

void TDataQuery::BindUpdateFields(bool starAllowed) {
    const auto invalid = [&](const TUpdateField& field) {
        Raise("Invalid column name '" + field.ColumnName + "'" + " or table correlation name " + "'" +
              field.TableCorrelation + "'" + " specified in table columns");
    };
    // "*" stands for every visible field of the first source table.
    for (size_t i = 0; i < UpdateFields.size();) {
        if (UpdateFields[i]->ColumnName != "*") {
            ++i;
            continue;
        }
        if (!starAllowed) invalid(*UpdateFields[i]);
        const TFieldValues& fields = SourceTables.front()->Cursor->Fields();
        std::vector<std::unique_ptr<TUpdateField>> expanded;
        for (int32_t n = 1; n <= fields.FieldCount(); ++n) {
            const TFieldDescriptor& descriptor = fields.GetFieldDescriptorAt(n);
            if (descriptor.Hidden) continue;
            auto field = std::make_unique<TUpdateField>(*this);
            field->ColumnName = descriptor.Name;
            expanded.push_back(std::move(field));
        }
        // The star is replaced in place. For a table with five fields, one of them hidden, it
        // becomes four entries, and the index moves on by four so that the new entries are not
        // examined again.
        UpdateFields.erase(UpdateFields.begin() + std::ptrdiff_t(i));
        const size_t count = expanded.size();
        UpdateFields.insert(UpdateFields.begin() + std::ptrdiff_t(i), std::make_move_iterator(expanded.begin()),
                            std::make_move_iterator(expanded.end()));
        i += count;
    }
    for (const auto& field : UpdateFields) {
        int16_t number = 0;
        TSourceTable* table = FindSourceTable(field->TableCorrelation, field->ColumnName, &number);
        if (table == nullptr || number == 0) invalid(*field);
        const TFieldDescriptor& descriptor = table->Cursor->Fields().GetPhysicalFieldDescriptor(number);
        field->SourceTable = table;
        // The spelling from the table replaces the one in the statement, so later messages and
        // lookups use the table's own name.
        field->ColumnName = descriptor.Name;
        field->FieldNumber = number;
        field->DisplayText = descriptor.Name;
        field->TableCorrelation = table->CorrelationName;
        field->Type = descriptor.Type;
        field->SubType = descriptor.Subtype;
        field->Size = descriptor.StoredSize;
        field->Scale = descriptor.Decimals;
        if (descriptor.Type == dtBlob) BlobColumns = true;
    }
    // Compared only after the stars are expanded, so "*" stands for as many values as there are
    // visible fields.
    if (UpdateFields.size() != UpdateValues.size()) Raise("The number of values must match the number of table columns");
}

// Builds one value for each column of the sub-select. That query has to be prepared already;
// RunQueries sees to this by working from the last query to the first, which puts the top query at
// the end.
void TDataQuery::MakeInsertSelectValues() {
    TDataQuery& source = *InsertSubSelect;
    UpdateValues.clear();
    for (const auto& column : source.ResultFields) {
        auto value = std::make_unique<TUpdateValue>(*this);
        value->Text = column->ExpressionText.empty() ? column->ColumnName : column->ExpressionText;
        // A live source has no result table holding calculated values, so the column's expression
        // is copied and the new value owns the copy. In the other case a column node refers to the
        // result by column name and position.
        if (source.Live && column->Tree) {
            value->Tree.reset(CopyExpression(column->Tree.get()));
        } else {
            TExpToken* node = AcquireExpToken();
            node->TokenClass = tcColumnName;
            node->Text = column->ResultName;
            node->ColumnName = column->ResultName;
            node->FieldNumber = uint16_t(column->ResultPosition);
            node->TableName = column->TableCorrelation;
            // Inside this block the name means this flag and hides the query reference above. The
            // type of the source field is preferred; a column without one uses its result type.
            const bool source = column->SourceType != 0;
            node->DataType = source ? column->SourceType : column->ResultType;
            node->SubType = source ? column->SourceSubType : column->ResultSubType;
            node->SetDataSize(source ? column->SourceSize : column->ResultSize);
            node->Scale = source ? column->SourceScale : column->ResultScale;
            value->Tree.reset(node);
        }
        UpdateValues.push_back(std::move(value));
    }
}

// Values of an INSERT with a sub-select are skipped in the binding step, as their nodes were built
// with names and types filled in. INSERT values are bound without a column resolver, while UPDATE
// values may refer to columns of the source tables.
void TDataQuery::BindUpdateValues() {
    const bool update = StatementKind == skUpdate;
    if (!(StatementKind == skInsert && InsertSelect)) {
        TBindContext context = update ? ColumnBindContext("update values", &TDataQuery::ResolveSourceColumn, false)
                                      : ColumnBindContext("insert values", nullptr, false);
        context.BooleanColumnsAsComparisons = update;
        for (const auto& value : UpdateValues) BindExpression(context, value->Tree.get(), nullptr);
    }
    for (size_t i = 0; i < UpdateValues.size() && i < UpdateFields.size(); ++i) {
        TExpToken& value = *UpdateValues[i]->Tree;
        const TUpdateField& target = *UpdateFields[i];
        // Only constants can be checked at this point. One without a type, or with the column's
        // own type, needs no check.
        if (value.TokenClass != tcConstantValue || value.DataType == 0 || value.DataType == target.Type) continue;
        const bool temporal = target.Type == dtDate || target.Type == dtTime || target.Type == dtTimestamp;
        if (temporal && value.DataType == dtString) {
            // Copied before the check, which is given writable access to the constant's buffer, so
            // that the message can show the text as it was written.
            const std::string text = value.Text;
            if (!IsValidTemporalText(std::span<uint8_t>(value.Value(), size_t(value.ValueCapacity)),
                                     FieldTypeCode(target.Type)))
                Raise("Date, time, or timestamp expression expected, instead found '" + text + "'" +
                      " in update values");
            // From here on the constant counts as a value of the column's type and no longer as a
            // string.
            value.DataType = target.Type;
            value.SetDataSize(target.Size);
            value.Scale = target.Scale;
        } else if (!BinaryOperandsAllowed(ocEqual, target.Type, target.SubType, value.DataType, value.SubType)) {
            Raise("Type mismatch between column '" + target.ColumnName + "'" + " and constant '" + value.Text + "'" +
                  " in update values");
        }
    }
}

// ---- Preparation by kind -----------------------------------------------------------------

void TDataQuery::CheckRights(TDataDirectory& database) {
    // The right each kind needs: read, insert, update, delete, create, alter, drop.
    static constexpr uint8_t Rights[] = {0, 0, 1, 2, 3, 4, 5, 6, 4, 6};
    // Keeps the index inside the table below. A new statement kind needs both an entry there and a
    // new upper bound here.
    if (StatementKind == skUnknown || StatementKind > skDropIndex) return;
    Statement.GetSession().DoCheckRights(database.Path(), Rights[StatementKind]);
}

void TDataQuery::CheckTargetRights(TDataDirectory& database) {
    // A SELECT that writes its result into another database creates a table
    // there: the right to read is not enough for that.
    if (StatementKind == skSelect)
        Statement.GetSession().DoCheckRights(database.Path(), 4);
    else
        CheckRights(database);
}

// Called by RunQueries once for each query. Tables are opened before anything is bound, because
// names and types are looked up in the open cursors.
void TDataQuery::PrepareQuery() {
    const auto joinSteps = [&] {
        ChainSourceTables();
        ApplyJoinExpressions();
        ResolveRightJoins();
        if (WhereTree) SplitWhere();
    };
    switch (StatementKind) {
    case skSelect: {
        if (Distinct && HasGroupBy) Distinct = false;
        OpenSourceTables();
        BindResultColumns();
        OpenFunctionTables();
        if (!HasGroupBy) {
            if (HasHaving) Raise("A GROUP BY clause must exist in order to use the HAVING clause");
            AllAggregates = AllColumnsAggregate();
            // Setting HasGroupBy makes the later steps treat the query as grouped, which also
            // rules out a live result. AllAggregates tells this implied group from a written GROUP
            // BY, so BindGroupBy is not called for it.
            if (AllAggregates) HasGroupBy = true;
            CountStar = IsCountStar();
        }
        if (RequestLive) FindOrderIndex();
        if (CanBeLive()) {
            ResultNotOwned = Live = true;
            if (WhereTree) SplitWhere();
            SortSourceTables();
            TDataCursor& cursor = *SourceTables.front()->Cursor;
            if (!SubSelect && !UnionPart) {
                // A source cursor that is also the result counts as an
                // ordinary user of its table, as closing it will assume.
                cursor.SetQueryResult(true);
                if (cursor.IsSourceCursor() == cursor.IsQueryResult() && cursor.GetTable() != nullptr)
                    cursor.GetTable()->IncOrdinaryUserCount();
            }
            SetupLiveResult();
            // The index found for ORDER BY delivers the order without any sorting; 255 is passed
            // when there is none.
            cursor.SwitchToIndex(OrderByIndexFlag ? OrderByIndex : uint8_t(255));
            ResultCursor = &cursor;
            return;
        }
        Live = ResultNotOwned = false;
        // Only a canned result needs record buffers; the live branch has returned by now.
        AllocRecordBuffers();
        joinSteps();
        if (HasHaving) {
            BindHaving();
            ReplaceHavingAggregates();
        }
        SortSourceTables();
        CheckJoinTargets();
        if (HasOrderBy) BindOrderBy();
        if (HasGroupBy && !AllAggregates)
            BindGroupBy();
        else if (Distinct)
            CheckDistinct();
        OpenTargetTable();
        // Comes last because the table's layout depends on the bound columns and clauses, and
        // because it works on the cursor object that OpenTargetTable has just created.
        CreateResultTable();
        return;
    }
    case skInsert:
        OpenSourceTables();
        AllocRecordBuffers();
        // The right is checked on the database of the first source table, the one that receives
        // the rows, and so only after that table's database is known.
        CheckRights(*SourceTables.front()->TargetDatabase);
        if (InsertSelect && InsertSubSelect != nullptr) MakeInsertSelectValues();
        BindUpdateFields(true);
        BindUpdateValues();
        OpenFunctionTables();
        return;
    case skUpdate:
    case skDelete:
        OpenSourceTables();
        OpenFunctionTables();
        AllocRecordBuffers();
        joinSteps();
        SortSourceTables();
        CheckRights(*SourceTables.front()->TargetDatabase);
        CheckJoinTargets();
        if (StatementKind == skUpdate) {
            BindUpdateFields(false);
            BindUpdateValues();
        }
        // Called a second time for tables that binding the values may have brought in; those
        // opened earlier are passed over.
        OpenFunctionTables();
        return;
    case skCreateTable:
    case skAlterTable:
    case skDropTable:
    case skCreateIndex:
    case skDropIndex:
        OpenTargetTable();
        return;
    default:
        return;
    }
}

}  // namespace varnok3
