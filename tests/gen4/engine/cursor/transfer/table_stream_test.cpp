// Table streams: the bytes a save writes, loads in each mode, and loads of
// damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/session.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

using Bytes = std::vector<uint8_t>;

// A table of named fields whose values the tests write and read as texts
// (integers, strings, BLOBs; "" is NULL).
class StreamTable {
public:
    // MakeTable must come before Open, which finds the table by name. Definition is filled in the
    // initialiser list, so it is complete when the table is made from it.
    StreamTable(CursorProgram& program, const std::string& name, std::vector<TFieldDescriptor> fields,
                bool exclusive = false)
        : Definition(std::move(fields)) {
        program.MakeTable(name, Definition);
        Cursor = program.Open(name, exclusive);
    }

    // The texts fill the fields from number 1 upward: values[0] goes to field 1, values[1] to
    // field 2. A field without a text keeps what InitRecordBuffer put there, so the buffer has to
    // be initialised before the first Put.
    void Append(const std::vector<std::string>& values) {
        Bytes record(size_t(Cursor->GetRecordSize()));
        Cursor->InitRecordBuffer(record.data());
        for (size_t i = 0; i < values.size(); ++i) Put(record.data(), int32_t(i + 1), values[i]);
        Cursor->AppendRecord(record.data());
    }

    // Every record of the view, each field as text.
    std::vector<std::vector<std::string>> Rows() {
        std::vector<std::vector<std::string>> rows;
        Bytes record(size_t(Cursor->GetRecordSize()));
        // Reading starts from the beginning wherever the cursor stood and leaves it past the last
        // record. A test that checks the cursor's position must position it again after calling
        // this.
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == FetchOk) rows.push_back(Values(record.data()));
        return rows;
    }

    std::vector<std::string> Values(uint8_t* record) {
        std::vector<std::string> values;
        for (int32_t n = 1; n <= Cursor->GetFieldCount(); ++n) values.push_back(Get(record, n));
        return values;
    }

    // RecordID and RecordHash of each record of the view.
    std::vector<std::pair<int32_t, TMD5Digest>> Identities() {
        std::vector<std::pair<int32_t, TMD5Digest>> identities;
        Bytes record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == FetchOk)
            identities.emplace_back(TDataCursor::GetRecordID(record.data()), TDataCursor::GetRecordHash(record.data()));
        return identities;
    }

    // Empty text is tested before the field type, so "" becomes NULL for strings and BLOBs as
    // well. A stored empty string therefore cannot be made through this helper.
    void Put(uint8_t* record, int32_t n, const std::string& text) {
        const TFieldDescriptor& field = *Cursor->GetFieldDescriptor(n);
        if (text.empty()) {
            Cursor->PutField(n, record, nullptr);
        } else if (field.Type() == dtInteger) {
            const int32_t value = std::stoi(text);
            Cursor->PutField(n, record, &value);
        } else if (field.Type() == dtBlob) {
            int32_t size = 0;
            // A BLOB is opened for writing before its bytes are put. It stays open in the record
            // buffer when Put returns, so that Append can hand the buffer with its BLOB to
            // AppendRecord.
            Cursor->OpenBlob(n, record, bomReadWrite, false, false, size);
            Cursor->PutBlob(n, record, false, int32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data()), 0);
        } else {
            Cursor->PutField(n, record, text.c_str());
        }
    }

    // The first GetField passes no destination and asks for the NULL flag alone. Only a field with
    // a value is then read, by a path that fits its type, and the result is the text that Put
    // would take.
    std::string Get(uint8_t* record, int32_t n) {
        const TFieldDescriptor& field = *Cursor->GetFieldDescriptor(n);
        bool isNull = true;
        Cursor->GetField(n, record, nullptr, isNull);
        if (isNull) return "";
        if (field.Type() == dtInteger) {
            int32_t value = 0;
            Cursor->GetField(n, record, &value, isNull);
            return std::to_string(value);
        }
        if (field.Type() == dtBlob) {
            int32_t size = 0;
            // OpenBlob reports the size, which must be known before the text can be allocated for
            // GetBlob to fill. FreeBlob then ends the read, so repeated calls on one buffer do not
            // leave BLOBs open.
            Cursor->OpenBlob(n, record, bomRead, false, true, size);
            std::string text(size_t(size), '\0');
            Cursor->GetBlob(n, record, false, size, reinterpret_cast<uint8_t*>(text.data()), 0);
            Cursor->FreeBlob(n, record, false);
            return text;
        }
        // The buffer has one zero byte more than the field can fill, so the text is terminated in
        // any case. Returning c_str() builds a new string that ends at the first zero and drops
        // the padding.
        std::string text(field.PhysicalSize() + 1u, '\0');
        Cursor->GetField(n, record, text.data(), isNull);
        return text.c_str();
    }

    CursorTableDefinition Definition;
    // Declared after Definition and so destroyed before it. Tests also reset this pointer to close
    // the table and open it in another way.
    std::unique_ptr<TDataCursor> Cursor;
};

