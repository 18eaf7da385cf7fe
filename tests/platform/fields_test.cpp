// Fields read and write the active record in the native forms and convert
// between their types, refusing what does not fit.
#include <gtest/gtest.h>

#include <cstring>

#include "mem_dataset.h"
#include "platform/bcd.h"
#include "platform/datetime.h"

using namespace platform;
using namespace memds;

namespace {

// Builds a table with the column types under test and leaves it in insert state on a blank record,
// so a test can write fields at once. Open must come before Append, as the default fields exist
// only while the dataset is open.
ComponentPtr<TMemDataSet> AllTypes() {
    auto ds = MakeTable({{"S", ftString, 4},
                         {"Small", ftSmallint},
                         {"W", ftWord},
                         {"I", ftInteger},
                         {"L", ftLargeint},
                         {"F", ftFloat},
                         {"C", ftCurrency},
                         {"B", ftBCD, 2},
                         {"Flag", ftBoolean},
                         {"D", ftDate},
                         {"T", ftTime},
                         {"DT", ftDateTime},
                         {"Raw", ftBytes, 3},
                         {"VRaw", ftVarBytes, 5},
                         {"M", ftMemo},
                         {"G", ftGuid, 38},
                         {"A", ftAutoInc}});
    ds->Open();
    ds->Append();
    return ds;
}

// Returns the message of the exception that `fn` raises. A call that raises nothing yields "no
// error", so a missing refusal shows up as a failed comparison.
template <class Fn>
std::string ErrorOf(Fn fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.Message;
    }
    return "no error";
}

}  // namespace

TEST(Fields, DefaultFieldsGetTheClassAndLayoutOfTheirType) {
    auto ds = AllTypes();
    // The expected sizes are those of the native value without the null byte: text adds a
    // terminator (4 becomes 5, 38 becomes 39) and variable bytes add a two-byte length (5 becomes
    // 7). A memo reports 0, since its data is reached through a stream.
    struct Row {
        const char* name;
        TFieldType type;
        int dataSize;
    };
    for (const Row& r : std::vector<Row>{{"S", ftString, 5},   {"Small", ftSmallint, 2}, {"W", ftWord, 2},
                                         {"I", ftInteger, 4},  {"L", ftLargeint, 8},     {"F", ftFloat, 8},
                                         {"C", ftCurrency, 8}, {"B", ftBCD, 34},         {"Flag", ftBoolean, 2},
                                         {"D", ftDate, 4},     {"T", ftTime, 4},         {"DT", ftDateTime, 8},
                                         {"Raw", ftBytes, 3},  {"VRaw", ftVarBytes, 7},  {"M", ftMemo, 0},
                                         {"G", ftGuid, 39},    {"A", ftAutoInc, 4}}) {
        TField* f = ds->FieldByName(r.name);
        EXPECT_EQ(f->DataType(), r.type) << r.name;
        EXPECT_EQ(f->DataSize(), r.dataSize) << r.name;
        EXPECT_TRUE(f->IsNull()) << r.name;
        EXPECT_TRUE(f->Value().IsNull()) << r.name;
        // Null memo and binary fields show a type label instead of empty text. For a memo the case
        // tells the two apart: "(Memo)" without a value, "(MEMO)" with one.
        EXPECT_EQ(f->DisplayText(), r.type == ftMemo ? "(Memo)" : r.type == ftBytes ? "(Bytes)" : r.type == ftVarBytes ? "(VarBytes)" : "") << r.name;
    }
    EXPECT_EQ(ds->FieldByName("s"), ds->FieldByName("S"));  // names without regard to case
    EXPECT_EQ(ErrorOf([&] { ds->FieldByName("Nope"); }), "MemData: Field 'Nope' not found");
    EXPECT_EQ(DefaultFieldClass(ftADT), nullptr);  // object fields have no class here
}

