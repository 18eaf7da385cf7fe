// What the table, index and transaction statements store in the query: column
// and index definitions with their options, the table options, and the values
// and defaults of every statement's clauses. Grammar errors are in
// cases/tables.cases.
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// A fixture for reading what the parser stored. Each test gives a statement's text to Parse and
// checks the members of the root query it returns; no test here executes a statement. The fixture
// holds one statement at a time, so a test must finish with one query before it parses the next
// text.
class TableStatements : public testing::Test {
protected:
    // Parses `text` and keeps the handle; the root query is returned.
    TDataQuery& Parse(const std::string& text) {
        // The assignment destroys the statement of the previous call, and its root query goes with
        // it. A reference from an earlier Parse therefore dangles from here on, which is why the
        // tests make all their checks on one query before they call Parse again.
        statement_ = program_.Parse(text);
        return *statement_->RootQuery;
    }

    // Members are destroyed in reverse order, so statement_ goes before the program that parsed
    // it. Keep this order of declaration.
    SqlProgram program_;
    std::unique_ptr<TQueryStatement> statement_;
};

// ----- Column definitions -----

struct TColumnCase {
    const char* Definition;  // one column of CREATE TABLE t (...)
    // The name as stored, without the brackets or double quotes that a definition may put around
    // it.
    const char* Name;
    uint8_t DataType;
    uint8_t SubType;
    // The length for strings and bytes. It is 0 for the types whose length is not stored, DECIMAL
    // among them.
    int32_t Size;
    uint8_t Scale;
};

TEST_F(TableStatements, ColumnTypesGiveTypeSizeAndScale) {
    // Each row pairs a definition with the values it must give. AUTOINC and INT IDENTITY are two
    // spellings of one result, an integer with the auto-increment subtype. GUID becomes a string
    // of size 38 though no length is written. DECIMAL(10, 2) keeps 2 as its scale, while the 10
    // does not reach Size.
    const TColumnCase cases[] = {
        {"a INTEGER", "a", dtInteger, dstNone, 0, 0},
        {"[long name] AUTOINC", "long name", dtInteger, dstAutoInc, 0, 0},
        {"\"q\" INT IDENTITY", "q", dtInteger, dstAutoInc, 0, 0},
        {"s VARCHAR(20)", "s", dtString, dstNone, 20, 0},
        {"c CHAR(3)", "c", dtString, dstFixedChar, 3, 0},
        {"g GUID", "g", dtString, dstGuid, 38, 0},
        {"d DECIMAL(10, 2)", "d", dtBCD, dstNone, 0, 2},
        {"b BYTES(16)", "b", dtBytes, dstNone, 16, 0},
        {"v VARBYTES(7)", "v", dtVarBytes, dstNone, 7, 0},
        {"m MEMO", "m", dtBlob, dstMemo, 0, 0},
        {"t TIMESTAMP", "t", dtTimestamp, dstNone, 0, 0},
    };
    for (const TColumnCase& c : cases) {
        TDataQuery& query = Parse(std::string("CREATE TABLE t (") + c.Definition + ")");
        // An ASSERT, since the next line indexes the list: a failed EXPECT would go on and read a
        // missing element.
        ASSERT_EQ(query.CreateFields.size(), 1u) << c.Definition;
        const TCreateField& field = *query.CreateFields[0];
        EXPECT_EQ(field.Name, c.Name) << c.Definition;
        EXPECT_EQ(field.DataType, c.DataType) << c.Definition;
        EXPECT_EQ(field.SubType, c.SubType) << c.Definition;
        EXPECT_EQ(field.Size, c.Size) << c.Definition;
        EXPECT_EQ(field.Scale, c.Scale) << c.Definition;
        // A bare type must leave these flags unset, so that later code can tell an option that was
        // written from a default value.
        EXPECT_FALSE(field.DescriptionGiven || field.RequiredGiven || field.DefaultGiven || field.MinGiven ||
                     field.MaxGiven || field.CharCaseGiven || field.CompressionGiven)
            << c.Definition;
    }
}