std::vector<TFieldDescriptor> CodeQtyNotes() {
    return {MakeField(1, "Code", dtString, 10), MakeField(2, "Qty", dtInteger),
            MakeField(3, "Notes", dtBlob, 0, dstMemo)};
}

// Progress reports of a cursor.
struct ProgressLog {
    // The callback is a plain function pointer, so the log travels as the context pointer. The log
    // must outlive the calls that report to it.
    static void Record(void* context, uint16_t percent) { static_cast<ProgressLog*>(context)->Reports.push_back(percent); }
    std::vector<uint16_t> Reports;
};

// Turns a failed load into its message so that tables of cases can compare texts. A load that
// succeeds gives "no error", which fails such a comparison instead of passing unnoticed. The error
// code is checked here, so this suits stream errors alone, and field is written only when the load
// fails.
std::string LoadError(TDataCursor& cursor, const Bytes& stream, uint8_t mode, std::string* field = nullptr) {
    try {
        cursor.LoadFromStream(stream, mode, false);
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_LOADSTREAMERROR) << error.what();
        if (field != nullptr) *field = error.FieldName;
        return error.MessageText;
    }
    return "no error";
}

// Writes the lowest byte first. The value is made unsigned before shifting, so negative numbers
// give their two's complement bytes. For example, 42600 is 0xA668 and becomes 68 A6 followed by
// zeros up to the width.
void PutLE(Bytes& bytes, int64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(uint8_t(uint64_t(value) >> (8 * i)));
}

TEST(TableStream, SaveWritesTheLayoutByteByByte) {
    CursorProgram program;
    StreamTable table(program, "Layout",
                      {MakeField(1, "A", dtInteger), MakeField(2, "Bee", dtString, 3), MakeField(3, "C", dtBlob, 0, dstMemo)});
    table.Append({"7", "ab", "xyz"});
    table.Append({"", "", ""});
    // The hashes cannot be written down in advance, so they are read from the table after both
    // appends and before saving. The expected record headers are built from them.
    const auto identities = table.Identities();

    Bytes header;
    const TMD5Digest& signature = program.Program.Session->Engine().EngineSignatureDigest();
    header.insert(header.end(), signature.begin(), signature.end());
    // The header goes on after the 16 signature bytes with an eight-byte engine version and a
    // two-byte field count, which is 3 here.
    PutLE(header, 42600, 8);
    PutLE(header, 3, 2);
    // Each field entry is a type byte, a two-byte size, a zero byte, a name length and the name
    // without a terminator. The string of 3 has size 4 because its terminating zero is counted.
    for (const auto& [type, size, name] : {std::tuple{dtInteger, 4, "A"}, {dtString, 4, "Bee"}, {dtBlob, 8, "C"}}) {
        header.push_back(type);
        PutLE(header, size, 2);
        header.push_back(0);
        header.push_back(uint8_t(std::strlen(name)));
        header.insert(header.end(), name, name + std::strlen(name));
    }
    // A present value is a 1 followed by its bytes. The string takes its full four bytes, "ab" and
    // two zeros, while the BLOB has a four-byte size, 3, and then just its three bytes. That makes
    // 5 + 5 + 8 = 18 bytes.
    const Bytes values1 = {1, 7, 0, 0, 0, 1, 'a', 'b', 0, 0, 1, 3, 0, 0, 0, 'x', 'y', 'z'};
    // A NULL is a single zero byte with nothing after it, whatever the field's size, so three NULL
    // fields take three bytes.
    const Bytes values2 = {0, 0, 0};
    // The record header is 4 + 4 + 16 + 1 = 25 bytes and ends with the status, 0 for an unchanged
    // record. In this new table record i lies in physical slot i + 1.
    const auto recordHeader = [&](int i) {
        Bytes bytes;
        PutLE(bytes, i + 1, 4);  // physical record number
        PutLE(bytes, identities[size_t(i)].first, 4);
        bytes.insert(bytes.end(), identities[size_t(i)].second.begin(), identities[size_t(i)].second.end());
        bytes.push_back(0);
        return bytes;
    };

    Bytes plain = header;
    plain.insert(plain.end(), values1.begin(), values1.end());
    plain.insert(plain.end(), values2.begin(), values2.end());
    // Plain mode has no record headers: values follow values, so a reader can find the next record
    // only by decoding every field of the one before.
    EXPECT_EQ(table.Cursor->SaveToStream(smPlain, false), plain);

    Bytes records = header;
    for (int i = 0; i < 2; ++i) {
        const Bytes h = recordHeader(i);
        records.insert(records.end(), h.begin(), h.end());
        const Bytes& v = i == 0 ? values1 : values2;
        records.insert(records.end(), v.begin(), v.end());
    }
    EXPECT_EQ(table.Cursor->SaveToStream(smRecords, false), records);
    // No record has a status: a change set of the table is its header alone.
    EXPECT_EQ(table.Cursor->SaveToStream(smChanges, false), header);
}

