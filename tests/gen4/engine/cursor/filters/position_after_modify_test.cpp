// Where a cursor stands after it modifies the record it stands on. A change
// that leaves the key of the cursor's index as it was keeps the cursor's place
// instead of finding the key again; either way the cursor must stand where
// finding the key again puts it, and read the same records around it. Each
// case edits twin tables alike: one cursor only modifies, its twin modifies and
// then repositions, and the two must agree on every step they make afterwards.
// Key upkeep selects only the indexes whose keys changed: afterwards every
// index holds each record once, in the order of its values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/cursor/editing_test_support.h"
#include "gen4/engine/cursor/filters/filter.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Each view gets its own program with two tables filled alike, and a Twin opens each of them with
// the same index, range and filter. For every edit and place, StandOn brings both twins to the
// place, Modify changes the record there, and Trail writes down their state and the rows that
// further moves read, for the comparison. Changes pile up from edit to edit, so later ones start
// from whatever earlier ones left, alike in both tables. Once the twins are closed, a new cursor
// walks the indexes of the table whose cursor did not reposition.
enum ModifyField : int16_t { CodeField = 1, NameField, QtyField, NoteField };

constexpr int32_t Rows = 300;  // more than a leaf of each index
// Fill stores 0, and the edit that adds 1 runs before the others, so a row gets this value only
// from the edit that means to hide it.
constexpr int32_t HiddenNote = 99;

// These are the slots given to SwitchToIndex, so they must follow the order in which ModifyIndexes
// lists its descriptors. Moving one without the other would make the order check apply the wrong
// rule to an index.
constexpr int32_t ByCode = 0;     // unique
constexpr int32_t ByQty = 1;      // not unique
constexpr int32_t ByQtyName = 2;  // compound
constexpr int32_t ByQtyDown = 3;  // descending
constexpr int32_t ByName = 4;     // case-blind

std::vector<TFieldDescriptor> ModifyFields() {
    return LayOut({MakeField(CodeField, "Code", dtString, 8), MakeField(NameField, "Name", dtString, 12),
                   MakeField(QtyField, "Qty", dtInteger), MakeField(NoteField, "Note", dtInteger)});
}

std::vector<TIndexDescriptor> ModifyIndexes(const std::vector<TFieldDescriptor>& fields) {
    using editing::MakeEditIndex;
    TIndexDescriptor down = MakeEditIndex(fields, "ByQtyDown", {QtyField}, false);
    // Descending is set both on the index as a whole and on its single key field, so that the two
    // agree.
    down.SetDescending(true);
    down.SetFieldDescending(0, true);
    TIndexDescriptor byName = MakeEditIndex(fields, "ByName", {NameField}, false);
    byName.SetCaseInsensitive(true);
    return {MakeEditIndex(fields, "ByCode", {CodeField}, true), MakeEditIndex(fields, "ByQty", {QtyField}, false),
            MakeEditIndex(fields, "ByQtyName", {QtyField, NameField}, false), down, byName};
}

// A record's values outside its buffer: ReadRow fills it, an edit changes it, WriteRow puts it
// back.
struct Row {
    std::string Code;
    std::string Name;
    int32_t Qty = 0;
    int32_t Note = 0;
};

Row ReadRow(TDataCursor& cursor, const uint8_t* record) {
    Row row;
    char text[32] = {};
    bool isNull = true;
    cursor.GetField(CodeField, record, text, isNull);
    row.Code = text;
    // Cleared so that no byte of the code can turn up in the name, whatever GetField writes.
    std::fill(std::begin(text), std::end(text), 0);
    cursor.GetField(NameField, record, text, isNull);
    row.Name = text;
    cursor.GetField(QtyField, record, &row.Qty, isNull);
    cursor.GetField(NoteField, record, &row.Note, isNull);
    return row;
}

