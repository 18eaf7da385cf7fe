// Values a cursor gives a record before it is written: the defaults of a new
// record buffer, the required, minimum and maximum checks, auto-increment values
// and RecordIDs, and the RecordHash.
//
// Every routine here works on whole record images of the table (the 25-byte
// record header, then per field its NULL byte and value at the descriptor's
// offset), so it walks the table's own field descriptors, not the cursor's.
//
// Counters. Auto-increment values and RecordIDs follow 2147483647 with 1. A
// counter moves to the value a write stored when that value is the counter's
// successor (the value the cursor handed out, across the wrap too) or lies above
// it (a value the caller gave); a smaller value given by the caller leaves it.
#include <cstring>
#include <string>
#include <string_view>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/bcd.h"
#include "gen4/support/collation.h"
#include "gen4/support/keys.h"
#include "gen4/support/md5.h"
#include "gen4/support/os.h"
#include "gen4/support/row_hash.h"
#include "gen4/support/values.h"
#include "platform/datetime.h"
#include "platform/numtext.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

constexpr int32_t RecordHeaderSize = TDataFileLayout::RecordHeaderSize;
inline constexpr const char* CurrentGuidKeyword = "CURRENT_GUID";

bool FieldIsNull(const TFieldDescriptor& field, const uint8_t* record) {
    return record[field.NullOffset()] == 0;
}

const uint8_t* FieldData(const TFieldDescriptor& field, const uint8_t* record) {
    return record + field.NullOffset() + 1;
}

template <class T>
T ReadValue(const TFieldDescriptor& field, const uint8_t* record) {
    T value{};
    std::memcpy(&value, FieldData(field, record), sizeof(T));
    return value;
}

bool IsAutoIncField(const TFieldDescriptor& field) {
    return field.Type() == dtInteger && field.Subtype() == dstAutoInc;
}

// The counter after a write stored `value` in a field it counts.
int32_t CounterAfterWrite(int32_t counter, int32_t value) {
    return value == NextAutoIncValue(counter) || value > counter ? value : counter;
}

// Now, split into day number and milliseconds since midnight.
platform::TTimeStamp NowStamp() { return platform::DateTimeToTimeStamp(platform::Now()); }

// The split form of a date, time or timestamp bound; the CURRENT_ keywords
// stand for now, as in a default.
int32_t DayNumberOfText(std::string_view text) {
    if (platform::SameText(text, CurrentDateKeyword)) return NowStamp().Date;
    return ParseCanonicalDayNumber(text);
}

int32_t TimeOfDayOfText(std::string_view text) {
    if (platform::SameText(text, CurrentTimeKeyword)) return NowStamp().Time;
    return ParseCanonicalTimeOfDay(text);
}

// A timestamp as milliseconds (day number x 86,400,000 + time of day).
double TimestampOfText(std::string_view text) {
    platform::TTimeStamp stamp;
    if (platform::SameText(text, CurrentTimestampKeyword)) {
        stamp = NowStamp();
    } else if (platform::SameText(text, CurrentDateKeyword)) {
        stamp = {.Time = 0, .Date = NowStamp().Date};
    } else if (platform::SameText(text, CurrentTimeKeyword)) {
        // A time alone lands on the zero day, as a canonical time text does.
        stamp = {.Time = NowStamp().Time, .Date = DateDelta};
    } else {
        stamp = ParseCanonicalTimestampParts(text);
    }
    return platform::TimeStampToMSecs(stamp);
}

template <class T>
int CompareNumbers(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// An integer field against its bound: exactly when the bound is an integer text,
// else as floating-point numbers.
int CompareInteger(int64_t value, const std::string& bound) {
    int64_t limit = 0;
    if (platform::TryStrToInt64(bound, limit)) return CompareNumbers(value, limit);
    return CompareNumbers(double(value), ParseCanonicalFloat(bound));
}

}  // namespace

// ---------------------------------------------------------------------------
// A new record

