// The table cursor: field access, field descriptors, record headers and
// computed fields.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

using L = TDataFileLayout;
using F = TFieldDescriptor;

// The memory-only source part of a cursor's descriptor copy.
void PutCountedText(TFieldDescriptor& field, size_t offset, std::string_view text) {
    // A text longer than its room is cut, not refused. The whole room is zeroed before the copy,
    // so a short text leaves no tail of a longer one that was there before.
    const size_t n = std::min(text.size(), F::MaxTextLength);
    field.Bytes[offset] = uint8_t(n);
    std::memset(&field.Bytes[offset + 1], 0, F::MaxTextLength);
    std::memcpy(&field.Bytes[offset + 1], text.data(), n);
}

// Puts "table.field" as the copy's qualified name, cut to the text's room,
// from the field's own counted name: no string of it is made.
void PutQualifiedName(TFieldDescriptor& field, std::string_view table) {
    uint8_t* const text = &field.Bytes[F::OffsetQualifiedName + 1];
    std::memset(text, 0, F::MaxTextLength);
    // The table's name goes in first and may use up the whole room by itself. Then there is no dot
    // and the room left for the field's name is 0. In the usual case "orders" and "id" give 6 + 1
    // + 2, so the length byte becomes 9.
    size_t n = std::min(table.size(), F::MaxTextLength);
    std::memcpy(text, table.data(), n);
    if (n < F::MaxTextLength) text[n++] = '.';
    // Three limits hold at once: the length byte of the field's own name, the room that name has
    // in the descriptor, and what table and dot have left. Without the last, a long table name
    // would push the copy past the qualified name's room.
    const size_t name = std::min<size_t>({field.Bytes[F::OffsetName], F::MaxNameLength, F::MaxTextLength - n});
    std::memcpy(text + n, &field.Bytes[F::OffsetName + 1], name);
    field.Bytes[F::OffsetQualifiedName] = uint8_t(n + name);
}

// The two bytes are read as unsigned and turned into a signed number, so negative field numbers
// come back as they were put: 0xFFFF reads as -1. FindPhysicalFieldDescriptor takes 0 to mean that
// there is no source field.
int16_t SourceFieldNumber(const TFieldDescriptor& field) {
    return int16_t(GetUInt16LE(&field.Bytes[F::OffsetSourceNumber]));
}

void SetSourceFieldNumber(TFieldDescriptor& field, int16_t number) {
    PutUInt16LE(&field.Bytes[F::OffsetSourceNumber], uint16_t(number));
}

// These two fields sit in the record header and have no NULL byte. The value methods ask this
// before they add 1 to an offset, and PutFieldValue uses it to leave the header alone.
bool IsSystemField(const TFieldDescriptor& field) {
    return field.Number() == RecordIdFieldNumber || field.Number() == RecordHashFieldNumber;
}

// Keeps `ComputingFields` set while a computed column is read, also when the
// read fails.
class TComputingScope {
public:
    // The old value is kept, not assumed to be false: when one computed read runs inside another,
    // the end of the inner scope leaves the flag set for the outer one.
    explicit TComputingScope(bool& flag) : Flag(flag), Saved(flag) { Flag = true; }
    ~TComputingScope() { Flag = Saved; }
    TComputingScope(const TComputingScope&) = delete;
    TComputingScope& operator=(const TComputingScope&) = delete;

private:
    // A reference into the cursor, which therefore has to outlive the scope.
    bool& Flag;
    bool Saved;
};

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors

void TDataCursor::LoadFieldDescriptors() {
    // Everything is reset before the test for a table, so a cursor without one ends with no
    // descriptors and no flags. The expression trees go too: after a reload they have to be set
    // again through SetComputedFieldExpression. Pointers handed out earlier into FieldDescriptors
    // are no longer valid.
    HasConstraints = false;
    HasDefaults = false;
    HasComputedFields = false;
    HasAutoInc = false;
    FieldDescriptors.clear();
    ComputedFieldTrees.clear();
    if (Table == nullptr) return;
    // A session that serves a remote client puts the database's name in the descriptors, a local
    // one puts the directory's path.
    const bool remoteClient = GetSession().ServesRemoteClient();
    // Cut to the text's room as it is put in.
    const std::string& database = remoteClient ? Directory.GetDatabaseName() : Directory.GetPath();
    FieldDescriptors.reserve(size_t(std::max(FieldCount, 0)));
    for (int32_t position = 1; position <= FieldCount; ++position) {
        // Copied once, into its place, and completed there.
        const TFieldDescriptor* stored = Table->GetFieldDescriptor(position);
        // A position the table has no descriptor for still takes an entry. The lookups count on
        // position n being at index n - 1, so leaving one out would shift all later fields.
        TFieldDescriptor& field = stored != nullptr ? FieldDescriptors.emplace_back(*stored) : FieldDescriptors.emplace_back();
        if (field.Type() == dtInteger && field.Subtype() == dstAutoInc) HasAutoInc = true;
        // A counted text is empty when its length byte is 0.
        if (field.Required() || field.Bytes[F::OffsetMinimum] != 0 || field.Bytes[F::OffsetMaximum] != 0)
            HasConstraints = true;
        if (field.Bytes[F::OffsetDefault] != 0) HasDefaults = true;
        // Who fills the source part depends on the cursor. Without a live result, qualified name,
        // number and database are all set here. A live result that is no query source gets only
        // the number. A live result that is a query source keeps what the stored descriptor
        // brought along.
        if (!LiveResult) {
            PutQualifiedName(field, TableName);
            SetSourceFieldNumber(field, field.Number());
            PutCountedText(field, F::OffsetSourceDatabase, database);
        } else if (!QuerySource) {
            SetSourceFieldNumber(field, field.Number());
        }
    }
}

// Negative numbers go to the table's own descriptors, as the cursor's copies hold only positions
// from 1 on. While a local table is open for altering, n is compared with the field numbers,
// otherwise it is a position. A miss gives null, and the caller has to test for it.
TFieldDescriptor* TDataCursor::GetFieldDescriptor(int32_t n) {
    if (n < 0) return Table != nullptr ? Table->GetFieldDescriptor(n) : nullptr;
    if (AlterOpen && !IsRemote()) {
        for (TFieldDescriptor& field : FieldDescriptors)
            if (field.Number() == n) return &field;
        return nullptr;
    }
    if (n < 1 || n > int32_t(FieldDescriptors.size())) return nullptr;
    return &FieldDescriptors[size_t(n - 1)];
}

// Gives the table's own descriptor, not the cursor's copy, so a change made through the pointer
// reaches the table. As in GetFieldDescriptor, n is a field number during a local alter and a
// position otherwise.
TFieldDescriptor* TDataCursor::GetPhysicalFieldDescriptor(int32_t n) {
    if (Table == nullptr) return nullptr;
    if (AlterOpen && !IsRemote()) return const_cast<TFieldDescriptor*>(Table->FindFieldDescriptor(int16_t(n)));
    return Table->GetFieldDescriptor(n);
}

// Goes strictly by position, also during an alter, and raises an error where GetFieldDescriptor
// would return null. FieldCount and the list's size are both tested because they are separate
// values.
TFieldDescriptor* TDataCursor::GetFieldDescriptorAt(int32_t n) {
    if (n < 1 || n > FieldCount || n > int32_t(FieldDescriptors.size())) {
        RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    }
    return &FieldDescriptors[size_t(n - 1)];
}

// Searches by field number, which need not match the position. A negative number is tried with the
// table first and falls through to the cursor's copies when the table does not know it.
TFieldDescriptor* TDataCursor::FindFieldDescriptor(int32_t number) {
    if (number < 0 && Table != nullptr) {
        if (TFieldDescriptor* system = Table->GetFieldDescriptor(number)) return system;
    }
    for (TFieldDescriptor& field : FieldDescriptors)
        if (field.Number() == number) return &field;
    RaiseError(VARNOK_OUTOFRANGE, {.FieldName = std::to_string(number)});
}

