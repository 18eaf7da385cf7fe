/*
 * Moves column values between a dataset's record and the typed accessors (string, number, date,
 * bytes, variant), and keeps the list of a dataset's fields. A read goes from an accessor through
 * `GetData` to the dataset, and a write goes through `SetData`, where a null buffer means a null
 * value. BLOB fields instead read and write through streams made by `CreateBlobStream`. While
 * `OnValidate` runs, `GetData` answers from the proposed value instead of the record. A field and
 * its `TFields` list point at each other, so attaching, detaching and destroying must update both
 * sides. Properties that shape the record can change only while the dataset is inactive.
 */
#include "platform/fields.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/datefmt.h"
#include "platform/datetext.h"
#include "platform/dataset.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"
#include "platform/numtext.h"
#include "platform/sametext.h"
#include "platform/stream.h"

namespace platform {

namespace {

// Read from the global settings on each call, so a changed separator takes effect at the next
// conversion. Text reading and writing both use it, which lets `SetAsString` parse what `AsString`
// produced.
char Sep() { return FormatSettings.DecimalSeparator; }

// A money amount in the user's currency form, for display.
std::string CurrencyText(int64_t tenThousandths, const TFormatSettings& s) {
    // The amount carries four decimal digits, so showing more than four would add nothing. `unit`
    // is the number of ten-thousandths in the last digit shown: 100 for two decimals, 1 for four.
    int decimals = s.CurrencyDecimals > 4 ? 4 : s.CurrencyDecimals;
    int64_t unit = 1;
    for (int i = decimals; i < 4; ++i) unit *= 10;
    const bool negative = tenThousandths < 0;
    // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
    // counterpart and negating it as a signed value would overflow.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(tenThousandths) : static_cast<uint64_t>(tenThousandths);
    // With two decimals, 12.3456 arrives as 123456, becomes (123456 + 50) / 100 = 1235, and is
    // then split by `scale` = 100 into "12" and "35".
    magnitude = (magnitude + unit / 2) / unit;  // half away from zero
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    std::string digits = std::to_string(magnitude / scale);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A separator goes before a digit when the number of digits left is a multiple of three:
        // for "1234567" that is at positions 1 and 4, giving 1,234,567. A separator of zero turns
        // grouping off.
        if (i > 0 && (digits.size() - i) % 3 == 0 && s.ThousandSeparator != 0) grouped += s.ThousandSeparator;
        grouped += digits[i];
    }
    if (decimals > 0) {
        std::string frac = std::to_string(magnitude % scale);
        grouped += s.DecimalSeparator;
        // The remainder loses its leading zeros as a number, so they are put back: 1.05 leaves 5,
        // which must be written as "05".
        grouped += std::string(static_cast<size_t>(decimals) - frac.size(), '0') + frac;
    }
    const std::string& c = s.CurrencyString;
    // The sign is judged after rounding: with two decimals, -0.0040 rounds to zero and takes the
    // positive form, so a negative zero is not shown.
    if (!negative || magnitude == 0) {
        switch (s.CurrencyFormat) {
            case 1: return grouped + c;
            case 2: return c + " " + grouped;
            case 3: return grouped + " " + c;
            default: return c + grouped;
        }
    }
    const std::string& n = grouped;
    // For -1234.50 with "$" as currency string, format 0 gives ($1,234.50), format 5 gives
    // -1,234.50$ and format 12 gives $ -1,234.50. A value outside 0 to 14 takes the last form,
    // with the amount, a space and the currency string in parentheses.
    switch (s.NegCurrFormat) {
        case 0: return "(" + c + n + ")";
        case 1: return "-" + c + n;
        case 2: return c + "-" + n;
        case 3: return c + n + "-";
        case 4: return "(" + n + c + ")";
        case 5: return "-" + n + c;
        case 6: return n + "-" + c;
        case 7: return n + c + "-";
        case 8: return "-" + n + " " + c;
        case 9: return "-" + c + " " + n;
        case 10: return n + " " + c + "-";
        case 11: return c + " " + n + "-";
        case 12: return c + " -" + n;
        case 13: return n + "- " + c;
        case 14: return "(" + c + " " + n + ")";
        default: return "(" + n + " " + c + ")";
    }
}

// Rounds to a whole number and turns a failed conversion into `EConvertError`. `what` names the
// target type in the message. Callers with a narrower target must still check their own range
// afterwards.
int64_t RoundToInt64OrThrow(long double value, const char* what) {
    int64_t r;
    if (!TryRoundToInt64(value, r)) throw EConvertError(std::string("Value out of range for ") + what);
    return r;
}

}  // namespace

// ================================================================ TField

TField::TField(TComponent* AOwner) : TComponent(AOwner) {}

// Unlinks the field from its dataset and its lookup dataset before destruction goes further, while
// the object is still whole for anyone who receives the field list event.
void TField::BeforeDestruction() {
    TComponent::BeforeDestruction();
    if (FDataSet != nullptr) FDataSet->FFields->Remove(this);
    // `Remove` clears this pointer only when it finds the field in the list, so it is cleared here
    // for the other case too.
    FDataSet = nullptr;
    if (FLookupDataSet != nullptr) RemoveFreeNotification(FLookupDataSet);
    FLookupDataSet = nullptr;
}

TField::~TField() {
    // Covers a field destroyed without `BeforeDestruction` having run, which would leave a
    // dangling pointer in the list. After a normal teardown `FDataSet` is already null and nothing
    // happens.
    if (FDataSet != nullptr) FDataSet->FFields->Remove(this);
}

