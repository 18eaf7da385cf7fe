// Field values of the cursor: accessors, defaults, checks and descriptors.
#include "gen3/engine/cursor/field_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gen3/engine/cursor/table_definition.h"
#include "gen3/engine/formats/blob_file.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/collation.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/value_types.h"
#include "gen4/support/bcd.h"
#include "gen4/support/values.h"
#include "platform/exceptions.h"
#include "platform/numtext.h"
#include "platform/sametext.h"

namespace varnok3 {

namespace {

constexpr int32_t BlobReferenceSize = 4;

// Value bytes of a field after its presence byte.
int32_t ValueSize(const TFieldDescriptor& field) {
    return field.Type == ftBlob ? BlobReferenceSize : field.StoredSize;
}

bool IsKeyword(std::string_view text, std::string_view keyword) { return platform::SameText(text, keyword); }

// -1, 0 or 1.
template <typename T>
int Compare(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// ---- The field list ----------------------------------------------------------------------------

TDataTable& TFieldValues::Bound() const {
    if (Table == nullptr) RaiseEngineError(VARNOK_NOTINITIALIZED);
    return *Table;
}

void TFieldValues::RaiseField(uint16_t code, const std::string& field) const {
    RaiseEngineError(code, {.DatabaseName = DatabaseName, .TableName = TableName, .FieldName = field});
}

void TFieldValues::LoadFieldDescriptors(TDataTable& table, const std::string& tableName, bool queryResult,
                                        bool sourceCursor) {
    FreeFieldDescriptors();
    Table = &table;
    TableName = tableName;
    DatabaseName = table.DatabaseName();
    TDataFile& data = table.DataFile();
    LanguageId = data.GetLanguageId();
    SortId = data.GetSortId();
    CursorRecordSize = data.GetRecordSize();
    Fields.reserve(size_t(data.GetFieldCount()));
    for (int32_t position = 1; position <= data.GetFieldCount(); ++position) {
        TFieldDescriptor field = data.GetFieldDescriptor(position);
        AutoInc |= field.IsAutoInc();
        FieldChecks |= field.Required || !field.MinValue.empty() || !field.MaxValue.empty();
        Defaults |= !field.DefaultValue.empty();
        field.SourceField = field.FieldNumber;
        if (!queryResult || sourceCursor) {
            field.QualifiedName = (tableName + "." + field.Name).substr(0, FieldLayout::LongNameLength);
            field.DatabaseName = table.Directory().Path().substr(0, FieldLayout::LongNameLength);
        }
        Fields.push_back(std::move(field));
    }
}

void TFieldValues::SetFieldDescriptors(std::vector<TFieldDescriptor> fields) {
    ValidateFieldDefinitions({TableName, DatabaseName}, fields, false, true);
    CursorRecordSize = Bound().DataFile().GetRecordSize();
    CalcFields = false;
    for (TFieldDescriptor& field : fields) {
        // Offsets are kept as given: a stored field must lie inside the table's
        // record, so that no access leaves a record image.
        if (!field.Calculated && !field.IsAutoInc() &&
            (field.RecordOffset < RecordHeaderSize || field.RecordOffset + field.StoredSize + 1 > CursorRecordSize))
            RaiseField(VARNOK_INVALIDFLDTYPE, field.Name);
        if (!field.Calculated) continue;
        field.RecordOffset = uint16_t(CursorRecordSize);
        CursorRecordSize += field.StoredSize + 1;
        CalcFields = true;
    }
    Fields = std::move(fields);
}

void TFieldValues::FreeFieldDescriptors() {
    Fields.clear();
    Table = nullptr;
    CursorRecordSize = 0;
    LanguageId = SortId = 0;
    FieldChecks = Defaults = CalcFields = AutoInc = false;
}

// ---- Values ------------------------------------------------------------------------------------

void TFieldValues::GetFieldValue(const TFieldDescriptor& field, const uint8_t* image, bool& isNull,
                                 uint8_t* destination) const {
    const uint8_t* at = image + field.RecordOffset;
    if (field.IsAutoInc()) {
        isNull = false;
        if (destination) std::memcpy(destination, at, sizeof(int32_t));
        return;
    }
    isNull = at[0] == 0;
    if (destination) std::memcpy(destination, at + 1, size_t(ValueSize(field)));
}

void TFieldValues::PutFieldValue(const TFieldDescriptor& field, uint8_t* image, bool emptyBlob, bool force,
                                 const uint8_t* value) const {
    if (field.Calculated && !force) return;
    uint8_t* at = image + field.RecordOffset;
    const int32_t size = ValueSize(field);
    if (value == nullptr) {
        if (!field.IsAutoInc()) {
            at[0] = 0;
            std::memset(at + 1, 0, size_t(size));
        }
    } else if (field.IsAutoInc()) {
        std::memcpy(at, value, sizeof(int32_t));
    } else if (field.Type == ftString) {
        // The stored size counts the terminator: at most size - 1 characters.
        std::string text(reinterpret_cast<const char*>(value),
                         strnlen(reinterpret_cast<const char*>(value), size_t(std::max(size - 1, 0))));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (field.CharCase == 1) LocaleLowerCase(LanguageId, SortId, text.data());
        if (field.CharCase == 2) LocaleUpperCase(LanguageId, SortId, text.data());
        std::memset(at + 1, 0, size_t(size));
        std::memcpy(at + 1, text.data(), text.size());
        at[0] = text.empty() ? 0 : 1;
    } else if (field.Type == ftBlob) {
        const int32_t reference = ReadValue<int32_t>(value);
        std::memcpy(at + 1, value, BlobReferenceSize);
        at[0] = reference > 0 || (reference < 0 && !emptyBlob) ? 1 : 0;
    } else if (field.Type == ftBoolean) {
        WriteValue<int16_t>(at + 1, varnok4::NormalizeBoolean(ReadValue<int16_t>(value)));
        at[0] = 1;
    } else {
        std::memcpy(at + 1, value, size_t(size));
        at[0] = 1;
    }
    if (!field.Calculated && CalcFields && CalculateFields) CalculateFields(image);
}

void TFieldValues::GetField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const {
    GetFieldValue(GetFieldDescriptor(n), image, isNull, destination);
}

void TFieldValues::PutField(int32_t n, uint8_t* image, bool emptyBlob, bool force, const uint8_t* value) const {
    PutFieldValue(GetFieldDescriptor(n), image, emptyBlob, force, value);
}

void TFieldValues::GetPhysicalField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const {
    GetFieldValue(GetPhysicalFieldDescriptor(n), image, isNull, destination);
}

void TFieldValues::PutPhysicalField(int32_t n, uint8_t* image, bool emptyBlob, bool force,
                                    const uint8_t* value) const {
    PutFieldValue(GetPhysicalFieldDescriptor(n), image, emptyBlob, force, value);
}

// ---- Defaults -------------------------------------------------------------------------------------

double TFieldValues::TemporalText(const TFieldDescriptor& field, const std::string& text) const {
    const bool today = IsKeyword(text, "CURRENT_DATE");
    const bool now = IsKeyword(text, "CURRENT_TIMESTAMP");
    const bool time = IsKeyword(text, "CURRENT_TIME");
    platform::TTimeStamp stamp;
    if (today || now || time) {
        stamp = platform::DateTimeToTimeStamp(Clock());
        if (today) stamp.Time = 0;
        if (time) stamp.Date = platform::DateDelta;
    } else if (field.Type == ftDate) {
        stamp.Date = varnok4::ParseCanonicalDayNumber(text);
    } else if (field.Type == ftTime) {
        stamp.Time = varnok4::ParseCanonicalTimeOfDay(text);
    } else {
        stamp = varnok4::ParseCanonicalTimestampParts(text);
    }
    if (field.Type == ftDate) return stamp.Date;
    if (field.Type == ftTime) return stamp.Time;
    return platform::TimeStampToMSecs(stamp);
}

void TFieldValues::WriteDefault(const TFieldDescriptor& field, uint8_t* image) const {
    uint8_t scratch[ValueBufferSize] = {};
    const std::string& text = field.DefaultValue;
    switch (field.Type) {
        case ftString:
            std::memcpy(scratch, text.data(), std::min(text.size(), MaxValueTextLength));
            break;
        case ftDate:
        case ftTime:
            WriteValue<int32_t>(scratch, int32_t(TemporalText(field, text)));
            break;
        case ftTimeStamp: WriteValue<double>(scratch, TemporalText(field, text)); break;
        case ftBoolean: WriteValue<int16_t>(scratch, varnok4::ParseCanonicalBoolean(text) ? 1 : 0); break;
        case ftSmallInt: WriteValue<int16_t>(scratch, int16_t(platform::StrToInt(text))); break;
        case ftInteger: WriteValue<int32_t>(scratch, platform::StrToInt(text)); break;
        case ftWord: WriteValue<uint16_t>(scratch, uint16_t(platform::StrToInt(text))); break;
        case ftLargeInt: WriteValue<int64_t>(scratch, platform::StrToInt64(text)); break;
        case ftFloat: WriteValue<double>(scratch, varnok4::ParseCanonicalFloat(text)); break;
        case ftBCD:
            varnok4::WriteBcd(varnok4::CurrencyToBCD(varnok4::ParseCanonicalCurrency(text), {field.Decimals}),
                              scratch);
            break;
        default: break;  // no conversion: zero bytes
    }
    PutFieldValue(field, image, false, false, scratch);
}

void TFieldValues::InitRecordBuffer(uint8_t* image) const {
    ClearRecordBuffer(image);
    if (!Defaults) return;
    const TDataFile& data = Bound().DataFile();
    for (int32_t position = 1; position <= data.GetFieldCount(); ++position) {
        const TFieldDescriptor& field = data.GetFieldDescriptor(position);
        if (field.DefaultValue.empty()) continue;
        try {
            WriteDefault(field, image);
        } catch (const platform::EConvertError&) {
            // A text the definition checks would have refused (a damaged file).
            RaiseField(VARNOK_INVALIDVCHKSTRUCT, field.Name);
        }
    }
}

void TFieldValues::ClearRecordBuffer(uint8_t* image) const { std::memset(image, 0, size_t(CursorRecordSize)); }

// ---- Checks -----------------------------------------------------------------------------------------

bool TFieldValues::CheckFieldLimit(const std::string& limit, TFieldLimit which, const TFieldDescriptor& field,
                                   const uint8_t* value) const {
    int order = 0;
    switch (field.Type) {
        case ftString:
            order = CollateCompare(LanguageId, SortId, reinterpret_cast<const char*>(value), limit.c_str(), 0,
                                   TextCase::Sensitive);
            break;
        // Temporal values compare in their stored units: as date-times, times
        // of days before 1899-12-30 would run backwards.
        case ftDate: order = Compare<double>(ReadValue<int32_t>(value), TemporalText(field, limit)); break;
        case ftTime: order = Compare<double>(ReadValue<int32_t>(value), TemporalText(field, limit)); break;
        case ftTimeStamp: order = Compare<double>(std::round(ReadValue<double>(value)), TemporalText(field, limit)); break;
        case ftSmallInt: order = Compare<int64_t>(ReadValue<int16_t>(value), platform::StrToInt(limit)); break;
        case ftInteger: order = Compare<int64_t>(ReadValue<int32_t>(value), platform::StrToInt(limit)); break;
        case ftWord: order = Compare<int64_t>(ReadValue<uint16_t>(value), uint32_t(platform::StrToInt(limit))); break;
        case ftLargeInt: order = Compare<int64_t>(ReadValue<int64_t>(value), platform::StrToInt64(limit)); break;
        case ftFloat: order = Compare<double>(ReadValue<double>(value), varnok4::ParseCanonicalFloat(limit)); break;
        case ftBCD:
            order = Compare<int64_t>(varnok4::BCDToCurrency(varnok4::ReadBcd(value)),
                                     varnok4::ParseCanonicalCurrency(limit));
            break;
        default: return true;
    }
    return which == flMinimum ? order >= 0 : order <= 0;
}

void TFieldValues::ValidateRecord(const uint8_t* image) const {
    if (!FieldChecks) return;
    const TDataFile& data = Bound().DataFile();
    for (int32_t position = 1; position <= data.GetFieldCount(); ++position) {
        const TFieldDescriptor& field = data.GetFieldDescriptor(position);
        if (!field.Required && field.MinValue.empty() && field.MaxValue.empty()) continue;
        // One byte more than the largest value: a string always ends inside.
        uint8_t value[ValueBufferSize + 1] = {};
        bool isNull = false;
        GetFieldValue(field, image, isNull, value);
        if (field.Required && isNull) RaiseField(VARNOK_REQDERR, field.Name);
        // NULL is checked too: its zero bytes stand for the value.
        try {
            if (!field.MinValue.empty() && !CheckFieldLimit(field.MinValue, flMinimum, field, value))
                RaiseField(VARNOK_MINVALERR, field.Name);
            if (!field.MaxValue.empty() && !CheckFieldLimit(field.MaxValue, flMaximum, field, value))
                RaiseField(VARNOK_MAXVALERR, field.Name);
        } catch (const platform::EConvertError&) {
            RaiseField(VARNOK_INVALIDVCHKSTRUCT, field.Name);
        }
    }
}

// ---- Descriptors --------------------------------------------------------------------------------------

const TFieldDescriptor& TFieldValues::GetFieldDescriptor(int32_t n) const {
    return MapByNumber ? FindFieldDescriptor(n) : GetFieldDescriptorAt(n);
}

const TFieldDescriptor& TFieldValues::GetFieldDescriptorAt(int32_t position) const {
    if (position < 1 || position > FieldCount()) RaiseField(VARNOK_OUTOFRANGE, std::to_string(position));
    return Fields[size_t(position - 1)];
}

const TFieldDescriptor& TFieldValues::FindFieldDescriptor(int32_t number) const {
    for (const TFieldDescriptor& field : Fields)
        if (field.FieldNumber == number) return field;
    RaiseField(VARNOK_OUTOFRANGE, std::to_string(number));
}

const TFieldDescriptor& TFieldValues::FindFieldByName(std::string_view name) const {
    for (const TFieldDescriptor& field : Fields)
        if (platform::SameText(field.Name, name)) return field;
    RaiseField(VARNOK_OUTOFRANGE, std::string(name));
}

bool TFieldValues::FindMappedFieldDescriptor(std::string_view name, TFieldDescriptor& destination) const {
    const TFieldDescriptor* field = PhysicalField(FindFieldByName(name).SourceField, true);
    if (field == nullptr) return false;
    destination = *field;
    return true;
}

const TFieldDescriptor* TFieldValues::PhysicalField(int32_t n, bool byNumber) const {
    const TDataFile& data = Bound().DataFile();
    if (!byNumber) return n >= 1 && n <= data.GetFieldCount() ? &data.GetFieldDescriptor(n) : nullptr;
    for (int32_t position = 1; position <= data.GetFieldCount(); ++position)
        if (data.GetFieldDescriptor(position).FieldNumber == n) return &data.GetFieldDescriptor(position);
    return nullptr;
}

const TFieldDescriptor& TFieldValues::GetPhysicalFieldDescriptor(int32_t n) const {
    return MapByNumber ? FindPhysicalFieldByNumber(n) : GetPhysicalFieldDescriptorAt(n);
}

const TFieldDescriptor& TFieldValues::GetPhysicalFieldDescriptorAt(int32_t position) const {
    const TFieldDescriptor* field = PhysicalField(position, false);
    if (field == nullptr) RaiseField(VARNOK_OUTOFRANGE, std::to_string(position));
    return *field;
}

const TFieldDescriptor& TFieldValues::FindPhysicalFieldByNumber(int32_t number) const {
    const TFieldDescriptor* field = PhysicalField(number, true);
    if (field == nullptr) RaiseField(VARNOK_OUTOFRANGE, std::to_string(number));
    return *field;
}

const TFieldDescriptor& TFieldValues::FindPhysicalFieldDescriptor(std::string_view name) const {
    const int32_t position = Bound().DataFile().GetFieldNumber(name);
    if (position == 0) RaiseField(VARNOK_OUTOFRANGE, std::string(name));
    return *PhysicalField(position, false);
}

void TFieldValues::SetPhysicalFieldDescriptor(int32_t n, const TFieldDescriptor& field) {
    TDataFile& data = Bound().DataFile();
    if (!MapByNumber) return data.SetFieldDescriptor(n, field);
    const TFieldDescriptor& target = FindPhysicalFieldByNumber(n);
    for (int32_t position = 1; position <= data.GetFieldCount(); ++position)
        if (&data.GetFieldDescriptor(position) == &target) return data.SetFieldDescriptor(position, field);
}

// ---- Indexes and counts -------------------------------------------------------------------------------

TIndexDescriptor TFieldValues::GetIndexDescriptor(int32_t n) const {
    if (n < 0 || n >= IndexSlotCount) return {};
    return Bound().IndexFile().GetIndexDescriptor(uint8_t(n));
}

void TFieldValues::GetIndexFieldNumbers(int32_t n, int16_t numbers[MaxKeyFields]) const {
    const TIndexDescriptor index = GetIndexDescriptor(n);
    std::copy(index.FieldNumbers, index.FieldNumbers + MaxKeyFields, numbers);
}

int32_t TFieldValues::GetIndexCount() const { return Bound().IndexFile().GetIndexCount(); }
void TFieldValues::SetIndexCount(uint8_t highest) { Bound().IndexFile().SetIndexCount(highest); }
void TFieldValues::SetNoPrimaryKey(bool none) { Bound().IndexFile().SetNoPrimaryKey(none); }
void TFieldValues::DiscardBuffers(bool trim, bool reread) { Bound().DropBuffers(trim, reread); }
bool TFieldValues::HasNoPrimaryKey() const { return Bound().IndexFile().HasNoPrimaryKey(); }
int32_t TFieldValues::GetFieldCount() const { return Bound().DataFile().GetFieldCount(); }
int32_t TFieldValues::GetBlobFieldCount() const { return Bound().DataFile().GetBlobFieldCount(); }
int32_t TFieldValues::GetRecordSize() const { return Bound().DataFile().GetRecordSize(); }
int32_t TFieldValues::GetTableRecordCount() const { return Bound().IndexFile().GetRecordCount(); }
void TFieldValues::IncTableRecordCount() { Bound().IndexFile().IncRecordCount(); }
void TFieldValues::DecTableRecordCount() { Bound().IndexFile().DecRecordCount(); }

int32_t TFieldValues::BlobBlocksFor(int64_t n) const {
    const int64_t dataSize = Bound().DataFile().GetBlobBlockSize() - BlockHeaderSize;
    return n <= 0 ? 0 : int32_t((n + dataSize - 1) / dataSize);
}

int32_t GetTableFieldNumber(TDataTable& table, std::string_view name) {
    return table.DataFile().GetFieldNumber(name);
}

}  // namespace varnok3
