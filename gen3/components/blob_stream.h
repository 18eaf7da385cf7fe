// The stream of one BLOB field of a dataset's active record: `TVARNOKBlobStream`.
//
// Opening a stream opens the field's value in the cursor, unless the field is
// already marked modified (the value was opened for writing earlier in this
// edit): the stream then works on the same open value. A stream that wrote
// leaves the value open when it goes, so that posting the record saves it and
// cancelling gives it back; any other stream gives back what it opened.
//
// Positions are never negative and never beyond 2^31 - 1: a seek outside that
// range raises the stream error and keeps the position.
#pragma once

#include <cstdint>

#include "platform/db_types.h"
#include "platform/stream.h"

namespace platform {
class TBlobField;
}

namespace varnok3 {

class TVARNOKDataSet;

class TVARNOKBlobStream : public platform::TStream {
public:
    // bmWrite empties the value; writing needs the edit or insert state.
    TVARNOKBlobStream(platform::TBlobField* Field, platform::TBlobStreamMode Mode);
    ~TVARNOKBlobStream() override;

    // Reading at or past the end gives 0 bytes.
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override;
    // A smaller size cuts the value there.
    void SetSize(int64_t NewSize) override;
    // Cuts the value at the position.
    void Truncate();
    int32_t GetBlobSize();

private:
    platform::TBlobField* FField;
    TVARNOKDataSet* FDataSet;
    uint8_t* FRecordBuffer = nullptr;  // the active record buffer when the stream was made
    int32_t FFieldNo = 0;
    bool FOpened = false;
    bool FModified = false;
    int32_t FPosition = 0;
};

}  // namespace varnok3