TEST(TableStream, PlainRoundTripFillsAnEmptyTableAlike) {
    CursorProgram program;
    StreamTable source(program, "Source", CodeQtyNotes());
    source.Append({"alpha", "1", "first note"});
    source.Append({"", "-2", ""});
    // NULLs stand in a different field in each of these records, and the 3000-byte note makes one
    // value far larger than the fixed fields around it.
    source.Append({"gamma", "", std::string(3000, 'n')});
    ProgressLog saved;
    source.Cursor->SetProgressCallback(&saved, &ProgressLog::Record);
    const Bytes stream = source.Cursor->SaveToStream(smPlain, true);
    EXPECT_EQ(saved.Reports.back(), 100);

    StreamTable target(program, "Target", CodeQtyNotes());
    ProgressLog loaded;
    target.Cursor->SetProgressCallback(&loaded, &ProgressLog::Record);
    // The stream goes into a second table of the same definition, so the equal rows below come
    // from the stream and not from records left in the source.
    target.Cursor->LoadFromStream(stream, smPlain, true);
    EXPECT_EQ(target.Rows(), source.Rows());
    EXPECT_EQ(target.Cursor->GetRecordCount(), 3);
    ASSERT_FALSE(loaded.Reports.empty());
    EXPECT_EQ(loaded.Reports.back(), 100);
    // Percentages may repeat but must not go back, and the last one must be 100.
    EXPECT_TRUE(std::is_sorted(loaded.Reports.begin(), loaded.Reports.end()));
    // New records: RecordIDs of the target's own.
    EXPECT_EQ(target.Identities().back().first, 3);
}

TEST(TableStream, AnEmptyBufferLoadsNothingAndReportsOnce) {
    CursorProgram program;
    StreamTable table(program, "Empty", CodeQtyNotes());
    ProgressLog progress;
    table.Cursor->SetProgressCallback(&progress, &ProgressLog::Record);
    // Zero bytes count as nothing to load, without a signature check. A stream that has begun but
    // is too short is an error, as the cut at 15 bytes in EachCutReportsTheItemThatIsMissing
    // shows.
    table.Cursor->LoadFromStream({}, smPlain, true);
    EXPECT_EQ(progress.Reports, std::vector<uint16_t>{100});
    EXPECT_TRUE(table.Rows().empty());
}

TEST(TableStream, FieldsAreMatchedByNameAndConverted) {
    CursorProgram program;
    StreamTable source(program, "Source", {MakeField(1, "A", dtInteger), MakeField(2, "B", dtString, 10)});
    // "ten chars!" has exactly ten characters and fills its field, so the wider target has to find
    // its end without spare room in the source.
    source.Append({"42", "ten chars!"});
    source.Append({"-7", ""});
    const Bytes stream = source.Cursor->SaveToStream(smPlain, false);

    // B, A order; a string of 10 into one of 20, an integer into a string.
    StreamTable swapped(program, "Swapped", {MakeField(1, "b", dtString, 20), MakeField(2, "A", dtString, 12)});
    // The target calls its first field "b" and the stream calls it "B", so the match ignores case
    // as well as order. NULL stays NULL through the conversion.
    swapped.Cursor->LoadFromStream(stream, smPlain, false);
    EXPECT_EQ(swapped.Rows(), (std::vector<std::vector<std::string>>{{"ten chars!", "42"}, {"", "-7"}}));

    // A target without B.
    StreamTable lacking(program, "Lacking", {MakeField(1, "A", dtInteger)});
    // A missing field has an error code of its own, so LoadError, which expects a stream error, is
    // not used. The fields are matched before records are stored: no row appears, although A alone
    // would have fitted.
    const EVARNOKEngineError error =
        ExpectEngineError(VARNOK_OUTOFRANGE, [&] { lacking.Cursor->LoadFromStream(stream, smPlain, false); });
    EXPECT_EQ(error.FieldName, "B");
    EXPECT_TRUE(lacking.Rows().empty());
}

