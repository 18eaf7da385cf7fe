// Fuzz target: filter text on a real cursor. The table has a field of every
// stored type, NULLs, a descending index and deleted slots. Each input is a
// filter text: parsed, verified, prepared and activated on the cursor, the
// view walked in every index both ways and counted; the records the filter
// passes must be those a record-by-record evaluation passes. Engine errors
// (bad texts, values that do not convert) are allowed; a difference aborts.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "gen4/engine/cursor/filters/filter_test_support.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

// Ends in abort rather than an exception, so the handler for engine errors in the target cannot
// swallow a finding. The text is printed first because the failing filter is easier to read there
// than in the raw input.
[[noreturn]] void Finding(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "filter finding: %s for [%s]\n", what.c_str(), text.c_str());
    std::abort();
}

// The numbers 1 to 16 are the contract with the constructor below: its index definitions and its
// `maybe` calls name fields by number. Fields 7, 12, 15 and 16 get no value there.
std::vector<TFieldDescriptor> AllTypeFields() {
    return {MakeField(1, "I", dtInteger),       MakeField(2, "S", dtString, 10),
            MakeField(3, "D", dtDate),          MakeField(4, "B", dtBoolean),
            MakeField(5, "SI", dtSmallInt),     MakeField(6, "F", dtFloat),
            MakeField(7, "C", dtBCD),           MakeField(8, "BY", dtBytes, 4),
            MakeField(9, "T", dtTime),          MakeField(10, "TS", dtTimestamp),
            MakeField(11, "W", dtWord),         MakeField(12, "VB", dtVarBytes, 6),
            MakeField(13, "L", dtLargeInt),     MakeField(14, "M", dtFloat, 0, dstMoney),
            MakeField(15, "A", dtInteger, 0, dstAutoInc), MakeField(16, "Memo", dtBlob, 0, dstMemo)};
}

// The table, its program and one cursor, made once for the whole run.
struct FilterTable {
    FilterTable() {
        std::vector<TFieldDescriptor> fields = LayOut(AllTypeFields());
        // Five indexes, matching the numbers 0 to 4 the target switches through; an index added
        // here is walked only if that list grows too.
        Definition = std::make_unique<CursorTableDefinition>(
            fields, std::vector<TIndexDescriptor>{
                        TIndexDescriptor::DefaultPrimary(), MakeFilterIndex(fields, "ByI", {{1}}, false),
                        MakeFilterIndex(fields, "BySDesc", {{2, true}}, false, true),
                        MakeFilterIndex(fields, "ByDF", {{3}, {6, true}}, false),
                        MakeFilterIndex(fields, "ByL", {{13}}, false)});
        Program.MakeTable("things", *Definition);
        Cursor = Program.Open("things", true);
        // The fixed seed gives the same rows on each start, so a finding can be replayed from its
        // input alone. One more or one fewer draw anywhere in the loop shifts all later values.
        std::mt19937 random(1214);
        const char* const words[] = {"alpha", "Beta", "gamma", "", "DELTA", "a'b", "zz", "Alpha"};
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        for (int32_t row = 1; row <= 64; ++row) {
            Cursor->InitRecordBuffer(record.data());
            // One draw in six stores NULL instead of the value. The draw is made separately for
            // each field, so fields 6 and 14, which share `f`, can differ in being NULL.
            auto maybe = [&](int32_t field, const void* value) {
                Cursor->PutField(field, record.data(), random() % 6 == 0 ? nullptr : value);
            };
            const int32_t i = int32_t(random() % 21) - 10;
            const int32_t day = DateDelta + int32_t(random() % 40000);
            const int16_t flag = int16_t(random() % 2);
            const int16_t small = int16_t(int32_t(random() % 200) - 100);
            // Eighths from -125 to 125 are exact in binary, so a filter constant such as 0.125 can
            // match a stored value exactly.
            const double f = double(int32_t(random() % 2001) - 1000) / 8.0;
            const uint8_t bytes[4] = {uint8_t(random()), 0, 'x', uint8_t(row)};
            const int32_t time = int32_t(random() % MSecsPerDay);
            const double stamp = double(day) * MSecsPerDay + double(time);
            const uint16_t word = uint16_t(random());
            // The product stays below 4.3 * 10^15 in magnitude, far inside the 64-bit range.
            const int64_t large = int64_t(random()) * (random() % 2 ? 1 : -1) * 1000003;
            maybe(1, &i);
            maybe(2, words[random() % 8]);
            maybe(3, &day);
            maybe(4, &flag);
            maybe(5, &small);
            maybe(6, &f);
            maybe(8, bytes);
            maybe(9, &time);
            maybe(10, &stamp);
            maybe(11, &word);
            maybe(13, &large);
            maybe(14, &f);
            Cursor->AppendRecord(record.data());
        }
        // Deleted slots among the live records.
        Cursor->SetToBegin();
        // `n` counts visited records, not positions. If the walk meets all 64 rows, it deletes at
        // n = 3, 10, 17 and so on to 59: nine rows, leaving 55.
        for (int32_t n = 0; Cursor->GetNextRecord(record.data()) == FetchOk; ++n)
            if (n % 7 == 3) Cursor->DeleteRecord(record.data());
    }
    CursorProgram Program;
    std::unique_ptr<CursorTableDefinition> Definition;
    std::unique_ptr<TDataCursor> Cursor;
};

