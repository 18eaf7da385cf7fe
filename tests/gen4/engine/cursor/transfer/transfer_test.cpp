// Delimited text import and export: files written and read on a real table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/cursor/editing_test_support.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/support/dates.h"
#include "gen4/support/values.h"
#include "platform/datetime.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

// Fields of the items table, one of each kind the transfer treats apart.
enum ItemField : int32_t { Id = 1, Name, Price, Cost, Day, At, Stamp, Flag, Big, Note };

std::vector<TFieldDescriptor> ItemFields() {
    TFieldDescriptor name = MakeField(Name, "Name", dtString, 20);
    // The default is what an empty Name column receives on import, so the line "," gives a record
    // without an Id whose name is "none".
    name.SetDefaultText("none");
    TFieldDescriptor cost = MakeField(Cost, "Cost", dtBCD);
    cost.SetDecimals(2);
    SetFieldPhysicalScale(cost);
    return LayOut({MakeField(Id, "Id", dtInteger), name, MakeField(Price, "Price", dtFloat), cost,
                   MakeField(Day, "Day", dtDate), MakeField(At, "At", dtTime), MakeField(Stamp, "Stamp", dtTimestamp),
                   MakeField(Flag, "Flag", dtBoolean), MakeField(Big, "Big", dtLargeInt),
                   MakeField(Note, "Note", dtBlob, 0, dstMemo)});
}

// The items table: primary index on RecordID, unique index ById.
struct ItemsDefinition {
    // Fields is declared before Definition and so is ready when the definition and the index are
    // built from it. Swapping the two members would read an unbuilt vector.
    ItemsDefinition()
        : Fields(ItemFields()),
          Definition(Fields, {TIndexDescriptor::DefaultPrimary(), editing::MakeEditIndex(Fields, "ById", {Id}, true)}) {}
    std::vector<TFieldDescriptor> Fields;
    CursorTableDefinition Definition;
};

// The place of ById in the definition's index list, where the primary index is 0.
constexpr int32_t ByIdIndex = 1;

// Binary mode keeps CR and LF as they are in the file, so the tests can compare line ends exactly.
// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that is closed at the end of the statement, so the content is on file
// before an import opens it. Earlier content is replaced.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

struct ErrorSeen {
    uint16_t Code = 0;
    std::string MessageText;
    std::string FieldName;
    int32_t Line = 0;
    int32_t Column = 0;
};

// A call that succeeds gives an ErrorSeen with code 0 and empty texts. Only engine errors are
// caught; other exceptions go on to the test framework and fail the test.
template <class Call>
ErrorSeen ErrorOf(Call&& call) {
    try {
        call();
    } catch (const EVARNOKEngineError& e) {
        return {e.ErrorCode, e.MessageText, e.FieldName, e.Line, e.Column};
    }
    return {};
}

class TransferTest : public ::testing::Test {
protected:
    TransferTest() { Fresh("Items"); }

    // A new empty table of the items definition, open in `Cursor`.
    void Fresh(const std::string& name) {
        // The old cursor is closed before the next table is made and opened. Callbacks, filters
        // and the chosen index belong to that cursor, so a test must set them again after this
        // call.
        Cursor.reset();
        Program.MakeTable(name, Items.Definition);
        Cursor = Program.Open(name);
    }

    std::string File(const std::string& name = "items.txt") const { return Program.Folder.OsPath(name); }

    // Copies of the cursor's descriptors of the named fields; "" is an unused
    // column, an unknown name a descriptor with only that name.
    std::vector<TFieldDescriptor> Columns(const std::vector<std::string>& names) {
        std::vector<TFieldDescriptor> columns;
        for (const std::string& name : names) {
            TFieldDescriptor column;
            if (Cursor->FieldExists(name))
                column = *Cursor->FindFieldByName(name);
            else
                column.SetName(name);
            columns.push_back(column);
        }
        return columns;
    }

