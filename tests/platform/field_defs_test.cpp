// Collections, field and index definitions, parameters.
#include <gtest/gtest.h>

#include "mem_dataset.h"
#include "platform/params.h"

using namespace platform;

TEST(Collection, UpdatesOncePerChangeOrOncePerBracket) {
    struct Counting : TCollection {
        Counting() : TCollection(nullptr, &MakeCollectionItem<TCollectionItem>) {}
        int updates = 0;
        // Counts notifications whatever item they name, so the report for a single change and the
        // one for a whole bracket weigh the same.
        void Update(TCollectionItem*) override { ++updates; }
    } c;
    c.Add();
    c.Add();
    EXPECT_EQ(c.updates, 2);
    // Changes between BeginUpdate and EndUpdate are held back: the count stays at 2 through three
    // edits, then rises by one for the whole bracket.
    c.BeginUpdate();
    c.Add();
    c.Insert(0);
    c.Delete(1);
    EXPECT_EQ(c.updates, 2);
    c.EndUpdate();
    EXPECT_EQ(c.updates, 3);
    // Four additions and one deletion leave three items, so 2 is the last valid index and Items(3)
    // below must throw.
    TCollectionItem* last = c.Items(2);
    last->SetIndex(0);
    EXPECT_EQ(c.Items(0), last);
    // The ID belongs to the item and not to its position, so the lookup still finds it after the
    // move to index 0.
    EXPECT_EQ(c.FindItemID(last->ID()), last);
    EXPECT_THROW(c.Items(3), Exception);
}

TEST(FieldDefs, AddNamesTypesAndFindsDefinitions) {
    auto ds = memds::MakeTable({});
    TFieldDefs& defs = ds->FieldDefs();
    TFieldDef* name = defs.Add("Name", ftString, 30, true);
    EXPECT_EQ(name->FieldNo(), 1);
    EXPECT_TRUE(name->Required());
    EXPECT_TRUE(name->Attributes().Contains(faRequired));
    try {
        // The name is checked before anything is added, so the count is still 1 afterwards. The
        // message starts with the dataset name that MakeTable sets.
        defs.Add("", ftInteger);
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "MemData: Field name missing");
    }
    EXPECT_EQ(defs.Count(), 1);
    EXPECT_EQ(defs.AddFieldDef()->Name(), "Field2");  // unnamed items get a name
    EXPECT_EQ(defs.Find("NAME"), name);
    try {
        defs.Find("Other");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "MemData: Field 'Other' not found");
    }
    // A collection without a dataset can still take a copy; sizes and the required flag come along
    // with both definitions.
    TFieldDefs copy(nullptr);
    copy.Assign(&defs);
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.Items(0)->Size(), 30);
    EXPECT_TRUE(copy.Items(0)->Required());
}

TEST(FieldDefs, DefinitionsOfAClosedDatasetComeFromItsSource) {
    auto ds = memds::MakeTable({{"A", ftInteger}, {"B", ftString, 5}});
    EXPECT_EQ(ds->FieldDefs().Count(), 0);
    ds->FieldDefs().Update();  // opens the cursor just for the definitions
    EXPECT_EQ(ds->FieldDefs().Count(), 2);
    EXPECT_FALSE(ds->Active());
    EXPECT_EQ(ds->FieldDefs().Items(1)->DataType(), ftString);
    // A property change only marks the definitions as out of date, so that the next Update reads
    // them again.
    ds->DataEvent(dePropertyChange);
    EXPECT_FALSE(ds->FieldDefs().Updated());
}

TEST(FieldDefs, ChangesOfOtherDefinitionCollectionsReachDefChanged) {
    // Replaces the dataset's reaction to a definition change with a counter.
    struct TRecorder : memds::TMemDataSet {
        using TMemDataSet::TMemDataSet;
        int changes = 0;
        void DefChanged(TObject*) override { ++changes; }
    };
    auto ds = CreateComponent<TRecorder>(std::vector<memds::ColumnDef>{{"A", ftInteger}});
    // This collection names the dataset as its owner but is not the dataset's own IndexDefs, so
    // its changes are reported through DefChanged.
    TIndexDefs own(ds.get());
    own.Add("ByA", "A", {});
    EXPECT_EQ(ds->changes, 1);
    ds->Open();  // the dataset's own definitions are filled without reporting
    EXPECT_EQ(ds->changes, 1);
}

