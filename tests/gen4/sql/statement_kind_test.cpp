// The statement kind of a text is decided by its first keywords.
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Checks that the leading words of a text select the statement kind in either letter case, and
// that a wrong or absent second word is reported at its position.
TEST(StatementKind, FirstKeywordsChooseTheKind) {
    SqlProgram program;
    const struct {
        const char* Text;
        uint8_t Kind;
    } cases[] = {
        {"ROLLBACK", skRollback},
        {"commit", skCommit},
    };
    for (const auto& c : cases) EXPECT_EQ(program.Prepare(c.Text)->StatementKind, c.Kind) << c.Text;
}

TEST(StatementKind, UnknownSecondWordNamesWhatWasExpected) {
    SqlProgram program;
    // VIEW stands 7 characters into a text that starts at column 5, so the error names column 12.
    EXPECT_EQ(program.PrepareError("CREATE VIEW v", 3, 5),
              "VARNOK Engine Error # 11949 SQL parsing error - Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found VIEW in SQL "
              "statement at line 3, column 12");
    EXPECT_EQ(program.PrepareError("DROP"),
              "VARNOK Engine Error # 11949 SQL parsing error - Missing TABLE or INDEX in SQL statement at line 1, column 5");
}

}  // namespace
}  // namespace varnok4_test