TEST(TableStream, ValuesThatDoNotFitTheTargetFieldAreStreamErrors) {
    CursorProgram program;
    StreamTable source(program, "Source", {MakeField(1, "S", dtString, 10), MakeField(2, "N", dtBlob, 0, dstMemo)});
    source.Append({"not a number", ""});
    source.Append({"", "memo"});
    const Bytes stream = source.Cursor->SaveToStream(smPlain, false);

    // Each case changes the type of one field and leaves the other as in the source, so the field
    // name in the error tells which conversion was refused.
    struct Case {
        std::vector<TFieldDescriptor> Fields;
        std::string Field;
    };
    const std::vector<Case> cases = {
        {{MakeField(1, "S", dtInteger), MakeField(2, "N", dtBlob, 0, dstMemo)}, "S"},  // no integer text
        {{MakeField(1, "S", dtString, 10), MakeField(2, "N", dtString, 10)}, "N"},     // a BLOB into a string
        {{MakeField(1, "S", dtBlob, 0, dstMemo), MakeField(2, "N", dtBlob, 0, dstMemo)}, "S"},  // a string into a BLOB
    };
    int i = 0;
    for (const Case& c : cases) {
        // The tables of all cases live in one program, so each gets a number in its name: Target0,
        // Target1, Target2.
        StreamTable target(program, "Target" + std::to_string(i++), c.Fields);
        std::string field;
        EXPECT_EQ(LoadError(*target.Cursor, stream, smPlain, &field), "Invalid data value in stream data");
        EXPECT_EQ(field, c.Field);
    }
}

TEST(TableStream, RecordsModeRestoresRecordIdsAndHashes) {
    CursorProgram program;
    StreamTable table(program, "Kept", CodeQtyNotes(), true);
    for (const char* code : {"a", "b", "c", "d"}) table.Append({code, "1", code});
    // A gap in the RecordIDs: b is gone.
    Bytes record(size_t(table.Cursor->GetRecordSize()));
    // DeleteRecord works on the record in the buffer, so the cursor is walked to b first: one
    // fetch gives a, the second gives b. The RecordIDs left are 1, 3 and 4.
    table.Cursor->SetToBegin();
    table.Cursor->GetNextRecord(record.data());
    table.Cursor->GetNextRecord(record.data());
    table.Cursor->DeleteRecord(record.data());
    const auto identities = table.Identities();
    const auto rows = table.Rows();
    // Saved after the deletion and before the table is emptied, so the stream holds the three
    // records with the gap between their RecordIDs.
    const Bytes stream = table.Cursor->SaveToStream(smRecords, false);

    // Goes back to the beginning before each fetch, because the record just deleted was the first
    // one. The loop ends when no record is left to fetch.
    for (;;) {
        table.Cursor->SetToBegin();
        if (table.Cursor->GetNextRecord(record.data()) != FetchOk) break;
        table.Cursor->DeleteRecord(record.data());
    }
    ASSERT_EQ(table.Cursor->GetRecordCount(), 0);
    // Loading into the emptied table shows that identities come from the stream. Numbers given by
    // the table itself would leave no gap where RecordID 2 was.
    table.Cursor->LoadFromStream(stream, smRecords, false);
    // The exclusive cursor counts the restored records without another refresh.
    EXPECT_EQ(table.Cursor->GetRecordCount(), 3);
    EXPECT_EQ(table.Identities(), identities);
    EXPECT_EQ(table.Rows(), rows);
    // The flag must be off again after the load. Otherwise the next append would keep the RecordID
    // in its buffer instead of getting a new one.
    EXPECT_FALSE(table.Cursor->KeepRecordIds);
    // Later appends go on after the highest restored RecordID.
    table.Append({"e", "2", ""});
    // The highest restored RecordID is 4, so the next one is 5.
    EXPECT_EQ(table.Identities().back().first, 5);
}

// A change set written by hand: fields Code (string 10) and Qty (integer).
class ChangeSet {
public:
    // The sizes are those stored in the stream: 11 for a string of 10 with its terminating zero,
    // and 4 for an integer. Record writes values of exactly these widths, so the two must be
    // changed together.
    explicit ChangeSet(TDataEngine& engine) {
        TStreamHeader header;
        header.Signature = engine.EngineSignatureDigest();
        header.Fields = {{.Type = dtString, .Size = 11, .Name = "Code"}, {.Type = dtInteger, .Size = 4, .Name = "Qty"}};
        EncodeStreamHeader(header, Out);
    }
    // Writes a record header and both values, with presence byte 1 even for a deletion. An empty
    // code here is a present empty string, not NULL as in StreamTable. It returns the object so
    // that records can be chained in the order they are to be applied.
    ChangeSet& Record(int32_t position, int32_t id, const TMD5Digest& hash, uint8_t status, const std::string& code,
                      int32_t qty) {
        EncodeStreamRecordHeader({.Position = position, .RecordId = id, .Hash = hash, .Status = status}, Out);
        Out.PutU8(1);
        // The array is zeroed and at most ten characters are copied, so the eleventh byte remains
        // the terminator. All 11 bytes are written, as the header's field size demands.
        char text[11] = {};
        std::strncpy(text, code.c_str(), 10);
        Out.Put(text, sizeof text);
        Out.PutU8(1);
        Out.PutI32(qty);
        return *this;
    }
    // Returned by value, so the bytes outlive the temporary ChangeSet at the end of a chain.
    Bytes Take() { return Out.Bytes(); }

private:
    TStreamWriter Out;
};

