// The custom-function catalogue: its entries, its refusals, and how it reaches
// the engine when the engine activates.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/components/function_entry.h"
#include "gen4/components/functions.h"
#include "gen4/engine/core/data_engine.h"
#include "platform/exceptions.h"

namespace varnok4 {
namespace {

using namespace platform;

// The name is set before the result type, and the order matters: a function whose name already
// exists in the catalogue passes its settings on to the first of that name.
TVARNOKFunction* AddFunction(TVARNOKFunctions& functions, const std::string& name, TFieldType result,
                             const std::vector<TFieldType>& params = {}) {
    TVARNOKFunction* function = functions.Add();
    function->SetName(name);
    function->SetResultType(result);
    for (TFieldType type : params) function->Params().Add()->SetDataType(type);
    return function;
}

// Turns the outcome of an export into text that can be compared: the error's message, or "no
// error". Exceptions of other types are not caught and fail the test. The exported entries are
// thrown away.
std::string ExportError(const TVARNOKFunctions& functions, uint16_t capacity = MaxCustomFunctions) {
    std::vector<TCustomFunctionEntry> entries;
    try {
        functions.Export(entries, capacity);
    } catch (const EDatabaseError& e) {
        return e.Message;
    }
    return "no error";
}

// An entry is 260 bytes: the name's length at 0, its characters from 1 to 128, the result's type
// pair at 129 and 130, the parameter count at 131, then a pair per parameter. Parameter i starts
// at 132 + 2 * i, so 64 of them end at byte 259.
TEST(FunctionEntry, EntriesHoldTheLayoutAtTheirOffsets) {
    TVARNOKFunctions functions(nullptr);
    AddFunction(functions, "Price", ftCurrency, {ftMemo, ftInteger});
    AddFunction(functions, std::string(200, 'n'), ftMemo);
    std::vector<TCustomFunctionEntry> entries;
    ASSERT_EQ(functions.Export(entries), 2);
    ASSERT_EQ(entries.size(), 2u);

    const auto& first = entries[0].Bytes;
    EXPECT_EQ(first.size(), 260u);
    EXPECT_EQ(first[0], 5);
    EXPECT_EQ(std::string(first.begin() + 1, first.begin() + 6), "Price");
    EXPECT_EQ(first[6], 0);
    EXPECT_EQ(first[129], 7);   // dtFloat
    EXPECT_EQ(first[130], 21);  // money
    EXPECT_EQ(first[131], 2);
    EXPECT_EQ(first[132], 3);   // memo BLOB
    EXPECT_EQ(first[133], 22);
    EXPECT_EQ(first[134], 6);   // integer
    EXPECT_EQ(first[135], 0);
    EXPECT_EQ(first[136], 0);   // the unused pairs stay zero

    const auto& second = entries[1].Bytes;
    EXPECT_EQ(second[0], 128);  // the name is cut to 128 characters
    // Byte 128 is the last place for the name. The result pair right behind it must be intact,
    // which shows that the 200-character name did not run over.
    EXPECT_EQ(second[128], 'n');
    EXPECT_EQ(second[129], 3);
    EXPECT_EQ(second[130], 22);

    // Decoding and encoding again must reproduce the 260 bytes exactly, including the zeros in the
    // unused places.
    const TCustomFunctionDef decoded = DecodeCustomFunctionEntry(entries[0]);
    EXPECT_EQ(decoded.Name, "Price");
    EXPECT_EQ(decoded.ParamCount, 2);
    EXPECT_EQ(decoded.Params[1].DataType, 6);
    EXPECT_EQ(EncodeCustomFunctionEntry(decoded).Bytes, entries[0].Bytes);
}

TEST(FunctionCatalogue, ExportRefusesWhatTheEngineCannotHoldNamingTheFunction) {
    TVARNOKFunctions noResult(nullptr);
    AddFunction(noResult, "Vague", ftUnknown);
    EXPECT_EQ(ExportError(noResult), "No function result type for function 'Vague'");

    TVARNOKFunctions untypedParam(nullptr);
    // The first parameter is valid and the second is not, so a single unusable type is enough to
    // refuse the function.
    AddFunction(untypedParam, "Loose", ftInteger, {ftString, ftVariant});
    EXPECT_EQ(ExportError(untypedParam), "Function parameter data type missing for function 'Loose'");

    TVARNOKFunctions manyParams(nullptr);
    // 65 parameters are one too many. Deleting one from the same function makes the export pass,
    // so the limit itself is what was hit.
    AddFunction(manyParams, "Wide", ftInteger, std::vector<TFieldType>(65, ftInteger));
    EXPECT_EQ(ExportError(manyParams), "Too many parameters for function 'Wide'");
    manyParams.Items(0)->Params().Delete(0);
    EXPECT_EQ(ExportError(manyParams), "no error");  // exactly 64 fit

    TVARNOKFunctions many(nullptr);
    for (int i = 0; i < 4; ++i) AddFunction(many, "F" + std::to_string(i), ftInteger);
    // With room for 3, F0 to F2 fit and F3 is the first one left over, so the message names it. A
    // capacity of 4 takes the same catalogue.
    EXPECT_EQ(ExportError(many, 3), "Too many functions: function 'F3' is beyond the 3 the engine holds");
    EXPECT_EQ(ExportError(many, 4), "no error");
}

TEST(FunctionCatalogue, FunctionsOfOneNameShareTheFirstOnesSettings) {
    TVARNOKFunctions functions(nullptr);
    TVARNOKFunction* first = AddFunction(functions, "Twin", ftInteger);
    // Names match without regard to case. Once this function is called "TWIN", its
    // SetResultType(ftString) lands on "Twin", which had ftInteger until then.
    TVARNOKFunction* second = AddFunction(functions, "TWIN", ftString);
    EXPECT_EQ(first->ResultType(), ftString);  // the second's setting went to the first
    second->SetResultType(ftFloat);
    EXPECT_EQ(first->ResultType(), ftFloat);
    EXPECT_EQ(second->ResultType(), ftFloat);
    // Access by index follows the shared name too: position 1 holds the second function, yet the
    // first one is returned.
    EXPECT_EQ(functions.Items(1), first);

    EXPECT_EQ(functions.FindFunction("twin"), first);
    EXPECT_EQ(functions.FindFunction("none"), nullptr);
    try {
        functions.FunctionByName("none");
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Function 'none' not found");
    }
    EXPECT_EQ(first->GetDisplayName(), "Twin");
    // A function without a name shows its class name instead. The call also adds a third item,
    // which is why the copy below counts 3.
    EXPECT_EQ(functions.Add()->GetDisplayName(), "TVARNOKFunction");

    // A copy is a catalogue of its own with the same functions.
    TVARNOKFunctions copy(nullptr);
    copy.Assign(&functions);
    ASSERT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy.Items(0)->Name(), "Twin");
    EXPECT_EQ(copy.Items(0)->ResultType(), ftFloat);
}

class EngineFunctions : public ::testing::Test {
protected:
    void SetUp() override { engine = CreateComponent<TVARNOKEngine>(); }
    ComponentPtr<TVARNOKEngine> engine;
};

TEST_F(EngineFunctions, TheCatalogueReachesTheEngineAtEachActivation) {
    AddFunction(engine->Functions(), "Twice", ftInteger, {ftInteger});
    engine->SetActive(true);
    // The reference is kept across the deactivation and the second activation below, so the core
    // object has to stay the same one throughout.
    TDataEngine& core = engine->DataEngine();
    ASSERT_EQ(core.CustomFunctionCount(), 1);
    const TCustomFunctionDef* def = core.FindCustomFunction("TWICE");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->ResultType, dtInteger);
    EXPECT_EQ(def->ParamCount, 1);
    EXPECT_EQ(def->Params[0].DataType, dtInteger);