// Positions below 1 are refused here, so unlike GetPhysicalFieldDescriptor this does not pass
// negative numbers on to the table.
TFieldDescriptor* TDataCursor::GetPhysicalFieldDescriptorAt(int32_t n) {
    TFieldDescriptor* field = Table != nullptr && n >= 1 ? Table->GetFieldDescriptor(n) : nullptr;
    if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    return field;
}

TFieldDescriptor* TDataCursor::FindPhysicalFieldDescriptorByNumber(int32_t number) {
    const TFieldDescriptor* field = Table != nullptr ? Table->FindFieldDescriptor(int16_t(number)) : nullptr;
    if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, {.FieldName = std::to_string(number)});
    return const_cast<TFieldDescriptor*>(field);
}

// Only the table's descriptor changes. The cursor's copy in FieldDescriptors stays as it was until
// LoadFieldDescriptors runs again.
void TDataCursor::SetPhysicalFieldDescriptor(int32_t n, const TFieldDescriptor& descriptor) {
    if (Table != nullptr) Table->SetFieldDescriptor(n, descriptor);
}

// Looks through the cursor's copies, so it answers for the columns the cursor shows, which may
// differ from the table's. Case does not count.
bool TDataCursor::FieldExists(const std::string& name) {
    return std::any_of(FieldDescriptors.begin(), FieldDescriptors.end(),
                       [&](const TFieldDescriptor& field) { return CompareNamesNoCase(field.Name(), name) == 0; });
}

TFieldDescriptor* TDataCursor::FindFieldByName(const std::string& name) {
    for (TFieldDescriptor& field : FieldDescriptors)
        if (CompareNamesNoCase(field.Name(), name) == 0) return &field;
    RaiseError(VARNOK_OUTOFRANGE, {.FieldName = name});
}

// The name is looked up among the cursor's columns, and the source number found there leads to the
// table's field. A column named differently from its table field is still resolved this way. A
// column with source number 0 gives null, as does an unknown name.
TFieldDescriptor* TDataCursor::FindPhysicalFieldDescriptor(const std::string& name) {
    if (Table == nullptr) return nullptr;
    for (TFieldDescriptor& field : FieldDescriptors) {
        if (CompareNamesNoCase(field.Name(), name) != 0) continue;
        const int16_t source = SourceFieldNumber(field);
        if (source == 0) return nullptr;
        return const_cast<TFieldDescriptor*>(Table->FindFieldDescriptor(source));
    }
    return nullptr;
}

// Takes the table's own field names, without the detour over the cursor's columns that
// FindPhysicalFieldDescriptor makes.
TFieldDescriptor* TDataCursor::FindTableFieldByName(const std::string& name) {
    return Table != nullptr ? Table->FindFieldByName(name) : nullptr;
}

int32_t TDataCursor::GetTableFieldNumber(const std::string& name) {
    return Table != nullptr ? Table->GetFieldNumber(name) : 0;
}

// ---------------------------------------------------------------------------
// Field values

void TDataCursor::GetField(int32_t n, const uint8_t* buffer, void* value, bool& isNull) {
    // The number is read as the cursor's own, with the alter and negative cases of
    // GetFieldDescriptor. GetPhysicalField differs only in asking the table's descriptors.
    TFieldDescriptor* field = GetFieldDescriptor(n);
    if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    GetFieldValue(*field, buffer, value, isNull);
}

void TDataCursor::PutField(int32_t n, uint8_t* buffer, const void* value, bool computing, bool blobEmpty) {
    TFieldDescriptor* field = GetFieldDescriptor(n);
    if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    PutFieldValue(*field, buffer, value, computing, blobEmpty);
}

void TDataCursor::GetPhysicalField(int32_t n, const uint8_t* buffer, void* value, bool& isNull) {
    TFieldDescriptor* field = GetPhysicalFieldDescriptor(n);
    if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    GetFieldValue(*field, buffer, value, isNull);
}

void TDataCursor::PutPhysicalField(int32_t n, uint8_t* buffer, const void* value, bool computing,
                                   bool blobEmpty) {
    TFieldDescriptor* field = GetPhysicalFieldDescriptor(n);
    if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    PutFieldValue(*field, buffer, value, computing, blobEmpty);
}