TEST_F(TableStatements, ColumnOptionsAreStoredWithTheirGivenFlags) {
    // Column a takes one of each kind of option, and the others cover the alternative spellings:
    // MIN and MINIMUM, MAX and MAXIMUM, NOT NULL and NULLABLE. The options of a column follow each
    // other without commas; a comma starts the next column.
    TDataQuery& query = Parse(
        "CREATE TABLE t (a VARCHAR(10) DESCRIPTION 'The a' NOT NULL DEFAULT 'x''y' MIN -5 MAXIMUM +7.5 "
        "CHARCASE UPPER COMPRESS 6, b INTEGER NULLABLE MINIMUM 1 MAX 2, c DATE DEFAULT CURRENT_DATE "
        "CHARCASE NOCHANGE, d BOOLEAN DEFAULT FALSE CHARCASE LOWER)");
    ASSERT_EQ(query.CreateFields.size(), 4u);
    const TCreateField& a = *query.CreateFields[0];
    EXPECT_TRUE(a.DescriptionGiven);
    EXPECT_EQ(a.Description, "The a");
    EXPECT_TRUE(a.RequiredGiven);
    EXPECT_TRUE(a.Required);
    EXPECT_TRUE(a.DefaultGiven);
    // The outer quotes are removed and the doubled quote inside becomes one, so 'x''y' is stored
    // as three characters.
    EXPECT_EQ(a.DefaultText, "x'y");
    EXPECT_TRUE(a.MinGiven);
    // Bounds are stored as text with their sign, not as numbers: +7.5 below keeps its plus.
    EXPECT_EQ(a.MinText, "-5");
    EXPECT_TRUE(a.MaxGiven);
    EXPECT_EQ(a.MaxText, "+7.5");
    EXPECT_TRUE(a.CharCaseGiven);
    // The codes this test fixes are 0 for NOCHANGE, 1 for LOWER and 2 for UPPER.
    EXPECT_EQ(a.CharCase, 2);
    EXPECT_TRUE(a.CompressionGiven);
    EXPECT_EQ(a.Compression, 6);
    EXPECT_EQ(a.DisplayName, "a");
    const TCreateField& b = *query.CreateFields[1];
    // NULLABLE sets the given flag with Required false. The pair of flags keeps an explicit
    // NULLABLE apart from a column that says nothing about nulls.
    EXPECT_TRUE(b.RequiredGiven);
    EXPECT_FALSE(b.Required);
    EXPECT_EQ(b.MinText, "1");
    EXPECT_EQ(b.MaxText, "2");
    EXPECT_FALSE(b.DefaultGiven);
    const TCreateField& c = *query.CreateFields[2];
    // The word is stored as written and not evaluated, so the default does not become the date of
    // parsing. FALSE on column d is kept as text in the same way.
    EXPECT_EQ(c.DefaultText, "CURRENT_DATE");
    EXPECT_TRUE(c.CharCaseGiven);
    // NOCHANGE is stored as 0, so it is the flag checked above that records that the clause was
    // written.
    EXPECT_EQ(c.CharCase, 0);
    const TCreateField& d = *query.CreateFields[3];
    EXPECT_EQ(d.DefaultText, "FALSE");
    EXPECT_EQ(d.CharCase, 1);
    // None of these options, NOT NULL included, creates an index.
    EXPECT_TRUE(query.CreateIndexes.empty());
}

TEST_F(TableStatements, ColumnPrimaryKeyAndUniqueMakeSingleColumnIndexes) {
    TDataQuery& query = Parse("CREATE TABLE t (a VARCHAR(5) PRIMARY KEY,\n  b INTEGER UNIQUE)");
    ASSERT_EQ(query.CreateIndexes.size(), 2u);
    const TCreateIndex& primary = *query.CreateIndexes[0];
    // A primary key has an empty name, while a UNIQUE column's index takes the name of the column,
    // as b shows below.
    EXPECT_EQ(primary.Name, "");
    // PRIMARY KEY alone does not set Unique. The flag records the word UNIQUE, which the key
    // clause can also carry.
    EXPECT_FALSE(primary.Unique);
    EXPECT_EQ(primary.Line, 1);
    // The position is that of the word PRIMARY, not of the column: "CREATE TABLE t (" takes 16
    // characters, "a VARCHAR(5) " another 13, so the word starts at column 30.
    EXPECT_EQ(primary.Column, 30);
    ASSERT_EQ(primary.Fields.size(), 1u);
    EXPECT_EQ(primary.Fields[0]->ColumnName, "a");
    EXPECT_EQ(primary.Fields[0]->DisplayName, "a");
    // The index names the column; the length argument stays with the definition.
    ASSERT_NE(primary.Fields[0]->ColumnToken, nullptr);
    EXPECT_EQ(primary.Fields[0]->ColumnToken->Name, "a");
    // The token may have argument slots, so the loop checks that each one is empty and does not
    // demand a count of zero.
    for (int32_t i = 0; i < primary.Fields[0]->ColumnToken->ArgumentCount(); ++i)
        EXPECT_EQ(primary.Fields[0]->ColumnToken->GetArgument(i), nullptr);
    EXPECT_NE(query.CreateFields[0]->NameToken->GetArgument(1), nullptr);
    const TCreateIndex& unique = *query.CreateIndexes[1];
    EXPECT_EQ(unique.Name, "b");
    EXPECT_TRUE(unique.Unique);
    EXPECT_EQ(unique.Line, 2);
    // Columns count from 1 on each line: two blanks, then "b INTEGER " as 3 to 12, so UNIQUE
    // starts at 13.
    EXPECT_EQ(unique.Column, 13);
    ASSERT_EQ(unique.Fields.size(), 1u);
    EXPECT_EQ(unique.Fields[0]->ColumnName, "b");
}

