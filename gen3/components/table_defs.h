// The table component's restructure definitions: the new fields
// (`TRestructureFieldDefs`) and indexes (`TRestructureIndexDefs`) of
// `TVARNOKTable::AlterTable`. They carry what the platform's field and index
// definitions cannot: field numbers (a field keeps its values when its new
// definition carries the number of an old field), default, minimum and maximum
// texts, descriptions, character case and key packing.
//
// Invariants: names are unique in each list without regard to case; a field
// definition's size suits its type (`CheckFieldSize`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db_types.h"

namespace varnok3 {

class TVARNOKTable;
class TRestructureFieldDefs;
class TRestructureIndexDefs;

// String, bytes, varbytes and fixed-char fields take a size of 1 to 250, BCD a
// size (decimals) of at most 32, every other type 0; otherwise "Invalid field size".
void CheckFieldSize(platform::TFieldType DataType, int Size);

class TRestructureFieldDef {
public:
    TRestructureFieldDef(const TRestructureFieldDef&) = delete;
    TRestructureFieldDef& operator=(const TRestructureFieldDef&) = delete;

    TRestructureFieldDefs* Owner() const { return FOwner; }

    std::string Name;
    platform::TFieldType DataType = platform::ftUnknown;
    bool Required = false;
    uint16_t Size = 0;  // declared length; decimals of a BCD field; else 0
    int32_t FieldNo = 0;  // the old field whose values the field keeps; 0 for a new field
    std::string DefaultValue;
    std::string MinValue;
    std::string MaxValue;
    std::string Description;
    uint8_t CharCase = 0;  // 0 as entered, 1 lower case, 2 upper case

private:
    friend class TRestructureFieldDefs;
    explicit TRestructureFieldDef(TRestructureFieldDefs* Owner) : FOwner(Owner) {}
    TRestructureFieldDefs* FOwner;
};

class TRestructureFieldDefs {
public:
    explicit TRestructureFieldDefs(TVARNOKTable* Table) : FTable(Table) {}
    ~TRestructureFieldDefs() { Clear(); }
    TRestructureFieldDefs(const TRestructureFieldDefs&) = delete;
    TRestructureFieldDefs& operator=(const TRestructureFieldDefs&) = delete;

    TVARNOKTable* Table() const { return FTable; }
    // "Field name missing" for an empty name, "Duplicate field name '%s'" for a
    // name already in the list; then the size check and a new last definition.
    TRestructureFieldDef* Add(int32_t FieldNo, const std::string& Name, platform::TFieldType DataType, int Size,
                              bool Required, const std::string& DefaultValue = {}, const std::string& MinValue = {},
                              const std::string& MaxValue = {}, const std::string& Description = {},
                              uint8_t CharCase = 0);
    // A definition placed at Position (0..Count) after the size check.
    TRestructureFieldDef* Insert(int Position, int32_t FieldNo, const std::string& Name,
                                 platform::TFieldType DataType, int Size, bool Required,
                                 const std::string& DefaultValue = {}, const std::string& MinValue = {},
                                 const std::string& MaxValue = {}, const std::string& Description = {},
                                 uint8_t CharCase = 0);
    // Frees the definitions, last first.
    void Clear();
    // Frees the definition at Position.
    void Delete(int Position);
    int Count() const { return int(FItems.size()); }
    TRestructureFieldDef* Items(int Position) const;
    // Without regard to case; -1 when absent.
    int IndexOf(const std::string& Name) const;
    // "Field '%s' not found" when absent.
    TRestructureFieldDef* Find(const std::string& Name) const;

private:
    TVARNOKTable* FTable;  // not owned
    std::vector<std::unique_ptr<TRestructureFieldDef>> FItems;
};

class TRestructureIndexDef {
public:
    TRestructureIndexDef(const TRestructureIndexDef&) = delete;
    TRestructureIndexDef& operator=(const TRestructureIndexDef&) = delete;

    TRestructureIndexDefs* Owner() const { return FOwner; }

    std::string Name;
    std::string Fields;  // ";"-separated field names
    platform::TIndexOptions Options;
    uint8_t Compression = 0;  // key packing mode 0-3

private:
    friend class TRestructureIndexDefs;
    explicit TRestructureIndexDef(TRestructureIndexDefs* Owner) : FOwner(Owner) {}
    TRestructureIndexDefs* FOwner;
};

class TRestructureIndexDefs {
public:
    explicit TRestructureIndexDefs(TVARNOKTable* Table) : FTable(Table) {}
    ~TRestructureIndexDefs() { Clear(); }
    TRestructureIndexDefs(const TRestructureIndexDefs&) = delete;
    TRestructureIndexDefs& operator=(const TRestructureIndexDefs&) = delete;

    TVARNOKTable* Table() const { return FTable; }
    // "Duplicate index name '%s'" for a name already in the list.
    TRestructureIndexDef* Add(const std::string& Name, const std::string& Fields, platform::TIndexOptions Options,
                              uint8_t Compression = 0);
    // Copies of the other list's definitions, in order, in place of these.
    void Assign(const TRestructureIndexDefs& Other);
    void Clear();
    void Delete(int Position);
    int Count() const { return int(FItems.size()); }
    TRestructureIndexDef* Items(int Position) const;
    int IndexOf(const std::string& Name) const;

private:
    TVARNOKTable* FTable;  // not owned
    std::vector<std::unique_ptr<TRestructureIndexDef>> FItems;
};

}  // namespace varnok3
