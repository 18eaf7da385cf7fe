// Fields: typed views of one column of a dataset's active record.
//
// A field holds no value. Every read asks its dataset for the field's bytes in
// the active record buffer (`TDataSet::GetFieldData`), every write hands bytes
// to the dataset (`TDataSet::SetFieldData`), so a field always shows the record
// the dataset currently stands on, and a write reaches the record buffer at once.
//
// The bytes travel in the dataset's native form of the type:
//
//   ftString, ftFixedChar, ftWideString, ftGuid   Size + 1 bytes, zero-terminated
//   ftSmallint / ftWord / ftBoolean                int16 / uint16 / int16 (0 false)
//   ftInteger, ftAutoInc / ftLargeint              int32 / int64
//   ftFloat, ftCurrency                            double
//   ftBCD                                          TBcd (34 bytes, bcd.h)
//   ftDate / ftTime                                int32 day number / int32 ms of the day
//   ftDateTime                                     double: day number x 86,400,000 + ms
//   ftBytes / ftVarBytes                           Size bytes / uint16 length + Size bytes
//   BLOB types                                     through a stream (CreateBlobStream)
//
// Date, time and BCD fields use the external forms (TDateTime, currency) in
// their accessors; the dataset's `DataConvert` turns them into the native ones.
//
// A field belongs to at most one dataset (`SetDataSet`), which lists it in its
// `Fields`. Fields created from the definitions at open are owned by the
// dataset and freed when it closes; fields created by a program stay until
// their owner frees them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/component.h"
#include "platform/db_types.h"
#include "platform/variant.h"

namespace platform {

class TDataSet;
class TStream;

class TField : public TComponent {
public:
    explicit TField(TComponent* AOwner);
    void BeforeDestruction() override;
    ~TField() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

    const std::string& FieldName() const { return FFieldName; }
    void SetFieldName(const std::string& Value);
    // The column number in the dataset's records; 0 or below for calculated and lookup fields.
    int FieldNo() const { return FFieldNo; }
    TFieldType DataType() const { return FDataType; }
    TFieldKind FieldKind() const { return FFieldKind; }
    void SetFieldKind(TFieldKind Value);
    TDataSet* DataSet() const { return FDataSet; }
    void SetDataSet(TDataSet* Value);
    int Size() const { return FSize; }
    virtual void SetSize(int Value);
    // Bytes of the native value (0 for BLOB fields, whose data travels through streams).
    virtual int DataSize() const { return 0; }
    // Where the field's slot starts in the calculated-field area of a record buffer.
    int Offset() const { return FOffset; }
    virtual bool IsBlob() const { return false; }

    bool Required() const { return FRequired; }
    void SetRequired(bool Value) { FRequired = Value; }
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value) { FReadOnly = Value; }
    bool Visible() const { return FVisible; }
    void SetVisible(bool Value);
    std::string DisplayLabel() const { return FDisplayLabel.empty() ? FFieldName : FDisplayLabel; }
    void SetDisplayLabel(const std::string& Value);
    std::string DisplayName() const { return DisplayLabel(); }
    // Characters a grid column shows (the size of a text, a width per type otherwise).
    int DisplayWidth() const { return FDisplayWidth > 0 ? FDisplayWidth : DefaultWidth(); }
    void SetDisplayWidth(int Value);
    TAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TAlignment Value) { FAlignment = Value; }
    const std::string& Origin() const { return FOrigin; }
    void SetOrigin(const std::string& Value) { FOrigin = Value; }
    TProviderFlags ProviderFlags() const { return FProviderFlags; }
    void SetProviderFlags(TProviderFlags Value) { FProviderFlags = Value; }

    // Lookup fields: the value of LookupResultField of the LookupDataSet record whose
    // LookupKeyFields equal this dataset's KeyFields.
    TDataSet* LookupDataSet() const { return FLookupDataSet; }
    void SetLookupDataSet(TDataSet* Value);
    std::string KeyFields, LookupKeyFields, LookupResultField;

    virtual bool IsNull() const;
    virtual void Clear();
    virtual std::string AsString() const;
    virtual void SetAsString(const std::string& Value);
    virtual int32_t AsInteger() const;
    virtual void SetAsInteger(int32_t Value);
    virtual int64_t AsLargeInt() const;
    virtual void SetAsLargeInt(int64_t Value);
    virtual double AsFloat() const;
    virtual void SetAsFloat(double Value);
    virtual int64_t AsCurrency() const;  // ten-thousandths
    virtual void SetAsCurrency(int64_t Value);
    virtual bool AsBoolean() const;
    virtual void SetAsBoolean(bool Value);
    virtual double AsDateTime() const;
    virtual void SetAsDateTime(double Value);
    // The value as a Variant: Null when the field is null.
    Variant Value() const { return GetAsVariant(); }
    void SetValue(const Variant& Value) { SetAsVariant(Value); }
    // The text a control shows for the value (empty for null).
    virtual std::string DisplayText() const { return IsNull() ? std::string() : AsString(); }

    // The value in the dataset's old-values, new-values and current-values state.
    Variant OldValue();
    Variant NewValue();
    void SetNewValue(const Variant& Value);
    Variant CurValue();

    bool CanModify() const;
    bool IsIndexField() const;
    void FocusControl();

    // Copies Source's value (a field) into this field; Null clears it.
    void Assign(const TPersistent* Source) override;

    // The bytes of the value in the active record; false when it is null. Buffer may be
    // null to ask only whether the field has a value.
    bool GetData(void* Buffer, bool NativeFormat = true) const;
    // Writes the bytes (null Buffer: the field becomes null).
    void SetData(const void* Buffer, bool NativeFormat = true);
    // Runs OnValidate for a value about to be written; reads of the field see Buffer meanwhile.
    void Validate(const void* Buffer);
    std::function<void(TField& Sender)> OnValidate;

