// Parameters: named, typed values handed to statements and providers.
//
// A parameter carries a Variant value, its field type and whether a value was
// given (`Bound`). Assigning a value to a parameter of unknown type takes the
// type from the value; assigning from a field takes the field's type with it.
#pragma once

#include <string>

#include "platform/classes.h"
#include "platform/db_types.h"
#include "platform/variant.h"

namespace platform {

class TField;

class TParam : public TCollectionItem {
public:
    explicit TParam(TCollection* Collection) : TCollectionItem(Collection) {}

    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    TFieldType DataType() const { return FDataType; }
    void SetDataType(TFieldType Value) { FDataType = Value; }
    TParamType ParamType() const { return FParamType; }
    void SetParamType(TParamType Value) { FParamType = Value; }
    const Variant& Value() const { return FValue; }
    void SetValue(const Variant& Value);
    bool Bound() const { return FBound; }
    void SetBound(bool Value) { FBound = Value; }
    bool IsNull() const { return FValue.IsClear(); }
    void Clear() { FValue = Variant::Null(); }

    // Name, type and value of the field.
    void AssignField(const TField* Field);
    // The field's type with the given value (Null clears); the parameter becomes bound.
    void AssignFieldValue(const TField* Field, const Variant& Value);
    void Assign(const TPersistent* Source) override;
    std::string GetDisplayName() const override { return FName.empty() ? TCollectionItem::GetDisplayName() : FName; }

private:
    std::string FName;
    TFieldType FDataType = ftUnknown;
    TParamType FParamType = ptUnknown;
    Variant FValue;
    bool FBound = false;
};

class TParams : public TCollection {
public:
    explicit TParams(TPersistent* Owner = nullptr) : TCollection(Owner, &MakeCollectionItem<TParam>) {}

    TParam* Items(int Index) const { return static_cast<TParam*>(TCollection::Items(Index)); }
    TParam* CreateParam(TFieldType FldType, const std::string& ParamName, TParamType ParamType);
    // The first parameter of that name (without regard to case), or null.
    TParam* FindParam(const std::string& Value) const;
    // "Parameter '%s' not found" when there is none.
    TParam* ParamByName(const std::string& Value) const;
    // Each parameter of Source gives its value to the parameter of the same name here.
    void AssignValues(const TParams& Source);
};

// The field type a Variant's value takes in a parameter of unknown type.
TFieldType VarTypeToDataType(TVarType Type);

}  // namespace platform