    // Nothing of the catalogue changes while the engine runs.
    for (auto change : std::vector<std::function<void()>>{
             [&] { engine->Functions().Items(0)->SetName("Thrice"); },
             [&] { engine->Functions().Items(0)->SetResultType(ftFloat); },
             [&] { engine->Functions().Items(0)->Params().Items(0)->SetDataType(ftFloat); },
             [&] { engine->Functions().Items(0)->Params().Add(); },
             [&] { engine->Functions().Delete(0); },
             [&] { engine->SetFunctions(TVARNOKFunctions(nullptr)); },
         }) {
        // The changes reach the catalogue at different levels: a function, a parameter, the lists
        // of both, and the catalogue as a whole. A change that goes through fails the test at
        // ADD_FAILURE.
        try {
            change();
            ADD_FAILURE() << "a change while active";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message, "Cannot perform this operation when the engine is active");
        }
    }
    EXPECT_EQ(engine->Functions().Items(0)->Name(), "Twice");

    // Changes made while inactive count from the next activation.
    engine->SetActive(false);
    // Deactivation empties the core's list, so the next activation starts from nothing and
    // definitions do not pile up.
    EXPECT_EQ(core.CustomFunctionCount(), 0);
    TVARNOKFunctions replacement(nullptr);
    AddFunction(replacement, "Half", ftFloat, {ftFloat});
    AddFunction(replacement, "Now2", ftDateTime);
    engine->SetFunctions(replacement);
    engine->SetActive(true);
    EXPECT_EQ(core.CustomFunctionCount(), 2);
    // SetFunctions replaces the catalogue and does not merge: after two new functions go in, the
    // count is 2 and "Twice" is gone.
    EXPECT_EQ(core.FindCustomFunction("Twice"), nullptr);
    EXPECT_EQ(core.FindCustomFunction("now2")->ResultType, dtTimestamp);
}

