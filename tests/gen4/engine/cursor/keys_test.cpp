// Keys of a cursor's current index, searches by key and by field values, and
// ranges, on real tables.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/keys_test_support.h"
#include "gen4/support/keys.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// ---- Key bytes ------------------------------------------------------------------

TEST_F(KeysTest, BuildKeyLaysOutNullBytesValuesAndTheRecordIdSuffix) {
    TKeyBuffer key{};
    std::vector<uint8_t> record = Row({"B", 10, "abc"});
    // This row is never appended, so its RecordID is set by hand; it comes back as the last four
    // bytes, 0x80, 0, 0, 7, of the non-unique key checked below.
    TDataCursor::SetRecordID(record.data(), 7);

    Cursor->SetIndexNumber(ByCodePart);  // (9 + 1) + (4 + 1), unique
    // MakeFilterIndex counts one NULL byte plus the compare size for each key field, and adds 4
    // bytes up front when the index is not unique. ByCodePart is unique, so 10 + 5 = 15 with no
    // RecordID at the end.
    ASSERT_EQ(Cursor->GetCurrentKeySize(), 15);
    Cursor->BuildKey(record.data(), key.data());
    // Each value follows a byte of 1 meaning not NULL, and short text is filled with zeros to its
    // 9 bytes. The integer 10 is stored high byte first with the sign bit toggled, so plain byte
    // order is also numeric order. Part is a descending field, yet its bytes are not inverted: the
    // direction has to be applied when keys are compared.
    const std::vector<uint8_t> codePart = {1, 'B', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0, 0, 10};
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 15), codePart);

    // Not unique: the RecordID follows, big-endian with the sign bit toggled;
    // case-insensitive: the text upper-cased.
    Cursor->SetIndexNumber(ByLabelNoCase);
    // 4 for the RecordID, 9 for the text and 1 for its NULL byte.
    ASSERT_EQ(Cursor->GetCurrentKeySize(), 14);
    // The filler shows that the zeros after ABC are written by BuildKey, and it leaves a
    // recognisable byte just past the key.
    key.fill(0xEE);
    Cursor->BuildKey(record.data(), key.data());
    const std::vector<uint8_t> label = {1, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 7};
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 14), label);
    EXPECT_EQ(key[14], 0xEE) << "nothing is written beyond the key size";

    // A NULL field keeps its NULL byte and value bytes zero.
    std::vector<uint8_t> noLabel = Row({"B", 10, std::nullopt});
    // The buffer still holds the ABC key from above, so ten zero bytes can only come from BuildKey
    // clearing the field, not from a fresh buffer.
    Cursor->SetIndexNumber(ByLabel);
    Cursor->BuildKey(noLabel.data(), key.data());
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 10), std::vector<uint8_t>(10, 0));
}

