// Parameter values: the engine form a parameter list becomes, its refusals,
// the record form both ways, typed access, assignment and the older binary form.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/params.h"
#include "gen4/sql/sql_test_support.h"
#include "table_test_support.h"
#include "gen4/support/bcd.h"
#include "gen4/support/expr_tree.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/field_types.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/params.h"
#include "platform/stream.h"
#include "platform/strings.h"

namespace {

using namespace varnok4;
using namespace platform;

// What BuildParamValues hands to its caller.
struct Built {
    // One descriptor per parameter, in the order of the collection. Each tells where its value
    // lies in Record.
    std::vector<std::unique_ptr<TFieldDescriptor>> Descriptors;
    // Owns the bytes that by-reference values in Record point to, so it has to live as long as
    // Record is in use.
    std::vector<std::unique_ptr<uint8_t[]>> Blobs;
    int BlobCount = 0;
    // The values one after the other, each a presence byte followed by PhysicalSize() bytes.
    std::unique_ptr<uint8_t[]> Record;
    int Count = 0;

    // When the build throws, the assignment does not happen and Count keeps its former value; the
    // tests then look at the containers through Empty().
    void Run(TVARNOKParams& params, int capacity = MaxStatementParams) {
        Count = params.BuildParamValues(Descriptors, capacity, Blobs, BlobCount, Record);
    }
    // Points at the presence byte, not at the value, which starts one byte later.
    const uint8_t* Field(int i) const { return Record.get() + Descriptors[size_t(i)]->NullOffset(); }
    // Copies the value without its presence byte. For a by-reference value this is the length and
    // pointer, not the data.
    std::vector<uint8_t> Bytes(int i) const {
        const uint8_t* field = Field(i) + 1;
        return {field, field + Descriptors[size_t(i)]->PhysicalSize()};
    }
    // The parameters the engine would hand back for this record.
    void ReadBack(TVARNOKParams& params) const {
        // SetFromDescriptors takes the descriptors as one contiguous array, while they are held
        // here by separate pointers, so they are copied side by side first.
        std::vector<TFieldDescriptor> flat;
        for (const auto& d : Descriptors) flat.push_back(*d);
        params.SetFromDescriptors(uint16_t(Count), flat.data(), Record.get());
    }
    // The state required after a refused build: no descriptor, no blob copy, a blob count of 0 and
    // no record. Count is not part of it.
    bool Empty() const { return Descriptors.empty() && Blobs.empty() && BlobCount == 0 && Record == nullptr; }
};

// Gives the value's bytes as they lie in memory, so expected and built records share the byte
// order of the machine.
template <typename T>
std::vector<uint8_t> BytesOf(T value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Texts in the record end with a zero byte that counts toward their size: "abc " gives five bytes.
std::vector<uint8_t> TextBytes(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// An empty result means that nothing was thrown. Only Exception and types derived from it are
// caught; others pass through and fail the test.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message;
    }
    return "";
}

// 2024-02-29 as a date-time and as a day number.
constexpr double LeapDay = 45351;
// Day numbers in the record are the date's whole days shifted by DateDelta.
constexpr int32_t LeapDayNumber = platform::DateDelta + 45351;

// One row of the type table: how the parameter is set, what the record must then hold, and what
// reading that record must give.
struct TypeCase {
    const char* Name;
    std::function<void(TVARNOKParam&)> Set;
    // Type and subtype expected in the descriptor. Several parameter types share an engine type
    // and differ in the subtype alone, as string and fixedchar do.
    uint8_t EngineType;
    uint8_t SubType;
    std::vector<uint8_t> Bytes;  // of the record form; empty for a value passed by reference
    std::string Referenced;      // the bytes a by-reference value points to
    TFieldType TypeBack;         // the type the engine's form comes back as
    Variant ValueBack;
};

std::vector<TypeCase> TypeCases() {
    // Currency values are integers with four implied decimals, so -123456 is -12.3456. The
    // expected bytes come from the BCD routines, which spares the table from spelling out their
    // layout.
    const std::vector<uint8_t> bcd = [] {
        std::vector<uint8_t> b(BcdValueSize);
        WriteBcd(CurrencyToBCD(-123456, TDecimalScale{4}), b.data());
        return b;
    }();
    // The zero in the middle would cut the value to one byte if it were treated as a
    // zero-terminated text.
    const uint8_t raw[] = {1, 0, 255};
    // Times are milliseconds: 0.75 of a day is 0.75 * 86400000 = 64800000, and the quarter day in
    // the datetime row adds 21600000 to the day's own milliseconds. A boolean takes two bytes.
    // Some types do not survive the trip: autoinc returns as ftInteger, memo and graphic as
    // ftBlob, though the value is the same.
    return {
        {"smallint", [](auto& p) { p.SetAsSmallInt(-5); }, dtSmallInt, dstNone, BytesOf(int16_t(-5)), "",
         ftSmallint, Variant(int16_t(-5))},
        {"integer", [](auto& p) { p.SetAsInteger(100000); }, dtInteger, dstNone, BytesOf(int32_t(100000)), "",
         ftInteger, Variant(int32_t(100000))},
        {"autoinc", [](auto& p) { p.SetDataType(ftAutoInc); p.SetValue(int32_t(9)); }, dtInteger, dstAutoInc,
         BytesOf(int32_t(9)), "", ftInteger, Variant(int32_t(9))},
        {"word", [](auto& p) { p.SetAsWord(65535); }, dtWord, dstNone, BytesOf(uint16_t(65535)), "", ftWord,
         Variant(uint16_t(65535))},
        {"boolean", [](auto& p) { p.SetAsBoolean(true); }, dtBoolean, dstNone, BytesOf(int16_t(1)), "",
         ftBoolean, Variant(true)},
        {"float", [](auto& p) { p.SetAsFloat(-2.5); }, dtFloat, dstNone, BytesOf(-2.5), "", ftFloat,
         Variant(-2.5)},
        {"currency", [](auto& p) { p.SetAsCurrency(123456); }, dtFloat, dstMoney, BytesOf(12.3456), "",
         ftCurrency, Variant::FromCurrency(123456)},
        {"bcd", [](auto& p) { p.SetAsBCD(-123456); }, dtBCD, dstNone, bcd, "", ftBCD,
         Variant::FromCurrency(-123456)},
        {"date", [](auto& p) { p.SetAsDate(LeapDay); }, dtDate, dstNone, BytesOf(LeapDayNumber), "", ftDate,
         Variant::FromDate(LeapDay)},
        {"time", [](auto& p) { p.SetAsTime(0.75); }, dtTime, dstNone, BytesOf(int32_t(64800000)), "", ftTime,
         Variant::FromDate(0.75)},
        {"datetime", [](auto& p) { p.SetAsDateTime(LeapDay + 0.25); }, dtTimestamp, dstNone,
         BytesOf(double(LeapDayNumber) * platform::MSecsPerDay + 21600000.0), "", ftDateTime,
         Variant::FromDate(LeapDay + 0.25)},
        {"largeint", [](auto& p) { p.SetAsLargeInt(int64_t(1) << 40); }, dtLargeInt, dstNone,
         BytesOf(int64_t(1) << 40), "", ftLargeint, Variant(int64_t(1) << 40)},
        {"string", [](auto& p) { p.SetDataType(ftString); p.SetValue("abc "); }, dtString, dstNone,
         TextBytes("abc "), "", ftString, Variant("abc ")},
        {"fixedchar", [](auto& p) { p.SetDataType(ftFixedChar); p.SetValue("ab "); }, dtString, dstFixedChar,
         TextBytes("ab "), "", ftFixedChar, Variant("ab ")},
        {"widestring", [](auto& p) { p.SetDataType(ftWideString); p.SetValue("w"); }, dtString, dstWideChar,
         TextBytes("w"), "", ftWideString, Variant("w")},
        {"guid", [](auto& p) { p.SetDataType(ftGuid); p.SetValue("{0}"); }, dtString, dstGuid, TextBytes("{0}"),
         "", ftGuid, Variant("{0}")},
        {"bytes", [raw](auto& p) { p.SetDataType(ftBytes); p.SetValue(Variant::Bytes(raw, 3)); }, dtBytes,
         dstNone, {1, 0, 255}, "", ftBytes, Variant::Bytes(raw, 3)},
        {"varbytes", [raw](auto& p) { p.SetDataType(ftVarBytes); p.SetValue(Variant::Bytes(raw, 3)); },
         dtVarBytes, dstNone, {1, 0, 255}, "", ftVarBytes, Variant::Bytes(raw, 3)},
        {"blob", [](auto& p) { p.SetAsBlob(std::string("a\0b", 3)); }, dtBlob, dstNone, {},
         std::string("a\0b", 3), ftBlob, Variant(std::string("a\0b", 3))},
        {"memo", [](auto& p) { p.SetAsMemo("note"); }, dtBlob, dstMemo, {}, "note", ftBlob, Variant("note")},
        {"graphic", [](auto& p) { p.SetDataType(ftGraphic); p.SetValue("img"); }, dtBlob, dstGraphic, {}, "img",
         ftBlob, Variant("img")},
    };
}

// Takes each row through the descriptor and record form and back, then, except for blobs, through
// the plain form of GetData and SetData.
TEST(ParamsValues, EveryTypeBothWaysThroughTheEngineForm) {
    for (const TypeCase& c : TypeCases()) {
        SCOPED_TRACE(c.Name);
        TVARNOKParams params;
        TVARNOKParam& param = *params.Add();
        param.SetName("p");
        c.Set(param);
        Built built;
        built.Run(params);
        ASSERT_EQ(built.Count, 1);
        const TFieldDescriptor& d = *built.Descriptors[0];
        // Descriptor numbers start at 1, while the vector index starts at 0.
        EXPECT_EQ(d.Number(), 1);
        EXPECT_EQ(d.Name(), "p");
        EXPECT_EQ(d.Type(), c.EngineType);
        EXPECT_EQ(d.Subtype(), c.SubType);
        // BCD values are the ones that carry a scale, the four decimals of a currency value.
        EXPECT_EQ(d.PhysicalDecimals(), c.EngineType == dtBCD ? 4 : 0);
        EXPECT_EQ(built.Field(0)[0], 1);
        // A blob field holds a reference: after the presence byte come a four-byte length and the
        // pointer to the bytes.
        if (c.EngineType == dtBlob) {
            ASSERT_EQ(d.PhysicalSize(), StoredBlobReferenceSize);
            ASSERT_EQ(built.BlobCount, 1);
            int32_t length = 0;
            const uint8_t* bytes = nullptr;
            // memcpy is used because the length and the pointer follow a single presence byte and
            // need not be aligned for direct access.
            std::memcpy(&length, built.Field(0) + 1, 4);
            std::memcpy(&bytes, built.Field(0) + 5, sizeof bytes);
            // The pointer must lead to the copy owned by Blobs, since that copy is what keeps the
            // record usable.
            EXPECT_EQ(bytes, built.Blobs[0].get());
            // The length decides where the value ends; "a\0b" has a zero inside and must come back
            // with three bytes.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size_t(length)), c.Referenced);
        } else {
            EXPECT_EQ(built.Bytes(0), c.Bytes);
            EXPECT_EQ(built.BlobCount, 0);
        }

        TVARNOKParams back;
        // Blobs still holds the referenced bytes here, so the pointers in the record are valid
        // while they are read.
        built.ReadBack(back);
        ASSERT_EQ(back.Count(), 1);
        EXPECT_EQ(back.Items(0)->Name(), "p");
        EXPECT_EQ(back.Items(0)->DataType(), c.TypeBack);
        EXPECT_EQ(back.Items(0)->Value(), c.ValueBack);

        // The plain record form carries the same value.
        if (c.EngineType != dtBlob) {
            // GetData writes into the caller's memory, so the buffer gets its size from
            // GetDataSize first. There is no presence byte in this form.
            std::vector<uint8_t> plain(size_t(param.GetDataSize()));
            param.GetData(plain.data());
            EXPECT_EQ(plain, c.Bytes);
            TVARNOKParam& again = *back.Add();
            again.SetName("q");
            // The type has to come before the data, because SetData reads the bytes according to
            // it and refuses an unknown type.
            again.SetDataType(param.DataType());
            again.SetData(plain);
            EXPECT_EQ(again.Value(), c.ValueBack);
        }
    }
}

TEST(ParamsValues, BlobTypesInThePlainFormAreTheirBytesWithoutTerminator) {
    TVARNOKParams params;
    TVARNOKParam& blob = *params.Add();
    blob.SetAsBlob("xyz");
    ASSERT_EQ(blob.GetDataSize(), 3);
    // Three bytes are enough because the size was asserted just above; otherwise GetData could
    // write past the end.
    std::vector<uint8_t> plain(3);
    blob.GetData(plain.data());
    EXPECT_EQ(plain, (std::vector<uint8_t>{'x', 'y', 'z'}));
    TVARNOKParam& memo = *params.Add();
    memo.SetName("m");
    memo.SetAsMemo("xyz");
    // The same three characters need four bytes as a memo, one more than as a blob.
    EXPECT_EQ(memo.GetDataSize(), 4);
}

TEST(ParamsValues, TextsLongerThan512CharactersBecomeMemoBlobs) {
    struct Case {
        TFieldType Type;
        size_t Length;
        uint8_t EngineType;
    };
    // The limit lies between 512 and 513 characters. The longer fixedchar and widestring rows show
    // that it is not a matter of ftString alone.
    const Case cases[] = {{ftString, 512, dtString}, {ftString, 513, dtBlob}, {ftString, 600, dtBlob},
                          {ftFixedChar, 600, dtBlob}, {ftWideString, 600, dtBlob}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + " " + std::to_string(c.Length));
        TVARNOKParams params;
        TVARNOKParam& param = *params.Add();
        param.SetName("long");
        param.SetDataType(c.Type);
        const std::string text(c.Length, 'x');
        param.SetValue(text);
        Built built;
        built.Run(params);
        const TFieldDescriptor& d = *built.Descriptors[0];
        EXPECT_EQ(d.Type(), c.EngineType);
        if (c.EngineType == dtString) {
            // Up to the limit the text stays in the record with its terminator: 512 characters
            // take 513 bytes.
            EXPECT_EQ(d.PhysicalSize(), c.Length + 1);
            EXPECT_EQ(built.BlobCount, 0);
            continue;
        }
        // The subtype is memo whichever text type the parameter had, so dstFixedChar and
        // dstWideChar are lost on this path.
        EXPECT_EQ(d.Subtype(), dstMemo);
        ASSERT_EQ(built.BlobCount, 1);
        int32_t length = 0;
        std::memcpy(&length, built.Field(0) + 1, 4);
        // The stored length counts characters without a terminator: 513 for the shortest text that
        // goes by reference.
        EXPECT_EQ(length, int32_t(c.Length));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(built.Blobs[0].get()), size_t(length)), text);
    }
}