// Drops the lookup pointer when that dataset is destroyed first. This relies on the
// `FreeNotification` registration made in `SetLookupDataSet`.
void TField::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FLookupDataSet) FLookupDataSet = nullptr;
}

// Guards the properties that must not change under an open dataset. A field without a dataset may
// be changed freely.
void TField::CheckInactive() const {
    if (FDataSet != nullptr) FDataSet->CheckInactive();
}

void TField::SetFieldName(const std::string& Value) {
    if (Value == FFieldName) return;
    CheckInactive();
    if (FDataSet != nullptr) {
        TField* other = FDataSet->FFields->FindField(Value);
        // `FindField` ignores case, so it can return this very field when only the case of its
        // name changes, as from "id" to "ID". That is allowed.
        if (other != nullptr && other != this) DatabaseError("Duplicate field name '" + Value + "'", FDataSet);
    }
    FFieldName = Value;
}

void TField::SetFieldKind(TFieldKind Value) {
    if (Value == FFieldKind) return;
    CheckInactive();
    FFieldKind = Value;
}

// Moves the field to another dataset, or detaches it when `Value` is null. Both datasets must be
// inactive, and every check comes before the first change, so a refused move leaves the field
// where it was.
void TField::SetDataSet(TDataSet* Value) {
    if (Value == FDataSet) return;
    if (FDataSet != nullptr) FDataSet->CheckInactive();
    if (Value != nullptr) {
        Value->CheckInactive();
        if (Value->FFields->FindField(FFieldName) != nullptr)
            DatabaseError("Duplicate field name '" + FFieldName + "'", Value);
    }
    if (FDataSet != nullptr) FDataSet->FFields->Remove(this);
    // Set before `Add`, since `Add` does not set it and sends the list change event at once. A
    // listener then finds the field already pointing at its new dataset.
    FDataSet = Value;
    if (Value != nullptr) Value->FFields->Add(this);
}

void TField::SetSize(int Value) {
    if (Value == FSize) return;
    CheckInactive();
    FSize = Value;
}

// Visibility, label and width affect presentation only, so these setters work on an open dataset
// too. They send a layout event and do not check for inactivity.
void TField::SetVisible(bool Value) {
    if (Value == FVisible) return;
    FVisible = Value;
    if (FDataSet != nullptr) FDataSet->DataEvent(deLayoutChange);
}

void TField::SetDisplayLabel(const std::string& Value) {
    if (Value == FDisplayLabel) return;
    // A label equal to the field name is stored as empty, so no separate label is kept that would
    // stay behind when the field is renamed.
    FDisplayLabel = Value == FFieldName ? std::string() : Value;
    if (FDataSet != nullptr) FDataSet->DataEvent(deLayoutChange);
}

void TField::SetDisplayWidth(int Value) {
    if (Value == FDisplayWidth) return;
    FDisplayWidth = Value;
    if (FDataSet != nullptr) FDataSet->DataEvent(deLayoutChange);
}

void TField::SetLookupDataSet(TDataSet* Value) {
    if (Value == FLookupDataSet) return;
    CheckInactive();
    // Only the direct loop is caught here, where a field would look up in the dataset it belongs
    // to. A longer loop through other datasets is not examined.
    if (Value == FDataSet && Value != nullptr) DatabaseError("Circular data links are not allowed", FDataSet);
    if (FLookupDataSet != nullptr) RemoveFreeNotification(FLookupDataSet);
    FLookupDataSet = Value;
    // Asks to be told when the lookup dataset is destroyed, so that `Notification` can clear the
    // pointer. The registration for the previous dataset has to be withdrawn first.
    if (Value != nullptr) FreeNotification(Value);
}

void TField::AccessError(const char* TypeName) const {
    DatabaseError("Cannot access field '" + DisplayName() + "' as type " + TypeName);
}

void TField::RangeError(double Value, double Min, double Max) const {
    auto text = [](double v) { return FloatToText(v, Sep()); };
    DatabaseError(text(Value) + " is not a valid value for field '" + DisplayName() +
                  "'. The allowed range is " + text(Min) + " to " + text(Max));
}

// Fetches the value and returns false when it is null. With a null `Buffer` it only tests for
// null. `NativeFormat` selects between the raw stored bytes, `DataSize()` of them, and the form
// produced by the dataset's conversion.
bool TField::GetData(void* Buffer, bool NativeFormat) const {
    if (FDataSet == nullptr) DatabaseError("Field '" + DisplayName() + "' has no dataset");
    // Inside `OnValidate` the accessors must see the value about to be stored, not the one in the
    // record. A null `FValidating` here means the field is being set to null.
    if (FInValidate) {
        if (FValidating == nullptr) return false;
        if (Buffer != nullptr) {
            if (NativeFormat) std::memcpy(Buffer, FValidating, static_cast<size_t>(DataSize()));
            else FDataSet->DataConvert(const_cast<TField*>(this), FValidating, Buffer, false);
        }
        return true;
    }
    return FDataSet->GetFieldData(const_cast<TField*>(this), Buffer, NativeFormat);
}

void TField::SetData(const void* Buffer, bool NativeFormat) {
    if (FDataSet == nullptr) DatabaseError("Field '" + DisplayName() + "' has no dataset");
    FDataSet->SetFieldData(this, Buffer, NativeFormat);
}