// ----- CREATE TABLE: primary key clause and table options -----

TEST_F(TableStatements, CreateTableDefaultsWithoutOptions) {
    TDataQuery& query = Parse("CREATE TABLE t (a INTEGER)");
    EXPECT_EQ(query.StatementKind, skCreateTable);
    ASSERT_NE(query.FirstSourceTable(), nullptr);
    EXPECT_EQ(query.FirstSourceTable()->TableName, "t");
    EXPECT_FALSE(query.IfNotExists);
    // The sizes and versions hold usable defaults even when no clause sets them. The given flags
    // further down are what tells a default from the same value written out.
    EXPECT_EQ(query.IndexPageSize, 4096);
    EXPECT_EQ(query.BlobBlockSize, 512);
    EXPECT_EQ(query.UserMajorVersion, 1);
    EXPECT_EQ(query.UserMinorVersion, 0);
    // -1 stands for no LAST AUTOINC clause.
    EXPECT_EQ(query.LastAutoInc, -1);
    EXPECT_FALSE(query.DefinitionChanged);
    EXPECT_FALSE(query.DescriptionGiven || query.IndexPageSizeGiven || query.BlobBlockSizeGiven ||
                 query.UserMajorVersionGiven || query.UserMinorVersionGiven);
    // No TEXT INDEX clause leaves a null pointer. An empty column list gives an object without
    // fields instead, so the two cases can be told apart.
    EXPECT_EQ(query.TextIndex, nullptr);
    EXPECT_FALSE(query.StopWordsGiven || query.SpaceCharsGiven || query.IncludeCharsGiven);
    EXPECT_TRUE(query.CreateIndexes.empty());
}

TEST_F(TableStatements, DescriptionAfterTypeIsTheColumnsAfterCommaTheTables) {
    // The same word serves both owners, and the comma before it decides: without one it continues
    // the column's options, with one it starts the table's. The two quote styles give the same
    // kind of text.
    TDataQuery& query = Parse("CREATE TABLE t (a INTEGER DESCRIPTION 'col', DESCRIPTION \"tab\")");
    ASSERT_EQ(query.CreateFields.size(), 1u);
    EXPECT_EQ(query.CreateFields[0]->Description, "col");
    EXPECT_TRUE(query.DescriptionGiven);
    EXPECT_EQ(query.Description, "tab");

    // The key clause takes no description, so one that follows it belongs to the table even
    // without a comma. The text may also be an unquoted word.
    TDataQuery& afterKey = Parse("CREATE TABLE t (a INTEGER, PRIMARY KEY (a) DESCRIPTION tab)");
    EXPECT_FALSE(afterKey.CreateFields[0]->DescriptionGiven);
    EXPECT_EQ(afterKey.Description, "tab");

    // A description is a short string.
    TDataQuery& longText = Parse("CREATE TABLE t (a INTEGER, DESCRIPTION '" + std::string(300, 'x') + "')");
    // Longer text is cut without an error: of 300 characters the first 255 stay.
    EXPECT_EQ(longText.Description, std::string(255, 'x'));
}

