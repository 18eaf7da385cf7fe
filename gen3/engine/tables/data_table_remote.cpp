// The remote half of a shared table. A remote table's files stay on the server,
// which opens and locks them; the table here counts its users, keeps the record
// bitmaps, and holds the headers, descriptors and counters the server's
// replies carry, so that the cursor reads them as it reads a local table's.
#include <vector>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"

namespace varnok3 {

namespace {

// Reads one field of exactly `size` bytes; anything else is a malformed reply.
void ReadExactField(const TDataTable::TFieldSource& readField, void* buffer, int32_t size) {
    if (readField(buffer, size) != size) RaiseEngineError(VARNOK_UNCOMPRESS);
}

template <typename T>
T ReadExactValue(const TDataTable::TFieldSource& readField) {
    T value{};
    ReadExactField(readField, &value, int32_t(sizeof value));
    return value;
}

}  // namespace

void TDataTable::OpenRemote() { OpenFlag = true; }

void TDataTable::CloseRemote() {
    UnlockAllRecords(false);
    CursorLocked.ClearAll();
}

int32_t TDataTable::ReadReplyField(void* buffer, int32_t capacity) {
    return Session().ReadReplyField(buffer, capacity);
}

void TDataTable::ReadRemoteState() {
    const TFieldSource reply = [this](void* buffer, int32_t capacity) { return ReadReplyField(buffer, capacity); };
    if (Session().GetServerVersion() >= ServerVersion308) ReadOnlyFlag = ReadExactValue<uint8_t>(reply) != 0;
    ReadOnlyMediaFlag = ReadExactValue<uint8_t>(reply) != 0;
    if (ReadOnlyMediaFlag) ReadOnlyFlag = true;
    TDataHeaderImage header{};
    ReadExactField(reply, header.data(), DataHeaderSize);
    const int32_t fieldCount = GetUInt16(&header[DataHeader::FieldCount]);
    if (fieldCount > MaxFieldCount)
        RaiseEngineError(VARNOK_HEADERCORRUPT, {.DatabaseName = DatabaseName(), .TableName = TableBaseName});
    std::vector<uint8_t> descriptors(size_t(fieldCount) * FieldDescriptorSize);
    for (int32_t i = 0; i < fieldCount; ++i)
        ReadExactField(reply, descriptors.data() + size_t(i) * FieldDescriptorSize, FieldDescriptorSize);
    std::vector<uint8_t> indexHeader(IndexHeaderSize);
    ReadExactField(reply, indexHeader.data(), IndexHeaderSize);
    TBlobHeaderImage blobHeader{};
    ReadExactField(reply, blobHeader.data(), BlobHeaderSize);
    // Nothing is taken until the whole state has been read.
    Data->ReadRemoteDefinitions(header.data(), descriptors.data());
    Index->ReadRemoteHeader(indexHeader.data());
    Blob->ReadRemoteHeader(blobHeader.data());
}

void TDataTable::ReadRemoteCountersFrom(const TFieldSource& readField) {
    const int32_t recordCount = ReadExactValue<int32_t>(readField);
    const int32_t lastRecordId = ReadExactValue<int32_t>(readField);
    const double lastUpdate = ReadExactValue<double>(readField);
    const int32_t indexRecordCount = ReadExactValue<int32_t>(readField);
    Data->ReadRemoteCounters(recordCount, lastRecordId, lastUpdate);
    Index->ReadRemoteRecordCount(indexRecordCount);
}

void TDataTable::ReadRemoteCounters() {
    ReadRemoteCountersFrom([this](void* buffer, int32_t capacity) { return ReadReplyField(buffer, capacity); });
}

void TDataTable::ReadRemoteCountersFromBlock(const TFieldSource& readField) { ReadRemoteCountersFrom(readField); }

}  // namespace varnok3