void TDataCursor::GetFieldValue(const TFieldDescriptor& field, const uint8_t* buffer, void* value,
                                bool& isNull) {
    // In the record a field is its NULL byte followed by its data, and NullOffset points at the
    // former. For the system fields the same offset is the data itself.
    const size_t offset = field.NullOffset();
    if (IsSystemField(field)) {
        // The system fields live in the record header, without a NULL byte.
        isNull = false;
        if (value != nullptr) std::memcpy(value, buffer + offset, field.PhysicalSize());
        return;
    }
    isNull = buffer[offset] == 0;
    // A caller that wants only the NULL state passes no value, as ReadFieldIntoNode does. With a
    // value pointer the bytes are copied even for a NULL field, so isNull has to be looked at
    // first.
    if (value == nullptr) return;
    // The record holds just a 4-byte reference for a BLOB, so that is all the caller's buffer must
    // take.
    const size_t size = field.Type() == dtBlob ? 4 : field.PhysicalSize();
    std::memcpy(value, buffer + offset + 1, size);
}

void TDataCursor::PutFieldValue(const TFieldDescriptor& field, uint8_t* buffer, const void* value,
                                bool computing, bool blobEmpty) {
    // Writes to computed fields without `computing`, and to system fields, are dropped silently:
    // the caller gets no error and the record stays unchanged.
    if ((field.Computed() && !computing) || IsSystemField(field)) return;
    uint8_t* nullByte = buffer + field.NullOffset();
    uint8_t* data = nullByte + 1;
    const size_t size = field.PhysicalSize();
    if (value == nullptr) {
        // The data is zeroed along with the NULL byte, so no bytes of the old value stay behind in
        // the record.
        std::memset(data, 0, field.Type() == dtBlob ? 4 : size);
        *nullByte = 0;
    } else if (field.Type() == dtString) {
        // Clearing the whole field first gives the text its terminator and leaves nothing of a
        // longer old value after it.
        std::memset(data, 0, size);
        if (size > 0) {
            const char* text = static_cast<const char*>(value);
            // One byte is kept for the terminator: a field of size 6 takes at most 5 bytes, and a
            // longer text is cut.
            size_t length = strnlen(text, size - 1);
            std::memcpy(data, text, length);
            // Trailing spaces are cut except in fixed-length text: "ab  " is stored as "ab". A
            // text of spaces alone shrinks to nothing and so ends as NULL below.
            if (field.Subtype() != dstFixedChar) {
                while (length > 0 && data[length - 1] == ' ') data[--length] = 0;
            }
            char* stored = reinterpret_cast<char*>(data);
            // The case is changed in place in the record, after cutting and trimming, so a stored
            // text follows the field's setting however the caller wrote it.
            if (field.CharCase() == 1) LocaleLowerCase(LocaleId, stored);
            if (field.CharCase() == 2) LocaleUpperCase(LocaleId, stored);
        }
        // An empty string is stored as NULL.
        *nullByte = size > 0 && data[0] != 0 ? 1 : 0;
    } else if (field.Type() == dtBlob) {
        // Reference 0 means no BLOB and gives NULL, a positive one gives a value. A negative
        // reference does not tell whether there is content, so the caller's blobEmpty decides.
        int32_t reference = 0;
        std::memcpy(&reference, value, 4);
        std::memcpy(data, &reference, 4);
        if (reference < 0)
            *nullByte = blobEmpty ? 0 : 1;
        else
            *nullByte = reference != 0 ? 1 : 0;
    } else {
        std::memcpy(data, value, size);
        // The flag is read and written as two bytes, which the size test makes sure the field has.
        if (field.Type() == dtBoolean && size >= 2) {
            int16_t flag = 0;
            std::memcpy(&flag, data, 2);
            flag = NormalizeBoolean(flag);
            std::memcpy(data, &flag, 2);
        }
        *nullByte = 1;
    }
    // Each write to a plain field brings the computed ones up to date. Writes to computed fields
    // do not come here, otherwise ComputeFields and this method would call each other without end.
    if (!field.Computed()) ComputeFields(buffer);
}