TEST_F(TableStatements, PrimaryKeyClauseWithFlagsColumnsAndCompression) {
    // All parts of the key clause at once. The flags stand between the constraint name and PRIMARY
    // KEY, and the compression follows the column list.
    TDataQuery& query = Parse(
        "CREATE TABLE IF NOT EXISTS t (a INTEGER, b VARCHAR(4),\n"
        "  CONSTRAINT pk UNIQUE NOCASE PRIMARY KEY (a DESC, b ASCENDING) COMPRESS TRAILBYTE)");
    EXPECT_TRUE(query.IfNotExists);
    ASSERT_EQ(query.CreateIndexes.size(), 1u);
    const TCreateIndex& index = *query.CreateIndexes[0];
    // The constraint name pk is accepted but not stored; the primary index keeps its empty name.
    EXPECT_EQ(index.Name, "");
    EXPECT_TRUE(index.Unique);
    EXPECT_TRUE(index.NoCase);
    EXPECT_EQ(index.Compression, 2);
    EXPECT_EQ(index.Line, 2);
    // With a CONSTRAINT prefix the position is that of the word CONSTRAINT, after two blanks, and
    // not that of PRIMARY.
    EXPECT_EQ(index.Column, 3);
    ASSERT_EQ(index.Fields.size(), 2u);
    EXPECT_EQ(index.Fields[0]->ColumnName, "a");
    EXPECT_TRUE(index.Fields[0]->Descending);
    // The display name includes the direction, while ColumnName holds the bare name, so a lookup
    // of the column needs ColumnName.
    EXPECT_EQ(index.Fields[0]->DisplayName, "a DESC");
    EXPECT_EQ(index.Fields[1]->ColumnName, "b");
    EXPECT_FALSE(index.Fields[1]->Descending);

    // Each clause with its stored code. Leaving the clause out and writing COMPRESS NONE both give
    // 0, so the index does not show which was written.
    const std::pair<const char*, uint8_t> compressions[] = {
        {"", 0}, {"COMPRESS NONE", 0}, {"COMPRESS DUPBYTE", 1}, {"COMPRESS TRAILBYTE", 2}, {"COMPRESS FULL", 3}};
    for (const auto& [clause, code] : compressions) {
        TDataQuery& q = Parse(std::string("CREATE TABLE t (a INTEGER, PRIMARY KEY (a) ") + clause + ")");
        ASSERT_EQ(q.CreateIndexes.size(), 1u) << clause;
        EXPECT_EQ(q.CreateIndexes[0]->Compression, code) << clause;
    }
}

TEST_F(TableStatements, TableOptionsInTheirOrder) {
    // The table options follow the last column without a comma. MINOR stands before MAJOR here, so
    // the test also shows that the two versions may come in that order.
    TDataQuery& query = Parse(
        "CREATE TABLE t (a VARCHAR(20), b MEMO\n"
        "  TEXT INDEX (a, b) STOP WORDS 'and  the ' + 'or' SPACE CHARS ' -' INCLUDE CHARS 'abc' || '_'\n"
        "  DESCRIPTION 'd' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024\n"
        "  USER MINOR VERSION 7 USER MAJOR VERSION 3 LAST AUTOINC 100)");
    ASSERT_NE(query.TextIndex, nullptr);
    ASSERT_EQ(query.TextIndex->Fields.size(), 2u);
    EXPECT_EQ(query.TextIndex->Fields[0]->ColumnName, "a");
    EXPECT_EQ(query.TextIndex->Fields[1]->ColumnName, "b");
    EXPECT_EQ(query.TextIndex->Line, 2);
    EXPECT_EQ(query.TextIndex->Column, 3);
    EXPECT_TRUE(query.StopWordsGiven);
    // The literals are joined first and the result is split at blanks: "and  the " and "or" make
    // "and  the or". The double blank gives no empty word, and the blank at the end of the first
    // literal keeps "the" and "or" apart.
    EXPECT_EQ(query.StopWords, (std::vector<std::string>{"and", "the", "or"}));
    EXPECT_TRUE(query.SpaceCharsGiven);
    EXPECT_EQ(query.SpaceChars, TextToCharSet(" -"));
    EXPECT_TRUE(query.IncludeCharsGiven);
    // The operator || joins literals just as + does. The result is compared as a character set, so
    // the order of the characters does not matter.
    EXPECT_EQ(query.IncludeChars, TextToCharSet("abc_"));
    EXPECT_EQ(query.Description, "d");
    EXPECT_TRUE(query.IndexPageSizeGiven);
    EXPECT_EQ(query.IndexPageSize, 8192);
    EXPECT_TRUE(query.BlobBlockSizeGiven);
    EXPECT_EQ(query.BlobBlockSize, 1024);
    EXPECT_TRUE(query.UserMajorVersionGiven);
    EXPECT_EQ(query.UserMajorVersion, 3);
    EXPECT_TRUE(query.UserMinorVersionGiven);
    EXPECT_EQ(query.UserMinorVersion, 7);
    EXPECT_EQ(query.LastAutoInc, 100);
    // Set by table options such as these; a CREATE TABLE without options leaves it false.
    EXPECT_TRUE(query.DefinitionChanged);
    // Only the table options' own description: the column has none.
    EXPECT_FALSE(query.CreateFields[1]->DescriptionGiven);

    TDataQuery& empty = Parse("CREATE TABLE t (a VARCHAR(20) TEXT INDEX ())");
    ASSERT_NE(empty.TextIndex, nullptr);
    EXPECT_TRUE(empty.TextIndex->Fields.empty());
    EXPECT_FALSE(empty.StopWordsGiven);
}

