// Verify and repair of tables: each case damages a real table's files, then a
// verify must name the damage exactly, return false and leave every byte as it
// was; a repair must log the mended forms and return false; a verify after it
// must return true, and the records must read back through every index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/blob_file_format.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/index_file_format.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using L = TDataFileLayout;
using B = TBlobFileLayout;

// The name is also the stem of the three files: FileBytes and the patch helpers add .dat, .idx or
// .blb to it. Run spells the name out in the log prefixes it expects, so a new name has to be
// changed there too.
constexpr const char* Table = "Stock";
// These three numbers address fields in cursor calls and also key the Offsets map, which turns a
// field number into a byte position inside a record.
constexpr int32_t IdField = 1;    // auto-increment
constexpr int32_t NameField = 2;  // string 30, unique index ByName
constexpr int32_t BodyField = 3;  // memo, full-text indexed
// Used twice, and both uses have to agree: MakeStock creates the BLOB file with this block size,
// and BlockOffset multiplies by it to find a block's bytes.
constexpr int32_t BlockSize = 512;
// Memo bytes that fit in one block once its header is taken off. The expected rows are cut at
// multiples of this value: a chain broken after its first block leaves BlockData characters, one
// broken after its second leaves twice that.
constexpr int32_t BlockData = BlockSize - B::BlockHeaderSize;

// A text of `length` characters made of distinct words.
std::string Words(const std::string& stem, size_t length) {
    // Whole words are added until the text is long enough, then the surplus is cut, so the last
    // word may be partial. Words("short", 30) adds five words of seven characters, 35 in all, and
    // returns "short0 short1 short2 short3 sh". The rising number makes each part of the text
    // different, so a block read from the wrong place shows up in a comparison.
    std::string text;
    for (int i = 0; text.size() < length; ++i) text += stem + std::to_string(i) + " ";
    return text.substr(0, length);
}

// What a record must read back as. The defaulted comparison covers the memo's full text and keeps
// a null memo apart from an empty one, which matters because several repairs leave an empty memo
// behind.
struct Row {
    int32_t Id = 0;
    std::string Name;
    std::optional<std::string> Body;
    bool operator==(const Row&) const = default;
};

// Printer for failed comparisons. It gives the memo's length instead of its text, so two rows that
// print alike may still differ in the memo's contents.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.Id << " " << row.Name << " " << (row.Body ? std::to_string(row.Body->size()) : "null")
               << "}";
}

// Rows of the fixture table, physical records 1..4 in this order: alpha's memo
// takes three blocks, beta's one, delta's two.
std::vector<Row> StockRows() {
    // RecordIDs 1 to 4 equal the physical record numbers here, and the damage cases rely on that
    // when they name a record in an expected line. The three memos fill 3 + 1 + 2 = 6 blocks, the
    // number the block count cases expect.
    return {{1, "alpha", Words("alpha", 1200)},
            {2, "beta", Words("beta", 100)},
            {3, "gamma", std::nullopt},
            {4, "delta", Words("delta", 600)}};
}

using Steps = std::vector<std::pair<std::string, uint16_t>>;

// Result and log of one RepairTable run, as collected by Run. Lines stays empty when the run found
// nothing.
struct Outcome {
    bool Result = false;
    std::vector<std::string> Lines;  // between the started and completed lines
    Steps Progress;
    // The step texts in order, each with the last percent reported for it.
    Steps Phases() const {
        // Folds neighbouring reports with the same text into one. Reports of ("a", 0), ("a", 50),
        // ("a", 100), ("b", 100) become ("a", 100), ("b", 100). A text that returns after another
        // one opens a new entry, so a step run twice would show.
        Steps phases;
        for (const auto& step : Progress) {
            if (phases.empty() || phases.back().first != step.first)
                phases.push_back(step);
            else
                phases.back().second = step.second;
        }
        return phases;
    }
};

// The context is the vector whose address was given to SetLogCallback, so that vector has to
// outlive the run.
void OnLog(void* context, const std::string& text) { static_cast<std::vector<std::string>*>(context)->push_back(text); }

// The context must point at a Steps value, as the cast spells out that same type. Run passes the
// address of its outcome's Progress.
void OnStep(void* context, const std::string& step, uint16_t percent) {
    static_cast<std::vector<std::pair<std::string, uint16_t>>*>(context)->emplace_back(step, percent);
}

// The fixture table Stock with the rows above, and byte surgery on its files.
struct StockTable {
    // `compression`: the memo's compression level.
    explicit StockTable(uint8_t compression = 0) { MakeStock(compression); }

    // Builds the table, fills it, and then reads from the live cursor the sizes and offsets that
    // the byte patches need. The cursor is local, so it is gone before a test touches the files.
    void MakeStock(uint8_t compression) {
        std::vector<TFieldDescriptor> fields = {MakeField(IdField, "Id", dtInteger, 0, dstAutoInc),
                                                MakeField(NameField, "Name", dtString, 30),
                                                MakeField(BodyField, "Body", dtBlob, 0, dstMemo)};
        // The level has to be set before LayOut receives the fields, because the definition is
        // built from them on the next line.
        fields[2].SetCompressionLevel(compression);
        CursorTableDefinition definition(LayOut(fields));
        definition.Indexes.push_back(MakeFilterIndex(definition.Fields, "ByName", {{NameField}}, true));
        definition.Files.Indexes = definition.Indexes;
        // Full-text indexing of the memo is why a damaged memo chain usually brings the index
        // mismatch line as well: the words in the index no longer agree with the text that can be
        // read.
        definition.Files.TextIndex.SetFieldNumber(0, BodyField);
        definition.Files.TextIndex.SetFieldCount(1);
        definition.Files.BlobBlockSize = BlockSize;
        Program.MakeTable(Table, definition);
        auto cursor = Program.Open(Table, true);
        // Parameters of its own, kept on a parameter page.
        cursor->SetTextIndexParams({"the", "and"}, TDataEngine::GetDefaultSpaceChars(),
                                   TDataEngine::GetDefaultIncludeChars());
        // The order of the appends fixes the physical record numbers, the RecordIDs and the
        // auto-increment values, all running from 1 to 4.
        for (const Row& row : StockRows()) Append(*cursor, row.Name, row.Body);
        // Taken from the cursor instead of being written down as numbers, so the patches follow
        // the layout if the fixture's fields change.
        RecordSize = cursor->GetRecordSize();
        // Records begin right behind the file header and one descriptor for each field.
        DataOffset = L::HeaderSize + L::FieldDescriptorSize * cursor->GetFieldCount();
        for (int32_t n : {IdField, NameField, BodyField})
            Offsets[n] = cursor->GetFieldDescriptor(n)->NullOffset();
    }