std::vector<TFieldDescriptor> CodeQty() { return {MakeField(1, "Code", dtString, 10), MakeField(2, "Qty", dtInteger)}; }

TEST(TableStream, ChangesDeleteUpdateAndInsertByPosition) {
    CursorProgram program;
    StreamTable table(program, "Changes", CodeQty());
    for (const char* code : {"a", "b", "c"}) table.Append({code, "1"});
    const auto identities = table.Identities();  // physical records 1, 2, 3
    const TMD5Digest newHash{9, 9, 9};

    // Position and status choose the action. A deleted status at position 1 removes a, status 2 at
    // position 2 updates b, and status 2 at position 0 inserts d. A deletion at position 0 names
    // no record, so "gone" neither fails nor appears. The 77 in the update differs from b's real
    // RecordID and has no effect.
    const Bytes stream = ChangeSet(program.Program.Session->Engine())
                             .Record(1, identities[0].first, identities[0].second, StreamStatusDeleted, "", 0)
                             .Record(2, 77, {}, 2, "B2", 20)
                             .Record(0, 0, newHash, 2, "d", 4)
                             .Record(0, 0, {}, StreamStatusDeleted, "gone", 5)
                             .Take();
    table.Cursor->LoadFromStream(stream, smChanges, false);
    EXPECT_EQ(table.Rows(), (std::vector<std::vector<std::string>>{{"B2", "20"}, {"c", "1"}, {"d", "4"}}));
    const auto after = table.Identities();
    // The update keeps its own RecordID with a new hash; the insert gets a new
    // RecordID and keeps the stream's hash.
    EXPECT_EQ(after[0].first, identities[1].first);
    EXPECT_NE(after[0].second, identities[1].second);
    // RecordIDs 1 to 3 were given out before, so the insert gets 4, although RecordID 1 was freed
    // by the deletion.
    EXPECT_EQ(after[2].first, 4);
    EXPECT_EQ(after[2].second, newHash);
    // The cursor is back in its index.
    EXPECT_EQ(table.Cursor->GetIndexNumber(), 0);
}

TEST(TableStream, AChangedRecordIsNotDeletedThroughASharedCursor) {
    CursorProgram program;
    StreamTable table(program, "Stale", CodeQty());
    table.Append({"a", "1"});
    const auto identities = table.Identities();
    // Position and RecordID are right and only the hash differs from the stored one. This stands
    // for a record that was changed after the change set was made.
    const Bytes stream = ChangeSet(program.Program.Session->Engine())
                             .Record(1, identities[0].first, TMD5Digest{1}, StreamStatusDeleted, "", 0)
                             .Take();
    ExpectEngineError(VARNOK_KEYORRECDELETED, [&] { table.Cursor->LoadFromStream(stream, smChanges, false); });
    EXPECT_EQ(table.Rows().size(), 1u);

    // An exclusive cursor deletes without the check; a slot already free is refused.
    table.Cursor.reset();
    table.Cursor = program.Open("Stale", true);
    table.Cursor->LoadFromStream(stream, smChanges, false);
    EXPECT_TRUE(table.Rows().empty());
    // The same stream a second time finds slot 1 already empty. The exclusive cursor skips the
    // hash check but still refuses to delete what is not there.
    ExpectEngineError(VARNOK_KEYORRECDELETED, [&] { table.Cursor->LoadFromStream(stream, smChanges, false); });
    EXPECT_EQ(table.Cursor->GetTableRecordCount(), 0);
}

// A record-error callback that answers from a script and notes its calls.
struct ErrorScript {
    static void Answer(void* context, int32_t, const uint8_t* streamRecord, const uint8_t* currentRecord,
                       int32_t position, TStreamUpdateKind kind, bool retry, const std::exception& error,
                       int32_t& answer) {
        auto* script = static_cast<ErrorScript*>(context);
        // The answer comes in preset to raFail, so a callback that leaves it alone lets the load
        // fail.
        EXPECT_EQ(answer, raFail);
        // The text of Code is read straight from the record buffer, where it begins at byte 26 in
        // the CodeQty layout. The script therefore fits only tables laid out that way. Copying it
        // into a string keeps it after the buffer is reused.
        script->Calls.push_back({position, kind, retry, TDataEngine::GetErrorCode(error),
                                 reinterpret_cast<const char*>(currentRecord + 26)});
        // The call is recorded first, so the count is at least 1 and serves as a one-based index.
        // With three answers, calls 1, 2 and 3 take items 0, 1 and 2, and later calls repeat the
        // last. Answers must not be empty, and a script ending in raRetry would go on retrying a
        // change that cannot succeed.
        answer = script->Answers[std::min(script->Calls.size(), script->Answers.size()) - 1];
    }
    struct Call {
        int32_t Position;
        TStreamUpdateKind Kind;
        bool Retry;
        int32_t Code;
        std::string CurrentCode;
        // Compares all five members, so one EXPECT_EQ checks a whole call.
        bool operator==(const Call&) const = default;
    };
    std::vector<int32_t> Answers;
    std::vector<Call> Calls;
};