    // The content goes through a real file that each call overwrites. The formats are fixed here;
    // tests that need others call ImportTable themselves. The result is the number of imported
    // records.
    int32_t Import(const std::string& content, const std::vector<std::string>& names = {"Id", "Name"},
                   bool readHeaders = false, char delimiter = ',') {
        WriteFile(File(), content);
        return Cursor->ImportTable(File(), delimiter, Columns(names), "yyyy-mm-dd", "hh:mm:ss.zzz", '.', readHeaders,
                                   false);
    }

    int32_t Export(const std::vector<std::string>& names, bool writeHeaders = false, char delimiter = ',',
                   const std::string& dateFormat = "yyyy-mm-dd", const std::string& timeFormat = "hh:mm:ss.zzz",
                   char separator = '.') {
        return Cursor->ExportTable(File("out.txt"), delimiter, Columns(names), dateFormat, timeFormat, separator,
                                   writeHeaders, false);
    }

    // "<Id>:<Name>" of each record in RecordID order, NULL shown as "-".
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == 0) {
            int32_t id = 0;
            // Name holds 20 characters and a terminator, so 32 bytes are enough. Both buffers are
            // made anew for each record, so no value carries over from the one before.
            char name[32] = {};
            bool idNull = true, nameNull = true;
            Cursor->GetField(Id, record.data(), &id, idNull);
            Cursor->GetField(Name, record.data(), name, nameNull);
            rows.push_back((idNull ? "-" : std::to_string(id)) + ":" + (nameNull ? "-" : name));
        }
        return rows;
    }

    // The callback sets fields on an initialised record, so a field it leaves out keeps its
    // initial state. The tests use this to leave NULLs to be exported.
    void Append(const std::function<void(uint8_t*)>& fill) {
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->InitRecordBuffer(record.data());
        fill(record.data());
        Cursor->AppendRecord(record.data());
    }

    void AppendItem(int32_t id, const char* name) {
        Append([&](uint8_t* r) {
            Cursor->PutField(Id, r, &id);
            Cursor->PutField(Name, r, name);
        });
    }

    ItemsDefinition Items;
    CursorProgram Program;
    // Declared after Program and Items, so it is closed before the program and the definition it
    // was opened from are destroyed.
    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(TransferTest, ImportAppendsLinesOrStopsAtTheFirstBadOne) {
    struct Case {
        std::string Content;
        std::vector<std::string> Rows;
        std::string Message{};  // empty: no error
        int32_t Line = 0, Column = 0;
    };
    const Case cases[] = {
        {"1,a\r\n2,b\r\n", {"1:a", "2:b"}},
        {"1,a\n2, b c \n3,\"x\"", {"1:a", "2:b c", "3:x"}},  // bare LF; last line without line end
        {",\r\n\r\n\n4,\"say \"\"hi\"\"\"\r\n", {"-:none", "4:say \"hi\""}},  // defaults; empty lines
        {"", {}},
        {"1,a,x\r\n", {}, "Invalid number of fields", 1, 5},
        {"1,a\r\nx,b\r\n", {"1:a"}, "Invalid expression x found ", 2, 1},
        {"1,a\r\n2,b\r3,c\r\n", {"1:a"}, "Expected \n but instead found 3", 2, 5},
        {"1,a\r", {}, "Missing \n", 1, 5},
        {"1,\"ab\"cd\r\n", {}, "Expected , but instead found cd", 1, 7},
        {"1,a\r\n2,\"b\r\n", {"1:a"}, "Expected \" but instead found \"", 2, 3},
        {std::string("1,a\r\n2,b\0c\r\n3,d\r\n", 17), {"1:a"}, "Invalid expression  found ", 2, 4},
        {"1,a\r\n1,b\r\n", {"1:a"}, "key violation"},  // the unique index stops the second line
    };
    int tableNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Content);
        // Each case gets its own empty table, as lines before an error stay imported and would mix
        // with the next case's rows.
        Fresh("Items" + std::to_string(++tableNumber));
        // An import that throws leaves this at -1, so it is not mistaken for an import of zero
        // records.
        int32_t count = -1;
        const ErrorSeen error = ErrorOf([&] { count = Import(c.Content); });
        // A failed import is not undone: the lines before the bad one remain, and nothing of the
        // bad line or those after it is stored.
        EXPECT_EQ(Rows(), c.Rows);
        // The cursor was refreshed after a failure too.
        EXPECT_EQ(Cursor->GetRecordCount(), int32_t(c.Rows.size()));
        if (c.Message.empty()) {
            EXPECT_EQ(error.Code, 0) << error.MessageText;
            EXPECT_EQ(count, int32_t(c.Rows.size()));
        } else if (c.Message == "key violation") {
            EXPECT_EQ(error.Code, VARNOK_KEYVIOL);
        } else {
            EXPECT_EQ(error.Code, VARNOK_IMPORTERROR);
            EXPECT_EQ(error.MessageText, c.Message + " in import data");
            EXPECT_EQ(error.Line, c.Line);
            EXPECT_EQ(error.Column, c.Column);
        }
    }
}

