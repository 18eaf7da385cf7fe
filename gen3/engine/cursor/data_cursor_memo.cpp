// BLOB values read outside the six operations: the value of a field of a record
// image for the full-text index and the filters.
//
// Reading never opens the value: a record image of the cache may be the one
// read, so no handle is written into it, and a reader is never refused because
// the cursor holds its 128 open values already.
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/support/engine_error_codes.h"

namespace varnok3 {

namespace {

int32_t StoredReference(const TFieldDescriptor& field, const uint8_t* image) {
    return GetInt32(image + field.RecordOffset + 1);
}

}  // namespace

bool TDataCursor::ReadBlobValue(const TFieldDescriptor& field, const uint8_t* image, std::vector<uint8_t>& value) {
    value.clear();
    const int32_t reference = StoredReference(field, image);
    if (reference < 0) {
        const TBlobBuffer* open = FindOpenBlob(reference);
        if (open == nullptr) RaiseErrorWithField(VARNOK_INVALIDBLOBHANDLE, field.Name);
        value.assign(open->GetData(), open->GetData() + open->GetSize());
        return !value.empty();
    }
    if (image[field.RecordOffset] == 0 || reference == 0) return false;
    TBlobBuffer stored(*this);
    stored.FieldNumber = uint16_t(field.FieldNumber);
    stored.FirstBlock = reference;
    stored.BlobId = GetBlobId(field.FieldNumber, image, true);
    stored.RecordNumber = GetRecordPosition(image);
    stored.LoadValue();
    value = std::move(stored.Value);
    return true;
}

}  // namespace varnok3