TEST_F(TableStatements, LocaleAndEncryptionStandBetweenSizesAndVersions) {
    TDataQuery& query = Parse(
        "CREATE TABLE t (a INTEGER BLOB BLOCK SIZE 2048 LOCALE CODE 1033 ENCRYPTED WITH 'secret' "
        "USER MAJOR VERSION 2)");
    EXPECT_EQ(query.BlobBlockSize, 2048);
    EXPECT_TRUE(query.LocaleGiven);
    EXPECT_EQ(query.LocaleId, 1033u);
    EXPECT_TRUE(query.EncryptedGiven);
    EXPECT_TRUE(query.Encrypted);
    EXPECT_EQ(query.EncryptionPassword, "secret");
    EXPECT_EQ(query.UserMajorVersion, 2);
    // The display text must not reveal the password. Its place is taken by eight asterisks, which
    // differ in number from the six letters of the password used here.
    EXPECT_EQ(query.DisplayText.find("secret"), std::string::npos);
    EXPECT_NE(query.DisplayText.find("'********'"), std::string::npos);

    // An empty password removes the encryption.
    TDataQuery& alter = Parse("ALTER TABLE t ENCRYPTED WITH '' NOBACKUP");
    // EncryptedGiven says that the clause was written and Encrypted says what it asks for, so code
    // that reads the second must look at the first.
    EXPECT_TRUE(alter.EncryptedGiven);
    EXPECT_FALSE(alter.Encrypted);
    EXPECT_TRUE(alter.NoBackup);
}

// ----- ALTER TABLE -----

TEST_F(TableStatements, AlterTableItemsCarryTheirKindPositionAndExistence) {
    // One statement with every kind of item: ADD, REDEFINE and DROP, with and without the word
    // COLUMN, on columns and on the primary key. IF EXISTS and IF NOT EXISTS belong to the table
    // or to the single item they follow.
    TDataQuery& query = Parse(
        "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS n INTEGER AT 2 NOT NULL,\n"
        "  REDEFINE COLUMN IF EXISTS o p VARCHAR(10) AT 1 DESCRIPTION 'new',\n"
        "  REDEFINE q INTEGER UNIQUE, REDEFINE r,\n"
        "  DROP COLUMN IF EXISTS s, DROP u, DROP CONSTRAINT k PRIMARY KEY, ADD PRIMARY KEY (n),\n"
        "  REDEFINE NOCASE PRIMARY KEY (p) NOBACKUP");
    EXPECT_EQ(query.StatementKind, skAlterTable);
    EXPECT_TRUE(query.IfExists);
    EXPECT_EQ(query.FirstSourceTable()->TableName, "t");
    // Items are sorted into two lists, each in statement order. The columns n, o, q, r, s and u
    // are the six here; the UNIQUE on q and the three key items are the four in CreateIndexes.
    ASSERT_EQ(query.CreateFields.size(), 6u);

    const TCreateField& add = *query.CreateFields[0];
    EXPECT_TRUE(add.Add);
    EXPECT_TRUE(add.IfNotExists);
    EXPECT_EQ(add.Name, "n");
    EXPECT_EQ(add.DataType, dtInteger);
    EXPECT_EQ(add.Position, 2);
    EXPECT_TRUE(add.Required);

    const TCreateField& rename = *query.CreateFields[1];
    EXPECT_TRUE(rename.Redefine);
    EXPECT_TRUE(rename.IfExists);
    // With two names before the type, the first is the existing column and the second its new
    // name.
    EXPECT_EQ(rename.Name, "o");
    EXPECT_EQ(rename.NewName, "p");
    EXPECT_EQ(rename.DataType, dtString);
    EXPECT_EQ(rename.Size, 10);
    EXPECT_EQ(rename.Position, 1);
    EXPECT_EQ(rename.Description, "new");

    // An option word after the type is no new name.
    const TCreateField& unique = *query.CreateFields[2];
    EXPECT_EQ(unique.Name, "q");
    EXPECT_EQ(unique.NewName, "");
    EXPECT_EQ(unique.NewNameToken, nullptr);
    EXPECT_EQ(unique.DataType, dtInteger);

    const TCreateField& bare = *query.CreateFields[3];
    EXPECT_TRUE(bare.Redefine);
    // REDEFINE r has neither a type nor AT, which leaves both DataType and Position at 0. AT
    // positions that are written come through as they stand, such as 2 for n.
    EXPECT_EQ(bare.DataType, 0);
    EXPECT_EQ(bare.Position, 0);

    EXPECT_TRUE(query.CreateFields[4]->Drop);
    EXPECT_TRUE(query.CreateFields[4]->IfExists);
    EXPECT_EQ(query.CreateFields[4]->Name, "s");
    EXPECT_TRUE(query.CreateFields[5]->Drop);
    EXPECT_FALSE(query.CreateFields[5]->IfExists);

    ASSERT_EQ(query.CreateIndexes.size(), 4u);
    EXPECT_TRUE(query.CreateIndexes[0]->Unique);  // REDEFINE q INTEGER UNIQUE
    EXPECT_EQ(query.CreateIndexes[0]->Name, "q");
    EXPECT_TRUE(query.CreateIndexes[1]->Drop);
    // DROP takes no column list, so code that handles a dropped key must not expect a first field.
    EXPECT_TRUE(query.CreateIndexes[1]->Fields.empty());
    EXPECT_TRUE(query.CreateIndexes[2]->Add);
    EXPECT_EQ(query.CreateIndexes[2]->Fields[0]->ColumnName, "n");
    EXPECT_EQ(query.CreateIndexes[2]->Line, 4);
    // The position is that of PRIMARY, not of ADD: on the fourth line ADD takes columns 67 to 69,
    // so PRIMARY starts at 71.
    EXPECT_EQ(query.CreateIndexes[2]->Column, 71);
    EXPECT_TRUE(query.CreateIndexes[3]->Redefine);
    EXPECT_TRUE(query.CreateIndexes[3]->NoCase);
    EXPECT_TRUE(query.NoBackup);
    // Changes to columns and indexes do not set this flag, and neither does NOBACKUP; they are
    // found in the two lists and in NoBackup.
    EXPECT_FALSE(query.DefinitionChanged);
}