TEST(TableStream, FailedChangesAskTheRecordErrorCallback) {
    struct Case {
        std::vector<int32_t> Answers;
        bool Raises;
        size_t Calls;
        std::vector<std::vector<std::string>> Rows;
    };
    const std::vector<std::vector<std::string>> untouched = {{"a", "1"}};
    const std::vector<std::vector<std::string>> inserted = {{"a", "1"}, {"z", "9"}};
    // The second change, an insert of z, shows how far the load went. It is missing when the
    // answer stops the load, with or without an error, and present when only the failed change is
    // skipped.
    const std::vector<Case> cases = {
        {{raFail}, true, 1, untouched},
        {{raAbort}, false, 1, untouched},
        {{7}, false, 1, inserted},              // skipped
        {{raRetry, raRetry, 3}, false, 3, inserted},  // two retries, then skipped
    };
    for (const Case& c : cases) {
        CursorProgram program;
        StreamTable table(program, "Asked", CodeQty());
        table.Append({"a", "1"});
        const int32_t id = table.Identities()[0].first;
        // The deletion carries a wrong hash, so it fails on each attempt through this shared
        // cursor. The insert behind it has nothing to fail on and does not reach the callback.
        const Bytes stream = ChangeSet(program.Program.Session->Engine())
                                 .Record(1, id, TMD5Digest{1}, StreamStatusDeleted, "", 0)
                                 .Record(0, 0, {}, 2, "z", 9)
                                 .Take();
        ErrorScript script{.Answers = c.Answers, .Calls = {}};
        table.Cursor->SetRecordErrorCallback(&script, &ErrorScript::Answer);
        if (c.Raises) {
            ExpectEngineError(VARNOK_KEYORRECDELETED, [&] { table.Cursor->LoadFromStream(stream, smChanges, false); });
        } else {
            table.Cursor->LoadFromStream(stream, smChanges, false);
        }
        ASSERT_EQ(script.Calls.size(), c.Calls);
        for (size_t i = 0; i < c.Calls; ++i) {
            // The retry flag is false on the first call and true on those that follow a raRetry.
            // Position, kind and error stay the same, because it is the same change that is tried
            // again.
            EXPECT_EQ(script.Calls[i], (ErrorScript::Call{1, sukDelete, i > 0, VARNOK_KEYORRECDELETED, "a"}));
        }
        EXPECT_EQ(table.Rows(), c.Rows);
    }
}

TEST(TableStream, AChangeSetHoldsTheDeletedSlotsAndKeepsTheCursorsView) {
    CursorProgram program;
    StreamTable table(program, "Slots", CodeQtyNotes());
    for (const char* code : {"a", "b", "c"}) table.Append({code, "1", "memo"});
    Bytes record(size_t(table.Cursor->GetRecordSize()));
    table.Cursor->SetToBegin();
    table.Cursor->GetNextRecord(record.data());
    table.Cursor->GetNextRecord(record.data());
    table.Cursor->DeleteRecord(record.data());  // slot 2
    // The cursor is put on the first record before saving, which gives the checks at the end a
    // known position to compare with.
    table.Cursor->SetToBegin();
    table.Cursor->GetNextRecord(record.data());

    const Bytes stream = table.Cursor->SaveToStream(smChanges, false);
    TStreamReader in(stream);
    TStreamHeader header;
    const TMD5Digest signature = program.Program.Session->Engine().EngineSignatureDigest();
    // Decoding by hand shows what the stream itself says, apart from how LoadFromStream would
    // apply it. The reader moves on with each call, so header, record header and values must be
    // taken in this order.
    ASSERT_EQ(DecodeStreamHeader(in, std::span(&signature, 1), header), TStreamError::None);
    TStreamRecordHeader slot;
    ASSERT_TRUE(DecodeStreamRecordHeader(in, header.Version, slot));
    EXPECT_EQ(slot.Position, 2);
    EXPECT_EQ(slot.Status, StreamStatusDeleted);
    // Values have no markers between them, so each must be decoded, NULL or not, to reach the end.
    // ASSERT stops at the first failure, since later reads would start at the wrong byte.
    for (const TStreamField& field : header.Fields) {
        TStreamValue value;
        ASSERT_EQ(DecodeStreamValue(in, field, value), TStreamError::None);
        // A deleted record's BLOB chain was given back.
        if (field.Type == dtBlob) {
            EXPECT_FALSE(value.Present);
        }
    }
    // Nothing follows the one slot: records a and c have no status, so a change set leaves them
    // out.
    EXPECT_EQ(in.Remaining(), 0u);
    // The cursor stands where it stood, in its index.
    EXPECT_EQ(table.Cursor->GetIndexNumber(), 0);
    EXPECT_EQ(table.Cursor->GetRecNo(), 1);
    EXPECT_EQ(table.Cursor->GetRecordCount(), 2);
}

