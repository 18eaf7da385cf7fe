// CREATE TABLE, ALTER TABLE and CREATE INDEX: the descriptors their
// preparation builds, and the tables their execution makes and changes, read
// back through a cursor.
#include <algorithm>
#include <filesystem>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/support/locale_string_list.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// The key field numbers of an index descriptor.
std::vector<int16_t> KeyFields(const TIndexDescriptor& index) {
    // The numbers come out in key order, not column order: PRIMARY KEY (b, a) over columns a and b
    // gives {2, 1}. Negative numbers stand for record pseudo-columns, -1 for RECORDID and -2 for
    // RECORDHASH, so the element type has to stay signed.
    std::vector<int16_t> numbers;
    for (int32_t i = 0; i < index.FieldCount(); ++i) numbers.push_back(index.FieldNumber(i));
    return numbers;
}

std::vector<std::string> FieldNames(const std::vector<TFieldDescriptor>& fields) {
    std::vector<std::string> names;
    for (const TFieldDescriptor& field : fields) names.push_back(field.Name());
    return names;
}

// Numbers are listed by position in the table. The two agree for a new table but part once ALTER
// TABLE adds or moves a column, which is why tests compare names and numbers separately.
std::vector<int16_t> FieldNumbers(const std::vector<TFieldDescriptor>& fields) {
    std::vector<int16_t> numbers;
    for (const TFieldDescriptor& field : fields) numbers.push_back(field.Number());
    return numbers;
}

// What the statement callbacks heard.
struct Heard {
    std::vector<uint16_t> Progress;
    std::vector<TDataLossCause> DataLost;
    bool Continue = true;  // the answer to each data-lost question

    // Being static, it can be passed as a plain callback; the object comes back through `context`,
    // which must be the same Heard pointer that Execute registered.
    static void OnProgress(void* context, uint16_t percent) {
        static_cast<Heard*>(context)->Progress.push_back(percent);
    }
    // Only `continueOperation` is answered. The last flag is left as the engine passed it, so a
    // test steers the operation through Continue alone.
    static void OnDataLost(void* context, TDataLossCause cause, const std::string&, bool& continueOperation,
                           bool&) {
        auto* heard = static_cast<Heard*>(context);
        heard->DataLost.push_back(cause);
        continueOperation = heard->Continue;
    }
};

// Fixture for the tests that go through one SqlProgram and one current statement. Prepared stops
// after preparation and exposes the descriptors, while Execute also runs the statement and leaves
// it in Statement for checks such as RowsAffected. Both replace Statement, so whatever was
// obtained from the previous one ends there.
class StructureTest : public testing::Test {
protected:
    // The root query of a prepared statement.
    TDataQuery& Prepared(const std::string& text) {
        // The returned reference points into Statement and dies with the next Prepared or Execute.
        // If Prepare throws, the assignment never happens and the former statement stays in place.
        Statement = Program.Prepare(text);
        return *Statement->RootQuery;
    }

    // Prepares and executes with the callbacks of `heard`; answers the plan.
    std::string Execute(const std::string& text, Heard* heard = nullptr) {
        // Callbacks are registered between preparation and execution, so they hear only what
        // execution reports. `heard` is passed as a raw pointer and must outlive the run.
        Statement = Program.Prepare(text);
        if (heard != nullptr) {
            Statement->SetOnProgress(heard, Heard::OnProgress);
            Statement->SetOnDataLost(heard, Heard::OnDataLost);
        }
        TDataCursor* result = nullptr;
        std::string plan;
        // The two closing flags follow `heard`, so a run without a listener passes false for both.
        Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, true, plan, heard != nullptr,
                                    heard != nullptr);
        return plan;
    }

    // The table's field descriptors and index descriptors as stored.
    std::vector<TFieldDescriptor> TableFields(const std::string& name) {
        // Field positions start at 1, hence the loop bounds. Descriptors are copied out because
        // the cursor closes on return, which also leaves the table free for a following ALTER
        // TABLE.
        auto cursor = Program.Open(name);
        std::vector<TFieldDescriptor> fields;
        for (int32_t n = 1; n <= cursor->GetFieldCount(); ++n) fields.push_back(*cursor->GetPhysicalFieldDescriptorAt(n));
        return fields;
    }

    // Each value becomes one row with only the first field set; the remaining fields stay unset.
    // The cursor closes on return, so a statement that needs the table exclusively can follow
    // directly.
    void FillNumbers(const std::string& table, std::initializer_list<int32_t> values) {
        auto cursor = Program.Open(table);
        for (int32_t value : values) AppendRow(*cursor, {{value, {}}});
    }

    // Declared before Statement on purpose of lifetime: members are destroyed in reverse order, so
    // the statement goes before the program that prepared it.
    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Statement;
};

// ----- CREATE TABLE: descriptors -----

