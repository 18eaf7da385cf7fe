// Reading case files and describing parsed statements (sql_cases.h).
#include "gen3/sql/sql_cases.h"

#include <fstream>
#include <stdexcept>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/table_definition.h"
#include "gen3/sql/data_query.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/value_types.h"

namespace varnok3::sqlcases {

namespace {

// Reads case files into TCase records, turns statements into lines of text that the expected lines
// are compared with, and carries out the bind and setup steps. DescribeStatement has DescribeQuery
// write the lines of each query, and that ends with DescribePreparation, so what preparation added
// follows what parsing found. The describing functions only read the statement and append to a
// vector owned by the caller. BindStatement and CreateTableOf work on a statement that is already
// parsed. The wording and order within a line are part of the case format: changing them means
// changing the case files.
std::string Number(int64_t value) { return std::to_string(value); }

// The tree in infix form with every operator parenthesised.
std::string TreeText(const TExpToken* node) {
    // A missing operand adds no text, which also lets callers pass an empty condition.
    if (node == nullptr) return "";
    switch (node->TokenClass) {
    case tcColumnName:
        // Reads "p.id" with a table name and "id" without one.
        return (node->TableName.empty() ? "" : node->TableName + ".") + node->ColumnName;
    case tcUnaryOperator:
        // The operand of a unary operator hangs on Left. The operator gets no brackets of its own:
        // NOT over a = b reads "NOT (a = b)".
        return node->Text + " " + TreeText(node->Left);
    case tcBinaryOperator:
        return "(" + TreeText(node->Left) + " " + node->Text + " " + TreeText(node->Right) + ")";
    default:
        // Constants and the remaining token classes are written by their own text, without going
        // down into child nodes.
        return node->Text;
    }
}

// Appends what preparation leaves in the query. Each block first tests whether its data is there,
// so the function can also be called for a query that was only parsed.
void DescribePreparation(const TDataQuery& q, std::vector<std::string>& lines) {
    if (q.ResultCursor != nullptr) {
        const TDataCursor& cursor = *q.ResultCursor;
        lines.push_back(std::string("result: ") + (q.Live ? "live" : "canned") + " open=" +
                        Number(cursor.GetIsOpen()) + " temporary=" + Number(cursor.GetDiscardOnClose()) +
                        " memory=" + Number(cursor.IsInMemory()) + " fields=" + Number(cursor.GetFieldCount()));
        // Only a canned result with a target name gets this line; a live result is a source
        // table's own cursor.
        if (!q.Live && q.TargetName.empty() == false) lines.push_back("result table: " + cursor.GetTableName());
        if (q.Live) lines.push_back("order index: " + Number(q.OrderByIndex));
        // Field numbers run from 1 up to and including the count.
        for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) {
            const TFieldDescriptor& f = cursor.Fields().GetFieldDescriptorAt(n);
            lines.push_back("result field " + Number(n) + ": name=" + f.Name + " type=" + Number(f.Type) +
                            " length=" + Number(f.Length) + (f.Hidden ? " hidden" : "") +
                            (f.Calculated ? " calculated" : ""));
        }
    }
    // The order says nothing for a single table without joins, so the line is left out there. Each
    // entry is the correlation name and the position, such as "j1@1 j2@2".
    if (q.SourceTables.size() > 1 || !q.JoinExpressions.empty()) {
        std::string order = "join order:";
        for (const auto& t : q.SourceTables) order += " " + t->CorrelationName + "@" + Number(t->Position);
        lines.push_back(order);
    }
    // A link is listed under the table that holds it and points to its target, with the join
    // condition written out as a tree.
    for (const auto& t : q.SourceTables)
        for (const auto& j : t->Joins)
            lines.push_back("link " + t->CorrelationName + " -> " + j->Target->CorrelationName + ": kind=" +
                            Number(j->Kind) + " on=" + TreeText(j->Condition.get()));
    if (q.ExtractedConditions) lines.push_back("extracted: " + TreeText(q.ExtractedConditions.get()));
    // Named apart from the "where:" line of DescribeQuery: this one walks the tree as it stands
    // now, without the conditions that preparation has moved elsewhere.
    if (q.WhereTree) lines.push_back("where now: " + TreeText(q.WhereTree.get()));
    for (size_t i = 0; i < q.UpdateFields.size(); ++i) {
        const TUpdateField& f = *q.UpdateFields[i];
        // Field number 0 marks a target that is not bound. Skipping it does not renumber the
        // others: if only the second is bound, its line still says "bound target 2".
        if (f.FieldNumber == 0) continue;
        lines.push_back("bound target " + Number(int64_t(i + 1)) + ": " + f.ColumnName + " field=" +
                        Number(f.FieldNumber) + " type=" + Number(f.Type) + " size=" + Number(f.Size));
    }
}

// Every column name of a chain of nodes linked through their left links.
std::string ColumnChain(const TExpToken* node) {
    std::string text;
    // The comma goes before each name but the first, so a chain of id and name gives "id,name". An
    // empty chain gives an empty string.
    for (; node != nullptr; node = node->Left) text += (text.empty() ? "" : ",") + node->ColumnName;
    return text;
}

// Writes the set flags on one line in the order of the table below. A case has to name the
// complete set in that order, and a query with none reads just "flags:".
std::string Flags(const TDataQuery& q) {
    const std::pair<bool, const char*> flags[] = {
        {q.SubSelect, "sub-select"},        {q.Parenthesised, "parenthesised"},
        {q.RequestLive, "request-live"},    {q.Distinct, "distinct"},
        {q.HasAvg, "avg"},                  {q.ExpressionColumns, "expression-columns"},
        {q.Joins, "joins"},                 {q.NoJoinOptimize, "nojoinoptimize"},
        {q.HasWhere, "where"},              {q.HasGroupBy, "group-by"},
        {q.HasHaving, "having"},            {q.HasOrderBy, "order-by"},
        {q.OrderByNoCase, "order-nocase"},  {q.InMemory, "in-memory"},
        {q.InsertSelect, "insert-select"},  {q.UnionPart, "union-part"},
        {q.Union, "union"},                 {q.Union && q.UnionAll, "union-all"},
        {q.WithLocks, "with-locks"},        {q.Encrypted, "encrypted"},
        {q.NoAutoInc, "noautoinc"},         {q.NoBackup, "nobackup"},
        {q.Flush, "flush"},                 {q.IfExists, "if-exists"},
        {q.IfNotExists, "if-not-exists"},   {q.SelectAll, "select-all"},
    };
    std::string text = "flags:";
    for (const auto& [set, name] : flags)
        if (set) text += std::string(" ") + name;
    return text;
}

void DescribeQuery(const TDataQuery& q, const std::string& databasePath, std::vector<std::string>& lines) {
    // Swaps the database path for "$DB", so expected lines do not depend on the directory a run
    // uses. The test for an empty path keeps an empty database name from turning into "$DB".
    const auto database = [&](const std::string& name) {
        if (!databasePath.empty() && name == databasePath) return std::string("$DB");
        return name;
    };
    lines.push_back("kind: " + TDataQuery::StatementKindName(q.StatementKind));
    lines.push_back(Flags(q));
    if (!q.TargetName.empty()) lines.push_back("target: " + q.TargetName);
    if (!q.IndexName.empty()) lines.push_back("index: " + q.IndexName);
    // A negative value means that no TOP was given; TOP 0 still gets its line.
    if (q.Top >= 0) lines.push_back("top: " + Number(q.Top));
    // The "Given" members tell a value written in the statement from a default, so an explicit 0
    // is reported as well.
    if (q.CommitIntervalGiven) lines.push_back("interval: " + Number(q.CommitInterval));
    if (q.LanguageGiven) lines.push_back("language: " + Number(q.LanguageId));
    if (q.SortGiven) lines.push_back("sort: " + Number(q.SortId));
    if (q.EncryptedGiven) lines.push_back("password: " + q.Password);
    if (q.DescriptionGiven) lines.push_back("description: " + q.Description);
    if (q.BlobBlockSizeGiven) lines.push_back("blob block size: " + Number(q.BlobBlockSize));
    // One given half is enough to print both, the other with whatever value it holds.
    if (q.MajorGiven || q.MinorGiven)
        lines.push_back("version: " + Number(q.MajorVersion) + "." + Number(q.MinorVersion));
    // -1 stands for "not given", so 0 is printed.
    if (q.LastAutoInc != -1) lines.push_back("last autoinc: " + Number(q.LastAutoInc));
    if (q.StopWordsGiven) {
        std::string words = "stop words:";
        for (const std::string& word : q.StopWords) words += " [" + word + "]";
        lines.push_back(words);
    }
    if (q.SpaceChars.any()) lines.push_back("space chars: " + varnok4::CharSetToText(q.SpaceChars));
    if (q.IncludeChars.any()) lines.push_back("include chars: " + varnok4::CharSetToText(q.IncludeChars));
    // Prints the Text of the root token only; the tree walk is left to the "where now" line.
    if (q.WhereTree) lines.push_back("where: " + q.WhereTree->Text);
    if (q.HavingTree) lines.push_back("having: " + q.HavingTree->Text);
    for (size_t i = 0; i < q.ResultFields.size(); ++i) {
        const TResultField& f = *q.ResultFields[i];
        lines.push_back("result " + Number(int64_t(i + 1)) + ": column=" + f.ColumnName + " table=" +
                        f.TableCorrelation + " name=" + f.ResultName + " default=" + Number(f.DefaultName) +
                        " expression=" + Number(f.Expression) + " aggregate=" + Number(f.Aggregate) +
                        " count-star=" + Number(f.CountStar) + " text=" + f.ExpressionText);
    }
    // A second pass over the same fields, for bound columns only. These lines are numbered by
    // ResultPosition, not by the place in the list, so the two numberings can differ.
    for (size_t i = 0; i < q.ResultFields.size(); ++i) {
        const TResultField& f = *q.ResultFields[i];
        if (f.ResultPosition == 0) continue;
        lines.push_back("column " + Number(f.ResultPosition) + ": name=" + f.ResultName + " type=" +
                        Number(f.ResultType) + " size=" + Number(f.ResultSize) + " table=" + f.TableCorrelation);
    }
    for (size_t i = 0; i < q.SourceTables.size(); ++i) {
        const TSourceTable& t = *q.SourceTables[i];
        lines.push_back("source " + Number(int64_t(i + 1)) + ": number=" + Number(t.TableNumber) + " database=" +
                        database(t.Database) + " table=" + t.TableName + " correlation=" + t.CorrelationName +
                        " memory=" + Number(t.InMemory));
    }
    for (size_t i = 0; i < q.JoinExpressions.size(); ++i) {
        const TJoinExpression& j = *q.JoinExpressions[i];
        // Table is followed without a check, so every join expression has to have its table by the
        // time it is described.
        lines.push_back("join " + Number(int64_t(i + 1)) + ": kind=" + Number(j.Kind) + " table=" +
                        j.Table->CorrelationName);
    }
    for (size_t i = 0; i < q.GroupBy.size(); ++i) {
        const TGroupByField& g = *q.GroupBy[i];
        lines.push_back("group " + Number(int64_t(i + 1)) + ": column=" + g.ColumnName + " table=" +
                        g.TableCorrelation + " number=" + Number(g.ColumnNumber));
    }
    for (size_t i = 0; i < q.OrderBy.size(); ++i) {
        const TOrderByField& o = *q.OrderBy[i];
        lines.push_back("order " + Number(int64_t(i + 1)) + ": column=" + o.ColumnName + " table=" +
                        o.TableCorrelation + " number=" + Number(o.ColumnNumber) + " desc=" + Number(o.Descending));
    }
    for (size_t i = 0; i < q.UpdateFields.size(); ++i) {
        const TUpdateField& f = *q.UpdateFields[i];
        lines.push_back("target column " + Number(int64_t(i + 1)) + ": " + f.ColumnName +
                        (f.TableCorrelation.empty() ? "" : " table=" + f.TableCorrelation));
    }
    for (size_t i = 0; i < q.UpdateValues.size(); ++i)
        lines.push_back("value " + Number(int64_t(i + 1)) + ": " + q.UpdateValues[i]->Text);
    for (size_t i = 0; i < q.CreateFields.size(); ++i) {
        const TCreateField& f = *q.CreateFields[i];
        // Each field needs a definition node, a dropped one included, because the name and type
        // are read from it below.
        const TExpToken* d = f.Definition.get();
        std::string line = "field " + Number(int64_t(i + 1)) + ":";
        if (f.Add) line += " add";
        if (f.Redefine) line += " redefine";
        if (f.Drop) line += " drop";
        line += " name=" + d->ColumnName + " type=" + Number(d->DataType) + " size=" + Number(d->DataSize);
        // In a definition node Left leads to the old column name, not to an operand.
        if (d->Left != nullptr) line += " old=" + d->Left->ColumnName;
        if (f.Position != 0) line += " at=" + Number(f.Position);
        if (f.Required) line += " required";
        if (!f.Description.empty()) line += " description=" + f.Description;
        if (!f.Default.empty()) line += " default=" + f.Default;
        if (!f.Minimum.empty()) line += " min=" + f.Minimum;
        if (!f.Maximum.empty()) line += " max=" + f.Maximum;
        if (f.CharCase != 0) line += " case=" + Number(f.CharCase);
        // One "given" stands for any of the six members: it tells that at least one attribute was
        // written, not which.
        if (f.DescriptionGiven || f.RequiredGiven || f.DefaultGiven || f.MinimumGiven || f.MaximumGiven ||
            f.CharCaseGiven)
            line += " given";
        line += " text=" + f.DefinitionText;
        lines.push_back(line);
    }
    // Shared by the numbered indexes and the text index, which differ only in their label.
    const auto index = [&](const std::string& label, const TCreateIndex& x) {
        std::string line = label + ":";
        if (x.Add) line += " add";
        if (x.Redefine) line += " redefine";
        if (x.Drop) line += " drop";
        if (!x.IndexName.empty()) line += " name=" + x.IndexName;
        if (x.Unique) line += " unique";
        if (x.Descending) line += " desc";
        if (x.CaseInsensitive) line += " nocase";
        line += " compression=" + Number(x.Compression) + " columns=" + ColumnChain(x.Columns.get());
        lines.push_back(line);
    };
    for (size_t i = 0; i < q.CreateIndexes.size(); ++i) index("index " + Number(int64_t(i + 1)), *q.CreateIndexes[i]);
    if (q.TextIndex) index("text index", *q.TextIndex);
    DescribePreparation(q, lines);
}

}  // namespace