TEST(Fields, TextIsCutToTheColumnAndConvertsOnRequest) {
    auto ds = AllTypes();
    TField* s = ds->FieldByName("S");
    // Seven characters go into a column of four; the rest is dropped without an error.
    s->SetAsString("ABCDEFG");
    EXPECT_EQ(s->AsString(), "ABCD");
    s->SetAsInteger(42);
    EXPECT_EQ(s->AsInteger(), 42);
    // Any text may be stored; the conversion fails only when a number is asked for.
    s->SetAsString("1x");
    EXPECT_THROW(s->AsInteger(), EConvertError);
    s->Clear();
    EXPECT_TRUE(s->IsNull());
    // A null text reads as 0 and raises no conversion error, unlike the malformed "1x".
    EXPECT_EQ(s->AsInteger(), 0);
}

TEST(Fields, IntegersRefuseValuesOutsideTheirColumn) {
    auto ds = AllTypes();
    TField* small = ds->FieldByName("Small");
    // The lowest value of a 16-bit column is still accepted.
    small->SetAsInteger(-32768);
    EXPECT_EQ(small->AsInteger(), -32768);
    EXPECT_EQ(ErrorOf([&] { small->SetAsInteger(70000); }),
              "70000 is not a valid value for field 'Small'. The allowed range is -32768 to 32767");
    EXPECT_EQ(small->AsInteger(), -32768);  // the refused value did not land
    TField* w = ds->FieldByName("W");
    EXPECT_THROW(w->SetAsInteger(-1), EDatabaseError);
    // The top of the unsigned 16-bit range arrives through text, and the variant keeps the
    // unsigned type.
    w->SetAsString("65535");
    EXPECT_EQ(w->Value(), Variant(uint16_t{65535}));
    TField* i = ds->FieldByName("I");
    // 2 to the 40th exceeds 32 bits. It must be refused and not cut down, since its low 32 bits
    // are all zero and would be stored as 0.
    EXPECT_THROW(i->SetAsLargeInt(int64_t{1} << 40), EDatabaseError);
    i->SetAsFloat(2.5);  // rounds to even
    EXPECT_EQ(i->AsInteger(), 2);
    EXPECT_THROW(i->SetAsString("12x"), EConvertError);
    TField* l = ds->FieldByName("L");
    l->SetAsLargeInt(int64_t{1} << 40);
    EXPECT_EQ(l->AsString(), "1099511627776");
    // The large value itself is fine; only reading it as a 32-bit integer fails.
    EXPECT_THROW(l->AsInteger(), EConvertError);
    EXPECT_EQ(ErrorOf([&] { i->AsDateTime(); }), "Cannot access field 'I' as type DateTime");
}

TEST(Fields, FloatsUseTheGeneralTextAndCurrencyShowsMoney) {
    auto ds = AllTypes();
    TField* f = ds->FieldByName("F");
    // The general format switches to an exponent for very large and very small values, written
    // without a plus sign or padding zeros.
    f->SetAsFloat(1e20);
    EXPECT_EQ(f->AsString(), "1E20");
    f->SetAsString("0.00000015");
    EXPECT_EQ(f->AsString(), "1.5E-7");
    TField* c = ds->FieldByName("C");
    c->SetAsFloat(1234.5);
    EXPECT_EQ(c->AsString(), "1234.5");
    // AsString gives the plain number that can be read back, while DisplayText adds the currency
    // sign, grouping and two decimals, with parentheses for a negative amount.
    EXPECT_EQ(c->DisplayText(), "$1,234.50");
    c->SetAsFloat(-1234.5);
    EXPECT_EQ(c->DisplayText(), "($1,234.50)");
    // Currency is an integer in ten-thousandths: -1234.5 times 10000 is -12345000.
    EXPECT_EQ(c->AsCurrency(), -12345000);
}

TEST(Fields, BcdKeepsThePackedDecimalAndRoundsToItsScale) {
    auto ds = AllTypes();
    TField* b = ds->FieldByName("B");  // two decimals
    b->SetAsString("12.345");
    // 12.345 has one decimal too many and rounds to 12.35, which is 123500 ten-thousandths.
    EXPECT_EQ(b->AsCurrency(), 123500);
    EXPECT_EQ(b->AsString(), "12.35");
    EXPECT_EQ(b->Value(), Variant::FromCurrency(123500));
    // Two header bytes and 32 digits packed two to a byte make 34 bytes.
    uint8_t native[34];
    ASSERT_TRUE(b->GetData(native));
    EXPECT_EQ(native[0], 32);  // precision
    EXPECT_EQ(native[1], 2);   // places, positive
    // The digits stand at the right end: the last two bytes 12 and 35 read as 1235, and two
    // decimal places make that 12.35.
    EXPECT_EQ(native[2 + 14], 0x12);
    EXPECT_EQ(native[2 + 15], 0x35);
    b->SetAsFloat(-0.5);
    EXPECT_EQ(b->AsString(), "-0.5");
}

