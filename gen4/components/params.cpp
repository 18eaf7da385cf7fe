// Parameters that carry values between the program and the engine.
#include "gen4/components/params.h"

#include <cstring>

#include "gen4/components/field_type_map.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/bcd.h"
#include "gen4/support/expr_tree.h"
#include "platform/component.h"
#include "platform/datetime.h"
#include "platform/params.h"
#include "platform/sametext.h"

namespace varnok4 {

using namespace platform;

namespace {

// A binary value of the buffer; bytes the buffer lacks read as 0.
template <typename T>
T ReadValue(std::span<const uint8_t> buffer) {
    T value{};
    // Copied rather than cast, because a field follows its one-byte null flag in the record and
    // may stand at an unaligned address.
    std::memcpy(&value, buffer.data(), std::min(sizeof value, buffer.size()));
    return value;
}

// The zero-terminated text of the buffer; never reads past it.
std::string ReadText(std::span<const uint8_t> buffer) {
    const char* text = reinterpret_cast<const char*>(buffer.data());
    return std::string(text, strnlen(text, buffer.size()));
}

// A range test, so it relies on the BLOB types standing together in the enumeration.
bool IsBlobReferenceType(TFieldType type) { return type >= ftBlob && type <= ftTypedBinary; }

}  // namespace

// ---------------------------------------------------------------- one parameter

TVARNOKParam& TVARNOKParam::Reference() const {
    if (FReference == nullptr) {
        // An item outside a TVARNOKParams collection, or one whose name is not found there,
        // becomes its own reference, so callers never need a null check.
        const auto* params = dynamic_cast<const TVARNOKParams*>(Collection());
        TVARNOKParam* first = params != nullptr ? params->FindParam(FName) : nullptr;
        FReference = first != nullptr ? first : const_cast<TVARNOKParam*>(this);
    }
    return *FReference;
}

void TVARNOKParam::SetName(const std::string& Value) {
    if (Value == FName) return;
    FName = Value;
    // Which items share a value changes with the name.
    FReference = nullptr;
    // Siblings may still point at this item under its old name; the notification lets the
    // collection drop those pointers in Update.
    Changed(false);
}

void TVARNOKParam::SetDataType(TFieldType Value) {
    TVARNOKParam& ref = Reference();
    // The new type reaches every item of the same name, since only the reference item's fields are
    // used. Clear leaves both the type and FBound as they are.
    ref.FDataType = Value;
    ref.Clear();
}

void TVARNOKParam::SetValue(const Variant& Value) {
    TVARNOKParam& ref = Reference();
    ref.FBound = !Value.IsEmpty();
    ref.FNull = Value.IsClear();
    // A type already set is kept even when the value is of another kind; nothing is converted
    // here. SetData relies on this to keep types such as ftFixedChar.
    if (ref.FDataType == ftUnknown) ref.FDataType = VarTypeToDataType(Value.Type());
    ref.FValue = Value;
}

void TVARNOKParam::Clear() {
    TVARNOKParam& ref = Reference();
    ref.FNull = true;
    ref.FValue = Variant();
}

bool TVARNOKParam::IsNull() const {
    const TVARNOKParam& ref = Reference();
    return ref.FNull || ref.FValue.IsClear();
}

void TVARNOKParam::SetTypeFromDescriptor(uint8_t EngineType, uint8_t SubType) {
    // The engine type gives the base type and the subtype only refines it; a subtype not listed
    // keeps the base. For a BLOB the subtype alone decides.
    TFieldType type = FieldTypeOfEngineType(EngineType);
    switch (EngineType) {
        case dtString:
            if (SubType == dstFixedChar) type = ftFixedChar;
            else if (SubType == dstWideChar) type = ftWideString;
            else if (SubType == dstGuid) type = ftGuid;
            break;
        case dtInteger:
            if (SubType == dstAutoInc) type = ftAutoInc;
            break;
        case dtFloat:
            if (SubType == dstMoney) type = ftCurrency;
            break;
        case dtBlob: type = FieldTypeOfBlobSubtype(SubType); break;
        default: break;
    }
    // This also clears the value, so the type has to be set before any data is given.
    SetDataType(type);
}

void TVARNOKParam::TypeError() const {
    DatabaseError("Field '" + FName + "' is of an " + (DataType() == ftUnknown ? "unknown" : "unsupported") +
                  " type");
}

void TVARNOKParam::SetData(std::span<const uint8_t> Buffer) {
    switch (DataType()) {
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftGuid:
        case ftMemo: SetValue(ReadText(Buffer)); return;
        case ftSmallint: SetValue(ReadValue<int16_t>(Buffer)); return;
        case ftAutoInc:
            // The engine assigns auto-increment numbers itself; as a parameter the value is a
            // plain integer, and the type changes for good. It must change before SetValue,
            // because changing it clears the value.
            SetDataType(ftInteger);
            [[fallthrough]];
        case ftInteger: SetValue(ReadValue<int32_t>(Buffer)); return;
        case ftWord: SetValue(ReadValue<uint16_t>(Buffer)); return;
        case ftBoolean: SetValue(ReadValue<int16_t>(Buffer) != 0); return;
        case ftFloat: SetValue(ReadValue<double>(Buffer)); return;
        case ftLargeint: SetValue(ReadValue<int64_t>(Buffer)); return;
        case ftCurrency:
            SetValue(Variant::FromCurrency(Variant(ReadValue<double>(Buffer)).ToCurrency()));
            return;
        case ftBCD: {
            TBcd bcd{};
            // A short buffer leaves the remaining bytes 0, and a longer one is cut at the size of
            // the BCD.
            std::memcpy(bcd.Bytes.data(), Buffer.data(), std::min(bcd.Bytes.size(), Buffer.size()));
            SetValue(Variant::FromCurrency(BCDToCurrency(bcd)));
            return;
        }
        case ftDate:
            // The field counts days, in the time stamp's day numbering, so the time part is 0.
            SetValue(Variant::FromDate(TimeStampToDateTime({0, ReadValue<int32_t>(Buffer)})));
            return;
        case ftTime:
            // The field counts milliseconds since midnight. DateDelta is the day number of
            // 1899-12-30, which brings the date part to 0: 43200000 gives 0.5, noon.
            SetValue(Variant::FromDate(TimeStampToDateTime({ReadValue<int32_t>(Buffer), DateDelta})));
            return;
        case ftDateTime:
            SetValue(Variant::FromDate(TimeStampToDateTime(MSecsToTimeStamp(ReadValue<double>(Buffer)))));
            return;
        case ftBytes:
        // Kept whole by the buffer's size, zero bytes included.
        case ftVarBytes: SetValue(Variant::Bytes(Buffer.data(), Buffer.size())); return;
        case ftBlob:
        case ftGraphic:
        case ftFmtMemo:
        case ftParadoxOle:
        case ftDBaseOle:
        case ftTypedBinary: {
            const size_t length = strnlen(reinterpret_cast<const char*>(Buffer.data()), Buffer.size());
            SetBlobData(Buffer.data(), length);
            return;
        }
        default: TypeError();
    }
}

void TVARNOKParam::SetBlobData(const uint8_t* Buffer, size_t Size) {
    // Buffer must not point into this parameter's present value: the type change clears that value
    // before the bytes are copied.
    SetDataType(ftBlob);
    SetValue(std::string(reinterpret_cast<const char*>(Buffer), Buffer != nullptr ? Size : 0));
}

void TVARNOKParam::SetEngineData(std::span<const uint8_t> Buffer) {
    // A BLOB field holds a length and an address instead of the bytes, so it can't go through
    // SetData.
    if (!IsBlobReferenceType(DataType())) {
        SetData(Buffer);
        return;
    }
    int32_t length = 0;
    const uint8_t* bytes = nullptr;
    // The length takes bytes 0 to 3 and the address starts at byte 4. A shorter buffer leaves both
    // at zero and gives an empty BLOB, not a null.
    if (Buffer.size() >= size_t(StoredBlobReferenceSize)) {
        std::memcpy(&length, Buffer.data(), sizeof length);
        std::memcpy(&bytes, Buffer.data() + sizeof length, sizeof bytes);
    }
    // A negative length counts as 0. The bytes are copied, so the memory behind the address need
    // only last through this call.
    SetBlobData(bytes, length > 0 ? size_t(length) : 0);
}

std::string TVARNOKParam::GetDisplayName() const {
    return FName.empty() ? TCollectionItem::GetDisplayName() : FName;
}

// ---------------------------------------------------------------- the collection

TVARNOKParams::TVARNOKParams(TPersistent* Owner) : TCollection(Owner, &MakeCollectionItem<TVARNOKParam>) {}

TVARNOKParam* TVARNOKParams::Items(int Index) const {
    // With items "A", "B" and "a", index 2 returns item 0. Code that needs the item's own name has
    // to use TCollection::Items instead.
    return &static_cast<TVARNOKParam*>(TCollection::Items(Index))->Reference();
}

TVARNOKParam* TVARNOKParams::FindParam(const std::string& Name) const {
    for (int i = 0; i < Count(); ++i) {
        // The base class's Items is needed here: this class's own would call Reference, which
        // calls FindParam again without end.
        auto* param = static_cast<TVARNOKParam*>(TCollection::Items(i));
        if (SameText(param->Name(), Name)) return param;
    }
    return nullptr;
}

TVARNOKParam* TVARNOKParams::ParamByName(const std::string& Name) const {
    TVARNOKParam* param = FindParam(Name);
    if (param == nullptr)
        DatabaseError("Parameter '" + Name + "' not found", dynamic_cast<const TComponent*>(GetOwner()));
    return param;
}

void TVARNOKParams::SetFromDescriptors(uint16_t Count, const TFieldDescriptor* Descriptors,
                                       const uint8_t* RecordBuffer) {
    BeginUpdate();
    try {
        Clear();
        for (uint16_t i = 0; i < Count; ++i) {
            const TFieldDescriptor& descriptor = Descriptors[i];
            TVARNOKParam* param = Add();
            // The name comes first because it decides which item receives the type and value. With
            // descriptors "ID" and "id", the second sets the type and value of the first item, so
            // the last one wins.
            param->SetName(descriptor.Name());
            param->SetTypeFromDescriptor(descriptor.Type(), descriptor.Subtype());
            // The flag byte stands at the null offset and the value right after it: a 4-byte field
            // at offset 0 fills bytes 1 to 4. No length is passed, so the caller must make sure
            // the record covers every descriptor.
            const uint8_t* field = RecordBuffer + descriptor.NullOffset();
            if (field[0] == 1) param->SetEngineData({field + 1, descriptor.PhysicalSize()});
            else param->Clear();
        }
    } catch (...) {
        // Each BeginUpdate needs its EndUpdate, also when a field raises an error; otherwise the
        // collection would stay in its updating state.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TVARNOKParams::Update(TCollectionItem*) {
    // All items are reset whichever one changed: deleting the first "A" makes the next "A" the
    // reference, and a kept pointer would lead to a freed item.
    for (int i = 0; i < Count(); ++i) static_cast<TVARNOKParam*>(TCollection::Items(i))->FReference = nullptr;
}

}  // namespace varnok4