// Reads the file in one pass with three states. A case is added as soon as its keyword line is
// seen and then filled in place, so the last record needs no blank line after it. Throws if the
// file cannot be opened or if a stray line stands between records.
std::vector<TCase> ReadCases(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<TCase> cases;
    std::string line;
    int number = 0;
    // Between waits for a keyword, Text collects up to "----", and Expected collects up to a blank
    // line.
    enum { Between, Text, Expected } state = Between;
    while (std::getline(in, line)) {
        ++number;
        // Files with CRLF line ends would otherwise fail the exact comparisons with the keywords
        // and "----", and blank lines would not look empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        switch (state) {
        case Between:
            if (line == "statement" || line == "bind" || line == "setup" || line == "prepare" ||
                line == "prepare live") {
                // "statement" is the only accepted keyword not tested here, so it is what the last
                // branch stands for.
                const TCaseMode mode = line == "bind"           ? TCaseMode::Bind
                                       : line == "setup"        ? TCaseMode::Setup
                                       : line == "prepare"      ? TCaseMode::Prepare
                                       : line == "prepare live" ? TCaseMode::PrepareLive
                                                                : TCaseMode::Statement;
                // Keeps the number of the keyword line, counted from 1, so that a failing case can
                // be found in its file.
                cases.push_back({mode, path, number, {}, {}});
                state = Text;
            } else if (!line.empty() && line[0] != '#') {
                // Blank lines and "#" comments are skipped only in this state. Inside a record a
                // "#" line counts as statement text or as an expected line.
                throw std::runtime_error(path + ":" + std::to_string(number) + ": \"statement\", \"bind\" or \"setup\" expected");
            }
            break;
        case Text:
            if (line == "----") {
                state = Expected;
            } else {
                TCase& current = cases.back();
                // Lines are joined with a line break and none at the end: "SELECT id" and "FROM p"
                // give "SELECT id\nFROM p". Blank lines before the first text leave no trace,
                // later ones are kept.
                current.Text += (current.Text.empty() ? "" : "\n") + line;
            }
            break;
        case Expected:
            // A blank line always closes the record, so an expected line can never be empty.
            if (line.empty())
                state = Between;
            else
                cases.back().Expected.push_back(line);
            break;
        }
    }
    return cases;
}

