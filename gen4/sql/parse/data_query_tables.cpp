// The table, index and transaction statements: their grammar, the clause
// parsers they share, column and index definitions, constant texts.
//
// Every parser is entered on its first token and leaves the parser on the
// token after what it read. The statement's target table is the first source
// table of the query, so that its name is split into database and table like
// every other table name of a statement.
#include <cstring>
#include <initializer_list>

#include "gen4/sql/data_query.h"
#include "gen4/support/expr_evaluator.h"

namespace varnok4 {

namespace {

// Texts the table statements keep are short strings.
constexpr size_t MaxShortString = 255;

// The limit counts bytes, and longer text is cut without an error: a 300-byte description keeps
// its first 255 bytes.
std::string ShortString(std::string text) {
    if (text.size() > MaxShortString) text.resize(MaxShortString);
    return text;
}

// Looks at the current token without consuming it, so a caller can test for a word here and still
// leave it to another parser.
bool IsAnyKeyword(const TExpressionParser& parser, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (parser.IsKeyword(word)) return true;
    return false;
}

// Words after which no column definition follows in CREATE TABLE: the primary
// key clause and the table options.
constexpr std::initializer_list<const char*> ColumnListEndWords = {
    "CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT", "DESCRIPTION", "BLOB", "LOCALE", "ENCRYPTED", "USER"};

// Words that start the primary key clause.
constexpr std::initializer_list<const char*> PrimaryKeyWords = {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"};

// Words after a REDEFINE's column (and type) that are no new column name: the
// position, the column options and the table options. PRIMARY and UNIQUE are
// among them, so that a column option is never taken for a new name.
constexpr std::initializer_list<const char*> RedefineEndWords = {
    "AT",      "DESCRIPTION", "NOT",    "NULLABLE", "PRIMARY", "UNIQUE", "DEFAULT",  "MIN",
    "MINIMUM", "MAX",         "MAXIMUM", "CHARCASE", "COMPRESS", "TEXT",   "STOP",    "SPACE",
    "INCLUDE", "INDEX",       "BLOB",   "LOCALE",   "ENCRYPTED", "USER",  "LAST",    "NOBACKUP"};

// Indexed by the `kind` given to ParseDefaultLiteral: 0 for DEFAULT, 1 for MIN, 2 for MAX. The
// order here must match the numbers ParseColumnOptions passes.
const char* const LiteralNames[] = {"default expression", "minimum expression", "maximum expression"};

// A string of any subtype: what a constant text must evaluate to.
const TypeSet ConstantTextSet = [] {
    TypeSet set;
    set.Types.set(dtString);
    set.SubTypes.set(dstNone);
    set.SubTypes.set(dstFixedChar);
    set.SubTypes.set(dstGuid);
    return set;
}();

// A plain string: what DELIMITER and DECIMAL take.
const TypeSet OneCharacterSet = [] {
    TypeSet set;
    set.Types.set(dtString);
    set.SubTypes.set(dstNone);
    return set;
}();

// Consumes `word`, which must be the current token.
void ExpectWord(TDataQuery& query, const char* word) {
    // Relies on ErrorExpected not returning; otherwise the next line would swallow a token that is
    // not the wanted word.
    if (!query.Parser().IsKeyword(word)) query.ErrorExpected(word);
    query.Parser().NextToken();
}

// A name token, else Expected `what`; leaves the parser on the next token.
std::string ReadName(TDataQuery& query, const char* what) {
    TExpressionParser& parser = query.Parser();
    if (!parser.IsNameToken()) query.ErrorExpected(what);
    // The text is taken before NextToken, which moves the parser off the name.
    std::string name = parser.GetTokenText();
    parser.NextToken();
    return name;
}

// Pairs a keyword with the number stored in the definition for it: with {"UPPER", 2}, reading
// UPPER makes ReadWordCode return 2. The numbers are kept in the definition, so they matter beyond
// the parser, while the order of the pairs does not.
struct TWordCode {
    const char* Word;
    uint8_t Code;
};

// The code of the current word, which must be one of `words`; Expected
// `expected` otherwise. Leaves the parser on the next token.
uint8_t ReadWordCode(TDataQuery& query, std::initializer_list<TWordCode> words, const char* expected) {
    for (const TWordCode& word : words)
        if (query.Parser().IsKeyword(word.Word)) {
            query.Parser().NextToken();
            return word.Code;
        }
    // No return follows, so this function depends on ErrorExpected leaving it by an exception.
    query.ErrorExpected(expected);
}

// The target table: a new source table at the name's position.
void ParseTargetTable(TDataQuery& query) {
    // The table is added while the parser still stands on the name; once ParseTableName has run,
    // the name's position would be lost.
    TSourceTable* table = query.AddSourceTable();
    std::string name;
    query.ParseTableName(name);
    table->SetTableName(name);
}

// [IF EXISTS] table name.
void ParseExistingTarget(TDataQuery& query) {
    query.IfExists = query.ParseIfExists();
    ParseTargetTable(query);
}

// A column of an index, with ASC or DESC when `ordered`; a full-text index
// has no order.
void ReadIndexColumn(TDataQuery& query, TCreateIndexField& field, bool ordered) {
    TExpressionParser& parser = query.Parser();
    // Remembered before the column is parsed, so that its source text can be cut out afterwards
    // for DisplayName.
    const size_t start = parser.TokenOffset();
    field.ColumnToken.reset(parser.ParsePrimary(0));
    // ASC is merely consumed. Ascending is what a field without Descending set means, so `X ASC`
    // and `X` give the same order.
    if (ordered && IsAnyKeyword(parser, {"ASC", "ASCENDING"})) {
        parser.NextToken();
    } else if (ordered && IsAnyKeyword(parser, {"DESC", "DESCENDING"})) {
        field.Descending = true;
        parser.NextToken();
    }
    // Taken after the direction word has been passed, so the span from `start` reaches over that
    // word as well as the column.
    field.DisplayName = parser.GetTextSince(start);
    // ParsePrimary accepts more than column names, so the token is checked before its Name is
    // taken as the column's.
    query.Verifier().ExpectColumnName(field.ColumnToken.get());
    field.ColumnName = field.ColumnToken->Name;
}

}  // namespace

// Without IF nothing is consumed and the result is false. Once IF has been read, EXISTS must
// follow, so a lone IF is an error and not a table name.
bool TDataQuery::ParseIfExists() {
    if (!Parser().IsKeyword("IF")) return false;
    Parser().NextToken();
    ExpectWord(*this, "EXISTS");
    return true;
}

// Works like ParseIfExists, but insists on NOT: `IF EXISTS` in a place that takes `IF NOT EXISTS`
// fails at EXISTS.
bool TDataQuery::ParseIfNotExists() {
    if (!Parser().IsKeyword("IF")) return false;
    Parser().NextToken();
    ExpectWord(*this, "NOT");
    ExpectWord(*this, "EXISTS");
    return true;
}

// ----- CREATE TABLE and ALTER TABLE -----

namespace {

// [CONSTRAINT name] [UNIQUE] [NOCASE] PRIMARY KEY index columns [compression],
// appended to CreateIndexes with the clause's position.
TCreateIndex& ParsePrimaryKey(TDataQuery& query) {
    TExpressionParser& parser = query.Parser();
    query.CreateIndexes.push_back(std::make_unique<TCreateIndex>(query));
    // The vector holds pointers, so this reference survives later growth of CreateIndexes.
    TCreateIndex& index = *query.CreateIndexes.back();
    // The position is noted before CONSTRAINT or the flags are consumed, so it points at the
    // clause's first word.
    index.Line = parser.TokenLine();
    index.Column = parser.TokenColumn();
    if (parser.IsKeyword("CONSTRAINT")) {
        // The constraint's name is not kept.
        parser.NextToken();
        parser.NextToken();
    }
    // UNIQUE and NOCASE are read in that order. `UNIQUE NOCASE PRIMARY KEY` passes, while `NOCASE
    // UNIQUE PRIMARY KEY` stops at UNIQUE, where PRIMARY is expected.
    query.ParseIndexFlags(index);
    ExpectWord(query, "PRIMARY");
    ExpectWord(query, "KEY");
    query.ParseIndexColumns(index);
    query.ParseIndexCompression(index);
    return index;
}

// [AT integer] and the column options, unless a comma follows at once.
void ParsePositionAndOptions(TDataQuery& query, TCreateField& field) {
    TExpressionParser& parser = query.Parser();
    if (parser.IsTokenType(',')) return;
    if (parser.IsKeyword("AT")) {
        parser.NextToken();
        // The limit handed to ExpectInteger is the largest value of the type cast to. If the type
        // of Position changes, both have to change together.
        field.Position = uint16_t(query.ExpectInteger(UINT16_MAX));
    }
    query.ParseColumnOptions(field);
}

// Appends an empty definition and returns it for filling. The field lives on the heap, so its
// address stays the same when CreateFields grows; AddColumnIndex depends on that when it keeps a
// pointer to the field in OwnerField.
TCreateField& NewCreateField(TDataQuery& query) {
    query.CreateFields.push_back(std::make_unique<TCreateField>(query));
    return *query.CreateFields.back();
}

// One change of ALTER TABLE, entered on ADD, REDEFINE or DROP.
void ParseAlterItem(TDataQuery& query) {
    TExpressionParser& parser = query.Parser();
    if (parser.IsKeyword("DROP")) {
        parser.NextToken();
        // COLUMN is optional after DROP, so the words of the key clause are tested first. What is
        // not CONSTRAINT or PRIMARY is read as a column.
        if (IsAnyKeyword(parser, {"CONSTRAINT", "PRIMARY"})) {
            query.CreateIndexes.push_back(std::make_unique<TCreateIndex>(query));
            TCreateIndex& index = *query.CreateIndexes.back();
            index.Line = parser.TokenLine();
            index.Column = parser.TokenColumn();
            // A dropped key is an entry with Drop set and no columns. Code that walks
            // CreateIndexes has to look at Drop before it expects anything in Fields.
            index.Drop = true;
            if (parser.IsKeyword("CONSTRAINT")) {
                parser.NextToken();
                parser.NextToken();
            }
            ExpectWord(query, "PRIMARY");
            ExpectWord(query, "KEY");
            return;
        }
        TCreateField& field = NewCreateField(query);
        field.Drop = true;
        if (parser.IsKeyword("COLUMN")) parser.NextToken();
        field.IfExists = query.ParseIfExists();
        // The type is optional here, so the name alone is enough. Position and options are not
        // read for a dropped column.
        query.ParseColumnDefinition(field, false);
        return;
    }
    // DROP has returned above and ParseAlterTable enters on three words, so a false `add` means
    // REDEFINE.
    const bool add = parser.IsKeyword("ADD");
    parser.NextToken();
    // Tested before a column is created, so that a key clause leaves no empty entry in
    // CreateFields.
    if (IsAnyKeyword(parser, PrimaryKeyWords)) {
        TCreateIndex& index = ParsePrimaryKey(query);
        index.Add = add;
        index.Redefine = !add;
        return;
    }
    TCreateField& field = NewCreateField(query);
    if (parser.IsKeyword("COLUMN")) parser.NextToken();
    if (add) {
        field.Add = true;
        field.IfNotExists = query.ParseIfNotExists();
        query.ParseColumnDefinition(field, true);
    } else {
        // Redefine must be set before the calls below: ParseColumnDefinition fills NewName when it
        // finds both this flag and a second name.
        field.Redefine = true;
        field.IfExists = query.ParseIfExists();
        // This first call reads the existing column, with a type if one follows. In `REDEFINE A B
        // VARCHAR(20)` it takes A; B is not an end word, so the second call takes B as the new
        // name together with the type. In `REDEFINE A NOT NULL` the word NOT prevents the second
        // call and goes to the options.
        query.ParseColumnDefinition(field, false);
        // The new name and type follow unless the item ends or an option starts.
        if (!parser.IsTokenType(ttEndOfText) && !parser.IsTokenType(';') && !parser.IsTokenType(',') &&
            !IsAnyKeyword(parser, RedefineEndWords))
            query.ParseColumnDefinition(field, false);
    }
    ParsePositionAndOptions(query, field);
}

}  // namespace

void TDataQuery::ParseCreateTable() {
    TExpressionParser& parser = Parser();
    IfNotExists = ParseIfNotExists();
    ParseTargetTable(*this);
    parser.SkipTokenType('(');
    // Checked again after each comma, which is how the key clause ends the list. In `(ID INTEGER,
    // NAME VARCHAR(20), PRIMARY KEY (ID))` the second comma is consumed, PRIMARY stops the loop,
    // and the clause is read below. A closing parenthesis at the start gives a table without
    // columns.
    while (!parser.IsTokenType(')') && !IsAnyKeyword(parser, ColumnListEndWords)) {
        TCreateField& field = NewCreateField(*this);
        ParseColumnDefinition(field, true);
        // A PRIMARY KEY that follows a column without a comma is consumed here as that column's
        // option and does not reach the clause below.
        if (!parser.IsTokenType(',')) ParseColumnOptions(field);
        if (!parser.IsTokenType(',')) break;
        parser.NextToken();
    }
    if (IsAnyKeyword(parser, PrimaryKeyWords)) ParsePrimaryKey(*this);
    // The table options stand inside the parentheses, after the columns and the key, so they are
    // read before the closing one is skipped.
    ParseCreateTableOptions();
    parser.SkipTokenType(')');
    ExpectEndOfStatement();
}

void TDataQuery::ParseAlterTable() {
    TExpressionParser& parser = Parser();
    ParseExistingTarget(*this);
    // Changes are kept in the order written, though columns and keys go to separate lists. The
    // table options may follow the last change directly or after a comma, and the statement may
    // consist of options alone.
    while (IsAnyKeyword(parser, {"ADD", "REDEFINE", "DROP"})) {
        ParseAlterItem(*this);
        if (!parser.IsTokenType(',')) break;
        parser.NextToken();
    }
    ParseAlterTableOptions();
    ExpectEndOfStatement();
}

void TDataQuery::ParseCreateTableOptions() {
    TExpressionParser& parser = Parser();
    // Each option may be missing, but the order is fixed. An option written too early leaves those
    // that belong before it unread, and the caller then meets them where it expects the end of the
    // clause or statement.
    ParseTextIndexOptions();
    ParseDescription(Description, DescriptionGiven);
    ParseIndexPageSize();
    ParseBlobBlockSize();
    if (parser.IsKeyword("LOCALE")) ParseLocale();
    if (parser.IsKeyword("ENCRYPTED")) ParseEncryption();
    // One call reads one USER clause, so two calls allow MAJOR and MINOR in either order. If the
    // same one is given twice, the later value stands.
    ParseUserVersion();
    ParseUserVersion();
    ParseLastAutoInc();
}

void TDataQuery::ParseAlterTableOptions() {
    ParseCreateTableOptions();
    ParseNoBackup();
}

void TDataQuery::ParseTextIndexOptions() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("TEXT")) return;
    // Created when TEXT is seen, so a null TextIndex means that the clause was not given.
    TextIndex = std::make_unique<TCreateIndex>(*this);
    TextIndex->Line = parser.TokenLine();
    TextIndex->Column = parser.TokenColumn();
    parser.NextToken();
    ExpectWord(*this, "INDEX");
    parser.SkipTokenType('(');
    // Empty parentheses are allowed: TextIndex then exists but has no fields, which differs from
    // the clause being absent. The columns of other indexes have no such case.
    if (!parser.IsTokenType(')')) {
        for (;;) {
            TextIndex->Fields.push_back(std::make_unique<TCreateIndexField>(*this));
            ReadIndexColumn(*this, *TextIndex->Fields.back(), false);
            if (!parser.IsTokenType(',')) break;
            parser.NextToken();
        }
    }
    parser.SkipTokenType(')');
    if (parser.IsKeyword("STOP")) {
        parser.NextToken();
        ExpectWord(*this, "WORDS");
        // The statement's list replaces whatever StopWords held; it does not add to it.
        StopWords.clear();
        const std::string words = ParseConstantText();
        size_t start = 0;
        // Splits at spaces and drops empty pieces. For "a  the" with two spaces, `end` is 1 and
        // "a" is kept; from 2 the next space is at 2, so nothing is kept; from 3 there is none,
        // `end` becomes 6 and "the" is kept. `start` is then 7, past the size, and the loop ends.
        while (start < words.size()) {
            size_t end = words.find(' ', start);
            if (end == std::string::npos) end = words.size();
            if (end > start) StopWords.push_back(words.substr(start, end - start));
            start = end + 1;
        }
        // Separates STOP WORDS with an empty text, which asks for an empty list, from no STOP
        // WORDS at all. The two flags for the character sets below serve the same purpose.
        StopWordsGiven = true;
    }
    if (parser.IsKeyword("SPACE")) {
        parser.NextToken();
        ExpectWord(*this, "CHARS");
        SpaceChars = ParseConstantCharSet();
        SpaceCharsGiven = true;
    }
    if (parser.IsKeyword("INCLUDE")) {
        parser.NextToken();
        ExpectWord(*this, "CHARS");
        IncludeChars = ParseConstantCharSet();
        IncludeCharsGiven = true;
    }
}

