// Field and index definitions: the type tables, the size rule, the definition
// collections and the choice of an index for a list of fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/components/definitions.h"
#include "gen4/components/field_type_map.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/field_types.h"
#include "platform/mem_dataset.h"

namespace varnok4 {
namespace {

using namespace platform;

// Turns a refusal into text, so one comparison checks both that the action failed and with which
// message. Only EDatabaseError is caught; another exception type leaves the helper and fails the
// test that called it.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDatabaseError& e) {
        return e.Message;
    }
    return "no error";
}

TEST(FieldTypeMap, FrameworkTypesMapToEngineTypesAndBack) {
    struct Case {
        TFieldType type;
        uint8_t engineType, subtype;
    };
    // Engine type 0 marks a field type that has no engine form, such as ftVariant; the round-trip
    // loop further down skips those entries. Several field types share one pair: ftMemo and
    // ftFmtMemo both give dtBlob with dstMemo, so the mapping cannot be fully undone.
    for (const Case& c : std::vector<Case>{
             {ftString, dtString, 0},        {ftCurrency, dtFloat, dstMoney},
             {ftAutoInc, dtInteger, dstAutoInc}, {ftDateTime, dtTimestamp, 0},
             {ftMemo, dtBlob, dstMemo},      {ftFmtMemo, dtBlob, dstMemo},
             {ftGraphic, dtBlob, dstGraphic}, {ftTypedBinary, dtBlob, 0},
             {ftOraClob, dtBlob, 0},         {ftFixedChar, dtString, dstFixedChar},
             {ftWideString, dtString, dstWideChar}, {ftGuid, dtString, dstGuid},
             {ftLargeint, dtLargeInt, 0},    {ftCursor, 17, 0},
             {ftDataSet, 23, 0},             {ftVariant, 0, 0},
             {ftTimeStamp, 0, 0},            {ftOraInterval, 0, 0},
         }) {
        EXPECT_EQ(EngineFieldType(c.type).DataType, c.engineType) << FieldTypeName(c.type);
        EXPECT_EQ(EngineFieldType(c.type).SubType, c.subtype) << FieldTypeName(c.type);
    }

    // The way back starts from a bare number, so it has to answer for numbers without a field type
    // too: 13 gives ftInteger, its neighbour 14 gives ftUnknown, and 24 and 255 do the same
    // instead of failing.
    EXPECT_EQ(FieldTypeOfEngineType(13), ftInteger);
    EXPECT_EQ(FieldTypeOfEngineType(14), ftUnknown);
    EXPECT_EQ(FieldTypeOfEngineType(19), ftLargeint);
    EXPECT_EQ(FieldTypeOfEngineType(23), ftDataSet);
    EXPECT_EQ(FieldTypeOfEngineType(24), ftUnknown);
    EXPECT_EQ(FieldTypeOfEngineType(255), ftUnknown);
    // Many subtypes fold into few field types: 22, 24 and 33 become ftMemo, 26 becomes ftGraphic
    // and the others listed fall back to ftBlob, subtype 0 included.
    for (auto [subtype, type] : std::vector<std::pair<uint8_t, TFieldType>>{
             {21, ftBlob}, {22, ftMemo}, {23, ftBlob}, {24, ftMemo}, {26, ftGraphic},
             {33, ftMemo}, {36, ftBlob}, {37, ftBlob}, {0, ftBlob}})
        EXPECT_EQ(FieldTypeOfBlobSubtype(subtype), type) << int(subtype);

    // Every type the engine stores comes back from its descriptor as itself, but
    // for the types that share one engine form.
    for (int t = 0; t < FieldTypeCount; ++t) {
        const auto type = TFieldType(t);
        const TEngineFieldType engineType = EngineFieldType(type);
        // Without an engine type there is nothing to put into a descriptor, so the round trip
        // would mean nothing.
        if (engineType.DataType == 0) continue;
        TFieldDescriptor descriptor;
        descriptor.SetType(engineType.DataType);
        descriptor.SetSubtype(engineType.SubType);
        TFieldType expected = type;
        // Both memo types are stored as dtBlob with dstMemo, and the way back can name just one of
        // them.
        if (type == ftFmtMemo) expected = ftMemo;
        // These come back as the general BLOB type. ftOraClob, for example, is stored with subtype
        // 0, and the subtype list above turns 0 into ftBlob, not into a memo.
        if (type == ftParadoxOle || type == ftDBaseOle || type == ftTypedBinary || type == ftOraBlob ||
            type == ftOraClob)
            expected = ftBlob;
        // ftCursor has engine type 17, so the skip above lets it through, but 17 leads back to no
        // field type.
        if (type == ftCursor) expected = ftUnknown;
        EXPECT_EQ(DescriptorToFieldDef(descriptor).DataType, expected) << FieldTypeName(type);
    }
}