    // Appends one record through the cursor. Only the name and the memo are given; the Id field is
    // left to its auto-increment. A null `body` skips the memo calls altogether, and the field
    // then reads back as null.
    static void Append(TDataCursor& cursor, const std::string& name, const std::optional<std::string>& body) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(NameField, record.data(), name.c_str());
        if (body) {
            int32_t size = 0;
            cursor.OpenBlob(BodyField, record.data(), bomReadWrite, false, false, size);
            cursor.PutBlob(BodyField, record.data(), false, int32_t(body->size()),
                           reinterpret_cast<const uint8_t*>(body->data()), 0);
        }
        // The memo is opened and filled in the buffer before the record is appended, and freed
        // only afterwards, so that its text is still held when the record is posted.
        cursor.AppendRecord(record.data());
        if (body) cursor.FreeBlob(BodyField, record.data(), false);
    }

    // The record of `cursor` whose Name is `name`, read for an edit.
    static std::vector<uint8_t> Find(TDataCursor& cursor, const std::string& name) {
        // Walks the table from its start and compares names, so it works without an index. That
        // lets it serve as a first step in cases that go on to damage the ByName keys.
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == FetchOk) {
            if (ReadName(cursor, record.data()) == name) {
                // The match is read a second time, through GetCurRecord, because the callers go on
                // to modify or delete it.
                EXPECT_EQ(cursor.GetCurRecord(record.data(), true), FetchOk);
                return record;
            }
        }
        // This marks the test as failed but does not stop it. The buffer returned then holds what
        // the last read left in it, not a record of that name.
        ADD_FAILURE() << "no record " << name;
        return record;
    }

    static std::string ReadName(TDataCursor& cursor, const uint8_t* record) {
        // The name field holds up to 30 characters, so 64 bytes leave ample room for the text and
        // its terminating zero.
        char text[64] = {};
        bool isNull = false;
        cursor.GetField(NameField, record, text, isNull);
        return text;
    }

    // Runs one verify or repair on a cursor of its own and checks the frame of the log: the first
    // line must tell the start, the last the completion. The lines between them go to the outcome
    // for the caller to compare.
    Outcome Run(bool verify, bool adopt = false, bool force = false) {
        Outcome outcome;
        // Declared before the cursor so that it is destroyed after it; the cursor keeps this
        // address for its log callback.
        std::vector<std::string> lines;
        // The cursor is only named and marked exclusive, not opened, because RepairTable refuses a
        // cursor that is open or shared.
        auto cursor = std::make_unique<TDataCursor>(*Program.Directory);
        cursor->SetTableName(Table);
        cursor->Exclusive = true;
        cursor->SetLogCallback(&lines, &OnLog);
        cursor->SetSteppedProgressCallback(&outcome.Progress, &OnStep);
        outcome.Result = cursor->RepairTable(verify, adopt, force);
        const std::string mode = verify ? "Verification of table Stock " : "Repair of table Stock ";
        EXPECT_GE(lines.size(), 2u);
        // The expectation above does not end the function, so this return keeps front(), back()
        // and the range below from being used on a log that is too short. With exactly two lines
        // the range is empty and Lines stays empty.
        if (lines.size() < 2) return outcome;
        // rfind with position 0 tests for a prefix. What follows "at " differs from run to run and
        // is left out of the comparison.
        EXPECT_EQ(lines.front().rfind(mode + "started at ", 0), 0u) << lines.front();
        EXPECT_EQ(lines.back().rfind(mode + "completed at ", 0), 0u) << lines.back();
        outcome.Lines.assign(lines.begin() + 1, lines.end() - 1);
        return outcome;
    }

    // The rows in RecordID order; each found again through ByName.
    std::vector<Row> ReadRows() {
        // Reads the table twice: first in RecordID order to collect the rows, then through ByName
        // to prove that each row has its key. Callers compare the result with a list in RecordID
        // order.
        auto cursor = Program.Open(Table);
        std::vector<Row> rows;
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == FetchOk) {
            Row row;
            row.Id = TDataCursor::GetRecordID(record.data());
            row.Name = ReadName(*cursor, record.data());
            bool isNull = false;
            // Without a target buffer the call is used for the null flag alone; the memo itself
            // has to be read through the BLOB calls below.
            cursor->GetField(BodyField, record.data(), nullptr, isNull);
            if (!isNull) {
                int32_t size = 0;
                cursor->OpenBlob(BodyField, record.data(), bomRead, false, false, size);
                std::string body(size_t(size), '\0');
                // A memo that is empty but not null skips the read and becomes "", which is how a
                // memo emptied by a repair is told from a null one.
                if (size > 0)
                    cursor->GetBlob(BodyField, record.data(), false, size, reinterpret_cast<uint8_t*>(body.data()), 0);
                cursor->FreeBlob(BodyField, record.data(), false);
                row.Body = body;
            }
            rows.push_back(row);
        }
        cursor->SetIndexName("ByName");
        // Checked with ByName active, so the number of records under the index must equal the
        // number of rows just read. The search below would miss a surplus; this catches it.
        EXPECT_EQ(cursor->GetRecordCount(), int32_t(rows.size()));
        for (const Row& row : rows) {
            // The key buffer is a fresh record with only the name set, so nothing but the name can
            // lead to the match.
            std::vector<uint8_t> key(size_t(cursor->GetRecordSize()));
            cursor->InitRecordBuffer(key.data());
            cursor->PutField(NameField, key.data(), row.Name.c_str());
            EXPECT_TRUE(cursor->Find(false, key.data(), 1, false, 0, nullptr)) << row.Name;
        }
        return rows;
    }

    // Bytes of the table's files.
    std::string FileBytes(const std::string& extension) { return Program.Folder.ReadFile(std::string(Table) + extension); }
    std::vector<std::string> AllBytes() { return {FileBytes(".dat"), FileBytes(".idx"), FileBytes(".blb")}; }
    // Overwrites bytes in place and keeps the file's length. The file is read whole, changed in
    // memory and written back, so no cursor should have the table open meanwhile. A range that
    // passes the end fails the test and leaves the file alone, though the assertion ends only this
    // function and not its caller.
    void Patch(const std::string& extension, int64_t offset, const void* bytes, size_t size) {
        std::string image = FileBytes(extension);
        ASSERT_LE(size_t(offset) + size, image.size());
        image.replace(size_t(offset), size, static_cast<const char*>(bytes), size);
        Program.Folder.WriteFile(std::string(Table) + extension, image);
    }
    void Patch32(const std::string& extension, int64_t offset, int32_t value) {
        uint8_t bytes[4];
        // Numbers in the files are little-endian, so the bytes are laid out explicitly instead of
        // copying the machine's own integer.
        PutInt32LE(bytes, value);
        Patch(extension, offset, bytes, 4);
    }
    int32_t Read32(const std::string& extension, int64_t offset) {
        const std::string image = FileBytes(extension);
        // The caller must give an offset with four bytes of the file behind it.
        return GetInt32LE(reinterpret_cast<const uint8_t*>(image.data() + offset));
    }
    // Physical records count from 1: record 1 starts at DataOffset and record 3 two record sizes
    // further on.
    int64_t RecordOffset(int32_t n) const { return DataOffset + int64_t(n - 1) * RecordSize; }
    // Position of the field's null flag byte, which is 1 when a value is present. The value starts
    // one byte later, which is why the patches of names and memo references add 1.
    int64_t FieldOffset(int32_t n, int32_t field) const { return RecordOffset(n) + Offsets.at(field); }
    // Blocks count from 1 and follow the BLOB file's header. Block 0 does not exist; as a link it
    // marks the end of a chain.
    int64_t BlockOffset(int32_t block) const { return B::HeaderSize + int64_t(block - 1) * BlockSize; }
    // The blocks of record n's memo chain, in order.
    std::vector<int32_t> Chain(int32_t n) {
        // Starts from the block number stored in the record's memo field and follows the next
        // links in the BLOB file. Reading stops at link 0 or after 16 blocks, so a chain that was
        // made circular cannot keep the loop going. Cases that need several blocks read the chain
        // before they patch a link in it.
        std::vector<int32_t> blocks;
        for (int32_t b = Read32(".dat", FieldOffset(n, BodyField) + 1); b != 0 && blocks.size() < 16;
             b = Read32(".blb", BlockOffset(b) + B::NextBlockLinkOffset))
            blocks.push_back(b);
        return blocks;
    }

    CursorProgram Program;
    // Filled in by MakeStock and constant afterwards; the offset helpers depend on these three
    // values.
    int32_t RecordSize = 0;
    int64_t DataOffset = 0;
    std::map<int32_t, int32_t> Offsets;
};