// KeyPrefixLength takes a number of whole fields and then a count of characters of the next one;
// the padding calls fill a key from a given offset to its end, so that a partial key can serve as
// the lower or upper bound of a search.
TEST_F(KeysTest, PrefixLengthsAndPaddingFollowEachFieldsOrder) {
    Cursor->SetIndexNumber(ByCodePart);
    EXPECT_EQ(Cursor->KeyPrefixLength(1, 0), 10);
    // The NULL byte counts as well: 1 + 3 characters.
    EXPECT_EQ(Cursor->KeyPrefixLength(0, 3), 4);
    // The whole Code field takes 10 bytes, then Part's NULL byte and two of its value bytes make
    // 13.
    EXPECT_EQ(Cursor->KeyPrefixLength(1, 2), 13);
    EXPECT_EQ(Cursor->KeyPrefixLength(0, 50), 10) << "a partial length never reaches the next field";
    // Asking for more fields than the index has gives the whole key.
    EXPECT_EQ(Cursor->KeyPrefixLength(9, 0), 15);

    // After the first field the descending Part pads low with 255, high with 0.
    TKeyBuffer key{};
    // 0x77 is neither padding value, so each byte that was left alone can be told from one that
    // was filled.
    key.fill(0x77);
    // In a descending field the largest bytes come first, so the bound that precedes every Part is
    // 255 and the one that follows them all is 0.
    Cursor->PadLowKey(key.data(), 10);
    EXPECT_EQ(key[9], 0x77);
    EXPECT_EQ(std::vector<uint8_t>(key.begin() + 10, key.begin() + 15), std::vector<uint8_t>(5, 255));
    EXPECT_EQ(key[15], 0x77) << "nothing is padded beyond the key size";
    Cursor->PadHighKey(key.data(), 10);
    EXPECT_EQ(std::vector<uint8_t>(key.begin() + 10, key.begin() + 15), std::vector<uint8_t>(5, 0));

    // Ascending text pads with the lowest and highest character (byte order
    // under locale 0); the RecordID of a non-unique key with 0 and 255.
    Cursor->SetIndexNumber(ByCode);
    key.fill(0x77);
    // Offset 2 keeps the NULL byte and one character. The other 8 text bytes and the 4 RecordID
    // bytes are padded, which makes 12.
    Cursor->PadHighKey(key.data(), 2);
    EXPECT_EQ(std::vector<uint8_t>(key.begin() + 2, key.begin() + 14), std::vector<uint8_t>(12, 255));
    // From offset 0 the NULL byte is padded too, so the lowest key starts where NULL values sort,
    // ahead of every text.
    Cursor->PadLowKey(key.data(), 0);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 14), std::vector<uint8_t>(14, 0));
}

// ---- Find ---------------------------------------------------------------------------

TEST_F(KeysTest, FindOnANonUniqueIndexIgnoresTheRecordId) {
    Cursor->SetIndexName("ByCode");
    std::vector<uint8_t> out(size_t(Cursor->GetRecordSize()));
    std::vector<uint8_t> search = Row({"B", 0, std::nullopt});
    // The rows with Code B have RecordIDs 1, 3 and 5. With 99 in the search record, an exact match
    // is possible only if the key's RecordID suffix is left out of the comparison.
    TDataCursor::SetRecordID(search.data(), 99);
    EXPECT_TRUE(Cursor->Find(false, search.data(), 0, false, 0, out.data()));
    EXPECT_EQ(PartOf(out.data()), 10) << "the first B by RecordID";
    // ByCode runs A 20, B 10, B 30, B 50 and so on, so the first B is the second record.
    EXPECT_EQ(Cursor->GetRecNo(), 2);

    std::vector<uint8_t> missing = Row({"BA", 0, std::nullopt});
    EXPECT_FALSE(Cursor->Find(false, missing.data(), 0, false, 0, nullptr));
    // The nearest flag does not change the answer, which is still false for a missing key; it
    // changes where the cursor ends up. BA sorts after every B and before C, whose Part is 40.
    EXPECT_FALSE(Cursor->Find(false, missing.data(), 0, true, 0, nullptr));
    EXPECT_EQ(CurrentPart(), 40) << "nearest: on the next key";
}

// A nearest search has no next key to stand on here, so the cursor must settle on the last one, E
// 70, and that record must still be readable instead of reporting the end of the table.
TEST_F(KeysTest, FindBeyondTheLastKeyStaysOnTheLastRecord) {
    Cursor->SetIndexName("ByCodePart");
    std::vector<uint8_t> above = Row({"Z", 0, std::nullopt});
    EXPECT_FALSE(Cursor->Find(false, above.data(), 0, true, 0, nullptr));
    EXPECT_EQ(CurrentPart(), 70);
    EXPECT_EQ(Cursor->GetRecNo(), 7);
    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    EXPECT_EQ(Cursor->GetCurRecord(record.data()), FetchOk);
}