// ---------------------------------------------------------------------------
// Record headers

uint8_t TDataCursor::GetRecordStatus(const uint8_t* record) { return record[L::StatusOffset]; }

void TDataCursor::SetRecordStatus(uint8_t* record, uint8_t status) { record[L::StatusOffset] = status; }

int32_t TDataCursor::GetRecordPosition(const uint8_t* record) { return GetInt32LE(record + L::LinkOffset); }

void TDataCursor::SetRecordPosition(uint8_t* record, int32_t position) {
    PutInt32LE(record + L::LinkOffset, position);
}

int32_t TDataCursor::GetRecordID(const uint8_t* record) { return GetInt32LE(record + L::RecordIdOffset); }

void TDataCursor::SetRecordID(uint8_t* record, int32_t id) { PutInt32LE(record + L::RecordIdOffset, id); }

// The digest is copied byte by byte, without the byte order conversion the header's numbers go
// through.
TMD5Digest TDataCursor::GetRecordHash(const uint8_t* record) {
    TMD5Digest hash{};
    std::memcpy(hash.data(), record + L::RecordHashOffset, hash.size());
    return hash;
}

void TDataCursor::SetRecordHash(uint8_t* record, const TMD5Digest& hash) {
    std::memcpy(record + L::RecordHashOffset, hash.data(), hash.size());
}

void TDataCursor::ClearRecordBuffer(uint8_t* record) const {
    // Zeroing also clears the NULL bytes, so fields outside the header read as NULL afterwards.
    // The test keeps a negative size from turning into a huge unsigned one.
    if (RecordSize > 0) std::memset(record, 0, size_t(RecordSize));
}

// ---------------------------------------------------------------------------
// Computed fields

void TDataCursor::SetComputedFieldExpression(int32_t n, TExpressionPtr tree) {
    // Takes over the tree. Positions count from 1 and follow FieldDescriptors. The list grows only
    // up to the highest position set, with empty places between: setting position 4 first makes
    // four entries, three of them empty.
    if (n < 1) return;
    if (ComputedFieldTrees.size() < size_t(n)) ComputedFieldTrees.resize(size_t(n));
    ComputedFieldTrees[size_t(n - 1)] = std::move(tree);
    if (ComputedFieldTrees[size_t(n - 1)]) HasComputedFields = true;
}

void TDataCursor::ComputeFields(uint8_t* buffer) {
    // ComputingFields is set while a column is fetched for an expression. A write to the record
    // during that time must not start the computation anew.
    if (!HasComputedFields || ComputingFields) return;
    // The list of trees may be shorter than the list of fields, as it ends at the last expression
    // set. Fields are computed in order: an expression that reads an earlier computed field gets
    // its new value, one that reads a later field gets the value from before this pass.
    const size_t count = std::min(FieldDescriptors.size(), ComputedFieldTrees.size());
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < count; ++i) {
        const TFieldDescriptor& field = FieldDescriptors[i];
        TExpToken* tree = ComputedFieldTrees[i].get();
        if (!field.Computed() || tree == nullptr) continue;
        EvaluateExpression(tree, buffer, this, &TDataCursor::FetchComputedColumn, LocaleId);
        if (tree->IsNull) {
            PutFieldValue(field, buffer, nullptr, true, false);
            continue;
        }
        // The result's buffer may be shorter than the field: copy what it holds.
        const size_t size = std::max<size_t>(field.PhysicalSize(), 4);
        // Zero bytes fill whatever the result does not cover. For a field of size 10 and a result
        // buffer of 3, scratch gets 11 bytes, 3 copied and 8 zero. The extra byte ends a text, and
        // the least size of 4 covers the reference read for a BLOB.
        scratch.assign(size + 1, 0);
        std::memcpy(scratch.data(), tree->Value, std::min(size, size_t(std::max(tree->BufferSize, 0))));
        PutFieldValue(field, buffer, scratch.data(), true, false);
    }
}