// All four fields are put every time, so an edit that touches only Note still writes the key
// fields with their old values. What sets the edits apart is the values, not which fields are
// written.
void WriteRow(TDataCursor& cursor, uint8_t* record, const Row& row) {
    cursor.PutField(CodeField, record, row.Code.c_str());
    cursor.PutField(NameField, record, row.Name.c_str());
    cursor.PutField(QtyField, record, &row.Qty);
    cursor.PutField(NoteField, record, &row.Note);
}

// The callback gets as `data` the pointer passed first to AddFilter, which must therefore be a
// cursor that can read this record's fields.
bool NoteShown(void* data, int32_t, const uint8_t* record, int32_t) {
    return ReadRow(*static_cast<TDataCursor*>(data), record).Note != HiddenNote;
}

struct ViewCase {
    const char* Name;
    int32_t Index;  // a slot above or NaturalOrderIndex
    bool Ranged;    // the first key field (Qty) from 20 to 60
    bool Filtered;  // records with Note 99 hidden
    bool Exclusive;
};

struct EditCase {
    const char* Name;
    std::function<void(Row&)> Change;
};

// How a cursor placed itself: where it stands and what the moves after that
// read, step by step.
std::vector<std::string> Trail(TDataCursor& cursor) {
    std::vector<std::string> trail;
    // The arguments are evaluated before the body runs, so the numbers and flags read here are
    // those after the fetch passed as `status`, and `record` already holds what that fetch left.
    auto stand = [&](const char* what, uint16_t status, const uint8_t* record) {
        const Row row = ReadRow(cursor, record);
        char line[160];
        std::snprintf(line, sizeof line,
                      "%s: status %u rec %d phys %d bof %d eof %d code %s name %s qty %d note %d",
                      what, unsigned(status), cursor.GetRecNo(), cursor.GetPhysicalRecNo(), int(cursor.Position.Bof),
                      int(cursor.Position.Eof), row.Code.c_str(), row.Name.c_str(), row.Qty, row.Note);
        trail.push_back(line);
    };
    // One buffer serves all the moves, so what it holds after a failing fetch is compared between
    // the twins as well.
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    // Taken before any fetch, to catch the state the edit itself left; the 0 merely fills the
    // status column.
    stand("stands", 0, cursor.GetCurrentRecordData());
    stand("current", cursor.GetCurRecord(record.data()), record.data());
    for (int32_t i = 0; i < 3; ++i) stand("next", cursor.GetNextRecord(record.data()), record.data());
    // Six steps back after three forward cover three records on both sides: from the tenth record
    // of a view the moves read 11 to 13, then 12 down to 7. Near an end, the failing moves and
    // their flags are compared too.
    for (int32_t i = 0; i < 6; ++i) stand("prior", cursor.GetPriorRecord(record.data()), record.data());
    return trail;
}

class Twin {
public:
    Twin(CursorProgram& program, const std::string& table, const ViewCase& view) {
        Cursor = program.Open(table, view.Exclusive);
        // The index comes first because SetRange names none: its bounds are meant for the index
        // selected here.
        Cursor->SwitchToIndex(view.Index);
        if (view.Ranged) {
            std::vector<uint8_t> low = Blank(), high = Blank();
            WriteRow(*Cursor, low.data(), {"", "", 20, 0});
            WriteRow(*Cursor, high.data(), {"", "", 60, 0});
            // Only the first key field bounds the range, so in ByQtyName the empty names play no
            // part and Qty alone decides.
            Cursor->SetRange(false, low.data(), 1, high.data(), 1);
        }
        if (view.Filtered) {
            TFilter* filter =
                Cursor->AddFilter(Cursor.get(), "", nullptr, false, NoteShown, false, false, false, false);
            Cursor->ActivateFilter(filter);
        }
    }

    std::vector<uint8_t> Blank() {
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->InitRecordBuffer(record.data());
        return record;
    }

