// The parameter list on the wire: what the client writes from its record the
// server reads back into a record of its own, and every list that breaks a
// rule of the layout is refused before anything is laid out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/support/expr_tree.h"
#include "gen4/support/field_types.h"
#include "gen4/engine/cursor/remote/wire_fields_support.h"

namespace varnok4 {
namespace {

using testing_wire::MalformedMessage;
using testing_wire::PayloadReader;
using testing_wire::PayloadWriter;
using testing_wire::SplitFields;

constexpr size_t BlobEntry = size_t(StoredBlobReferenceSize);

TFieldDescriptor Param(uint8_t type, uint16_t size, uint16_t offset, uint8_t subtype = dstNone) {
    TFieldDescriptor d{};
    d.SetType(type);
    d.SetSubtype(subtype);
    d.SetPhysicalSize(size);
    d.SetNullOffset(offset);
    return d;
}

// A client's record: an integer 42, the text "abc", a NULL float and a memo.
struct ClientRecord {
    std::string Memo = "a memo value";
    std::vector<TFieldDescriptor> Descriptors{Param(dtInteger, 4, 0), Param(dtString, 11, 5), Param(dtFloat, 8, 17),
                                              Param(dtBlob, BlobEntry, 26, dstMemo)};
    std::vector<uint8_t> Record = std::vector<uint8_t>(26 + 1 + BlobEntry, 0);
    std::vector<const TFieldDescriptor*> Pointers;