TEST_F(TransferTest, ImportAssignsRecordIdsAndHashes) {
    AppendItem(7, "old");
    EXPECT_EQ(Import("8,x\r\n9,y\r\n"), 2);
    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    Cursor->SetToBegin();
    std::vector<int32_t> ids;
    while (Cursor->GetNextRecord(record.data()) == 0) {
        ids.push_back(TDataCursor::GetRecordID(record.data()));
        TMD5Digest stored = TDataCursor::GetRecordHash(record.data());
        EXPECT_NE(stored, TMD5Digest{});
    }
    // The record already there has RecordID 1, and the imported lines go on with 2 and 3. The Ids
    // 7, 8 and 9 are ordinary field values and play no part in this.
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(TransferTest, ImportColumnsFromHeadersAndDescriptors) {
    // The header line names the columns, in any order and case.
    EXPECT_EQ(Import("\"NAME\",Id\r\nb,2\r\n", {}, true), 1);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"2:b"}));
    // An unnamed column is skipped.
    EXPECT_EQ(Import("3,zzz,c\r\n", {"Id", "", "Name"}), 1);
    EXPECT_EQ(Rows().back(), "3:c");

    struct Case {
        std::string Content;
        std::vector<std::string> Names;
        bool Headers;
        uint16_t Code;
        std::string Message;
    };
    // An unknown header name is refused, while empty header names count as unused columns. The
    // line "," therefore gives two unused columns and no field to import, the same error as an
    // empty list without headers.
    const Case cases[] = {
        {"Nope\r\n1\r\n", {}, true, VARNOK_OUTOFRANGE, ""},
        {",\r\n1\r\n", {}, true, VARNOK_IMPORTERROR, "No fields specified in import data"},
        {"1,a\r\n", {}, false, VARNOK_IMPORTERROR, "No fields specified in import data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Content);
        const ErrorSeen error = ErrorOf([&] { Import(c.Content, c.Names, c.Headers); });
        EXPECT_EQ(error.Code, c.Code);
        if (!c.Message.empty()) {
            EXPECT_EQ(error.MessageText, c.Message);
        }
    }
    // An unknown name is refused in the caller's list just as in a header line.
    EXPECT_EQ(ErrorOf([&] { Import("1,a\r\n", {"Id", "Nope"}); }).Code, VARNOK_OUTOFRANGE);
    EXPECT_EQ(ErrorOf([&] { Cursor->ImportTable(File("missing.txt"), ',', {}, "", "", '.', true, false); }).Code,
              VARNOK_OSENOENT);
}

