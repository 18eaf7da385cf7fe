// Lists of text lines: the text form, and one change notice per change or per bracket.
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/strings.h"

using namespace platform;

namespace {

// Counts the notices of one list by taking over its two handlers. They hold this object's address,
// so the counter has to stay where it was built while the list can still change.
struct TCounting {
    explicit TCounting(TStrings& list) {
        list.OnChanging = [this](TObject*) { ++Changing; };
        list.OnChange = [this](TObject*) { ++Changed; };
    }
    int Changing = 0;
    int Changed = 0;
};

TEST(StringsTest, TextSplitsAtEveryLineEndAndJoinsWithCrLf) {
    struct Case {
        const char* Text;
        std::vector<std::string> Lines;
    };
    // A line end closes a line rather than opening another: "\r\n" gives one empty line, and
    // "a\r\n\r\nb" gives one between a and b.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\nb\rc\r\n", {"a", "b", "c"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
    };
    for (const Case& c : cases) {
        TStringList list;
        list.SetText(c.Text);
        ASSERT_EQ(list.Count(), int(c.Lines.size())) << c.Text;
        std::string joined;
        for (int i = 0; i < list.Count(); ++i) {
            EXPECT_EQ(list.Strings(i), c.Lines[size_t(i)]) << c.Text;
            joined += c.Lines[size_t(i)] + "\r\n";
        }
        // Text() closes the last line too, so "a" reads back as "a\r\n".
        EXPECT_EQ(list.Text(), joined);
    }
}

TEST(StringsTest, EachChangeNotifiesOnceAndABracketOnceInAll) {
    TStringList list;
    TCounting count(list);
    list.Add("a");
    list.Put(0, "b");
    list.Delete(0);
    EXPECT_EQ(count.Changing, 3);
    EXPECT_EQ(count.Changed, 3);

    list.SetText("x\ny\nz");
    EXPECT_EQ(count.Changing, 4);
    EXPECT_EQ(count.Changed, 4);

    // A bracket in which nothing changes says nothing.
    list.BeginUpdate();
    list.EndUpdate();
    TStringList other;
    other.SetText("x\ny\nz");
    list.Clear();
    list.Assign(&other);
    // From 4, the empty bracket adds nothing, Clear one and Assign one, although Assign brings in
    // three lines.
    EXPECT_EQ(count.Changed, 6);
    EXPECT_EQ(list.Text(), "x\r\ny\r\nz\r\n");
    // The stored line is "y", so the search ignores case.
    EXPECT_EQ(list.IndexOf("Y"), 1);
    EXPECT_EQ(list.IndexOf("w"), -1);
}

TEST(StringsTest, IndexesOutsideTheListAreRefused) {
    TStringList list;
    list.Add("a");
    EXPECT_THROW(list.Strings(1), Exception);
    EXPECT_THROW(list.Put(-1, "b"), Exception);
    // Insert takes one index more than the others: with one line, 1 appends while 2 is refused.
    EXPECT_THROW(list.Insert(2, "b"), Exception);
    EXPECT_THROW(list.Delete(1), Exception);
    list.Insert(1, "b");
    EXPECT_EQ(list.Strings(1), "b");
}

}  // namespace