// A stream of one record, fields A (integer) and C (BLOB), in mode 1, and the
// offsets where each of its items begins.
struct CutStream {
    // The table serves only to produce the bytes and is closed when the constructor returns. The
    // stream is kept as a copy that each case can cut or damage.
    explicit CutStream(CursorProgram& program) {
        StreamTable table(program, "Cut", {MakeField(1, "A", dtInteger), MakeField(2, "C", dtBlob, 0, dstMemo)});
        table.Append({"5", "blob"});
        Stream = table.Cursor->SaveToStream(smRecords, false);
    }
    Bytes Stream;
    // The offsets add up from the layout: 16 + 8 = 24, plus a two-byte count is 26. Each field
    // entry is 5 bytes and a one-letter name, giving 32 and 38. A record header of 25 leads to 63,
    // a presence byte and an integer to 68, then a presence byte, a four-byte size and four BLOB
    // bytes to 77. A change to the format or to the table means adding them up again.
    static constexpr size_t Version = 16, FieldCount = 24, Fields = 26, FieldC = 32, Records = 38,
                            ValueA = 63, ValueC = 68, BlobSize = 69, BlobData = 73, End = 77;
};

TEST(TableStream, EachCutReportsTheItemThatIsMissing) {
    CursorProgram program;
    const CutStream cut(program);
    // If the size differs, the offsets no longer match the stream and every case below would test
    // the wrong item, so the test stops here.
    ASSERT_EQ(cut.Stream.size(), CutStream::End);
    struct Case {
        size_t Length;
        std::string Message;
    };
    // Most lengths end inside an item or one byte before it is complete. Records + 24 lacks only
    // the status byte, while Records + 25 has the whole header and lacks A's presence byte, so one
    // byte changes the message.
    const std::vector<Case> cases = {
        {15, "Invalid signature in stream data"},
        {CutStream::Version + 7, "Invalid engine version number in stream data"},
        {CutStream::FieldCount + 1, "Invalid field count in stream data"},
        {CutStream::Fields + 2, "Invalid field definitions in stream data"},
        {CutStream::FieldC + 4, "Invalid field definitions in stream data"},  // inside the name
        {CutStream::Records + 24, "Invalid data value in stream data"},       // inside the record header
        {CutStream::Records + 25, "Invalid NULL byte in stream data"},
        {CutStream::ValueA + 3, "Invalid data value in stream data"},
        {CutStream::ValueC, "Invalid NULL byte in stream data"},
        {CutStream::BlobSize + 3, "Invalid BLOB field size in stream data"},
        {CutStream::BlobData + 3, "Invalid BLOB data value in stream data"},
    };
    for (const Case& c : cases) {
        StreamTable target(program, "Target" + std::to_string(c.Length),
                           {MakeField(1, "A", dtInteger), MakeField(2, "C", dtBlob, 0, dstMemo)});
        const Bytes stream(cut.Stream.begin(), cut.Stream.begin() + ptrdiff_t(c.Length));
        EXPECT_EQ(LoadError(*target.Cursor, stream, smRecords), c.Message) << "cut at " << c.Length;
        // A record whose values are incomplete is not stored, even when A was read in full and
        // only the BLOB is cut.
        EXPECT_TRUE(target.Rows().empty());
    }
}

