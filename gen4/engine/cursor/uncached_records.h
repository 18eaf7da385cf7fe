// Record images read past the data cache, a window at a time.
//
// A pass that visits more records than a quarter of what the data cache holds
// reads them straight from the file in windows of up to 64 KiB: caching them
// would push out most buffers for records the pass looks at once, and costs
// more than the pass itself. A pass that reads every record once and keeps
// none (`passOverAll`: building an index) reads past the cache whatever its size. A record the cache holds (perhaps changed and
// not yet written) is left to the cache, as is every record of a smaller pass
// or when the cursor's record image is larger than the stored record. An
// encrypted table's records are deciphered one by one, as the cache reads them.
//
// A window is read inside the caller's read frame; once the frame ends,
// another program may change the table, and `Forget` makes the next record
// read a window again.
#pragma once

#include <cstdint>
#include <vector>

namespace varnok4 {

class TDataCursor;
class TDataFile;

class TUncachedRecords {
public:
    // For a pass of `visits` records of the cursor's table.
    TUncachedRecords(TDataCursor& cursor, int32_t visits, bool passOverAll = false);
    TUncachedRecords(const TUncachedRecords&) = delete;
    TUncachedRecords& operator=(const TUncachedRecords&) = delete;

    // The image of record `n`, or nullptr when the cache is to read it. When
    // no window holds `n`, `wanted()` tells how many records from `n` on the
    // next window is to hold (at most `WindowRecords()`).
    template <class Wanted>
    const uint8_t* Image(int32_t n, Wanted&& wanted) {
        if (File == nullptr) return nullptr;
        if (n < First || n >= First + Units) {
            // A cached record costs less from the cache than a window read,
            // and asks nothing of `wanted`, which may count a window's worth.
            if (Cached(n)) {
                Units = 0;
                return nullptr;
            }
            if (!ReadWindow(n, wanted())) return nullptr;
        }
        return ImageInWindow(n);
    }
    // The image of record `n` when the window read last holds it, else nullptr.
    const uint8_t* HeldImage(int32_t n) const {
        if (File == nullptr || n < First || n >= First + Units) return nullptr;
        return ImageInWindow(n);
    }
    // False when every record is left to the cache.
    bool Active() const { return File != nullptr; }
    int32_t WindowRecords() const { return WindowUnits; }
    void Forget() { Units = 0; }

private:
    bool Cached(int32_t n) const;
    // Reads `wanted` records from `n` on; false when the read gave nothing.
    bool ReadWindow(int32_t n, int32_t wanted);
    const uint8_t* ImageInWindow(int32_t n) const;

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