// Runs `OnValidate` against `Buffer`. The handler rejects the value by throwing, and the exception
// passes on to the caller. `Buffer` is not copied, so it has to stay valid until this returns.
void TField::Validate(const void* Buffer) {
    if (!OnValidate) return;
    FInValidate = true;
    FValidating = Buffer;
    try {
        OnValidate(*this);
    } catch (...) {
        // The state must be reset on failure too. Otherwise later reads would keep answering from
        // a buffer that may no longer exist.
        FInValidate = false;
        FValidating = nullptr;
        throw;
    }
    FInValidate = false;
    FValidating = nullptr;
}

// A null buffer asks `GetData` for the null state alone, without copying data.
bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Clear() { SetData(nullptr); }

// The base accessors raise an error, so a field class supports just those conversions that it
// overrides or inherits from a class that does. The currency pair is the exception, being built on
// the float accessors.
std::string TField::AsString() const { AccessError("String"); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
int32_t TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(int32_t) { AccessError("Integer"); }
int64_t TField::AsLargeInt() const { AccessError("LargeInt"); }
void TField::SetAsLargeInt(int64_t) { AccessError("LargeInt"); }
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
// Currency values are int64_t counts of ten-thousandths: 12.34 becomes 123400. An amount that does
// not fit raises `EConvertError`.
int64_t TField::AsCurrency() const { return RoundToInt64OrThrow(static_cast<long double>(AsFloat()) * 10000, "Currency"); }
void TField::SetAsCurrency(int64_t Value) { SetAsFloat(static_cast<double>(Value) / 10000); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
double TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(double) { AccessError("DateTime"); }
Variant TField::GetAsVariant() const { AccessError("Variant"); }
void TField::SetAsVariant(const Variant&) { AccessError("Variant"); }

// The old, new and current values come from the dataset, not from this field, so the field must be
// attached to one before these are called.
Variant TField::OldValue() { return FDataSet->GetStateFieldValue(dsOldValue, this); }
Variant TField::NewValue() { return FDataSet->GetStateFieldValue(dsNewValue, this); }
void TField::SetNewValue(const Variant& Value) { FDataSet->SetStateFieldValue(dsNewValue, this, Value); }
Variant TField::CurValue() { return FDataSet->GetStateFieldValue(dsCurValue, this); }

bool TField::CanModify() const {
    if (FReadOnly || FDataSet == nullptr || !FDataSet->Active()) return false;
    // Only stored and internally calculated fields can be edited. Fields of other kinds have no
    // value of their own to write, and the dataset itself may still refuse.
    return (FFieldKind == fkData || FFieldKind == fkInternalCalc) && FDataSet->CanModify();
}

bool TField::IsIndexField() const {
    return FDataSet != nullptr && FFieldKind == fkData && FDataSet->GetIsIndexField(const_cast<TField*>(this));
}

void TField::FocusControl() {
    if (FDataSet != nullptr && FDataSet->Active()) FDataSet->DataEvent(deFocusControl, this);
}

void TField::Assign(const TPersistent* Source) {
    const auto* source = dynamic_cast<const TField*>(Source);
    if (source == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // Null is carried over as null. Going through a variant lets fields of different types be
    // assigned, with the target's `SetAsVariant` choosing the conversion.
    if (source->IsNull()) Clear();
    else SetValue(source->Value());
}

// ================================================================ strings

TStringField::TStringField(TComponent* AOwner) : TField(AOwner) {
    SetDataType(ftString);
    TField::SetSize(20);
}

void TStringField::SetFixedChar(bool Value) {
    FFixedChar = Value;
    // Only the two plain string types are switched. A derived field with another type, such as
    // `ftWideString` or `ftGuid`, keeps it and just records the flag.
    if (DataType() == ftString || DataType() == ftFixedChar) SetDataType(Value ? ftFixedChar : ftString);
}

std::string TStringField::AsString() const {
    // One byte more than the data size, zero-filled, so the text is terminated even when the
    // stored data fills the whole column.
    std::vector<char> buf(static_cast<size_t>(DataSize()) + 1, 0);
    if (!GetData(buf.data())) return std::string();
    // The text ends at the first zero byte, or after `DataSize()` bytes when there is none.
    return std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(DataSize())));
}

void TStringField::SetAsString(const std::string& Value) {
    // Zero-filled so that a shorter text is followed by zeros, which is how `AsString` finds its
    // end.
    std::vector<char> buf(static_cast<size_t>(DataSize()), 0);
    // A text longer than the column is cut to the column's size, as its type defines.
    const size_t n = std::min(Value.size(), static_cast<size_t>(Size()));
    std::memcpy(buf.data(), Value.data(), n);
    SetData(buf.data());
}

// A null string reads as zero in the numeric accessors, false as a boolean, and is not parsed. A
// caller who must tell null from zero has to ask `IsNull`.
int32_t TStringField::AsInteger() const { return IsNull() ? 0 : StrToInt(AsString()); }
void TStringField::SetAsInteger(int32_t Value) { SetAsString(std::to_string(Value)); }
int64_t TStringField::AsLargeInt() const { return IsNull() ? 0 : StrToInt64(AsString()); }
void TStringField::SetAsLargeInt(int64_t Value) { SetAsString(std::to_string(Value)); }
double TStringField::AsFloat() const { return IsNull() ? 0 : StrToFloat(AsString(), Sep()); }
void TStringField::SetAsFloat(double Value) { SetAsString(FloatToText(Value, Sep())); }
bool TStringField::AsBoolean() const { return IsNull() ? false : Variant(AsString()).ToBool(); }
void TStringField::SetAsBoolean(bool Value) { SetAsString(Value ? "True" : "False"); }
double TStringField::AsDateTime() const { return IsNull() ? 0 : Variant(AsString()).ToDateTime(); }
void TStringField::SetAsDateTime(double Value) { SetAsString(DateTimeToStr(Value)); }

Variant TStringField::GetAsVariant() const { return IsNull() ? Variant::Null() : Variant(AsString()); }

void TStringField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else SetAsString(Value.ToString());
}

