// Field values of the cursor: the accessors over record images, new-record
// defaults, the required, minimum and maximum checks, and the field, index and
// count accessors of the open table.
//
// Record layout (data_file_format.h): a field's bytes start at its record
// offset. An auto-increment field is the RecordID of the record header (4
// bytes, never NULL, no presence byte); a BLOB field is a presence byte and a
// 4-byte reference (or, while the value is open, a negative BLOB handle); every
// other field a presence byte (1 value, 0 NULL) and its stored size of value
// bytes. A string is kept trimmed of trailing blanks, case-converted under the
// table's locale and zero-terminated; an empty or all-blank string is NULL.
//
// `TFieldValues` is the part of a cursor that holds its field list: a copy of
// the table's descriptors, with calculated fields (no room in the table's
// records; their offsets follow the table's record size) when the cursor sets
// them. The table's own descriptors are the "physical" view. While the cursor
// is the new table of a restructure both views look fields up by field number
// instead of by position.
//
// Seams: the cursor installs `CalculateFields` (the evaluation of calculated
// fields, which needs its expressions and BLOB access); until then writing a
// field recalculates nothing. A remote cursor always looks fields up by
// position (no session can be remote yet).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file_format.h"
#include "platform/datetime.h"

namespace varnok3 {

class TDataTable;

// Which limit a value is checked against.
enum TFieldLimit : uint8_t { flMinimum = 0, flMaximum = 1 };

class TFieldValues {
public:
    TFieldValues() = default;
    TFieldValues(const TFieldValues&) = delete;
    TFieldValues& operator=(const TFieldValues&) = delete;

    // ---- The field list ----------------------------------------------------------------
    // Binds to an open table and copies its descriptors: qualified names
    // ("table.field"), source field numbers and the database name filled
    // (only the source number for a query result that is not a source cursor).
    void LoadFieldDescriptors(TDataTable& table, const std::string& tableName, bool queryResult = false,
                              bool sourceCursor = false);
    // Replaces the field list (offsets of stored fields kept, calculated fields
    // allowed and placed after the table's record); raises as the definition
    // checks do.
    void SetFieldDescriptors(std::vector<TFieldDescriptor> fields);
    // Unbinds and clears the list and every flag.
    void FreeFieldDescriptors();
    // Fields are looked up by number instead of position (a restructure's new table).
    void SetMapByNumber(bool byNumber) { MapByNumber = byNumber; }

    // Evaluates the calculated fields of a record image (installed by the cursor).
    std::function<void(uint8_t* image)> CalculateFields;
    // The clock of CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP.
    std::function<platform::TDateTime()> Clock = platform::Now;

    int32_t FieldCount() const { return int32_t(Fields.size()); }
    // The cursor's record size: the table's, grown by its calculated fields.
    int32_t RecordSize() const { return CursorRecordSize; }
    bool HasFieldChecks() const { return FieldChecks; }
    bool HasDefaults() const { return Defaults; }
    bool HasCalcFields() const { return CalcFields; }
    bool HasAutoInc() const { return AutoInc; }

    // ---- Values ------------------------------------------------------------------------
    // NULL flag and value; `destination` (may be null) is zero-filled to the
    // stored size (4 bytes for BLOB fields) first.
    void GetFieldValue(const TFieldDescriptor& field, const uint8_t* image, bool& isNull, uint8_t* destination) const;
    // Writes a value, or NULL for a null `value`. A calculated field is written
    // only with `force`; writing any other field recalculates the calculated ones.
    void PutFieldValue(const TFieldDescriptor& field, uint8_t* image, bool emptyBlob, bool force,
                       const uint8_t* value) const;
    void GetField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const;
    void PutField(int32_t n, uint8_t* image, bool emptyBlob, bool force, const uint8_t* value) const;
    void GetPhysicalField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const;
    void PutPhysicalField(int32_t n, uint8_t* image, bool emptyBlob, bool force, const uint8_t* value) const;

    // Zeroes `RecordSize` bytes and writes the default values.
    void InitRecordBuffer(uint8_t* image) const;
    void ClearRecordBuffer(uint8_t* image) const;
    // Raises 9732, 9730 or 9731 for the first field that fails its check.
    void ValidateRecord(const uint8_t* image) const;
    // True when the value satisfies the limit text.
    bool CheckFieldLimit(const std::string& limit, TFieldLimit which, const TFieldDescriptor& field,
                         const uint8_t* value) const;

    // ---- Descriptors (9985 for an unknown position, number or name) ------------------
    const TFieldDescriptor& GetFieldDescriptor(int32_t n) const;
    const TFieldDescriptor& GetPhysicalFieldDescriptor(int32_t n) const;  // the table's
    const TFieldDescriptor& GetFieldDescriptorAt(int32_t position) const;
    const TFieldDescriptor& FindFieldDescriptor(int32_t number) const;
    const TFieldDescriptor& FindFieldByName(std::string_view name) const;
    // The table field a cursor field maps to; false when it maps to none.
    bool FindMappedFieldDescriptor(std::string_view name, TFieldDescriptor& destination) const;
    const TFieldDescriptor& FindPhysicalFieldDescriptor(std::string_view name) const;
    const TFieldDescriptor& GetPhysicalFieldDescriptorAt(int32_t position) const;
    const TFieldDescriptor& FindPhysicalFieldByNumber(int32_t number) const;
    void SetPhysicalFieldDescriptor(int32_t n, const TFieldDescriptor& field);

    // ---- Indexes and counts of the table -------------------------------------------------
    // Slots 0..32; any other number (255: no index) gives an empty descriptor.
    TIndexDescriptor GetIndexDescriptor(int32_t n) const;
    void GetIndexFieldNumbers(int32_t n, int16_t numbers[MaxKeyFields]) const;
    int32_t GetIndexCount() const;
    void SetIndexCount(uint8_t highest);
    void SetNoPrimaryKey(bool none);
    void DiscardBuffers(bool trim, bool reread);
    bool HasNoPrimaryKey() const;
    int32_t GetFieldCount() const;
    int32_t GetBlobFieldCount() const;
    int32_t GetRecordSize() const;
    int32_t GetTableRecordCount() const;
    void IncTableRecordCount();
    void DecTableRecordCount();
    // BLOB blocks of the table needed for n bytes (each holds its block size
    // less the 18-byte block header).
    int32_t BlobBlocksFor(int64_t n) const;

private:
    TDataTable& Bound() const;
    [[noreturn]] void RaiseField(uint16_t code, const std::string& field) const;
    // The value of a limit or default text of a temporal field, in the units
    // stored (day number, milliseconds of the day, milliseconds).
    double TemporalText(const TFieldDescriptor& field, const std::string& text) const;
    void WriteDefault(const TFieldDescriptor& field, uint8_t* image) const;
    // The table's field number n when fields are mapped by number, else its
    // position n; null when there is none.
    const TFieldDescriptor* PhysicalField(int32_t n, bool byNumber) const;

    TDataTable* Table = nullptr;
    std::string TableName;
    std::string DatabaseName;
    std::vector<TFieldDescriptor> Fields;  // positions 1.. at 0..
    int32_t CursorRecordSize = 0;
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;
    bool MapByNumber = false;
    bool FieldChecks = false;
    bool Defaults = false;
    bool CalcFields = false;
    bool AutoInc = false;
};

// The position of a field name in a table (0 when it has none).
int32_t GetTableFieldNumber(TDataTable& table, std::string_view name);

}  // namespace varnok3