TEST_F(TableStatements, AlterTableOptionsWithoutChanges) {
    TDataQuery& query = Parse("ALTER TABLE t DESCRIPTION 'x' LAST AUTOINC 5 NOBACKUP");
    EXPECT_TRUE(query.CreateFields.empty());
    EXPECT_FALSE(query.IfExists);
    EXPECT_EQ(query.Description, "x");
    EXPECT_EQ(query.LastAutoInc, 5);
    // DESCRIPTION and LAST AUTOINC set the flag although both change lists are empty.
    EXPECT_TRUE(query.DefinitionChanged);
    EXPECT_TRUE(query.NoBackup);

    // The change list ends at a comma followed by another word.
    TDataQuery& list = Parse("ALTER TABLE t DROP a, USER MAJOR VERSION 2");
    EXPECT_EQ(list.CreateFields.size(), 1u);
    EXPECT_EQ(list.UserMajorVersion, 2);

    // A statement without changes or options is accepted and leaves its flags unset.
    TDataQuery& nothing = Parse("ALTER TABLE t");
    EXPECT_FALSE(nothing.NoBackup);
    EXPECT_FALSE(nothing.DefinitionChanged);
}

// ----- CREATE INDEX -----

TEST_F(TableStatements, CreateIndexKeepsOneDefinition) {
    struct TCase {
        const char* Text;
        bool Unique, NoCase, IfNotExists;
        uint8_t Compression;
    };
    // The last row is in lower case to show that keywords match in either case.
    const TCase cases[] = {
        {"CREATE INDEX i ON t (a)", false, false, false, 0},
        {"CREATE UNIQUE INDEX i ON t (a)", true, false, false, 0},
        {"CREATE NOCASE INDEX IF NOT EXISTS i ON t (a) COMPRESS FULL", false, true, true, 3},
        {"create unique nocase index i on t (a) compress dupbyte", true, true, false, 1},
    };
    for (const TCase& c : cases) {
        TDataQuery& query = Parse(c.Text);
        EXPECT_EQ(query.StatementKind, skCreateIndex) << c.Text;
        // CREATE INDEX stores its index in CreateIndexDefinition; the CreateIndexes list belongs
        // to CREATE and ALTER TABLE and stays empty.
        EXPECT_TRUE(query.CreateIndexes.empty()) << c.Text;
        ASSERT_NE(query.CreateIndexDefinition, nullptr) << c.Text;
        const TCreateIndex& index = *query.CreateIndexDefinition;
        EXPECT_EQ(index.Name, "i") << c.Text;
        // The name and the two flags are held twice, in the index definition and in the query
        // itself. Both copies are checked, as they must agree.
        EXPECT_EQ(query.IndexName, "i") << c.Text;
        EXPECT_EQ(index.Unique, c.Unique) << c.Text;
        EXPECT_EQ(index.NoCase, c.NoCase) << c.Text;
        EXPECT_EQ(query.CreateIndexUnique, c.Unique) << c.Text;
        EXPECT_EQ(query.CreateIndexNoCase, c.NoCase) << c.Text;
        EXPECT_EQ(query.IfNotExists, c.IfNotExists) << c.Text;
        EXPECT_EQ(index.Compression, c.Compression) << c.Text;
        EXPECT_EQ(query.FirstSourceTable()->TableName, "t") << c.Text;
        ASSERT_EQ(index.Fields.size(), 1u) << c.Text;
    }
    TDataQuery& columns = Parse("CREATE INDEX [by name] ON t (a, b DESCENDING, c ASC)");
    EXPECT_EQ(columns.IndexName, "by name");
    ASSERT_EQ(columns.CreateIndexDefinition->Fields.size(), 3u);
    // A column without a direction is ascending, the same as one with ASC.
    EXPECT_FALSE(columns.CreateIndexDefinition->Fields[0]->Descending);
    EXPECT_TRUE(columns.CreateIndexDefinition->Fields[1]->Descending);
    EXPECT_FALSE(columns.CreateIndexDefinition->Fields[2]->Descending);
}