// Serves both tables and columns, the caller naming where the text and its flag go. Without the
// word DESCRIPTION both stay untouched, so `given` must have been initialized by their owner.
void TDataQuery::ParseDescription(std::string& text, bool& given) {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("DESCRIPTION")) return;
    parser.NextToken();
    text = ShortString(parser.GetTokenText());
    given = true;
    parser.NextToken();
}

namespace {

// `first` `second` SIZE integer.
void ParseSizeClause(TDataQuery& query, const char* first, const char* second, int32_t& size, bool& given) {
    // When the first word is missing, `size` and `given` keep their values. When it is present,
    // the rest of the clause is mandatory.
    if (!query.Parser().IsKeyword(first)) return;
    query.Parser().NextToken();
    ExpectWord(query, second);
    ExpectWord(query, "SIZE");
    size = int32_t(query.ExpectInteger(INT32_MAX));
    given = true;
}

}  // namespace

void TDataQuery::ParseIndexPageSize() { ParseSizeClause(*this, "INDEX", "PAGE", IndexPageSize, IndexPageSizeGiven); }

void TDataQuery::ParseBlobBlockSize() { ParseSizeClause(*this, "BLOB", "BLOCK", BlobBlockSize, BlobBlockSizeGiven); }

void TDataQuery::ParseUserVersion() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("USER")) return;
    parser.NextToken();
    // Noted before the word is consumed, because the choice is needed again after VERSION has been
    // read.
    const bool major = parser.IsKeyword("MAJOR");
    if (!major && !parser.IsKeyword("MINOR")) ErrorExpected("MAJOR or MINOR");
    parser.NextToken();
    ExpectWord(*this, "VERSION");
    // The limits differ with the types of the fields: up to 32767 for the major version and up to
    // 65535 for the minor one.
    if (major) {
        UserMajorVersion = int16_t(ExpectInteger(INT16_MAX));
        UserMajorVersionGiven = true;
    } else {
        UserMinorVersion = uint16_t(ExpectInteger(UINT16_MAX));
        UserMinorVersionGiven = true;
    }
}

