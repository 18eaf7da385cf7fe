// The catalogue of custom functions that the program supplies to SQL and filters.
//
// The engine component's `Functions` declares each function: its name, result
// type and parameter types, all as framework field types. When the engine
// activates, the catalogue is exported as one 260-byte entry per function
// (function_entry.h) and the engine keeps it until it deactivates, so the
// parser and verifier can check calls; a call asks the engine component's
// `OnCustomFunction` for the value.
//
// Invariants:
// - No part of the catalogue changes while the engine is active: every change
//   of a function, a parameter or the lists raises "Cannot perform this
//   operation when the engine is active".
// - A function resolves to the first function of its name (without case):
//   reading and writing its result type goes to that item, so two functions of
//   one name behave as one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/function_entry.h"
#include "platform/classes.h"
#include "platform/db_types.h"

namespace varnok4 {

class TVARNOKFunctionParam : public platform::TCollectionItem {
public:
    explicit TVARNOKFunctionParam(platform::TCollection* Collection) : TCollectionItem(Collection) {}

    platform::TFieldType DataType() const { return FDataType; }
    void SetDataType(platform::TFieldType Value);
    void Assign(const platform::TPersistent* Source) override;

private:
    platform::TFieldType FDataType = platform::ftUnknown;
};

class TVARNOKFunctionParams : public platform::TCollection {
public:
    // Owner is the function the parameters belong to.
    explicit TVARNOKFunctionParams(platform::TPersistent* Owner);

    TVARNOKFunctionParam* Items(int Index) const {
        return static_cast<TVARNOKFunctionParam*>(TCollection::Items(Index));
    }
    TVARNOKFunctionParam* Add();
    void Delete(int Index);
    void Clear();
    void Assign(const platform::TPersistent* Source) override;
    void AssignTo(platform::TPersistent& Dest) const override;
};

class TVARNOKFunction : public platform::TCollectionItem {
public:
    explicit TVARNOKFunction(platform::TCollection* Collection);
    ~TVARNOKFunction() override;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value);
    platform::TFieldType ResultType() const { return Resolved().FResultType; }
    void SetResultType(platform::TFieldType Value);
    TVARNOKFunctionParams& Params() const { return *FParams; }
    // Copies the list.
    void SetParams(const TVARNOKFunctionParams& Value);

    void Assign(const platform::TPersistent* Source) override;
    std::string GetDisplayName() const override;

private:
    friend class TVARNOKFunctions;
    // The first function of this one's name; this one when it has no name or
    // no catalogue.
    TVARNOKFunction& Resolved() const;

    mutable TVARNOKFunction* FResolved = nullptr;  // forgotten on every catalogue change
    std::string FName;
    platform::TFieldType FResultType = platform::ftUnknown;
    std::unique_ptr<TVARNOKFunctionParams> FParams;
};

class TVARNOKFunctions : public platform::TCollection {
public:
    // Owner is the engine component.
    explicit TVARNOKFunctions(platform::TPersistent* Owner);

    // The function at Index, resolved to the first function of its name.
    TVARNOKFunction* Items(int Index) const;
    TVARNOKFunction* Add();
    void Delete(int Index);
    void Clear();
    // The first function of that name (without case), or null.
    TVARNOKFunction* FindFunction(const std::string& Name) const;
    // "Function '%s' not found" when there is none.
    TVARNOKFunction* FunctionByName(const std::string& Name) const;
    void Assign(const platform::TPersistent* Source) override;
    void AssignTo(platform::TPersistent& Dest) const override;

    // Replaces Entries with one entry per function, in catalogue order, and
    // returns the count. A function without an engine result type, a parameter
    // without an engine type, more than 64 parameters, or more functions than
    // Capacity raise a database error that names the function.
    uint16_t Export(std::vector<TCustomFunctionEntry>& Entries,
                    uint16_t Capacity = MaxCustomFunctions) const;

protected:
    void Update(platform::TCollectionItem* Item) override;
};

}  // namespace varnok4