TEST_F(StructureTest, CreateTableBuildsOneFieldBlockPerColumnWithItsAttributes) {
    TDataQuery& query = Prepared(
        "CREATE TABLE t (a INTEGER DESCRIPTION 'the key' NOT NULL, b VARCHAR(20) DEFAULT 'x' MIN 'a' "
        "MAX 'z' CHARCASE UPPER, c DECIMAL(10,2) DEFAULT -1.5, d MEMO COMPRESS 6, e BYTES(8) NULLABLE, "
        "DESCRIPTION 'table text')");
    const std::vector<TFieldDescriptor>& fields = query.Structure().Fields;
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(FieldNumbers(fields), (std::vector<int16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(FieldNames(fields), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(fields[0].Type(), dtInteger);
    EXPECT_EQ(fields[0].Description(), "the key");
    EXPECT_TRUE(fields[0].Required());
    EXPECT_EQ(fields[1].Type(), dtString);
    EXPECT_EQ(fields[1].DeclaredSize(), 20);
    // CHARCASE UPPER is held as the number 2.
    EXPECT_EQ(fields[1].CharCase(), 2);
    EXPECT_EQ(fields[1].DefaultText(), "x");
    EXPECT_EQ(fields[1].MinimumText(), "a");
    EXPECT_EQ(fields[1].MaximumText(), "z");
    EXPECT_FALSE(fields[1].Required());
    // DECIMAL maps to dtBCD, and the second number in the parentheses, 2, becomes the decimals.
    // The default below is kept as text with its sign, "-1.5", rather than as a number.
    EXPECT_EQ(fields[2].Type(), dtBCD);
    EXPECT_EQ(fields[2].Decimals(), 2);
    EXPECT_EQ(fields[2].DefaultText(), "-1.5");
    EXPECT_EQ(fields[3].Type(), dtBlob);
    EXPECT_EQ(fields[3].Subtype(), dstMemo);
    EXPECT_EQ(fields[3].CompressionLevel(), 6);
    EXPECT_EQ(fields[4].Type(), dtBytes);
    EXPECT_EQ(fields[4].DeclaredSize(), 8);
    for (const TFieldDescriptor& field : fields) EXPECT_FALSE(field.Computed());
    // The table's own attributes, with the defaults where none is written.
    EXPECT_EQ(query.Structure().Description, "table text");
    EXPECT_EQ(query.Structure().IndexPageSize, 4096);
    EXPECT_EQ(query.Structure().BlobBlockSize, 512);
    EXPECT_EQ(query.Structure().UserMajorVersion, 1);
    EXPECT_EQ(query.Structure().LastAutoIncValue, -1);
}

// Where each index definition goes: the primary key into slot 0 wherever it
// is written, UNIQUE columns into secondary slots named after the column.
TEST_F(StructureTest, CreateTableIndexSlots) {
    // Primary is the expected key of slot 0. Secondary lists the name and key of each further slot
    // in order, so its element i is compared with slot i + 1.
    struct Case {
        const char* Text;
        std::vector<int16_t> Primary;
        std::vector<std::pair<std::string, std::vector<int16_t>>> Secondary;
    };
    // A table without a primary key still has slot 0 filled, with {-1}, the record id. The last
    // two cases show that pseudo-columns and column names are matched without regard to case:
    // recordhash and RECORDID give {-2, -1}, and B finds b as field 2.
    const Case cases[] = {
        {"CREATE TABLE t (a INTEGER, b VARCHAR(5))", {-1}, {}},
        {"CREATE TABLE t (a INTEGER UNIQUE, b INTEGER PRIMARY KEY)", {2}, {{"a", {1}}}},
        {"CREATE TABLE t (a INTEGER UNIQUE, b INTEGER UNIQUE, PRIMARY KEY (b, a))", {2, 1}, {{"a", {1}}, {"b", {2}}}},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (recordhash, RECORDID))", {-2, -1}, {}},
        {"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (B))", {2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const TTableDefinition& structure = Prepared(c.Text).Structure();
        EXPECT_EQ(KeyFields(structure.Indexes[0]), c.Primary);
        EXPECT_EQ(structure.Indexes[0].Name(), "");
        // IndexCount covers the secondary indexes only, neither slot 0 nor the text index. The
        // check is an ASSERT because the loop below indexes the slots by this size.
        ASSERT_EQ(structure.IndexCount, c.Secondary.size());
        for (size_t i = 0; i < c.Secondary.size(); ++i) {
            const TIndexDescriptor& index = structure.Indexes[i + 1];
            EXPECT_EQ(index.Name(), c.Secondary[i].first);
            EXPECT_TRUE(index.Unique());
            EXPECT_EQ(KeyFields(index), c.Secondary[i].second);
        }
        // No TEXT INDEX: the full-text block stays empty.
        EXPECT_EQ(structure.Indexes[TextIndexSlot].FieldCount(), 0);
        EXPECT_EQ(structure.Indexes[TextIndexSlot].Name(), "");
    }
}

TEST_F(StructureTest, IndexDefinitionFlagsReachTheDescriptor) {
    const TTableDefinition& structure =
        Prepared("CREATE TABLE t (a INTEGER, b VARCHAR(4), UNIQUE NOCASE PRIMARY KEY (a, b DESC) COMPRESS TRAILBYTE)")
            .Structure();
    // One descending column is enough to mark the whole index as descending: here only b is, so
    // Descending() is true while FieldDescending is false for position 0 and true for position 1.
    // Those positions count from 0, unlike field numbers. COMPRESS TRAILBYTE is held as 2.
    const TIndexDescriptor& primary = structure.Indexes[0];
    EXPECT_TRUE(primary.Unique());
    EXPECT_TRUE(primary.CaseInsensitive());
    EXPECT_EQ(primary.Compression(), 2);
    EXPECT_TRUE(primary.Descending());
    EXPECT_FALSE(primary.FieldDescending(0));
    EXPECT_TRUE(primary.FieldDescending(1));
}

TEST_F(StructureTest, TextIndexBecomesTheSysTextBlock) {
    const TTableDefinition& structure =
        Prepared("CREATE TABLE t (a INTEGER, b VARCHAR(10), c MEMO, TEXT INDEX (c, B))").Structure();
    // The key keeps the order written in the clause, so (c, B) gives {3, 2}. Compression 3 and the
    // missing key counts are set without any clause asking for them.
    const TIndexDescriptor& text = structure.Indexes[TextIndexSlot];
    EXPECT_EQ(text.Name(), "Sys Text");
    EXPECT_EQ(KeyFields(text), (std::vector<int16_t>{3, 2}));
    EXPECT_FALSE(text.Unique());
    EXPECT_FALSE(text.CaseInsensitive());
    EXPECT_FALSE(text.Descending());
    EXPECT_EQ(text.Compression(), 3);
    EXPECT_TRUE(text.NoKeyCounts());
}

// ----- CREATE TABLE: execution -----

TEST_F(StructureTest, CreatedTableReadsBackThroughTheCursor) {
    // Page size and block size are left out here, so the checks for 4096 and 512 show that the
    // prepared defaults really reach the stored table. The clauses after PRIMARY KEY follow
    // without commas.
    Execute(
        "CREATE TABLE t (id INTEGER NOT NULL, name VARCHAR(12) DEFAULT 'none', notes MEMO, "
        "PRIMARY KEY (id) TEXT INDEX (name, notes) STOP WORDS 'the a' DESCRIPTION 'people' "
        "USER MAJOR VERSION 3 USER MINOR VERSION 7 LAST AUTOINC 40)");
    EXPECT_EQ(Statement->RowsAffected, 0);
    auto cursor = Program.Open("t");
    ASSERT_EQ(cursor->GetFieldCount(), 3);
    EXPECT_EQ(cursor->GetFieldDescriptorAt(2)->Name(), "name");
    EXPECT_EQ(cursor->GetFieldDescriptorAt(2)->DefaultText(), "none");
    EXPECT_TRUE(cursor->GetFieldDescriptorAt(1)->Required());
    EXPECT_EQ(cursor->GetIndexPageSize(), 4096);
    EXPECT_EQ(cursor->GetBlobBlockSize(), 512);
    EXPECT_EQ(cursor->GetDescription(), "people");
    EXPECT_EQ(cursor->GetUserMajorVersion(), 3);
    EXPECT_EQ(cursor->GetUserMinorVersion(), 7);
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 40);
    EXPECT_FALSE(cursor->HasNoPrimaryKey());
    EXPECT_EQ(KeyFields(cursor->GetIndexDescriptor(0)), (std::vector<int16_t>{1}));
    EXPECT_EQ(KeyFields(cursor->GetIndexDescriptor(TextIndexSlot)), (std::vector<int16_t>{2, 3}));
    // The single string 'the a' is split into words, which gives the two entries counted below.
    const TLocaleStringList& stopWords = cursor->GetTextIndexStopWords();
    ASSERT_EQ(stopWords.Count(), 2);
}

TEST_F(StructureTest, CreateTableWithoutKeyGetsTheDefaultPrimaryIndexAndEngineTextParameters) {
    // Only c contributes a counted index, so GetIndexCount is 1 although slot 0 holds the default
    // key. The index is called "c" after its column and is found as "C", since the lookup ignores
    // case.
    Execute("CREATE TABLE t (a INTEGER, b VARCHAR(8), c VARCHAR(8) UNIQUE)");
    auto cursor = Program.Open("t");
    EXPECT_TRUE(cursor->HasNoPrimaryKey());
    EXPECT_EQ(cursor->GetIndexCount(), 1);
    EXPECT_TRUE(cursor->IndexExists("C"));
    // Without STOP WORDS the engine's default list stands.
    EXPECT_GT(cursor->GetTextIndexStopWords().Count(), 0);
}

// A table made by statement is used by statements: defaults fill the columns
// an INSERT leaves out (and an added column's rows), a UNIQUE column refuses a
// repeated value, ALTER TABLE keeps the rows and a renamed column its default.
TEST_F(StructureTest, CreatedTableTakesRowsByStatement) {
    // Follow qty through the test: row 2 omits it and gets 5, and row 1 writes 7. After the rename
    // to amount, row 3 omits it again and still gets 5, because REDEFINE wrote no new default.
    Program.Rows("CREATE TABLE t (id INTEGER PRIMARY KEY, code VARCHAR(4) UNIQUE, qty INTEGER DEFAULT 5)");
    Program.Rows("INSERT INTO t (id, code) VALUES (2, 'b')");
    Program.Rows("INSERT INTO t VALUES (1, 'a', 7)");
    // The value 'a' is already taken by row 1. The refused row must leave nothing behind, as id 3
    // is inserted again further down and has to be free.
    EXPECT_ANY_THROW(Program.Rows("INSERT INTO t VALUES (3, 'a', 0)"));
    Program.Rows("ALTER TABLE t ADD note VARCHAR(8) AT 2 DEFAULT 'n', REDEFINE qty amount INTEGER");
    Program.Rows("INSERT INTO t (id, code) VALUES (3, 'c')");
    EXPECT_EQ(Program.Rows("SELECT id, note, code, amount FROM t ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"1", "n", "a", "7"}, {"2", "n", "b", "5"}, {"3", "n", "c", "5"}}));
}

TEST_F(StructureTest, CreateTableOnAnExistingTable) {
    Execute("CREATE TABLE t (a INTEGER)");
    // EngineErrorOf answers a pair, the error code in `first` and the message in `second`. With IF
    // NOT EXISTS the same situation is no error, and the new definition is ignored: the table
    // keeps its column a and does not get b.
    EXPECT_EQ(EngineErrorOf([&] { Execute("CREATE TABLE t (b INTEGER)"); }).first, VARNOK_TABLEEXISTS);
    Execute("CREATE TABLE IF NOT EXISTS t (b INTEGER)");
    EXPECT_EQ(Statement->RowsAffected, 0);
    EXPECT_EQ(FieldNames(TableFields("t")), (std::vector<std::string>{"a"}));
}

// A definition the table operation refuses fails with its error and leaves no
// table behind.
TEST_F(StructureTest, TableOperationChecksTheDefinition) {
    // The second primary key is a nameless secondary index.
    EXPECT_EQ(EngineErrorOf([&] { Execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY)"); }).first,
              VARNOK_INVALIDINDEXNAME);
    // A compression level that does not fit a descriptor byte is not wrapped
    // into one that does.
    EXPECT_EQ(EngineErrorOf([&] { Execute("CREATE TABLE t (a MEMO COMPRESS 265)"); }).first, VARNOK_INVALIDFLDTYPE);
    // Both refused statements name t, so a table left over from the first would already have
    // turned the second error into VARNOK_TABLEEXISTS. The level 265 is chosen because cut to one
    // byte it would be 9 (265 - 256).
    EXPECT_FALSE(Program.Directory->TableExists("t", false, false));
}

TEST_F(StructureTest, MoreUniqueColumnsThanIndexSlotsAreRefused) {
    std::string text = "CREATE TABLE t (";
    // The loop runs up to and including MaxSecondaryIndexes, which makes exactly one UNIQUE column
    // more than there are secondary slots. The refusal already comes from preparation; nothing is
    // executed.
    for (int i = 0; i <= MaxSecondaryIndexes; ++i) text += (i ? ", c" : "c") + std::to_string(i) + " INTEGER UNIQUE";
    text += ", TEXT INDEX ())";
    EXPECT_EQ(EngineErrorOf([&] { Prepared(text); }).first, VARNOK_INDEXLIMIT);
}

TEST_F(StructureTest, IndexOfMoreColumnsThanADescriptorHoldsIsRefused) {
    std::string text = "CREATE TABLE t (c INTEGER, PRIMARY KEY (c";
    // One c is already written, so MaxIndexKeyFields further ones give a key one column too long.
    // Repeating a single column is enough, as the limit is on key entries and not on distinct
    // columns.
    for (int i = 0; i < MaxIndexKeyFields; ++i) text += ", c";
    text += "))";
    EXPECT_EQ(EngineErrorOf([&] { Prepared(text); }).first, VARNOK_INVALIDIDXDESC);
}

// The password of ENCRYPTED WITH is shown masked in the plan and never in a
// message.
TEST_F(StructureTest, EncryptionPasswordStaysOutOfPlanAndMessages) {
    const std::string plan = Execute("CREATE TABLE t (a INTEGER ENCRYPTED WITH 'sesame7')");
    EXPECT_NE(plan.find("ENCRYPTED WITH '********'"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("sesame7"), std::string::npos);
    // The same statement is run a second time to provoke an error after the password has been
    // parsed, when a message could quote the statement text.
    const auto error = EngineErrorOf([&] { Execute("CREATE TABLE t (a INTEGER ENCRYPTED WITH 'sesame7')"); });
    EXPECT_EQ(error.first, VARNOK_TABLEEXISTS);
    EXPECT_EQ(error.second.find("sesame7"), std::string::npos);
    // A password the table operation refuses is not shown either.
    const std::string tooLong(129, 'k');
    const auto refused = EngineErrorOf([&] { Execute("CREATE TABLE u (a INTEGER ENCRYPTED WITH '" + tooLong + "')"); });
    EXPECT_NE(refused.first, 0);
    // Searching for eight k's instead of all 129 also catches a message that quotes only a
    // shortened part of the password.
    EXPECT_EQ(refused.second.find(tooLong.substr(0, 8)), std::string::npos) << refused.second;

    // The session gets the table's present password before the ALTER and the new one before the
    // reopening, because each of them has to open an encrypted table.
    Program.Program.Session->AddPassword("sesame7");
    const std::string alterPlan = Execute("ALTER TABLE t ENCRYPTED WITH 'other9' NOBACKUP");
    EXPECT_NE(alterPlan.find("ENCRYPTED WITH '********'"), std::string::npos) << alterPlan;
    EXPECT_EQ(alterPlan.find("other9"), std::string::npos);
    Program.Program.Session->AddPassword("other9");
    auto cursor = Program.Open("t");
    EXPECT_TRUE(cursor->IsEncrypted());
    EXPECT_EQ(cursor->GetTablePassword(), "other9");
}

// ----- ALTER TABLE: descriptors -----

class AlterTest : public StructureTest {
protected:
    // Runs before each test on a fresh fixture. The fields a, b, c, d and e get the numbers 1 to
    // 5, so the first column added by an alteration is 6; the expected numbers in the tests below
    // rest on this.
    void SetUp() override {
        Execute("CREATE TABLE t (a INTEGER, b VARCHAR(10), c INTEGER, d INTEGER, e INTEGER, PRIMARY KEY (a) "
                "DESCRIPTION 'same')");
    }
};

TEST_F(AlterTest, AddedColumnsTakeNewNumbersAtTheirPosition) {
    // Items apply in the order written, and numbers are handed out the same way: x is 6, y is 7
    // and the new c is 8. Position 99 is beyond the end and means last. After x, y and the drop
    // the order is x a b d e y, and inserting c at 3 gives x a c b d e y.
    TDataQuery& query = Prepared("ALTER TABLE t ADD x INTEGER AT 1, ADD y VARCHAR(3) AT 99, DROP c, ADD c INTEGER AT 3");
    EXPECT_TRUE(query.DefinitionChanged);
    EXPECT_EQ(FieldNames(query.Structure().Fields), (std::vector<std::string>{"x", "a", "c", "b", "d", "e", "y"}));
    // A dropped field's number is never given to an added one.
    EXPECT_EQ(FieldNumbers(query.Structure().Fields), (std::vector<int16_t>{6, 1, 8, 2, 4, 5, 7}));
    EXPECT_EQ(query.Structure().Fields[6].DeclaredSize(), 3);
}

TEST_F(AlterTest, RedefineKeepsTheNumberAndSetsWhatItWrites) {
    TDataQuery& query = Prepared(
        "ALTER TABLE t REDEFINE b bb VARCHAR(30) AT 99 NOT NULL DEFAULT 'q', REDEFINE d AT 1, "
        "REDEFINE c DESCRIPTION 'count'");
    // Moving b to 99 gives a c d e bb, and moving d to 1 then gives d a c e bb, each column
    // carrying its old number along. The item for c writes a description only, so its type stays
    // INTEGER.
    const std::vector<TFieldDescriptor>& fields = query.Structure().Fields;
    EXPECT_EQ(FieldNames(fields), (std::vector<std::string>{"d", "a", "c", "e", "bb"}));
    EXPECT_EQ(FieldNumbers(fields), (std::vector<int16_t>{4, 1, 3, 5, 2}));
    EXPECT_EQ(fields[4].DeclaredSize(), 30);
    EXPECT_TRUE(fields[4].Required());
    EXPECT_EQ(fields[4].DefaultText(), "q");
    EXPECT_EQ(fields[2].Description(), "count");
    EXPECT_EQ(fields[2].Type(), dtInteger);
    // The primary key still names a by its number.
    EXPECT_EQ(KeyFields(query.Structure().Indexes[0]), (std::vector<int16_t>{1}));
}

// When something counts as a change: every written clause does, even one that
// repeats the table's value; a move alone and a skipped item do not.
TEST_F(AlterTest, WhatCountsAsAChange) {
    const std::pair<const char*, bool> cases[] = {
        {"ALTER TABLE t", false},
        {"ALTER TABLE t NOBACKUP", false},
        {"ALTER TABLE t REDEFINE b AT 1", false},
        {"ALTER TABLE t ADD IF NOT EXISTS B INTEGER", false},
        {"ALTER TABLE t DROP IF EXISTS zz, REDEFINE IF EXISTS zz INTEGER", false},
        {"ALTER TABLE t DESCRIPTION 'same'", true},
        {"ALTER TABLE t INDEX PAGE SIZE 4096", true},
        {"ALTER TABLE t USER MINOR VERSION 0", true},
        {"ALTER TABLE t LAST AUTOINC 9", true},
        {"ALTER TABLE t TEXT INDEX (b)", true},
        {"ALTER TABLE t REDEFINE b VARCHAR(10)", true},
        {"ALTER TABLE t DROP PRIMARY KEY", true},
    };
    // The cases are prepared but never executed, so each one is compared with the untouched table
    // from SetUp and their order does not matter.
    for (const auto& [text, changed] : cases) EXPECT_EQ(Prepared(text).DefinitionChanged, changed) << text;
}

TEST_F(AlterTest, UnwrittenAttributesComeFromTheTable) {
    // This one is executed, so its values are in the stored table when the next statement is
    // prepared. That statement writes none of them and has to pick them up from there.
    Execute("ALTER TABLE t INDEX PAGE SIZE 2048 BLOB BLOCK SIZE 1024 USER MAJOR VERSION 4");
    const TTableDefinition& structure = Prepared("ALTER TABLE t ADD z INTEGER").Structure();
    EXPECT_EQ(structure.IndexPageSize, 2048);
    EXPECT_EQ(structure.BlobBlockSize, 1024);
    EXPECT_EQ(structure.UserMajorVersion, 4);
    EXPECT_EQ(structure.Description, "same");
    EXPECT_FALSE(structure.Encrypted);
}

TEST_F(AlterTest, PrimaryKeyChanges) {
    // ADD on a table with a primary key is allowed once the key is dropped.
    const TTableDefinition& structure = Prepared("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (c DESC)").Structure();
    EXPECT_EQ(KeyFields(structure.Indexes[0]), (std::vector<int16_t>{3}));
    EXPECT_TRUE(structure.Indexes[0].Descending());
    EXPECT_EQ(KeyFields(Prepared("ALTER TABLE t REDEFINE PRIMARY KEY (b)").Structure().Indexes[0]),
              (std::vector<int16_t>{2}));
    // Dropping the key does not empty slot 0; it falls back to the record id, -1, as in a table
    // created without a key.
    EXPECT_EQ(KeyFields(Prepared("ALTER TABLE t DROP PRIMARY KEY").Structure().Indexes[0]), (std::vector<int16_t>{-1}));
}

// PRIMARY KEY and UNIQUE written as options of an added or redefined column.
TEST_F(AlterTest, ColumnIndexOptions) {
    // The secondary slots fill in the order of the items: u, the first added column, is field 6 in
    // slot 1, and the renamed c keeps number 3 in slot 2.
    const TTableDefinition& added = Prepared("ALTER TABLE t ADD u INTEGER UNIQUE, REDEFINE c cc INTEGER UNIQUE").Structure();
    ASSERT_EQ(added.IndexCount, 2);
    EXPECT_EQ(added.Indexes[1].Name(), "u");
    EXPECT_TRUE(added.Indexes[1].Unique());
    EXPECT_EQ(KeyFields(added.Indexes[1]), (std::vector<int16_t>{6}));
    // A renamed column's index is named and keyed after the new name.
    EXPECT_EQ(added.Indexes[2].Name(), "cc");
    EXPECT_EQ(KeyFields(added.Indexes[2]), (std::vector<int16_t>{3}));

    // REDEFINE with PRIMARY KEY replaces the key on a directly, whereas an added column may carry
    // the option only after a DROP PRIMARY KEY in the same statement.
    EXPECT_EQ(KeyFields(Prepared("ALTER TABLE t REDEFINE d PRIMARY KEY").Structure().Indexes[0]),
              (std::vector<int16_t>{4}));
    EXPECT_EQ(KeyFields(Prepared("ALTER TABLE t DROP PRIMARY KEY, ADD k INTEGER PRIMARY KEY").Structure().Indexes[0]),
              (std::vector<int16_t>{6}));
    // The options of a skipped item go with it.
    EXPECT_EQ(Prepared("ALTER TABLE t ADD IF NOT EXISTS a INTEGER UNIQUE").Structure().IndexCount, 0);
}

TEST_F(AlterTest, PrepareFailsWithTheMessageAtItsPlace) {
    // The column in the message is the 1-based place of the offending word, and the name is quoted
    // as typed. In the first case "ALTER TABLE t " fills columns 1 to 14, and the second X stands
    // at 34. A column dropped by an earlier item is unknown to the items after it, also inside a
    // key list.
    const std::pair<const char*, const char*> cases[] = {
        {"ALTER TABLE t ADD x INTEGER, ADD X INTEGER",
         "Duplicate X column not allowed in ALTER TABLE SQL statement at line 1, column 34"},
        {"ALTER TABLE t ADD k INTEGER PRIMARY KEY",
         "Cannot REDEFINE an existing primary index using the ADD keyword in ALTER TABLE SQL statement at line 1, "
         "column 29"},
        {"ALTER TABLE t DROP c, REDEFINE c INTEGER",
         "Expected column name but instead found c in ALTER TABLE SQL statement at line 1, column 32"},
        {"ALTER TABLE t DROP c, REDEFINE PRIMARY KEY (c)",
         "Expected column name but instead found c in ALTER TABLE SQL statement at line 1, column 45"},
        {"ALTER TABLE t TEXT INDEX (nosuch)",
         "Expected column name but instead found nosuch in ALTER TABLE SQL statement at line 1, column 27"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(Program.PrepareError(text), std::string("VARNOK Engine Error # 11949 SQL parsing error - ") + message)
            << text;
}

// ----- ALTER TABLE: execution -----

TEST_F(AlterTest, AlterationKeepsTheValuesOfKeptFields) {
    {
        // The inner block closes the cursor before the alteration, which needs the table
        // exclusively. The cells fill a, b and c; d and e stay unset.
        auto cursor = Program.Open("t");
        AppendRow(*cursor, {{1, {}}, {{}, "one"}, {10, {}}});
        AppendRow(*cursor, {{2, {}}, {{}, "two"}, {20, {}}});
    }
    Heard heard;
    Execute("ALTER TABLE t ADD x INTEGER AT 1, DROP d, REDEFINE b name VARCHAR(10) NOBACKUP", &heard);
    EXPECT_EQ(Statement->RowsAffected, 0);
    EXPECT_FALSE(heard.Progress.empty());
    auto cursor = Program.Open("t");
    // The first NULL is the new column x and the last is the never filled e. The value 10 of c has
    // to survive although a column was added before it and d behind it was removed.
    EXPECT_EQ(ResultRows(*cursor),
              (std::vector<std::vector<std::string>>{{"NULL", "1", "one", "10", "NULL"}, {"NULL", "2", "two", "20", "NULL"}}));
    EXPECT_EQ(FieldNames(TableFields("t")), (std::vector<std::string>{"x", "a", "name", "c", "e"}));
}

// Without NOBACKUP the old files stay beside the restructured table.
TEST_F(AlterTest, NoBackupDecidesWhetherTheOldFilesStay) {
    // Counts the directory entries from begin to end; a default-constructed iterator is the end.
    auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(Program.Folder.Os),
                             std::filesystem::directory_iterator());
    };
    const auto before = files();
    // The NOBACKUP run comes first because a kept backup would raise the count and spoil the
    // comparison with `before`.
    Execute("ALTER TABLE t ADD y INTEGER NOBACKUP");
    EXPECT_EQ(files(), before);
    Execute("ALTER TABLE t ADD z INTEGER");
    EXPECT_GT(files(), before);
}

// Full-text parameters the statement does not write stay as the table has them.
TEST_F(StructureTest, AlterKeepsUnwrittenTextIndexParameters) {
    Execute("CREATE TABLE t (a VARCHAR(20), b VARCHAR(20), TEXT INDEX (a) STOP WORDS 'of to in')");
    Execute("ALTER TABLE t TEXT INDEX (a, b)");
    auto cursor = Program.Open("t");
    EXPECT_EQ(KeyFields(cursor->GetIndexDescriptor(TextIndexSlot)), (std::vector<int16_t>{1, 2}));
    EXPECT_EQ(cursor->GetTextIndexStopWords().Count(), 3);
    // An open cursor would make the next ALTER TABLE fail, since a change needs the table
    // exclusively.
    cursor.reset();
    Execute("ALTER TABLE t TEXT INDEX (a, b) STOP WORDS ''");
    EXPECT_EQ(Program.Open("t")->GetTextIndexStopWords().Count(), 0);
}

// Field numbers change with every alteration: a statement prepared before
// another alteration still changes the fields it names.
TEST_F(AlterTest, PreparedStatementsFollowAnAlterationInBetween) {
    {
        auto cursor = Program.Open("t");
        AppendRow(*cursor, {{1, {}}, {{}, "one"}, {10, {}}});
    }
    // Both are prepared while b is at position 2 and c at 3. Adding x at 1 then puts a at position
    // 2, so a drop that went by the old position would remove a; the row check below shows that a
    // keeps its 1. For c the position goes from 3 to 4 and back to 3 once b is gone.
    auto dropB = Program.Prepare("ALTER TABLE t DROP b");
    auto indexC = Program.Prepare("CREATE INDEX ByC ON t (c)");
    Execute("ALTER TABLE t ADD x INTEGER AT 1");
    TDataCursor* result = nullptr;
    std::string plan;
    dropB->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    indexC->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    auto cursor = Program.Open("t");
    EXPECT_EQ(ResultRows(*cursor), (std::vector<std::vector<std::string>>{{"NULL", "1", "10", "NULL", "NULL"}}));
    EXPECT_EQ(cursor->GetFieldDescriptorAt(3)->Name(), "c");
    EXPECT_EQ(KeyFields(cursor->GetIndexDescriptor(1)), (std::vector<int16_t>{3}));
    cursor.reset();
    // Run again, the same statement finds its change made.
    EXPECT_EQ(EngineErrorOf([&] { dropB->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan); }).second,
              "VARNOK Engine Error # 11949 SQL parsing error - Expected column name but instead found b in ALTER TABLE "
              "SQL statement at line 1, column 20");
}

TEST_F(AlterTest, DataLostQuestionsReachTheStatement) {
    // Only a is filled, so both rows hold the same unset c, and a unique key on c must collide.
    FillNumbers("t", {1, 2});
    Heard heard;
    heard.Continue = false;
    Execute("ALTER TABLE t DROP PRIMARY KEY, ADD UNIQUE PRIMARY KEY (c)", &heard);
    EXPECT_FALSE(heard.DataLost.empty());
    // Stopped: the table is as it was.
    EXPECT_EQ(KeyFields(Program.Open("t")->GetIndexDescriptor(0)), (std::vector<int16_t>{1}));
}

// Nothing to change opens nothing; a change needs the table to itself.
TEST_F(AlterTest, OnlyAChangeNeedsTheTableExclusively) {
    Statement = Program.Prepare("ALTER TABLE t NOBACKUP");
    // Moving the first statement out keeps it alive when Statement is assigned again. Both have to
    // be prepared before `user` opens the table, as preparation needs it exclusively too.
    auto unchanged = std::move(Statement);
    Statement = Program.Prepare("ALTER TABLE t ADD z INTEGER");
    auto user = Program.Open("t");
    TDataCursor* result = nullptr;
    std::string plan;
    unchanged->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    EXPECT_EQ(EngineErrorOf([&] { Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan); }).first,
              VARNOK_OSEACCES);
    // Preparing reads the definition with the table to itself as well.
    EXPECT_EQ(EngineErrorOf([&] { Prepared("ALTER TABLE t ADD y INTEGER"); }).first, VARNOK_OSEACCES);
    user.reset();
    // Statement still holds the ADD z statement: the failed Prepared call threw before its
    // assignment. It can be run again after its own refusal, and the five fields become six.
    Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    EXPECT_EQ(TableFields("t").size(), 6u);
}

TEST_F(AlterTest, IfExistsOnAMissingTableDoesNothing) {
    // With no table to resolve against, even DROP q of an unknown column raises nothing, and the
    // field list stays empty. Without IF EXISTS the failure already comes from preparation.
    TDataQuery& query = Prepared("ALTER TABLE IF EXISTS nosuch ADD z INTEGER, DROP q");
    EXPECT_TRUE(query.Structure().Fields.empty());
    Execute("ALTER TABLE IF EXISTS nosuch ADD z INTEGER");
    EXPECT_FALSE(Program.Directory->TableExists("nosuch", false, false));
    EXPECT_NE(EngineErrorOf([&] { Prepared("ALTER TABLE nosuch ADD z INTEGER"); }).first, 0);
}

// ----- CREATE INDEX -----

TEST_F(AlterTest, CreateIndexResolvesAgainstTheTableAndBuildsTheIndex) {
    FillNumbers("t", {3, 1, 2});
    // Prepared only, never executed, so the index count at the end covers ByC alone. B resolves to
    // field 2 and recordid to -1, B DESC marks the whole index as descending, and DUPBYTE is held
    // as 1.
    TDataQuery& query = Prepared("CREATE NOCASE INDEX ByB ON t (B DESC, recordid) COMPRESS DUPBYTE");
    EXPECT_EQ(query.NewIndex.Name(), "ByB");
    EXPECT_EQ(KeyFields(query.NewIndex), (std::vector<int16_t>{2, -1}));
    EXPECT_TRUE(query.NewIndex.CaseInsensitive());
    EXPECT_TRUE(query.NewIndex.Descending());
    EXPECT_EQ(query.NewIndex.Compression(), 1);

    Heard heard;
    Execute("CREATE INDEX ByC ON t (c)", &heard);
    EXPECT_FALSE(heard.Progress.empty());
    auto cursor = Program.Open("t");
    EXPECT_TRUE(cursor->IndexExists("byc"));
    EXPECT_EQ(cursor->GetIndexCount(), 1);
}

TEST_F(AlterTest, CreateIndexIfNotExistsComparesNamesWithoutCase) {
    Execute("CREATE INDEX ByC ON t (c)");
    // The name alone decides: BYC matches ByC, so the statement does nothing although it asks for
    // a key on d instead of c. The same statement without IF NOT EXISTS is an error.
    Execute("CREATE INDEX IF NOT EXISTS BYC ON t (d)");
    EXPECT_EQ(Program.Open("t")->GetIndexCount(), 1);
    EXPECT_NE(EngineErrorOf([&] { Execute("CREATE INDEX BYC ON t (d)"); }).first, 0);
}

TEST_F(AlterTest, UniqueIndexOverDuplicatesAsksTheDataLostQuestion) {
    {
        auto cursor = Program.Open("t");
        // The fifth cell is e, so all three records share the key value 7 while a stays different.
        for (int32_t id : {1, 2, 3}) AppendRow(*cursor, {{id, {}}, {}, {}, {}, {7, {}}});
    }
    // Continue keeps its default of true, so the questions are answered with yes and the index is
    // built in spite of the violations, which the last check confirms.
    Heard heard;
    Execute("CREATE UNIQUE INDEX ByE ON t (e)", &heard);
    // Two of the three records break the key; each is put to the question.
    EXPECT_EQ(heard.DataLost, (std::vector<TDataLossCause>{dlKeyViolation, dlKeyViolation}));
    EXPECT_TRUE(Program.Open("t")->IndexExists("ByE"));
}

TEST_F(AlterTest, CreateIndexNeedsTheTableExclusively) {
    // The cursor is held in a named variable so that the table stays open during the preparation;
    // a temporary would be closed again before it starts.
    auto user = Program.Open("t");
    EXPECT_EQ(EngineErrorOf([&] { Prepared("CREATE INDEX ByC ON t (c)"); }).first, VARNOK_OSEACCES);
}

}  // namespace
}  // namespace varnok4_test
