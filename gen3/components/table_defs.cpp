// The table component's restructure definitions.
#include "gen3/components/table_defs.h"

#include "platform/component.h"
#include "platform/exceptions.h"
#include "platform/sametext.h"

namespace varnok3 {

using platform::DatabaseError;

// Keeps the ordered lists of field and index definitions from which a table restructure is
// encoded. Each list owns its definitions and hands out plain pointers that stay valid until the
// definition is deleted or its list is cleared. Field definitions enter through Insert, to which
// Add delegates after its name checks, and Insert applies the size check. Errors are raised
// through DatabaseError before the list changes, and names are compared without regard to case.
void CheckFieldSize(platform::TFieldType DataType, int Size) {
    bool valid = false;
    switch (DataType) {
        case platform::ftString:
        case platform::ftBytes:
        case platform::ftVarBytes:
        case platform::ftFixedChar:
            valid = Size >= 1 && Size <= 250;
            break;
        case platform::ftBCD:
            valid = Size >= 0 && Size <= 32;
            break;
        default:
            // A stray size on a type without one is refused here; EncodeSize would otherwise
            // ignore it silently.
            valid = Size == 0;
            break;
    }
    if (!valid) DatabaseError("Invalid field size");
}

// ---------------------------------------------------------------- fields

TRestructureFieldDef* TRestructureFieldDefs::Add(int32_t FieldNo, const std::string& Name,
                                                 platform::TFieldType DataType, int Size, bool Required,
                                                 const std::string& DefaultValue, const std::string& MinValue,
                                                 const std::string& MaxValue, const std::string& Description,
                                                 uint8_t CharCase) {
    // The name checks come before the size check in Insert, so an empty name is reported first
    // even when the size is wrong too.
    if (Name.empty()) DatabaseError("Field name missing");
    // The comparison ignores case, so "id" is refused when "ID" is present.
    if (IndexOf(Name) >= 0) DatabaseError("Duplicate field name '" + Name + "'");
    return Insert(Count(), FieldNo, Name, DataType, Size, Required, DefaultValue, MinValue, MaxValue, Description,
                  CharCase);
}

TRestructureFieldDef* TRestructureFieldDefs::Insert(int Position, int32_t FieldNo, const std::string& Name,
                                                    platform::TFieldType DataType, int Size, bool Required,
                                                    const std::string& DefaultValue, const std::string& MinValue,
                                                    const std::string& MaxValue, const std::string& Description,
                                                    uint8_t CharCase) {
    CheckFieldSize(DataType, Size);
    // Position may equal Count(), which appends. With three definitions 0 to 3 are accepted here,
    // while Items and Delete accept 0 to 2.
    if (Position < 0 || Position > Count()) DatabaseError("List index out of bounds (" + std::to_string(Position) + ")");
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not; hence the plain new.
    std::unique_ptr<TRestructureFieldDef> definition(new TRestructureFieldDef(this));
    definition->Name = Name;
    definition->DataType = DataType;
    definition->Required = Required;
    definition->Size = uint16_t(Size);
    definition->FieldNo = FieldNo;
    definition->DefaultValue = DefaultValue;
    definition->MinValue = MinValue;
    definition->MaxValue = MaxValue;
    definition->Description = Description;
    definition->CharCase = CharCase;
    // The pointer is taken before the move leaves definition empty. It survives later insertions,
    // because the vector moves its unique_ptrs and not the definitions.
    TRestructureFieldDef* result = definition.get();
    FItems.insert(FItems.begin() + Position, std::move(definition));
    return result;
}

// Popping from the back fixes the order of destruction, which vector::clear leaves open.
void TRestructureFieldDefs::Clear() {
    while (!FItems.empty()) FItems.pop_back();
}

// Later definitions move down one position, but their FieldNo stays, so the link to the old fields
// is kept.
void TRestructureFieldDefs::Delete(int Position) {
    if (Position < 0 || Position >= Count()) DatabaseError("List index out of bounds (" + std::to_string(Position) + ")");
    FItems.erase(FItems.begin() + Position);
}

// The list keeps ownership: callers may change the definition through the pointer but must not
// free it.
TRestructureFieldDef* TRestructureFieldDefs::Items(int Position) const {
    if (Position < 0 || Position >= Count()) DatabaseError("List index out of bounds (" + std::to_string(Position) + ")");
    return FItems[size_t(Position)].get();
}

// A linear scan that returns the first match; Add relies on the -1 to accept a new name.
int TRestructureFieldDefs::IndexOf(const std::string& Name) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (platform::SameText(FItems[i]->Name, Name)) return int(i);
    return -1;
}

// EncodeRestructureIndexDef uses this to turn key field names into numbers. The error leaves the
// method, so the position below is not negative.
TRestructureFieldDef* TRestructureFieldDefs::Find(const std::string& Name) const {
    const int position = IndexOf(Name);
    if (position < 0) DatabaseError("Field '" + Name + "' not found");
    return FItems[size_t(position)].get();
}

// ---------------------------------------------------------------- indexes

TRestructureIndexDef* TRestructureIndexDefs::Add(const std::string& Name, const std::string& Fields,
                                                 platform::TIndexOptions Options, uint8_t Compression) {
    // Unlike a field, an index may have an empty name, but only one can: a second empty name
    // counts as a duplicate.
    if (IndexOf(Name) >= 0) DatabaseError("Duplicate index name '" + Name + "'");
    std::unique_ptr<TRestructureIndexDef> definition(new TRestructureIndexDef(this));
    definition->Name = Name;
    definition->Fields = Fields;
    definition->Options = Options;
    definition->Compression = Compression;
    FItems.push_back(std::move(definition));
    // The pointer is read back from the list, since definition was emptied by the move.
    return FItems.back().get();
}

void TRestructureIndexDefs::Assign(const TRestructureIndexDefs& Other) {
    // Without this test Clear would free the very definitions that are about to be copied.
    if (&Other == this) return;
    Clear();
    // Add creates new definitions owned by this list, so the two lists share nothing afterwards.
    for (const auto& item : Other.FItems) Add(item->Name, item->Fields, item->Options, item->Compression);
}

void TRestructureIndexDefs::Clear() {
    while (!FItems.empty()) FItems.pop_back();
}

// Later indexes move down one position, which matters because AlterTable looks at position 0 for
// the primary index.
void TRestructureIndexDefs::Delete(int Position) {
    if (Position < 0 || Position >= Count()) DatabaseError("List index out of bounds (" + std::to_string(Position) + ")");
    FItems.erase(FItems.begin() + Position);
}

// AlterTable walks the list by position through this; the pointer is not owned by the caller.
TRestructureIndexDef* TRestructureIndexDefs::Items(int Position) const {
    if (Position < 0 || Position >= Count()) DatabaseError("List index out of bounds (" + std::to_string(Position) + ")");
    return FItems[size_t(Position)].get();
}

int TRestructureIndexDefs::IndexOf(const std::string& Name) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (platform::SameText(FItems[i]->Name, Name)) return int(i);
    return -1;
}

}  // namespace varnok3