TEST_F(TransferTest, ImportReadsTheUserFormats) {
    // The semicolon separates columns because the comma is the decimal separator here. With
    // "dd/mm/yy" the text 05/03/07 is the fifth of March.
    WriteFile(File(), "5;1,25;3,455;05/03/07;01:02 PM;05/03/07 12:00 AM;True;-9000000000;memo text\r\n");
    ASSERT_EQ(Cursor->ImportTable(File(), ';',
                                  Columns({"Id", "Price", "Cost", "Day", "At", "Stamp", "Flag", "Big", "Note"}),
                                  "dd/mm/yy", "hh:mm ampm", ',', false, false),
              1);
    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    Cursor->SetToBegin();
    ASSERT_EQ(Cursor->GetNextRecord(record.data()), 0);
    // The second argument serves only to choose the type T. It must match what the field stores,
    // since GetField writes the raw value into v.
    auto value = [&]<class T>(int32_t field, T) {
        T v{};
        bool isNull = true;
        Cursor->GetField(field, record.data(), &v, isNull);
        EXPECT_FALSE(isNull) << field;
        return v;
    };
    int32_t day = 0;
    // A two-digit year is placed by a window that begins 50 years before the current one. With
    // 2020 as the current year the window begins at 1970, so 07 cannot be 1907 and means 2007.
    ASSERT_TRUE(platform::TryEncodeDayNumber(CurrentYear() - 50 <= 1907 ? 1907 : 2007, 3, 5, day));
    EXPECT_EQ(value(Price, 0.0), 1.25);
    // Currency values count ten-thousandths: 3.455 is rounded to 3.46 at two decimals, which is
    // 34600.
    EXPECT_EQ(BCDToCurrency(value(Cost, TBcd{})), 34600);  // 3.455 at two decimals
    EXPECT_EQ(value(Day, int32_t{}), day);
    // Times are milliseconds since midnight: 01:02 PM is 13 * 60 + 2 = 782 minutes, or 46920000.
    EXPECT_EQ(value(At, int32_t{}), (13 * 60 + 2) * 60000);
    // 12:00 AM is midnight and adds nothing, so the timestamp is exactly the day number times the
    // milliseconds of a day.
    EXPECT_EQ(value(Stamp, double{}), double(day) * 86400000.0);
    EXPECT_EQ(value(Flag, int16_t{}), 1);
    EXPECT_EQ(value(Big, int64_t{}), -9000000000);
    bool noteNull = false;
    Cursor->GetField(Note, record.data(), nullptr, noteNull);
    EXPECT_TRUE(noteNull);  // BLOB columns are not read

    // Each line ends with its bad value: text in Price, the 31st of February in Day and an unknown
    // word in Flag. The columns between are empty and do not cause the error.
    for (const char* bad : {"1;x\r\n", "1;;;31/02/07\r\n", "1;;;;;;maybe\r\n"}) {
        WriteFile(File(), bad);
        const ErrorSeen error = ErrorOf([&] {
            Cursor->ImportTable(File(), ';', Columns({"Id", "Price", "Cost", "Day", "At", "Stamp", "Flag"}), "dd/mm/yy",
                                "hh:mm ampm", ',', false, false);
        });
        EXPECT_EQ(error.Code, VARNOK_IMPORTERROR) << bad;
        EXPECT_EQ(error.MessageText.rfind("Invalid expression ", 0), 0u) << error.MessageText;
    }
}

TEST_F(TransferTest, ImportWindowCarriesLinesAndRefusesOverlongOnes) {
    // Lines across several 64 KB windows; the error's line number counts on.
    std::string content;
    // Each line has 25 characters besides its number, about 173000 bytes in all, so the file needs
    // three windows and lines are split where they meet.
    for (int i = 1; i <= 6000; ++i) content += std::to_string(i) + ",\"" + std::string(20, char('a' + i % 26)) + "\"\r\n";
    // Copied before the bad line is added, so the second half of the test can import the same
    // lines without an error.
    const std::string good = content;
    content += "6001,a\r\nbad,b\r\n";
    std::vector<uint16_t> reports;
    Cursor->SetProgressCallback(&reports, [](void* context, uint16_t percent) {
        static_cast<std::vector<uint16_t>*>(context)->push_back(percent);
    });
    const ErrorSeen error = ErrorOf([&] { Import(content); });
    EXPECT_EQ(error.Code, VARNOK_IMPORTERROR);
    EXPECT_EQ(error.Line, 6002);
    EXPECT_EQ(Cursor->GetRecordCount(), 6001);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_GT(reports.front(), 0);
    EXPECT_LT(reports.front(), 100);  // reported by the bytes of each window

    reports.clear();
    Fresh("Items2");
    // Fresh opened a new cursor, which knows nothing of the callback set on the old one.
    Cursor->SetProgressCallback(&reports, [](void* context, uint16_t percent) {
        static_cast<std::vector<uint16_t>*>(context)->push_back(percent);
    });
    EXPECT_EQ(Import(good), 6000);
    EXPECT_EQ(reports.back(), 100);
    // The end is reported once, even though reading the last window and finishing the import could
    // both give 100.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 100), 1);

    // One line of more than 64 KB (split over lines before it or not) fails.
    const ErrorSeen longLine = ErrorOf([&] { Import("7001,a\r\n7002," + std::string(70000, 'x') + "\r\n"); });
    EXPECT_EQ(longLine.Code, VARNOK_IMPORTERROR);
    EXPECT_EQ(longLine.Line, 2);
}