TEST(Fields, DatesAndTimesTravelAsDayNumbersAndMilliseconds) {
    auto ds = AllTypes();
    const TDateTime day = EncodeDate(2024, 2, 29);
    const TDateTime time = EncodeTime(13, 5, 9, 0);
    TField* d = ds->FieldByName("D");
    d->SetAsDateTime(day + time);  // a date column keeps the day only
    int32_t dayNumber;
    ASSERT_TRUE(d->GetData(&dayNumber));
    // The native date is a 32-bit day number as a time stamp counts it, not the floating-point
    // value of TDateTime.
    EXPECT_EQ(dayNumber, DateTimeToTimeStamp(day).Date);
    EXPECT_EQ(d->AsDateTime(), day);
    EXPECT_EQ(d->AsString(), "2/29/2024");
    TField* t = ds->FieldByName("T");
    t->SetAsDateTime(time);
    int32_t ms;
    ASSERT_TRUE(t->GetData(&ms));
    // A time column holds milliseconds since midnight: 13:05:09 is 47109 seconds, so 47109000.
    EXPECT_EQ(ms, (13 * 3600 + 5 * 60 + 9) * 1000);
    EXPECT_EQ(t->AsString(), "1:05:09 PM");
    TField* dt = ds->FieldByName("DT");
    dt->SetAsString("2/29/2024 1:05:09 PM");
    double stamp;
    ASSERT_TRUE(dt->GetData(&stamp));
    // The combined type holds day and time as one count of milliseconds in a double.
    EXPECT_EQ(stamp, TimeStampToMSecs(DateTimeToTimeStamp(day + time)));
    EXPECT_EQ(dt->AsString(), "2/29/2024 1:05:09 PM");
    EXPECT_EQ(ErrorOf([&] { d->SetAsString("31/31/2024"); }), "'31/31/2024' is not a valid date");
    // Before 1899-12-30 the fraction still counts forward from midnight, and the
    // time of day survives the native form.
    dt->SetAsDateTime(EncodeDate(1850, 6, 1) - 0.25);
    // The day number is negative here, so taking away 0.25 keeps June 1 and moves a quarter day
    // past midnight, to 6 AM, not back to the evening before.
    EXPECT_EQ(dt->AsString(), "6/1/1850 6:00:00 AM");
}

TEST(Fields, BooleansBytesAndGuids) {
    auto ds = AllTypes();
    TField* flag = ds->FieldByName("Flag");
    flag->SetAsString("false");
    EXPECT_EQ(flag->AsString(), "False");
    flag->SetValue(Variant(true));
    EXPECT_TRUE(flag->AsBoolean());
    EXPECT_EQ(ErrorOf([&] { flag->SetAsString("maybe"); }), "'maybe' is not a valid boolean value for field 'Flag'");

    auto* raw = static_cast<TBinaryField*>(ds->FieldByName("Raw"));
    // Bytes beyond the column size are cut off, as with text.
    raw->SetAsBytes({1, 2, 3, 4});
    EXPECT_EQ(raw->AsBytes(), (std::vector<uint8_t>{1, 2, 3}));
    auto* vraw = static_cast<TBinaryField*>(ds->FieldByName("VRaw"));
    // The temporary vector lives until the end of the statement, so its data pointer holds while
    // the field takes the value.
    vraw->SetValue(Variant::Bytes(std::vector<uint8_t>{9, 8}.data(), 2));
    EXPECT_EQ(vraw->AsBytes(), (std::vector<uint8_t>{9, 8}));
    // Two bytes of length and five of data, the layout of a variable column of size 5.
    uint8_t native[7];
    ASSERT_TRUE(vraw->GetData(native));
    EXPECT_EQ(native[0], 2);  // the length leads
    EXPECT_EQ(vraw->Value().ToBytes(), (std::vector<uint8_t>{9, 8}));

    TField* g = ds->FieldByName("G");
    g->SetSize(10);  // a GUID is always 38 characters
    EXPECT_EQ(g->Size(), 38);
}