// The base constructor has already set `ftString` and a size of 20. This one replaces the type and
// keeps the size.
TWideStringField::TWideStringField(TComponent* AOwner) : TStringField(AOwner) { SetDataType(ftWideString); }

TGuidField::TGuidField(TComponent* AOwner) : TStringField(AOwner) {
    SetDataType(ftGuid);
    TStringField::SetSize(38);
}

// The size of this field is fixed, so the requested value is ignored.
void TGuidField::SetSize(int) { TStringField::SetSize(38); }

// ================================================================ integers

TNumericField::TNumericField(TComponent* AOwner) : TField(AOwner) { SetAlignment(taRightJustify); }

TIntegerField::TIntegerField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftInteger); }

// The data type, not the class, decides how many bytes are stored. `ReadValue`, `WriteValue` and
// the range methods branch on the same types and must stay in step with this.
int TIntegerField::DataSize() const { return DataType() == ftSmallint || DataType() == ftWord ? 2 : 4; }

int64_t TIntegerField::MinRange() const {
    switch (DataType()) {
        case ftSmallint: return std::numeric_limits<int16_t>::min();
        case ftWord: return 0;
        default: return std::numeric_limits<int32_t>::min();
    }
}

int64_t TIntegerField::MaxRange() const {
    switch (DataType()) {
        case ftSmallint: return std::numeric_limits<int16_t>::max();
        case ftWord: return std::numeric_limits<uint16_t>::max();
        default: return std::numeric_limits<int32_t>::max();
    }
}

// Reads two or four stored bytes and widens them to 32 bits, with sign for `ftSmallint` and
// without for `ftWord`. Two bytes of all ones therefore give -1 in the first case and 65535 in the
// second.
bool TIntegerField::ReadValue(int32_t& Value) const {
    uint8_t buf[4] = {};
    if (!GetData(buf)) {
        // Null still yields a defined zero, which `AsInteger` relies on when it ignores the
        // result.
        Value = 0;
        return false;
    }
    if (DataType() == ftSmallint) {
        int16_t v;
        std::memcpy(&v, buf, 2);
        Value = v;
    } else if (DataType() == ftWord) {
        uint16_t v;
        std::memcpy(&v, buf, 2);
        Value = v;
    } else {
        std::memcpy(&Value, buf, 4);
    }
    return true;
}

void TIntegerField::WriteValue(int64_t Value) {
    // Checked in 64 bits before narrowing, since a cast would silently change the value. 40000
    // passes for `ftWord`, whose limit is 65535, but raises an error for `ftSmallint`, whose limit
    // is 32767.
    if (Value < MinRange() || Value > MaxRange())
        RangeError(static_cast<double>(Value), static_cast<double>(MinRange()), static_cast<double>(MaxRange()));
    uint8_t buf[4] = {};
    if (DataType() == ftSmallint) {
        const auto v = static_cast<int16_t>(Value);
        std::memcpy(buf, &v, 2);
    } else if (DataType() == ftWord) {
        const auto v = static_cast<uint16_t>(Value);
        std::memcpy(buf, &v, 2);
    } else {
        const auto v = static_cast<int32_t>(Value);
        std::memcpy(buf, &v, 4);
    }
    SetData(buf);
}

std::string TIntegerField::AsString() const {
    int32_t v;
    return ReadValue(v) ? std::to_string(v) : std::string();
}

void TIntegerField::SetAsString(const std::string& Value) {
    // Empty text means null, not zero. The other text is parsed as 64 bits, so a number too large
    // for the column reaches the range check and gets the message that names the field.
    if (Value.empty()) Clear();
    else WriteValue(StrToInt64(Value));
}

int32_t TIntegerField::AsInteger() const {
    int32_t v;
    ReadValue(v);
    return v;
}

void TIntegerField::SetAsInteger(int32_t Value) { WriteValue(Value); }
void TIntegerField::SetAsLargeInt(int64_t Value) { WriteValue(Value); }
void TIntegerField::SetAsFloat(double Value) { WriteValue(RoundToInt64OrThrow(Value, "Integer")); }
void TIntegerField::SetAsCurrency(int64_t Value) {
    // Scales ten-thousandths back to whole units: 123400 becomes 12.34 and is stored as 12.
    // `WriteValue` then applies the limits of the column type.
    WriteValue(RoundToInt64OrThrow(static_cast<long double>(Value) / 10000, "Integer"));
}

Variant TIntegerField::GetAsVariant() const {
    int32_t v;
    if (!ReadValue(v)) return Variant::Null();
    // The variant keeps the width and sign of the column type instead of giving 32 bits for all of
    // them.
    if (DataType() == ftSmallint) return Variant(static_cast<int16_t>(v));
    if (DataType() == ftWord) return Variant(static_cast<uint16_t>(v));
    return Variant(v);
}

void TIntegerField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else WriteValue(Value.ToInt64());
}