void TDataQuery::ParseLastAutoInc() {
    if (!Parser().IsKeyword("LAST")) return;
    Parser().NextToken();
    ExpectWord(*this, "AUTOINC");
    LastAutoInc = int32_t(ExpectInteger(INT32_MAX));
    // This clause has no flag of its own here; what it leaves besides the number is the mark that
    // the definition changed.
    DefinitionChanged = true;
}

// Read by ALTER TABLE and OPTIMIZE TABLE, in both as the last word before the end of the
// statement. CREATE TABLE does not take it.
void TDataQuery::ParseNoBackup() {
    if (!Parser().IsKeyword("NOBACKUP")) return;
    Parser().NextToken();
    NoBackup = true;
}

// ----- Column definitions and options -----

void TDataQuery::ParseColumnDefinition(TCreateField& field, bool typeRequired) {
    TExpressionParser& parser = Parser();
    const size_t start = parser.TokenOffset();
    // The first call for a field fills NameToken. A second call, made for the new name of a
    // REDEFINE, finds it set and fills NewNameToken. The choice has to be made before the reset
    // below changes NameToken.
    TExpressionPtr& nameToken = field.NameToken ? field.NewNameToken : field.NameToken;
    nameToken.reset(parser.ParsePrimary(0));
    // Taken before the type is parsed, so that it holds the name without the type.
    field.DisplayName = parser.GetTextSince(start);
    // Both tokens are checked on every call, and NewNameToken is still null on the first one, so
    // ExpectColumnName has to accept null.
    Verifier().ExpectColumnName(field.NameToken.get());
    Verifier().ExpectColumnName(field.NewNameToken.get());
    field.Name = field.NameToken->Name;
    // Even on the call that reads a new name, the type is parsed onto the token of the existing
    // name. The attributes below are therefore found in one place, whichever name the type
    // followed.
    TExpToken* type = field.NameToken.get();
    if (parser.ParseDataType(type, 0, !typeRequired)) {
        Verifier().CheckTypeArguments(type, false);
        field.DataType = type->DataType;
        field.SubType = type->SubType;
        // The data size of a string counts one byte more than the column's Size: a DataSize of 21
        // gives a Size of 20. The byte types further down take DataSize unchanged.
        if (type->DataType == dtString) field.Size = type->DataSize - 1;
        if (type->DataType == dtBCD) field.Scale = type->Scale;
        if (type->DataType == dtBytes || type->DataType == dtVarBytes) field.Size = type->DataSize;
    }
    if (field.Redefine && field.NewNameToken) field.NewName = field.NewNameToken->Name;
}