TEST_F(EngineFunctions, AFunctionWithoutResultTypeStopsTheActivation) {
    AddFunction(engine->Functions(), "Fine", ftInteger);
    AddFunction(engine->Functions(), "Vague", ftUnknown);
    try {
        engine->SetActive(true);
        ADD_FAILURE() << "activated";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "No function result type for function 'Vague'");
    }
    EXPECT_FALSE(engine->Active());
    // "Fine" is valid and comes first, yet it is not in the core either: a refused catalogue
    // leaves no part of itself behind.
    EXPECT_EQ(engine->DataEngine().CustomFunctionCount(), 0);

    // The failed activation leaves the engine inactive and its catalogue open to changes, so the
    // function can be corrected in place and the same engine activated again.
    engine->Functions().Items(1)->SetResultType(ftBoolean);
    engine->SetActive(true);
    EXPECT_EQ(engine->DataEngine().CustomFunctionCount(), 2);
}

TEST_F(EngineFunctions, MoreFunctionsThanTheEngineHoldsStopTheActivation) {
    // The loop runs up to and including MaxCustomFunctions, which makes 1024 functions, F0 to
    // F1023, one more than the 1023 that fit.
    for (int i = 0; i <= MaxCustomFunctions; ++i)
        AddFunction(engine->Functions(), "F" + std::to_string(i), ftInteger);
    try {
        engine->SetActive(true);
        ADD_FAILURE() << "activated";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Too many functions: function 'F1023' is beyond the 1023 the engine holds");
    }
    EXPECT_FALSE(engine->Active());
    // Index 1023 is the last function, the one named in the error. Without it the catalogue is
    // exactly full, and that must be accepted.
    engine->Functions().Delete(MaxCustomFunctions);
    engine->SetActive(true);
    EXPECT_EQ(engine->DataEngine().CustomFunctionCount(), MaxCustomFunctions);
}

}  // namespace
}  // namespace varnok4