// Only the type differs from the base class. The storage size and the permitted range follow from
// it.
TSmallintField::TSmallintField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftSmallint); }
TWordField::TWordField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftWord); }
TAutoIncField::TAutoIncField(TComponent* AOwner) : TIntegerField(AOwner) { SetDataType(ftAutoInc); }

TLargeintField::TLargeintField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftLargeint); }

std::string TLargeintField::AsString() const { return IsNull() ? std::string() : std::to_string(AsLargeInt()); }

void TLargeintField::SetAsString(const std::string& Value) {
    if (Value.empty()) Clear();
    else SetAsLargeInt(StrToInt64(Value));
}

int32_t TLargeintField::AsInteger() const {
    const int64_t v = AsLargeInt();
    // The column holds 64 bits, so a value that does not fit 32 bits raises an error instead of
    // being cut. Null reads as zero and passes.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw EConvertError("Value out of range for Integer");
    return static_cast<int32_t>(v);
}

int64_t TLargeintField::AsLargeInt() const {
    int64_t v = 0;
    if (!GetData(&v)) return 0;
    return v;
}

void TLargeintField::SetAsLargeInt(int64_t Value) { SetData(&Value); }
void TLargeintField::SetAsFloat(double Value) { SetAsLargeInt(RoundToInt64OrThrow(Value, "LargeInt")); }

Variant TLargeintField::GetAsVariant() const { return IsNull() ? Variant::Null() : Variant(AsLargeInt()); }

void TLargeintField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else SetAsLargeInt(Value.ToInt64());
}

// ================================================================ floats

TFloatField::TFloatField(TComponent* AOwner) : TNumericField(AOwner) { SetDataType(ftFloat); }

double TFloatField::AsFloat() const {
    double v = 0;
    if (!GetData(&v)) return 0;
    return v;
}

void TFloatField::SetAsFloat(double Value) { SetData(&Value); }

std::string TFloatField::AsString() const { return IsNull() ? std::string() : FloatToText(AsFloat(), Sep()); }

void TFloatField::SetAsString(const std::string& Value) {
    if (Value.empty()) Clear();
    else SetAsFloat(StrToFloat(Value, Sep()));
}

int32_t TFloatField::AsInteger() const {
    const int64_t v = RoundToInt64OrThrow(AsFloat(), "Integer");
    // The range is tested after rounding. The first step only guarantees 64 bits, so 3000000000.0
    // gets through it and is refused here.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw EConvertError("Value out of range for Integer");
    return static_cast<int32_t>(v);
}

int64_t TFloatField::AsLargeInt() const { return RoundToInt64OrThrow(AsFloat(), "LargeInt"); }

int64_t TFloatField::AsCurrency() const {
    return RoundToInt64OrThrow(static_cast<long double>(AsFloat()) * 10000, "Currency");
}

std::string TFloatField::DisplayText() const {
    if (IsNull()) return std::string();
    if (FCurrency) {
        int64_t money;
        // Amounts beyond about 922 trillion do not fit an int64_t count of ten-thousandths. They
        // are shown as a plain number instead of raising an error, since this is only display.
        if (TryRoundToInt64(static_cast<long double>(AsFloat()) * 10000, money))
            return CurrencyText(money, FormatSettings);
    }
    return AsString();
}

Variant TFloatField::GetAsVariant() const { return IsNull() ? Variant::Null() : Variant(AsFloat()); }

void TFloatField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else SetAsFloat(Value.ToDouble());
}

// The value is still held as a double. The type and the currency flag change how it is described
// and displayed, not how it is read or written.
TCurrencyField::TCurrencyField(TComponent* AOwner) : TFloatField(AOwner) {
    SetDataType(ftCurrency);
    SetCurrency(true);
}

TBCDField::TBCDField(TComponent* AOwner) : TNumericField(AOwner) {
    SetDataType(ftBCD);
    TField::SetSize(4);
}

// The accessors of this class work on an int64_t of ten-thousandths, so 12.5 is 125000. The
// non-native form is requested to have the dataset convert from what it stores, and null gives
// zero.
int64_t TBCDField::AsCurrency() const {
    int64_t v = 0;
    if (!GetData(&v, false)) return 0;
    return v;
}

void TBCDField::SetAsCurrency(int64_t Value) { SetData(&Value, false); }

std::string TBCDField::AsString() const { return IsNull() ? std::string() : CurrencyToText(AsCurrency(), Sep()); }

void TBCDField::SetAsString(const std::string& Value) {
    if (Value.empty()) Clear();
    else SetAsCurrency(StrToCurrency(Value, Sep()));
}

int32_t TBCDField::AsInteger() const {
    const int64_t v = RoundToInt64OrThrow(static_cast<long double>(AsCurrency()) / 10000, "Integer");
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw EConvertError("Value out of range for Integer");
    return static_cast<int32_t>(v);
}

int64_t TBCDField::AsLargeInt() const {
    return RoundToInt64OrThrow(static_cast<long double>(AsCurrency()) / 10000, "LargeInt");
}

void TBCDField::SetAsLargeInt(int64_t Value) {
    // Tested before multiplying, because the product could overflow. The largest whole amount
    // accepted is 922337203685477.
    if (Value > std::numeric_limits<int64_t>::max() / 10000 || Value < std::numeric_limits<int64_t>::min() / 10000)
        throw EConvertError("Value out of range for Currency");
    SetAsCurrency(Value * 10000);
}