TEST_F(TransferTest, ExportWritesEachTypeAndReadsBack) {
    int32_t day = 0;
    ASSERT_TRUE(platform::TryEncodeDayNumber(2007, 3, 5, day));
    Append([&](uint8_t* r) {
        // 13:02 in milliseconds plus 3004 is 13:02:03.004. The stamp below is one millisecond
        // after midnight, so both texts need all three decimals.
        const int32_t id = 1, at = (13 * 60 + 2) * 60000 + 3004;
        const double price = 1.5, stamp = double(day) * 86400000.0 + 1;
        // -12345 ten-thousandths is -1.2345 and keeps two decimals, which the export writes as
        // -1,23.
        const TBcd cost = CurrencyToBCD(-12345, TDecimalScale{2});
        const int16_t flag = 0;
        const int64_t big = 1LL << 40;
        Cursor->PutField(Id, r, &id);
        Cursor->PutField(Name, r, "say \"hi\", then go");
        Cursor->PutField(Price, r, &price);
        Cursor->PutField(Cost, r, &cost);
        Cursor->PutField(Day, r, &day);
        Cursor->PutField(At, r, &at);
        Cursor->PutField(Stamp, r, &stamp);
        Cursor->PutField(Flag, r, &flag);
        Cursor->PutField(Big, r, &big);
    });
    Append([&](uint8_t* r) {
        const int32_t id = 2;
        Cursor->PutField(Id, r, &id);
        Cursor->PutField(Name, r, "x");
    });
    const std::vector<std::string> all = {"Id", "Name", "Price", "Cost", "Day", "At", "Stamp", "Flag", "Big", "Note"};
    // With a comma as decimal separator the delimiter has to be something else. The comma inside
    // the name shows that text is quoted, and quotes within it are doubled.
    EXPECT_EQ(Export(all, true, ';', "dd.mm.yyyy", "hh:mm:ss.zzz ampm", ','), 2);
    EXPECT_EQ(ReadFile(File("out.txt")),
              "\"Id\";\"Name\";\"Price\";\"Cost\";\"Day\";\"At\";\"Stamp\";\"Flag\";\"Big\";\"Note\"\r\n"
              "1;\"say \"\"hi\"\", then go\";1,5;-1,23;05.03.2007;01:02:03.004 PM;05.03.2007 12:00:00.001 AM;"
              "False;1099511627776;\r\n"
              "2;\"x\";;;;;;;;\r\n");

    // Read back into an empty table with the same formats: every value equal.
    Program.MakeTable("Copy", Items.Definition);
    auto copy = Program.Open("Copy");
    // No columns are given, so the header written by the export names them and the file describes
    // itself.
    EXPECT_EQ(copy->ImportTable(File("out.txt"), ';', {}, "dd.mm.yyyy", "hh:mm:ss.zzz ampm", ',', true, false), 2);
    std::vector<uint8_t> a(size_t(Cursor->GetRecordSize())), b(a.size());
    Cursor->SetToBegin();
    copy->SetToBegin();
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(Cursor->GetNextRecord(a.data()), 0);
        ASSERT_EQ(copy->GetNextRecord(b.data()), 0);
        for (const TFieldDescriptor& field : Items.Fields) {
            SCOPED_TRACE(field.Name());
            const size_t at = field.NullOffset();
            // Compares the stored bytes from the NULL byte on: one for it and then the field's
            // physical size. This finds differences that formatted texts would hide, and leaves
            // out RecordID and hash, which are not fields.
            EXPECT_EQ(std::vector<uint8_t>(a.begin() + at, a.begin() + at + 1 + field.PhysicalSize()),
                      std::vector<uint8_t>(b.begin() + at, b.begin() + at + 1 + field.PhysicalSize()));
        }
    }
}