TEST_F(KeysTest, FindWithAPartialLengthMatchesTheLeadingCharacters) {
    struct Case {
        const char* Index;
        const char* Value;
        bool Found;
        int32_t Part;  // of the record found
    };
    const Case cases[] = {
        {"ByLabel", "AB", true, 10},        // ABX; abc sorts after every capital
        {"ByLabelNoCase", "AB", true, 20},  // abc keys as ABC, before ABX
        {"ByLabelNoCase", "ab", true, 20},
        {"ByLabel", "ZY", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Index) + " " + c.Value);
        Cursor->SetIndexName(c.Index);
        std::vector<uint8_t> search = Row({std::nullopt, 0, std::string(c.Value)});
        std::vector<uint8_t> out(size_t(Cursor->GetRecordSize()));
        // The length 2 limits the comparison to two characters of Label. The labels ABX and abc
        // are three long, so a whole-value search for AB would find neither.
        EXPECT_EQ(Cursor->Find(false, search.data(), 0, false, 2, out.data()), c.Found);
        if (c.Found) {
            EXPECT_EQ(PartOf(out.data()), c.Part);
        }
    }
}

TEST_F(KeysTest, FindAGivenKeyAndOnAPrefixOfFields) {
    Cursor->SetIndexName("ByCodePart");
    std::vector<uint8_t> record = Row({"B", 30, std::nullopt});
    TKeyBuffer key{};
    Cursor->BuildKey(record.data(), key.data());
    // With the first argument true the data is a finished key, as BuildKey wrote it, and not a
    // record buffer.
    EXPECT_TRUE(Cursor->Find(true, key.data(), 0, false, 0, nullptr));
    EXPECT_EQ(CurrentPart(), 30);
    // One field of two: the first B in index order, whose Part is the largest.
    EXPECT_TRUE(Cursor->Find(false, record.data(), 1, false, 0, nullptr));
    // The search record still holds Part 30, but with a field count of 1 it is not compared. Among
    // the B keys the descending Part gives 50, 30, 10, so 50 is met first.
    EXPECT_EQ(CurrentPart(), 50);
    // A null search buffer is answered with false and not with an exception.
    EXPECT_FALSE(Cursor->Find(false, nullptr, 0, false, 0, nullptr));
}

// ---- Exact and nearest searches of the SQL engine -------------------------------

TEST_F(KeysTest, FindRecordByKeyAndSeekNearest) {
    Cursor->SetIndexName("ByCode");
    std::vector<uint8_t> out(size_t(Cursor->GetRecordSize()));
    std::vector<uint8_t> c = Row({"C", 0, std::nullopt});
    EXPECT_TRUE(Cursor->FindRecordByKey(c.data(), out.data()));
    EXPECT_EQ(PartOf(out.data()), 40);
    std::vector<uint8_t> x = Row({"X", 0, std::nullopt});
    EXPECT_FALSE(Cursor->FindRecordByKey(x.data(), out.data()));

    Cursor->SetIndexName("ByCodePart");
    std::vector<uint8_t> b = Row({"B", 0, std::nullopt});
    // As in Find with one field, only Code is compared; the 0 in Part plays no role.
    EXPECT_TRUE(Cursor->SeekNearest(b.data(), 1));
    EXPECT_EQ(CurrentPart(), 50);
    std::vector<uint8_t> ba = Row({"BA", 0, std::nullopt});
    EXPECT_FALSE(Cursor->SeekNearest(ba.data(), 1));
    EXPECT_EQ(CurrentPart(), 40) << "on the next key";
    std::vector<uint8_t> z = Row({"Z", 0, std::nullopt});
    // The answer is not checked here, only the position: the seek must step back from the end to
    // the last key and leave Eof clear, or the current record could not be read.
    Cursor->SeekNearest(z.data(), 1);
    EXPECT_EQ(CurrentPart(), 70) << "past the end: the last key";
    EXPECT_FALSE(Cursor->GetTree().Position.Eof);
    // Null data gives false here as well.
    EXPECT_FALSE(Cursor->SeekNearest(nullptr, 1));
}

// ---- Locate ---------------------------------------------------------------------------

