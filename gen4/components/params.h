// Parameters that carry values between the program and the engine.
//
// `TVARNOKParams` holds named, typed values (`TVARNOKParam`). Items that share
// a name share one value: every read and write of a parameter's type and value
// goes to its reference item, the first item of the collection with that name
// (found on first use and forgotten whenever the collection changes).
//
// Values arrive from the engine as field descriptors plus one record buffer:
// per field, the byte at the descriptor's null offset is 1 when the field has a
// value, and the value follows it in the engine's field format. A BLOB value is
// passed by reference inside the process: an int32 length, then the address of
// the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/classes.h"
#include "platform/db_types.h"
#include "platform/variant.h"

namespace varnok4 {

struct TFieldDescriptor;

class TVARNOKParam : public platform::TCollectionItem {
public:
    explicit TVARNOKParam(platform::TCollection* Collection) : TCollectionItem(Collection) {}

    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value);
    platform::TFieldType DataType() const { return Reference().FDataType; }
    // A new type clears the value.
    void SetDataType(platform::TFieldType Value);
    const platform::Variant& Value() const { return Reference().FValue; }
    // A parameter of unknown type takes the value's type.
    void SetValue(const platform::Variant& Value);
    // A value was given.
    bool Bound() const { return Reference().FBound; }
    void SetBound(bool Value) { Reference().FBound = Value; }
    void Clear();
    bool IsNull() const;

    // The type of an engine type and subtype.
    void SetTypeFromDescriptor(uint8_t EngineType, uint8_t SubType);
    // The value from its record format for the parameter's type (Buffer holds
    // the field's bytes). "Field '%s' is of an unknown type" or "... of an
    // unsupported type" for types without a record format.
    void SetData(std::span<const uint8_t> Buffer);
    // The bytes as a BLOB value; the type becomes ftBlob.
    void SetBlobData(const uint8_t* Buffer, size_t Size);
    // The value from the engine's form: BLOB types by reference, every other
    // type in its record format.
    void SetEngineData(std::span<const uint8_t> Buffer);

    std::string GetDisplayName() const override;

private:
    friend class TVARNOKParams;
    TVARNOKParam& Reference() const;
    [[noreturn]] void TypeError() const;

    mutable TVARNOKParam* FReference = nullptr;  // a sibling; forgotten on every change
    platform::Variant FValue;
    bool FNull = true;
    std::string FName;
    platform::TFieldType FDataType = platform::ftUnknown;
    bool FBound = false;
};

class TVARNOKParams : public platform::TCollection {
public:
    // Owner (may be null) is the component the parameters belong to; errors name it.
    explicit TVARNOKParams(platform::TPersistent* Owner = nullptr);

    // The item at Index, resolved to its reference item.
    TVARNOKParam* Items(int Index) const;
    TVARNOKParam* Add() { return static_cast<TVARNOKParam*>(TCollection::Add()); }
    // The first item of that name (without case), or null.
    TVARNOKParam* FindParam(const std::string& Name) const;
    // "Parameter '%s' not found" when there is none.
    TVARNOKParam* ParamByName(const std::string& Name) const;
    // One item per descriptor, named and typed after it, with the value the
    // record holds for it (none: cleared).
    void SetFromDescriptors(uint16_t Count, const TFieldDescriptor* Descriptors,
                            const uint8_t* RecordBuffer);

protected:
    void Update(platform::TCollectionItem* Item) override;
};

}  // namespace varnok4
