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
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/classes.h"
#include "platform/db_types.h"
#include "platform/variant.h"

namespace platform {
class TField;
class TStream;
}  // namespace platform

namespace varnok4 {

struct TParamList;

struct TFieldDescriptor;

// The most parameter descriptors one statement takes; a statement with more
// is refused before it runs ("Too many parameters in the SQL statement").
constexpr int MaxStatementParams = 1023;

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

    // The record format of the value: its size, and the bytes written at
    // Buffer (GetDataSize bytes). Same two errors as SetData.
    int GetDataSize() const;
    void GetData(uint8_t* Buffer) const;
    // The engine form: BLOB types, and texts longer than 512 characters, are an
    // int32 length and the address of a new copy of the bytes (12 bytes; the
    // caller frees the copy with delete[]); every other type its record format.
    int EngineDataSize() const;
    void GetEngineData(uint8_t* Buffer) const;
    // Engine type and subtype of the parameter's type (a long text: a memo BLOB).
    uint8_t EngineDataType() const;
    uint8_t EngineSubType() const;

    // Typed setters set the type, then the value.
    void SetAsSmallInt(int16_t Value);
    void SetAsInteger(int32_t Value);
    void SetAsWord(uint16_t Value);
    void SetAsBoolean(bool Value);
    void SetAsFloat(double Value);
    void SetAsCurrency(int64_t Value);  // ten-thousandths
    void SetAsBCD(int64_t Value);       // ten-thousandths
    void SetAsDate(double Value);       // date-times: days since 1899-12-30
    void SetAsTime(double Value);
    void SetAsDateTime(double Value);
    void SetAsLargeInt(int64_t Value);
    void SetAsMemo(const std::string& Value);
    void SetAsBlob(const std::string& Value);
    // Typed getters: 0 or "" for a null parameter, else the value converted.
    int16_t AsSmallInt() const;
    int32_t AsInteger() const;
    uint16_t AsWord() const;
    bool AsBoolean() const;
    double AsFloat() const;
    int64_t AsCurrency() const;
    int64_t AsBCD() const;
    double AsDate() const;
    double AsTime() const;
    double AsDateTime() const;
    int64_t AsLargeInt() const;
    std::string AsMemo() const;
    std::string AsBlob() const;
    std::string AsString() const;  // a boolean: "True" or "False"

    // Type, value and name of a field (a fixed-width string field gives
    // ftFixedChar, a memo field above 512 characters ftString); bound.
    void AssignField(const platform::TField* Field);
    // From a parameter of either kind, a field, a string list (as a memo), a
    // table or query (its table stream, as ftBlob), or another source.
    void Assign(const platform::TPersistent* Source) override;
    // To a field, a platform parameter, a table or query (LoadFromStream of the
    // value's bytes), or another destination.
    void AssignTo(platform::TPersistent& Dest) const override;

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

    // Each item of Source gives its value to the item of the same name here;
    // items without a namesake are ignored.
    void AssignValues(const TVARNOKParams& Source);
    // Same count and, item by item, same value type and value, name (exact),
    // type, null state and Bound.
    bool IsEqual(const TVARNOKParams& Other) const;
    void AssignTo(platform::TPersistent& Dest) const override;

    // The script scanner. Cuts the statement that starts at Position (1-based)
    // out of Text: every ":name" becomes "?", the terminating ";" is dropped
    // and the blanks and comments after it are kept. Position, Line and Column
    // then describe the place after the statement; StartLine and StartColumn
    // the place of its first character. CreateParams: the collection is
    // cleared and holds one item per named parameter, in order.
    void ParseSQL(const std::string& Text, int32_t& Position, int32_t& Line, int32_t& Column,
                  int32_t& StartLine, int32_t& StartColumn, bool CreateParams, std::string& StatementText);

    // The engine form of the items: Descriptors[i] (a new 768-byte
    // descriptor, owned by the caller) describes item i, RecordBuffer (owned by
    // the caller) holds the values, and each BLOB copy is listed in
    // BlobBuffers (BlobCount of them, each freed by the caller with delete[]).
    // Returns the item count. More items than Capacity, or values that do not
    // fit a record of 65535 bytes, raise "Too many parameters in the SQL
    // statement" before anything is allocated; an item of unknown type raises
    // "No parameter type for parameter '%s'" and leaves nothing for the caller
    // to free.
    int BuildParamValues(std::vector<std::unique_ptr<TFieldDescriptor>>& Descriptors, int Capacity,
                         std::vector<std::unique_ptr<uint8_t[]>>& BlobBuffers, int& BlobCount,
                         std::unique_ptr<uint8_t[]>& RecordBuffer);
    // The parameters as a parameter list of the wire (param_list_wire.h), their
    // BLOB values whole, and back: what a server procedure takes and answers.
    // Built as BuildParamValues builds, with its errors.
    TParamList ToParamList();
    void SetFromParamList(const TParamList& List);

    // The stored-when rule of the parameters of a component: with an ancestor
    // when they differ from its parameters, else when there is at least one.
    bool ShouldStore(const TVARNOKParams* Ancestor) const;
    // Reads parameters stored in the older binary form ("Data"): a count, then
    // per item the name, type, value, null and bound flags. Every count and
    // length is checked against the bytes that remain before anything is
    // allocated or copied; data that breaks the layout raises EStreamError
    // ("Stream read error") and leaves the collection empty.
    void ReadBinaryData(platform::TStream& Stream);

protected:
    void Update(platform::TCollectionItem* Item) override;
};

}  // namespace varnok4