TEST(Fields, MemoValuesGoThroughStreamsAndStayPendingUntilPost) {
    auto ds = AllTypes();
    auto* m = static_cast<TBlobField*>(ds->FieldByName("M"));
    m->SetAsString("hello world");
    // Modified marks a value that belongs to the running edit; posting clears it.
    EXPECT_TRUE(m->Modified());
    EXPECT_EQ(m->AsString(), "hello world");
    EXPECT_EQ(m->DisplayText(), "(MEMO)");
    ds->Post();
    EXPECT_FALSE(m->Modified());
    EXPECT_EQ(m->AsString(), "hello world");
    ds->Edit();
    // The new text goes to another slot of the BLOB store and only the edit buffer refers to it,
    // so Cancel has nothing to undo in the store.
    m->SetAsString("changed");
    ds->Cancel();
    EXPECT_EQ(m->AsString(), "hello world");  // the cancelled value never reached the record
    std::vector<uint8_t> whole;
    // Reads the whole value by field number and returns its length in bytes.
    EXPECT_EQ(ds->GetBlobFieldData(m->FieldNo(), whole), 11);
    EXPECT_EQ(std::string(whole.begin(), whole.end()), "hello world");
    ds->Edit();
    m->Clear();
    EXPECT_TRUE(m->IsNull());
}

TEST(Fields, ValidateSeesTheNewValueAndCanRefuseIt) {
    auto ds = AllTypes();
    TField* i = ds->FieldByName("I");
    // Set before the handler is attached, so 5 does not appear in the list of seen values.
    i->SetAsInteger(5);
    std::vector<int> seen;
    // While the handler runs, the field itself reads as the candidate value. Throwing refuses it,
    // and because validation comes before the write the record keeps 7.
    i->OnValidate = [&](TField& f) {
        seen.push_back(f.AsInteger());
        if (f.AsInteger() < 0) throw EDatabaseError("negative");
    };
    i->SetAsInteger(7);
    EXPECT_THROW(i->SetAsInteger(-1), EDatabaseError);
    EXPECT_EQ(seen, (std::vector<int>{7, -1}));
    EXPECT_EQ(i->AsInteger(), 7);
}

TEST(Fields, OldAndNewValuesReadTheirStates) {
    auto ds = MakeTable({{"N", ftInteger}});
    ds->Open();
    ds->AppendRecord({Variant(int32_t{1})});
    ds->Edit();
    TField* n = ds->FieldByName("N");
    // Writes the active buffer in a temporary dsNewValue state; the edit state is back afterwards.
    n->SetNewValue(Variant(int32_t{2}));
    EXPECT_EQ(n->AsInteger(), 2);
    // The old value comes from the copy of the record that was taken when the edit began.
    EXPECT_EQ(n->OldValue(), Variant(int32_t{1}));
    EXPECT_EQ(n->NewValue(), Variant(int32_t{2}));
    EXPECT_EQ(ds->State(), dsEdit);
}

TEST(Fields, PersistentFieldsBindToTheDefinitionsAndCheckTheirType) {
    auto ds = MakeTable({{"N", ftInteger}, {"S", ftString, 8}});
    auto* n = CreateOwned<TIntegerField>(*ds);
    // The name is set before the field joins the dataset, because joining is when duplicate names
    // are refused.
    n->SetFieldName("N");
    n->SetDataSet(ds.get());
    // A float field over a text column is accepted while the dataset is closed; the mismatch
    // appears only when Open binds fields to definitions.
    auto* wrong = CreateOwned<TFloatField>(*ds);
    wrong->SetFieldName("S");
    wrong->SetDataSet(ds.get());
    EXPECT_EQ(ErrorOf([&] { ds->Open(); }), "MemData: Type mismatch for field 'S', expecting: Float actual: String");
    EXPECT_FALSE(ds->Active());
    // Freeing the field also takes it out of the dataset's field list, after which Open succeeds.
    FreeComponent(wrong);
    EXPECT_EQ(ds->Fields().Count(), 1);
    ds->Open();
    // One persistent field is enough to stop the creation of default fields, so column S has a
    // definition but no field.
    EXPECT_FALSE(ds->DefaultFields());
    EXPECT_EQ(ds->Fields().Count(), 1);  // only the persistent field, bound to column 1
    EXPECT_EQ(n->FieldNo(), 1);
    ds->Close();
    EXPECT_EQ(ds->Fields().Count(), 1);  // persistent fields survive closing
    auto* dup = CreateOwned<TIntegerField>(*ds);
    dup->SetFieldName("n");
    // The comparison ignores case, so "n" collides with "N".
    EXPECT_EQ(ErrorOf([&] { dup->SetDataSet(ds.get()); }), "MemData: Duplicate field name 'n'");
}