TEST(FieldTypeMap, SizesFollowTheirType) {
    // A default of 0 belongs to a type that takes no size, such as ftInteger. SetDataType puts
    // these same defaults into a definition, as the definition test below shows for ftString and
    // ftGuid.
    EXPECT_EQ(DefaultFieldSize(ftString), 20);
    EXPECT_EQ(DefaultFieldSize(ftGuid), 38);
    EXPECT_EQ(DefaultFieldSize(ftBCD), 4);
    EXPECT_EQ(DefaultFieldSize(ftVarBytes), 16);
    EXPECT_EQ(DefaultFieldSize(ftArray), 10);
    EXPECT_EQ(DefaultFieldSize(ftInteger), 0);

    struct Case {
        TFieldType type;
        int size;
        bool valid;
    };
    // The pairs stand on both sides of a limit: 512 passes and 513 fails for ftString, 32 passes
    // and 33 fails for ftBCD. ftBCD also accepts 0, because its size counts decimals. ftInteger
    // accepts 0 and refuses 4.
    for (const Case& c : std::vector<Case>{
             {ftString, 512, true},  {ftString, 513, false}, {ftString, 1, true},
             {ftString, -1, false},  {ftGuid, 38, true},     {ftVarBytes, 600, false},
             {ftBCD, 32, true},      {ftBCD, 33, false},     {ftBCD, 0, true},
             {ftInteger, 0, true},   {ftInteger, 4, false},  {ftMemo, 10, false},
         }) {
        // The message names neither type nor size, so both are streamed to tell which entry
        // failed.
        EXPECT_EQ(ErrorOf([&] { CheckFieldSize(c.type, c.size); }),
                  c.valid ? "no error" : "Invalid field size")
            << FieldTypeName(c.type) << " " << c.size;
    }
}

TEST(FieldTypeMap, DescriptorsBecomeDefinitionValues) {
    // The texts differ from each other, so a mix-up of, say, minimum and maximum would show in the
    // values below.
    TFieldDescriptor text;
    text.SetNumber(3);
    text.SetName("Code");
    text.SetType(dtString);
    text.SetDeclaredSize(12);
    text.SetRequired(true);
    text.SetDefaultText("AB");
    text.SetMinimumText("A");
    text.SetMaximumText("Z");
    text.SetDescription("the code");
    text.SetCharCase(fcUpperCase);
    const TFieldDefValues def = DescriptorToFieldDef(text);
    EXPECT_EQ(def.FieldNo, 3);
    EXPECT_EQ(def.Name, "Code");
    EXPECT_EQ(def.DataType, ftString);
    EXPECT_EQ(def.Size, 12);
    EXPECT_TRUE(def.Required);
    EXPECT_EQ(def.DefaultValue, "AB");
    EXPECT_EQ(def.MinValue, "A");
    EXPECT_EQ(def.MaxValue, "Z");
    EXPECT_EQ(def.Description, "the code");
    EXPECT_EQ(def.CharCase, fcUpperCase);

    TFieldDescriptor money;
    money.SetType(dtBCD);
    money.SetDeclaredSize(20);
    money.SetDecimals(2);
    EXPECT_EQ(DescriptorToFieldDef(money).DataType, ftBCD);
    // Size has a different source for each type. The string above took its declared size of 12;
    // here the declared 20 is passed over and the 2 decimals become the size.
    EXPECT_EQ(DescriptorToFieldDef(money).Size, 2);  // the decimals

    TFieldDescriptor picture;
    picture.SetType(dtBlob);
    picture.SetSubtype(26);
    picture.SetDeclaredSize(8);
    picture.SetCompressionLevel(6);
    EXPECT_EQ(DescriptorToFieldDef(picture).DataType, ftGraphic);
    // A BLOB has no fixed length, so the declared 8 is dropped, while the compression level next
    // to it is carried over.
    EXPECT_EQ(DescriptorToFieldDef(picture).Size, 0);
    EXPECT_EQ(DescriptorToFieldDef(picture).Compression, 6);

    TFieldDescriptor strange;
    // An engine type without a field type gives a definition of type ftUnknown and raises nothing.
    strange.SetType(30);
    EXPECT_EQ(DescriptorToFieldDef(strange).DataType, ftUnknown);
}

