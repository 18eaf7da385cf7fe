// Parameter values: record and engine forms out, typed access, assignment,
// comparison and the older binary form.
#include <cstring>

#include "gen4/components/field_type_map.h"
#include "gen4/components/params.h"
#include "gen4/components/query.h"
#include "gen4/components/table.h"
#include "gen4/support/bcd.h"
#include "gen4/support/expr_tree.h"
#include "gen4/support/field_types.h"
#include "platform/component.h"
#include "platform/datetime.h"
#include "platform/fields.h"
#include "platform/params.h"
#include "platform/stream.h"
#include "platform/strings.h"

namespace varnok4 {

using namespace platform;

namespace {

// Texts longer than this travel to the engine as memo BLOBs.
constexpr size_t MaxInlineText = 512;
constexpr uint8_t BcdScale = 4;

// Depends on the enumerators from ftBlob to ftTypedBinary standing side by side; a type placed
// between them is treated as a BLOB everywhere below.
bool IsReferenceBlobType(TFieldType type) { return type >= ftBlob && type <= ftTypedBinary; }

bool IsLongTextType(TFieldType type) { return type == ftString || type == ftFixedChar || type == ftWideString; }

// The types the record format has no place for.
bool IsUnsupportedType(TFieldType type) {
    switch (type) {
        case ftCursor:
        case ftADT:
        case ftArray:
        case ftReference:
        case ftDataSet:
        case ftOraBlob:
        case ftOraClob:
        case ftVariant:
        case ftInterface:
        case ftIDispatch: return true;
        // Whatever the enumeration holds after ftGuid is refused too, so a type appended there
        // stays unsupported until this line changes.
        default: return type > ftGuid;
    }
}

// The value as text; a byte array gives its bytes.
std::string ValueText(const Variant& value) {
    // Building from iterators keeps zero bytes inside the array; going through a C string would
    // cut the value at the first one.
    if (value.IsArray()) {
        const std::vector<uint8_t> bytes = value.ToBytes();
        return std::string(bytes.begin(), bytes.end());
    }
    return value.ToString();
}

template <typename T>
void WriteValue(uint8_t* buffer, T value) {
    // Copies byte by byte because the target may be unaligned: GetEngineData writes a pointer at
    // offset 4. The byte order is the machine's own.
    std::memcpy(buffer, &value, sizeof value);
}

}  // namespace

// ---------------------------------------------------------------- record and engine forms

int TVARNOKParam::GetDataSize() const {
    // Must agree with GetData case by case: a caller sizes its buffer with this result, and
    // GetData writes without knowing the capacity.
    const TFieldType type = DataType();
    if (type == ftUnknown || IsUnsupportedType(type)) TypeError();
    switch (type) {
        case ftSmallint:
        case ftWord:
        // A boolean takes two bytes like the small integers, since GetData writes it as an
        // int16_t.
        case ftBoolean: return 2;
        case ftInteger:
        case ftAutoInc:
        case ftDate:
        // A date or a time is one half of a timestamp, hence four bytes, while ftDateTime needs
        // eight for the combined value.
        case ftTime: return 4;
        case ftFloat:
        case ftCurrency:
        case ftDateTime:
        case ftLargeint: return 8;
        case ftBCD: return int(BcdValueSize);
        case ftBytes:
        case ftVarBytes: return int(Value().ToBytes().size());
        // Leaves the switch before the BLOB test in the default branch, so a memo is counted with
        // its terminator: "abc" takes 4 bytes as ftMemo and 3 as ftBlob.
        case ftMemo: break;
        default:
            if (IsReferenceBlobType(type)) return int(ValueText(Value()).size());
            break;
    }
    // Texts and memos end with a zero byte, so an empty text still takes one byte.
    return int(ValueText(Value()).size() + 1);
}

// Buffer must have room for GetDataSize() bytes. The switch mirrors the one there, and a change to
// the width of one case has to be made in both.
void TVARNOKParam::GetData(uint8_t* Buffer) const {
    const TFieldType type = DataType();
    if (type == ftUnknown || IsUnsupportedType(type)) TypeError();
    const Variant& value = Value();
    switch (type) {
        case ftSmallint: WriteValue(Buffer, int16_t(value.ToInteger())); return;
        // The cast keeps the low 16 bits without a range check; in the ftWord case below, 70000 is
        // written as 4464.
        case ftWord: WriteValue(Buffer, uint16_t(value.ToInteger())); return;
        case ftBoolean: WriteValue(Buffer, int16_t(value.ToBool() ? 1 : 0)); return;
        case ftInteger:
        case ftAutoInc: WriteValue(Buffer, int32_t(value.ToInteger())); return;
        case ftDate: WriteValue(Buffer, DateTimeToTimeStamp(value.ToDateTime()).Date); return;
        case ftTime: WriteValue(Buffer, DateTimeToTimeStamp(value.ToDateTime()).Time); return;
        case ftFloat:
        case ftCurrency: WriteValue(Buffer, value.ToDouble()); return;
        case ftDateTime:
            // Both halves of the timestamp are folded into one count of milliseconds, unlike
            // ftDate and ftTime, which each write one half.
            WriteValue(Buffer, TimeStampToMSecs(DateTimeToTimeStamp(value.ToDateTime())));
            return;
        case ftLargeint: WriteValue(Buffer, value.ToInt64()); return;
        case ftBCD: WriteBcd(CurrencyToBCD(value.ToCurrency(), TDecimalScale{BcdScale}), Buffer); return;
        case ftBytes:
        case ftVarBytes: {
            const std::vector<uint8_t> bytes = value.ToBytes();
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for a length of zero.
            if (!bytes.empty()) std::memcpy(Buffer, bytes.data(), bytes.size());
            return;
        }
        case ftMemo: break;
        default:
            if (IsReferenceBlobType(type)) {
                const std::string bytes = ValueText(value);
                if (!bytes.empty()) std::memcpy(Buffer, bytes.data(), bytes.size());
                return;
            }
            break;
    }
    const std::string text = ValueText(value);
    // The length comes from size() and not from a search for the terminator, so zero bytes inside
    // the text are copied as well; the extra byte is the terminator.
    std::memcpy(Buffer, text.c_str(), text.size() + 1);
}

namespace {

// A value the engine takes by reference: an int32 length and the address of a copy.
bool TravelsByReference(TFieldType type, const Variant& value) {
    // BLOB types go by reference whatever their length, even when null. For the long text types
    // the length decides: 512 bytes stay in the record, 513 go by reference. IsClear is tested
    // first so that a value without content is not converted to text.
    if (IsReferenceBlobType(type)) return true;
    return IsLongTextType(type) && !value.IsClear() && ValueText(value).size() > MaxInlineText;
}

}  // namespace

int TVARNOKParam::EngineDataSize() const {
    // Uses the same test as GetEngineData, so the announced size fits what is written: a length
    // and an address for a reference, otherwise the plain record form.
    if (TravelsByReference(DataType(), Value())) return StoredBlobReferenceSize;
    return GetDataSize();
}

void TVARNOKParam::GetEngineData(uint8_t* Buffer) const {
    if (!TravelsByReference(DataType(), Value())) {
        GetData(Buffer);
        return;
    }
    // The copy passes to whoever receives the buffer: its address is stored nowhere else, and it
    // was allocated with new[], so it must be released with delete[]. Each call makes a new copy,
    // so writing into the same buffer twice loses the first address.
    const std::string bytes = ValueText(Value());
    // One byte more than the value for a closing zero. The length written below leaves that byte
    // out: "abc" allocates 4 bytes and reports 3.
    auto copy = std::make_unique<uint8_t[]>(bytes.size() + 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    copy[bytes.size()] = 0;
    WriteValue(Buffer, int32_t(bytes.size()));
    // The unique_ptr lets go in the last step, so an exception from the allocation or the copying
    // leaks nothing.
    WriteValue(Buffer + sizeof(int32_t), copy.release());
}

namespace {

// A text too long for the record travels as a memo BLOB.
bool TravelsAsMemo(TFieldType type, const Variant& value) {
    // BLOB types are excluded because they already have an engine type of their own; this picks
    // out the texts whose type must change because of their length.
    return !IsReferenceBlobType(type) && TravelsByReference(type, value);
}

}  // namespace

uint8_t TVARNOKParam::EngineDataType() const {
    // Type, subtype, size and data all rest on TravelsByReference and have to agree. An ftString
    // of 600 bytes reports dtBlob and dstMemo with a reference; one of 500 bytes keeps its string
    // type and is written inline.
    if (TravelsAsMemo(DataType(), Value())) return dtBlob;
    return EngineFieldType(DataType()).DataType;
}

uint8_t TVARNOKParam::EngineSubType() const {
    if (TravelsAsMemo(DataType(), Value())) return dstMemo;
    return EngineFieldType(DataType()).SubType;
}

// ---------------------------------------------------------------- typed access

void TVARNOKParam::SetAsSmallInt(int16_t Value) {
    // In this and the following setters Value is the argument, which hides the Value() method.
    SetDataType(ftSmallint);
    SetValue(Value);
}

void TVARNOKParam::SetAsInteger(int32_t Value) {
    SetDataType(ftInteger);
    SetValue(Value);
}

void TVARNOKParam::SetAsWord(uint16_t Value) {
    SetDataType(ftWord);
    SetValue(Value);
}

void TVARNOKParam::SetAsBoolean(bool Value) {
    SetDataType(ftBoolean);
    SetValue(Value);
}

void TVARNOKParam::SetAsFloat(double Value) {
    SetDataType(ftFloat);
    SetValue(Value);
}

void TVARNOKParam::SetAsCurrency(int64_t Value) {
    SetDataType(ftCurrency);
    // The int64_t is the raw form of a currency amount. Passed straight to SetValue it would be
    // taken for a whole number, as in SetAsLargeInt.
    SetValue(Variant::FromCurrency(Value));
}

void TVARNOKParam::SetAsBCD(int64_t Value) {
    SetDataType(ftBCD);
    // Builds the same variant as SetAsCurrency; the data type makes the difference later, when
    // GetData writes a double for ftCurrency and a BCD for ftBCD.
    SetValue(Variant::FromCurrency(Value));
}

void TVARNOKParam::SetAsDate(double Value) {
    SetDataType(ftDate);
    // Date, time and date-time are handed over alike as a date variant. The data type tells
    // GetData which part of the timestamp to write.
    SetValue(Variant::FromDate(Value));
}

void TVARNOKParam::SetAsTime(double Value) {
    SetDataType(ftTime);
    SetValue(Variant::FromDate(Value));
}

void TVARNOKParam::SetAsDateTime(double Value) {
    SetDataType(ftDateTime);
    SetValue(Variant::FromDate(Value));
}

void TVARNOKParam::SetAsLargeInt(int64_t Value) {
    SetDataType(ftLargeint);
    SetValue(Value);
}

void TVARNOKParam::SetAsMemo(const std::string& Value) {
    // Memo and BLOB take the same string; the type decides whether GetData adds a terminator.
    SetDataType(ftMemo);
    SetValue(Value);
}

void TVARNOKParam::SetAsBlob(const std::string& Value) {
    SetDataType(ftBlob);
    SetValue(Value);
}

// The typed getters turn null into zero, false or an empty text, so a caller that must tell null
// from a real zero has to ask IsNull() first.
int16_t TVARNOKParam::AsSmallInt() const { return IsNull() ? 0 : int16_t(Value().ToInteger()); }
int32_t TVARNOKParam::AsInteger() const { return IsNull() ? 0 : Value().ToInteger(); }
uint16_t TVARNOKParam::AsWord() const { return IsNull() ? 0 : uint16_t(Value().ToInteger()); }
bool TVARNOKParam::AsBoolean() const { return IsNull() ? false : Value().ToBool(); }
double TVARNOKParam::AsFloat() const { return IsNull() ? 0 : Value().ToDouble(); }
// Returns the raw integer form that SetAsCurrency takes, not a rounded amount; AsBCD does the
// same.
int64_t TVARNOKParam::AsCurrency() const { return IsNull() ? 0 : Value().ToCurrency(); }
int64_t TVARNOKParam::AsBCD() const { return IsNull() ? 0 : Value().ToCurrency(); }
double TVARNOKParam::AsDate() const { return IsNull() ? 0 : Value().ToDateTime(); }
double TVARNOKParam::AsTime() const { return IsNull() ? 0 : Value().ToDateTime(); }
double TVARNOKParam::AsDateTime() const { return IsNull() ? 0 : Value().ToDateTime(); }
int64_t TVARNOKParam::AsLargeInt() const { return IsNull() ? 0 : Value().ToInt64(); }
std::string TVARNOKParam::AsMemo() const { return AsString(); }
std::string TVARNOKParam::AsBlob() const { return AsString(); }
// Also serves AsMemo and AsBlob. A byte array comes back as its bytes, so the result can contain
// zeros and is not necessarily readable text.
std::string TVARNOKParam::AsString() const { return IsNull() ? std::string() : ValueText(Value()); }

// ---------------------------------------------------------------- assignment

void TVARNOKParam::AssignField(const TField* Field) {
    // Without a field the parameter keeps its name, type, value and bound state.
    if (Field == nullptr) return;
    TFieldType type = Field->DataType();
    // A fixed-length string field is told apart by its class, not by its data type. A memo field
    // with a Size over 512 becomes ftString, which lets the actual length decide: a value of 20
    // bytes then travels inline, while ftMemo would go by reference.
    if (const auto* text = dynamic_cast<const TStringField*>(Field); text != nullptr && text->FixedChar())
        type = ftFixedChar;
    else if (type == ftMemo && Field->Size() > int(MaxInlineText))
        type = ftString;
    SetName(Field->FieldName());
    SetDataType(type);
    const Variant value = Field->Value();
    if (value.IsNull()) Clear();
    else SetValue(value);
    // Marks the value as given. SetParamsFromMaster in the query clears this mark again after
    // calling here.
    SetBound(true);
}

namespace {

// The bytes a table or query component writes for itself; false for other sources.
bool SaveComponentStream(const TPersistent* Source, std::string& bytes) {
    // When the result is false, bytes is left as it was. A null Source fails both casts and ends
    // there too.
    TMemoryStream stream;
    // Saving reads the component's records; it does not change what Assign copies from.
    auto* source = const_cast<TPersistent*>(Source);
    if (auto* table = dynamic_cast<TVARNOKTable*>(source)) table->SaveToStream(stream);
    else if (auto* query = dynamic_cast<TVARNOKQuery*>(source)) query->SaveToStream(stream);
    else return false;
    // Copied out because the memory belongs to the local stream and goes with it on return.
    bytes.assign(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    return true;
}

}  // namespace

void TVARNOKParam::Assign(const TPersistent* Source) {
    // The name first: the value belongs to the item that name shares it with.
    const auto takeOver = [this](const auto& param) {
        SetName(param.Name());
        SetDataType(param.DataType());
        if (param.IsNull()) Clear();
        else SetValue(param.Value());
        SetBound(param.Bound());
    };
    // The source kinds are tried in turn and the first match wins. A null Source matches none of
    // them and reaches the inherited Assign at the end.
    if (const auto* param = dynamic_cast<const TVARNOKParam*>(Source)) {
        // Assigning a parameter to itself is skipped, since takeOver would hand references to its
        // own name and value to its own setters.
        if (param != this) takeOver(*param);
        return;
    }
    if (const auto* param = dynamic_cast<const TParam*>(Source)) {
        takeOver(*param);
        return;
    }
    if (const auto* field = dynamic_cast<const TField*>(Source)) {
        AssignField(field);
        return;
    }
    if (const auto* lines = dynamic_cast<const TStrings*>(Source)) {
        SetAsMemo(lines->Text());
        return;
    }
    // The saved records become the BLOB value; AssignTo loads such bytes back into a table or
    // query. This is tested before the general stream interface, which would label them ftGraphic.
    if (std::string bytes; SaveComponentStream(Source, bytes)) {
        SetDataType(ftBlob);
        SetValue(bytes);
        return;
    }
    // A cross-cast: the interface is looked up on the object's real class, and any source offering
    // it is stored as ftGraphic.
    if (auto* persist = dynamic_cast<IStreamPersist*>(const_cast<TPersistent*>(Source))) {
        TMemoryStream stream;
        persist->SaveToStream(stream);
        SetDataType(ftGraphic);
        SetValue(std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())));
        return;
    }
    TCollectionItem::Assign(Source);
}

void TVARNOKParam::AssignTo(TPersistent& Dest) const {
    if (auto* field = dynamic_cast<TField*>(&Dest)) {
        // IsNull() decides, so the field receives a proper Null variant whatever the parameter
        // holds at that moment.
        field->SetValue(IsNull() ? Variant::Null() : Value());
        return;
    }
    if (auto* param = dynamic_cast<TParam*>(&Dest)) {
        TCollection* collection = param->Collection();
        // Groups the four changes into one update of the collection. EndUpdate must also run when
        // a setter throws, or the collection would stay in its updating state. A parameter outside
        // a collection has nothing to bracket.
        if (collection != nullptr) collection->BeginUpdate();
        try {
            param->SetDataType(DataType());
            if (IsNull()) param->Clear();
            else param->SetValue(Value());
            param->SetBound(Bound());
            param->SetName(Name());
        } catch (...) {
            if (collection != nullptr) collection->EndUpdate();
            throw;
        }
        if (collection != nullptr) collection->EndUpdate();
        return;
    }
    TVARNOKTable* table = dynamic_cast<TVARNOKTable*>(&Dest);
    TVARNOKQuery* query = table == nullptr ? dynamic_cast<TVARNOKQuery*>(&Dest) : nullptr;
    if (table != nullptr || query != nullptr) {
        const std::string bytes = AsString();
        TMemoryStream stream;
        // A null or empty value writes nothing, and the component is then asked to load from an
        // empty stream.
        if (!bytes.empty()) stream.WriteBuffer(bytes.data(), int32_t(bytes.size()));
        // Writing left the position at the end, where loading would find no data.
        stream.SetPosition(0);
        if (table != nullptr) table->LoadFromStream(stream);
        else query->LoadFromStream(stream);
        return;
    }
    TCollectionItem::AssignTo(Dest);
}

// ---------------------------------------------------------------- the collection

void TVARNOKParams::AssignValues(const TVARNOKParams& Source) {
    for (int i = 0; i < Source.Count(); ++i) {
        const auto* item = static_cast<const TVARNOKParam*>(Source.TCollection::Items(i));
        // Matches by name, not by place, and takes type and bound state along with the value. With
        // A and B in Source and B and C here, B changes, C keeps its value and A is ignored.
        if (TVARNOKParam* target = FindParam(item->Name())) target->Assign(Source.Items(i));
    }
}

bool TVARNOKParams::IsEqual(const TVARNOKParams& Other) const {
    if (Count() != Other.Count()) return false;
    for (int i = 0; i < Count(); ++i) {
        // Compares place by place, so the same parameters in another order count as different.
        const auto* mine = static_cast<const TVARNOKParam*>(TCollection::Items(i));
        const auto* theirs = static_cast<const TVARNOKParam*>(Other.TCollection::Items(i));
        const Variant& a = mine->Value();
        const Variant& b = theirs->Value();
        // The variant types are compared first, so an integer 1 and a floating 1.0 differ, and ==
        // below sees two values of the same type. Two empty values are taken as equal without
        // calling it.
        if (a.Type() != b.Type()) return false;
        if (!a.IsEmpty() && !(a == b)) return false;
        if (mine->Name() != theirs->Name() || mine->DataType() != theirs->DataType() ||
            mine->IsNull() != theirs->IsNull() || mine->Bound() != theirs->Bound())
            return false;
    }
    return true;
}

void TVARNOKParams::AssignTo(TPersistent& Dest) const {
    if (auto* params = dynamic_cast<TVARNOKParams*>(&Dest)) {
        // Turns the call round so that the destination does the copying through its own Assign.
        params->Assign(this);
        return;
    }
    TCollection::AssignTo(Dest);
}

bool TVARNOKParams::ShouldStore(const TVARNOKParams* Ancestor) const {
    // With an ancestor, the parameters are stored when they differ from it, even if this
    // collection is empty; without one, as soon as there is a parameter.
    if (Ancestor != nullptr) return !IsEqual(*Ancestor);
    return Count() > 0;
}

// ---------------------------------------------------------------- the older binary form

namespace {

// Reads the stream's remaining bytes with every length checked against what
// is left, so no stored count can make the reader allocate or copy more than
// the stream holds.
class TBoundedReader {
public:
    explicit TBoundedReader(TStream& stream) : Stream(stream) {
        const int64_t size = stream.Size();
        const int64_t position = stream.Position();
        // Counts from the current position, so data before it is left alone; a position past the
        // end gives zero instead of a negative rest.
        Remaining = size > position ? size - position : 0;
    }