TEST_F(KeysTest, LocatePicksTheFirstIndexLedByTheFields) {
    const int16_t codePart[] = {1, 2};
    const int16_t partCode[] = {2, 1};
    const int16_t label[] = {3};
    // The answer is an index slot. Slot 0 is the primary index on the RecordID and the named
    // indexes follow in definition order.
    EXPECT_EQ(Cursor->FindLocateIndex(2, codePart, false), ByCodePart);
    // Both ByCode and ByCodePart lead with Code; the lower slot wins.
    EXPECT_EQ(Cursor->FindLocateIndex(1, codePart, false), ByCode);
    // The order of the fields counts: ByPartDesc leads with Part but has no Code after it, and
    // ByCodePart has the two the other way round.
    EXPECT_EQ(Cursor->FindLocateIndex(2, partCode, false), -1);
    EXPECT_EQ(Cursor->FindLocateIndex(1, label, false), ByLabel);
    // A case-insensitive search cannot use ByLabel, although it comes first, because its keys keep
    // upper and lower case apart.
    EXPECT_EQ(Cursor->FindLocateIndex(1, label, true), ByLabelNoCase);
    const int16_t part[] = {2};
    EXPECT_EQ(Cursor->FindLocateIndex(1, part, true), ByPartDesc) << "case matters only for text";
    const int16_t recordId[] = {RecordIdFieldNumber};
    EXPECT_EQ(Cursor->FindLocateIndex(1, recordId, false), 0);
}

TEST_F(KeysTest, LocateThroughAFilterFindsWhatTheIndexFinds) {
    Cursor->SetIndexName("ByCode");
    // Where no index fits, Locate searches through a filter of its own. The counts before and
    // after show that it is taken away again, whether or not something was found.
    const size_t filtersBefore = Cursor->GetFilters().size();
    // The row that matches is B 30 ZZ. The lower-case zz makes the case-insensitive cases succeed
    // and the case-sensitive ones fail.
    std::vector<uint8_t> values = Row({"B", 30, "zz"});
    std::vector<uint8_t> out(size_t(Cursor->GetRecordSize()));
    struct Case {
        std::vector<int16_t> Fields;
        bool CaseInsensitive;
        int32_t Part;  // -1: nothing found
    };
    const Case cases[] = {
        {{1, 2}, false, 30},  // through ByCodePart
        {{2, 1}, false, 30},  // no index leads with Part, Code: a filter
        {{3}, true, 30},      // ByLabelNoCase finds ZZ for zz
        {{3, 2}, true, 30},   // a filter, case-insensitive
        {{3}, false, -1},     // ByLabel: no zz
        {{3, 2}, false, -1},  // a filter: no zz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Fields) + (c.CaseInsensitive ? " no case" : ""));
        // Each case starts from the same place, so that a position left by the one before cannot
        // pass for a result.
        Cursor->SetToBegin();
        const bool found = Cursor->Locate(int32_t(c.Fields.size()), c.Fields.data(), values.data(),
                                          c.CaseInsensitive, 0, out.data());
        EXPECT_EQ(found, c.Part >= 0);
        if (found) {
            EXPECT_EQ(PartOf(out.data()), c.Part);
            EXPECT_EQ(CurrentPart(), c.Part);
            EXPECT_EQ(Cursor->GetIndexNumber(), ByCode) << "the cursor keeps its index";
            // The record number counts in ByCode even when another index did the search: A 20, B
            // 10, B 30 puts the row third.
            EXPECT_EQ(Cursor->GetRecNo(), 3) << "and its record number in it";
        }
        EXPECT_EQ(Cursor->GetFilters().size(), filtersBefore);
        // All seven records are in view again, so no filter is left narrowing the table.
        EXPECT_EQ(Cursor->GetRecordCount(), 7);
    }
}

TEST_F(KeysTest, LocateWithAPartialLengthOnTheLastField) {
    Cursor->SetIndexName("ByCode");
    std::vector<uint8_t> values = Row({"B", 0, "MMX"});
    const int16_t label[] = {3};
    const int16_t partLabel[] = {2, 3};
    // The first two characters of MMX match the label MM. The Part of 0 in the values is ignored
    // because the field list names only Label.
    EXPECT_TRUE(Cursor->Locate(1, label, values.data(), false, 2, nullptr));  // through ByLabel
    EXPECT_EQ(CurrentPart(), 50);
    values = Row({"B", 50, "MMX"});
    Cursor->SetToBegin();
    // The partial length belongs to the last field alone: Part must equal 50 in full while Label
    // is compared on two characters.
    EXPECT_TRUE(Cursor->Locate(2, partLabel, values.data(), false, 2, nullptr));  // a filter
    EXPECT_EQ(CurrentPart(), 50);
    // With three characters MMX no longer matches MM, although Part still does.
    EXPECT_FALSE(Cursor->Locate(2, partLabel, values.data(), false, 3, nullptr));
}