// A table whose index definitions are refreshed on request.
class TIndexedTable : public memds::TMemDataSet {
public:
    // The one field declared here is what the table's own field definitions hold after an update,
    // hence the count of 1 expected in the next test.
    explicit TIndexedTable(TComponent* AOwner) : TMemDataSet(AOwner, {{"Name", ftString, 20}}) {}
    // Counts calls and adds no definition, so the index tests work with exactly the definitions
    // they add themselves.
    void UpdateIndexDefs() override { ++IndexUpdates; }
    int IndexUpdates = 0;
};

TEST(FieldDefinitions, AddSetsTypeSizeAndEngineAttributes) {
    auto table = CreateComponent<TIndexedTable>();
    // The name appears at the front of the messages for a missing or unknown field name, but not
    // in the one for a wrong size.
    table->SetName("Table1");
    TVARNOKFieldDefs defs(table.get());
    TVARNOKFieldDef* def = defs.Add("EvenOrOdd", ftString, 4);
    EXPECT_EQ(def->Size(), 4);
    EXPECT_TRUE(def->Attributes().Empty());
    // The long form takes, in order: field number, name, type, size, required, default, minimum,
    // maximum, description, character case and compression.
    def = defs.Add(7, "Price", ftBCD, 2, true, "0", "0", "1000", "unit price", fcNoChange, 0);
    EXPECT_EQ(def->FieldNo(), 7);
    EXPECT_TRUE(def->Required());
    EXPECT_EQ(def->MaxValue(), "1000");
    EXPECT_EQ(def->Description(), "unit price");

    // A new type brings its own default size. If the old one stayed, the BCD field with 2 decimals
    // would become a string of two characters.
    def->SetDataType(ftString);
    EXPECT_EQ(def->Size(), 20);
    def->SetDataType(ftGuid);
    EXPECT_EQ(def->Size(), 38);
    def->SetDataType(ftString);
    def->SetSize(512);
    EXPECT_EQ(ErrorOf([&] { def->SetSize(513); }), "Invalid field size");
    EXPECT_EQ(def->Size(), 512);  // a refused size leaves the old one
    def->SetDataType(ftInteger);
    EXPECT_EQ(ErrorOf([&] { def->SetSize(4); }), "Invalid field size");
    // 0 is accepted because it is the size an ftInteger field has by default.
    def->SetSize(0);
    def->SetRequired(false);
    // Required is kept as the faRequired attribute, so clearing the one must clear the other.
    EXPECT_FALSE(def->Attributes().Contains(faRequired));

    // A failed Add leaves nothing behind.
    EXPECT_EQ(ErrorOf([&] { defs.Add("Wide", ftString, 600); }), "Invalid field size");
    // This refusal uses up no id: the two good definitions took 1 and 2, the one that was too wide
    // took 3, and the next item is named Field4.
    EXPECT_EQ(ErrorOf([&] { defs.Add("", ftString, 4); }), "Table1: Field name missing");
    EXPECT_EQ(defs.Count(), 2);
    // Names are compared without regard to case. An unknown name raises an error, so callers get
    // no null to check for.
    EXPECT_EQ(defs.Find("evenorodd"), defs.Items(0));
    EXPECT_EQ(ErrorOf([&] { defs.Find("Missing"); }), "Table1: Field 'Missing' not found");

    // Unnamed definitions get the framework's names, from the item's id (the
    // failed Add used the third).
    EXPECT_EQ(defs.AddFieldDef()->Name(), "Field4");

    // The definitions are brought up to date through the table's own.
    EXPECT_FALSE(defs.Updated());
    defs.Update();
    EXPECT_TRUE(defs.Updated());
    EXPECT_EQ(table->FieldDefs().Count(), 1);
}