// The rows with `name`'s memo cut to its first `length` bytes (empty: "").
std::vector<Row> WithBody(const std::string& name, std::optional<size_t> length) {
    // A missing length gives an empty memo, not a null one: after such a repair the field still
    // counts as present but holds no text. The name must belong to a row with a memo when a length
    // is given.
    std::vector<Row> rows = StockRows();
    for (Row& row : rows)
        if (row.Name == name) row.Body = length ? std::optional<std::string>(row.Body->substr(0, *length)) : "";
    return rows;
}

// The rows with `name` given the RecordID `id` (the rows read in RecordID order).
std::vector<Row> Renumbered(const std::string& name, int32_t id) {
    // Gives the rows after a repair has replaced a RecordID. Renumbered("beta", 5) yields alpha 1,
    // gamma 3, delta 4, beta 5: the sort is needed because ReadRows returns the new number at its
    // new place.
    std::vector<Row> rows = StockRows();
    for (Row& row : rows)
        if (row.Name == name) row.Id = id;
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Id < b.Id; });
    return rows;
}

std::vector<Row> Without(const std::string& name, const std::string& other = "") {
    // The second name is for cases that lose two rows, such as the free list case that deletes
    // beta and delta.
    std::vector<Row> rows = StockRows();
    std::erase_if(rows, [&](const Row& row) { return row.Name == name || row.Name == other; });
    return rows;
}

// Declared here because the case table uses it ahead of its definition.
void DeleteNamed(TDataCursor& cursor, const std::string& name);

// A verify logs this text as it stands. A repair logs it with ", starting to fix indexes" added
// and follows it with "Invalid indexes fixed".
const std::string Mismatch = "Indexes do not match record data and are invalid";

// One row of the damage table. The cases fill it by position in braces, so the order of the
// members is part of its use, and the members left out keep their defaults.
struct RepairCase {
    std::string Name;
    // Run on a fresh, closed table; it must leave no cursor open when it returns, since the files
    // are read and verified straight afterwards.
    std::function<void(StockTable&)> Damage;
    std::vector<std::string> VerifyLines;
    std::vector<std::string> RepairLines;
    // By default a repair is expected to lose nothing. Cases in which data is gone or renumbered
    // state their own rows.
    std::vector<Row> Rows = StockRows();
    // Passed to the verify and the repair, but not to the closing verify, which has to succeed
    // without it.
    bool Adopt = false;
    uint16_t OpenError = 0;  // the error an open of the damaged table raises; 0: it opens
    uint8_t Compression = 0; // of the memo field
};

// The first `count` rows.
std::vector<Row> FirstRows(size_t count) {
    std::vector<Row> rows = StockRows();
    // Matches a data file cut after `count` whole records, because the fixture's rows stand in
    // physical order.
    rows.resize(count);
    return rows;
}

// A file's bytes cut to `size`, or grown by `extra` zero bytes.
void CutFile(StockTable& t, const std::string& extension, int64_t size) {
    // A size past the end leaves the file as it is, because substr stops at the last byte.
    t.Program.Folder.WriteFile(std::string(Table) + extension, t.FileBytes(extension).substr(0, size_t(size)));
}
void GrowFile(StockTable& t, const std::string& extension, size_t extra) {
    // Zero bytes stand for space that was added to the file without the header's count being
    // raised.
    t.Program.Folder.WriteFile(std::string(Table) + extension, t.FileBytes(extension) + std::string(extra, '\0'));
}

// A header count that disagrees with its file: the `finding`, after the line
// that names a count larger than the file (`larger`, when there is one).
RepairCase CountCase(const std::string& name, const std::string& larger, const std::string& finding,
                     std::function<void(StockTable&)> damage) {
    // The finding gains ", error fixed" in a repair, while the line about the larger count reads
    // the same in both runs. The rows stay at their default, as a wrong count alone costs no
    // record once it is mended.
    RepairCase c{name, std::move(damage), {finding}, {finding + ", error fixed"}};
    if (!larger.empty()) {
        c.VerifyLines.insert(c.VerifyLines.begin(), larger);
        c.RepairLines.insert(c.RepairLines.begin(), larger);
    }
    c.OpenError = VARNOK_HEADERCORRUPT;
    return c;
}

const std::string RecordCount = "Physical record count not correct";
const std::string BlockCount = "Physical BLOB block count not correct";

// A BLOB chain finding for alpha's memo (physical record 1, RecordID 1).
RepairCase ChainCase(const std::string& name, const std::string& finding, std::function<void(StockTable&)> damage,
                     std::vector<Row> rows) {
    // The parenthesis is left open on purpose: a verify closes the text with ")" and a repair with
    // "), error fixed". Each chain case also expects the index mismatch, since the memo is
    // full-text indexed and can no longer be read whole.
    const std::string text = finding + " in BLOB file for physical record # 1 (logical record ID of 1";
    return {name,
            std::move(damage),
            {text + ")", Mismatch},
            {text + "), error fixed", Mismatch + ", starting to fix indexes", "Invalid indexes fixed"},
            std::move(rows)};
}

