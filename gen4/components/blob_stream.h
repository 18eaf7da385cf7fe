// The stream through which BLOB, memo and graphic fields read and write the
// value of one BLOB field of the active record.
//
// It works on the record buffer the dataset exposes and on the BLOB handle the
// cursor keeps for the field in that buffer: the cursor holds the whole value in
// memory while it is open and writes it back when the record is posted. A value
// written through a stream stays open in the record buffer until the record is
// posted or cancelled.
#pragma once

#include <cstdint>

#include "platform/db_types.h"
#include "platform/stream.h"

namespace platform {
class TBlobField;
}

namespace varnok4 {

class TVARNOKBaseDataSet;

class TVARNOKBlobStream : public platform::TStream {
public:
    TVARNOKBlobStream(platform::TBlobField* Field, platform::TBlobStreamMode Mode);
    ~TVARNOKBlobStream() override;

    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    void Truncate();
    int32_t GetBlobSize();

private:
    platform::TBlobField* FField;
    TVARNOKBaseDataSet* FDataSet;
    uint8_t* FRecordBuffer = nullptr;
    int16_t FFieldNo = 0;
    bool FOpened = false;
    bool FModified = false;
    int32_t FPosition = 0;
    // The value is open for writing: a stream that fell back to reading, or was
    // asked only to read, changes nothing.
    bool FWritable = false;
};

}  // namespace varnok4
