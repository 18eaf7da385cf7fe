// Record images read past the data cache (uncached_records.h).
#include "gen4/engine/cursor/uncached_records.h"

#include <algorithm>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/tables/data_table.h"

namespace varnok4 {

TUncachedRecords::TUncachedRecords(TDataCursor& cursor, int32_t visits, bool passOverAll) : Cursor(cursor) {
    TDataTable* table = cursor.GetTable();
    if (table == nullptr || cursor.IsRemote()) return;
    TDataFile& file = *table->DataFile;
    RecordSize = file.GetRecordSize();
    // A zero size would divide by zero below. Returning before `File` is set leaves every record
    // to the cache.
    if (RecordSize <= 0 || cursor.GetRecordSize() > RecordSize) return;
    // With 400 buffers, a pass of 100 visits stays with the cache and one of 101 reads past it.
    if (!passOverAll && visits <= file.GetMaxBufferCount() / 4) return;
    File = &file;
    Encrypted = file.IsEncrypted();
    // Records of 200 bytes give windows of 327; one larger than 64 KiB still gets a window of one.
    WindowUnits = std::max<int32_t>(1, WindowBytes / RecordSize);
}

bool TUncachedRecords::Cached(int32_t n) const { return File->FindBuffer(n) != nullptr; }

bool TUncachedRecords::ReadWindow(int32_t n, int32_t wanted) {
    // Emptied first, so a failed read leaves no window that seems to hold records.
    Units = 0;
    wanted = std::clamp(wanted, 1, WindowUnits);
    Bytes.resize(size_t(wanted) * size_t(RecordSize));
    const int32_t read = File->ReadUnitsUncached(&Cursor, n, wanted, Bytes.data());
    if (read <= 0) return false;
    if (Encrypted)
        for (int32_t i = 0; i < read; ++i)
            File->Owner().DecryptBuffer({Bytes.data() + size_t(i) * size_t(RecordSize), size_t(RecordSize)});
    First = n;
    Units = read;
    // One check per window spares `ImageInWindow` a lookup for each record when none is cached.
    AnyCached = File->AnyCachedWithin(First, First + Units - 1);
    return true;
}

const uint8_t* TUncachedRecords::ImageInWindow(int32_t n) const {
    if (AnyCached && File->FindBuffer(n) != nullptr) return nullptr;
    // Valid until the next `ReadWindow`, which reuses `Bytes`.
    return Bytes.data() + size_t(n - First) * size_t(RecordSize);
}

}  // namespace varnok4