TEST(TableRepair, EachDamageIsReportedMendedAndThenVerifies) {
    // Ends just before the physical record number, so each case adds its own record to it.
    const std::string blobOffset = "Invalid BLOB offset into BLOB file for physical record # ";
    std::vector<RepairCase> cases = {
        {"header record count", [](StockTable& t) { t.Patch32(".dat", L::RecordCountOffset, 7); },
         {"Invalid total record count of 7"}, {"Invalid total record count of 7, error fixed"}},
        {"RecordID 0", [](StockTable& t) { t.Patch32(".dat", t.RecordOffset(2) + L::RecordIdOffset, 0); },
         {"Record ID 0 for physical record # 2 is invalid", Mismatch},
         {"Record ID 0 for physical record # 2 is invalid, error fixed", Mismatch + ", starting to fix indexes",
          "Invalid indexes fixed"},
         Renumbered("beta", 5)},
        {"duplicate RecordID",
         [](StockTable& t) { t.Patch32(".dat", t.RecordOffset(3) + L::RecordIdOffset, 2); },
         {"Record ID 2 for physical record # 3 is invalid", Mismatch},
         {"Record ID 2 for physical record # 3 is invalid, error fixed", Mismatch + ", starting to fix indexes",
          "Invalid indexes fixed"},
         Renumbered("gamma", 5)},
        // RecordIDs far above the record slots are kept apart from the others.
        {"duplicate large RecordID",
         [](StockTable& t) {
             // Record 2 meets the number first and keeps it, so only record 3 is reported. Gamma
             // gets 5, one above the counter's 4. The counter then stands at 5, far below
             // 2000000000, which brings the last finding. A verify names 5 too, although it writes
             // nothing.
             t.Patch32(".dat", t.RecordOffset(2) + L::RecordIdOffset, 2000000000);
             t.Patch32(".dat", t.RecordOffset(3) + L::RecordIdOffset, 2000000000);
         },
         {"Record ID 2000000000 for physical record # 3 is invalid", Mismatch,
          "Invalid next available record ID of 5"},
         {"Record ID 2000000000 for physical record # 3 is invalid, error fixed",
          Mismatch + ", starting to fix indexes", "Invalid indexes fixed",
          "Invalid next available record ID of 5, error fixed"},
         [] {
             // Renumbered gives alpha 1, beta 2, delta 4, gamma 5. Beta is taken out from index 1
             // and put back at the end with its large number, because the rows are compared in
             // RecordID order.
             std::vector<Row> rows = Renumbered("gamma", 5);
             rows.erase(rows.begin() + 1);  // beta, now last
             rows.push_back(StockRows()[1]);
             rows.back().Id = 2000000000;
             return rows;
         }()},
        {"RecordHash",
         [](StockTable& t) {
             // XOR with a value other than zero is certain to change the byte, whatever hash the
             // record has. The record's data stays intact, so no index finding is expected and all
             // rows survive.
             const uint8_t flip = uint8_t(t.FileBytes(".dat")[size_t(t.RecordOffset(2) + L::RecordHashOffset)] ^ 0x5a);
             t.Patch(".dat", t.RecordOffset(2) + L::RecordHashOffset, &flip, 1);
         },
         {"Checksum for physical record # 2 (logical record ID of 2) is invalid and the data is most likely corrupted"},
         {"Checksum for physical record # 2 (logical record ID of 2) is invalid and the data is most likely "
          "corrupted, error fixed"}},
        {"deleted record holding a BLOB reference",
         [](StockTable& t) {
             // The block number has to be taken before the delete, while the record still refers
             // to its memo.
             const int32_t first = t.Chain(2)[0];
             {
                 auto cursor = t.Program.Open(Table, true);
                 std::vector<uint8_t> record = StockTable::Find(*cursor, "beta");
                 cursor->DeleteRecord(record.data());
             }
             // Marks the memo as present again in the deleted record and points it at the chain
             // the delete released. The slot would otherwise refer to blocks that a later memo may
             // take.
             const uint8_t present = 1;
             t.Patch(".dat", t.FieldOffset(2, BodyField), &present, 1);
             t.Patch32(".dat", t.FieldOffset(2, BodyField) + 1, first);
         },
         {blobOffset + "2 (logical record ID of 2)"}, {blobOffset + "2 (logical record ID of 2), error fixed"},
         Without("beta")},
        {"BLOB first block out of range",
         [](StockTable& t) { t.Patch32(".dat", t.FieldOffset(1, BodyField) + 1, 9999); },
         {blobOffset + "1 (logical record ID of 1)", Mismatch},
         {blobOffset + "1(logical record ID of 1), error fixed", Mismatch + ", starting to fix indexes",
          "Invalid indexes fixed"},
         WithBody("alpha", std::nullopt)},
        ChainCase("first block of another value", "Invalid BLOB offset",
                  [](StockTable& t) { t.Patch32(".blb", t.BlockOffset(t.Chain(1)[0]) + B::StampOffset, 777); },
                  WithBody("alpha", std::nullopt)),
        ChainCase("BLOB size of 0", "BLOB size mismatch",
                  [](StockTable& t) { t.Patch32(".blb", t.BlockOffset(t.Chain(1)[0]) + B::BlobSizeOffset, 0); },
                  WithBody("alpha", std::nullopt)),
        ChainCase("short block inside the chain", "Invalid block size",
                  [](StockTable& t) {
                      // Two little-endian bytes for a length of 100. A block with a successor must
                      // be full, so the chain ends here and alpha keeps its first 100 characters.
                      const uint8_t length[2] = {100, 0};
                      t.Patch(".blb", t.BlockOffset(t.Chain(1)[0]) + B::DataLengthOffset, length, 2);
                  },
                  WithBody("alpha", 100)),
        ChainCase("next link outside the file", "Invalid intra-block pointer",
                  [](StockTable& t) {
                      // Far above the six blocks of the file. The first block itself is sound, so
                      // its BlockData characters are kept.
                      t.Patch32(".blb", t.BlockOffset(t.Chain(1)[0]) + B::NextBlockLinkOffset, 9999);
                  },
                  WithBody("alpha", BlockData)),
        [] {
            // Adopting stamps changes nothing for the other faults.
            RepairCase c = ChainCase("next link outside the file, stamps adopted", "Invalid intra-block pointer",
                                     [](StockTable& t) {
                                         t.Patch32(".blb", t.BlockOffset(t.Chain(1)[0]) + B::NextBlockLinkOffset, 0);
                                         // The link that the verify meets is -5: a negative block
                                         // number is refused just like one past the last block.
                                         t.Patch32(".blb", t.BlockOffset(t.Chain(1)[0]) + B::NextBlockLinkOffset, -5);
                                     },
                                     WithBody("alpha", BlockData));
            // The first block's fault is its link, not its stamp, so the run must report the same
            // lines as without adopting.
            c.Adopt = true;
            return c;
        }(),
        ChainCase("block linked to itself", "Recursive intra-block pointer",
                  [](StockTable& t) {
                      // The first two blocks are read before the walk meets the second one again,
                      // so their text stays and the third block's is lost.
                      const int32_t second = t.Chain(1)[1];
                      t.Patch32(".blb", t.BlockOffset(second) + B::NextBlockLinkOffset, second);
                  },
                  WithBody("alpha", 2 * BlockData)),
        ChainCase("chain running in a circle", "Recursive intra-block pointer",
                  [](StockTable& t) {
                      // Read before the patches, because the second patch turns the chain into a
                      // circle.
                      const std::vector<int32_t> chain = t.Chain(1);
                      // A size of 100000 would need far more than the file's six blocks, so the
                      // size cannot end the walk before it comes back to the first block.
                      t.Patch32(".blb", t.BlockOffset(chain[0]) + B::BlobSizeOffset, 100000);
                      t.Patch32(".blb", t.BlockOffset(chain[1]) + B::NextBlockLinkOffset, chain[0]);
                  },
                  WithBody("alpha", 2 * BlockData)),
        ChainCase("next block of another value", "Invalid intra-block pointer",
                  [](StockTable& t) { t.Patch32(".blb", t.BlockOffset(t.Chain(1)[1]) + B::StampOffset, 777); },
                  WithBody("alpha", BlockData)),
        ChainCase("blocks holding less than the size", "BLOB size mismatch",
                  [](StockTable& t) {
                      // The last block should hold the rest of the 1200 characters, at least 176
                      // since two blocks hold at most 1024. With 100 the chain is sound but its
                      // sum falls short, so alpha keeps 2 * BlockData + 100.
                      const uint8_t length[2] = {100, 0};
                      t.Patch(".blb", t.BlockOffset(t.Chain(1)[2]) + B::DataLengthOffset, length, 2);
                  },
                  WithBody("alpha", 2 * BlockData + 100)),
        {"RecordID counter below the highest", [](StockTable& t) { t.Patch32(".dat", L::LastRecordIdOffset, 2); },
         {"Invalid next available record ID of 2"}, {"Invalid next available record ID of 2, error fixed"}},
        {"RecordID counter at its end",
         [](StockTable& t) { t.Patch32(".dat", L::LastRecordIdOffset, 2147483647); },
         {"Invalid next available record ID of 2147483647"},
         {"Invalid next available record ID of 2147483647, error fixed"}},
        {"auto-increment counter below the highest",
         [](StockTable& t) { t.Patch32(".dat", L::LastAutoIncOffset, 1); },
         {"Invalid next available auto-increment value of 1"},
         {"Invalid next available auto-increment value of 1, error fixed"}},
        {"auto-increment counter at its end",
         [](StockTable& t) { t.Patch32(".dat", L::LastAutoIncOffset, 2147483647); },
         {"Invalid next available auto-increment value of 2147483647"},
         {"Invalid next available auto-increment value of 2147483647, error fixed"}},
        {"missing index key",
         [](StockTable& t) {
             auto cursor = t.Program.Open(Table, true);
             std::vector<uint8_t> record = StockTable::Find(*cursor, "beta");
             // Slot 1 is ByName. The key is built from beta's record and removed on its own, so
             // the record stays without a way to it through the index.
             cursor->SetIndexNumber(1);
             TKeyBuffer key{};
             cursor->BuildKey(record.data(), key.data());
             cursor->DeleteKey(key.data());
         },
         {Mismatch}, {Mismatch + ", starting to fix indexes", "Invalid indexes fixed"}},
        {"extra index key",
         [](StockTable& t) {
             auto cursor = t.Program.Open(Table, true);
             std::vector<uint8_t> record = StockTable::Find(*cursor, "beta");
             // Changed only in the buffer and never posted. The key built from it sends "zeta" to
             // beta's record, whose name does not match.
             cursor->PutField(NameField, record.data(), "zeta");
             cursor->SetIndexNumber(1);
             TKeyBuffer key{};
             cursor->BuildKey(record.data(), key.data());
             cursor->InsertKey(key.data(), 2);
         },
         {Mismatch}, {Mismatch + ", starting to fix indexes", "Invalid indexes fixed"}},
        {"broken parameter page",
         [](StockTable& t) {
             // The index header keeps one four-byte root for each slot; this is the text index's.
             // It is not zero because MakeStock stored parameters of the table's own.
             const int32_t root = t.Read32(".idx", int64_t(TIndexFileHeader::OffsetDataRoots) + 4 * TextIndexSlot);
             ASSERT_NE(root, 0);
             const uint8_t leaf = ptLeaf;
             // The pages lie behind the header and the index slots and are numbered from 1, hence
             // root - 1. The first byte of a page tells its kind, so the parameter page now passes
             // for a leaf.
             t.Patch(".idx", L::HeaderSize + int64_t(IndexSlotCount) * 768 + int64_t(root - 1) * 4096, &leaf, 1);
         },
         {"Invalid or corrupt text indexing parameters in index", Mismatch},
         {"Invalid or corrupt text indexing parameters in index, error fixed", Mismatch + ", starting to fix indexes",
          "Invalid indexes fixed"}},
        // The record dropped holds a memo: its slot must keep no reference to
        // the chain freed with it.
        {"duplicate key met while rebuilding",
         [](StockTable& t) {
             // Six bytes, "beta" and two zeros, cover the five letters of "delta" and the zero
             // after them. The record's hash is left as it was, which brings the checksum finding;
             // the name now collides with record 2 in the unique index, and the later record is
             // the one dropped.
             const char name[6] = "beta";
             t.Patch(".dat", t.FieldOffset(4, NameField) + 1, name, sizeof name);
         },
         {"Checksum for physical record # 4 (logical record ID of 4) is invalid and the data is most likely corrupted",
          Mismatch},
         {"Checksum for physical record # 4 (logical record ID of 4) is invalid and the data is most likely "
          "corrupted, error fixed",
          Mismatch + ", starting to fix indexes",
          "Error rebuilding index keys for physical record # 4 (logical record ID of 4), error fixed but physical "
          "record deleted",
          "Invalid indexes fixed"},
         Without("delta")},
        // A compressed memo whose image no longer inflates: its read fails,
        // and so does the verify.
        [] {
            RepairCase c = ChainCase("compressed image damaged", "Invalid compressed BLOB data",
                                     [](StockTable& t) {
                                         // A byte inside the data of the first block. The block
                                         // headers stay sound, so the damage can only show when
                                         // the image is inflated.
                                         const int64_t at = t.BlockOffset(t.Chain(1)[0]) + B::BlockHeaderSize + 40;
                                         const uint8_t flip = uint8_t(t.FileBytes(".blb")[size_t(at)] ^ 0x24);
                                         t.Patch(".blb", at, &flip, 1);
                                     },
                                     WithBody("alpha", std::nullopt));
            // Makes the fixture store its memos compressed. Since no part of the damaged image is
            // kept, alpha's memo ends up empty.
            c.Compression = 6;
            return c;
        }(),
        // A status byte that is neither mark: the record's link bytes tell
        // whether it was in use (its own number) or deleted.
        {"status byte of a record in use",
         [](StockTable& t) {
             // The link bytes still carry the record's own number, so the repair restores the
             // record as in use and beta is kept.
             const uint8_t status = 0x7f;
             t.Patch(".dat", t.RecordOffset(2) + L::StatusOffset, &status, 1);
         },
         {"Invalid status for physical record # 2 (logical record ID of 2)"},
         {"Invalid status for physical record # 2 (logical record ID of 2), error fixed"}},
        {"status byte of a deleted record",
         [](StockTable& t) {
             {
                 // The scope closes the cursor before the patch rewrites the file. Gamma was
                 // deleted, so its link bytes no longer mark it as in use and the repair must not
                 // bring it back.
                 auto cursor = t.Program.Open(Table, true);
                 DeleteNamed(*cursor, "gamma");
             }
             const uint8_t status = 0x05;
             t.Patch(".dat", t.RecordOffset(3) + L::StatusOffset, &status, 1);
         },
         {"Invalid status for physical record # 3 (logical record ID of 3)"},
         {"Invalid status for physical record # 3 (logical record ID of 3), error fixed"},
         Without("gamma")},
        // The BLOB free list, as a write walks it: a repair that cannot trust
        // it starts an empty one.
        {"free BLOB block list running in a circle",
         [](StockTable& t) {
             {
                 auto cursor = t.Program.Open(Table, true);
                 // Two deletes put beta's one block and delta's two on the free list.
                 DeleteNamed(*cursor, "beta");
                 DeleteNamed(*cursor, "delta");
             }
             const int32_t head = t.Read32(".blb", B::FreeBlockOffset);
             ASSERT_NE(head, 0);
             // The head now names itself as its successor, so a walk along the free list would
             // never reach an end.
             t.Patch32(".blb", t.BlockOffset(head) + B::NextBlockLinkOffset, head);
         },
         {"Invalid free BLOB block pointer in header"},
         {"Invalid free BLOB block pointer in header, error fixed"},
         Without("beta", "delta")},
        // Counts of the headers against the files' own sizes: a verify checks
        // only what the files hold, however large the count.
        CountCase("record count of a million",
                  "Physical record count of 1000000 larger than the file of 4 records", RecordCount,
                  [](StockTable& t) { t.Patch32(".dat", L::NextRecordOffset, 1000001); }),
        CountCase("record count with its top byte set",
                  "Physical record count of 50331652 larger than the file of 4 records", RecordCount,
                  [](StockTable& t) { t.Patch32(".dat", L::NextRecordOffset, 0x03000005); }),
        // A verify sees the records the count shows, as use does.
        [] {
            // The header stores the number of the next record, one more than the count: 4 shows
            // three records while the file holds four.
            RepairCase c = CountCase("record count below the file", "", RecordCount,
                                     [](StockTable& t) { t.Patch32(".dat", L::NextRecordOffset, 4); });
            // With three records in view, delta's keys have no record and the stored total of 4 is
            // too high. A repair logs only the count: it mends that first and then sees all four
            // records, so nothing else is wrong any more.
            c.VerifyLines = {RecordCount, Mismatch, "Invalid total record count of 4"};
            return c;
        }(),
        CountCase("block count of a million",
                  "Physical BLOB block count of 1000000 larger than the file of 6 blocks", BlockCount,
                  [](StockTable& t) { t.Patch32(".blb", B::NextBlockOffset, 1000001); }),
        // A writer killed after a new value's block and before the BLOB header.
        CountCase("block written past the counted ones", "", BlockCount,
                  [](StockTable& t) { GrowFile(t, ".blb", BlockSize); }),
        CountCase("block counted but not in the file", "Physical BLOB block count of 7 larger than the file of 6 blocks",
                  BlockCount, [](StockTable& t) { t.Patch32(".blb", B::NextBlockOffset, 8); }),
        [] {
            // The 100 bytes are less than one block of 512, so this is reported as a matter of
            // alignment and not as an uncounted block.
            RepairCase c{"partial block at the end",
                         [](StockTable& t) { GrowFile(t, ".blb", 100); },
                         {"BLOB blocks not aligned on even block size boundaries"},
                         {"BLOB blocks not aligned on even block size boundaries, error fixed"}};
            c.OpenError = VARNOK_HEADERCORRUPT;
            return c;
        }(),
        // A header that counts no BLOB field hides the memos from nothing but
        // itself: they are kept.
        CountCase("no BLOB field counted", "", "Invalid BLOB field count in table header",
                  [](StockTable& t) {
                      // Sets the two-byte count to 0 while the field descriptors still describe
                      // the memo.
                      const uint8_t none[2] = {0, 0};
                      t.Patch(".dat", L::BlobFieldCountOffset, none, 2);
                  }),
        // A data file cut inside record 3 (a copy that stopped): the whole
        // records before the cut stay.
        [] {
            // The file ends 30 bytes into record 3, leaving two whole records. The other findings
            // follow from that: the count of 4 is too large, keys for gamma and delta have no
            // record, and the stored total is wrong. Only a repair tells that the incomplete
            // record was removed.
            RepairCase c{"data file cut inside a record",
                         [](StockTable& t) { CutFile(t, ".dat", t.RecordOffset(3) + 30); },
                         {"Physical records not aligned on even record size boundaries",
                          "Physical record count of 4 larger than the file of 2 records", RecordCount, Mismatch,
                          "Invalid total record count of 4"},
                         {"Physical records not aligned on even record size boundaries, error fixed",
                          "Incomplete physical record # 3 removed from the end of the file, its data is lost",
                          "Physical record count of 4 larger than the file of 2 records",
                          RecordCount + ", error fixed", Mismatch + ", starting to fix indexes",
                          "Invalid indexes fixed", "Invalid total record count of 4, error fixed"},
                         FirstRows(2)};
            c.OpenError = VARNOK_HEADERCORRUPT;
            return c;
        }(),
        // Cut inside its first record: no record is left, and no key either.
        [] {
            // Nine bytes of record 1 remain, which makes no whole record. The expected rows are
            // empty, and ReadRows also checks that ByName then counts none.
            RepairCase c{"data file cut inside the first record",
                         [](StockTable& t) { CutFile(t, ".dat", t.RecordOffset(1) + 9); },
                         {"Physical records not aligned on even record size boundaries",
                          "Physical record count of 4 larger than the file of 0 records", RecordCount, Mismatch,
                          "Invalid total record count of 4"},
                         {"Physical records not aligned on even record size boundaries, error fixed",
                          "Incomplete physical record # 1 removed from the end of the file, its data is lost",
                          "Physical record count of 4 larger than the file of 0 records",
                          RecordCount + ", error fixed", Mismatch + ", starting to fix indexes",
                          "Invalid indexes fixed", "Invalid total record count of 4, error fixed"},
                         {}};
            c.OpenError = VARNOK_HEADERCORRUPT;
            return c;
        }(),
        [] {
            // The cut falls exactly where record 4 begins, so there is no alignment finding and no
            // line about an incomplete record, only the wrong counts and delta's leftover keys.
            RepairCase c{"data file cut after a whole record",
                         [](StockTable& t) { CutFile(t, ".dat", t.RecordOffset(4)); },
                         {"Physical record count of 4 larger than the file of 3 records", RecordCount, Mismatch,
                          "Invalid total record count of 4"},
                         {"Physical record count of 4 larger than the file of 3 records",
                          RecordCount + ", error fixed", Mismatch + ", starting to fix indexes",
                          "Invalid indexes fixed", "Invalid total record count of 4, error fixed"},
                         FirstRows(3)};
            c.OpenError = VARNOK_HEADERCORRUPT;
            return c;
        }(),
    };

    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new table for each case, so that no damage or repair carries over to the next.
        StockTable t(c.Compression);
        c.Damage(t);
        // Taken after the damage and before any open or verify, so the comparison below covers
        // both.
        const std::vector<std::string> damaged = t.AllBytes();
        if (c.OpenError != 0) ExpectEngineError(c.OpenError, [&] { t.Program.Open(Table); });

        const Outcome verified = t.Run(true, c.Adopt);
        EXPECT_FALSE(verified.Result);
        EXPECT_EQ(verified.Lines, c.VerifyLines);
        // Compared inside EXPECT_TRUE so that a failure prints the message and not the contents of
        // three binary files.
        EXPECT_TRUE(t.AllBytes() == damaged) << "verify wrote to the files";

        const Outcome repaired = t.Run(false, c.Adopt);
        // A repair that had anything to mend returns false even when it mended everything; the
        // verify that follows is what shows success.
        EXPECT_FALSE(repaired.Result);
        EXPECT_EQ(repaired.Lines, c.RepairLines);

        // Runs without adopting, whatever the case asked for, so the repaired files must hold up
        // on their own.
        const Outcome after = t.Run(true);
        EXPECT_TRUE(after.Result);
        EXPECT_EQ(after.Lines, std::vector<std::string>{});
        EXPECT_EQ(t.ReadRows(), c.Rows);
    }
}

