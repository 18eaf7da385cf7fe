// The word primitives of the full-text index: the words a text is split into
// under the table's parameters, and the keys of slot 32 built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gen3/engine/cursor/data_cursor.h"
#include "tests/gen3/engine/cursor/cursor_fixture.h"

namespace varnok3::testing {
namespace {

class TTextWordsTest : public TCursorTest {
public:
    std::unique_ptr<TDataCursor> OpenNew() {
        TDataCursor creator(*Dir);
        creator.SetTableName("T");
        creator.SetExclusive(true);
        TCreateTableParams params = ThreeFields();
        creator.CreateTable(params);
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName("T");
        cursor->OpenCursor();
        return cursor;
    }
};

TEST_F(TTextWordsTest, SplitCountsEachWordOnceWithItsOccurrences) {
    auto cursor = OpenNew();
    TLanguageStringList words;
    const char* text = "cat Dog the CAT dog* cat";
    cursor->SplitWords(text, int32_t(std::strlen(text)), false, words);
    ASSERT_EQ(words.Count(), 3);  // stop words are the caller's to drop
    int index = 0;
    ASSERT_TRUE(words.Find("cat", index));
    EXPECT_EQ(words.Objects(index), 3);
    ASSERT_TRUE(words.Find("dog", index));
    EXPECT_EQ(words.Objects(index), 2);

    TLanguageStringList wild;
    cursor->SplitWords(text, int32_t(std::strlen(text)), true, wild);
    EXPECT_TRUE(wild.Find("dog*", index));
    // Only the given length is split.
    TLanguageStringList head;
    cursor->SplitWords(text, 3, false, head);
    ASSERT_EQ(head.Count(), 1);
    EXPECT_EQ(head[0], "cat");
}

TEST_F(TTextWordsTest, AWordKeyHoldsFieldUpperCasedWordAndRecordId) {
    auto cursor = OpenNew();
    uint8_t key[TDataCursor::WordKeySize + 1];
    key[TDataCursor::WordKeySize] = 0xEE;  // nothing is written past the key
    EXPECT_EQ(cursor->BuildWordKey(3, "dog", 0x01020304, key), 3);
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(std::memcmp(key + 3, "DOG\0\0", 5), 0);
    EXPECT_EQ(key[TDataCursor::WordKeySize], 0xEE);
    uint8_t other[TDataCursor::WordKeySize];
    // Field numbers and record IDs order as numbers, bytewise.
    cursor->BuildWordKey(4, "dog", 0x01020304, other);
    EXPECT_LT(std::memcmp(key, other, 3), 0);
    cursor->BuildWordKey(3, "dog", 0x01020305, other);
    EXPECT_EQ(std::memcmp(key, other, 64), 0);
    EXPECT_LT(std::memcmp(key, other, TDataCursor::WordKeySize), 0);
    // A longer word is cut to the key's 61 bytes.
    const std::string longWord(80, 'w');
    EXPECT_EQ(cursor->BuildWordKey(3, longWord, 1, other), TDataCursor::WordKeyWordSize);
    EXPECT_EQ(other[3 + 60], 'W');
}

}  // namespace
}  // namespace varnok3::testing