protected:
    virtual Variant GetAsVariant() const;
    virtual void SetAsVariant(const Variant& Value);
    virtual int DefaultWidth() const { return 10; }
    void SetDataType(TFieldType Value) { FDataType = Value; }
    [[noreturn]] void AccessError(const char* TypeName) const;
    [[noreturn]] void RangeError(double Value, double Min, double Max) const;
    void CheckInactive() const;

private:
    friend class TDataSet;
    friend class TFields;

    std::string FFieldName;
    int FFieldNo = 0;
    TFieldType FDataType = ftUnknown;
    TFieldKind FFieldKind = fkData;
    TDataSet* FDataSet = nullptr;
    TDataSet* FLookupDataSet = nullptr;
    int FSize = 0;
    int FOffset = 0;
    bool FRequired = false;
    bool FReadOnly = false;
    bool FVisible = true;
    std::string FDisplayLabel;
    int FDisplayWidth = 0;
    TAlignment FAlignment = taLeftJustify;
    std::string FOrigin;
    TProviderFlags FProviderFlags{pfInUpdate, pfInWhere};
    bool FInValidate = false;           // OnValidate runs: reads see FValidating
    const void* FValidating = nullptr;  // the native value under validation (null: NULL)
};

// Text fields: ftString, ftFixedChar (FixedChar), and the subclasses below.
class TStringField : public TField {
public:
    explicit TStringField(TComponent* AOwner);
    int DataSize() const override { return Size() + 1; }
    bool FixedChar() const { return FFixedChar; }
    void SetFixedChar(bool Value);
    std::string AsString() const override;
    void SetAsString(const std::string& Value) override;
    int32_t AsInteger() const override;
    void SetAsInteger(int32_t Value) override;
    int64_t AsLargeInt() const override;
    void SetAsLargeInt(int64_t Value) override;
    double AsFloat() const override;
    void SetAsFloat(double Value) override;
    bool AsBoolean() const override;
    void SetAsBoolean(bool Value) override;
    double AsDateTime() const override;
    void SetAsDateTime(double Value) override;

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;
    int DefaultWidth() const override { return Size(); }

private:
    bool FFixedChar = false;
};

class TWideStringField : public TStringField {
public:
    explicit TWideStringField(TComponent* AOwner);
};

class TGuidField : public TStringField {
public:
    explicit TGuidField(TComponent* AOwner);
    void SetSize(int Value) override;  // always 38
};

class TNumericField : public TField {
public:
    explicit TNumericField(TComponent* AOwner);
};

