// The cursor's wire blocks: bytes at their places, and readers that refuse what
// does not fit before they allocate.
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/cursor/remote/cursor_wire_transfer.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "gen4/engine/cursor/remote/wire_fields_support.h"

namespace varnok4 {
namespace {

using testing_wire::MalformedMessage;
using testing_wire::PayloadReader;
using testing_wire::PayloadWriter;
using testing_wire::RoomPayloadWriter;
using testing_wire::SplitFields;
using testing_wire::ViewPayloadReader;
using Bytes = std::vector<uint8_t>;

// Gives the items values that differ from one another, so a swapped pair shows in a comparison.
// PhysicalRecNo has four different bytes and exposes a wrong byte order. The key is three bytes
// long, which makes 3 the key width a reader has to be told for this state.
TWireCursorState SampleState() {
    TWireCursorState state;
    state.RecNo = 5;
    state.PhysicalRecNo = 0x01020304;
    state.RecordCount = 20;
    state.PhysicalRecordCount = 21;
    state.LastAutoIncValue = -1;
    state.LastUpdated = 1.5;
    state.TableRecordCount = 19;
    state.Key = {0xAA, 0xBB, 0xCC};
    state.Bof = false;
    state.Eof = true;
    return state;
}

// `payload` with each of its fields in turn one byte wider and one narrower,
// and cut at each of its bytes.
std::vector<std::vector<uint8_t>> MisshapenPayloads(const std::vector<uint8_t>& payload) {
    // The variants are rebuilt from the split fields, so a changed field gets framing that matches
    // its new width. Those payloads are well framed but wrong in one item, while the cuts further
    // down break the framing itself. The intact payload is not among the results, and a caller
    // that wants it adds it.
    const auto fields = SplitFields(payload);
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < fields.size(); ++i) {
        for (int change : {-1, 1}) {
            // An empty field has nothing to lose: 0 plus size_t(-1) would be the largest size_t,
            // and resize would throw.
            if (fields[i].empty() && change < 0) continue;
            PayloadWriter changed;
            for (size_t j = 0; j < fields.size(); ++j) {
                Bytes field = fields[j];
                // size_t(-1) wraps in the unsigned sum, so a field of 3 bytes becomes 3 - 1 = 2.
                // Growing appends a zero byte, so a key AA BB CC turns into AA BB CC 00.
                if (j == i) field.resize(field.size() + size_t(change), 0);
                changed.WriteField(field);
            }
            payloads.push_back(changed.Payload);
        }
    }
    // Runs from the empty payload to the one that lacks just its last byte.
    for (size_t cut = 0; cut < payload.size(); ++cut)
        payloads.emplace_back(payload.begin(), payload.begin() + ptrdiff_t(cut));
    return payloads;
}

// Pins the layout field by field before reading it back, because a round trip alone would also
// pass if writer and reader shared the same wrong order. Numbers go low byte first, and the flags
// take one byte.
TEST(CursorWire, CursorStateIsTenFieldsInOrder) {
    PayloadWriter writer;
    WriteCursorState(writer, SampleState());
    const auto fields = SplitFields(writer.Payload);
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[0], (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(fields[1], (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(fields[2], (Bytes{20, 0, 0, 0}));
    EXPECT_EQ(fields[3], (Bytes{21, 0, 0, 0}));
    EXPECT_EQ(fields[4], (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(fields[5], (Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));  // 1.5
    EXPECT_EQ(fields[6], (Bytes{19, 0, 0, 0}));
    // The key travels as raw bytes with no item that announces the expected width. The reader
    // therefore gets that width as an argument, the 3 in the call below.
    EXPECT_EQ(fields[7], (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(fields[8], (Bytes{0}));
    EXPECT_EQ(fields[9], (Bytes{1}));

    PayloadReader reader(writer.Payload);
    TWireCursorState read;
    ReadCursorState(reader, 3, read);
    EXPECT_EQ(read.PhysicalRecNo, 0x01020304);
    EXPECT_EQ(read.LastUpdated, 1.5);
    EXPECT_EQ(read.Key, SampleState().Key);
    EXPECT_TRUE(read.Eof);
    // Nothing left over means that the reader took the ten fields and stopped exactly at their
    // end.
    EXPECT_EQ(reader.Remaining(), 0u);
}

// The expected key width comes from the reader's side, and the field has to match it exactly. 2
// and 4 miss the three-byte key by one on either side; 1000000 stands for a width far beyond what
// the message holds.
TEST(CursorWire, CursorStateKeyMustHaveTheReadersWidth) {
    PayloadWriter writer;
    WriteCursorState(writer, SampleState());
    for (uint32_t keySize : {2u, 4u, 1000000u}) {
        PayloadReader reader(writer.Payload);
        TWireCursorState read;
        EXPECT_THROW(ReadCursorState(reader, keySize, read), MalformedMessage) << keySize;
    }
    // A cut reply stops at the missing field.
    PayloadReader cut(std::span(writer.Payload).first(writer.Payload.size() - 5));
    TWireCursorState read;
    // The width 3 is right here, so the shortened message is the sole reason for the refusal.
    EXPECT_THROW(ReadCursorState(cut, 3, read), MalformedMessage);
}

// The state written and read in one step against the field-by-field paths:
// the same bytes, the same items, the same faults.
TEST(CursorWire, CursorStateInOneStepIsTheFieldByFieldState) {
    // Reverses both flags of the sample and widens the key to four bytes, so the two paths are
    // compared with either flag set.
    TWireCursorState bof = SampleState();
    bof.Bof = true;
    bof.Eof = false;
    bof.Key = {1, 2, 3, 4};
    TWireCursorState empty;
    TWireCursorState wide = SampleState();
    // The extremes: the lowest int32, a negative fraction, and a key of 300 bytes, a length that
    // one byte could not count.
    wide.RecNo = INT32_MIN;
    wide.LastUpdated = -12345.678;
    wide.Key.assign(300, 0x5A);
    for (const TWireCursorState& state : {SampleState(), bof, empty, wide}) {
        // Taken from the state itself, so the reads in this loop are meant to succeed; mismatched
        // widths follow in the second half.
        const uint32_t keySize = uint32_t(state.Key.size());
        PayloadWriter plain;
        RoomPayloadWriter room;
        WriteCursorState(plain, state);
        WriteCursorState(room, state);
        // Compared before the extra field is appended, since that field goes into `plain` alone. A
        // difference ends the test, because the readers below work on the bytes of `plain`.
        ASSERT_EQ(room.Payload, plain.Payload) << keySize;
        // A field after the state stays unread.
        WriteU16Field(plain, 7);
        const std::vector<uint8_t> payload = plain.Payload;

        // RecNo may already have been taken off the message, as happens when an open reply's lead
        // turns out to be a state. The value is then handed in, and the state read goes on with
        // the second field. Without it the reader starts at RecNo itself.
        for (bool leadRead : {false, true}) {
            PayloadReader fieldByField(payload);
            ViewPayloadReader oneStep(payload);
            std::optional<int32_t> recNo;
            if (leadRead) {
                recNo = ReadI32Field(fieldByField);
                ASSERT_EQ(ReadI32Field(oneStep), *recNo);
            }
            TWireCursorState expected, read;
            ReadCursorState(fieldByField, keySize, expected, recNo);
            ReadCursorState(oneStep, keySize, read, recNo);
            EXPECT_EQ(read.RecNo, expected.RecNo);
            EXPECT_EQ(read.PhysicalRecNo, expected.PhysicalRecNo);
            EXPECT_EQ(read.RecordCount, expected.RecordCount);
            EXPECT_EQ(read.PhysicalRecordCount, expected.PhysicalRecordCount);
            EXPECT_EQ(read.LastAutoIncValue, expected.LastAutoIncValue);
            EXPECT_EQ(read.LastUpdated, expected.LastUpdated);
            EXPECT_EQ(read.TableRecordCount, expected.TableRecordCount);
            EXPECT_EQ(read.Key, expected.Key);
            EXPECT_EQ(read.Bof, expected.Bof);
            EXPECT_EQ(read.Eof, expected.Eof);
            // The comparisons above only show that the two readers agree. Checking against the
            // source state also catches an error that both would share.
            EXPECT_EQ(read.RecNo, state.RecNo);
            EXPECT_EQ(read.Key, state.Key);
            EXPECT_EQ(read.Bof, state.Bof);
            EXPECT_EQ(oneStep.Remaining(), fieldByField.Remaining());
            // Reading the 7 shows that the one-step reader stopped on a field boundary and did not
            // swallow what follows the state.
            EXPECT_EQ(ReadU16Field(oneStep), 7);
        }
    }

    // Each item one byte wider or narrower, each cut, and a reader of another
    // key width: refused by both, or read alike by both.
    PayloadWriter writer;
    WriteCursorState(writer, SampleState());
    const std::vector<std::vector<uint8_t>> payloads = MisshapenPayloads(writer.Payload);
    for (const std::vector<uint8_t>& payload : payloads) {
        // The widths 2 and 4 also meet payloads that suit them. The variant whose key was narrowed
        // to AA BB has the right key width for a reader of width 2, though the untouched sample
        // does not. So both outcomes, a common success and a common refusal, are compared.
        for (uint32_t keySize : {2u, 3u, 4u}) {
            PayloadReader fieldByField(payload);
            ViewPayloadReader oneStep(payload);
            TWireCursorState expected, read;
            // Two separate try blocks, so that a refusal by the first reader does not keep the
            // second from running. Only MalformedMessage counts as a refusal; another exception
            // type would leave the test and fail it.
            bool plainFailed = false, viewFailed = false;
            try {
                ReadCursorState(fieldByField, keySize, expected);
            } catch (const MalformedMessage&) {
                plainFailed = true;
            }
            try {
                ReadCursorState(oneStep, keySize, read);
            } catch (const MalformedMessage&) {
                viewFailed = true;
            }
            EXPECT_EQ(viewFailed, plainFailed) << payload.size() << " " << keySize;
            // A refused read may have filled part of its state, so the items are compared only
            // after two successes.
            if (plainFailed || viewFailed) continue;
            EXPECT_EQ(read.Key, expected.Key);
            EXPECT_EQ(read.Eof, expected.Eof);
            EXPECT_EQ(oneStep.Remaining(), fieldByField.Remaining());
        }
    }
}

// A record-step entry taken in one step against the item-by-item read of the
// same bytes, with every item a byte wider or narrower, every cut, and other key
// and record widths: taken alike where that read succeeds, refused (0,
// arguments untouched) exactly where it fails.
TEST(CursorWire, StepEntryInOneStepIsTheFieldByFieldEntry) {
    // The entry under test is a result code, a cursor state and this record image, one after the
    // other.
    const Bytes record = {10, 20, 30, 40, 50};
    PayloadWriter writer;
    // 8706 is 0x2202, so both bytes are nonzero and different, and a lost or swapped byte changes
    // the result.
    WriteU16Field(writer, 8706);
    WriteCursorState(writer, SampleState());
    writer.WriteField(record);
    std::vector<std::vector<uint8_t>> payloads = MisshapenPayloads(writer.Payload);
    // The intact entry is added by hand, because MisshapenPayloads returns damaged ones only.
    payloads.push_back(writer.Payload);

    for (const std::vector<uint8_t>& payload : payloads) {
        for (uint32_t keySize : {2u, 3u}) {
            // The size 6 misses the intact record but suits the variant with a widened record,
            // which then reads as 10, 20, 30, 40, 50, 0. In the same way, key width 2 suits the
            // variant with the narrowed key.
            for (size_t recordSize : {record.size(), record.size() + 1}) {
                // The reference read. It throws at the first item that does not fit, and
                // ReadExactField takes its expected width from the size of the buffer it is given.
                PayloadReader fieldByField(payload);
                uint16_t expectedResult = 0;
                TWireCursorState expected;
                Bytes expectedRecord(recordSize);
                bool plainFailed = false;
                try {
                    expectedResult = ReadU16Field(fieldByField);
                    ReadCursorState(fieldByField, keySize, expected);
                    ReadExactField(fieldByField, expectedRecord);
                } catch (const MalformedMessage&) {
                    plainFailed = true;
                }
                // Marker values that the entry does not contain. If one of them has changed after
                // a refusal, TakeStepEntry wrote to its arguments before it had checked the whole
                // entry.
                uint16_t result = 1;
                TWireCursorState state;
                state.Key = {7};
                Bytes image(recordSize, 0xEE);
                const uint32_t length = TakeStepEntry(payload, keySize, result, state, image);
                // TakeStepEntry reports a refusal through its return value and does not throw.
                // Zero is unambiguous, since an entry that was accepted has used up at least some
                // bytes.
                EXPECT_EQ(length == 0, plainFailed) << payload.size() << " " << keySize << " " << recordSize;
                if (length == 0) {
                    EXPECT_EQ(result, 1);
                    EXPECT_EQ(state.Key, Bytes{7});
                    EXPECT_EQ(image, Bytes(recordSize, 0xEE));
                    continue;
                }
                // The length counts the consumed bytes with their framing, measured here by how
                // far the reference reader has moved. It is thus the distance from the start of
                // this entry to whatever comes after it.
                EXPECT_EQ(length, payload.size() - fieldByField.Remaining());
                EXPECT_EQ(result, expectedResult);
                EXPECT_EQ(state.RecNo, expected.RecNo);
                EXPECT_EQ(state.PhysicalRecNo, expected.PhysicalRecNo);
                EXPECT_EQ(state.LastUpdated, expected.LastUpdated);
                EXPECT_EQ(state.TableRecordCount, expected.TableRecordCount);
                EXPECT_EQ(state.Key, expected.Key);
                EXPECT_EQ(state.Bof, expected.Bof);
                EXPECT_EQ(state.Eof, expected.Eof);
                EXPECT_EQ(image, expectedRecord);
            }
        }
    }
}

// The client's position read in one step against the item-by-item path,
// also for every width fault and cut.
TEST(CursorWire, ClientPositionInOneStepIsTheFieldByFieldPosition) {
    std::vector<std::vector<uint8_t>> payloads;
    // The three key lengths, 3, 0 and 4, are the key widths tried further down, so each intact
    // payload meets its own width once and a foreign one twice.
    for (const Bytes& key : {Bytes{1, 2, 3}, Bytes{}, Bytes{9, 8, 7, 6}}) {
        for (bool bof : {false, true}) {
            PayloadWriter writer;
            // Exactly one of the two flags is set, so a reader that swapped them would be noticed.
            // The number written after the position has to stay unread, which the comparison of
            // Remaining checks.
            WriteClientPosition(writer, key, bof, !bof);
            WriteU16Field(writer, 7);
            payloads.push_back(writer.Payload);
        }
    }
    PayloadWriter writer;
    WriteClientPosition(writer, Bytes{1, 2, 3}, true, false);
    const auto fields = SplitFields(writer.Payload);
    for (size_t i = 0; i < fields.size(); ++i) {
        PayloadWriter changed;
        for (size_t j = 0; j < fields.size(); ++j) {
            Bytes field = fields[j];
            // Widening the key gives 1, 2, 3, 0. That is the wrong width for a reader of 3 but the
            // right one for a reader of 4, so this payload takes part in both outcomes.
            if (j == i) field.push_back(0);
            changed.WriteField(field);
        }
        payloads.push_back(changed.Payload);
    }
    // These cuts are made from the position without a trailing field, so each of them removes
    // bytes of the position itself.
    for (size_t cut = 0; cut < writer.Payload.size(); ++cut)
        payloads.emplace_back(writer.Payload.begin(), writer.Payload.begin() + ptrdiff_t(cut));
    for (const std::vector<uint8_t>& payload : payloads) {
        for (uint32_t keySize : {0u, 3u, 4u}) {
            PayloadReader fieldByField(payload);
            ViewPayloadReader oneStep(payload);
            TWireClientPosition expected, read;
            bool plainFailed = false, viewFailed = false;
            try {
                ReadClientPosition(fieldByField, keySize, expected);
            } catch (const MalformedMessage&) {
                plainFailed = true;
            }
            try {
                ReadClientPosition(oneStep, keySize, read);
            } catch (const MalformedMessage&) {
                viewFailed = true;
            }
            // Agreement is what is asked for, not a particular outcome: the payload and the key
            // width together decide whether the read succeeds.
            EXPECT_EQ(viewFailed, plainFailed) << payload.size() << " " << keySize;
            if (plainFailed || viewFailed) continue;
            EXPECT_EQ(read.Key, expected.Key);
            EXPECT_EQ(read.Bof, expected.Bof);
            EXPECT_EQ(read.Eof, expected.Eof);
            EXPECT_EQ(oneStep.Remaining(), fieldByField.Remaining());
        }
    }
}

// An open reply starts either with a header block or directly with a cursor state, and the width
// of its first field tells which. The header block begins with the one-byte ReadOnly flag, the
// state with the four-byte RecNo.
TEST(CursorWire, OpenReplyLeadTellsHeaderBlockFromState) {
    {
        PayloadWriter writer;
        TWireTableHeaders headers;
        headers.ReadOnly = true;
        WriteTableHeaders(writer, headers);
        PayloadReader reader(writer.Payload);
        const TWireOpenReplyLead lead = ReadOpenReplyLead(reader);
        EXPECT_TRUE(lead.HeaderBlock);
        EXPECT_EQ(lead.ReadOnly, 1);
    }
    {
        PayloadWriter writer;
        WriteCursorState(writer, SampleState());
        PayloadReader reader(writer.Payload);
        const TWireOpenReplyLead lead = ReadOpenReplyLead(reader);
        EXPECT_FALSE(lead.HeaderBlock);
        TWireCursorState read;
        // Finding out the kind of reply has already consumed RecNo, so the lead's value must be
        // passed on. Without it, the read would take PhysicalRecNo for RecNo and be one field off
        // from there.
        ReadCursorState(reader, 3, read, lead.RecNo);
        EXPECT_EQ(read.RecNo, 5);
        EXPECT_EQ(read.TableRecordCount, 19);
    }
    // Widths 0, 2 and 5 are neither the flag's single byte nor RecNo's four, so the reply cannot
    // be told and is refused.
    for (Bytes field : {Bytes{}, Bytes{1, 2}, Bytes{1, 2, 3, 4, 5}}) {
        PayloadWriter writer;
        writer.WriteField(field);
        PayloadReader reader(writer.Payload);
        EXPECT_THROW(ReadOpenReplyLead(reader), MalformedMessage) << field.size();
    }
}

TEST(CursorWire, TableHeadersInTheirOrderWithThePasswordOnlyWhenAsked) {
    // Each kind of block has its own fill byte, so a block in the wrong place shows up in the
    // comparison.
    const Bytes data(512, 0xD1), index(512, 0x11), blob(512, 0xB1), field(768, 0xF1), slot(768, 0x51),
        text(768, 0x71);
    TWireTableHeaders headers;
    headers.ReadOnlyFiles = true;
    headers.DataHeader = data;
    headers.FieldDescriptors = {field, field};
    headers.IndexHeader = index;
    headers.IndexDescriptors = {slot};
    headers.TextIndexDescriptor = text;
    headers.BlobHeader = blob;
    headers.Password = "secret";
    for (bool withPassword : {false, true}) {
        // The password is set in both rounds; the flag alone decides whether it is sent.
        headers.WithPassword = withPassword;
        PayloadWriter writer;
        WriteTableHeaders(writer, headers);
        // ReadOnly keeps its default and ReadOnlyFiles is set, so the two leading flags differ and
        // their order is checked as well.
        std::vector<Bytes> expected = {{0}, {1}, data};
        if (withPassword) expected.push_back({'s', 'e', 'c', 'r', 'e', 't'});
        // The two field descriptors simply follow each other with no count before them, so the
        // number of descriptors is not an item of this block.
        for (const Bytes& item : {field, field, index, slot, text, blob}) expected.push_back(item);
        EXPECT_EQ(SplitFields(writer.Payload), expected) << withPassword;
    }
}

// A block is two fields, all records and then all keys. It carries neither a count nor widths, so
// the reader is told these and checks them against the field lengths: 2 records of 3 bytes make 6,
// and 2 keys of 1 byte make 2.
TEST(CursorWire, RecordBlockRoundTripAndBounds) {
    const Bytes records = {1, 2, 3, 4, 5, 6}, keys = {9, 8};
    PayloadWriter writer;
    WriteRecordBlock(writer, records, keys);
    EXPECT_EQ(SplitFields(writer.Payload), (std::vector<Bytes>{records, keys}));
    {
        PayloadReader reader(writer.Payload);
        Bytes readRecords, readKeys;
        ReadRecordBlock(reader, 2, 3, 1, readRecords, readKeys);
        EXPECT_EQ(readRecords, records);
        EXPECT_EQ(readKeys, keys);
    }
    // A count the message cannot hold is refused before the buffers grow; a
    // count that fits but disagrees with the fields is refused too.
    struct Case { int32_t Count; uint32_t RecordSize; uint32_t KeySize; };
    // Against 6 record bytes and 2 key bytes, a count of 1 asks for 3 and 1. The case 3, 2, 0
    // matches the records but expects no keys. The case 2, 2, 2 asks for 4 and 4, which equals the
    // total of 8 but fits neither field, so checking the sum would not be enough.
    for (Case c : {Case{-1, 3, 1}, Case{1000000000, 3, 1}, Case{1, 3, 1}, Case{3, 2, 0}, Case{2, 2, 2}}) {
        PayloadReader reader(writer.Payload);
        Bytes readRecords, readKeys;
        EXPECT_THROW(ReadRecordBlock(reader, c.Count, c.RecordSize, c.KeySize, readRecords, readKeys),
                     MalformedMessage)
            << c.Count << " " << c.RecordSize;
        // The small bound shows that no buffer was sized from the claimed count, which for a
        // billion records of 3 bytes would be 3 GB.
        EXPECT_LE(readRecords.capacity(), 64u);
    }
}

// The list is a count followed by handle, flag, size and data for each BLOB. An entry of size 0
// ends after its size with no data field, so the two entries here take 4 and 3 fields, 8 with the
// count.
TEST(CursorWire, ModifiedBlobListBytesAndNullEntries) {
    const Bytes value = {7, 7, 7};
    const TWireModifiedBlobRef blobs[] = {{.BlobHandle = 0x10, .BufferFlag = 1, .Data = value},
                                          {.BlobHandle = 0x20, .BufferFlag = 0, .Data = {}}};
    PayloadWriter writer;
    WriteModifiedBlobList(writer, blobs);
    EXPECT_EQ(SplitFields(writer.Payload),
              (std::vector<Bytes>{{2, 0, 0, 0}, {0x10, 0, 0, 0}, {1}, {3, 0, 0, 0}, value,
                                  {0x20, 0, 0, 0}, {0}, {0, 0, 0, 0}}));
    PayloadReader reader(writer.Payload);
    const std::vector<TWireModifiedBlob> read = ReadModifiedBlobList(reader);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].Data, value);
    EXPECT_EQ(read[1].Size, 0);
    EXPECT_TRUE(read[1].Data.empty());
    // A reader that expected an empty data field for the second entry would run past the end here.
    EXPECT_EQ(reader.Remaining(), 0u);
}

TEST(CursorWire, ModifiedBlobListRefusesCountsAndSizesBeyondTheMessage) {
    // Builds a list with one real entry holding two data bytes. Only a count of 1 with a size of 2
    // describes it truthfully.
    auto list = [](int32_t count, int32_t size) {
        PayloadWriter writer;
        WriteI32Field(writer, count);
        WriteU32Field(writer, 1);
        WriteU8Field(writer, 0);
        WriteI32Field(writer, size);
        writer.WriteField(Bytes{1, 2});
        return writer.Payload;
    };
    // The first two pairs have a wrong count with a matching size. The others claim one entry
    // whose size is enormous, one byte too large or one byte too small, so a size below the actual
    // field length is refused too.
    for (auto [count, size] : {std::pair{-1, 2}, {1000000, 2}, {1, 2000000000}, {1, 3}, {1, 1}}) {
        const Bytes payload = list(count, size);
        PayloadReader reader(payload);
        EXPECT_THROW(ReadModifiedBlobList(reader), MalformedMessage) << count << " " << size;
    }
    // A negative size is NULL and carries no data field.
    PayloadWriter writer;
    WriteI32Field(writer, 1);
    WriteU32Field(writer, 1);
    WriteU8Field(writer, 0);
    WriteI32Field(writer, -5);
    PayloadReader reader(writer.Payload);
    // The entry is kept in the list, and at(0) would throw if it had been dropped.
    EXPECT_TRUE(ReadModifiedBlobList(reader).at(0).Data.empty());
}

// Writer and reader share the shapes, because the list carries no count and no field types. A
// fixed field is one item of a presence byte and its value. A BLOB is two: a presence byte with an
// eight-byte size, then the data. An absent value keeps its full width in zeros, and an absent
// BLOB still sends an empty data item, unlike in the modified-BLOB list.
TEST(CursorWire, FieldValueListEntriesByShape) {
    const TWireFieldShape shapes[] = {{.Blob = false, .PhysicalSize = 4}, {.Blob = true}, {.Blob = false, .PhysicalSize = 2},
                                      {.Blob = true}};
    const TWireFieldValue values[] = {{true, {1, 2, 3, 4}}, {true, {9, 9, 9}}, {false, {}}, {false, {}}};
    PayloadWriter writer;
    WriteFieldValueList(writer, shapes, values);
    EXPECT_EQ(SplitFields(writer.Payload),
              (std::vector<Bytes>{{1, 1, 2, 3, 4}, {1, 3, 0, 0, 0, 0, 0, 0, 0}, {9, 9, 9}, {0, 0, 0},
                                  {0, 0, 0, 0, 0, 0, 0, 0, 0}, {}}));
    PayloadReader reader(writer.Payload);
    const std::vector<TWireFieldValue> read = ReadFieldValueList(reader, shapes);
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[0].Value, values[0].Value);
    EXPECT_EQ(read[1].Value, values[1].Value);
    EXPECT_FALSE(read[2].Present);
    EXPECT_FALSE(read[3].Present);

    // A BLOB size larger than the rest of the message, or an entry of another
    // width than its field, is malformed.
    PayloadWriter huge;
    // Claims 0x7FFFFFFF bytes, while the data item that follows has one.
    huge.WriteField(Bytes{1, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
    huge.WriteField(Bytes{1});
    PayloadReader hugeReader(huge.Payload);
    // The subspan picks the second shape, a BLOB, so the reader expects just this one entry.
    EXPECT_THROW(ReadFieldValueList(hugeReader, std::span(shapes).subspan(1, 1)), MalformedMessage);
    PayloadWriter narrow;
    // Three bytes, where a fixed field of size 4 needs 1 + 4 = 5.
    narrow.WriteField(Bytes{1, 1, 2});
    PayloadReader narrowReader(narrow.Payload);
    EXPECT_THROW(ReadFieldValueList(narrowReader, std::span(shapes).first(1)), MalformedMessage);
}

TEST(CursorWire, SearchRangeLocateAndBookmarkFields) {
    {
        PayloadWriter writer;
        // PartialLength has two different bytes, which makes the low-byte-first order visible as
        // 2, 1.
        WriteFindRequest(writer, {.SearchKey = {1, 2}, .FieldCount = 1, .Nearest = true, .PartialLength = 0x0102,
                                  .WantRecord = true});
        EXPECT_EQ(SplitFields(writer.Payload), (std::vector<Bytes>{{1, 2}, {1, 0, 0, 0}, {1}, {2, 1}, {1}}));
        PayloadReader reader(writer.Payload);
        TWireFindRequest find;
        ReadFindRequest(reader, 2, find);
        EXPECT_EQ(find.PartialLength, 0x0102);
        // Needs a reader of its own, because the first one has already moved past the request. The
        // search key is two bytes long, so a width of 3 is refused.
        PayloadReader wrongWidth(writer.Payload);
        EXPECT_THROW(ReadFindRequest(wrongWidth, 3, find), MalformedMessage);
    }
    {
        PayloadWriter writer;
        // A field count of 0 does not shorten the start key; it is still sent at its full width of
        // two bytes.
        WriteRangeRequest(writer, {.StartKey = {0, 0}, .StartFieldCount = 0, .EndKey = {0xFF, 0xFF},
                                   .EndFieldCount = 2});
        EXPECT_EQ(SplitFields(writer.Payload),
                  (std::vector<Bytes>{{0, 0}, {0, 0, 0, 0}, {0xFF, 0xFF}, {2, 0, 0, 0}}));
        PayloadReader reader(writer.Payload);
        TWireRangeRequest range;
        ReadRangeRequest(reader, 2, range);
        EXPECT_EQ(range.EndKey, (Bytes{0xFF, 0xFF}));
    }
    {
        TWireLocateRequest locate;
        locate.FieldCount = 2;
        locate.FieldNumbers[0] = 3;
        locate.FieldNumbers[1] = -1;
        locate.Values = {5, 6, 7};
        locate.CaseInsensitive = true;
        PayloadWriter writer;
        WriteLocateRequest(writer, locate);
        const auto fields = SplitFields(writer.Payload);
        ASSERT_EQ(fields.size(), 6u);
        // The field numbers go as one block of 128 two-byte slots, 128 * 2 = 256 bytes, although
        // only two are in use. FieldCount tells how many of them matter.
        EXPECT_EQ(fields[1].size(), 256u);
        // 3 becomes 3, 0 and -1 becomes FF FF, low byte first.
        EXPECT_EQ((Bytes{fields[1][0], fields[1][1], fields[1][2], fields[1][3]}), (Bytes{3, 0, 0xFF, 0xFF}));
        PayloadReader reader(writer.Payload);
        TWireLocateRequest read;
        ReadLocateRequest(reader, 3, read);
        EXPECT_EQ(read.FieldNumbers[1], -1);
        EXPECT_TRUE(read.CaseInsensitive);

        // One more than the 128 slots. The writer sends the count as it stands, so it is the
        // reader that has to refuse it before the count is used to index the slots.
        locate.FieldCount = 129;
        PayloadWriter tooMany;
        WriteLocateRequest(tooMany, locate);
        PayloadReader tooManyReader(tooMany.Payload);
        EXPECT_THROW(ReadLocateRequest(tooManyReader, 3, read), MalformedMessage);
    }
    {
        PayloadWriter writer;
        // The flags are set differently, so their order shows in the bytes.
        WriteBookmarkRequest(writer, {.Bookmark = {4, 0, 0, 0}, .Nearest = true, .InRead = false});
        EXPECT_EQ(SplitFields(writer.Payload), (std::vector<Bytes>{{4, 0, 0, 0}, {1}, {0}}));
    }
}

TEST(CursorWire, AnIndexRequestNamesTheIndexOrAsksForNaturalOrder) {
    PayloadWriter writer;
    WriteIndexRequest(writer, {.Name = "", .NaturalOrder = true});
    EXPECT_EQ(SplitFields(writer.Payload), (std::vector<Bytes>{{}, {1}}));
    PayloadReader reader(writer.Payload);
    // The old name has to be replaced even though the name on the wire is empty.
    TWireIndexRequest read{.Name = "stale"};
    ReadIndexRequest(reader, 255, read);
    EXPECT_EQ(read.Name, "");
    EXPECT_TRUE(read.NaturalOrder);

    // A request without the flag names its index, the primary one by the empty name.
    for (const std::string name : {"ByName", ""}) {
        const Bytes bytes(name.begin(), name.end());
        PayloadWriter nameOnly;
        nameOnly.WriteField(bytes);
        PayloadReader nameReader(nameOnly.Payload);
        // Both members start with the opposite of what is expected. A reader that merely skipped
        // the missing flag would leave NaturalOrder true from before.
        TWireIndexRequest named{.Name = "stale", .NaturalOrder = true};
        ReadIndexRequest(nameReader, 255, named);
        EXPECT_EQ(named.Name, name);
        EXPECT_FALSE(named.NaturalOrder);
    }
    // A name beyond the reader's capacity does not fit.
    PayloadWriter tooLong;
    // 300 characters against a capacity of 255. The writer does not shorten the name, so the limit
    // is enforced on reading.
    WriteIndexRequest(tooLong, {.Name = std::string(300, 'x')});
    PayloadReader tooLongReader(tooLong.Payload);
    EXPECT_THROW(ReadIndexRequest(tooLongReader, 255, read), MalformedMessage);
}

// The same options are written for three peer versions, and the fields must be those that the peer
// knows. From 41700 on, a stream load carries mode, progress and record errors after the stream,
// and a save carries mode and progress. An index addition gains its second flag at 42500. Writer
// and reader have to be given the same version, since the fields do not state it.
TEST(CursorWire, StreamAndIndexFieldsFollowThePeersVersion) {
    const Bytes stream = {9, 8, 7};
    struct Case {
        int64_t Version;
        std::vector<Bytes> Load;
        std::vector<Bytes> Save;
        std::vector<Bytes> IndexTail;  // after the descriptor
    };
    for (const Case& c : {Case{41600, {{3, 0, 0, 0}, stream, {1}}, {{1}}, {{1}}},
                          Case{41700, {{3, 0, 0, 0}, stream, {2}, {1}, {1}}, {{2}, {1}}, {{1}}},
                          Case{42500, {{3, 0, 0, 0}, stream, {2}, {1}, {1}}, {{2}, {1}}, {{1}, {1}}}}) {
        SCOPED_TRACE(c.Version);
        PayloadWriter load, save, index;
        WriteStreamLoad(load, stream, {.Mode = 2, .WantProgress = true, .WantRecordErrors = true}, c.Version);
        WriteStreamSave(save, {.Mode = 2, .WantProgress = true}, c.Version);
        WriteIndexAddition(index, {.Descriptor = {}, .WantProgress = true, .WantDataLost = true}, c.Version);
        EXPECT_EQ(SplitFields(load.Payload), c.Load);
        EXPECT_EQ(SplitFields(save.Payload), c.Save);
        std::vector<Bytes> indexFields = SplitFields(index.Payload);
        EXPECT_EQ(indexFields.front().size(), TIndexDescriptor::Size);
        // The descriptor is checked by its width alone, and the comparison covers the flags after
        // it.
        EXPECT_EQ(std::vector<Bytes>(indexFields.begin() + 1, indexFields.end()), c.IndexTail);
        // Read by a peer of the same version: what was meant, defaults for what an older peer leaves out.
        PayloadReader in(load.Payload);
        Bytes read;
        const TWireStreamLoad back = ReadStreamLoad(in, read, c.Version);
        EXPECT_EQ(read, stream);
        // Mode 2 was asked for, but a 41600 peer gets no such field, so its reader answers the
        // default 0. The request for record errors is lost in the same way and reads as false.
        EXPECT_EQ(back.Mode, c.Version >= 41700 ? 2 : 0);
        EXPECT_EQ(back.WantRecordErrors, c.Version >= 41700);
        PayloadReader indexIn(index.Payload);
        EXPECT_EQ(ReadIndexAddition(indexIn, c.Version).WantDataLost, c.Version >= 42500);
    }
}

TEST(CursorWire, AStreamSizeMustBeItsFieldsAndColumnsAreBounded) {
    // The stream has three bytes, so 2 and 4 are off by one, -1 is no size at all, and 1 << 30
    // would be a gigabyte if it were allocated before the check.
    for (int32_t size : {-1, 2, 4, 1 << 30}) {
        PayloadWriter writer;
        WriteI32Field(writer, size);
        writer.WriteField(Bytes{1, 2, 3});
        PayloadReader reader(writer.Payload);
        EXPECT_THROW(ReadStreamBytes(reader), MalformedMessage) << size;
    }
    for (uint16_t count : {uint16_t(1025), uint16_t(3)}) {
        PayloadWriter writer;
        WriteTextField(writer, "f.txt");
        WriteU8Field(writer, ',');
        WriteU16Field(writer, count);
        // A single descriptor follows, so neither count is backed by the message: with 3, the
        // second column is already missing.
        writer.WriteField(TFieldDescriptor{}.Bytes);
        PayloadReader reader(writer.Payload);
        EXPECT_THROW(ReadTransferOptions(reader), MalformedMessage) << count;
    }
}

}  // namespace
}  // namespace varnok4