TEST(ParamsValues, PresenceByteOfEmptyBlankAndNullValues) {
    struct Case {
        const char* Name;
        std::function<void(TVARNOKParam&)> Set;
        // The expected first byte of the field: 1 for a value, 0 for NULL.
        uint8_t Present;
    };
    // An ftString that is empty or all blanks goes out as NULL, while an ftFixedChar with the same
    // text counts as a value. An empty blob and the number 0 are values too; a type without a
    // value is NULL.
    const Case cases[] = {
        {"empty string", [](auto& p) { p.SetDataType(ftString); p.SetValue(""); }, 0},
        {"blank string", [](auto& p) { p.SetDataType(ftString); p.SetValue("   "); }, 0},
        {"string with inner blank", [](auto& p) { p.SetDataType(ftString); p.SetValue(" a "); }, 1},
        {"blank fixedchar", [](auto& p) { p.SetDataType(ftFixedChar); p.SetValue("   "); }, 1},
        {"empty fixedchar", [](auto& p) { p.SetDataType(ftFixedChar); p.SetValue(""); }, 1},
        {"null integer", [](auto& p) { p.SetDataType(ftInteger); p.SetValue(Variant::Null()); }, 0},
        {"cleared date", [](auto& p) { p.SetDataType(ftDate); }, 0},
        {"null blob", [](auto& p) { p.SetDataType(ftBlob); p.Clear(); }, 0},
        {"empty blob", [](auto& p) { p.SetAsBlob(""); }, 1},
        {"zero", [](auto& p) { p.SetAsInteger(0); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TVARNOKParams params;
        TVARNOKParam& param = *params.Add();
        param.SetName("p");
        c.Set(param);
        Built built;
        built.Run(params);
        EXPECT_EQ(built.Field(0)[0], c.Present);
        // A value the engine will not see leaves no copy behind.
        if (c.Present == 0) {
            EXPECT_EQ(built.BlobCount, 0);
        }
    }
    // Presence alone does not show what is stored. Here the blanks of a fixedchar must also arrive
    // untrimmed, three of them and the terminator.
    TVARNOKParams params;
    TVARNOKParam& blank = *params.Add();
    blank.SetDataType(ftFixedChar);
    blank.SetValue("   ");
    Built built;
    built.Run(params);
    EXPECT_EQ(built.Bytes(0), TextBytes("   "));
}

// Checks the layout of several fields in one record, along with the name limit of the descriptors.
TEST(ParamsValues, RecordOffsetsFollowEachOtherAndNamesAreCutTo60) {
    TVARNOKParams params;
    TVARNOKParam& a = *params.Add();
    a.SetName(std::string(70, 'n'));
    a.SetAsSmallInt(1);
    TVARNOKParam& b = *params.Add();
    b.SetName("b");
    b.SetAsBCD(10000);
    TVARNOKParam& c = *params.Add();
    c.SetName("c");
    c.SetAsMemo("m");
    Built built;
    built.Run(params);
    ASSERT_EQ(built.Count, 3);
    // The cut affects the descriptor's copy of the name: 70 characters go in and the first 60 come
    // out.
    EXPECT_EQ(built.Descriptors[0]->Name(), std::string(60, 'n'));
    // A smallint field takes its presence byte and two value bytes, so the next field begins at
    // offset 3.
    EXPECT_EQ(built.Descriptors[1]->NullOffset(), 3);
    // The BCD field adds 35 bytes, one for presence and 34 for the value, which puts the memo at
    // offset 38.
    EXPECT_EQ(built.Descriptors[2]->NullOffset(), 3 + 35);
    EXPECT_EQ(built.Descriptors[2]->Number(), 3);
}

TEST(ParamsValues, MessagesOfMissingAndUnusableTypes) {
    TVARNOKParams params;
    TVARNOKParam& p = *params.Add();
    p.SetName("p");
    struct Case {
        TFieldType Type;
        // The actions capture p and params by reference, so they see the type that the loop sets
        // just before each call.
        std::function<void()> Action;
        std::string Message;
    };
    const uint8_t one[] = {1, 0, 0, 0};
    // ftUnknown has a message of its own, apart from types that are known but have no record form.
    // The last row gives p a usable type and fails on the name lookup alone.
    const Case cases[] = {
        {ftUnknown, [&] { p.GetDataSize(); }, "Field 'p' is of an unknown type"},
        {ftUnknown, [&] { p.SetData(one); }, "Field 'p' is of an unknown type"},
        {ftCursor, [&] { p.GetDataSize(); }, "Field 'p' is of an unsupported type"},
        {ftADT, [&] { uint8_t b[8]; p.GetData(b); }, "Field 'p' is of an unsupported type"},
        {ftVariant, [&] { p.SetData(one); }, "Field 'p' is of an unsupported type"},
        {ftOraClob, [&] { p.SetData(one); }, "Field 'p' is of an unsupported type"},
        {ftInteger, [&] { params.ParamByName("q"); }, "Parameter 'q' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        // Setting the type also clears the value, so nothing carries over from the row before.
        p.SetDataType(c.Type);
        EXPECT_EQ(MessageOf(c.Action), c.Message);
    }
}

TEST(ParamsValues, AParameterWithoutTypeLeavesNothingToFree) {
    TVARNOKParams params;
    params.Add()->SetName("first");
    // The first parameter is valid and passed by reference, so its copy must not remain when the
    // second one is refused.
    params.Items(0)->SetAsBlob("kept apart");
    params.Add()->SetName("untyped");
    Built built;
    // A leftover record and blob count stand for an earlier use; a refused build has to reset them
    // as well.
    built.Record = std::make_unique<uint8_t[]>(4);
    built.BlobCount = 5;
    EXPECT_EQ(MessageOf([&] { built.Run(params); }), "No parameter type for parameter 'untyped'");
    EXPECT_TRUE(built.Empty());

    // A value that does not convert fails after the buffers exist: they go again.
    params.Items(1)->SetDataType(ftInteger);
    // The type was set first, because setting it afterwards would clear the value. The parameter
    // stays ftInteger and keeps the text, and the conversion fails only when the record is built.
    params.Items(1)->SetValue("twelve");
    EXPECT_THROW(built.Run(params), EConvertError);
    EXPECT_TRUE(built.Empty());
}

// Tries both limits from either side: the number of parameters, against 1023 and the caller's
// capacity, and the record size, against 65535 bytes.
TEST(ParamsValues, TooManyParametersOrTooLargeARecordIsRefusedBeforeAnythingIsBuilt) {
    auto withIntegers = [](TVARNOKParams& params, int count) {
        // An integer takes five bytes in the record, so 1023 of them make 5115 and the count alone
        // decides these rows.
        for (int i = 0; i < count; ++i) params.Add()->SetAsInteger(i);
    };
    auto withBytes = [](TVARNOKParams& params, std::vector<size_t> sizes) {
        for (size_t size : sizes) {
            // Each value takes its size plus one presence byte in the record.
            const std::vector<uint8_t> raw(size, 7);
            TVARNOKParam& p = *params.Add();
            p.SetDataType(ftVarBytes);
            p.SetValue(Variant::Bytes(raw.data(), raw.size()));
        }
    };
    struct Case {
        const char* Name;
        std::function<void(TVARNOKParams&)> Fill;
        // The number of parameters the caller has room for; a smaller value than 1023 lowers the
        // limit.
        int Capacity;
        bool Refused;
    };
    // With the presence bytes, 65534 gives a record of 65535 and just fits, and 65535 gives 65536.
    // Two values of 32767 also come to 2 * 32768 = 65536. The 200 texts take 1 + 500 + 1 bytes
    // each, 100400 in all.
    const Case cases[] = {
        {"1023 parameters", [&](auto& p) { withIntegers(p, 1023); }, 1023, false},
        {"1024 parameters", [&](auto& p) { withIntegers(p, 1024); }, 1023, true},
        {"more than the capacity", [&](auto& p) { withIntegers(p, 3); }, 2, true},
        {"a record of 65535 bytes", [&](auto& p) { withBytes(p, {65534}); }, 1023, false},
        {"a record of 65536 bytes", [&](auto& p) { withBytes(p, {65535}); }, 1023, true},
        // A 16-bit sum would wrap to 0 here and the values would be written
        // past a buffer of no bytes.
        {"two values that wrap", [&](auto& p) { withBytes(p, {32767, 32767}); }, 1023, true},
        {"many long texts", [&](auto& p) {
             for (int i = 0; i < 200; ++i) {
                 p.Add()->SetDataType(ftString);
                 // 500 characters stay below the 512 limit, so each text lies in the record
                 // itself; longer ones would go by reference and add far less to its size.
                 p.Items(i)->SetValue(std::string(500, 'x'));
             }
         }, 1023, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TVARNOKParams params;
        c.Fill(params);
        Built built;
        // An empty message stands for success, so the same call serves accepted and refused rows.
        const std::string message = MessageOf([&] { built.Run(params, c.Capacity); });
        if (c.Refused) {
            EXPECT_EQ(message, "Too many parameters in the SQL statement");
            EXPECT_TRUE(built.Empty());
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(built.Count, params.Count());
        }
    }
}

TEST(ParamsValues, NoParametersBuildNothing) {
    TVARNOKParams params;
    Built built;
    // Even with nothing to build, a record left from before has to go.
    built.Record = std::make_unique<uint8_t[]>(4);
    built.Run(params);
    EXPECT_EQ(built.Count, 0);
    EXPECT_TRUE(built.Empty());
}

// ---------------------------------------------------------------- the values reach a statement

class ParamsStatement : public ::testing::Test, public varnok4_test::SqlProgram {
protected:
    // Runs `text` with the parameters' engine form.
    varnok4::TDataCursor* Run(varnok4::TQueryStatement& statement, TVARNOKParams& params) {
        // Owns the descriptors, the record and the blob copies, so it must live until
        // ExecuteStatement has returned. The buffers are released on return, while callers go on
        // to read the cursor.
        Built built;
        built.Run(params);
        std::vector<const TFieldDescriptor*> descriptors;
        int32_t length = 0;
        for (const auto& d : built.Descriptors) {
            descriptors.push_back(d.get());
            // Overwritten on each pass. Fields lie in ascending order, so the last one gives the
            // length of the record: its offset, the presence byte and the value. Without
            // parameters it stays 0.
            length = int32_t(d->NullOffset()) + 1 + d->PhysicalSize();
        }
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, uint16_t(built.Count), descriptors.data(), MaxStatementParams,
                                   built.Record.get(), length, false, plan);
        return result;
    }
};

TEST_F(ParamsStatement, ValuesArriveAsTheStatementsParameters) {
    Rows("CREATE TABLE t (id INTEGER, name VARCHAR(20), note MEMO, price DECIMAL(10,4), day DATE)");
    TVARNOKParams params;
    int32_t position = 1, line = 1, column = 1, startLine = 0, startColumn = 0;
    std::string text;
    // The markers are named here, and the statement prepared from the output has "?" in their
    // place. Values are therefore matched by position, in the order in which the names were
    // scanned.
    params.ParseSQL("INSERT INTO t VALUES (:id, :name, :note, :price, :day)", position, line, column, startLine,
                    startColumn, true, text);
    auto insert = Prepare(text);
    params.ParamByName("id")->SetAsInteger(1);
    params.ParamByName("name")->SetValue("first");
    // 600 characters are past the 512 limit, so this note travels as a blob, while "short" in the
    // second run travels as a string. The same prepared statement takes both.
    params.ParamByName("note")->SetValue(std::string(600, 'n'));
    // Four implied decimals: 123456 is read back as 12.3456.
    params.ParamByName("price")->SetAsBCD(123456);
    params.ParamByName("day")->SetAsDate(LeapDay);
    Run(*insert, params);
    // Runs the same prepared statement again with new values. The day is not set anew, so the
    // second row gets the date of the first.
    params.ParamByName("id")->SetAsInteger(2);
    // A text of blanks goes out with presence 0, so the row is expected to hold NULL.
    params.ParamByName("name")->SetValue("  ");
    params.ParamByName("note")->SetValue("short");
    // Clear drops the value but keeps the type. A parameter without a type would be refused before
    // the statement ran.
    params.ParamByName("price")->Clear();
    Run(*insert, params);

    auto select = Prepare("SELECT id, name, note, price, day FROM t WHERE id >= ? ORDER BY id");
    TVARNOKParams from;
    // The parameter needs no name, since values go by position. It is a smallint compared with an
    // INTEGER column.
    from.Add()->SetAsSmallInt(1);
    TDataCursor* result = Run(*select, from);
    ASSERT_NE(result, nullptr);
    // The result shows a date as its day number, so the expected text is built from that number.
    const std::string day = std::to_string(LeapDayNumber);
    EXPECT_EQ(varnok4_test::ResultRows(*result),
              (std::vector<std::vector<std::string>>{{"1", "first", std::string(600, 'n'), "12.3456", day},
                                                     {"2", "NULL", "short", "NULL", day}}));
}

// ---------------------------------------------------------------- typed access

TEST(ParamsValues, AValueOfUnknownTypeGivesTheParameterItsType) {
    struct Case {
        Variant Value;
        TFieldType Type;
    };
    // Several value types meet in one field type: uint8_t becomes a smallint, uint32_t an integer
    // and float a double. A currency value gives ftBCD, not ftCurrency. An array matches no field
    // type, so the type stays unknown although the value is kept.
    const Case cases[] = {
        {Variant(int16_t(1)), ftSmallint},   {Variant(uint8_t(1)), ftSmallint},
        {Variant(int32_t(1)), ftInteger},    {Variant(uint32_t(1)), ftInteger},
        {Variant(1.5f), ftFloat},            {Variant(1.5), ftFloat},
        {Variant::FromCurrency(1), ftBCD},   {Variant::FromDate(1), ftDateTime},
        {Variant("s"), ftString},            {Variant(true), ftBoolean},
        {Variant(uint16_t(1)), ftWord},      {Variant(int64_t(1)), ftLargeint},
        {VarArrayOf({Variant(1)}), ftUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VarTypeName(c.Value.Type()));
        TVARNOKParams params;
        TVARNOKParam& p = *params.Add();
        p.SetValue(c.Value);
        EXPECT_EQ(p.DataType(), c.Type);
        // Giving a value binds the parameter, even when no field type was found for it.
        EXPECT_TRUE(p.Bound());
        EXPECT_FALSE(p.IsNull());
    }
    // A typed parameter keeps its type.
    TVARNOKParams params;
    TVARNOKParam& p = *params.Add();
    p.SetDataType(ftFloat);
    // An untyped parameter would become ftInteger from this value; a type already set wins.
    p.SetValue(int32_t(3));
    EXPECT_EQ(p.DataType(), ftFloat);
    // NULL is a value given; empty is none.
    p.SetValue(Variant::Null());
    EXPECT_TRUE(p.IsNull());
    EXPECT_TRUE(p.Bound());
    // An empty Variant takes the binding away, unlike NULL, which is bound and still counts as
    // null.
    p.SetValue(Variant());
    EXPECT_FALSE(p.Bound());
}

TEST(ParamsValues, ANewTypeClearsTheValue) {
    TVARNOKParams params;
    TVARNOKParam& p = *params.Add();
    p.SetAsInteger(5);
    // The old value is dropped and not converted, so 5 does not turn into 5.0. Code that sets both
    // has to set the type first.
    p.SetDataType(ftFloat);
    EXPECT_TRUE(p.IsNull());
    // The value is empty, not Variant::Null(), although IsNull() is true for both.
    EXPECT_TRUE(p.Value().IsEmpty());
    EXPECT_EQ(p.DataType(), ftFloat);
}

TEST(ParamsValues, TypedGettersOfNullAndOfValues) {
    TVARNOKParams params;
    TVARNOKParam& p = *params.Add();
    p.SetDataType(ftInteger);
    // A parameter without a value reads as the zero of the type asked for: 0, an empty text or
    // false. None of these getters throws.
    EXPECT_EQ(p.AsInteger(), 0);
    EXPECT_EQ(p.AsFloat(), 0);
    EXPECT_EQ(p.AsString(), "");
    EXPECT_FALSE(p.AsBoolean());
    // An explicit NULL reads the same way as no value at all.
    p.SetValue(Variant::Null());
    EXPECT_EQ(p.AsLargeInt(), 0);
    EXPECT_EQ(p.AsCurrency(), 0);

    p.SetAsBoolean(true);
    EXPECT_EQ(p.AsString(), "True");
    p.SetAsBoolean(false);
    EXPECT_EQ(p.AsString(), "False");
    // The setter takes the scaled integer: 25000 is 2.5, and in the other direction 1.25 is read
    // as 12500.
    p.SetAsCurrency(25000);
    EXPECT_EQ(p.DataType(), ftCurrency);
    EXPECT_DOUBLE_EQ(p.AsFloat(), 2.5);
    p.SetAsFloat(1.25);
    EXPECT_EQ(p.AsCurrency(), 12500);
    EXPECT_EQ(p.AsString(), "1.25");
    // The typed setters replace the type as well, here from ftFloat to ftMemo, unlike SetValue on
    // a typed parameter.
    p.SetAsMemo("text");
    EXPECT_EQ(p.DataType(), ftMemo);
    EXPECT_EQ(p.AsMemo(), "text");
}

// ---------------------------------------------------------------- assignment and comparison

TEST(ParamsValues, AssignFromEitherParameterKindAndToThePlatformParameter) {
    TVARNOKParams source;
    TVARNOKParam& from = *source.Add();
    from.SetName("a");
    from.SetAsLargeInt(7);
    // Comes after the value, because setting a value binds the parameter. Holding a value while
    // unbound shows that Assign copies the flag itself and does not derive it.
    from.SetBound(false);

    TVARNOKParams target;
    TVARNOKParam& to = *target.Add();
    to.Assign(&from);
    EXPECT_EQ(to.Name(), "a");
    EXPECT_EQ(to.DataType(), ftLargeint);
    EXPECT_EQ(to.AsLargeInt(), 7);
    EXPECT_FALSE(to.Bound());

    TParams platformParams;
    TParam& other = *static_cast<TParam*>(platformParams.Add());
    // The other direction has to carry the same four things: name, type, value and the bound flag.
    from.AssignTo(other);
    EXPECT_EQ(other.Name(), "a");
    EXPECT_EQ(other.DataType(), ftLargeint);
    EXPECT_EQ(other.Value(), Variant(int64_t(7)));
    EXPECT_FALSE(other.Bound());

    other.SetName("n");
    other.SetDataType(ftString);
    // Null but bound is the opposite mix to the one above, so the flag must again be copied on its
    // own.
    other.Clear();
    other.SetBound(true);
    to.Assign(&other);
    EXPECT_EQ(to.Name(), "n");
    EXPECT_EQ(to.DataType(), ftString);
    EXPECT_TRUE(to.IsNull());
    EXPECT_TRUE(to.Bound());

    TStringList lines;
    lines.Add("one");
    lines.Add("two");
    // The list becomes one memo with its whole text, line ends included.
    to.Assign(&lines);
    EXPECT_EQ(to.DataType(), ftMemo);
    EXPECT_EQ(to.AsMemo(), lines.Text());

    // An object that streams itself gives its bytes as a graphic.
    struct TPicture : TPersistent, IStreamPersist {
        void LoadFromStream(TStream&) override {}
        // Writes six bytes with a zero in the middle, so the result shows that the length counts
        // and not a terminator.
        void SaveToStream(TStream& Stream) override { Stream.WriteBuffer("GIF8\0x", 6); }
    } picture;
    to.Assign(&picture);
    EXPECT_EQ(to.DataType(), ftGraphic);
    EXPECT_EQ(to.AsBlob(), std::string("GIF8\0x", 6));

    // The collections copy item by item.
    TVARNOKParams copy;
    // IsEqual compares the names, types, values and bound flags of the copy with the source, so
    // one check covers the items.
    source.AssignTo(copy);
    EXPECT_TRUE(copy.IsEqual(source));
}

TEST(ParamsValues, AssignValuesGoesByNameAndIgnoresTheRest) {
    TVARNOKParams source, target;
    // "B" matches the target's "b": the names are compared without regard to case.
    source.Add()->SetName("B");
    source.Items(0)->SetAsInteger(2);
    source.Add()->SetName("only_source");
    source.Items(1)->SetAsInteger(9);
    target.Add()->SetName("a");
    target.Add()->SetName("b");
    target.AssignValues(source);
    // A name found only in the source adds no parameter, and "a", which the source lacks, stays
    // without a value.
    ASSERT_EQ(target.Count(), 2);
    EXPECT_TRUE(target.Items(0)->IsNull());
    EXPECT_EQ(target.Items(1)->AsInteger(), 2);
}

TEST(ParamsValues, IsEqualAndTheStoredWhenRule) {
    // Builds the same pair each time: x with a bound integer, and y with a type but neither value
    // nor binding. Each row then changes one thing.
    auto make = [](TVARNOKParams& params) {
        params.Add()->SetName("x");
        params.Items(0)->SetAsInteger(1);
        params.Add()->SetName("y");
        params.Items(1)->SetDataType(ftString);
    };
    struct Case {
        const char* Name;
        std::function<void(TVARNOKParams&)> Change;
        bool Equal;
    };
    // The comparison is strict. A name that differs in case is a difference, unlike in
    // AssignValues, and so is the value 1 held as int16_t instead of int32_t while the parameter's
    // type stays ftInteger.
    const Case cases[] = {
        {"same", [](auto&) {}, true},
        {"other value", [](auto& p) { p.Items(0)->SetAsInteger(2); }, false},
        {"other value type", [](auto& p) { p.Items(0)->SetValue(int16_t(1)); }, false},
        {"name case", [](auto& p) { p.Items(1)->SetName("Y"); }, false},
        {"other type", [](auto& p) { p.Items(1)->SetDataType(ftMemo); }, false},
        {"null", [](auto& p) { p.Items(0)->SetValue(Variant::Null()); }, false},
        {"bound", [](auto& p) { p.Items(1)->SetBound(true); }, false},
        {"count", [](auto& p) { p.Add(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TVARNOKParams a, b;
        make(a);
        make(b);
        c.Change(b);
        EXPECT_EQ(a.IsEqual(b), c.Equal);
        // With a collection to compare against, storing is needed exactly when the two differ.
        EXPECT_EQ(b.ShouldStore(&a), !c.Equal);
    }
    TVARNOKParams none, some;
    make(some);
    // Without one, it depends on having any parameters: an empty collection is not stored, a
    // filled one is.
    EXPECT_FALSE(none.ShouldStore(nullptr));
    EXPECT_TRUE(some.ShouldStore(nullptr));
}

TEST(ParamsValues, DisplayNameIsTheNameWhenThereIsOne) {
    TVARNOKParams params;
    TVARNOKParam& p = *params.Add();
    // A parameter without a name still shows some text; which one is left open here.
    EXPECT_FALSE(p.GetDisplayName().empty());
    p.SetName("amount");
    EXPECT_EQ(p.GetDisplayName(), "amount");
}

// ---------------------------------------------------------------- the older binary form

class StoredData {
public:
    // Appends the number in four bytes, lowest first. Going through uint32_t keeps the shift well
    // defined for negative values, so -4 becomes FC FF FF FF.
    StoredData& Int32(int32_t v) {
        for (int i = 0; i < 4; ++i) Bytes.push_back(uint8_t(uint32_t(v) >> (8 * i)));
        return *this;
    }
    StoredData& Byte(uint8_t v) {
        Bytes.push_back(v);
        return *this;
    }
    StoredData& Raw(const std::string& s) {
        Bytes.insert(Bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A length and then that many bytes, with no terminator. Wrong lengths are made by calling
    // Int32 and Raw apart.
    StoredData& Text(const std::string& s) { return Int32(int32_t(s.size())).Raw(s); }

    std::vector<uint8_t> Bytes;
};

void ReadStored(TVARNOKParams& params, const std::vector<uint8_t>& bytes) {
    TMemoryStream stream;
    // An empty vector may give a null data pointer, so nothing is written for it and the stream
    // stays empty.
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), int32_t(bytes.size()));
    // Writing leaves the stream at its end; reading has to begin at the start.
    stream.SetPosition(0);
    params.ReadBinaryData(stream);
}

// The layout is a count, then for each parameter its name, a type byte, the value as length and
// bytes, a null flag and a bound flag. An unknown type has no value part, so the flags follow the
// type byte at once.
std::vector<uint8_t> ThreeStoredParams() {
    StoredData d;
    d.Int32(3);
    // The value is the integer's four bytes, lowest first: 2A 00 00 00 is 42.
    d.Text("amount").Byte(ftInteger).Text(std::string("\x2A\0\0\0", 4)).Byte(0).Byte(1);
    d.Text("note").Byte(ftMemo).Text("hello").Byte(0).Byte(1);
    d.Text("open").Byte(ftUnknown).Byte(1).Byte(0);
    return d.Bytes;
}

TEST(ParamsValues, StoredDataIsReadBack) {
    TVARNOKParams params;
    // Reading replaces what the collection held, so this name must be gone afterwards.
    params.Add()->SetName("replaced");
    ReadStored(params, ThreeStoredParams());
    ASSERT_EQ(params.Count(), 3);
    EXPECT_EQ(params.Items(0)->Name(), "amount");
    EXPECT_EQ(params.Items(0)->DataType(), ftInteger);
    EXPECT_EQ(params.Items(0)->AsInteger(), 42);
    EXPECT_TRUE(params.Items(0)->Bound());
    // The data says ftMemo, but the parameter comes back as ftBlob, with the bytes unchanged.
    EXPECT_EQ(params.Items(1)->DataType(), ftBlob);
    EXPECT_EQ(params.Items(1)->AsBlob(), "hello");
    EXPECT_EQ(params.Items(2)->DataType(), ftUnknown);
    EXPECT_TRUE(params.Items(2)->IsNull());
    EXPECT_FALSE(params.Items(2)->Bound());

    // A count below 1 ends the data.
    ReadStored(params, StoredData().Int32(-4).Bytes);
    // The three parameters of the first read are gone too: the collection is emptied even when the
    // data brings nothing new.
    EXPECT_EQ(params.Count(), 0);
}

TEST(ParamsValues, TruncatedOrLyingStoredDataLeavesNoParameters) {
    const std::vector<uint8_t> whole = ThreeStoredParams();
    // Tries each shorter prefix, from no bytes at all, where even the count is missing, to all but
    // the last byte, where only the final bound flag is.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        TVARNOKParams params;
        EXPECT_THROW(ReadStored(params, {whole.begin(), whole.begin() + std::ptrdiff_t(cut)}), EStreamError);
        // Parameters read in full before the cut are dropped as well, so a failed read does not
        // leave half a list.
        EXPECT_EQ(params.Count(), 0);
    }
    // A count and lengths far beyond the data, negative lengths for a name and for a value, and a
    // type byte of 250 in data that otherwise follows the layout. All must end in EStreamError.
    const std::vector<std::vector<uint8_t>> lies = {
        StoredData().Int32(0x7FFFFFFF).Text("a").Byte(ftUnknown).Byte(0).Byte(0).Bytes,
        StoredData().Int32(1).Int32(0x7FFFFFFF).Raw("abc").Bytes,
        StoredData().Int32(1).Int32(-1).Bytes,
        StoredData().Int32(1).Text("a").Byte(ftBlob).Int32(0x7FFFFFF0).Raw("xy").Bytes,
        StoredData().Int32(1).Text("a").Byte(ftString).Int32(-2).Bytes,
        StoredData().Int32(1).Text("a").Byte(250).Int32(0).Byte(0).Byte(0).Bytes,
    };
    for (size_t i = 0; i < lies.size(); ++i) {
        SCOPED_TRACE(i);
        TVARNOKParams params;
        EXPECT_THROW(ReadStored(params, lies[i]), EStreamError);
        EXPECT_EQ(params.Count(), 0);
    }
}

}  // namespace

// ---------------------------------------------------------------- fields and tables

namespace {

// Adds nothing to the table fixture and gives these tests a suite name of their own.
class ParamsTables : public varnok4_test::TableComponents {};

TEST_F(ParamsTables, AFieldGivesTypeValueAndNameAndTakesTheValueBack) {
    TVARNOKTable* table = NewTable("coded");
    table->TableFieldDefs().Add("Code", ftFixedChar, 3);
    table->TableFieldDefs().Add("Label", ftString, 10);
    table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    table->Open();
    table->Append();
    // Only Code gets a value. Label stays NULL in the posted record, which the second Assign below
    // relies on.
    table->FieldByName("Code")->SetAsString("AB");
    table->Post();

    TVARNOKParams params;
    TVARNOKParam& p = *params.Add();
    p.Assign(table->FieldByName("Code"));
    EXPECT_EQ(p.Name(), "Code");
    EXPECT_EQ(p.DataType(), ftFixedChar);
    // The column is three characters wide, so only the two that were written are compared and any
    // padding is left open.
    EXPECT_EQ(p.AsString().substr(0, 2), "AB");
    EXPECT_TRUE(p.Bound());

    // A NULL field clears the parameter, which stays bound.
    p.Assign(table->FieldByName("Label"));
    EXPECT_EQ(p.Name(), "Label");
    EXPECT_EQ(p.DataType(), ftString);
    EXPECT_TRUE(p.IsNull());
    EXPECT_TRUE(p.Bound());

    // The name and type taken from Label are still in place, so this value is kept as ftString.
    p.SetValue("written");
    // The record has to be in edit mode before AssignTo writes into the field, and Post then
    // stores it.
    table->Edit();
    p.AssignTo(*table->FieldByName("Label"));
    table->Post();
    EXPECT_EQ(table->FieldByName("Label")->AsString(), "written");
}

TEST_F(ParamsTables, ATableTravelsAsABlobIntoAnotherTable) {
    TVARNOKTable* source = EvenOddTable(5, "source");
    TVARNOKTable* target = EvenOddTable(0, "target");
    TVARNOKParams params;
    TVARNOKParam& p = *params.Add();
    // Assigning a table packs its contents into the parameter as a blob value.
    p.Assign(source);
    EXPECT_EQ(p.DataType(), ftBlob);
    EXPECT_FALSE(p.AsBlob().empty());
    // Unpacks the blob into the other table, which is opened afterwards to count what arrived.
    p.AssignTo(*target);
    target->Open();
    // The target was asked for 0 records and the source for 5, so the five come from the blob.
    EXPECT_EQ(target->RecordCount(), 5);
}

}  // namespace