TEST(FieldDefinitions, CopiesToAndFromTheFrameworksDefinitions) {
    // The collection also works without a dataset behind it.
    TVARNOKFieldDefs defs(nullptr);
    TVARNOKFieldDef* def = defs.Add(4, "Code", ftFixedChar, 8, true, "A", "", "", "code", fcUpperCase, 3);
    TFieldDefs framework(nullptr);
    TFieldDef* copy = framework.AddFieldDef();
    // Precision and the internal calculation flag are set beforehand to prove that Assign clears
    // what the engine definition does not supply, and does not leave old values standing.
    copy->SetPrecision(5);
    copy->SetInternalCalcField(true);
    copy->Assign(def);
    EXPECT_EQ(copy->FieldNo(), 4);
    EXPECT_EQ(copy->Name(), "Code");
    EXPECT_EQ(copy->DataType(), ftFixedChar);
    EXPECT_EQ(copy->Size(), 8);
    EXPECT_EQ(copy->Precision(), 0);
    EXPECT_TRUE(copy->Required());
    EXPECT_FALSE(copy->InternalCalcField());

    // From the framework: the engine's own attributes stay.
    copy->SetSize(9);
    copy->SetRequired(false);
    def->Assign(copy);
    EXPECT_EQ(def->Size(), 9);
    EXPECT_FALSE(def->Required());
    EXPECT_EQ(def->Description(), "code");
    EXPECT_EQ(def->CharCase(), fcUpperCase);

    // From another engine definition: everything.
    TVARNOKFieldDef* other = defs.AddFieldDef();
    // Assign copies the name as well, although the same collection already holds a definition
    // called Code; the copy is not refused as a duplicate.
    other->Assign(def);
    EXPECT_EQ(other->Name(), "Code");
    EXPECT_EQ(other->DefaultValue(), "A");
    EXPECT_EQ(other->Compression(), 3);
}