// Replaces the memo of the record named `name` and posts it.
void ModifyBody(TDataCursor& cursor, const std::string& name, const std::string& body) {
    std::vector<uint8_t> record = StockTable::Find(cursor, name);
    int32_t size = 0;
    cursor.OpenBlob(BodyField, record.data(), bomReadWrite, false, false, size);
    // Emptied first, because writing 30 characters over a memo of 1200 would otherwise leave the
    // old tail behind them.
    cursor.TruncateBlob(BodyField, record.data(), false, 0);
    cursor.PutBlob(BodyField, record.data(), false, int32_t(body.size()), reinterpret_cast<const uint8_t*>(body.data()),
                   0);
    // The record is posted while its memo is still open, and the memo is freed afterwards, in the
    // same order as in Append.
    cursor.ModifyRecord(record.data());
    cursor.FreeBlob(BodyField, record.data(), false);
}

void DeleteNamed(TDataCursor& cursor, const std::string& name) {
    std::vector<uint8_t> record = StockTable::Find(cursor, name);
    cursor.DeleteRecord(record.data());
}

TEST(TableRepair, SoundTableAfterAppendsModifiesAndDeletesVerifiesWithTwoLines) {
    StockTable t;
    {
        auto cursor = t.Program.Open(Table, true);
        // The steps mix growth, shrinking and reuse: alpha gives blocks back, beta needs more, the
        // deletes free slots and chains, and zeta takes some of them. Alpha, beta and zeta remain,
        // which is why three rows are expected further down.
        StockTable::Append(*cursor, "epsilon", Words("epsilon", 2000));
        ModifyBody(*cursor, "alpha", Words("short", 30));
        ModifyBody(*cursor, "beta", Words("longer", 1500));
        DeleteNamed(*cursor, "delta");
        DeleteNamed(*cursor, "gamma");
        // Takes a freed slot.
        StockTable::Append(*cursor, "zeta", Words("zeta", 700));
        DeleteNamed(*cursor, "epsilon");
    }
    const std::vector<std::string> sound = t.AllBytes();
    const Outcome verified = t.Run(true);
    EXPECT_TRUE(verified.Result);
    EXPECT_EQ(verified.Lines, std::vector<std::string>{});
    EXPECT_TRUE(t.AllBytes() == sound);
    ASSERT_FALSE(verified.Progress.empty());
    // The first report must come at 0 percent, which Phases hides because it keeps only the last
    // percent of each step.
    EXPECT_EQ(verified.Progress.front(), std::make_pair(std::string("Verifying headers"), uint16_t(0)));
    EXPECT_EQ(verified.Phases(), (Steps{{"Verifying headers", 100},
                                     {"Verifying record, index, and BLOB data", 100},
                                     {"Verifying index data", 100}}));

    // A forced rebuild finds nothing either, and the table keeps its rows.
    const std::vector<Row> rows = t.ReadRows();
    ASSERT_EQ(rows.size(), 3u);
    // The third argument forces the rebuild on a table with no findings. It shows in the last
    // step's text, "Rebuilding indexes", where a repair that found a mismatch reports "Repairing
    // indexes".
    const Outcome rebuilt = t.Run(false, false, true);
    EXPECT_TRUE(rebuilt.Result);
    EXPECT_EQ(rebuilt.Lines, std::vector<std::string>{});
    EXPECT_EQ(rebuilt.Phases(), (Steps{{"Repairing headers", 100},
                                    {"Repairing record, index, and BLOB data", 100},
                                    {"Rebuilding indexes", 100}}));
    EXPECT_EQ(t.ReadRows(), rows);
    EXPECT_TRUE(t.Run(true).Result);
}