TEST_F(TransferTest, ExportWritesTheVisibleRecordsInIndexOrder) {
    // Appended out of order, so neither the order of the records nor their RecordIDs matches the
    // order of Id. Sorted output can then come only from the ById index.
    for (const auto& [id, name] : {std::pair{5, "e"}, {3, "c"}, {9, "i"}, {1, "a"}}) AppendItem(id, name);
    Cursor->SwitchToIndex(ByIdIndex);
    TFilter* filter = Cursor->AddFilter(nullptr, "Id > 2", nullptr, false, nullptr, false, false, false, false);
    Cursor->ActivateFilter(filter);
    // The file takes the columns in the order asked for, Name before Id, and Id 1 is missing
    // because the filter hides it. The count is that of the written records.
    EXPECT_EQ(Export({"Name", "Id"}), 3);
    EXPECT_EQ(ReadFile(File("out.txt")), "\"c\",3\r\n\"e\",5\r\n\"i\",9\r\n");

    // Headers only when no record is visible.
    Cursor->DropFilter(filter);
    filter = Cursor->AddFilter(nullptr, "Id > 100", nullptr, false, nullptr, false, false, false, false);
    Cursor->ActivateFilter(filter);
    EXPECT_EQ(Export({"Id"}, true), 0);
    EXPECT_EQ(ReadFile(File("out.txt")), "\"Id\"\r\n");
}

TEST_F(TransferTest, ExportErrors) {
    AppendItem(1, "a");
    AppendItem(2, "b");
    const int32_t badDay = 0;  // outside the calendar: no text in any format
    // This third record has only a Day, and no text can be made from it. A good record is appended
    // after it, so the export has to stop with work left.
    Append([&](uint8_t* r) { Cursor->PutField(Day, r, &badDay); });
    AppendItem(4, "d");

    ErrorSeen error = ErrorOf([&] { Export({}); });
    EXPECT_EQ(error.Code, VARNOK_EXPORTERROR);
    EXPECT_EQ(error.MessageText, "No fields specified for export data");
    EXPECT_EQ(ErrorOf([&] { Export({"Id", "Nope"}); }).Code, VARNOK_OUTOFRANGE);

    // Records 1 and 2 have no Day and are written as "1," and "2,". The third fails, so its line
    // is left out whole, and the record with Id 4 is not reached.
    error = ErrorOf([&] { Export({"Id", "Day"}, true); });
    EXPECT_EQ(error.Code, VARNOK_EXPORTERROR);
    EXPECT_EQ(error.MessageText, "Error exporting data value");
    EXPECT_EQ(error.FieldName, "Day");
    // The file ends with the last whole line before the failing record.
    EXPECT_EQ(ReadFile(File("out.txt")), "\"Id\",\"Day\"\r\n1,\r\n2,\r\n");
}

TEST_F(TransferTest, AStringWithALineBreakExportsButDoesNotImport) {
    AppendItem(1, "two\r\nlines");
    EXPECT_EQ(Export({"Id", "Name"}), 1);
    // The break is written as it is inside the quotes, without any escape, so the one record takes
    // two lines of text.
    EXPECT_EQ(ReadFile(File("out.txt")), "1,\"two\r\nlines\"\r\n");
    Program.MakeTable("Copy", Items.Definition);
    auto copy = Program.Open("Copy");
    const ErrorSeen error = ErrorOf([&] {
        copy->ImportTable(File("out.txt"), ',', Columns({"Id", "Name"}), "", "", '.', false, false);
    });
    EXPECT_EQ(error.Code, VARNOK_IMPORTERROR);
    EXPECT_EQ(error.Line, 1);
    // The import ends a line at the break even inside quotes, so the first line has an opening
    // quote without a closing one. Its place is column 3, after "1" and the comma, and no record
    // is stored.
    EXPECT_EQ(error.Column, 3);
    EXPECT_EQ(copy->GetRecordCount(), 0);
}

}  // namespace