// ----- EXPORT and IMPORT -----

TEST_F(TableStatements, ExportDefaults) {
    TDataQuery& query = Parse("EXPORT TABLE t TO out");
    EXPECT_EQ(query.StatementKind, skExportTable);
    EXPECT_FALSE(query.IfExists);
    EXPECT_FALSE(query.FirstSourceTable()->Exclusive);
    EXPECT_EQ(query.FileName, "out");
    // Without options the values are already filled in, so an export can be written without asking
    // which clauses were given.
    EXPECT_EQ(query.Delimiter, ',');
    EXPECT_FALSE(query.WithHeaders);
    EXPECT_TRUE(query.ImportExportColumns.empty());
    EXPECT_EQ(query.ImportExportDateFormat, "yyyy-mm-dd");
    EXPECT_EQ(query.ImportExportTimeFormat, "hh:mm:ss.zzz ampm");
    EXPECT_EQ(query.DecimalSeparator, '.');
}

TEST_F(TableStatements, ImportAndExportOptions) {
    // The two statements differ in their verb and in TO or FROM; the options behind the file name
    // are the same, so one text tests both.
    for (const char* head : {"EXPORT TABLE IF EXISTS t EXCLUSIVE TO", "IMPORT TABLE IF EXISTS t EXCLUSIVE FROM"}) {
        TDataQuery& query = Parse(std::string(head) +
                                  " [\\data\\t.csv] DELIMITER '\t' WITH HEADERS COLUMNS (a, [b c], \"d\") "
                                  "DATE 'dd/mm/yyyy' TIME 'hh:mm' DECIMAL ','");
        EXPECT_TRUE(query.IfExists) << head;
        EXPECT_TRUE(query.FirstSourceTable()->Exclusive) << head;
        // The C++ escapes leave single backslashes, so the name holds a backslash and a t, while
        // the delimiter is a real tab. The file name is kept whole, with its path and extension.
        EXPECT_EQ(query.FileName, "\\data\\t.csv") << head;
        EXPECT_EQ(query.Delimiter, '\t') << head;
        EXPECT_TRUE(query.WithHeaders) << head;
        EXPECT_EQ(query.ImportExportColumns, (std::vector<std::string>{"a", "b c", "d"})) << head;
        EXPECT_EQ(query.ImportExportDateFormat, "dd/mm/yyyy") << head;
        EXPECT_EQ(query.ImportExportTimeFormat, "hh:mm") << head;
        EXPECT_EQ(query.DecimalSeparator, ',') << head;
    }
    // An empty delimiter is character 0.
    EXPECT_EQ(Parse("IMPORT TABLE t FROM x DELIMITER ''").Delimiter, '\0');
}