// A commit killed after its BLOB blocks and records and before the BLOB header
// leaves the header of before: a block count below the file and a free list
// headed by a block the new memo took. An open refuses it; a repair counts
// the blocks anew and starts an empty free list, so that later memos never
// take the new one's blocks.
TEST(TableRepair, ABlobHeaderLeftByAKilledCommitIsMendedWithoutReusingItsBlocks) {
    StockTable t;
    {
        auto cursor = t.Program.Open(Table, true);
        DeleteNamed(*cursor, "beta");
    }
    // The header as it stands after beta's delete, with six blocks counted and beta's block at the
    // head of the free list.
    const std::string before = t.FileBytes(".blb").substr(0, B::HeaderSize);
    ASSERT_NE(t.Read32(".blb", B::FreeBlockOffset), 0);
    const std::string epsilon = Words("epsilon", 2000);
    {
        auto cursor = t.Program.Open(Table, true);
        // Epsilon takes beta's record slot and the freed block. Its 2000 characters need at least
        // four blocks, so others are added behind the counted six.
        StockTable::Append(*cursor, "epsilon", epsilon);
    }
    // Only the header goes back; the new blocks and the record stay. This is the state the case is
    // about.
    t.Patch(".blb", 0, before.data(), before.size());
    const std::string chain = "in BLOB file for physical record # 2 (logical record ID of 5)";  // beta's slot
    ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { t.Program.Open(Table); });

    const Outcome verified = t.Run(true);
    EXPECT_FALSE(verified.Result);
    // A verify trusts the old count, so epsilon's link to a block beyond it is refused and its
    // text no longer matches the index.
    EXPECT_EQ(verified.Lines, (std::vector<std::string>{"Physical BLOB block count not correct",
                                                        "Invalid free BLOB block pointer in header",
                                                        "Invalid intra-block pointer " + chain, Mismatch}));
    const Outcome repaired = t.Run(false);
    EXPECT_FALSE(repaired.Result);
    // The count is mended before the chains are read, so epsilon's memo turns out whole and
    // neither its chain nor the indexes are reported.
    EXPECT_EQ(repaired.Lines, (std::vector<std::string>{"Physical BLOB block count not correct, error fixed",
                                                        "Invalid free BLOB block pointer in header, error fixed"}));
    EXPECT_TRUE(t.Run(true).Result);

    std::vector<Row> rows = Without("beta");
    rows.push_back({5, "epsilon", epsilon});
    {
        auto cursor = t.Program.Open(Table, true);
        // The proof that nothing is reused: had zeta taken a block from the old free list, it
        // would overwrite part of epsilon's memo and the comparison of the rows would fail.
        StockTable::Append(*cursor, "zeta", Words("zeta", 900));
    }
    rows.push_back({6, "zeta", Words("zeta", 900)});
    EXPECT_EQ(t.ReadRows(), rows);
    EXPECT_TRUE(t.Run(true).Result);
}

