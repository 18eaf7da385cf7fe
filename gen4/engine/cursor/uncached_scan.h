// Record images read a window at a time straight from the data file, for
// scans that look at each record once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/tables/data_table.h"

namespace varnok4 {

// The record images of a scan that visits more records than a quarter of
// what the data cache holds, read a window at a time straight from the file:
// caching them would push out most buffers for records the scan looks at
// once, and costs more than the scan itself. A record the cache holds
// (perhaps changed and not yet written) is left to the cache, as is every
// record of a smaller scan or when the cursor's record image is larger than
// the stored record. A pass that reads every record once and keeps none
// (`passOverAll`: building an index) reads past the cache whatever its size.
class TUncachedScan {
public:
    TUncachedScan(TDataCursor& cursor, int32_t visits, bool passOverAll = false) : Cursor(cursor) {
        TDataTable* table = cursor.GetTable();
        if (table == nullptr || cursor.IsRemote()) return;
        TDataFile& file = *table->DataFile;
        RecordSize = file.GetRecordSize();
        if (RecordSize <= 0 || cursor.GetRecordSize() > RecordSize) return;
        if (!passOverAll && visits <= file.GetMaxBufferCount() / 4) return;
        File = &file;
        Encrypted = file.IsEncrypted();
        WindowUnits = std::max<int32_t>(1, WindowBytes / RecordSize);
    }

    // The image of record `n` of the scan over `bitmap`, or nullptr when the
    // cache is to read it.
    const uint8_t* Image(const TRecordsBitmap& bitmap, int32_t n) {
        if (File == nullptr) return nullptr;
        if (n < First || n >= First + Units) {
            Units = 0;
            // A cached record costs less from the cache than a window read.
            if (File->FindBuffer(n) != nullptr) return nullptr;
            Cursor.ScanBitmap = &bitmap;
            Cursor.ScanRecord = n;
            const int32_t wanted = Cursor.GetReadAheadCount(WindowUnits, rdForward);
            Bytes.resize(size_t(wanted) * size_t(RecordSize));
            const int32_t read = File->ReadUnitsUncached(&Cursor, n, wanted, Bytes.data());
            if (read <= 0) return nullptr;
            // Each record is enciphered on its own, as the cache reads it.
            if (Encrypted)
                for (int32_t i = 0; i < read; ++i)
                    File->Owner().DecryptBuffer({Bytes.data() + size_t(i) * size_t(RecordSize), size_t(RecordSize)});
            First = n;
            Units = read;
            AnyCached = File->AnyCachedWithin(First, First + Units - 1);
        }
        if (AnyCached && File->FindBuffer(n) != nullptr) return nullptr;
        return Bytes.data() + size_t(n - First) * size_t(RecordSize);
    }

    // Another program may have changed the table: the window is read again.
    void Forget() { Units = 0; }

private:
    static constexpr int32_t WindowBytes = 64 << 10;
    TDataCursor& Cursor;
    TDataFile* File = nullptr;
    bool Encrypted = false;
    int32_t RecordSize = 0;
    int32_t WindowUnits = 1;
    std::vector<uint8_t> Bytes;
    int32_t First = 0;
    int32_t Units = 0;
    bool AnyCached = false;
};

}  // namespace varnok4