// Called back by EvaluateExpression for each column it needs, with the cursor that ComputeFields
// passed as owner. It fills the node from the same record buffer that is being computed.
void TDataCursor::FetchComputedColumn(void* owner, uint8_t* recordBuffer, TExpToken* node) {
    auto* cursor = static_cast<TDataCursor*>(owner);
    TComputingScope computing(cursor->ComputingFields);
    if (node->Reference == nullptr) node->Reference = cursor;
    // With a query field map the column number addresses the table's own fields, and the BLOB
    // calls are told so by `physical`. Otherwise it is a field number among the cursor's copies.
    if (cursor->QueryFieldMap) {
        const TFieldDescriptor* field = cursor->ExpressionField(node->ColumnNumber);
        if (field == nullptr) cursor->RaiseError(VARNOK_OUTOFRANGE, {.FieldName = std::to_string(node->ColumnNumber)});
        cursor->ReadFieldIntoNode(*field, node->ColumnNumber, true, recordBuffer, node);
        return;
    }
    TFieldDescriptor* field = cursor->FindFieldDescriptor(node->ColumnNumber);
    // The BLOB calls take a place, not the field number found by the search. It follows from the
    // descriptor's address in the list: the third entry gives 2 + 1 = 3. During an alter the
    // number itself serves.
    const int32_t position =
        cursor->AlterOpen ? field->Number() : int32_t(field - cursor->FieldDescriptors.data()) + 1;
    cursor->ReadFieldIntoNode(*field, position, false, recordBuffer, node);
}

// Returns null where FindFieldDescriptor raises an error, so the caller chooses how to report a
// miss. With a query field map 0 is refused before the table is asked.
const TFieldDescriptor* TDataCursor::ExpressionField(int32_t number) const {
    // The table pointer is the cursor's link, not part of its state.
    if (QueryFieldMap) return number != 0 && Table != nullptr ? Table->GetFieldDescriptor(number) : nullptr;
    for (const TFieldDescriptor& field : FieldDescriptors)
        if (field.Number() == number) return &field;
    return nullptr;
}

void TDataCursor::ReadFieldIntoNode(const TFieldDescriptor& field, int32_t blobField, bool physical,
                                    uint8_t* record, TExpToken* node) {
    bool isNull = false;
    GetFieldValue(field, record, nullptr, isNull);
    // With a NullOffset of 20 the data starts at 21, but for a system field at 20.
    const size_t offset = field.NullOffset() + (IsSystemField(field) ? 0 : 1);
    const uint8_t* data = record + offset;
    if (field.Type() == dtString) {
        // The search for the end stops at the field's size, so a text without a terminator does
        // not lead into the next field. The node gets one byte more for its own.
        const size_t length = strnlen(reinterpret_cast<const char*>(data), field.PhysicalSize());
        SizeNodeValue(node, int32_t(length + 1));
        std::memcpy(node->Value, data, length);
        node->Bytes()[length] = 0;
    } else if (field.Type() == dtBlob) {
        // Memo content is handled as text and needs a terminator, so a memo of 100 bytes takes 101
        // in the node and a NULL memo takes 1. Other BLOBs get exactly their size.
        const bool memo = field.Subtype() == dstMemo;
        if (isNull) {
            SizeNodeValue(node, memo ? 1 : 0);
            if (memo) node->Bytes()[0] = 0;
        } else {
            int32_t size = 0;
            // Opening stands outside the try block: only a BLOB that was opened is freed. From
            // here on both ways out call FreeBlob, also when sizing the node or reading fails.
            OpenBlob(blobField, record, bomRead, physical, true, size);
            try {
                size = std::max(size, 0);
                SizeNodeValue(node, size + (memo ? 1 : 0));
                if (size > 0) GetBlob(blobField, record, physical, size, node->Bytes(), 0);
                if (memo) node->Bytes()[size] = 0;
            } catch (...) {
                FreeBlob(blobField, record, physical);
                throw;
            }
            FreeBlob(blobField, record, physical);
        }
    } else {
        SizeNodeValue(node, field.PhysicalSize());
        std::memcpy(node->Value, data, field.PhysicalSize());
    }
    node->IsNull = isNull ? 1 : 0;
}

}  // namespace varnok4