// ftInteger, and through the subclasses ftSmallint, ftWord and ftAutoInc: a value
// outside the column's range is refused, never cut.
class TIntegerField : public TNumericField {
public:
    explicit TIntegerField(TComponent* AOwner);
    int DataSize() const override;
    std::string AsString() const override;
    void SetAsString(const std::string& Value) override;
    int32_t AsInteger() const override;
    void SetAsInteger(int32_t Value) override;
    int64_t AsLargeInt() const override { return AsInteger(); }
    void SetAsLargeInt(int64_t Value) override;
    double AsFloat() const override { return AsInteger(); }
    void SetAsFloat(double Value) override;
    int64_t AsCurrency() const override { return int64_t{AsInteger()} * 10000; }
    void SetAsCurrency(int64_t Value) override;
    bool AsBoolean() const override { return AsInteger() != 0; }
    void SetAsBoolean(bool Value) override { SetAsInteger(Value ? 1 : 0); }

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;
    int64_t MinRange() const;
    int64_t MaxRange() const;
    bool ReadValue(int32_t& Value) const;
    void WriteValue(int64_t Value);
};

class TSmallintField : public TIntegerField {
public:
    explicit TSmallintField(TComponent* AOwner);
};

class TWordField : public TIntegerField {
public:
    explicit TWordField(TComponent* AOwner);
};

class TAutoIncField : public TIntegerField {
public:
    explicit TAutoIncField(TComponent* AOwner);
};

class TLargeintField : public TNumericField {
public:
    explicit TLargeintField(TComponent* AOwner);
    int DataSize() const override { return 8; }
    std::string AsString() const override;
    void SetAsString(const std::string& Value) override;
    int32_t AsInteger() const override;
    void SetAsInteger(int32_t Value) override { SetAsLargeInt(Value); }
    int64_t AsLargeInt() const override;
    void SetAsLargeInt(int64_t Value) override;
    double AsFloat() const override { return static_cast<double>(AsLargeInt()); }
    void SetAsFloat(double Value) override;

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;
    int DefaultWidth() const override { return 15; }
};

// ftFloat; with Currency (ftCurrency) the display text is a money amount.
class TFloatField : public TNumericField {
public:
    explicit TFloatField(TComponent* AOwner);
    int DataSize() const override { return 8; }
    bool Currency() const { return FCurrency; }
    void SetCurrency(bool Value) { FCurrency = Value; }
    int Precision() const { return FPrecision; }
    void SetPrecision(int Value) { FPrecision = Value < 2 ? 2 : Value > 15 ? 15 : Value; }
    std::string AsString() const override;
    void SetAsString(const std::string& Value) override;
    int32_t AsInteger() const override;
    void SetAsInteger(int32_t Value) override { SetAsFloat(Value); }
    int64_t AsLargeInt() const override;
    void SetAsLargeInt(int64_t Value) override { SetAsFloat(static_cast<double>(Value)); }
    double AsFloat() const override;
    void SetAsFloat(double Value) override;
    int64_t AsCurrency() const override;
    void SetAsCurrency(int64_t Value) override { SetAsFloat(static_cast<double>(Value) / 10000); }
    std::string DisplayText() const override;

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;

private:
    bool FCurrency = false;
    int FPrecision = 15;
};

class TCurrencyField : public TFloatField {
public:
    explicit TCurrencyField(TComponent* AOwner);
};

// ftBCD: a currency value kept in the native packed decimal; Size is the number of decimals.
class TBCDField : public TNumericField {
public:
    explicit TBCDField(TComponent* AOwner);
    int DataSize() const override { return 34; }
    bool Currency() const { return FCurrency; }
    void SetCurrency(bool Value) { FCurrency = Value; }
    std::string AsString() const override;
    void SetAsString(const std::string& Value) override;
    int32_t AsInteger() const override;
    void SetAsInteger(int32_t Value) override { SetAsCurrency(int64_t{Value} * 10000); }
    int64_t AsLargeInt() const override;
    void SetAsLargeInt(int64_t Value) override;
    double AsFloat() const override { return static_cast<double>(AsCurrency()) / 10000; }
    void SetAsFloat(double Value) override;
    int64_t AsCurrency() const override;
    void SetAsCurrency(int64_t Value) override;
    std::string DisplayText() const override;

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;

private:
    bool FCurrency = false;
};