void TBCDField::SetAsFloat(double Value) {
    SetAsCurrency(RoundToInt64OrThrow(static_cast<long double>(Value) * 10000, "Currency"));
}

std::string TBCDField::DisplayText() const {
    if (IsNull()) return std::string();
    // The currency form follows the user's symbol, grouping and decimals. Without the flag the
    // plain text is shown, the same that `SetAsString` accepts.
    return FCurrency ? CurrencyText(AsCurrency(), FormatSettings) : AsString();
}

Variant TBCDField::GetAsVariant() const { return IsNull() ? Variant::Null() : Variant::FromCurrency(AsCurrency()); }

void TBCDField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else SetAsCurrency(Value.ToCurrency());
}

// ================================================================ booleans

TBooleanField::TBooleanField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftBoolean); }

bool TBooleanField::AsBoolean() const {
    // The stored form is a 16-bit integer. Any nonzero value counts as true, while writing stores
    // exactly 1 or 0.
    int16_t v = 0;
    if (!GetData(&v)) return false;
    return v != 0;
}

void TBooleanField::SetAsBoolean(bool Value) {
    const int16_t v = Value ? 1 : 0;
    SetData(&v);
}

std::string TBooleanField::AsString() const {
    if (IsNull()) return std::string();
    return AsBoolean() ? "True" : "False";
}

void TBooleanField::SetAsString(const std::string& Value) {
    // Empty text clears the field. Otherwise only "True" and "False" are accepted, in any case, so
    // texts like "1" or "yes" raise an error.
    if (Value.empty()) Clear();
    else if (SameText(Value, "True")) SetAsBoolean(true);
    else if (SameText(Value, "False")) SetAsBoolean(false);
    else DatabaseError("'" + Value + "' is not a valid boolean value for field '" + DisplayName() + "'");
}

Variant TBooleanField::GetAsVariant() const { return IsNull() ? Variant::Null() : Variant(AsBoolean()); }

void TBooleanField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else if (Value.IsString()) SetAsString(Value.ToString());
    else SetAsBoolean(Value.ToBool());
}

// ================================================================ dates and times

TDateTimeField::TDateTimeField(TComponent* AOwner) : TField(AOwner) { SetDataType(ftDateTime); }

// A date or a time alone takes four bytes and only the combined type takes eight, so the stored
// form cannot be a double for all three.
int TDateTimeField::DataSize() const { return DataType() == ftDateTime ? 8 : 4; }

double TDateTimeField::AsDateTime() const {
    double v = 0;
    // Non-native access lets one double serve all three types. A native read would put the
    // four-byte form of a date or time into `v`, which is not a valid double for it.
    if (!GetData(&v, false)) return 0;
    return v;
}

void TDateTimeField::SetAsDateTime(double Value) { SetData(&Value, false); }

std::string TDateTimeField::AsString() const {
    if (IsNull()) return std::string();
    const double v = AsDateTime();
    switch (DataType()) {
        case ftDate: return DateToStr(v);
        case ftTime: return TimeToStr(v);
        default: return DateTimeToStr(v);
    }
}

void TDateTimeField::SetAsString(const std::string& Value) {
    if (Value.empty()) {
        Clear();
        return;
    }
    TDateTime v;
    // The type picks the parser, so a date column requires a date and a time column a time. Text
    // that does not parse raises `EConvertError` before anything is stored.
    switch (DataType()) {
        case ftDate:
            if (!TryStrToDate(Value, v, FormatSettings)) throw EConvertError("'" + Value + "' is not a valid date");
            break;
        case ftTime:
            if (!TryStrToTime(Value, v, FormatSettings)) throw EConvertError("'" + Value + "' is not a valid time");
            break;
        default:
            if (!TryStrToDateTime(Value, v, FormatSettings))
                throw EConvertError("'" + Value + "' is not a valid date and time");
            break;
    }
    SetAsDateTime(v);
}

Variant TDateTimeField::GetAsVariant() const { return IsNull() ? Variant::Null() : Variant::FromDate(AsDateTime()); }

void TDateTimeField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else SetAsDateTime(Value.ToDateTime());
}

TDateField::TDateField(TComponent* AOwner) : TDateTimeField(AOwner) { SetDataType(ftDate); }
TTimeField::TTimeField(TComponent* AOwner) : TDateTimeField(AOwner) { SetDataType(ftTime); }

// ================================================================ bytes

TBinaryField::TBinaryField(TComponent* AOwner) : TField(AOwner) { TField::SetSize(16); }

std::vector<uint8_t> TBinaryField::AsBytes() const {
    std::vector<uint8_t> buf(static_cast<size_t>(DataSize()), 0);
    // Null gives an empty vector, just as a variable-length value of length zero does. `IsNull`
    // tells the two apart.
    if (!GetData(buf.data())) return {};
    if (DataType() == ftVarBytes) {
        uint16_t length;
        std::memcpy(&length, buf.data(), 2);
        // The stored length is limited to the field size so that a larger one cannot carry the
        // copy past the value's space. With size 16, a stored length of 20 gives 16 bytes.
        if (length > Size()) length = static_cast<uint16_t>(Size());
        return std::vector<uint8_t>(buf.begin() + 2, buf.begin() + 2 + length);
    }
    return buf;
}