namespace {

// A column's own index: PRIMARY KEY or UNIQUE after its definition, over the
// column alone.
void AddColumnIndex(TDataQuery& query, TCreateField& field, bool unique) {
    TExpressionParser& parser = query.Parser();
    query.CreateIndexes.push_back(std::make_unique<TCreateIndex>(query));
    TCreateIndex& index = *query.CreateIndexes.back();
    // The caller has not yet consumed PRIMARY or UNIQUE, so the position recorded is that of the
    // option word and not of the column.
    index.Line = parser.TokenLine();
    index.Column = parser.TokenColumn();
    // Ties the index to the definition it was written in; keys from a separate PRIMARY KEY clause
    // do not get an owner here. The pointer does not own the field.
    index.OwnerField = &field;
    if (unique) {
        index.Unique = true;
        // A UNIQUE column's index takes the column's name. A primary key gets no name here.
        index.Name = field.Name;
    }
    index.Fields.push_back(std::make_unique<TCreateIndexField>(query));
    TCreateIndexField& column = *index.Fields.back();
    // The index field and the column definition each own their token, so the tree is copied;
    // sharing it would free it twice.
    column.ColumnToken.reset(CopyExpression(field.NameToken.get()));
    // The copy names the column; the type's arguments stay with the definition.
    for (int32_t i = 0; i < column.ColumnToken->ArgumentCount(); ++i) {
        TExpToken* argument = column.ColumnToken->GetArgument(i);
        FreeExpression(argument);
        // The slot is cleared after its argument is freed, so that the copy does not keep a
        // dangling pointer for its own destruction to follow.
        column.ColumnToken->SetArgument(i, nullptr);
    }
    column.ColumnName = field.NameToken->Name;
    column.DisplayName = field.NameToken->Text;
}

}  // namespace