TEST(IndexDefs, FindsAnIndexForFields) {
    TIndexDefs defs(nullptr);
    // Covers the field "Name" exactly but is descending, so the search for "name" below passes
    // over it and goes on to NameCity.
    defs.Add("Desc", "Name", {ixDescending});
    defs.Add("NameX", "NameX", {});
    defs.Add("NameCity", "Name;City", {ixCaseInsensitive});
    defs.Add("Id", "Id", {ixPrimary, ixUnique});
    EXPECT_EQ(defs.GetIndexForFields("name", false)->Name(), "NameCity");  // a prefix, not NameX
    EXPECT_EQ(defs.GetIndexForFields("Id", false)->Name(), "Id");
    EXPECT_EQ(defs.GetIndexForFields("Id", true), nullptr);  // not case-insensitive
    // City is part of NameCity but not its leading field, and only leading fields make an index
    // usable for a search.
    EXPECT_EQ(defs.GetIndexForFields("City", false), nullptr);
    try {
        // The Find variant raises an error where GetIndexForFields returns null.
        defs.FindIndexForFields("City");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "No index for fields 'City'");
    }
    EXPECT_THROW(defs.Find("Nope"), EDatabaseError);
    // An index qualifies when it has at least the requested options: Id is also primary and still
    // matches. An empty set therefore lets all four through.
    const auto unique = GetIndexDefs(defs, {ixUnique});
    ASSERT_EQ(unique->Count(), 1);
    EXPECT_EQ(unique->Items(0)->Fields(), "Id");
    EXPECT_EQ(GetIndexDefs(defs, {})->Count(), 4);
    TIndexDef alone(nullptr);  // a copy outside any collection, as a provider hands one out
    alone.Assign(defs.Items(3));
    EXPECT_EQ(alone.Name(), "Id");
    EXPECT_EQ(alone.Options(), (TIndexOptions{ixPrimary, ixUnique}));
    EXPECT_EQ(alone.Index(), -1);
}

TEST(Params, ValuesTypesAndLookup) {
    auto owner = CreateComponent<TComponent>();
    owner->SetName("Query1");
    TParams params(owner.get());
    TParam* p = params.CreateParam(ftUnknown, "Id", ptInput);
    EXPECT_FALSE(p->Bound());
    // A parameter of unknown type takes its type from the first value, here a 32-bit integer, and
    // becomes bound by it.
    p->SetValue(Variant(int32_t{5}));
    EXPECT_EQ(p->DataType(), ftInteger);
    EXPECT_TRUE(p->Bound());
    p->Clear();
    EXPECT_TRUE(p->IsNull());
    EXPECT_EQ(params.FindParam("ID"), p);
    try {
        params.ParamByName("Name");
        FAIL();
    } catch (const EDatabaseError& e) {
        // The prefix is the name of the component that owns the collection.
        EXPECT_EQ(e.Message, "Query1: Parameter 'Name' not found");
    }
    auto ds = memds::MakeTable({{"Code", ftFixedChar, 3}});
    ds->Open();
    ds->AppendRecord({Variant("AB")});
    TParam* code = params.CreateParam(ftUnknown, "", ptInput);
    // The parameter was created without a name, so it takes name, type and value from the field.
    code->AssignField(ds->FieldByName("Code"));
    EXPECT_EQ(code->Name(), "Code");
    EXPECT_EQ(code->DataType(), ftFixedChar);
    EXPECT_EQ(code->Value().ToString(), "AB");
    TParams copy;
    copy.Assign(&params);
    EXPECT_EQ(copy.Count(), 2);
    copy.Items(1)->SetValue(Variant("ZZ"));
    // Values are written into the existing parameters, so the pointer `code` stays good and reads
    // the new value.
    params.AssignValues(copy);
    EXPECT_EQ(code->Value().ToString(), "ZZ");
}