TEST(IndexDefinitions, OptionsFollowTheFieldListsAndNamesAreUnique) {
    auto table = CreateComponent<TIndexedTable>();
    TVARNOKIndexDefs defs(table.get());
    // The primary index has an empty name, which is shown as <Primary>. The plain definition added
    // further down shows an empty text, so the two can be told apart.
    TVARNOKIndexDef* primary = defs.Add("", "RecordID", {ixPrimary, ixUnique});
    EXPECT_EQ(primary->GetDisplayName(), "<Primary>");
    // An empty name counts as a name in the duplicate check, so a second one is refused.
    EXPECT_EQ(ErrorOf([&] { defs.Add("", "Other", {}); }), "Duplicate index name ''");
    // The fourth argument lists the descending fields. The options passed are empty, so the
    // ixDescending expected next is derived from that list.
    TVARNOKIndexDef* byName = defs.Add("ByName", "Name", {}, "Name", icTrailingByte);
    EXPECT_TRUE(byName->Options().Contains(ixDescending));
    EXPECT_EQ(byName->Compression(), icTrailingByte);
    EXPECT_EQ(byName->GetDisplayName(), "ByName");
    EXPECT_EQ(ErrorOf([&] { defs.Add("BYNAME", "City", {}); }), "Duplicate index name 'BYNAME'");

    TVARNOKIndexDef* def = defs.AddIndexDef();
    EXPECT_EQ(def->GetDisplayName(), "");
    def->SetFields("City;Name");
    // Asking for a descending index without saying which fields makes the whole field list
    // descending.
    def->SetOptions({ixDescending});
    EXPECT_EQ(def->DescFields(), "City;Name");
    // An expression index has no field list, so the fields set before are no longer reported.
    def->SetOptions({ixExpression});
    EXPECT_EQ(def->Fields(), "");
    def->SetFields("City;Name");  // a field list again
    EXPECT_FALSE(def->Options().Contains(ixExpression));
    EXPECT_EQ(def->Fields(), "City;Name");
    // Here the rule runs the other way: a list of descending fields switches the option on without
    // a call to SetOptions.
    def->SetDescFields("City");
    EXPECT_TRUE(def->Options().Contains(ixDescending));

    EXPECT_EQ(defs.Find("byname"), byName);
    EXPECT_EQ(ErrorOf([&] { defs.Find("Nope"); }), "Index 'Nope' not found");

    // Copies to and from the framework's index definitions.
    TIndexDefs framework(nullptr);
    TIndexDef* copy = framework.AddIndexDef();
    copy->Assign(byName);
    EXPECT_EQ(copy->Name(), "ByName");
    EXPECT_EQ(copy->DescFields(), "Name");
    EXPECT_TRUE(copy->Options().Contains(ixDescending));
    // Unlike a field definition, which keeps its own attributes when the source is a framework
    // definition, an index definition loses its compression: icTrailingByte becomes icNone.
    byName->Assign(copy);
    EXPECT_EQ(byName->Compression(), icNone);  // the framework knows no key compression
    TVARNOKIndexDef* twin = defs.AddIndexDef();
    // Set to something other than icNone, so the twin cannot pass with a compression that was
    // never copied.
    def->SetCompression(icFull);
    twin->Assign(def);
    EXPECT_EQ(twin->Fields(), "City;Name");
    EXPECT_EQ(twin->Compression(), icFull);
}

TEST(IndexDefinitions, AnIndexForFieldsIsExactFirstThenAPrefixOfWholeFields) {
    auto table = CreateComponent<TIndexedTable>();
    table->SetName("Table1");
    TVARNOKIndexDefs defs(table.get());
    // Added first on purpose: a plain text comparison would take NameX as starting with Name and
    // return this index.
    defs.Add("ByNameX", "NameX", {});
    TVARNOKIndexDef* nameCity = defs.Add("ByNameCity", "Name;City", {});
    TVARNOKIndexDef* city = defs.Add("ByCity", "City", {ixCaseInsensitive});
    defs.Add("ByCityDesc", "Zip", {ixDescending});
    defs.Add("ByExpr", "Zip", {ixExpression});

    // Name is the whole first field of Name;City, so that index serves.
    EXPECT_EQ(defs.GetIndexForFields("Name", false), nameCity);
    EXPECT_EQ(defs.GetIndexForFields("name;city", false), nameCity);
    // Nam is the beginning of a field name but not a field, so no index matches.
    EXPECT_EQ(defs.GetIndexForFields("Nam", false), nullptr);
    // Descending and expression indexes never count.
    EXPECT_EQ(defs.GetIndexForFields("Zip", false), nullptr);
    // The second argument asks for a case-insensitive index. ByNameCity matches by field but lacks
    // ixCaseInsensitive, so it is passed over.
    EXPECT_EQ(defs.GetIndexForFields("Name", true), nullptr);  // not case-insensitive
    EXPECT_EQ(defs.GetIndexForFields("City", true), city);
    EXPECT_GT(table->IndexUpdates, 0);  // the list is refreshed first

    // Stands behind ByNameCity in the list, so a search that stopped at the first usable index
    // would return the wrong one.
    TVARNOKIndexDef* exact = defs.Add("ByName", "Name", {});
    EXPECT_EQ(defs.GetIndexForFields("Name", false), exact);  // exact beats an earlier prefix
    // This form takes no case argument and accepts the case-insensitive index. Where
    // GetIndexForFields returns null, it raises an error.
    EXPECT_EQ(defs.FindIndexForFields("City"), city);
    EXPECT_EQ(ErrorOf([&] { defs.FindIndexForFields("Zip"); }), "Table1: No index for fields 'Zip'");
}

}  // namespace
}  // namespace varnok4