void TDataQuery::ParseColumnOptions(TCreateField& field) {
    TExpressionParser& parser = Parser();
    // The options are read in a fixed order, from DESCRIPTION to COMPRESS, and each may be
    // missing. `NOT NULL DEFAULT 0` is read in full, but in `DEFAULT 0 NOT NULL` the word NOT is
    // left for the caller.
    ParseDescription(field.Description, field.DescriptionGiven);
    if (parser.IsKeyword("NOT")) {
        parser.NextToken();
        ExpectWord(*this, "NULL");
        field.Required = true;
        // Required alone cannot tell NULLABLE from silence. With this flag set in both branches, a
        // false Required counts as a stated choice, which matters when an existing column is
        // redefined.
        field.RequiredGiven = true;
    } else if (parser.IsKeyword("NULLABLE")) {
        parser.NextToken();
        field.Required = false;
        field.RequiredGiven = true;
    }
    if (parser.IsKeyword("PRIMARY")) {
        // Called before NextToken, because AddColumnIndex takes the position from the current
        // token.
        AddColumnIndex(*this, field, false);
        parser.NextToken();
        ExpectWord(*this, "KEY");
    } else if (parser.IsKeyword("UNIQUE")) {
        AddColumnIndex(*this, field, true);
        parser.NextToken();
    }
    if (parser.IsKeyword("DEFAULT")) {
        parser.NextToken();
        ParseDefaultLiteral(0, field.DefaultText);
        field.DefaultGiven = true;
    }
    if (IsAnyKeyword(parser, {"MIN", "MINIMUM"})) {
        parser.NextToken();
        ParseDefaultLiteral(1, field.MinText);
        field.MinGiven = true;
    }
    if (IsAnyKeyword(parser, {"MAX", "MAXIMUM"})) {
        parser.NextToken();
        ParseDefaultLiteral(2, field.MaxText);
        field.MaxGiven = true;
    }
    if (parser.IsKeyword("CHARCASE")) {
        parser.NextToken();
        field.CharCase = ReadWordCode(*this, {{"UPPER", 2}, {"LOWER", 1}, {"NOCHANGE", 0}}, "UPPER, LOWER, or NOCHANGE");
        field.CharCaseGiven = true;
    }
    if (parser.IsKeyword("COMPRESS")) {
        parser.NextToken();
        field.Compression = int32_t(ExpectInteger(INT32_MAX));
        field.CompressionGiven = true;
    }
}