std::vector<std::string> DescribeStatement(const TQueryStatement& statement, const std::string& databasePath) {
    std::vector<std::string> lines;
    const auto& queries = statement.Queries();
    for (size_t i = 0; i < queries.size(); ++i) {
        // Collected apart first, so the prefix can be put before each line without DescribeQuery
        // knowing its place in the list.
        std::vector<std::string> own;
        DescribeQuery(*queries[i], databasePath, own);
        // i counts from 0 and the prefix from 2: the query at index 1 gets "q2 kind: ...", the one
        // at index 0 stays plain.
        for (std::string& line : own) lines.push_back(i == 0 ? line : "q" + Number(int64_t(i + 1)) + " " + line);
    }
    lines.push_back("queries: " + Number(int64_t(queries.size())));
    // Left out while the kind is 0, so a statement that was only parsed shows no line of flags
    // that nobody has set.
    if (statement.StatementKind != 0)
        lines.push_back("statement: kind=" + Number(statement.StatementKind) + " live=" + Number(statement.Live) +
                        " not-owned=" + Number(statement.ResultNotOwned) + " select-all=" +
                        Number(statement.SelectAll));
    lines.push_back("parameters: " + Number(int64_t(statement.Parameters().size())));
    return lines;
}

void BindStatement(TQueryStatement& statement) {
    TDataDirectory& database = statement.Database();
    const auto& queries = statement.Queries();
    for (auto query = queries.rbegin(); query != queries.rend(); ++query) {
        for (const auto& table : (*query)->SourceTables) {
            // The source table owns its cursor. Binding a statement again replaces the earlier
            // cursor and frees it.
            table->Cursor = std::make_unique<TDataCursor>(database);
            table->Cursor->SetTableName(table->TableName);
            // Set before OpenCursor, since it decides how the table is opened.
            table->Cursor->SetReadOnly(true);
            table->Cursor->OpenCursor();
        }
        TDataQuery& q = **query;
        // Statements of other kinds have their source tables opened too, but have no result
        // columns to bind.
        if (q.StatementKind != skSelect) continue;
        // The order counts: the result columns come first because the later clauses can refer to
        // them, and HAVING is bound before its aggregates are replaced.
        q.BindResultColumns();
        q.BindHaving();
        q.ReplaceHavingAggregates();
        q.BindGroupBy();
        q.BindOrderBy();
        if (q.Distinct) q.CheckDistinct();
    }
}

