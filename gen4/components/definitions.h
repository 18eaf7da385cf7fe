// Field and index definitions of the engine's tables.
//
// A table component describes the table it creates with `TVARNOKFieldDefs` and
// `TVARNOKIndexDefs`: the framework's definition collections, whose items add
// what the engine stores beyond the framework's definitions (default, minimum
// and maximum texts, description, character case and compression for fields;
// descending fields and key compression for indexes). The items copy to and
// from the framework's `TFieldDef` and `TIndexDef`, so the framework's own
// definition lists stay usable.
//
// Invariants:
// - A field definition of a known type holds a size that `CheckFieldSize`
//   accepts, or 0; a setter that refuses a size leaves the old one.
// - An index definition with `DescFields` set always carries `ixDescending`.
#pragma once

#include <cstdint>
#include <string>

#include "gen4/components/field_type_map.h"
#include "platform/field_defs.h"

namespace varnok4 {

// How the keys of an index are compressed.
enum TIndexCompression : uint8_t { icNone, icDuplicateByte, icTrailingByte, icFull };

class TVARNOKFieldDef : public platform::TNamedItem {
public:
    explicit TVARNOKFieldDef(platform::TCollection* Collection) : TNamedItem(Collection) {}

    int FieldNo() const { return FFieldNo; }
    void SetFieldNo(int Value) { FFieldNo = Value; }
    int Size() const { return FSize; }
    // "Invalid field size" when the type does not take the size.
    void SetSize(int Value);
    platform::TFieldType DataType() const { return FDataType; }
    // Also gives the definition the type's default size.
    void SetDataType(platform::TFieldType Value);
    platform::TFieldAttributes Attributes() const { return FAttributes; }
    void SetAttributes(platform::TFieldAttributes Value);
    bool Required() const { return FAttributes.Contains(platform::faRequired); }
    void SetRequired(bool Value);
    // Texts as the engine checks them against the field's type.
    const std::string& DefaultValue() const { return FDefaultValue; }
    void SetDefaultValue(const std::string& Value) { FDefaultValue = Value; }
    const std::string& MinValue() const { return FMinValue; }
    void SetMinValue(const std::string& Value) { FMinValue = Value; }
    const std::string& MaxValue() const { return FMaxValue; }
    void SetMaxValue(const std::string& Value) { FMaxValue = Value; }
    const std::string& Description() const { return FDescription; }
    void SetDescription(const std::string& Value) { FDescription = Value; }
    TFieldCharCase CharCase() const { return FCharCase; }
    void SetCharCase(TFieldCharCase Value) { FCharCase = Value; }
    // zlib level 0..9 of a BLOB field's values.
    uint8_t Compression() const { return FCompression; }
    void SetCompression(uint8_t Value) { FCompression = Value; }

    // From a framework definition (the engine's own attributes stay) or from
    // another engine definition (all of it).
    void Assign(const platform::TPersistent* Source) override;
    // To a framework definition.
    void AssignTo(platform::TPersistent& Dest) const override;

private:
    int FFieldNo = 0;
    int FSize = 0;
    platform::TFieldType FDataType = platform::ftUnknown;
    platform::TFieldAttributes FAttributes;
    std::string FDefaultValue;
    std::string FMinValue;
    std::string FMaxValue;
    std::string FDescription;
    TFieldCharCase FCharCase = fcNoChange;
    uint8_t FCompression = 0;
};

class TVARNOKFieldDefs : public platform::TDefCollection {
public:
    // DataSet is the table component: owner and dataset of the collection.
    explicit TVARNOKFieldDefs(platform::TDataSet* DataSet);

    TVARNOKFieldDef* Items(int Index) const {
        return static_cast<TVARNOKFieldDef*>(TCollection::Items(Index));
    }
    // A new definition; "Field name missing" for an empty name. A definition
    // that fails (a size its type does not take) is not added.
    TVARNOKFieldDef* Add(const std::string& Name, platform::TFieldType DataType, int Size = 0,
                         bool Required = false, const std::string& DefaultValue = {},
                         const std::string& MinValue = {}, const std::string& MaxValue = {},
                         const std::string& Description = {}, TFieldCharCase CharCase = fcNoChange,
                         uint8_t Compression = 0);
    TVARNOKFieldDef* Add(int FieldNo, const std::string& Name, platform::TFieldType DataType,
                         int Size = 0, bool Required = false, const std::string& DefaultValue = {},
                         const std::string& MinValue = {}, const std::string& MaxValue = {},
                         const std::string& Description = {}, TFieldCharCase CharCase = fcNoChange,
                         uint8_t Compression = 0);
    TVARNOKFieldDef* AddFieldDef() { return static_cast<TVARNOKFieldDef*>(TCollection::Add()); }
    // "Field '%s' not found" when there is none.
    TVARNOKFieldDef* Find(const std::string& Name) const;
    // Brings the definitions up to date through the table's framework definitions.
    void Update();

protected:
    void SetItemName(platform::TCollectionItem* Item) override;
    // The per-item change notification stays an overload beside the whole refresh.
    using TDefCollection::Update;
};

class TVARNOKIndexDef : public platform::TNamedItem {
public:
    explicit TVARNOKIndexDef(platform::TCollection* Collection) : TNamedItem(Collection) {}

    // The ";"-separated key fields; empty for an expression index.
    std::string Fields() const;
    // Also makes the index a field index again.
    void SetFields(const std::string& Value);
    const std::string& DescFields() const { return FDescFields; }
    // A non-empty list makes the index descending.
    void SetDescFields(const std::string& Value);
    platform::TIndexOptions Options() const { return FOptions; }
    // Descending without descending fields makes every key field descending.
    void SetOptions(platform::TIndexOptions Value);
    TIndexCompression Compression() const { return FCompression; }
    void SetCompression(TIndexCompression Value) { FCompression = Value; }

    // "<Primary>" for the unnamed primary index.
    std::string GetDisplayName() const override;
    void Assign(const platform::TPersistent* Source) override;
    void AssignTo(platform::TPersistent& Dest) const override;

private:
    std::string FFields;
    std::string FDescFields;
    platform::TIndexOptions FOptions;
    TIndexCompression FCompression = icNone;
};

class TVARNOKIndexDefs : public platform::TDefCollection {
public:
    explicit TVARNOKIndexDefs(platform::TDataSet* DataSet);

    TVARNOKIndexDef* Items(int Index) const {
        return static_cast<TVARNOKIndexDef*>(TCollection::Items(Index));
    }
    // "Duplicate index name '%s'" when an index of that name (the empty one
    // included) exists.
    TVARNOKIndexDef* Add(const std::string& Name, const std::string& Fields,
                         platform::TIndexOptions Options, const std::string& DescFields = {},
                         TIndexCompression Compression = icNone);
    TVARNOKIndexDef* AddIndexDef() { return static_cast<TVARNOKIndexDef*>(TCollection::Add()); }
    // "Index '%s' not found" when there is none.
    TVARNOKIndexDef* Find(const std::string& Name) const;
    // The first index on exactly these fields, else the first whose field list
    // starts with them; descending and expression indexes never count, and with
    // CaseInsensitive only case-insensitive ones do. Null when none.
    TVARNOKIndexDef* GetIndexForFields(const std::string& Fields, bool CaseInsensitive);
    // As above, case-sensitive; "No index for fields '%s'" when there is none.
    TVARNOKIndexDef* FindIndexForFields(const std::string& Fields);
    // Refreshes the definitions from the table component.
    void Update();

protected:
    // The per-item change notification stays an overload beside the whole refresh.
    using TDefCollection::Update;
};

}  // namespace varnok4