TEST_F(KeysTest, AFailedLocateLeavesTheCursorWhereItStood) {
    Cursor->SetIndexName("ByCode");
    std::vector<uint8_t> c = Row({"C", 0, std::nullopt});
    ASSERT_TRUE(Cursor->Find(false, c.data(), 0, false, 0, nullptr));
    // C is the fifth key of ByCode, after A and the three Bs, so a cursor reset to the start or
    // the end would show in the checks below.
    const int32_t recNo = Cursor->GetRecNo();
    std::vector<uint8_t> values = Row({"Z", 99, "QQ"});
    const int16_t partCode[] = {2, 1};  // a filter
    const int16_t codePart[] = {1, 2};  // ByCodePart, borrowed for the search
    // The two field orders take the two routes of Locate. Both must put the position back, and the
    // borrowed index must also be exchanged for ByCode again.
    for (const int16_t* fields : {partCode, codePart}) {
        EXPECT_FALSE(Cursor->Locate(2, fields, values.data(), false, 0, nullptr));
        EXPECT_EQ(CurrentPart(), 40);
        EXPECT_EQ(Cursor->GetRecNo(), recNo);
        EXPECT_EQ(Cursor->GetIndexNumber(), ByCode);
    }
}

TEST_F(KeysTest, LocateUnderARangeOnAnotherIndexStaysInTheRange) {
    Cursor->SetIndexName("ByCode");
    std::vector<uint8_t> b = Row({"B", 0, std::nullopt});
    Cursor->SetRange(false, b.data(), 0, b.data(), 0);
    // Both ends are the same Code, yet all three Bs are inside: the ends do not pin the RecordID
    // that a non-unique key carries.
    ASSERT_EQ(Cursor->GetRecordCount(), 3);
    const int16_t label[] = {3};
    std::vector<uint8_t> mm = Row({std::nullopt, 0, "MM"});
    EXPECT_TRUE(Cursor->Locate(1, label, mm.data(), false, 0, nullptr));  // ByLabel leads: a filter
    // The label MM belongs to B 50, which lies within the range. Searching through ByLabel would
    // leave the range, as it is defined on ByCode keys.
    EXPECT_EQ(CurrentPart(), 50);
    std::vector<uint8_t> aaa = Row({std::nullopt, 0, "AAA"});  // Code C: outside the range
    // AAA exists in the table but belongs to C 40, so the range has to win over the match, and the
    // cursor stays on B 50.
    EXPECT_FALSE(Cursor->Locate(1, label, aaa.data(), false, 0, nullptr));
    EXPECT_EQ(CurrentPart(), 50);
    EXPECT_EQ(Cursor->GetRecordCount(), 3);
    EXPECT_TRUE(Cursor->GetFilters().empty());
}

// ---- Ranges -----------------------------------------------------------------------------

TEST_F(KeysTest, APrefixRangeCoversEveryKeyThatStartsWithItsFields) {
    Cursor->SetIndexName("ByCodePart");
    std::vector<uint8_t> b = Row({"B", 0, std::nullopt});
    std::vector<uint8_t> d = Row({"D", 0, std::nullopt});
    // One field at each end leaves Part out. If the 0 in Part counted, the start would sort after
    // B 50, B 30 and B 10, since Part descends, and the range would lose them.
    Cursor->SetRange(false, b.data(), 1, d.data(), 1);
    EXPECT_EQ(Cursor->GetRecordCount(), 5);
    EXPECT_EQ(ViewParts(), (std::vector<int32_t>{50, 30, 10, 40, 60}));
    Cursor->SetToBegin();
    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    ASSERT_EQ(Cursor->GetNextRecord(record.data()), FetchOk);
    // Record numbers count from the start of the range: B 50 is the second key of the index but
    // the first record here.
    EXPECT_EQ(Cursor->GetRecNo(), 1);

    Cursor->ResetRange();
    EXPECT_EQ(Cursor->GetRecordCount(), 7);
    EXPECT_FALSE(Cursor->Position.RangeActive);
}

