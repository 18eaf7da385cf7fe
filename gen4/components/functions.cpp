// The catalogue of custom functions.
#include "gen4/components/functions.h"

#include "gen4/components/engine_component.h"
#include "gen4/components/field_type_map.h"
#include "platform/component.h"
#include "platform/sametext.h"

namespace varnok4 {

using namespace platform;

namespace {

// The engine component that owns the catalogue Item belongs to; changes are
// refused while it is active. A catalogue outside an engine component is free.
void CheckEngineInactive(const TPersistent* Item) {
    // The walk begins at Item itself and ends at the nearest engine component, so the same call
    // serves a parameter, a list or the catalogue.
    for (const TPersistent* p = Item; p != nullptr; p = p->GetOwner()) {
        if (const auto* engine = dynamic_cast<const TVARNOKEngine*>(p)) {
            engine->CheckEngineInactive();
            return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- parameters

void TVARNOKFunctionParam::SetDataType(TFieldType Value) {
    // Setting the current value again returns before the engine check, so it raises nothing even
    // while the engine is active.
    if (Value == FDataType) return;
    CheckEngineInactive(this);
    FDataType = Value;
}

void TVARNOKFunctionParam::Assign(const TPersistent* Source) {
    CheckEngineInactive(this);
    if (const auto* param = dynamic_cast<const TVARNOKFunctionParam*>(Source)) {
        // Written directly, since the engine check has already been made above.
        FDataType = param->FDataType;
        return;
    }
    TCollectionItem::Assign(Source);
}

TVARNOKFunctionParams::TVARNOKFunctionParams(TPersistent* Owner)
    : TCollection(Owner, &MakeCollectionItem<TVARNOKFunctionParam>) {}

TVARNOKFunctionParam* TVARNOKFunctionParams::Add() {
    CheckEngineInactive(this);
    // The cast relies on the constructor, which gives the base class a factory for this item type.
    return static_cast<TVARNOKFunctionParam*>(TCollection::Add());
}

void TVARNOKFunctionParams::Delete(int Index) {
    CheckEngineInactive(this);
    TCollection::Delete(Index);
}

void TVARNOKFunctionParams::Clear() {
    CheckEngineInactive(this);
    TCollection::Clear();
}

void TVARNOKFunctionParams::Assign(const TPersistent* Source) {
    CheckEngineInactive(this);
    TCollection::Assign(Source);
}

void TVARNOKFunctionParams::AssignTo(TPersistent& Dest) const {
    if (auto* params = dynamic_cast<TVARNOKFunctionParams*>(&Dest)) {
        // Going through the destination's Assign applies the engine check of the catalogue being
        // changed, not of the one being read.
        params->Assign(this);
        return;
    }
    TCollection::AssignTo(Dest);
}

// ---------------------------------------------------------------- one function

TVARNOKFunction::TVARNOKFunction(TCollection* Collection)
    : TCollectionItem(Collection), FParams(std::make_unique<TVARNOKFunctionParams>(this)) {}

TVARNOKFunction::~TVARNOKFunction() = default;

TVARNOKFunction& TVARNOKFunction::Resolved() const {
    // The answer is cached on first use, and TVARNOKFunctions::Update clears it. Code that changes
    // names or the list must lead to Update, or this pointer may refer to the wrong item or a
    // deleted one.
    if (FResolved == nullptr) {
        const auto* functions = dynamic_cast<const TVARNOKFunctions*>(Collection());
        // With items "Tax" and "tax" in that order, the second resolves to the first. An unnamed
        // item must stand for itself, or unnamed items would all resolve to the first of them.
        FResolved = functions != nullptr && !FName.empty() ? functions->FunctionByName(FName)
                                                          : const_cast<TVARNOKFunction*>(this);
    }
    return *FResolved;
}

void TVARNOKFunction::SetName(const std::string& Value) {
    TVARNOKFunction& resolved = Resolved();
    if (Value == resolved.FName) return;
    CheckEngineInactive(this);
    resolved.FName = Value;
    // Which function a name resolves to may have changed.
    Changed(false);
}

void TVARNOKFunction::SetResultType(TFieldType Value) {
    TVARNOKFunction& resolved = Resolved();
    if (Value == resolved.FResultType) return;
    CheckEngineInactive(this);
    // Written to the resolved item, where ResultType() also reads it, so duplicates of a name show
    // the same result type.
    resolved.FResultType = Value;
}

void TVARNOKFunction::SetParams(const TVARNOKFunctionParams& Value) {
    CheckEngineInactive(this);
    // Copies into the existing list object, so references obtained from Params() stay valid.
    FParams->Assign(&Value);
}

void TVARNOKFunction::Assign(const TPersistent* Source) {
    CheckEngineInactive(this);
    if (const auto* function = dynamic_cast<const TVARNOKFunction*>(Source)) {
        // The result type is set before the name. A new, unnamed item resolves to itself and
        // receives the type; once named, it could resolve to an earlier function of that name and
        // overwrite that one's type.
        SetResultType(function->ResultType());
        SetName(function->Name());
        // Parameters come from the source item's own list, whereas its ResultType() above was read
        // through resolution.
        FParams->Assign(&function->Params());
        return;
    }
    TCollectionItem::Assign(Source);
}

std::string TVARNOKFunction::GetDisplayName() const {
    return FName.empty() ? TCollectionItem::GetDisplayName() : FName;
}

// ---------------------------------------------------------------- the catalogue

TVARNOKFunctions::TVARNOKFunctions(TPersistent* Owner)
    : TCollection(Owner, &MakeCollectionItem<TVARNOKFunction>) {}

TVARNOKFunction* TVARNOKFunctions::Items(int Index) const {
    // Because of the resolution, two indexes can return the same pointer when their items share a
    // name.
    return &static_cast<TVARNOKFunction*>(TCollection::Items(Index))->Resolved();
}

TVARNOKFunction* TVARNOKFunctions::Add() {
    CheckEngineInactive(this);
    return static_cast<TVARNOKFunction*>(TCollection::Add());
}

void TVARNOKFunctions::Delete(int Index) {
    CheckEngineInactive(this);
    TCollection::Delete(Index);
}

void TVARNOKFunctions::Clear() {
    CheckEngineInactive(this);
    TCollection::Clear();
}

TVARNOKFunction* TVARNOKFunctions::FindFunction(const std::string& Name) const {
    for (int i = 0; i < Count(); ++i) {
        // Uses the unresolved base Items on purpose: the resolving version calls Resolved, which
        // calls FunctionByName and comes back here, and would recurse without end.
        auto* function = static_cast<TVARNOKFunction*>(TCollection::Items(i));
        // The lowest index wins, which is what makes the first function of a name the one that
        // duplicates resolve to.
        if (SameText(function->FName, Name)) return function;
    }
    return nullptr;
}

TVARNOKFunction* TVARNOKFunctions::FunctionByName(const std::string& Name) const {
    TVARNOKFunction* function = FindFunction(Name);
    // Resolved dereferences the result without a null test, so it depends on this error being
    // raised.
    if (function == nullptr) DatabaseError("Function '" + Name + "' not found");
    return function;
}

void TVARNOKFunctions::Assign(const TPersistent* Source) {
    CheckEngineInactive(this);
    TCollection::Assign(Source);
}

void TVARNOKFunctions::AssignTo(TPersistent& Dest) const {
    if (auto* functions = dynamic_cast<TVARNOKFunctions*>(&Dest)) {
        functions->Assign(this);
        return;
    }
    TCollection::AssignTo(Dest);
}

void TVARNOKFunctions::Update(TCollectionItem*) {
    // Clears the whole list whichever item changed, since one rename or removal can alter what
    // other items resolve to. The base Items is needed here too: the resolving one would fill
    // caches again and pass over duplicates.
    for (int i = 0; i < Count(); ++i)
        static_cast<TVARNOKFunction*>(TCollection::Items(i))->FResolved = nullptr;
}

uint16_t TVARNOKFunctions::Export(std::vector<TCustomFunctionEntry>& Entries, uint16_t Capacity) const {
    // Emptied before the checks, so after an error the caller's old entries are gone and the
    // vector may hold those encoded before the failing function.
    Entries.clear();
    // More functions than the engine's table holds would be cut off unseen.
    if (Count() > Capacity)
        DatabaseError("Too many functions: function '" + Items(Capacity)->Name() +
                      "' is beyond the " + std::to_string(Capacity) + " the engine holds");
    // The count fits in 16 bits because it has just been checked against Capacity, itself a
    // uint16_t.
    const auto count = static_cast<uint16_t>(Count());
    Entries.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        // Items resolves duplicates, so a second function of the same name exports the first one's
        // entry again and the number of entries still equals Count().
        const TVARNOKFunction& function = *Items(i);
        // Created anew on each pass, so parameters of the previous function do not carry over.
        TCustomFunctionDef definition;
        definition.Name = function.Name();
        const TEngineFieldType result = EngineFieldType(function.ResultType());
        // A function whose result type was never set still has ftUnknown, which maps to engine
        // type 0 and stops the export here.
        if (result.DataType == 0)
            DatabaseError("No function result type for function '" + function.Name() + "'");
        definition.ResultType = result.DataType;
        definition.ResultSubType = result.SubType;
        const TVARNOKFunctionParams& params = function.Params();
        // The entry describes at most 64 parameters; more would be lost.
        if (params.Count() > int(TCustomFunctionEntry::MaxParams))
            DatabaseError("Too many parameters for function '" + function.Name() + "'");
        // The check above limits the count to 64, so it fits the byte and the encoder has nothing
        // to cut off.
        definition.ParamCount = static_cast<uint8_t>(params.Count());
        for (int p = 0; p < params.Count(); ++p) {
            const TEngineFieldType type = EngineFieldType(params.Items(p)->DataType());
            // Catches a parameter added without a data type, as it starts out as ftUnknown, and
            // also framework types the engine cannot store.
            if (type.DataType == 0)
                DatabaseError("Function parameter data type missing for function '" + function.Name() + "'");
            definition.Params[size_t(p)] = {type.DataType, type.SubType};
        }
        // Reached once the result and the parameters have passed their checks, so a partly
        // described function is not added.
        Entries.push_back(EncodeCustomFunctionEntry(definition));
    }
    return count;
}

}  // namespace varnok4