// ----- The other table statements and the transactions -----

TEST_F(TableStatements, MaintenanceStatementsStoreTheirClauses) {
    TDataQuery& optimize = Parse("OPTIMIZE TABLE IF EXISTS t ON idx NOBACKUP");
    EXPECT_TRUE(optimize.IfExists);
    EXPECT_EQ(optimize.IndexName, "idx");
    EXPECT_TRUE(optimize.NoBackup);
    TDataQuery& plain = Parse("OPTIMIZE TABLE t");
    // Without ON the index name stays empty.
    EXPECT_EQ(plain.IndexName, "");
    EXPECT_FALSE(plain.NoBackup);

    EXPECT_TRUE(Parse("REPAIR TABLE t FORCEINDEXREBUILD").ForceIndexRebuild);
    EXPECT_FALSE(Parse("REPAIR TABLE t").ForceIndexRebuild);

    TDataQuery& rename = Parse("RENAME TABLE IF EXISTS t TO u");
    EXPECT_TRUE(rename.IfExists);
    EXPECT_EQ(rename.FirstSourceTable()->TableName, "t");
    EXPECT_EQ(rename.NewTableName, "u");

    // The target is named like every table of a statement: database part and base name.
    TDataQuery& path = Parse("DROP TABLE [/data/old/t.dat]");
    EXPECT_EQ(path.FirstSourceTable()->TableName, "t");
    // The path is split: slashes become backslashes, the last part loses its extension and becomes
    // the table name, and the rest becomes the database name.
    EXPECT_EQ(path.FirstSourceTable()->DatabaseName, "\\data\\old");

    TDataQuery& dropIndex = Parse("DROP INDEX IF EXISTS t.PRIMARY");
    EXPECT_TRUE(dropIndex.IfExists);
    EXPECT_EQ(dropIndex.FirstSourceTable()->TableName, "t");
    // The text before the dot is the table and the text after it the index. A single name is taken
    // as the table, which leaves IndexName empty, as the next check shows.
    EXPECT_EQ(dropIndex.IndexName, "PRIMARY");
    EXPECT_EQ(Parse("DROP INDEX t").IndexName, "");

    // These statements have no clause but IF EXISTS, so one loop checks them. The semicolon after
    // UPGRADE shows that a closing one is accepted.
    const std::pair<const char*, uint8_t> simple[] = {{"EMPTY TABLE IF EXISTS t", skEmptyTable},
                                                     {"VERIFY TABLE IF EXISTS t", skVerifyTable},
                                                     {"UPGRADE TABLE IF EXISTS t;", skUpgradeTable},
                                                     {"DROP TABLE IF EXISTS t", skDropTable}};
    for (const auto& [text, kind] : simple) {
        TDataQuery& query = Parse(text);
        EXPECT_EQ(query.StatementKind, kind) << text;
        EXPECT_TRUE(query.IfExists) << text;
        ASSERT_EQ(query.SourceTables.size(), 1u) << text;
        EXPECT_EQ(query.FirstSourceTable()->TableName, "t") << text;
        // The table's position is compared with the last lower-case t of the text, plus 1 because
        // columns count from 1. In "EMPTY TABLE IF EXISTS t" it has index 22, so column 23. The
        // keywords are in capitals and cannot match.
        EXPECT_EQ(query.FirstSourceTable()->Column, int32_t(std::string(text).rfind('t') + 1)) << text;
    }
}

TEST_F(TableStatements, TransactionStatements) {
    // An empty list means that no tables were named.
    EXPECT_TRUE(Parse("START TRANSACTION").TransactionTables.empty());
    // Brackets are removed, but a name with a database part stays one string and is not split as a
    // statement's target table is.
    EXPECT_EQ(Parse("START TRANSACTION WITH a, [b c], db\\d").TransactionTables,
              (std::vector<std::string>{"a", "b c", "db\\d"}));
    EXPECT_EQ(Parse("ROLLBACK WORK").StatementKind, skRollback);
    TDataQuery& commit = Parse("COMMIT WORK FLUSH");
    EXPECT_EQ(commit.StatementKind, skCommit);
    EXPECT_TRUE(commit.CommitFlush);
    // FLUSH does not depend on the optional word WORK.
    EXPECT_TRUE(Parse("COMMIT FLUSH").CommitFlush);
    EXPECT_FALSE(Parse("COMMIT").CommitFlush);
}

}  // namespace
}  // namespace varnok4_test