FilterTable& Table() {
    static FilterTable* table = new FilterTable();  // lives for the whole run
    return *table;
}

// The records a walk of the current view visits, forwards or backwards.
std::vector<int32_t> Walk(TDataCursor& cursor, bool forward) {
    std::vector<int32_t> seen;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    if (forward) {
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == FetchOk) seen.push_back(TDataCursor::GetRecordPosition(record.data()));
    } else {
        cursor.SetToEnd();
        while (cursor.GetPriorRecord(record.data()) == FetchOk) seen.push_back(TDataCursor::GetRecordPosition(record.data()));
        std::reverse(seen.begin(), seen.end());
    }
    // Each index visits in its own order, so sorting reduces the walk to which records it met.
    // Duplicates are kept: a record visited twice makes the list longer and the comparison fail.
    std::sort(seen.begin(), seen.end());
    return seen;
}

}  // namespace

// Builds the table before the first input, outside the target's handler for engine errors.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    TDataCursor& cursor = *Table().Cursor;
    for (bool caseInsensitive : {false, true}) {
        TFilter* filter = nullptr;
        try {
            // The parity of the text length supplies the last argument: 7 bytes pass 1, 8 bytes
            // pass 0.
            filter = cursor.AddFilter(nullptr, text, nullptr, false, nullptr, false, false, caseInsensitive, size % 2);
            // Computed before activation, as the yardstick for the bitmap, the count and the walks
            // below.
            std::vector<int32_t> expected = ReferenceRecords(cursor, *filter);
            cursor.ActivateFilter(filter);
            if (SetRecords(cursor.Position.FilterBitmap) != expected) Finding("bitmap differs from the reference", text);
            if (cursor.Position.FilteredCount != int32_t(expected.size())) Finding("filtered count differs", text);
            for (int32_t index : {255, 0, 1, 2, 3, 4}) {
                cursor.SwitchToIndex(index);
                if (cursor.GetRecordCount() != int32_t(expected.size())) Finding("view count differs", text);
                if (Walk(cursor, true) != expected) Finding("forward walk differs in index " + std::to_string(index), text);
                if (Walk(cursor, false) != expected) Finding("backward walk differs in index " + std::to_string(index), text);
            }
        } catch (const EVARNOKEngineError&) {
        }
        // Reached after success and after an engine error alike. The cursor is shared by both
        // passes and all inputs, so a filter or index left behind would leak into the next one.
        // `filter` is not used here, as it is still null when AddFilter throws.
        cursor.SwitchToIndex(0);
        cursor.DropFilter(nullptr);
    }
    return 0;
}
