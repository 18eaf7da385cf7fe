// The framework's field types against the engine's type and subtype codes.
//
// Every definition that becomes an engine field descriptor, every query
// parameter and every custom function goes through these tables, so a type
// means the same thing wherever a program names it:
//   - `EngineFieldType`: framework type -> engine type and subtype;
//   - `FieldTypeOfEngineType` / `FieldTypeOfBlobSubtype`: back again;
//   - `DefaultFieldSize` and `CheckFieldSize`: the sizes a definition may carry;
//   - `DescriptorToFieldDef`: an engine field descriptor as definition values.
// Engine type 0 means "no engine type": framework types the engine cannot
// store map to it, and callers refuse them with their own message.
#pragma once

#include <cstdint>
#include <string>

#include "platform/db_types.h"

namespace varnok4 {

struct TFieldDescriptor;

// How a text field changes the case of what is stored in it.
enum TFieldCharCase : uint8_t { fcNoChange, fcLowerCase, fcUpperCase };

struct TEngineFieldType {
    uint8_t DataType = 0;  // FieldTypeCode; 0 when the engine has no such type
    uint8_t SubType = 0;   // FieldSubtypeCode
};

TEngineFieldType EngineFieldType(platform::TFieldType type);
// The framework type of an engine type code; ftUnknown for codes above 23.
platform::TFieldType FieldTypeOfEngineType(uint8_t type);
// The framework type of a BLOB of that subtype; ftBlob for subtypes outside 22..36.
platform::TFieldType FieldTypeOfBlobSubtype(uint8_t subtype);
// The size a definition takes when its type is set.
int DefaultFieldSize(platform::TFieldType type);
// "Invalid field size" unless the size fits the type: 1..512 for texts, GUIDs
// and byte fields, 0..32 (the decimals) for BCD, 0 for every other type.
void CheckFieldSize(platform::TFieldType dataType, int size);

// What an engine field descriptor says as the values of a field definition.
struct TFieldDefValues {
    int FieldNo = 0;
    std::string Name;
    platform::TFieldType DataType = platform::ftUnknown;
    int Size = 0;  // characters or bytes; the decimals of a BCD field
    bool Required = false;
    std::string DefaultValue;
    std::string MinValue;
    std::string MaxValue;
    std::string Description;
    TFieldCharCase CharCase = fcNoChange;
    uint8_t Compression = 0;
};

TFieldDefValues DescriptorToFieldDef(const TFieldDescriptor& descriptor);

}  // namespace varnok4