    ClientRecord() {
        const int32_t number = 42;
        Record[0] = 1;
        std::memcpy(&Record[1], &number, 4);
        Record[5] = 1;
        std::memcpy(&Record[6], "abc", 4);
        Record[26] = 1;
        const int32_t length = int32_t(Memo.size());
        const char* address = Memo.data();
        std::memcpy(&Record[27], &length, 4);
        std::memcpy(&Record[31], &address, sizeof address);
        for (const TFieldDescriptor& d : Descriptors) Pointers.push_back(&d);
    }
    std::vector<uint8_t> Written() {
        PayloadWriter writer;
        EXPECT_TRUE(WriteFieldValues(writer, uint16_t(Pointers.size()), Pointers.data(), Record.data(),
                                     int32_t(Record.size())));
        return writer.Payload;
    }
};

TEST(ParamListWire, ServerRecordHoldsTheClientsValuesWithItsOwnBlobBuffer) {
    ClientRecord client;
    std::vector<uint8_t> payload = client.Written();
    // The BLOB entry's 4 trailing bytes travel but mean nothing: garbage there
    // changes nothing on the server.
    const size_t blobHead = payload.size() - (4 + client.Memo.size()) - 9;
    std::memset(&payload[blobHead + 5], 0xEE, 4);

    PayloadReader reader(payload);
    const TParamList list = ReadParamValues(reader);
    EXPECT_EQ(reader.Remaining(), 0u);
    ASSERT_EQ(list.Descriptors.size(), 4u);
    TParamRecord laid;
    ASSERT_TRUE(LayOutParamRecord(list, laid));
    ASSERT_EQ(laid.Record.size(), client.Record.size());
    // Everything but the BLOB's address is the client's record.
    EXPECT_TRUE(std::equal(laid.Record.begin(), laid.Record.begin() + 31, client.Record.begin()));
    const uint8_t* address = nullptr;
    std::memcpy(&address, &laid.Record[31], sizeof address);
    ASSERT_NE(address, nullptr);
    EXPECT_NE(static_cast<const void*>(address), static_cast<const void*>(client.Memo.data()));
    EXPECT_EQ(address, list.Values[3].Value.data());
    EXPECT_EQ(std::string(address, address + client.Memo.size()), client.Memo);

    // The server's result list writes the same bytes back.
    PayloadWriter again;
    WriteParamValues(again, list);
    std::vector<uint8_t> original = client.Written();
    EXPECT_EQ(again.Payload, original);
}

// The writer goes from the record to the request without a list between: its
// bytes are those of the list collected and written, for every kind of entry.
TEST(ParamListWire, WriterWritesTheCollectedList) {
    ClientRecord client;
    const auto oldBytes = [](uint16_t count, const TFieldDescriptor* const* descriptors, const uint8_t* record,
                             int32_t length) {
        TParamList list;
        if (!CollectParamValues(count, descriptors, record, length, list)) return std::vector<uint8_t>{0xEE};
        PayloadWriter writer;
        WriteParamValues(writer, list);
        return writer.Payload;
    };
    const auto newBytes = [](uint16_t count, const TFieldDescriptor* const* descriptors, const uint8_t* record,
                             int32_t length) {
        PayloadWriter writer;
        if (!WriteFieldValues(writer, count, descriptors, record, length)) return std::vector<uint8_t>{0xEE};
        return writer.Payload;
    };
    std::vector<std::vector<uint8_t>> records;
    records.push_back(client.Record);
    // NULL entries whose value bytes hold garbage, a NULL memo with a length,
    // an empty memo, and present bytes other than 1.
    std::vector<uint8_t> nulls = client.Record;
    nulls[0] = 0;
    nulls[5] = 0;
    nulls[26] = 0;
    records.push_back(nulls);
    std::vector<uint8_t> emptyMemo = client.Record;
    std::memset(&emptyMemo[27], 0, 4 + sizeof(void*));
    records.push_back(emptyMemo);
    std::vector<uint8_t> marked = client.Record;
    marked[0] = 7;
    marked[17] = 0x80;
    records.push_back(marked);
    // A long text takes more than a small entry's room.
    std::vector<TFieldDescriptor> longText{Param(dtString, 200, 3)};
    std::vector<uint8_t> longRecord(204, 'x');
    longRecord[3] = 1;
    const TFieldDescriptor* longPointer = longText.data();
    EXPECT_EQ(newBytes(1, &longPointer, longRecord.data(), 204), oldBytes(1, &longPointer, longRecord.data(), 204));
    EXPECT_EQ(newBytes(1, &longPointer, longRecord.data(), 203), oldBytes(1, &longPointer, longRecord.data(), 203));

    for (const std::vector<uint8_t>& record : records) {
        for (uint16_t count = 0; count <= client.Pointers.size(); ++count) {
            for (int32_t length : {int32_t(record.size()), int32_t(record.size()) - 1, 0, -1}) {
                EXPECT_EQ(newBytes(count, client.Pointers.data(), record.data(), length),
                          oldBytes(count, client.Pointers.data(), record.data(), length))
                    << count << " " << length;
            }
        }
    }
    // A memo that claims bytes without an address, and no record at all.
    std::vector<uint8_t> lost = client.Record;
    std::memset(&lost[31], 0, sizeof(void*));
    EXPECT_EQ(newBytes(4, client.Pointers.data(), lost.data(), int32_t(lost.size())), std::vector<uint8_t>{0xEE});
    EXPECT_EQ(newBytes(4, client.Pointers.data(), nullptr, int32_t(lost.size())), std::vector<uint8_t>{0xEE});
    EXPECT_EQ(newBytes(4, nullptr, lost.data(), int32_t(lost.size())), std::vector<uint8_t>{0xEE});
}

// A list and record read into the room of earlier ones (the server keeps
// them between executions) are those read afresh, whatever came before.
TEST(ParamListWire, ListReadIntoEarlierRoomIsTheFreshList) {
    ClientRecord client;
    std::vector<uint8_t> nulls = client.Record;
    nulls[0] = 0;
    nulls[5] = 0;
    nulls[26] = 0;
    std::vector<TFieldDescriptor> one{Param(dtInteger, 4, 0)};
    const TFieldDescriptor* onePointer = one.data();
    std::vector<uint8_t> oneRecord{1, 9, 0, 0, 0};
    std::vector<std::vector<uint8_t>> payloads;
    for (const std::vector<uint8_t>* record : {&client.Record, &nulls}) {
        PayloadWriter writer;
        ASSERT_TRUE(WriteFieldValues(writer, 4, client.Pointers.data(), record->data(), int32_t(record->size())));
        payloads.push_back(writer.Payload);
    }
    PayloadWriter oneWriter;
    ASSERT_TRUE(WriteFieldValues(oneWriter, 1, &onePointer, oneRecord.data(), 5));
    payloads.push_back(oneWriter.Payload);
    payloads.push_back(payloads[0]);
    PayloadWriter none;
    ASSERT_TRUE(WriteFieldValues(none, 0, nullptr, nullptr, 0));
    payloads.push_back(none.Payload);
    payloads.push_back(payloads[1]);

    TParamList kept;
    TParamRecord keptRecord;
    for (const std::vector<uint8_t>& payload : payloads) {
        PayloadReader freshReader(payload);
        const TParamList fresh = ReadParamValues(freshReader);
        TParamRecord freshRecord;
        ASSERT_TRUE(LayOutParamRecord(fresh, freshRecord));
        PayloadReader keptReader(payload);
        ReadParamValues(keptReader, kept);
        ASSERT_TRUE(LayOutParamRecord(kept, keptRecord));
        ASSERT_EQ(kept.Descriptors.size(), fresh.Descriptors.size());
        for (size_t i = 0; i < fresh.Descriptors.size(); ++i) {
            EXPECT_EQ(kept.Descriptors[i].Bytes, fresh.Descriptors[i].Bytes);
            EXPECT_EQ(kept.Values[i].Present, fresh.Values[i].Present) << i;
            EXPECT_EQ(kept.Values[i].Value, fresh.Values[i].Value) << i;
            // A NULL holds no bytes; a present value its width (a BLOB its own).
            if (!kept.Values[i].Present) {
                EXPECT_TRUE(kept.Values[i].Value.empty()) << i;
            }
            if (kept.Values[i].Present && kept.Descriptors[i].Type() != dtBlob) {
                EXPECT_EQ(kept.Values[i].Value.size(), kept.Descriptors[i].PhysicalSize()) << i;
            }
        }
        EXPECT_EQ(kept.Values.size(), fresh.Values.size());
        ASSERT_EQ(keptRecord.Record.size(), freshRecord.Record.size());
        EXPECT_EQ(keptRecord.Descriptors.size(), freshRecord.Descriptors.size());
        // The records differ only in the BLOB's address, which is each list's own.
        for (size_t i = 0; i < fresh.Descriptors.size(); ++i) {
            const size_t at = fresh.Descriptors[i].NullOffset();
            const size_t width = fresh.Descriptors[i].Type() == dtBlob ? 1 + 4 : 1 + fresh.Descriptors[i].PhysicalSize();
            EXPECT_TRUE(std::equal(keptRecord.Record.begin() + ptrdiff_t(at), keptRecord.Record.begin() + ptrdiff_t(at + width),
                                   freshRecord.Record.begin() + ptrdiff_t(at)))
                << i;
        }
    }
}

TEST(ParamListWire, EmptyListIsTheCountAlone) {
    PayloadWriter writer;
    ASSERT_TRUE(WriteFieldValues(writer, 0, nullptr, nullptr, 0));
    EXPECT_EQ(SplitFields(writer.Payload).size(), 1u);
    PayloadReader reader(writer.Payload);
    EXPECT_TRUE(ReadParamValues(reader).Descriptors.empty());
}

TEST(ParamListWire, ClientRefusesARecordThatDoesNotHoldItsDescriptors) {
    ClientRecord client;
    PayloadWriter writer;
    EXPECT_FALSE(WriteFieldValues(writer, 4, client.Pointers.data(), client.Record.data(),
                                  int32_t(client.Record.size()) - 1));
    // A BLOB entry that claims bytes without an address.
    std::memset(&client.Record[31], 0, sizeof(void*));
    EXPECT_FALSE(WriteFieldValues(writer, 4, client.Pointers.data(), client.Record.data(),
                                  int32_t(client.Record.size())));
    EXPECT_TRUE(writer.Payload.empty());
}

// A list written from descriptors and raw values, unchecked, as a hostile
// client could send it.
std::vector<uint8_t> RawList(uint16_t count, const std::vector<TFieldDescriptor>& descriptors,
                             const std::function<void(PayloadWriter&)>& values) {
    PayloadWriter writer;
    WriteU16Field(writer, count);
    for (const TFieldDescriptor& d : descriptors) writer.WriteField(d.Bytes);
    values(writer);
    return writer.Payload;
}

void IntegerValue(PayloadWriter& w) {
    const uint8_t entry[5] = {1, 7, 0, 0, 0};
    w.WriteField(entry);
}

TEST(ParamListWire, ReaderRefusesEveryBrokenList) {
    const std::vector<uint8_t> unterminated{1, 'a', 'b', 'c'};
    struct Case {
        const char* Name;
        std::vector<uint8_t> Payload;
    };
    const Case cases[] = {
        {"count above 1023", RawList(1024, {}, [](PayloadWriter&) {})},
        {"count beyond the message", RawList(3, {Param(dtInteger, 4, 0)}, IntegerValue)},
        {"integer of 2 bytes", RawList(1, {Param(dtInteger, 2, 0)}, [](PayloadWriter& w) {
             const uint8_t e[3] = {1, 0, 0};
             w.WriteField(e);
         })},
        {"text of 0 bytes", RawList(1, {Param(dtString, 0, 0)}, [](PayloadWriter& w) { w.WriteField({}); })},
        {"unknown type", RawList(1, {Param(99, 4, 0)}, IntegerValue)},
        {"BLOB narrower than its entry", RawList(1, {Param(dtBlob, 8, 0)}, [](PayloadWriter& w) {
             const uint8_t head[9] = {};
             w.WriteField(head);
             w.WriteField({});
         })},
        {"offset outside the record", RawList(1, {Param(dtInteger, 4, 1)}, IntegerValue)},
        {"entries overlapping", RawList(2, {Param(dtInteger, 4, 0), Param(dtInteger, 4, 3)},
                                        [](PayloadWriter& w) {
                                            IntegerValue(w);
                                            IntegerValue(w);
                                        })},
        {"text without its zero", RawList(1, {Param(dtString, 3, 0)},
                                          [&](PayloadWriter& w) { w.WriteField(unterminated); })},
        {"BLOB size beyond the message", RawList(1, {Param(dtBlob, BlobEntry, 0)}, [](PayloadWriter& w) {
             uint8_t head[9] = {1, 0, 0, 0, 0x10};
             w.WriteField(head);
         })},
        {"values missing", RawList(2, {Param(dtInteger, 4, 0), Param(dtInteger, 4, 5)}, IntegerValue)},
    };
    for (const Case& c : cases) {
        PayloadReader reader(c.Payload);
        EXPECT_THROW(ReadParamValues(reader), MalformedMessage) << c.Name;
    }
}

}  // namespace
}  // namespace varnok4