TEST(TableStream, DamagedItemsAreRefusedBeforeTheyAreRead) {
    CursorProgram program;
    const CutStream cut(program);
    struct Case {
        std::string Name;
        size_t Offset;
        Bytes Value;
        std::string Message;
    };
    // The bytes are in stream order, lowest first: 01 04 is 1025 and four FF bytes are -1. A BLOB
    // size of 5 is just one more than the four bytes left, and a name length of 200 exceeds the
    // whole 77-byte stream.
    const std::vector<Case> cases = {
        {"foreign signature", 0, {0x55}, "Invalid signature in stream data"},
        {"1025 fields", CutStream::FieldCount, {0x01, 0x04}, "Invalid field count in stream data"},
        {"a type without values", CutStream::Fields, {0}, "Invalid field definitions in stream data"},
        {"an integer of 5 bytes", CutStream::Fields + 1, {5, 0}, "Invalid field definitions in stream data"},
        {"a name past the end", CutStream::FieldC + 4, {200}, "Invalid field definitions in stream data"},
        {"presence byte 2", CutStream::ValueA, {2}, "Invalid NULL byte in stream data"},
        {"a negative BLOB size", CutStream::BlobSize, {0xFF, 0xFF, 0xFF, 0xFF}, "Invalid BLOB field size in stream data"},
        {"a BLOB size past the end", CutStream::BlobSize, {5, 0, 0, 0}, "Invalid BLOB data value in stream data"},
    };
    int i = 0;
    for (const Case& c : cases) {
        StreamTable target(program, "Target" + std::to_string(i++),
                           {MakeField(1, "A", dtInteger), MakeField(2, "C", dtBlob, 0, dstMemo)});
        // Each case starts from an undamaged copy, so the damage of one case does not carry over
        // to the next.
        Bytes stream = cut.Stream;
        std::copy(c.Value.begin(), c.Value.end(), stream.begin() + ptrdiff_t(c.Offset));
        EXPECT_EQ(LoadError(*target.Cursor, stream, smRecords), c.Message) << c.Name;
        EXPECT_TRUE(target.Rows().empty()) << c.Name;
    }

    // No fields and bytes after the field list: no record would ever consume them.
    StreamTable target(program, "NoFields", {MakeField(1, "A", dtInteger)});
    // Keeps the 26 bytes up to the end of the field count and sets the count to zero. That is a
    // complete header and loads without an error; the single byte added afterwards makes the
    // difference.
    Bytes empty(cut.Stream.begin(), cut.Stream.begin() + CutStream::Fields);
    empty[CutStream::FieldCount] = 0;
    empty[CutStream::FieldCount + 1] = 0;
    target.Cursor->LoadFromStream(empty, smPlain, false);
    empty.push_back(1);
    EXPECT_EQ(LoadError(*target.Cursor, empty, smPlain), "Invalid field count in stream data");
}

TEST(TableStream, RecordsBeforeAFailureStayAndTheDefaultSignatureIsAccepted) {
    CursorProgram program;
    StreamTable source(program, "Source", CodeQty());
    source.Append({"kept", "1"});
    source.Append({"lost", "2"});
    Bytes stream = source.Cursor->SaveToStream(smPlain, false);
    // Takes the last byte of the second record's Qty, so the first record is whole and the second
    // is one byte short.
    stream.pop_back();
    // A stream signed with the default signature text loads into any engine.
    TMD5Digest fallback{};
    MD5DigestOfText(DefaultEngineSignature, fallback);
    // Overwrites the 16 signature bytes at the front. The error expected below concerns a data
    // value, which the loader can reach only after accepting this signature.
    std::copy(fallback.begin(), fallback.end(), stream.begin());

    StreamTable target(program, "Target", CodeQty());
    EXPECT_EQ(LoadError(*target.Cursor, stream, smPlain), "Invalid data value in stream data");
    EXPECT_EQ(target.Rows(), (std::vector<std::vector<std::string>>{{"kept", "1"}}));
}

TEST(TableStream, AWriterStopsAtItsLimitAndKeepsWhatItHas) {
    // Six bytes of room: 4 are taken, another 4 would make 8 and are refused, 2 fill it exactly
    // and one more is refused. A refusal writes nothing and does not close the writer, so a
    // smaller item may still follow.
    TStreamWriter out(6);
    EXPECT_TRUE(out.PutI32(1));
    EXPECT_FALSE(out.PutI32(2));
    EXPECT_TRUE(out.PutU16(3));
    EXPECT_FALSE(out.PutU8(4));
    // Adding SIZE_MAX to the six bytes held would wrap round to 5, which looks smaller than the
    // limit. The check must not rest on that sum.
    EXPECT_EQ(out.Grow(SIZE_MAX), nullptr);
    EXPECT_EQ(out.Bytes(), (Bytes{1, 0, 0, 0, 3, 0}));
    // The stream's own limit is what its 32-bit size can say.
    EXPECT_EQ(MaxStreamSize, 2147483647u);
}

TEST(TableStream, AWriterKeepsItemsInOrderAcrossItsStagingArea) {
    // Items that end the staging area, fill it exactly, pass it by, and follow it.
    const std::vector<size_t> sizes = {TStreamWriter::StageSize - 3, 10, TStreamWriter::StageSize,
                                       TStreamWriter::StageSize + 7, 1, 5};
    TStreamWriter out;
    Bytes expected;
    // The counter runs on from item to item and wraps at 256. A lost, repeated or swapped piece
    // thus breaks the pattern, which equal filler bytes would hide.
    uint8_t next = 0;
    for (size_t size : sizes) {
        Bytes item(size);
        for (uint8_t& b : item) b = next++;
        expected.insert(expected.end(), item.begin(), item.end());
        ASSERT_TRUE(out.Put(item.data(), item.size()));
        // The size counts bytes still in the staging area as well as those already moved out of
        // it, so it is right after each item.
        EXPECT_EQ(out.Size(), expected.size());
    }
    // A NULL value gives back the bytes it took.
    uint8_t* item = out.Grow(5);
    item[0] = 0;
    out.Shrink(4);
    expected.push_back(0);
    EXPECT_EQ(out.Bytes(), expected);
}

}  // namespace
}  // namespace varnok4_test