void TDataCursor::InitRecordBuffer(uint8_t* buffer) {
    ClearRecordBuffer(buffer);
    if (!HasDefaults) return;
    const int32_t count = Table->GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor& field = *GetPhysicalFieldDescriptorAt(n);
        const std::string text = field.DefaultText();
        if (text.empty() || field.Type() == dtBlob) continue;
        switch (field.Type()) {
            case dtString: {
                const std::string value = platform::SameText(text, CurrentGuidKeyword) ? NewGuidText() : text;
                PutFieldValue(field, buffer, value.c_str(), false, false);
                break;
            }
            case dtDate: {
                const int32_t day = DayNumberOfText(text);
                PutFieldValue(field, buffer, &day, false, false);
                break;
            }
            case dtTime: {
                const int32_t time = TimeOfDayOfText(text);
                PutFieldValue(field, buffer, &time, false, false);
                break;
            }
            case dtTimestamp: {
                const double stamp = TimestampOfText(text);
                PutFieldValue(field, buffer, &stamp, false, false);
                break;
            }
            case dtBoolean: {
                const int16_t value = ParseCanonicalBoolean(text) ? 1 : 0;
                PutFieldValue(field, buffer, &value, false, false);
                break;
            }
            case dtSmallInt: {
                const int16_t value = int16_t(platform::StrToInt(text));
                PutFieldValue(field, buffer, &value, false, false);
                break;
            }
            case dtWord: {
                const uint16_t value = uint16_t(platform::StrToInt(text));
                PutFieldValue(field, buffer, &value, false, false);
                break;
            }
            case dtInteger: {
                const int32_t value = platform::StrToInt(text);
                PutFieldValue(field, buffer, &value, false, false);
                break;
            }
            case dtLargeInt: {
                const int64_t value = platform::StrToInt64(text);
                PutFieldValue(field, buffer, &value, false, false);
                break;
            }
            case dtFloat: {
                const double value = ParseCanonicalFloat(text);
                PutFieldValue(field, buffer, &value, false, false);
                break;
            }
            case dtBCD: {
                const TBcd value = CurrencyToBCD(ParseCanonicalCurrency(text),
                                                 TDecimalScale{field.PhysicalDecimals()});
                PutFieldValue(field, buffer, &value, false, false);
                break;
            }
            default: {
                // Byte fields take the text's bytes, zero-padded to their size.
                std::string bytes = text;
                bytes.resize(std::max<size_t>(bytes.size(), field.PhysicalSize()), '\0');
                PutFieldValue(field, buffer, bytes.data(), false, false);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Constraints

int TDataCursor::CheckFieldBound(const TFieldDescriptor& field, const uint8_t* record,
                                 const std::string& bound) {
    const bool isNull = FieldIsNull(field, record);
    switch (field.Type()) {
        case dtString: {
            // The value is zero-terminated inside its field; a NULL string is empty.
            std::string value;
            if (!isNull) {
                const char* text = reinterpret_cast<const char*>(FieldData(field, record));
                value.assign(text, strnlen(text, field.PhysicalSize()));
            }
            const int result = CollateCompare(LocaleId, value.c_str(), bound.c_str(), 0, TextCase::Sensitive);
            return CompareNumbers(result, 0);
        }
        case dtDate:
            return CompareNumbers(ReadValue<int32_t>(field, record), DayNumberOfText(bound));
        case dtTime:
            return CompareNumbers(ReadValue<int32_t>(field, record), TimeOfDayOfText(bound));
        case dtTimestamp:
            return CompareNumbers(ReadValue<double>(field, record), TimestampOfText(bound));
        case dtBoolean:
            return CompareNumbers(ReadValue<int16_t>(field, record) != 0 ? 1 : 0,
                                  ParseCanonicalBoolean(bound) ? 1 : 0);
        case dtSmallInt:
            return CompareInteger(ReadValue<int16_t>(field, record), bound);
        case dtWord:
            return CompareInteger(ReadValue<uint16_t>(field, record), bound);
        case dtInteger:
            return CompareInteger(ReadValue<int32_t>(field, record), bound);
        case dtLargeInt:
            return CompareInteger(ReadValue<int64_t>(field, record), bound);
        case dtFloat:
            return CompareNumbers(ReadValue<double>(field, record), ParseCanonicalFloat(bound));
        case dtBCD:
            return CompareNumbers(BCDToCurrency(ReadBcd(FieldData(field, record))),
                                  ParseCanonicalCurrency(bound));
        default:
            // Byte and BLOB values have no order a bound could name.
            return 0;
    }
}

void TDataCursor::CheckFieldConstraints(const uint8_t* record) {
    const int32_t count = Table->GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor& field = *GetPhysicalFieldDescriptorAt(n);
        const std::string minimum = field.MinimumText();
        const std::string maximum = field.MaximumText();
        if (!field.Required() && minimum.empty() && maximum.empty()) continue;
        const bool isNull = FieldIsNull(field, record);
        uint16_t code = 0;
        if (field.Required() && isNull) {
            code = VARNOK_REQDERR;
        } else if (!isNull || field.Type() == dtString) {
            if (!minimum.empty() && CheckFieldBound(field, record, minimum) < 0) {
                code = VARNOK_MINVALERR;
            } else if (!maximum.empty() && CheckFieldBound(field, record, maximum) > 0) {
                code = VARNOK_MAXVALERR;
            }
        }
        if (code != 0) {
            RaiseError(code, {.DatabaseName = GetDatabaseName(), .TableName = GetDisplayName(),
                              .FieldName = field.Name()});
        }
    }
}

// ---------------------------------------------------------------------------
// Counters

void TDataCursor::AssignAutoIncValues(uint8_t* record, bool beforeWrite) {
    const int32_t count = Table->GetFieldCount();
    int32_t last = Table->GetLastAutoIncValue();
    bool any = false;
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor& field = *GetPhysicalFieldDescriptorAt(n);
        if (!IsAutoIncField(field)) continue;
        any = true;
        if (beforeWrite) {
            if (FieldIsNull(field, record)) {
                const int32_t value = NextAutoIncValue(Table->GetLastAutoIncValue());
                PutFieldValue(field, record, &value, false, false);
            }
        } else if (!FieldIsNull(field, record)) {
            last = CounterAfterWrite(last, ReadValue<int32_t>(field, record));
        }
    }
    if (beforeWrite || !any) return;
    Table->SetLastAutoIncValue(last);
    GetSession().SetLastAutoIncValue(last);
}

void TDataCursor::AssignRecordId(uint8_t* record, bool beforeWrite) {
    if (beforeWrite) {
        if (!KeepRecordIds) SetRecordID(record, NextAutoIncValue(Table->GetLastRecordId()));
        return;
    }
    Table->SetLastRecordId(CounterAfterWrite(Table->GetLastRecordId(), GetRecordID(record)));
}

// ---------------------------------------------------------------------------
// RecordHash

namespace {

TMD5Digest DigestOf(const uint8_t* bytes, size_t length, bool processHash) {
    if (processHash) return ProcessRowDigest(bytes, length);
    TMD5Digest digest{};
    MD5DigestOfBuffer(bytes, length, digest);
    return digest;
}

}  // namespace

TMD5Digest TDataCursor::ComputeRecordHash(const uint8_t* record) { return RecordDigest(record, ProcessRecordHash); }

bool TDataCursor::ComputeRecordHashes(const uint8_t* const* records, int32_t count, TMD5Digest* hashes) {
    if (ProcessRecordHash || Table->GetBlobFieldCount() != 0 || LiveResult || count < 1 || count > MD5Lanes) {
        return false;
    }
    std::array<const uint8_t*, MD5Lanes> bytes{};
    for (int32_t i = 0; i < count; ++i) bytes[size_t(i)] = records[i] + RecordHeaderSize;
    MD5DigestsOfBuffers(bytes.data(), count, size_t(RecordSize - RecordHeaderSize), hashes);
    return true;
}

TMD5Digest TDataCursor::StoredFormRecordHash(const uint8_t* record) {
    return ProcessRecordHash ? RecordDigest(record, false) : GetRecordHash(record);
}

TMD5Digest TDataCursor::RecordDigest(const uint8_t* record, bool processHash) {
    const size_t length = size_t(RecordSize - RecordHeaderSize);
    if (Table->GetBlobFieldCount() == 0 && !LiveResult) return DigestOf(record + RecordHeaderSize, length, processHash);
    // BLOB fields hold handles and block numbers that change while the value
    // stays; computed fields only repeat other values. Neither enters the digest.
    uint8_t* image = HashImage();
    ClearRecordBuffer(image);
    const int32_t count = Table->GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor& field = *GetPhysicalFieldDescriptorAt(n);
        if (field.Type() == dtBlob || field.Computed()) continue;
        const size_t offset = field.NullOffset();
        const size_t bytes = std::min<size_t>(1 + field.PhysicalSize(), size_t(RecordSize) - offset);
        std::memcpy(image + offset, record + offset, bytes);
    }
    return DigestOf(image + RecordHeaderSize, length, processHash);
}

}  // namespace varnok4