    // Stands on the view's record `at` steps from its first (at >= 0) or last
    // (at < 0) one; false when the view is shorter.
    bool StandOn(int32_t at) {
        std::vector<uint8_t> record = Blank();
        if (at >= 0) {
            Cursor->SetToBegin();
            // SetToBegin stands before the first record, so place 0 takes one fetch and place 150
            // takes 151.
            for (int32_t i = 0; i <= at; ++i)
                if (Cursor->GetNextRecord(record.data()) != FetchOk) return false;
        } else {
            Cursor->SetToEnd();
            // Place -1 takes one fetch back from the end, to the last record, and -2 takes two.
            for (int32_t i = 0; i < -at; ++i)
                if (Cursor->GetPriorRecord(record.data()) != FetchOk) return false;
        }
        return true;
    }

    // Modifies the record the cursor stands on; the twin that repositions
    // finds its key again afterwards.
    void Modify(const EditCase& edit, bool reposition) {
        std::vector<uint8_t> record = Blank();
        ASSERT_EQ(Cursor->GetCurRecord(record.data()), FetchOk);
        ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
        Row row = ReadRow(*Cursor, record.data());
        edit.Change(row);
        WriteRow(*Cursor, record.data(), row);
        Cursor->ModifyRecord(record.data());
        if (reposition) {
            Cursor->BeginRead();
            Cursor->Reposition();
            Cursor->EndRead();
        }
    }

    std::unique_ptr<TDataCursor> Cursor;
};

void Fill(CursorProgram& program, const std::string& table) {
    const std::vector<TFieldDescriptor> fields = ModifyFields();
    CursorTableDefinition definition(fields, ModifyIndexes(fields));
    program.MakeTable(table, definition);
    auto cursor = program.Open(table, true);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    // 37 and 100 share no factor, so each Qty from 0 to 99 comes up exactly three times in 300
    // rows. Name numbers repeat after 101 rows in the other case: row 1 is NM007 with Qty 37, row
    // 102 is nm007 with Qty 74. So ByQty gets equal keys, and ByName gets keys that differ in case
    // only.
    for (int32_t i = 1; i <= Rows; ++i) {
        cursor->InitRecordBuffer(record.data());
        char code[16], name[16];
        std::snprintf(code, sizeof code, "C%04d", i);
        std::snprintf(name, sizeof name, i % 2 == 0 ? "nm%03d" : "NM%03d", (i * 7) % 101);
        WriteRow(*cursor, record.data(), {code, name, (i * 37) % 100, 0});
        cursor->AppendRecord(record.data());
    }
}

// NM007 becomes nm007: a new key for ByQtyName, but an equal one for the case-blind ByName.
std::string FlipCase(std::string text) {
    for (char& c : text) c = char(std::islower(c) ? std::toupper(c) : std::tolower(c));
    return text;
}

// Brings names to the order ByName keeps. Compared as they are, nm000 would sort after NM007,
// since capitals come first; in capitals NM000 rightly precedes NM007.
std::string Upper(std::string text) {
    for (char& c : text) c = char(std::toupper(c));
    return text;
}

// Every index still holds each record once, in the order of the record's
// values as they are now.
void CheckIndexesHoldTheRecordsAsTheyAre(CursorProgram& program, const std::string& table) {
    // A new cursor without range or filter, so each index has to yield all 300 rows, also those
    // the view under test left out.
    auto cursor = program.Open(table);
    for (const int32_t slot : {ByCode, ByQty, ByQtyName, ByQtyDown, ByName}) {
        SCOPED_TRACE("index " + std::to_string(slot));
        cursor->SwitchToIndex(slot);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        std::vector<int32_t> numbers;
        std::vector<Row> rows;
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == FetchOk) {
            numbers.push_back(TDataCursor::GetRecordPosition(record.data()));
            rows.push_back(ReadRow(*cursor, record.data()));
        }
        // Sorting brings a repeated record number next to its double. As no edit adds or deletes
        // rows, 300 numbers without a repeat mean that each record is there once.
        std::sort(numbers.begin(), numbers.end());
        EXPECT_EQ(numbers.size(), size_t(Rows));
        EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end()) << "a record twice";
        for (size_t i = 1; i < rows.size(); ++i) {
            const Row& a = rows[i - 1];
            const Row& b = rows[i];
            bool ordered = true;
            switch (slot) {
                case ByCode:
                    // Strict, because the index is unique; the other indexes allow equal
                    // neighbours.
                    ordered = a.Code < b.Code;
                    break;
                case ByQty:
                    ordered = a.Qty <= b.Qty;
                    break;
                case ByQtyName:
                    ordered = a.Qty < b.Qty || (a.Qty == b.Qty && a.Name <= b.Name);
                    break;
                case ByQtyDown:
                    ordered = a.Qty >= b.Qty;
                    break;
                case ByName:
                    ordered = Upper(a.Name) <= Upper(b.Name);
                    break;
            }
            EXPECT_TRUE(ordered) << a.Code << " before " << b.Code;
        }
    }
}