void TDataQuery::ParseDefaultLiteral(uint8_t kind, std::string& text) {
    TExpressionParser& parser = Parser();
    std::string sign;
    if (parser.IsTokenType('-') || parser.IsTokenType('+')) {
        // A sign is a token of its own and is joined to the text of the next one: for -5 the sign
        // "-" and the text "5" give "-5".
        sign = parser.GetTokenSource();
        parser.NextToken();
    } else if (!IsAnyKeyword(parser, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID",
                                      "TRUE", "FALSE"}) &&
               !parser.IsTokenType(ttString) && !parser.IsTokenType(ttInteger) && !parser.IsTokenType(ttFloat)) {
        // The range check keeps an unknown `kind` from reading past the names; it yields an empty
        // description instead.
        ErrorExpected(kind < std::size(LiteralNames) ? LiteralNames[kind] : "");
    }
    // The literal is kept as text and not computed here, so CURRENT_DATE stays a word instead of
    // becoming the date of parsing. The length limit covers the sign too.
    text = ShortString(sign + parser.GetTokenText());
    parser.NextToken();
}

// ----- Index definitions -----

void TDataQuery::ParseIndexColumn(TCreateIndexField& field) { ReadIndexColumn(*this, field, true); }

void TDataQuery::ParseIndexFlags(TCreateIndex& index) {
    TExpressionParser& parser = Parser();
    if (parser.IsKeyword("UNIQUE")) {
        index.Unique = true;
        parser.NextToken();
    }
    if (parser.IsKeyword("NOCASE")) {
        index.NoCase = true;
        parser.NextToken();
    }
}

void TDataQuery::ParseIndexColumns(TCreateIndex& index) {
    TExpressionParser& parser = Parser();
    parser.SkipTokenType('(');
    // The first column is read before any check for the end, so an index needs at least one.
    for (;;) {
        index.Fields.push_back(std::make_unique<TCreateIndexField>(*this));
        ParseIndexColumn(*index.Fields.back());
        if (!parser.IsTokenType(',')) break;
        parser.NextToken();
    }
    parser.SkipTokenType(')');
}

void TDataQuery::ParseIndexCompression(TCreateIndex& index) {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("COMPRESS")) return;
    parser.NextToken();
    // The numbers are what Compression holds; they do not follow the order of the words in the
    // message.
    index.Compression = ReadWordCode(*this, {{"FULL", 3}, {"DUPBYTE", 1}, {"TRAILBYTE", 2}, {"NONE", 0}},
                                     "FULL, DUPBYTE, TRAILBYTE, or NONE");
}