class TBooleanField : public TField {
public:
    explicit TBooleanField(TComponent* AOwner);
    int DataSize() const override { return 2; }
    std::string AsString() const override;
    void SetAsString(const std::string& Value) override;
    bool AsBoolean() const override;
    void SetAsBoolean(bool Value) override;
    int32_t AsInteger() const override { return AsBoolean() ? 1 : 0; }
    void SetAsInteger(int32_t Value) override { SetAsBoolean(Value != 0); }

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;
    int DefaultWidth() const override { return 5; }
};

// ftDateTime, and through the subclasses ftDate and ftTime.
class TDateTimeField : public TField {
public:
    explicit TDateTimeField(TComponent* AOwner);
    int DataSize() const override;
    std::string AsString() const override;
    void SetAsString(const std::string& Value) override;
    double AsDateTime() const override;
    void SetAsDateTime(double Value) override;
    double AsFloat() const override { return AsDateTime(); }
    void SetAsFloat(double Value) override { SetAsDateTime(Value); }

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;
    int DefaultWidth() const override { return 18; }
};

class TDateField : public TDateTimeField {
public:
    explicit TDateField(TComponent* AOwner);
};

class TTimeField : public TDateTimeField {
public:
    explicit TTimeField(TComponent* AOwner);
};

// ftBytes and ftVarBytes: the value is a byte array.
class TBinaryField : public TField {
public:
    explicit TBinaryField(TComponent* AOwner);
    std::string AsString() const override;  // the bytes as they are
    void SetAsString(const std::string& Value) override;
    std::string DisplayText() const override;
    std::vector<uint8_t> AsBytes() const;
    void SetAsBytes(const std::vector<uint8_t>& Value);

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;
};

class TBytesField : public TBinaryField {
public:
    explicit TBytesField(TComponent* AOwner);
    int DataSize() const override { return Size(); }
};

class TVarBytesField : public TBinaryField {
public:
    explicit TVarBytesField(TComponent* AOwner);
    int DataSize() const override { return Size() + 2; }
};

// BLOB fields read and write their value through the dataset's BLOB stream.
// Modified marks a value written during the current edit, which stays with the
// record buffer until it is posted or cancelled.
class TBlobField : public TField {
public:
    explicit TBlobField(TComponent* AOwner);
    bool IsBlob() const override { return true; }
    TFieldType BlobType() const { return DataType(); }
    void SetBlobType(TFieldType Value);
    bool Modified() const { return FModified; }
    void SetModified(bool Value) { FModified = Value; }
    int64_t BlobSize() const;

    bool IsNull() const override;
    void Clear() override;
    std::string AsString() const override;  // the bytes of the value
    void SetAsString(const std::string& Value) override;
    std::string DisplayText() const override;
    void LoadFromStream(TStream& Stream);
    void SaveToStream(TStream& Stream) const;
    void Assign(const TPersistent* Source) override;

protected:
    Variant GetAsVariant() const override;
    void SetAsVariant(const Variant& Value) override;

private:
    bool FModified = false;
};

class TMemoField : public TBlobField {
public:
    explicit TMemoField(TComponent* AOwner);
};

class TGraphicField : public TBlobField {
public:
    explicit TGraphicField(TComponent* AOwner);
};

// The fields of a dataset, in order.
class TFields {
public:
    explicit TFields(TDataSet* DataSet) : FDataSet(DataSet) {}
    TFields(const TFields&) = delete;
    TFields& operator=(const TFields&) = delete;

    int Count() const { return static_cast<int>(FList.size()); }
    TField* operator[](int Index) const { return FList.at(Index); }
    TField* FindField(const std::string& FieldName) const;
    // "Field '%s' not found" (named after the dataset) when there is none.
    TField* FieldByName(const std::string& FieldName) const;
    TField* FieldByNumber(int FieldNo) const;
    int IndexOf(const TField* Field) const;

private:
    friend class TField;
    friend class TDataSet;
    void Add(TField* Field);
    void Remove(TField* Field);

    TDataSet* FDataSet;
    std::vector<TField*> FList;
};

// A field class: makes a field of one type, owned by Owner.
using TFieldClass = TField* (*)(TComponent& Owner);

template <class T>
TField* NewField(TComponent& Owner) {
    return CreateOwned<T>(Owner);
}

// The class that holds a field of the type; null for types no field class holds.
TFieldClass DefaultFieldClass(TFieldType Type);

}  // namespace platform
