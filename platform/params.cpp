/*
 * Fills parameters from values, fields or other parameters, and finds them by name in their
 * collection. A parameter's type, value and bound flag are set together by the assigning methods,
 * which differ in whether they replace a known type and when they count the parameter as bound.
 */
#include "platform/params.h"

#include "platform/component.h"
#include "platform/fields.h"
#include "platform/sametext.h"

namespace platform {

// Types without a case give ftUnknown, so a parameter stays untyped and takes its type from a
// later value.
TFieldType VarTypeToDataType(TVarType Type) {
    switch (Type) {
        case varSmallint: case varByte: return ftSmallint;
        case varInteger: case varLongWord: return ftInteger;
        case varSingle: case varDouble: return ftFloat;
        case varCurrency: return ftBCD;
        case varDate: return ftDateTime;
        case varString: return ftString;
        case varBoolean: return ftBoolean;
        case varWord: return ftWord;
        case varInt64: return ftLargeint;
        default: return ftUnknown;
    }
}

void TParam::SetValue(const Variant& Value) {
    // A type already set is kept, even when the value is of another type.
    if (FDataType == ftUnknown) FDataType = VarTypeToDataType(Value.Type());
    FValue = Value;
    FBound = !Value.IsEmpty();
}

void TParam::AssignFieldValue(const TField* Field, const Variant& Value) {
    if (Field == nullptr) return;
    const auto* text = dynamic_cast<const TStringField*>(Field);
    // Fixed-length text gets a type of its own, whatever the field's DataType says.
    FDataType = text != nullptr && text->FixedChar() ? ftFixedChar : Field->DataType();
    if (Value.IsNull()) Clear();
    else FValue = Value;
    // Bound even after a Null, unlike a parameter never assigned.
    FBound = true;
}

void TParam::AssignField(const TField* Field) {
    if (Field == nullptr) return;
    AssignFieldValue(Field, Field->Value());
    FName = Field->FieldName();
}

void TParam::Assign(const TPersistent* Source) {
    if (const auto* param = dynamic_cast<const TParam*>(Source)) {
        FName = param->FName;
        FDataType = param->FDataType;
        FParamType = param->FParamType;
        FValue = param->FValue;
        FBound = param->FBound;
        return;
    }
    if (const auto* field = dynamic_cast<const TField*>(Source)) {
        AssignField(field);
        return;
    }
    TCollectionItem::Assign(Source);
}

TParam* TParams::CreateParam(TFieldType FldType, const std::string& ParamName, TParamType ParamType) {
    // The collection was built with a maker of TParam items, which is what allows the static cast.
    auto* param = static_cast<TParam*>(Add());
    param->SetName(ParamName);
    param->SetDataType(FldType);
    param->SetParamType(ParamType);
    return param;
}

TParam* TParams::FindParam(const std::string& Value) const {
    for (int i = 0; i < Count(); ++i)
        if (SameText(Items(i)->Name(), Value)) return Items(i);
    return nullptr;
}

TParam* TParams::ParamByName(const std::string& Value) const {
    TParam* param = FindParam(Value);
    if (param == nullptr) {
        const auto* owner = dynamic_cast<const TComponent*>(GetOwner());
        DatabaseError("Parameter '" + Value + "' not found", owner);
    }
    return param;
}

void TParams::AssignValues(const TParams& Source) {
    for (int i = 0; i < Source.Count(); ++i) {
        TParam* param = FindParam(Source.Items(i)->Name());
        // Type, direction and bound flag come along with the value; names without a match here are
        // skipped.
        if (param != nullptr) param->Assign(Source.Items(i));
    }
}

}  // namespace platform