void TDataQuery::ParseCreateIndex() {
    TExpressionParser& parser = Parser();
    // ParseQuery has read CREATE and INDEX, UNIQUE or NOCASE.
    if (CreateIndexUnique && parser.IsKeyword("NOCASE")) {
        CreateIndexNoCase = true;
        parser.NextToken();
    }
    if (CreateIndexUnique || CreateIndexNoCase) ExpectWord(*this, "INDEX");
    IfNotExists = ParseIfNotExists();
    CreateIndexDefinition = std::make_unique<TCreateIndex>(*this);
    TCreateIndex& index = *CreateIndexDefinition;
    // Comes after the optional IF NOT EXISTS, so the position is that of the index name.
    index.Line = parser.TokenLine();
    index.Column = parser.TokenColumn();
    index.Unique = CreateIndexUnique;
    index.NoCase = CreateIndexNoCase;
    IndexName = ShortString(ReadName(*this, "index name"));
    // The name is kept twice, for the statement and in the definition; both hold the same
    // shortened text.
    index.Name = IndexName;
    ExpectWord(*this, "ON");
    ParseTargetTable(*this);
    ParseIndexColumns(index);
    ParseIndexCompression(index);
    ExpectEndOfStatement();
}

// ----- Statements on a table -----

void TDataQuery::ParseEmptyTable() {
    // The shared grammar of the statements that take nothing but a table. VERIFY, UPGRADE and DROP
    // forward to it, so an option added here would be accepted by all of them.
    ParseExistingTarget(*this);
    ExpectEndOfStatement();
}

void TDataQuery::ParseVerifyTable() { ParseEmptyTable(); }

void TDataQuery::ParseUpgradeTable() { ParseEmptyTable(); }

void TDataQuery::ParseDropTable() { ParseEmptyTable(); }

void TDataQuery::ParseOptimizeTable() {
    ParseExistingTarget(*this);
    // The index is optional; without ON, IndexName is left as it was.
    if (Parser().IsKeyword("ON")) {
        Parser().NextToken();
        IndexName = ShortString(ReadName(*this, "index name"));
    }
    ParseNoBackup();
    ExpectEndOfStatement();
}

void TDataQuery::ParseRepairTable() {
    ParseExistingTarget(*this);
    if (Parser().IsKeyword("FORCEINDEXREBUILD")) {
        Parser().NextToken();
        ForceIndexRebuild = true;
    }
    ExpectEndOfStatement();
}

void TDataQuery::ParseRenameTable() {
    ParseExistingTarget(*this);
    ExpectWord(*this, "TO");
    // The new name is stored as text and does not become a source table, so the existing table
    // remains the statement's target.
    ParseTableName(NewTableName);
    ExpectEndOfStatement();
}

void TDataQuery::ParseDropIndex() {
    ParseExistingTarget(*this);
    // The index is written as a suffix of the table, as in `T.IX`. Without the dot, IndexName is
    // not set.
    if (Parser().IsTokenType('.')) {
        Parser().NextToken();
        IndexName = ShortString(ReadName(*this, "index name"));
    }
    ExpectEndOfStatement();
}

// ----- EXPORT and IMPORT -----

namespace {

// [IF EXISTS] table [EXCLUSIVE] TO|FROM file name, then the options.
void ParseTransferTable(TDataQuery& query, const char* direction) {
    ParseExistingTarget(query);
    if (query.Parser().IsKeyword("EXCLUSIVE")) {
        // ParseExistingTarget has just added the target as the first source table, so the flag
        // lands on it; the clause cannot be handled before that call.
        query.FirstSourceTable()->Exclusive = true;
        query.Parser().NextToken();
    }
    ExpectWord(query, direction);
    query.FileName = ShortString(ReadName(query, "file name"));
    // The options are tried in this order and may each be missing. One written out of order is
    // left over and fails at the end of the statement.
    query.ParseDelimiter();
    query.ParseWithHeaders();
    query.ParseColumnList();
    query.ParseFormats();
    query.ExpectEndOfStatement();
}

}  // namespace

void TDataQuery::ParseExportTable() { ParseTransferTable(*this, "TO"); }

void TDataQuery::ParseImportTable() { ParseTransferTable(*this, "FROM"); }

void TDataQuery::ParseDelimiter() {
    if (!Parser().IsKeyword("DELIMITER")) return;
    Parser().NextToken();
    Delimiter = ParseDelimiterChar();
}

void TDataQuery::ParseWithHeaders() {
    if (!Parser().IsKeyword("WITH")) return;
    Parser().NextToken();
    ExpectWord(*this, "HEADERS");
    WithHeaders = true;
}

void TDataQuery::ParseColumnList() {
    TExpressionParser& parser = Parser();
    if (!parser.IsKeyword("COLUMNS")) return;
    parser.NextToken();
    parser.SkipTokenType('(');
    // COLUMNS needs at least one name; leaving the clause out keeps the list as it was.
    for (;;) {
        ImportExportColumns.push_back(ShortString(ReadName(*this, "column name")));
        if (!parser.IsTokenType(',')) break;
        parser.NextToken();
    }
    parser.SkipTokenType(')');
}