TEST_F(KeysTest, RangeEndsLeftOpenHonourDescendingFields) {
    Cursor->SetIndexName("ByPartDesc");
    std::vector<uint8_t> thirty = Row({std::nullopt, 30, std::nullopt});
    // The index runs from 70 down to 10, so an open start means from the largest Part, and the
    // range ends at 30, inclusive.
    Cursor->SetRange(false, nullptr, 0, thirty.data(), 0);
    EXPECT_EQ(ViewParts(), (std::vector<int32_t>{70, 60, 50, 40, 30}));
    Cursor->SetRange(false, thirty.data(), 0, nullptr, 0);
    EXPECT_EQ(ViewParts(), (std::vector<int32_t>{30, 20, 10}));
    // With both ends open the range covers the whole index.
    Cursor->SetRange(false, nullptr, 0, nullptr, 0);
    EXPECT_EQ(Cursor->GetRecordCount(), 7);

    // A given key of zero bytes is the all-NULL key: past the end of a
    // descending index, and in an ascending one only the NULL label.
    TKeyBuffer zero{};
    Cursor->SetRange(true, zero.data(), 0, zero.data(), 0);
    EXPECT_EQ(Cursor->GetRecordCount(), 0);
    Cursor->SetIndexName("ByLabel");
    Cursor->SetRange(true, zero.data(), 0, zero.data(), 0);
    // Only the row with Code E has a NULL label, and its Part is 70.
    EXPECT_EQ(ViewParts(), (std::vector<int32_t>{70}));
}

TEST_F(KeysTest, AnEmptyRangeHasNoRecords) {
    Cursor->SetIndexName("ByCode");
    std::vector<uint8_t> from = Row({"BA", 0, std::nullopt});
    std::vector<uint8_t> to = Row({"BZ", 0, std::nullopt});
    // BA and BZ both fall between B and C, where the table has no Code. The range is valid but
    // holds nothing.
    Cursor->SetRange(false, from.data(), 0, to.data(), 0);
    EXPECT_EQ(Cursor->GetRecordCount(), 0);
    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    EXPECT_EQ(Cursor->GetNextRecord(record.data()), VARNOK_EOF);
    // Even a nearest search has no record to offer inside an empty range.
    EXPECT_FALSE(Cursor->Find(false, from.data(), 0, true, 0, nullptr));
}

// Single-field unique text keys: both ends of a range are inclusive.
TEST(CursorRangeTest, BothEndsOfARangeAreInclusive) {
    CursorProgram program;
    std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "Letter", dtString, 4)});
    CursorTableDefinition definition(fields, {MakeFilterIndex(fields, "", {{1}}, true)});
    program.MakeTable("Letters", definition);
    auto cursor = program.Open("Letters");
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    auto put = [&](const char* letter) {
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(1, record.data(), letter);
    };
    // The letters are appended out of order, so the sorted result below must come from the index
    // and not from the order of insertion.
    for (const char* letter : {"DA", "A", "C", "BB", "E", "B", "D"}) {
        put(letter);
        cursor->AppendRecord(record.data());
    }
    std::vector<uint8_t> start(record.size());
    std::vector<uint8_t> end(record.size());
    put("B");
    // The same buffer is filled for every letter, so each end has to be copied out before the next
    // put overwrites it.
    start = record;
    put("D");
    end = record;
    // In index order the table reads A, B, BB, C, D, DA, E. DA starts with D but is a longer text
    // and sorts after it, so it falls outside, while D itself is included.
    cursor->SetRange(false, start.data(), 0, end.data(), 0);
    std::vector<std::string> letters;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == FetchOk) letters.emplace_back(reinterpret_cast<char*>(&record[26]));
    EXPECT_EQ(letters, (std::vector<std::string>{"B", "BB", "C", "D"}));
    cursor->ResetRange();
    EXPECT_EQ(cursor->GetRecordCount(), 7);
}