TEST(PositionAfterModifyTest, KeptPlaceReadsAsAFreshRepositioning) {
    const std::vector<ViewCase> views = {
        {"unique", ByCode, false, false, true},
        {"plain", ByQty, false, false, false},
        {"compound", ByQtyName, false, false, true},
        {"descending", ByQtyDown, false, false, false},
        {"case-blind", ByName, false, false, true},
        {"natural order", NaturalOrderIndex, false, false, false},
        {"ranged", ByQty, true, false, false},
        {"ranged compound", ByQtyName, true, false, true},
        {"filtered compound", ByQtyName, false, true, true},
        {"filtered descending", ByQtyDown, false, true, false},
        {"filtered case-blind", ByName, false, true, false},
        {"filtered natural order", NaturalOrderIndex, false, true, true},
        {"ranged and filtered", ByQty, true, true, false},
    };
    // Some edits push the record out of the view it was found in: Qty 37 becomes 82, beyond the
    // range's 60, and Note 99 fails the filter. The code edit changes the first letter and keeps
    // the digits, C0001 to A0001 and, if met again, Z0001, so the unique index never meets a
    // duplicate.
    const std::vector<EditCase> edits = {
        {"no key field", [](Row& r) { r.Note += 1; }},
        {"key fields written unchanged", [](Row& r) { r.Qty += 0; }},
        {"qty moves", [](Row& r) { r.Qty = (r.Qty + 45) % 100; }},
        {"qty moves a little", [](Row& r) { r.Qty += 1; }},
        {"name changes case only", [](Row& r) { r.Name = FlipCase(r.Name); }},
        {"name moves", [](Row& r) { r.Name = "a" + r.Name.substr(1); }},
        {"code moves", [](Row& r) { r.Code[0] = r.Code[0] == 'C' ? 'A' : 'Z'; }},
        {"hidden by the filter", [](Row& r) { r.Note = HiddenNote; }},
        {"shown again", [](Row& r) { r.Note = 0; }},
    };
    // The ranged views hold at most 123 rows, 41 quantities three times each, so place 150 is
    // skipped there. Places 1 and -2 stand one record away from the ends.
    const std::vector<int32_t> places = {0, 1, 150, -2, -1};
    for (const ViewCase& view : views) {
        CursorProgram program;
        Fill(program, "Kept");
        Fill(program, "Found");
        {
            // The twins live in a block of their own so that both cursors are gone before the
            // check below opens the table again, which an exclusive one could prevent.
            Twin kept(program, "Kept", view);
            Twin found(program, "Found", view);
            for (const EditCase& edit : edits) {
                for (const int32_t place : places) {
                    SCOPED_TRACE(std::string(view.Name) + ", " + edit.Name + ", place " + std::to_string(place));
                    const bool stands = kept.StandOn(place);
                    // Twins that disagree on whether the view is long enough have already drifted
                    // apart, so this ends the test.
                    ASSERT_EQ(found.StandOn(place), stands);
                    if (!stands) continue;
                    kept.Modify(edit, false);
                    found.Modify(edit, true);
                    ASSERT_EQ(Trail(*kept.Cursor), Trail(*found.Cursor));
                }
            }
        }
        CheckIndexesHoldTheRecordsAsTheyAre(program, "Kept");
    }
}

}  // namespace
}  // namespace varnok4_test