    void Bytes(void* buffer, int64_t count) {
        if (count < 0 || count > Remaining) throw EStreamError("Stream read error");
        if (count > 0) Stream.ReadBuffer(buffer, int32_t(count));
        Remaining -= count;
    }
    int32_t Int32() {
        uint8_t b[4];
        Bytes(b, 4);
        // Puts the low byte first whatever the machine's order: 2C 01 00 00 gives 300. The
        // unsigned casts keep the shift of the top byte out of the sign bit.
        return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }
    uint8_t Byte() {
        uint8_t b;
        Bytes(&b, 1);
        return b;
    }
    std::string Text(int32_t length) {
        // Bytes makes the same check, but only after the string would have been allocated.
        if (length < 0 || length > Remaining) throw EStreamError("Stream read error");
        std::string text(size_t(length), '\0');
        Bytes(text.data(), length);
        return text;
    }

private:
    TStream& Stream;
    int64_t Remaining = 0;
};

}  // namespace

void TVARNOKParams::ReadBinaryData(TStream& Stream) {
    // The form is an int32 count, then per parameter: name length and name, a type byte, value
    // length and value unless the type is ftUnknown, a null byte and a bound byte. One unnamed
    // parameter of unknown type thus takes 4 + 4 + 1 + 1 + 1 = 11 bytes.
    BeginUpdate();
    try {
        Clear();
        TBoundedReader reader(Stream);
        const int32_t count = reader.Int32();
        // A negative count reads as an empty collection. One that is too large fails in the reader
        // once the bytes run out, as each parameter needs at least seven.
        for (int32_t i = 0; i < count; ++i) {
            TVARNOKParam* param = Add();
            param->SetName(reader.Text(reader.Int32()));
            const uint8_t type = reader.Byte();
            // Checked before the cast, so that no number outside the enumeration becomes a field
            // type.
            if (type >= FieldTypeCount) throw EStreamError("Stream read error");
            param->SetDataType(TFieldType(type));
            if (type != ftUnknown) {
                const std::string value = reader.Text(reader.Int32());
                const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
                // BLOB bytes are taken as they are; other types are handed to SetData together
                // with their stored length.
                if (IsReferenceBlobType(TFieldType(type))) param->SetBlobData(bytes, value.size());
                else param->SetData({bytes, value.size()});
            }
            // The null byte follows the value, so a null parameter's stored value is still read to
            // keep the stream in step, then replaced.
            if (reader.Byte() != 0) param->SetValue(Variant::Null());
            param->SetBound(reader.Byte() != 0);
        }
    } catch (...) {
        // A failed read leaves the collection empty instead of half filled; the previous
        // parameters are already gone.
        Clear();
        EndUpdate();
        throw;
    }
    EndUpdate();
}

}  // namespace varnok4