// The test program's table: a range over index records 5 to 8 after a reopen.
TEST(CursorRangeTest, ARangeOverRecordIdsFiveToEight) {
    CursorProgram program;
    CursorTableDefinition definition(EvenOddFields());
    program.MakeTable("varnok4table", definition);
    {
        // The cursor lives in this inner block so that it is gone before the table is opened
        // again; the range then works on what was stored.
        auto cursor = program.Open("varnok4table");
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int i = 1; i <= 20; ++i) {
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(1, record.data(), i % 2 == 0 ? "Even" : "Odd");
            cursor->AppendRecord(record.data());
        }
    }
    auto cursor = program.Open("varnok4table");
    ASSERT_EQ(cursor->GetRecordCount(), 20);
    std::vector<uint8_t> start(size_t(cursor->GetRecordSize()));
    std::vector<uint8_t> end(start.size());
    // The range is on the RecordID, so it is the only value the two buffers need; the rest stays
    // zero.
    TDataCursor::SetRecordID(start.data(), 5);
    TDataCursor::SetRecordID(end.data(), 8);
    cursor->SetRange(false, start.data(), 0, end.data(), 0);
    // RecordIDs 5, 6, 7 and 8: both ends count.
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    std::vector<uint8_t> record(start.size());
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
    // The record number is relative to the range while the RecordID stays that of the row, so the
    // first record is number 1 with RecordID 5.
    EXPECT_EQ(cursor->GetRecNo(), 1);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 5);
    cursor->ResetRange();
    EXPECT_EQ(cursor->GetRecordCount(), 20);
}

// ---- Collation -----------------------------------------------------------------------------

TEST(CursorKeyOrderTest, Locale0OrdersTextByBytesOtherLocalesByCollation) {
    struct Case {
        uint32_t LocaleId;
        std::vector<std::string> Order;
    };
    // By bytes every capital sorts before every small letter, B being 0x42 and a 0x61, so Banana
    // leads. A collation compares the letters first and puts it between the other two.
    const Case cases[] = {
        {0, {"Banana", "apple", "cherry"}},
        {1033, {"apple", "Banana", "cherry"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.LocaleId);
        CursorProgram program;
        std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "Name", dtString, 10)});
        CursorTableDefinition definition(fields, {MakeFilterIndex(fields, "", {{1}}, true)});
        // The locale has to be set before MakeTable, which creates the table from this definition.
        definition.Files.LocaleId = c.LocaleId;
        program.MakeTable("Fruit", definition);
        auto cursor = program.Open("Fruit");
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        // This order matches neither expected result, so a walk in insertion order would fail
        // under both locales.
        for (const char* name : {"cherry", "apple", "Banana"}) {
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(1, record.data(), name);
            cursor->AppendRecord(record.data());
        }
        std::vector<std::string> order;
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == FetchOk)
            order.emplace_back(reinterpret_cast<char*>(&record[26]));
        EXPECT_EQ(order, c.Order);

        // A range from a up to b holds the a-words only under the collation.
        std::vector<uint8_t> from(record.size());
        std::vector<uint8_t> to(record.size());
        cursor->InitRecordBuffer(from.data());
        cursor->PutField(1, from.data(), "a");
        cursor->InitRecordBuffer(to.data());
        cursor->PutField(1, to.data(), "b");
        cursor->SetRange(false, from.data(), 0, to.data(), 0);
        // The count is 1 under both locales, but for different reasons. By bytes Banana lies below
        // a; under the collation it lies above the shorter b. In both, cherry comes after b.
        EXPECT_EQ(cursor->GetRecordCount(), 1);
        cursor->SetToBegin();
        ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
        EXPECT_STREQ(reinterpret_cast<char*>(&record[26]), "apple");
    }
}

}  // namespace
}  // namespace varnok4_test