void TBinaryField::SetAsBytes(const std::vector<uint8_t>& Value) {
    // A value longer than the field is cut. A shorter one is followed by zeros, and for the
    // fixed-length form those zeros are part of the value because no length is stored.
    std::vector<uint8_t> buf(static_cast<size_t>(DataSize()), 0);
    const size_t n = std::min(Value.size(), static_cast<size_t>(Size()));
    if (DataType() == ftVarBytes) {
        // Variable-length data begins with a two-byte length, followed by the bytes. `AsBytes`
        // expects the same layout.
        const auto length = static_cast<uint16_t>(n);
        std::memcpy(buf.data(), &length, 2);
        std::memcpy(buf.data() + 2, Value.data(), n);
    } else {
        std::memcpy(buf.data(), Value.data(), n);
    }
    SetData(buf.data());
}

std::string TBinaryField::AsString() const {
    const std::vector<uint8_t> bytes = AsBytes();
    return std::string(bytes.begin(), bytes.end());
}

void TBinaryField::SetAsString(const std::string& Value) {
    // Fixed-length bytes cannot express an empty value, so empty text becomes null. The
    // variable-length form can, and stores a length of zero.
    if (Value.empty() && DataType() == ftBytes) Clear();
    else SetAsBytes(std::vector<uint8_t>(Value.begin(), Value.end()));
}

std::string TBinaryField::DisplayText() const { return DataType() == ftVarBytes ? "(VarBytes)" : "(Bytes)"; }

Variant TBinaryField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    const std::vector<uint8_t> bytes = AsBytes();
    return Variant::Bytes(bytes.data(), bytes.size());
}

void TBinaryField::SetAsVariant(const Variant& Value) {
    // A byte array is taken as it is, while other values are first turned into text, whose
    // characters become the bytes.
    if (Value.IsClear()) Clear();
    else if (Value.IsArray()) SetAsBytes(Value.ToBytes());
    else SetAsString(Value.ToString());
}

TBytesField::TBytesField(TComponent* AOwner) : TBinaryField(AOwner) { SetDataType(ftBytes); }
TVarBytesField::TVarBytesField(TComponent* AOwner) : TBinaryField(AOwner) { SetDataType(ftVarBytes); }

// ================================================================ BLOBs

TBlobField::TBlobField(TComponent* AOwner) : TField(AOwner) {
    SetDataType(ftBlob);
    TField::SetSize(0);
}

void TBlobField::SetBlobType(TFieldType Value) {
    // Refuses a type outside the BLOB group, because this class reads and writes through BLOB
    // streams only.
    if (!IsBlobType(Value)) DatabaseError("Field '" + DisplayName() + "' cannot hold a BLOB type");
    SetDataType(Value);
}

int64_t TBlobField::BlobSize() const {
    std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    return stream->Size();
}

bool TBlobField::IsNull() const {
    // A modified BLOB is judged by its current stream, where no content means null. Otherwise the
    // record's own null state decides.
    if (FModified) return BlobSize() == 0;
    return TField::IsNull();
}

// The write stream is destroyed at the end of the statement with nothing written to it, so the
// field is left without content.
void TBlobField::Clear() { DataSet()->CreateBlobStream(this, bmWrite); }

std::string TBlobField::AsString() const {
    std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    const int64_t size = stream->Size();
    std::string out(static_cast<size_t>(size), '\0');
    stream->SetPosition(0);
    // An empty BLOB gives an empty string with no read attempted.
    if (size > 0) stream->ReadBuffer(out.data(), static_cast<int32_t>(size));
    return out;
}

void TBlobField::SetAsString(const std::string& Value) {
    std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
    // Empty text writes nothing, which has the same effect as `Clear`: an empty BLOB and a null
    // one are not kept apart here.
    if (!Value.empty()) stream->WriteBuffer(Value.data(), static_cast<int32_t>(Value.size()));
}

std::string TBlobField::DisplayText() const {
    // The case of the label shows whether there is content: "(Memo)" for an empty field, "(MEMO)"
    // for a filled one. The content itself is not loaded into the text.
    const bool empty = IsNull();
    switch (DataType()) {
        case ftMemo: case ftFmtMemo: case ftOraClob: return empty ? "(Memo)" : "(MEMO)";
        case ftGraphic: return empty ? "(Graphic)" : "(GRAPHIC)";
        default: return empty ? "(Blob)" : "(BLOB)";
    }
}

void TBlobField::LoadFromStream(TStream& Stream) {
    // The write stream lives until the end of this method, so the new content is complete only
    // when it returns.
    std::unique_ptr<TStream> blob = DataSet()->CreateBlobStream(this, bmWrite);
    blob->CopyFrom(Stream, 0);
}

void TBlobField::SaveToStream(TStream& Stream) const {
    std::unique_ptr<TStream> blob = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    // Only the BLOB stream is rewound. The target keeps its position, and callers who want to read
    // the data back must reposition it, as `Assign` does.
    blob->SetPosition(0);
    Stream.CopyFrom(*blob, blob->Size());
}

void TBlobField::Assign(const TPersistent* Source) {
    const auto* source = dynamic_cast<const TBlobField*>(Source);
    if (source == nullptr) {
        TField::Assign(Source);
        return;
    }
    // The source is read completely into memory before the write stream is opened. This keeps the
    // content intact even when a field is assigned to itself.
    TMemoryStream copy;
    source->SaveToStream(copy);
    copy.SetPosition(0);
    LoadFromStream(copy);
}

Variant TBlobField::GetAsVariant() const { return IsNull() ? Variant::Null() : Variant(AsString()); }