// Builds the table straight from the parsed definition, without executing the statement. Only
// columns and the first index are carried over; further indexes, defaults and limits are not.
// Throws if the top query is not a CREATE TABLE.
void CreateTableOf(const TQueryStatement& statement) {
    const TDataQuery& query = *statement.TopQuery();
    if (query.StatementKind != skCreateTable) throw std::runtime_error("setup takes CREATE TABLE statements");
    TCreateTableParams params;
    int16_t number = 0;
    for (const auto& created : query.CreateFields) {
        const TExpToken& node = *created->Definition;
        TFieldDescriptor field;
        // Numbers start at 1 and follow the order of declaration; the key below refers to columns
        // by them.
        field.FieldNumber = ++number;
        field.Name = node.ColumnName;
        field.Type = node.DataType;
        field.Subtype = node.SubType;
        // The data size of a string is one more than its field length: 21 gives 20. Byte types
        // take the size as it is, and other types get 0.
        field.Length = node.DataType == dtString ? uint8_t(node.DataSize - 1)
                       : node.DataType == dtBytes || node.DataType == dtVarBytes ? uint8_t(node.DataSize)
                                                                                 : 0;
        field.Decimals = node.Scale;
        params.FieldDefs.push_back(field);
    }
    if (!query.CreateIndexes.empty()) {
        // The first parsed index is taken as the primary key and written in place to entry 0 of
        // the parameters.
        TIndexDescriptor& primary = params.IndexDefs[0];
        int32_t j = 0;
        // The outer loop follows the key, not the table, so the key order is kept: for columns a,
        // b and a key on (b, a), the field numbers become 2, 1.
        for (const TExpToken* column = query.CreateIndexes[0]->Columns.get(); column != nullptr; column = column->Left)
            for (const TFieldDescriptor& field : params.FieldDefs)
                if (field.Name == column->ColumnName) primary.FieldNumbers[j++] = field.FieldNumber;
        primary.Unique = true;
    }
    TCursorTarget target;
    // Only a pointer to the statement's database is stored, so the statement has to stay alive
    // until CreateTable returns.
    target.Directory = &statement.Database();
    target.TableName = query.TargetName;
    target.Exclusive = true;
    CreateTable(target, params);
}

}  // namespace varnok3::sqlcases