TEST(TableRepair, EmptyTableVerifiesWithoutIndexChecks) {
    StockTable t;
    {
        auto cursor = t.Program.Open(Table, true);
        // Every record is deleted, but the slots and the freed blocks remain in the files, so the
        // record and BLOB checks still have something to go through.
        for (const Row& row : StockRows()) DeleteNamed(*cursor, row.Name);
    }
    const Outcome verified = t.Run(true);
    EXPECT_TRUE(verified.Result);
    EXPECT_EQ(verified.Lines, std::vector<std::string>{});
    // The last step is the one for records; "Verifying index data" must not appear at all.
    EXPECT_EQ(verified.Phases().back(), std::make_pair(std::string("Verifying record, index, and BLOB data"), uint16_t(100)));
}

TEST(TableRepair, RepairSeesTheIndexesGoneAndItsStepTexts) {
    StockTable t;
    // Roots are four bytes for each slot, so + 4 reaches slot 1. With a root of 0 the index holds
    // no keys although the records are all there.
    t.Patch32(".idx", int64_t(TIndexFileHeader::OffsetRoots) + 4, 0);  // ByName's root
    const Outcome repaired = t.Run(false);
    EXPECT_FALSE(repaired.Result);
    EXPECT_EQ(repaired.Lines, (std::vector<std::string>{Mismatch + ", starting to fix indexes", "Invalid indexes fixed"}));
    EXPECT_EQ(repaired.Phases(), (Steps{{"Repairing headers", 100},
                                     {"Repairing record, index, and BLOB data", 100},
                                     {"Repairing indexes", 100}}));
    EXPECT_TRUE(t.Run(true).Result);
    EXPECT_EQ(t.ReadRows(), StockRows());
}

// A log that fails once, at the first line starting with `Prefix`: a failure
// inside one record's work.
struct FailingLog {
    // Compared with the start of each line. Set in braces by the tests, with the other two members
    // left at their defaults.
    std::string Prefix;
    std::vector<std::string> Lines{};
    // Makes the failure happen once, so the run can log the error itself and everything after it.
    bool Failed = false;
    // Static, to fit the plain function pointer of the log callback; the object comes in through
    // the context.
    static void Write(void* context, const std::string& text) {
        auto& self = *static_cast<FailingLog*>(context);
        // Stored before the throw, so the line that failed is still among the findings.
        self.Lines.push_back(text);
        if (!self.Failed && text.rfind(self.Prefix, 0) == 0) {
            self.Failed = true;
            throw std::runtime_error("log full");
        }
    }
    // The lines between the started and completed lines.
    std::vector<std::string> Findings() const {
        // A log too short to hold both frame lines is returned whole, which shows in the failure
        // message what was logged.
        return Lines.size() < 2 ? Lines : std::vector<std::string>(Lines.begin() + 1, Lines.end() - 1);
    }
};

// The counterpart of Run for a log that throws. It returns only the result, because the lines are
// kept in the log object and the progress does not matter here.
bool RunWithLog(StockTable& t, FailingLog& log, bool verify) {
    TDataCursor cursor(*t.Program.Directory);
    cursor.SetTableName(Table);
    cursor.Exclusive = true;
    cursor.SetLogCallback(&log, &FailingLog::Write);
    return cursor.RepairTable(verify, false, false);
}

