// The data-definition statements: CREATE TABLE, ALTER TABLE, DROP TABLE,
// CREATE INDEX and DROP INDEX, with their column and index items and the table
// options in their fixed order.
#include <cstring>
#include <memory>

#include "gen3/sql/data_query.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_evaluate.h"
#include "gen3/support/support_routines.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

namespace {

// The text of an evaluated value: strings and memos as they stand, other
// types in their text form, NULL as the empty text.
std::string ValueText(const TExpToken& value) {
    // Three cases give the empty text here: a NULL flag, the null type and a missing value buffer.
    // A conversion that fails further down gives the same result, so a caller cannot tell these
    // cases apart.
    if (value.IsNull != 0 || value.DataType == dtNull || value.Value() == nullptr) return {};
    if (value.DataType == dtString || value.DataType == dtBlob) {
        const char* bytes = reinterpret_cast<const char*>(value.Value());
        // DataSize is an upper bound, not the length: the copy stops at the first zero byte. A
        // value of size 21 holding "abc" and a zero gives three characters. A negative size counts
        // as 0.
        return std::string(bytes, strnlen(bytes, size_t(std::max(value.DataSize, 0))));
    }
    // The conversion reads its input from this buffer and leaves its text in the same place, so
    // the buffer takes the larger of the standard size and the value's own size. That also keeps
    // the copy below within bounds.
    std::vector<uint8_t> buffer(std::max<size_t>(ValueBufferSize, size_t(std::max(value.DataSize, 0))), 0);
    std::memcpy(buffer.data(), value.Value(), size_t(std::max(value.DataSize, 0)));
    const TFieldConversion conversion{.From = {value.DataType, uint8_t(std::min(value.DataSize, 255)), value.Scale},
                                      .To = {dtString, uint8_t(MaxValueTextLength + 1), 0}};
    if (!ConvertFieldValue(conversion, buffer)) return {};
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

// The words that start a primary key.
constexpr std::string_view PrimaryKeyStarts[] = {"CONSTRAINT", "PRIMARY", "UNIQUE",     "ASC",
                                                 "ASCENDING",  "DESC",    "DESCENDING", "NOCASE"};

}  // namespace

// ---- Items -----------------------------------------------------------------------------

void TDataQuery::ParseDefinitionTableName(const std::string& message) {
    // Reads [MEMORY] table or [MEMORY] database\table into TargetName, and leaves the current
    // token just after the name. The statements that name a table to define or drop share it, each
    // passing its own error message.
    TExpressionParser& parser = Parser();
    if (!parser.IsNameToken()) RaiseFound(message);
    if (Keyword("MEMORY")) {
        InMemory = true;
        Next();
    }
    // Checked again because MEMORY is itself only a prefix: after it has been consumed, a name
    // must still follow.
    if (!parser.IsNameToken()) RaiseFound(message);
    std::string name = parser.GetTokenText();
    Next();
    if (Token('\\')) {
        Next();
        if (!parser.IsNameToken()) RaiseFound(message);
        // Both parts are kept in one string with the backslash between them, so data\orders is
        // stored as that single text and not as two fields.
        name += "\\" + parser.GetTokenText();
        Next();
    }
    TargetName = BoundedText(name);
}

// Without IF nothing is consumed and the result is false. Once IF has been read the other two
// words are compulsory, so a partial IF NOT raises an error. The outcome is also kept in
// IfNotExists, which is why callers here can ignore the result.
bool TDataQuery::ParseIfNotExists() {
    if (!Keyword("IF")) return false;
    Next();
    if (!Keyword("NOT")) RaiseFound("NOT keyword expected after IF keyword, instead found '");
    Next();
    if (!Keyword("EXISTS")) RaiseFound("EXISTS keyword expected after NOT keyword, instead found '");
    Next();
    IfNotExists = true;
    return true;
}

// Reads a column name and the type after it into one node. The name goes through the expression
// parser, limited to a primary so that it stops ahead of the type.
TExpTree TDataQuery::ParseColumnNode(bool typeRequired) {
    TExpressionParser& parser = Parser();
    TExpTree node = ParseClause(0, "table column", "Table column name is empty", lvPrimary, false);
    TakeStringAsColumn(*node);
    // The type fields are cleared before the type is read, so that a column written without a type
    // ends up with dtNull and not with something left from parsing the name as an expression.
    node->DataType = dtNull;
    node->SubType = subNone;
    node->Scale = 0;
    // The last argument is the reverse of typeRequired: it says that the type may be missing. The
    // arguments of the type are checked only when a type was read.
    if (parser.ParseDataType(*node, 0, !typeRequired)) {
        TBindContext context;
        context.ErrorCode = 11949;
        context.TableName = TargetName;
        context.ContextText = "table column";
        CheckTypeArguments(context, *node);
    }
    return node;
}

// Adds a new entry to CreateFields and fills in its definition. The returned reference stays valid
// while more columns are added, because the vector holds pointers and the field itself does not
// move.
TCreateField& TDataQuery::ParseColumnDefinition(bool typeRequired) {
    TExpressionParser& parser = Parser();
    auto created = std::make_unique<TCreateField>(*this);
    TCreateField& field = *created;
    CreateFields.push_back(std::move(created));
    // The definition has to be parsed before its text is fetched, as GetExpressionText is asked
    // for what the parser has just read.
    field.Definition = ParseColumnNode(typeRequired);
    field.DefinitionText = BoundedText(parser.GetExpressionText());
    parser.ContextName = "SQL statement";
    return field;
}

// Reads the attributes in one fixed order, each at most once. A word out of order is left for the
// caller: in CREATE TABLE, DEFAULT 1 NOT NULL takes the default, stops at NOT, and fails later
// where the right parenthesis is expected. The Given flags are set from alter, so they mark the
// attributes written in an ALTER TABLE and stay unset by CREATE TABLE.
void TDataQuery::ParseColumnAttributes(TCreateField& field, bool alter) {
    TExpressionParser& parser = Parser();
    // A position can be given only when altering. In CREATE TABLE the word AT is not consumed
    // here.
    if (alter && Keyword("AT")) {
        Next();
        // The bounds passed to ReadInteger match the non-negative half of int16_t, which is what
        // the cast relies on.
        field.Position = int16_t(ReadInteger("Integer value expected after AT keyword, instead found '", 0, INT16_MAX));
    }
    if (Keyword("DESCRIPTION")) {
        Next();
        field.Description = BoundedText(parser.GetTokenText());
        field.DescriptionGiven = alter;
        Next();
    }
    if (Keyword("NOT")) {
        Next();
        if (!Keyword("NULL")) RaiseFound("NULL keyword expected after NOT keyword, instead found '");
        Next();
        field.Required = true;
        field.RequiredGiven = alter;
    }
    if (Keyword("DEFAULT")) {
        Next();
        field.Default = ParseDefaultToken("Default expression expected after DEFAULT keyword, instead found '");
        field.DefaultGiven = alter;
    }
    if (Keyword("MIN") || Keyword("MINIMUM")) {
        Next();
        field.Minimum = ParseDefaultToken("Minimum expression expected after MIN or MINIMUM keyword, instead found '");
        field.MinimumGiven = alter;
    }
    if (Keyword("MAX") || Keyword("MAXIMUM")) {
        Next();
        field.Maximum = ParseDefaultToken("Maximum expression expected after MAX or MAXIMUM keyword, instead found '");
        field.MaximumGiven = alter;
    }
    if (Keyword("CHARCASE")) {
        Next();
        if (Keyword("UPPER"))
            field.CharCase = ccUpper;
        else if (Keyword("LOWER"))
            field.CharCase = ccLower;
        else if (Keyword("NOCHANGE"))
            field.CharCase = ccNoChange;
        else
            RaiseFound("UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found '");
        // One step past the keyword serves all three cases, since the branches above only look at
        // the current token.
        Next();
        field.CharCaseGiven = alter;
    }
}

// Takes exactly one token, a literal or one of the three current date and time words, and keeps it
// as text without evaluating it. The message names the clause, as DEFAULT, MIN and MAX all come
// through here.
std::string TDataQuery::ParseDefaultToken(const std::string& message) {
    if (!KeywordIn({"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"}) && !Token(ttSingleQuoted) &&
        !Token(ttDoubleQuoted) && !Token(ttInteger) && !Token(ttFloat))
        RaiseFound(message);
    // The text is copied before Next, because GetTokenText speaks for the current token only.
    std::string text = BoundedText(Parser().GetTokenText());
    Next();
    return text;
}

// Reads a parenthesised list of at least one column. For (a, b, c) index.Columns holds a, the left
// link of a holds b, and that of b holds c, so freeing or walking the first node takes in the
// whole chain.
void TDataQuery::ParseIndexColumns(TCreateIndex& index, const char* leftMessage, const char* rightMessage) {
    TExpressionParser& parser = Parser();
    if (!Token('(')) RaiseFound(leftMessage);
    Next();
    TExpToken* last = nullptr;
    int32_t count = 0;
    for (;;) {
        // The columns chain through their left links; the chain stays within
        // the deepest tree the tree routines meet.
        if (++count > MaxExpressionDepth)
            Raise("Unknown or unexpected symbol '" + parser.GetTokenText() + "' found in index column");
        TExpTree column = ParseClause(0, "index column", "Index column name is empty", lvPrimary, false);
        TakeStringAsColumn(*column);
        index.ColumnText = BoundedText(parser.GetExpressionText());
        parser.ContextName = "SQL statement";
        // Copied while column still owns the node, for the check that follows the handover.
        const std::string table = column->TableName;
        // From release until the node is hung into the chain nothing owns it, so no step that can
        // raise an error belongs between the two.
        TExpToken* node = column.release();
        if (last == nullptr)
            index.Columns.reset(node);
        else
            last->Left = node;
        last = node;
        // Index columns belong to the one table of the statement, so t.a is refused and a is
        // accepted. The check comes after linking, when the index already owns the node.
        if (!table.empty())
            Raise("Invalid use of table correlation name '" + table + "'" + " specified in indexed columns");
        if (!Token(',')) break;
        Next();
    }
    if (!Token(')')) RaiseFound(rightMessage);
    Next();
}

// All three options may be missing, but those given must come in this order: UNIQUE, direction,
// NOCASE. CREATE INDEX and PRIMARY KEY both read them before their own keyword.
void TDataQuery::ParseIndexOptions(TCreateIndex& index) {
    if (Keyword("UNIQUE")) {
        index.Unique = true;
        Next();
    }
    // The ascending words are consumed and change nothing; only the descending ones set a flag.
    if (Keyword("ASC") || Keyword("ASCENDING")) {
        Next();
    } else if (Keyword("DESC") || Keyword("DESCENDING")) {
        index.Descending = true;
        Next();
    }
    if (Keyword("NOCASE")) {
        index.CaseInsensitive = true;
        Next();
    }
}

// Without COMPRESS the compression of the index is left as it was. With it one of the four words
// must follow, so a bare COMPRESS raises an error.
void TDataQuery::ParseCompression(TCreateIndex& index) {
    if (!Keyword("COMPRESS")) return;
    Next();
    if (Keyword("FULL"))
        index.Compression = icFull;
    else if (Keyword("DUPBYTE"))
        index.Compression = icDupByte;
    else if (Keyword("TRAILBYTE"))
        index.Compression = icTrailByte;
    else if (Keyword("NONE"))
        index.Compression = icNone;
    else
        RaiseFound("FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found '");
    Next();
}

// Reads the key in the order CONSTRAINT name, index options, PRIMARY KEY, columns, compression.
// The words that can come first are those in PrimaryKeyStarts; a new leading word has to be added
// there too, or the callers will not come here for it.
void TDataQuery::ParsePrimaryKey(TCreateIndex& index) {
    if (Keyword("CONSTRAINT")) {
        // The constraint's name is read and not kept.
        Next();
        Next();
    }
    ParseIndexOptions(index);
    if (!Keyword("PRIMARY")) RaiseFound("PRIMARY keyword expected, instead found '");
    Next();
    if (!Keyword("KEY")) RaiseFound("KEY keyword expected after PRIMARY keyword, instead found '");
    Next();
    ParseIndexColumns(index, "Left parentheses expected, instead found '", "Right parentheses expected, instead found '");
    ParseCompression(index);
}

// The value of a constant expression of a table option, as text.
std::string TDataQuery::ParseConstantText(const char* context, const char* emptyMessage) {
    // The clause may be an expression and not just a literal, so it is parsed, bound and evaluated
    // on the spot. Binding has to come first, as evaluation works on the bound tree.
    TExpTree value = ParseClause(0, context, emptyMessage, lvAdditive);
    TBindContext binding = BindContextFor(TBindCaller::bcInsertValues);
    binding.ErrorCode = 11949;
    binding.TableName = TargetName;
    binding.ContextText = context;
    BindExpression(binding, value.get(), nullptr);
    // The evaluation gets no row or query to work with. The pooled holder keeps the result until
    // its text has been copied out.
    TPooledExpToken result(EvaluateExpression(*value, nullptr, nullptr, nullptr, 0, 0));
    return ValueText(*result);
}

// Entered with TEXT as the current token. The three parts after the column list are optional but
// come in a fixed order: STOP WORDS, SPACE CHARS, INCLUDE CHARS.
void TDataQuery::ParseTextIndex() {
    Next();
    if (!Keyword("INDEX")) RaiseFound("INDEX keyword expected after TEXT keyword, instead found '");
    Next();
    // The text index is held apart from CreateIndexes, so code that walks that list does not meet
    // it.
    TextIndex = std::make_unique<TCreateIndex>(*this);
    ParseIndexColumns(*TextIndex, "Left parentheses expected after TEXTINDEX keyword, instead found '",
                      "Right parentheses expected after TEXT INDEX clause, instead found '");
    if (Keyword("STOP")) {
        Next();
        if (!Keyword("WORDS")) RaiseFound("WORDS keyword expected after STOP keyword, instead found '");
        Next();
        SplitTextToList(ParseConstantText("stop words", "Stop words are empty"), StopWords);
        // Set apart from the list itself, so that an empty stop word list which was written out
        // differs from one that was not given.
        StopWordsGiven = true;
    }
    if (Keyword("SPACE")) {
        Next();
        if (!Keyword("CHARS")) RaiseFound("CHARS keyword expected after SPACE keyword, instead found '");
        Next();
        SpaceChars = varnok4::TextToCharSet(ParseConstantText("character set", "Character set is empty"));
    }
    if (Keyword("INCLUDE")) {
        Next();
        if (!Keyword("CHARS")) RaiseFound("CHARS keyword expected after INCLUDE keyword, instead found '");
        Next();
        IncludeChars = varnok4::TextToCharSet(ParseConstantText("character set", "Character set is empty"));
    }
}

// Each option is tested once, in the order below, so an option written too early or too late stays
// unread and makes the caller's closing check fail. CREATE TABLE calls this inside its
// parentheses, ALTER TABLE after its last clause.
void TDataQuery::ParseTableOptions(bool alter) {
    TExpressionParser& parser = Parser();
    if (Keyword("TEXT")) ParseTextIndex();
    if (Keyword("DESCRIPTION")) {
        Next();
        Description = BoundedText(parser.GetTokenText());
        DescriptionGiven = true;
        Next();
    }
    if (Keyword("BLOB")) {
        Next();
        if (!Keyword("BLOCK")) RaiseFound("BLOCK keyword expected after BLOB keyword, instead found '");
        Next();
        if (!Keyword("SIZE")) RaiseFound("SIZE keyword expected after BLOCK keyword, instead found '");
        Next();
        BlobBlockSize = int16_t(ReadInteger("Integer value expected after SIZE keyword, instead found '", 0, INT16_MAX));
        BlobBlockSizeGiven = true;
    }
    ParseLanguage();
    ParseEncrypted();
    // Both versions may be given, in either order.
    for (int32_t round = 0; round < 2 && Keyword("USER"); ++round) {
        Next();
        // Remembered before moving on, because Keyword looks at the current token and the later
        // messages and assignments still need the answer.
        const bool major = Keyword("MAJOR");
        if (!major && !Keyword("MINOR")) RaiseFound("MAJOR or MINOR keyword expected after USER keyword, instead found '");
        Next();
        if (!Keyword("VERSION"))
            RaiseFound(major ? "VERSION keyword expected after MAJOR keyword, instead found '"
                             : "VERSION keyword expected after MINOR keyword, instead found '");
        Next();
        // The loop counts clauses, not kinds: if MAJOR is given twice, the second number replaces
        // the first.
        const auto version =
            int16_t(ReadInteger("Integer value expected after VERSION keyword, instead found '", 0, INT16_MAX));
        (major ? MajorVersion : MinorVersion) = version;
        (major ? MajorGiven : MinorGiven) = true;
    }
    if (Keyword("LAST")) {
        Next();
        if (!Keyword("AUTOINC")) RaiseFound("AUTOINC keyword expected after LAST keyword, instead found '");
        Next();
        // Parsed at the unary level so that a sign is accepted. For LAST AUTOINC -5 the tree is a
        // negation whose left link is the constant 5; the sign is noted, the constant is taken
        // from below it, and LastAutoInc becomes -5.
        TExpTree value = ParseClause(0, "next auto-increment number", "Next auto-increment number is empty", lvUnary);
        const TExpToken* constant = value.get();
        const bool negated = constant->TokenClass == tcUnaryOperator && constant->Code == ocNegate;
        // Only one sign is peeled off. With two signs the node below is again an operator and
        // fails the constant test.
        if (constant->TokenClass == tcUnaryOperator && (constant->Code == ocNegate || constant->Code == ocUnaryPlus))
            constant = constant->Left;
        // Parameters and NULL are refused along with other types, since the number is read
        // straight from the node's value and must be there at parse time.
        if (constant == nullptr || constant->TokenClass != tcConstantValue || constant->DataType != dtInteger ||
            constant->ParameterFlag != 0 || constant->IsNull != 0)
            Raise("Integer constant expected after AUTOINC keyword, instead found '" + value->Text + "'");
        // Widened to 64 bits so that the negation itself cannot overflow.
        const int64_t number = ReadValue<int32_t>(constant->Value());
        LastAutoInc = int32_t(negated ? -number : number);
    }
    // Left unread in CREATE TABLE, where the check for the right parenthesis then raises the
    // error.
    if (alter && Keyword("NOBACKUP")) {
        NoBackup = true;
        Next();
    }
}

// ---- Statements ------------------------------------------------------------------------

void TDataQuery::ParseCreateTable() {
    // Column list, primary key and table options all stand within one pair of parentheses, in that
    // order.
    ParseIfNotExists();
    ParseDefinitionTableName("Table name expected after CREATE TABLE keywords, instead found '");
    if (!Token('(')) RaiseFound("Left parentheses expected before list of table columns, instead found '");
    Next();
    // The condition is tested again after each comma, so the key or an option may follow one: in
    // (a INTEGER, PRIMARY KEY (a)) the loop reads a, passes the comma and stops at PRIMARY. A
    // column name that reads as one of these words therefore ends the list.
    while (!Token(')') && !KeywordIn(PrimaryKeyStarts) &&
           !KeywordIn({"TEXT", "DESCRIPTION", "BLOB", "LANGUAGE", "ENCRYPTED", "USER"})) {
        // The type is compulsory here, unlike for the REDEFINE and DROP clauses of ALTER TABLE.
        TCreateField& field = ParseColumnDefinition(true);
        if (!Token(',')) ParseColumnAttributes(field, false);
        if (!Token(',')) break;
        Next();
    }
    // Reached both with and without a comma before the key. At most one key is read, and it goes
    // into the same list that CREATE INDEX uses.
    if (KeywordIn(PrimaryKeyStarts)) {
        auto index = std::make_unique<TCreateIndex>(*this);
        TCreateIndex& key = *index;
        CreateIndexes.push_back(std::move(index));
        ParsePrimaryKey(key);
    }
    ParseTableOptions(false);
    if (!Token(')')) RaiseFound("Right parentheses expected after CREATE TABLE statement, instead found '");
    Next();
    ReadEndOfStatement();
}

// On entry the current token is an index option or INDEX itself, so UNIQUE DESC INDEX is read in
// that order before the name.
void TDataQuery::ParseCreateIndex() {
    TExpressionParser& parser = Parser();
    auto created = std::make_unique<TCreateIndex>(*this);
    TCreateIndex& index = *created;
    CreateIndexes.push_back(std::move(created));
    ParseIndexOptions(index);
    if (!Keyword("INDEX")) RaiseFound("INDEX keyword expected, instead found '");
    Next();
    ParseIfNotExists();
    if (!parser.IsNameToken()) RaiseFound("Index name expected after INDEX keyword, instead found '");
    // A primary key made by the other statements gets no IndexName in this code; CREATE INDEX
    // requires one.
    index.IndexName = BoundedText(parser.GetTokenText());
    Next();
    if (!Keyword("ON")) RaiseFound("ON keyword expected after index name, instead found '");
    Next();
    ParseDefinitionTableName("Table name expected after ON keyword, instead found '");
    ParseIndexColumns(index, "Left parentheses expected, instead found '", "Right parentheses expected, instead found '");
    ParseCompression(index);
    ReadEndOfStatement();
}

// Reads ADD, REDEFINE and DROP clauses separated by commas, each giving one entry in CreateFields
// or CreateIndexes with its action flag set. Table options may follow, or stand alone without a
// clause.
void TDataQuery::ParseAlterTable() {
    TExpressionParser& parser = Parser();
    ParseDefinitionTableName("Table name expected after ALTER TABLE keywords, instead found '");
    while (KeywordIn({"ADD", "REDEFINE", "DROP"})) {
        // All three are taken before Next, while the action word is still the current token.
        // Exactly one is true because of the loop condition.
        const bool add = Keyword("ADD"), redefine = Keyword("REDEFINE"), drop = Keyword("DROP");
        Next();
        // DROP needs its own branch because dropping the key gives no columns: the entry carries
        // just the Drop flag, while ParsePrimaryKey would insist on a column list.
        if (drop && KeywordIn({"CONSTRAINT", "PRIMARY"})) {
            if (Keyword("CONSTRAINT")) {
                Next();
                Next();
            }
            if (!Keyword("PRIMARY")) RaiseFound("PRIMARY keyword expected, instead found '");
            Next();
            if (!Keyword("KEY")) RaiseFound("KEY keyword expected after PRIMARY keyword, instead found '");
            Next();
            auto index = std::make_unique<TCreateIndex>(*this);
            index->Drop = true;
            CreateIndexes.push_back(std::move(index));
        } else if (!drop && KeywordIn(PrimaryKeyStarts)) {
            auto index = std::make_unique<TCreateIndex>(*this);
            TCreateIndex& key = *index;
            key.Add = add;
            key.Redefine = redefine;
            CreateIndexes.push_back(std::move(index));
            ParsePrimaryKey(key);
        } else {
            // The word COLUMN is optional, so ADD a INTEGER and ADD COLUMN a INTEGER give the same
            // entry.
            if (Keyword("COLUMN")) Next();
            // Only ADD needs a type. REDEFINE and DROP may name the column alone.
            TCreateField& field = ParseColumnDefinition(add);
            field.Add = add;
            field.Redefine = redefine;
            field.Drop = drop;
            // Tells REDEFINE a INTEGER from REDEFINE a b INTEGER. In the first the token after the
            // type ends the clause or starts an attribute; in the second b is still waiting and is
            // read as the new name and definition. A new attribute word has to be added to this
            // list as well, or it would be taken for a column name.
            if (redefine && !Token(ttEnd) && !Token(';') && !Token(',') &&
                !KeywordIn({"AT", "DESCRIPTION", "NOT", "DEFAULT", "MIN", "MINIMUM", "MAX", "MAXIMUM", "CHARCASE"})) {
                // A new definition: its node keeps the old name's node in its left link.
                TExpTree definition = ParseColumnNode(false);
                // The old node is handed over before field.Definition is replaced; otherwise the
                // assignment below would free it and the old name would be lost.
                definition->Left = field.Definition.release();
                field.Definition = std::move(definition);
                field.DefinitionText = BoundedText(parser.GetExpressionText());
                parser.ContextName = "SQL statement";
            }
            if (!drop && !Token(',')) ParseColumnAttributes(field, true);
        }
        if (!Token(',')) break;
        Next();
        // A comma may also stand before the table options: when no further action word follows it,
        // the token is left for ParseTableOptions.
        if (!KeywordIn({"ADD", "REDEFINE", "DROP"})) break;
    }
    ParseTableOptions(true);
    ReadEndOfStatement();
}

// IF EXISTS is optional, but IF without EXISTS raises an error. It is only recorded here; nothing
// is looked up while parsing.
void TDataQuery::ParseDropTable() {
    if (Keyword("IF")) {
        Next();
        if (!Keyword("EXISTS")) RaiseFound("EXISTS keyword expected after IF keyword, instead found '");
        Next();
        IfExists = true;
    }
    ParseDefinitionTableName("Table name expected after DROP TABLE keywords, instead found '");
    ReadEndOfStatement();
}

void TDataQuery::ParseDropIndex() {
    TExpressionParser& parser = Parser();
    if (Keyword("IF")) {
        Next();
        if (!Keyword("EXISTS")) RaiseFound("EXISTS keyword expected after IF keyword, instead found '");
        Next();
        IfExists = true;
    }
    const char* message = "Table name expected after DROP INDEX keywords, instead found '";
    if (!parser.IsNameToken()) RaiseFound(message);
    if (Keyword("MEMORY")) {
        InMemory = true;
        Next();
    }
    if (!parser.IsNameToken()) RaiseFound(message);
    // Kept before ParseClause moves past it. It is needed only if a backslash turns up, when this
    // first name proves to be the database.
    const std::string first = parser.GetTokenText();
    // table.index, or database\table.index.
    TExpTree name = ParseClause(0, "index name expression", "Index name expression is empty", lvPrimary);
    if (Token('\\')) {
        Next();
        if (!parser.IsNameToken()) RaiseFound(message);
        // The name is parsed as a column reference, so the table lands in TableName and the index
        // in ColumnName. For db\t.i the first pass reads db, this one reads t.i, and the results
        // are TargetName db\t and IndexName i.
        name = ParseClause(0, "index name expression", "Index name expression is empty", lvPrimary);
        TargetName = BoundedText(first + "\\" + name->TableName);
    } else {
        TargetName = name->TableName;
    }
    IndexName = name->ColumnName;
    ReadEndOfStatement();
}

}  // namespace varnok3