void TDataQuery::ParseFormats() {
    TExpressionParser& parser = Parser();
    if (parser.IsKeyword("DATE")) {
        parser.NextToken();
        // The formats must be string tokens, whereas the file name above is read as a name token.
        // DATE, TIME and DECIMAL are independent, but have to come in that order.
        if (!parser.IsStringToken()) ErrorExpected("date format string");
        ImportExportDateFormat = ShortString(parser.GetTokenText());
        parser.NextToken();
    }
    if (parser.IsKeyword("TIME")) {
        parser.NextToken();
        if (!parser.IsStringToken()) ErrorExpected("time format string");
        ImportExportTimeFormat = ShortString(parser.GetTokenText());
        parser.NextToken();
    }
    if (parser.IsKeyword("DECIMAL")) {
        parser.NextToken();
        DecimalSeparator = ParseDecimalChar();
    }
}

// ----- Constant texts and characters -----

namespace {

// A constant text is computed without a record, so it may name no column; the
// evaluator would only find that out without a position.
// The walk keeps its own stack: a long chain of operators is a deep tree.
void RejectColumns(TExpressionVerifier& verifier, TExpToken* tree) {
    std::vector<TExpToken*> pending{tree};
    while (!pending.empty()) {
        TExpToken* node = pending.back();
        pending.pop_back();
        // Missing children are pushed without a check and dropped here.
        if (node == nullptr) continue;
        if (node->TokenClass == tcColumnName) verifier.ExpectConstantValue(node);
        // The stack returns the last entry first, so arguments go on from last to first, then
        // Right, then Left. For `A + B` the node of A comes off before that of B, and the error
        // names the leftmost column.
        for (int32_t i = node->ArgumentCount() - 1; i >= 0; --i) pending.push_back(node->GetArgument(i));
        pending.push_back(node->Right);
        pending.push_back(node->Left);
    }
}

}  // namespace

std::string TDataQuery::ParseConstantText() {
    TExpressionPtr tree(Parser().ParseAdditive(0));
    // Must come before the evaluation, so that a column is reported with its own position in the
    // statement.
    RejectColumns(Verifier(), tree.get());
    // The evaluator relies on the types the verifier settles.
    Verifier().Verify(tree.get(), false, true);
    Verifier().CheckOperandTypes(tree.get(), ConstantTextSet, true);
    // The result is left in the root of the tree, which is why the lines below read its null flag,
    // type and characters.
    EvaluateExpression(tree.get(), nullptr, this, nullptr, LocaleId);
    // A null or empty result becomes an empty string and is no error. STOP WORDS with such a text
    // gives an empty list that still counts as given.
    if (tree->IsNull != 0 || tree->DataType != dtString || tree->DataSize <= 0) return {};
    const char* chars = tree->Chars();
    // The copy ends at the first zero byte or after DataSize bytes, whichever comes first, so the
    // characters need no terminator within that size.
    return ShortString(std::string(chars, strnlen(chars, size_t(tree->DataSize))));
}

TCharSet TDataQuery::ParseConstantCharSet() { return TextToCharSet(ParseConstantText()); }

char TDataQuery::ParseDelimiterChar() {
    // Reads a single operand and does not evaluate it, unlike ParseConstantText: the character is
    // taken straight from the constant's own token, so an expression built with operators does not
    // work here.
    TExpressionPtr node(Parser().ParsePrimary(0));
    Verifier().CheckOperandTypes(node.get(), OneCharacterSet, false);
    Verifier().ExpectConstantValue(node.get());
    // The type check above has to pass before Chars is read. Null or empty text gives '\0'; from a
    // longer text such as ';;' the first character is used.
    return node->IsNull != 0 || node->DataSize <= 0 ? '\0' : node->Chars()[0];
}

char TDataQuery::ParseDecimalChar() { return ParseDelimiterChar(); }

// ----- Transactions -----

void TDataQuery::ParseStartTransaction() {
    TExpressionParser& parser = Parser();
    if (parser.IsKeyword("WITH")) {
        parser.NextToken();
        for (;;) {
            std::string name;
            // These names go to TransactionTables as text and add no source tables. After WITH at
            // least one name is required; without WITH the list is left as it is.
            ParseTableName(name);
            TransactionTables.push_back(name);
            if (!parser.IsTokenType(',')) break;
            parser.NextToken();
        }
    }
    ExpectEndOfStatement();
}

void TDataQuery::ParseRollback() {
    if (Parser().IsKeyword("WORK")) Parser().NextToken();
    ExpectEndOfStatement();
}

void TDataQuery::ParseCommit() {
    TExpressionParser& parser = Parser();
    if (parser.IsKeyword("WORK")) parser.NextToken();
    // FLUSH is looked for after the optional WORK, so `COMMIT FLUSH` and `COMMIT WORK FLUSH` pass,
    // but `COMMIT FLUSH WORK` fails at the end of the statement.
    if (parser.IsKeyword("FLUSH")) {
        parser.NextToken();
        CommitFlush = true;
    }
    ExpectEndOfStatement();
}

}  // namespace varnok4