TEST(Fields, CalculatedFieldsFollowTheirInputs) {
    auto ds = MakeTable({{"Price", ftInteger}, {"Qty", ftInteger}});
    // With a persistent Total no default fields are made, so the two inputs need persistent fields
    // as well.
    for (const char* name : {"Price", "Qty"}) {
        auto* f = CreateOwned<TIntegerField>(*ds);
        f->SetFieldName(name);
        f->SetDataSet(ds.get());
    }
    auto* total = CreateOwned<TIntegerField>(*ds);
    total->SetFieldName("Total");
    total->SetFieldKind(fkCalculated);
    total->SetDataSet(ds.get());
    int calculations = 0;
    // Runs in dsCalcFields, where the test dataset lets only fields outside the stored columns be
    // written.
    ds->OnCalcFields = [&](TDataSet& d) {
        ++calculations;
        EXPECT_EQ(d.State(), dsCalcFields);
        d.FieldByName("Total")->SetAsInteger(d.FieldByName("Price")->AsInteger() * d.FieldByName("Qty")->AsInteger());
    };
    ds->Open();
    // One null byte and a four-byte integer for Total.
    EXPECT_EQ(ds->CalcFieldsSize(), 5);
    // A calculated field has no column; the record code tells it apart by a number that is not
    // positive.
    EXPECT_EQ(total->FieldNo(), -1);
    ds->AppendRecord({Variant(int32_t{3}), Variant(int32_t{4})});
    EXPECT_EQ(total->AsInteger(), 12);
    ds->Edit();
    ds->FieldByName("Qty")->SetAsInteger(10);  // recalculated at once while editing
    EXPECT_EQ(total->AsInteger(), 30);
    ds->Post();
    EXPECT_EQ(total->AsInteger(), 30);
    // The exact number of runs depends on how often buffers are filled, so only a lower bound is
    // checked.
    EXPECT_GT(calculations, 0);
}

TEST(Fields, LookupFieldsShowTheMatchingRecordOfAnotherDataset) {
    auto codes = MakeTable({{"Code", ftString, 2}, {"Label", ftString, 10}});
    codes->SetName("Codes");
    codes->Open();
    codes->AppendRecord({Variant("A"), Variant("Alpha")});
    codes->AppendRecord({Variant("B"), Variant("Beta")});
    auto ds = MakeTable({{"Code", ftString, 2}});
    auto* code = CreateOwned<TStringField>(*ds);
    code->SetFieldName("Code");
    code->SetSize(2);
    code->SetDataSet(ds.get());
    auto* label = CreateOwned<TStringField>(*ds);
    label->SetFieldName("Label");
    label->SetSize(10);
    label->SetFieldKind(fkLookup);
    label->SetLookupDataSet(codes.get());
    // KeyFields names the key in this dataset and LookupKeyFields its partner in `codes`; the
    // value shown is LookupResultField of the first match.
    label->KeyFields = "Code";
    label->LookupKeyFields = "Code";
    label->LookupResultField = "Label";
    label->SetDataSet(ds.get());
    ds->Open();
    ds->AppendRecord({Variant("B")});
    // No code "Z" exists, so this record must show a null label and not an error.
    ds->AppendRecord({Variant("Z")});
    ds->First();
    EXPECT_EQ(label->AsString(), "Beta");
    ds->Next();
    EXPECT_TRUE(label->IsNull());
    ds->Close();
    codes.reset();  // the lookup field lets go of a freed dataset
    EXPECT_EQ(label->LookupDataSet(), nullptr);
}