TEST(TableRepair, UnexpectedErrorInsideOneRecordIsLoggedAndTheRunGoesOn) {
    StockTable t;
    const char name[6] = "beta";
    // Gamma becomes a second "beta" with its old hash, which gives a checksum finding and a
    // duplicate key in the unique index.
    t.Patch(".dat", t.FieldOffset(3, NameField) + 1, name, sizeof name);
    const std::string checksum =
        "Checksum for physical record # 3 (logical record ID of 3) is invalid and the data is most likely corrupted";
    const std::string rebuilding =
        "Error rebuilding index keys for physical record # 3 (logical record ID of 3), error fixed but physical record "
        "deleted";

    FailingLog verifyLog{"Checksum"};
    EXPECT_FALSE(RunWithLog(t, verifyLog, true));
    // The error ends the work on record 3 right after its checksum line, so the duplicate name
    // goes unreported and no mismatch line follows.
    EXPECT_EQ(verifyLog.Findings(), (std::vector<std::string>{checksum,
                                                               "Unexpected error 'log full' during verification for "
                                                               "physical record # 3 (logical record ID of 3), "
                                                               "continuing with verification"}));

    // The record that should leave the table stays when its removal fails.
    FailingLog repairLog{"Error rebuilding"};
    EXPECT_FALSE(RunWithLog(t, repairLog, false));
    // The checksum is mended as usual. The failure comes when the removal of record 3 is logged,
    // so the record stays in the table and the rebuild goes on to its end.
    EXPECT_EQ(repairLog.Findings(),
              (std::vector<std::string>{checksum + ", error fixed", Mismatch + ", starting to fix indexes", rebuilding,
                                        "Unexpected error 'log full' during rebuild of index keys for physical record "
                                        "# 3 (logical record ID of 3), continuing with repair",
                                        "Invalid indexes fixed"}));

    const Outcome again = t.Run(false);
    // The checksum was mended by the first repair and is not named again. Record 3 still has no
    // keys, so the mismatch returns, and this time the removal succeeds.
    EXPECT_EQ(again.Lines, (std::vector<std::string>{Mismatch + ", starting to fix indexes", rebuilding,
                                                     "Invalid indexes fixed"}));
    EXPECT_TRUE(t.Run(true).Result);
    EXPECT_EQ(t.ReadRows(), Without("gamma"));
}

// Field descriptors cut short cannot be mended: the repair raises the read
// error and leaves every file as it was.
TEST(TableRepair, ATableWhoseDescriptorsAreCutIsLeftAsItWas) {
    StockTable t;
    // The file ends 100 bytes into the space of the second of three descriptors, so the layout of
    // the records cannot be read.
    CutFile(t, ".dat", L::HeaderSize + L::FieldDescriptorSize + 100);
    const std::vector<std::string> damaged = t.AllBytes();
    for (const bool verify : {true, false}) {
        TDataCursor cursor(*t.Program.Directory);
        cursor.SetTableName(Table);
        cursor.Exclusive = true;
        // Both modes raise the error to the caller instead of logging it as a finding.
        ExpectEngineError(VARNOK_READERR, [&] { cursor.RepairTable(verify, false, false); });
        EXPECT_TRUE(t.AllBytes() == damaged);
    }
}

TEST(TableRepair, CountersAfterRepairHandOutTheNextValues) {
    StockTable t;
    // One counter at its upper end, the other below the highest value in use, which is 4. After
    // the repair both must continue from 4, so the next record gets 5 for each.
    t.Patch32(".dat", L::LastRecordIdOffset, 2147483647);
    t.Patch32(".dat", L::LastAutoIncOffset, 2);
    EXPECT_FALSE(t.Run(false).Result);
    {
        auto cursor = t.Program.Open(Table, true);
        StockTable::Append(*cursor, "eta", std::nullopt);
    }
    const std::vector<Row> rows = t.ReadRows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back().Id, 5);
    auto cursor = t.Program.Open(Table);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    // The last record in RecordID order is the new one; stepping back from the end reads it
    // without a search.
    cursor->SetToEnd();
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), FetchOk);
    int32_t autoInc = 0;
    bool isNull = true;
    cursor->GetField(IdField, record.data(), &autoInc, isNull);
    EXPECT_EQ(autoInc, 5);
}

TEST(TableRepair, RefusesAnOpenOrSharedCursor) {
    StockTable t;
    TDataCursor shared(*t.Program.Directory);
    shared.SetTableName(Table);
    // Refused because Exclusive was not set, even for a verify that writes nothing.
    EXPECT_THROW(shared.RepairTable(true, false, false), EVARNOKEngineError);
    auto open = t.Program.Open(Table, true);
    // Refused because the cursor already has the table open.
    EXPECT_THROW(open->RepairTable(true, false, false), EVARNOKEngineError);
}

TEST(TableRepair, AdoptedStampsMendBlocksOfAnotherStampSilently) {
    // Both places are tried because the record's reference leads to the first block and a link
    // leads to the next; without adopting they give different findings.
    for (const int block : {0, 1}) {
        SCOPED_TRACE(block == 0 ? "first block" : "next block");
        StockTable t;
        t.Patch32(".blb", t.BlockOffset(t.Chain(1)[size_t(block)]) + B::StampOffset, 777);
        const std::vector<std::string> damaged = t.AllBytes();
        const Outcome adopted = t.Run(true, true);
        EXPECT_TRUE(adopted.Result);
        EXPECT_EQ(adopted.Lines, std::vector<std::string>{});
        EXPECT_TRUE(t.AllBytes() == damaged);
        // Without adopting, the same files fail. The adopting verify therefore accepted the stamp
        // and left it in place.
        EXPECT_FALSE(t.Run(true).Result);

        const Outcome repaired = t.Run(false, true);
        // Unlike other repairs this one returns true and logs nothing, yet it does write: the
        // plain verify below passes only because the stamps now agree.
        EXPECT_TRUE(repaired.Result);
        EXPECT_EQ(repaired.Lines, std::vector<std::string>{});
        EXPECT_TRUE(t.Run(true).Result);
        EXPECT_EQ(t.ReadRows(), StockRows());
    }
}

TEST(TableRepair, VerifyWorksOnReadOnlyFilesWhereRepairIsRefused) {
    StockTable t;
    // One finding to report, as the table holds four records.
    t.Patch32(".dat", L::RecordCountOffset, 9);
    for (const char* extension : {".dat", ".idx", ".blb"})
        chmod(t.Program.Folder.OsPath(std::string(Table) + extension).c_str(), 0444);
    // Read after the mode change; the files can still be read, and neither run may alter them.
    const std::vector<std::string> damaged = t.AllBytes();
    const Outcome verified = t.Run(true);
    EXPECT_FALSE(verified.Result);
    EXPECT_EQ(verified.Lines, std::vector<std::string>{"Invalid total record count of 9"});
    EXPECT_TRUE(t.AllBytes() == damaged);

    TDataCursor cursor(*t.Program.Directory);
    cursor.SetTableName(Table);
    cursor.Exclusive = true;
    try {
        cursor.RepairTable(false, false, false);
        // Reached only if the repair returned, in which case no exception leads to the check of
        // the error code.
        ADD_FAILURE() << "a read-only table was repaired";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_OSEACCES);
    }
    // The refusal must come before the first write, so no file may be half mended.
    EXPECT_TRUE(t.AllBytes() == damaged);
}

}  // namespace
}  // namespace varnok4_test