void TBlobField::SetAsVariant(const Variant& Value) {
    if (Value.IsClear()) Clear();
    else if (Value.IsArray()) {
        const std::vector<uint8_t> bytes = Value.ToBytes();
        // The string serves as a plain byte container here, so zero bytes in the array are kept.
        SetAsString(std::string(bytes.begin(), bytes.end()));
    } else {
        SetAsString(Value.ToString());
    }
}

TMemoField::TMemoField(TComponent* AOwner) : TBlobField(AOwner) { SetBlobType(ftMemo); }
TGraphicField::TGraphicField(TComponent* AOwner) : TBlobField(AOwner) { SetBlobType(ftGraphic); }

// ================================================================ TFields

TField* TFields::FindField(const std::string& FieldName) const {
    // Names match without regard to case and the first match wins. Fields attached through
    // `SetDataSet` cannot differ by case alone, since it uses this search to refuse duplicates.
    for (TField* f : FList)
        if (SameText(f->FieldName(), FieldName)) return f;
    return nullptr;
}

TField* TFields::FieldByName(const std::string& FieldName) const {
    TField* f = FindField(FieldName);
    // Use this where a missing field is an error. `FindField` reports the same case with null.
    if (f == nullptr) DatabaseError("Field '" + FieldName + "' not found", FDataSet);
    return f;
}

TField* TFields::FieldByNumber(int FieldNo) const {
    for (TField* f : FList)
        if (f->FieldNo() == FieldNo) return f;
    return nullptr;
}

int TFields::IndexOf(const TField* Field) const {
    for (size_t i = 0; i < FList.size(); ++i)
        if (FList[i] == Field) return static_cast<int>(i);
    return -1;
}

// Only the list side is updated. The caller sets the field's dataset pointer and checks for a
// duplicate name, as `SetDataSet` does. The list does not take ownership.
void TFields::Add(TField* Field) {
    FList.push_back(Field);
    if (FDataSet != nullptr) FDataSet->DataEvent(deFieldListChange);
}

void TFields::Remove(TField* Field) {
    const int i = IndexOf(Field);
    // A field that is not in the list is left alone and causes no event, so a repeated removal
    // does no harm.
    if (i < 0) return;
    FList.erase(FList.begin() + i);
    // The back pointer is cleared before the event, so a listener sees the field as detached. The
    // field itself is not deleted.
    Field->FDataSet = nullptr;
    // A dataset that is being destroyed gets no event, because its listeners would then work with
    // a partly torn-down object.
    if (FDataSet != nullptr && !FDataSet->ComponentState().Contains(csDestroying))
        FDataSet->DataEvent(deFieldListChange);
}

// ================================================================ classes

TFieldClass DefaultFieldClass(TFieldType Type) {
    // Gives the function that creates a field of the right class for a column type. Several types
    // can share one class. Null means that no class holds the type, so callers must test for it.
    switch (Type) {
        case ftString: case ftFixedChar: return &NewField<TStringField>;
        case ftWideString: return &NewField<TWideStringField>;
        case ftGuid: return &NewField<TGuidField>;
        case ftSmallint: return &NewField<TSmallintField>;
        case ftInteger: return &NewField<TIntegerField>;
        case ftWord: return &NewField<TWordField>;
        case ftAutoInc: return &NewField<TAutoIncField>;
        case ftLargeint: return &NewField<TLargeintField>;
        case ftBoolean: return &NewField<TBooleanField>;
        case ftFloat: return &NewField<TFloatField>;
        case ftCurrency: return &NewField<TCurrencyField>;
        case ftBCD: return &NewField<TBCDField>;
        case ftDate: return &NewField<TDateField>;
        case ftTime: return &NewField<TTimeField>;
        case ftDateTime: return &NewField<TDateTimeField>;
        case ftBytes: return &NewField<TBytesField>;
        case ftVarBytes: return &NewField<TVarBytesField>;
        case ftMemo: case ftFmtMemo: case ftOraClob: return &NewField<TMemoField>;
        case ftGraphic: return &NewField<TGraphicField>;
        case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary: case ftOraBlob:
            return &NewField<TBlobField>;
        default: return nullptr;
    }
}

// ================================================================ names of types

const char* FieldTypeName(TFieldType type) {
    // Indexed by the numeric value of the type, so the names must stay in the order of
    // `TFieldType`. A type inserted in the enumeration needs its name at the same position here.
    static const char* const names[FieldTypeCount] = {
        "Unknown",  "String",    "Smallint",  "Integer",   "Word",       "Boolean",    "Float",
        "Currency", "BCD",       "Date",      "Time",      "DateTime",   "Bytes",      "VarBytes",
        "AutoInc",  "Blob",      "Memo",      "Graphic",   "FmtMemo",    "ParadoxOle", "DBaseOle",
        "TypedBinary", "Cursor", "FixedChar", "WideString", "Largeint",  "ADT",        "Array",
        "Reference", "DataSet",  "OraBlob",   "OraClob",   "Variant",    "Interface",  "IDispatch",
        "Guid",     "TimeStamp", "FMTBcd",    "FixedWideChar", "WideMemo", "OraTimeStamp", "OraInterval"};
    return type < FieldTypeCount ? names[type] : "Unknown";
}

// Decides which types `SetBlobType` accepts. A new BLOB type has to be added here before a BLOB
// field can take it.
bool IsBlobType(TFieldType type) {
    switch (type) {
        case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
        case ftTypedBinary: case ftOraBlob: case ftOraClob: case ftWideMemo:
            return true;
        default:
            return false;
    }
}

}  // namespace platform
